#include "pkg/utilds/workqueue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/log.h"
#include "pkg/base/result.h"
#include "pkg/panichandler/panichandler.h"
#include "pkg/rt/rttest.h"
#include "pkg/testutil/joiningthread.h"
#include "pkg/testutil/waituntil.h"

namespace utilds {
namespace {

constexpr auto kWait = std::chrono::seconds(20);

using rt::rttest::Gate;

// Records handled items; the item "block" waits for the gate first.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> items;
  std::set<std::thread::id> threads;
  Gate gate;
  Gate blocked;  // opened once the worker sits in "block"

  WorkQueue<std::string>::WorkFn Fn() {
    return [this](std::string&& s) {
      if (s == "block") {
        blocked.Open();
        gate.Pass();
      }
      std::lock_guard<std::mutex> lock(mu);
      items.push_back(s);
      threads.insert(std::this_thread::get_id());
    };
  }
  std::vector<std::string> Items() {
    std::lock_guard<std::mutex> lock(mu);
    return items;
  }
};

TEST(WorkQueueTest, OneWorkerHandlesItemsInArrivalOrder) {
  Recorder rec;
  auto q = NewWorkQueue<std::string>("test:order", rec.Fn());
  std::vector<std::string> want;
  for (int i = 0; i < 200; ++i) {
    want.push_back(std::to_string(i));
    ASSERT_TRUE(q->Enqueue(want.back()));
  }
  q->Close(false);
  ASSERT_TRUE(q->WaitFor(kWait));
  EXPECT_EQ(rec.Items(), want);
  EXPECT_EQ(rec.threads.size(), 1u);
}

TEST(WorkQueueTest, CloseFinishesOrDropsTheQueuedItems) {
  struct Case {
    bool clear;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {false, {"block", "a", "b"}},
      {true, {"block"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.clear);
    Recorder rec;
    auto q = NewWorkQueue<std::string>("test:close", rec.Fn());
    ASSERT_TRUE(q->Enqueue("block"));
    ASSERT_TRUE(rec.blocked.Pass());
    ASSERT_TRUE(q->Enqueue("a"));
    ASSERT_TRUE(q->Enqueue("b"));
    q->Close(c.clear);
    EXPECT_FALSE(q->Enqueue("late"));
    rec.gate.Open();
    ASSERT_TRUE(q->WaitFor(kWait));
    EXPECT_EQ(rec.Items(), c.want);
  }
}

TEST(WorkQueueTest, MergeFoldsOnlyIntoATailTheWorkerHasNotTaken) {
  Recorder rec;
  auto q = NewWorkQueue<std::string>("test:merge", rec.Fn());
  // Joins items of the same letter.
  auto join = [](std::string& tail, std::string& item) {
    if (tail[0] != item[0]) return false;
    tail += item;
    return true;
  };
  ASSERT_TRUE(q->EnqueueOrMerge("block", join));
  ASSERT_TRUE(rec.blocked.Pass());
  // "block" is in the worker's hands: "b1" may not join it.
  for (const char* item : {"b1", "a1", "a2", "a3", "c1", "a4"}) ASSERT_TRUE(q->EnqueueOrMerge(item, join));
  rec.gate.Open();
  q->Close(false);
  EXPECT_FALSE(q->EnqueueOrMerge("a5", join));
  ASSERT_TRUE(q->WaitFor(kWait));
  EXPECT_THAT(rec.Items(), ::testing::ElementsAre("block", "b1", "a1a2a3", "c1", "a4"));
}

TEST(WorkQueueTest, WaitReturnsAtOnceWhenNoWorkerEverStarted) {
  Recorder rec;
  auto q = NewWorkQueue<std::string>("test:idle", rec.Fn());
  q->Wait();
  q->Close(false);
  q->Wait();
  EXPECT_FALSE(q->Enqueue("x"));
  EXPECT_TRUE(rec.Items().empty());
}

TEST(WorkQueueTest, PanicEndsOnlyItsItem) {
  std::mutex mu;
  std::vector<std::string> lines;
  base::LogSink prev = base::SetLogSink([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(line);
  });
  panichandler::StackSink prevStack = panichandler::SetStackSink([](std::string_view) {});
  Recorder rec;
  auto fn = rec.Fn();
  auto q = NewWorkQueue<std::string>("test:panicky", [&](std::string&& s) {
    if (s == "bad") base::Panic("item went wrong");
    fn(std::move(s));
  });
  ASSERT_TRUE(q->Enqueue("a"));
  ASSERT_TRUE(q->Enqueue("bad"));
  ASSERT_TRUE(q->Enqueue("b"));
  q->Close(false);
  ASSERT_TRUE(q->WaitFor(kWait));
  base::SetLogSink(prev);
  panichandler::SetStackSink(prevStack);
  EXPECT_EQ(rec.Items(), (std::vector<std::string>{"a", "b"}));
  EXPECT_THAT(lines, ::testing::Contains(::testing::HasSubstr("[panic] in test:panicky: item went wrong")));
}

TEST(WorkQueueTest, QueueDestroyedByItsOwnWorkerDoesNotWaitForItself) {
  struct Owner {
    std::unique_ptr<WorkQueue<int>> q;
  };
  auto owner = std::make_shared<Owner>();
  Gate done;
  std::weak_ptr<Owner> weak = owner;
  owner->q = NewWorkQueue<int>("test:selfdrop", [&, holder = std::shared_ptr<Owner>()](int&&) mutable {
    // Take the last reference on the worker and drop it there.
    std::shared_ptr<Owner> last = weak.lock();
    owner.reset();
    last.reset();
    done.Open();
  });
  ASSERT_TRUE(owner->q->Enqueue(1));
  ASSERT_TRUE(done.Pass());
  EXPECT_TRUE(weak.expired());
}

TEST(WorkQueueTest, DestroyingTheQueueWaitsForTheItemInHand) {
  Recorder rec;
  auto q = NewWorkQueue<std::string>("test:destroy", rec.Fn());
  ASSERT_TRUE(q->Enqueue("block"));
  ASSERT_TRUE(rec.blocked.Pass());
  std::thread opener([&] { rec.gate.Open(); });
  q.reset();  // returns only once "block" has been handled
  EXPECT_EQ(rec.Items(), (std::vector<std::string>{"block"}));
  opener.join();
}

// A bounded queue holds its producers back, never its items: each waits for
// room in the order it came, nothing is dropped and nothing overtakes.
TEST(WorkQueueTest, BoundedEnqueueWaitsForRoomAndLetsProducersInInTheirOrder) {
  Recorder rec;
  WorkQueue<std::string>::Bound bound{3, 10, [](const std::string& s) { return s.size(); }};
  auto q = std::make_unique<WorkQueue<std::string>>("test:bounded", rec.Fn(), bound);
  ASSERT_TRUE(q->EnqueueWait("block"));
  ASSERT_TRUE(rec.blocked.Pass());
  for (const char* item : {"a", "b", "c"}) ASSERT_TRUE(q->EnqueueWait(item));  // three items: full
  std::vector<std::thread> producers;
  auto produce = [&](std::vector<std::string> items) {
    const size_t waiting = q->GetStats().producersWaiting;
    producers.emplace_back([&q, items] {
      for (const std::string& item : items) EXPECT_TRUE(q->EnqueueWait(item));
    });
    ASSERT_TRUE(testutil::WaitUntil([&] { return q->GetStats().producersWaiting == waiting + 1; }, kWait,
                                    "the producer to wait"));
  };
  produce({"p1", "p1'"});
  produce({"p2"});
  // The queue's own producers that never wait still get in.
  ASSERT_TRUE(q->Enqueue("free"));
  EXPECT_EQ(q->GetStats().items, 4u);
  rec.gate.Open();
  for (std::thread& t : producers) t.join();
  // By cost: one large item always fits into an empty queue, and none fits
  // beside it until it has gone.
  ASSERT_TRUE(q->EnqueueWait(std::string(50, 'L')));
  ASSERT_TRUE(q->EnqueueWait("after"));
  q->Close(false);
  ASSERT_TRUE(q->WaitFor(kWait));
  // p1's second item came after p2's: it waits behind it.
  EXPECT_THAT(rec.Items(), ::testing::ElementsAre("block", "a", "b", "c", "free", "p1", "p2", "p1'",
                                                  std::string(50, 'L'), "after"));
}

// A producer that must not wait is refused where EnqueueWait would wait,
// for room or behind a waiting producer, and keeps its item.
TEST(WorkQueueTest, TryEnqueueWaitRefusesWhereEnqueueWaitWouldWait) {
  Recorder rec;
  auto q = std::make_unique<WorkQueue<std::string>>("test:try", rec.Fn(),
                                                    WorkQueue<std::string>::Bound{2, 100, nullptr});
  ASSERT_TRUE(q->EnqueueWait("block"));
  ASSERT_TRUE(rec.blocked.Pass());
  std::string item = "a";
  ASSERT_TRUE(q->TryEnqueueWait(item));
  item = "b";
  ASSERT_TRUE(q->TryEnqueueWait(item));  // two items: full
  item = "refused";
  EXPECT_FALSE(q->TryEnqueueWait(item));
  EXPECT_EQ(item, "refused");
  testutil::JoiningThread producer([&] { EXPECT_TRUE(q->EnqueueWait("waiter")); }, [&] { rec.gate.Open(); });
  ASSERT_TRUE(testutil::WaitUntil([&] { return q->GetStats().producersWaiting == 1; }, kWait, "the producer to wait"));
  rec.gate.Open();
  producer.Join();
  // Once the waiter is in, the queue takes the next without waiting.
  ASSERT_TRUE(testutil::WaitUntil([&] { return q->GetStats().items == 0; }, kWait, "the queue to drain"));
  item = "after";
  EXPECT_TRUE(q->TryEnqueueWait(item));
  q->Close(false);
  item = "closed";
  EXPECT_TRUE(q->TryEnqueueWait(item));  // taken: dropped, as by EnqueueWait
  ASSERT_TRUE(q->WaitFor(kWait));
  EXPECT_THAT(rec.Items(), ::testing::ElementsAre("block", "a", "b", "waiter", "after"));
}

TEST(WorkQueueTest, CloseReleasesProducersWaitingForRoom) {
  Recorder rec;
  auto q = std::make_unique<WorkQueue<std::string>>("test:boundclose", rec.Fn(),
                                                    WorkQueue<std::string>::Bound{1, 100, nullptr});
  ASSERT_TRUE(q->EnqueueWait("block"));
  ASSERT_TRUE(rec.blocked.Pass());
  ASSERT_TRUE(q->EnqueueWait("queued"));
  testutil::JoiningThread producer([&] { EXPECT_FALSE(q->EnqueueWait("never")); }, [&] { q->Close(false); });
  ASSERT_TRUE(testutil::WaitUntil([&] { return q->GetStats().producersWaiting == 1; }, kWait, "the producer to wait"));
  q->Close(false);
  producer.Join();
  rec.gate.Open();
  ASSERT_TRUE(q->WaitFor(kWait));
  EXPECT_THAT(rec.Items(), ::testing::ElementsAre("block", "queued"));
}

}  // namespace
}  // namespace utilds
