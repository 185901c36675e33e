// TaskRunner: runs work items on a few tasks of the shared pool instead of a
// task each, so that a burst of short items costs a hand-off per batch, not
// one per item (a wake-up of another thread costs more than a small item).
//
//   auto runner = rt::TaskRunner::Make("KuvRpc:handleRequest");
//   runner->Post([req] { Serve(req); });
//
// Contract:
// - Items start in the order posted, each under the panic guard with the
//   runner's name: a panic is logged and ends only that item.
// - A task of the runner takes the next waiting item as soon as it finishes
//   one, and ends when none waits. Post starts a task when fewer than
//   kEagerTasks run.
// - An item may block for as long as it likes without holding the others
//   back for long: while items wait, a check each kStallInterval starts
//   another task when no item has started for that long (every task is busy
//   in an item that takes long). So the tasks grow with the items that
//   block, never with the items that wait, and a waiting item starts within
//   about kStallInterval of the last start.
// - SetMaxTasks bounds the tasks: past the bound no task is added, and a
//   waiting item starts when a task has finished its item. Only for a runner
//   none of whose items waits on another item of the same runner (directly
//   or through another process): there a bound could hold the item waited on
//   behind the items waiting for it.
// - Thread-safe; Post never blocks. The runner lives as long as a handle or
//   a running task holds it; items posted are all run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "pkg/base/mutex.h"
#include "pkg/rt/clock.h"
#include "pkg/rt/func.h"
#include "pkg/rt/timer.h"

namespace rt {

class TaskRunner : public std::enable_shared_from_this<TaskRunner> {
 public:
  static constexpr size_t kEagerTasks = 2;
  static constexpr auto kStallInterval = std::chrono::milliseconds(1);

  // The stall checks are timed on timers (null: TimerService::Default()),
  // which must outlive the runner.
  static std::shared_ptr<TaskRunner> Make(std::string name, Timers* timers = nullptr);

  void Post(Func item) EXCLUDES(mu_);

  // At most n tasks from now on (n below kEagerTasks counts as kEagerTasks;
  // 0, the default, is no bound). Tasks already running past it finish as
  // usual.
  void SetMaxTasks(size_t n) EXCLUDES(mu_);

  // Tasks of the runner alive now, and items waiting for one (tests).
  size_t Tasks() const EXCLUDES(mu_);
  size_t Waiting() const EXCLUDES(mu_);

  struct Key {
    explicit Key() = default;
  };
  TaskRunner(Key, std::string name, Timers& timers);

 private:
  void startTask() EXCLUDES(mu_);
  void runTask() EXCLUDES(mu_);
  // The stall check: another task when nothing has started for an interval.
  void checkStall() EXCLUDES(mu_);
  void scheduleCheck_withLock() REQUIRES(mu_);

  const std::string name_;
  Timers& timers_;
  mutable base::Mutex mu_;  // taken before the timers' lock only
  std::deque<Func> items_ GUARDED_BY(mu_);
  size_t tasks_ GUARDED_BY(mu_) = 0;
  size_t maxTasks_ GUARDED_BY(mu_) = 0;  // 0: no bound
  TimePoint lastStart_ GUARDED_BY(mu_){};  // when a task last took an item, or was started to take one
  bool checkPending_ GUARDED_BY(mu_) = false;
};

}  // namespace rt
