/*
 * Turns swap tokens into Base64 text and back, and hands out table entries once each. Put and
 * GetAndRemove share entries_ under lock_. Expiry is judged only at lookup.
 */
#include "pkg/util/shellutil/tokenswap.h"

#include <utility>

#include "pkg/base/base64.h"

namespace shellutil {

base::Result<std::string> UnpackedTokenType::Pack() const { return base::Base64Encode(json::Marshal(*this)); }

base::Result<UnpackedTokenType> UnpackSwapToken(std::string_view text) {
  auto raw = base::Base64Decode(text);
  if (!raw) return raw.error();
  return json::Unmarshal<UnpackedTokenType>(*raw);
}

void TokenSwapMap::Put(TokenSwapEntry entry) {
  base::MutexLock lock(lock_);
  // A separate copy, so that moving entry into the table cannot empty the key.
  std::string key = entry.Token;
  entries_.insert_or_assign(std::move(key), std::move(entry));
}

std::optional<TokenSwapEntry> TokenSwapMap::GetAndRemove(std::string_view token) {
  // Read before locking, since the lock covers only the table.
  const rt::TimePoint now = clock_.Now();
  {
    base::MutexLock lock(lock_);
    // Strictly less: an entry expiring exactly now survives.
    std::erase_if(entries_, [now](const auto& kv) { return kv.second.Exp < now; });
  }
  base::MutexLock lock(lock_);
  auto it = entries_.find(std::string(token));
  if (it == entries_.end()) return std::nullopt;
  // Moved out first, because erase destroys the stored entry.
  TokenSwapEntry entry = std::move(it->second);
  entries_.erase(it);
  return entry;
}

namespace {

TokenSwapMap& tokenSwapMap() {
  static TokenSwapMap* table = new TokenSwapMap();  // never destroyed: tasks may look up during exit
  return *table;
}

}  // namespace

std::optional<TokenSwapEntry> GetAndRemoveTokenSwapEntry(std::string_view token) {
  return tokenSwapMap().GetAndRemove(token);
}

}  // namespace shellutil
