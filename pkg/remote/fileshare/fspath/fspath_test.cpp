/*
 * Runs Base over a table of paths with both kinds of slash.
 */
#include "pkg/remote/fileshare/fspath/fspath.h"

#include <gtest/gtest.h>

namespace fspath {
namespace {

TEST(FspathTest, BaseReadsBothSlashesAndIgnoresTrailingOnes) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case kCases[] = {
      {"a\\b\\c", "c"}, {"/x/", "x"},       {"///", "/"},   {"", "."},
      {"name", "name"}, {"/usr/lib", "lib"}, {"C:\\Users\\u\\", "u"},
      {"\\", "/"},      {"a/b\\", "b"},      {".", "."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Base(c.in), c.want);
  }
}

}  // namespace
}  // namespace fspath
