/*
 * Fills a registry from a small text and checks what each line did to the defaults, then asks the
 * system-wide registry for a few types.
 */
#include "pkg/util/fileutil/mimedb.h"

#include <gtest/gtest.h>

namespace fileutil {
namespace {

TEST(MimeDatabaseTest, FileLinesOverlayTheDefaults) {
  MimeDatabase db;
  EXPECT_EQ(db.TypeByExtension(".jpg"), "image/jpeg");
  EXPECT_EQ(db.TypeByExtension(".html"), "text/html; charset=utf-8");
  EXPECT_EQ(db.TypeByExtension(".log"), "");

  // Line by line: tabs and a trailing comment, a default overridden with a CRLF ending, an
  // extension named twice, a charset already present, a type without a slash, a type without
  // extensions, and a blank line.
  db.AddMimeTypesText(
      "# comment line\n"
      "text/plain\t\ttxt text log # trailing comment ini\n"
      "image/x-custom  jpg\r\n"
      "application/x-later   dup\n"
      "application/x-latest  dup\n"
      "text/x-set;charset=latin1  set\n"
      "not-a-type  bad\n"
      "lonely/type\n"
      "\n");
  struct Case {
    std::string_view ext, want;
  };
  const Case kCases[] = {
      {".txt", "text/plain; charset=utf-8"},
      {".LOG", "text/plain; charset=utf-8"},
      {".ini", ""},
      {".jpg", "image/x-custom"},
      {".dup", "application/x-latest"},
      {".set", "text/x-set;charset=latin1"},
      {".bad", ""},
      {"", ""},
      {".png", "image/png"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ext);
    EXPECT_EQ(db.TypeByExtension(c.ext), c.want);
  }
}

TEST(MimeDatabaseTest, SystemRegistryKnowsTheCommonTypes) {
  // These two types are also built in, so they are known without /etc/mime.types.
  EXPECT_EQ(SystemTypeByExtension(".jpg"), "image/jpeg");
  EXPECT_EQ(SystemTypeByExtension(".PNG"), "image/png");
  EXPECT_EQ(SystemTypeByExtension(".no-such-extension"), "");
}

}  // namespace
}  // namespace fileutil
