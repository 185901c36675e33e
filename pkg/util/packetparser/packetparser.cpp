/*
 * Frames packets onto a writer and separates them from other lines on a reader. ParseLines does
 * the reading: it feeds each block to a LineSplitter, whose finished lines go through LineSink to
 * the caller's handlers. Parse is a thin layer over it, with handlers that send to two channels,
 * and closes both once ParseLines returns, whether or not it failed.
 */
#include "pkg/util/packetparser/packetparser.h"

#include <vector>

#include "pkg/base/log.h"
#include "pkg/util/utilfn/linesplitter.h"

namespace packetparser {
namespace {

constexpr size_t kReadBufferSize = 64 * 1024;

// line: without its "\n".
bool IsPacketLine(std::string_view line) {
  // The fourth byte is "{" and the last must be "}", so the shortest match is "##N{}".
  return line.size() >= 4 && line.substr(0, 4) == "##N{" && line.back() == '}';
}

class LineSink {
 public:
  explicit LineSink(const LineHandlers& h) : h_(h) {}

  // line: without its "\n".
  void Deliver(std::string_view line) {
    if (line.empty()) return;
    if (IsPacketLine(line)) {
      if (h_.Packet) h_.Packet(std::string(line.substr(kPacketMarker.size())));
      return;
    }
    if (!h_.Raw) return;
    std::string raw;
    raw.reserve(line.size() + 1);
    raw.append(line);
    raw.push_back('\n');
    h_.Raw(std::move(raw));
  }

 private:
  // Held by reference, so the handlers must outlive the sink; in ParseLines they do.
  const LineHandlers& h_;
};

}  // namespace

namespace {
// Packets up to this size go out in one write (a copy); larger ones in three.
constexpr size_t kCopyPacketBytes = 64 * 1024;
}  // namespace

base::Result<> WritePacket(base::Writer& w, std::string_view packet) {
  if (packet.size() < 2) return {};
  if (packet.front() != '{' || packet.back() != '}')
    return base::Error("invalid packet, must start with '{' and end with '}'");
  std::string head = "\n";
  head.append(kPacketMarker);
  if (packet.size() > kCopyPacketBytes) {
    // A copy would double what a large packet holds while the reader is slow.
    for (std::string_view piece : {std::string_view(head), packet, std::string_view("\n")}) {
      // An error stops the sequence, so the stream may be left with the start of a packet and no
      // closing newline.
      if (auto r = w.Write(piece); !r) return r.error();
    }
    return {};
  }
  head.reserve(head.size() + packet.size() + 1);
  head.append(packet);
  head.push_back('\n');
  auto r = w.Write(head);
  if (!r) return r.error();
  return {};
}

base::Result<> Parse(base::Reader& r, const rt::ChanPtr<baseds::RpcInputChType>& packetCh,
                     const rt::ChanPtr<std::string>& rawCh) {
  LineHandlers h;
  h.Packet = [&packetCh](std::string packet) {
    (void)packetCh->Send(baseds::RpcInputChType{std::move(packet), baseds::NoLinkId});
  };
  h.Raw = [&rawCh](std::string raw) { (void)rawCh->Send(std::move(raw)); };
  base::Result<> result = ParseLines(r, h);
  rawCh->Close();
  packetCh->Close();
  return result;
}

base::Result<> ParseLines(base::Reader& r, const LineHandlers& handlers) {
  LineSink sink(handlers);
  std::vector<char> buf(kReadBufferSize);
  utilfn::LineSplitter lines;
  base::Result<> result;
  for (;;) {
    auto got = r.Read(buf.data(), buf.size());
    if (!got) {
      if (!got.error().Is(base::ErrEOF())) result = got.error();
      break;
    }
    // Dropped is a running count. Comparing it before and after the feed gives one log entry for
    // each line dropped in this read.
    const size_t dropped = lines.Dropped();
    lines.FeedViews(std::string_view(buf.data(), *got), [&sink](std::string_view line) { sink.Deliver(line); });
    for (size_t i = dropped; i < lines.Dropped(); ++i) {
      base::Logf("packetparser: dropped a line longer than {} bytes", kMaxLineLength);
    }
    // Runs after each successful read, even one that completed no line, but not after the read
    // that ends the loop.
    if (handlers.ReadDone) handlers.ReadDone();
  }
  return result;
}

}  // namespace packetparser
