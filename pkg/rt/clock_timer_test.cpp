/*
 * Tests the clocks and the timer service, mostly on a ManualClock so that hours pass without
 * sleeping. The fixture's tests advance the clock, then block on a channel receive until the
 * callbacks have reported. Names arrive in run order, so receiving a late timer's name also shows
 * that the earlier ones have run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "pkg/base/log.h"
#include "pkg/rt/chan.h"
#include "pkg/rt/clock.h"
#include "pkg/rt/rttest.h"
#include "pkg/rt/timer.h"

namespace rt {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

using rttest::kGenerous;

TEST(ManualClockTest, MovesOnlyWhenAdvanced) {
  ManualClock clock;
  TimePoint t0 = clock.Now();
  WallTime w0 = clock.WallNow();
  int notified = 0;
  uint64_t sub = clock.Subscribe([&] { ++notified; });
  clock.Advance(1500ms);
  EXPECT_EQ(clock.Now() - t0, 1500ms);
  EXPECT_EQ(clock.WallNow() - w0, 1500ms);
  clock.Advance(-1s);  // ignored: monotonic time never goes back
  EXPECT_EQ(clock.Now() - t0, 1500ms);
  // The ignored step still notifies, so 1500ms and -1s make two calls.
  EXPECT_EQ(notified, 2);
  clock.Unsubscribe(sub);
  clock.Advance(1ms);
  EXPECT_EQ(notified, 2);
}

TEST(SystemClockTest, IsMonotonicAndNearTheWallClock) {
  TimePoint a = SystemClock().Now();
  TimePoint b = SystemClock().Now();
  EXPECT_LE(a, b);
  auto skew = SystemClock().WallNow() - std::chrono::system_clock::now();
  EXPECT_LT(std::chrono::abs(skew), 1min);
}

// A timer service on a manual clock, with a channel that records which
// callbacks ran, in order.
class TimerFixture : public ::testing::Test {
 protected:
  ManualClock clock_;
  // Declared after clock_ so that it is built on a live clock and destroyed before it.
  TimerService timers_{clock_};
  ChanPtr<std::string> ran_ = MakeChan<std::string>(100000);

  TimerService::TimerId Record(Duration after, std::string name) {
    // The callback holds its own copy of the channel handle, since ran_ is destroyed before
    // timers_ and a pending callback must not reach through this.
    return timers_.Schedule(after, [ch = ran_, name] { ch->TrySend(name); });
  }
  // The next n callbacks to run, in order.
  std::vector<std::string> Next(size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) {
      RecvResult<std::string> r = ran_->Recv(kGenerous);
      // A failed receive ends the list early, so a missing callback shows up as a short vector in
      // the matcher.
      if (!r) break;
      out.push_back(*r);
    }
    return out;
  }
};

TEST_F(TimerFixture, RunsDueCallbacksInDeadlineOrder) {
  Record(30ms, "30");
  Record(10ms, "10a");
  Record(20ms, "20");
  Record(10ms, "10b");  // same deadline: after the one scheduled first
  Record(15ms, "15");
  // The bound is inclusive: the timer due at exactly 15ms runs, while those at 20ms and 30ms stay.
  clock_.Advance(15ms);
  EXPECT_THAT(Next(3), ElementsAre("10a", "10b", "15"));
  // The later two are not due: they are still pending, and nothing else ran.
  EXPECT_EQ(timers_.Pending(), 2u);
  EXPECT_EQ(ran_->Len(), 0u);
  clock_.Advance(1h);
  EXPECT_THAT(Next(2), ElementsAre("20", "30"));
  EXPECT_EQ(timers_.Pending(), 0u);
}

TEST_F(TimerFixture, CancelTellsWhetherItPreventedTheRun) {
  TimerService::TimerId a = Record(10ms, "a");
  TimerService::TimerId b = Record(20ms, "b");
  EXPECT_TRUE(timers_.Cancel(a));
  EXPECT_FALSE(timers_.Cancel(a)) << "second cancel";
  EXPECT_FALSE(timers_.Cancel(987654)) << "unknown id";
  clock_.Advance(30ms);
  EXPECT_THAT(Next(1), ElementsAre("b"));
  EXPECT_FALSE(timers_.Cancel(b)) << "already ran";
  EXPECT_EQ(ran_->Len(), 0u) << "the cancelled timer ran";
}

TEST_F(TimerFixture, CallbackMayScheduleButNotCancelItselfOnceRunning) {
  // The id exists only once Schedule has returned, so the callback reads it through shared
  // storage. The clock stands still until the Advance below, so the id is stored before the timer
  // is due.
  auto ownId = std::make_shared<std::atomic<TimerService::TimerId>>(0);
  *ownId = timers_.Schedule(5ms, [this, ownId] {
    ran_->TrySend(timers_.Cancel(*ownId) ? "cancelled itself" : "too late to cancel itself");
    timers_.Schedule(0ms, [ch = ran_] { ch->TrySend("scheduled from a callback"); });
  });
  clock_.Advance(5ms);
  EXPECT_THAT(Next(2), ElementsAre("too late to cancel itself", "scheduled from a callback"));
}

TEST_F(TimerFixture, PanickingCallbackIsLoggedAndTheServiceGoesOn) {
  std::mutex mu;
  std::vector<std::string> lines;
  base::LogSink old = base::SetLogSink([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    // Cuts the first 20 characters, so that the comparison below starts at the bracketed tag.
    lines.emplace_back(line.substr(20));
  });
  timers_.Schedule(1ms, [] { base::Panic("timer broke"); });
  Record(2ms, "after");
  clock_.Advance(2ms);
  // The panicking timer is due 1ms earlier, so receiving this name means that its callback has
  // already been dealt with.
  EXPECT_THAT(Next(1), ElementsAre("after"));
  // Restored before lines is checked, since the sink refers to locals of this test.
  base::SetLogSink(old);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_THAT(lines, ElementsAre("[panic] in TimerService:callback: timer broke\n"));
}

TEST_F(TimerFixture, ManyTimersWithCancelsRunInOrderOnce) {
  constexpr int kTimers = 20000;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> ms(1, 5000);  // 0 would be due at once
  auto seen = std::make_shared<std::vector<int>>();
  auto seenMu = std::make_shared<std::mutex>();
  std::vector<TimerService::TimerId> ids;
  std::vector<int> due(kTimers);
  for (int i = 0; i < kTimers; ++i) {
    due[i] = ms(rng);
    ids.push_back(timers_.Schedule(std::chrono::milliseconds(due[i]), [seen, seenMu, i] {
      std::lock_guard<std::mutex> lock(*seenMu);
      seen->push_back(i);
    }));
  }
  int cancelled = 0;
  // Cancels the even indexes, 10000 of 20000, so only odd ones may appear in seen.
  for (int i = 0; i < kTimers; i += 2) cancelled += timers_.Cancel(ids[i]) ? 1 : 0;
  EXPECT_EQ(cancelled, kTimers / 2);
  // Due 1ms past the largest random deadline, 5000ms, so its arrival means the others are done.
  Record(5001ms, "last");
  clock_.Advance(6s);
  ASSERT_THAT(Next(1), ElementsAre("last"));
  std::lock_guard<std::mutex> lock(*seenMu);
  ASSERT_EQ(seen->size(), static_cast<size_t>(kTimers / 2));
  for (size_t k = 0; k < seen->size(); ++k) {
    EXPECT_EQ((*seen)[k] % 2, 1) << "a cancelled timer ran";
    if (k > 0) {
      // Equal deadlines are allowed: 10000 surviving timers share 5000 possible values, so ties
      // are certain.
      EXPECT_LE(due[(*seen)[k - 1]], due[(*seen)[k]]) << "out of deadline order";
    }
  }
}

TEST(TimerServiceTest, DefaultServiceRunsOnTheRealClock) {
  auto ch = MakeChan<int>(1);
  TimerService::Default().Schedule(1ms, [ch] { ch->TrySend(1); });
  RecvResult<int> r = ch->Recv(kGenerous);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1);
}

TEST(TimerServiceTest, DestroyingTheServiceDropsPendingTimers) {
  // Declared outside the block so that it outlives the service and can be advanced after it.
  ManualClock clock;
  auto ran = std::make_shared<std::atomic<int>>(0);
  {
    TimerService timers(clock);
    timers.Schedule(1ms, [ran] { ++*ran; });
    timers.Schedule(1h, [ran] { ++*ran; });
  }
  clock.Advance(2h);  // the service is gone: nothing may run or crash
  EXPECT_EQ(ran->load(), 0);
}

}  // namespace
}  // namespace rt
