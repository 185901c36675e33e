// WorkQueue<T>: a FIFO of work items served by one worker task.
//
//   auto q = utilds::NewWorkQueue<Item>("streamclient:send", [](Item&& it) { Send(it); });
//   q->Enqueue(item);        // false once the queue is closed
//   q->EnqueueOrMerge(item, [](Item& tail, Item& it) { return tail.Absorb(it); });
//   q->Close(false);         // the worker finishes what is queued, then ends
//   q->Wait();
//
// Contract:
// - The worker task starts with the first Enqueue and handles the items one at
//   a time, in the order they were queued, calling the work function without
//   holding the queue's lock. It ends once the queue is closed and empty.
// - A panic inside the work function is logged under the queue's name
//   ("[panic] in <name>: ...") and ends only that item; the worker goes on
//   with the next one.
// - Close(clear) marks the queue closed (later Enqueues return false); with
//   clear, the items still queued are dropped. Close never waits. Wait blocks
//   until the worker has ended, and returns at once when it never started.
// - Destroying the queue closes it, dropping what is still queued, and waits
//   for the worker to finish its current item, unless the destruction runs on
//   the worker itself (the work function dropped the queue's owner): then it
//   does not wait, and the worker ends after that item.
// - A queue made with a Bound counts its items and their cost (cost(item),
//   taken when the item is queued or merged). EnqueueWait then waits while the
//   queue holds bound.maxItems items or bound.maxCost cost or more, and is not
//   empty (one item of any cost always fits into an empty queue); waiting
//   producers are let in in the order they came, so a producer's items keep
//   its order. TryEnqueueWait is the same for a producer that cannot wait:
//   it refuses where EnqueueWait would wait. Close wakes them, and they return false. Enqueue and
//   EnqueueOrMerge never wait: their items count, but are let in past the
//   bound. The worker must never call EnqueueWait on its own queue. Without a
//   Bound the queue has none: its producers bound what they put in.
// - Thread-safe. The queue's lock is a leaf: held only to change the queue,
//   never while the work function runs or a task starts.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "pkg/base/mutex.h"
#include "pkg/rt/clock.h"
#include "pkg/rt/task.h"

namespace utilds {

namespace internal {
// Runs fn under the panic guard named name; a panic is logged and swallowed.
void RunGuarded(std::string_view name, const std::function<void()>& fn);
}  // namespace internal

template <typename T>
class WorkQueue {
 public:
  using WorkFn = std::function<void(T&&)>;

  struct Bound {
    size_t maxItems = 0;
    size_t maxCost = 0;
    std::function<size_t(const T&)> cost;
  };

  // name: the worker task's name, also the name its panics are logged under.
  WorkQueue(std::string name, WorkFn workFn) : s_(std::make_shared<State>()) {
    s_->name = std::move(name);
    s_->workFn = std::move(workFn);
  }
  WorkQueue(std::string name, WorkFn workFn, Bound bound) : WorkQueue(std::move(name), std::move(workFn)) {
    s_->bound = std::move(bound);
    s_->bounded = true;
  }
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  ~WorkQueue() {
    Close(true);
    bool onWorker;
    {
      base::MutexLock lock(s_->lock);
      onWorker = s_->workerRunning && s_->workerThread == std::this_thread::get_id();
    }
    if (!onWorker) Wait();
  }

  // Queues item; false (item dropped) when the queue is closed.
  bool Enqueue(T item) {
    return EnqueueOrMerge(std::move(item), [](T&, T&) { return false; });
  }

  // Like Enqueue, but first offers item to the last queued item, one the
  // worker has not taken yet: merge(tail, item) may fold item into tail and
  // return true, and item then takes no place of its own. This is how a
  // producer batches items that pile up while the worker is busy. merge runs
  // under the queue's lock: it must be quick and must not call out.
  template <typename MergeFn>
  bool EnqueueOrMerge(T item, MergeFn&& merge) {
    // Once the lock is released the worker may take the item and drop the
    // queue's owner, so nothing of *this is touched afterwards; this share
    // keeps the state alive for the wake-up.
    std::shared_ptr<State> s = s_;
    bool start = false;
    bool wake = false;
    {
      base::MutexLock lock(s->lock);
      if (s->closed) return false;
      if (!s->started) {
        s->started = true;
        s->wg.Add(1);
        start = true;
      }
      // The tail of a non-empty queue is still due: the worker has been woken
      // for it already.
      if (!s->queue.empty()) {
        Entry& tail = s->queue.back();
        if (merge(tail.item, item)) {
          s->recost_withLock(tail);
          return true;
        }
      }
      s->push_withLock(std::move(item));
      wake = s->workerWaiting;
    }
    // Outside the lock, so the worker does not wake only to wait for it.
    if (wake) s->cond.NotifyOne();
    if (start) rt::Go(s->name, [s] { RunWorker(*s); });
    return true;
  }

  // Queues item once the bound lets it in (see above); false (item dropped)
  // when the queue is or gets closed first.
  bool EnqueueWait(T item) {
    std::shared_ptr<State> s = s_;
    admitted a;
    {
      base::MutexLock lock(s->lock);
      if (s->closed) return false;
      const uint64_t ticket = s->nextTicket++;
      while (!s->closed && (ticket != s->admitted || s->full_withLock())) {
        ++s->producersWaiting;
        s->space.Wait(s->lock);
        --s->producersWaiting;
      }
      if (s->closed) return false;
      a = admit_withLock(*s, std::move(item));
    }
    // The next producer in line may fit too.
    s->space.NotifyAll();
    a.Deliver(s);
    return true;
  }

  // EnqueueWait for a producer that must not wait: true once item is taken
  // (queued, or dropped on a closed queue); false, item left untouched,
  // when the bound or a producer waiting before it would keep it waiting.
  bool TryEnqueueWait(T& item) {
    std::shared_ptr<State> s = s_;
    admitted a;
    {
      base::MutexLock lock(s->lock);
      if (s->closed) return true;
      if (s->nextTicket != s->admitted || s->full_withLock()) return false;
      ++s->nextTicket;
      a = admit_withLock(*s, std::move(item));
    }
    a.Deliver(s);
    return true;
  }

  void Close(bool clear) {
    std::deque<Entry> dropped;  // destroyed outside the lock
    {
      base::MutexLock lock(s_->lock);
      s_->closed = true;
      if (clear) {
        dropped.swap(s_->queue);
        s_->cost = 0;
      }
    }
    s_->cond.NotifyAll();
    s_->space.NotifyAll();
  }

  // Diagnostics: the items queued, their cost, and the producers waiting in
  // EnqueueWait.
  struct Stats {
    size_t items = 0;
    size_t cost = 0;
    size_t producersWaiting = 0;
  };
  Stats GetStats() {
    base::MutexLock lock(s_->lock);
    return Stats{s_->queue.size(), s_->cost, s_->producersWaiting};
  }

  void Wait() { s_->wg.Wait(); }

  // Wait with a (real-time) limit: true when the worker has ended or never
  // started.
  bool WaitFor(rt::Duration timeout) { return s_->wg.WaitFor(timeout); }

 private:
  struct Entry {
    T item;
    size_t cost = 0;
  };
  struct State {
    base::Mutex lock;
    base::CondVar cond;
    base::CondVar space;  // producers waiting in EnqueueWait
    std::deque<Entry> queue GUARDED_BY(lock);
    bool bounded = false;  // set before the queue is shared
    Bound bound;
    size_t cost GUARDED_BY(lock) = 0;
    uint64_t nextTicket GUARDED_BY(lock) = 0;
    uint64_t admitted GUARDED_BY(lock) = 0;
    size_t producersWaiting GUARDED_BY(lock) = 0;
    bool closed GUARDED_BY(lock) = false;
    bool started GUARDED_BY(lock) = false;
    rt::WaitGroup wg;
    WorkFn workFn;
    std::string name;
    bool workerRunning GUARDED_BY(lock) = false;
    bool workerWaiting GUARDED_BY(lock) = false;  // the worker sleeps on cond
    std::thread::id workerThread GUARDED_BY(lock);

    size_t costOf(const T& item) const { return bounded && bound.cost ? bound.cost(item) : 0; }
    void push_withLock(T&& item) REQUIRES(lock) {
      const size_t c = costOf(item);
      cost += c;
      queue.push_back(Entry{std::move(item), c});
    }
    void recost_withLock(Entry& e) REQUIRES(lock) {
      const size_t c = costOf(e.item);
      cost = cost - e.cost + c;
      e.cost = c;
    }
    bool full_withLock() const REQUIRES(lock) {
      if (!bounded || queue.empty()) return false;
      return queue.size() >= bound.maxItems || cost >= bound.maxCost;
    }
  };

  // What a producer let in by the bound owes the worker once it has let go
  // of the lock: a start or a wake-up.
  struct admitted {
    bool start = false;
    bool wake = false;
    void Deliver(const std::shared_ptr<State>& s) {
      if (wake) s->cond.NotifyOne();
      if (start) rt::Go(s->name, [s] { RunWorker(*s); });
    }
  };
  static admitted admit_withLock(State& s, T&& item) REQUIRES(s.lock) {
    admitted a;
    ++s.admitted;
    if (!s.started) {
      s.started = true;
      s.wg.Add(1);
      a.start = true;
    }
    s.push_withLock(std::move(item));
    a.wake = s.workerWaiting;
    return a;
  }

  // The worker owns a share of the state, so the queue may go away under it.
  static void RunWorker(State& s) {
    {
      base::MutexLock lock(s.lock);
      s.workerRunning = true;
      s.workerThread = std::this_thread::get_id();
    }
    for (;;) {
      base::MutexLock lock(s.lock);
      while (s.queue.empty() && !s.closed) {
        s.workerWaiting = true;
        s.cond.Wait(s.lock);
        s.workerWaiting = false;
      }
      if (s.queue.empty()) {
        s.workerRunning = false;
        break;
      }
      T item = std::move(s.queue.front().item);
      s.cost -= s.queue.front().cost;
      s.queue.pop_front();
      const bool roomForProducers = s.producersWaiting > 0 && !s.full_withLock();
      lock.Unlock();
      if (roomForProducers) s.space.NotifyAll();
      internal::RunGuarded(s.name, [&] { s.workFn(std::move(item)); });
    }
    s.wg.Done();
  }

  std::shared_ptr<State> s_;
};

template <typename T>
std::unique_ptr<WorkQueue<T>> NewWorkQueue(std::string name, typename WorkQueue<T>::WorkFn workFn) {
  return std::make_unique<WorkQueue<T>>(std::move(name), std::move(workFn));
}

}  // namespace utilds
