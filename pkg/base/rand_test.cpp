#include "pkg/base/rand.h"

#include <gtest/gtest.h>

#include <array>

namespace base {
namespace {

TEST(RandTest, FillsBuffersOfAnySize) {
  // Large requests are served by several kernel calls.
  for (size_t n : {size_t{0}, size_t{1}, size_t{16}, size_t{300}, size_t{1} << 20}) {
    SCOPED_TRACE(n);
    auto b = RandomBytes(n);
    ASSERT_TRUE(b) << b.error().message();
    ASSERT_EQ(b->size(), n);
    if (n >= 16) {
      // 16 zero bytes in a row from a working source are out of the question.
      EXPECT_NE(b->substr(n - 16), std::string(16, '\0'));
    }
  }
  auto a = RandomUint64(), b = RandomUint64();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST(RandTest, RandomBelowStaysInRangeAndCoversIt) {
  EXPECT_EQ(*RandomBelow(1), 0u);
  std::array<int, 6> hits{};
  for (int i = 0; i < 600; ++i) {
    auto v = RandomBelow(6);
    ASSERT_TRUE(v);
    ASSERT_LT(*v, 6u);
    ++hits[*v];
  }
  for (int h : hits) EXPECT_GT(h, 0);
}

}  // namespace
}  // namespace base
