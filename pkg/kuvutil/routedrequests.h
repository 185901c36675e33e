// RoutedRequests: a KuvRouter's table of the requests it has routed, so that
// their responses and cancels can follow them (kuvrouter.h states the rules
// it serves).
//
// An entry holds the request id, the link the request came from, the route it
// was sent to and the link it was handed to. It ends when erased (the final
// response passed, or its source link went) or when it expires: the
// request's time-out (0 or less: 5000 ms; a peer's absurd value counts as
// thirty days) plus kRoutedRequestGrace after it was sent, measured on the
// clock given at construction. Expired entries are never found, and are
// swept whenever an entry is added. The table also counts the live entries
// of each source link.
//
// Thread safety: none of its own; its owner's lock (the router's) is held
// for every call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/baseds/baseds.h"
#include "pkg/rt/clock.h"

namespace kuvutil {

// A routed request is forgotten this long after its own time-out.
inline constexpr auto kRoutedRequestGrace = std::chrono::seconds(5);
// A peer's time-out is taken up to this bound, so an absurd value cannot
// overflow the clock's arithmetic (thirty days).
inline constexpr int64_t kMaxRoutedTimeoutMs = int64_t{30} * 24 * 3600 * 1000;

class RoutedRequests {
 public:
  struct Entry {
    std::string rpcId;
    baseds::LinkId sourceLinkId = baseds::NoLinkId;
    std::string destRouteId;
    baseds::LinkId destLinkId = baseds::NoLinkId;  // the link the request was handed to
    // An "eventsub" of that event: its success subscribes the source link.
    std::optional<std::string> subscribes;
  };

  explicit RoutedRequests(rt::Clock& clock) : clock_(clock) {}

  // Records a request sent at sentAt, replacing an entry under the same id.
  void add(const std::string& reqId, baseds::LinkId sourceLinkId, const std::string& destRouteId,
           baseds::LinkId destLinkId, int64_t timeoutMs, rt::TimePoint sentAt,
           std::optional<std::string> subscribes = std::nullopt);
  // The live entry, or null (an expired one is dropped on the way).
  const Entry* find(const std::string& reqId);
  void erase(const std::string& reqId);
  // Drops every entry whose request came from the link.
  void eraseFromSource(baseds::LinkId sourceLinkId);
  // Removes and returns the live entries whose request was handed to the link.
  std::vector<Entry> takeToDest(baseds::LinkId destLinkId);
  // Entries held, expired ones included until swept.
  size_t size() const { return entries_.size(); }
  // The live entries whose request came from the link.
  size_t countFrom(baseds::LinkId sourceLinkId);
  void clear();

 private:
  struct Slot {
    Entry entry;
    std::multimap<rt::TimePoint, std::string>::iterator expiry;
  };
  void sweep();
  void eraseSlot(std::unordered_map<std::string, Slot>::iterator it);

  rt::Clock& clock_;
  std::unordered_map<std::string, Slot> entries_;
  // Expiry times, earliest first.
  std::multimap<rt::TimePoint, std::string> expiry_;
  std::unordered_map<baseds::LinkId, size_t> perSource_;
  std::unordered_map<baseds::LinkId, size_t> perDest_;
};

}  // namespace kuvutil
