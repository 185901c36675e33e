/*
 * These tests pin down how cells are cut, padded and aligned when characters take more than one
 * byte.
 */
#include "cmd/kuv/cmd/kuvcmd-celltext.h"

#include <gtest/gtest.h>

#include <string>

#include "cmd/kuv/cmd/kuvcmd-file-table.h"
#include "pkg/base/io.h"

namespace cmd {
namespace {

TEST(ShortenText, CutsAtWholeCharacters) {
  const std::string a33(33, 'a');
  const std::string a34 = a33 + "a";
  // 36 bytes is exactly the limit and stays unchanged; the next line, with 37, is cut to 34.
  EXPECT_EQ(shortenText(a34 + "aa", 36, 34), a34 + "aa");
  EXPECT_EQ(shortenText(a34 + "aaa", 36, 34), a34 + "..");
  std::string e20;
  for (int i = 0; i < 20; ++i) e20 += "\xc3\xa9";  // 40 bytes
  std::string e17;
  for (int i = 0; i < 17; ++i) e17 += "\xc3\xa9";
  // Each character has two bytes, so 34 bytes hold 17 of them.
  EXPECT_EQ(shortenText(e20, 36, 34), e17 + "..");
  // A three-byte character that would straddle byte 34 is left out whole.
  EXPECT_EQ(shortenText(a33 + "\xe2\x9c\x93" + "bbb", 36, 34), a33 + "..");
}

TEST(PadRight, FillsToTheWidthInCharactersAndNeverCuts) {
  EXPECT_EQ(padRight("ab", 5), "ab   ");
  EXPECT_EQ(padRight("", 2), "  ");
  EXPECT_EQ(padRight("abcdef", 3), "abcdef");
  EXPECT_EQ(padRight("abc", 3), "abc");
  EXPECT_EQ(padRight("\xc3\xa9t\xc3\xa9", 5), "\xc3\xa9t\xc3\xa9  ");  // 3 characters, 5 bytes
}

TEST(AlignedTable, ColumnsAreAsWideAsTheirWidestCellInCharactersPlusPadding) {
  base::StringWriter out;
  AlignedTable t(&out, 0, 0, 2, ' ', charCount);
  t.Write("ID\tVIEW\tCONTENT\n");
  t.Write("\xc3\xa9\xc3\xa9\xc3\xa9\tx\tlast cell unfilled\n");
  // Empty cells are still filled to their column width, 3 + 2 and 4 + 2 here.
  t.Write("a\t\t\n");
  ASSERT_TRUE(t.Flush());
  EXPECT_EQ(out.str(),
            "ID   VIEW  CONTENT\n"
            "\xc3\xa9\xc3\xa9\xc3\xa9  x     last cell unfilled\n"
            "a    "
            "      \n");
  // The stray byte counts as one character. The literal is split because "a" would otherwise be
  // read as part of the hex escape.
  EXPECT_EQ(charCount("\xc3\xa9\xff" "a"), 3u);
}

}  // namespace
}  // namespace cmd
