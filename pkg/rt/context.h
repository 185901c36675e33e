// Context: cancellation, a deadline and request-scoped values, handed down a
// call tree.
//
//   auto [ctx, cancel] = rt::WithTimeout(rt::Background(), 2000ms);
//   ctx = rt::WithValue(ctx, kRespHandlerKey, handler);        // typed values
//   if (auto r = ch->Recv(ctx); !r) ... r.status == rt::ChanStatus::kCanceled
//   if (ctx.Err() && ctx.Err()->Is(rt::ErrDeadlineExceeded())) ...
//   cancel();                                                  // idempotent
//
// Contract:
// - A Context is a cheap, copyable handle; copies share one state. A
//   default-constructed Context is Background(): never done, no deadline, no
//   values.
// - Done once cancelled, past its deadline, or when its parent is done. Err()
//   is empty until then, and afterwards ErrCanceled() or ErrDeadlineExceeded()
//   (the sentinels themselves; a child whose parent ended takes the parent's).
//   Once done, a context stays done with the same Err().
// - Deadlines are scheduled on Timers (TimerService::Default() unless others
//   are given: an endpoint's loop timers, a test's service), and Deadline()
//   is a time point of their clock. A
//   tree of contexts should use one service; the service must outlive them.
//   No context owns a thread.
// - Dropping every handle of a context and its cancel function releases it
//   and its link to the parent: forgetting to cancel leaks nothing.
// - Thread-safe. Done() is a lock-free read. OnDone callbacks and children's
//   cancellation run on the thread that ends the context (the canceller, or
//   the timer thread for deadlines) with no context lock held, so they may
//   take other locks; they must be short and must not block.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "pkg/base/result.h"
#include "pkg/rt/clock.h"
#include "pkg/rt/timer.h"

namespace rt {

// "context canceled" and "context deadline exceeded".
const base::Error& ErrCanceled();
const base::Error& ErrDeadlineExceeded();

// The key of one context value of type T. Keys compare by identity (their
// address), so define each once, e.g. as an inline constant in a header:
//   inline const rt::ContextKey<std::shared_ptr<RpcResponseHandler>> kRespHandlerKey{"resphandler"};
template <typename T>
class ContextKey {
 public:
  constexpr explicit ContextKey(std::string_view name) : name_(name) {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
  std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};

namespace internal {
struct CancelState;
struct ContextNode;
struct ContextAccess;
}  // namespace internal

// A registration made by Context::OnDone.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  // Removes the callback: true when it had not run and now never will; false
  // when it has started or finished (Stop does not wait for it), or there was
  // none. Idempotent. Dropping a registration without Stop keeps the callback.
  bool Stop();

 private:
  friend class Context;
  DoneRegistration(std::weak_ptr<internal::CancelState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  std::weak_ptr<internal::CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  Context();  // Background()

  bool Done() const;
  std::optional<base::Error> Err() const;
  std::optional<TimePoint> Deadline() const;

  // Blocks until done. On a context that can never end (Background, or one
  // derived only by WithValue from it) this blocks for ever.
  void Wait() const;
  // Blocks until done or until `timeout` of real (steady) time has passed;
  // true when done. With Background() this is a plain sleep.
  bool WaitFor(Duration timeout) const;

  // The value stored under key by this context or the nearest ancestor that
  // has one, or null. The pointer stays valid while any handle of this
  // context lives.
  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(LookupValue(&key));
  }

  // Calls fn once when the context becomes done. If it is done already, fn
  // runs now, on this thread, before OnDone returns (so never call OnDone
  // while holding a lock fn takes). A context that can never end keeps no
  // registration and never calls fn.
  DoneRegistration OnDone(std::function<void()> fn) const;

  // True when both handles share one state.
  bool SameAs(const Context& other) const { return node_ == other.node_; }

 private:
  friend struct internal::ContextAccess;
  template <typename T>
  friend Context WithValue(const Context& parent, const ContextKey<T>& key, T value);

  explicit Context(std::shared_ptr<const internal::ContextNode> node) : node_(std::move(node)) {}
  const void* LookupValue(const void* key) const;
  static Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value);

  std::shared_ptr<const internal::ContextNode> node_;  // null: Background
};

// The root context: never done.
Context Background();

// A child that is done when cancel() is called or the parent is done. cancel
// is idempotent and safe from any thread.
using CancelFunc = std::function<void()>;
std::pair<Context, CancelFunc> WithCancel(const Context& parent);

// As WithCancel, and done with ErrDeadlineExceeded() at `deadline` (measured
// on timers->clock()), or at once when that has passed. A parent deadline
// that is earlier wins. timers == nullptr means TimerService::Default().
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline,
                                            Timers* timers = nullptr);
// WithDeadline(parent, timers->clock().Now() + timeout, timers).
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout,
                                           Timers* timers = nullptr);

// A child carrying value under key; it ends exactly when the parent does.
template <typename T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return Context::WithValueErased(parent, &key, std::make_shared<const T>(std::move(value)));
}

}  // namespace rt
