/*
 * Tests the bounded channel and the selector, from single-threaded rules to many threads at once.
 * Where a test needs a blocked thread, it runs the blocking call on a second thread, spins until
 * the channel counts it as waiting, and only then sends, closes or cancels. Threads are joined
 * before their results are read from plain locals. Context deadlines run on a manual clock that
 * the test advances, while Duration time-outs pass in real time.
 */
#include "pkg/rt/chan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/scopeexit.h"
#include "pkg/rt/context.h"
#include "pkg/rt/rttest.h"
#include "pkg/rt/timer.h"
#include "pkg/testutil/joiningthread.h"

namespace rt {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

using rttest::kGenerous;

// Waits until a thread is blocked in a receive (or a send) on ch, so a test
// acts on a waiter that is really waiting.
template <typename T>
void AwaitBlockedReceiver(const ChanPtr<T>& ch) {
  while (ch->BlockedReceivers() == 0) std::this_thread::yield();
}
// The channel raises this count under its lock just before the wait releases that lock, so a
// nonzero count means the sender has reached the wait. Spins forever if no send ever blocks.
template <typename T>
void AwaitBlockedSender(const ChanPtr<T>& ch) {
  while (ch->BlockedSenders() == 0) std::this_thread::yield();
}

TEST(ChanTest, FifoAndBounded) {
  auto ch = MakeChan<int>(3);
  EXPECT_EQ(ch->Cap(), 3u);
  EXPECT_TRUE(ch->TrySend(1));
  EXPECT_TRUE(ch->TrySend(2));
  EXPECT_EQ(ch->Send(3), ChanStatus::kOk);
  EXPECT_FALSE(ch->TrySend(4)) << "full";
  EXPECT_EQ(ch->Len(), 3u);
  std::vector<int> got;
  for (RecvResult<int> r = ch->TryRecv(); r; r = ch->TryRecv()) got.push_back(*r);
  EXPECT_THAT(got, ElementsAre(1, 2, 3));
  EXPECT_EQ(ch->TryRecv().status, ChanStatus::kWouldBlock);
  EXPECT_EQ(ch->Len(), 0u);
}

TEST(ChanTest, ZeroCapacityIsAProgrammingError) {
  EXPECT_THROW(MakeChan<int>(0), base::PanicException);
}

TEST(ChanTest, FailedSendLeavesAMoveOnlyValueWithTheCaller) {
  auto ch = MakeChan<std::unique_ptr<std::string>>(1);
  auto first = std::make_unique<std::string>("first");
  auto second = std::make_unique<std::string>("second");
  // std::move only casts; the pointer is moved out when the send pushes it into the buffer. The
  // refused sends below do not get that far, so second can be offered again each time.
  ASSERT_TRUE(ch->TrySend(std::move(first)));
  EXPECT_EQ(first, nullptr) << "a successful send takes the value";
  EXPECT_FALSE(ch->TrySend(std::move(second)));
  ASSERT_NE(second, nullptr);
  // A zero time-out sets the deadline to the current time, and the full channel reaches the
  // deadline check without sleeping.
  EXPECT_EQ(ch->Send(std::move(second), 0ms), ChanStatus::kTimedOut);
  ASSERT_NE(second, nullptr);
  ch->Close();
  // The channel is still full here, but closed is checked before room, so this unbounded send
  // returns instead of blocking.
  EXPECT_EQ(ch->Send(std::move(second)), ChanStatus::kClosed);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(*second, "second");
  std::optional<std::unique_ptr<std::string>> got = ch->Recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, "first");
}

TEST(ChanTest, CloseDrainsBufferedValuesThenReportsClosed) {
  auto ch = MakeChan<std::string>(4);
  ASSERT_TRUE(ch->TrySend("a"));
  ASSERT_TRUE(ch->TrySend("b"));
  EXPECT_TRUE(ch->Close());
  EXPECT_FALSE(ch->Close()) << "second close";
  EXPECT_TRUE(ch->IsClosed());
  EXPECT_FALSE(ch->TrySend("c"));
  EXPECT_EQ(ch->Send("c"), ChanStatus::kClosed);
  EXPECT_EQ(*ch->Recv(), "a");
  EXPECT_EQ(*ch->TryRecv(), "b");
  EXPECT_EQ(ch->Recv(), std::nullopt);
  EXPECT_EQ(ch->TryRecv().status, ChanStatus::kClosed);
  EXPECT_EQ(ch->Recv(1ms).status, ChanStatus::kClosed);
}

TEST(ChanTest, CloseWakesBlockedSendersAndReceivers) {
  auto empty = MakeChan<int>(1);
  auto full = MakeChan<int>(1);
  ASSERT_TRUE(full->TrySend(0));
  std::optional<int> received = 42;
  ChanStatus sent = ChanStatus::kOk;
  std::thread receiver([&] {
    received = empty->Recv();
  });
  std::thread sender([&] {
    sent = full->Send(1);
  });
  AwaitBlockedReceiver(empty);
  AwaitBlockedSender(full);
  empty->Close();
  full->Close();
  receiver.join();
  sender.join();
  EXPECT_EQ(received, std::nullopt);
  EXPECT_EQ(sent, ChanStatus::kClosed);
}

TEST(ChanTest, TrySendAndCloseHandsOverTheLastValueOrLeavesItAndTheChannelAlone) {
  auto ch = MakeChan<std::unique_ptr<int>>(2);
  std::vector<std::optional<int>> got;
  std::jthread receiver([&] {  // joined on every way out, once the channel is closed
    while (auto v = ch->Recv()) got.push_back(**v);
    got.push_back(std::nullopt);
  });
  // Destroyed before the receiver, which was declared earlier, so a failed assertion closes the
  // channel first and the jthread's join can finish. Without it the receiver would stay blocked in
  // Recv().
  base::ScopeExit closeOnExit([&ch] { ch->Close(); });
  AwaitBlockedReceiver(ch);
  ASSERT_TRUE(ch->TrySendAndClose(std::make_unique<int>(7)));
  receiver.join();
  EXPECT_EQ(got, (std::vector<std::optional<int>>{7, std::nullopt}));

  auto closed = std::make_unique<int>(8);
  EXPECT_FALSE(ch->TrySendAndClose(std::move(closed)));
  EXPECT_NE(closed, nullptr) << "a refused value stays with the caller";

  auto full = MakeChan<int>(1);
  ASSERT_TRUE(full->TrySend(1));
  EXPECT_FALSE(full->TrySendAndClose(2));
  EXPECT_FALSE(full->IsClosed()) << "a refused send does not close";
  EXPECT_EQ(*full->TryRecv(), 1);
}

TEST(ChanTest, BlockingSendProceedsWhenAReceiverMakesRoom) {
  auto ch = MakeChan<int>(1);
  ASSERT_TRUE(ch->TrySend(1));
  // The sender need not be blocked yet: whether Send(2) waits for room or runs after the first
  // Recv(), 1 leaves before 2, and the second Recv() waits for it.
  std::thread sender([&] { EXPECT_EQ(ch->Send(2), ChanStatus::kOk); });
  EXPECT_EQ(*ch->Recv(), 1);
  EXPECT_EQ(*ch->Recv(), 2);
  sender.join();
}

TEST(ChanTest, TimeoutsEndWaitsThatCannotComplete) {
  auto ch = MakeChan<int>(1);
  EXPECT_EQ(ch->Recv(5ms).status, ChanStatus::kTimedOut);
  ASSERT_TRUE(ch->TrySend(1));
  EXPECT_EQ(ch->Send(2, 5ms), ChanStatus::kTimedOut);
  // What can complete at once does, even with no time left.
  RecvResult<int> r = ch->Recv(0ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1);
  EXPECT_EQ(ch->Send(3, 0ms), ChanStatus::kOk);
}

TEST(ChanTest, ContextEndsWaitsAndReadyOperationsStillComplete) {
  auto ch = MakeChan<int>(1);
  {
    auto [ctx, cancel] = WithCancel(Background());
    RecvResult<int> r;
    std::thread receiver([&, c = ctx] {
      r = ch->Recv(c);
    });
    // A receive registers its wake-up with the context before it first waits, so once it counts as
    // blocked, cancel() is sure to reach it.
    AwaitBlockedReceiver(ch);
    cancel();
    receiver.join();
    EXPECT_EQ(r.status, ChanStatus::kCanceled);
    // Ready despite the ended context: the value goes through.
    EXPECT_EQ(ch->Send(5, ctx), ChanStatus::kOk);
    // The single slot holds 5, so this send finds no room and then sees the ended context. The
    // receive below finds 5 before it looks at the context.
    EXPECT_EQ(ch->Send(6, ctx), ChanStatus::kCanceled) << "full and ended";
    EXPECT_EQ(*ch->Recv(ctx), 5);
  }
  {
    // A deadline on a test clock ends a blocked receive without sleeping.
    ManualClock clock;
    TimerService timers(clock);
    auto [ctx, cancel] = WithTimeout(Background(), 2s, &timers);
    RecvResult<int> r;
    std::thread receiver([&, c = ctx] {
      r = ch->Recv(c);
    });
    AwaitBlockedReceiver(ch);
    clock.Advance(2s);
    receiver.join();
    // The channel reports kCanceled however the context ended; ctx.Err() tells a passed deadline
    // from a cancel.
    EXPECT_EQ(r.status, ChanStatus::kCanceled);
    EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded()));
  }
}

TEST(ChanTest, BlockedSendEndsWithItsContext) {
  auto ch = MakeChan<std::unique_ptr<int>>(1);
  ASSERT_TRUE(ch->TrySend(std::make_unique<int>(1)));
  auto [ctx, cancel] = WithCancel(Background());
  auto value = std::make_unique<int>(2);
  ChanStatus st = ChanStatus::kOk;
  std::thread sender([&, c = ctx] {
    st = ch->Send(std::move(value), c);
  });
  AwaitBlockedSender(ch);
  cancel();
  sender.join();
  EXPECT_EQ(st, ChanStatus::kCanceled);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(*value, 2);
}

// Sends 6 x 20000 = 120000 pairs through 16 slots, so the senders depend on receivers making room.
// Values from one producer may be spread over several consumers, so order is checked per consumer
// and producer, and loss by the total per producer.
TEST(ChanTest, ManyProducersAndConsumersLoseAndReorderNothing) {
  constexpr int kProducers = 6, kConsumers = 6, kPerProducer = 20000;
  auto ch = MakeChan<std::pair<int, int>>(16);  // (producer, sequence)
  auto [ctx, cancel] = WithCancel(Background());
  std::vector<std::thread> producers, consumers;
  std::vector<std::vector<std::pair<int, int>>> got(kConsumers);
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p, c = ctx] {
      for (int i = 0; i < kPerProducer; ++i) {
        // Mix the three blocking forms.
        ChanStatus st = (i % 3 == 0) ? ch->Send({p, i}) : (i % 3 == 1) ? ch->Send({p, i}, c) : ch->Send({p, i}, kGenerous);
        ASSERT_EQ(st, ChanStatus::kOk);
      }
    });
  }
  for (int k = 0; k < kConsumers; ++k) {
    consumers.emplace_back([&, k, c = ctx] {
      for (;;) {
        RecvResult<std::pair<int, int>> r = (k % 2 == 0) ? ch->Recv(c) : ch->Recv(kGenerous);
        if (r.status == ChanStatus::kClosed) return;
        ASSERT_TRUE(r) << ChanStatusName(r.status);
        // Each consumer writes to its own vector, and got was sized beforehand, so no lock is
        // needed.
        got[k].push_back(*r);
      }
    });
  }
  for (auto& t : producers) t.join();
  // Only after every producer has finished: an earlier close would turn their sends into kClosed.
  // The consumers drain the rest and then see kClosed, which ends their loops.
  ch->Close();
  for (auto& t : consumers) t.join();
  std::map<int, int> count;
  for (int k = 0; k < kConsumers; ++k) {
    std::map<int, int> last;  // what one consumer sees of one producer is in order
    for (auto [p, i] : got[k]) {
      auto it = last.find(p);
      if (it != last.end()) {
        ASSERT_LT(it->second, i) << "reordered";
      }
      last[p] = i;
      ++count[p];
    }
  }
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(count[p], kPerProducer) << "producer " << p;
}

TEST(ChanTest, WaitReadyWaitsForAValueOrTheEndAndTakesNothing) {
  auto ch = MakeChan<int>(2);
  std::thread sender([&] {
    // WaitReady() counts among the blocked receivers while it waits, so this helper sees it too.
    AwaitBlockedReceiver(ch);
    ch->TrySend(7);
  });
  EXPECT_EQ(ch->WaitReady(), ChanStatus::kOk);
  sender.join();
  EXPECT_EQ(ch->Len(), 1u);  // still there for the receiver
  ch->Close();
  EXPECT_EQ(ch->WaitReady(), ChanStatus::kOk);  // closed, but not drained
  EXPECT_EQ(ch->TryRecv().value, 7);
  EXPECT_EQ(ch->WaitReady(), ChanStatus::kClosed);
}

TEST(SelectorTest, ReadyCaseFiresWithoutReceiving) {
  auto ch = MakeChan<int>(2);
  Selector sel;
  const size_t ready = sel.OnReady(ch);
  EXPECT_EQ(sel.TryWait().status, ChanStatus::kWouldBlock);
  // The send may land before or during the wait; the first look at the cases, the refused
  // registration or the fired waiter picks it up.
  std::thread sender([&] { ch->TrySend(1); });
  SelectResult r = sel.Wait(kGenerous);
  sender.join();
  EXPECT_EQ(r.status, ChanStatus::kOk);
  EXPECT_EQ(r.index, ready);
  EXPECT_EQ(ch->Len(), 1u);
  EXPECT_EQ(sel.Wait(kGenerous).index, ready);  // ready until someone receives
}

TEST(SelectorTest, RunsTheReadyCaseAndReportsWhenNoneIs) {
  auto a = MakeChan<int>(4);
  auto b = MakeChan<std::string>(4);
  std::vector<std::string> seen;
  Selector sel;
  EXPECT_EQ(sel.OnRecv(a, [&](std::optional<int> v) { seen.push_back("a" + std::to_string(v.value_or(-1))); }), 0u);
  EXPECT_EQ(sel.OnRecv(b, [&](std::optional<std::string> v) { seen.push_back("b" + v.value_or("<closed>")); }), 1u);
  sel.OnRecv(ChanPtr<int>(), [&](std::optional<int>) { seen.push_back("null channel"); });
  EXPECT_EQ(sel.TryWait().status, ChanStatus::kWouldBlock);
  EXPECT_EQ(sel.Wait(1ms).status, ChanStatus::kTimedOut);
  ASSERT_TRUE(b->TrySend("x"));
  SelectResult r = sel.Wait();
  EXPECT_EQ(r.status, ChanStatus::kOk);
  EXPECT_EQ(r.index, 1u);
  EXPECT_THAT(seen, ElementsAre("bx"));
}

TEST(SelectorTest, ClosedCaseSeesTheEndUntilDisabled) {
  auto a = MakeChan<int>(1);
  auto b = MakeChan<int>(1);
  std::vector<std::optional<int>> fromA;
  Selector sel;
  size_t ia = sel.OnRecv(a, [&](std::optional<int> v) { fromA.push_back(v); });
  sel.OnRecv(b, [&](std::optional<int>) {});
  ASSERT_TRUE(a->TrySend(9));
  a->Close();
  // The first wait takes the buffered 9, the second gets nullopt for the closed channel. Each
  // further wait would get nullopt again until the case is disabled.
  EXPECT_EQ(sel.Wait().index, ia);
  EXPECT_EQ(sel.Wait().index, ia);
  EXPECT_THAT(fromA, ElementsAre(std::optional<int>(9), std::nullopt));
  sel.SetEnabled(ia, false);
  EXPECT_EQ(sel.TryWait().status, ChanStatus::kWouldBlock);
}

TEST(SelectorTest, BlocksUntilASendOrTheContextEnds) {
  auto a = MakeChan<int>(1);
  auto b = MakeChan<int>(1);
  int got = 0;
  Selector sel;
  sel.OnRecv(a, [&](std::optional<int> v) { got = *v; });
  // The sign tells the handlers apart: 5 through b must give -5.
  sel.OnRecv(b, [&](std::optional<int> v) { got = -*v; });
  std::thread sender([&] { ASSERT_EQ(b->Send(5), ChanStatus::kOk); });
  SelectResult r = sel.Wait(kGenerous);
  sender.join();
  EXPECT_EQ(r.status, ChanStatus::kOk);
  EXPECT_EQ(got, -5);

  ManualClock clock;
  TimerService timers(clock);
  auto [ctx, cancel] = WithTimeout(Background(), 1s, &timers);
  // The clock may move before or during the wait: the selector checks Done() before it sleeps, and
  // the context's callback fires it afterwards.
  std::thread advancer([&] { clock.Advance(1s); });
  r = sel.Wait(ctx);
  advancer.join();
  EXPECT_EQ(r.status, ChanStatus::kCanceled);
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded()));
}

TEST(SelectorTest, BusyChannelDoesNotStarveTheOther) {
  auto busy = MakeChan<int>(1000);
  auto quiet = MakeChan<int>(1000);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(busy->TrySend(i));
    ASSERT_TRUE(quiet->TrySend(i));
  }
  int fromBusy = 0, fromQuiet = 0;
  Selector sel;
  sel.OnRecv(busy, [&](std::optional<int>) { ++fromBusy; });
  sel.OnRecv(quiet, [&](std::optional<int>) { ++fromQuiet; });
  // Both channels stay ready throughout, and the starting case moves on by one each wait, so the
  // split is 50 to 50. Always starting at case 0 would give busy all 100. The checks below ask
  // only for more than 10 each.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(sel.Wait().status, ChanStatus::kOk);
  EXPECT_GT(fromQuiet, 10);
  EXPECT_GT(fromBusy, 10);
}

TEST(SelectorTest, LoopReceivesEverythingFromConcurrentSendersUntilBothClose) {
  // The shape of an endpoint's loop: an input channel and a channel of
  // finished ids, each fed by its own threads.
  constexpr int kPerSender = 5000;
  auto input = MakeChan<int>(32);
  auto doneIds = MakeChan<int>(10);
  // A loop that stops receiving closes the channels, and the senders stop.
  testutil::JoiningThread inSender(
      [&] {
        for (int i = 0; i < kPerSender; ++i) ASSERT_EQ(input->Send(i), ChanStatus::kOk);
        input->Close();
      },
      [&] { input->Close(); });
  testutil::JoiningThread idSender(
      [&] {
        for (int i = 0; i < kPerSender; ++i) ASSERT_EQ(doneIds->Send(i), ChanStatus::kOk);
        doneIds->Close();
      },
      [&] { doneIds->Close(); });
  int inputs = 0, ids = 0, open = 2;
  int lastInput = -1;
  Selector sel;
  // The handlers capture these by reference and read them only inside Wait(), after both have been
  // assigned.
  size_t iIn = 0, iIds = 0;
  iIn = sel.OnRecv(input, [&](std::optional<int> v) {
    if (!v) {
      // A closed channel's case stays ready, so without this a later wait would deliver nullopt
      // again, lower open twice for one channel and end the loop before the other is drained.
      sel.SetEnabled(iIn, false);
      --open;
      return;
    }
    // One sender and one receiver keep strict order: lastInput starts at -1, so the first value
    // expected is 0.
    EXPECT_EQ(*v, lastInput + 1);
    lastInput = *v;
    ++inputs;
  });
  iIds = sel.OnRecv(doneIds, [&](std::optional<int> v) {
    if (!v) {
      sel.SetEnabled(iIds, false);
      --open;
      return;
    }
    ++ids;
  });
  while (open > 0) ASSERT_EQ(sel.Wait(kGenerous).status, ChanStatus::kOk);
  inSender.Join();
  idSender.Join();
  EXPECT_EQ(inputs, kPerSender);
  EXPECT_EQ(ids, kPerSender);
}

}  // namespace
}  // namespace rt
