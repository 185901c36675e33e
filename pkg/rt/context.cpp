/*
 * Implements contexts as a chain of constant nodes that point to shared cancellation states. A
 * value node reuses its parent's state, while a cancel or deadline node gets a new one, registered
 * as a callback on the parent's so that an end travels down the tree. Children hold parents
 * strongly and parents reach children weakly, so a dropped child can go away. Explicit cancel,
 * timer and parent's end all meet in CancelState::Cancel, where the first to arrive fixes the
 * error for good.
 */
#include "pkg/rt/context.h"

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "pkg/base/mutex.h"
#include "pkg/panichandler/panichandler.h"

namespace rt {

const base::Error& ErrCanceled() {
  // Allocated once and never freed, so the reference stays valid while other statics are destroyed
  // at exit.
  static const base::Error* err = new base::Error("context canceled");
  return *err;
}

const base::Error& ErrDeadlineExceeded() {
  static const base::Error* err = new base::Error("context deadline exceeded");
  return *err;
}

namespace internal {

// The cancellation of one WithCancel/WithDeadline context. Lock order: a
// state's mutex is a leaf; callbacks, the parent and the timer service are
// called with it released.
struct CancelState {
  base::Mutex mu;
  base::CondVar cv;
  std::atomic<bool> done{false};
  std::optional<base::Error> err;     // written once, before done turns true
  std::optional<TimePoint> deadline;  // fixed before the context is handed out
  std::map<uint64_t, std::function<void()>> callbacks GUARDED_BY(mu);
  uint64_t nextId GUARDED_BY(mu) = 1;
  // Until this state ends: to leave the parent's list. Set before the state
  // is shared, then taken under mu.
  std::shared_ptr<CancelState> parent;
  uint64_t parentReg GUARDED_BY(mu) = 0;
  Timers* timers GUARDED_BY(mu) = nullptr;
  Timers::TimerId timer GUARDED_BY(mu) = 0;
  std::shared_ptr<void> timersRef GUARDED_BY(mu);  // keeps timers alive while timer is set

  ~CancelState() {
    // Dropped without being cancelled: leave the parent's list and the timer
    // heap, so a forgotten cancel costs nothing.
    if (parent && parentReg != 0) parent->RemoveCallback(parentReg);
    if (timers != nullptr && timer != 0) timers->Cancel(timer);
  }

  // Adds fn, or returns 0 when the state is done (fn not stored).
  uint64_t AddCallback(std::function<void()>& fn) EXCLUDES(mu) {
    base::MutexLock lock(mu);
    // Checked under the lock that Cancel holds when it swaps the map out, so a callback is either
    // in that map or refused here, and none is lost. On refusal fn is left unmoved for the caller
    // to run.
    if (done.load(std::memory_order_relaxed)) return 0;
    uint64_t id = nextId++;
    callbacks.emplace(id, std::move(fn));
    return id;
  }

  bool RemoveCallback(uint64_t id) EXCLUDES(mu) {
    std::function<void()> dropped;  // destroyed after the lock is released
    base::MutexLock lock(mu);
    auto it = callbacks.find(id);
    if (it == callbacks.end()) return false;
    dropped = std::move(it->second);
    callbacks.erase(it);
    return true;
  }

  void Cancel(const base::Error& e) EXCLUDES(mu) {
    std::map<uint64_t, std::function<void()>> toRun;
    std::shared_ptr<CancelState> oldParent;
    uint64_t reg = 0;
    Timers* ts = nullptr;
    Timers::TimerId tid = 0;
    std::shared_ptr<void> tsRef;
    {
      base::MutexLock lock(mu);
      // The first caller wins: a cancel() after the deadline leaves err as it was.
      if (done.load(std::memory_order_relaxed)) return;
      err = e;
      // The release store pairs with the acquire load in Err(), which reads err without mu;
      // storing done before err would let a reader see an unfinished error.
      done.store(true, std::memory_order_release);
      // From here RemoveCallback finds nothing, so Stop() returns false for callbacks that are
      // about to run.
      toRun.swap(callbacks);
      oldParent = std::move(parent);
      reg = parentReg;
      parentReg = 0;
      ts = timers;
      tid = timer;
      tsRef = std::move(timersRef);
      timers = nullptr;
      timer = 0;
    }
    cv.NotifyAll();
    if (ts != nullptr && tid != 0) ts->Cancel(tid);
    if (oldParent && reg != 0) oldParent->RemoveCallback(reg);
    // Ids grow with each registration and the map is ordered, so callbacks run in the order they
    // were added.
    for (auto& [id, fn] : toRun) {
      (void)panichandler::Guard("Context:OnDone", fn);
    }
  }
};

struct ContextNode {
  std::shared_ptr<CancelState> cancel;  // null: the context never ends
  std::shared_ptr<const ContextNode> parent;
  const void* key = nullptr;  // set on value nodes only
  std::shared_ptr<const void> value;
};

}  // namespace internal

struct internal::ContextAccess {
  static const std::shared_ptr<const ContextNode>& Node(const Context& ctx) { return ctx.node_; }
  static Context Make(std::shared_ptr<const ContextNode> node) { return Context(std::move(node)); }
};

namespace {

using internal::CancelState;
using internal::ContextAccess;
using internal::ContextNode;

std::shared_ptr<CancelState> StateOf(const std::shared_ptr<const ContextNode>& node) {
  return node ? node->cancel : nullptr;
}

}  // namespace

bool DoneRegistration::Stop() {
  if (id_ == 0) return false;
  uint64_t id = id_;
  id_ = 0;
  std::shared_ptr<CancelState> state = state_.lock();
  state_.reset();
  return state && state->RemoveCallback(id);
}

Context::Context() = default;

Context Background() { return Context(); }

bool Context::Done() const {
  auto* cs = node_ ? node_->cancel.get() : nullptr;
  return cs != nullptr && cs->done.load(std::memory_order_acquire);
}

std::optional<base::Error> Context::Err() const {
  auto* cs = node_ ? node_->cancel.get() : nullptr;
  if (cs == nullptr || !cs->done.load(std::memory_order_acquire)) return std::nullopt;
  return cs->err;
}

std::optional<TimePoint> Context::Deadline() const {
  auto* cs = node_ ? node_->cancel.get() : nullptr;
  if (cs == nullptr) return std::nullopt;
  return cs->deadline;
}

void Context::Wait() const {
  std::shared_ptr<CancelState> cs = StateOf(node_);
  if (!cs) {
    // Nothing can end this context: block for ever, without spinning.
    static base::Mutex* neverMu = new base::Mutex();
    static base::CondVar* neverCv = new base::CondVar();
    base::MutexLock lock(*neverMu);
    neverCv->Wait(*neverMu, [] { return false; });
    return;
  }
  base::MutexLock lock(cs->mu);
  // done is only stored while mu is held, so a cancel cannot slip in between this check and the
  // sleep.
  cs->cv.Wait(cs->mu, [&] { return cs->done.load(std::memory_order_relaxed); });
}

bool Context::WaitFor(Duration timeout) const {
  std::shared_ptr<CancelState> cs = StateOf(node_);
  if (!cs) {
    if (timeout > Duration::zero()) std::this_thread::sleep_for(timeout);
    return false;
  }
  base::MutexLock lock(cs->mu);
  return cs->cv.WaitFor(cs->mu, timeout, [&] { return cs->done.load(std::memory_order_relaxed); });
}

const void* Context::LookupValue(const void* key) const {
  for (const ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    // Cancel nodes have a null key and so never match the address of a ContextKey; the walk passes
    // through them to older values.
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  std::shared_ptr<CancelState> cs = StateOf(node_);
  if (!cs) return {};
  uint64_t id = cs->AddCallback(fn);
  if (id != 0) return DoneRegistration(cs, id);
  fn();  // already done
  return {};
}

Context Context::WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto node = std::make_shared<ContextNode>();
  // Sharing the state instead of linking a new one means a value child needs no registration and
  // ends at the same instant as the parent.
  node->cancel = StateOf(ContextAccess::Node(parent));
  node->parent = parent.node_;
  node->key = key;
  node->value = std::move(value);
  return Context(std::move(node));
}

namespace {

// A new cancellable child of parent, with the given deadline, tied to the
// parent's end.
Context NewChild(const std::shared_ptr<const ContextNode>& parent, std::optional<TimePoint> deadline,
                 std::shared_ptr<CancelState>& outState) {
  auto cs = std::make_shared<CancelState>();
  cs->deadline = deadline;
  auto node = std::make_shared<ContextNode>();
  node->cancel = cs;
  node->parent = parent;
  outState = cs;
  std::shared_ptr<CancelState> pcs = StateOf(parent);
  if (pcs) {
    cs->parent = pcs;
    // A strong child here would form a cycle through cs->parent, and a strong parent would make
    // pcs own itself through its own callback list.
    std::weak_ptr<CancelState> child = cs;
    std::weak_ptr<CancelState> weakParent = pcs;
    std::function<void()> propagate = [child, weakParent] {
      std::shared_ptr<CancelState> c = child.lock();
      std::shared_ptr<CancelState> p = weakParent.lock();
      if (c && p) c->Cancel(p->err.value_or(ErrCanceled()));
    };
    uint64_t reg = pcs->AddCallback(propagate);
    if (reg == 0) {
      cs->Cancel(pcs->err.value_or(ErrCanceled()));
    } else {
      // Once stored, propagate can run on another thread before parentReg is set, so done is
      // looked at again under the lock.
      base::MutexLock lock(cs->mu);
      if (cs->done.load(std::memory_order_relaxed)) {
        // The parent ended in between and already took its callbacks.
      } else {
        cs->parentReg = reg;
      }
    }
  }
  return ContextAccess::Make(std::move(node));
}

CancelFunc MakeCancelFunc(std::shared_ptr<CancelState> cs) {
  return [cs = std::move(cs)] { cs->Cancel(ErrCanceled()); };
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  std::shared_ptr<CancelState> cs;
  std::shared_ptr<CancelState> pcs = StateOf(ContextAccess::Node(parent));
  // Carries the parent's deadline over for Deadline() to report; no timer is set, as the parent's
  // end brings the child down.
  Context ctx = NewChild(ContextAccess::Node(parent), pcs ? pcs->deadline : std::nullopt, cs);
  return {std::move(ctx), MakeCancelFunc(std::move(cs))};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline, Timers* timers) {
  if (timers == nullptr) timers = &TimerService::Default();
  std::optional<TimePoint> parentDeadline = parent.Deadline();
  // The parent ends first or at the same time, so a timer would add nothing: under a parent due at
  // 10s, a child asked for 60s reports 10s.
  if (parentDeadline && *parentDeadline <= deadline) return WithCancel(parent);
  std::shared_ptr<CancelState> cs;
  Context ctx = NewChild(ContextAccess::Node(parent), deadline, cs);
  // A deadline already reached, equality included, ends the child here without scheduling a timer.
  if (deadline <= timers->clock().Now()) {
    cs->Cancel(ErrDeadlineExceeded());
    return {std::move(ctx), MakeCancelFunc(std::move(cs))};
  }
  // A weak reference, so that a pending timer does not keep a dropped context alive and
  // ~CancelState can cancel it.
  std::weak_ptr<CancelState> weak = cs;
  Timers::TimerId id = timers->ScheduleAt(deadline, [weak] {
    if (std::shared_ptr<CancelState> s = weak.lock()) s->Cancel(ErrDeadlineExceeded());
  });
  bool ended;
  {
    base::MutexLock lock(cs->mu);
    // The timer, the parent or the clock's progress may have ended the context before the id was
    // stored. Cancel then saw timer 0 and had nothing to cancel, so the timer is removed below
    // instead.
    ended = cs->done.load(std::memory_order_relaxed);
    if (!ended) {
      cs->timers = timers;
      cs->timer = id;
      cs->timersRef = timers->Retain();
    }
  }
  if (ended) timers->Cancel(id);
  return {std::move(ctx), MakeCancelFunc(std::move(cs))};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, Timers* timers) {
  // Resolved here because the deadline has to be computed on the same clock that will measure it.
  if (timers == nullptr) timers = &TimerService::Default();
  return WithDeadline(parent, timers->clock().Now() + timeout, timers);
}

}  // namespace rt
