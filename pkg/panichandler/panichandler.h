// The panic guard: the edge of every task that must outlive a programming error.
//
// A panic is an exception (base::Panic, or any other C++ exception that
// escapes a task's body). A guarded task catches whatever leaves its body,
// turns it into a PanicValue and hands it to PanicHandler, which logs one line
// "[panic] in <name>: <value>", writes the stack to standard error and returns
// an error the caller may report. Only that task ends; the process goes on.
//
//   rt::Go already guards every task. By hand:
//     if (auto err = panichandler::Guard("KuvRouter:processBacklog", [&] { Work(); })) ...
//   or, in a catch block of your own:
//     catch (...) { err = panichandler::PanicHandler("handleRequest", panichandler::CurrentPanic()); }
//
// Thread safety: every function here may run in any number of threads at once.
// Stack traces of simultaneous panics may interleave on standard error; the
// "[panic]" log lines never do (the logger writes whole lines).
#pragma once

#include <cxxabi.h>

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/result.h"

namespace panichandler {

// What a catch block caught.
struct PanicValue {
  // Set when the panic value was an error (base::Panic(const Error&)).
  std::optional<base::Error> error;
  // The value's text: the error's message, the panic text, what() of any other
  // std::exception, or "unknown panic" for anything else.
  std::string text;
  // Return addresses at the point of the panic when it was a base::Panic;
  // empty otherwise (the handler then prints the stack where it runs).
  std::vector<void*> stack;

  static PanicValue FromError(const base::Error& err);
  static PanicValue FromText(std::string text);
  // Classifies a caught exception as described above. A null pointer gives
  // the "unknown panic" value.
  static PanicValue FromException(std::exception_ptr ex);
};

// The exception in flight, as a PanicValue. Call only inside a catch block.
PanicValue CurrentPanic();

// No value: returns no error, logs nothing (the ordinary way out of a task).
// Otherwise: logs "[panic] in <name>: <text>", writes the stack to standard
// error (through the stack sink), starts the telemetry hook, if set, in a
// thread of its own without waiting for it, and returns "panic in <name>:
// <text>", wrapping the error when the value was one (so Is() finds it).
std::optional<base::Error> PanicHandler(std::string_view name, const std::optional<PanicValue>& value);

// As PanicHandler, without the hook and without a result.
void PanicHandlerNoTelemetry(std::string_view name, const std::optional<PanicValue>& value);

// The optional process-wide hook, called with the guard's name after every
// panic that PanicHandler handles, in a new thread guarded by
// PanicHandlerNoTelemetry("PanicTelemetryHandler"). Empty by default; setting
// it affects later panics only. An empty function clears it.
using PanicTelemetryHandlerFn = std::function<void(std::string name)>;
void SetPanicTelemetryHandler(PanicTelemetryHandlerFn fn);

// Runs fn() and returns PanicHandler(name, value) for whatever escaped it
// (nothing escaped: no error). Everything is caught except the forced unwind
// of thread cancellation, which must reach the thread's edge.
template <typename F>
std::optional<base::Error> Guard(std::string_view name, F&& fn);

// --- stacks ---------------------------------------------------------------

// The calling thread's stack as text (FormatStack), innermost frame first,
// leaving out the `skip` frames above the caller.
std::string CurrentStack(int skip = 0);

// Text of captured frames, one line per frame, named from the program's own
// symbol table, which the static program keeps: "  #<n> <function>+0x<offset>
// [<address>]" (base::FormatFrames tells the other forms).
std::string FormatStack(const std::vector<void*>& frames);

// Where stack traces go: standard error by default. Tests capture them here.
// An empty sink restores standard error. Returns the previous sink.
using StackSink = std::function<void(std::string_view text)>;
StackSink SetStackSink(StackSink sink);

// --- implementation -------------------------------------------------------

template <typename F>
std::optional<base::Error> Guard(std::string_view name, F&& fn) {
  try {
    std::forward<F>(fn)();
    return std::nullopt;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return PanicHandler(name, CurrentPanic());
  }
}

}  // namespace panichandler
