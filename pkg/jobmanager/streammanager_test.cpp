#include "pkg/jobmanager/streammanager.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <tuple>

#include "pkg/base/scopeexit.h"
#include "pkg/jobmanager/jobcmd.h"
#include "pkg/jobmanager/streamtest.h"
#include "pkg/testutil/waituntil.h"

namespace jobmanager {
namespace {

using streamtest::Pattern;
using streamtest::RecordingSender;

constexpr int64_t kMiB = 1024 * 1024;

// A stream manager reading a pipe that the test writes the offset-tagged
// pattern into, driven step by step as the job loop drives it: the test
// plays the command (writing what the pipe takes) and the loop (ReadReady
// while the manager wants to read or store, then Pump). Nothing runs on its
// own, so every state the test looks at is settled.
class StreamManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sm_ = MakeStreamManagerWithSizes(65536, 2 * kMiB);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    (void)::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    writeFd_.reset(fds[1]);
    auto readFd = std::make_shared<base::UniqueFd>(fds[0]);
    ASSERT_TRUE(sm_->AttachReader(readFd->get(), readFd).ok());
  }

  // The next n bytes of the pattern, written as the pipe takes them.
  void Write(int64_t n) {
    backlog_ += Pattern(written_, n);
    written_ += n;
    Settle();
  }
  void EndOutput() {
    Settle();
    ASSERT_TRUE(backlog_.empty()) << "the command is still stalled";
    writeFd_.reset();
    Settle();
  }
  // Steps until nothing moves: the command has written what the pipe takes,
  // the manager has read what it may and sent what the window allows.
  void Settle() {
    for (;;) {
      const auto before = Progress();
      while (!backlog_.empty() && writeFd_.valid()) {
        const ssize_t w = ::write(writeFd_.get(), backlog_.data(), backlog_.size());
        if (w <= 0) break;
        backlog_.erase(0, static_cast<size_t>(w));
      }
      if (sm_->WantsRead() || sm_->WantsStore()) sm_->ReadReady();
      (void)sm_->Pump();
      if (Progress() == before) return;
    }
  }
  std::tuple<size_t, int64_t, int64_t, int64_t, bool, int64_t> Progress() {
    StreamManager::State s = sm_->GetState();
    return {backlog_.size(), s.totalSize, s.headPos + s.sentNotAcked, s.keptAside, s.terminalEventSent, s.headPos};
  }
  void Ack(const std::string& id, int64_t seq, int64_t rwnd, bool fin = false, bool cancel = false) {
    kuvrpc::CommandStreamAckData a;
    a.Id = id;
    a.Seq = seq;
    a.RWnd = rwnd;
    a.Fin = fin;
    a.Cancel = cancel;
    sm_->RecvAck(a);
    Settle();
  }
  // The packets' bytes are the pattern from `from` on, in order, and no
  // packet carries more than 4096 bytes.
  static void ExpectContiguous(const std::vector<RecordingSender::Packet>& pks, int64_t from) {
    int64_t at = from;
    for (const auto& p : pks) {
      if (p.Data.empty()) continue;
      EXPECT_EQ(p.Seq, at);
      EXPECT_LE(p.Data.size(), 4096u);
      EXPECT_EQ(p.Data, Pattern(p.Seq, static_cast<int64_t>(p.Data.size())));
      at += static_cast<int64_t>(p.Data.size());
    }
  }

  std::shared_ptr<StreamManager> sm_;
  base::UniqueFd writeFd_;
  std::string backlog_;  // written by the command, not yet taken by the pipe
  int64_t written_ = 0;
};

TEST_F(StreamManagerTest, AReaderAtZeroGetsPacketsInOrderUpToTheWindowThenEverythingAndTheEnd) {
  auto rec = std::make_shared<RecordingSender>();
  auto from = sm_->ClientConnected("s1", rec, 65536, 0);
  ASSERT_TRUE(from.ok());
  EXPECT_EQ(*from, 0);
  Write(200000);
  EXPECT_EQ(sm_->GetState().sentNotAcked, 65536);
  EXPECT_EQ(rec->Bytes(), 65536);
  ExpectContiguous(rec->Packets(), 0);

  rec->SetAutoAck(sm_, "s1", 65536);
  Ack("s1", 65536, 65536);
  EndOutput();
  ASSERT_EQ(rec->Terminals(), 1);
  auto pks = rec->Packets();
  EXPECT_EQ(rec->Bytes(), 200000);
  ExpectContiguous(pks, 0);
  EXPECT_TRUE(pks.back().Eof);
  EXPECT_EQ(pks.back().Seq, 200000);

  Ack("s1", 200000, 65536, /*fin=*/true);
  EXPECT_EQ(sm_->GetStreamDoneInfo(), std::make_pair(true, std::string()));
  auto again = sm_->ClientConnected("s2", std::make_shared<RecordingSender>(), 65536, 200000);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "stream is closed");
}

TEST_F(StreamManagerTest, ASmallReceiveWindowLimitsBothSendingAndStoring) {
  Write(20000);
  EXPECT_EQ(sm_->GetState().totalSize, 20000);
  auto rec = std::make_shared<RecordingSender>();
  ASSERT_EQ(sm_->ClientConnected("s1", rec, 10000, 0).value_or(-1), 0);
  Settle();
  EXPECT_EQ(sm_->GetState().sentNotAcked, 10000);
  std::vector<size_t> sizes;
  for (const auto& p : rec->Packets()) sizes.push_back(p.Data.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{4096, 4096, 1808}));
  EXPECT_EQ(sm_->GetState().windowSize, 10000);
  Write(1);
  EXPECT_FALSE(sm_->WantsRead());
  EXPECT_EQ(sm_->GetState().totalSize, 20000);
}

TEST_F(StreamManagerTest, WithoutAReaderTheCommandStallsAt2MiBAndALaterReaderGetsOffsetZero) {
  Write(2 * kMiB + kMiB / 2);
  // Full: the loop no longer waits for the terminal, whose unread bytes
  // stay there (the command stalls).
  EXPECT_FALSE(sm_->WantsRead());
  EXPECT_FALSE(sm_->WantsStore());
  StreamManager::State s = sm_->GetState();
  EXPECT_EQ(s.size, 2097152);
  EXPECT_EQ(s.totalSize, 2097152);
  auto rec = std::make_shared<RecordingSender>();
  ASSERT_EQ(sm_->ClientConnected("s1", rec, 65536, 0).value_or(-1), 0);
  Settle();
  EXPECT_EQ(sm_->GetState().sentNotAcked, 65536);
  ExpectContiguous(rec->Packets(), 0);
}

TEST_F(StreamManagerTest, AfterADisconnectTheNewest2MiBAreKeptAndReconnectsResumeWhereTheyCan) {
  auto rec = std::make_shared<RecordingSender>();
  rec->SetAutoAck(sm_, "s1", 65536);
  ASSERT_TRUE(sm_->ClientConnected("s1", rec, 65536, 0).ok());
  Write(100000);
  ASSERT_EQ(rec->End(), 100000);
  sm_->ClientDisconnected();
  Write(5 * kMiB);
  StreamManager::State s = sm_->GetState();
  EXPECT_EQ(s.totalSize, written_);
  EXPECT_EQ(s.headPos, s.totalSize - 2097152);
  EXPECT_FALSE(s.syncMode);

  struct Case {
    int64_t readerSeq;
    int64_t want;  // -1: refused
  };
  const int64_t head = s.headPos, total = s.totalSize;
  const Case cases[] = {
      {100000, head},             // further behind than the buffer: resumes at the oldest byte held
      {head + 1000, head + 1000}, // inside: exactly there, the bytes before dropped
      {total + 1, -1},
      {total, total},             // at the end: nothing is resent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.readerSeq);
    auto r2 = std::make_shared<RecordingSender>();
    auto from = sm_->ClientConnected("s2", r2, 65536, c.readerSeq);
    Settle();
    if (c.want < 0) {
      ASSERT_FALSE(from.ok());
      EXPECT_EQ(from.error().message(), fmt::format("client seq {} is beyond our stream end (head={}, size={})",
                                                    c.readerSeq, head + 1000, total - head - 1000));
      EXPECT_FALSE(sm_->GetState().connected);
      continue;
    }
    ASSERT_TRUE(from.ok());
    EXPECT_EQ(*from, c.want);
    if (c.want < total) {
      ASSERT_GT(r2->Bytes(), 0);
      EXPECT_EQ(r2->Packets().front().Seq, c.want);
      ExpectContiguous(r2->Packets(), c.want);
    } else {
      EXPECT_EQ(sm_->GetState().size, 0);
    }
    sm_->ClientDisconnected();
  }
}

// A reader that takes over from the connected one (a reconnect) resumes
// where it asks, though the command wrote far more than 2 MiB past it: the
// old reader's bytes stay held across the change. A take-over that fails
// leaves no reader and the buffer as it is while none is connected.
TEST_F(StreamManagerTest, AReaderTakingOverResumesWhereItAsksHoweverMuchTheCommandWrites) {
  auto first = std::make_shared<RecordingSender>();
  ASSERT_TRUE(sm_->ClientConnected("s1", first, 65536, 0).ok());
  Write(5 * kMiB);  // never acknowledged: the command stalls behind the window
  ASSERT_EQ(first->End(), 65536);

  auto next = std::make_shared<RecordingSender>();
  next->SetAutoAck(sm_, "s2", 65536);
  auto from = sm_->ReplaceClient("s2", next, 65536, 4096);
  ASSERT_TRUE(from.ok()) << from.error().message();
  EXPECT_EQ(*from, 4096);
  Settle();
  EXPECT_EQ(first->End(), 65536) << "the reader taken over from is sent nothing more";
  EXPECT_EQ(next->End(), written_);
  ExpectContiguous(next->Packets(), 4096);

  auto late = std::make_shared<RecordingSender>();
  auto beyond = sm_->ReplaceClient("s3", late, 65536, written_ + 1);
  ASSERT_FALSE(beyond.ok());
  StreamManager::State s = sm_->GetState();
  EXPECT_FALSE(s.connected);
  EXPECT_FALSE(s.syncMode);
  EXPECT_EQ(s.windowSize, 2 * kMiB);
}

using testutil::ThreadSleeps;

// A reader connects, shrinking the window, while a read sized by the room
// before it is under way: what the buffer no longer takes waits aside, and
// the reader gets every byte, in order. The loop's read is held inside the
// kernel (a blocking pipe) so the connect comes between the room check and
// the store.
TEST_F(StreamManagerTest, BytesReadWhileAConnectShrinksTheWindowWaitAsideAndArriveInOrder) {
  sm_ = MakeStreamManagerWithSizes(65536, 2 * kMiB);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  writeFd_.reset(fds[1]);
  auto readFd = std::make_shared<base::UniqueFd>(fds[0]);
  ASSERT_TRUE(sm_->AttachReader(readFd->get(), readFd).ok());
  const std::string first = Pattern(0, 8000);
  ASSERT_EQ(::write(writeFd_.get(), first.data(), first.size()), 8000);
  written_ = 8000;
  sm_->ReadReady();  // reads while the pipe holds bytes, so it never waits here
  ASSERT_EQ(sm_->GetState().totalSize, 8000);

  std::atomic<pid_t> loopTid{0};
  std::thread loop([&] {
    loopTid = ::gettid();
    sm_->ReadReady();  // room for 4096 more: the read waits in the pipe
  });
  // The end of the pipe lets a read still waiting go, on every way out.
  base::ScopeExit joinLoop([&] {
    if (!loop.joinable()) return;
    writeFd_.reset();
    loop.join();
  });
  ASSERT_TRUE(testutil::WaitUntil([&] { return loopTid != 0 && ThreadSleeps(loopTid); }, std::chrono::seconds(20),
                                  "the loop's read to wait in the pipe"));
  auto rec = std::make_shared<RecordingSender>();
  ASSERT_EQ(sm_->ClientConnected("s1", rec, 10000, 0).value_or(-1), 0);
  const std::string second = Pattern(8000, 4096);
  ASSERT_EQ(::write(writeFd_.get(), second.data(), second.size()), 4096);
  written_ += 4096;
  ASSERT_TRUE(testutil::WaitUntil([&] { return sm_->GetState().keptAside > 0; }, std::chrono::seconds(20),
                                  "the read to come back"));
  loop.join();
  StreamManager::State st = sm_->GetState();
  EXPECT_EQ(st.totalSize, 10000);
  EXPECT_EQ(st.keptAside, 2096);

  ASSERT_EQ(::fcntl(readFd->get(), F_SETFL, O_NONBLOCK), 0);
  rec->SetAutoAck(sm_, "s1", 10000);
  Settle();
  Ack("s1", 10000, 10000);
  EndOutput();
  EXPECT_EQ(rec->Bytes(), 12096);
  ExpectContiguous(rec->Packets(), 0);
  EXPECT_EQ(rec->Terminals(), 1);
}

TEST_F(StreamManagerTest, AcknowledgementsMoveTheWindowAndBogusOnesLeaveNoTrace) {
  auto rec = std::make_shared<RecordingSender>();
  ASSERT_TRUE(sm_->ClientConnected("s1", rec, 8192, 0).ok());
  Write(50000);
  EXPECT_EQ(sm_->GetState().sentNotAcked, 8192);

  // Beyond what was sent: ignored, and not remembered either, so the genuine
  // acknowledgement after it (with a smaller seq) still applies.
  Ack("s1", 1000000, 8192);
  Ack("other", 4096, 8192);  // another stream's
  EXPECT_EQ(sm_->GetState().headPos, 0);
  Ack("s1", 4096, 8192);
  EXPECT_EQ(sm_->GetState().headPos, 4096);
  EXPECT_EQ(sm_->GetState().sentNotAcked, 8192);
  EXPECT_EQ(rec->End(), 12288);

  Ack("s1", 4096, 8192);  // a duplicate: nothing
  Ack("s1", 4096, 16384);  // the same seq with more room: a window update
  EXPECT_EQ(sm_->GetState().sentNotAcked, 16384);
  EXPECT_EQ(sm_->GetState().windowSize, 16384);
  EXPECT_EQ(rec->End(), 20480);

  Ack("s1", 20480, 0);  // no room: neither sending nor storing
  EXPECT_FALSE(sm_->WantsRead());
  EXPECT_EQ(sm_->GetState().size, 0);
  EXPECT_EQ(rec->End(), 20480);
  Ack("s1", 20480, 8192, /*fin=*/false, /*cancel=*/true);  // cancel is not looked at: resumes
  EXPECT_EQ(sm_->GetState().sentNotAcked, 8192);
  EXPECT_EQ(rec->End(), 28672);
  EXPECT_TRUE(sm_->GetState().connected);
  ExpectContiguous(rec->Packets(), 0);
}

TEST_F(StreamManagerTest, TheEndWaitsForEveryAckIsResentAfterAReconnectAndAnEarlyFinIsNoEnd) {
  auto rec = std::make_shared<RecordingSender>();
  ASSERT_TRUE(sm_->ClientConnected("s1", rec, 65536, 0).ok());
  Write(10000);
  EndOutput();
  EXPECT_EQ(sm_->GetState().eofPos, 10000);
  EXPECT_EQ(sm_->GetState().sentNotAcked, 10000);
  EXPECT_EQ(rec->Terminals(), 0);  // bytes unacknowledged: no end yet

  // A fin before this connection was sent the end: taken as a plain
  // acknowledgement, so the end follows and the stream lives on.
  Ack("s1", 10000, 65536, /*fin=*/true);
  ASSERT_EQ(rec->Terminals(), 1);
  EXPECT_EQ(sm_->GetStreamDoneInfo().first, false);
  EXPECT_TRUE(rec->Packets().back().Eof);
  EXPECT_EQ(rec->Packets().back().Seq, 10000);

  sm_->ClientDisconnected();  // the end was sent but not acknowledged
  auto rec2 = std::make_shared<RecordingSender>();
  ASSERT_EQ(sm_->ClientConnected("s2", rec2, 65536, 10000).value_or(-1), 10000);
  Settle();
  ASSERT_EQ(rec2->Terminals(), 1);
  EXPECT_EQ(rec2->Packets().back().Seq, 10000);
  Ack("s2", 10000, 65536, /*fin=*/true);
  EXPECT_EQ(sm_->GetStreamDoneInfo(), std::make_pair(true, std::string()));
  EXPECT_EQ(sm_->ClientConnected("s3", rec2, 65536, 10000).error().message(), "stream is closed");
}

// The source yields 100 bytes and then fails: a socket whose peer closed
// with bytes of ours unread reports "connection reset by peer" once its own
// bytes are read.
TEST(StreamManagerErrors, AReadErrorEndsTheStreamWithItsTextAndCallsAreChecked) {
  auto sm = MakeStreamManagerWithSizes(65536, 2 * kMiB);
  auto rec = std::make_shared<RecordingSender>();
  EXPECT_EQ(sm->ClientConnected("s1", nullptr, 65536, 0).error().message(), "dataSender cannot be nil");
  EXPECT_EQ(sm->SetRwndSize(100).error().message(), "not connected");
  ASSERT_TRUE(sm->ClientConnected("s1", rec, 65536, 0).ok());
  EXPECT_EQ(sm->ClientConnected("s1", rec, 65536, 0).error().message(), "client already connected");
  EXPECT_EQ(sm->SetRwndSize(-1).error().message(), "rwndSize cannot be negative");
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
  auto src = std::make_shared<base::UniqueFd>(sv[0]);
  {
    base::UniqueFd peer(sv[1]);
    const std::string p = Pattern(0, 100);
    ASSERT_EQ(::write(peer.get(), p.data(), p.size()), 100);
    ASSERT_EQ(::write(src->get(), "x", 1), 1);  // left unread by the peer
  }
  ASSERT_TRUE(sm->AttachReader(src->get(), src).ok());
  EXPECT_EQ(sm->AttachReader(src->get(), src).error().message(), "reader already attached");
  sm->ReadReady();
  (void)sm->Pump();
  ASSERT_EQ(rec->End(), 100);
  EXPECT_EQ(rec->Terminals(), 0);  // the end waits for the acknowledgement
  kuvrpc::CommandStreamAckData ack{"s1", 100, 65536};
  sm->RecvAck(ack);
  ASSERT_TRUE(sm->WantsRead());  // the loop reads on once the socket says readable
  sm->ReadReady();
  (void)sm->Pump();
  ASSERT_EQ(rec->Terminals(), 1);
  EXPECT_EQ(rec->Packets().back().Error, "read /dev/ptmx: connection reset by peer");
  EXPECT_EQ(rec->Packets().back().Seq, 100);
  EXPECT_FALSE(sm->WantsRead());  // the source is not read again
  ack.Fin = true;
  sm->RecvAck(ack);
  EXPECT_EQ(sm->GetStreamDoneInfo(), std::make_pair(true, std::string("read /dev/ptmx: connection reset by peer")));
  EXPECT_FALSE(sm->Pump());
}

// Drives sm as the job loop does: waits for its terminal to be readable
// while it wants to read, reads or stores, and pumps, until done() holds.
::testing::AssertionResult DriveUntil(StreamManager& sm, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return ::testing::AssertionFailure() << "not done within 60 s";
    pollfd p{sm.WantsRead() ? sm.PtyFd() : -1, POLLIN, 0};
    (void)::poll(&p, 1, 100);
    if (p.revents != 0 || sm.WantsStore()) sm.ReadReady();
    (void)sm.Pump();
  }
  return ::testing::AssertionSuccess();
}

// A command's raw output through a real pseudo-terminal, with the reader
// re-attaching several times at the offset it holds: every 16-byte record
// must arrive once, at its own offset (a re-attach may only skip ahead when
// it says so), and the output ends with EOF (the EIO of a pseudo-terminal
// whose command is gone), not an error.
TEST(StreamManagerPty, RawOutputArrivesIntactAcrossReattaches) {
  constexpr int64_t kRecords = 262144;  // 4 MiB
  constexpr int64_t kEnd = kRecords * 16;
  auto sm = MakeStreamManagerWithSizes(65536, 2 * kMiB);
  auto cmd = MakeJobCmd("job", "sh", {"-c", fmt::format("stty raw -echo; seq -f %015.0f 0 16 {}", kEnd - 16)},
                        {}, {24, 80});
  ASSERT_TRUE(cmd.ok()) << cmd.error().message();
  int conn = 0;
  int64_t held = 0;      // the reader's offset: the end of what it holds
  int64_t received = 0;  // bytes taken, gaps excluded
  std::shared_ptr<RecordingSender> rec;
  auto connect = [&] {
    rec = std::make_shared<RecordingSender>();
    const std::string id = "s" + std::to_string(++conn);
    rec->SetAutoAck(sm, id, 65536);
    auto from = sm->ClientConnected(id, rec, 65536, held);
    ASSERT_TRUE(from.ok()) << from.error().message();
    ASSERT_GE(*from, held);  // never resent
    held = *from;
  };
  auto take = [&] {
    ASSERT_TRUE(rec->Ordered());
    for (const auto& p : rec->Packets()) {
      if (p.Data.empty()) continue;
      ASSERT_EQ(p.Seq, held);
      ASSERT_EQ(p.Data, Pattern(p.Seq, static_cast<int64_t>(p.Data.size()))) << "at offset " << p.Seq;
      held += static_cast<int64_t>(p.Data.size());
      received += static_cast<int64_t>(p.Data.size());
    }
  };
  connect();
  std::shared_ptr<Pty> pty = (*cmd)->GetCmd().Pty;
  (void)::fcntl(pty->Fd(), F_SETFL, ::fcntl(pty->Fd(), F_GETFL) | O_NONBLOCK);
  ASSERT_TRUE(sm->AttachReader(pty->Fd(), pty).ok());
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(DriveUntil(*sm, [&] { return rec->End() >= i * kMiB || rec->Terminals() > 0; }));
    sm->ClientDisconnected();
    take();
    // Detached, the command goes on writing into the ring.
    const int64_t total = sm->GetState().totalSize;
    ASSERT_TRUE(DriveUntil(*sm, [&] { return sm->GetState().totalSize >= total + kMiB || sm->GetState().eofPos >= 0; }));
    connect();
  }
  ASSERT_TRUE(DriveUntil(*sm, [&] { return rec->Terminals() == 1; }));
  const auto last = rec->Packets().back();
  take();
  EXPECT_TRUE(last.Eof);
  EXPECT_EQ(last.Error, "");
  EXPECT_EQ(last.Seq, kEnd);
  EXPECT_EQ(held, kEnd);
  EXPECT_GT(received, kEnd / 2);  // a gap, if any, is a small part
  ASSERT_TRUE((*cmd)->WaitForExit(std::chrono::seconds(30)));
  EXPECT_EQ((*cmd)->GetExitInfo()->ExitCode, 0);
}

}  // namespace
}  // namespace jobmanager
