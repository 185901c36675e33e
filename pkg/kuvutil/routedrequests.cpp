/*
 * Keeps routed requests by id, with an expiry index ordered by time and link counts kept in step
 * with them. Each entry's slot holds an iterator into the expiry index, so one can be removed
 * without searching by time. Adding, counting by source and taking by destination first sweep out
 * whatever has expired; a lookup checks just its own entry.
 */
#include "pkg/kuvutil/routedrequests.h"

#include <algorithm>

#include "pkg/kuvrpc/rpctypes.h"

namespace kuvutil {
void RoutedRequests::add(const std::string& reqId, baseds::LinkId sourceLinkId, const std::string& destRouteId,
                         baseds::LinkId destLinkId, int64_t timeoutMs, rt::TimePoint sentAt,
                         std::optional<std::string> subscribes) {
  if (reqId.empty()) return;
  sweep();
  // A timeoutMs of 2000 expires 7 seconds after sentAt, the 5 second grace included.
  const int64_t ms = std::min(timeoutMs > 0 ? timeoutMs : kuvrpc::kDefaultRpcTimeoutMs, kMaxRoutedTimeoutMs);
  const rt::TimePoint expiresAt = sentAt + std::chrono::milliseconds(ms) + kRoutedRequestGrace;
  auto [it, inserted] = entries_.try_emplace(reqId);
  // A reused id must give up its old expiry and link counts before the entry holding those link
  // ids is overwritten.
  if (!inserted) {
    expiry_.erase(it->second.expiry);
    if (auto pit = perSource_.find(it->second.entry.sourceLinkId); pit != perSource_.end() && --pit->second == 0)
      perSource_.erase(pit);
    if (auto dit = perDest_.find(it->second.entry.destLinkId); dit != perDest_.end() && --dit->second == 0)
      perDest_.erase(dit);
  }
  it->second.entry = Entry{reqId, sourceLinkId, destRouteId, destLinkId, std::move(subscribes)};
  it->second.expiry = expiry_.emplace(expiresAt, reqId);
  ++perSource_[sourceLinkId];
  ++perDest_[destLinkId];
}

// The slot goes last, since the expiry iterator and link ids are read through it. Counts reaching
// zero are removed, so a key's presence means at least one entry.
void RoutedRequests::eraseSlot(std::unordered_map<std::string, Slot>::iterator it) {
  expiry_.erase(it->second.expiry);
  if (auto pit = perSource_.find(it->second.entry.sourceLinkId); pit != perSource_.end() && --pit->second == 0)
    perSource_.erase(pit);
  if (auto dit = perDest_.find(it->second.entry.destLinkId); dit != perDest_.end() && --dit->second == 0)
    perDest_.erase(dit);
  entries_.erase(it);
}

const RoutedRequests::Entry* RoutedRequests::find(const std::string& reqId) {
  if (reqId.empty()) return nullptr;
  auto it = entries_.find(reqId);
  if (it == entries_.end()) return nullptr;
  if (it->second.expiry->first <= clock_.Now()) {
    eraseSlot(it);
    return nullptr;
  }
  // The pointer survives rehashing, but not removal of the entry, which a later add may cause by
  // sweeping.
  return &it->second.entry;
}

void RoutedRequests::erase(const std::string& reqId) {
  if (auto it = entries_.find(reqId); it != entries_.end()) eraseSlot(it);
}

void RoutedRequests::eraseFromSource(baseds::LinkId sourceLinkId) {
  if (!perSource_.contains(sourceLinkId)) return;
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Erasing invalidates only the erased iterator, so the successor is taken first.
    auto next = std::next(it);
    if (it->second.entry.sourceLinkId == sourceLinkId) eraseSlot(it);
    it = next;
  }
}

std::vector<RoutedRequests::Entry> RoutedRequests::takeToDest(baseds::LinkId destLinkId) {
  std::vector<Entry> taken;
  sweep();
  if (!perDest_.contains(destLinkId)) return taken;
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (it->second.entry.destLinkId == destLinkId) {
      taken.push_back(it->second.entry);
      eraseSlot(it);
    }
    it = next;
  }
  return taken;
}

size_t RoutedRequests::countFrom(baseds::LinkId sourceLinkId) {
  sweep();
  auto it = perSource_.find(sourceLinkId);
  return it == perSource_.end() ? 0 : it->second;
}

void RoutedRequests::clear() {
  entries_.clear();
  expiry_.clear();
  perSource_.clear();
  perDest_.clear();
}

void RoutedRequests::sweep() {
  const rt::TimePoint now = clock_.Now();
  while (!expiry_.empty() && expiry_.begin()->first <= now) {
    auto it = entries_.find(expiry_.begin()->second);
    // Erases through the slot only if it owns this expiry record; either branch removes the
    // record, so the loop ends.
    if (it != entries_.end() && it->second.expiry == expiry_.begin()) {
      eraseSlot(it);
    } else {
      expiry_.erase(expiry_.begin());
    }
  }
}

}  // namespace kuvutil
