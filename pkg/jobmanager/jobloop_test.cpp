// The job loop: what it waits for, its wake-ups, the lines it reads off the
// job socket, the gate and deadline of connections that have not
// authenticated, and a connection's writing side.
#include "pkg/jobmanager/jobloop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/scopeexit.h"
#include "pkg/jobmanager/jobmanager.h"
#include "pkg/jobmanager/jobpeertest.h"
#include "pkg/jobmanager/jobtest.h"
#include "pkg/jobmanager/streamtest.h"
#include "pkg/testutil/joiningthread.h"
#include "pkg/testutil/logcapture.h"
#include "pkg/util/utilfn/utilfn.h"

namespace jobmanager {
namespace {

using jobpeertest::Pattern;
using namespace jobtest;  // TestJob, Peer, json, WaitUntil and the requests' helpers

// A job manager's loop without a listener, its stream read from a pipe the
// test writes into (w).
struct PipedLoop {
  PipedLoop(int64_t cwnd, int64_t size) : loop(&job, base::UniqueFd(), "/nonexistent/job.sock") {
    job.Loop = &loop;
    job.StreamManager = MakeStreamManagerWithSizes(cwnd, size);
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    src = std::make_shared<base::UniqueFd>(fds[0]);
    w.reset(fds[1]);
    EXPECT_TRUE(job.StreamManager->AttachReader(src->get(), src).ok());
  }
  JobManager job;
  JobLoop loop;
  std::shared_ptr<base::UniqueFd> src;
  base::UniqueFd w;
};

// The loop waits for the terminal only while the buffer has room: with the
// ring full and nothing acknowledged the terminal is not in its poll set
// (else poll would return at once, for ever, and the loop spin a CPU), and
// an acknowledgement puts it back.
TEST(JobLoop, AFullRingTakesTheTerminalOutOfThePollSet) {
  PipedLoop p(65536, 64 * 1024);
  ASSERT_TRUE(p.w.valid());
  JobManager* jm = &p.job;
  JobLoop& loop = p.loop;
  auto& src = p.src;
  base::UniqueFd& w = p.w;
  // A pass of the loop, and whether its next wait waits for the terminal.
  auto polled = [&] {
    loop.RunOnce(std::chrono::seconds(0));
    return loop.Waits(src->get()) != 0;
  };
  EXPECT_TRUE(polled());
  const std::string chunk(32 * 1024, 'x');
  while (jm->StreamManager->WantsRead()) {
    ASSERT_EQ(::write(w.get(), chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    jm->StreamManager->ReadReady();
  }
  EXPECT_EQ(jm->StreamManager->GetState().size, 64 * 1024);
  EXPECT_FALSE(polled());
  auto rec = std::make_shared<streamtest::RecordingSender>();
  ASSERT_TRUE(jm->StreamManager->ClientConnected("s1", rec, 65536, 0).ok());
  (void)jm->StreamManager->Pump();
  EXPECT_FALSE(polled());  // all of it sent, none of it acknowledged
  jm->StreamManager->RecvAck({"s1", 4096, 65536});
  EXPECT_TRUE(polled());
}

// Every wake from another thread makes the loop look again, however many
// came just before it: here each acknowledgement, taken on the test's
// thread while the ring is full and the source out of the poll set, must
// bring the loop back to read and send the next bytes, while another thread
// wakes the loop as fast as it can.
TEST(JobLoop, AWakeAmongManyOthersIsNeverLost) {
  constexpr int64_t kWindow = 512;
  PipedLoop p(kWindow, kWindow);
  ASSERT_TRUE(p.w.valid());
  JobManager* jm = &p.job;
  JobLoop& loop = p.loop;
  base::UniqueFd& w = p.w;
  auto rec = std::make_shared<streamtest::RecordingSender>();
  rec->DropPackets();
  ASSERT_TRUE(jm->StreamManager->ClientConnected("s1", rec, kWindow, 0).ok());
  std::atomic<bool> stop{false};
  std::thread run([&] { loop.Run(); });
  std::thread waker([&] {
    while (!stop.load()) loop.Wake();
  });
  base::ScopeExit joinAll([&] {
    stop = true;
    waker.join();
    loop.RequestTerminate();
    run.join();
  });
  const std::string chunk(static_cast<size_t>(kWindow), 'x');
  for (int64_t round = 1; round <= 500; ++round) {
    ASSERT_EQ(::write(w.get(), chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    ASSERT_TRUE(WaitUntil([&] { return rec->End() == round * kWindow; }, "the next window's bytes to be sent"))
        << "round " << round << ", sent " << rec->End();
    jm->StreamManager->RecvAck({"s1", round * kWindow, kWindow});
  }
  EXPECT_TRUE(rec->Ordered());
}

// What the socket does not take at once waits, line by line, and goes out
// as the socket takes more: a partial write leaves the rest of its line
// first in line. A small send buffer and a reader taking 1000 bytes at a
// time make nearly every write partial.
TEST(ConnOutput, PartialWritesToASlowReaderKeepEveryByteInOrder) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  base::UniqueFd ours(sv[0]), peer(sv[1]);
  const int small = 4096;
  ASSERT_EQ(::setsockopt(ours.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  (void)::fcntl(ours.get(), F_SETFL, ::fcntl(ours.get(), F_GETFL) | O_NONBLOCK);
  ConnOutput out(ours.get(), [] {});
  std::string want;
  std::vector<std::vector<std::string>> batches(20);
  for (size_t b = 0; b < batches.size(); ++b) {
    for (int i = 0; i < 10; ++i) {
      std::string line = Pattern(static_cast<int64_t>(want.size()), 1 + static_cast<int64_t>((b * 10 + i) * 797 % 20000));
      want += line + "\n";
      batches[b].push_back(std::move(line));
    }
    want += "one more\n";  // what the endpoint writes goes behind
  }
  std::string got;
  testutil::JoiningThread reader(
      [&] {
        char buf[1000];
        while (got.size() < want.size()) {
          const ssize_t n = ::read(peer.get(), buf, sizeof buf);
          if (n <= 0) return;
          got.append(buf, static_cast<size_t>(n));
        }
      },
      [&] { ::shutdown(ours.get(), SHUT_WR); });
  for (auto& batch : batches) {
    out.WriteLines(batch);
    std::string single = "one more";
    (void)out.TryWriteNow(single);
  }
  while (out.Pending()) {
    pollfd p{ours.get(), POLLOUT, 0};
    ASSERT_GE(::poll(&p, 1, 10000), 1);
    ASSERT_TRUE(out.Flush());
  }
  reader.Join();
  EXPECT_TRUE(got == want) << "the bytes differ from offset " << std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin();
}

// A peer that stops reading may leave up to 16 MiB waiting; past that its
// connection is closed. One that reads late gets everything.
TEST(ConnOutput, MoreThan16MiBWaitingForAPeerThatDoesNotReadClosesIt) {
#if defined(__SANITIZE_THREAD__)
  // 29 MiB through a socket pair takes a minute under ThreadSanitizer; the
  // release and AddressSanitizer runs take this path.
  GTEST_SKIP() << "too slow under ThreadSanitizer";
#endif
  struct Case {
    int64_t bytes;
    bool closed;
  };
  for (const Case c : {Case{12 << 20, false}, Case{17 << 20, true}}) {
    SCOPED_TRACE(c.bytes);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    base::UniqueFd ours(sv[0]), peer(sv[1]);
    (void)::fcntl(ours.get(), F_SETFL, ::fcntl(ours.get(), F_GETFL) | O_NONBLOCK);
    ConnOutput out(ours.get(), [] {});
    std::string want;
    for (int64_t at = 0; at < c.bytes; at += 65536) {
      // Each line tagged with its offset: a lost or reordered one shows.
      std::vector<std::string> lines{std::to_string(at) + std::string(65535 - std::to_string(at).size(), '.')};
      want += lines[0] + "\n";
      out.WriteLines(lines);
    }
    EXPECT_EQ(out.Pending(), !c.closed);
    std::string got;
    testutil::JoiningThread reader(
        [&] {
          char buf[65536];
          for (ssize_t n; (n = ::read(peer.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
        },
        [&] { ::shutdown(ours.get(), SHUT_WR); });
    while (!c.closed && out.Pending()) {
      pollfd p{ours.get(), POLLOUT, 0};
      ASSERT_GE(::poll(&p, 1, 10000), 1);
      ASSERT_TRUE(out.Flush());
    }
    if (c.closed) {
      EXPECT_FALSE(out.Flush());
    }
    ::shutdown(ours.get(), SHUT_WR);
    reader.Join();
    if (c.closed) {
      EXPECT_LT(got.size(), want.size());
    } else {
      EXPECT_TRUE(got == want);
    }
  }
}

// A line longer than the longest an endpoint takes is dropped whole, however
// it arrives, even when all of it would be a request; the next line is read
// as usual.
TEST(JobLoop, AnOverLongLineIsDroppedWholeAndTheNextOneServed) {
#if defined(__SANITIZE_THREAD__)
  // 64 MiB through the loop takes minutes under ThreadSanitizer; the release
  // and AddressSanitizer runs take this path.
  GTEST_SKIP() << "too slow under ThreadSanitizer";
#endif
  TestJob job;
  auto c = job.Connect();
  std::string line = R"({"command":"jobstartstream","reqid":"hidden","data":{},"pad":")";
  line += std::string(utilfn::kMaxLineLength, 'x');
  line += "\"}\n";
  ASSERT_TRUE(c->SendRaw(line));
  EXPECT_EQ(Err(c->Call("jobstartstream", json::object())), "job not started");
  EXPECT_EQ(Err(c->Call("jobstartstream", json::object())), "job not started");
  EXPECT_FALSE(c->HasAnswer("hidden")) << "the over-long line was served";
  EXPECT_FALSE(c->Closed());
}

// Empty lines are no messages: dropped on the job socket without a log
// line, before authentication and after, and what follows them is served.
TEST(JobLoop, EmptyLinesAreDroppedWithoutALogLine) {
  TestJob job;
  testutil::LogCapture logs;
  auto c = job.Connect(false);
  ASSERT_TRUE(c->SendRaw("\n\n\n"));
  EXPECT_EQ(Err(c->Call("authenticatetojobmanager", {{"jobaccesstoken", HostToken(job.jm->JobId)}})), "");
  ASSERT_TRUE(c->SendRaw("\n\n"));
  EXPECT_EQ(Err(c->Call("jobstartstream", json::object())), "job not started");
  EXPECT_EQ(logs.Count("received bad message"), 0u) << logs.Text();
  EXPECT_FALSE(c->Closed());
}

// At the gate: sixteen silent peers wait, four more connect and hang up
// before the loop takes them, a seventeenth silent one and a newcomer with
// its authentication come behind. The hung-up ones are taken on nowhere, so
// the seventeenth closes just the oldest silent one (the gate's 16), and the
// newcomer gets in and authenticates. Were the hung-up ones taken on, each
// would cost a closing, and at the gate a live silent peer its place.
TEST(JobLoop, PeersThatHungUpHoldNoPlaceAtTheGateAndANewcomerGetsIn) {
  testutil::LogCapture logs;
  std::vector<std::unique_ptr<Peer>> silent;
  std::unique_ptr<Peer> newcomer;
  std::string authReq;
  TestJob job(rt::TimerService::Default(), [&](TestJob& j) {
    for (size_t i = 0; i < kMaxUnauthenticatedConns; ++i) silent.push_back(std::make_unique<Peer>(j.path));
    for (int i = 0; i < 4; ++i) {
      Peer gone(j.path);
      ASSERT_TRUE(gone.Ok());
    }
    silent.push_back(std::make_unique<Peer>(j.path));
    newcomer = std::make_unique<Peer>(j.path);
    authReq = newcomer->Post("authenticatetojobmanager", {{"jobaccesstoken", HostToken(j.jm->JobId)}});
  });
  for (auto& p : silent) ASSERT_TRUE(p->Ok());
  ASSERT_TRUE(newcomer->Ok());
  EXPECT_EQ(newcomer->Answer(authReq).first, "");
  EXPECT_EQ(Err(newcomer->Call("jobstartstream", json::object())), "job not started");
  EXPECT_TRUE(silent[0]->WaitClosed()) << "the oldest silent peer stayed past the gate's 16";
  // What the newcomer's answers show done, the gate has decided: the
  // sixteen silent peers it holds.
  EXPECT_EQ(job.jm->Unauthenticated.Waiting(), kMaxUnauthenticatedConns);
  for (size_t i = 1; i < silent.size(); ++i) EXPECT_FALSE(silent[i]->Closed()) << "silent peer " << i;
  EXPECT_EQ(logs.Count("closing unauthenticated connection: more than 16 waiting"), 1u) << logs.Text();
  EXPECT_FALSE(newcomer->Closed());
}

// The authentication deadline is a timer of the job loop, on its clock: a
// silent connection is closed once the loop's clock has passed the
// deadline, not before, and an authenticated one stays.
TEST(JobLoop, TheAuthenticationDeadlineRunsOnTheLoopsClock) {
  rt::ManualClock clock;
  rt::TimerService timers(clock);
  TestJob job(timers);
  testutil::LogCapture logs;
  auto silent = job.Connect(false);
  auto authed = job.Connect(true);
  ASSERT_TRUE(WaitUntil([&] { return job.jm->Unauthenticated.Waiting() == 1; }, "the silent peer to be accepted"));
  clock.Advance(kAuthDeadline - std::chrono::milliseconds(1));
  // What a pass of the loop does after the clock moved, a call shows done.
  EXPECT_EQ(Err(authed->Call("jobstartstream", json::object())), "job not started");
  EXPECT_FALSE(silent->Closed()) << "closed before its deadline";
  clock.Advance(std::chrono::milliseconds(1));
  // Real time: far less than the deadline, which only the loop's clock
  // has passed.
  EXPECT_TRUE(silent->WaitClosed(kAuthDeadline / 2));
  EXPECT_EQ(logs.Count("closing unauthenticated connection: not authenticated within 10s"), 1u) << logs.Text();
  EXPECT_EQ(Err(authed->Call("jobstartstream", json::object())), "job not started");
  EXPECT_FALSE(authed->Closed());
}

}  // namespace
}  // namespace jobmanager
