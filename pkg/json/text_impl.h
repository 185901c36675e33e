// The byte classes and scanners the reader and the writer share, and the
// number-text conversions of numbertext.cpp. Private to the json library:
// nothing outside pkg/json includes it.
#pragma once

#include <cstdint>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json::internal {

// ---------------------------------------------------------------------------
// Byte classes.

struct Tables {
  bool ws[256] = {};
  bool read_plain[256] = {};   // string bytes that need no look: not '"', '\\', control, non-ASCII
  bool write_plain[256] = {};  // as read_plain, and not '<', '>', '&'
  char unescape[256] = {};     // the byte a one-letter escape ("\\n") stands for; 0: none
  constexpr Tables() {
    for (int c : {' ', '\t', '\n', '\r'}) ws[c] = true;
    const char escapes[] = "\"\\/bfnrt";
    const char bytes[] = "\"\\/\b\f\n\r\t";
    for (int i = 0; escapes[i] != 0; ++i) unescape[static_cast<unsigned char>(escapes[i])] = bytes[i];
    for (int c = 0x20; c < 0x80; ++c) read_plain[c] = write_plain[c] = true;
    for (int c : {'"', '\\'}) read_plain[c] = false;
    for (int c : {'"', '\\', '<', '>', '&'}) write_plain[c] = false;
  }
};
inline constexpr Tables kT;

inline bool IsWs(char c) { return kT.ws[static_cast<unsigned char>(c)]; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

#if defined(__SSE2__)
// Bytes of x a string scan must stop at: '"', '\\', control bytes, and (for
// the writer) '<', '>', '&'. A signed compare below 0x20 also catches the
// bytes from 0x80 on, which need a UTF-8 look.
template <bool kWriter>
inline __m128i Special(__m128i x) {
  __m128i m = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')),
                           _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
  m = _mm_or_si128(m, _mm_cmplt_epi8(x, _mm_set1_epi8(0x20)));
  if constexpr (kWriter) {
    // '<' (0x3c) and '>' (0x3e) are the bytes that read 0x3e with bit 1 set.
    m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_or_si128(x, _mm_set1_epi8(0x02)), _mm_set1_epi8('>')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8('&')));
  }
  return m;
}
#endif

// First byte in [p, end) that the reader (kWriter false) or the writer must
// look at; all bytes before it are copied as they are.
template <bool kWriter>
inline const char* ScanPlain(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 64) {
    __m128i m0 = Special<kWriter>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    __m128i m1 = Special<kWriter>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
    __m128i m2 = Special<kWriter>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)));
    __m128i m3 = Special<kWriter>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)));
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(m0, m1), _mm_or_si128(m2, m3))) != 0) break;
    p += 64;
  }
  while (end - p >= 16) {
    int mask = _mm_movemask_epi8(Special<kWriter>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  const bool* plain = kWriter ? kT.write_plain : kT.read_plain;
  while (p < end && plain[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

inline const char* ScanReadPlain(const char* p, const char* end) { return ScanPlain<false>(p, end); }
inline const char* ScanWritePlain(const char* p, const char* end) { return ScanPlain<true>(p, end); }

// Length of the well-formed UTF-8 sequence at p (a non-ASCII lead byte), or
// 0 when the bytes there are not one (overlong, surrogate, past U+10FFFF,
// truncated).
inline int Utf8SeqLen(const char* cp, const char* cend) {
  auto p = reinterpret_cast<const unsigned char*>(cp);
  auto end = reinterpret_cast<const unsigned char*>(cend);
  unsigned char c = p[0];
  auto cont = [&](int i, unsigned char lo, unsigned char hi) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
    return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3)
    return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  return 0;
}

inline constexpr char kHex[] = "0123456789abcdef";

// ---------------------------------------------------------------------------
// Number texts (numbertext.cpp).

// Validated number literal -> double. False only on overflow; an underflow
// gives a signed zero.
bool LiteralToDouble(std::string_view lit, double* out);
// The same for a float.
bool LiteralToFloat(std::string_view lit, float* out);
// Whether s is a JSON number literal, all of it.
bool ValidNumberLiteral(std::string_view s);

}  // namespace json::internal
