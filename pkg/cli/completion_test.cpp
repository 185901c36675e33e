/*
 * Checks completion at two levels. The CompleteTest cases run the "__complete" entry in-process on
 * a demo command tree and compare its printed candidates and directive exactly. The ShellTest
 * cases write generated scripts or harnesses into a temporary directory, run them in installed
 * shells, and let them call back the demo program, which is found under the name "kuv" through
 * PATH. A last case checks how a program name turns into a shell function name.
 */
#include "pkg/cli/completion.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/cli/command.h"
#include "pkg/cli/testdata/demotree.h"
#include "pkg/testutil/child.h"
#include "pkg/testutil/tempdir.h"

namespace cli {
namespace {

// Runs the hidden entry as a command line would and returns what it printed. The words come by
// value, so the inserted entry name stays out of the caller's list. The sink holds a reference to
// the local string, so it is detached before the function returns.
std::string Complete(Command& root, std::vector<std::string> words) {
  std::string out;
  root.SetOut([&out](std::string_view s) { out += s; });
  words.insert(words.begin(), "__complete");
  EXPECT_EQ(root.Execute(words), 0);
  root.SetOut(nullptr);
  return out;
}

TEST(CompleteTest, OffersCommandsThenFlags) {
  auto tree = demo::MakeDemoTree();
  struct Case {
    std::vector<std::string> words;  // after the program, the last one being completed
    std::string want;
  };
  // An empty last word stands for a cursor after a blank. The last row computes its expectation
  // while the table is built: no words at all must give the same answer as one empty word.
  const Case kCases[] = {
      {{"co"},
       "completion\tGenerate the autocompletion script for the specified shell\n"
       "conn\tmanage Vorn Terminal connections\n:1\n"},
      {{"conn", ""}, "disconnect\tdisconnect a connection\nstatus\tshow status of all connections\n:1\n"},
      // Names only: the alias "list" is not offered, hidden commands are not.
      {{"file", "l"}, "ls\tlist files\n:1\n"},
      {{"jobd"}, ":1\n"},
      {{"-b", "x", "conn", "st"}, "status\tshow status of all connections\n:1\n"},
      {{"--block=x", "conn", "st"}, "status\tshow status of all connections\n:1\n"},
      {{"help", "conn", "d"}, "disconnect\tdisconnect a connection\n:1\n"},
      {{"completion", "f"}, "fish\tGenerate the autocompletion script for fish\n:1\n"},
      // Positional arguments fall back to file names until the rule's maximum.
      {{"file", "ls", ""}, ":0\n"},
      {{"file", "cat", "a", ""}, ":1\n"},
      {{"file", "cp", "a", ""}, ":0\n"},
      {{"conn", "status", ""}, ":1\n"},
      {{"completion", "bash", ""}, ":1\n"},
      {{"file", "ls", "dir", ""}, ":0\n"},  // no subcommands after a positional argument
      // Flags, those already given left out unless repeatable.
      {{"file", "ls", "--"},
       "--block\tfor commands which require a block id\n--files\tlist files only\n--help\thelp for ls\n"
       "--long\tuse long listing format\n--one\tlist one file per line\n"
       "--timeout\ttimeout in milliseconds for long operations\n:1\n"},
      {{"file", "ls", "-l", "--timeout", "5", "-"},
       "--block\tfor commands which require a block id\n-b\tfor commands which require a block id\n"
       "--files\tlist files only\n-f\tlist files only\n--help\thelp for ls\n-h\thelp for ls\n"
       "--one\tlist one file per line\n-1\tlist one file per line\n:1\n"},
      {{"ssh", "-i", "a", "--i"}, "--identityfile\tadd an identity file for publickey authentication\n:1\n"},
      {{"connserver", "--h"}, "--help\thelp for connserver\n:1\n"},
      // Values of flags: file names.
      {{"ssh", "-i", ""}, ":0\n"},
      {{"run", "--command="}, ":0\n"},
      {{"run", "--", "-"}, ":0\n"},
      // Broken input completes nothing rather than failing.
      {{"--bogus", "conn", ""}, ":1\n"},
      {{}, Complete(tree->root, {""})},
  };
  // One tree serves all rows, so a flag given in one run must not count as given in the next: the
  // early rows pass -b and --block, yet a later "file ls --" still expects --block among the
  // candidates.
  for (const Case& c : kCases) {
    // Brackets make empty words visible in a failure: "file", "ls", "" shows as [file][ls][].
    std::string trace;
    for (const auto& w : c.words) trace += "[" + w + "]";
    SCOPED_TRACE(trace);
    EXPECT_EQ(Complete(tree->root, c.words), c.want);
  }
  // The leading newline in the search makes "help" start a line of its own. A name left out of
  // this list can still be completed once typed: the "connserver --h" row above gets its --help.
  std::string all = Complete(tree->root, {""});
  EXPECT_NE(all.find("\nhelp\tHelp about any command\n"), std::string::npos) << all;
  EXPECT_EQ(all.find("jobdebug"), std::string::npos) << all;
  EXPECT_EQ(all.find("connserver"), std::string::npos) << all;
}

// The root's pre-run hook and the leaf's run function both record into one list, which must still
// be empty after two completions.
TEST(CompleteTest, RunsNoHookAndPrintsOnlyCandidates) {
  std::vector<std::string> calls;
  Command root({.Use = "prog", .PersistentPreRunE = [&calls](Command&, const std::vector<std::string>&) {
                  calls.push_back("hook");
                }});
  // The help text holds a newline and a tab, the two characters that structure the output. Only
  // its first line may appear, or the rest would read as another candidate.
  Command leaf({.Use = "leaf", .Short = "first line\nsecond\tline",
                .RunE = [&calls](Command&, const std::vector<std::string>&) { calls.push_back("run"); }});
  root.AddCommand(leaf);
  EXPECT_EQ(Complete(root, {"l"}), "leaf\tfirst line\n:1\n");
  EXPECT_EQ(Complete(root, {"leaf", "x", ""}), ":0\n");
  EXPECT_TRUE(calls.empty());
}

// ---------------------------------------------------------------------------
// The scripts in real shells, against the demo program installed as "kuv".

class ShellTest : public ::testing::Test {
 protected:
  // The link gives the demo program the name that the scripts are generated for. A failed
  // assertion here keeps the test body from running.
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    std::filesystem::create_symlink(KUV_CLI_DEMOPROG, dir_ / "kuv");
  }

  static bool HaveShell(const char* name) {
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }

  // The stream is a temporary that closes at the end of its statement, so the text is on disk
  // before the path is returned.
  std::string WriteFile(const std::string& name, const std::string& text) {
    std::filesystem::path p = dir_ / name;
    std::ofstream(p) << text;
    return p.string();
  }

  // Runs a shell command line with the demo program first on PATH, in the
  // temporary directory; returns stdout (stderr is kept apart in a file).
  std::string Run(const std::string& command, int* status) {
    // The PATH assignment and the redirection apply to one simple command, so callers pass exactly
    // that, not a pipeline or a list.
    std::string full = "cd '" + dir_.string() + "' && PATH='" + dir_.string() + "':\"$PATH\" " + command +
                       " 2>'" + (dir_ / "stderr").string() + "'";
    testutil::Child sh({"/bin/sh", "-c", full}, testutil::ProcessEnv());
    std::string out;
    if (!sh.ok()) {
      *status = -1;
      return out;
    }
    // With its input closed, a shell that tries to read sees end of file instead of waiting.
    // Output is drained before the wait, since a child blocked on a full pipe would never exit.
    sh.CloseStdin();
    sh.ReadToEnd(&out);
    *status = sh.Wait();
    return out;
  }

  // Holds the messages of the latest Run only, as each redirection truncates the file.
  std::string Stderr() {
    std::ifstream in(dir_ / "stderr");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testutil::TempDir tmp_;
  std::filesystem::path dir_;
};

TEST_F(ShellTest, ScriptsPassTheShellsSyntaxChecks) {
  struct Check {
    const char* shell;
    std::string (*script)(std::string_view);
    const char* command;
  };
  const Check kChecks[] = {
      {"bash", BashCompletionScript, "bash -n"},
      {"zsh", ZshCompletionScript, "zsh -n"},
      {"fish", FishCompletionScript, "fish -N --no-execute"},
  };
  for (const Check& c : kChecks) {
    SCOPED_TRACE(c.shell);
    if (!HaveShell(c.shell)) {
      // A missing shell is a failure here, while the completion tests below skip. It is not fatal,
      // so the remaining shells are still checked.
      ADD_FAILURE() << c.shell << " is not installed";
      continue;
    }
    std::string file = WriteFile(std::string("script.") + c.shell, c.script("kuv"));
    int status = 0;
    Run(std::string(c.command) + " '" + file + "'", &status);
    EXPECT_EQ(status, 0) << Stderr();
  }
  // What "kuv completion <shell>" prints is the script itself.
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    int status = 0;
    std::string printed = Run(std::string("kuv completion ") + shell, &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(printed.find("kuv __complete"), std::string::npos) << shell;
  }
  // PowerShell is not started; its script is checked as text only.
  std::string ps = PowerShellCompletionScript("kuv");
  EXPECT_NE(ps.find("Register-ArgumentCompleter -Native -CommandName 'kuv'"), std::string::npos);
}

// A quote cannot be escaped inside single quotes, so each one closes the string, adds an escaped
// quote and reopens it: it's becomes 'it'\''s'.
std::string SingleQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

TEST_F(ShellTest, BashCompletesThroughTheProgram) {
  if (!HaveShell("bash")) GTEST_SKIP() << "bash is not installed";
  struct Case {
    std::vector<std::string> words;  // COMP_WORDS as bash splits them; the last is completed
    std::string line;                // COMP_LINE; the words joined by blanks when empty
    std::string want;                // COMPREPLY joined by blanks, "|", then the compopt calls
  };
  const Case kCases[] = {
      {{"kuv", "co"}, "", "completion conn|"},
      {{"kuv", "conn", ""}, "", "disconnect status|"},
      {{"kuv", "file", "ls", "--l"}, "", "--long|"},
      {{"kuv", "file", "ls", ""}, "", "|"},                      // file names by bash's default
      {{"kuv", "conn", "status", ""}, "", "|+o default"},        // nothing at all
      {{"kuv", "-b", "=", "x", "conn", "st"}, "kuv -b=x conn st", "status|"},
      {{"kuv", "run", "--command", "="}, "kuv run --command=", "|"},
      // "kuv://h/a" is one argument although bash split it at ':'.
      {{"kuv", "file", "cp", "kuv", ":", "//h/a", ""}, "kuv file cp kuv://h/a ", "|"},
      {{"kuv", "file", "cat", "kuv", ":", "//h/a", ""}, "kuv file cat kuv://h/a ", "|+o default"},
      {{"kuv", "help", "conn", "s"}, "", "status|"},
  };
  // The function shadows bash's compopt builtin, which works only during a real completion, and
  // records its arguments. "set -u" turns any use of an unset variable in the script into an
  // error.
  std::string script = "set -u\nsource <(kuv completion bash)\n"
                       "compopt() { __opts+=(\"$*\"); }\n";
  for (const Case& c : kCases) {
    std::string words;
    std::string joined;
    for (const auto& w : c.words) {
      words += SingleQuote(w) + " ";
      joined += (joined.empty() ? "" : " ") + w;
    }
    std::string line = c.line.empty() ? joined : c.line;
    // Sets by hand what bash provides to a completer, clearing the results of the previous case
    // first. For "kuv", "conn", "" the index is 2 and the line is "kuv conn " with the cursor at
    // its end.
    script += "__opts=(); COMPREPLY=(); COMP_WORDS=(" + words + "); COMP_CWORD=" +
              std::to_string(c.words.size() - 1) + "; COMP_LINE=" + SingleQuote(line) +
              "; COMP_POINT=${#COMP_LINE}\n"
              "__kuv_complete kuv \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
              "echo \"${COMPREPLY[*]}|${__opts[*]}\"\n";
  }
  std::string file = WriteFile("harness.bash", script);
  int status = 0;
  std::string out = Run("bash '" + file + "'", &status);
  ASSERT_EQ(status, 0) << Stderr();
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(out.substr(start, end - start));
  }
  // Each case echoes one line, so the counts must agree before lines are matched to cases by
  // index.
  ASSERT_EQ(lines.size(), std::size(kCases)) << out << Stderr();
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(kCases[i].line.empty() ? kCases[i].words[1] : kCases[i].line);
    EXPECT_EQ(lines[i], kCases[i].want);
  }
}

TEST_F(ShellTest, FishCompletesThroughTheProgram) {
  if (!HaveShell("fish")) GTEST_SKIP() << "fish is not installed";
  // Gives the file-name fallback something to find; Run changes into this directory first.
  WriteFile("zzfile", "");
  struct Case {
    const char* line;
    std::string want;
  };
  const Case kCases[] = {
      {"kuv co",
       "completion\tGenerate the autocompletion script for the specified shell\n"
       "conn\tmanage Vorn Terminal connections\n"},
      {"kuv file ls --l", "--long\tuse long listing format\n"},
      {"kuv conn status ", ""},
      {"kuv file ls zz", "zzfile\n"},  // file names when the program offers none
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    int status = 0;
    // Quoted twice: the inner layer is for fish, the outer one for the /bin/sh that Run starts.
    std::string out =
        Run("fish -N -c " + SingleQuote(std::string("kuv completion fish | source; complete -C ") +
                                        SingleQuote(c.line)),
            &status);
    EXPECT_EQ(status, 0) << Stderr();
    EXPECT_EQ(out, c.want);
  }
}

// Characters such as '-' and '.' become '_' in the function name, while the completer is still
// registered for the unchanged program name.
TEST(ScriptTest, FunctionNamesAreIdentifiers) {
  std::string s = BashCompletionScript("my-prog.v2");
  EXPECT_NE(s.find("__my_prog_v2_complete()"), std::string::npos);
  EXPECT_NE(s.find("complete -o default -F __my_prog_v2_complete my-prog.v2\n"), std::string::npos);
}

}  // namespace
}  // namespace cli
