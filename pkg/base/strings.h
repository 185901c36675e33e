// Small text helpers that C++20 lacks. Bytes in, bytes out: nothing here
// validates UTF-8, and invalid bytes pass through unchanged.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// s without leading and trailing white space (IsSpace in utf8.h).
std::string_view TrimSpace(std::string_view s);

// s cut at every occurrence of sep (non-empty): n occurrences give n + 1
// parts, so "" gives one empty part and "a:" gives "a" and "".
std::vector<std::string> Split(std::string_view s, std::string_view sep);

// s cut around runs of white space; no empty parts.
std::vector<std::string> Fields(std::string_view s);

std::string Join(const std::vector<std::string>& parts, std::string_view sep);

constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// ASCII case folding only: other bytes pass unchanged and compare exactly.
constexpr char ToLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ToLowerAscii(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);

// s as a decimal integer in the signed 32-bit range: an optional "+" or "-",
// then one or more digits (leading zeros allowed), nothing else.
std::optional<int32_t> ParseInt32(std::string_view s);

inline std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}
inline std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix) ? s.substr(0, s.size() - suffix.size()) : s;
}

}  // namespace base
