/*
 * Checks the debugterm command at three levels: the decoder and its helpers on literal byte
 * strings, the hex dump's columns, and whole command lines run through the fixture. The decoder
 * and dump tests compare complete output, so a change of spacing or wording in any covered line
 * shows up here. The command tests swap the shared stdinReader for a string, or clear rpcClient,
 * to pick the road the data takes. None of them needs a reachable host.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "cmd/kuv/cmd/kuvcmd-debugterm-decode.h"
#include "cmd/kuv/cmd/kuvcmd-debugterm.h"
#include "cmd/kuv/cmd/kuvcmd-testing.h"

namespace cmd {
namespace {

using ::testing::HasSubstr;

// Both fields view string literals, which outlive the table. A view built from a plain literal
// stops at the first NUL, so an input that holds one must give its length, as the "CTL 0x00" case
// does.
struct DecodeCase {
  std::string_view in;
  std::string_view want;
};

// Each case fixes one rule of the line format. In the case with "8C", forwards of 1, 2 and 5
// columns add up to 8, shown only on the last part. A cut-off "ESC [ 1 2" gives "CSI 2 1", because
// the last byte present is taken as the final one.
TEST(DebugTermDecodeTest, TokensBecomeLines) {
  // Some inputs are split into two adjacent literals because a hex escape takes every hex digit
  // that follows: "\x1b7" would be read as one number, not as ESC and "7".
  const DecodeCase kCases[] = {
      {"", ""},
      // Worked examples: text, SGR, folded cursor forward, BEL, OSC.
      {"hi\r\n\x1b[31mred\x1b[0m\x1b[3Cx\a\x1b]0;title\a",
       "TXT \"hi\\r\\n\"\nCSI m 31 // fg ansi color 1\nTXT \"red\"\nCSI m 0 // reset all\n"
       "TXT \"   x\" // 3C\nBEL\nOSC 0 \"title\"\n"},
      {"x\x1b[C\x1b[2Cy\r\nz\x1b[5C", "TXT \"x   y\\r\\n\"\nTXT \"z     \" // 8C\n"},
      {"\x1b[3C", "TXT \"   \" // 3C\n"},
      {"\x1b[0C", "CSI C 0 // cursor forward\n"},
      {"\x1b[+3C", "TXT \"   \" // 3C\n"},
      {"\x1b[1;2C", "CSI C 1;2 // cursor forward\n"},
      {"\x1b[?5C", "CSI C ?5 // cursor forward\n"},
      // Non-printable but valid UTF-8 stays in the text run.
      {"a\xc2\x85" "b\xe2\x80\x8b", "TXT \"a\\u0085b\\u200b\"\n"},
      {"\xc3\xa9t\xc3\xa9", "TXT \"\xc3\xa9t\xc3\xa9\"\n"},
      // DEC private modes.
      {"\x1b[?1049h", "DEC SET 1049 // alt screen + save cursor\n"},
      {"\x1b[?25l", "DEC RST 25 // show cursor\n"},
      {"\x1b[?1;2004h", "DEC SET 1;2004\n"},
      {"\x1b[?025h", "DEC SET 025\n"},
      {"\x1b[?h", "DEC SET \n"},
      // CSI names and SGR descriptions.
      {"\x1b[2J", "CSI J 2 // erase display\n"},
      {"\x1b[H", "CSI H // cursor position\n"},
      {"\x1b[m", "CSI m // reset all\n"},
      {"\x1b[1;31m", "CSI m 1;31\n"},
      {"\x1b[38;2;255;128;0m", "CSI m 38;2;255;128;0 // fg rgb(255,128,0)\n"},
      {"\x1b[48;2;1;2;3;9m", "CSI m 48;2;1;2;3;9 // bg rgb(1,2,3)\n"},
      {"\x1b[48;5;21m", "CSI m 48;5;21 // bg color256(21)\n"},
      {"\x1b[38;2;1;2m", "CSI m 38;2;1;2\n"},
      {"\x1b[38:2:1:2:3m", "CSI m 38:2:1:2:3\n"},
      {"\x1b[107m", "CSI m 107 // bg bright color 7\n"},
      {"\x1b[93m", "CSI m 93 // fg bright color 3\n"},
      {"\x1b[44m", "CSI m 44 // bg ansi color 4\n"},
      {"\x1b[22m", "CSI m 22 // normal intensity\n"},
      {"\x1b[>4;1m", "CSI m >4;1\n"},
      {"\x1b[2 q", "CSI q 2 \n"},
      {"\x1b[5y", "CSI y 5\n"},
      // Cut off by the end of the data.
      {"\x1b[12", "CSI 2 1\n"},
      {"\x1b[", "CSI \"\\x1b[\"\n"},
      {"\x1b]", "OSC \"\\x1b]\"\n"},
      {"\x1b", "ESC\n"},
      // Other escapes: intermediates are decoded as what they are.
      {"\x1b(B", "ESC \"\\x1b(\"\nTXT \"B\"\n"},
      {"\x1b" "7", "ESC \"\\x1b7\"\n"},
      {"\x1b\x1b[1m", "ESC \"\\x1b\\x1b\"\nTXT \"[1m\"\n"},
      // DCS, PM and APC end only at ST.
      {"\x1bPq1\x1b\\", "DCS \"\\x1bPq1\\x1b\\\\\"\n"},
      {"\x1bPa\ab", "DCS \"\\x1bPa\\ab\"\n"},
      {"\x1b^x\x1b\\y", "PM \"\\x1b^x\\x1b\\\\\"\nTXT \"y\"\n"},
      {"\x1b_\xc3\xa9\x1b\\", "APC \"\\x1b_\\u00e9\\x1b\\\\\"\n"},
      // OSC bodies.
      {"\x1b]7;file:///tmp\x1b\\", "OSC 7 \"file:///tmp\"\n"},
      {"\x1b]133;A\a", "OSC 133 \"A\"\n"},
      {"\x1b]1337\a", "OSC \"1337\"\n"},
      {"\x1b]0;t\xc3\xa9", "OSC 0 \"t\\u00e9\"\n"},
      // Control and invalid bytes.
      {std::string_view("\x00\x08\x7f\xff", 4), "CTL 0x00\nCTL 0x08\nCTL 0x7f\nCTL 0xff\n"},
      {"a\xe6\x97", "TXT \"a\"\nCTL 0xe6\nCTL 0x97\n"},
      {"ab\r\n\r\ncd\ref\a", "TXT \"ab\\r\\n\\r\\n\"\nTXT \"cd\\r\"\nTXT \"ef\"\nBEL\n"},
  };
  for (const DecodeCase& c : kCases) {
    // Names the failing case; PrintToString escapes control bytes, so the message itself stays
    // readable.
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(formatDebugTermDecode(c.in), c.want);
  }
}

// Pieces that the lines show bare are shown bare only when they are printable
// ASCII: output meant for a person's terminal must not drive that terminal.
TEST(DebugTermDecodeTest, NoLineCarriesALiveControlByte) {
  // Each input puts a control or non-ASCII byte where the line would otherwise show a bare piece:
  // as a final byte, a DEC mode, an OSC code or a colour field. In "ESC [ 1 LF" the line feed is
  // the final byte, hence the quoted "\n" ahead of the parameter.
  const DecodeCase kCases[] = {
      {"\x1b[\x1b[31m", "CSI [ \"\\x1b\"\nTXT \"31m\"\n"},
      {"\x1b[1\n", "CSI \"\\n\" 1\n"},
      {"\x1b[?\x01" "5h", "DEC SET \"\\x015\"\n"},
      {"\x1b]\x1b[2J;x\a", "OSC \"\\x1b[2J\" \"x\"\n"},
      {"\x1b[38;2;\x9b" "1;2;3m", "CSI m \"38;2;\\x9b1;2;3\" // fg rgb(\"\\x9b1\",2,3)\n"},
      {"\x1b[38;5;\x07m", "CSI m \"38;5;\\a\" // fg color256(\"\\a\")\n"},
  };
  for (const DecodeCase& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    const std::string out = formatDebugTermDecode(c.in);
    EXPECT_EQ(out, c.want);
    // Holds for the output whatever the table expects, so a wrong expectation cannot hide a
    // control byte. The cast matters where char is signed: bytes from 0x80 up would be negative
    // and fail the 0x20 test.
    for (char ch : out) {
      const auto b = static_cast<unsigned char>(ch);
      EXPECT_TRUE(ch == '\n' || (b >= 0x20 && b != 0x7f)) << static_cast<int>(b);
    }
  }
}

TEST(DebugTermDecodeTest, CursorForwardFoldingIsBounded) {
  // This value parses as a column count but exceeds the per-sequence limit; the next one is beyond
  // the signed 32-bit range and does not parse. Both must end as the same kind of CSI line.
  EXPECT_EQ(formatDebugTermDecode("\x1b[2147483647C"), "CSI C 2147483647 // cursor forward\n");
  EXPECT_EQ(formatDebugTermDecode("\x1b[2147483648C"), "CSI C 2147483648 // cursor forward\n");
  EXPECT_EQ(formatDebugTermDecode("\x1b[10001C"), "CSI C 10001 // cursor forward\n");
  EXPECT_EQ(formatDebugTermDecode("\x1b[10000C"), "TXT \"" + std::string(10000, ' ') + "\" // 10000C\n");

  // Many sequences within the per-sequence bound stop folding once the whole
  // input has folded its share.
  std::string many;
  const int64_t perSeq = kMaxCursorForwardColumns;
  // 1048576 / 10000 gives 104 sequences, or 1040000 blanks. A 105th would reach 1050000 and pass
  // the total, so the three extra sequences must stay unfolded.
  const int64_t fits = kMaxCursorForwardTotal / perSeq;
  for (int64_t i = 0; i < fits + 3; ++i) many += "\x1b[10000C";
  const std::string out = formatDebugTermDecode(many);
  // The 1000 bytes of slack cover the text line's own wrapping and the three CSI lines.
  EXPECT_LT(out.size(), static_cast<size_t>(kMaxCursorForwardTotal) + 1000);
  // The folded count must be followed at once by the first unfolded sequence, which shows that
  // folding stops exactly at the limit.
  EXPECT_THAT(out, HasSubstr(fmt::format("\" // {}C\nCSI C 10000 // cursor forward\n", fits * perSeq)));
}

TEST(DebugTermDecodeTest, HelpersFollowTheirGrammar) {
  EXPECT_EQ(consumeDebugTermText("ab\x1b", 0), std::make_pair(size_t{0}, size_t{2}));
  EXPECT_EQ(consumeDebugTermText("\x01", 0), std::make_pair(size_t{0}, size_t{0}));
  // Starts at offset 1 and takes three bytes and then two, ending at 6. An encoded U+FFFD is real
  // text and must not be mistaken for a decoding error.
  EXPECT_EQ(consumeDebugTermText("x\xef\xbf\xbd\xc2\x80", 1), std::make_pair(size_t{1}, size_t{6}));
  // A lead byte without its continuation is not text, so the run is empty and end equals start.
  EXPECT_EQ(consumeDebugTermText("\xc2", 0), std::make_pair(size_t{0}, size_t{0}));

  using Parts = std::vector<std::string_view>;
  EXPECT_EQ(splitOnCRLFRuns("ab\r\n\r\ncd\ref"), (Parts{"ab\r\n\r\n", "cd\r", "ef"}));
  EXPECT_EQ(splitOnCRLFRuns("\n\n"), (Parts{"\n\n"}));
  // Empty text gives no parts at all, not one empty part.
  EXPECT_EQ(splitOnCRLFRuns(""), Parts{});

  EXPECT_EQ(parseCursorForwardN("\x1b[C"), std::make_pair(int64_t{1}, true));
  EXPECT_EQ(parseCursorForwardN("\x1b[007C"), std::make_pair(int64_t{7}, true));
  EXPECT_FALSE(parseCursorForwardN("\x1b[-3C").second);
  EXPECT_FALSE(parseCursorForwardN("\x1b[ 3C").second);
  EXPECT_FALSE(parseCursorForwardN("\x1b[3D").second);

  EXPECT_EQ(describeSGR(""), "reset all");
  EXPECT_EQ(describeSGR("+1"), "bold");
  EXPECT_EQ(describeSGR("38"), "");
  // The 256-colour form is described only when nothing follows it, unlike the rgb form, where the
  // decode table accepts a trailing 9.
  EXPECT_EQ(describeSGR("38;5;1;2"), "");
}

TEST(DebugTermHexDumpTest, SixteenBytesALineWithAlignedColumns) {
  EXPECT_EQ(formatHexDump(""), "");
  EXPECT_EQ(formatHexDump("Hello World.ABCDxyz"),
            "00000000  48 65 6c 6c 6f 20 57 6f  72 6c 64 2e 41 42 43 44  |Hello World.ABCD|\n"
            "00000010  78 79 7a                                          |xyz|\n");
  // Exactly eight bytes fill the first group; the padding must still cover the gap between the
  // groups and the empty second one, so that the bar stays in its column.
  EXPECT_EQ(formatHexDump("abcdefgh"), "00000000  61 62 63 64 65 66 67 68                           |abcdefgh|\n");
  // The length is explicit because the input holds a NUL. The five bytes 00, 1b, 7f, ff and 0a
  // show as dots, while the final blank shows as itself.
  EXPECT_EQ(formatHexDump(std::string_view("0123456789\x00\x1b\x7f\xff\n ", 16)),
            "00000000  30 31 32 33 34 35 36 37  38 39 00 1b 7f ff 0a 20  |0123456789..... |\n");
  EXPECT_EQ(formatHexDump("0123456789abcdefZ"),
            "00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"
            "00000010  5a                                                |Z|\n");
  // 1000 bytes make 62 full lines and one of eight, so 63 in all, and the last offset is 62 * 16 =
  // 992, or 3e0 in hex.
  const std::string dump = formatHexDump(std::string(1000, 'x'));
  EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 63);
  EXPECT_THAT(dump, testing::EndsWith("000003e0  78 78 78 78 78 78 78 78                           |xxxxxxxx|\n"));
}

class DebugTermCommandTest : public CommandLineTest {
 protected:
  // The reader is a local, so the shared pointer must be put back before returning, or later runs
  // would read through a dangling one.
  RunResult RunWithStdin(std::string input, const std::vector<std::string>& args) {
    base::StringReader in(std::move(input));
    base::Reader* saved = stdinReader;
    stdinReader = &in;
    RunResult r = Run(args);
    stdinReader = saved;
    return r;
  }
};

TEST_F(DebugTermCommandTest, SavedOutputNeedsNoHost) {
  struct Case {
    std::string in;
    std::vector<std::string> args;
    std::string out;
    std::string errPrefix;
  };
  // In the first case ten bytes are missing at three columns each, plus one column for the group
  // gap and two before the bar; the last of these is in the literal that follows. The "--size 0"
  // case passes because size is checked only on the host road.
  const Case kCases[] = {
      {"Hi\x1b[1m", {"debugterm", "--stdin"}, "00000000  48 69 1b 5b 31 6d" + std::string(10 * 3 + 2, ' ') + " |Hi.[1m|\n", ""},
      {"Hi\x1b[1m", {"debugterm", "--stdin", "--mode", "DECODE"}, "TXT \"Hi\"\nCSI m 1 // bold\n", ""},
      {R"([{"data":"a"},{"data":"\u001b[2J"},{}])", {"debugterm", "--stdin", "--mode", "decode"},
       "TXT \"a\"\nCSI J 2 // erase display\n", ""},
      {R"(["a","b"])", {"debugterm", "--stdin", "--mode", "decode"}, "TXT \"ab\"\n", "json read err "},
      {"[]", {"debugterm", "--stdin", "--mode", "decode"}, "", ""},
      {"  [not json", {"debugterm", "--stdin", "--mode", "decode"}, "TXT \"  [not json\"\n", "json read err "},
      {"", {"debugterm", "--stdin", "--size", "0"}, "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    RunResult r = RunWithStdin(c.in, c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    if (c.errPrefix.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      // The middle of the message is the JSON package's own wording, so only the prefix and the
      // closing line feed are fixed.
      EXPECT_THAT(r.err, testing::StartsWith(c.errPrefix));
      EXPECT_THAT(r.err, testing::EndsWith("\n"));
    }
  }
}

TEST_F(DebugTermCommandTest, StdinWinsOverTheInputFileAndTheFileIsReadWhole) {
  char path[] = "/tmp/kuv-debugterm-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the command opens it.
  std::ofstream(path) << R"([{"data":"from file"}])";
  EXPECT_EQ(RunWithStdin("from stdin", {"debugterm", "--stdin", "--input", path, "--mode", "decode"}).out,
            "TXT \"from stdin\"\n");
  // Gives the file's data only if the --stdin set by the run before does not carry over into this
  // one.
  EXPECT_EQ(RunWithStdin("", {"debugterm", "--input", path, "--mode", "decode"}).out, "TXT \"from file\"\n");
  ::unlink(path);
}

TEST_F(DebugTermCommandTest, HostRoadNeedsAToken) {
  // No host is reachable here, so each case must end before any call.
  ScopedEnv block("VORNTERM_BLOCKID", std::nullopt);
  rpcClient = nullptr;
  // The bad mode would be refused in debugTermRun, so getting the token error instead shows that
  // the connection step comes first.
  RunResult r = Run({"debugterm", "--mode", "bogus"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: kuv must be run inside a Vorn-managed SSH session (VORNTERM_JWT not found)\n");
}

}  // namespace
}  // namespace cmd
