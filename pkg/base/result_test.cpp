/*
 * Exercises errors, results and panics together: wrapping must keep the cause reachable by
 * identity, misuse of a Result must throw, and a panic must carry its error or text to the catch
 * site. ErrSentinel and Half supply the known error and a function that can fail.
 */
#include "pkg/base/result.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// The static gives one error value for all calls. Returning a fresh Error each time would break Is
// and SameAs, which compare the shared state and not the text.
const Error& ErrSentinel() {
  static const Error err("sentinel");
  return err;
}

Result<int> Half(int n) {
  if (n % 2 != 0) return Errorf("odd number: {}", n);
  return n / 2;
}

TEST(ErrorTest, WrapKeepsCauseReachable) {
  Error wrapped = Wrapf(Wrap(ErrSentinel(), "inner step"), "outer {}", 7);
  EXPECT_EQ(wrapped.message(), "outer 7: inner step: sentinel");
  EXPECT_TRUE(wrapped.Is(ErrSentinel()));
  EXPECT_FALSE(Error("sentinel").Is(ErrSentinel())) << "identity, not text, decides";
  ASSERT_TRUE(wrapped.cause().has_value());
  // cause() peels off one layer only, so this is the inner wrap and not the sentinel.
  EXPECT_EQ(wrapped.cause()->message(), "inner step: sentinel");
}

TEST(ErrorTest, CauseInTheMiddleOfAText) {
  Error err(fmt::format("panic in {}: {}", "task", ErrSentinel().message()), ErrSentinel());
  EXPECT_EQ(err.message(), "panic in task: sentinel");
  EXPECT_TRUE(err.Is(ErrSentinel()));
  EXPECT_EQ(fmt::format("{}", err), "panic in task: sentinel");
}

TEST(ResultTest, ValueAndError) {
  Result<int> good = Half(8);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 4);
  Result<int> bad = Half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "odd number: 3");
  // Reading through value_or is the way to take a failed result without a panic.
  EXPECT_EQ(bad.value_or(-1), -1);
  EXPECT_THROW((void)bad.value(), PanicException);
  EXPECT_THROW((void)good.error(), PanicException);
}

TEST(ResultTest, VoidResult) {
  Result<> ok = Ok();
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(ok.error_or_none().has_value());
  Result<> failed = Error("boom");
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "boom");
}

TEST(PanicTest, CarriesErrorOrText) {
  try {
    Panic(ErrSentinel());
  } catch (const PanicException& e) {
    ASSERT_TRUE(e.error().has_value());
    // The exception copies the handle, not the state behind it, so identity survives the throw.
    EXPECT_TRUE(e.error()->SameAs(ErrSentinel()));
  }
  try {
    Panicf("bad {}", 1);
  } catch (const PanicException& e) {
    EXPECT_FALSE(e.error().has_value());
    EXPECT_STREQ(e.what(), "bad 1");
  }
}

}  // namespace
}  // namespace base
