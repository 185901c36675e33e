// LoopTimers: the deadlines of one event loop, in a heap that the loop runs
// itself between its waits. No thread of their own, and a lock of their own:
// loops never contend on one lock for every deadline of the process.
//
//   auto timers = rt::LoopTimers::Make(rt::TimerService::Default(), [wakeCh] { (void)wakeCh->TrySend(1); });
//   for (;;) {                         // the loop
//     rt::TimePoint next = timers->RunDue();
//     next == rt::TimePoint::max() ? sel.Wait() : sel.Wait(next - timers->clock().Now());
//     ...
//   }
//   timers->Detach();                  // the loop is ending; the service runs what is left
//
// Contract:
// - Schedule, ScheduleAt and Cancel are thread-safe and never wait for a
//   callback. RunDue runs the callbacks that are due, in deadline order
//   (equal deadlines in the order they were scheduled), on the calling
//   thread, one at a time, with no lock held; call it from one thread at a
//   time (the loop's). A callback may Schedule and Cancel, including its own
//   id; one that panics is logged under "LoopTimers:callback".
// - RunDue returns when the loop should run it next: the earliest deadline,
//   or a later look already promised (TimePoint::max(): not before it is
//   woken). wake is called, with no lock held, whenever a deadline earlier
//   than that look is scheduled, and when the clock moves other than by real
//   time (a test clock's Advance); it must be short and never block. A
//   deadline due no earlier than the promised look costs no wake-up, so a
//   loop that keeps scheduling later deadlines wakes once per earliest one.
// - Detach: the loop will run RunDue no more. The pending timers move to the
//   fallback service, keeping their ids, and timers scheduled later go to it
//   directly; wake is never called again.
// - Deadlines are measured on the fallback's clock. The fallback must outlive
//   these timers; a context holding a timer here keeps them alive (Retain).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "pkg/base/mutex.h"
#include "pkg/rt/timer.h"

namespace rt {

class LoopTimers final : public Timers, public std::enable_shared_from_this<LoopTimers> {
 public:
  struct Key {
    explicit Key() = default;
  };
  static std::shared_ptr<LoopTimers> Make(TimerService& fallback, std::function<void()> wake);
  LoopTimers(Key, TimerService& fallback, std::function<void()> wake);
  ~LoopTimers() override;
  LoopTimers(const LoopTimers&) = delete;
  LoopTimers& operator=(const LoopTimers&) = delete;

  Clock& clock() const override { return fallback_.clock(); }
  TimerId ScheduleAt(TimePoint when, Func cb) override EXCLUDES(mu_);
  bool Cancel(TimerId id) override EXCLUDES(mu_);
  std::shared_ptr<void> Retain() override { return shared_from_this(); }

  TimePoint RunDue() EXCLUDES(mu_);
  void Detach() EXCLUDES(mu_);

  // Timers scheduled here and neither run, cancelled nor moved by Detach.
  size_t Pending() const EXCLUDES(mu_);

 private:
  // A timer's place: slots are reused, and an id names a slot and the
  // generation of its use, so an old id never cancels a new timer.
  struct Slot {
    TimePoint when;
    uint64_t seq = 0;  // orders equal deadlines
    Func cb;
    uint32_t heapPos = 0;
    uint32_t gen = 0;
    bool live = false;
  };
  static constexpr uint64_t kForwardedBit = uint64_t{1} << 63;  // an id of the fallback's

  bool before(uint32_t a, uint32_t b) const REQUIRES(mu_);
  void place(size_t pos, uint32_t slot) REQUIRES(mu_);
  void siftUp(size_t pos) REQUIRES(mu_);
  void siftDown(size_t pos) REQUIRES(mu_);
  // Takes the slot's timer out of the heap and frees the slot; returns its callback.
  Func removeSlot(uint32_t slot) REQUIRES(mu_);
  uint32_t slotOf(TimerId id) const REQUIRES(mu_);  // slots_.size() when the id names no live timer

  TimerService& fallback_;
  const std::function<void()> wake_;
  uint64_t clockSubscription_ = 0;
  mutable base::Mutex mu_;  // a leaf: no callback runs under it
  std::vector<Slot> slots_ GUARDED_BY(mu_);
  std::vector<uint32_t> freeSlots_ GUARDED_BY(mu_);
  std::vector<uint32_t> heap_ GUARDED_BY(mu_);  // slot numbers, earliest deadline first
  uint64_t nextSeq_ GUARDED_BY(mu_) = 1;
  // When the loop looks next of its own accord (max: not before it is woken).
  TimePoint wakeAt_ GUARDED_BY(mu_) = TimePoint::max();
  bool detached_ GUARDED_BY(mu_) = false;
  // After Detach: the fallback's id of each timer moved there.
  std::unordered_map<TimerId, TimerId> moved_ GUARDED_BY(mu_);
};

}  // namespace rt
