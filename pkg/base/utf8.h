// UTF-8 decoding and rune classes, with the rules of the system's text
// formats: a byte that does not start a well-formed sequence (overlong forms,
// surrogates and values above U+10FFFF included) decodes as an invalid rune
// one byte wide, so that decoding always advances and never reads past the
// input.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune = kRuneError;  // kRuneError when !valid
  size_t width = 0;            // bytes consumed: 1 to 4, 0 only for empty input
  bool valid = false;
};

// Decodes the first rune of s.
DecodedRune DecodeRune(std::string_view s);

// True when all of s is well-formed UTF-8.
bool ValidUtf8(std::string_view s);

// Appends the UTF-8 form of r (U+FFFD for surrogates and values past U+10FFFF).
void AppendRune(std::string* out, char32_t r);

// Printable: a letter, mark, number, punctuation or symbol, or the ASCII space.
// Other spaces (U+00A0, U+3000, ...), controls, format characters, private-use
// and unassigned code points are not.
bool IsPrint(char32_t r);

// s with each well-formed character lower-cased on its own (Unicode simple
// case mapping, so "ÃT" gives "Ã©t"); bytes that are not
// well-formed UTF-8 are kept as they are.
std::string ToLowerUtf8(std::string_view s);

// White space: '\t', '\n', '\v', '\f', '\r', ' ', U+0085, U+00A0 and the
// Unicode White_Space separators (U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000).
bool IsSpace(char32_t r);

}  // namespace base
