/*
 * Tests an expiring map on a hand-moved clock, so expiry can be checked to the millisecond without
 * sleeping. The fixture's tests write entries with an absolute expiry, advance the clock where
 * time must pass, and then call Get, since that is the call expected to sweep what is due. Heap
 * records and entries are counted separately because one key may have several records in the heap
 * but only one entry in the map. The comparator and the default clock are tested without the
 * fixture.
 */
#include "pkg/util/ds/expmap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace ds {

// Looks inside a map: its heap and entry counts are not part of the API.
struct ExpMapTestPeer {
  template <typename T>
  static size_t HeapRecords(ExpMap<T>& m) {
    base::MutexLock lock(m.lock_);
    return m.expHeap.size();
  }
  template <typename T>
  static size_t Entries(ExpMap<T>& m) {
    base::MutexLock lock(m.lock_);
    return m.m.size();
  }
};

namespace {

using namespace std::chrono_literals;

class ExpMapTest : public ::testing::Test {
 protected:
  // Must stay declared before map_, whose initializer uses it; destruction runs in reverse, so the
  // clock also outlives the map.
  rt::ManualClock clock_;
  std::unique_ptr<ExpMap<std::string>> map_ = MakeExpMap<std::string>(clock_);
  rt::TimePoint In(rt::Duration d) { return clock_.Now() + d; }
  size_t HeapRecords() { return ExpMapTestPeer::HeapRecords(*map_); }
  size_t Entries() { return ExpMapTestPeer::Entries(*map_); }
};

TEST_F(ExpMapTest, MissingKeyGivesTheZeroValue) {
  auto [value, found] = map_->Get("never-set");
  EXPECT_FALSE(found);
  EXPECT_EQ(value, "");
  auto ints = MakeExpMap<int>(clock_);
  EXPECT_EQ(ints->Get("x"), std::make_pair(0, false));
}

TEST_F(ExpMapTest, EntryLivesUntilItsExpiry) {
  map_->Set("resid-1", "flag", In(1s));
  clock_.Advance(999ms);
  EXPECT_EQ(map_->Get("resid-1"), std::make_pair(std::string("flag"), true));
  clock_.Advance(1ms);  // due exactly now: gone
  EXPECT_EQ(map_->Get("resid-1"), std::make_pair(std::string(), false));
  EXPECT_EQ(HeapRecords(), 0u);
}

TEST_F(ExpMapTest, ExpiryAtOrBeforeNowIsNeverFound) {
  map_->Set("now", "a", clock_.Now());
  map_->Set("past", "b", In(-5s));
  EXPECT_FALSE(map_->Get("now").second);
  EXPECT_FALSE(map_->Get("past").second);
}

TEST_F(ExpMapTest, SameExpiryAgainPushesNoSecondRecord) {
  rt::TimePoint exp = In(1s);
  map_->Set("k", "v1", exp);
  map_->Set("k", "v2", exp);
  EXPECT_EQ(HeapRecords(), 1u);
  EXPECT_EQ(map_->Get("k").first, "v2") << "the value is still replaced";
}

TEST_F(ExpMapTest, LaterExpiryOutlivesTheEarlierRecord) {
  map_->Set("k", "first", In(1s));
  map_->Set("k", "second", In(3s));
  // The new expiry adds a record, and the 1 s record stays in the heap until it comes due.
  EXPECT_EQ(HeapRecords(), 2u);
  clock_.Advance(1s);  // the first record comes due: it is dropped, the entry stays
  EXPECT_EQ(map_->Get("k"), std::make_pair(std::string("second"), true));
  EXPECT_EQ(HeapRecords(), 1u);
  clock_.Advance(2s);
  EXPECT_FALSE(map_->Get("k").second);
  EXPECT_EQ(HeapRecords(), 0u);
}

TEST_F(ExpMapTest, EarlierExpiryWinsAndTheStaleRecordLeavesWhenDue) {
  map_->Set("k", "long", In(5s));
  map_->Set("k", "short", In(1s));
  clock_.Advance(1s);
  EXPECT_FALSE(map_->Get("k").second);
  EXPECT_EQ(HeapRecords(), 1u) << "the 5 s record is not yet due";
  clock_.Advance(4s);
  // At 5 s the stale record of "k" is due, and reading a key that was never set is enough to sweep
  // it.
  EXPECT_FALSE(map_->Get("other").second);
  EXPECT_EQ(HeapRecords(), 0u);
}

TEST_F(ExpMapTest, SetNeverSweepsAndAnyGetDoes) {
  map_->Set("a", "x", In(1s));
  clock_.Advance(2s);
  map_->Set("b", "y", In(10s));
  EXPECT_EQ(Entries(), 2u) << "the expired entry stays until a Get";
  EXPECT_TRUE(map_->Get("b").second);  // a Get on another key sweeps "a"
  EXPECT_EQ(Entries(), 1u);
}

TEST(HeapComparatorTest, OrdersByExpiry) {
  using M = ExpMap<int>;
  rt::TimePoint t = rt::SystemClock().Now();
  EXPECT_EQ(M::heapComparator({"a", t}, {"b", t + 1s}), -1);
  EXPECT_EQ(M::heapComparator({"a", t + 1s}, {"b", t}), 1);
  // Equal times compare as 0 although the keys differ: the key is no tie-breaker.
  EXPECT_EQ(M::heapComparator({"a", t}, {"b", t}), 0);
}

TEST(ExpMapDefaultClockTest, UsesTheSystemClock) {
  auto m = MakeExpMap<bool>();
  // The hour of margin keeps a slow test run from reaching the expiry.
  m->Set("k", true, m->Now() + 1h);
  EXPECT_TRUE(m->Get("k").first);
}

}  // namespace
}  // namespace ds
