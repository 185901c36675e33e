#include "pkg/kuvrpc/kuvremote/badgewatch.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "pkg/rt/chan.h"
#include "pkg/rt/clock.h"
#include "pkg/rt/looptimers.h"
#include "pkg/vornobj/oref.h"

namespace kuvremote {
namespace {

// The watches on loop timers this test runs itself, on a clock it moves:
// every pass happens on the test's thread, when it says.
class BadgeWatchesTest : public ::testing::Test {
 protected:
  std::shared_ptr<BadgeWatches> Make(size_t perIdentity, size_t local) {
    return std::make_shared<BadgeWatches>(BadgeWatches::Options{
        .Timers = timers.get(),
        .IsPidRunning =
            [this](int64_t pid) {
              ++tests[pid];
              return !gone.contains(pid);
            },
        // Runs on a task that may outlast the test: it holds the channel.
        .Publish =
            [ch = published](std::vector<BadgeWatches::Ended> ended) {
              for (auto& e : ended) (void)ch->Send(e.Data.BadgeId);
            },
        .PerIdentity = perIdentity,
        .Local = local});
  }
  static kuvrpc::CommandBadgeWatchPidData Req(int64_t pid, std::string badge) {
    return {pid, vornobj::ORef{"block", "5b1c3e8a-2f4d-4c6b-9a7e-1d2c3b4a5f60"}, std::move(badge)};
  }
  // Moves time on and runs what is due, as the loop would.
  void Tick(rt::Duration d) {
    clock.Advance(d);
    (void)timers->RunDue();
  }
  size_t TotalTests() const {
    size_t n = 0;
    for (const auto& [pid, c] : tests) n += c;
    return n;
  }
  std::set<std::string> Published(size_t n) {
    std::set<std::string> got;
    for (size_t i = 0; i < n; ++i) {
      auto r = published->Recv(std::chrono::seconds(10));
      if (!r.ok()) break;
      got.insert(*r);
    }
    return got;
  }

  rt::ManualClock clock;
  rt::TimerService fallback{clock};
  std::shared_ptr<rt::LoopTimers> timers = rt::LoopTimers::Make(fallback, [] {});
  std::map<int64_t, size_t> tests;
  std::set<int64_t> gone;
  rt::ChanPtr<std::string> published = rt::MakeChan<std::string>(1024);
};

// A token holds at most its own bound, and all tokens together the common
// one; the host's watches count towards neither. Past the common bound the
// token holding the most gives way to a newcomer holding fewer.
TEST_F(BadgeWatchesTest, BoundsWatchesPerTokenAndInAllWithTheLargestHolderGivingWay) {
  auto w = Make(/*perIdentity=*/3, /*local=*/5);
  const std::optional<std::string> a = "token:a", b = "token:b", c = "token:c";
  struct Case {
    const std::optional<std::string>* who;
    std::string want;  // "" for accepted
  };
  const Case kCases[] = {
      {&a, ""}, {&a, ""}, {&a, ""},
      {&a, "too many badge watches for this token (at most 3)"},
      {&b, ""}, {&b, ""},
      // All five places are held: c holds none, a the most.
      {&c, ""},
      // a and b hold 2 now, c 1: b is as large as the largest.
      {&b, "too many badge watches of local clients (at most 5)"},
      // c holds fewer than the largest (a or b), which gives way.
      {&c, ""},
      {&c, "too many badge watches of local clients (at most 5)"},
  };
  int n = 0;
  for (const Case& k : kCases) {
    SCOPED_TRACE(::testing::Message() << "request " << n);
    auto r = w->Add(Req(100 + n++, "x"), nullptr, *k.who);
    if (k.want.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), k.want);
    }
  }
  EXPECT_EQ(w->LiveOf("token:c"), 2u);
  EXPECT_EQ(w->LiveOf("token:a") + w->LiveOf("token:b"), 3u);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(w->Add(Req(7, "host"), nullptr, std::nullopt));
  EXPECT_EQ(w->Live(), 55u);
}

// A watch is charged until it ends: once its pid is gone the token may
// watch again.
TEST_F(BadgeWatchesTest, EndedWatchGivesItsPlaceBack) {
  auto w = Make(2, 100);
  const std::optional<std::string> a = "token:a";
  ASSERT_TRUE(w->Add(Req(11, "b1"), nullptr, a));
  ASSERT_TRUE(w->Add(Req(12, "b2"), nullptr, a));
  ASSERT_FALSE(w->Add(Req(13, "b3"), nullptr, a));
  gone.insert(11);
  Tick(kBadgePollInterval);
  EXPECT_EQ(Published(1), std::set<std::string>{"b1"});
  EXPECT_EQ(w->LiveOf("token:a"), 1u);
  EXPECT_TRUE(w->Add(Req(13, "b3"), nullptr, a));
}

// Many watches of one pid cost one test a pass; each still publishes its
// own event when the pid goes.
TEST_F(BadgeWatchesTest, SharedPassTestsEachDistinctPidOnce) {
  auto w = Make(100000, 100000);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(w->Add(Req(7, "s" + std::to_string(i)), nullptr, std::nullopt));
  ASSERT_TRUE(w->Add(Req(8, "other"), nullptr, std::nullopt));
  EXPECT_EQ(TotalTests(), 0u) << "tested before a second had passed";
  Tick(kBadgePollInterval);
  EXPECT_EQ(tests[7], 1u);
  EXPECT_EQ(tests[8], 1u);
  for (int pass = 0; pass < 5; ++pass) Tick(kBadgePollInterval);
  EXPECT_EQ(tests[7], 6u);
  EXPECT_EQ(tests[8], 6u);
  gone.insert(7);
  Tick(kBadgePollInterval);
  EXPECT_EQ(Published(1000).size(), 1000u);
  EXPECT_EQ(w->Live(), 1u);
  EXPECT_EQ(tests[7], 7u);
}

// A watch asked for between two passes is first tested a second after its
// request, not in the pass before, and then joins the shared pass.
TEST_F(BadgeWatchesTest, NewWatchIsFirstTestedASecondAfterItsRequest) {
  auto w = Make(100, 100);
  ASSERT_TRUE(w->Add(Req(20, "early"), nullptr, std::nullopt));
  Tick(std::chrono::milliseconds(400));
  gone.insert(21);  // already gone when asked for
  ASSERT_TRUE(w->Add(Req(21, "late"), nullptr, std::nullopt));
  Tick(std::chrono::milliseconds(600));  // the first watch's first test
  EXPECT_EQ(tests[20], 1u);
  EXPECT_EQ(tests[21], 0u) << "tested 600 ms after its request";
  EXPECT_FALSE(published->TryRecv().ok());
  Tick(std::chrono::milliseconds(399));
  EXPECT_EQ(tests[21], 0u);
  Tick(std::chrono::milliseconds(1));
  EXPECT_EQ(tests[21], 1u);
  EXPECT_EQ(Published(1), std::set<std::string>{"late"});
  // The first watch's next look is its pass, a second after its first.
  Tick(std::chrono::milliseconds(600));
  EXPECT_EQ(tests[20], 2u);
}

}  // namespace
}  // namespace kuvremote
