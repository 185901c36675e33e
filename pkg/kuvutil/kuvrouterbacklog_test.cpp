/*
 * Drives the backlogs through fake links with a settable amount of room and checks what is queued,
 * marked and logged. Sizes are chosen to land exactly on a bound and then go past it, since a
 * backlog at its bound is still allowed. Many calls to add discard the result, because the outcome
 * is read from the stats, the disconnect list, the pending flag and the captured log.
 */
#include "pkg/kuvutil/kuvrouterbacklog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "pkg/testutil/logcapture.h"

namespace kuvutil {
namespace {

using Bound = RouterBacklogs::Bound;

// A link that takes messages only while open, keeping them in order.
class FakeLink : public AbstractRpcClient {
 public:
  std::string GetPeerInfo() override { return "fake"; }
  std::optional<std::string> RecvRpcMessage() override { return std::nullopt; }
  // Refusing leaves msg untouched, so the backlog still has the message to offer next time; that
  // is what lets a test drain a queue in part.
  bool SendRpcMessage(std::string&& msg, baseds::LinkId, std::string_view) override {
    if (room == 0) return false;
    --room;
    got.push_back(std::move(msg));
    return true;
  }
  size_t room = 0;
  std::vector<std::string> got;
};

class BacklogsTest : public ::testing::Test {
 protected:
  testutil::LogCapture logs;
  std::atomic<bool> pending{false};
  RouterBacklogs backlogs{[](baseds::LinkId id) { return fmt::format("{}#[name]", id); }, pending};
};

TEST_F(BacklogsTest, LinkBacklogIsBoundedInMessagesAndInBytesOnceItHoldsTwo) {
  struct Case {
    std::string_view name;
    Bound bound;
    size_t count;
    size_t size;
    bool disconnected;  // by the last message
  };
  // The bounds are tried at their edges: 1000 messages stay and the 1001st drops them all; two of
  // 8 MiB + 1 byte total 16 MiB + 2 and go, while a single one past 16 MiB stays.
  const Case kCases[] = {
      {"messages within", Bound::kLink, kMaxLinkBacklogMessages, 8, false},
      {"messages past", Bound::kLink, kMaxLinkBacklogMessages + 1, 8, true},
      {"one large message", Bound::kLink, 1, kMaxLinkBacklogBytes + 1, false},
      {"bytes past", Bound::kLink, 2, kMaxLinkBacklogBytes / 2 + 1, true},
      {"unbounded in messages", Bound::kNone, kMaxLinkBacklogMessages + 100, 8, false},
      {"unbounded in bytes", Bound::kNone, 2, kMaxLinkBacklogBytes / 2 + 1, false},
      {"upstream", Bound::kUpstream, kMaxLinkBacklogMessages + 100, 8, false},
  };
  baseds::LinkId id = 10;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh id per case, because clear() empties the backlogs but leaves the disconnect list, so
    // a reused id could still be marked.
    ++id;
    // Ingress link 2 is not disconnectable, so the upstream case is charged nothing and has no
    // bound to hit.
    for (size_t i = 0; i < c.count; ++i) (void)backlogs.add(id, c.bound, std::string(c.size, 'x'), 2, "route");
    const BacklogStats st = backlogs.stats(id);
    EXPECT_EQ(backlogs.isMarked(id), c.disconnected);
    EXPECT_EQ(pending.exchange(false), c.disconnected);
    const std::string over = fmt::format(
        "[router] backlog for linkid={} over its limit ({} messages, {} bytes), disconnecting link {}#[name]", id,
        c.count, c.count * c.size, id);
    EXPECT_EQ(logs.Count(over), c.disconnected ? 1u : 0u);
    if (c.disconnected) {
      EXPECT_FALSE(backlogs.has(id));
      EXPECT_EQ(st.messages, 0u);
      EXPECT_EQ(st.highWaterMark, 0u);
    } else {
      EXPECT_EQ(st.messages, c.count);
      EXPECT_EQ(st.bytes, c.count * c.size);
      EXPECT_EQ(st.highWaterMark, c.count);
    }
    backlogs.clear();
  }
}

TEST_F(BacklogsTest, GrowthIsLoggedAtItsThresholdsAndTheEndWithItsHighWaterMark) {
  FakeLink link;
  EXPECT_TRUE(backlogs.add(7, Bound::kLink, "m0", 2, "route"));  // the first backlog of all
  for (int i = 1; i < 60; ++i) EXPECT_FALSE(backlogs.add(7, Bound::kLink, fmt::format("m{}", i), 2, "route"));
  // False although link 8 had no backlog: add reports the first backlog over all links, and link 7
  // already has one.
  EXPECT_FALSE(backlogs.add(8, Bound::kNone, "other", 2, "route"));
  const std::string prefix = "[router] backlog for linkid=7 reached ";
  EXPECT_EQ(logs.Count(prefix), 7u);
  for (int n : {1, 5, 10, 20, 30, 40, 50}) EXPECT_EQ(logs.Count(fmt::format("{}{} messages", prefix, n)), 1u) << n;

  // Partly drained and grown again below its mark: nothing new is logged.
  link.room = 55;
  // Takes 55 of the 60 and refuses the next, leaving 5; the mark survives because the backlog did
  // not empty.
  backlogs.refill(7, link, false);
  EXPECT_EQ(backlogs.stats(7).messages, 5u);
  EXPECT_EQ(backlogs.stats(7).highWaterMark, 60u);
  // Grows from 6 to 15 messages, through the threshold of 10, which is below the mark of 60.
  for (int i = 60; i < 70; ++i) (void)backlogs.add(7, Bound::kLink, fmt::format("m{}", i), 2, "route");
  EXPECT_EQ(logs.Count(prefix), 7u);
  link.room = 100;
  backlogs.refill(7, link, false);
  ASSERT_EQ(link.got.size(), 70u);
  for (int i = 0; i < 70; ++i) EXPECT_EQ(link.got[i], fmt::format("m{}", i));
  EXPECT_FALSE(backlogs.has(7));
  EXPECT_EQ(logs.Count("[router] backlog for linkid=7 cleared (highwater mark was 60 messages)"), 1u);

  // A new backlog starts counting afresh; one whose link went is logged so.
  (void)backlogs.add(7, Bound::kLink, "again", 2, "route");
  // Emptying the backlog erased the mark, so a single message exceeds it again and the line for 1
  // appears a second time.
  EXPECT_EQ(logs.Count(fmt::format("{}1 messages", prefix)), 2u);
  auto survivor = std::make_shared<FakeLink>();
  survivor->room = 1;
  // Link 8 resolves to null and loses its message undelivered; with NoLinkId as the upstream, no
  // charge is released for link 7.
  backlogs.refillAll([&](baseds::LinkId id) { return id == 7 ? survivor : nullptr; }, baseds::NoLinkId);
  EXPECT_EQ(survivor->got, std::vector<std::string>{"again"});
  EXPECT_EQ(logs.Count("[router] backlog for linkid=8 cleared, link gone (highwater mark was 1 messages)"), 1u);
  EXPECT_EQ(logs.Count("[router] backlog for linkid=7 cleared (highwater mark was 1 messages)"), 1u);
  EXPECT_TRUE(backlogs.empty());
  EXPECT_FALSE(pending.load());
}

TEST_F(BacklogsTest, DisconnectableLinkIsBoundedInTheUpstreamBacklog) {
  constexpr baseds::LinkId kUp = 3, kLocal = 4, kServer = 5;
  backlogs.addDisconnectable(kLocal);
  const std::string mib(1 << 20, 'x');
  // 8 MiB in messages of 1 MiB: eight fit, and the eighth reaches the bound without passing it.
  const size_t fit = kMaxUpstreamBacklogBytesPerLink / mib.size();
  for (size_t i = 0; i < fit; ++i) (void)backlogs.add(kUp, Bound::kUpstream, std::string(mib), kLocal, "route");
  (void)backlogs.add(kUp, Bound::kUpstream, std::string(mib), kServer, "route");  // never counted
  EXPECT_FALSE(backlogs.isMarked(kLocal));
  // What the upstream takes is no longer held against the link.
  FakeLink up;
  up.room = 1;
  // The head is one of the local link's own messages, so its count falls from 8 MiB to 7 and the
  // next add brings it back to exactly 8.
  backlogs.refill(kUp, up, true);
  (void)backlogs.add(kUp, Bound::kUpstream, std::string(mib), kLocal, "route");
  EXPECT_FALSE(backlogs.isMarked(kLocal));
  EXPECT_EQ(backlogs.stats(kUp).messages, fit + 1);

  (void)backlogs.add(kUp, Bound::kUpstream, "y", kLocal, "route");
  // One byte over 8 MiB refuses just that message; the eight queued before it stay.
  EXPECT_TRUE(backlogs.isMarked(kLocal));
  EXPECT_TRUE(pending.load());
  EXPECT_EQ(logs.Count(fmt::format("[router] upstream backlog from linkid={} over its limit ({} bytes), "
                                   "disconnecting link {}#[name]",
                                   kLocal, kMaxUpstreamBacklogBytesPerLink, kLocal)),
            1u);
  // A marked link's messages are dropped from then on; others' still queue.
  (void)backlogs.add(kUp, Bound::kUpstream, "z", kLocal, "route");
  (void)backlogs.add(kUp, Bound::kUpstream, "s", kServer, "route");
  EXPECT_EQ(backlogs.stats(kUp).messages, fit + 2);
  // Still one line, as chargeUpstream turns a marked link away before it reaches the bound check
  // and its log.
  EXPECT_EQ(logs.Count("[router] upstream backlog from linkid="), 1u);
  backlogs.forget(kLocal);
  EXPECT_FALSE(backlogs.isMarked(kLocal));
  EXPECT_FALSE(backlogs.isDisconnectable(kLocal));
}

TEST_F(BacklogsTest, PastTheCommonBoundTheGreediestLinkGoesWithWhatItQueued) {
  constexpr baseds::LinkId kUp = 3, kGreedy = 10;
  const std::string mib(1 << 20, 'x');
  const size_t perLink = kMaxUpstreamBacklogBytesPerLink / mib.size();
  // The greedy link at its own bound, the others one MiB below theirs, the
  // common bound reached exactly.
  const size_t others = (kMaxUpstreamBacklogBytesAllLinks - kMaxUpstreamBacklogBytesPerLink) /
                        (kMaxUpstreamBacklogBytesPerLink - mib.size());
  // others is 56 / 7 = 8, so the total is 8 MiB + 8 * 7 MiB = 64 MiB.
  ASSERT_EQ(kMaxUpstreamBacklogBytesPerLink + others * (perLink - 1) * mib.size(), kMaxUpstreamBacklogBytesAllLinks);
  const baseds::LinkId first = kGreedy + 1;
  const baseds::LinkId end = first + static_cast<baseds::LinkId>(others);
  for (baseds::LinkId id = kGreedy; id < end; ++id) backlogs.addDisconnectable(id);
  for (size_t i = 0; i < perLink; ++i) (void)backlogs.add(kUp, Bound::kUpstream, std::string(mib), kGreedy, "route");
  for (baseds::LinkId id = first; id < end; ++id) {
    for (size_t i = 0; i + 1 < perLink; ++i) (void)backlogs.add(kUp, Bound::kUpstream, std::string(mib), id, "route");
  }
  EXPECT_FALSE(pending.load());
  EXPECT_EQ(backlogs.stats(kUp).bytes, kMaxUpstreamBacklogBytesAllLinks);

  (void)backlogs.add(kUp, Bound::kUpstream, "y", first, "route");  // one byte over
  // The sender stands at 7 MiB + 1 byte, within its own bound and below the greedy link's 8 MiB,
  // so another link pays for its message; that one removal brings the total to 56 MiB + 1.
  EXPECT_EQ(backlogs.marked(), std::vector<baseds::LinkId>{kGreedy});
  EXPECT_EQ(logs.Count(fmt::format("[router] upstream backlog of local links over its limit ({} bytes), "
                                   "disconnecting link {}#[name] holding {} bytes",
                                   kMaxUpstreamBacklogBytesAllLinks, kGreedy, kMaxUpstreamBacklogBytesPerLink)),
            1u);
  // Its messages left the upstream's backlog; everyone else's stayed, the
  // one that went over included.
  const BacklogStats st = backlogs.stats(kUp);
  // 8 * 7 messages of the other links and the single byte: 57.
  EXPECT_EQ(st.messages, others * (perLink - 1) + 1);
  EXPECT_EQ(st.bytes, kMaxUpstreamBacklogBytesAllLinks - kMaxUpstreamBacklogBytesPerLink + 1);
  FakeLink up;
  up.room = st.messages;
  backlogs.refill(kUp, up, true);
  EXPECT_EQ(up.got.size(), st.messages);
  EXPECT_EQ(up.got.back(), "y");
  EXPECT_FALSE(backlogs.has(kUp));
}

}  // namespace
}  // namespace kuvutil
