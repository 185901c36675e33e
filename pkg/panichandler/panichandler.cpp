/*
 * Turns a caught exception into a PanicValue, logs it, prints a stack and gives the caller an
 * error to return. CurrentPanic classifies the exception in flight; both handlers then go through
 * Report, and PanicHandler alone goes on to start the telemetry hook and build the error. The hook
 * and the stack sink are process-wide and share one mutex, which is held just to copy or replace
 * them and not while they are called.
 */
#include "pkg/panichandler/panichandler.h"

#include <unistd.h>

#include <thread>

#include "pkg/base/io.h"
#include "pkg/base/log.h"
#include "pkg/base/mutex.h"
#include "pkg/base/stack.h"

namespace panichandler {
namespace {

constexpr std::string_view kUnknownPanic = "unknown panic";

struct HandlerState {
  base::Mutex mu;
  PanicTelemetryHandlerFn telemetry GUARDED_BY(mu);
  StackSink stackSink GUARDED_BY(mu);
};

HandlerState& State() {
  static HandlerState* state = new HandlerState();  // never destroyed: tasks may panic during exit
  return *state;
}

void WriteStderr(std::string_view text) {
  (void)base::WriteAllFd(STDERR_FILENO, text.data(), text.size());  // stderr is the last resort
}

void WriteStack(std::string_view text) {
  StackSink sink;
  {
    // The sink is copied and then called unlocked, since a sink that calls SetStackSink would need
    // the same mutex again.
    HandlerState& s = State();
    base::MutexLock lock(s.mu);
    sink = s.stackSink;
  }
  if (sink) {
    sink(text);
  } else {
    WriteStderr(text);
  }
}

// Steps shared by both handlers: the log line and the stack.
void Report(std::string_view name, const PanicValue& value) {
  base::Logf("[panic] in {}: {}", name, value.text);
  std::string trace;
  // The 2 passed to CurrentStack below counts Report and the handler that called it, so a layer
  // added between them shifts where the trace starts.
  if (!value.stack.empty()) {
    trace = fmt::format("stack of the panic in {}:\n{}", name, FormatStack(value.stack));
  } else {
    // The value carried no stack: the best left is where it was caught.
    trace = fmt::format("stack where the panic in {} was caught:\n{}", name, CurrentStack(2));
  }
  WriteStack(trace);
}

}  // namespace

PanicValue PanicValue::FromError(const base::Error& err) {
  PanicValue v;
  v.error = err;
  v.text = err.message();
  return v;
}

PanicValue PanicValue::FromText(std::string text) {
  PanicValue v;
  v.text = std::move(text);
  return v;
}

PanicValue PanicValue::FromException(std::exception_ptr ex) {
  if (!ex) return FromText(std::string(kUnknownPanic));
  try {
    // Rethrowing lets the catch clauses sort the exception by type. PanicException comes first
    // because its error and stack would be lost in the more general clauses.
    std::rethrow_exception(ex);
  } catch (const base::PanicException& e) {
    PanicValue v = e.error() ? FromError(*e.error()) : FromText(e.what());
    // FromError and FromText both leave the stack empty, so it is filled in here for either kind.
    v.stack = e.stack();
    return v;
  } catch (const std::exception& e) {
    return FromText(e.what());
  } catch (...) {
    return FromText(std::string(kUnknownPanic));
  }
}

PanicValue CurrentPanic() { return PanicValue::FromException(std::current_exception()); }

std::optional<base::Error> PanicHandler(std::string_view name, const std::optional<PanicValue>& value) {
  if (!value) return std::nullopt;
  Report(name, *value);
  PanicTelemetryHandlerFn hook;
  {
    HandlerState& s = State();
    base::MutexLock lock(s.mu);
    hook = s.telemetry;
  }
  if (hook) {
    try {
      // The thread is detached and may outlive this call, so it owns its copy of the hook and of
      // the name, which is just a view here.
      std::thread([hook = std::move(hook), n = std::string(name)] {
        // Not Guard(): that reports through PanicHandler, and a panicking
        // hook would start itself again.
        try {
          // An exception that left the thread's function would end the process through
          // std::terminate, so the hook's own are caught here.
          hook(n);
        } catch (abi::__forced_unwind&) {
          throw;
        } catch (...) {
          PanicHandlerNoTelemetry("PanicTelemetryHandler", CurrentPanic());
        }
      }).detach();
    } catch (const std::system_error& e) {
      base::Logf("[panic] cannot start the panic telemetry hook: {}", e.what());
    }
  }
  std::string text = fmt::format("panic in {}: {}", name, value->text);
  if (value->error) return base::Error(std::move(text), *value->error);
  return base::Error(std::move(text));
}

void PanicHandlerNoTelemetry(std::string_view name, const std::optional<PanicValue>& value) {
  if (!value) return;
  Report(name, *value);
}

void SetPanicTelemetryHandler(PanicTelemetryHandlerFn fn) {
  HandlerState& s = State();
  base::MutexLock lock(s.mu);
  s.telemetry = std::move(fn);
}

StackSink SetStackSink(StackSink sink) {
  HandlerState& s = State();
  // A WriteStack that has already copied the old sink may still call it after this returns, so
  // whatever that sink refers to must live long enough.
  base::MutexLock lock(s.mu);
  StackSink old = std::move(s.stackSink);
  s.stackSink = std::move(sink);
  return old;
}

std::string FormatStack(const std::vector<void*>& frames) { return base::FormatFrames(frames); }

std::string CurrentStack(int skip) {
  // One more frame: CurrentStack's own.
  return FormatStack(base::CaptureStack(skip + 1));
}

}  // namespace panichandler
