/*
 * Checks the quoting and control-handling functions against tables of exact outputs, and Quote
 * also against random bytes. Table rows spell non-ASCII input as byte escapes, so that malformed
 * sequences can stand beside well-formed ones. Each loop sets a trace with the expected text,
 * which names the failing row. The last test covers the fmt formatter and appending to a string
 * that already has content.
 */
#include "pkg/base/quote.h"

#include <gtest/gtest.h>

#include <random>

#include "pkg/base/utf8.h"

namespace base {
namespace {

struct QuoteCase {
  std::string_view in;
  std::string_view want;
};

TEST(QuoteTest, EscapesExactlyWhatIsNotPrintable) {
  // The row of control bytes passes its length, 4, because it starts with a NUL, where a view made
  // from the bare literal would end. The last row puts a cut-short sequence before a whole
  // character: the first two bytes are escaped, and the character after them must survive.
  const QuoteCase kCases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      // Printable Unicode passes unchanged: letters, a lone combining mark,
      // an emoji, and U+FFFD itself when it is really in the text.
      {"\xc3\xa9\xe6\x97\xa5\xe6\x9c\xac\xf0\x9f\x99\x82", "\"\xc3\xa9\xe6\x97\xa5\xe6\x9c\xac\xf0\x9f\x99\x82\""},
      {"\xcc\x81", "\"\xcc\x81\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      // Spaces other than U+0020, format characters, C1 controls,
      // private use and non-characters are escaped.
      {"a\xc2\xa0z", R"("a\u00a0z")"},
      {"\xe3\x80\x80", R"("\u3000")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      // Bytes outside well-formed UTF-8 are escaped one by one.
      {"\xff", R"("\xff")"},
      {"a\xe6\x97", R"("a\xe6\x97")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\xe6\x97" "\xe6\x97\xa5", "\"\\xe6\\x97\xe6\x97\xa5\""},
  };
  for (const QuoteCase& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(QuoteTest, OutputIsAlwaysValidUtf8WithoutRawControls) {
  // The fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 gen(42);
  for (int i = 0; i < 2000; ++i) {
    // Lengths run from 0 to 23, so the empty string can come up too. The cast below keeps the low
    // 8 bits of each draw, which makes invalid UTF-8 common.
    std::string in(gen() % 24, '\0');
    for (char& c : in) c = static_cast<char>(gen());
    const std::string out = Quote(in);
    ASSERT_TRUE(ValidUtf8(out)) << out;
    for (char c : out) {
      // Compared as unsigned, since where char is signed a UTF-8 byte such as 0xc3 would be
      // negative and fail the 0x20 test.
      const auto b = static_cast<unsigned char>(c);
      ASSERT_TRUE(b >= 0x20 && b != 0x7f) << out;
    }
  }
}

TEST(QuoteTest, AsciiFormEscapesEverythingPastAscii) {
  const QuoteCase kCases[] = {
      {"plain [1m", R"("plain [1m")"},
      {"\x1b[", R"("\x1b[")"},
      {"\xc3\xa9", R"("\u00e9")"},
      {"\xf0\x9f\x99\x82", R"("\U0001f642")"},
      {"\xc2\x85\xff", R"("\u0085\xff")"},
      {"q\"\\", R"("q\"\\")"},
  };
  for (const QuoteCase& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(QuoteASCII(c.in), c.want);
  }
}

TEST(QuoteTest, ControlsAreEscapedOrReplacedAndNothingElse) {
  struct Case {
    std::string in;
    std::string escaped;    // EscapeControls
    std::string keptLines;  // EscapeControlsKeepLines
    std::string replaced;   // ReplaceControls
  };
  // The tab and newline row is the one where the two escaping forms differ. Bytes 0xff and a lone
  // 0xc3 are invalid but outside 0x80 to 0x9F, so all three functions leave them alone. The row
  // with the embedded NUL needs its length of 9 for the bytes after it to be tested.
  const Case kCases[] = {
      {"plain text", "plain text", "plain text", "plain text"},
      {"quote \" and \\ stay", "quote \" and \\ stay", "quote \" and \\ stay", "quote \" and \\ stay"},
      {"caf\xc3\xa9 \xe2\x9c\x93 \xc2\xa0", "caf\xc3\xa9 \xe2\x9c\x93 \xc2\xa0", "caf\xc3\xa9 \xe2\x9c\x93 \xc2\xa0",
       "caf\xc3\xa9 \xe2\x9c\x93 \xc2\xa0"},  // printable Unicode, and a space that is no control
      {"a\tb\nc", "a\\tb\\nc", "a\tb\nc", "a?b?c"},
      {"\x1b]52;c;QQ==\a\x1b[2J", "\\x1b]52;c;QQ==\\a\\x1b[2J", "\\x1b]52;c;QQ==\\a\\x1b[2J", "?]52;c;QQ==??[2J"},
      {std::string("nul\0x\r\v\f\b", 9), "nul\\x00x\\r\\v\\f\\b", "nul\\x00x\\r\\v\\f\\b", "nul?x????"},
      {"del\x7f", "del\\x7f", "del\\x7f", "del?"},
      {"c1 \xc2\x9b \xc2\x85", "c1 \\u009b \\u0085", "c1 \\u009b \\u0085", "c1 ? ?"},  // the 8-bit CSI, NEL
      {"lone \x9b \x80 byte", "lone \\x9b \\x80 byte", "lone \\x9b \\x80 byte", "lone ? ? byte"},
      {"\xe2\x82\xac \xe2\x82", "\xe2\x82\xac \xe2\\x82", "\xe2\x82\xac \xe2\\x82", "\xe2\x82\xac \xe2?"},  // 0x82 inside €, and cut short
      {"lone \xff \xc3 byte", "lone \xff \xc3 byte", "lone \xff \xc3 byte", "lone \xff \xc3 byte"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.escaped);
    EXPECT_EQ(EscapeControls(c.in), c.escaped);
    EXPECT_EQ(EscapeControlsKeepLines(c.in), c.keptLines);
    EXPECT_EQ(ReplaceControls(c.in), c.replaced);
  }
}

TEST(QuoteTest, FormatsThroughFmt) {
  // A named string, because Q keeps only a view of it until format has run.
  std::string name = "my\tfile";
  EXPECT_EQ(fmt::format("cannot open {}: gone", Q(name)), R"(cannot open "my\tfile": gone)");
  // Starts non-empty to show that AppendQuote adds to the text and does not replace it.
  std::string out = "x=";
  AppendQuote(&out, "y");
  EXPECT_EQ(out, R"(x="y")");
}

}  // namespace
}  // namespace base
