/*
 * Queues messages that links would not take, hands them over in order once they will, and bounds
 * how much may wait. Bytes waiting for the upstream are charged to their ingress link in add,
 * before the message is queued, and released in drain as the upstream takes it, so the counts
 * follow the queue. The disconnecting itself is left to the owner: a link over a bound is put on a
 * list and a flag is raised.
 */
#include "pkg/kuvutil/kuvrouterbacklog.h"

#include <algorithm>
#include <array>

#include "pkg/base/log.h"

namespace kuvutil {
namespace {

using baseds::LinkId;
using baseds::NoLinkId;

// Backlog lengths at which growth is logged.
constexpr std::array<size_t, 11> kBacklogLogThresholds = {1, 5, 10, 20, 30, 40, 50, 100, 200, 500, 1000};

// Exact equality is enough because add queues one message at a time, so a growing backlog cannot
// step over a threshold.
bool IsBacklogLogThreshold(size_t n) {
  return std::find(kBacklogLogThresholds.begin(), kBacklogLogThresholds.end(), n) != kBacklogLogThresholds.end();
}

}  // namespace

RouterBacklogs::RouterBacklogs(LinkNamer linkName, std::atomic<bool>& hasPending)
    : linkName_(std::move(linkName)), hasPending_(hasPending) {}

BacklogStats RouterBacklogs::stats(LinkId linkId) const {
  BacklogStats st;
  if (auto it = backlogs_.find(linkId); it != backlogs_.end()) {
    st.messages = it->second.msgs.size();
    st.bytes = it->second.bytes;
  }
  if (auto it = highWaterMarks_.find(linkId); it != highWaterMarks_.end()) st.highWaterMark = it->second;
  return st;
}

bool RouterBacklogs::add(LinkId linkId, Bound bound, std::string&& msgBytes, LinkId ingressLinkId,
                         std::string_view debugStr) {
  // The charge comes first: it can refuse the message, or drop another link's messages from this
  // same backlog, before this one is counted or queued.
  if (bound == Bound::kUpstream && !chargeUpstream(linkId, ingressLinkId, msgBytes.size())) return false;
  const bool hadBacklog = !backlogs_.empty();
  linkBacklog& backlog = backlogs_[linkId];
  backlog.bytes += msgBytes.size();
  backlog.msgs.push_back(message{std::move(msgBytes), ingressLinkId, debugStr});
  const size_t n = backlog.msgs.size();
  size_t& mark = highWaterMarks_[linkId];
  // Tested before the mark is raised, since n > mark is what keeps a threshold from being logged
  // twice: a backlog that peaked at 60, drained to 5 and grew to 10 again stays silent.
  if (IsBacklogLogThreshold(n) && n > mark)
    base::Logf("[router] backlog for linkid={} reached {} messages\n", linkId, n);
  if (n > mark) mark = n;
  // A lone message is kept whatever its size, as n > 1 guards the byte bound; two of 8 MiB + 1
  // byte make 16 MiB + 2 and go over.
  if (bound == Bound::kLink && (n > kMaxLinkBacklogMessages || (n > 1 && backlog.bytes > kMaxLinkBacklogBytes))) {
    base::Logf("[router] backlog for linkid={} over its limit ({} messages, {} bytes), disconnecting link {}\n",
               linkId, n, backlog.bytes, linkName_(linkId));
    backlogs_.erase(linkId);
    highWaterMarks_.erase(linkId);
    markForDisconnect(linkId);
    return false;
  }
  return !hadBacklog;
}

void RouterBacklogs::drain(linkBacklog& backlog, AbstractRpcClient& client, bool isUpstream) {
  while (!backlog.msgs.empty()) {
    message& head = backlog.msgs.front();
    const size_t size = head.msgBytes.size();
    // A refusal keeps the message at the head for the next refill, which relies on the client
    // leaving the string intact when it returns false.
    if (!client.SendRpcMessage(std::move(head.msgBytes), head.ingressLinkId, head.debugStr)) return;
    if (isUpstream) releaseUpstream(head.ingressLinkId, size);
    backlog.bytes -= size;
    backlog.msgs.pop_front();
  }
}

size_t RouterBacklogs::takeMark(LinkId linkId) {
  auto it = highWaterMarks_.find(linkId);
  if (it == highWaterMarks_.end()) return 0;
  const size_t mark = it->second;
  highWaterMarks_.erase(it);
  return mark;
}

void RouterBacklogs::refill(LinkId linkId, AbstractRpcClient& client, bool isUpstream) {
  auto it = backlogs_.find(linkId);
  if (it == backlogs_.end()) return;
  drain(it->second, client, isUpstream);
  if (!it->second.msgs.empty()) return;
  if (const size_t mark = takeMark(linkId); mark > 0)
    base::Logf("[router] backlog for linkid={} cleared (highwater mark was {} messages)\n", linkId, mark);
  backlogs_.erase(it);
}

void RouterBacklogs::refillAll(const ClientOf& clientOf, LinkId upstreamLinkId) {
  for (auto it = backlogs_.begin(); it != backlogs_.end();) {
    const LinkId id = it->first;
    std::shared_ptr<AbstractRpcClient> client = clientOf(id);
    if (client == nullptr) {
      if (const size_t mark = takeMark(id); mark > 0)
        base::Logf("[router] backlog for linkid={} cleared, link gone (highwater mark was {} messages)\n", id,
                   mark);
    } else {
      drain(it->second, *client, id == upstreamLinkId);
      if (!it->second.msgs.empty()) {
        ++it;
        continue;
      }
      if (const size_t mark = takeMark(id); mark > 0)
        base::Logf("[router] backlog for linkid={} cleared (highwater mark was {} messages)\n", id, mark);
    }
    it = backlogs_.erase(it);
  }
}

void RouterBacklogs::clear() {
  backlogs_.clear();
  highWaterMarks_.clear();
}

void RouterBacklogs::upstreamGone() {
  upstreamBytesByLink_.clear();
  upstreamBytesTotal_ = 0;
}

void RouterBacklogs::markForDisconnect(LinkId linkId) {
  // A link is listed once, but the flag is raised even for one already listed, since the owner may
  // have lowered it meanwhile.
  if (!isMarked(linkId)) pendingDisconnects_.push_back(linkId);
  hasPending_.store(true);
}

bool RouterBacklogs::isMarked(LinkId linkId) const {
  return !pendingDisconnects_.empty() &&
         std::find(pendingDisconnects_.begin(), pendingDisconnects_.end(), linkId) != pendingDisconnects_.end();
}

void RouterBacklogs::forget(LinkId linkId) {
  // Bytes already charged stay counted, because the link's messages may still wait for the
  // upstream; releaseUpstream does not need it in disconnectable_.
  std::erase(pendingDisconnects_, linkId);
  disconnectable_.erase(linkId);
}

bool RouterBacklogs::chargeUpstream(LinkId upstreamLinkId, LinkId ingressLinkId, size_t bytes) {
  if (ingressLinkId == NoLinkId || !disconnectable_.contains(ingressLinkId)) return true;
  // What a link being disconnected still had on its way is dropped with it.
  if (isMarked(ingressLinkId)) return false;
  size_t& held = upstreamBytesByLink_[ingressLinkId];
  if (held + bytes > kMaxUpstreamBacklogBytesPerLink) {
    // The lookup above has just made an entry for a link that held nothing; it is taken out again
    // because the message is refused.
    if (held == 0) upstreamBytesByLink_.erase(ingressLinkId);
    base::Logf("[router] upstream backlog from linkid={} over its limit ({} bytes), disconnecting link {}\n",
               ingressLinkId, kMaxUpstreamBacklogBytesPerLink, linkName_(ingressLinkId));
    markForDisconnect(ingressLinkId);
    return false;
  }
  held += bytes;
  upstreamBytesTotal_ += bytes;
  // Many links each under their own bound could still hold any amount
  // together: past the common bound the greediest goes, with what it queued.
  bool admitted = true;
  // The greediest may be the sender itself. Its whole charge then goes, new message included,
  // though that message is not in the queue yet, so admitted turns false to keep add from queueing
  // it uncounted. Each round erases one entry, so the loop ends.
  while (upstreamBytesTotal_ > kMaxUpstreamBacklogBytesAllLinks && !upstreamBytesByLink_.empty()) {
    auto top = std::max_element(upstreamBytesByLink_.begin(), upstreamBytesByLink_.end(),
                                [](const auto& a, const auto& b) { return a.second < b.second; });
    const LinkId victim = top->first;
    base::Logf(
        "[router] upstream backlog of local links over its limit ({} bytes), disconnecting link {} holding {} "
        "bytes\n",
        kMaxUpstreamBacklogBytesAllLinks, linkName_(victim), top->second);
    dropUpstreamBacklogOf(upstreamLinkId, victim);
    if (victim == ingressLinkId) admitted = false;
  }
  return admitted;
}

void RouterBacklogs::dropUpstreamBacklogOf(LinkId upstreamLinkId, LinkId linkId) {
  markForDisconnect(linkId);
  if (auto bit = backlogs_.find(upstreamLinkId); bit != backlogs_.end()) {
    linkBacklog& backlog = bit->second;
    // Only the messages go: an upstream backlog emptied here keeps its entry in backlogs_ until a
    // later refill or clear erases it.
    std::erase_if(backlog.msgs, [&](const message& m) {
      if (m.ingressLinkId != linkId) return false;
      backlog.bytes -= m.msgBytes.size();
      return true;
    });
  }
  if (auto it = upstreamBytesByLink_.find(linkId); it != upstreamBytesByLink_.end()) {
    upstreamBytesTotal_ -= std::min(upstreamBytesTotal_, it->second);
    upstreamBytesByLink_.erase(it);
  }
}

void RouterBacklogs::releaseUpstream(LinkId ingressLinkId, size_t bytes) {
  if (upstreamBytesByLink_.empty()) return;
  auto it = upstreamBytesByLink_.find(ingressLinkId);
  if (it == upstreamBytesByLink_.end()) return;
  // Clamped, like the total below, so that the unsigned counts cannot wrap below zero.
  const size_t n = std::min(it->second, bytes);
  it->second -= n;
  upstreamBytesTotal_ -= std::min(upstreamBytesTotal_, n);
  if (it->second == 0) upstreamBytesByLink_.erase(it);
}

}  // namespace kuvutil
