// The accept discipline with the descriptor table full. Built only in the
// static release build: the sanitizer runtimes open files of their own
// (reports, the symbolizer) and misbehave when no descriptor can be made.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "pkg/base/scopeexit.h"
#include "pkg/kuvrpc/kuvremote/connserver.h"
#include "pkg/kuvutil/kuvrouter.h"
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

}  // namespace
}  // namespace kuvremote
