/*
 * Makes, parses and prints UUIDs held as 16 bytes in text order. Parse picks the form by length
 * alone and reduces the prefixed and braced forms to ParseCanonical. NewV7 joins random bytes with
 * a value from NextV7Time, whose last result is the one piece of shared state and is guarded by
 * gV7Mu.
 */
#include "pkg/base/uuid.h"

#include <chrono>

#include "pkg/base/mutex.h"
#include "pkg/base/quote.h"
#include "pkg/base/rand.h"
#include "pkg/base/strings.h"

namespace base {

namespace {

constexpr char kUuidHex[] = "0123456789abcdef";
// Offsets of the 16 bytes' first hex digits in the canonical form.
constexpr int kCanonicalOffsets[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<UUID> ParseCanonical(std::string_view s) {
  // The caller must pass exactly 36 characters, as nothing here checks the length before indexing.
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return Error("invalid UUID format");
  std::array<uint8_t, 16> b{};
  for (int i = 0; i < 16; ++i) {
    const int hi = HexVal(s[kCanonicalOffsets[i]]), lo = HexVal(s[kCanonicalOffsets[i] + 1]);
    if (hi < 0 || lo < 0) return Error("invalid UUID format");
    b[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return UUID(b);
}

// Milliseconds in the top 48 bits, a 12-bit sequence below, never repeating
// within the process.
Mutex gV7Mu;
uint64_t gV7Last GUARDED_BY(gV7Mu) = 0;

// Half a millisecond, 500000 ns, gives 500000 * 4096 / 1000000 = 2048; the largest fraction,
// 999999 ns, gives 4095, so seq fits in its 12 bits.
uint64_t NextV7Time() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const uint64_t nanos = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  const uint64_t millis = nanos / 1000000;
  // The sub-millisecond fraction scaled to 12 bits.
  const uint64_t seq = (nanos % 1000000) * 4096 / 1000000;
  uint64_t t = millis << 12 | seq;
  MutexLock lock(gV7Mu);
  // Covers two calls in the same tick and a clock set back. Adding 1 to a sequence of 4095 carries
  // into the milliseconds, so the stamp may run slightly ahead of the clock.
  if (t <= gV7Last) t = gV7Last + 1;
  gV7Last = t;
  return t;
}

}  // namespace

Result<UUID> UUID::NewRandom() {
  std::array<uint8_t, 16> b{};
  if (auto r = RandomFill(b.data(), b.size()); !r) return r.error();
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return UUID(b);
}

UUID UUID::NewV4() {
  auto u = NewRandom();
  if (!u) Panic(Wrap(u.error(), "generating random UUID"));
  return *u;
}

Result<UUID> UUID::NewV7() {
  std::array<uint8_t, 16> b{};
  // Fills the last eight bytes only; the first eight are written below. A failure returns before a
  // time value is used up.
  if (auto r = RandomFill(b.data() + 8, 8); !r) return r.error();
  const uint64_t t = NextV7Time();
  const uint64_t millis = t >> 12;
  const uint64_t seq = t & 0xFFF;
  // Most significant byte first (shifts 40, 32 ... 0), so that comparing bytes compares times.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(millis >> (40 - 8 * i));
  // A sequence of 0xABC gives the bytes 7A BC: the version stays in the high half of byte 6.
  b[6] = static_cast<uint8_t>(0x70 | (seq >> 8));
  b[7] = static_cast<uint8_t>(seq);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return UUID(b);
}

Result<UUID> UUID::Parse(std::string_view s) {
  switch (s.size()) {
    case 36:
      return ParseCanonical(s);
    case 36 + 9:
      if (!EqualFoldAscii(s.substr(0, 9), "urn:uuid:")) {
        return Errorf("invalid urn prefix: {}", Quote(s.substr(0, 9)));
      }
      return ParseCanonical(s.substr(9));
    case 36 + 2:
      if (s.front() != '{' || s.back() != '}') return Error("invalid UUID format");
      return ParseCanonical(s.substr(1, 36));
    case 32: {
      std::array<uint8_t, 16> b{};
      for (int i = 0; i < 16; ++i) {
        const int hi = HexVal(s[2 * i]), lo = HexVal(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return Error("invalid UUID format");
        b[i] = static_cast<uint8_t>(hi << 4 | lo);
      }
      return UUID(b);
    }
    default:
      return Errorf("invalid UUID length: {}", s.size());
  }
}

std::string UUID::String() const {
  // Starts as 36 dashes; the digits overwrite all but positions 8, 13, 18 and 23.
  std::string out(36, '-');
  for (int i = 0; i < 16; ++i) {
    out[kCanonicalOffsets[i]] = kUuidHex[bytes_[i] >> 4];
    out[kCanonicalOffsets[i] + 1] = kUuidHex[bytes_[i] & 0xF];
  }
  return out;
}

}  // namespace base
