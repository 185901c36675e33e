#include "pkg/base/base64.h"

#include <array>
#include <bit>
#include <cstring>

#include <immintrin.h>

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

// Per position in a quantum, each character's value already shifted to its
// place in the 24 decoded bits; bytes outside the alphabet set the top byte.
using ShiftedMap = std::array<std::array<uint32_t, 256>, 4>;

constexpr ShiftedMap MakeShiftedMap(const DecodeMap& m) {
  ShiftedMap t{};
  for (int pos = 0; pos < 4; ++pos) {
    for (int c = 0; c < 256; ++c) {
      t[pos][c] = m[c] == kInvalid ? 0xFF000000u : uint32_t{m[c]} << (18 - 6 * pos);
    }
  }
  return t;
}

constexpr ShiftedMap kStdShifted = MakeShiftedMap(kStdDecode);
constexpr ShiftedMap kURLShifted = MakeShiftedMap(kURLDecode);

// The two characters of every 12-bit group: one lookup per two characters.
using PairTable = std::array<std::array<char, 2>, 4096>;

constexpr PairTable MakePairTable(const char* alphabet) {
  PairTable t{};
  for (int i = 0; i < 4096; ++i) t[i] = {alphabet[i >> 6], alphabet[i & 0x3F]};
  return t;
}

constexpr PairTable kStdPairs = MakePairTable(kStdAlphabet);
constexpr PairTable kURLPairs = MakePairTable(kURLAlphabet);

// Encodes 12 bytes into 16 characters per step, 16 bytes loaded (so at least
// 16 must be readable): each 3-byte group is spread over a 32-bit lane, its
// four 6-bit indices moved to the lane's four bytes by two multiplies, and the
// indices turned into characters by adding an offset picked by range (A-Z,
// a-z, 0-9, then the alphabet's two last characters). Returns the bytes taken.
__attribute__((target("ssse3"))) size_t EncodeSsse3(const uint8_t* src, size_t n, char* dst, const char* alphabet) {
  const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
  const auto last = [&](int k) { return static_cast<char>(alphabet[62 + k] - 62 - k); };
  const __m128i offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                        '0' - 52, '0' - 52, '0' - 52, '0' - 52, last(0), last(1), 'A', 0, 0);
  size_t i = 0;
  for (; i + 16 <= n; i += 12) {
    __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    in = _mm_shuffle_epi8(in, spread);
    const __m128i hi = _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
    const __m128i lo = _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
    const __m128i idx = _mm_or_si128(hi, lo);
    // Range per index: 0..25 picks 13, 26..51 picks 0, 52..61 pick 1..10,
    // 62 and 63 pick 11 and 12.
    __m128i pick = _mm_subs_epu8(idx, _mm_set1_epi8(51));
    pick = _mm_or_si128(pick, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), idx), _mm_set1_epi8(13)));
    const __m128i chars = _mm_add_epi8(_mm_shuffle_epi8(offsets, pick), idx);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), chars);
    dst += 16;
  }
  return i;
}

bool HasSsse3() {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}

// Writes the encoding of src[0, n) at dst, which has room for it.
void EncodeTo(const uint8_t* src, size_t n, char* dst, const char* alphabet, const PairTable& pairs, bool pad) {
  size_t i = 0;
  if (n >= 16 && HasSsse3()) {
    i = EncodeSsse3(src, n, dst, alphabet);
    dst += i / 3 * 4;
  }
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = uint32_t{src[i]} << 16 | uint32_t{src[i + 1]} << 8 | src[i + 2];
    std::memcpy(dst, pairs[v >> 12].data(), 2);
    std::memcpy(dst + 2, pairs[v & 0xFFF].data(), 2);
    dst += 4;
  }
  const size_t rest = n - i;
  if (rest == 0) return;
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
}

std::string Encode(const uint8_t* src, size_t n, const char* alphabet, const PairTable& pairs, bool pad) {
  std::string out;
  out.resize(pad ? Base64EncodedLen(n) : Base64URLEncodedLen(n));
  EncodeTo(src, n, out.data(), alphabet, pairs, pad);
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

Result<std::string> Decode(std::string_view src, const DecodeMap& map, const ShiftedMap& sh, bool pad) {
  std::string out;
  out.resize(src.size() / 4 * 3 + 3);  // room for every form; shrunk in place below
  char* dst = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(src.data());
  const size_t n = src.size();
  size_t si = 0;
  // Whole quanta of alphabet characters; padding, bad bytes and the short end
  // fall through to DecodeTail, which words the error.
  while (si + 4 <= n) {
    const uint32_t v = sh[0][p[si]] | sh[1][p[si + 1]] | sh[2][p[si + 2]] | sh[3][p[si + 3]];
    if (v >> 24) break;  // a byte outside the alphabet
    // Four bytes at once, the fourth a spare that the next quantum or the
    // room kept at the end of out takes.
    uint32_t be = v << 8;
    if constexpr (std::endian::native == std::endian::little) be = __builtin_bswap32(be);
    std::memcpy(dst, &be, 4);
    dst += 3;
    si += 4;
  }
  if (auto r = DecodeTail(src, si, map, pad, dst); !r) return r.error();
  out.resize(static_cast<size_t>(dst - out.data()));
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  return Encode(reinterpret_cast<const uint8_t*>(data.data()), data.size(), kStdAlphabet, kStdPairs, true);
}
std::string Base64Encode(std::span<const uint8_t> data) {
  return Encode(data.data(), data.size(), kStdAlphabet, kStdPairs, true);
}
Result<std::string> Base64Decode(std::string_view text) { return Decode(text, kStdDecode, kStdShifted, true); }

std::string Base64URLEncode(std::string_view data) {
  return Encode(reinterpret_cast<const uint8_t*>(data.data()), data.size(), kURLAlphabet, kURLPairs, false);
}
std::string Base64URLEncode(std::span<const uint8_t> data) {
  return Encode(data.data(), data.size(), kURLAlphabet, kURLPairs, false);
}
Result<std::string> Base64URLDecode(std::string_view text) { return Decode(text, kURLDecode, kURLShifted, false); }

}  // namespace base
