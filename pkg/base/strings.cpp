/*
 * Trims, splits, joins, folds and parses byte strings. White space is recognised by decoding runes
 * at an edge: SpaceAt looks forwards for TrimSpace and Fields, SpaceBefore looks backwards for
 * TrimSpace, and both answer with a width, where 0 means stop or no space here. TrimSpace returns
 * a view into its argument, so the caller's bytes must outlive it; Split, Fields and Join return
 * copies.
 */
#include "pkg/base/strings.h"

#include "pkg/base/result.h"
#include "pkg/base/utf8.h"

namespace base {

namespace {

// Width of the white-space rune at the start of s, or 0.
size_t SpaceAt(std::string_view s) {
  // s must not be empty; the callers check that first.
  const unsigned char c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return IsSpace(c) ? 1 : 0;
  DecodedRune d = DecodeRune(s);
  return d.valid && IsSpace(d.rune) ? d.width : 0;
}

// Width of the white-space rune that ends s, or 0.
size_t SpaceBefore(std::string_view s) {
  const unsigned char c = static_cast<unsigned char>(s.back());
  if (c < 0x80) return IsSpace(c) ? 1 : 0;
  // Tries the last 2, 3, then 4 bytes until they form exactly one rune. For "x" followed by e2 80
  // a8, two bytes do not decode, three give U+2028 and the width is 3. Without the width check,
  // "x" before a stray a0 would pass as a valid rune at w = 2.
  for (size_t w = 2; w <= 4 && w <= s.size(); ++w) {
    DecodedRune d = DecodeRune(s.substr(s.size() - w));
    if (d.valid && d.width == w) return IsSpace(d.rune) ? w : 0;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    size_t w = SpaceAt(s);
    if (w == 0) break;
    s.remove_prefix(w);
  }
  while (!s.empty()) {
    size_t w = SpaceBefore(s);
    if (w == 0) break;
    s.remove_suffix(w);
  }
  return s;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  // An empty separator is found at every position without advancing start, so the loop below would
  // never end.
  if (sep.empty()) Panic("Split: empty separator");
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> parts;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t w = SpaceAt(s.substr(i));
    if (w > 0) {
      if (start != std::string_view::npos) parts.emplace_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += w;
    } else {
      if (start == std::string_view::npos) start = i;
      // One byte at a time is enough: inside a multi-byte rune the next byte is a continuation
      // byte, which does not decode as a rune and so is no space.
      ++i;
    }
  }
  if (start != std::string_view::npos) parts.emplace_back(s.substr(start));
  return parts;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerAscii(c);
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  }
  return true;
}

std::optional<int32_t> ParseInt32(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  constexpr int64_t kLimit = int64_t{INT32_MAX} + 1;  // the magnitude of INT32_MIN
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Checked after each digit, so v is at most 2147483648 before the next multiplication and
    // cannot overflow 64 bits, however long the input.
    if (v > kLimit) return std::nullopt;
  }
  if (negative) return static_cast<int32_t>(-v);
  // That magnitude is valid only with a minus sign, which the line above has already handled.
  if (v == kLimit) return std::nullopt;
  return static_cast<int32_t>(v);
}

}  // namespace base
