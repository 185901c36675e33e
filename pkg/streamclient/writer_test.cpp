/*
 * Drives a stream writer against a sender that records its packets, and checks which packets
 * result from a given order of writes, acknowledgements and closes. Packets are flattened to short
 * texts, so an expectation lists offsets and sizes. A write that may have to wait for room runs on
 * a second thread while the test thread waits for a packet count, hands in acks and collects the
 * result within a time limit. Waiting for the packet count first fixes how far the write has come
 * before the next ack or close.
 */
#include "pkg/streamclient/writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/base64.h"
#include "pkg/streamclient/streamtest.h"

namespace streamclient {
namespace {

using streamtest::RecordingDataSender;

constexpr std::string_view kWriterId = "5d0c7f7e-2f0b-4a5e-8d43-9c1b2e6f7a88";

// A packet of 3 bytes at offset 0 reads "0+3", a normal end at offset 3 reads "3 eof". The size is
// that of the decoded payload. The id shows up only when it differs from kWriterId, so a packet
// with a wrong id fails the exact comparisons without a check of its own.
std::string PkText(const kuvrpc::CommandStreamData& pk) {
  std::string s = std::to_string(pk.Seq);
  if (!pk.Data64.empty()) s += "+" + std::to_string(base::Base64Decode(pk.Data64)->size());
  if (pk.Eof) s += " eof";
  if (!pk.Error.empty()) s += " error=" + pk.Error;
  if (pk.Id != kWriterId) s += " id=" + pk.Id;
  return s;
}

// Fin, Cancel and Error keep their defaults; a test that needs them sets them on the result.
kuvrpc::CommandStreamAckData Ack(int64_t seq, int64_t rwnd) {
  kuvrpc::CommandStreamAckData a;
  a.Id = std::string(kWriterId);
  a.Seq = seq;
  a.RWnd = rwnd;
  return a;
}

struct WriterFixture {
  explicit WriterFixture(int64_t window) : data(std::make_shared<RecordingDataSender>()) {
    writer = NewWriter(std::string(kWriterId), data, window);
  }
  std::vector<std::string> Packets() {
    std::vector<std::string> out;
    for (const auto& pk : data->Got()) out.push_back(PkText(pk));
    return out;
  }
  // std::launch::async is needed: a deferred write would not start until get(), and no packet
  // would ever be seen. The task uses the fixture through this, so the fixture must outlive it.
  // Futures declared after the fixture are destroyed first, and the destructor of such a future
  // waits for its task.
  std::future<base::Result<size_t>> WriteAsync(std::string bytes) {
    return std::async(std::launch::async, [this, bytes = std::move(bytes)] { return writer->Write(bytes); });
  }
  std::shared_ptr<RecordingDataSender> data;
  std::shared_ptr<Writer> writer;
};

// A write that never wakes gives "still waiting" here instead of blocking in get(). get() uses the
// future up, so call this once per future.
std::string ErrText(std::future<base::Result<size_t>>& f) {
  if (f.wait_for(streamtest::kWait) != std::future_status::ready) return "still waiting";
  base::Result<size_t> r = f.get();
  return r ? fmt::format("wrote {}", *r) : r.error().message();
}

TEST(WriterTest, WriteWithinTheWindowIsOnePacketAndReturnsAtOnce) {
  WriterFixture f(262144);
  // An empty write succeeds without sending a packet.
  EXPECT_EQ(*f.writer->Write(""), 0u);
  EXPECT_TRUE(f.data->Got().empty());
  const std::string bytes(32768, 'q');
  EXPECT_EQ(*f.writer->Write(bytes), 32768u);
  ASSERT_THAT(f.Packets(), ::testing::ElementsAre("0+32768"));
  EXPECT_EQ(f.data->Got()[0].Data64, base::Base64Encode(bytes));
}

TEST(WriterTest, LargeWindowIsFilledWithPacketsOfAtMostOneMiB) {
  // The window is 3 MiB and the data 2.5 MiB (2621440 bytes), so the write never waits and only
  // the packet limit splits it: 1048576 + 1048576 + 524288.
  WriterFixture f(3 << 20);
  std::string bytes(5 << 19, '\0');
  // Neighbouring bytes differ, so a payload shifted by one byte would not join to the same string.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  EXPECT_EQ(*f.writer->Write(bytes), bytes.size());
  EXPECT_THAT(f.Packets(), ::testing::ElementsAre("0+1048576", "1048576+1048576", "2097152+524288"));
  std::string joined;
  for (const auto& pk : f.data->Got()) joined += *base::Base64Decode(pk.Data64);
  EXPECT_EQ(joined, bytes);
}

TEST(WriterTest, TakesAcksThatAcknowledgeMoreOrGrantMoreRoomAtTheSameOffset) {
  // The first write uses up the whole window, so from here on the acks alone decide what fits.
  WriterFixture f(100);
  ASSERT_EQ(*f.writer->Write(std::string(100, 'a')), 100u);
  f.writer->RecvAck(Ack(0, 0));     // no news: the starting values
  f.writer->RecvAck(Ack(100, 0));   // all acknowledged, no room
  f.writer->RecvAck(Ack(100, 40));  // same offset, more room: taken
  f.writer->RecvAck(Ack(100, 30));  // same offset, less room: ignored
  f.writer->RecvAck(Ack(90, 100));  // older: ignored
  // Offset 100 plus 40 allows bytes up to 140. Had the 30 been taken, the next packet would hold
  // 30 bytes; had the older ack been taken, up to 190, all 41 would go at once.
  auto write = f.WriteAsync(std::string(41, 'b'));
  ASSERT_TRUE(f.data->WaitCount(2));  // 40 bytes fit; the last one waits
  f.writer->RecvAck(Ack(100, 41));    // one more byte of room wakes it
  EXPECT_EQ(ErrText(write), "wrote 41");
  EXPECT_THAT(f.Packets(), ::testing::ElementsAre("0+100", "100+40", "140+1"));
  // An ack that only grants room leaves the acknowledged offset alone, and the older one did not
  // lower it.
  EXPECT_EQ(f.writer->GetAckState().maxAckedSeq, 100);
}

TEST(WriterTest, WindowIsClampedToEightMiBAtStartAndInEveryAck) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t k8MiB = int64_t{8} << 20;
  WriterFixture f(kMax);
  // One byte more than the clamped window, so this write has to block.
  auto write = f.WriteAsync(std::string(static_cast<size_t>(k8MiB) + 1, 'w'));
  ASSERT_TRUE(f.data->WaitCount(8));  // 8 packets of 1 MiB; the last byte waits
  int64_t sent = 0;
  for (const auto& pk : f.data->Got()) sent += static_cast<int64_t>(base::Base64Decode(pk.Data64)->size());
  EXPECT_EQ(sent, k8MiB);
  // A zero wait only asks for the state: timeout means the write is still running.
  EXPECT_EQ(write.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Unclamped, 1 + kMax would overflow int64_t. Clamped, the limit is 1 + 8388608 = 8388609, one
  // past the 8388608 bytes sent.
  f.writer->RecvAck(Ack(1, kMax));  // one byte acknowledged: room for exactly one more
  EXPECT_EQ(ErrText(write), fmt::format("wrote {}", k8MiB + 1));
  auto more = f.WriteAsync(std::string(2, 'x'));
  ASSERT_TRUE(f.data->WaitCount(9));
  EXPECT_EQ(more.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // All 8388609 bytes sent so far are now acknowledged, so both waiting bytes fit.
  f.writer->RecvAck(Ack(k8MiB + 1, kMax));
  EXPECT_EQ(ErrText(more), "wrote 2");
}

TEST(WriterTest, WindowFromThePeerIsNeverTakenBelowZero) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  WriterFixture f(kMin);
  auto write = f.WriteAsync("hello");
  f.writer->RecvAck(Ack(0, kMin));  // ignored: no more room than before
  f.writer->RecvAck(Ack(3, kMin));  // acknowledges bytes never sent: taken, still no room
  // Same offset, more room than zero: taken. The limit is 3 + 5 = 8, so all five bytes go in one
  // packet, still starting at offset 0.
  f.writer->RecvAck(Ack(3, 5));
  EXPECT_EQ(ErrText(write), "wrote 5");
  EXPECT_THAT(f.Packets(), ::testing::ElementsAre("0+5"));
}

TEST(WriterTest, FirstCloseSendsTheOnlyFinalPacket) {
  struct Case {
    std::optional<base::Error> err;
    std::string want;
  };
  const Case kCases[] = {
      {std::nullopt, "3 eof"},
      {base::ErrEOF(), "3 eof"},
      {base::Error("EOF"), "3 error=EOF"},  // only the end-of-input value itself is a normal end
      {base::Error("cannot read file"), "3 error=cannot read file"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    WriterFixture f(100);
    // Three bytes go first so that the final packet has to carry offset 3.
    ASSERT_TRUE(f.writer->Write("abc"));
    EXPECT_TRUE(f.writer->CloseWithError(c.err));
    // Repeated closes report success but send nothing, and a later error does not replace the
    // first outcome.
    EXPECT_TRUE(f.writer->Close());
    EXPECT_TRUE(f.writer->CloseWithError(base::Error("later")));
    EXPECT_THAT(f.Packets(), ::testing::ElementsAre("0+3", c.want));
    EXPECT_EQ(f.writer->Write("more").error().message(), "io: read/write on closed pipe");
  }
}

TEST(WriterTest, CloseOrCancelReleasesAWaitingWrite) {
  {
    WriterFixture f(10);
    auto write = f.WriteAsync(std::string(15, 'x'));
    // Without this wait the close could come before the write, and the end would be at offset 0.
    ASSERT_TRUE(f.data->WaitCount(1));
    ASSERT_TRUE(f.writer->Close());
    EXPECT_EQ(ErrText(write), "io: read/write on closed pipe");
    // The bytes that had no room are not sent; the end is at the last byte sent.
    EXPECT_THAT(f.Packets(), ::testing::ElementsAre("0+10", "10 eof"));
  }
  {
    WriterFixture f(10);
    auto write = f.WriteAsync(std::string(15, 'x'));
    ASSERT_TRUE(f.data->WaitCount(1));
    // The cancel acknowledges nothing and grants nothing, so only the Cancel flag can release the
    // write.
    kuvrpc::CommandStreamAckData cancel = Ack(0, 0);
    cancel.Cancel = true;
    cancel.Error = "stream reader not found";
    EXPECT_FALSE(f.writer->CanceledContext().Done());
    f.writer->RecvAck(cancel);
    EXPECT_TRUE(f.writer->CanceledContext().Done());
    // The writer reports its own text here, not the Error carried by the ack.
    EXPECT_EQ(ErrText(write), "stream cancelled");
    EXPECT_EQ(f.writer->Write("y").error().message(), "stream cancelled");
    EXPECT_EQ(f.writer->GetCanceledChan()->TryRecv().status, rt::ChanStatus::kClosed);
    EXPECT_TRUE(f.writer->GetAckState().canceled);
    ASSERT_TRUE(f.writer->Close());  // still expected, and still sends the end
    EXPECT_THAT(f.Packets(), ::testing::ElementsAre("0+10", "10 eof"));
  }
}

TEST(WriterTest, AckStateAfterCloseCancelAndFin) {
  WriterFixture f(100);
  ASSERT_TRUE(f.writer->Write("abcd"));
  ASSERT_TRUE(f.writer->Close());
  // A cancel that arrives after the close is still recorded, yet a later write keeps failing with
  // the error of the close.
  kuvrpc::CommandStreamAckData cancel = Ack(4, 96);
  cancel.Cancel = true;
  f.writer->RecvAck(cancel);
  EXPECT_TRUE(f.writer->GetAckState().canceled);
  EXPECT_EQ(f.writer->GetCanceledChan()->TryRecv().status, rt::ChanStatus::kClosed);
  EXPECT_TRUE(f.writer->CanceledContext().Done());
  EXPECT_EQ(f.writer->Write("x").error().message(), "io: read/write on closed pipe");

  // A fin before the final packet is no end: it counts as the plain
  // acknowledgement it also is.
  WriterFixture g(4);
  ASSERT_TRUE(g.writer->Write("abcd"));
  kuvrpc::CommandStreamAckData fin = Ack(4, 4);
  fin.Fin = true;
  EXPECT_FALSE(g.writer->RecvAck(fin));
  Writer::AckState st = g.writer->GetAckState();
  EXPECT_FALSE(st.finAcked);
  EXPECT_EQ(st.maxAckedSeq, 4);
  // This needs room past the full window of 4, which shows that the early fin moved the limit to 4
  // + 4 = 8.
  auto write = g.WriteAsync("e");
  EXPECT_EQ(ErrText(write), "wrote 1");

  // After it, a fin is the end: it records its offset and moves no window.
  ASSERT_TRUE(g.writer->Close());
  fin = Ack(5, 9);
  fin.Fin = true;
  EXPECT_TRUE(g.writer->RecvAck(fin));
  st = g.writer->GetAckState();
  EXPECT_TRUE(st.finAcked);
  EXPECT_EQ(st.maxAckedSeq, 5);
  // After the fin even a higher offset is refused.
  EXPECT_FALSE(g.writer->RecvAck(Ack(6, 9)));
  EXPECT_THAT(g.Packets(), ::testing::ElementsAre("0+4", "4+1", "5 eof"));
}

}  // namespace
}  // namespace streamclient
