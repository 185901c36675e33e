/*
 * Turns raw terminal output into a readable listing with lines for text, escape sequences and
 * control bytes, and also writes hex dumps. The decoder walks the input by offset, and each step
 * returns an offset beyond the one it was given. Text is held back so that neighbouring pieces
 * join, and it is flushed before another kind of line is added, which keeps the listing in input
 * order. Lines are gathered into larger writes, and the first write error stops the walk and
 * becomes the result. The formatting helpers expect a whole sequence, starting at its ESC.
 */
#include "cmd/kuv/cmd/kuvcmd-debugterm-decode.h"

#include <fmt/format.h>

#include <optional>

#include "pkg/base/io.h"
#include "pkg/base/quote.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace cmd {
namespace {

constexpr char kEsc = '\x1b';
constexpr char kBel = '\a';

struct CharName {
  char key;
  std::string_view name;
};
// Keyed by the final byte alone, so private variants of a sequence share the name of the plain
// one, except the '?' forms of h and l, which formatDebugTermCSILine handles first.
constexpr CharName kCSIFinalNames[] = {
    {'@', "insert character"},
    {'A', "cursor up"},
    {'B', "cursor down"},
    {'C', "cursor forward"},
    {'D', "cursor back"},
    {'E', "cursor next line"},
    {'F', "cursor prev line"},
    {'G', "cursor horizontal absolute"},
    {'H', "cursor position"},
    {'I', "cursor horizontal tab"},
    {'J', "erase display"},
    {'K', "erase line"},
    {'L', "insert line"},
    {'M', "delete line"},
    {'P', "delete character"},
    {'S', "scroll up"},
    {'T', "scroll down"},
    {'X', "erase character"},
    {'Z', "cursor backward tab"},
    {'a', "cursor horizontal relative"},
    {'b', "repeat character"},
    {'c', "device attributes"},
    {'d', "cursor vertical absolute"},
    {'e', "cursor vertical relative"},
    {'f', "horizontal vertical position"},
    {'g', "tab clear"},
    {'h', "set mode"},
    {'l', "reset mode"},
    {'m', "SGR"},
    {'n', "device status report"},
    {'r', "set scrolling region"},
    {'s', "save cursor"},
    {'u', "restore cursor"},
};

struct TextName {
  std::string_view key;
  std::string_view name;
};
// Keyed by the exact mode text, so "025" or "1;2004" find no row.
constexpr TextName kDECModeNames[] = {
    {"1", "application cursor keys"},
    {"3", "132 column mode"},
    {"6", "origin mode"},
    {"7", "auto wrap"},
    {"12", "blinking cursor"},
    {"25", "show cursor"},
    {"47", "alternate screen"},
    {"1000", "mouse X10 tracking"},
    {"1002", "mouse button events"},
    {"1003", "mouse all events"},
    {"1004", "focus events"},
    {"1006", "SGR mouse mode"},
    {"1049", "alt screen + save cursor"},
    {"2004", "bracketed paste"},
    {"2026", "synchronized output"},
};

struct CodeName {
  int32_t key;
  std::string_view name;
};
// The plain colour codes are left out on purpose: describeSGR works them out from ranges.
constexpr CodeName kSGRNames[] = {
    {0, "reset all"},
    {1, "bold"},
    {2, "dim"},
    {3, "italic"},
    {4, "underline"},
    {5, "blink"},
    {7, "reverse"},
    {8, "hidden"},
    {9, "strikethrough"},
    {21, "doubly underlined"},
    {22, "normal intensity"},
    {23, "not italic"},
    {24, "not underlined"},
    {25, "not blinking"},
    {27, "not reversed"},
    {28, "not hidden"},
    {29, "not strikethrough"},
    {39, "default fg"},
    {49, "default bg"},
};

// A linear scan that gives the first match. No match is a normal result: callers then leave off
// the explanatory note.
template <typename Table, typename Key>
std::optional<std::string_view> lookup(const Table& table, const Key& key) {
  for (const auto& row : table) {
    if (row.key == key) return row.name;
  }
  return std::nullopt;
}

// A piece of the input that a line shows bare: bare only when that cannot
// put a control byte (or a byte of one) on the user's terminal.
std::string asIsOrQuoted(std::string_view s) {
  for (char c : s) {
    // The cast matters where char is signed: a byte such as 0x9b would be negative, and the test
    // should see it as above 0x7E.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E) return base::Quote(s);
  }
  return std::string(s);
}

// Empty fields are kept and there is at least one field: "1;;3" gives "1", "" and "3", and an
// empty input gives one empty field. The views point into the caller's text.
std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> fields;
  for (;;) {
    const size_t semi = s.find(';');
    fields.push_back(s.substr(0, semi));
    if (semi == std::string_view::npos) return fields;
    s.remove_prefix(semi + 1);
  }
}

// Where an OSC (stopAtBel) or a DCS, PM or APC string that begins at p ends:
// after its terminator, or at the end of the data.
size_t stringSequenceEnd(std::string_view data, size_t p, bool stopAtBel) {
  // The search starts after the two introducer bytes. Without stopAtBel a BEL is ordinary content,
  // and an ESC not followed by a backslash does not end the string in either case.
  for (size_t i = p + 2; i < data.size(); ++i) {
    if (stopAtBel && data[i] == kBel) return i + 1;
    if (data[i] == kEsc && i + 1 < data.size() && data[i + 1] == '\\') return i + 2;
  }
  return data.size();
}

// Returns the offset just after the final byte (0x40 to 0x7E), or the end of the data if there is
// none. The scan must start at p + 2, because '[' is 0x5B and would itself pass as a final byte.
size_t csiSequenceEnd(std::string_view data, size_t p) {
  for (size_t i = p + 2; i < data.size(); ++i) {
    const auto b = static_cast<unsigned char>(data[i]);
    if (b >= 0x40 && b <= 0x7E) return i + 1;
  }
  return data.size();
}

// Output is handed on in pieces of about this size, so what is held is the
// input and one piece, whatever the number of lines.
constexpr size_t kOutputPieceBytes = 64 * 1024;

// Collects lines and writes them to out a piece at a time; after a failed
// write it takes no more.
class LineWriter {
 public:
  // Keeps a reference, so out must outlive the writer.
  explicit LineWriter(base::Writer& out) : out_(out) {}

  void Add(std::string_view line) {
    if (failed_) return;
    buf_.append(line);
    buf_.push_back('\n');
    if (buf_.size() >= kOutputPieceBytes) Drain();
  }

  // Must be called at the end: the last piece, usually shorter than the limit, is written only
  // here, and a failure of any earlier write is reported here too.
  base::Result<> Finish() {
    Drain();
    if (failed_) return *failed_;
    return base::Ok();
  }

  bool failed() const { return failed_.has_value(); }

 private:
  void Drain() {
    if (buf_.empty() || failed_) return;
    // Only the first error is kept, since Drain returns early once failed_ is set.
    if (auto r = out_.Write(buf_); !r) failed_ = r.error();
    buf_.clear();
  }

  base::Writer& out_;
  std::string buf_;
  std::optional<base::Error> failed_;
};

class Decoder {
 public:
  // The input is not copied, so it must stay valid until Run returns. A decoder serves one run, as
  // its counters and error state are not reset.
  Decoder(std::string_view data, base::Writer& out) : data_(data), lines_(out) {}

  base::Result<> Run() {
    size_t p = 0;
    while (p < data_.size() && !lines_.failed()) p = Step(p);
    // Text at the very end of the input has nothing after it to trigger a flush. After a failed
    // write this is harmless, since Add then ignores its lines.
    Flush();
    return lines_.Finish();
  }

 private:
  // Handles whatever begins at p and returns where the next item begins. The result must be
  // greater than p, or Run would loop forever.
  size_t Step(size_t p) {
    const char b = data_[p];
    if (b == kEsc) return Escape(p);
    if (b == kBel) {
      Flush();
      lines_.Add("BEL");
      return p + 1;
    }
    const auto [start, end] = consumeDebugTermText(data_, p);
    if (end > start) {
      // Held, not listed yet, so that text on both sides of a cursor forward becomes one line:
      // "ab", ESC [3C and "cd" are listed as "ab   cd" with the note 3C.
      pending_.append(data_.substr(start, end - start));
      return end;
    }
    // Reached for control bytes without a case of their own, for DEL and for bytes that are not
    // valid UTF-8; each gets its own line, such as CTL 0x00.
    Flush();
    lines_.Add(fmt::format("CTL 0x{:02x}", static_cast<unsigned char>(b)));
    return p + 1;
  }

  size_t Escape(size_t p) {
    // An ESC as the last byte has no successor, so it must be handled before data_[p + 1] is read.
    if (p + 1 == data_.size()) {
      Flush();
      lines_.Add("ESC");
      return p + 1;
    }
    const char n = data_[p + 1];
    if (n == '[') {
      const size_t end = csiSequenceEnd(data_, p);
      const std::string_view seq = data_.substr(p, end - p);
      // Folding is tried before flushing, as a flush would split the text that the blanks are
      // meant to join. A sequence that is not folded is listed like other CSI sequences.
      if (!FoldCursorForward(seq)) {
        Flush();
        lines_.Add(formatDebugTermCSILine(seq));
      }
      return end;
    }
    if (n == ']') {
      Flush();
      const size_t end = stringSequenceEnd(data_, p, true);
      lines_.Add(formatDebugTermOSCLine(data_.substr(p, end - p)));
      return end;
    }
    if (n == 'P' || n == '^' || n == '_') {
      Flush();
      const size_t end = stringSequenceEnd(data_, p, false);
      const std::string_view kind = n == 'P' ? "DCS " : n == '^' ? "PM " : "APC ";
      // The whole string is quoted, introducer and terminator included, whereas an OSC line shows
      // only the body.
      lines_.Add(std::string(kind) + base::QuoteASCII(data_.substr(p, end - p)));
      return end;
    }
    Flush();
    lines_.Add("ESC " + base::QuoteASCII(data_.substr(p, 2)));
    return p + 2;
  }

  // Folds a cursor forward into the pending text as blanks, within the
  // bounds that keep a hostile count from exhausting memory.
  bool FoldCursorForward(std::string_view seq) {
    // A refused count changes no state and the sequence gets its own CSI line. folded_ is never
    // reset, so the total limit holds across flushes, not just for one line.
    const auto [n, ok] = parseCursorForwardN(seq);
    if (!ok || n > kMaxCursorForwardColumns || folded_ + n > kMaxCursorForwardTotal) return false;
    folded_ += n;
    pending_.append(static_cast<size_t>(n), ' ');
    forwardCount_ += n;
    return true;
  }

  // Lists the pending text, one TXT line per part. The note on the last line sums the forwards
  // folded since the last flush: 2C and 3C give 5C.
  void Flush() {
    if (pending_.empty() && forwardCount_ == 0) return;
    const std::vector<std::string_view> parts = splitOnCRLFRuns(pending_);
    for (size_t i = 0; i < parts.size(); ++i) {
      std::string line = "TXT " + base::Quote(parts[i]);
      if (i + 1 == parts.size() && forwardCount_ > 0) line += fmt::format(" // {}C", forwardCount_);
      lines_.Add(std::move(line));
    }
    // Cleared only after the loop, because the parts are views into pending_.
    pending_.clear();
    forwardCount_ = 0;
  }

  std::string_view data_;
  std::string pending_;
  int64_t forwardCount_ = 0;  // since the last flush
  int64_t folded_ = 0;        // over the whole input
  LineWriter lines_;
};

}  // namespace

base::Result<> writeDebugTermDecode(std::string_view data, base::Writer& out) {
  if (data.empty()) return base::Ok();
  return Decoder(data, out).Run();
}

// Gives the same listing as writeDebugTermDecode but holds all of it in memory at once.
std::string formatDebugTermDecode(std::string_view data) {
  base::StringWriter out;
  (void)writeDebugTermDecode(data, out);
  return out.take();
}

// Returns the half-open range of text from start; an empty range means the byte at start is not
// text. Tab, CR and LF count as text, and splitOnCRLFRuns later breaks lines at the last two.
std::pair<size_t, size_t> consumeDebugTermText(std::string_view data, size_t start) {
  size_t i = start;
  while (i < data.size()) {
    const auto b = static_cast<unsigned char>(data[i]);
    if (b == '\t' || b == '\n' || b == '\r' || (b >= 0x20 && b <= 0x7E)) {
      ++i;
      continue;
    }
    if (b < 0x80) break;
    const base::DecodedRune d = base::DecodeRune(data.substr(i));
    // An invalid or cut-off rune ends the range here, and Step then lists its first byte as a
    // control byte and resumes at the next one.
    if (!d.valid || d.width < 2) break;
    i += d.width;
  }
  return {start, i};
}

// Each line-break run stays at the end of the part before it, so the parts joined together give
// the text again: "a\r\n\r\nb" becomes "a\r\n\r\n" and "b". Empty text gives no parts.
std::vector<std::string_view> splitOnCRLFRuns(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t partStart = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\r' && text[i] != '\n') {
      ++i;
      continue;
    }
    while (i < text.size() && (text[i] == '\r' || text[i] == '\n')) ++i;
    parts.push_back(text.substr(partStart, i - partStart));
    partStart = i;
  }
  if (partStart < text.size()) parts.push_back(text.substr(partStart));
  return parts;
}

// Takes the whole sequence: ESC [C means 1, ESC [12C means 12, and a zero count is rejected. The
// size test also keeps size() - 3 from wrapping around.
std::pair<int64_t, bool> parseCursorForwardN(std::string_view seq) {
  if (seq.size() < 3 || seq.back() != 'C') return {0, false};
  const std::string_view params = seq.substr(2, seq.size() - 3);
  if (params.empty()) return {1, true};
  const std::optional<int32_t> n = base::ParseInt32(params);
  if (!n || *n <= 0) return {0, false};
  return {*n, true};
}

std::string formatDebugTermCSILine(std::string_view seq) {
  // Shorter than three bytes means the data ended right after ESC [, so there is no final byte to
  // read.
  if (seq.size() < 3) return "CSI " + base::QuoteASCII(seq);
  const char final = seq.back();
  const std::string_view params = seq.substr(2, seq.size() - 3);
  // ESC [?25h becomes "DEC SET 25 // show cursor". A mode missing from the table is still listed,
  // without a note.
  if (!params.empty() && params[0] == '?' && (final == 'h' || final == 'l')) {
    const std::string_view mode = params.substr(1);
    std::string line = (final == 'h' ? "DEC SET " : "DEC RST ") + asIsOrQuoted(mode);
    if (auto name = lookup(kDECModeNames, mode)) line += fmt::format(" // {}", *name);
    return line;
  }
  // The final byte comes first, then the parameters: ESC [2J becomes "CSI J 2 // erase display".
  std::string line = "CSI " + asIsOrQuoted(seq.substr(seq.size() - 1));
  if (!params.empty()) line += " " + asIsOrQuoted(params);
  if (final == 'm') {
    const std::string desc = describeSGR(params);
    if (!desc.empty()) line += " // " + desc;
  } else if (auto name = lookup(kCSIFinalNames, final)) {
    line += fmt::format(" // {}", *name);
  }
  return line;
}

std::string formatDebugTermOSCLine(std::string_view seq) {
  if (seq.size() < 3) return "OSC " + base::QuoteASCII(seq);
  std::string_view body = seq.substr(2);
  // Either terminator is dropped, BEL or ESC backslash; a string cut off by the end of the data
  // may have neither.
  if (!body.empty() && body.back() == kBel) body.remove_suffix(1);
  if (body.size() >= 2 && body.substr(body.size() - 2) == "\x1b\\") body.remove_suffix(2);
  const size_t semi = body.find(';');
  if (semi == std::string_view::npos) return "OSC " + base::QuoteASCII(body);
  // Only the first semicolon separates code from payload, so the body "8;;x" gives code 8 and
  // payload ";x".
  return "OSC " + asIsOrQuoted(body.substr(0, semi)) + " " + base::QuoteASCII(body.substr(semi + 1));
}

// Returns an empty string when it has no description, and the caller then adds no note. No
// parameters at all count as a reset.
std::string describeSGR(std::string_view params) {
  if (params.empty()) return "reset all";
  const std::vector<std::string_view> f = splitFields(params);
  // Handles direct colours: "38;2;255;0;0" gives "fg rgb(255,0,0)". Fields after the fifth are
  // accepted but not described.
  if (f.size() >= 5 && (f[0] == "38" || f[0] == "48") && f[1] == "2") {
    return fmt::format("{} rgb({},{},{})", f[0] == "38" ? "fg" : "bg", asIsOrQuoted(f[2]), asIsOrQuoted(f[3]),
                       asIsOrQuoted(f[4]));
  }
  if (f.size() == 3 && (f[0] == "38" || f[0] == "48") && f[1] == "5") {
    return fmt::format("{} color256({})", f[0] == "38" ? "fg" : "bg", asIsOrQuoted(f[2]));
  }
  // Other combinations, such as "1;31", are left undescribed.
  if (f.size() != 1) return "";
  const std::optional<int32_t> n = base::ParseInt32(f[0]);
  if (!n) return "";
  if (auto name = lookup(kSGRNames, *n)) return std::string(*name);
  struct Range {
    int32_t lo;
    std::string_view what;
  };
  constexpr Range kColourRanges[] = {
      {30, "fg ansi color"}, {40, "bg ansi color"}, {90, "fg bright color"}, {100, "bg bright color"}};
  for (const Range& r : kColourRanges) {
    // Each range spans eight codes: 31 gives "fg ansi color 1" and 97 gives "fg bright color 7".
    if (*n >= r.lo && *n <= r.lo + 7) return fmt::format("{} {}", r.what, *n - r.lo);
  }
  return "";
}

// Writes 16 bytes per row: the offset, the hex values in two groups of eight, then the printable
// characters with dots for the rest. Empty input writes nothing.
base::Result<> writeHexDump(std::string_view data, base::Writer& out) {
  std::string piece;
  for (size_t off = 0; off < data.size(); off += 16) {
    const std::string_view line = data.substr(off, 16);
    fmt::format_to(std::back_inserter(piece), "{:08x}  ", off);
    for (size_t j = 0; j < 16; ++j) {
      if (j < line.size()) {
        fmt::format_to(std::back_inserter(piece), "{:02x} ", static_cast<unsigned char>(line[j]));
      } else {
        // Three blanks take the place of two digits and a space, so the character column of a
        // short last row stays aligned.
        piece.append("   ");
      }
      if (j == 7 || j == 15) piece.push_back(' ');
    }
    piece.push_back('|');
    for (char c : line) {
      const auto b = static_cast<unsigned char>(c);
      piece.push_back(b >= 0x20 && b <= 0x7E ? c : '.');
    }
    piece.append("|\n");
    // The second condition writes out the last row, when the piece may still be below the limit.
    if (piece.size() >= kOutputPieceBytes || off + 16 >= data.size()) {
      if (auto r = out.Write(piece); !r) return r.error();
      piece.clear();
    }
  }
  return base::Ok();
}

std::string formatHexDump(std::string_view data) {
  base::StringWriter out;
  (void)writeHexDump(data, out);
  return out.take();
}

}  // namespace cmd
