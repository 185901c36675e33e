// The accept discipline with the descriptor table full. Built only in the
// static release build: the sanitizer runtimes open files of their own
// (reports, the symbolizer) and misbehave when no descriptor can be made.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "pkg/base/scopeexit.h"
#include "pkg/kuvrpc/kuvremote/connserver.h"
#include "pkg/kuvutil/kuvrouter.h"
#include "pkg/kuvutil/linkloop.h"
#include "pkg/rt/clock.h"
#include "pkg/rt/timer.h"
#include "pkg/testutil/linesocket.h"
#include "pkg/testutil/logcapture.h"
#include "pkg/testutil/tempdir.h"
#include "pkg/testutil/waituntil.h"
#include "pkg/util/unixutil/acceptor.h"

namespace kuvremote {
namespace {

using namespace std::chrono_literals;
using unixutil::Acceptor;

constexpr char kTooMany[] = "error accepting connection: accept: too many open files";

// Lowers the descriptor limit to the lowest free descriptor, so that no new
// one can be made, until Restore or the end of the scope.
class FullDescriptorTable {
 public:
  FullDescriptorTable() {
    if (::getrlimit(RLIMIT_NOFILE, &old_) != 0) return;
    const int probe = ::dup(0);
    if (probe < 0) return;
    ::close(probe);
    struct rlimit low = old_;
    low.rlim_cur = static_cast<rlim_t>(probe);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~FullDescriptorTable() { Restore(); }
  bool ok() const { return ok_; }
  bool Restore() {
    if (!ok_) return true;
    ok_ = false;
    return ::setrlimit(RLIMIT_NOFILE, &old_) == 0;
  }

 private:
  struct rlimit old_{};
  bool ok_ = false;
};

// A local listener in a directory of its own with one connection waiting
// in its queue.
struct QueuedListener {
  QueuedListener() {
    if (dir.path().empty()) return;
    const std::string path = dir / "l.sock";
    auto made = MakeRemoteUnixListener(path);
    if (!made) return;
    listener = std::move(*made);
    peer = testutil::ConnectUnix(path);
  }
  bool ok() const { return listener.valid() && peer.valid(); }

  testutil::TempDir dir;
  base::UniqueFd listener;
  base::UniqueFd peer;
};

// Out of descriptors, accepting waits on the clock, doubling its pause up
// to the most; the run of failures is logged once; the connection queued
// meanwhile is taken once descriptors are back.
TEST(AcceptorTest, ShortageBacksOffOnTheClockAndLogsOnce) {
  testutil::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir / "l.sock";
  auto l = MakeRemoteUnixListener(path);
  ASSERT_TRUE(l);
  base::UniqueFd peer = testutil::ConnectUnix(path);
  ASSERT_TRUE(peer.valid()) << std::strerror(errno);
  rt::ManualClock clock;
  Acceptor acceptor(l->get(), clock);
  testutil::LogCapture capture;
  FullDescriptorTable full;
  ASSERT_TRUE(full.ok());

  auto never = [](base::UniqueFd) { ADD_FAILURE() << "accepted with no descriptor free"; };
  const std::chrono::milliseconds kPauses[] = {100ms, 200ms, 400ms, 800ms, 1000ms, 1000ms};
  for (std::chrono::milliseconds pause : kPauses) {
    SCOPED_TRACE(pause.count());
    EXPECT_EQ(acceptor.Pass(never), Acceptor::Outcome::kBacking);
    EXPECT_TRUE(acceptor.Backing());
    EXPECT_EQ(acceptor.ResumeAt(), clock.Now() + pause);
    clock.Advance(pause - 1ms);
    EXPECT_FALSE(acceptor.Ready());
    EXPECT_EQ(acceptor.Pass(never), Acceptor::Outcome::kBacking) << "a pass before the pause ends accepts nothing";
    clock.Advance(1ms);
    EXPECT_TRUE(acceptor.Ready());
  }
  EXPECT_EQ(capture.Count(kTooMany), 1u);

  ASSERT_TRUE(full.Restore());
  int taken = 0;
  EXPECT_EQ(acceptor.Pass([&](base::UniqueFd) { ++taken; }), Acceptor::Outcome::kDrained);
  EXPECT_EQ(taken, 1);
  EXPECT_FALSE(acceptor.Backing());
}

// The local listener's loop waits out the shortage without spinning through
// the log, and takes the connection that waited in the queue once
// descriptors are back.
TEST(AcceptLoopTest, WaitsOutRunningOutOfDescriptors) {
  testutil::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  auto router = kuvutil::NewKuvRouter();
  const std::string path = dir / "l.sock";
  auto l = MakeRemoteUnixListener(path);
  ASSERT_TRUE(l);
  base::UniqueFd c = testutil::ConnectUnix(path);
  ASSERT_TRUE(c.valid()) << std::strerror(errno);
  auto gate = std::make_shared<LocalLinkGate>();
  // The loop's own descriptors are made before the table is full.
  ASSERT_TRUE(LocalLinkLoop());
  testutil::LogCapture capture;
  FullDescriptorTable full;
  ASSERT_TRUE(full.ok());
  std::thread acceptor([&] { AcceptLoop(l->get(), router, gate); });
  base::ScopeExit end([&] {
    (void)full.Restore();
    ::shutdown(l->get(), SHUT_RDWR);  // ends the loop
    acceptor.join();
    router->Close();
  });
  ASSERT_TRUE(testutil::WaitUntil([&] { return capture.Count(kTooMany) >= 1; }, 20s, "an accept to fail"));
  EXPECT_EQ(gate->Unauthenticated(), 0u);
  ASSERT_TRUE(full.Restore());
  EXPECT_TRUE(testutil::WaitUntil([&] { return gate->Unauthenticated() == 1; }, 20s,
                                  "the queued connection to be taken"));
  EXPECT_EQ(capture.Count(kTooMany), 1u) << "one line per run of failures";
}

// A link loop's pause after running out of descriptors is measured on the
// loop's own clock: the connection waiting in the queue is taken once that
// clock has moved past the pause, and not while it stands still.
TEST(LinkLoopListenTest, TheShortagePauseEndsOnTheLoopsClock) {
  QueuedListener q;
  ASSERT_TRUE(q.ok()) << std::strerror(errno);
  rt::ManualClock clock;
  rt::TimerService timers(clock);
  auto started = kuvutil::LinkLoop::Start("fdtest", timers);
  ASSERT_TRUE(started);
  std::shared_ptr<kuvutil::LinkLoop> loop = std::move(*started);
  auto accepted = std::make_shared<std::atomic<int>>(0);
  testutil::LogCapture capture;
  FullDescriptorTable full;
  ASSERT_TRUE(full.ok());
  base::ScopeExit end([&] {
    (void)full.Restore();
    loop->Stop();
  });
  loop->Listen(
      q.listener.get(), [accepted](base::UniqueFd) { ++*accepted; }, [] {});
  ASSERT_TRUE(testutil::WaitUntil([&] { return loop->Events().Timers().Pending() == 1; }, 20s,
                                  "an accept to fail and the loop to pause"));
  EXPECT_EQ(capture.Count(kTooMany), 1u);
  ASSERT_TRUE(full.Restore());
  // A pass of the loop with descriptors back and its clock where it was.
  auto seen = std::make_shared<std::promise<int>>();
  std::future<int> seenNow = seen->get_future();
  loop->Events().Post([seen, accepted] { seen->set_value(accepted->load()); });
  ASSERT_EQ(seenNow.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(seenNow.get(), 0) << "taken before the loop's clock reached the end of the pause";
  clock.Advance(unixutil::kAcceptBackoffMin);
  EXPECT_TRUE(testutil::WaitUntil([&] { return accepted->load() == 1; }, 20s, "the queued connection to be taken"));
}

}  // namespace
}  // namespace kuvremote
