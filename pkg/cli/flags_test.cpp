/*
 * Checks the text-to-value parsers and the flags built on them. The parser tests compare each
 * input with a wanted value or a wanted error message. The flag tests declare a flag on a fresh
 * FlagSet, feed it text through Set, and look at both the bound variable and the flag's own state.
 * Error messages are compared word for word, so rewording one breaks these tests.
 */
#include "pkg/cli/flags.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace cli {
namespace {

TEST(ParseInt64Test, AcceptsSignsBasePrefixesAndSeparators) {
  struct Case {
    std::string_view in;
    int64_t want;
    std::string_view err;
  };
  // A bare leading 0 selects octal: "017" is 1*8+7 = 15, while "08" fails because 8 is no octal
  // digit. An underscore may stand between digits or right after a base prefix, but not first,
  // last or doubled. The minimum must parse even though its magnitude is one more than the
  // maximum.
  const Case kCases[] = {
      {"0", 0, ""},
      {"2000", 2000, ""},
      {"-5", -5, ""},
      {"+7", 7, ""},
      {"0x1F", 31, ""},
      {"-0X10", -16, ""},
      {"0o17", 15, ""},
      {"017", 15, ""},
      {"0b101", 5, ""},
      {"1_000", 1000, ""},
      {"0x_ff", 255, ""},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), ""},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), ""},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"99999999999999999999999", 0, "value out of range"},
      {"", 0, "invalid syntax"},
      {"-", 0, "invalid syntax"},
      {"0x", 0, "invalid syntax"},
      {"08", 0, "invalid syntax"},
      {"1.5", 0, "invalid syntax"},
      {"1e3", 0, "invalid syntax"},
      {" 1", 0, "invalid syntax"},
      {"1_", 0, "invalid syntax"},
      {"_1", 0, "invalid syntax"},
      {"1__0", 0, "invalid syntax"},
      {"--1", 0, "invalid syntax"},
      {"12abc", 0, "invalid syntax"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto r = ParseInt64(c.in);
    if (c.err.empty()) {
      // An ASSERT, because the next line dereferences the result; a failure here ends the test and
      // skips the remaining cases.
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

TEST(ParseFloat64Test, AcceptsDecimalAndHexadecimalText) {
  struct Case {
    std::string_view in;
    double want;
    std::string_view err;
  };
  // Hexadecimal exponents are powers of two: "0x1p-2" is 1/4 and "-0X1.8P1" is -(1.5*2) = -3.
  const Case kCases[] = {
      {"10", 10, ""},
      {"0.5", 0.5, ""},
      {"-1.5", -1.5, ""},
      {".5", 0.5, ""},
      {"5.", 5, ""},
      {"1e3", 1000, ""},
      {"+2.5E-1", 0.25, ""},
      {"1e-400", 0, ""},  // underflow is a value
      {"1e400", 0, "value out of range"},
      {"0x1p-2", 0.25, ""},
      {"-0X1.8P1", -3, ""},
      {"1_000.5", 1000.5, ""},
      {"0x_1p4", 16, ""},
      {"1e1_0", 1e10, ""},
      {"0x1p2000", 0, "value out of range"},
      {"", 0, "invalid syntax"},
      {".", 0, "invalid syntax"},
      {"1e", 0, "invalid syntax"},
      {"0x10", 0, "invalid syntax"},  // a hexadecimal mantissa needs its exponent
      {"0x", 0, "invalid syntax"},
      {"0xp1", 0, "invalid syntax"},
      {"1p3", 0, "invalid syntax"},
      {"_1", 0, "invalid syntax"},
      {"1_", 0, "invalid syntax"},
      {"1__0", 0, "invalid syntax"},
      {"1_.5", 0, "invalid syntax"},
      {"1.2.3", 0, "invalid syntax"},
      {" 1", 0, "invalid syntax"},
      {"1,5", 0, "invalid syntax"},
      {"nan(1)", 0, "invalid syntax"},
      {"-nan", 0, "invalid syntax"},
      {"+NaN", 0, "invalid syntax"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto r = ParseFloat64(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      // Exact comparison works because each wanted value in the table has an exact double.
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
  // These stand outside the table because NaN equals nothing, itself included, so EXPECT_EQ could
  // not check it.
  EXPECT_TRUE(std::isinf(*ParseFloat64("-Inf")));
  EXPECT_LT(*ParseFloat64("-infinity"), 0);
  EXPECT_TRUE(std::isnan(*ParseFloat64("NaN")));
}

TEST(ParseBoolTest, AcceptsTheUsualSpellings) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) EXPECT_FALSE(*ParseBool(f)) << f;
  // Letter case is not folded: "True" passes above, "tRUE" fails here.
  for (std::string_view bad : {"", "yes", "tRUE", "2"}) {
    auto r = ParseBool(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid syntax");
  }
}

TEST(FlagTest, SetKeepsTheOldValueOnABadValue) {
  FlagSet set;
  int64_t n = 0;
  // The variable starts at 0 and the default is 3, so the next check can see the declaration write
  // to it.
  Flag& f = set.IntVar(&n, "num", "n", 3, "a number");
  EXPECT_EQ(n, 3) << "declaring stores the default";
  ASSERT_FALSE(f.Set("x"));
  EXPECT_EQ(n, 3);
  EXPECT_FALSE(f.Changed());
  ASSERT_TRUE(f.Set("-4"));
  EXPECT_EQ(n, -4);
  EXPECT_TRUE(f.Changed());
  // Reset undoes the successful Set on both sides: the variable returns to 3 and the flag counts
  // as untouched again.
  f.Reset();
  EXPECT_EQ(n, 3);
  EXPECT_FALSE(f.Changed());
}

// Text the parser reads as a float but that is no finite number is refused
// as a flag's value: nothing a command does takes it, and JSON cannot carry it.
TEST(FlagTest, AFloatFlagTakesOnlyFiniteValues) {
  FlagSet set;
  double d = 0;
  Flag& f = set.Float64Var(&d, "priority", "", 10, "a priority");
  for (std::string_view text : {"nan", "NaN", "inf", "-Inf", "+infinity"}) {
    SCOPED_TRACE(text);
    auto r = f.Set(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "not a finite number");
    EXPECT_EQ(d, 10);
    EXPECT_FALSE(f.Changed());
  }
  // Close to the largest double, about 1.8e308, yet finite, so size alone is no ground for
  // refusal.
  ASSERT_TRUE(f.Set("1e308"));
  EXPECT_EQ(d, 1e308);
}

TEST(FlagTest, RepeatableStringReplacesItsDefaultThenAppends) {
  FlagSet set;
  std::vector<std::string> v;
  Flag& f = set.StringArrayVar(&v, "tag", "", {"default"}, "");
  EXPECT_EQ(v, std::vector<std::string>{"default"});
  // The first Set drops "default" and stores its own text; the second one appends.
  ASSERT_TRUE(f.Set("a,b"));
  ASSERT_TRUE(f.Set(""));
  EXPECT_EQ(v, (std::vector<std::string>{"a,b", ""})) << "no splitting, empty values kept";
  // The declared default is kept apart from the current values, so it still reads the same after
  // two Sets.
  EXPECT_EQ(f.DefaultText(), "[default]");
}

TEST(FlagTest, TypedReadsOfAnotherKindPanic) {
  FlagSet set;
  Flag& f = set.String("name", "", "x", "");
  EXPECT_EQ(f.StringValue(), "x");
  // The flag holds a string; reading it as another type throws instead of converting.
  EXPECT_THROW(f.BoolValue(), base::PanicException);
  EXPECT_THROW(f.IntValue(), base::PanicException);
}

}  // namespace
}  // namespace cli
