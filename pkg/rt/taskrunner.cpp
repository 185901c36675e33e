#include "pkg/rt/taskrunner.h"

#include <algorithm>
#include <utility>

#include "pkg/panichandler/panichandler.h"
#include "pkg/rt/task.h"

namespace rt {

std::shared_ptr<TaskRunner> TaskRunner::Make(std::string name, Timers* timers) {
  return std::make_shared<TaskRunner>(Key(), std::move(name), timers != nullptr ? *timers : TimerService::Default());
}

TaskRunner::TaskRunner(Key, std::string name, Timers& timers) : name_(std::move(name)), timers_(timers) {}

void TaskRunner::Post(Func item) {
  bool start = false;
  {
    base::MutexLock lock(mu_);
    items_.push_back(std::move(item));
    if (tasks_ < kEagerTasks) {
      ++tasks_;
      start = true;
      // The new task takes an item as soon as it runs: until then no task
      // is held up, however long the pool takes to run it (on a busy
      // machine, longer than the stall interval).
      lastStart_ = timers_.clock().Now();
    } else {
      scheduleCheck_withLock();
    }
  }
  if (start) startTask();
}

void TaskRunner::SetMaxTasks(size_t n) {
  base::MutexLock lock(mu_);
  maxTasks_ = n == 0 ? 0 : std::max(n, kEagerTasks);
}

void TaskRunner::scheduleCheck_withLock() {
  if (checkPending_) return;
  checkPending_ = true;
  timers_.ScheduleAt(lastStart_ + kStallInterval, [self = shared_from_this()] { self->checkStall(); });
}

void TaskRunner::checkStall() {
  bool start = false;
  {
    base::MutexLock lock(mu_);
    checkPending_ = false;
    if (items_.empty()) return;
    // At the bound the next item waits for a task to finish its own; a
    // later Post looks again.
    if (maxTasks_ != 0 && tasks_ >= maxTasks_) return;
    const TimePoint now = timers_.clock().Now();
    if (now - lastStart_ >= kStallInterval) {
      // Every task is held up in an item: one more takes the next, and has
      // its interval from now.
      ++tasks_;
      start = true;
      lastStart_ = now;
    }
    scheduleCheck_withLock();
  }
  if (start) startTask();
}

void TaskRunner::startTask() {
  Go(TaskName(name_), [self = shared_from_this()] { self->runTask(); });
}

void TaskRunner::runTask() {
  for (;;) {
    Func item;
    {
      base::MutexLock lock(mu_);
      if (items_.empty()) {
        --tasks_;
        return;
      }
      item = std::move(items_.front());
      items_.pop_front();
      lastStart_ = timers_.clock().Now();
    }
    (void)panichandler::Guard(name_, item);
  }
}

size_t TaskRunner::Tasks() const {
  base::MutexLock lock(mu_);
  return tasks_;
}

size_t TaskRunner::Waiting() const {
  base::MutexLock lock(mu_);
  return items_.size();
}

}  // namespace rt
