/*
 * Counts the calls ScopeExit makes from its destructor, after either return of a lambda and while
 * an exception unwinds.
 */
#include "pkg/base/scopeexit.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace base {
namespace {

TEST(ScopeExitTest, RunsOnceOnEveryWayOut) {
  int runs = 0;
  auto returnEarly = [&](bool early) {
    ScopeExit count([&] { ++runs; });
    if (early) return 1;
    return 2;
  };
  EXPECT_EQ(returnEarly(true), 1);
  EXPECT_EQ(returnEarly(false), 2);
  EXPECT_EQ(runs, 2);

  EXPECT_THROW(
      {
        ScopeExit count([&] { ++runs; });
        throw std::runtime_error("panic");
      },
      std::runtime_error);
  EXPECT_EQ(runs, 3);
}

TEST(ScopeExitTest, RunsInReverseOrderOfDeclaration) {
  std::string order;
  {
    ScopeExit first([&] { order += "1"; });
    ScopeExit second([&] { order += "2"; });
  }
  // Locals are destroyed last declared first, so second appends "2" before first appends "1".
  EXPECT_EQ(order, "21");
}

}  // namespace
}  // namespace base
