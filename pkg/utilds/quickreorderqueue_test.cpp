#include "pkg/utilds/quickreorderqueue.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace utilds {
namespace {

using std::chrono::milliseconds;

// Time moves only on Advance, which runs the callbacks that came due on the
// test's own thread, in deadline order: every pass happens exactly when the
// test says.
class FakeReorderTimer final : public ReorderTimer {
 public:
  rt::Clock& clock() override { return clock_; }
  uint64_t Schedule(rt::Duration after, rt::Func cb) override {
    std::lock_guard<std::mutex> lock(mu_);
    const uint64_t id = nextId_++;
    pending_.emplace(std::make_pair(clock_.Now() + after, id), std::move(cb));
    return id;
  }
  bool Cancel(uint64_t id) override {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->first.second == id) {
        pending_.erase(it);
        return true;
      }
    }
    return false;
  }
  void Advance(rt::Duration d) {
    clock_.Advance(d);
    for (;;) {
      rt::Func cb;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (pending_.empty() || pending_.begin()->first.first > clock_.Now()) return;
        cb = std::move(pending_.begin()->second);
        pending_.erase(pending_.begin());
      }
      cb();
    }
  }
  size_t Pending() {
    std::lock_guard<std::mutex> lock(mu_);
    return pending_.size();
  }

 private:
  rt::ManualClock clock_;
  std::mutex mu_;
  std::map<std::pair<rt::TimePoint, uint64_t>, rt::Func> pending_;
  uint64_t nextId_ = 1;
};

class ReorderQueueTest : public ::testing::Test {
 protected:
  ReorderQueueTest()
      : timer_(std::make_shared<FakeReorderTimer>()),
        q_(MakeQuickReorderQueueWithTimer<std::string>(1000, milliseconds(100), timer_)) {}

  // Queues item under session and number; the item's text is session + number.
  void Put(const std::string& session, int64_t seq) {
    ASSERT_TRUE(q_->QueueItem(session, seq, session + std::to_string(seq)).ok());
  }
  // Everything delivered so far and not yet taken.
  std::vector<std::string> Out() {
    std::vector<std::string> got;
    for (;;) {
      auto r = q_->C()->TryRecv();
      if (!r) return got;
      got.push_back(*r);
    }
  }
  using V = std::vector<std::string>;

  std::shared_ptr<FakeReorderTimer> timer_;
  std::unique_ptr<QuickReorderQueue<std::string>> q_;
};

TEST_F(ReorderQueueTest, InOrderItemsPassAtOnceAndEarlyOnesWaitForTheirPredecessor) {
  Put("a", 1);
  EXPECT_EQ(Out(), V{"a1"});
  Put("a", 3);
  Put("a", 4);
  EXPECT_EQ(Out(), V{});
  Put("a", 2);
  EXPECT_EQ(Out(), (V{"a2", "a3", "a4"}));
  Put("a", 5);
  EXPECT_EQ(Out(), V{"a5"});
}

TEST_F(ReorderQueueTest, AGapIsGivenUpAfterTheTimeoutAndTheLateItemStillPasses) {
  Put("a", 3);
  timer_->Advance(milliseconds(99));
  EXPECT_EQ(Out(), V{});
  timer_->Advance(milliseconds(1));
  EXPECT_EQ(Out(), V{"a3"});
  EXPECT_EQ(timer_->Pending(), 0u);
  Put("a", 2);  // late: delivered, not held
  Put("a", 4);  // next after the given-up gap
  EXPECT_EQ(Out(), (V{"a2", "a4"}));
}

TEST_F(ReorderQueueTest, APassTakesYoungerItemsAheadOfTheOldestAlong) {
  Put("a", 1);
  Put("a", 5);  // at 0 ms
  timer_->Advance(milliseconds(90));
  Put("a", 3);  // at 90 ms
  timer_->Advance(milliseconds(10));
  EXPECT_EQ(Out(), (V{"a1", "a3", "a5"}));
  Put("a", 6);
  EXPECT_EQ(Out(), V{"a6"});
}

TEST_F(ReorderQueueTest, APassDoesNotReleaseAnItemThatBecameNextUntilItHasWaited) {
  Put("a", 2);  // at 0 ms
  timer_->Advance(milliseconds(60));
  Put("a", 3);  // at 60 ms
  timer_->Advance(milliseconds(40));
  EXPECT_EQ(Out(), V{"a2"});
  timer_->Advance(milliseconds(59));
  EXPECT_EQ(Out(), V{});
  timer_->Advance(milliseconds(1));
  EXPECT_EQ(Out(), V{"a3"});
  Put("a", 4);
  EXPECT_EQ(Out(), V{"a4"});
}

TEST_F(ReorderQueueTest, UnorderedItemsPassAtOnceAndANewSessionStartsAtOne) {
  Put("a", 1);
  Put("a", 3);  // held
  Put("", 7);   // no session: at once, changes nothing
  Put("a", 0);  // no number: at once
  EXPECT_EQ(Out(), (V{"a1", "7", "a0"}));
  Put("b", 0);  // a new session, even with number 0: flushes a's items first
  EXPECT_EQ(Out(), (V{"a3", "b0"}));
  EXPECT_EQ(timer_->Pending(), 0u);  // the flush stopped the timer
  Put("b", 1);
  EXPECT_EQ(Out(), V{"b1"});
}

TEST_F(ReorderQueueTest, ANewSessionFlushesHeldItemsInOrderAndOlderSessionsPassAtOnce) {
  Put("a", 1);
  Put("a", 5);
  Put("a", 3);
  timer_->Advance(milliseconds(1));
  Put("b", 2);  // new session: a3 and a5 go first; b2 itself waits for b1
  EXPECT_EQ(Out(), (V{"a1", "a3", "a5"}));
  Put("a", 9);  // an older session, whatever the number
  Put("b", 1);
  EXPECT_EQ(Out(), (V{"a9", "b1", "b2"}));
  Put("b", 1);  // a duplicate is delivered again
  EXPECT_EQ(Out(), V{"b1"});
}

TEST_F(ReorderQueueTest, RefusesItemsWhenFullOrClosed) {
  for (int i = 0; i < 999; ++i) Put("", i);
  Put("a", 2);  // held: counts against the capacity too
  auto r = q_->QueueItem("", 0, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "queue is full, cannot accept new items, cap: 1000");
  ASSERT_TRUE(q_->C()->TryRecv().ok());  // the consumer makes room
  Put("", 0);

  q_->Close();
  auto closed = q_->QueueItem("", 0, "x");
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message(), "ReorderQueue is closed, cannot queue new item");
  EXPECT_EQ(timer_->Pending(), 0u);
  EXPECT_EQ(Out().size(), 999u);  // what was delivered stays readable; the held a2 never comes
  EXPECT_EQ(q_->C()->TryRecv().status, rt::ChanStatus::kClosed);
}

// Bytes held out of order, delivered and not yet released all count; past
// the bound the next item is refused with the full queue's text, while an
// item larger than the bound still gets into an empty queue.
TEST_F(ReorderQueueTest, TheByteBoundCountsWaitingBytesUntilTheConsumerReleasesThem) {
  q_->SetByteBound(10, [](const std::string& s) { return static_cast<int64_t>(s.size()); });
  const std::string full = "queue is full, cannot accept new items, cap: 1000";
  ASSERT_TRUE(q_->QueueItem("a", 1, std::string(25, '1')).ok());  // alone, larger than the bound
  EXPECT_EQ(q_->BytesWaiting(), 25);
  EXPECT_EQ(q_->QueueItem("a", 2, "2").error().message(), full);
  auto first = q_->C()->TryRecv();  // taken, not yet written: still waiting
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(q_->QueueItem("a", 2, "2").error().message(), full);
  q_->Release(*first.value);
  EXPECT_EQ(q_->BytesWaiting(), 0);
  ASSERT_TRUE(q_->QueueItem("a", 3, std::string(6, '3')).ok());  // held for 2
  ASSERT_TRUE(q_->QueueItem("a", 4, std::string(4, '4')).ok());  // 6 waiting: taken
  ASSERT_TRUE(q_->QueueItem("a", 5, "5").ok());                  // 10 waiting, not past the bound
  EXPECT_EQ(q_->QueueItem("a", 6, "6").error().message(), full);  // 11
  EXPECT_EQ(q_->QueueItem("a", 2, "2").error().message(), full);
  EXPECT_TRUE(Out().empty());
  timer_->Advance(milliseconds(100));  // the gap is given up: 3, 4, 5 delivered, still waiting
  EXPECT_EQ(Out(), (std::vector<std::string>{"333333", "4444", "5"}));
  EXPECT_EQ(q_->BytesWaiting(), 11);
  for (const std::string& done : {std::string("333333"), std::string("4444")}) q_->Release(done);
  ASSERT_TRUE(q_->QueueItem("a", 6, "6").ok());
  EXPECT_EQ(q_->BytesWaiting(), 2);
}

TEST(ReorderQueueRealTime, AGapIsGivenUpOnTheSystemTimer) {
  auto q = MakeQuickReorderQueue<int>(1000, milliseconds(100));
  ASSERT_TRUE(q->QueueItem("s", 2, 2).ok());
  std::thread late([&] { (void)q->QueueItem("s", 4, 4); });
  late.join();
  auto first = q->C()->Recv(std::chrono::seconds(20));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, 2);
  auto second = q->C()->Recv(std::chrono::seconds(20));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, 4);
}

}  // namespace
}  // namespace utilds
