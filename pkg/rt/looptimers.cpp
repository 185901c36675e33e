#include "pkg/rt/looptimers.h"

#include <algorithm>

#include "pkg/panichandler/panichandler.h"

namespace rt {
namespace {

constexpr uint32_t kGenMask = 0x7fffffff;  // keeps an id clear of the forwarded bit

}  // namespace

std::shared_ptr<LoopTimers> LoopTimers::Make(TimerService& fallback, std::function<void()> wake) {
  return std::make_shared<LoopTimers>(Key(), fallback, std::move(wake));
}

LoopTimers::LoopTimers(Key, TimerService& fallback, std::function<void()> wake)
    : fallback_(fallback), wake_(std::move(wake)) {
  // The wake-up is all the subscription holds, so it may outlive nothing.
  clockSubscription_ = fallback_.clock().Subscribe(wake_);
}

LoopTimers::~LoopTimers() {
  if (clockSubscription_ != 0) fallback_.clock().Unsubscribe(clockSubscription_);
  std::unordered_map<TimerId, TimerId> moved;
  {
    base::MutexLock lock(mu_);
    moved.swap(moved_);
  }
  // Nothing holds these any more: no context can cancel them.
  for (const auto& [id, fallbackId] : moved) fallback_.Cancel(fallbackId);
}

bool LoopTimers::before(uint32_t a, uint32_t b) const {
  const Slot& x = slots_[a];
  const Slot& y = slots_[b];
  return x.when < y.when || (x.when == y.when && x.seq < y.seq);
}

void LoopTimers::place(size_t pos, uint32_t slot) {
  heap_[pos] = slot;
  slots_[slot].heapPos = static_cast<uint32_t>(pos);
}

void LoopTimers::siftUp(size_t pos) {
  const uint32_t slot = heap_[pos];
  while (pos > 0) {
    const size_t parent = (pos - 1) / 2;
    if (!before(slot, heap_[parent])) break;
    place(pos, heap_[parent]);
    pos = parent;
  }
  place(pos, slot);
}

void LoopTimers::siftDown(size_t pos) {
  const uint32_t slot = heap_[pos];
  const size_t n = heap_.size();
  for (;;) {
    size_t child = 2 * pos + 1;
    if (child >= n) break;
    if (child + 1 < n && before(heap_[child + 1], heap_[child])) ++child;
    if (!before(heap_[child], slot)) break;
    place(pos, heap_[child]);
    pos = child;
  }
  place(pos, slot);
}

Func LoopTimers::removeSlot(uint32_t slot) {
  const size_t pos = slots_[slot].heapPos;
  const uint32_t last = heap_.back();
  heap_.pop_back();
  if (pos < heap_.size()) {
    place(pos, last);
    siftDown(pos);
    siftUp(slots_[last].heapPos);
  }
  Slot& s = slots_[slot];
  s.live = false;
  s.gen = (s.gen + 1) & kGenMask;
  freeSlots_.push_back(slot);
  return std::move(s.cb);
}

uint32_t LoopTimers::slotOf(TimerId id) const {
  const uint64_t index = (id & 0xffffffff) - 1;
  const uint32_t gen = static_cast<uint32_t>(id >> 32);
  if (index >= slots_.size() || !slots_[index].live || slots_[index].gen != gen) {
    return static_cast<uint32_t>(slots_.size());
  }
  return static_cast<uint32_t>(index);
}

Timers::TimerId LoopTimers::ScheduleAt(TimePoint when, Func cb) {
  TimerId id;
  bool wake;
  {
    base::MutexLock lock(mu_);
    if (detached_) {
      lock.Unlock();
      return fallback_.ScheduleAt(when, std::move(cb)) | kForwardedBit;
    }
    uint32_t slot;
    if (!freeSlots_.empty()) {
      slot = freeSlots_.back();
      freeSlots_.pop_back();
    } else {
      slot = static_cast<uint32_t>(slots_.size());
      slots_.emplace_back();
    }
    Slot& s = slots_[slot];
    s.when = when;
    s.seq = nextSeq_++;
    s.cb = std::move(cb);
    s.live = true;
    heap_.push_back(slot);
    siftUp(heap_.size() - 1);
    id = (static_cast<uint64_t>(s.gen) << 32) | (uint64_t{slot} + 1);
    // Only a deadline before the loop's next look changes its wait.
    wake = when < wakeAt_;
    if (wake) wakeAt_ = when;
  }
  if (wake && wake_) wake_();
  return id;
}

bool LoopTimers::Cancel(TimerId id) {
  if ((id & kForwardedBit) != 0) return fallback_.Cancel(id & ~kForwardedBit);
  Func dropped;  // destroyed outside the lock: its captures may do anything
  base::MutexLock lock(mu_);
  if (detached_) {
    auto it = moved_.find(id);
    if (it == moved_.end()) return false;
    const TimerId fallbackId = it->second;
    moved_.erase(it);
    lock.Unlock();
    return fallback_.Cancel(fallbackId);
  }
  const uint32_t slot = slotOf(id);
  if (slot == slots_.size()) return false;
  dropped = removeSlot(slot);
  // The loop may still look at the deadline it planned for; it then finds
  // the next one, which is cheaper than waking it now.
  return true;
}

TimePoint LoopTimers::RunDue() {
  for (;;) {
    Func cb;
    {
      base::MutexLock lock(mu_);
      const TimePoint now = clock().Now();
      if (heap_.empty() || slots_[heap_.front()].when > now) {
        if (!heap_.empty()) {
          wakeAt_ = slots_[heap_.front()].when;
        } else if (wakeAt_ <= now) {
          wakeAt_ = TimePoint::max();
        }
        // An empty heap keeps a look still ahead: waking then is cheaper
        // than being woken by every new deadline.
        return wakeAt_;
      }
      cb = removeSlot(heap_.front());
    }
    (void)panichandler::Guard("LoopTimers:callback", [&] { cb(); });
    cb = Func();  // the captures go before the lock is taken again
  }
}

void LoopTimers::Detach() {
  {
    base::MutexLock lock(mu_);
    if (detached_) return;
    detached_ = true;
    // In deadline order, so equal deadlines keep their order there.
    std::vector<uint32_t> order = heap_;
    std::sort(order.begin(), order.end(), [this](uint32_t a, uint32_t b) REQUIRES(mu_) { return before(a, b); });
    for (uint32_t slot : order) {
      Slot& s = slots_[slot];
      const TimerId id = (static_cast<uint64_t>(s.gen) << 32) | (uint64_t{slot} + 1);
      moved_.emplace(id, fallback_.ScheduleAt(s.when, std::move(s.cb)));
      s.live = false;
    }
    heap_.clear();
    freeSlots_.clear();
  }
  if (clockSubscription_ != 0) {
    fallback_.clock().Unsubscribe(clockSubscription_);
    clockSubscription_ = 0;
  }
}

size_t LoopTimers::Pending() const {
  base::MutexLock lock(mu_);
  return heap_.size();
}

}  // namespace rt
