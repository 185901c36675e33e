#include "pkg/rt/looptimers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pkg/rt/chan.h"
#include "pkg/rt/clock.h"

namespace rt {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Loop timers on a manual clock, run by the test as a loop would; wakes
// counts the wake-ups they asked for.
class LoopTimersFixture : public ::testing::Test {
 protected:
  ManualClock clock_;
  TimerService fallback_{clock_};
  std::atomic<int> wakes_{0};
  std::shared_ptr<LoopTimers> timers_ = LoopTimers::Make(fallback_, [this] { ++wakes_; });
  std::vector<std::string> ran_;

  Timers::TimerId Record(Duration after, std::string name) {
    return timers_->Schedule(after, [this, name] { ran_.push_back(name); });
  }
};

TEST_F(LoopTimersFixture, RunsDueCallbacksInDeadlineOrderOnTheLoop) {
  Record(30ms, "c");
  Record(10ms, "a");
  Record(20ms, "b1");
  Record(20ms, "b2");  // an equal deadline keeps its order
  const Timers::TimerId dropped = Record(15ms, "cancelled");
  EXPECT_TRUE(timers_->Cancel(dropped));
  EXPECT_FALSE(timers_->Cancel(dropped));  // once only, and never another timer's
  EXPECT_EQ(timers_->RunDue(), clock_.Now() + 10ms);
  EXPECT_TRUE(ran_.empty());
  clock_.Advance(20ms);
  EXPECT_EQ(timers_->RunDue(), clock_.Now() + 10ms);
  EXPECT_THAT(ran_, ElementsAre("a", "b1", "b2"));
  clock_.Advance(10ms);
  timers_->RunDue();
  EXPECT_THAT(ran_, ElementsAre("a", "b1", "b2", "c"));
  EXPECT_EQ(timers_->Pending(), 0u);
  EXPECT_EQ(fallback_.Pending(), 0u);  // nothing went through the shared service
}

// The loop is woken only by a deadline earlier than the look it has planned:
// a stream of requests whose deadlines come later and later costs none.
TEST_F(LoopTimersFixture, WakesTheLoopOnlyForAnEarlierDeadline) {
  const int clockWakes = wakes_.load();
  EXPECT_EQ(timers_->RunDue(), TimePoint::max());
  const Timers::TimerId first = Record(5s, "first");  // nothing planned: wakes
  EXPECT_EQ(wakes_.load(), clockWakes + 1);
  EXPECT_EQ(timers_->RunDue(), clock_.Now() + 5s);
  for (int i = 1; i <= 100; ++i) {
    clock_.Advance(1ms);
    const int before = wakes_.load();  // Advance itself wakes (the clock moved)
    timers_->Cancel(Record(5s, "later"));
    EXPECT_EQ(wakes_.load(), before);
  }
  EXPECT_TRUE(timers_->Cancel(first));
  // The emptied heap keeps the planned look; after it the loop sleeps until woken.
  const TimePoint planned = timers_->RunDue();
  EXPECT_NE(planned, TimePoint::max());
  clock_.Advance(planned - clock_.Now());
  EXPECT_EQ(timers_->RunDue(), TimePoint::max());
  const int before = wakes_.load();
  Record(1s, "x");
  EXPECT_EQ(wakes_.load(), before + 1);
  timers_->Cancel(Record(500ms, "earlier"));  // earlier than the planned look: wakes
  EXPECT_EQ(wakes_.load(), before + 2);
}

TEST_F(LoopTimersFixture, CallbacksMayScheduleAndCancelAndAPanicEndsOnlyItself) {
  Timers::TimerId other = 0;
  timers_->Schedule(1ms, [&] {
    ran_.push_back("first");
    EXPECT_TRUE(timers_->Cancel(other));
    Record(0ms, "rescheduled");
  });
  other = Record(1ms, "other");
  timers_->Schedule(1ms, [] { throw std::runtime_error("boom"); });
  Record(1ms, "after");
  clock_.Advance(1ms);
  timers_->RunDue();
  EXPECT_THAT(ran_, ElementsAre("first", "after", "rescheduled"));
}

// A loop that ends hands its deadlines to the shared service: they still run
// at their time, ids still cancel them, and new ones go there directly.
TEST_F(LoopTimersFixture, DetachMovesPendingTimersToTheFallback) {
  auto ran = MakeChan<std::string>(16);
  const Timers::TimerId kept = timers_->Schedule(10ms, [ran] { (void)ran->TrySend("kept"); });
  const Timers::TimerId cancelled = timers_->Schedule(10ms, [ran] { (void)ran->TrySend("cancelled"); });
  timers_->Detach();
  EXPECT_EQ(timers_->Pending(), 0u);
  EXPECT_EQ(fallback_.Pending(), 2u);
  EXPECT_TRUE(timers_->Cancel(cancelled));
  const Timers::TimerId late = timers_->Schedule(20ms, [ran] { (void)ran->TrySend("late"); });
  const Timers::TimerId lateCancelled = timers_->Schedule(20ms, [ran] { (void)ran->TrySend("late-cancelled"); });
  EXPECT_TRUE(timers_->Cancel(lateCancelled));
  const int wakes = wakes_.load();
  clock_.Advance(20ms);
  EXPECT_EQ(wakes_.load(), wakes);  // the loop is gone
  EXPECT_EQ(ran->Recv(), "kept");
  EXPECT_EQ(ran->Recv(), "late");
  EXPECT_FALSE(timers_->Cancel(kept));
  EXPECT_FALSE(timers_->Cancel(late));
}

// Deadlines scheduled from other threads while the loop runs: each runs once,
// on the loop, and a cancelled one never (the TSan build checks the locking).
TEST(LoopTimersTest, ConcurrentSchedulersAndTheLoop) {
  TimerService fallback(SystemClock());
  auto wakeCh = MakeChan<int>(1);
  auto timers = LoopTimers::Make(fallback, [wakeCh] { (void)wakeCh->TrySend(1); });
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::atomic<int> ran{0};
  std::atomic<int> cancelledRan{0};
  auto allRan = MakeChan<int>(1);
  std::atomic<bool> stop{false};
  std::thread loop([&] {
    while (!stop.load()) {
      const TimePoint next = timers->RunDue();
      const Duration wait = next == TimePoint::max() ? Duration(10ms) : std::min<Duration>(next - SystemClock().Now(), 10ms);
      (void)wakeCh->Recv(std::max(wait, Duration::zero()));
    }
  });
  std::vector<std::thread> schedulers;
  for (int t = 0; t < kThreads; ++t) {
    schedulers.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        timers->Schedule(std::chrono::microseconds(i % 50), [&] {
          if (++ran == kThreads * kPerThread) (void)allRan->TrySend(1);
        });
        const Timers::TimerId id = timers->Schedule(1h, [&] { ++cancelledRan; });
        EXPECT_TRUE(timers->Cancel(id));
      }
    });
  }
  for (auto& s : schedulers) s.join();
  EXPECT_TRUE(allRan->Recv(30s).ok());
  stop.store(true);
  loop.join();
  EXPECT_EQ(ran.load(), kThreads * kPerThread);
  EXPECT_EQ(cancelledRan.load(), 0);
}

}  // namespace
}  // namespace rt
