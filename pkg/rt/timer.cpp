#include "pkg/rt/timer.h"

#include <algorithm>

#include "pkg/panichandler/panichandler.h"

namespace rt {
namespace {

// std::*_heap keep the "largest" on top; the earliest deadline must be there.
struct Later {
  template <typename E>
  bool operator()(const E& a, const E& b) const {
    if (a.when != b.when) return a.when > b.when;
    return a.id > b.id;
  }
};

// Cancelled timers leave their heap record behind until it comes due; past
// this many stale records (and more stale than live) the heap is rebuilt.
constexpr size_t kCompactThreshold = 1024;

}  // namespace

TimerService::TimerService(Clock& clock) : clock_(clock) {
  clock_subscription_ = clock_.Subscribe([this] {
    { std::lock_guard<std::mutex> lock(mu_); }
    cv_.notify_all();
  });
}

TimerService::~TimerService() {
  clock_.Unsubscribe(clock_subscription_);
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    t = std::move(thread_);
  }
  cv_.notify_all();
  if (t.joinable()) t.join();
}

TimerService& TimerService::Default() {
  static TimerService* service = new TimerService(SystemClock());  // never destroyed
  return *service;
}

TimerService::TimerId TimerService::Schedule(Duration after, Func cb) {
  return ScheduleAt(clock_.Now() + after, std::move(cb));
}

TimerService::TimerId TimerService::ScheduleAt(TimePoint when, Func cb) {
  TimerId id;
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = next_id_++;
    live_.emplace(id, std::move(cb));
    wake = heap_.empty() || when < heap_.front().when;
    heap_.push_back(HeapEntry{when, id});
    std::push_heap(heap_.begin(), heap_.end(), Later());
    if (!thread_.joinable() && !stopping_) {
      thread_ = std::thread([this] { Run(); });
    }
  }
  if (wake) cv_.notify_all();
  return id;
}

bool TimerService::Cancel(TimerId id) {
  Func dropped;  // destroyed outside the lock: its captures may do anything
  std::lock_guard<std::mutex> lock(mu_);
  auto it = live_.find(id);
  if (it == live_.end()) return false;
  dropped = std::move(it->second);
  live_.erase(it);
  if (heap_.size() > kCompactThreshold && heap_.size() > 2 * live_.size()) Compact_withLock();
  return true;
}

size_t TimerService::Pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return live_.size();
}

void TimerService::Compact_withLock() {
  std::erase_if(heap_, [this](const HeapEntry& e) { return live_.find(e.id) == live_.end(); });
  std::make_heap(heap_.begin(), heap_.end(), Later());
}

void TimerService::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (heap_.empty()) {
      cv_.wait(lock);
      continue;
    }
    HeapEntry top = heap_.front();
    if (live_.find(top.id) == live_.end()) {  // cancelled
      std::pop_heap(heap_.begin(), heap_.end(), Later());
      heap_.pop_back();
      continue;
    }
    TimePoint now = clock_.Now();
    if (top.when > now) {
      // A relative wait: a test clock does not follow the real one, and its
      // Advance() wakes us to look again.
      cv_.wait_for(lock, top.when - now);
      continue;
    }
    std::pop_heap(heap_.begin(), heap_.end(), Later());
    heap_.pop_back();
    auto it = live_.find(top.id);
    Func cb = std::move(it->second);
    live_.erase(it);
    lock.unlock();
    (void)panichandler::Guard("TimerService:callback", [&] { cb(); });
    cb = Func();  // release the captures before taking the lock again
    lock.lock();
  }
}

}  // namespace rt
