/*
 * Parses, checks, stores and writes JSON. A Reader moves one cursor over the text, either step by
 * step (BeginObject, NextKey, one read per member) or through WalkValue, which feeds a sink that
 * builds a Value or drops everything. The first syntax error sticks and is returned by later
 * reads, and Finish must close a text to refuse trailing bytes. A Value owns its string, array or
 * object on the heap; building, copying, comparing, freeing and writing use explicit lists, so
 * nesting costs no stack. Numbers can stay as literal text where a double would lose digits.
 */
#include "pkg/json/json.h"

#include <cxxabi.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json {
namespace {

// ---------------------------------------------------------------------------
// Byte classes.

struct Tables {
  bool ws[256] = {};
  bool read_plain[256] = {};   // string bytes that need no look: not '"', '\\', control, non-ASCII
  bool write_plain[256] = {};  // as read_plain, and not '<', '>', '&'
  char unescape[256] = {};     // the byte a one-letter escape ("\\n") stands for; 0: none
  // The plain tables must agree with Special below: long runs are judged by the vector code and
  // the last few bytes by these tables. Both therefore treat 0x7F as plain and everything from
  // 0x80 on as not plain.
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
constexpr Tables kT;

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
  // Four blocks are tested together, which tells only that some byte among the 64 needs a look.
  // The break leaves p at the start of that group and the 16-byte loop finds the place. With a
  // quote at offset 37, that loop passes 0 and 16, sees bit 5 set in the block at 32, and returns
  // p + 37.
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
    // Bit i of the mask is byte i of the block, so the lowest set bit is the first byte to stop
    // at. The count of trailing zeros is undefined for zero, hence the test.
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  // Finishes the tail of fewer than 16 bytes, or does the whole scan where SSE2 is not available.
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
  // Unsigned bytes are needed for the range compares, because plain char may be signed and would
  // make 0xC2 negative.
  auto p = reinterpret_cast<const unsigned char*>(cp);
  auto end = reinterpret_cast<const unsigned char*>(cend);
  unsigned char c = p[0];
  // Checks the bound before it reads, and the callers chain it with &&, so a sequence cut off at
  // the end yields 0 without a read past it.
  auto cont = [&](int i, unsigned char lo, unsigned char hi) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
  // The narrowed second-byte ranges do the rejecting: from 0xA0 after E0 and from 0x90 after F0
  // rule out overlong forms, up to 0x9F after ED rules out surrogates, and up to 0x8F after F4
  // stops at U+10FFFF. C0, C1, stray continuation bytes and F5 upward match no case and reach the
  // final 0.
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

// Takes six bits per continuation byte, from the top down: U+20AC becomes E2 82 AC. It does not
// look for surrogates; AppendEscapedRune has already sorted them out.
void AppendUtf8(std::string* out, uint32_t r) {
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    char b[2] = {static_cast<char>(0xC0 | (r >> 6)), static_cast<char>(0x80 | (r & 0x3F))};
    out->append(b, 2);
  } else if (r < 0x10000) {
    char b[3] = {static_cast<char>(0xE0 | (r >> 12)), static_cast<char>(0x80 | ((r >> 6) & 0x3F)),
                 static_cast<char>(0x80 | (r & 0x3F))};
    out->append(b, 3);
  } else {
    char b[4] = {static_cast<char>(0xF0 | (r >> 18)), static_cast<char>(0x80 | ((r >> 12) & 0x3F)),
                 static_cast<char>(0x80 | ((r >> 6) & 0x3F)), static_cast<char>(0x80 | (r & 0x3F))};
    out->append(b, 4);
  }
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
constexpr char kHex[] = "0123456789abcdef";

// Gives -1 for a byte that is not a hex digit, which the callers test before they shift the value
// in.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the code point of a \u escape whose digits end at p and returns
// where the string goes on: a high surrogate pairs with a following \u low
// surrogate (both consumed); any other surrogate stands for U+FFFD.
const char* AppendEscapedRune(std::string* out, uint32_t r, const char* p, const char* end) {
  if (r < 0xD800 || r >= 0xE000) {
    AppendUtf8(out, r);
    return p;
  }
  if (r < 0xDC00 && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
    uint32_t r2 = 0;
    bool ok = true;
    for (int i = 0; i < 4; ++i) {
      int v = HexVal(p[2 + i]);
      if (v < 0) {
        // A bad digit is not reported here. The returned p still points at this second escape, so
        // WalkString reads it next and raises the error itself.
        ok = false;
        break;
      }
      r2 = (r2 << 4) | static_cast<uint32_t>(v);
    }
    if (ok && r2 >= 0xDC00 && r2 < 0xE000) {
      AppendUtf8(out, 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00));
      return p + 6;
    }
  }
  out->append(kReplacement, 3);
  return p;
}

// A byte as error texts show it: 'x', '\n', '\x01', '\''.
std::string QuoteChar(char ch) {
  unsigned char c = static_cast<unsigned char>(ch);
  switch (c) {
    case '\'': return "'\\''";
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    case '\\': return "'\\\\'";
    default: break;
  }
  // Works on single bytes, so a lead byte of a longer UTF-8 sequence shows as hex, such as '\xe2'.
  if (c < 0x20 || c >= 0x7F) {
    char b[7] = {'\'', '\\', 'x', kHex[c >> 4], kHex[c & 0xF], '\'', 0};
    return b;
  }
  return std::string{'\'', static_cast<char>(c), '\''};
}

// Validated number literal -> double. False only on overflow; an underflow
// gives a signed zero.
bool LiteralToDouble(std::string_view lit, double* out) {
  // On a range error from_chars reports the same code for too large and too small and leaves the
  // output untouched, so the rest of the function has to tell the two apart.
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), *out);
  if (r.ec == std::errc()) return true;
  if (r.ec != std::errc::result_out_of_range) return false;
  // Estimate the decimal magnitude to tell overflow from underflow.
  bool neg = !lit.empty() && lit[0] == '-';
  size_t i = neg ? 1 : 0;
  // The value lies between 10^(mag-1) and 10^mag. Digits from the first nonzero one to the point
  // count up and zeros directly after the point count down: 0.001 gives -2 and 123.4e400 gives
  // 403. Literals that are out of range lie far from 1, so the sign of mag decides.
  int64_t mag = 0;
  bool seen_nonzero = false;
  for (; i < lit.size() && IsDigit(lit[i]); ++i) {
    if (lit[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++mag;
  }
  if (i < lit.size() && lit[i] == '.') {
    for (++i; i < lit.size() && IsDigit(lit[i]); ++i) {
      if (seen_nonzero) continue;
      if (lit[i] != '0') {
        seen_nonzero = true;
      } else {
        --mag;
      }
    }
  }
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) eneg = lit[i++] == '-';
    int64_t e = 0;
    for (; i < lit.size() && IsDigit(lit[i]); ++i) {
      // Stops growing past a million, so a very long exponent cannot overflow e while its sign
      // still settles the outcome.
      if (e < 1000000) e = e * 10 + (lit[i] - '0');
    }
    mag += eneg ? -e : e;
  }
  if (mag > 0) return false;
  *out = neg ? -0.0 : 0.0;
  return true;
}

bool LiteralToFloat(std::string_view lit, float* out) {
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), *out);
  if (r.ec == std::errc()) return true;
  if (r.ec != std::errc::result_out_of_range) return false;
  // Out of range for float is usually still in range for double, so the double tells the
  // direction: 1e39 is above 1 and fails, while -1e-50 is below and becomes -0.0f. A literal too
  // large even for double fails in the first test.
  double d;
  if (!LiteralToDouble(lit, &d)) return false;
  if (std::fabs(d) > 1) return false;
  *out = std::signbit(d) ? -0.0f : 0.0f;
  return true;
}

// Accepts exactly the JSON number grammar, with no white space around it. After a leading 0 the
// scan takes no more digits, so 01 ends at index 1 and fails the final length test; a lone minus,
// 1. and 1e+ fail for want of a digit.
bool ValidNumberLiteral(std::string_view s) {
  size_t i = 0, n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i >= n || !IsDigit(s[i])) return false;
  if (s[i] == '0') {
    ++i;
  } else {
    while (i < n && IsDigit(s[i])) ++i;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (i >= n || !IsDigit(s[i])) return false;
    while (i < n && IsDigit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n || !IsDigit(s[i])) return false;
    while (i < n && IsDigit(s[i])) ++i;
  }
  return i == n;
}

// Writes the shortest digits that read back as d, in plain decimal form
// within [lo, hi) and in exponent form outside it. std::to_chars's fixed form
// would print large values exactly (123456789012345683968 where the shortest
// digits give 123456789012345680000), so the digits come from the exponent
// form and are laid out here.
template <typename F>
void AppendFloating(std::string* out, F d, F lo, F hi) {
  // JSON has no form for NaN or infinity. The text stays well formed with null, and Writer records
  // the error separately.
  if (!std::isfinite(d)) {
    out->append("null", 4);
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  size_t n = static_cast<size_t>(r.ptr - buf);
  F a = std::fabs(d);
  // Zero is below lo but must not take the exponent form, so it is let through to the plain
  // layout, where it prints as 0 or -0.
  if (a != 0 && (a < lo || a >= hi)) {
    // A one-digit negative exponent loses its zero pad: 1e-07 -> 1e-7.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out->append(buf, n);
    return;
  }
  // buf is [-]D[.DDD]e(+|-)XX
  std::string_view sci(buf, n);
  size_t epos = sci.find('e');
  size_t i = 0;
  if (sci[0] == '-') {
    out->push_back('-');
    i = 1;
  }
  char digits[32];
  size_t nd = 0;
  // Gathers the digits without the point; the shortest form of a double has at most 17. From here
  // the value is the digits with the point after the first one, shifted by exp.
  for (; i < epos; ++i) {
    if (sci[i] != '.') digits[nd++] = sci[i];
  }
  int exp = 0;
  // from_chars accepts a minus sign but no plus, so only the plus is stepped over.
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + n, exp);
  // No fraction is left: 1.5e+03 has digits 15 and exp 3, so two zeros follow and 1500 comes out.
  if (exp >= static_cast<int>(nd) - 1) {
    out->append(digits, nd);
    out->append(static_cast<size_t>(exp - (static_cast<int>(nd) - 1)), '0');
  } else if (exp >= 0) {
    // The point falls among the digits: 1.2345e+03 takes exp + 1 = 4 digits before it and one
    // after, giving 1234.5.
    out->append(digits, static_cast<size_t>(exp) + 1);
    out->push_back('.');
    out->append(digits + exp + 1, nd - static_cast<size_t>(exp) - 1);
  } else {
    // The value is below 1: 2.5e-03 gets two zeros after the point and then 25, giving 0.0025.
    out->append("0.", 2);
    out->append(static_cast<size_t>(-exp - 1), '0');
    out->append(digits, nd);
  }
}

void AppendQuoted(std::string* out, std::string_view s) {
  // Makes room for the text and its two quotes in one step; escapes may still make the string grow
  // further.
  if (s.size() > 64) out->reserve(out->size() + s.size() + 2);
  out->push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    // Copies each run of plain bytes whole and then deals with the one byte or sequence that
    // stopped the scan. That byte always moves p forward, so the loop ends.
    const char* q = ScanWritePlain(p, end);
    out->append(p, static_cast<size_t>(q - p));
    if (q == end) break;
    unsigned char c = static_cast<unsigned char>(*q);
    if (c < 0x80) {
      switch (c) {
        case '"': out->append("\\\"", 2); break;
        case '\\': out->append("\\\\", 2); break;
        case '\n': out->append("\\n", 2); break;
        case '\r': out->append("\\r", 2); break;
        case '\t': out->append("\\t", 2); break;
        default: {
          char b[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out->append(b, 6);
        }
      }
      p = q + 1;
      continue;
    }
    int n = Utf8SeqLen(q, end);
    if (n == 0) {
      out->append("\\ufffd", 6);
      p = q + 1;
    } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(q[1]) == 0x80 &&
               (static_cast<unsigned char>(q[2]) & 0xFE) == 0xA8) {
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9, which differ in the lowest bit alone; the
      // mask in the condition matches both and this line picks the escape.
      out->append(static_cast<unsigned char>(q[2]) == 0xA8 ? "\\u2028" : "\\u2029", 6);
      p = q + 3;
    } else {
      out->append(q, static_cast<size_t>(n));
      p = q + n;
    }
  }
  out->push_back('"');
}

// Flags for one byte of the Reader's stack_. An array is an entry without kObj.
constexpr uint8_t kObj = 1;    // the open container is an object
constexpr uint8_t kFirst = 2;  // no member or element read yet

}  // namespace

// ---------------------------------------------------------------------------
// internal helpers used by the codec templates.

namespace internal {

std::string DemangledName(const std::type_info& ti) {
  int status = 0;
  char* d = abi::__cxa_demangle(ti.name(), nullptr, nullptr, &status);
  // The name is copied before the buffer is released, since __cxa_demangle returns malloc memory
  // that the caller must free. If demangling fails, the raw name is used.
  std::string name = (status == 0 && d) ? d : ti.name();
  std::free(d);
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    // Turns each :: into one dot, so a::B becomes a.B; a single colon is kept.
    if (name[i] == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      out.push_back('.');
      ++i;
    } else {
      out.push_back(name[i]);
    }
  }
  return out;
}

void AppendDouble(std::string* out, double d) { AppendFloating<double>(out, d, 1e-6, 1e21); }
// Formatting as float matters: the shortest digits that read back as the float 0.1f are 0.1, while
// the same value widened to double would need many more.
void AppendFloat(std::string* out, float f) { AppendFloating<float>(out, f, 1e-6f, 1e21f); }

namespace {

// The magnitude and sign of a validated literal whose exact value is an
// integer of at most 64 bits of magnitude; false for any other value. A
// literal in plain integer form is the common case and takes the fast path.
bool ExactIntegerLiteral(std::string_view lit, bool* negative, uint64_t* magnitude) {
  *negative = !lit.empty() && lit[0] == '-';
  std::string_view rest = lit.substr(*negative ? 1 : 0);
  const size_t intEnd = rest.find_first_of(".eE");
  // No point and no exponent, so the digits are the value. A magnitude above 64 bits makes
  // from_chars fail, and false is returned.
  if (intEnd == std::string_view::npos) {
    auto r = std::from_chars(rest.data(), rest.data() + rest.size(), *magnitude);
    return r.ec == std::errc() && r.ptr == rest.data() + rest.size();
  }
  // The value is digits * 10^exp10, digits being the integer and fraction
  // digits run together.
  std::string_view intDigits = rest.substr(0, intEnd), fracDigits;
  // Traced for 12.50e2: the digits are 12 and 50, the exponent 2 less two fraction digits is 0,
  // and the joined 1250 gives up its trailing zero to the exponent. That leaves 125 with exp10 =
  // 1, hence 1250.
  rest.remove_prefix(intEnd);
  if (rest[0] == '.') {
    const size_t fracEnd = std::min(rest.find_first_of("eE"), rest.size());
    fracDigits = rest.substr(1, fracEnd - 1);
    rest.remove_prefix(fracEnd);
  }
  // Exponents beyond any integer's reach saturate: what matters is only
  // whether the digits can reach, or be brought back to, the units place.
  constexpr int64_t kExpCap = 1000000;
  int64_t exp10 = 0;
  if (!rest.empty()) {
    rest.remove_prefix(1);  // 'e' or 'E'
    bool expNegative = false;
    if (rest[0] == '+' || rest[0] == '-') {
      expNegative = rest[0] == '-';
      rest.remove_prefix(1);
    }
    // The cap is applied at each digit, so the product never exceeds about ten million and cannot
    // overflow.
    for (char c : rest) exp10 = std::min(exp10 * 10 + (c - '0'), kExpCap);
    if (expNegative) exp10 = -exp10;
  }
  exp10 -= static_cast<int64_t>(fracDigits.size());
  std::string digits;
  digits.reserve(intDigits.size() + fracDigits.size());
  digits.append(intDigits).append(fracDigits);
  const size_t first = digits.find_first_not_of('0');
  // With no nonzero digit the value is zero whatever the exponent says, as in 0e999 or -0.0, so it
  // is settled before any scaling.
  if (first == std::string::npos) {
    *magnitude = 0;
    return true;
  }
  const size_t last = digits.find_last_not_of('0');
  // Trailing zeros move into the exponent, which lets 1.0 count as an integer: -1 for the fraction
  // digit, +1 for the zero. 1.5 stays at -1 and is refused below.
  exp10 += static_cast<int64_t>(digits.size() - 1 - last);
  std::string_view significant = std::string_view(digits).substr(first, last - first + 1);
  // A fraction left over, or more than the 20 digits of 2^64.
  if (exp10 < 0 || static_cast<int64_t>(significant.size()) + exp10 > 20) return false;
  uint64_t m = 0;
  auto r = std::from_chars(significant.data(), significant.data() + significant.size(), m);
  if (r.ec != std::errc()) return false;
  for (int64_t i = 0; i < exp10; ++i) {
    // A length of 20 digits can still be above the 64-bit limit, so each step is checked before it
    // multiplies.
    if (m > std::numeric_limits<uint64_t>::max() / 10) return false;
    m *= 10;
  }
  *magnitude = m;
  return true;
}

}  // namespace

bool ParseInt64Literal(std::string_view lit, int64_t* out) {
  bool negative;
  uint64_t m;
  if (!ExactIntegerLiteral(lit, &negative, &m)) return false;
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // A negative value may be one larger in magnitude, which admits -9223372036854775808. The
  // negation below is done in unsigned arithmetic, because that magnitude does not fit int64_t.
  if (m > kMaxPositive + (negative ? 1 : 0)) return false;
  *out = negative ? static_cast<int64_t>(~m + 1) : static_cast<int64_t>(m);
  return true;
}

bool ParseUint64Literal(std::string_view lit, uint64_t* out) {
  bool negative;
  uint64_t m;
  // -0 is accepted as 0, and other negative values are refused.
  if (!ExactIntegerLiteral(lit, &negative, &m) || (negative && m != 0)) return false;
  *out = m;
  return true;
}

bool ParseDoubleLiteral(std::string_view lit, double* out) { return LiteralToDouble(lit, out); }
bool ParseFloatLiteral(std::string_view lit, float* out) { return LiteralToFloat(lit, out); }

base::Error PreferSyntaxError(std::string_view text, const ParseOptions& opts,
                              const base::Error& decode_err) {
  // Walks the text again from the start with the same options. Decoding may have stopped at a type
  // mismatch early on, and a syntax error anywhere in the text, including after the top-level
  // value, takes precedence over that.
  Reader v(text, opts);
  base::Result<> s = v.Skip();
  if (s) s = v.Finish();
  if (!s) return s.error();
  return decode_err;
}

}  // namespace internal

// ---------------------------------------------------------------------------
// Value.

std::string_view KindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::kNull: return "null";
    case Value::Kind::kBool: return "bool";
    case Value::Kind::kNumber: return "number";
    case Value::Kind::kString: return "string";
    case Value::Kind::kArray: return "array";
    case Value::Kind::kObject: return "object";
  }
  return "unknown";
}

Value::Value(std::string s) : kind_(Kind::kString) { u_.s = new std::string(std::move(s)); }
Value::Value(std::string_view s) : kind_(Kind::kString) { u_.s = new std::string(s); }
Value::Value(const char* s) {
  // A null pointer sets nothing, so the value keeps its default state and no string is allocated.
  if (s != nullptr) {
    kind_ = Kind::kString;
    u_.s = new std::string(s);
  }
}
Value::Value(Array a) : kind_(Kind::kArray) { u_.a = new Array(std::move(a)); }
Value::Value(Object o) : kind_(Kind::kObject) { u_.o = new Object(std::move(o)); }

Value Value::NumberText(std::string text) {
  // The text is later written out raw, so anything but a valid literal would corrupt the output. A
  // bad one is the caller's mistake and panics.
  if (!ValidNumberLiteral(text)) base::Panicf("json: {:?} is not a number literal", text);
  Value v;
  v.kind_ = Kind::kNumber;
  // With text_ set, the union holds an owned string although the kind is a number. Code that
  // frees, copies or reads a number must test text_ before it touches u_.
  v.text_ = true;
  v.u_.s = new std::string(std::move(text));
  return v;
}

// Up to 2^53 = 9007199254740992 a double holds every integer exactly. The next one,
// 9007199254740993, would round, so InitInt and InitUint keep larger magnitudes as text.
constexpr int64_t kExactDouble = int64_t{1} << 53;

void Value::InitInt(int64_t i) {
  kind_ = Kind::kNumber;
  if (i >= -kExactDouble && i <= kExactDouble) {
    u_.d = static_cast<double>(i);
  } else {
    text_ = true;
    u_.s = new std::string(std::to_string(i));
  }
}

void Value::InitUint(uint64_t i) {
  kind_ = Kind::kNumber;
  if (i <= static_cast<uint64_t>(kExactDouble)) {
    u_.d = static_cast<double>(i);
  } else {
    text_ = true;
    u_.s = new std::string(std::to_string(i));
  }
}

// Copies without recursion (see DestroyDeep): containers are made empty and
// filled from a work list. A list's elements are reserved up front, so the
// addresses kept in the work list stay valid.
void Value::CopyFrom(const Value& o) {
  std::vector<std::pair<const Value*, Value*>> work;
  // Overwrites u_ without freeing, so dst must not own anything yet. Scalars and strings are
  // finished here; a container that has members is queued with its empty copy.
  auto shallow = [&work](const Value& src, Value& dst) {
    dst.kind_ = src.kind_;
    dst.text_ = src.text_;
    if (src.text_ || src.kind_ == Kind::kString) {
      dst.u_.s = new std::string(*src.u_.s);
    } else if (src.kind_ == Kind::kArray) {
      dst.u_.a = new Array();
      if (!src.u_.a->empty()) work.emplace_back(&src, &dst);
    } else if (src.kind_ == Kind::kObject) {
      dst.u_.o = new Object();
      if (!src.u_.o->empty()) work.emplace_back(&src, &dst);
    } else {
      dst.u_ = src.u_;
    }
  };
  shallow(o, *this);
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    if (src->kind_ == Kind::kArray) {
      dst->u_.a->reserve(src->u_.a->size());
      for (const Value& c : *src->u_.a) shallow(c, dst->u_.a->emplace_back());
    } else {
      // Both objects iterate in the same order, so each key belongs at the end and the hint says
      // so. The work list may keep the address of a new member, so inserting later members must
      // not move earlier ones.
      for (const auto& [k, c] : *src->u_.o) shallow(c, dst->u_.o->try_emplace(dst->u_.o->end(), k)->second);
    }
  }
}

Value& Value::operator=(const Value& o) {
  if (this != &o) {
    // The copy is complete before the old content goes. This matters when o is a part of this
    // value, and it leaves this value as it was if copying throws.
    Value tmp(o);
    *this = std::move(tmp);
  }
  return *this;
}

Value& Value::operator=(Value&& o) noexcept {
  if (this != &o) {
    // o may live inside this value (v = std::move(v.AsArray()[0])): take it
    // out before freeing what this holds.
    Value tmp(std::move(o));
    // Relies on the enum placing the kinds that own heap memory from kString upward; a number kept
    // as text is the one exception below it.
    if (kind_ >= Kind::kString || text_) Destroy();
    kind_ = tmp.kind_;
    text_ = tmp.text_;
    u_ = tmp.u_;
    // The pointer now belongs to this value, so tmp is turned into a null value to keep its
    // destructor from freeing it.
    tmp.kind_ = Kind::kNull;
    tmp.text_ = false;
  }
  return *this;
}

void Value::Destroy() noexcept {
  if (text_ || kind_ == Kind::kString) {
    delete u_.s;
  } else if (kind_ == Kind::kArray || kind_ == Kind::kObject) {
    DestroyDeep();
  }
  // Leaves a plain null behind, so a second call frees nothing.
  kind_ = Kind::kNull;
  text_ = false;
}

// Frees a tree without recursion, so that a deeply nested value (up to the
// parser's depth limit) cannot exhaust the stack.
void Value::DestroyDeep() noexcept {
  std::vector<Value> work;
  // Moves nested containers onto the list before it deletes their parent. What the delete then
  // destroys is scalars, strings and emptied values, so destructors go no deeper than one level.
  auto unlink = [&work](Value& v) {
    if (v.kind_ == Kind::kArray) {
      for (Value& c : *v.u_.a) {
        if (c.kind_ >= Kind::kArray) work.push_back(std::move(c));
      }
      delete v.u_.a;
    } else {
      for (auto& kv : *v.u_.o) {
        if (kv.second.kind_ >= Kind::kArray) work.push_back(std::move(kv.second));
      }
      delete v.u_.o;
    }
    // The container is already gone; without this the destructor of v would free it again.
    v.kind_ = Kind::kNull;
  };
  unlink(*this);
  while (!work.empty()) {
    // The value is taken off the list before unlink runs, because unlink adds to the same list and
    // may reallocate it.
    Value v = std::move(work.back());
    work.pop_back();
    unlink(v);
  }
}

bool Value::AsBool() const {
  if (kind_ != Kind::kBool) base::Panicf("json: AsBool on a {} value", KindName(kind_));
  return u_.b;
}

double Value::AsNumber() const {
  if (kind_ != Kind::kNumber) base::Panicf("json: AsNumber on a {} value", KindName(kind_));
  if (!text_) return u_.d;
  double d = 0;
  // A kept literal may be beyond the range of a double, such as 1e999. Here that gives an infinity
  // with the literal's sign and no failure.
  if (!LiteralToDouble(*u_.s, &d)) d = (*u_.s)[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  return d;
}

const std::string& Value::AsString() const {
  if (kind_ != Kind::kString) base::Panicf("json: AsString on a {} value", KindName(kind_));
  return *u_.s;
}

const Array& Value::AsArray() const {
  if (kind_ != Kind::kArray) base::Panicf("json: AsArray on a {} value", KindName(kind_));
  return *u_.a;
}

Array& Value::AsArray() {
  if (kind_ != Kind::kArray) base::Panicf("json: AsArray on a {} value", KindName(kind_));
  return *u_.a;
}

const Object& Value::AsObject() const {
  if (kind_ != Kind::kObject) base::Panicf("json: AsObject on a {} value", KindName(kind_));
  return *u_.o;
}

Object& Value::AsObject() {
  if (kind_ != Kind::kObject) base::Panicf("json: AsObject on a {} value", KindName(kind_));
  return *u_.o;
}

// A value that is not an object and a missing key both give null. The result points into this
// value and must not outlive the member.
const Value* Value::Find(std::string_view key) const {
  if (kind_ != Kind::kObject) return nullptr;
  auto it = u_.o->find(key);
  return it == u_.o->end() ? nullptr : &it->second;
}

bool operator==(const Value& a, const Value& b) {
  // Without recursion, like copying and freeing.
  std::vector<std::pair<const Value*, const Value*>> work{{&a, &b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (x->kind_ != y->kind_) return false;
    switch (x->kind_) {
      case Value::Kind::kNull: break;
      case Value::Kind::kBool:
        if (x->u_.b != y->u_.b) return false;
        break;
      case Value::Kind::kNumber:
        // Equal literals are settled without conversion. Otherwise both sides are compared as
        // doubles, so the text 1.0 equals the number 1, and two long literals that round to one
        // double are equal.
        if (x->text_ && y->text_ && *x->u_.s == *y->u_.s) break;
        if (x->AsNumber() != y->AsNumber()) return false;
        break;
      case Value::Kind::kString:
        if (*x->u_.s != *y->u_.s) return false;
        break;
      case Value::Kind::kArray: {
        const Array& xa = *x->u_.a;
        const Array& ya = *y->u_.a;
        // Equal sizes let one index serve both arrays.
        if (xa.size() != ya.size()) return false;
        for (size_t i = 0; i < xa.size(); ++i) work.emplace_back(&xa[i], &ya[i]);
        break;
      }
      case Value::Kind::kObject: {
        const Object& xo = *x->u_.o;
        const Object& yo = *y->u_.o;
        if (xo.size() != yo.size()) return false;
        // Both objects are walked in step and just one end is tested, which the size check above
        // makes enough. Differing keys at the same place mean the key sets differ.
        for (auto xi = xo.begin(), yi = yo.begin(); xi != xo.end(); ++xi, ++yi) {
          if (xi->first != yi->first) return false;
          work.emplace_back(&xi->second, &yi->second);
        }
        break;
      }
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Reader.

Reader::Reader(std::string_view input, const ParseOptions& opts)
    : p_(input.data()), end_(input.data() + input.size()), opts_(opts) {}

// The first error wins: a later failure returns the stored one. Since PeekKind checks err_, the
// reads that start there stop for good after a syntax error.
base::Error Reader::Fail(base::Error e) {
  if (!err_) err_ = std::move(e);
  return *err_;
}

// Reads the byte at p_, so a caller must first move p_ to the offending byte and know that it lies
// before end_.
base::Error Reader::SyntaxError(std::string_view what) {
  return Fail(base::Error(fmt::format("invalid character {} {}", QuoteChar(*p_), what)));
}

base::Error Reader::Eof() { return Fail(base::Error("unexpected end of JSON input")); }

// SkipWs, WalkKeyAndColon and NextInContainer are forced inline: the walk
// over a small message is mostly these steps, and as calls they cost the
// skipping path several percent (bench/json_bench).
[[gnu::always_inline]] inline bool Reader::SkipWs() {
  while (p_ < end_ && IsWs(*p_)) ++p_;
  return p_ < end_;
}

base::Result<Value::Kind> Reader::PeekKind() {
  if (err_) return *err_;
  if (!SkipWs()) return Eof();
  // One byte decides the kind and nothing of the value is consumed. For t or n the rest of the
  // word is still unchecked until ScanLiteral runs.
  switch (*p_) {
    case 'n': return Value::Kind::kNull;
    case 't':
    case 'f': return Value::Kind::kBool;
    case '"': return Value::Kind::kString;
    case '[': return Value::Kind::kArray;
    case '{': return Value::Kind::kObject;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': return Value::Kind::kNumber;
    default: return SyntaxError("looking for beginning of value");
  }
}

base::Result<Value::Kind> Reader::Peek() { return PeekKind(); }

base::Error Reader::KindMismatch(Value::Kind got, std::string_view target) {
  return TypeError(KindName(got), target);
}

// Does not go through Fail, so a value of the wrong type leaves the reader usable. On a kind
// mismatch the value is still unread and can be read as another kind. With a and b in path_ the
// text names the field "a.b".
base::Error Reader::TypeError(std::string_view json_kind, std::string_view target) const {
  std::string msg = "json: cannot unmarshal ";
  msg.append(json_kind);
  if (path_.empty()) {
    msg.append(" into value");
  } else {
    msg.append(" into field \"");
    for (size_t i = 0; i < path_.size(); ++i) {
      if (i > 0) msg.push_back('.');
      msg.append(path_[i]);
    }
    msg.push_back('"');
  }
  msg.append(" of type ");
  msg.append(target);
  return base::Error(std::move(msg));
}

base::Result<> Reader::ScanLiteral(std::string_view lit) {
  // Starts at 1 because PeekKind has already matched the first letter. For nuxl, p_ is moved to
  // the x so the message quotes that byte; a text ending in nul gives the end-of-input error.
  for (size_t i = 1; i < lit.size(); ++i) {
    if (p_ + i >= end_) {
      p_ = end_;
      return Eof();
    }
    if (p_[i] != lit[i]) {
      p_ += i;
      return SyntaxError(fmt::format("in literal {} (expecting '{}')", lit, lit[i]));
    }
  }
  p_ += lit.size();
  return {};
}

// Stores the end of the literal and leaves p_ at its start, so that the caller can cut the literal
// out before advancing. On failure p_ moves to the offending byte. PeekKind guarantees a minus or
// a digit at the start.
base::Result<> Reader::ScanNumber(const char** endp) {
  const char* q = p_;
  auto fail = [&](std::string_view what) {
    p_ = q;
    return q == end_ ? Eof() : SyntaxError(what);
  };
  if (*q == '-') {
    ++q;
    if (q == end_ || !IsDigit(*q)) return fail("in numeric literal");
  }
  if (*q == '0') {
    // A zero ends the integer part. In 01 the literal is just 0, and the 1 is refused by whichever
    // step reads on, such as NextInContainer or Finish.
    ++q;
  } else {
    while (q < end_ && IsDigit(*q)) ++q;
  }
  if (q < end_ && *q == '.') {
    ++q;
    if (q == end_ || !IsDigit(*q)) return fail("after decimal point in numeric literal");
    while (q < end_ && IsDigit(*q)) ++q;
  }
  if (q < end_ && (*q == 'e' || *q == 'E')) {
    ++q;
    if (q < end_ && (*q == '+' || *q == '-')) ++q;
    if (q == end_ || !IsDigit(*q)) return fail("in exponent of numeric literal");
    while (q < end_ && IsDigit(*q)) ++q;
  }
  *endp = q;
  return {};
}

// Decodes (Out = std::string) or skips (Out = Discard) the string at p_.
// Skipping checks escapes exactly as decoding does, so both fail alike; it
// only leaves out what decoding adds: the repair of malformed UTF-8 and the
// pairing of surrogates, neither of which can fail.
template <typename Out>
base::Result<> Reader::WalkString(Out* out) {
  constexpr bool kKeep = !std::is_same_v<Out, Discard>;
  const char* p = p_ + 1;  // past the opening quote
  for (;;) {
    const char* q = ScanReadPlain(p, end_);
    // Appends and never clears, so the caller must pass an empty string if it wants this string
    // alone.
    if constexpr (kKeep) out->append(p, static_cast<size_t>(q - p));
    if (q == end_) {
      p_ = end_;
      return Eof();
    }
    unsigned char c = static_cast<unsigned char>(*q);
    if (c == '"') {
      p_ = q + 1;
      return {};
    }
    if (c == '\\') {
      if (end_ - q < 2) {
        p_ = end_;
        return Eof();
      }
      char e = q[1];
      p = q + 2;
      if (e != 'u') {
        char d = kT.unescape[static_cast<unsigned char>(e)];
        // Zero can mark a bad letter because no one-letter escape stands for the byte 0. p_ goes
        // to the letter, not the backslash, so the message quotes the letter.
        if (d == 0) {
          p_ = q + 1;
          return SyntaxError("in string escape code");
        }
        if constexpr (kKeep) out->push_back(d);
        continue;
      }
      uint32_t r = 0;
      for (int i = 2; i < 6; ++i) {
        // The bound is tested digit by digit, so a bad digit is reported before the end of input
        // if it comes first.
        if (q + i >= end_) {
          p_ = end_;
          return Eof();
        }
        int v = HexVal(q[i]);
        if (v < 0) {
          p_ = q + i;
          return SyntaxError("in \\u hexadecimal character escape");
        }
        r = (r << 4) | static_cast<uint32_t>(v);
      }
      p = q + 6;
      if constexpr (kKeep) p = AppendEscapedRune(out, r, p, end_);
      continue;
    }
    // Raw control bytes, a line break included, must be escaped in JSON strings. What gets past
    // this test is 0x80 and above.
    if (c < 0x20) {
      p_ = q;
      return SyntaxError("in string literal");
    }
    if constexpr (kKeep) {
      int n = Utf8SeqLen(q, end_);
      if (n == 0) {
        // Malformed UTF-8 is repaired, not refused: each bad byte becomes one U+FFFD and decoding
        // resumes at the next byte.
        out->append(kReplacement, 3);
        p = q + 1;
      } else {
        out->append(q, static_cast<size_t>(n));
        p = q + n;
      }
    } else {
      // Passes the whole non-ASCII run here, since ScanReadPlain would stop again at each of its
      // bytes.
      p = q + 1;
      while (p < end_ && static_cast<unsigned char>(*p) >= 0x80) ++p;
    }
  }
}

// An object key and its colon; p_ is past any white space before the key.
template <typename Out>
[[gnu::always_inline]] inline base::Result<> Reader::WalkKeyAndColon(Out* key) {
  if (*p_ != '"') return SyntaxError("looking for beginning of object key string");
  if (auto r = WalkString(key); !r) return r;
  if (!SkipWs()) return Eof();
  if (*p_ != ':') return SyntaxError("after object key");
  ++p_;
  return {};
}

// After a member (obj) or an element: true when a comma asks for another,
// false when the container closes; either is consumed.
[[gnu::always_inline]] inline base::Result<bool> Reader::NextInContainer(bool obj) {
  if (!SkipWs()) return Eof();
  if (*p_ == ',') {
    // Just the comma is consumed. A close right after it, as in [1,], is refused by the next step,
    // which looks for a value or a key there.
    ++p_;
    return true;
  }
  if (*p_ == (obj ? '}' : ']')) {
    ++p_;
    return false;
  }
  return SyntaxError(obj ? "after object key:value pair" : "after array element");
}

base::Result<> Reader::CheckDepth(size_t extra) {
  // stack_ holds containers opened by BeginObject and BeginArray, and extra adds those WalkValue
  // has open plus the new one, so both styles share one limit. A negative limit is tested first,
  // as the cast would turn it into a huge one; it refuses any container.
  if (opts_.max_depth < 0 || stack_.size() + extra > static_cast<size_t>(opts_.max_depth))
    return Fail(base::Error("exceeded max depth"));
  return {};
}

base::Result<> Reader::ReadNull() {
  auto k = PeekKind();
  if (!k) return k.error();
  if (*k != Value::Kind::kNull) return KindMismatch(*k, "null");
  return ScanLiteral("null");
}

base::Result<bool> Reader::ReadBool() {
  auto k = PeekKind();
  if (!k) return k.error();
  if (*k != Value::Kind::kBool) return KindMismatch(*k, "bool");
  bool v = *p_ == 't';
  if (auto r = ScanLiteral(v ? "true" : "false"); !r) return r.error();
  return v;
}

base::Result<std::string> Reader::ReadString() {
  auto k = PeekKind();
  if (!k) return k.error();
  if (*k != Value::Kind::kString) return KindMismatch(*k, "string");
  std::string s;
  if (auto r = WalkString(&s); !r) return r.error();
  return s;
}

// The view points into the input text, so it is valid only as long as that text is. No conversion
// is done, hence no range error.
base::Result<std::string_view> Reader::ReadNumberText() {
  auto k = PeekKind();
  if (!k) return k.error();
  if (*k != Value::Kind::kNumber) return KindMismatch(*k, "json.Number");
  const char* q;
  if (auto r = ScanNumber(&q); !r) return r.error();
  std::string_view lit(p_, static_cast<size_t>(q - p_));
  p_ = q;
  return lit;
}

base::Result<double> Reader::ReadDouble() {
  auto k = PeekKind();
  if (!k) return k.error();
  // ReadNumberText would check the kind too, but its message would name json.Number as the target.
  if (*k != Value::Kind::kNumber) return KindMismatch(*k, "float64");
  auto lit = ReadNumberText();
  if (!lit) return lit.error();
  double d;
  // By now the literal is consumed, so a caller that tolerates the range error goes on behind the
  // number.
  if (!LiteralToDouble(*lit, &d)) return TypeError(fmt::format("number {}", *lit), "float64");
  return d;
}

base::Result<int64_t> Reader::ReadInt64() {
  auto k = PeekKind();
  if (!k) return k.error();
  if (*k != Value::Kind::kNumber) return KindMismatch(*k, "int64");
  auto lit = ReadNumberText();
  if (!lit) return lit.error();
  int64_t v;
  // The value counts, not the spelling: 1e3 reads as 1000 and 5.0 as 5, while 1.5 and numbers
  // beyond 64 bits give a type error that quotes the literal.
  if (!internal::ParseInt64Literal(*lit, &v))
    return TypeError(fmt::format("number {}", *lit), "int64");
  return v;
}

base::Result<uint64_t> Reader::ReadUint64() {
  auto k = PeekKind();
  if (!k) return k.error();
  if (*k != Value::Kind::kNumber) return KindMismatch(*k, "uint64");
  auto lit = ReadNumberText();
  if (!lit) return lit.error();
  uint64_t v;
  if (!internal::ParseUint64Literal(*lit, &v))
    return TypeError(fmt::format("number {}", *lit), "uint64");
  return v;
}

base::Result<> Reader::BeginObject() {
  auto k = PeekKind();
  if (!k) return k.error();
  if (*k != Value::Kind::kObject) return KindMismatch(*k, "object");
  if (auto d = CheckDepth(1); !d) return d;
  ++p_;
  // NextKey must now be called until it returns false, with exactly one value read or skipped
  // after each key. Returning false is what pops this entry.
  stack_.push_back(kObj | kFirst);
  return {};
}

base::Result<bool> Reader::NextKey(std::string* key) {
  if (err_) return *err_;
  if (stack_.empty() || !(stack_.back() & kObj))
    return Fail(base::Error("json: NextKey outside an object"));
  uint8_t& top = stack_.back();
  // Before the first member there is no comma to expect, and a close means an empty object. Later
  // calls expect a comma or the close.
  if (top & kFirst) {
    if (!SkipWs()) return Eof();
    top &= static_cast<uint8_t>(~kFirst);
    if (*p_ == '}') {
      ++p_;
      stack_.pop_back();
      return false;
    }
  } else {
    auto more = NextInContainer(true);
    if (!more) return more.error();
    if (!*more) {
      stack_.pop_back();
      return false;
    }
    // WalkKeyAndColon reads the byte at p_ at once, so the white space after the comma must be
    // gone and a byte must be left.
    if (!SkipWs()) return Eof();
  }
  // WalkString appends, so the previous key has to be cleared from the caller's string first.
  key->clear();
  if (auto r = WalkKeyAndColon(key); !r) return r.error();
  return true;
}

base::Result<> Reader::BeginArray() {
  auto k = PeekKind();
  if (!k) return k.error();
  if (*k != Value::Kind::kArray) return KindMismatch(*k, "array");
  if (auto d = CheckDepth(1); !d) return d;
  ++p_;
  stack_.push_back(kFirst);
  return {};
}

base::Result<bool> Reader::NextElement() {
  if (err_) return *err_;
  if (stack_.empty() || (stack_.back() & kObj))
    return Fail(base::Error("json: NextElement outside an array"));
  uint8_t& top = stack_.back();
  if (top & kFirst) {
    if (!SkipWs()) return Eof();
    top &= static_cast<uint8_t>(~kFirst);
    if (*p_ == ']') {
      ++p_;
      stack_.pop_back();
      return false;
    }
    // Nothing of the element is consumed; the caller reads it next, and must do so before calling
    // again.
    return true;
  }
  auto more = NextInContainer(false);
  if (!more) return more.error();
  if (!*more) stack_.pop_back();
  return *more;
}

// What Skip keeps of a value or a string: nothing. A value sink gets, in text
// order: Null, Bool, Number (which may refuse the literal), String and
// EndString around a string (String says where its bytes go), Empty for "{}"
// or "[]", and Open and Close around a container with members, with Key
// saying where each member's key goes.
struct Reader::Discard {
  void Null() {}
  void Bool(bool) {}
  base::Result<> Number(std::string_view) { return {}; }
  // Returning a Discard selects the skipping form of WalkString at compile time; Key does the same
  // for member names.
  Discard* String() { return this; }
  void EndString() {}
  void Empty(bool) {}
  void Open(bool) {}
  Discard* Key() { return this; }
  void Close() {}
};

// Builds the value WalkValue reads, without recursion: one frame per open
// container, each value handed to the innermost one as it completes.
class Reader::ValueBuilder {
 public:
  explicit ValueBuilder(const Reader& r) : r_(r) {}

  void Null() { Put(Value()); }
  void Bool(bool b) { Put(Value(b)); }
  base::Result<> Number(std::string_view lit) {
    // Picks one of three results. Kept text alone stores the literal untouched, so its range is
    // not checked. With kept_numbers_as_double the literal passes through a double and its
    // shortest form is stored, so 1E2 becomes 100. Otherwise the double itself is stored. The last
    // two refuse a literal that overflows.
    if (r_.opts_.keep_number_text && !r_.opts_.kept_numbers_as_double) {
      Put(KeptNumber(lit));
      return {};
    }
    double d;
    if (!LiteralToDouble(lit, &d)) return r_.TypeError(fmt::format("number {}", lit), "float64");
    if (r_.opts_.keep_number_text) {
      std::string shortest;
      AppendFloating<double>(&shortest, d, 1e-6, 1e21);
      Put(KeptNumber(shortest));
      return {};
    }
    Put(Value(d));
    return {};
  }
  std::string* String() {
    // The previous string was moved out, which leaves text_ in an unspecified state, and
    // WalkString appends to it.
    text_.clear();
    return &text_;
  }
  void EndString() { Put(Value(std::move(text_))); }
  void Empty(bool obj) { Put(obj ? Value(Object{}) : Value(Array{})); }
  void Open(bool obj) {
    Frame& f = frames_.emplace_back(Frame{obj ? Value(Object{}) : Value(Array{}), nullptr, nullptr, {}});
    if (obj) {
      // Points at the heap object that the Value owns, not into the frame, so it stays right when
      // frames_ grows and moves its frames.
      f.o = &f.v.AsObject();
    } else {
      f.a = &f.v.AsArray();
    }
  }
  // Valid until frames_ changes; WalkValue fills it at once. It is empty at this point, because
  // Put clears it after every member.
  std::string* Key() { return &frames_.back().key; }
  void Close() {
    Value v = std::move(frames_.back().v);
    // The frame must go before Put runs, so that the finished container lands in its parent or,
    // for the outermost one, in root_.
    frames_.pop_back();
    Put(std::move(v));
  }

  Value Take() { return std::move(root_); }

 private:
  struct Frame {
    Value v;
    Array* a;
    Object* o;
    std::string key;  // of the member being read, for objects
  };

  void Put(Value v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& f = frames_.back();
    if (f.a) {
      f.a->push_back(std::move(v));
    } else {
      // A repeated key replaces the earlier value: {"a":1,"a":2} keeps 2. The key is cleared
      // explicitly, because a move need not leave it empty.
      f.o->insert_or_assign(std::move(f.key), std::move(v));
      f.key.clear();
    }
  }

  const Reader& r_;
  std::vector<Frame> frames_;
  std::string text_;  // the string value being decoded
  Value root_;
};

// Skips the grammar check of NumberText, since the callers pass a literal that ScanNumber accepted
// or digits formatted from a finite double.
Value Reader::KeptNumber(std::string_view lit) {
  Value v;
  v.kind_ = Value::Kind::kNumber;
  v.text_ = true;
  v.u_.s = new std::string(lit);
  return v;
}

// One value of any kind, iteratively, so nesting costs no stack.
template <typename Sink>
base::Result<> Reader::WalkValue(Sink& sink) {
  // Kept apart from stack_, which belongs to the step-by-step calls. For [1,{"a":2}] the sink sees
  // Open, Number, Open, Key, Number, Close, Close.
  std::string open;  // '[' or '{' per container entered here
  for (;;) {
    // One value, or the opening of a container.
    auto k = PeekKind();
    if (!k) return k.error();
    switch (*k) {
      case Value::Kind::kNull:
        if (auto r = ScanLiteral("null"); !r) return r;
        sink.Null();
        break;
      case Value::Kind::kBool: {
        bool b = *p_ == 't';
        if (auto r = ScanLiteral(b ? "true" : "false"); !r) return r;
        sink.Bool(b);
        break;
      }
      case Value::Kind::kNumber: {
        const char* q;
        if (auto r = ScanNumber(&q); !r) return r;
        std::string_view lit(p_, static_cast<size_t>(q - p_));
        p_ = q;
        if (auto r = sink.Number(lit); !r) return r;
        break;
      }
      case Value::Kind::kString:
        if (auto r = WalkString(sink.String()); !r) return r;
        sink.EndString();
        break;
      case Value::Kind::kArray:
      case Value::Kind::kObject: {
        if (auto d = CheckDepth(open.size() + 1); !d) return d;
        bool obj = *k == Value::Kind::kObject;
        ++p_;
        if (!SkipWs()) return Eof();
        // Empty containers are finished here, so the closing loop below only ever meets a
        // container that has had a value.
        if (*p_ == (obj ? '}' : ']')) {
          ++p_;
          sink.Empty(obj);
          break;
        }
        sink.Open(obj);
        if (obj) {
          if (auto r = WalkKeyAndColon(sink.Key()); !r) return r;
        }
        open.push_back(obj ? '{' : '[');
        continue;
      }
    }
    // The value is complete: close containers until one wants another value.
    for (;;) {
      // Returns with p_ right behind the value. What follows is left to the caller, to NextKey or
      // NextElement, or to Finish.
      if (open.empty()) return {};
      bool obj = open.back() == '{';
      auto more = NextInContainer(obj);
      if (!more) return more.error();
      if (*more) {
        if (obj) {
          if (!SkipWs()) return Eof();
          if (auto r = WalkKeyAndColon(sink.Key()); !r) return r;
        }
        // A comma was read, so control goes back to the outer loop for the next value. Without
        // one, the closed container is itself a complete value and the loop asks its parent.
        break;
      }
      open.pop_back();
      sink.Close();
    }
  }
}

base::Result<> Reader::Skip() {
  Discard sink;
  return WalkValue(sink);
}

base::Result<std::string_view> Reader::ReadRaw() {
  if (err_) return *err_;
  // White space is passed first so that the view starts at the value itself. Space inside the
  // value stays, and the view points into the input text.
  if (!SkipWs()) return Eof();
  const char* start = p_;
  if (auto r = Skip(); !r) return r.error();
  return std::string_view(start, static_cast<size_t>(p_ - start));
}

base::Result<Value> Reader::ReadValue() {
  ValueBuilder builder(*this);
  // On failure the half-built tree is freed along with the builder.
  if (auto r = WalkValue(builder); !r) return r.error();
  return builder.Take();
}

base::Result<> Reader::Finish() {
  if (err_) return *err_;
  // Containers opened by BeginObject or BeginArray must have been read to their end, so that
  // NextKey or NextElement has returned false for each.
  if (!stack_.empty()) return Fail(base::Error("json: Finish inside an open value"));
  if (SkipWs()) return SyntaxError("after top-level value");
  return {};
}

// ---------------------------------------------------------------------------
// Writer.

void Writer::Bool(bool b) {
  Sep();
  if (b) {
    out_->append("true", 4);
  } else {
    out_->append("false", 5);
  }
}

void Writer::Int(int64_t i) {
  Sep();
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_->append(buf, static_cast<size_t>(r.ptr - buf));
}

void Writer::Uint(uint64_t u) {
  Sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_->append(buf, static_cast<size_t>(r.ptr - buf));
}

namespace {

// The writer's error for a number JSON cannot carry.
base::Error UnsupportedNumber(double d) {
  return base::Errorf("json: unsupported value: {}", std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
}

}  // namespace

void Writer::Double(double d) {
  Sep();
  // Keeps the first error and still writes null, so the text stays well formed. TryWrite looks at
  // this error; Write and AppendWrite do not.
  if (!std::isfinite(d) && !err_) err_ = UnsupportedNumber(d);
  internal::AppendDouble(out_, d);
}

void Writer::Float(float f) {
  Sep();
  if (!std::isfinite(f) && !err_) err_ = UnsupportedNumber(f);
  internal::AppendFloat(out_, f);
}

void Writer::String(std::string_view s) {
  Sep();
  AppendQuoted(out_, s);
}

void Writer::Raw(std::string_view json_text) {
  Sep();
  // Empty text becomes null because some value must stand here. Other text goes out unchecked, so
  // the caller must pass exactly one valid JSON value.
  if (json_text.empty()) {
    out_->append("null", 4);
  } else {
    out_->append(json_text);
  }
}

void Writer::Key(std::string_view key) {
  Sep();
  AppendQuoted(out_, key);
  out_->push_back(':');
  // Keeps the member's value, which is written next, from putting a comma after the colon.
  need_comma_ = false;
}

// Iterative, like the parser, so any value the parser accepts can be written.
void Writer::WriteValue(const Value& root) {
  // One open container: a and i serve arrays, o and it serve objects, and a null a tells them
  // apart. The frames point into the tree, which must not change during the walk.
  struct Frame {
    const Array* a;
    size_t i;
    const Object* o;
    Object::const_iterator it;
  };
  std::vector<Frame> stack;
  const Value* v = &root;
  while (v != nullptr) {
    switch (v->kind()) {
      case Value::Kind::kNull: Null(); break;
      case Value::Kind::kBool: Bool(v->AsBool()); break;
      case Value::Kind::kNumber:
        // Kept literals go out digit for digit, and so do integers beyond 2^53.
        if (const std::string* t = v->NumberTextOrNull()) {
          Raw(*t);
        } else {
          Double(v->AsNumber());
        }
        break;
      case Value::Kind::kString: String(v->AsString()); break;
      case Value::Kind::kArray:
        BeginArray();
        stack.push_back(Frame{&v->AsArray(), 0, nullptr, {}});
        break;
      case Value::Kind::kObject:
        BeginObject();
        stack.push_back(Frame{nullptr, 0, &v->AsObject(), v->AsObject().begin()});
        break;
    }
    // Looks for the next value to write. Containers that are used up are closed on the way, and if
    // the stack runs empty v stays null and the outer loop ends.
    v = nullptr;
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.a) {
        if (f.i < f.a->size()) {
          // The position advances before the element is written, so the frame is already at the
          // next one when the walk returns to it.
          v = &(*f.a)[f.i++];
          break;
        }
        EndArray();
      } else {
        if (f.it != f.o->end()) {
          Key(f.it->first);
          v = &f.it->second;
          ++f.it;
          break;
        }
        EndObject();
      }
      stack.pop_back();
    }
  }
}

// ---------------------------------------------------------------------------
// Whole texts.

base::Result<Value> Parse(std::string_view text, const ParseOptions& opts) {
  Reader r(text, opts);
  auto v = r.ReadValue();
  if (!v) return v.error();
  // Without this, text such as 1 2 would parse as 1.
  if (auto f = r.Finish(); !f) return f.error();
  return v;
}

std::string Write(const Value& v) {
  std::string out;
  AppendWrite(v, &out);
  return out;
}

// Adds to whatever the string already holds; nothing is cleared.
void AppendWrite(const Value& v, std::string* out) {
  Writer w(out);
  w.WriteValue(v);
}

base::Result<std::string> TryWrite(const Value& v) {
  std::string out;
  Writer w(&out);
  w.WriteValue(v);
  // The partial text is dropped when a number was NaN or infinite, so the caller gets either
  // complete output or the error.
  if (w.error()) return *w.error();
  return out;
}

}  // namespace json
