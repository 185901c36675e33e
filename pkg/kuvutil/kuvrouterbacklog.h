// RouterBacklogs: the bookkeeping of a KuvRouter's backlogs (kuvrouter.h
// states the rules they serve): per link, the messages the link could not
// take yet, in order, with their bytes and the high-water mark of their
// number; the bytes each Disconnectable() link has waiting in the upstream's
// backlog, and all of them together; and the links to be disconnected once
// the router lets its lock go.
//
// Bounds. A bounded backlog (a BacklogBounded() link other than the
// upstream) past kMaxLinkBacklogMessages messages, or past
// kMaxLinkBacklogBytes once it holds more than one message, is dropped and
// its link marked for disconnection. In the upstream's backlog a
// Disconnectable() link may hold kMaxUpstreamBacklogBytesPerLink; a message
// that would take it past that is dropped and the link marked. Past
// kMaxUpstreamBacklogBytesAllLinks for all of them together, the one holding
// the most is marked and its messages there dropped, until the total is
// within the bound again. What a marked link sends is dropped from then on.
//
// Log lines: a backlog's growth at 1, 5, 10, 20, 30, 40, 50, 100, 200, 500
// and 1000 messages, each once until it empties ("[router] backlog for
// linkid=N reached M messages"); its end, with its high-water mark ("...
// cleared (highwater mark was M messages)", "... cleared, link gone
// (highwater mark was M messages)"); and every disconnection it causes, with
// the link's name.
//
// Thread safety: none of its own. Its owner's lock (the router's) is held
// for every call; hasPending, given at construction, is raised whenever a
// link is marked so that the owner can look without the lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pkg/baseds/baseds.h"
#include "pkg/kuvutil/kuvrpc.h"

namespace kuvutil {

// Bounds of a BacklogBounded() link's backlog.
inline constexpr size_t kMaxLinkBacklogMessages = 1000;
inline constexpr size_t kMaxLinkBacklogBytes = 16 * 1024 * 1024;
// What a Disconnectable() link may have waiting in the upstream's backlog;
// with more it is disconnected and logged.
inline constexpr size_t kMaxUpstreamBacklogBytesPerLink = 8 * 1024 * 1024;
// What all Disconnectable() links together may have waiting there; past it
// the one holding the most is disconnected (its messages there dropped) and
// logged.
inline constexpr size_t kMaxUpstreamBacklogBytesAllLinks = 64 * 1024 * 1024;

// Diagnostics of one link's backlog.
struct BacklogStats {
  size_t messages = 0;
  size_t bytes = 0;
  size_t highWaterMark = 0;
};

class RouterBacklogs {
 public:
  // How a link's backlog is bounded.
  enum class Bound { kNone, kLink, kUpstream };
  // "<id>#[<peer info>]" of a link, for the disconnection log lines.
  using LinkNamer = std::function<std::string(baseds::LinkId)>;
  // The link's client, or null once the link has gone.
  using ClientOf = std::function<std::shared_ptr<AbstractRpcClient>(baseds::LinkId)>;

  RouterBacklogs(LinkNamer linkName, std::atomic<bool>& hasPending);
  RouterBacklogs(const RouterBacklogs&) = delete;
  RouterBacklogs& operator=(const RouterBacklogs&) = delete;

  // Whether the link has a backlog, and whether any link has.
  bool has(baseds::LinkId linkId) const { return backlogs_.contains(linkId); }
  bool empty() const { return backlogs_.empty(); }
  BacklogStats stats(baseds::LinkId linkId) const;

  // Queues a message the link could not take. True when it is the first
  // backlog of all (the owner then starts retrying); false also when the
  // message was dropped, or the backlog went over its bound.
  bool add(baseds::LinkId linkId, Bound bound, std::string&& msgBytes, baseds::LinkId ingressLinkId,
           std::string_view debugStr);
  // Hands the link as much of its backlog as it takes, in order; an emptied
  // backlog is forgotten and logged. Nothing for a link without backlog.
  void refill(baseds::LinkId linkId, AbstractRpcClient& client, bool isUpstream);
  // refill for every backlog; the backlogs of links that have gone are
  // forgotten and logged.
  void refillAll(const ClientOf& clientOf, baseds::LinkId upstreamLinkId);
  // Forgets every backlog and high-water mark (the router closing).
  void clear();

  // Links counted for their bytes in the upstream's backlog.
  void addDisconnectable(baseds::LinkId linkId) { disconnectable_.insert(linkId); }
  bool isDisconnectable(baseds::LinkId linkId) const { return disconnectable_.contains(linkId); }
  // The upstream went, and its backlog's counts with it.
  void upstreamGone();

  // The disconnect list.
  void markForDisconnect(baseds::LinkId linkId);
  bool isMarked(baseds::LinkId linkId) const;
  const std::vector<baseds::LinkId>& marked() const { return pendingDisconnects_; }
  // The link has gone: off the disconnect list and no longer counted.
  void forget(baseds::LinkId linkId);

 private:
  struct message {
    std::string msgBytes;
    baseds::LinkId ingressLinkId = baseds::NoLinkId;
    std::string_view debugStr;  // one of the router's fixed labels
  };
  struct linkBacklog {
    std::deque<message> msgs;
    size_t bytes = 0;
  };

  // Counts bytes a disconnectable link puts in the upstream's backlog; false
  // (and the link marked for disconnection) past its bound.
  bool chargeUpstream(baseds::LinkId upstreamLinkId, baseds::LinkId ingressLinkId, size_t bytes);
  void releaseUpstream(baseds::LinkId ingressLinkId, size_t bytes);
  // Marks the link for disconnection and drops what it has waiting in the
  // upstream's backlog.
  void dropUpstreamBacklogOf(baseds::LinkId upstreamLinkId, baseds::LinkId linkId);
  void drain(linkBacklog& backlog, AbstractRpcClient& client, bool isUpstream);
  // The link's high-water mark, forgotten.
  size_t takeMark(baseds::LinkId linkId);

  const LinkNamer linkName_;
  std::atomic<bool>& hasPending_;
  std::unordered_map<baseds::LinkId, linkBacklog> backlogs_;
  std::unordered_map<baseds::LinkId, size_t> highWaterMarks_;
  // Links whose backlog went over its bound (or that the owner marked), to
  // be disconnected once the owner's lock is released.
  std::vector<baseds::LinkId> pendingDisconnects_;
  // Links that may be disconnected for their upstream backlog, and the bytes
  // each has waiting there.
  std::unordered_set<baseds::LinkId> disconnectable_;
  std::unordered_map<baseds::LinkId, size_t> upstreamBytesByLink_;
  size_t upstreamBytesTotal_ = 0;
};

}  // namespace kuvutil
