/*
 * Checks the text helpers on literal inputs, mostly at their edges: invalid UTF-8, empty parts,
 * the bytes next to the letters, and the ends of the 32-bit range.
 */
#include "pkg/base/strings.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using Parts = std::vector<std::string>;

TEST(StringsTest, TrimSpaceRemovesAsciiAndUnicodeSpaceOnly) {
  EXPECT_EQ(TrimSpace(" \t\r\n x y \v\f"), "x y");
  // U+00A0 and U+3000 in front, U+2028 behind: runes of two and three bytes, so both directions of
  // the trim have to decode.
  EXPECT_EQ(TrimSpace("\xc2\xa0\xe3\x80\x80x\xe2\x80\xa8"), "x");
  EXPECT_EQ(TrimSpace("   "), "");
  // An invalid byte or a non-space rune at an edge stops the trim.
  EXPECT_EQ(TrimSpace(" \xff "), "\xff");
  // U+200B, the zero width space, is not white space despite its name.
  EXPECT_EQ(TrimSpace("\xe2\x80\x8bx"), "\xe2\x80\x8bx");
  // a0 alone is an invalid byte; it is a no-break space only after c2.
  EXPECT_EQ(TrimSpace("x\xa0"), "x\xa0");
}

TEST(StringsTest, SplitKeepsEmptyPartsAndFieldsDropsThem) {
  struct Case {
    std::string_view in, sep;
    Parts want;
  };
  const Case kCases[] = {
      {"", ":", {""}},
      {"a", ":", {"a"}},
      {"a:", ":", {"a", ""}},
      {":a::b", ":", {"", "a", "", "b"}},
      {"a--b-c", "--", {"a", "b-c"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Split(c.in, c.sep), c.want);
    // Join undoes Split for the same separator, empty parts included.
    EXPECT_EQ(Join(c.want, c.sep), c.in);
  }
  // The literal is broken before "c" because c is a hex digit and would be read as part of the
  // \xa0 escape.
  EXPECT_EQ(Fields("  a \t b\n\xc2\xa0" "c  "), (Parts{"a", "b", "c"}));
  EXPECT_EQ(Fields(" \n "), Parts{});
}

TEST(StringsTest, AsciiCaseFolding) {
  // The bytes c3 89 are a capital E with an acute accent, which ASCII folding leaves alone.
  EXPECT_EQ(ToLowerAscii("HeLLo \xc3\x89"), "hello \xc3\x89");
  // The letters only, at compile time too: '@' and '[' border 'A' and 'Z'.
  static_assert(ToLowerAscii('A') == 'a' && ToLowerAscii('Z') == 'z' && ToLowerAscii('a') == 'a');
  static_assert(ToLowerAscii('@') == '@' && ToLowerAscii('[') == '[' && ToLowerAscii('\xc3') == '\xc3');
  EXPECT_TRUE(EqualFoldAscii("Urn:UUID:", "urn:uuid:"));
  EXPECT_FALSE(EqualFoldAscii("urn", "urn:"));
  EXPECT_FALSE(EqualFoldAscii("[", "{"));  // 0x5b and 0x7b differ by 0x20 but are no letters
  EXPECT_EQ(TrimPrefix("prefix-rest", "prefix-"), "rest");
  EXPECT_EQ(TrimSuffix("name.log", ".txt"), "name.log");
}

TEST(StringsTest, ParseInt32TakesSignedDecimalsInRange) {
  struct Case {
    std::string_view in;
    std::optional<int32_t> want;
  };
  // Both ends of the range, then one past each. The twenty nines exceed 64 bits too, so they would
  // overflow if the parser did not stop early.
  const Case kCases[] = {
      {"0", 0},   {"007", 7},  {"+3", 3},  {"-3", -3},  {"2147483647", INT32_MAX}, {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt}, {"-2147483649", std::nullopt}, {"99999999999999999999", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"1;2", std::nullopt}, {" 1", std::nullopt}, {"--1", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseInt32(c.in), c.want);
  }
}

}  // namespace
}  // namespace base
