// Test support shared by the tests of the runtime's users (tests only).
#pragma once

#include <chrono>

#include "pkg/base/mutex.h"

namespace rt::rttest {

// Generous: outcomes are waited on, never timed.
inline constexpr auto kGateWait = std::chrono::seconds(20);
// The bound on a wait that should end at once (rt::Duration's unit).
inline constexpr std::chrono::nanoseconds kGenerous = std::chrono::seconds(30);

// A one-shot latch that a test opens by hand. Thread-safe.
class Gate {
 public:
  void Open() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    open_ = true;
    cv_.NotifyAll();
  }
  // Waits until the gate is open; false when it stayed shut for kGateWait.
  bool Pass() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return cv_.WaitFor(mu_, kGateWait, [&]() REQUIRES(mu_) { return open_; });
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool open_ GUARDED_BY(mu_) = false;
};

}  // namespace rt::rttest
