// QuickReorderQueue<T>: puts items that may arrive out of order back into
// their sending order, without waiting long for one that is missing.
//
//   auto q = utilds::MakeQuickReorderQueue<Input>(1000, std::chrono::milliseconds(100));
//   if (auto r = q->QueueItem(sessionId, seqNum, item); !r) return r.error();  // from any task
//   while (auto it = q->C()->Recv()) Apply(*it);                              // one consumer
//
// Contract:
// - Each item carries a session id and a sequence number within it. A new
//   non-empty session id becomes the current session (the items held for the
//   previous one are delivered first, in order) and the next expected number
//   is 1. Items of the current session leave in number order; one that comes
//   ahead of a missing predecessor is held for at most the time-out, after
//   which the gap is given up. Items without an order (empty session id or
//   number 0), late items, duplicates and items of older sessions are
//   delivered at once. Nothing is ever dropped while the queue is open.
// - Sessions rank by the wall-clock millisecond they were first seen (an
//   empty or unknown id ranks first), then by number.
// - A time-out pass delivers every held item up to the last one that has
//   waited the whole time-out and gives up the gaps before those of the
//   current session; a held item that thereby becomes next in order waits for
//   a later pass (or a new session), not for nothing.
// - Capacity bounds held plus delivered-but-unread items: QueueItem fails
//   with "queue is full, cannot accept new items, cap: %d" instead of
//   waiting, so a delivery into C() never waits. With a byte bound
//   (SetByteBound) it fails the same way while the bytes waiting, held plus
//   delivered and not yet released by the consumer (Release, once it is done
//   with an item), exceed the bound; an item is always taken while they do
//   not, so one of any size gets into an empty queue. After Close, QueueItem fails
//   with "ReorderQueue is closed, cannot queue new item"; held items are never
//   delivered and C() ends after the items already in it.
// - Time comes from a ReorderTimer seam (ages on its monotonic clock, session
//   ranks on its wall clock), so tests drive time-outs without sleeping.
// - Thread-safe. The queue's lock is never held together with another lock
//   of the caller's; time-out passes run on the timer's thread under it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/mutex.h"
#include "pkg/base/result.h"
#include "pkg/rt/chan.h"
#include "pkg/rt/clock.h"
#include "pkg/rt/func.h"
#include "pkg/rt/timer.h"

namespace utilds {

// Where the queue reads time and arms its one-shot timer. Schedule runs cb
// once, on a thread of the timer's, after `after`; Cancel returns true when
// the callback will never run. Implementations are thread-safe.
class ReorderTimer {
 public:
  virtual ~ReorderTimer() = default;
  virtual rt::Clock& clock() = 0;
  virtual uint64_t Schedule(rt::Duration after, rt::Func cb) = 0;
  virtual bool Cancel(uint64_t id) = 0;
};

// The process's clock and timer service.
class SystemReorderTimer final : public ReorderTimer {
 public:
  explicit SystemReorderTimer(rt::TimerService& timers = rt::TimerService::Default()) : timers_(timers) {}
  rt::Clock& clock() override { return timers_.clock(); }
  uint64_t Schedule(rt::Duration after, rt::Func cb) override { return timers_.Schedule(after, std::move(cb)); }
  bool Cancel(uint64_t id) override { return timers_.Cancel(id); }

 private:
  rt::TimerService& timers_;
};

template <typename T>
class QuickReorderQueue {
 public:
  QuickReorderQueue(int capacity, rt::Duration timeout, std::shared_ptr<ReorderTimer> timer)
      : s_(std::make_shared<State>()) {
    s_->capacity = std::max(capacity, 1);
    s_->timeout = timeout;
    s_->timerSeam = std::move(timer);
    s_->outCh = rt::MakeChan<T>(static_cast<size_t>(s_->capacity));
  }
  QuickReorderQueue(const QuickReorderQueue&) = delete;
  QuickReorderQueue& operator=(const QuickReorderQueue&) = delete;
  ~QuickReorderQueue() { Close(); }

  base::Result<> QueueItem(const std::string& sessionId, int64_t seqNum, T item) EXCLUDES(s_->lock) {
    State& s = *s_;
    base::MutexLock lock(s.lock);
    if (s.closed) return base::Error("ReorderQueue is closed, cannot queue new item");
    if (static_cast<int64_t>(s.buffer.size() + s.outCh->Len()) >= s.capacity ||
        (s.sizeOf && s.bytes > s.maxBytes)) {
      return base::Errorf("queue is full, cannot accept new items, cap: {}", s.capacity);
    }
    if (s.sizeOf) s.bytes += s.sizeOf(item);
    ensureSessionTs_withLock(s, sessionId);
    const int cmp = cmpSessionSeq_withLock(s, sessionId, seqNum, s.currentSessionId, s.nextSeqNum);
    if (cmp < 0 || seqNum == 0 || sessionId.empty()) {
      deliver_withLock(s, std::move(item));
      return base::Ok();
    }
    if (cmp == 0) {
      deliver_withLock(s, std::move(item));
      ++s.nextSeqNum;
      processBuffer_withLock(s);
      return base::Ok();
    }
    s.buffer.push_back(QueuedItem{sessionId, seqNum, std::move(item), s.timerSeam->clock().Now()});
    ensureTimer_withLock(s, s.timeout);
    return base::Ok();
  }

  // The delivered items, in delivery order; read by one consumer.
  const rt::ChanPtr<T>& C() const { return s_->outCh; }

  // Counts sizeOf(item) bytes for every item from now on (see the contract).
  // Set before the queue is shared.
  void SetByteBound(int64_t maxBytes, std::function<int64_t(const T&)> sizeOf) {
    s_->maxBytes = maxBytes;
    s_->sizeOf = std::move(sizeOf);
  }
  // The consumer is done with an item it took from C(): its bytes no longer
  // wait.
  void Release(const T& item) EXCLUDES(s_->lock) {
    if (!s_->sizeOf) return;
    const int64_t n = s_->sizeOf(item);
    base::MutexLock lock(s_->lock);
    s_->bytes = std::max<int64_t>(0, s_->bytes - n);
  }
  // The bytes waiting now (with a byte bound).
  int64_t BytesWaiting() EXCLUDES(s_->lock) {
    base::MutexLock lock(s_->lock);
    return s_->bytes;
  }

  // Sets the number expected next; held items are not looked at again.
  void SetNextSeqNum(int64_t n) EXCLUDES(s_->lock) {
    base::MutexLock lock(s_->lock);
    s_->nextSeqNum = n;
  }

  void Close() EXCLUDES(s_->lock) {
    base::MutexLock lock(s_->lock);
    if (s_->closed) return;
    s_->closed = true;
    stopTimer_withLock(*s_);
    s_->outCh->Close();
  }

 private:
  struct QueuedItem {
    std::string sessionId;
    int64_t seqNum = 0;
    T data;
    rt::TimePoint timestamp;
  };

  struct State : std::enable_shared_from_this<State> {
    base::Mutex lock;
    std::map<std::string, int64_t> sessionOrder GUARDED_BY(lock);  // first-seen wall time in ms
    std::string currentSessionId GUARDED_BY(lock);
    int64_t nextSeqNum GUARDED_BY(lock) = 1;
    std::vector<QueuedItem> buffer GUARDED_BY(lock);
    std::optional<uint64_t> timer GUARDED_BY(lock);
    bool closed GUARDED_BY(lock) = false;
    int64_t bytes GUARDED_BY(lock) = 0;  // held, delivered and not yet released
    // Set before the queue is shared, constant afterwards.
    rt::ChanPtr<T> outCh;
    rt::Duration timeout{};
    std::shared_ptr<ReorderTimer> timerSeam;
    int64_t capacity = 1;
    int64_t maxBytes = 0;
    std::function<int64_t(const T&)> sizeOf;  // empty: no byte bound
  };

  static int64_t sessionTs_withLock(const State& s, const std::string& sessionId) REQUIRES(s.lock) {
    if (sessionId.empty()) return 0;
    auto it = s.sessionOrder.find(sessionId);
    return it == s.sessionOrder.end() ? 0 : it->second;
  }

  static int cmpSessionSeq_withLock(const State& s, const std::string& s1, int64_t seq1, const std::string& s2,
                                    int64_t seq2) REQUIRES(s.lock) {
    const int64_t t1 = sessionTs_withLock(s, s1);
    const int64_t t2 = sessionTs_withLock(s, s2);
    if (t1 != t2) return t1 < t2 ? -1 : 1;
    if (seq1 != seq2) return seq1 < seq2 ? -1 : 1;
    return 0;
  }

  static void ensureSessionTs_withLock(State& s, const std::string& sessionId) REQUIRES(s.lock) {
    if (sessionId.empty() || s.sessionOrder.count(sessionId) != 0) return;
    const auto wall = s.timerSeam->clock().WallNow();
    s.sessionOrder[sessionId] =
        std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
    flushBuffer_withLock(s);
    s.currentSessionId = sessionId;
    s.nextSeqNum = 1;
  }

  // Never fails: the capacity check keeps room for every held item.
  static void deliver_withLock(State& s, T&& item) REQUIRES(s.lock) { (void)s.outCh->TrySend(std::move(item)); }

  static void sortBuffer_withLock(State& s) REQUIRES(s.lock) {
    std::sort(s.buffer.begin(), s.buffer.end(), [&s](const QueuedItem& a, const QueuedItem& b) REQUIRES(s.lock) {
      return cmpSessionSeq_withLock(s, a.sessionId, a.seqNum, b.sessionId, b.seqNum) < 0;
    });
  }

  static void processBuffer_withLock(State& s) REQUIRES(s.lock) {
    if (s.buffer.empty()) return;
    sortBuffer_withLock(s);
    size_t n = 0;
    while (n < s.buffer.size() && s.buffer[n].sessionId == s.currentSessionId &&
           s.buffer[n].seqNum == s.nextSeqNum) {
      deliver_withLock(s, std::move(s.buffer[n].data));
      ++s.nextSeqNum;
      ++n;
    }
    s.buffer.erase(s.buffer.begin(), s.buffer.begin() + static_cast<std::ptrdiff_t>(n));
  }

  static void flushBuffer_withLock(State& s) REQUIRES(s.lock) {
    if (s.buffer.empty()) return;
    sortBuffer_withLock(s);
    for (QueuedItem& it : s.buffer) deliver_withLock(s, std::move(it.data));
    s.buffer.clear();
    stopTimer_withLock(s);
  }

  static void stopTimer_withLock(State& s) REQUIRES(s.lock) {
    if (!s.timer) return;
    s.timerSeam->Cancel(*s.timer);
    s.timer.reset();
  }

  static void ensureTimer_withLock(State& s, rt::Duration after) REQUIRES(s.lock) {
    if (s.timer) return;
    armTimer_withLock(s, after);
  }

  static void armTimer_withLock(State& s, rt::Duration after) REQUIRES(s.lock) {
    // The callback names its own id: a pass whose timer was stopped after it
    // had started must not forget the timer armed since.
    auto id = std::make_shared<uint64_t>(0);
    std::weak_ptr<State> weak = s.weak_from_this();
    *id = s.timerSeam->Schedule(after, [weak, id] {
      if (auto st = weak.lock()) onTimeout(st, id);
    });
    s.timer = *id;
  }

  // id is read under the lock: it is written, under the lock, after Schedule returns.
  static void onTimeout(const std::shared_ptr<State>& sp, const std::shared_ptr<uint64_t>& id) {
    State& s = *sp;
    base::MutexLock lock(s.lock);
    if (s.closed || !s.timer || *s.timer != *id) return;
    s.timer.reset();
    if (s.buffer.empty()) return;
    const rt::TimePoint now = s.timerSeam->clock().Now();
    sortBuffer_withLock(s);
    std::optional<size_t> last;
    for (size_t i = 0; i < s.buffer.size(); ++i) {
      if (now - s.buffer[i].timestamp >= s.timeout) last = i;
    }
    if (last) {
      for (size_t i = 0; i <= *last; ++i) {
        QueuedItem& it = s.buffer[i];
        if (it.sessionId == s.currentSessionId && it.seqNum >= s.nextSeqNum) s.nextSeqNum = it.seqNum + 1;
        deliver_withLock(s, std::move(it.data));
      }
      s.buffer.erase(s.buffer.begin(), s.buffer.begin() + static_cast<std::ptrdiff_t>(*last + 1));
    }
    if (s.buffer.empty()) return;
    rt::TimePoint oldest = s.buffer.front().timestamp;
    for (const QueuedItem& it : s.buffer) oldest = std::min(oldest, it.timestamp);
    rt::Duration wait = s.timeout - (now - oldest);
    armTimer_withLock(s, std::max(wait, rt::Duration::zero()));
  }

  std::shared_ptr<State> s_;
};

template <typename T>
std::unique_ptr<QuickReorderQueue<T>> MakeQuickReorderQueue(int capacity, rt::Duration timeout) {
  return std::make_unique<QuickReorderQueue<T>>(capacity, timeout, std::make_shared<SystemReorderTimer>());
}

template <typename T>
std::unique_ptr<QuickReorderQueue<T>> MakeQuickReorderQueueWithTimer(int capacity, rt::Duration timeout,
                                                                     std::shared_ptr<ReorderTimer> timer) {
  return std::make_unique<QuickReorderQueue<T>>(capacity, timeout, std::move(timer));
}

}  // namespace utilds
