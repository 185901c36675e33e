#include "pkg/kuvutil/rpcdata.h"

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

}  // namespace

base::Result<std::optional<std::string>> NormalizeJsonNumbers(std::string_view text) {
  std::optional<std::string> out;
  size_t copied = 0;  // text[0, copied) is in out
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < n; ++i) {
        if (text[i] == '\\') {
          ++i;
        } else if (text[i] == '"') {
          ++i;
          break;
        }
      }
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
