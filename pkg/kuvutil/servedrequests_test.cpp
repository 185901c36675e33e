#include "pkg/kuvutil/servedrequests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kuvutil {
namespace {

using baseds::LinkId;
using Verdict = ServedRequests::Verdict;

constexpr LinkId kControl = 1;
constexpr LinkId kEndpoint = 2;

// Fills links a1 and a2 of token "a" with as many common places as each may
// hold: all 64 are token a's.
void FillWithTokenA(ServedRequests& s) {
  for (LinkId link : {LinkId{10}, LinkId{11}}) {
    for (size_t i = 0; i < kMaxServedPerLocalLink; ++i) {
      ASSERT_EQ(s.mayStart(link, "a", true), Verdict::kStart);
      s.start(kEndpoint, link, "a", true);
    }
  }
  ASSERT_EQ(s.held(), kMaxServedLocalLinks);
}

TEST(ServedRequestsTest, ALinksOwnBoundCountsEveryRequestTheCommonOneNotTheControlPlanes) {
  ServedRequests s;
  for (size_t i = 0; i < kMaxServedPerLocalLink; ++i) s.start(kControl, 10, "a", false);
  EXPECT_EQ(s.held(), 0u);
  EXPECT_EQ(s.mayStart(10, "a", false), Verdict::kLinkFull);
  EXPECT_EQ(s.mayStart(10, "a", true), Verdict::kLinkFull);
  EXPECT_TRUE(s.done(kControl, 10));
  EXPECT_FALSE(s.done(kEndpoint, 10));  // none was served there
  EXPECT_EQ(s.mayStart(10, "a", true), Verdict::kStart);
}

TEST(ServedRequestsTest, RequestsWaitingForRoomInTheirRequestersAccountGiveTheirPlacesBack) {
  ServedRequests s;
  ASSERT_NO_FATAL_FAILURE(FillWithTokenA(s));
  EXPECT_EQ(s.mayStart(20, "b", true), Verdict::kSharedFull);
  // Link 10's requests all wait for it to read: their places are free...
  s.setWaitingForRoom(10, kMaxServedPerLocalLink);
  EXPECT_EQ(s.held(), kMaxServedLocalLinks - kMaxServedPerLocalLink);
  EXPECT_EQ(s.heldBy("ta"), kMaxServedLocalLinks - kMaxServedPerLocalLink);
  EXPECT_EQ(s.mayStart(20, "b", true), Verdict::kStart);
  // ...but they still count towards the link's own bound.
  EXPECT_EQ(s.mayStart(10, "a", true), Verdict::kLinkFull);
  // More waiters than requests it has free nothing more.
  s.setWaitingForRoom(11, 3 * kMaxServedPerLocalLink);
  EXPECT_EQ(s.held(), 0u);
  s.setWaitingForRoom(10, 0);
  s.setWaitingForRoom(11, 0);
  EXPECT_EQ(s.held(), kMaxServedLocalLinks);
}

TEST(ServedRequestsTest, ThePlaceThatFreesGoesToTheTokenHoldingFewerWhateverTheLine) {
  ServedRequests s;
  ASSERT_NO_FATAL_FAILURE(FillWithTokenA(s));
  // In line: first a third link of token a, then one of token b.
  ASSERT_EQ(s.mayStart(12, "a", true), Verdict::kSharedFull);
  s.wait(12, "a");
  ASSERT_EQ(s.mayStart(20, "b", true), Verdict::kSharedFull);
  s.wait(20, "b");
  EXPECT_TRUE(s.takeStartable().empty());  // no place is free
  ASSERT_TRUE(s.done(kEndpoint, 10));
  EXPECT_EQ(s.takeStartable(), std::vector<LinkId>{20});
  s.start(kEndpoint, 20, "b", true);
  // With two tokens in, each may hold half: a (63) waits until it holds
  // fewer than 32, b may take what frees meanwhile.
  for (int i = 0; i < 31; ++i) ASSERT_TRUE(s.done(kEndpoint, 10));
  EXPECT_TRUE(s.takeStartable().empty());
  EXPECT_EQ(s.mayStart(21, "b", true), Verdict::kStart);
  ASSERT_TRUE(s.done(kEndpoint, 11));
  EXPECT_EQ(s.heldBy("ta"), 31u);
  EXPECT_EQ(s.takeStartable(), std::vector<LinkId>{12});
  // A link that goes leaves the line, and what it has served gives its
  // places back at once (its requests are cancelled with it): their late
  // ends count for nothing.
  s.wait(13, "c");
  s.forget(13);
  const size_t heldBy10 = s.heldBy("ta") - s.servedOf(11);
  s.forget(11);
  EXPECT_EQ(s.heldBy("ta"), heldBy10);
  EXPECT_EQ(s.servedOf(11), 0u);
  EXPECT_FALSE(s.done(kEndpoint, 11));
  EXPECT_EQ(s.heldBy("ta"), heldBy10);
  EXPECT_TRUE(s.takeStartable().empty());
}

// Three identities competing at once, each starting what it may in turn:
// the shares (21, 21 and the left-over place) fill the bound, so no place is
// idle while all three wait.
TEST(ServedRequestsTest, SharesThatDoNotDivideTheBoundEvenlyStillFillIt) {
  ServedRequests s;
  const std::vector<LinkId> links = {30, 31, 32};
  for (bool progress = true; progress;) {
    progress = false;
    for (LinkId link : links) {
      if (s.mayStart(link, "", true) != Verdict::kStart) continue;
      s.start(kEndpoint, link, "", true);
      progress = true;
    }
  }
  EXPECT_EQ(s.held(), kMaxServedLocalLinks);
  std::vector<size_t> shares;
  for (LinkId link : links) shares.push_back(s.servedOf(link));
  std::sort(shares.begin(), shares.end());
  EXPECT_EQ(shares, (std::vector<size_t>{21, 21, 22}));
  for (LinkId link : links) EXPECT_EQ(s.mayStart(link, "", true), Verdict::kSharedFull);
}

}  // namespace
}  // namespace kuvutil
