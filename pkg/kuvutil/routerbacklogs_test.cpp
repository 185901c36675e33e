/*
 * Checks the router's backlogs against a fake link whose capacity each test sets, covering bounds,
 * log lines, sending order and the charging of accounts. Messages are queued with add, then sent
 * by refill or refillAll or discarded by dropGone or the byte bound, after which the tests compare
 * what arrived, what is still charged and what was logged. The fixture supplies the log capture,
 * the pending flag and a link namer. Account 0 stands for nobody, so tests that pass it exercise
 * the destination side alone.
 */
#include "pkg/kuvutil/routerbacklogs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "pkg/testutil/logcapture.h"

namespace kuvutil {
namespace {

using Bound = RouterBacklogs::Bound;
using Kind = RouterBacklogs::AccountKind;

// A link that takes messages only while open, keeping them in order.
class FakeLink : public AbstractRpcClient {
 public:
  std::string GetPeerInfo() override { return "fake"; }
  std::optional<std::string> RecvRpcMessage() override { return std::nullopt; }
  // A refusal returns before the move, leaving the caller's string intact for a later try.
  bool SendRpcMessage(std::string&& msg, baseds::LinkId, std::string_view) override {
    if (room == 0) return false;
    --room;
    got.push_back(std::move(msg));
    return true;
  }
  // How many more messages the link accepts; it starts at 0, so a new link refuses everything.
  size_t room = 0;
  std::vector<std::string> got;
};

class BacklogsTest : public ::testing::Test {
 protected:
  testutil::LogCapture logs;
  std::atomic<bool> pending{false};
  RouterBacklogs backlogs{[](baseds::LinkId id) { return fmt::format("{}#[name]", id); }, pending};
};

TEST_F(BacklogsTest, LinkBacklogIsBoundedInBytesOnceItHoldsTwoNeverInMessages) {
  struct Case {
    std::string_view name;
    Bound bound;
    size_t count;
    size_t size;
    bool disconnected;  // by the last message
  };
  const Case kCases[] = {
      {"many small messages", Bound::kLink, 5000, 8, false},
      {"one large message", Bound::kLink, 1, kMaxLinkBacklogBytes + 1, false},
      {"bytes past", Bound::kLink, 2, kMaxLinkBacklogBytes / 2 + 1, true},
      {"unbounded in bytes", Bound::kNone, 2, kMaxLinkBacklogBytes / 2 + 1, false},
  };
  baseds::LinkId id = 10;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case takes a new id because a mark on the disconnect list survives the clear() at the
    // end of the loop.
    ++id;
    for (size_t i = 0; i < c.count; ++i) (void)backlogs.add(id, c.bound, std::string(c.size, 'x'), 2, 0, "route");
    const BacklogStats st = backlogs.stats(id);
    EXPECT_EQ(backlogs.isMarked(id), c.disconnected);
    // exchange also lowers the flag for the next case, which clear() does not do.
    EXPECT_EQ(pending.exchange(false), c.disconnected);
    // The totals include the message that went over: for "bytes past", 2 messages of 8 MiB + 1
    // byte give 16 MiB + 2 bytes.
    const std::string over = fmt::format(
        "[router] backlog for linkid={} over its limit ({} messages, {} bytes), disconnecting link {}#[name]", id,
        c.count, c.count * c.size, id);
    EXPECT_EQ(logs.Count(over), c.disconnected ? 1u : 0u);
    if (c.disconnected) {
      EXPECT_FALSE(backlogs.has(id));
      // The backlog and its mark were dropped inside the last add, so the stats are back to zeros.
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
  EXPECT_TRUE(backlogs.add(7, Bound::kLink, "m0", 2, 0, "route"));  // the first backlog of all
  // Only the add that ends the state of no backlog anywhere returns true, so these return false,
  // and so does the first message for link 8 below.
  for (int i = 1; i < 60; ++i) EXPECT_FALSE(backlogs.add(7, Bound::kLink, fmt::format("m{}", i), 2, 0, "route"));
  EXPECT_FALSE(backlogs.add(8, Bound::kNone, "other", 2, 0, "route"));
  const std::string prefix = "[router] backlog for linkid=7 reached ";
  // Sixty messages pass the seven thresholds from 1 to 50; the next one is 100.
  EXPECT_EQ(logs.Count(prefix), 7u);
  for (int n : {1, 5, 10, 20, 30, 40, 50}) EXPECT_EQ(logs.Count(fmt::format("{}{} messages", prefix, n)), 1u) << n;

  // Partly drained and grown again below its mark: nothing new is logged.
  link.room = 55;
  backlogs.refill(7, link);
  // 60 queued less 55 taken leaves 5, while the mark stays at 60.
  EXPECT_EQ(backlogs.stats(7).messages, 5u);
  EXPECT_EQ(backlogs.stats(7).highWaterMark, 60u);
  // The backlog grows from 5 to 15 and passes 10 again, but that is below the mark of 60.
  for (int i = 60; i < 70; ++i) (void)backlogs.add(7, Bound::kLink, fmt::format("m{}", i), 2, 0, "route");
  EXPECT_EQ(logs.Count(prefix), 7u);
  link.room = 100;
  backlogs.refill(7, link);
  ASSERT_EQ(link.got.size(), 70u);
  for (int i = 0; i < 70; ++i) EXPECT_EQ(link.got[i], fmt::format("m{}", i));
  EXPECT_FALSE(backlogs.has(7));
  // The mark logged is the peak of 60, not the 15 held just before this last drain.
  EXPECT_EQ(logs.Count("[router] backlog for linkid=7 cleared (highwater mark was 60 messages)"), 1u);

  // A new backlog starts counting afresh; one whose link went is logged so.
  (void)backlogs.add(7, Bound::kLink, "again", 2, 0, "route");
  // The count is 2 because the first backlog logged this line as well; emptying it forgot its
  // mark.
  EXPECT_EQ(logs.Count(fmt::format("{}1 messages", prefix)), 2u);
  auto survivor = std::make_shared<FakeLink>();
  survivor->room = 1;
  // Link 7 has a client with room for its one message, while link 8 gets null and counts as gone.
  backlogs.refillAll([&](baseds::LinkId id) { return id == 7 ? survivor : nullptr; });
  EXPECT_EQ(survivor->got, std::vector<std::string>{"again"});
  EXPECT_EQ(logs.Count("[router] backlog for linkid=8 cleared, link gone (highwater mark was 1 messages)"), 1u);
  EXPECT_EQ(logs.Count("[router] backlog for linkid=7 cleared (highwater mark was 1 messages)"), 1u);
  EXPECT_TRUE(backlogs.empty());
  // Neither draining a backlog nor losing its link puts anything on the disconnect list.
  EXPECT_FALSE(pending.load());
}

TEST_F(BacklogsTest, SendersTakeTurnsEachInItsOrderAndTheRoutersOwnKeepTheirPlace) {
  constexpr baseds::LinkId kDest = 3, kA = 10, kB = 11;
  backlogs.openAccount(kA, Kind::kLink);
  backlogs.openAccount(kB, Kind::kLink);
  for (int i = 0; i < 4; ++i) (void)backlogs.add(kDest, Bound::kNone, fmt::format("a{}", i), kA, kA, "route");
  (void)backlogs.add(kDest, Bound::kNone, "b0", kB, kB, "route");
  (void)backlogs.add(kDest, Bound::kNone, "b1", kB, kB, "route");
  // The router's own message leaves after all that, and before what comes
  // after it (an announcement before the answer that names its route).
  (void)backlogs.add(kDest, Bound::kNone, "own", 0, 0, "upstream-announce");
  (void)backlogs.add(kDest, Bound::kNone, "a4", kA, kA, "route");
  (void)backlogs.add(kDest, Bound::kNone, "b2", kB, kB, "route");
  FakeLink link;
  link.room = 100;
  backlogs.refill(kDest, link);
  // A and B alternate until B runs out after b1, so a2 and a3 follow each other. "own" closes that
  // run, and a4 and b2 take turns in a new one.
  EXPECT_EQ(link.got, (std::vector<std::string>{"a0", "b0", "a1", "b1", "a2", "a3", "own", "a4", "b2"}));
  EXPECT_EQ(backlogs.charged(kA), 0u);
  EXPECT_EQ(backlogs.charged(kB), 0u);
}

TEST_F(BacklogsTest, AccountsHoldingTheirShareHaveNoRoomUntilTheirMessagesGo) {
  constexpr baseds::LinkId kUp = 3, kLocal = 4, kJob = 5, kServer = 6, kHost = 7;
  backlogs.openAccount(kLocal, Kind::kLocal);
  backlogs.openAccount(kJob, Kind::kLink);
  backlogs.openAccount(kServer, Kind::kInProcess);
  backlogs.openAccount(kHost, Kind::kUpstream);
  const std::string mib(1 << 20, 'x');
  struct Case {
    baseds::LinkId account;
    size_t share;
  };
  for (const Case& c : {Case{kLocal, kLocalLinkShareBytes}, Case{kJob, kLinkShareBytes},
                        Case{kServer, kInProcessShareBytes}}) {
    SCOPED_TRACE(c.account);
    // Noted while the account still has room, which is harmless here because takeRelieved is first
    // called once the share is full.
    backlogs.noteWaiting(c.account);
    // At 1 MiB a message this is 8 rounds for the link kinds and 16 for the in-process one; room
    // is still there before the last, with one MiB to go.
    for (size_t i = 0; i < c.share / mib.size(); ++i) {
      EXPECT_TRUE(backlogs.hasRoom(c.account));
      (void)backlogs.add(kUp, Bound::kNone, std::string(mib), c.account, c.account, "route");
    }
    EXPECT_FALSE(backlogs.hasRoom(c.account));
    EXPECT_EQ(backlogs.charged(c.account), c.share);
    // An account without room is not reported but stays noted, so the call after the refill can
    // still find it.
    EXPECT_TRUE(backlogs.takeRelieved().empty());
    FakeLink up;
    up.room = 1000;
    backlogs.refill(kUp, up);
    EXPECT_TRUE(backlogs.hasRoom(c.account));
    EXPECT_EQ(backlogs.takeRelieved(), std::vector<baseds::LinkId>{c.account});
    EXPECT_TRUE(backlogs.takeRelieved().empty());  // once
  }
  // The upstream has no share, and nothing is charged for the router's own.
  for (int i = 0; i < 100; ++i) (void)backlogs.add(kUp, Bound::kNone, std::string(mib), kHost, kHost, "route");
  // 100 MiB is charged to it by now, far beyond any other kind's share.
  EXPECT_TRUE(backlogs.hasRoom(kHost));
  (void)backlogs.add(kUp, Bound::kNone, "own", 0, 0, "upstream-announce");
  // No account is opened for 0, and an id without an account has room.
  EXPECT_TRUE(backlogs.hasRoom(0));
  EXPECT_FALSE(pending.load());
}

TEST_F(BacklogsTest, LocalLinksTogetherHoldTheCommonShareSoTheGreediestWaitsFirst) {
  constexpr baseds::LinkId kUp = 3;
  const size_t holders = 16;
  const size_t each = kLocalLinksShareBytes / holders;  // 4 MiB: below the 8 MiB of one alone
  // A quarter of each part: 1 MiB.
  const std::string chunk(each / 4, 'x');
  for (baseds::LinkId id = 100; id < 100 + static_cast<baseds::LinkId>(holders); ++id) {
    backlogs.openAccount(id, Kind::kLocal);
    (void)backlogs.add(kUp, Bound::kNone, std::string(chunk), id, id, "route");
  }
  // Each now holds a quarter of its part of the common share.
  const baseds::LinkId greedy = 100;
  // Brings the greedy account to 4 MiB, exactly its share among 16 holders.
  for (int i = 0; i < 3; ++i) (void)backlogs.add(kUp, Bound::kNone, std::string(chunk), greedy, greedy, "route");
  // The common charge is only 19 of 64 MiB, so it is the divided share that stops this account,
  // not the common bound.
  EXPECT_FALSE(backlogs.hasRoom(greedy));
  // Holds 1 MiB of its 4 MiB.
  EXPECT_TRUE(backlogs.hasRoom(101));
  // A newcomer holding nothing has room.
  backlogs.openAccount(200, Kind::kLocal);
  // The newcomer does not count as a holder until something is charged to it, so opening it leaves
  // the other shares as they were.
  EXPECT_TRUE(backlogs.hasRoom(200));
  // An account that goes keeps its charges until its messages have gone.
  backlogs.closeAccount(101);
  EXPECT_EQ(backlogs.charged(101), chunk.size());
  FakeLink up;
  up.room = 1000;
  backlogs.refill(kUp, up);
  // The refill released the last charge of a closed account, and that is when it is forgotten.
  EXPECT_FALSE(backlogs.hasAccount(101));
  // With everything sent nobody holds anything, so the share is back to the full 8 MiB.
  EXPECT_TRUE(backlogs.hasRoom(greedy));
}

TEST_F(BacklogsTest, DroppedBacklogsReleaseTheirCharges) {
  constexpr baseds::LinkId kDest = 3, kA = 10;
  backlogs.openAccount(kA, Kind::kLink);
  const std::string mib(1 << 20, 'x');
  // 8 MiB is exactly the share of this kind of account.
  for (int i = 0; i < 8; ++i) (void)backlogs.add(kDest, Bound::kNone, std::string(mib), kA, kA, "route");
  EXPECT_FALSE(backlogs.hasRoom(kA));
  backlogs.noteWaiting(kA);
  backlogs.dropGone(kDest);
  EXPECT_EQ(backlogs.charged(kA), 0u);
  // Dropping the backlog makes room just as sending it would, so a waiting sender is not left
  // stuck when its destination goes.
  EXPECT_EQ(backlogs.takeRelieved(), std::vector<baseds::LinkId>{kA});
  EXPECT_EQ(logs.Count("[router] backlog for linkid=3 cleared, link gone (highwater mark was 8 messages)"), 1u);
  // Over its bound, a destination's backlog goes too, and so do its charges.
  for (int i = 0; i < 17; ++i) (void)backlogs.add(kDest, Bound::kLink, std::string(mib), kA, kA, "route");
  // 16 MiB in 16 messages is exactly the bound and still allowed; the 17th message goes over it.
  EXPECT_TRUE(backlogs.isMarked(kDest));
  // The 17th message was charged before the bound was checked, so the drop has to give back all 17
  // MiB.
  EXPECT_EQ(backlogs.charged(kA), 0u);
}

}  // namespace
}  // namespace kuvutil
