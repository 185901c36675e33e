#include "pkg/rt/timer.h"

#include "pkg/panichandler/panichandler.h"

namespace rt {

TimerService::TimerService(Clock& clock) : clock_(clock) {
  clockSubscription_ = clock_.Subscribe([this] {
    { base::MutexLock lock(mu_); }
    cv_.NotifyAll();
  });
}

TimerService::~TimerService() {
  clock_.Unsubscribe(clockSubscription_);
  std::thread t;
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
    t = std::move(thread_);
  }
  cv_.NotifyAll();
  if (t.joinable()) t.join();
}

TimerService& TimerService::Default() {
  static TimerService* service = [] {
    auto* s = new TimerService(SystemClock());  // never destroyed
    s->exitWhenIdle_ = true;
    return s;
  }();
  return *service;
}

TimerService::TimerId TimerService::ScheduleAt(TimePoint when, Func cb) {
  TimerId id;
  bool wake;
  {
    base::MutexLock lock(mu_);
    id = nextId_++;
    // Only a deadline before the thread's next look changes its sleep. (Its
    // next look may be for a timer cancelled since: the queue emptied by
    // cancels does not cost a wake-up per new timer.)
    wake = when < wakeAt_;
    if (wake) wakeAt_ = when;
    queue_.emplace(Key{when, id}, std::move(cb));
    when_.emplace(id, when);
    if (!thread_.joinable() && !stopping_) {
      thread_ = std::thread([this] { Run(); });
    }
  }
  if (wake) cv_.NotifyAll();
  return id;
}

bool TimerService::Cancel(TimerId id) {
  Func dropped;  // destroyed outside the lock: its captures may do anything
  base::MutexLock lock(mu_);
  auto w = when_.find(id);
  if (w == when_.end()) return false;
  auto it = queue_.find(Key{w->second, id});
  dropped = std::move(it->second);
  queue_.erase(it);
  when_.erase(w);
  // The thread may still wake at the deadline it slept for; it then finds
  // the next one and sleeps again, which is cheaper than waking it now.
  return true;
}

size_t TimerService::Pending() const {
  base::MutexLock lock(mu_);
  return queue_.size();
}

void TimerService::Run() {
  base::MutexLock lock(mu_);
  while (!stopping_) {
    const TimePoint now = clock_.Now();
    if (queue_.empty()) {
      // Keeps a pending look: waking then is cheaper than being woken by
      // every new timer.
      if (wakeAt_ > now && wakeAt_ != TimePoint::max()) {
        cv_.WaitFor(mu_, wakeAt_ - now);
      } else {
        wakeAt_ = TimePoint::max();
        if (!exitWhenIdle_) {
          cv_.Wait(mu_);
        } else if (!cv_.WaitFor(mu_, kIdleExit, [this]() REQUIRES(mu_) { return stopping_ || !queue_.empty(); })) {
          // Nothing to wait for: the thread goes, and the next Schedule
          // (which sees it is not joinable) starts another. Only a service
          // that is never destroyed does this, so nothing can join it.
          thread_.detach();
          return;
        }
      }
      continue;
    }
    auto top = queue_.begin();
    const TimePoint when = top->first.first;
    if (when > now) {
      // A relative wait: a test clock does not follow the real one, and its
      // Advance() wakes us to look again.
      wakeAt_ = when;
      cv_.WaitFor(mu_, when - now);
      continue;
    }
    Func cb = std::move(top->second);
    when_.erase(top->first.second);
    queue_.erase(top);
    lock.Unlock();
    (void)panichandler::Guard("TimerService:callback", [&] { cb(); });
    cb = Func();  // release the captures before taking the lock again
    lock.Lock();
  }
}

}  // namespace rt
