/*
 * Tests the framing in both directions, mostly through in-memory readers and writers and once
 * through a real pipe. ParseAll is the shared harness: it runs Parse on the calling thread while
 * two threads drain the channels, then returns what arrived together with the result. Small fake
 * readers and a writer supply what real streams rarely do on demand: a line of an exact huge
 * length, and errors at a chosen point.
 */
#include "pkg/util/packetparser/packetparser.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/log.h"

namespace packetparser {
namespace {

struct Parsed {
  std::vector<std::string> packets;
  std::vector<std::string> raw;
  // Both kinds in arrival order, packets as "P:" + bytes and raw lines as "R:" + line.
  std::vector<std::string> all;
  base::Result<> result;
};

// Runs Parse over r with consumers on both channels, the way the connection
// server reads its standard input.
Parsed ParseAll(base::Reader& r) {
  // The small capacity makes Parse wait whenever a consumer falls behind, so both consumers must
  // be running before Parse is called.
  auto packetCh = rt::MakeChan<baseds::RpcInputChType>(4);
  auto rawCh = rt::MakeChan<std::string>(4);
  Parsed out;
  // Guards out.all, which both threads append to. The other two vectors each have a single writer
  // and are read only after the joins.
  std::mutex mu;
  std::thread packets([&] {
    while (auto p = packetCh->Recv()) {
      EXPECT_EQ(p->IngressLinkId, baseds::NoLinkId);
      std::lock_guard<std::mutex> lock(mu);
      out.packets.push_back(p->MsgBytes);
      out.all.push_back("P:" + p->MsgBytes);
    }
  });
  std::thread raws([&] {
    while (auto l = rawCh->Recv()) {
      std::lock_guard<std::mutex> lock(mu);
      out.raw.push_back(*l);
      out.all.push_back("R:" + *l);
    }
  });
  out.result = Parse(r, packetCh, rawCh);
  // The consumer loops end when their channels are closed and empty. If Parse returned without
  // closing both, these joins would hang.
  packets.join();
  raws.join();
  EXPECT_TRUE(packetCh->IsClosed());
  EXPECT_TRUE(rawCh->IsClosed());
  return out;
}

Parsed ParseText(std::string text) {
  base::StringReader r(std::move(text));
  return ParseAll(r);
}

class FailingWriter : public base::Writer {
 public:
  base::Result<size_t> Write(std::string_view) override { return base::Error("disk on fire"); }
};

TEST(WritePacketTest, FramesObjectsAndRefusesOtherTexts) {
  struct Case {
    std::string_view packet;
    std::string_view want;
    std::string_view err;
  };
  // The first two rows are under two bytes: the call succeeds and writes nothing, unlike the
  // refused texts after them.
  const Case kCases[] = {
      {"", "", ""},
      {"{", "", ""},
      {"[]", "", "invalid packet, must start with '{' and end with '}'"},
      {"{\"a\":1]", "", "invalid packet, must start with '{' and end with '}'"},
      {"x{}", "", "invalid packet, must start with '{' and end with '}'"},
      {"{}", "\n##N{}\n", ""},
      {R"({"command":"x","data":{"n":1}})", "\n##N{\"command\":\"x\",\"data\":{\"n\":1}}\n", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.packet);
    base::StringWriter w;
    auto r = WritePacket(w, c.packet);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    }
    EXPECT_EQ(w.str(), c.want);
  }
  // One newline, three marker bytes, two braces and one newline make 7.
  EXPECT_EQ(std::string_view("\n##N{}\n").size(), 7u);
  // A large packet goes out in pieces, framed alike.
  const std::string large = "{\"d\":\"" + std::string(1 << 20, 'x') + "\"}";
  base::StringWriter w;
  ASSERT_TRUE(WritePacket(w, large));
  EXPECT_EQ(w.str(), "\n##N" + large + "\n");
}

TEST(WritePacketTest, PassesOnTheWritersError) {
  // Size 0 makes an 8-byte packet that goes out in one write; 1 MiB is over the copy limit and
  // takes the path with three writes. Both must report the error.
  for (size_t size : {size_t{0}, size_t{1} << 20}) {
    FailingWriter w;
    auto r = WritePacket(w, "{\"d\":\"" + std::string(size, 'x') + "\"}");
    ASSERT_FALSE(r) << size;
    EXPECT_EQ(r.error().message(), "disk on fire");
  }
}

TEST(ParseTest, SplitsPacketsFromOtherLinesInOrder) {
  const Parsed p = ParseText(
      "hello there\n"
      "##N{\"a\":1}\n"
      "\n"
      "##N{}\n"
      "##N[1,2]\n"
      "unterminated");
  // The bare newline and the unterminated tail appear in neither list, and "##N[1,2]" is raw
  // because no "{" follows its marker.
  ASSERT_TRUE(p.result) << p.result.error().message();
  EXPECT_EQ(p.packets, (std::vector<std::string>{"{\"a\":1}", "{}"}));
  EXPECT_EQ(p.raw, (std::vector<std::string>{"hello there\n", "##N[1,2]\n"}));
}

TEST(ParseTest, LinesThatOnlyLookLikePacketsAreRaw) {
  struct Case {
    std::string_view name;
    std::string text;
    std::vector<std::string> packets;
    std::vector<std::string> raw;
  };
  const Case kCases[] = {
      {"carriage return", "##N{\"a\":1}\r\n", {}, {"##N{\"a\":1}\r\n"}},
      {"object over two lines", "##N{\"a\":\n1}\n", {}, {"##N{\"a\":\n", "1}\n"}},
      {"marker not at the start", " ##N{}\n", {}, {" ##N{}\n"}},
      {"short marker", "##{}\n", {}, {"##{}\n"}},
      {"marker alone", "##N\n", {}, {"##N\n"}},
      {"two-byte line", "x\n", {}, {"x\n"}},
      {"bare newlines", "\n\n\n", {}, {}},
      // Output that did not end its line before a packet: the packet's own
      // leading newline ends that line, which comes out on its own.
      {"partial output before a packet", "progress 50%\n##N{\"b\":2}\n", {"{\"b\":2}"}, {"progress 50%\n"}},
      {"output right after a packet", "\n##N{}\nafter\n", {"{}"}, {"after\n"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Parsed p = ParseText(c.text);
    ASSERT_TRUE(p.result);
    EXPECT_EQ(p.packets, c.packets);
    EXPECT_EQ(p.raw, c.raw);
  }
}

// Produces `fill` bytes of 'x' and then tail, in reads of at most 1 MiB,
// without holding the long line in memory.
class LongLineReader : public base::Reader {
 public:
  LongLineReader(size_t fill, std::string tail) : fill_(fill), tail_(std::move(tail)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (fill_ > 0) {
      // The smallest of the caller's buffer, the bytes still owed and 1 MiB, so buf is not
      // overrun.
      const size_t k = std::min({n, fill_, size_t{1} << 20});
      std::memset(buf, 'x', k);
      fill_ -= k;
      return k;
    }
    if (pos_ == tail_.size()) return base::ErrEOF();
    const size_t k = std::min(n, tail_.size() - pos_);
    std::memcpy(buf, tail_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  size_t fill_;
  std::string tail_;
  size_t pos_ = 0;
};

TEST(ParseTest, LineOverTheLimitIsDroppedAndParsingGoesOn) {
  std::vector<std::string> logged;
  std::mutex mu;
  auto prev = base::SetLogSink([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    logged.emplace_back(line);
  });
  // One byte over the limit. The newline that starts the tail ends the long line, so the packet
  // after it is a line of its own.
  LongLineReader r(kMaxLineLength + 1, "\n##N{\"after\":1}\n");
  const Parsed p = ParseAll(r);
  // The sink refers to locals of this test, so it is taken out before the first ASSERT, which
  // could return early.
  base::SetLogSink(prev);
  ASSERT_TRUE(p.result);
  EXPECT_EQ(p.packets, (std::vector<std::string>{"{\"after\":1}"}));
  EXPECT_TRUE(p.raw.empty());
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("packetparser: dropped a line longer than 67108864 bytes"), std::string::npos);
}

TEST(ParseTest, LineAtTheLimitIsKept) {
  LongLineReader r(kMaxLineLength, "\n");
  const Parsed p = ParseAll(r);
  ASSERT_TRUE(p.result);
  ASSERT_EQ(p.raw.size(), 1u);
  // The limit doesn't count the newline, but the raw line that is delivered includes it.
  EXPECT_EQ(p.raw[0].size(), kMaxLineLength + 1);
}

class ErrorAfterReader : public base::Reader {
 public:
  explicit ErrorAfterReader(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (done_) return base::Error("connection reset by peer");
    done_ = true;
    // Hands over everything in one read, so the data must fit the caller's buffer; what doesn't
    // fit is lost, since the next call fails.
    std::memcpy(buf, data_.data(), std::min(n, data_.size()));
    return std::min(n, data_.size());
  }

 private:
  std::string data_;
  bool done_ = false;
};

TEST(ParseTest, ReadErrorEndsParsingWithThatErrorAndClosesBothChannels) {
  // The packet was complete before the error and must still arrive; "half a li" has no newline and
  // is dropped.
  ErrorAfterReader r("##N{\"a\":1}\nhalf a li");
  const Parsed p = ParseAll(r);
  ASSERT_FALSE(p.result);
  EXPECT_EQ(p.result.error().message(), "connection reset by peer");
  EXPECT_EQ(p.packets, (std::vector<std::string>{"{\"a\":1}"}));
  EXPECT_TRUE(p.raw.empty());
}

// A real pipe shared by packets and other output, with packets larger than
// the pipe's buffer and output that stops mid-line before a packet.
TEST(ParseTest, PacketsAndOtherOutputShareARealPipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // At 200 KiB this is above the 64 KiB copy limit, so WritePacket sends it in three pieces. It
  // also overfills the pipe, so the writer blocks until the reader catches up, which is why it
  // needs its own thread.
  const std::string big = "{\"data64\":\"" + std::string(200 * 1024, 'A') + "\"}";
  std::vector<std::string> wantAll;
  std::thread writer([&] {
    base::FdWriter w(fds[1]);
    for (int i = 0; i < 50; ++i) {
      const std::string small = "{\"seq\":" + std::to_string(i) + "}";
      (void)w.Write("line " + std::to_string(i) + "\n");
      (void)WritePacket(w, small);
      (void)w.Write("partial " + std::to_string(i));  // no newline: the next packet ends it
      (void)WritePacket(w, i % 10 == 0 ? big : small);
    }
    ::close(fds[1]);
  });
  for (int i = 0; i < 50; ++i) {
    const std::string small = "{\"seq\":" + std::to_string(i) + "}";
    wantAll.push_back("R:line " + std::to_string(i) + "\n");
    wantAll.push_back("P:" + small);
    // The newline here is the one that starts the next packet's frame. After the complete "line"
    // output, that same newline makes an empty line, which is skipped.
    wantAll.push_back("R:partial " + std::to_string(i) + "\n");
    wantAll.push_back("P:" + (i % 10 == 0 ? big : small));
  }
  base::FdReader r(fds[0]);
  Parsed p = ParseAll(r);
  // ParseAll returns only at end of input, which comes once the writer thread has closed its end,
  // so this join is short.
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(p.result);
  // Packets and raw lines travel on separate channels, so only the order
  // within each kind is defined.
  std::vector<std::string> wantPackets, wantRaw;
  // The first letter picks the list, and substr(2) cuts off the "P:" or "R:" tag.
  for (const std::string& s : wantAll) (s[0] == 'P' ? wantPackets : wantRaw).push_back(s.substr(2));
  EXPECT_EQ(p.packets, wantPackets);
  EXPECT_EQ(p.raw, wantRaw);
}

TEST(ParseTest, ChannelClosedByItsReaderDropsItsItemsAndParsingGoesOn) {
  // Nobody receives while Parse runs on this thread. Two packets for a channel with room for one
  // would block for good if a send to a closed channel waited. The raw channel has room for its
  // single line, which can still be received after Parse has closed it.
  auto packetCh = rt::MakeChan<baseds::RpcInputChType>(1);
  auto rawCh = rt::MakeChan<std::string>(8);
  packetCh->Close();
  base::StringReader r("##N{}\n##N{}\nafter\n");
  ASSERT_TRUE(Parse(r, packetCh, rawCh));
  auto line = rawCh->TryRecv();
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, "after\n");
}

}  // namespace
}  // namespace packetparser
