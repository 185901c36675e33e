// Mutex, MutexLock and CondVar: std::mutex and std::condition_variable with
// the thread-safety annotations libstdc++ lacks, so that clang checks every
// GUARDED_BY and REQUIRES against them (pkg/base/thread_annotations.h).
//
//   mutable base::Mutex mu_;
//   base::CondVar ready_;
//   std::deque<Item> queue_ GUARDED_BY(mu_);
//
//   base::MutexLock lock(mu_);
//   ready_.Wait(mu_, [&]() REQUIRES(mu_) { return !queue_.empty(); });
//
// Contract:
// - Mutex is not recursive; Lock on a mutex the thread holds deadlocks.
// - MutexLock holds its mutex from construction to destruction; Unlock gives
//   it up early and Lock takes it again, and the destructor unlocks only when
//   it holds it. Given kAdoptLock it takes over a mutex the caller holds
//   already (after a TryLock that succeeded) instead of locking it.
// - CondVar waits with the mutex held, gives it up while it sleeps and holds
//   it again when it returns, also on a spurious wake-up (hence the forms
//   with a predicate, called with the mutex held). The forms with a deadline
//   read the steady clock and return false once it has passed with the
//   predicate (the wake-up, for the forms without one) still not there.
//   Notify needs no lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "pkg/base/thread_annotations.h"

namespace base {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Checks nothing at run time: tells the analysis that the calling thread
  // holds the mutex where it cannot see it taken.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

struct AdoptLock {
  explicit AdoptLock() = default;
};
inline constexpr AdoptLock kAdoptLock{};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  MutexLock(Mutex& mu, AdoptLock) REQUIRES(mu) : mu_(mu) {}
  ~MutexLock() RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

class CondVar {
 public:
  using Clock = std::chrono::steady_clock;

  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // The forms with a predicate are not checked inside: the analysis cannot
  // tie the predicate's REQUIRES to mu. Callers are checked as usual, and so
  // is the predicate's body against its own REQUIRES.
  template <typename Pred>
  void Wait(Mutex& mu, Pred ready) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    while (!ready()) Wait(mu);
  }

  // False when it returned because the deadline passed.
  bool WaitUntil(Mutex& mu, Clock::time_point deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const std::cv_status status = cv_.wait_until(lock, deadline);
    lock.release();
    return status == std::cv_status::no_timeout;
  }
  // What ready() returned last.
  template <typename Pred>
  bool WaitUntil(Mutex& mu, Clock::time_point deadline, Pred ready) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    while (!ready()) {
      if (!WaitUntil(mu, deadline)) return ready();
    }
    return true;
  }

  template <typename Rep, typename Period>
  bool WaitFor(Mutex& mu, std::chrono::duration<Rep, Period> timeout) REQUIRES(mu) {
    return WaitUntil(mu, Deadline(timeout));
  }
  template <typename Rep, typename Period, typename Pred>
  bool WaitFor(Mutex& mu, std::chrono::duration<Rep, Period> timeout, Pred ready) REQUIRES(mu) {
    return WaitUntil(mu, Deadline(timeout), ready);
  }

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  // now + timeout, saturated so that a very long timeout waits for ever
  // rather than overflowing into the past.
  template <typename Rep, typename Period>
  static Clock::time_point Deadline(std::chrono::duration<Rep, Period> timeout) {
    const Clock::time_point now = Clock::now();
    if (timeout <= timeout.zero()) return now;
    const auto room = std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(Clock::time_point::max() - now);
    if (timeout >= room) return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(timeout);
  }

  std::condition_variable cv_;
};

}  // namespace base
