#include "pkg/base/base64.h"

#include <array>

namespace base {

namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kInvalid = 0xFF;

using DecodeMap = std::array<uint8_t, 256>;

constexpr DecodeMap MakeDecodeMap(const char* alphabet) {
  DecodeMap m{};
  for (auto& v : m) v = kInvalid;
  for (int i = 0; i < 64; ++i) m[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  return m;
}

constexpr DecodeMap kStdDecode = MakeDecodeMap(kStdAlphabet);
constexpr DecodeMap kURLDecode = MakeDecodeMap(kURLAlphabet);

std::string Encode(const uint8_t* src, size_t n, const char* alphabet, bool pad) {
  std::string out;
  out.resize(pad ? Base64EncodedLen(n) : Base64URLEncodedLen(n));
  char* dst = out.data();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = uint32_t{src[i]} << 16 | uint32_t{src[i + 1]} << 8 | src[i + 2];
    *dst++ = alphabet[v >> 18 & 0x3F];
    *dst++ = alphabet[v >> 12 & 0x3F];
    *dst++ = alphabet[v >> 6 & 0x3F];
    *dst++ = alphabet[v & 0x3F];
  }
  const size_t rest = n - i;
  if (rest == 0) return out;
  uint32_t v = uint32_t{src[i]} << 16;
  if (rest == 2) v |= uint32_t{src[i + 1]} << 8;
  *dst++ = alphabet[v >> 18 & 0x3F];
  *dst++ = alphabet[v >> 12 & 0x3F];
  if (rest == 2) {
    *dst++ = alphabet[v >> 6 & 0x3F];
    if (pad) *dst++ = '=';
  } else if (pad) {
    *dst++ = '=';
    *dst++ = '=';
  }
  return out;
}

Error Corrupt(size_t offset) { return Errorf("illegal base64 data at input byte {}", offset); }

// Decodes the last, possibly short or padded, quantum starting at si. Offsets
// in errors are those of the conventional decoder.
Result<> DecodeTail(std::string_view src, size_t si, const DecodeMap& map, bool pad, char*& dst) {
  while (si < src.size()) {
    uint8_t q[4] = {0, 0, 0, 0};
    size_t j = 0;
    size_t dlen = 4;
    for (; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return Ok();
        if (j == 1 || pad) return Corrupt(si - j);
        dlen = j;
        break;
      }
      const unsigned char in = static_cast<unsigned char>(src[si]);
      ++si;
      const uint8_t v = map[in];
      if (v != kInvalid) {
        q[j] = v;
        continue;
      }
      if (!pad || in != '=') return Corrupt(si - 1);
      // Padding: only after two or three characters of the quantum.
      if (j < 2) return Corrupt(si - 1);
      if (j == 2) {
        if (si == src.size()) return Corrupt(src.size());
        if (src[si] != '=') return Corrupt(si - 1);
        ++si;
      }
      if (si < src.size()) return Corrupt(si);
      dlen = j;
      break;
    }
    const uint32_t v = uint32_t{q[0]} << 18 | uint32_t{q[1]} << 12 | uint32_t{q[2]} << 6 | q[3];
    *dst++ = static_cast<char>(v >> 16);
    if (dlen >= 3) *dst++ = static_cast<char>(v >> 8);
    if (dlen == 4) *dst++ = static_cast<char>(v);
    if (dlen < 4) break;
  }
  return Ok();
}

Result<std::string> Decode(std::string_view src, const DecodeMap& map, bool pad) {
  std::string out;
  out.resize(src.size() / 4 * 3 + 3);  // room for every form; shrunk in place below
  char* dst = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(src.data());
  const size_t n = src.size();
  size_t si = 0;
  // Whole quanta of alphabet characters; padding, bad bytes and the short end
  // fall through to DecodeTail, which words the error.
  while (si + 4 <= n) {
    const uint8_t a = map[p[si]], b = map[p[si + 1]], c = map[p[si + 2]], d = map[p[si + 3]];
    if ((a | b | c | d) & 0xC0) break;  // valid values are below 64
    const uint32_t v = uint32_t{a} << 18 | uint32_t{b} << 12 | uint32_t{c} << 6 | d;
    dst[0] = static_cast<char>(v >> 16);
    dst[1] = static_cast<char>(v >> 8);
    dst[2] = static_cast<char>(v);
    dst += 3;
    si += 4;
  }
  if (auto r = DecodeTail(src, si, map, pad, dst); !r) return r.error();
  out.resize(static_cast<size_t>(dst - out.data()));
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  return Encode(reinterpret_cast<const uint8_t*>(data.data()), data.size(), kStdAlphabet, true);
}
std::string Base64Encode(std::span<const uint8_t> data) {
  return Encode(data.data(), data.size(), kStdAlphabet, true);
}
Result<std::string> Base64Decode(std::string_view text) { return Decode(text, kStdDecode, true); }

std::string Base64URLEncode(std::string_view data) {
  return Encode(reinterpret_cast<const uint8_t*>(data.data()), data.size(), kURLAlphabet, false);
}
std::string Base64URLEncode(std::span<const uint8_t> data) {
  return Encode(data.data(), data.size(), kURLAlphabet, false);
}
Result<std::string> Base64URLDecode(std::string_view text) { return Decode(text, kURLDecode, false); }

}  // namespace base
