// Func: a move-only `void()` callable, so tasks and timer callbacks may own
// move-only state (a unique_ptr, a channel end, a socket).
//
//   rt::Func f = [conn = std::move(conn)] { conn->Close(); };
//
// Calling an empty Func is a programming error (panics). Not thread-safe: a
// Func belongs to one owner at a time.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "pkg/base/result.h"

namespace rt {

class Func {
 public:
  Func() = default;
  Func(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Func> &&
                                                    std::is_invocable_v<std::decay_t<F>&>>>
  Func(F&& fn)  // NOLINT(google-explicit-constructor)
      : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(fn))) {}

  Func(Func&&) noexcept = default;
  Func& operator=(Func&&) noexcept = default;

  explicit operator bool() const { return impl_ != nullptr; }

  void operator()() {
    if (!impl_) base::Panic("rt::Func: call of an empty function");
    impl_->Call();
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void Call() = 0;
  };
  template <typename F>
  struct Impl final : Base {
    template <typename G>
    explicit Impl(G&& g) : fn(std::forward<G>(g)) {}
    void Call() override { fn(); }
    F fn;
  };
  std::unique_ptr<Base> impl_;
};

}  // namespace rt
