/*
 * Tests the panic handlers, the classification of exceptions, Guard, the telemetry hook and the
 * stack text. Most tests create a Capture, which redirects the process-wide log and stack sinks
 * into vectors and puts the old sinks back when it goes out of scope. Because the hook runs in a
 * detached thread, the hook tests wait on condition variables for its effects before they check
 * results, and they clear the hook before their locals disappear.
 */
#include "pkg/panichandler/panichandler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "pkg/base/log.h"

namespace panichandler {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Hands out the same error object on each call, so that SameAs and Is can tell whether that very
// error came through the handler.
const base::Error& ErrBoom() {
  static const base::Error err("boom");
  return err;
}

// Collects log lines (without the timestamp) and stack traces while alive.
class Capture {
 public:
  // Both sinks capture this, so the object has to stay in place while they are installed. They may
  // be called from the hook's thread as well as the test's, hence the mutex around both vectors.
  Capture() {
    oldLog_ = base::SetLogSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      // A line shorter than the prefix is kept whole, because substr throws when the start lies
      // past the end. The final newline is kept too, which is why the expected lines end in "\n".
      std::string l(line);
      // "2006/01/02 15:04:05 " is 20 characters.
      lines_.push_back(l.size() >= 20 ? l.substr(20) : l);
      cv_.notify_all();
    });
    oldStack_ = SetStackSink([this](std::string_view text) {
      std::lock_guard<std::mutex> lock(mu_);
      stacks_.emplace_back(text);
      cv_.notify_all();
    });
  }
  // After this the vectors are gone, so a test that starts a hook which logs must first wait for
  // that hook's last output.
  ~Capture() {
    base::SetLogSink(oldLog_);
    SetStackSink(oldStack_);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    // Returns a copy, as another thread may append once the lock is released.
    return lines_;
  }
  // Waits (up to a generous bound) until `line` has been logged.
  bool WaitForLine(const std::string& line) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate is tested before the first wait, so a line logged earlier is found at once. A
    // false result means that the time ran out.
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    });
  }
  bool WaitForStacks(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return stacks_.size() >= n; });
  }
  std::vector<std::string> stacks() {
    std::lock_guard<std::mutex> lock(mu_);
    return stacks_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<std::string> stacks_;
  base::LogSink oldLog_;
  StackSink oldStack_;
};

TEST(PanicHandlerTest, NoValueIsTheOrdinaryWayOut) {
  Capture cap;
  EXPECT_FALSE(PanicHandler("task", std::nullopt).has_value());
  PanicHandlerNoTelemetry("task", std::nullopt);
  EXPECT_THAT(cap.lines(), IsEmpty());
  EXPECT_THAT(cap.stacks(), IsEmpty());
}

TEST(PanicHandlerTest, ErrorValueIsWrappedAndLogged) {
  Capture cap;
  std::optional<base::Error> err = PanicHandler("KuvRouter:processBacklog", PanicValue::FromError(ErrBoom()));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "panic in KuvRouter:processBacklog: boom");
  EXPECT_TRUE(err->Is(ErrBoom()));
  ASSERT_TRUE(err->cause().has_value());
  EXPECT_TRUE(err->cause()->SameAs(ErrBoom()));
  EXPECT_THAT(cap.lines(), ElementsAre("[panic] in KuvRouter:processBacklog: boom\n"));
  // FromError records no stack, so this one is taken where the handler runs.
  ASSERT_EQ(cap.stacks().size(), 1u);
  EXPECT_THAT(cap.stacks()[0], HasSubstr("#0 "));
}

TEST(PanicHandlerTest, TextValueWrapsNothing) {
  Capture cap;
  std::optional<base::Error> err = PanicHandler("handleRequest", PanicValue::FromText("index 7 out of range"));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "panic in handleRequest: index 7 out of range");
  EXPECT_FALSE(err->cause().has_value());
  EXPECT_THAT(cap.lines(), ElementsAre("[panic] in handleRequest: index 7 out of range\n"));
}

TEST(PanicValueTest, ClassifiesWhatWasCaught) {
  struct Case {
    std::string name;
    std::function<void()> thrower;
    std::string wantText;
    bool wantError;
  };
  const std::vector<Case> cases = {
      {"panic with error", [] { base::Panic(ErrBoom()); }, "boom", true},
      {"panic with text", [] { base::Panicf("bad {}", 1); }, "bad 1", false},
      {"std exception", [] { throw std::out_of_range("vector index 3"); }, "vector index 3", false},
      {"not an exception", [] { throw 42; }, "unknown panic", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PanicValue v;
    try {
      c.thrower();
      // FAIL() returns from the test instead of throwing, so the catch block below does not take
      // it for the expected exception.
      FAIL() << "no throw";
    } catch (...) {
      // CurrentPanic needs an exception in flight, so the value is taken inside the block and
      // checked after it.
      v = CurrentPanic();
    }
    EXPECT_EQ(v.text, c.wantText);
    EXPECT_EQ(v.error.has_value(), c.wantError);
    if (c.wantError) {
      EXPECT_TRUE(v.error->SameAs(ErrBoom()));
    }
  }
  EXPECT_EQ(PanicValue::FromException(nullptr).text, "unknown panic");
}

// Kept out of line so that the panic happens in a frame of its own, below the lambda that Guard
// runs.
[[gnu::noinline]] void PanicDeepInside() { base::Panic("deep"); }

TEST(GuardTest, ReturnsNothingWhenTheBodyEndsNormally) {
  Capture cap;
  int ran = 0;
  EXPECT_FALSE(Guard("quiet", [&] { ++ran; }).has_value());
  EXPECT_EQ(ran, 1);
  EXPECT_THAT(cap.lines(), IsEmpty());
}

TEST(GuardTest, CatchesAPanicWithTheStackOfThePanic) {
  Capture cap;
  std::optional<base::Error> err = Guard("worker", [] { PanicDeepInside(); });
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "panic in worker: deep");
  EXPECT_THAT(cap.lines(), ElementsAre("[panic] in worker: deep\n"));
  ASSERT_EQ(cap.stacks().size(), 1u);
  // The frames come from the point of the panic, captured before unwinding.
  EXPECT_THAT(cap.stacks()[0], HasSubstr("stack of the panic in worker:"));
}

TEST(GuardTest, ForeignExceptionIsPrintedWithTheCatchSiteStack) {
  Capture cap;
  // A std::runtime_error brings no captured frames, so Report falls back to the catch-site heading
  // and the current stack.
  std::optional<base::Error> err = Guard("worker", [] { throw std::runtime_error("io"); });
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "panic in worker: io");
  ASSERT_EQ(cap.stacks().size(), 1u);
  EXPECT_THAT(cap.stacks()[0], HasSubstr("stack where the panic in worker was caught:"));
  EXPECT_THAT(cap.stacks()[0], HasSubstr("#0 "));
}

TEST(TelemetryHookTest, RunsInItsOwnThreadWithTheGuardName) {
  Capture cap;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> names;
  // The hook refers to locals of this test, so the test must not end before the hook has run; the
  // wait below sees to that.
  SetPanicTelemetryHandler([&](std::string name) {
    std::lock_guard<std::mutex> lock(mu);
    names.push_back(std::move(name));
    cv.notify_all();
  });
  (void)PanicHandler("SendResponse", PanicValue::FromText("x"));
  PanicHandlerNoTelemetry("SendCancel", PanicValue::FromText("y"));  // no hook for this one
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return !names.empty(); }));
  }
  SetPanicTelemetryHandler(nullptr);
  // The hook ran for the first panic only; the second never starts it.
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_THAT(names, ElementsAre("SendResponse"));
}

TEST(TelemetryHookTest, PanickingHookIsLoggedAndDoesNotStartItselfAgain) {
  Capture cap;
  std::mutex mu;
  int calls = 0;
  SetPanicTelemetryHandler([&](std::string) {
    {
      std::lock_guard<std::mutex> lock(mu);
      ++calls;
    }
    base::Panic("hook broke");
  });
  (void)PanicHandler("task", PanicValue::FromText("first"));
  bool logged = cap.WaitForLine("[panic] in PanicTelemetryHandler: hook broke\n");
  // Report logs the line before it writes the stack, so seeing the line does not mean that the
  // hook's thread is done with the sinks. Waiting for the second stack as well keeps Capture alive
  // until that write has arrived.
  EXPECT_TRUE(cap.WaitForStacks(2));  // the task's and the hook's
  SetPanicTelemetryHandler(nullptr);
  EXPECT_TRUE(logged);
  std::lock_guard<std::mutex> lock(mu);
  // A count above 1 would mean that the hook's own panic had gone through PanicHandler and started
  // the hook again.
  EXPECT_EQ(calls, 1);
}

TEST(StackTest, CurrentStackListsFrames) {
  std::string stack = CurrentStack();
  EXPECT_THAT(stack, HasSubstr("  #0 "));
  EXPECT_THAT(stack, HasSubstr("  #1 "));
  EXPECT_THAT(stack, EndsWith("\n"));
  // An empty list still gives a full line of text, so a trace is never blank.
  EXPECT_EQ(FormatStack({}), "  (no frames)\n");
}

}  // namespace
}  // namespace panichandler
