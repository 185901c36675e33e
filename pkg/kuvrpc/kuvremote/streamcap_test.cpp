#include "pkg/kuvrpc/kuvremote/streamcap.h"

#include <gtest/gtest.h>

namespace kuvremote {
namespace {

// Two links of one token share its cap, a link's end frees its slots at
// once, and a slot goes back to the token it was taken for even when its
// link was counted anew under another one.
TEST(LinkStreamCapTest, SlotsAreChargedToTheTokenTheyWereTakenForAcrossLinks) {
  LinkStreamCap cap(2);
  auto a1 = cap.Take("token:a", 1);
  auto a2 = cap.Take("token:a", 2);
  ASSERT_TRUE(a1 && a2);
  auto refused = cap.Take("token:a", 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "too many open streams for this token (at most 2)");

  // Link 1 is counted anew under token b: its slot of a still belongs to a.
  auto b1 = cap.Take("token:b", 1);
  ASSERT_TRUE(b1);
  a1->reset();
  EXPECT_EQ(cap.Open("token:a"), 1u);
  EXPECT_EQ(cap.Open("token:b"), 1u);

  // Link 2 goes: its slot is free before the stream winds down, and the
  // stream's late release counts for nothing.
  cap.LinkGone(2);
  EXPECT_EQ(cap.Open("token:a"), 0u);
  auto late = cap.Take("token:a", 2);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "the connection that asked for the stream has closed");
  a2->reset();
  EXPECT_EQ(cap.Open("token:a"), 0u);
  EXPECT_TRUE(cap.Take("token:a", 3));
  EXPECT_EQ(cap.Open("token:b"), 1u);
}

}  // namespace
}  // namespace kuvremote
