#include "pkg/kuvutil/rpcdata.h"

#include <cstring>

namespace kuvutil {
namespace {

bool IsNumberByte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// An integer literal of at most 15 digits is exactly a double and is written
// back as the same digits.
bool KeepsItsText(std::string_view lit) {
  size_t digits = 0;
  for (char c : lit) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c != '-') {
      return false;
    }
  }
  return digits <= 15;
}

// The index after the quote that closes the string whose text starts at
// from, or text.size() when it is unterminated. Long strings (stream
// payloads) are skipped a quote at a time: a quote closes the string unless
// an odd run of backslashes stands before it.
size_t StringEnd(std::string_view text, size_t from) {
  const size_t n = text.size();
  size_t i = from;
  while (i < n) {
    const void* q = std::memchr(text.data() + i, '"', n - i);
    if (q == nullptr) return n;
    const size_t quote = static_cast<size_t>(static_cast<const char*>(q) - text.data());
    size_t backslashes = 0;
    while (quote - backslashes > from && text[quote - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return quote + 1;
    i = quote + 1;
  }
  return n;
}

}  // namespace

base::Result<std::optional<std::string>> NormalizeJsonNumbers(std::string_view text) {
  std::optional<std::string> out;
  size_t copied = 0;  // text[0, copied) is in out
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    if (c == '"') {
      i = StringEnd(text, i + 1);
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < n && IsNumberByte(text[i])) ++i;
    const std::string_view lit = text.substr(start, i - start);
    if (KeepsItsText(lit)) continue;
    json::Reader r(lit);
    auto d = r.ReadDouble();
    if (!d) return d.error();
    std::string formatted;
    json::Writer(&formatted).Double(*d);
    if (formatted == lit) continue;
    if (!out) {
      out.emplace();
      out->reserve(text.size() + 16);
    }
    out->append(text.substr(copied, start - copied));
    out->append(formatted);
    copied = i;
  }
  if (out) out->append(text.substr(copied));
  return out;
}

}  // namespace kuvutil
