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

TEST(SetBgSizeTest, OnlyBackgroundSizeValuesPass) {
  const std::string kWant =
      "must be cover, contain, or one or two values each auto, a length (px, em, rem, ex, ch, vw, vh, vmin, vmax, "
      "cm, mm, q, in, pt, pc) or a percentage";
  struct Case {
    std::string size;
    bool ok;
  };
  const Case kCases[] = {
      {"auto", true},     {"cover", true},       {"Contain", true},     {"50%", true},
      {"120px", true},    {"1.5em", true},       {".5REM", true},       {"3.vw", true},
      {"0", true},        {"0.0", true},         {"auto 50%", true},    {"10px  2cm", true},
      {"a;b", false},     {"", false},           {" ", false},          {"cover auto", false},
      {"contain 50%", false}, {"auto auto auto", false}, {"12", false}, {"-5px", false},
      {"+5px", false},    {"1e3px", false},      {"5 px", false},       {"5px;", false},
      {"50%)", false},    {"url(x)", false},     {"5furlongs", false},  {".px", false},
      {"5px\t6px", false}, {"5px\n", false},   {"calc(1px)", false},  {"auto}", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.size);
    auto r = validateBgSize(c.size);
    EXPECT_EQ(r.ok(), c.ok);
  }
  EXPECT_EQ(validateBgSize("a;b").error().message(), "invalid size \"a;b\": " + kWant);
  EXPECT_EQ(validateBgSize("5px\n").error().message(), "invalid size \"5px\\n\": " + kWant);
}

}  // namespace
}  // namespace cmd
