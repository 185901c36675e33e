/*
 * Compares the quoters and the encoder with exact expected text, then has real shells evaluate the
 * encoder's output. The tables hold one expected string per shell, so a change in quoting shows up
 * as a differing string. The last test runs bash, zsh and fish and compares the printed bytes with
 * the original value; PowerShell is checked by expected text only. The overlong-text test swaps
 * the log sink for a local one and has to put the old one back.
 */
#include "pkg/util/shellutil/shellquote.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/base/log.h"
#include "pkg/util/shellutil/shelltest.h"

namespace shellutil {
namespace {

using namespace std::string_literals;

// One input and its expected text from three quoters. HardQuoteZsh has no column: its special
// cases are in the encoder tests below.
struct QuoteCase {
  std::string in;
  std::string sh;    // HardQuote
  std::string fish;  // HardQuoteFish
  std::string pwsh;  // HardQuotePowerShell
};

TEST(ShellQuoteTest, QuotesForEachShell) {
  // The rows cover the empty text, words that stay bare except in PowerShell, and each escaped
  // character. The same byte can need different treatment: a backslash is doubled for sh and fish
  // but left alone for PowerShell, while a backtick is escaped for sh and PowerShell but left
  // alone for fish.
  const QuoteCase kCases[] = {
      {"", R"("")", R"("")", R"("")"},
      {"/usr/local/bin", "/usr/local/bin", "/usr/local/bin", R"("/usr/local/bin")"},
      {"-x", "-x", "-x", R"("-x")"},
      {"a=b,c:d@e", "a=b,c:d@e", "a=b,c:d@e", R"("a=b,c:d@e")"},
      {"a b", R"("a b")", R"("a b")", R"("a b")"},
      {"$HOME", R"("\$HOME")", R"("\$HOME")", R"("`$HOME")"},
      {"it's", R"("it's")", R"("it's")", R"("it's")"},
      {"`id`", R"("\`id\`")", R"("`id`")", R"("``id``")"},
      {R"(say "hi")", R"("say \"hi\"")", R"("say \"hi\"")", R"("say `"hi`"")"},
      {R"(back\slash)", R"("back\\slash")", R"("back\\slash")", R"("back\slash")"},
      {"line1\nline2", "\"line1\nline2\"", "\"line1\nline2\"", R"("line1`nline2")"},
      {"\xE2\x80\x9Cquoted\xE2\x80\x9D \xE2\x80\x9E", "\"\xE2\x80\x9Cquoted\xE2\x80\x9D \xE2\x80\x9E\"",
       "\"\xE2\x80\x9Cquoted\xE2\x80\x9D \xE2\x80\x9E\"", "\"`\xE2\x80\x9Cquoted`\xE2\x80\x9D `\xE2\x80\x9E\""},
      // Other characters of the same block, and a sequence cut short, stay as they are.
      {"\xE2\x80\x98x\xE2\x80", "\"\xE2\x80\x98x\xE2\x80\"", "\"\xE2\x80\x98x\xE2\x80\"",
       "\"\xE2\x80\x98x\xE2\x80\""},
  };
  for (const QuoteCase& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(HardQuote(c.in), c.sh);
    EXPECT_EQ(HardQuoteFish(c.in), c.fish);
    EXPECT_EQ(HardQuotePowerShell(c.in), c.pwsh);
  }
}

TEST(ShellQuoteTest, OverlongTextBecomesEmptyAndIsLoggedWithoutContent) {
  std::vector<std::string> lines;
  base::LogSink old = base::SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  std::string atLimit(kMaxQuoteSize, 'x');
  // The space keeps the text from passing as a bare word, so it has to be quoted. Neither a space
  // nor an "x" needs an escape, so the result is exactly the limit plus two quotes.
  atLimit[0] = ' ';
  std::string overLimit = atLimit + "y";
  EXPECT_EQ(HardQuote(atLimit).size(), kMaxQuoteSize + 2);
  EXPECT_EQ(HardQuotePowerShell(atLimit).size(), kMaxQuoteSize + 2);
  // A text of exactly kMaxQuoteSize bytes is still accepted, without a log line.
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(HardQuote(overLimit), "");
  EXPECT_EQ(HardQuoteFish(overLimit), "");
  EXPECT_EQ(HardQuotePowerShell(overLimit), "");
  // The sink writes to the local vector, so it must be gone before the function ends. It is put
  // back ahead of the ASSERT below, which leaves the test at once when it fails.
  base::SetLogSink(old);
  // One line for each of the three overlong calls: a quoter must not run the size check twice on
  // the same text.
  ASSERT_EQ(lines.size(), 3u);
  // 10,000,000 bytes at the limit plus the added "y".
  EXPECT_NE(lines[0].find("10000001"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("xxxx"), std::string::npos) << "the value leaked into the log";
}

TEST(ShellQuoteTest, ValidEnvVarNames) {
  for (const char* ok : {"A", "_", "_x1", "PATH", "a_B_9"}) EXPECT_TRUE(IsValidEnvVarName(ok)) << ok;
  // "1ABC" fails because a digit is accepted only after the first character. In UTF-8 "é" begins
  // with a byte above 0x7F, so it fails at the first character too.
  for (const char* bad : {"", "1ABC", "A-B", "A B", "A=B", "é", "A.B"}) EXPECT_FALSE(IsValidEnvVarName(bad)) << bad;
}

TEST(EncodeEnvVarsForShellTest, WritesOneAssignmentLinePerVariable) {
  const std::map<std::string, std::string> vars = {{"A", "1"}, {"B", "x y"}, {"C", "$v"}};
  struct Case {
    std::string shell;
    std::string want;
    std::map<std::string, std::string> more;  // added to vars
  };
  // The second zsh row shows where "=" matters: "=ls" begins with it and "a:=b" has it right after
  // a colon, so both are quoted, while "a=b:c" has neither and stays bare.
  const Case kCases[] = {
      {"bash", "export A=1\nexport B=\"x y\"\nexport C=\"\\$v\"\n"},
      {"zsh", "export A=1\nexport B=\"x y\"\nexport C=\"\\$v\"\n"},
      {"zsh",
       "export A=1\nexport B=\"x y\"\nexport C=\"\\$v\"\nexport D=\"=ls\"\nexport E=\"a:=b\"\nexport F=a=b:c\n",
       {{"D", "=ls"}, {"E", "a:=b"}, {"F", "a=b:c"}}},
      {"fish", "set -x A 1\nset -x B \"x y\"\nset -x C \"\\$v\"\n"},
      {"pwsh", "$env:A = \"1\"\n$env:B = \"x y\"\n$env:C = \"`$v\"\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.shell);
    std::map<std::string, std::string> all = vars;
    // The map sorts by name, so D, E and F come out after A, B and C, as the expected text needs.
    all.insert(c.more.begin(), c.more.end());
    auto got = EncodeEnvVarsForShell(c.shell, all);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
    auto empty = EncodeEnvVarsForShell(c.shell, {});
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, "");
  }
}

TEST(EncodeEnvVarsForShellTest, RefusesUnknownShellsAndBadNamesWithoutPartialText) {
  struct Case {
    std::string shell;
    std::map<std::string, std::string> vars;
    std::string err;
  };
  // The tcsh row has no variables, so it shows that the type is checked first. The fish row has a
  // valid A ahead of the bad name, so a line was already built when the error came. The NUL values
  // are given with their length, because a string made from a plain literal would stop at the NUL.
  const Case kCases[] = {
      {"sh", {{"A", "1"}}, "unknown or unsupported shell type for env var encoding: sh"},
      {"tcsh", {}, "unknown or unsupported shell type for env var encoding: tcsh"},
      {"bash", {{"1ABC", "1"}}, R"(invalid env var name: "1ABC")"},
      {"fish", {{"A", "1"}, {"A-B", "2"}}, R"(invalid env var name: "A-B")"},
      {"pwsh", {{"A\nB", "2"}}, R"(invalid env var name: "A\nB")"},
      // No environment variable can hold a NUL byte.
      {"bash", {{"A", "1"}, {"B", std::string("x\0y", 3)}}, R"(invalid env var value for "B": contains a NUL byte)"},
      {"zsh", {{"B", std::string("\0", 1)}}, R"(invalid env var value for "B": contains a NUL byte)"},
      {"fish", {{"B", std::string("x\0", 2)}}, R"(invalid env var value for "B": contains a NUL byte)"},
      {"pwsh", {{"B", std::string("\0y", 2)}}, R"(invalid env var value for "B": contains a NUL byte)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.err);
    auto got = EncodeEnvVarsForShell(c.shell, c.vars);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.err);
  }
}

// The real shells read back exactly the bytes that were encoded.
TEST(EncodeEnvVarsForShellTest, RealShellsEvaluateAssignmentsToTheSameBytes) {
  // Besides characters that shells expand, the list has values that break in special ways: a
  // trailing backslash could swallow the closing quote, and "=no-such-command-kuv" left bare would
  // make zsh fail.
  const std::vector<std::string> kValues = {
      "plain", "a b", "$HOME", "${HOME}", "$(id)", "`id`", "it's", R"(back\slash)", "trailing\\",
      "line1\nline2\n", R"(say "hi")", "semi;colon&amp|pipe", "*glob?[a]", "~tilde", "#hash", "!bang",
      "{a,b}", "tab\there", "caf\xC3\xA9 \xF0\x9F\x92\xA1", "-x", "--help", "a=b", "%s %d", "(paren)",
      "=ls", "==", "=no-such-command-kuv", "a:=ls", "x:=no-such-command-kuv", "a:b=c",
  };
  struct ShellCase {
    std::string type;
    std::string program;
  };
  for (const ShellCase& sc : {ShellCase{"bash", "bash"}, ShellCase{"zsh", "zsh"}, ShellCase{"fish", "fish"}}) {
    SCOPED_TRACE(sc.type);
    const std::string path = shelltest::FindProgram(sc.program);
    if (path.empty()) {
      // A missing shell fails the test instead of skipping it, and the loop still goes on to the
      // other shells.
      ADD_FAILURE() << sc.program << " is not installed (scripts/install-deps installs it)";
      continue;
    }
    for (const std::string& value : kValues) {
      SCOPED_TRACE(value);
      auto lines = EncodeEnvVarsForShell(sc.type, {{"KUV_V", value}});
      ASSERT_TRUE(lines.ok());
      // The format '%s' adds no line feed and keeps the value out of the format string, so "%s %d"
      // and a value that ends in a line feed can be compared byte for byte.
      const std::string script = *lines + "printf '%s' \"$KUV_V\"\n";
      std::vector<std::string> argv = {path};
      // These options keep the user's start-up files from changing the result. They have to stand
      // before -c, since what follows the script would be passed to it as arguments.
      if (sc.type == "zsh") argv.push_back("-f");
      if (sc.type == "fish") argv.push_back("--no-config");
      argv.insert(argv.end(), {"-c", script});
      auto res = shelltest::Run(argv, {{"PATH", "/usr/bin:/bin"}, {"HOME", "/nonexistent"}, {"LANG", "C.UTF-8"}});
      EXPECT_EQ(res.exitCode, 0);
      EXPECT_EQ(res.out, value);
    }
  }
}

}  // namespace
}  // namespace shellutil
