// Non-cryptographic hashing for naming things compactly. Not a security
// measure: anyone can produce collisions.
#pragma once

#include <cstdint>
#include <string_view>

namespace base {

inline constexpr uint64_t kFnv64Offset = 14695981039346656037ull;
inline constexpr uint64_t kFnv64Prime = 1099511628211ull;

// 64-bit FNV-1a of the bytes of s, continuing from `seed` (the offset basis
// for a fresh hash), so a long input may be hashed in pieces.
constexpr uint64_t Fnv1a64(std::string_view s, uint64_t seed = kFnv64Offset) {
  uint64_t h = seed;
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= kFnv64Prime;
  }
  return h;
}

}  // namespace base
