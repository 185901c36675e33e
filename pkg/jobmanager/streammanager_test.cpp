#include "pkg/jobmanager/streammanager.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "pkg/jobmanager/jobcmd.h"
#include "pkg/jobmanager/streamtest.h"
#include "pkg/streamclient/broker.h"

namespace jobmanager {
namespace {

using streamtest::Pattern;
using streamtest::RecordingSender;
using streamtest::WaitUntil;

constexpr int64_t kMiB = 1024 * 1024;

// The read end of a pipe, owned.
class PipeReader final : public base::Reader {
 public:
  explicit PipeReader(int fd) : fd_(fd) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return base::FdReader(fd_.get()).Read(buf, n); }

 private:
  base::UniqueFd fd_;
};

// A reader that yields some bytes and then fails.
class FailingReader final : public base::Reader {
 public:
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (done_) return base::Error("read /dev/ptmx: boom");
    done_ = true;
    std::string p = Pattern(0, 100);
    std::copy(p.begin(), p.end(), buf);
    return p.size();
  }

 private:
  bool done_ = false;
};

// A stream manager reading a pipe that the test writes the offset-tagged
// pattern into, from a thread of its own (the pipe blocks while the manager
// does not read).
class StreamManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sm_ = MakeStreamManagerWithSizes(65536, 2 * kMiB);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    writeFd_.reset(fds[1]);
    ASSERT_TRUE(sm_->AttachReader(std::make_shared<PipeReader>(fds[0])).ok());
  }
  void TearDown() override {
    // A disconnected manager never stops reading, so the writer finishes.
    sm_->ClientDisconnected();
    if (writer_.joinable()) writer_.join();
    writeFd_.reset();
    EXPECT_TRUE(WaitUntil([&] { return sm_->GetState().eofPos >= 0; }));
    sm_->Close();
  }

  // Writes the next n bytes of the pattern, in the background.
  void Write(int64_t n) {
    if (writer_.joinable()) writer_.join();
    const int64_t from = written_;
    written_ += n;
    writer_ = std::thread([this, from, n] {
      for (int64_t off = from; off < from + n; off += kMiB) {
        std::string chunk = Pattern(off, std::min(kMiB, from + n - off));
        ASSERT_TRUE(base::FdWriter(writeFd_.get()).Write(chunk).ok());
      }
    });
  }
  void EndOutput() {
    if (writer_.joinable()) writer_.join();
    writeFd_.reset();
  }
  // Nothing more can happen without the test: the sender has nothing it may
  // send and the read loop has stored everything or waits for room.
  bool Quiet(const std::function<bool(const StreamManager::State&)>& also) {
    return WaitUntil([&] {
      StreamManager::State s = sm_->GetState();
      return s.senderWaiting && (s.writerWaiting || s.totalSize == written_) && also(s);
    });
  }
  void Ack(const std::string& id, int64_t seq, int64_t rwnd, bool fin = false, bool cancel = false) {
    kuvrpc::CommandStreamAckData a;
    a.Id = id;
    a.Seq = seq;
    a.RWnd = rwnd;
    a.Fin = fin;
    a.Cancel = cancel;
    sm_->RecvAck(a);
  }
  // The packets' bytes are the pattern from `from` on, in order, and no
  // packet carries more than 4096 bytes.
  static void ExpectContiguous(const std::vector<RecordingSender::Packet>& pks, int64_t from) {
    int64_t at = from;
    for (const auto& p : pks) {
      if (p.data.empty()) continue;
      EXPECT_EQ(p.seq, at);
      EXPECT_LE(p.data.size(), 4096u);
      EXPECT_EQ(p.data, Pattern(p.seq, static_cast<int64_t>(p.data.size())));
      at += static_cast<int64_t>(p.data.size());
    }
  }

  std::shared_ptr<StreamManager> sm_;
  base::UniqueFd writeFd_;
  std::thread writer_;
  int64_t written_ = 0;
};

TEST_F(StreamManagerTest, AReaderAtZeroGetsPacketsInOrderUpToTheWindowThenEverythingAndTheEnd) {
  auto rec = std::make_shared<RecordingSender>();
  auto from = sm_->ClientConnected("s1", rec, 65536, 0);
  ASSERT_TRUE(from.ok());
  EXPECT_EQ(*from, 0);
  Write(200000);
  ASSERT_TRUE(Quiet([](const auto& s) { return s.sentNotAcked == 65536; }));
  EXPECT_EQ(rec->Bytes(), 65536);
  ExpectContiguous(rec->Packets(), 0);

  rec->SetAutoAck(sm_, "s1", 65536);
  Ack("s1", 65536, 65536);
  EndOutput();
  ASSERT_TRUE(WaitUntil([&] { return rec->Terminals() == 1; }));
  auto pks = rec->Packets();
  EXPECT_EQ(rec->Bytes(), 200000);
  ExpectContiguous(pks, 0);
  EXPECT_TRUE(pks.back().eof);
  EXPECT_EQ(pks.back().seq, 200000);

  Ack("s1", 200000, 65536, /*fin=*/true);
  EXPECT_EQ(sm_->GetStreamDoneInfo(), std::make_pair(true, std::string()));
  auto again = sm_->ClientConnected("s2", std::make_shared<RecordingSender>(), 65536, 200000);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "stream is closed");
}

TEST_F(StreamManagerTest, ASmallReceiveWindowLimitsBothSendingAndStoring) {
  Write(20000);
  ASSERT_TRUE(Quiet([](const auto& s) { return s.totalSize == 20000; }));
  auto rec = std::make_shared<RecordingSender>();
  ASSERT_EQ(sm_->ClientConnected("s1", rec, 10000, 0).value_or(-1), 0);
  ASSERT_TRUE(Quiet([](const auto& s) { return s.sentNotAcked == 10000; }));
  std::vector<size_t> sizes;
  for (const auto& p : rec->Packets()) sizes.push_back(p.data.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{4096, 4096, 1808}));
  EXPECT_EQ(sm_->GetState().windowSize, 10000);
  Write(1);
  ASSERT_TRUE(Quiet([](const auto& s) { return s.writerWaiting && s.totalSize == 20000; }));
}

TEST_F(StreamManagerTest, WithoutAReaderTheCommandStallsAt2MiBAndALaterReaderGetsOffsetZero) {
  Write(2 * kMiB + kMiB / 2);
  ASSERT_TRUE(Quiet([](const auto& s) { return s.writerWaiting; }));
  StreamManager::State s = sm_->GetState();
  EXPECT_EQ(s.size, 2097152);
  EXPECT_EQ(s.totalSize, 2097152);
  auto rec = std::make_shared<RecordingSender>();
  ASSERT_EQ(sm_->ClientConnected("s1", rec, 65536, 0).value_or(-1), 0);
  ASSERT_TRUE(Quiet([](const auto& st) { return st.sentNotAcked == 65536; }));
  ExpectContiguous(rec->Packets(), 0);
}

TEST_F(StreamManagerTest, AfterADisconnectTheNewest2MiBAreKeptAndReconnectsResumeWhereTheyCan) {
  auto rec = std::make_shared<RecordingSender>();
  rec->SetAutoAck(sm_, "s1", 65536);
  ASSERT_TRUE(sm_->ClientConnected("s1", rec, 65536, 0).ok());
  Write(100000);
  ASSERT_TRUE(WaitUntil([&] { return rec->End() == 100000; }));
  sm_->ClientDisconnected();
  Write(5 * kMiB);
  ASSERT_TRUE(Quiet([&](const auto& s) { return s.totalSize == written_; }));
  StreamManager::State s = sm_->GetState();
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
      ASSERT_TRUE(WaitUntil([&] { return r2->Bytes() > 0; }));
      EXPECT_EQ(r2->Packets().front().seq, c.want);
      ExpectContiguous(r2->Packets(), c.want);
    } else {
      EXPECT_EQ(sm_->GetState().size, 0);
    }
    sm_->ClientDisconnected();
  }
}

TEST_F(StreamManagerTest, AcknowledgementsMoveTheWindowAndBogusOnesLeaveNoTrace) {
  auto rec = std::make_shared<RecordingSender>();
  ASSERT_TRUE(sm_->ClientConnected("s1", rec, 8192, 0).ok());
  Write(50000);
  ASSERT_TRUE(Quiet([](const auto& s) { return s.sentNotAcked == 8192; }));

  // Beyond what was sent: ignored, and not remembered either, so the genuine
  // acknowledgement after it (with a smaller seq) still applies.
  Ack("s1", 1000000, 8192);
  Ack("other", 4096, 8192);  // another stream's
  EXPECT_EQ(sm_->GetState().headPos, 0);
  Ack("s1", 4096, 8192);
  ASSERT_TRUE(Quiet([](const auto& s) { return s.headPos == 4096 && s.sentNotAcked == 8192; }));
  EXPECT_EQ(rec->End(), 12288);

  Ack("s1", 4096, 8192);  // a duplicate: nothing
  Ack("s1", 4096, 16384);  // the same seq with more room: a window update
  ASSERT_TRUE(Quiet([](const auto& s) { return s.sentNotAcked == 16384 && s.windowSize == 16384; }));
  EXPECT_EQ(rec->End(), 20480);

  Ack("s1", 20480, 0);  // no room: neither sending nor storing
  ASSERT_TRUE(Quiet([](const auto& s) { return s.writerWaiting && s.size == 0; }));
  EXPECT_EQ(rec->End(), 20480);
  Ack("s1", 20480, 8192, /*fin=*/false, /*cancel=*/true);  // cancel is not looked at: resumes
  ASSERT_TRUE(Quiet([](const auto& s) { return s.sentNotAcked == 8192; }));
  EXPECT_EQ(rec->End(), 28672);
  EXPECT_TRUE(sm_->GetState().connected);
  ExpectContiguous(rec->Packets(), 0);
}

TEST_F(StreamManagerTest, TheEndWaitsForEveryAckIsResentAfterAReconnectAndAnEarlyFinIsNoEnd) {
  auto rec = std::make_shared<RecordingSender>();
  ASSERT_TRUE(sm_->ClientConnected("s1", rec, 65536, 0).ok());
  Write(10000);
  EndOutput();
  ASSERT_TRUE(Quiet([](const auto& s) { return s.eofPos == 10000 && s.sentNotAcked == 10000; }));
  EXPECT_EQ(rec->Terminals(), 0);  // bytes unacknowledged: no end yet

  // A fin before this connection was sent the end: taken as a plain
  // acknowledgement, so the end follows and the stream lives on.
  Ack("s1", 10000, 65536, /*fin=*/true);
  ASSERT_TRUE(WaitUntil([&] { return rec->Terminals() == 1; }));
  EXPECT_EQ(sm_->GetStreamDoneInfo().first, false);
  EXPECT_TRUE(rec->Packets().back().eof);
  EXPECT_EQ(rec->Packets().back().seq, 10000);

  sm_->ClientDisconnected();  // the end was sent but not acknowledged
  auto rec2 = std::make_shared<RecordingSender>();
  ASSERT_EQ(sm_->ClientConnected("s2", rec2, 65536, 10000).value_or(-1), 10000);
  ASSERT_TRUE(WaitUntil([&] { return rec2->Terminals() == 1; }));
  EXPECT_EQ(rec2->Packets().back().seq, 10000);
  Ack("s2", 10000, 65536, /*fin=*/true);
  EXPECT_EQ(sm_->GetStreamDoneInfo(), std::make_pair(true, std::string()));
  EXPECT_EQ(sm_->ClientConnected("s3", rec2, 65536, 10000).error().message(), "stream is closed");
}

// What a broker sends never matters here: the manager sends its own packets.
class NoRpc final : public streamclient::StreamRpcInterface {
 public:
  base::Result<> StreamDataAckCommand(const kuvrpc::CommandStreamAckData&, const kuvrpc::RpcOpts&) override {
    return base::Ok();
  }
  base::Result<> StreamDataCommand(const kuvrpc::CommandStreamData&, const kuvrpc::RpcOpts&) override {
    return base::Ok();
  }
};

// As the job manager attaches it: the acknowledgements come through a
// stream broker, which must keep delivering them after an early fin.
TEST_F(StreamManagerTest, AnEarlyFinThroughABrokerLeavesTheStreamFlowing) {
  std::shared_ptr<streamclient::Broker> broker = streamclient::NewBroker(std::make_shared<NoRpc>());
  auto rec = std::make_shared<RecordingSender>();
  ASSERT_TRUE(sm_->ClientConnected("s1", rec, 65536, 0).ok());
  const kuvrpc::StreamMeta meta{"s1", 65536, "feblock:x", "job:x"};
  ASSERT_TRUE(broker->AttachStreamWriter(meta, sm_).ok());
  Write(100000);
  ASSERT_TRUE(Quiet([](const auto& s) { return s.sentNotAcked == 65536; }));
  auto ack = [&](int64_t seq, bool fin) {
    kuvrpc::CommandStreamAckData a{"s1", seq, 65536};
    a.Fin = fin;
    broker->RecvAck(a);
  };
  ack(0, /*fin=*/true);
  ack(65536, false);
  EXPECT_TRUE(WaitUntil([&] { return rec->End() == 100000; })) << "stalled at " << rec->End();
  EndOutput();
  ack(100000, false);
  ASSERT_TRUE(WaitUntil([&] { return rec->Terminals() == 1; }));
  ack(100000, /*fin=*/true);
  ASSERT_TRUE(WaitUntil([&] { return sm_->GetStreamDoneInfo().first; }));
  // The fin that ends the stream ends the registration too.
  EXPECT_TRUE(WaitUntil([&] { return broker->AttachStreamWriter(meta, sm_).ok(); }));
  broker->Close();
}

TEST(StreamManagerErrors, AReadErrorEndsTheStreamWithItsTextAndCallsAreChecked) {
  auto sm = MakeStreamManagerWithSizes(65536, 2 * kMiB);
  auto rec = std::make_shared<RecordingSender>();
  EXPECT_EQ(sm->ClientConnected("s1", nullptr, 65536, 0).error().message(), "dataSender cannot be nil");
  EXPECT_EQ(sm->SetRwndSize(100).error().message(), "not connected");
  ASSERT_TRUE(sm->ClientConnected("s1", rec, 65536, 0).ok());
  EXPECT_EQ(sm->ClientConnected("s1", rec, 65536, 0).error().message(), "client already connected");
  EXPECT_EQ(sm->SetRwndSize(-1).error().message(), "rwndSize cannot be negative");
  ASSERT_TRUE(sm->AttachReader(std::make_shared<FailingReader>()).ok());
  EXPECT_EQ(sm->AttachReader(std::make_shared<FailingReader>()).error().message(), "reader already attached");
  ASSERT_TRUE(WaitUntil([&] { return rec->End() == 100; }));
  kuvrpc::CommandStreamAckData ack{"s1", 100, 65536};
  sm->RecvAck(ack);
  ASSERT_TRUE(WaitUntil([&] { return rec->Terminals() == 1; }));
  EXPECT_EQ(rec->Packets().back().error, "read /dev/ptmx: boom");
  EXPECT_EQ(rec->Packets().back().seq, 100);
  ack.Fin = true;
  sm->RecvAck(ack);
  EXPECT_EQ(sm->GetStreamDoneInfo(), std::make_pair(true, std::string("read /dev/ptmx: boom")));
  sm->Close();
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
  // Takes what the reader holds now; a packet still on its way to a reader
  // that let go is not part of it.
  auto take = [&] {
    ASSERT_TRUE(rec->Ordered());
    for (const auto& p : rec->Packets()) {
      if (p.data.empty()) continue;
      ASSERT_EQ(p.seq, held);
      ASSERT_EQ(p.data, Pattern(p.seq, static_cast<int64_t>(p.data.size()))) << "at offset " << p.seq;
      held += static_cast<int64_t>(p.data.size());
      received += static_cast<int64_t>(p.data.size());
    }
  };
  connect();
  ASSERT_TRUE(sm->AttachReader((*cmd)->GetCmd().Pty).ok());
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(WaitUntil([&] { return rec->End() >= i * kMiB || rec->Terminals() > 0; }));
    sm->ClientDisconnected();
    take();
    connect();
  }
  ASSERT_TRUE(WaitUntil([&] { return rec->Terminals() == 1; }));
  const auto last = rec->Packets().back();
  take();
  EXPECT_TRUE(last.eof);
  EXPECT_EQ(last.error, "");
  EXPECT_EQ(last.seq, kEnd);
  EXPECT_EQ(held, kEnd);
  EXPECT_GT(received, kEnd / 2);  // a gap, if any, is a small part
  ASSERT_TRUE((*cmd)->WaitForExit(std::chrono::seconds(30)));
  EXPECT_EQ((*cmd)->GetExitInfo()->ExitCode, 0);
  sm->Close();
}

}  // namespace
}  // namespace jobmanager
