/*
 * Checks the workspace listing text and the log tail against exact expected output. The pure text
 * functions get in-memory input, so line counting and escaping are settled there without a file.
 * The file tests then use a temporary directory to check what reading adds: the 16384-byte window,
 * the refusal of anything but a regular file, and the error wording.
 */
#include "cmd/kuv/cmd/kuvcmd-query.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "pkg/json/json.h"
#include "pkg/util/shellutil/shelltest.h"

namespace cmd {
namespace {

kuvrpc::WorkspaceInfoData Workspace(std::string window, std::string oid, std::string name, std::string icon,
                                    std::string color) {
  vornobj::Workspace ws;
  ws.OID = std::move(oid);
  ws.Name = std::move(name);
  ws.Icon = std::move(icon);
  ws.Color = std::move(color);
  return kuvrpc::WorkspaceInfoData{.WindowId = std::move(window), .WorkspaceData = ws};
}

TEST(WorkspaceListTest, SevenLinesPerWorkspaceAndValidJsonWhateverTheNames) {
  EXPECT_EQ(workspaceListText({}), "[\n]\n");
  // The second name puts a quote, a backslash, a tab and byte 0x01 through the escaping, while
  // "<&>" and "é" must come out unchanged.
  const std::string two = workspaceListText(
      {Workspace("w1", "ws1", "Main", "house", "#fff"), Workspace("w2", "ws2", "a \"b\" \\ c\td\x01", "<&>", "é")});
  EXPECT_EQ(two,
            "[\n"
            "  {\n"
            "    \"windowId\": \"w1\",\n"
            "    \"workspaceId\": \"ws1\",\n"
            "    \"name\": \"Main\",\n"
            "    \"icon\": \"house\",\n"
            "    \"color\": \"#fff\"\n"
            "  },\n"
            "  {\n"
            "    \"windowId\": \"w2\",\n"
            "    \"workspaceId\": \"ws2\",\n"
            "    \"name\": \"a \\\"b\\\" \\\\ c\\td\\u0001\",\n"
            "    \"icon\": \"<&>\",\n"
            "    \"color\": \"é\"\n"
            "  }\n"
            "]\n");
  // Parsing the text back shows that the escapes decode to the original name, which the byte
  // comparison alone does not.
  auto parsed = json::Parse(two);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->AsArray()[1].Find("name")->AsString(), "a \"b\" \\ c\td\x01");

  // An entry without workspace data still gives the seven lines.
  const std::string bare = workspaceListText({kuvrpc::WorkspaceInfoData{.WindowId = "w"}});
  EXPECT_TRUE(json::Parse(bare).ok()) << bare;
  EXPECT_NE(bare.find("    \"name\": \"\",\n"), std::string::npos);
}

std::string Lines(int from, int to, bool finalNewline) {
  std::string s;
  for (int i = from; i <= to; ++i) {
    s += "line " + std::to_string(i);
    if (i < to || finalNewline) s += "\n";
  }
  return s;
}

TEST(LogTailTest, KeepsTheLastHundredPiecesAfterTheCut) {
  struct Case {
    std::string name;
    std::string bytes;
    bool cut;
    std::string want;
  };
  const Case kCases[] = {
      {"ten lines, no final newline", Lines(1, 10, false), false, Lines(1, 10, true)},
      {"final newline adds an empty line", Lines(1, 10, true), false, Lines(1, 10, true) + "\n"},
      {"more than a hundred", Lines(1, 150, false), false, Lines(51, 150, true)},
      {"final newline counts as a piece", Lines(1, 150, true), false, Lines(52, 150, true) + "\n"},
      {"cut drops the partial first line", "tial line\n" + Lines(1, 3, false), true, Lines(1, 3, true)},
      {"cut without a newline keeps all", "no newline", true, "no newline\n"},
      {"empty", "", false, "\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tailLogText(c.bytes, c.cut), c.want);
  }
}

class LogFileTest : public ::testing::Test {
 protected:
  // Must stay declared before dir_, whose initializer calls tmp_.path(): members are initialized
  // in declaration order.
  shellutil::shelltest::TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

TEST_F(LogFileTest, ReadsTheEndOfALargeLog) {
  const std::string path = dir_ + "/big.log";
  std::string content;
  // The content must be longer than kTailBytes, or the unsigned subtraction in the substr below
  // would wrap and throw.
  for (int i = 0; content.size() < 20000; ++i) content += "entry number " + std::to_string(i) + "\n";
  shellutil::shelltest::WriteFile(path, content);
  auto got = tailLogFile(path);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // The 16384-byte window starts inside a line, which is dropped.
  std::string window = content.substr(content.size() - kTailBytes);
  window = window.substr(window.find('\n') + 1);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(got->rfind("entry number", 0), 0u);
  EXPECT_EQ(*got, tailLogText(window, false));
}

TEST_F(LogFileTest, RefusesWhatIsNoRegularFileWithoutWaiting) {
  const std::string fifo = dir_ + "/fifo";
  // Nothing ever opens the FIFO for writing, so a plain blocking open for reading would hang the
  // test here instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string err;
  };
  const Case kCases[] = {
      {fifo, "opening log file: \"" + fifo + "\" is not a regular file"},
      {"/dev/null", "opening log file: \"/dev/null\" is not a regular file"},
      {dir_, "opening log file: \"" + dir_ + "\" is not a regular file"},
      {dir_ + "/missing.log", "opening log file: open " + dir_ + "/missing.log: no such file or directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    auto got = tailLogFile(c.path);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.err);
  }
}

}  // namespace
}  // namespace cmd
