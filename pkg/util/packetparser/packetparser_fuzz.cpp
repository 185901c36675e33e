// The connection server's standard input from the fuzzer: the first byte sets
// how the rest is cut into reads, so a line's pieces meet across reads of every
// size. Parse must give exactly the packets and raw lines that a plain split of
// the whole input at its line feeds gives, and a packet it gives must frame and
// parse back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/packetparser/packetparser.h"
#include "pkg/testutil/choppyreader.h"
#include "pkg/testutil/fuzzcheck.h"

namespace {

struct Split {
  std::vector<std::string> packets;
  std::vector<std::string> raw;
};

Split RunParse(std::string_view data, size_t period) {
  // Room for every line, so no send waits and one thread does it all.
  const size_t room = data.size() + 1;
  auto packetCh = rt::MakeChan<baseds::RpcInputChType>(room);
  auto rawCh = rt::MakeChan<std::string>(room);
  testutil::ChoppyReader reader(data, period);
  testutil::FuzzCheck(packetparser::Parse(reader, packetCh, rawCh).ok());
  testutil::FuzzCheck(packetCh->IsClosed() && rawCh->IsClosed());
  Split out;
  while (auto p = packetCh->Recv()) {
    testutil::FuzzCheck(p->IngressLinkId == baseds::NoLinkId);
    out.packets.push_back(std::move(p->MsgBytes));
  }
  while (auto l = rawCh->Recv()) out.raw.push_back(std::move(*l));
  return out;
}

// The same split, written as plainly as possible.
Split ReferenceSplit(std::string_view data) {
  Split out;
  for (size_t nl; (nl = data.find('\n')) != std::string_view::npos;) {
    std::string_view line = data.substr(0, nl + 1);
    data.remove_prefix(nl + 1);
    if (line.size() <= 1) continue;
    if (line.starts_with("##N{") && line.ends_with("}\n")) {
      out.packets.emplace_back(line.substr(3, line.size() - 4));
    } else {
      out.raw.emplace_back(line);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t period = data[0] % 64 + 1;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Split got = RunParse(in, period);
  const Split want = ReferenceSplit(in);
  testutil::FuzzCheck(got.packets == want.packets);
  testutil::FuzzCheck(got.raw == want.raw);

  for (const std::string& packet : got.packets) {
    base::StringWriter w;
    testutil::FuzzCheck(packetparser::WritePacket(w, packet).ok());
    const Split back = RunParse(w.str(), period);
    testutil::FuzzCheck(back.raw.empty() && back.packets.size() == 1 && back.packets[0] == packet);
  }
  // Whatever WritePacket accepts and writes, Parse gives back whole, unless the
  // packet itself holds a line feed.
  base::StringWriter w;
  if (packetparser::WritePacket(w, in).ok() && !w.str().empty() && in.find('\n') == std::string_view::npos) {
    const Split back = RunParse(w.str(), period);
    testutil::FuzzCheck(back.raw.empty() && back.packets.size() == 1 && back.packets[0] == in);
  }
  return 0;
}
