// The clock seam: every deadline and expiry of the runtime reads time from a
// Clock, so tests can replace the passage of time instead of sleeping.
//
//   rt::SystemClock()            the process's clock (steady time + wall time)
//   rt::ManualClock clock;       a test clock that moves only on Advance()
//   rt::TimerService timers(clock);             deadlines measured on it
//   auto [ctx, cancel] = rt::WithTimeout(rt::Background(), 5s, &timers);
//   clock.Advance(5s);           ctx is done; nothing slept
//
// Monotonic time is rt::TimePoint (a steady_clock time point); wall time is
// rt::WallTime (system_clock). A ManualClock's time points are of the same
// types, so code never knows which clock it was given.
//
// Thread safety: all members are safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>

#include "pkg/base/mutex.h"

namespace rt {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;

  // Monotonic time: never goes back.
  virtual TimePoint Now() const = 0;
  // Wall-clock time (may jump on a real clock).
  virtual WallTime WallNow() const = 0;

  // Registers fn to be called whenever the clock's time moves other than by
  // the real passage of time (a test clock's Advance), so a waiter that sleeps
  // by real time can look again. The real clock never calls it. fn runs on the
  // advancing thread with no clock lock held and must be short. Returns an id
  // for Unsubscribe; Unsubscribe does not wait for a call in progress.
  virtual uint64_t Subscribe(std::function<void()> fn) { return 0; }
  virtual void Unsubscribe(uint64_t id) {}
};

// The process's clock: std::chrono::steady_clock and system_clock. Lives for
// the whole process.
Clock& SystemClock();

// A clock for tests: starts at the real time of its construction and then
// moves only when told to.
class ManualClock : public Clock {
 public:
  ManualClock();
  // The same, its wall time starting at wallStart.
  explicit ManualClock(WallTime wallStart);
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  TimePoint Now() const override EXCLUDES(mu_);
  WallTime WallNow() const override EXCLUDES(mu_);
  uint64_t Subscribe(std::function<void()> fn) override EXCLUDES(mu_);
  void Unsubscribe(uint64_t id) override EXCLUDES(mu_);

  // Moves both monotonic and wall time forward by d (d < 0 is ignored), then
  // calls the subscribers.
  void Advance(Duration d) EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  TimePoint now_ GUARDED_BY(mu_);
  WallTime wallNow_ GUARDED_BY(mu_);
  uint64_t nextId_ GUARDED_BY(mu_) = 1;
  std::map<uint64_t, std::function<void()>> subscribers_ GUARDED_BY(mu_);
};

}  // namespace rt
