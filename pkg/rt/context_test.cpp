/*
 * Tests contexts from the caller's side: how they end, what error they report, which values they
 * show and when callbacks run. The deadline fixture owns a ManualClock and a TimerService on it,
 * so its time moves only on Advance, yet an expiry runs on the timer thread; its tests therefore
 * use Wait or Settle before checking what a timer did. The concurrency tests let threads race and
 * check results that hold in any interleaving.
 */
#include "pkg/rt/context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/rt/chan.h"
#include "pkg/rt/rttest.h"

namespace rt {
namespace {

using namespace std::chrono_literals;

using rttest::kGenerous;

inline const ContextKey<std::string> kNameKey{"name"};
inline const ContextKey<std::string> kOtherNameKey{"other"};
inline const ContextKey<int> kNumberKey{"number"};

std::string ErrText(const Context& ctx) { return ctx.Err() ? ctx.Err()->message() : "<none>"; }

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(1ms));
  bool called = false;
  DoneRegistration reg = bg.OnDone([&] { called = true; });
  // Background keeps no registration, so the id is 0 and there is nothing to remove.
  EXPECT_FALSE(reg.Stop());
  EXPECT_FALSE(called);
  EXPECT_TRUE(Context().SameAs(bg)) << "a default context is Background";
}

TEST(ContextTest, CancelEndsTheContextOnceWithCanceled) {
  auto [ctx, cancel] = WithCancel(Background());
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Err().has_value());
  cancel();
  cancel();  // idempotent
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ErrText(ctx), "context canceled");
  EXPECT_TRUE(ctx.Err()->Is(ErrCanceled()));
  EXPECT_FALSE(ctx.Err()->Is(ErrDeadlineExceeded()));
  ctx.Wait();  // returns at once
  EXPECT_TRUE(ctx.WaitFor(0ms));
}

TEST(ContextTest, CancellingAParentEndsTheWholeSubtreeOnly) {
  auto [root, cancelRoot] = WithCancel(Background());
  auto [a, cancelA] = WithCancel(root);
  auto [b, cancelB] = WithCancel(root);
  // The parent here is a value context, which shares a's state, so a1 registers directly with a.
  auto [a1, cancelA1] = WithCancel(WithValue(a, kNumberKey, 1));
  cancelA();
  EXPECT_TRUE(a.Done());
  EXPECT_TRUE(a1.Done()) << "grandchild through a value context";
  EXPECT_FALSE(root.Done()) << "a child's cancel never reaches up";
  EXPECT_FALSE(b.Done()) << "nor sideways";
  cancelRoot();
  EXPECT_TRUE(b.Done());
  EXPECT_EQ(ErrText(b), "context canceled");
  // A child of an ended parent is born ended.
  auto [late, cancelLate] = WithCancel(root);
  EXPECT_TRUE(late.Done());
}

class DeadlineFixture : public ::testing::Test {
 protected:
  ManualClock clock_;
  TimerService timers_{clock_};

  // Lets the timer thread run everything due up to now, then returns.
  void Settle() {
    auto ch = MakeChan<int>(1);
    // Due now but scheduled after whatever else is due, so it runs last and its message means the
    // rest have run.
    timers_.Schedule(0ms, [ch] { ch->TrySend(1); });
    ASSERT_TRUE(ch->Recv(kGenerous));
  }
};

TEST_F(DeadlineFixture, TimeoutEndsWithDeadlineExceededAtTheDeadline) {
  TimePoint start = clock_.Now();
  auto [ctx, cancel] = WithTimeout(Background(), 5s, &timers_);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_EQ(*ctx.Deadline(), start + 5s);
  // One millisecond short of 5s; Settle gives a timer that fires too early the chance to show
  // itself.
  clock_.Advance(4999ms);
  Settle();
  EXPECT_FALSE(ctx.Done()) << "ended before its deadline";
  clock_.Advance(1ms);
  // The expiry runs on the timer thread, so the test blocks until that thread has cancelled the
  // context.
  ctx.Wait();
  EXPECT_EQ(ErrText(ctx), "context deadline exceeded");
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded()));
  cancel();  // after the deadline: the error stays
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded()));
}

TEST_F(DeadlineFixture, ChildDeadlineIsTheEarlierOfTheTwo) {
  TimePoint start = clock_.Now();
  auto [parent, cancelParent] = WithTimeout(Background(), 10s, &timers_);
  auto [shorter, c1] = WithTimeout(parent, 3s, &timers_);
  auto [longer, c2] = WithTimeout(parent, 60s, &timers_);
  auto [plain, c3] = WithCancel(parent);
  EXPECT_EQ(*shorter.Deadline(), start + 3s);
  // 60s is past the parent's 10s, so the child sets no timer of its own and reports the parent's
  // deadline.
  EXPECT_EQ(*longer.Deadline(), start + 10s);
  EXPECT_EQ(*plain.Deadline(), start + 10s);
  clock_.Advance(3s);
  shorter.Wait();
  EXPECT_FALSE(parent.Done());
  // 3s + 7s reaches the parent's 10s; longer and plain end through their link to it.
  clock_.Advance(7s);
  longer.Wait();
  plain.Wait();
  // The parent's deadline reaches the children as their own error.
  EXPECT_EQ(ErrText(longer), "context deadline exceeded");
  EXPECT_EQ(ErrText(plain), "context deadline exceeded");
}

TEST_F(DeadlineFixture, PastDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = WithDeadline(Background(), clock_.Now(), &timers_);
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ErrText(ctx), "context deadline exceeded");
  EXPECT_EQ(timers_.Pending(), 0u);
}

TEST_F(DeadlineFixture, CancelOrDropReleasesTheTimer) {
  {
    auto [ctx, cancel] = WithTimeout(Background(), 1h, &timers_);
    EXPECT_EQ(timers_.Pending(), 1u);
    cancel();
    EXPECT_EQ(ErrText(ctx), "context canceled");
    // Checked without waiting, as cancel() removes the timer on this thread before it returns.
    EXPECT_EQ(timers_.Pending(), 0u);
  }
  {
    auto [ctx, cancel] = WithTimeout(Background(), 1h, &timers_);
    EXPECT_EQ(timers_.Pending(), 1u);
  }  // neither cancelled nor ended: dropping it must not leave the timer behind
  // Here ~CancelState removed the timer, which it can do because the scheduled callback holds only
  // a weak reference.
  EXPECT_EQ(timers_.Pending(), 0u);
}

TEST(ContextValueTest, NearestValueOfTheKeyWins) {
  Context base = WithValue(Background(), kNameKey, std::string("outer"));
  auto [mid, cancel] = WithCancel(base);
  // Both kNameKey values are on this chain; the lookup starts at the newest node and stops at the
  // first match.
  Context inner = WithValue(WithValue(mid, kNumberKey, 7), kNameKey, std::string("inner"));
  ASSERT_NE(inner.Value(kNameKey), nullptr);
  EXPECT_EQ(*inner.Value(kNameKey), "inner");
  EXPECT_EQ(*mid.Value(kNameKey), "outer") << "values pass through WithCancel";
  EXPECT_EQ(*inner.Value(kNumberKey), 7);
  EXPECT_EQ(inner.Value(kOtherNameKey), nullptr) << "keys of one type are still distinct";
  EXPECT_EQ(base.Value(kNumberKey), nullptr);
  cancel();
  EXPECT_TRUE(inner.Done()) << "a value context ends with its parent";
  // Cancelling changes the shared state only, and the nodes that hold the values stay as they
  // were.
  EXPECT_EQ(*inner.Value(kNameKey), "inner") << "values outlive the cancel";
}

TEST(ContextOnDoneTest, CallbackRunsOnceUnlessStopped) {
  auto [ctx, cancel] = WithCancel(Background());
  int ran = 0, stoppedRan = 0;
  DoneRegistration reg = ctx.OnDone([&] { ++ran; });
  DoneRegistration stopped = ctx.OnDone([&] { ++stoppedRan; });
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(stoppedRan, 0);
  EXPECT_FALSE(reg.Stop()) << "already ran";
  int late = 0;
  DoneRegistration lateReg = ctx.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1) << "registering on an ended context runs the callback at once";
  EXPECT_FALSE(lateReg.Stop());
}

TEST(ContextOnDoneTest, CallbackSeesTheContextDone) {
  auto [ctx, cancel] = WithCancel(Background());
  std::string seen;
  // The callback holds a handle to the very state that stores it; cancel() takes the callbacks out
  // of that state, which ends the cycle.
  DoneRegistration reg = ctx.OnDone([&, c = ctx] { seen = ErrText(c); });
  cancel();
  EXPECT_EQ(seen, "context canceled");
}

TEST(ContextConcurrencyTest, RacingCancelsAndRegistrationsRunEachCallbackOnce) {
  for (int round = 0; round < 20; ++round) {
    auto [root, cancelRoot] = WithCancel(Background());
    constexpr int kThreads = 8;
    constexpr int kPerThread = 50;
    std::atomic<int> ran{0};
    std::vector<std::thread> threads;
    std::vector<CancelFunc> childCancels;
    for (int t = 0; t < kThreads; ++t) {
      auto [child, cancelChild] = WithCancel(root);
      childCancels.push_back(cancelChild);
      threads.emplace_back([&ran, child = child] {
        // A registration either lands before the child ends and is run by the ending thread, or is
        // refused and run here at once.
        for (int i = 0; i < kPerThread; ++i) (void)child.OnDone([&ran] { ++ran; });
      });
    }
    threads.emplace_back([&] { cancelRoot(); });
    for (CancelFunc& c : childCancels) threads.emplace_back([c] { c(); });
    for (auto& th : threads) th.join();
    // 8 threads with 50 registrations each give 400 runs, whatever the interleaving.
    EXPECT_EQ(ran.load(), kThreads * kPerThread);
  }
}

TEST(ContextConcurrencyTest, WaitWakesWhenAnotherThreadCancels) {
  auto [ctx, cancel] = WithCancel(Background());
  std::thread waiter([c = ctx] { c.Wait(); });
  // The cancel may come before or after Wait begins: the flag is checked under the lock, so both
  // orders return.
  std::thread canceller([cancel = cancel] { cancel(); });
  canceller.join();
  waiter.join();
  EXPECT_TRUE(ctx.Done());
}

TEST(ContextDeadlineRealClockTest, DefaultTimerServiceEndsTheContext) {
  // No timers are passed, so the deadline is measured by TimerService::Default() in real time.
  auto [ctx, cancel] = WithTimeout(Background(), 1ms);
  EXPECT_TRUE(ctx.WaitFor(kGenerous));
  EXPECT_EQ(ErrText(ctx), "context deadline exceeded");
}

}  // namespace
}  // namespace rt
