/*
 * Checks both encoders and both decoders against fixed vectors, against each other and against a
 * slow encoder kept here, so that a mistake shared by an encoder and its decoder still shows. The
 * tables hold the padded and the URL-safe case in one place, and malformed input is judged by the
 * full error text, which pins the reported byte offset. Random bytes come from fixed seeds, so a
 * failing length fails again on the next run.
 */
#include "pkg/base/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace base {
namespace {

TEST(Base64Test, EncodesKnownVectors) {
  struct Case {
    std::string_view in, std, url;
  };
  // The row "\xfb\xff" tells the alphabets apart: its bits split into 111110, 111111 and 1111 with
  // two zero bits added, the indexes 62, 63 and 60, hence "+/8" against "-_8". The row of zero
  // bytes states its length because a view made from a bare literal ends at the first NUL.
  const Case kCases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
      {std::string_view("\x00\x00\x00", 3), "AAAA", "AAAA"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.std);
    EXPECT_EQ(Base64Encode(c.in), c.std);
    EXPECT_EQ(Base64URLEncode(c.in), c.url);
    auto d = Base64Decode(c.std);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(*d, c.in);
    auto u = Base64URLDecode(c.url);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(*u, c.in);
  }
}

TEST(Base64Test, RoundTripsEveryLengthAndByte) {
  std::mt19937 gen(7);
  // The lengths leave each remainder modulo 3, small and large: 63, 64 and 65 leave 0, 1 and 2,
  // and 65536 and 65537 leave 1 and 2.
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5}, size_t{63}, size_t{64},
                   size_t{65}, size_t{255}, size_t{65536}, size_t{65537}}) {
    SCOPED_TRACE(n);
    std::string data(n, '\0');
    for (char& c : data) c = static_cast<char>(gen());
    const std::string s = Base64Encode(data);
    const std::string u = Base64URLEncode(data);
    EXPECT_EQ(s.size(), Base64EncodedLen(n));
    EXPECT_EQ(u.size(), Base64URLEncodedLen(n));
    auto ds = Base64Decode(s);
    auto du = Base64URLDecode(u);
    ASSERT_TRUE(ds && du);
    EXPECT_EQ(*ds, data);
    EXPECT_EQ(*du, data);
  }
}

// One character at a time, the textbook way: what the encoder, whichever
// path it takes for a length, must match.
std::string ReferenceEncode(std::string_view data, std::string_view alphabet, bool pad) {
  std::string out;
  uint32_t bits = 0;
  int nbits = 0;
  for (unsigned char c : data) {
    // Bits already emitted are never cleared: they move up and out of the word, and the 0x3F mask
    // hides those still there. At most 4 bits wait when a byte arrives, so nbits never exceeds 12.
    bits = bits << 8 | c;
    nbits += 8;
    while (nbits >= 6) out.push_back(alphabet[bits >> (nbits -= 6) & 0x3F]);
  }
  // The 2 or 4 bits left go to the top of a last character, with zeros below. For "f" (0x66) the
  // loop emits 25, "Z", and keeps 2 bits; 0x66 << 4 masked is 32, "g", and padding makes it
  // "Zg==".
  if (nbits > 0) out.push_back(alphabet[bits << (6 - nbits) & 0x3F]);
  while (pad && out.size() % 4 != 0) out.push_back('=');
  return out;
}

TEST(Base64Test, EveryLengthAndEveryIndexMatchesTheTextbookEncoding) {
  constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::mt19937 gen(11);
  // Every 6-bit index in every position of a group: 0x00..0xFF repeated,
  // then random bytes, cut at every length around the wide steps.
  std::string data;
  // Since 256 leaves 1 when divided by 3, each of the three passes starts at another place in the
  // 3-byte group, so every byte value meets every place.
  for (int i = 0; i < 3 * 256; ++i) data.push_back(static_cast<char>(i));
  for (int i = 0; i < 4096; ++i) data.push_back(static_cast<char>(gen()));
  // Past 100 the step is 97, which also leaves 1 modulo 3, so the long lengths keep cycling
  // through the three kinds of ending.
  for (size_t n = 0; n <= data.size(); n += n < 100 ? 1 : 97) {
    SCOPED_TRACE(n);
    const std::string_view in(data.data(), n);
    ASSERT_EQ(Base64Encode(in), ReferenceEncode(in, kStd, true));
    ASSERT_EQ(Base64URLEncode(in), ReferenceEncode(in, kURL, false));
  }
}

TEST(Base64Test, RejectsMalformedInputAtTheOffendingByte) {
  struct Case {
    std::string_view in;
    bool url;
    int offset;
  };
  // The offset depends on the fault. A last group with too few characters is reported at its first
  // one ("Zm9vZ" gives 4), a wrong byte or a misplaced "=" at itself ("Zg=x" gives 2), and padding
  // that stops early at the end of the text ("Zg=" gives 3).
  const Case kCases[] = {
      {"Z", false, 0},          // one character cannot make a byte
      {"Zg", false, 0},         // standard form needs its padding
      {"Zg=", false, 3},        // one "=" short
      {"Zm9vZ", false, 4},
      {"Zm9v\nYmFy", false, 4},  // no line breaks
      {"Zm9v YmFy", false, 4},
      {"Zm9v\r\n", false, 4},
      {"Zg==Zg==", false, 4},   // data after the padding
      {"Zm9=v", false, 4},
      {"Zg=x", false, 2},
      {"Z===", false, 1},
      {"====", false, 0},
      {"Zm-v", false, 2},       // URL alphabet in a standard text
      {"Zg==", true, 2},        // padding in an unpadded text
      {"Z", true, 0},
      {"Zm+v", true, 2},
      {"Zm9vY", true, 4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    auto r = c.url ? Base64URLDecode(c.in) : Base64Decode(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("illegal base64 data at input byte {}", c.offset));
  }
}

TEST(Base64Test, IgnoresUnusedBitsOfTheLastCharacter) {
  // "Z" and "h" are 011001 and 100001. The first 8 bits are 0x66, "f", and the last four, 0001,
  // are dropped, where the encoder would have written zeros ("Zg==").
  auto r = Base64Decode("Zh==");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "f");
}

}  // namespace
}  // namespace base
