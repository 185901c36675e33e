// Text cells for the terminal, measured in characters (tables of them:
// kuvcmd-file-table.h; host-supplied texts are made safe to print with
// base::EscapeControls).
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cmd {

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
