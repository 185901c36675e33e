/*
 * Decodes and encodes UTF-8 by hand and leaves case mapping and character categories to utf8proc.
 * DecodeRune alone judges whether bytes are well formed. ValidUtf8 and ToLowerUtf8 take ASCII
 * bytes themselves and pass the rest to it, moving on by the width it reports; that width is at
 * least 1 on non-empty input, so their loops end.
 */
#include "pkg/base/utf8.h"

#include <utf8proc.h>

namespace base {

namespace {

inline bool IsCont(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return DecodedRune{kRuneError, 0, false};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  const unsigned char c0 = p[0];
  // Width 1 even when more bytes were looked at: a cut-off E6 97 gives a bad rune for E6, and the
  // next call starts at 97, which is bad too.
  const DecodedRune bad{kRuneError, 1, false};
  if (c0 < 0x80) return DecodedRune{c0, 1, true};
  if (c0 < 0xC2) return bad;  // continuation byte or overlong two-byte lead
  if (c0 < 0xE0) {
    if (n < 2 || !IsCont(p[1])) return bad;
    // C3 A9 gives 0x03 << 6 | 0x29 = 0xE9.
    return DecodedRune{static_cast<char32_t>((c0 & 0x1F) << 6 | (p[1] & 0x3F)), 2, true};
  }
  if (c0 < 0xF0) {
    // Second-byte ranges exclude overlong forms (E0) and surrogates (ED).
    const unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (n < 3 || p[1] < lo || p[1] > hi || !IsCont(p[2])) return bad;
    return DecodedRune{
        static_cast<char32_t>((c0 & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3, true};
  }
  if (c0 < 0xF5) {
    const unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    // F0 8F BF BF would be an overlong U+FFFF, so F0 needs a second byte of at least 0x90. F4 90
    // 80 80 would be 0x110000, so F4 stops at 0x8F.
    const unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (n < 4 || p[1] < lo || p[1] > hi || !IsCont(p[2]) || !IsCont(p[3])) return bad;
    return DecodedRune{static_cast<char32_t>((c0 & 0x07) << 18 | (p[1] & 0x3F) << 12 |
                                             (p[2] & 0x3F) << 6 | (p[3] & 0x3F)),
                       4, true};
  }
  return bad;
}

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    if (!d.valid) return false;
    i += d.width;
  }
  return true;
}

void AppendRune(std::string* out, char32_t r) {
  // Must come before the length is chosen, so that a replaced value is written as the three bytes
  // EF BF BD.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string ToLowerUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    if (d.valid) {
      // The lower-case form can differ in length (U+023A takes two bytes, its lower case U+2C65
      // three), so the reserve above is a hint and not a bound.
      AppendRune(&out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.rune))));
    } else {
      out.push_back(s[i]);
    }
    i += d.width;
  }
  return out;
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r > 0x10FFFF) return false;
  const utf8proc_category_t cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  // Relies on the order of utf8proc's category enum: letters, marks, numbers, punctuation and
  // symbols are contiguous from LU to SO, with unassigned before them and separators and controls
  // after.
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace base
