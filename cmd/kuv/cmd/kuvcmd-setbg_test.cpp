#include "cmd/kuv/cmd/kuvcmd-setbg.h"

#include <gtest/gtest.h>

#include <string>

namespace cmd {
namespace {

TEST(SetBgColorTest, HexAndNamedColours) {
  struct Case {
    std::string color;
    std::string err;  // "" for valid
  };
  const Case kCases[] = {
      {"#ff0000", ""},
      {"#FF00AA80", ""},
      {"Red", ""},
      {"FORESTGREEN", ""},
      {"gray", ""},
      {"ff0000", "invalid color \"ff0000\": must be a hex color (#RRGGBB or #RRGGBBAA) or a CSS color name"},
      {"grey", "invalid color \"grey\": must be a hex color (#RRGGBB or #RRGGBBAA) or a CSS color name"},
      {"rebeccapurple",
       "invalid color \"rebeccapurple\": must be a hex color (#RRGGBB or #RRGGBBAA) or a CSS color name"},
      {"#12345", "color must be in #RRGGBB or #RRGGBBAA format"},
      {"#1234567", "color must be in #RRGGBB or #RRGGBBAA format"},
      {"#12345G", "invalid hex color: encoding/hex: invalid byte: U+0047 'G'"},
      {"#x2345z", "invalid hex color: encoding/hex: invalid byte: U+0078 'x'"},
      {"#12 456", "invalid hex color: encoding/hex: invalid byte: U+0020 ' '"},
      {"#12\n456", "invalid hex color: encoding/hex: invalid byte: U+000A"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.color);
    auto r = validateColor(c.color);
    EXPECT_EQ(r.ok() ? "" : r.error().message(), c.err);
  }
  EXPECT_EQ(validateHexColor("red").error().message(), "color must start with #");
}

TEST(SetBgImageTest, PathCannotBreakOutOfTheUrl) {
  struct Case {
    std::string path;
    std::string want;
  };
  const Case kCases[] = {
      {"/home/u/pics/cat 1.png", "/home/u/pics/cat 1.png"},
      {"/a/it's.png", "/a/it\\27 s.png"},
      {"/a/b\\c.png", "/a/b\\5c c.png"},
      {"/a/x');}body{color:red.png", "/a/x\\27 );}body{color:red.png"},
      {"/a/new\nline\t.png", "/a/new\\a line\\9 .png"},
      {"/a/é(1).svg", "/a/é(1).svg"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(cssUrlPath(c.path), c.want);
  }
  EXPECT_EQ(imageBackground("/i.png", true, false, "auto"), "url('/i.png') repeat");
  EXPECT_EQ(imageBackground("/i.svg", false, true, "50%"), "url('/i.svg') no-repeat center/50%");
  EXPECT_EQ(imageBackground("/i.png", false, false, "auto"), "url('/i.png') center/cover no-repeat");
}

}  // namespace
}  // namespace cmd
