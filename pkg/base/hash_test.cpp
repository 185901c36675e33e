/*
 * Pins the hash to known values, at run time and in a constant expression, and checks that a
 * seeded second piece continues the first.
 */
#include "pkg/base/hash.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(HashTest, Fnv1a64MatchesReferenceValues) {
  EXPECT_EQ(Fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(Fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(Fnv1a64("foobar"), 0x85944171f73967e8ull);
  EXPECT_EQ(Fnv1a64("bar", Fnv1a64("foo")), Fnv1a64("foobar"));
  static_assert(Fnv1a64("a") == 0xaf63dc4c8601ec8cull);
}

}  // namespace
}  // namespace base
