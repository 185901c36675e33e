// Quoting of texts for messages and logs: the "%q" form used throughout the
// system's error and log texts.
//
// Quote(s) is s between double quotes with backslash escapes:
//   - \a \b \f \n \r \t \v \\ \" for those characters;
//   - other ASCII control bytes and 0x7f as \xNN (two lower-case hex digits);
//   - each byte that is not part of well-formed UTF-8 as \xNN: raw invalid
//     bytes never reach the output, so the result is always valid UTF-8;
//   - valid but non-printable runes (see IsPrint in utf8.h) as \uXXXX, or
//     \UXXXXXXXX above U+FFFF, lower-case hex;
//   - everything else (printable Unicode, the ASCII space) unchanged.
//
// QuoteASCII(s) is the same, except that every character at or above U+0080,
// printable or not, is written as \uXXXX or \UXXXXXXXX: the result is
// printable ASCII.
//
// With fmt: fmt::format("invalid name: {}", base::Q(name)).
//
// For texts from a peer that are printed to a terminal, the characters a
// terminal would act on are its controls: C0 controls, DEL, C1 controls
// (U+0080 to U+009F), and a byte 0x80 to 0x9F that is no part of well-formed
// UTF-8, since a terminal may read it alone as a C1 control.
//   EscapeControls(s) writes each of them as Quote writes it, without the
//   quotes (ESC as \x1b, CR as \r, U+009B as \u009b, a lone 0x9b as \x9b),
//   and keeps everything else, other invalid bytes included: a text without
//   controls comes back unchanged. For table cells: tab and newline too.
//   EscapeControlsKeepLines(s) is the same, except that tab and newline are
//   kept: for messages, which may span lines.
//   ReplaceControls(s) puts "?" in place of each control, as a directory
//   listing shows a name on screen.
//
// Thread safety: pure functions.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace base {

std::string Quote(std::string_view s);
void AppendQuote(std::string* out, std::string_view s);
std::string QuoteASCII(std::string_view s);
void AppendQuoteASCII(std::string* out, std::string_view s);

std::string EscapeControls(std::string_view s);
std::string EscapeControlsKeepLines(std::string_view s);
std::string ReplaceControls(std::string_view s);

// A text to be formatted quoted; holds a view, so it must not outlive s.
struct Quoted {
  std::string_view s;
};
inline Quoted Q(std::string_view s) { return Quoted{s}; }

}  // namespace base

template <>
struct fmt::formatter<base::Quoted> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const base::Quoted& q, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(base::Quote(q.s), ctx);
  }
};
