/*
 * Turns arbitrary bytes into quoted or control-free text. Both scanners copy plain ASCII straight
 * through, hand the rest to DecodeRune, then either keep the raw bytes or write a substitute. The
 * public functions only fix the mode, and both families share AppendEscape, so a decoded control
 * is spelled the same in each.
 */
#include "pkg/base/quote.h"

#include "pkg/base/utf8.h"

namespace base {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Writes exactly digits characters, highest nibble first, so leading zeros stay: 0x85 with digits
// 4 takes shifts 12, 8, 4, 0 and gives 0085. Higher nibbles are dropped, so the caller must pick a
// width that fits v.
void AppendHex(std::string* out, char32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out->push_back(kLowerHex[(v >> shift) & 0xF]);
}

// The escape of a character that Quote does not keep as it is.
void AppendEscape(std::string* out, char32_t r) {
  switch (r) {
    case '"': out->append("\\\""); return;
    case '\\': out->append("\\\\"); return;
    case '\a': out->append("\\a"); return;
    case '\b': out->append("\\b"); return;
    case '\f': out->append("\\f"); return;
    case '\n': out->append("\\n"); return;
    case '\r': out->append("\\r"); return;
    case '\t': out->append("\\t"); return;
    case '\v': out->append("\\v"); return;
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
    // Steps by one byte only, so decoding resumes at the very next one: e6 97 e6 97 a5 gives two
    // escapes, then the whole character.
    if (!d.valid) {
      out->append("\\x");
      AppendHex(out, c, 2);
      ++i;
      continue;
    }
    const std::string_view raw = s.substr(i, d.width);
    i += d.width;
    const char32_t r = d.rune;
    // Quote and backslash are printable, so without their own test they would go out bare and
    // break the quoting.
    if (r != '"' && r != '\\' && IsPrint(r) && !(asciiOnly && r >= 0x80)) {
      out->append(raw);
      continue;
    }
    AppendEscape(out, r);
  }
  out->push_back('"');
}

enum class Controls { kEscape, kEscapeKeepLines, kReplace };

std::string HandleControls(std::string_view s, Controls how) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    // A byte 0x80 to 0x9F counts only where decoding fails at it; the 0x82 inside e2 82 ac is
    // stepped over with its character.
    const bool control =
        d.valid ? d.rune < 0x20 || (d.rune >= 0x7F && d.rune <= 0x9F) : c >= 0x80 && c <= 0x9F;
    const bool kept = how == Controls::kEscapeKeepLines && (c == '\t' || c == '\n');
    if (!control || kept) {
      out.append(s.substr(i, d.width));
    } else if (how == Controls::kReplace) {
      out.push_back('?');
    } else if (d.valid) {
      AppendEscape(&out, d.rune);
    } else {
      out.append("\\x");
      AppendHex(&out, c, 2);
    }
    i += d.width;
  }
  return out;
}

}  // namespace

std::string EscapeControls(std::string_view s) { return HandleControls(s, Controls::kEscape); }

std::string EscapeControlsKeepLines(std::string_view s) { return HandleControls(s, Controls::kEscapeKeepLines); }

std::string ReplaceControls(std::string_view s) { return HandleControls(s, Controls::kReplace); }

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
