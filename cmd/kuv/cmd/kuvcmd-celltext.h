// Text cells for the terminal: host-supplied texts made safe to print and
// measured in characters (tables of them: kuvcmd-file-table.h).
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cmd {

// s with each control character written as its quoted-form escape, without
// the quotes: C0 controls (TAB as \t, ESC as \x1b), DEL as \x7f, C1 controls
// (U+0080 to U+009F) as \u0080 ... \u009f, and a lone byte 0x80 to 0x9F that
// is no part of well-formed UTF-8 as \x80 ... \x9f, since a terminal may read
// it as a C1 control. Everything else is kept as it is, so a text without
// control characters comes back unchanged.
std::string escapeControlChars(std::string_view s);

// The number of characters of s: UTF-8 sequences count one each, as does
// every byte that is no part of one.
size_t charCount(std::string_view s);

// s when it has at most maxBytes bytes; otherwise its longest prefix of whole
// characters (as charCount counts them) of at most keepBytes bytes, then
// "..".
std::string shortenText(std::string_view s, size_t maxBytes, size_t keepBytes);

// s followed by blanks up to width characters (as charCount counts them);
// s unchanged, never cut, when it is as wide or wider.
std::string padRight(std::string_view s, size_t width);

}  // namespace cmd
