/*
 * Text is walked character by character with base::DecodeRune, which sets how cells are counted,
 * cut and padded.
 */
#include "cmd/kuv/cmd/kuvcmd-celltext.h"

#include "pkg/base/utf8.h"

namespace cmd {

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
    // Stops before the character that would pass keepBytes, so a multi-byte character is never
    // split.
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
