/*
 * Keeps each channel's list of select waiters and runs the loop that lets one thread wait on
 * several channels. A selector tries its cases, registers one shared waiter with the enabled
 * channels, sleeps until it is fired, then unregisters and tries again. Being fired is only a
 * hint, since another receiver may take the value first; the case's own attempt decides.
 */
#include "pkg/rt/chan.h"

#include <algorithm>

#include "pkg/base/scopeexit.h"

namespace rt {

std::string_view ChanStatusName(ChanStatus s) {
  switch (s) {
    case ChanStatus::kOk:
      return "ok";
    case ChanStatus::kClosed:
      return "closed";
    case ChanStatus::kWouldBlock:
      return "would block";
    case ChanStatus::kTimedOut:
      return "timed out";
    case ChanStatus::kCanceled:
      return "canceled";
  }
  return "unknown";
}

namespace internal {

void SelectWaiter::Fire() {
  {
    base::MutexLock lock(mu);
    fired = true;
  }
  cv.NotifyOne();
}

void SelectWaiter::Reset() {
  base::MutexLock lock(mu);
  fired = false;
}

// The readiness check and the insertion share one hold of the lock, so a value or a close arriving
// in between cannot be missed.
bool ChanBase::AddSelectWaiter(const std::shared_ptr<SelectWaiter>& w) {
  base::MutexLock lock(mu_);
  if (RecvReady_withLock()) return false;
  selectWaiters_.push_back(w);
  return true;
}

// Erases one entry only. A channel used by two cases holds the same waiter twice, and WaitImpl
// removes it once per case.
void ChanBase::RemoveSelectWaiter(const std::shared_ptr<SelectWaiter>& w) {
  base::MutexLock lock(mu_);
  auto it = std::find(selectWaiters_.begin(), selectWaiters_.end(), w);
  if (it != selectWaiters_.end()) selectWaiters_.erase(it);
}

void ChanBase::FireSelectWaiters_withLock() {
  for (const auto& w : selectWaiters_) w->Fire();
}

void ChanBase::CollectSelectWaiters_withLock(Wakeups& w) {
  if (selectWaiters_.size() > std::size(w.selectors)) {
    FireSelectWaiters_withLock();
    return;
  }
  for (size_t i = 0; i < selectWaiters_.size(); ++i) w.selectors[i] = selectWaiters_[i];
}

void ChanBase::Wakeups::Deliver() {
  for (base::CondVar* cv : one) {
    if (cv != nullptr) cv->NotifyOne();
  }
  for (base::CondVar* cv : all) {
    if (cv != nullptr) cv->NotifyAll();
  }
  for (const auto& s : selectors) {
    if (s) s->Fire();
  }
}

}  // namespace internal

// A negative time-out counts as zero. WaitImpl tries the cases before it looks at the deadline, so
// a ready case still runs.
SelectResult Selector::Wait(Duration timeout) {
  TimePoint deadline = std::chrono::steady_clock::now() + std::max(timeout, Duration::zero());
  return WaitImpl(true, deadline, nullptr);
}

SelectResult Selector::WaitImpl(bool block, std::optional<TimePoint> deadline, const Context* ctx) {
  // Kept from one Wait to the next: a late Fire() from an earlier wait only
  // costs one more look at the cases.
  if (!waiter_) waiter_ = std::make_shared<internal::SelectWaiter>();
  const std::shared_ptr<internal::SelectWaiter>& waiter = waiter_;
  DoneRegistration reg;
  base::ScopeExit stopOnExit([&reg] { reg.Stop(); });
  bool registered = false;
  const size_t n = cases_.size();
  for (;;) {
    if (n > 0) {
      // Example with three cases: when nextStart_ is 4, start is 1 and the cases are tried in the
      // order 1, 2, 0.
      size_t start = nextStart_++ % n;
      for (size_t k = 0; k < n; ++k) {
        size_t i = (start + k) % n;
        Case& c = cases_[i];
        if (c.enabled && c.chan && c.tryFire()) return {ChanStatus::kOk, i};
      }
    }
    if (!block) return {ChanStatus::kWouldBlock, 0};
    if (ctx != nullptr && ctx->Done()) return {ChanStatus::kCanceled, 0};
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return {ChanStatus::kTimedOut, 0};
    if (ctx != nullptr && !registered) {
      reg = ctx->OnDone([waiter] { waiter->Fire(); });
      registered = true;
    }

    // Must come before the waiter is added to a channel: a reset afterwards could erase a Fire()
    // that had just arrived, and the wait would sleep through it.
    waiter->Reset();
    bool ready = false;
    size_t added = 0;
    for (; added < n; ++added) {
      Case& c = cases_[added];
      if (!c.enabled || !c.chan) continue;
      if (!c.chan->AddSelectWaiter(waiter)) {
        ready = true;
        break;
      }
    }
    if (!ready) {
      internal::SelectWaiter& w = *waiter;
      base::MutexLock lock(w.mu);
      // Done() is set before the context's callbacks run, so a cancel that
      // raced with Reset() is still seen here.
      auto woken = [&]() REQUIRES(w.mu) { return w.fired || (ctx != nullptr && ctx->Done()); };
      if (deadline) {
        w.cv.WaitUntil(w.mu, *deadline, woken);
      } else {
        w.cv.Wait(w.mu, woken);
      }
    }
    // Undoes the registrations made above, stopping short of the case that refused the waiter. No
    // handler runs between the two loops, so the enabled flags still match.
    for (size_t i = 0; i < added; ++i) {
      Case& c = cases_[i];
      if (c.enabled && c.chan) c.chan->RemoveSelectWaiter(waiter);
    }
  }
}

}  // namespace rt
