// Chan<T>: a bounded, closable FIFO channel between tasks, and Selector, a
// wait on several channels at once.
//
//   rt::ChanPtr<std::string> ch = rt::MakeChan<std::string>(32);
//   ch->TrySend(msg);                           // never blocks: false when full or closed
//   ch->Send(std::move(msg), ctx);              // kOk, kClosed or kCanceled
//   while (auto v = ch->Recv()) Use(*v);        // ends once closed and drained
//   ch->Close();
//
//   rt::Selector sel;
//   sel.OnRecv(inputCh, [&](std::optional<RpcInputChType> m) { ... });  // nullopt: closed
//   sel.OnRecv(doneCh, [&](std::optional<std::string> id) { ... });
//   for (;;) sel.Wait();
//
// Contract:
// - A channel is shared through ChanPtr (std::shared_ptr) and made only by
//   MakeChan. Capacity is at least 1 (0 is a programming error and panics);
//   where an unbuffered channel would rendezvous, use capacity 1.
// - Elements leave in the order they entered. Move-only T works.
// - Send* hands over the value only when the result is kOk (TrySend: true);
//   otherwise an rvalue argument is left untouched, so the caller still owns
//   it (a router keeps it in a backlog).
// - Close() is idempotent and wakes every waiter. After it, sends return
//   kClosed (never panic) and receivers first drain what is buffered, then
//   get kClosed (Recv(): nullopt).
// - An operation that can complete at once does so, even when its context is
//   already done or its time-out is zero. Time-outs given as a Duration are
//   real (steady) time; a Context bound follows the context's own clock, which
//   is how tests drive time-outs.
// - Thread-safe: any number of senders and receivers. The channel's lock is a
//   leaf; nothing blocks or calls out while holding it.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/base/mutex.h"
#include "pkg/base/result.h"
#include "pkg/base/scopeexit.h"
#include "pkg/rt/clock.h"
#include "pkg/rt/context.h"

namespace rt {

enum class ChanStatus {
  kOk,          // sent / received a value (Select: a case ran)
  kClosed,      // the channel is closed (receive: and drained)
  kWouldBlock,  // Try*: full (send) or empty (receive)
  kTimedOut,    // the time-out passed first
  kCanceled,    // the context ended first
};
std::string_view ChanStatusName(ChanStatus s);

template <typename T>
struct RecvResult {
  ChanStatus status = ChanStatus::kWouldBlock;
  std::optional<T> value;  // set exactly when status == kOk

  bool ok() const { return status == ChanStatus::kOk; }
  explicit operator bool() const { return ok(); }
  T& operator*() { return *value; }
  const T& operator*() const { return *value; }
  T* operator->() { return &*value; }
  const T* operator->() const { return &*value; }
};

template <typename T>
class Chan;
template <typename T>
using ChanPtr = std::shared_ptr<Chan<T>>;

template <typename T>
ChanPtr<T> MakeChan(size_t capacity);

namespace internal {

// One blocked Selector: the channels it waits on fire it.
struct SelectWaiter {
  base::Mutex mu;
  base::CondVar cv;
  bool fired GUARDED_BY(mu) = false;
  void Fire() EXCLUDES(mu);
  void Reset() EXCLUDES(mu);
};

class ChanBase {
 public:
  virtual ~ChanBase() = default;
  // True when a receive would not block now: data or closed.
  bool RecvReady() const EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return RecvReady_withLock();
  }
  // False (and not added) when a receive would not block now: data or closed.
  bool AddSelectWaiter(const std::shared_ptr<SelectWaiter>& w) EXCLUDES(mu_);
  void RemoveSelectWaiter(const std::shared_ptr<SelectWaiter>& w) EXCLUDES(mu_);

 protected:
  virtual bool RecvReady_withLock() const REQUIRES(mu_) = 0;
  void FireSelectWaiters_withLock() REQUIRES(mu_);

  // The wake-ups a completed operation owes, collected under the channel's
  // lock and delivered after it is released, so a woken thread does not
  // block at once on the lock its waker still holds.
  struct Wakeups {
    base::CondVar* one[2] = {nullptr, nullptr};
    base::CondVar* all[2] = {nullptr, nullptr};
    std::shared_ptr<SelectWaiter> selectors[2];
    void Deliver();
  };
  // Notes the select waiters to fire; fires them at once (under the lock)
  // only when there are more than Wakeups holds.
  void CollectSelectWaiters_withLock(Wakeups& w) REQUIRES(mu_);
  static TimePoint SteadyNow() { return std::chrono::steady_clock::now(); }

  mutable base::Mutex mu_;
  std::vector<std::shared_ptr<SelectWaiter>> selectWaiters_ GUARDED_BY(mu_);
};

}  // namespace internal

template <typename T>
class Chan final : public internal::ChanBase, public std::enable_shared_from_this<Chan<T>> {
  struct Key {
    explicit Key() = default;
  };

 public:
  Chan(Key, size_t capacity) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  bool TrySend(const T& v) { return SendImpl(v, Mode::kTry, {}, nullptr) == ChanStatus::kOk; }
  bool TrySend(T&& v) { return SendImpl(std::move(v), Mode::kTry, {}, nullptr) == ChanStatus::kOk; }
  // Blocks while full: kOk or kClosed.
  ChanStatus Send(const T& v) { return SendImpl(v, Mode::kBlock, {}, nullptr); }
  ChanStatus Send(T&& v) { return SendImpl(std::move(v), Mode::kBlock, {}, nullptr); }
  // kOk, kClosed or kTimedOut.
  ChanStatus Send(const T& v, Duration timeout) { return SendImpl(v, Mode::kBlock, Deadline(timeout), nullptr); }
  ChanStatus Send(T&& v, Duration timeout) {
    return SendImpl(std::move(v), Mode::kBlock, Deadline(timeout), nullptr);
  }
  // kOk, kClosed or kCanceled (whatever ended the context).
  ChanStatus Send(const T& v, const Context& ctx) { return SendImpl(v, Mode::kBlock, {}, &ctx); }
  ChanStatus Send(T&& v, const Context& ctx) { return SendImpl(std::move(v), Mode::kBlock, {}, &ctx); }

  // Blocks while empty; nullopt once closed and drained.
  std::optional<T> Recv() { return std::move(RecvImpl(Mode::kBlock, {}, nullptr).value); }
  // kOk, kWouldBlock or kClosed.
  RecvResult<T> TryRecv() { return RecvImpl(Mode::kTry, {}, nullptr); }
  // kOk, kClosed or kTimedOut.
  RecvResult<T> Recv(Duration timeout) { return RecvImpl(Mode::kBlock, Deadline(timeout), nullptr); }
  // kOk, kClosed or kCanceled.
  RecvResult<T> Recv(const Context& ctx) { return RecvImpl(Mode::kBlock, {}, &ctx); }

  // Puts v in ahead of everything buffered, without waiting, even when the
  // channel is full: for the rest of a value that was partly handed on
  // already and must come next. False (v untouched) only once closed.
  bool TrySendFront(T&& v) EXCLUDES(mu_) {
    Wakeups wake;
    {
      base::MutexLock lock(mu_);
      if (closed_) return false;
      buf_.push_front(std::move(v));
      if (recvWaiters_ > 0) wake.one[0] = &notEmpty_;
      CollectSelectWaiters_withLock(wake);
    }
    wake.Deliver();
    return true;
  }

  // Blocks until a receive would not block, without receiving: kOk when a
  // value is buffered, kClosed once the channel is closed and drained. For a
  // channel's only receiver, which then takes what is there with TryRecv (a
  // send wakes one waiter, and it may be this one).
  ChanStatus WaitReady() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    for (;;) {
      if (!buf_.empty()) return ChanStatus::kOk;
      if (closed_) return ChanStatus::kClosed;
      WaitOn_withLock(notEmpty_, recvWaiters_, std::nullopt);
    }
  }

  // Puts v in as the last value and closes the channel, in one step, without
  // waiting: receivers get v and then the end. False (v untouched, the
  // channel left open) when the channel is full or closed already.
  bool TrySendAndClose(T&& v) EXCLUDES(mu_) {
    Wakeups wake;
    {
      base::MutexLock lock(mu_);
      if (closed_ || buf_.size() >= cap_) return false;
      buf_.push_back(std::move(v));
      closed_ = true;
      CollectSelectWaiters_withLock(wake);
      wake.all[0] = &notEmpty_;
      wake.all[1] = &notFull_;
    }
    wake.Deliver();
    return true;
  }

  // True when this call closed the channel, false when it was closed already.
  bool Close() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (closed_) return false;
    closed_ = true;
    notEmpty_.NotifyAll();
    notFull_.NotifyAll();
    FireSelectWaiters_withLock();
    return true;
  }

  size_t Len() const EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return buf_.size();
  }
  size_t Cap() const { return cap_; }
  // Threads blocked in a receive / a send on this channel right now (for
  // diagnostics and tests).
  size_t BlockedReceivers() const EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return recvWaiters_;
  }
  size_t BlockedSenders() const EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return sendWaiters_;
  }
  bool IsClosed() const EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return closed_;
  }

 private:
  template <typename U>
  friend ChanPtr<U> MakeChan(size_t capacity);

  enum class Mode { kTry, kBlock };

  static std::optional<TimePoint> Deadline(Duration timeout) {
    if (timeout <= Duration::zero()) return SteadyNow();
    return SteadyNow() + timeout;
  }

  bool RecvReady_withLock() const override REQUIRES(mu_) { return closed_ || !buf_.empty(); }

  // Wakes this channel's waiters when ctx ends, so they can look at it.
  DoneRegistration WakeOnDone(const Context& ctx) EXCLUDES(mu_) {
    return ctx.OnDone([self = this->shared_from_this()] {
      { base::MutexLock lock(self->mu_); }  // a waiter is either waiting or sees Done()
      self->notEmpty_.NotifyAll();
      self->notFull_.NotifyAll();
    });
  }

  // Waits on cv; false when the deadline has passed.
  bool WaitOn_withLock(base::CondVar& cv, size_t& waiters, const std::optional<TimePoint>& deadline) REQUIRES(mu_) {
    ++waiters;
    bool inTime = true;
    if (deadline) {
      inTime = cv.WaitUntil(mu_, *deadline);
    } else {
      cv.Wait(mu_);
    }
    --waiters;
    return inTime;
  }

  template <typename U>
  ChanStatus SendImpl(U&& v, Mode mode, std::optional<TimePoint> deadline, const Context* ctx) EXCLUDES(mu_) {
    DoneRegistration reg;  // declared first: stopped after the lock is released
    base::ScopeExit stopOnExit([&reg] { reg.Stop(); });
    bool registered = false;
    base::MutexLock lock(mu_);
    for (;;) {
      if (closed_) return ChanStatus::kClosed;
      if (buf_.size() < cap_) {
        buf_.push_back(std::forward<U>(v));
        Wakeups wake;
        if (recvWaiters_ > 0) wake.one[0] = &notEmpty_;
        if (buf_.size() < cap_ && sendWaiters_ > 0) wake.one[1] = &notFull_;
        CollectSelectWaiters_withLock(wake);
        lock.Unlock();
        wake.Deliver();
        return ChanStatus::kOk;
      }
      if (mode == Mode::kTry) return ChanStatus::kWouldBlock;
      if (ctx != nullptr && ctx->Done()) return ChanStatus::kCanceled;
      if (deadline && SteadyNow() >= *deadline) return ChanStatus::kTimedOut;
      if (ctx != nullptr && !registered) {
        lock.Unlock();
        reg = WakeOnDone(*ctx);
        registered = true;
        lock.Lock();
        continue;
      }
      WaitOn_withLock(notFull_, sendWaiters_, deadline);
    }
  }

  RecvResult<T> RecvImpl(Mode mode, std::optional<TimePoint> deadline, const Context* ctx) EXCLUDES(mu_) {
    DoneRegistration reg;
    base::ScopeExit stopOnExit([&reg] { reg.Stop(); });
    bool registered = false;
    base::MutexLock lock(mu_);
    for (;;) {
      if (!buf_.empty()) {
        RecvResult<T> r{ChanStatus::kOk, std::optional<T>(std::move(buf_.front()))};
        buf_.pop_front();
        Wakeups wake;
        if (sendWaiters_ > 0) wake.one[0] = &notFull_;
        if (!buf_.empty() && recvWaiters_ > 0) wake.one[1] = &notEmpty_;
        lock.Unlock();
        wake.Deliver();
        return r;
      }
      if (closed_) return {ChanStatus::kClosed, std::nullopt};
      if (mode == Mode::kTry) return {ChanStatus::kWouldBlock, std::nullopt};
      if (ctx != nullptr && ctx->Done()) return {ChanStatus::kCanceled, std::nullopt};
      if (deadline && SteadyNow() >= *deadline) return {ChanStatus::kTimedOut, std::nullopt};
      if (ctx != nullptr && !registered) {
        lock.Unlock();
        reg = WakeOnDone(*ctx);
        registered = true;
        lock.Lock();
        continue;
      }
      WaitOn_withLock(notEmpty_, recvWaiters_, deadline);
    }
  }

  const size_t cap_;
  std::deque<T> buf_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  size_t sendWaiters_ GUARDED_BY(mu_) = 0;
  size_t recvWaiters_ GUARDED_BY(mu_) = 0;
  base::CondVar notEmpty_;
  base::CondVar notFull_;
};

template <typename T>
ChanPtr<T> MakeChan(size_t capacity) {
  if (capacity == 0) base::Panic("rt::MakeChan: capacity must be at least 1");
  return std::make_shared<Chan<T>>(typename Chan<T>::Key(), capacity);
}

// What Selector::Wait did: status kOk means case `index` received (or saw its
// channel closed) and its handler ran; otherwise no handler ran and status is
// kWouldBlock (TryWait), kTimedOut or kCanceled.
struct SelectResult {
  ChanStatus status = ChanStatus::kWouldBlock;
  size_t index = 0;
};

// A receive on whichever of several channels is ready first. Build it once,
// Wait as often as needed. When several cases are ready, which one runs is
// rotated, so a busy channel cannot starve the others. A closed channel's
// case is always ready and gets nullopt; disable it (SetEnabled) when its end
// has been seen. A case with a null channel is never ready. Handlers run on
// the waiting thread with no channel lock held; a handler may call
// SetEnabled but must not add cases. Waiting never spins: the
// Selector sleeps until a channel it waits on gets data or closes.
// A Selector is used by one thread at a time.
class Selector {
 public:
  // Adds a case; returns its index (0, 1, ... in order of addition).
  template <typename T, typename F>
  size_t OnRecv(const ChanPtr<T>& ch, F&& handler) {
    Case c;
    c.chan = ch;
    if (ch) {
      c.tryFire = [ch, h = std::function<void(std::optional<T>)>(std::forward<F>(handler))]() -> bool {
        RecvResult<T> r = ch->TryRecv();
        if (r.status == ChanStatus::kOk) {
          h(std::move(r.value));
          return true;
        }
        if (r.status == ChanStatus::kClosed) {
          h(std::nullopt);
          return true;
        }
        return false;
      };
    }
    cases_.push_back(std::move(c));
    return cases_.size() - 1;
  }

  // Adds a case that receives nothing: it is ready (and Wait returns with
  // its index) when a receive on ch would not block, for a caller that takes
  // the value itself afterwards, under a lock of its own.
  template <typename T>
  size_t OnReady(const ChanPtr<T>& ch) {
    Case c;
    c.chan = ch;
    if (ch) c.tryFire = [ch]() -> bool { return ch->RecvReady(); };
    cases_.push_back(std::move(c));
    return cases_.size() - 1;
  }

  void SetEnabled(size_t index, bool enabled) { cases_.at(index).enabled = enabled; }

  SelectResult Wait() { return WaitImpl(true, std::nullopt, nullptr); }
  SelectResult Wait(Duration timeout);
  SelectResult Wait(const Context& ctx) { return WaitImpl(true, std::nullopt, &ctx); }
  SelectResult TryWait() { return WaitImpl(false, std::nullopt, nullptr); }

 private:
  struct Case {
    std::shared_ptr<internal::ChanBase> chan;
    std::function<bool()> tryFire;
    bool enabled = true;
  };
  SelectResult WaitImpl(bool block, std::optional<TimePoint> deadline, const Context* ctx);

  std::vector<Case> cases_;
  size_t nextStart_ = 0;
  std::shared_ptr<internal::SelectWaiter> waiter_;
};

}  // namespace rt
