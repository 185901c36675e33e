#include "pkg/rt/turns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/scopeexit.h"
#include "pkg/testutil/waituntil.h"

namespace rt {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 20s;

// Each caller that queued behind a holder gets the turn in the order it
// asked, one at a time; another key never waits for this one.
TEST(TurnsTest, OneAtATimeInArrivalOrderPerKey) {
  Turns turns;
  auto first = turns.Take(Background(), "job");
  ASSERT_TRUE(first);
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> holders{0}, most{0};
  std::vector<std::thread> ts;
  base::ScopeExit joinAll([&] {
    first->Release();
    for (auto& t : ts) t.join();
  });
  constexpr int kCallers = 5;
  for (int i = 0; i < kCallers; ++i) {
    ts.emplace_back([&, i] {
      auto t = turns.Take(Background(), "job");
      ASSERT_TRUE(t);
      const int now = ++holders;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      {
        std::lock_guard<std::mutex> g(mu);
        order.push_back(i);
      }
      std::this_thread::yield();
      --holders;
    });
    // The next one asks only once this one waits.
    ASSERT_TRUE(testutil::WaitUntil([&] { return turns.Waiting("job") == static_cast<size_t>(i + 1); }, kWait,
                                    "caller " + std::to_string(i) + " to queue"));
  }
  auto other = turns.Take(Background(), "another job");
  EXPECT_TRUE(other) << "a key waited for another";
  first->Release();
  for (auto& t : ts) t.join();
  ts.clear();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(turns.Waiting("job"), 0u);
}

// A caller whose context ends while it waits gives up with the context's
// error and leaves its place: the one behind it gets the turn next, and a
// context that has ended already gets none even from a free key.
TEST(TurnsTest, AnEndedContextGivesUpItsPlace) {
  Turns turns;
  auto holder = turns.Take(Background(), "k");
  ASSERT_TRUE(holder);
  auto [ctx, cancel] = WithCancel(Background());
  std::optional<base::Result<Turns::Turn>> gaveUp;
  std::atomic<bool> behindGot{false};
  std::thread quitter([&] { gaveUp.emplace(turns.Take(ctx, "k")); });
  std::thread behind;
  base::ScopeExit joinAll([&] {
    cancel();
    holder->Release();
    if (quitter.joinable()) quitter.join();
    if (behind.joinable()) behind.join();
  });
  ASSERT_TRUE(testutil::WaitUntil([&] { return turns.Waiting("k") == 1; }, kWait, "the quitter to queue"));
  behind = std::thread([&] {
    auto t = turns.Take(Background(), "k");
    behindGot = t.ok();
  });
  ASSERT_TRUE(testutil::WaitUntil([&] { return turns.Waiting("k") == 2; }, kWait, "the one behind to queue"));
  cancel();
  quitter.join();
  ASSERT_TRUE(gaveUp.has_value());
  ASSERT_FALSE(*gaveUp);
  EXPECT_TRUE(gaveUp->error().Is(ErrCanceled())) << gaveUp->error().message();
  EXPECT_EQ(turns.Waiting("k"), 1u);
  EXPECT_FALSE(behindGot.load());
  holder->Release();
  behind.join();
  EXPECT_TRUE(behindGot.load());
  auto [done, cancelDone] = WithCancel(Background());
  cancelDone();
  auto late = turns.Take(done, "free");
  EXPECT_FALSE(late);
  EXPECT_EQ(turns.Waiting("free"), 0u);
  EXPECT_TRUE(turns.Take(Background(), "free")) << "the ended caller kept its place";
}

}  // namespace
}  // namespace rt
