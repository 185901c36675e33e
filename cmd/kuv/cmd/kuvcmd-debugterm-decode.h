// The terminal output decoder of `kuv debugterm --mode decode`: a stretch of
// terminal output (text, control bytes, escape sequences; possibly cut at
// either end, possibly invalid UTF-8) as readable lines, one token per line.
//
// Lines:
//   TXT "<text>"            a text run, cut after each run of CR/LF bytes;
//                           cursor-forward sequences fold into it as blanks,
//                           and the last part of a stretch with any shows
//                           " // <n>C" (their total)
//   CSI <final> [<params>] [// <name or SGR description>]
//   DEC SET|RST <modes> [// <mode name>]
//   OSC <code> "<rest>"  or  OSC "<body>"
//   DCS|PM|APC "<whole sequence>",  ESC "<two bytes>",  ESC,  BEL,  CTL 0xNN
// Text lines use base::Quote; sequence bodies base::QuoteASCII. A piece shown
// unquoted (CSI parameters and final byte, DEC modes, the OSC code, SGR colour
// fields) is shown bare only when it is printable ASCII and quoted otherwise,
// so no output line ever carries a live control byte to the user's terminal.
//
// Cursor forwards fold only up to kMaxCursorForwardColumns per sequence and
// kMaxCursorForwardTotal blanks per input; beyond, a sequence is a CSI line.
//
// Thread safety: pure functions over read-only tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/io.h"
#include "pkg/base/result.h"

namespace cmd {

inline constexpr int64_t kMaxCursorForwardColumns = 10000;
inline constexpr int64_t kMaxCursorForwardTotal = 1 << 20;

// The decoded lines, each followed by "\n"; "" for empty data. Never fails.
std::string formatDebugTermDecode(std::string_view data);
// The same text written to out as the lines are made, a piece of about 64 KiB
// at a time, so memory stays near the size of data however many lines it
// gives. Stops at out's first failed write and returns its error.
base::Result<> writeDebugTermDecode(std::string_view data, base::Writer& out);

// The text run at start: [start, end), end == start when data[start] is not
// text. Text is TAB, LF, CR, 0x20-0x7E and complete well-formed UTF-8
// encodings of two to four bytes.
std::pair<size_t, size_t> consumeDebugTermText(std::string_view data, size_t start);

// text cut after each maximal run of CR and LF bytes; a non-empty rest after
// the last run is the last part. Views into text.
std::vector<std::string_view> splitOnCRLFRuns(std::string_view text);

// For one CSI sequence (ESC [ ... final): the column count and true when it
// is a cursor forward (final "C"; no parameter, or one decimal integer above
// 0 within the signed 32-bit range, with an optional sign and leading zeros).
std::pair<int64_t, bool> parseCursorForwardN(std::string_view seq);

// The line of one CSI sequence (from its ESC, possibly cut off).
std::string formatDebugTermCSILine(std::string_view seq);

// The line of one OSC sequence (from its ESC, possibly cut off).
std::string formatDebugTermOSCLine(std::string_view seq);

// The description of an SGR parameter text; "" when it has none.
std::string describeSGR(std::string_view params);

// The hex dump: 16 bytes a line, offset, two groups of eight, "|chars|".
std::string formatHexDump(std::string_view data);
// The same written to out a piece at a time, as writeDebugTermDecode.
base::Result<> writeHexDump(std::string_view data, base::Writer& out);

}  // namespace cmd
