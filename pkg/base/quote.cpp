#include "pkg/base/quote.h"

#include "pkg/base/utf8.h"

namespace base {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

void AppendHex(std::string* out, char32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out->push_back(kLowerHex[(v >> shift) & 0xF]);
}

}  // namespace

namespace {

void AppendQuoteImpl(std::string* out, std::string_view s, bool asciiOnly) {
  out->reserve(out->size() + s.size() + 2);
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out->push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    if (!d.valid) {
      out->append("\\x");
      AppendHex(out, c, 2);
      ++i;
      continue;
    }
    const std::string_view raw = s.substr(i, d.width);
    i += d.width;
    const char32_t r = d.rune;
    if (r == '"' || r == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrint(r) && !(asciiOnly && r >= 0x80)) {
      out->append(raw);
      continue;
    }
    switch (r) {
      case '\a': out->append("\\a"); continue;
      case '\b': out->append("\\b"); continue;
      case '\f': out->append("\\f"); continue;
      case '\n': out->append("\\n"); continue;
      case '\r': out->append("\\r"); continue;
      case '\t': out->append("\\t"); continue;
      case '\v': out->append("\\v"); continue;
      default: break;
    }
    if (r < 0x20 || r == 0x7F) {
      out->append("\\x");
      AppendHex(out, r, 2);
    } else if (r < 0x10000) {
      out->append("\\u");
      AppendHex(out, r, 4);
    } else {
      out->append("\\U");
      AppendHex(out, r, 8);
    }
  }
  out->push_back('"');
}

}  // namespace

void AppendQuote(std::string* out, std::string_view s) { AppendQuoteImpl(out, s, false); }

void AppendQuoteASCII(std::string* out, std::string_view s) { AppendQuoteImpl(out, s, true); }

std::string QuoteASCII(std::string_view s) {
  std::string out;
  AppendQuoteASCII(&out, s);
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuote(&out, s);
  return out;
}

}  // namespace base
