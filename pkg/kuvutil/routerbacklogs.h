// RouterBacklogs: what a KuvRouter holds for links that could not take a
// message at once (kuvrouter.h states the rules they serve), and what each
// sender is charged for it.
//
// Backlogs. Per destination link, the messages it could not take yet. Each
// message is charged to an account (the link it is held for: its sender, or
// the link an in-process endpoint sent it on behalf of; 0 for the router's
// own messages, which nobody is charged for). Within one destination the
// senders take turns, one message each: one sender with a full backlog never
// holds another's messages back, and each sender's messages keep their
// order. The router's own messages (route announcements, its answers) keep
// their place among all others: each leaves after everything queued before
// it and before everything queued after it.
//
// Bounds. A destination whose backlog is bounded (Bound::kLink) is
// disconnected (its backlog dropped, the link marked) once it holds more
// than kMaxLinkBacklogBytes in more than one message: one message of any
// size may wait alone. Accounts have shares: an account holding its share
// or more has no room (HasRoom), and its sender is paced (the router stops
// reading the link, or an in-process sender waits) until it has room again.
// The shares by kind:
//   kUpstream   none: the upstream is never paced;
//   kLocal      kLocalLinkShareBytes, and together with the other local
//               links kLocalLinksShareBytes: with n local accounts holding
//               anything, each has at most 1/n of it, so past the common
//               bound the one holding the most waits first; while the
//               local accounts together hold the common bound or more,
//               only one holding nothing has room (for one message);
//   kLink       kLinkShareBytes (any other link: a job manager's, ...);
//   kInProcess  kInProcessShareBytes (an endpoint of this process, for what
//               it sends on its own behalf).
// A charge is released when its message is handed to its link, or dropped
// with a destination that is disconnected or gone.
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
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pkg/baseds/baseds.h"
#include "pkg/kuvutil/kuvrpc.h"

namespace kuvutil {

// What a bounded backlog may hold in more than one message.
inline constexpr size_t kMaxLinkBacklogBytes = 16 * 1024 * 1024;
// The shares of the accounts (see above).
inline constexpr size_t kLocalLinkShareBytes = 8 * 1024 * 1024;
inline constexpr size_t kLocalLinksShareBytes = 64 * 1024 * 1024;
inline constexpr size_t kLinkShareBytes = 8 * 1024 * 1024;
inline constexpr size_t kInProcessShareBytes = 16 * 1024 * 1024;

// Diagnostics of one link's backlog.
struct BacklogStats {
  size_t messages = 0;
  size_t bytes = 0;
  size_t highWaterMark = 0;
};

class RouterBacklogs {
 public:
  // How a destination's backlog is bounded.
  enum class Bound { kNone, kLink };
  enum class AccountKind { kUpstream, kLocal, kLink, kInProcess };
  // "<id>#[<peer info>]" of a link, for the disconnection log lines.
  using LinkNamer = std::function<std::string(baseds::LinkId)>;
  // The link's client, or null once the link has gone.
  using ClientOf = std::function<std::shared_ptr<AbstractRpcClient>(baseds::LinkId)>;

  RouterBacklogs(LinkNamer linkName, std::atomic<bool>& hasPending);
  RouterBacklogs(const RouterBacklogs&) = delete;
  RouterBacklogs& operator=(const RouterBacklogs&) = delete;

  // --- accounts ---------------------------------------------------------------

  // Opens the account of a link (before anything is charged to it).
  void openAccount(baseds::LinkId id, AccountKind kind);
  // The link has gone: what is charged to it stays until its messages are
  // handed on or dropped, then the account is forgotten.
  void closeAccount(baseds::LinkId id);
  bool hasAccount(baseds::LinkId id) const { return accounts_.contains(id); }
  // Whether a message charged to id would be taken now. Accounts that are
  // not open (0, a gone link) always have room.
  bool hasRoom(baseds::LinkId id) const;
  size_t charged(baseds::LinkId id) const;
  // The account's sender waits for room: it is reported by takeRelieved
  // once it has room again.
  void noteWaiting(baseds::LinkId id);
  // The accounts noted waiting that have room now (each once).
  std::vector<baseds::LinkId> takeRelieved();

  // --- backlogs ---------------------------------------------------------------

  // Whether the link has a backlog, and whether any link has.
  bool has(baseds::LinkId linkId) const { return backlogs_.contains(linkId); }
  bool empty() const { return backlogs_.empty(); }
  BacklogStats stats(baseds::LinkId linkId) const;

  // Queues a message the link could not take, charged to account. True when
  // it is the first backlog of all (the owner then starts retrying); false
  // also when the backlog went over its bound (and was dropped).
  bool add(baseds::LinkId linkId, Bound bound, std::string&& msgBytes, baseds::LinkId ingressLinkId,
           baseds::LinkId account, std::string_view debugStr);
  // Hands the link as much of its backlog as it takes; an emptied backlog is
  // forgotten and logged. Nothing for a link without backlog.
  void refill(baseds::LinkId linkId, AbstractRpcClient& client);
  // refill for every backlog; the backlogs of links that have gone are
  // dropped and logged.
  void refillAll(const ClientOf& clientOf);
  // Drops the link's backlog, releasing its charges: silently (it is being
  // disconnected for it), or logged as gone.
  void drop(baseds::LinkId linkId);
  void dropGone(baseds::LinkId linkId);
  // Calls fn with each message waiting in the link's backlog.
  void forEachWaiting(baseds::LinkId linkId, const std::function<void(const std::string&)>& fn) const;
  // Forgets every backlog, charge and high-water mark (the router closing).
  void clear();

  // --- the disconnect list ------------------------------------------------------

  void markForDisconnect(baseds::LinkId linkId);
  bool isMarked(baseds::LinkId linkId) const;
  const std::vector<baseds::LinkId>& marked() const { return pendingDisconnects_; }
  // The link has gone: off the disconnect list.
  void forget(baseds::LinkId linkId);

 private:
  struct Message {
    std::string msgBytes;
    baseds::LinkId ingressLinkId = baseds::NoLinkId;
    baseds::LinkId account = baseds::NoLinkId;
    std::string_view debugStr;  // one of the router's fixed labels
  };
  // A run of the senders' messages between two of the router's own: one
  // queue per account, served in turn; or one message of the router's own.
  struct Segment {
    std::optional<Message> own;
    std::unordered_map<baseds::LinkId, std::deque<Message>> byAccount;
    std::deque<baseds::LinkId> turns;  // accounts with messages here, next first
  };
  // One destination's backlog, its segments in order.
  struct LinkBacklog {
    std::deque<Segment> segments;
    size_t messages = 0;
    size_t bytes = 0;
  };
  struct Account {
    AccountKind kind = AccountKind::kLink;
    size_t charged = 0;
    bool open = true;
    bool waiting = false;
  };

  size_t shareOf(const Account& a) const;
  // Whether a message charged to the account would be taken now.
  bool roomFor(const Account& a) const;
  void charge(baseds::LinkId id, size_t bytes);
  void release(baseds::LinkId id, size_t bytes);
  // Drains as much as the client takes, fairly; true when it took everything.
  bool drain(LinkBacklog& backlog, AbstractRpcClient& client);
  void dropAll(LinkBacklog& backlog);
  // The link's high-water mark, forgotten.
  size_t takeMark(baseds::LinkId linkId);

  const LinkNamer linkName_;
  std::atomic<bool>& hasPending_;
  std::unordered_map<baseds::LinkId, LinkBacklog> backlogs_;
  std::unordered_map<baseds::LinkId, size_t> highWaterMarks_;
  std::unordered_map<baseds::LinkId, Account> accounts_;
  // Local accounts holding anything, and what they hold together.
  size_t localHolders_ = 0;
  size_t localCharged_ = 0;
  // Accounts noted waiting (a small set: the senders being paced now).
  std::unordered_set<baseds::LinkId> waiting_;
  // Links whose backlog went over its bound (or that the owner marked), to
  // be disconnected once the owner's lock is released.
  std::vector<baseds::LinkId> pendingDisconnects_;
};

}  // namespace kuvutil
