/*
 * Checks how long a routed request stays findable and how the per-source counts keep up with the
 * entries. The tests drive RoutedRequests through a ManualClock, so expiry is reached by advancing
 * time by exact amounts instead of sleeping. Entries go in through add, then find, countFrom and
 * size are compared after time passes, an id is reused, or entries are erased singly or by source.
 */
#include "pkg/kuvutil/routedrequests.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "pkg/rt/clock.h"

namespace kuvutil {
namespace {

using namespace std::chrono_literals;

TEST(RoutedRequestsTest, AnEntryLivesForItsTimeOutPlusTheGraceOnTheClockItWasGiven) {
  struct Case {
    std::string_view name;
    int64_t timeoutMs;
    std::chrono::milliseconds lives;  // from the moment it was sent
  };
  // The int64_t operand makes the whole product 64-bit: 2,592,000,000 ms would overflow a 32-bit
  // int.
  constexpr auto kThirtyDays = std::chrono::milliseconds(int64_t{30} * 24 * 3600 * 1000);
  const Case kCases[] = {
      {"its own time-out", 200, 200ms + kRoutedRequestGrace},
      {"none: the default", 0, 5000ms + kRoutedRequestGrace},
      {"negative: the default", -7, 5000ms + kRoutedRequestGrace},
      {"absurd: thirty days", std::numeric_limits<int64_t>::max(), kThirtyDays + kRoutedRequestGrace},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    rt::ManualClock clock;
    RoutedRequests routed(clock);
    // Sent a second ago: its life counts from then, not from when recorded.
    const rt::TimePoint sentAt = clock.Now() - 1s;
    routed.add("r1", 2, "proc:a", 3, c.timeoutMs, sentAt);
    // The entry was sent 1s before now, so it has lives - 1s left; this stops one millisecond
    // short of that.
    clock.Advance(c.lives - 1s - 1ms);
    const RoutedRequests::Entry* e = routed.find("r1");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->rpcId, "r1");
    EXPECT_EQ(e->sourceLinkId, 2);
    EXPECT_EQ(e->destRouteId, "proc:a");
    EXPECT_EQ(e->destLinkId, 3);
    EXPECT_EQ(routed.countFrom(2), 1u);
    // This lands exactly on the expiry, and the entry must already be gone at that instant.
    clock.Advance(1ms);
    EXPECT_EQ(routed.countFrom(2), 0u);
    EXPECT_EQ(routed.find("r1"), nullptr);
    // Unswept expired entries still count in size(), so 0 here means one of the two lookups above
    // removed it.
    EXPECT_EQ(routed.size(), 0u);
  }
}

TEST(RoutedRequestsTest, ExpiredEntriesAreNeverFoundAndGoWithTheNextAdd) {
  rt::ManualClock clock;
  RoutedRequests routed(clock);
  for (int i = 0; i < 10; ++i) routed.add("old" + std::to_string(i), 2, "proc:a", 3, 100, clock.Now());
  routed.add("long", 2, "proc:a", 3, 60000, clock.Now());
  clock.Advance(100ms + kRoutedRequestGrace);
  // Held until swept, but not found and not counted against their link.
  EXPECT_EQ(routed.size(), 11u);
  EXPECT_EQ(routed.find("old3"), nullptr);
  EXPECT_NE(routed.find("long"), nullptr);
  routed.add("new", 4, "proc:b", 5, 100, clock.Now());
  // The add swept the ten old entries, leaving "long" and "new".
  EXPECT_EQ(routed.size(), 2u);
  EXPECT_EQ(routed.countFrom(2), 1u);
  EXPECT_EQ(routed.countFrom(4), 1u);
}

TEST(RoutedRequestsTest, CountsPerSourceFollowReplacementErasureAndTheSourceGoing) {
  rt::ManualClock clock;
  RoutedRequests routed(clock);
  for (int i = 0; i < 3; ++i) routed.add("a" + std::to_string(i), 2, "proc:x", 9, 0, clock.Now());
  routed.add("b0", 3, "proc:x", 9, 0, clock.Now());
  // An id used again is one entry, under its new source and expiry.
  routed.add("a0", 3, "proc:y", 8, 100, clock.Now());
  // Three plus one, with "a0" replaced: source 2 falls from 3 to 2 and source 3 rises from 1 to 2.
  EXPECT_EQ(routed.size(), 4u);
  EXPECT_EQ(routed.countFrom(2), 2u);
  EXPECT_EQ(routed.countFrom(3), 2u);
  EXPECT_EQ(routed.find("a0")->destLinkId, 8);
  clock.Advance(100ms + kRoutedRequestGrace);
  EXPECT_EQ(routed.find("a0"), nullptr);  // the new, shorter expiry holds
  EXPECT_EQ(routed.countFrom(3), 1u);
  EXPECT_NE(routed.find("a1"), nullptr);  // the default time-out still runs

  routed.erase("a1");
  // Erasing an id twice, or one never added, must not lower the count again: it goes from 2 to 1
  // once.
  routed.erase("a1");
  routed.erase("never");
  EXPECT_EQ(routed.countFrom(2), 1u);
  routed.eraseFromSource(2);
  // A source with no entries is accepted and changes nothing.
  routed.eraseFromSource(77);
  EXPECT_EQ(routed.countFrom(2), 0u);
  EXPECT_EQ(routed.find("a2"), nullptr);
  EXPECT_NE(routed.find("b0"), nullptr);
  EXPECT_EQ(routed.size(), 1u);

  // An entry without an id is never kept.
  routed.add("", 2, "proc:x", 9, 0, clock.Now());
  EXPECT_EQ(routed.countFrom(2), 0u);
  EXPECT_EQ(routed.find(""), nullptr);
  routed.clear();
  EXPECT_EQ(routed.size(), 0u);
  EXPECT_EQ(routed.countFrom(3), 0u);
}

}  // namespace
}  // namespace kuvutil
