#include "cmd/kuv/cmd/kuvcmd-celltext.h"

#include "pkg/base/quote.h"
#include "pkg/base/utf8.h"

namespace cmd {

namespace {

bool IsControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

// The quoted form of one character, without its quotes.
void AppendEscaped(std::string* out, std::string_view ch) {
  const std::string q = base::Quote(ch);
  out->append(q, 1, q.size() - 2);
}

}  // namespace

std::string escapeControlChars(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const base::DecodedRune d = base::DecodeRune(s.substr(i));
    const std::string_view ch = s.substr(i, d.width);
    const unsigned char first = static_cast<unsigned char>(s[i]);
    if ((d.valid && IsControl(d.rune)) || (!d.valid && first >= 0x80 && first <= 0x9F)) {
      AppendEscaped(&out, ch);
    } else {
      out.append(ch);
    }
    i += d.width;
  }
  return out;
}

size_t charCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += base::DecodeRune(s.substr(i)).width) ++n;
  return n;
}

std::string shortenText(std::string_view s, size_t maxBytes, size_t keepBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  size_t end = 0;
  while (end < s.size()) {
    const size_t w = base::DecodeRune(s.substr(end)).width;
    if (end + w > keepBytes) break;
    end += w;
  }
  return std::string(s.substr(0, end)) + "..";
}

std::string padRight(std::string_view s, size_t width) {
  std::string out(s);
  const size_t n = charCount(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

}  // namespace cmd
