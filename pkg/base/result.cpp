#include "pkg/base/result.h"

#include "pkg/base/stack.h"

namespace base {

Error::Error(std::string message)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), nullptr})) {}

Error::Error(std::string message, const Error& cause)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), cause.rep_})) {}

std::optional<Error> Error::cause() const {
  if (!rep_->cause) return std::nullopt;
  return Error(rep_->cause);
}

bool Error::Is(const Error& target) const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

Error Wrap(const Error& cause, std::string_view prefix) {
  std::string text;
  text.reserve(prefix.size() + 2 + cause.message().size());
  text.append(prefix).append(": ").append(cause.message());
  return Error(std::move(text), cause);
}

// The constructors are out of line so that the frame they leave out is the
// constructor's own, and the innermost frame kept is the one that panicked
// (Panic() itself, or the code that threw PanicException directly).
PanicException::PanicException(std::string text)
    : text_(std::move(text)), stack_(CaptureStack(1)) {}

PanicException::PanicException(const Error& err)
    : text_(err.message()), error_(err), stack_(CaptureStack(1)) {}

void Panic(std::string text) { throw PanicException(std::move(text)); }

void Panic(const Error& err) { throw PanicException(err); }

}  // namespace base
