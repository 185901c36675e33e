// ScopeExit runs a function when it goes out of scope, on every way out of
// that scope: return, break, a failed test assertion, or an exception on its
// way to the task's panic guard. It is neither copied nor moved, so the
// function runs exactly once, and where the ScopeExit is declared fixes its
// place in the scope's order of destruction.
//
//   base::ScopeExit closeOnExit([&] { ch->Close(); });
//
// The function must not throw.
#pragma once

#include <utility>

namespace base {

template <typename F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ~ScopeExit() { fn_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F fn_;
};

}  // namespace base
