/*
 * Checks the UTF-8 functions with hand-written byte strings at the edges of the well-formed
 * ranges, and checks DecodeRune and AppendRune against each other by a round trip. Characters are
 * spelled as hex escapes so that the exact bytes are visible.
 */
#include "pkg/base/utf8.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Utf8Test, DecodeRuneAcceptsOnlyWellFormedSequences) {
  struct Case {
    std::string_view in;
    char32_t rune;
    size_t width;
    bool valid;
  };
  // The bad inputs of several bytes still expect width 1, which fixes how far a caller moves on
  // after an error.
  const Case kCases[] = {
      {"", kRuneError, 0, false},
      {"A", 'A', 1, true},
      {"\xc3\xa9", 0xE9, 2, true},
      {"\xe6\x97\xa5", 0x65E5, 3, true},
      {"\xf0\x9f\x99\x82", 0x1F642, 4, true},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
      {"\x80", kRuneError, 1, false},        // lone continuation
      {"\xc1\xbf", kRuneError, 1, false},    // overlong
      {"\xe0\x80\xaf", kRuneError, 1, false},
      {"\xed\xa0\x80", kRuneError, 1, false},  // surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1, false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", kRuneError, 1, false},
      {"\xe6\x97", kRuneError, 1, false},    // truncated
      {"\xc3(", kRuneError, 1, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune);
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.valid, c.valid);
  }
  EXPECT_TRUE(ValidUtf8("plain \xc3\xa9\xf0\x9f\x99\x82"));
  EXPECT_FALSE(ValidUtf8("bad \xed\xa0\x80"));
}

TEST(Utf8Test, AppendRuneRoundTripsAndReplacesInvalidValues) {
  // These values sit at the edges of the encoded lengths: 0x7FF is the last two-byte value, 0x800
  // and 0xFFFF bound three bytes, 0x10000 and 0x10FFFF four.
  for (char32_t r : {char32_t{0x41}, char32_t{0x7FF}, char32_t{0x800}, char32_t{0xFFFF}, char32_t{0x10000},
                     char32_t{0x10FFFF}}) {
    std::string s;
    AppendRune(&s, r);
    DecodedRune d = DecodeRune(s);
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(d.rune, r);
    EXPECT_EQ(d.width, s.size());
  }
  std::string s;
  AppendRune(&s, 0xD800);
  AppendRune(&s, 0x110000);
  EXPECT_EQ(s, "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Utf8Test, ToLowerUtf8FoldsEachCharacterAndKeepsInvalidBytes) {
  EXPECT_EQ(ToLowerUtf8("ABC \xc3\x89T \xd0\x90\xd0\xaf"), "abc \xc3\xa9t \xd0\xb0\xd1\x8f");  // ÉT, АЯ
  // The literal is split because a hex escape takes every hex digit after it: unsplit, the B would
  // become part of the escape.
  EXPECT_EQ(ToLowerUtf8("A\xff\xc3" "B\x80"), "a\xff\xc3" "b\x80");
  EXPECT_EQ(ToLowerUtf8(""), "");
}

TEST(Utf8Test, PrintAndSpaceClasses) {
  EXPECT_TRUE(IsPrint(' '));
  EXPECT_TRUE(IsPrint('~'));
  EXPECT_TRUE(IsPrint(0x301));   // combining mark
  EXPECT_TRUE(IsPrint(0x20AC));  // euro sign
  EXPECT_FALSE(IsPrint('\n'));
  EXPECT_FALSE(IsPrint(0x7F));
  EXPECT_FALSE(IsPrint(0xA0));
  // U+200B is a format character, so it is neither printable nor, further down, white space.
  EXPECT_FALSE(IsPrint(0x200B));
  EXPECT_FALSE(IsPrint(0xE000));
  EXPECT_FALSE(IsPrint(0x110000));
  EXPECT_TRUE(IsSpace(0x3000));
  EXPECT_TRUE(IsSpace(0x85));
  EXPECT_FALSE(IsSpace(0x200B));
  EXPECT_FALSE(IsSpace('x'));
}

}  // namespace
}  // namespace base
