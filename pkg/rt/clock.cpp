/*
 * Supplies two clocks: one reads the standard steady and system clocks, the other holds a pair of
 * stored times that only Advance moves. Advance updates both under the mutex, then calls the
 * subscribers so that they can read the new time.
 */
#include "pkg/rt/clock.h"

#include <vector>

namespace rt {
namespace {

class RealClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

Clock& SystemClock() {
  static RealClock* clock = new RealClock();  // never destroyed: used during exit
  return *clock;
}

ManualClock::ManualClock() : ManualClock(std::chrono::system_clock::now()) {}

ManualClock::ManualClock(WallTime wallStart) : now_(std::chrono::steady_clock::now()), wallNow_(wallStart) {}

TimePoint ManualClock::Now() const {
  base::MutexLock lock(mu_);
  return now_;
}

WallTime ManualClock::WallNow() const {
  base::MutexLock lock(mu_);
  return wallNow_;
}

uint64_t ManualClock::Subscribe(std::function<void()> fn) {
  base::MutexLock lock(mu_);
  uint64_t id = nextId_++;
  subscribers_.emplace(id, std::move(fn));
  return id;
}

void ManualClock::Unsubscribe(uint64_t id) {
  base::MutexLock lock(mu_);
  subscribers_.erase(id);
}

void ManualClock::Advance(Duration d) {
  // Copies, so that fn can call Now() or Unsubscribe() without blocking on mu_ or breaking the
  // loop over subscribers_.
  std::vector<std::function<void()>> toCall;
  {
    base::MutexLock lock(mu_);
    if (d > Duration::zero()) {
      now_ += d;
      wallNow_ += std::chrono::duration_cast<WallTime::duration>(d);
    }
    for (auto& [id, fn] : subscribers_) toCall.push_back(fn);
  }
  for (auto& fn : toCall) fn();
}

}  // namespace rt
