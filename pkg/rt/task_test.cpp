/*
 * Exercises the task pool and WaitGroup through their public calls, on real threads. Tasks report
 * back over channels or by counting a WaitGroup down, and the test thread waits on these with a
 * generous time-out. States with nothing to wait on, such as a task leaving the listing, a panic
 * reaching the log or a thread exiting, are polled in bounded loops, so a failure ends in an
 * expectation rather than a hang. The pool, its idle time-out and the log sink outlive a single
 * test, so tests that change a setting put it back.
 */
#include "pkg/rt/task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/log.h"
#include "pkg/rt/chan.h"
#include "pkg/rt/rttest.h"

namespace rt {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

using rttest::kGenerous;

int64_t Tid() { return static_cast<int64_t>(::syscall(SYS_gettid)); }

TEST(GoTest, RunsTheTaskUnderItsNameAndListsItWhileItRuns) {
  auto started = MakeChan<std::string>(1);
  auto release = MakeChan<int>(1);
  auto finished = MakeChan<int>(1);
  Go("KuvRouter:processBacklog", [=] {
    started->TrySend(std::string(CurrentTaskName()));
    (void)release->Recv();
    finished->TrySend(1);
  });
  // Once the name arrives the task can only be waiting on release, so the listing checked below
  // must still hold it.
  RecvResult<std::string> name = started->Recv(kGenerous);
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "KuvRouter:processBacklog");
  EXPECT_THAT(DescribeTasks(), HasSubstr("] KuvRouter:processBacklog (running "));
  EXPECT_EQ(CurrentTaskName(), "") << "the test's own thread is no task";
  release->TrySend(1);
  ASSERT_TRUE(finished->Recv(kGenerous));
  // The task is gone from the listing once the pool has taken its thread back.
  WaitGroup wg;
  wg.Add();
  Go("probe", [&] { wg.Done(); });
  wg.Wait();
  // The task sends on finished from inside its own body, so it may stay listed for a moment after
  // that receive.
  for (int i = 0; i < 100000 && DescribeTasks().find("processBacklog") != std::string::npos; ++i) {
    std::this_thread::yield();
  }
  EXPECT_THAT(DescribeTasks(), Not(HasSubstr("processBacklog")));
}

TEST(GoTest, PanicIsLoggedWithTheTaskNameAndEndsOnlyThatTask) {
  std::mutex mu;
  std::vector<std::string> lines;
  base::LogSink old = base::SetLogSink([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(line.substr(20));
  });
  auto after = MakeChan<int>(2);
  Go("JobManager:keepalive", [=] {
    base::Panic("ticker broke");
  });
  Go("survivor", [=] { after->TrySend(1); });
  ASSERT_TRUE(after->Recv(kGenerous));
  // The pool keeps working after a panic, on the same threads.
  WaitGroup wg;
  for (int i = 0; i < 20; ++i) {
    wg.Add();
    Go("after-panic", [&] { wg.Done(); });
  }
  ASSERT_TRUE(wg.WaitFor(kGenerous));
  auto logged = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return std::find(lines.begin(), lines.end(), "[panic] in JobManager:keepalive: ticker broke\n") != lines.end();
  };
  // The panic is logged on its own task's thread, with no order against the tasks counted above,
  // so the line may come later.
  for (int i = 0; i < 100000 && !logged(); ++i) std::this_thread::yield();
  // The sink refers to mu and lines, so it is replaced before they go out of scope.
  base::SetLogSink(old);
  EXPECT_TRUE(logged());
}

TEST(GoTest, BlockedTasksNeverHoldBackNewOnes) {
  // Many tasks block until a task started after them releases them: a pool
  // that queued work behind busy threads would never get there.
  constexpr int kBlocked = 64;
  // Room for all 64 values: the releaser ignores TrySend's result, and a value refused would leave
  // a task blocked.
  auto gate = MakeChan<int>(kBlocked);
  WaitGroup wg;
  wg.Add(kBlocked);
  for (int i = 0; i < kBlocked; ++i) {
    Go("blocked", [&, gate] {
      (void)gate->Recv();
      wg.Done();
    });
  }
  Go("releaser", [gate] {
    for (int i = 0; i < kBlocked; ++i) gate->TrySend(i);
  });
  EXPECT_TRUE(wg.WaitFor(kGenerous));
}

TEST(GoTest, ShortTasksReuseAFewThreads) {
  constexpr int kTasks = 3000;
  std::mutex mu;
  std::set<int64_t> tids;
  for (int i = 0; i < kTasks; ++i) {
    WaitGroup wg;
    wg.Add();
    Go("short", [&] {
      {
        std::lock_guard<std::mutex> lock(mu);
        tids.insert(Tid());
      }
      wg.Done();
    });
    wg.Wait();
  }
  // One thread per task would give thousands; a pool that reuses them, a few.
  EXPECT_LE(tids.size(), 40u);
  // This counts the whole pool: in the same process, the 64 blocked tasks and their releaser may
  // have left up to 65 threads idle.
  EXPECT_LE(GetPoolStats().threads, 100u);
}

TEST(GoTest, MoveOnlyCapturesAreOwnedByTheTask) {
  auto out = MakeChan<std::unique_ptr<int>>(1);
  auto value = std::make_unique<int>(11);
  // Without mutable the captured pointer would be const and could not be moved out.
  Go("owner", [value = std::move(value), out]() mutable { out->TrySend(std::move(value)); });
  RecvResult<std::unique_ptr<int>> r = out->Recv(kGenerous);
  ASSERT_TRUE(r);
  EXPECT_EQ(**r, 11);
}

TEST(GoTest, IdleThreadsExitAfterTheIdleTimeout) {
  SetPoolIdleTimeout(1ms);
  WaitGroup wg;
  wg.Add(8);
  for (int i = 0; i < 8; ++i) Go("burst", [&] { wg.Done(); });
  wg.Wait();
  // No notification exists for a thread's exit: look until the count drops.
  bool drained = false;
  // At least 30 s in all, longer than the default 10 s idle wait.
  for (int i = 0; i < 30000 && !drained; ++i) {
    drained = GetPoolStats().threads == 0;
    if (!drained) std::this_thread::sleep_for(1ms);
  }
  SetPoolIdleTimeout(10s);
  EXPECT_TRUE(drained) << "threads left: " << GetPoolStats().threads;
}

TEST(WaitGroupTest, WaitsForEveryDoneAndRefusesANegativeCount) {
  WaitGroup wg;
  wg.Wait();  // zero: returns at once
  wg.Add(3);
  EXPECT_FALSE(wg.WaitFor(1ms));
  for (int i = 0; i < 3; ++i) Go("done", [&] { wg.Done(); });
  EXPECT_TRUE(wg.WaitFor(kGenerous));
  EXPECT_THROW(wg.Done(), base::PanicException);
  // The refused Done must have left the count at 0: from -1, this Add would give 0 and the next
  // Done would panic again.
  wg.Add(1);
  wg.Done();
  wg.Wait();
}

}  // namespace
}  // namespace rt
