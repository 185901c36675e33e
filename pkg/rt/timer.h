// TimerService: one thread and an ordered queue of deadlines, behind every time-out of
// the runtime (context deadlines, request timers). There is never a thread
// per timer.
//
//   auto id = rt::TimerService::Default().Schedule(250ms, [w] { w->Expire(); });
//   ...
//   if (rt::TimerService::Default().Cancel(id)) { /* it will never run */ }
//
// Contract:
// - Callbacks run on the service's thread, one at a time, in deadline order
//   (equal deadlines in the order they were scheduled). They must be short
//   and must not block: hand heavy or blocking work to a task (rt::Go). A
//   callback may Schedule and Cancel, including its own id.
// - A callback that panics is logged by the panic guard under
//   "TimerService:callback"; the service goes on.
// - Cancel(id) returns true when it removed the timer before its callback
//   started; false when the callback has started or finished, or the id is
//   unknown. It never waits for a running callback.
// - Thread-safe. The service's lock is a leaf: no callback runs under it.
// - Destroying a service stops its thread (waiting for a running callback)
//   and drops the pending timers unrun. Default() is never destroyed; its
//   thread ends after kIdleExit with no timer pending, and the next Schedule
//   starts another, so an idle process keeps no thread for it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <thread>
#include <unordered_map>
#include <utility>

#include "pkg/base/mutex.h"
#include "pkg/rt/clock.h"
#include "pkg/rt/func.h"

namespace rt {

// What deadlines are scheduled on: the threaded TimerService below, or the
// timers an event loop runs itself (LoopTimers, looptimers.h). Both keep the
// contract above: callbacks short and never blocking, one at a time, in
// deadline order; Cancel true only when the callback will never run.
class Timers {
 public:
  using TimerId = uint64_t;  // never 0

  virtual ~Timers() = default;
  virtual Clock& clock() const = 0;
  // Runs cb once clock().Now() >= when.
  virtual TimerId ScheduleAt(TimePoint when, Func cb) = 0;
  virtual bool Cancel(TimerId id) = 0;
  // Runs cb once `after` has passed.
  TimerId Schedule(Duration after, Func cb) { return ScheduleAt(clock().Now() + after, std::move(cb)); }
  // What keeps these timers alive for a context that has a timer on them
  // (null: they outlive every context by contract, as a TimerService does).
  virtual std::shared_ptr<void> Retain() { return nullptr; }
};

class TimerService final : public Timers {
 public:

  // Deadlines are measured on `clock`, which must outlive the service.
  explicit TimerService(Clock& clock);
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // The process-wide service, on SystemClock().
  static TimerService& Default();
  static constexpr auto kIdleExit = std::chrono::seconds(10);

  Clock& clock() const override { return clock_; }

  // Runs cb once clock().Now() >= when (Schedule: once `after` has passed;
  // at once, on the service's thread, when after <= 0).
  TimerId ScheduleAt(TimePoint when, Func cb) override EXCLUDES(mu_);

  bool Cancel(TimerId id) override EXCLUDES(mu_);

  // Timers scheduled and neither run nor cancelled.
  size_t Pending() const EXCLUDES(mu_);

 private:
  // Ids grow, so they also order equal deadlines.
  using Key = std::pair<TimePoint, TimerId>;
  void Run() EXCLUDES(mu_);

  Clock& clock_;
  uint64_t clockSubscription_ = 0;
  mutable base::Mutex mu_;
  base::CondVar cv_;
  // Only live timers: a cancelled one leaves at once, so the thread sleeps
  // until the earliest deadline that will really run. (Request deadlines are
  // nearly always cancelled; leaving them queued woke the thread for each.)
  std::map<Key, Func> queue_ GUARDED_BY(mu_);
  std::unordered_map<TimerId, TimePoint> when_ GUARDED_BY(mu_);
  // When the thread looks at the queue next (max: not before it is woken).
  // A timer due no earlier needs no wake-up: the thread finds it then.
  TimePoint wakeAt_ GUARDED_BY(mu_) = TimePoint::max();
  TimerId nextId_ GUARDED_BY(mu_) = 1;
  bool stopping_ GUARDED_BY(mu_) = false;
  // Default()'s: its thread may end, never the service. Set before the
  // service is shared and never again, so it needs no lock.
  bool exitWhenIdle_ = false;
  std::thread thread_ GUARDED_BY(mu_);  // started by the first Schedule (again after an idle exit)
};

}  // namespace rt
