// The swap token a new shell receives in VORNTERM_SWAPTOKEN, and the swap
// table a root router consults for it.
//
// Swap token text: standard padded Base64 of the compact JSON of
// UnpackedTokenType, {"token", "rpccontext"} in that order ("rpccontext" left
// out when absent). Neither packing nor unpacking checks the token itself:
// the host does, when the token is presented.
//
// Thread safety: UnpackedTokenType and TokenSwapEntry are plain values.
// TokenSwapMap is thread-safe; its lock is a leaf and is never held while
// anything but the table is touched.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/base/mutex.h"
#include "pkg/base/result.h"
#include "pkg/json/json.h"
#include "pkg/kuvrpc/rpccontext.h"
#include "pkg/rt/clock.h"

namespace shellutil {

struct UnpackedTokenType {
  std::string Token;                               // presented to the host by the `token` command
  std::optional<kuvrpc::RpcContext> RpcContext;    // socket to connect to and the new client's identity

  // The swap token text. Cannot fail with this JSON layer; the error form
  // stays so callers handle packing like any other encoding.
  base::Result<std::string> Pack() const;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("token", &UnpackedTokenType::Token),
                        json::Field("rpccontext", &UnpackedTokenType::RpcContext, json::kOmitEmpty));
  }
  friend bool operator==(const UnpackedTokenType&, const UnpackedTokenType&) = default;
};

// Decodes a swap token text. A malformed Base64 text fails with the decoder's
// error ("illegal base64 data at input byte N"), malformed JSON with the JSON
// layer's error, both unchanged.
base::Result<UnpackedTokenType> UnpackSwapToken(std::string_view text);

struct TokenSwapEntry {
  std::string Token;
  std::optional<kuvrpc::RpcContext> RpcContext;
  std::map<std::string, std::string> Env;  // variables for the new shell
  std::string ScriptText;                  // init script for the new shell
  rt::TimePoint Exp{};                     // never serialised

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("token", &TokenSwapEntry::Token),
                        json::Field("rpccontext", &TokenSwapEntry::RpcContext, json::kOmitEmpty),
                        json::Field("env", &TokenSwapEntry::Env, json::kOmitEmpty),
                        json::Field("scripttext", &TokenSwapEntry::ScriptText, json::kOmitEmpty));
  }
};

// An expiring, single-use table from token text to entry. Expired entries are
// dropped at the next lookup; each entry can be taken once.
class TokenSwapMap {
 public:
  explicit TokenSwapMap(rt::Clock& clock = rt::SystemClock()) : clock_(clock) {}
  TokenSwapMap(const TokenSwapMap&) = delete;
  TokenSwapMap& operator=(const TokenSwapMap&) = delete;

  // Stores entry under entry.Token until entry.Exp, replacing an earlier one.
  void Put(TokenSwapEntry entry) EXCLUDES(lock_);

  // Drops every entry whose expiry lies before now, then takes the token's
  // entry out of the table; none when there is no such entry.
  std::optional<TokenSwapEntry> GetAndRemove(std::string_view token) EXCLUDES(lock_);

 private:
  rt::Clock& clock_;
  base::Mutex lock_;
  std::unordered_map<std::string, TokenSwapEntry> entries_ GUARDED_BY(lock_);
};

// GetAndRemove on the process-wide table, which starts empty and to which
// nothing in this program adds entries.
std::optional<TokenSwapEntry> GetAndRemoveTokenSwapEntry(std::string_view token);

}  // namespace shellutil
