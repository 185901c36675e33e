/*
 * Checks the sniffer from three sides: a table with sample data for each kind of result, the limit
 * on how many bytes count, and truncated input. Mp3Frame and Mp4 build the samples that need a
 * consistent size inside them, and both the table and the truncation test use them. The table also
 * holds near misses, which must fall through to text or binary.
 */
#include "pkg/util/fileutil/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace fileutil {
namespace {

using namespace std::string_literals;

std::string Mp3Frame() {
  // MPEG-1 layer III, 128 kbit/s, 44.1 kHz, no padding: 417 bytes a frame.
  std::string frame = "\xFF\xFB\x90\x00"s;
  // The filler is not 0xFF, so it can't pass for a frame header. One frame followed by filler
  // therefore fails at offset 417, where the second header should be.
  frame.resize(417, '\x11');
  return frame;
}

std::string Mp4(std::string_view major, std::string_view compatible) {
  std::string box = "\x00\x00\x00\x00"s + "ftyp" + std::string(major) + "\x00\x00\x02\x00"s +
                    std::string(compatible);
  // Only the lowest byte of the big-endian size is patched, so the box must stay under 256 bytes.
  // With two compatible brands it is 4 + 4 + 4 + 4 + 8 = 24, and the "free" box after it isn't
  // counted.
  box[3] = static_cast<char>(box.size());
  return box + "\x00\x00\x00\x08" "free"s;
}

TEST(SniffTest, IdentifiesSignatures) {
  struct Case {
    std::string name;
    std::string data;
    std::string_view want;
  };
  // The filler bytes are binary control bytes, so without the "LP" at offset 34 this would come
  // out as application/octet-stream.
  const std::string eot = std::string(34, '\x01').append("LP").append(8, '\x02');
  // The DocType id 42 82 stands at offset 9. Its length byte 0x84 at 11 is a one-byte integer, so
  // the value "webm" is looked for at 12.
  const std::string webm = "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm\x42\x87\x81\x04"s;
  // Samples that need their zero bytes carry the s suffix; a plain literal ends at the first zero
  // when it becomes a std::string.
  const Case kCases[] = {
      {"html doctype", "<!DOCTYPE html>\n<html>", "text/html; charset=utf-8"},
      {"html after whitespace, any case", " \t\r\n\f<hTmL lang=en>", "text/html; charset=utf-8"},
      {"html comment", "<!-- note -->", "text/html; charset=utf-8"},
      {"html needs a terminating byte", "<bx>plain", "text/plain; charset=utf-8"},
      {"paragraph", "<p>hello</p>", "text/html; charset=utf-8"},
      {"xml", "  <?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
      {"xml is case-sensitive", "<?XML version", "text/plain; charset=utf-8"},
      {"pdf", "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n", "application/pdf"},
      {"pdf not after whitespace", " %PDF-1.7", "text/plain; charset=utf-8"},
      {"postscript", "%!PS-Adobe-3.0\n", "application/postscript"},
      {"utf-16be bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
      {"ico", "\x00\x00\x01\x00\x01\x00\x10\x10"s, "image/x-icon"},
      {"cur", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"bmp", "BM\x36\x00\x0c\x00\x00\x00"s, "image/bmp"},
      {"gif87a", "GIF87a\x01\x00", "image/gif"},
      {"gif89a", "GIF89a\x01\x00", "image/gif"},
      {"webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"png", "\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
      {"aiff", "FORM\x00\x00\x10\x00" "AIFFCOMM"s, "audio/aiff"},
      {"mp3 with id3", "ID3\x04\x00\x00\x00\x00\x00\x00"s, "audio/mpeg"},
      {"ogg", "OggS\x00\x02\x00\x00"s, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"avi", "RIFF\x00\x10\x00\x00" "AVI LIST"s, "video/avi"},
      {"wave", "RIFF\x00\x10\x00\x00WAVEfmt "s, "audio/wave"},
      {"mp4 major brand", Mp4("mp42", "isomavc1"), "video/mp4"},
      {"mp4 compatible brand", Mp4("isom", "avc1mp41"), "video/mp4"},
      {"ftyp of another kind", Mp4("qt  ", "qt  "), "application/octet-stream"},
      {"webm", webm, "video/webm"},
      {"matroska is not webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x88matroska"s,
       "application/octet-stream"},
      {"mp3 without id3", Mp3Frame() + Mp3Frame(), "audio/mpeg"},
      {"one mp3 frame is not enough", Mp3Frame() + std::string(20, '\x11'),
       "application/octet-stream"},
      {"gzip", "\x1F\x8B\x08\x00\x00\x00\x00\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar 4", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"rar 5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"eot", eot, "application/vnd.ms-fontobject"},
      {"ttf", "\x00\x01\x00\x00\x00\x0F"s, "font/ttf"},
      {"otf", "OTTO\x00\x0B"s, "font/otf"},
      {"ttc", "ttcf\x00\x01"s, "font/collection"},
      {"woff", "wOFF\x00\x01"s, "font/woff"},
      {"woff2", "wOF2\x00\x01"s, "font/woff2"},
      {"text with tabs, escape and form feed", "a\tb\r\n\x1B[0m\x0C", "text/plain; charset=utf-8"},
      {"utf-8 text", "gr\xC3\xBC\xC3\x9F dich", "text/plain; charset=utf-8"},
      {"nul byte", "abc\x00"s, "application/octet-stream"},
      {"vertical tab", "abc\x0B", "application/octet-stream"},
      {"unit separator", "abc\x1F", "application/octet-stream"},
      {"short prefixes match nothing", "GIF8", "text/plain; charset=utf-8"},
      {"empty", "", "text/plain; charset=utf-8"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SniffMimeType(c.data), c.want);
  }
}

TEST(SniffTest, LooksOnlyAtTheFirst512Bytes) {
  std::string text(kSniffLen, 'a');
  // The two control bytes land at offsets 512 and 513, just past the limit. The explicit length 2
  // is needed because the first of them is zero.
  EXPECT_EQ(SniffMimeType(text + std::string("\x00\x01", 2)), "text/plain; charset=utf-8");
  text[kSniffLen - 1] = '\x00';
  EXPECT_EQ(SniffMimeType(text), "application/octet-stream");
}

TEST(SniffTest, TruncatedStructuresNeverReadPastTheEnd) {
  // Every prefix of each structured signature: sizes and lengths inside the
  // data must not lead the sniffer outside it (ASan checks the reads).
  std::string mp4Huge = "\x7F\xFF\xFF\xF0" "ftypisom"s + std::string(20, 'x');
  // The last two inputs aim at the MP3 tables: 0xF0 holds rate index 15, which has no entry, and
  // 0x00 holds index 0, which gives a frame size of 0. The WebM inputs end at or soon after the
  // DocType id.
  const std::string inputs[] = {
      Mp3Frame() + Mp3Frame(),
      Mp4("isom", "avc1mp41"),
      mp4Huge,
      "\x1A\x45\xDF\xA3\x42\x82\x80\x00\x00\x00\x00"s,
      "\x1A\x45\xDF\xA3\x42\x82"s,
      "\x1A\x45\xDF\xA3\x42\x82\x01"s,
      "\xFF\xFB\xF0\x00"s,
      "\xFF\xFB\x00\x00\xFF\xFB"s,
  };
  for (const std::string& in : inputs) {
    for (size_t n = 0; n <= in.size(); ++n) {
      std::string prefix = in.substr(0, n);  // own allocation, so ASan sees its end
      EXPECT_FALSE(SniffMimeType(prefix).empty());
    }
  }
  // The declared size 0x7FFFFFF0 is a multiple of four, so it is the length comparison that
  // refuses it. None of the bytes is a binary control byte, hence plain text.
  EXPECT_EQ(SniffMimeType(mp4Huge), "text/plain; charset=utf-8")
      << "a box larger than the data is no MP4";
}

}  // namespace
}  // namespace fileutil
