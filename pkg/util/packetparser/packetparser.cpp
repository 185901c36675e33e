#include "pkg/util/packetparser/packetparser.h"

#include <vector>

#include "pkg/base/log.h"

namespace packetparser {
namespace {

constexpr size_t kReadBufferSize = 64 * 1024;
// A line buffer grown past this is given back after its line, so one long
// line does not pin its memory for the life of the stream.
constexpr size_t kKeepLineCapacity = 1024 * 1024;

bool IsPacketLine(std::string_view line) {
  return line.size() >= 4 && line.substr(0, 4) == "##N{" && line.substr(line.size() - 2) == "}\n";
}

class LineSink {
 public:
  explicit LineSink(const LineHandlers& h) : h_(h) {}

  // line includes its "\n".
  void Deliver(std::string_view line) {
    if (line.size() <= 1) return;
    if (IsPacketLine(line)) {
      std::string_view packet = line.substr(kPacketMarker.size(), line.size() - kPacketMarker.size() - 1);
      if (h_.Packet) h_.Packet(std::string(packet));
      return;
    }
    if (h_.Raw) h_.Raw(std::string(line));
  }

 private:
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
  std::string pending;      // the start of a line whose "\n" has not come yet
  bool discarding = false;  // the current line is over the limit and is being skipped
  base::Result<> result;
  for (;;) {
    auto got = r.Read(buf.data(), buf.size());
    if (!got) {
      if (!got.error().Is(base::ErrEOF())) result = got.error();
      break;
    }
    std::string_view rest(buf.data(), *got);
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      if (nl == std::string_view::npos) {
        if (!discarding && pending.size() + rest.size() > kMaxLineLength) {
          discarding = true;
          pending = std::string();
        }
        if (!discarding) pending.append(rest);
        break;
      }
      if (discarding || pending.size() + nl > kMaxLineLength) {
        base::Logf("packetparser: dropped a line longer than {} bytes", kMaxLineLength);
      } else if (pending.empty()) {
        sink.Deliver(rest.substr(0, nl + 1));
      } else {
        pending.append(rest.data(), nl + 1);
        sink.Deliver(pending);
      }
      if (pending.capacity() > kKeepLineCapacity) {
        pending = std::string();
      } else {
        pending.clear();
      }
      discarding = false;
      rest.remove_prefix(nl + 1);
    }
    if (handlers.ReadDone) handlers.ReadDone();
  }
  return result;
}

}  // namespace packetparser
