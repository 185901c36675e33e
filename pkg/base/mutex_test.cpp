#include "pkg/base/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

// A one-slot mailbox: the smallest user of all three types.
class Mailbox {
 public:
  void Put(int v) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      items_.push_back(v);
    }
    cv_.NotifyAll();
  }
  int Take() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    cv_.Wait(mu_, [&]() REQUIRES(mu_) { return !items_.empty(); });
    return pop_withLock();
  }
  // -1 when nothing came within timeout.
  template <typename D>
  int TakeFor(D timeout) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (!cv_.WaitFor(mu_, timeout, [&]() REQUIRES(mu_) { return !items_.empty(); })) return -1;
    return pop_withLock();
  }
  int TakeUntil(CondVar::Clock::time_point deadline) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (!cv_.WaitUntil(mu_, deadline, [&]() REQUIRES(mu_) { return !items_.empty(); })) return -1;
    return pop_withLock();
  }

  Mutex mu_;

 private:
  int pop_withLock() REQUIRES(mu_) {
    int v = items_.front();
    items_.pop_front();
    return v;
  }

  CondVar cv_;
  std::deque<int> items_ GUARDED_BY(mu_);
};

// Whether a thread other than the caller's finds mu locked.
bool HeldByAnother(Mutex& mu) {
  bool held = false;
  std::thread([&] {
    if (mu.TryLock()) {
      mu.Unlock();
    } else {
      held = true;
    }
  }).join();
  return held;
}

TEST(MutexTest, LockExcludesOtherThreads) {
  Mutex mu;
  int64_t count = 0;
  auto add = [&] {
    for (int i = 0; i < 20000; ++i) {
      MutexLock lock(mu);
      ++count;
    }
  };
  std::thread a(add), b(add);
  a.join();
  b.join();
  EXPECT_EQ(count, 40000);
}

// Locks mu directly while a lock that gave it up is still in scope, so that
// a destructor unlocking again would show. The analysis reads this as a
// double unlock, which is what the destructor must not do.
void RelockUnderReleasedLock(Mutex& mu) ACQUIRE(mu) NO_THREAD_SAFETY_ANALYSIS {
  MutexLock lock(mu);
  lock.Unlock();
  mu.Lock();
}

TEST(MutexTest, UnlockEarlyGivesTheMutexUpOnceOnly) {
  Mutex mu;
  {
    MutexLock lock(mu);
    EXPECT_TRUE(HeldByAnother(mu)) << "held by the lock";
    lock.Unlock();
    EXPECT_FALSE(HeldByAnother(mu)) << "given up by Unlock";
    lock.Lock();
    EXPECT_TRUE(HeldByAnother(mu)) << "taken again by Lock";
  }
  EXPECT_FALSE(HeldByAnother(mu)) << "given up by the destructor";
  RelockUnderReleasedLock(mu);
  EXPECT_TRUE(HeldByAnother(mu)) << "a lock destroyed after Unlock unlocked again";
  mu.Unlock();
}

// The try-then-hold pattern: a lock that adopts a mutex taken by TryLock
// does not lock it again, and gives it up when it goes.
bool TryHold(Mutex& mu, bool* heldInside) {
  if (!mu.TryLock()) return false;
  MutexLock lock(mu, kAdoptLock);
  *heldInside = HeldByAnother(mu);
  return true;
}

TEST(MutexTest, AdoptingLockReleasesTheTriedMutex) {
  Mutex mu;
  bool heldInside = false;
  ASSERT_TRUE(TryHold(mu, &heldInside));
  EXPECT_TRUE(heldInside) << "held while the adopting lock lives";
  EXPECT_FALSE(HeldByAnother(mu)) << "given up by the adopting lock's destructor";
}

TEST(CondVarTest, WaitReturnsOnceThePredicateHolds) {
  Mailbox box;
  int got = 0;
  std::thread taker([&] { got = box.Take(); });
  box.Put(7);
  taker.join();
  EXPECT_EQ(got, 7);
}

TEST(CondVarTest, WaitForWithTimeout) {
  Mailbox box;
  // Nothing comes: false after the timeout, with the predicate still false.
  EXPECT_EQ(box.TakeFor(1ms), -1);
  EXPECT_EQ(box.TakeFor(0ms), -1);
  EXPECT_EQ(box.TakeFor(-5s), -1);
  EXPECT_EQ(box.TakeUntil(CondVar::Clock::now() - 1s), -1);

  // Already there: no wait, even with no time left.
  box.Put(1);
  EXPECT_EQ(box.TakeFor(0ms), 1);
  box.Put(2);
  EXPECT_EQ(box.TakeUntil(CondVar::Clock::now() - 1s), 2);

  // Comes while waiting: a wake-up before the deadline. The longest timeouts
  // must wait rather than overflow into a deadline in the past.
  for (auto timeout : {std::chrono::nanoseconds(std::chrono::hours(1)), std::chrono::nanoseconds::max()}) {
    int got = 0;
    std::thread taker([&] { got = box.TakeFor(timeout); });
    box.Put(3);
    taker.join();
    EXPECT_EQ(got, 3);
  }
  int got = 0;
  std::thread taker([&] { got = box.TakeFor(std::chrono::hours::max()); });
  box.Put(4);
  taker.join();
  EXPECT_EQ(got, 4);
}

TEST(CondVarTest, WaitForWithoutPredicateReportsTheTimeout) {
  Mutex mu;
  CondVar cv;
  MutexLock lock(mu);
  EXPECT_FALSE(cv.WaitFor(mu, 1ms));
  EXPECT_FALSE(cv.WaitUntil(mu, CondVar::Clock::now() - 1s));
  EXPECT_TRUE(HeldByAnother(mu)) << "held again on return";
}

}  // namespace
}  // namespace base
