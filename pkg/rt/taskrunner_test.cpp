#include "pkg/rt/taskrunner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/log.h"
#include "pkg/base/scopeexit.h"
#include "pkg/rt/chan.h"
#include "pkg/rt/clock.h"
#include "pkg/rt/looptimers.h"
#include "pkg/rt/rttest.h"
#include "pkg/rt/task.h"
#include "pkg/rt/timer.h"

namespace rt {
namespace {

using namespace std::chrono_literals;

using rttest::kGenerous;

// Polls cond, yielding, for a long while; for states that follow an event
// the test has already seen by moments.
bool Eventually(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + kGenerous;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// Stall checks timed on a clock that moves only when the test says.
struct Fixture {
  ManualClock clock;
  TimerService timers{clock};
};

TEST(TaskRunnerTest, ABurstOfShortItemsRunsOnTheEagerTasksAlone) {
  Fixture f;
  auto runner = TaskRunner::Make("burst", &f.timers);
  constexpr int kItems = 5000;
  std::atomic<int> running{0}, most{0};
  WaitGroup done;
  done.Add(kItems);
  for (int i = 0; i < kItems; ++i) {
    runner->Post([&] {
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      --running;
      done.Done();
    });
  }
  ASSERT_TRUE(done.WaitFor(kGenerous));
  EXPECT_LE(most.load(), static_cast<int>(TaskRunner::kEagerTasks));
  // With nothing left, the tasks end.
  EXPECT_TRUE(Eventually([&] { return runner->Tasks() == 0; })) << runner->Tasks() << " tasks left";
}

TEST(TaskRunnerTest, ItemsHeldUpBringOneMoreTaskEachStallInterval) {
  Fixture f;
  auto runner = TaskRunner::Make("blocking", &f.timers);
  rttest::Gate release;
  auto started = MakeChan<int>(16);
  constexpr int kEager = static_cast<int>(TaskRunner::kEagerTasks);
  for (int i = 0; i < kEager; ++i) {
    runner->Post([&, i] {
      started->TrySend(i);
      (void)release.Pass();
    });
  }
  for (int i = 0; i < kEager; ++i) ASSERT_TRUE(started->Recv(kGenerous));
  // Two more wait while every task is held.
  runner->Post([&] {
    started->TrySend(100);
    (void)release.Pass();
  });
  runner->Post([&] { started->TrySend(101); });
  EXPECT_EQ(runner->Tasks(), TaskRunner::kEagerTasks);
  EXPECT_EQ(runner->Waiting(), 2u);
  // An interval with nothing started: one more task, which takes the next.
  f.clock.Advance(TaskRunner::kStallInterval);
  RecvResult<int> first = started->Recv(kGenerous);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 100);
  EXPECT_EQ(runner->Waiting(), 1u);
  // That one is held too: another interval, another task.
  ASSERT_TRUE(Eventually([&] { return runner->Tasks() == TaskRunner::kEagerTasks + 1; }));
  f.clock.Advance(TaskRunner::kStallInterval);
  RecvResult<int> second = started->Recv(kGenerous);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 101);
  release.Open();
  EXPECT_TRUE(Eventually([&] { return runner->Tasks() == 0; })) << runner->Tasks() << " tasks left";
}

// However long every task is held up, a bounded runner adds no task past
// its bound; the items waiting start as the held ones finish.
TEST(TaskRunnerTest, PastItsBoundNoTaskIsAddedAndWaitingItemsStartAsHeldOnesFinish) {
  Fixture f;
  // Stall checks run when the test says, so that it knows they have run.
  auto checks = LoopTimers::Make(f.timers, [] {});
  auto runner = TaskRunner::Make("bounded", checks.get());
  constexpr size_t kMax = TaskRunner::kEagerTasks + 1;
  constexpr int kItems = 6;
  runner->SetMaxTasks(kMax);
  rttest::Gate release;
  WaitGroup done;
  done.Add(kItems);
  base::ScopeExit releaseOnExit([&] {
    release.Open();
    (void)done.WaitFor(kGenerous);
  });
  auto started = MakeChan<int>(kItems);
  for (int i = 0; i < kItems; ++i) {
    runner->Post([&, i] {
      started->TrySend(i);
      (void)release.Pass();
      done.Done();
    });
  }
  for (size_t i = 0; i < TaskRunner::kEagerTasks; ++i) ASSERT_TRUE(started->Recv(kGenerous));
  for (int k = 0; k < 20; ++k) {
    f.clock.Advance(TaskRunner::kStallInterval);
    (void)checks->RunDue();
    ASSERT_LE(runner->Tasks(), kMax) << "after " << k + 1 << " stall intervals";
  }
  // The bound itself was reached: one task more than the eager ones.
  RecvResult<int> third = started->Recv(kGenerous);
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, static_cast<int>(TaskRunner::kEagerTasks));
  EXPECT_EQ(runner->Tasks(), kMax);
  EXPECT_EQ(runner->Waiting(), kItems - kMax);
  release.Open();
  ASSERT_TRUE(done.WaitFor(kGenerous));
  EXPECT_TRUE(Eventually([&] { return runner->Tasks() == 0; })) << runner->Tasks() << " tasks left";
}

TEST(TaskRunnerTest, APanicEndsOnlyItsItem) {
  std::mutex mu;
  std::vector<std::string> lines;
  base::LogSink old = base::SetLogSink([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(line.substr(20));
  });
  auto runner = TaskRunner::Make("KuvRpc:handleRequest");
  WaitGroup after;
  after.Add(3);
  runner->Post([&] { after.Done(); });
  runner->Post([] { base::Panic("bad request"); });
  runner->Post([&] { after.Done(); });
  runner->Post([&] { after.Done(); });
  EXPECT_TRUE(after.WaitFor(kGenerous));
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(mu);
    return std::find(lines.begin(), lines.end(), "[panic] in KuvRpc:handleRequest: bad request\n") != lines.end();
  }));
  base::SetLogSink(old);
}

TEST(TaskRunnerTest, ItemsPostedFromManyThreadsAllRunOnce) {
  constexpr int kThreads = 8, kEach = 2000;
  auto runner = TaskRunner::Make("many");
  std::vector<std::atomic<int>> runs(kThreads * kEach);
  WaitGroup done;
  done.Add(kThreads * kEach);
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        runner->Post([&, n = t * kEach + i] {
          ++runs[n];
          done.Done();
        });
      }
    });
  }
  for (std::thread& p : posters) p.join();
  ASSERT_TRUE(done.WaitFor(kGenerous));
  for (size_t n = 0; n < runs.size(); ++n) ASSERT_EQ(runs[n].load(), 1) << n;
}

}  // namespace
}  // namespace rt
