// Number texts: a literal's double, float or exact integer, and the shortest
// text of a double or float.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "pkg/json/json.h"
#include "pkg/json/text_impl.h"

namespace json::internal {

bool LiteralToDouble(std::string_view lit, double* out) {
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), *out);
  if (r.ec == std::errc()) return true;
  if (r.ec != std::errc::result_out_of_range) return false;
  // Estimate the decimal magnitude to tell overflow from underflow.
  bool neg = !lit.empty() && lit[0] == '-';
  size_t i = neg ? 1 : 0;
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
  double d;
  if (!LiteralToDouble(lit, &d)) return false;
  if (std::fabs(d) > 1) return false;
  *out = std::signbit(d) ? -0.0f : 0.0f;
  return true;
}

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

namespace {

// The shortest decimal digits that read back as a finite value: d =
// 0.D1D2...Dn x 10^(Exp+1), with D1 != 0 unless the value is zero.
struct Decimal {
  bool Negative = false;
  char Digits[32];
  size_t Len = 0;
  int Exp = 0;  // the power of ten of the first digit
};

// The digits come from fmt, whose shortest form the program already
// carries; std::to_chars would bring its exact-digit tables along (over
// 100 KiB). fmt writes [-]I[.F][e(+|-)X].
template <typename F>
Decimal ShortestDecimal(F d) {
  char buf[64];
  const auto r = fmt::format_to_n(buf, sizeof buf - 1, "{}", d);
  const std::string_view text(buf, r.size);
  Decimal dec;
  size_t i = 0;
  if (text[0] == '-') {
    dec.Negative = true;
    i = 1;
  }
  int pointAt = -1;  // digits before the point, leading zeros included
  int leadingZeros = 0;
  int written = 0;
  for (; i < text.size() && text[i] != 'e'; ++i) {
    if (text[i] == '.') {
      pointAt = written;
      continue;
    }
    ++written;
    if (dec.Len == 0 && text[i] == '0') {
      ++leadingZeros;
      continue;
    }
    dec.Digits[dec.Len++] = text[i];
  }
  if (pointAt < 0) pointAt = written;
  while (dec.Len > 0 && dec.Digits[dec.Len - 1] == '0') --dec.Len;
  if (dec.Len == 0) {
    dec.Digits[dec.Len++] = '0';
    return dec;
  }
  int exp = 0;
  if (i < text.size()) {
    const char* from = text.data() + i + 1 + (text[i + 1] == '+');
    std::from_chars(from, text.data() + text.size(), exp);
  }
  dec.Exp = pointAt - 1 - leadingZeros + exp;
  return dec;
}

// D[.DDD]e(+|-)XX; a negative exponent is padded to two digits only when
// padNegative.
void AppendExponentForm(std::string* out, const Decimal& dec, bool padNegative) {
  if (dec.Negative) out->push_back('-');
  out->push_back(dec.Digits[0]);
  if (dec.Len > 1) {
    out->push_back('.');
    out->append(dec.Digits + 1, dec.Len - 1);
  }
  out->push_back('e');
  out->push_back(dec.Exp < 0 ? '-' : '+');
  const int mag = dec.Exp < 0 ? -dec.Exp : dec.Exp;
  if (mag < 10 && (dec.Exp >= 0 || padNegative)) out->push_back('0');
  char digits[8];
  const auto r = std::to_chars(digits, digits + sizeof digits, mag);
  out->append(digits, r.ptr);
}

// Writes the shortest digits that read back as d, in plain decimal form
// within [lo, hi) and in exponent form outside it (a one-digit negative
// exponent unpadded: 1e-7).
template <typename F>
void AppendFloating(std::string* out, F d, F lo, F hi) {
  if (!std::isfinite(d)) {
    out->append("null", 4);
    return;
  }
  const Decimal dec = ShortestDecimal(d);
  F a = std::fabs(d);
  if (a != 0 && (a < lo || a >= hi)) {
    AppendExponentForm(out, dec, /*padNegative=*/false);
    return;
  }
  if (dec.Negative) out->push_back('-');
  const int nd = static_cast<int>(dec.Len);
  const int exp = dec.Exp;
  if (exp >= nd - 1) {
    out->append(dec.Digits, dec.Len);
    out->append(static_cast<size_t>(exp - (nd - 1)), '0');
  } else if (exp >= 0) {
    out->append(dec.Digits, static_cast<size_t>(exp) + 1);
    out->push_back('.');
    out->append(dec.Digits + exp + 1, static_cast<size_t>(nd - exp - 1));
  } else {
    out->append("0.", 2);
    out->append(static_cast<size_t>(-exp - 1), '0');
    out->append(dec.Digits, dec.Len);
  }
}

}  // namespace

void AppendDouble(std::string* out, double d) { AppendFloating<double>(out, d, 1e-6, 1e21); }
void AppendFloat(std::string* out, float f) { AppendFloating<float>(out, f, 1e-6f, 1e21f); }

}  // namespace json::internal

namespace json {

void AppendShortestScientific(std::string* out, double d) {
  if (!std::isfinite(d)) {
    out->append(std::isnan(d) ? "nan" : d < 0 ? "-inf" : "inf");
    return;
  }
  internal::AppendExponentForm(out, internal::ShortestDecimal(d), /*padNegative=*/true);
}

}  // namespace json

namespace json::internal {

namespace {

// The magnitude and sign of a validated literal whose exact value is an
// integer of at most 64 bits of magnitude; false for any other value. A
// literal in plain integer form is the common case and takes the fast path.
bool ExactIntegerLiteral(std::string_view lit, bool* negative, uint64_t* magnitude) {
  *negative = !lit.empty() && lit[0] == '-';
  std::string_view rest = lit.substr(*negative ? 1 : 0);
  const size_t intEnd = rest.find_first_of(".eE");
  if (intEnd == std::string_view::npos) {
    auto r = std::from_chars(rest.data(), rest.data() + rest.size(), *magnitude);
    return r.ec == std::errc() && r.ptr == rest.data() + rest.size();
  }
  // The value is digits * 10^exp10, digits being the integer and fraction
  // digits run together.
  std::string_view intDigits = rest.substr(0, intEnd), fracDigits;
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
    for (char c : rest) exp10 = std::min(exp10 * 10 + (c - '0'), kExpCap);
    if (expNegative) exp10 = -exp10;
  }
  exp10 -= static_cast<int64_t>(fracDigits.size());
  std::string digits;
  digits.reserve(intDigits.size() + fracDigits.size());
  digits.append(intDigits).append(fracDigits);
  const size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) {
    *magnitude = 0;
    return true;
  }
  const size_t last = digits.find_last_not_of('0');
  exp10 += static_cast<int64_t>(digits.size() - 1 - last);
  std::string_view significant = std::string_view(digits).substr(first, last - first + 1);
  // A fraction left over, or more than the 20 digits of 2^64.
  if (exp10 < 0 || static_cast<int64_t>(significant.size()) + exp10 > 20) return false;
  uint64_t m = 0;
  auto r = std::from_chars(significant.data(), significant.data() + significant.size(), m);
  if (r.ec != std::errc()) return false;
  for (int64_t i = 0; i < exp10; ++i) {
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
  if (m > kMaxPositive + (negative ? 1 : 0)) return false;
  *out = negative ? static_cast<int64_t>(~m + 1) : static_cast<int64_t>(m);
  return true;
}

bool ParseUint64Literal(std::string_view lit, uint64_t* out) {
  bool negative;
  uint64_t m;
  if (!ExactIntegerLiteral(lit, &negative, &m) || (negative && m != 0)) return false;
  *out = m;
  return true;
}

bool ParseDoubleLiteral(std::string_view lit, double* out) { return LiteralToDouble(lit, out); }
bool ParseFloatLiteral(std::string_view lit, float* out) { return LiteralToFloat(lit, out); }

}  // namespace json::internal
