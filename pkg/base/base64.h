// Base64, in the two forms the system puts on the wire:
//   - standard alphabet with "=" padding (data64 fields, keys, swap tokens);
//   - URL-safe alphabet without padding (token segments, short hashes).
//
// Decoding is strict: the input must be exactly the encoder's output form; a
// byte outside the alphabet (white space and line breaks included), missing
// or misplaced padding, or trailing data fails with
// "illegal base64 data at input byte N", N being the offset of the offending
// byte. Bits left over in the last character are ignored.
//
// Each call allocates its result once. Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace base {

// Standard alphabet, padded.
std::string Base64Encode(std::string_view data);
std::string Base64Encode(std::span<const uint8_t> data);
Result<std::string> Base64Decode(std::string_view text);

// URL-safe alphabet ("-" and "_"), unpadded.
std::string Base64URLEncode(std::string_view data);
std::string Base64URLEncode(std::span<const uint8_t> data);
Result<std::string> Base64URLDecode(std::string_view text);

// Length of the encoded text of n bytes.
constexpr size_t Base64EncodedLen(size_t n) { return (n + 2) / 3 * 4; }
constexpr size_t Base64URLEncodedLen(size_t n) { return (n * 8 + 5) / 6; }

}  // namespace base
