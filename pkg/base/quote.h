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
