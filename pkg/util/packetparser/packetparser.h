// Packet framing: RPC messages carried as marked lines inside a byte stream
// that also carries other output (the connection server's standard streams).
//
// A packet is one JSON object text, "{" ... "}", written as
//     "\n" "##N" <packet> "\n"
// in a single write. Anything else on the stream forms raw lines. The leading
// newline ends any partial line of other output that came before, so the
// marker always starts a line; when that output already ended with a newline
// the result is an empty line, which Parse skips.
//
// WritePacket: a packet shorter than 2 bytes is not written (no error); one
// that does not start with "{" and end with "}" is refused with "invalid
// packet, must start with '{' and end with '}'" and nothing is written;
// otherwise the write's own error, if any, is returned.
//
// Parse splits the reader's bytes into lines (each up to and including its
// "\n") until the end of input:
//   - a line of one byte or less (a bare "\n") is skipped;
//   - a line that begins "##N{" and ends "}\n" is a packet: the bytes from its
//     "{" to its "}" go to packetCh as {bytes, link 0};
//   - every other line goes to rawCh whole, with its "\n" (a "\r\n" line is
//     therefore never a packet);
//   - a line longer than kMaxLineLength bytes (newline excluded) is dropped
//     whole and logged, like the socket reader's lines, so a peer that never
//     sends a newline cannot exhaust memory;
//   - bytes after the last "\n" are dropped at the end of input.
// Sends wait while a channel is full; a channel closed by its reader drops
// what would have gone to it, and parsing goes on. The end of input returns
// no error; any other read error is returned (the partial line is dropped).
// On every way out rawCh is closed first, then packetCh.
//
// Thread safety: each function runs on its caller's thread, the only user of
// its stream for that direction; the channels may be read by any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/base/io.h"
#include "pkg/base/result.h"
#include "pkg/baseds/baseds.h"
#include "pkg/rt/chan.h"
#include "pkg/util/utilfn/utilfn.h"

namespace packetparser {

inline constexpr std::string_view kPacketMarker = "##N";
// The longest line Parse keeps, newline excluded: the socket reader's limit.
inline constexpr size_t kMaxLineLength = utilfn::kMaxLineLength;

base::Result<> WritePacket(base::Writer& w, std::string_view packet);

base::Result<> Parse(base::Reader& r, const rt::ChanPtr<baseds::RpcInputChType>& packetCh,
                     const rt::ChanPtr<std::string>& rawCh);

// Parse for a caller that takes the lines itself: each packet (without its
// marker and newline) goes to Packet, each raw line (with its newline) to
// Raw, and ReadDone runs after the lines of each read have been handed over
// (so a caller may gather them). Either handler may be empty (its lines are
// dropped). Returns as Parse does; closes nothing.
struct LineHandlers {
  std::function<void(std::string packet)> Packet;
  std::function<void(std::string raw)> Raw;
  std::function<void()> ReadDone;
};
base::Result<> ParseLines(base::Reader& r, const LineHandlers& handlers);

}  // namespace packetparser
