// Errors as values, and the panic that stands for a broken invariant.
//
// Error is an immutable, cheaply copied error: a message and, optionally, the
// error it wraps. Wrapping keeps the cause reachable, so a caller can still ask
// whether an error is (or wraps) a known sentinel with Is():
//
//   const base::Error& ErrNotFound();                  // a sentinel: compared by identity
//   if (auto r = Load(id); !r) return base::Wrap(r.error(), "loading job");
//   ...
//   if (err.Is(ErrNotFound())) ...                     // true through any number of wraps
//
// Result<T> holds either a T or an Error; Result<> (Result<void>) is the
// "error or nothing" of a function that returns no value. Reading the value of
// a failed Result, or the error of a successful one, is a programming error and
// panics.
//
// Panic() throws PanicException. It is the panic mechanism only: guarded tasks
// catch it at their edge (panichandler), nothing else catches it.
//
// Thread safety: Error and Result are values; an Error may be shared between
// threads freely (its state is immutable).
#pragma once

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace base {

class Error {
 public:
  // An error with the given message and no cause.
  explicit Error(std::string message);

  // An error whose full text is `message` and which wraps `cause`: the form
  // of a "%w" placed anywhere in a format ("panic in %s: %w").
  Error(std::string message, const Error& cause);

  const std::string& message() const { return rep_->message; }

  // The wrapped error, if any.
  std::optional<Error> cause() const;

  // True when this error, or any error it wraps, is `target` itself (the same
  // error value, not merely one with the same text).
  bool Is(const Error& target) const;

  // True when both handles refer to one error value.
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// "prefix: cause", wrapping cause: the common "step: %w" form.
Error Wrap(const Error& cause, std::string_view prefix);

template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// Wrapf(cause, "process {} not found", pid) -> "process 7 not found: <cause>".
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Wrap(cause, fmt::format(format, std::forward<Args>(args)...));
}

// Return addresses of the calling thread's stack, innermost first, leaving out
// CaptureStack itself and the `skip` frames above it. At most 128 frames. May
// come back empty when the platform cannot unwind. Safe to call from any
// thread; allocates, so not from a signal handler.
std::vector<void*> CaptureStack(int skip = 0);

// The exception behind Panic(). Holds either an Error (when the panic value
// was an error) or only a text, and the stack where it was constructed:
// after unwinding, that is the only record of where the panic happened.
class PanicException : public std::exception {
 public:
  explicit PanicException(std::string text);
  explicit PanicException(const Error& err);
  const char* what() const noexcept override { return text_.c_str(); }
  const std::optional<Error>& error() const { return error_; }
  // Frames at the point of the panic (see CaptureStack); empty if unknown.
  const std::vector<void*>& stack() const { return stack_; }

 private:
  std::string text_;
  std::optional<Error> error_;
  std::vector<void*> stack_;
};

[[noreturn]] void Panic(std::string text);
[[noreturn]] void Panic(const Error& err);

template <typename... Args>
[[noreturn]] void Panicf(fmt::format_string<Args...> format, Args&&... args) {
  Panic(fmt::format(format, std::forward<Args>(args)...));
}

template <typename T = void>
class [[nodiscard]] Result {
 public:
  static_assert(!std::is_same_v<std::decay_t<T>, Error>, "Result<Error> is ambiguous");

  Result(const T& value) : value_(value) {}  // NOLINT(google-explicit-constructor)
  Result(T&& value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  template <typename U,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                        !std::is_same_v<std::decay_t<U>, Error> &&
                                        !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : value_(std::forward<U>(value)) {}  // NOLINT(google-explicit-constructor)
  Result(const Error& err) : error_(err) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  const Error& error() const {
    if (ok()) Panic("Result::error() called on a successful result");
    return *error_;
  }

  T& value() & { Check(); return *value_; }
  const T& value() const& { Check(); return *value_; }
  T&& value() && { Check(); return std::move(*value_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

 private:
  void Check() const {
    if (!ok()) Panic(Error("Result::value() called on an error: " + error_->message(), *error_));
  }

  std::optional<T> value_;
  std::optional<Error> error_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(const Error& err) : error_(err) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  const Error& error() const {
    if (ok()) Panic("Result::error() called on a successful result");
    return *error_;
  }

  // The error as an optional: the shape of a stored "error or none".
  const std::optional<Error>& error_or_none() const { return error_; }

 private:
  std::optional<Error> error_;
};

inline Result<> Ok() { return {}; }

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const base::Error& err, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(err.message(), ctx);
  }
};
