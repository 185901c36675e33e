/*
 * Guesses a MIME type from the leading bytes of a buffer by trying signatures in a fixed order,
 * where the first match wins. SniffMimeType goes through the HTML tags, the XML prefix, the Sig
 * tables by way of FirstMatch, and separate matchers for MP4, WebM and MP3, whose layouts a masked
 * pattern can't describe. If nothing matches, a scan for control bytes decides between text and
 * binary. At has no bounds check, so a matcher has to compare lengths before it indexes.
 */
#include "pkg/util/fileutil/sniff.h"

#include <cstdint>

namespace fileutil {

namespace {

using Bytes = std::string_view;

// Where char is signed, a raw 0xFF would read as -1, and the range and mask tests need 255. The
// caller must know that i is below d.size().
uint8_t At(Bytes d, size_t i) { return static_cast<uint8_t>(d[i]); }

bool IsWhitespaceByte(uint8_t b) {
  return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

// Escape, 0x1B, falls between the last two ranges, so terminal color codes stay text. Bytes from
// 0x20 up aren't binary either, which lets UTF-8 through.
bool IsBinaryDataByte(uint8_t b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// Pattern matching with a mask: every byte of the input, masked, equals the
// pattern's byte. An empty mask means all 0xFF. With skipWs, leading
// whitespace bytes of the input are ignored.
bool Matches(Bytes data, Bytes pattern, Bytes mask = {}, bool skipWs = false) {
  size_t s = 0;
  if (skipWs) {
    while (s < data.size() && IsWhitespaceByte(At(data, s))) ++s;
  }
  if (data.size() - s < pattern.size()) return false;
  for (size_t p = 0; p < pattern.size(); ++p, ++s) {
    uint8_t m = mask.empty() ? 0xFF : At(mask, p);
    // Only the input is masked, so the pattern must hold 0 wherever the mask does. In the RIFF
    // entries the four size bytes become 0 and are compared with 0, so any size passes.
    if ((At(data, s) & m) != At(pattern, p)) return false;
  }
  return true;
}

// An HTML tag: leading whitespace, the tag compared without regard to ASCII
// case, then a tag-terminating byte (space or ">").
bool MatchesHtmlTag(Bytes data, Bytes tag) {
  size_t s = 0;
  while (s < data.size() && IsWhitespaceByte(At(data, s))) ++s;
  if (data.size() - s < tag.size() + 1) return false;
  for (size_t p = 0; p < tag.size(); ++p, ++s) {
    uint8_t b = At(data, s);
    uint8_t want = At(tag, p);
    // Clearing bit 0x20 folds 'h' (0x68) to 'H' (0x48). This runs only where the tag has a letter
    // A to Z, so tags must be stored in upper case; other characters compare exactly.
    if (want >= 'A' && want <= 'Z') b &= 0xDF;
    if (b != want) return false;
  }
  // s is now just past the tag, and the length check above left room for this byte. It tells "<b>"
  // from "<bx>".
  uint8_t tt = At(data, s);
  return tt == 0x20 || tt == 0x3E;
}

bool MatchesMp4(Bytes d) {
  if (d.size() < 12) return false;
  uint64_t boxSize = (uint64_t{At(d, 0)} << 24) | (uint64_t{At(d, 1)} << 16) |
                     (uint64_t{At(d, 2)} << 8) | uint64_t{At(d, 3)};
  // The box must lie wholly within the bytes given, which bounds the brand loop below. Since
  // SniffMimeType passes at most kSniffLen bytes, a longer first box isn't recognized.
  if (d.size() < boxSize || boxSize % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  if (d.substr(8, 3) == "mp4") return true;
  // Compatible brands, four bytes each, after the major brand and version.
  for (uint64_t i = 16; i + 3 <= boxSize; i += 4) {
    if (d.substr(i, 3) == "mp4") return true;
  }
  return false;
}

// Size in bytes of the EBML variable-length integer at d[i].
size_t VintSize(Bytes d, size_t i) {
  // The leading zero bits of the first byte give the length: 0x84 has its top bit set, so the size
  // is 1; 0x40 has one zero first, so it is 2.
  uint8_t mask = 0x80;
  size_t size = 1;
  while (size < 8 && size < d.size() && (At(d, i) & mask) == 0) {
    mask >>= 1;
    ++size;
  }
  return size;
}

// pattern at d[s...end), after any zero padding bytes.
bool MatchesPadded(Bytes d, Bytes pattern, size_t s, size_t end) {
  while (s < end && At(d, s) == 0) ++s;
  // Needs s <= end, or the subtraction would wrap. MatchesWebm calls this with at least five bytes
  // left.
  if (end - s < pattern.size()) return false;
  return d.substr(s, pattern.size()) == pattern;
}

bool MatchesWebm(Bytes d) {
  if (d.size() < 4 || d.substr(0, 4) != "\x1A\x45\xDF\xA3") return false;
  // Look for the DocType element (0x42 0x82) with the value "webm".
  for (size_t i = 4; i < d.size() && i < 38; ++i) {
    if (i + 1 >= d.size() || At(d, i) != 0x42 || At(d, i + 1) != 0x82) continue;
    size_t j = i + 2;
    if (j >= d.size()) return false;
    j += VintSize(d, j);
    if (j + 4 >= d.size()) return false;
    if (MatchesPadded(d, "webm", j, d.size())) return true;
  }
  return false;
}

constexpr uint32_t kMp3SampleRates[] = {44100, 48000, 32000};
// In bits per second, indexed by four header bits. The 15 entries cover 0 to 14; MatchesMp3Header
// refuses 15 before either rate table is read.
constexpr uint32_t kMpeg1Rates[] = {0,      32000,  40000,  48000,  56000,  64000,  80000, 96000,
                                    112000, 128000, 160000, 192000, 224000, 256000, 320000};
constexpr uint32_t kMpeg25Rates[] = {0,     8000,  16000, 24000,  32000,  40000,  48000, 56000,
                                     64000, 80000, 96000, 112000, 128000, 144000, 160000};

// An MPEG audio layer III frame header at d[s].
bool MatchesMp3Header(Bytes d, size_t s) {
  if (d.size() < s + 4) return false;
  if (At(d, s) != 0xFF || (At(d, s + 1) & 0xE0) != 0xE0) return false;
  uint8_t layer = (At(d, s + 1) & 0x06) >> 1;
  if (layer == 0) return false;
  uint8_t bitRate = (At(d, s + 2) & 0xF0) >> 4;
  if (bitRate == 15) return false;
  uint8_t sampleRate = (At(d, s + 2) & 0x0C) >> 2;
  if (sampleRate == 3) return false;
  // The layer is stored in reverse: a field of 1 gives 4 - 1 = 3, layer III.
  return 4 - layer == 3;
}

// Size of the frame whose header MatchesMp3Header accepted at d[s].
size_t Mp3FrameSize(Bytes d, size_t s) {
  uint8_t version = (At(d, s + 1) & 0x18) >> 3;
  uint8_t bitRateIndex = (At(d, s + 2) & 0xF0) >> 4;
  uint64_t bitRate = (version & 0x01) != 0 ? kMpeg1Rates[bitRateIndex] : kMpeg25Rates[bitRateIndex];
  uint64_t freq = kMp3SampleRates[(At(d, s + 2) & 0x0C) >> 2];
  bool pad = (At(d, s + 2) & 0x02) != 0;
  uint64_t scale = version == 1 ? 72 : 144;
  // 128000 bit/s at 44100 Hz gives 128000 * 144 / 44100 = 417, rounded down; padding adds one
  // byte.
  uint64_t size = bitRate * scale / freq;
  if (pad) ++size;
  return static_cast<size_t>(size);
}

// Two consecutive frame headers, the second where the first frame ends.
bool MatchesMp3WithoutId3(Bytes d) {
  if (!MatchesMp3Header(d, 0)) return false;
  size_t skipped = Mp3FrameSize(d, 0);
  // Rate index 0 gives a size of 0 or 1. Without the lower limit, a size of 0 would test the first
  // header again and take one frame for two.
  if (skipped < 4 || skipped > d.size()) return false;
  return MatchesMp3Header(d, skipped);
}

struct Sig {
  Bytes pattern;
  Bytes mask;  // empty: exact match
  std::string_view type;
};

using namespace std::string_view_literals;

constexpr std::string_view kHtmlTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",    "<DIV", "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",   "<BODY",   "<BR",  "<P",   "<!--",
};

constexpr Sig kTextSigs[] = {
    {"%PDF-"sv, {}, "application/pdf"},
    {"%!PS-Adobe-"sv, {}, "application/postscript"},
    {"\xFE\xFF"sv, {}, "text/plain; charset=utf-16be"},
    {"\xFF\xFE"sv, {}, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF"sv, {}, "text/plain; charset=utf-8"},
};

// The sv suffix keeps a literal's full length; built from a plain pointer, a pattern would end at
// its first zero byte.
constexpr Sig kImageSigs[] = {
    {"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    {"BM"sv, {}, "image/bmp"},
    {"GIF87a"sv, {}, "image/gif"},
    {"GIF89a"sv, {}, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, {}, "image/png"},
    {"\xFF\xD8\xFF"sv, {}, "image/jpeg"},
};

// Some literals are split because a hex escape takes in every hex digit after it: "\x00AIFF" would
// lose its "A" to the escape.
constexpr Sig kAudioVideoSigs[] = {
    {"FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/aiff"},
    {"ID3"sv, {}, "audio/mpeg"},
    {"OggS\x00"sv, {}, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
    {"RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"},
};

constexpr Sig kArchiveSigs[] = {
    {"\x1F\x8B\x08"sv, {}, "application/x-gzip"},
    {"PK\x03\x04"sv, {}, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"},
};

// 34 bytes of anything, then "LP": Embedded OpenType.
constexpr std::string_view kEotPattern =
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv;
constexpr std::string_view kEotMask =
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv;

// The first entry tests only bytes 34 and 35. As this table is tried last, it sees just the data
// that no earlier signature claimed.
constexpr Sig kFontSigs[] = {
    {kEotPattern, kEotMask, "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"sv, {}, "font/ttf"},
    {"OTTO"sv, {}, "font/otf"},
    {"ttcf"sv, {}, "font/collection"},
    {"wOFF"sv, {}, "font/woff"},
    {"wOF2"sv, {}, "font/woff2"},
    {"\x00" "asm"sv, {}, "application/wasm"},
};

template <size_t N>
std::string_view FirstMatch(Bytes data, const Sig (&sigs)[N]) {
  for (const Sig& sig : sigs) {
    if (Matches(data, sig.pattern, sig.mask)) return sig.type;
  }
  return {};
}

}  // namespace

std::string_view SniffMimeType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);

  for (std::string_view tag : kHtmlTags) {
    if (MatchesHtmlTag(data, tag)) return "text/html; charset=utf-8";
  }
  if (Matches(data, "<?xml", {}, /*skipWs=*/true)) return "text/xml; charset=utf-8";
  if (auto t = FirstMatch(data, kTextSigs); !t.empty()) return t;
  if (auto t = FirstMatch(data, kImageSigs); !t.empty()) return t;
  if (auto t = FirstMatch(data, kAudioVideoSigs); !t.empty()) return t;
  if (MatchesMp4(data)) return "video/mp4";
  if (MatchesWebm(data)) return "video/webm";
  if (MatchesMp3WithoutId3(data)) return "audio/mpeg";
  if (auto t = FirstMatch(data, kArchiveSigs); !t.empty()) return t;
  if (auto t = FirstMatch(data, kFontSigs); !t.empty()) return t;

  for (char c : data) {
    if (IsBinaryDataByte(static_cast<uint8_t>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace fileutil
