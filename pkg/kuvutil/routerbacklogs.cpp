/*
 * Queues messages for destination links that could not take them, and charges their bytes to the
 * sender's account so the sender can be paced. add appends to the last run of sender messages or
 * starts a new segment; drain, which refill and refillAll share, works from the front segment and
 * releases a charge once its message is taken. An account has to be opened before messages are
 * added for it, since add treats an unknown account as nobody's. A backlog over its bound is
 * dropped inside add, and its link goes on the disconnect list for the owner to act on.
 */
#include "pkg/kuvutil/routerbacklogs.h"

#include <algorithm>
#include <array>

#include "pkg/base/log.h"

namespace kuvutil {
namespace {

using baseds::LinkId;
using baseds::NoLinkId;

// Backlog lengths at which growth is logged.
constexpr std::array<size_t, 11> kBacklogLogThresholds = {1, 5, 10, 20, 30, 40, 50, 100, 200, 500, 1000};

// An exact match is enough because add raises the message count by one at a time, so no threshold
// can be jumped over.
bool IsBacklogLogThreshold(size_t n) {
  return std::find(kBacklogLogThresholds.begin(), kBacklogLogThresholds.end(), n) != kBacklogLogThresholds.end();
}

}  // namespace

RouterBacklogs::RouterBacklogs(LinkNamer linkName, std::atomic<bool>& hasPending)
    : linkName_(std::move(linkName)), hasPending_(hasPending) {}

// ---------------------------------------------------------------------------
// Accounts

void RouterBacklogs::openAccount(LinkId id, AccountKind kind) {
  if (id == NoLinkId) return;
  // An id reopened while its old messages still wait finds its existing entry here and keeps the
  // charge.
  Account& a = accounts_[id];
  a.kind = kind;
  a.open = true;
}

void RouterBacklogs::closeAccount(LinkId id) {
  auto it = accounts_.find(id);
  if (it == accounts_.end()) return;
  waiting_.erase(id);
  // An account still charged has to stay, because release looks it up by id; release erases it
  // when the last charge goes.
  if (it->second.charged == 0) {
    accounts_.erase(it);
    return;
  }
  it->second.open = false;
  it->second.waiting = false;
}

size_t RouterBacklogs::shareOf(const Account& a) const {
  switch (a.kind) {
    case AccountKind::kUpstream:
      return SIZE_MAX;
    case AccountKind::kLocal:
      // With up to 8 holders the quotient is at least 8 MiB, so the single-link share decides;
      // with 16 it is 64 / 16 = 4 MiB each. The max avoids dividing by zero while no local account
      // holds anything.
      return std::min(kLocalLinkShareBytes, kLocalLinksShareBytes / std::max<size_t>(1, localHolders_));
    case AccountKind::kLink:
      return kLinkShareBytes;
    case AccountKind::kInProcess:
      return kInProcessShareBytes;
  }
  return SIZE_MAX;
}

bool RouterBacklogs::roomFor(const Account& a) const {
  // Only what is already charged is compared, not the size of the next message, so one message may
  // carry an account past its share.
  if (a.charged >= shareOf(a)) return false;
  // The first local accounts may have taken a whole share each before the
  // others held anything: past the common bound, a local account takes one
  // message more only while it holds nothing, and the others wait until the
  // drain brings the common charge back below it.
  return a.kind != AccountKind::kLocal || a.charged == 0 || localCharged_ < kLocalLinksShareBytes;
}

bool RouterBacklogs::hasRoom(LinkId id) const {
  auto it = accounts_.find(id);
  if (it == accounts_.end()) return true;
  return roomFor(it->second);
}

size_t RouterBacklogs::charged(LinkId id) const {
  auto it = accounts_.find(id);
  return it == accounts_.end() ? 0 : it->second.charged;
}

void RouterBacklogs::noteWaiting(LinkId id) {
  auto it = accounts_.find(id);
  // A closed account is not noted, since nobody is left to resume.
  if (it == accounts_.end() || !it->second.open) return;
  it->second.waiting = true;
  waiting_.insert(id);
}

std::vector<LinkId> RouterBacklogs::takeRelieved() {
  std::vector<LinkId> relieved;
  if (waiting_.empty()) return relieved;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    auto ait = accounts_.find(*it);
    // An account may have been closed or forgotten since it was noted; it is dropped from the set
    // without being reported.
    if (ait == accounts_.end() || !ait->second.open) {
      it = waiting_.erase(it);
      continue;
    }
    if (roomFor(ait->second)) {
      ait->second.waiting = false;
      relieved.push_back(*it);
      it = waiting_.erase(it);
      continue;
    }
    ++it;
  }
  return relieved;
}

void RouterBacklogs::charge(LinkId id, size_t bytes) {
  auto it = accounts_.find(id);
  if (it == accounts_.end()) return;
  Account& a = it->second;
  if (a.kind == AccountKind::kLocal) {
    // Tested before the bytes are added, because afterwards a new holder could not be told from an
    // old one.
    if (a.charged == 0) ++localHolders_;
    localCharged_ += bytes;
  }
  a.charged += bytes;
}

void RouterBacklogs::release(LinkId id, size_t bytes) {
  auto it = accounts_.find(id);
  if (it == accounts_.end()) return;
  Account& a = it->second;
  // Clamped because these are unsigned: releasing more than is charged would wrap to a huge charge
  // and leave the account without room.
  const size_t n = std::min(a.charged, bytes);
  a.charged -= n;
  if (a.kind == AccountKind::kLocal) {
    localCharged_ -= std::min(localCharged_, n);
    if (a.charged == 0 && localHolders_ > 0) --localHolders_;
  }
  // Finishes what closeAccount put off. The erase invalidates the account reference, so it has to
  // come last.
  if (a.charged == 0 && !a.open) accounts_.erase(it);
}

// ---------------------------------------------------------------------------
// Backlogs

BacklogStats RouterBacklogs::stats(LinkId linkId) const {
  BacklogStats st;
  if (auto it = backlogs_.find(linkId); it != backlogs_.end()) {
    st.messages = it->second.messages;
    st.bytes = it->second.bytes;
  }
  if (auto it = highWaterMarks_.find(linkId); it != highWaterMarks_.end()) st.highWaterMark = it->second;
  return st;
}

bool RouterBacklogs::add(LinkId linkId, Bound bound, std::string&& msgBytes, LinkId ingressLinkId, LinkId account,
                         std::string_view debugStr) {
  // Read before the lookup below, which creates an entry and would make the map non-empty.
  const bool hadBacklog = !backlogs_.empty();
  LinkBacklog& backlog = backlogs_[linkId];
  // Taken now because the string is moved into the message below, while the size is still needed
  // for the charge.
  const size_t size = msgBytes.size();
  backlog.bytes += size;
  ++backlog.messages;
  Message m{std::move(msgBytes), ingressLinkId, account, debugStr};
  // A message whose account is not known gets a segment of its own, like the router's, and so
  // keeps its place among everything queued around it. Clearing the account keeps drain from
  // releasing a charge that was never made.
  if (account == NoLinkId || !accounts_.contains(account)) {
    m.account = NoLinkId;
    backlog.segments.emplace_back().own = std::move(m);
  } else {
    // A run ends at a message with its own segment. Joining an earlier run instead would let this
    // message overtake it.
    if (backlog.segments.empty() || backlog.segments.back().own) backlog.segments.emplace_back();
    Segment& seg = backlog.segments.back();
    std::deque<Message>& q = seg.byAccount[account];
    // An account stands in turns once while it has messages in this segment; adding it for each
    // message would give it several turns per round.
    if (q.empty()) seg.turns.push_back(account);
    q.push_back(std::move(m));
    charge(account, size);
  }
  const size_t n = backlog.messages;
  size_t& mark = highWaterMarks_[linkId];
  // Comparing with the mark before raising it keeps a backlog that was partly drained and grew
  // again from logging the same threshold twice.
  if (IsBacklogLogThreshold(n) && n > mark)
    base::Logf("[router] backlog for linkid={} reached {} messages\n", linkId, n);
  if (n > mark) mark = n;
  if (bound == Bound::kLink && n > 1 && backlog.bytes > kMaxLinkBacklogBytes) {
    base::Logf("[router] backlog for linkid={} over its limit ({} messages, {} bytes), disconnecting link {}\n",
               linkId, n, backlog.bytes, linkName_(linkId));
    // drop erases the map entries that backlog and mark refer to, so neither reference may be used
    // after this call.
    drop(linkId);
    markForDisconnect(linkId);
    return false;
  }
  return !hadBacklog;
}

// Stops at the first refusal with the refused message still at the head of its queue and its
// account still first in turn, so the next call resumes at the same place.
bool RouterBacklogs::drain(LinkBacklog& backlog, AbstractRpcClient& client) {
  auto sent = [&](Message& m) {
    const size_t size = m.msgBytes.size();
    // On refusal the message stays queued and is offered again later, so a client that returns
    // false must leave the string as it was.
    if (!client.SendRpcMessage(std::move(m.msgBytes), m.ingressLinkId, m.debugStr)) return false;
    backlog.bytes -= size;
    --backlog.messages;
    if (m.account != NoLinkId) release(m.account, size);
    return true;
  };
  while (!backlog.segments.empty()) {
    Segment& seg = backlog.segments.front();
    if (seg.own) {
      if (!sent(*seg.own)) return false;
      backlog.segments.pop_front();
      continue;
    }
    while (!seg.turns.empty()) {
      const LinkId account = seg.turns.front();
      auto qit = seg.byAccount.find(account);
      if (qit == seg.byAccount.end() || qit->second.empty()) {
        seg.turns.pop_front();
        if (qit != seg.byAccount.end()) seg.byAccount.erase(qit);
        continue;
      }
      if (!sent(qit->second.front())) return false;
      qit->second.pop_front();
      // The turn passes on only after a successful send. With a0, a1, a2 and b0 queued the order
      // is a0, b0, a1, a2: an account with nothing left drops out and the others carry on.
      seg.turns.pop_front();
      if (qit->second.empty()) {
        seg.byAccount.erase(qit);
      } else {
        seg.turns.push_back(account);
      }
    }
    backlog.segments.pop_front();
  }
  return true;
}

void RouterBacklogs::dropAll(LinkBacklog& backlog) {
  for (Segment& seg : backlog.segments) {
    // Messages in own carry no account, so only the per-account queues have charges to give back.
    for (auto& [account, q] : seg.byAccount) {
      for (const Message& m : q) release(account, m.msgBytes.size());
    }
  }
  backlog.segments.clear();
  backlog.messages = 0;
  backlog.bytes = 0;
}

size_t RouterBacklogs::takeMark(LinkId linkId) {
  auto it = highWaterMarks_.find(linkId);
  if (it == highWaterMarks_.end()) return 0;
  const size_t mark = it->second;
  highWaterMarks_.erase(it);
  return mark;
}

void RouterBacklogs::refill(LinkId linkId, AbstractRpcClient& client) {
  auto it = backlogs_.find(linkId);
  if (it == backlogs_.end()) return;
  // A partial drain keeps both the entry and its mark, so the mark logged at the end covers the
  // whole life of the backlog.
  if (!drain(it->second, client)) return;
  if (const size_t mark = takeMark(linkId); mark > 0)
    base::Logf("[router] backlog for linkid={} cleared (highwater mark was {} messages)\n", linkId, mark);
  backlogs_.erase(it);
}

void RouterBacklogs::refillAll(const ClientOf& clientOf) {
  for (auto it = backlogs_.begin(); it != backlogs_.end();) {
    const LinkId id = it->first;
    // Holding the shared_ptr keeps the client alive for the whole drain.
    std::shared_ptr<AbstractRpcClient> client = clientOf(id);
    if (client == nullptr) {
      dropAll(it->second);
      if (const size_t mark = takeMark(id); mark > 0)
        base::Logf("[router] backlog for linkid={} cleared, link gone (highwater mark was {} messages)\n", id,
                   mark);
    } else {
      if (!drain(it->second, *client)) {
        ++it;
        continue;
      }
      if (const size_t mark = takeMark(id); mark > 0)
        base::Logf("[router] backlog for linkid={} cleared (highwater mark was {} messages)\n", id, mark);
    }
    it = backlogs_.erase(it);
  }
}

void RouterBacklogs::drop(LinkId linkId) {
  auto it = backlogs_.find(linkId);
  if (it == backlogs_.end()) return;
  dropAll(it->second);
  backlogs_.erase(it);
  // The mark goes without a log line, and a later backlog on this id starts counting from zero.
  highWaterMarks_.erase(linkId);
}

void RouterBacklogs::dropGone(LinkId linkId) {
  auto it = backlogs_.find(linkId);
  if (it == backlogs_.end()) return;
  dropAll(it->second);
  backlogs_.erase(it);
  if (const size_t mark = takeMark(linkId); mark > 0)
    base::Logf("[router] backlog for linkid={} cleared, link gone (highwater mark was {} messages)\n", linkId, mark);
}

void RouterBacklogs::forEachWaiting(LinkId linkId, const std::function<void(const std::string&)>& fn) const {
  auto it = backlogs_.find(linkId);
  if (it == backlogs_.end()) return;
  // Segments are visited in queue order, but accounts within a run come in map order, so this is
  // not the order of sending.
  for (const Segment& seg : it->second.segments) {
    if (seg.own) fn(seg.own->msgBytes);
    for (const auto& [account, q] : seg.byAccount) {
      for (const Message& m : q) fn(m.msgBytes);
    }
  }
}

// The disconnect list and the pending flag are left alone, so links already marked stay marked.
void RouterBacklogs::clear() {
  backlogs_.clear();
  highWaterMarks_.clear();
  accounts_.clear();
  waiting_.clear();
  localHolders_ = 0;
  localCharged_ = 0;
}

// ---------------------------------------------------------------------------
// The disconnect list

void RouterBacklogs::markForDisconnect(LinkId linkId) {
  if (!isMarked(linkId)) pendingDisconnects_.push_back(linkId);
  // Raised even for a link already on the list, since the owner may have lowered the flag in the
  // meantime.
  hasPending_.store(true);
}

bool RouterBacklogs::isMarked(LinkId linkId) const {
  return !pendingDisconnects_.empty() &&
         std::find(pendingDisconnects_.begin(), pendingDisconnects_.end(), linkId) != pendingDisconnects_.end();
}

// Does not lower the pending flag, so the flag can be up while the list is empty.
void RouterBacklogs::forget(LinkId linkId) { std::erase(pendingDisconnects_, linkId); }

}  // namespace kuvutil
