#include "pkg/util/unixutil/eventloop.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/scopeexit.h"
#include "pkg/testutil/tempdir.h"

namespace unixutil {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = std::chrono::seconds(10);

std::unique_ptr<EventLoop> MakeLoop(rt::TimerService& timers = rt::TimerService::Default()) {
  auto loop = EventLoop::Make(timers);
  EXPECT_TRUE(loop.ok()) << loop.error().message();
  return loop.ok() ? std::move(*loop) : nullptr;
}

struct Pair {
  Pair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
    ours.reset(sv[0]);
    peer.reset(sv[1]);
  }
  base::UniqueFd ours, peer;
};

// A handler hears what its descriptor is ready for, as the interest allows;
// a descriptor with no interest is out of the wait, its peer's hang-up
// unreported until the interest comes back; an interest that flips and
// flips back before the wait, or stays as it is, costs no system call.
TEST(EventLoopTest, HandlersHearWhatTheInterestAllowsAndNoInterestHearsNoHangUp) {
  auto loop = MakeLoop();
  ASSERT_TRUE(loop);
  Pair p;
  std::vector<uint32_t> heard;
  ASSERT_TRUE(loop->Add(p.ours.get(), EventLoop::kWritable, [&](uint32_t ev) { heard.push_back(ev); }).ok());
  loop->RunOnce(0s);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0], EventLoop::kWritable);

  heard.clear();
  loop->Change(p.ours.get(), 0);
  p.peer.reset();
  loop->RunOnce(0s);
  EXPECT_TRUE(heard.empty()) << "a descriptor with no interest was reported: " << heard[0];

  const uint64_t calls = loop->InterestCalls();
  loop->Change(p.ours.get(), EventLoop::kReadable);
  loop->Change(p.ours.get(), 0);
  loop->RunOnce(0s);
  EXPECT_EQ(loop->InterestCalls(), calls) << "a flip and back within a pass made a system call";
  EXPECT_TRUE(heard.empty());

  loop->Change(p.ours.get(), EventLoop::kReadable);
  loop->RunOnce(kWait);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0] & (EventLoop::kReadable | EventLoop::kHangUp), EventLoop::kReadable | EventLoop::kHangUp);
  const uint64_t after = loop->InterestCalls();
  loop->Change(p.ours.get(), EventLoop::kReadable);
  loop->RunOnce(0s);
  EXPECT_EQ(loop->InterestCalls(), after) << "an unchanged interest made a system call";

  EXPECT_FALSE(loop->Add(p.ours.get(), EventLoop::kReadable, [](uint32_t) {}).ok()) << "added twice";
  loop->Remove(p.ours.get());
  EXPECT_EQ(loop->Interest(p.ours.get()), 0u);
}

// A handler that removes another descriptor ready in the same wait (and
// closes it) is the last to hear of it: that descriptor's handler is not
// called, whichever order the wait reports them in.
TEST(EventLoopTest, ADescriptorRemovedByAnEarlierHandlerOfTheSameWaitIsNotCalled) {
  auto loop = MakeLoop();
  ASSERT_TRUE(loop);
  Pair a, b;
  int calls = 0;
  ASSERT_TRUE(loop->Add(a.ours.get(), EventLoop::kReadable, [&](uint32_t) {
    ++calls;
    loop->Remove(b.ours.get());
    b.ours.reset();
  }).ok());
  ASSERT_TRUE(loop->Add(b.ours.get(), EventLoop::kReadable, [&](uint32_t) {
    ++calls;
    loop->Remove(a.ours.get());
    a.ours.reset();
  }).ok());
  ASSERT_EQ(::write(a.peer.get(), "x", 1), 1);
  ASSERT_EQ(::write(b.peer.get(), "y", 1), 1);
  loop->RunOnce(kWait);
  EXPECT_EQ(calls, 1);
  // And a handler that removes itself is not torn from under it.
  Pair c;
  ASSERT_TRUE(loop->Add(c.ours.get(), EventLoop::kReadable, [&, keep = std::string(64, 'k')](uint32_t) {
    loop->Remove(c.ours.get());
    EXPECT_EQ(keep.size(), 64u);
  }).ok());
  ASSERT_EQ(::write(c.peer.get(), "z", 1), 1);
  loop->RunOnce(kWait);
  EXPECT_EQ(loop->Interest(c.ours.get()), 0u);
}

// A pass runs the posted work, then the timers due, then the before-wait
// hook, then waits; the timers are measured on the loop's clock, and a move
// of that clock wakes the loop.
TEST(EventLoopTest, APassRunsPostedWorkThenTimersThenTheHookThenWaits) {
  rt::ManualClock clock;
  rt::TimerService timers(clock);
  auto loop = MakeLoop(timers);
  ASSERT_TRUE(loop);
  std::vector<std::string> order;
  loop->SetBeforeWait([&] { order.push_back("hook"); });
  (void)loop->Timers().Schedule(1s, [&] { order.push_back("timer"); });
  loop->Post([&] { order.push_back("posted 1"); });
  loop->Post([&] { order.push_back("posted 2"); });
  loop->RunOnce(kWait);  // the posts' wake-up ends the wait
  EXPECT_EQ(order, (std::vector<std::string>{"posted 1", "posted 2", "hook"}));
  order.clear();
  clock.Advance(1s);  // wakes the loop: the wait below ends at once
  loop->RunOnce(kWait);
  loop->RunOnce(0s);
  EXPECT_EQ(order, (std::vector<std::string>{"timer", "hook", "hook"}));
}

// Work posted from other threads, as fast as they can, is run every bit
// and in each thread's order, however the wake-ups fall; Stop from another
// thread ends Run.
TEST(EventLoopTest, PostedWorkFromManyThreadsIsNeverLostAndStopEndsRun) {
  auto loop = MakeLoop();
  ASSERT_TRUE(loop);
  constexpr int kThreads = 4, kPosts = 20000;
  std::vector<int> last(kThreads, -1);
  std::atomic<int> done{0};
  std::atomic<bool> ordered{true};
  // Set by the last piece of work to run, on the loop's thread.
  std::promise<void> allRan;
  std::thread run([&] { loop->Run(); });
  std::vector<std::thread> posters;
  base::ScopeExit joinAll([&] {
    for (auto& t : posters) t.join();
    loop->Stop();
    run.join();
  });
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPosts; ++i) {
        loop->Post([&, t, i] {
          if (last[t] != i - 1) ordered = false;
          last[t] = i;
          if (++done == kThreads * kPosts) allRan.set_value();
        });
      }
    });
  }
  EXPECT_EQ(allRan.get_future().wait_for(kWait), std::future_status::ready) << "work lost";
  EXPECT_EQ(done.load(), kThreads * kPosts);
  EXPECT_TRUE(ordered.load());
}

// A watch runs once, when its descriptor is readable; one given up never
// runs; a descriptor that cannot be waited on is refused at once.
TEST(EventLoopTest, AWatchRunsOnceWhenReadableAndAnUnwatchedOneNever) {
  auto loop = MakeLoop();
  ASSERT_TRUE(loop);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  base::UniqueFd r(fds[0]), w(fds[1]);
  int ran = 0;
  auto id = loop->WatchReadable(r.get(), [&] { ++ran; });
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(loop->Watching(), 1u);
  loop->RunOnce(0s);
  EXPECT_EQ(ran, 0);
  ASSERT_EQ(::write(w.get(), "x", 1), 1);
  loop->RunOnce(kWait);
  loop->RunOnce(0s);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(loop->Watching(), 0u);

  auto again = loop->WatchReadable(r.get(), [&] { ran += 10; });
  ASSERT_TRUE(again.ok());
  loop->Unwatch(*again);
  loop->Unwatch(*again);  // spent: ignored
  loop->RunOnce(0s);
  EXPECT_EQ(ran, 1);

  testutil::TempDir dir;
  const std::string path = dir / "plain";
  base::UniqueFd file(::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
  ASSERT_TRUE(file.valid());
  auto refused = loop->WatchReadable(file.get(), [] {});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(ErrNotPollable())) << refused.error().message();
  EXPECT_EQ(loop->Watching(), 0u);
}

}  // namespace
}  // namespace unixutil
