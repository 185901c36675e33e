// Test support shared by the tests of the runtime's users (tests only).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace rt::rttest {

// Generous: outcomes are waited on, never timed.
inline constexpr auto kGateWait = std::chrono::seconds(20);

// A one-shot latch that a test opens by hand. Thread-safe.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until the gate is open; false when it stayed shut for kGateWait.
  bool Pass() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kGateWait, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace rt::rttest
