#include "pkg/streamclient/reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <string>
#include <vector>

#include "pkg/streamclient/streamtest.h"

namespace streamclient {
namespace {

using streamtest::DataPk;
using streamtest::RecordingAckSender;

constexpr std::string_view kId = "0b5c3c1e-7a4e-4c62-9f1e-2d6a8b3f4c10";

std::string AckText(const kuvrpc::CommandStreamAckData& a) {
  std::string s = fmt::format("{}/{}", a.Seq, a.RWnd);
  if (a.Fin) s += " fin";
  if (a.Cancel) s += " cancel";
  if (!a.Error.empty()) s += " " + a.Error;
  if (a.Id != kId) s += " id=" + a.Id;
  return s;
}

std::vector<std::string> AckTexts(RecordingAckSender& sender) {
  std::vector<std::string> out;
  for (const auto& a : sender.Got()) out.push_back(AckText(a));
  return out;
}

struct ReaderFixture {
  explicit ReaderFixture(int64_t window) : acks(std::make_shared<RecordingAckSender>()) {
    reader = NewReader(std::string(kId), acks, window, 0);
  }
  // Reads until an error; the bytes and the error's text.
  std::pair<std::string, std::string> Drain(size_t chunk = 7) {
    std::string got;
    std::vector<char> buf(chunk);
    for (;;) {
      base::Result<size_t> n = reader->Read(buf.data(), buf.size());
      if (!n) return {got, n.error().message()};
      got.append(buf.data(), *n);
    }
  }
  std::shared_ptr<RecordingAckSender> acks;
  std::shared_ptr<Reader> reader;
};

TEST(ReaderTest, PutsPacketsBackInOrderWithOneAckPerAdvance) {
  ReaderFixture f(1000);
  f.reader->RecvData(DataPk(std::string(kId), 0, std::string(100, 'a')));
  f.reader->RecvData(DataPk(std::string(kId), 200, std::string(100, 'c')));
  EXPECT_THAT(AckTexts(*f.acks), ::testing::ElementsAre("100/900"));  // the early one is held back silently
  f.reader->RecvData(DataPk(std::string(kId), 100, std::string(100, 'b')));
  EXPECT_THAT(AckTexts(*f.acks), ::testing::ElementsAre("100/900", "300/700"));

  std::string got(1000, '\0');
  base::Result<size_t> n = f.reader->Read(got.data(), got.size());
  ASSERT_TRUE(n);
  got.resize(*n);
  EXPECT_EQ(got, std::string(100, 'a') + std::string(100, 'b') + std::string(100, 'c'));
  EXPECT_THAT(AckTexts(*f.acks), ::testing::ElementsAre("100/900", "300/700", "300/1000"));
}

TEST(ReaderTest, IgnoresDuplicatesAndKeepsTheFirstPacketAtAnOffset) {
  ReaderFixture f(1000);
  f.reader->RecvData(DataPk(std::string(kId), 0, "aa"));
  f.reader->RecvData(DataPk(std::string(kId), 0, "zz"));  // already taken
  f.reader->RecvData(DataPk(std::string(kId), 4, "cc"));
  f.reader->RecvData(DataPk(std::string(kId), 4, "yy"));  // a second one kept at 4
  f.reader->RecvData(DataPk(std::string(kId), 2, "bb"));
  f.reader->RecvData(DataPk("another-stream", 6, "xx"));
  EXPECT_THAT(AckTexts(*f.acks), ::testing::ElementsAre("2/998", "6/994"));
  std::string buf(100, '\0');
  buf.resize(*f.reader->Read(buf.data(), buf.size()));
  EXPECT_EQ(buf, "aabbcc");
  ASSERT_TRUE(f.reader->Close().error().Is(ErrClosedPipe()));
  f.reader->RecvData(DataPk(std::string(kId), 6, "late"));
  EXPECT_THAT(AckTexts(*f.acks), ::testing::ElementsAre("2/998", "6/994", "6/1000", "6/1000 cancel"));
}

TEST(ReaderTest, EndsAsTheWriterOrTheDataSays) {
  struct Case {
    std::string name;
    std::vector<kuvrpc::CommandStreamData> packets;
    std::string wantBytes;
    std::string wantErr;
    std::vector<std::string> wantAcks;  // including those sent by the reads
  };
  kuvrpc::CommandStreamData errPk{std::string(kId), 5, "", false, "disk on fire"};
  kuvrpc::CommandStreamData badPk{std::string(kId), 5, "!!!!", false, ""};
  const Case kCases[] = {
      {"empty end packet", {DataPk(std::string(kId), 0, "hello"), DataPk(std::string(kId), 5, "", true),
                            DataPk(std::string(kId), 5, "after the end")},
       "hello", "EOF", {"5/995", "5/995 fin", "5/1000"}},
      {"data with the end", {DataPk(std::string(kId), 0, "hello", true)}, "hello", "EOF", {"5/995 fin", "5/1000"}},
      // The bytes that came before a failure are read first, as before an end.
      {"error while bytes are held", {DataPk(std::string(kId), 0, "hello"), errPk},
       "hello", "stream error: disk on fire", {"5/995", "5/995 fin", "5/1000"}},
      {"data that does not decode", {DataPk(std::string(kId), 0, "hello"), badPk},
       "hello", "illegal base64 data at input byte 0",
       {"5/995", "5/995 cancel base64 decode error", "5/995", "5/1000"}},
      {"error with nothing held", {errPk}, "", "stream error: disk on fire", {"0/1000 fin"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ReaderFixture f(1000);
    for (const auto& pk : c.packets) f.reader->RecvData(pk);
    auto [bytes, err] = f.Drain();
    EXPECT_EQ(bytes, c.wantBytes);
    EXPECT_EQ(err, c.wantErr);
    EXPECT_EQ(AckTexts(*f.acks), c.wantAcks);
    // The end or the error stays.
    EXPECT_EQ(f.Drain().second, c.wantErr);
  }
}

TEST(ReaderTest, ReadAcksOnlyWhenTheBufferDrainsOrRoomGrewByAFifth) {
  constexpr int64_t kWindow = 262144;
  ReaderFixture f(kWindow);
  f.reader->RecvData(DataPk(std::string(kId), 0, std::string(kWindow, 'x')));
  struct Step {
    size_t read;
    std::string wantAck;  // "" for none
  };
  const Step kSteps[] = {
      {0, ""},                    // an empty destination sends nothing
      {52427, ""},                // room 52427: less than a fifth (52428) above the last ack's 0
      {1, "262144/52428"},
      {52427, ""},
      {1, "262144/104856"},
      {157288, "262144/262144"},  // the buffer drains
  };
  size_t sent = 1;
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.read);
    std::string buf(s.read, '\0');
    base::Result<size_t> n = f.reader->Read(buf.data(), buf.size());
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, s.read);
    if (!s.wantAck.empty()) {
      ++sent;
      ASSERT_EQ(f.acks->Got().size(), sent);
      EXPECT_EQ(AckText(f.acks->Got().back()), s.wantAck);
    }
    EXPECT_EQ(f.acks->Got().size(), sent);
  }
}

TEST(ReaderTest, CloseWakesAWaitingReadAndReportsTheSameErrorAgain) {
  ReaderFixture f(1000);
  auto waiting = std::async(std::launch::async, [&] { return f.Drain(); });
  EXPECT_EQ(f.reader->Close().error().message(), "io: read/write on closed pipe");
  ASSERT_EQ(waiting.wait_for(streamtest::kWait), std::future_status::ready);
  EXPECT_EQ(waiting.get().second, "io: read/write on closed pipe");
  EXPECT_TRUE(f.reader->Close().error().Is(ErrClosedPipe()));
  EXPECT_THAT(AckTexts(*f.acks), ::testing::ElementsAre("0/1000 cancel"));

  // After an error, Close returns that error and Read the closed-pipe one.
  ReaderFixture g(1000);
  g.reader->RecvData(kuvrpc::CommandStreamData{std::string(kId), 0, "", false, "gone"});
  EXPECT_EQ(g.reader->Close().error().message(), "stream error: gone");
  EXPECT_EQ(g.Drain().second, "io: read/write on closed pipe");
}

// The connection to the writer has gone: what came is read, then the
// failure; the writer is not told (nothing would reach it).
TEST(ReaderTest, FailEndsTheStreamAfterTheBytesHeldAndWakesAWaitingRead) {
  const base::Error gone("connection to the host closed");
  ReaderFixture f(1000);
  f.reader->RecvData(DataPk(std::string(kId), 0, "held bytes"));
  const size_t acks = f.acks->Got().size();
  f.reader->Fail(gone);
  EXPECT_EQ(f.acks->Got().size(), acks);
  EXPECT_EQ(f.Drain(), (std::pair<std::string, std::string>{"held bytes", "connection to the host closed"}));

  ReaderFixture g(1000);
  auto waiting = std::async(std::launch::async, [&] { return g.Drain(); });
  g.reader->Fail(gone);
  if (waiting.wait_for(streamtest::kWait) != std::future_status::ready) {
    (void)g.reader->Close();  // so the read ends and the test fails alone
    FAIL() << "the waiting read was not woken by the failure";
  }
  EXPECT_EQ(waiting.get().second, "connection to the host closed");
  EXPECT_TRUE(g.acks->Got().empty());

  // A stream that has ended, or failed, ends as it did.
  ReaderFixture h(1000);
  h.reader->RecvData(DataPk(std::string(kId), 0, "all", /*eof=*/true));
  h.reader->Fail(gone);
  EXPECT_EQ(h.Drain(), (std::pair<std::string, std::string>{"all", "EOF"}));
  ReaderFixture e(1000);
  e.reader->RecvData(kuvrpc::CommandStreamData{std::string(kId), 0, "", false, "disk gone"});
  e.reader->Fail(gone);
  EXPECT_EQ(e.Drain().second, "stream error: disk gone");
}

TEST(ReaderTest, KeepsEarlyPacketsOnlyWithinItsWindowAndUntilTheStreamPassesThem) {
  ReaderFixture f(10);
  f.reader->RecvData(DataPk(std::string(kId), 3, "x"));    // kept
  f.reader->RecvData(DataPk(std::string(kId), 8, "abc"));  // would end at 11, beyond the window: dropped
  f.reader->RecvData(DataPk(std::string(kId), 0, "abcde"));  // passes 3 without reaching it exactly
  f.reader->RecvData(DataPk(std::string(kId), 8, "zz"));   // ends at 10: kept
  f.reader->RecvData(DataPk(std::string(kId), 5, "fgh"));  // takes 8 as well
  EXPECT_THAT(AckTexts(*f.acks), ::testing::ElementsAre("5/5", "10/0"));
  std::string buf(3, '\0');
  ASSERT_EQ(*f.reader->Read(buf.data(), 3), 3u);
  EXPECT_EQ(buf, "abc");
  EXPECT_EQ(AckText(f.acks->Got().back()), "10/3");
  // The window now reaches to 13: a packet up to there is kept, one past it not.
  f.reader->RecvData(DataPk(std::string(kId), 12, "q"));
  f.reader->RecvData(DataPk(std::string(kId), 13, "r"));
  f.reader->RecvData(DataPk(std::string(kId), 10, "op"));
  f.reader->RecvData(DataPk(std::string(kId), 13, "", true));
  EXPECT_EQ(f.Drain(100), std::make_pair(std::string("defghzzopq"), std::string("EOF")));
}

// Overlapping early packets, each within the window, must not together hold
// more than it; a stream that keeps to the window loses none of its own.
TEST(ReaderTest, EarlyPacketsHoldAtMostTheWindowDecoded) {
  constexpr int64_t kWindow = 1000;
  ReaderFixture flood(kWindow);
  for (int64_t seq = 1; seq <= 200; ++seq) flood.reader->RecvData(DataPk(std::string(kId), seq, std::string(900, 'o')));
  EXPECT_LE(flood.reader->HeldEarlyBytes(), kWindow);
  flood.reader->RecvData(DataPk(std::string(kId), 0, "s"));
  EXPECT_EQ(flood.reader->HeldEarlyBytes(), 0);

  // In order of arrival 900..999, 800..899, ..., then 0..99 after 100 bytes
  // were read: the window is full ahead of the next offset every time.
  ReaderFixture f(kWindow);
  std::string want;
  for (int i = 0; i < 11; ++i) want += std::string(100, static_cast<char>('a' + i));
  for (int64_t seq = 900; seq >= 100; seq -= 100) f.reader->RecvData(DataPk(std::string(kId), seq, want.substr(seq, 100)));
  EXPECT_EQ(f.reader->HeldEarlyBytes(), 900);
  f.reader->RecvData(DataPk(std::string(kId), 0, want.substr(0, 100)));
  EXPECT_EQ(f.reader->HeldEarlyBytes(), 0);
  std::string got(100, '\0');
  ASSERT_EQ(*f.reader->Read(got.data(), got.size()), 100u);
  f.reader->RecvData(DataPk(std::string(kId), 1000, want.substr(1000, 100)));
  f.reader->RecvData(DataPk(std::string(kId), 1100, "", true));
  EXPECT_EQ(f.Drain(1000), std::make_pair(want.substr(100), std::string("EOF")));
}

}  // namespace
}  // namespace streamclient
