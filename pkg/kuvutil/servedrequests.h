// ServedRequests: the requests of a KuvRouter's local links that the
// endpoints of this process are serving, and the places they hold
// (kuvrouter.h states the rules they serve).
//
// Each local link may have kMaxServedPerLocalLink requests served at once.
// Besides, the requests that count towards the common bound (those of an
// endpoint other than the control plane) share kMaxServedLocalLinks places
// by token identity, as the local links' backlog share is divided: with n
// identities holding places or waiting for one, each holds at most
// kMaxServedLocalLinks / n (at least one), the places the division leaves
// over going one each to the first identities in key order, so the identity
// holding the most waits first, and the shares add up to the bound. A request whose endpoint waits for room in its own
// requester's account (setWaitingForRoom) leaves the common places for that
// time, and still counts towards its link's own bound: that wait is its
// requester's alone. A link that may not start a request for the common
// bound waits in line (wait); once places free, takeStartable hands out the
// waiting links that may start now, in the order they began to wait.
//
// Thread safety: none of its own; its owner's lock (the router's) is held
// for every call.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/baseds/baseds.h"

namespace kuvutil {

// Requests of one local link the endpoints of this process serve at once,
// and of all local links (the control plane's aside).
inline constexpr size_t kMaxServedPerLocalLink = 32;
inline constexpr size_t kMaxServedLocalLinks = 64;

class ServedRequests {
 public:
  enum class Verdict { kStart, kLinkFull, kSharedFull };

  // Whether the link (of identity: its token's, "" for a link counted on
  // its own) may start one more request now; shared: it counts towards the
  // common bound.
  Verdict mayStart(baseds::LinkId link, const std::string& identity, bool shared) const;
  // A request of link started at the endpoint.
  void start(baseds::LinkId endpoint, baseds::LinkId link, const std::string& identity, bool shared);
  // One of link's requests at the endpoint is over; false when none was
  // counted there.
  bool done(baseds::LinkId endpoint, baseds::LinkId link);
  // How many senders of this process wait for room in link's own account
  // (each one request's), up to what it has served in common places.
  void setWaitingForRoom(baseds::LinkId link, size_t waiting);
  // The link waits in line for a common place (once).
  void wait(baseds::LinkId link, const std::string& identity);
  // The waiting links that may start a request now, taken out of the line
  // in order; the others keep their place.
  std::vector<baseds::LinkId> takeStartable();
  // The link has gone: it waits for nothing, and its requests give their
  // places back now (their owner cancels them); done for one of them
  // afterwards is false.
  void forget(baseds::LinkId link);

  size_t servedOf(baseds::LinkId link) const;
  // The common places held in all, and by an identity.
  size_t held() const { return held_; }
  size_t heldBy(const std::string& identity) const;

 private:
  struct LinkSlots {
    std::string identity;
    size_t served = 0;        // all its requests served here
    size_t shared = 0;        // those counting towards the common bound
    size_t waitingRoom = 0;   // senders waiting for room in its account
    size_t holding = 0;       // common places it holds: shared less those waiting
    bool waiting = false;     // in line for a common place
  };
  // The identity's share of the common places.
  size_t capFor(const std::string& identity) const;
  void rebalance(LinkSlots& slots);
  static std::string keyOf(baseds::LinkId link, const std::string& identity);

  std::unordered_map<baseds::LinkId, LinkSlots> links_;
  struct Count {
    size_t served = 0;
    size_t shared = 0;
  };
  // Per endpoint of this process, per local link.
  std::map<std::pair<baseds::LinkId, baseds::LinkId>, Count> byEndpoint_;
  std::unordered_map<std::string, size_t> heldBy_;   // identities holding places (none at 0)
  std::unordered_map<std::string, size_t> waitingBy_;  // identities with links in line (none at 0)
  std::deque<baseds::LinkId> line_;
  size_t held_ = 0;
};

}  // namespace kuvutil
