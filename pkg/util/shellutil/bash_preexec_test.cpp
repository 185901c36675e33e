// bash_preexec.sh in a real interactive bash: what its hooks see.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/util/shellutil/rcfiles.h"
#include "pkg/util/shellutil/shelltest.h"

namespace shellutil {
namespace {

using shelltest::PtySession;
using shelltest::ReadFile;
using shelltest::TempDir;
using shelltest::WriteFile;

// Each hook appends one line to $HOME/log; "<...>" holds what it was given.
constexpr std::string_view kHooks = R"(
log() { printf '%s\n' "$*" >> "$HOME/log"; }
first_pre() { log "PREEXEC<$1> status=$?"; }
first_post() { log "PRECMD<$?> pipe=${BP_PIPESTATUS[*]}"; }
second_post() { log "PRECMD2<$?>"; }
preexec_functions+=(first_pre)
precmd_functions+=(first_post second_post)
)";

// One line to type, without the return that RunLines adds, and the log it should produce.
struct Line {
  std::string input;
  std::vector<std::string> log;  // lines the hooks add for it
};

// No command has run before the first prompt, so the installer passes on status 0 and
// BP_PIPESTATUS has the one entry 0.
const std::vector<std::string> kFirstPrompt = {"PRECMD<0> pipe=0", "PRECMD2<0>"};

// Drives a real bash through a pseudo-terminal but judges it by a log file, so prompts and echoed
// input never mix with what the hooks report.
class BashPreexecTest : public ::testing::Test {
 protected:
  // Runs bash with an rc file of `before` (what the user's files did before
  // loading), the script and the hooks. Waits for the first prompt's
  // firstLog lines, then types each line once the previous prompt's hooks
  // have run. Returns the whole log.
  std::vector<std::string> RunLines(const std::string& before, const std::vector<std::string>& firstLog,
                                    const std::vector<Line>& lines) {
    const std::string bash = shelltest::FindProgram("bash");
    // RunLines returns a value, which rules out the ASSERT macros; the empty result makes the
    // caller's comparison fail as well.
    if (bash.empty()) {
      ADD_FAILURE() << "bash is not installed";
      return {};
    }
    const std::string home = tmp_.path();
    WriteFile(home + "/bash_preexec.sh", kBashPreexecScript);
    // The order is the point: `before` runs ahead of the script, as a user's start-up files would,
    // and the hooks are added after it but before the first prompt installs anything.
    WriteFile(home + "/rc", "PS1='$ '\n" + before + "\nsource \"$HOME/bash_preexec.sh\"\n" + std::string(kHooks));
    PtySession s({bash, "--rcfile", home + "/rc", "-i"},
                 {{"HOME", home}, {"PATH", "/usr/bin:/bin"}, {"TERM", "dumb"}, {"LANG", "C.UTF-8"}}, home);
    auto logLines = [&]() {
      std::vector<std::string> out;
      const std::string text = ReadFile(home + "/log");
      size_t pos = 0, nl;
      // Only lines ended by a newline count, so a half-written last line is left for the next
      // poll: "a\nb" gives just "a".
      while ((nl = text.find('\n', pos)) != std::string::npos) {
        out.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
      }
      return out;
    };
    // Waits for a number of lines, not for their text; wrong text shows up later in the caller's
    // comparison. A timeout is recorded as a failure and the run goes on.
    auto waitLog = [&](size_t n) {
      EXPECT_TRUE(s.WaitFor([&](const std::string&) { return logLines().size() >= n; }))
          << "hooks did not run; log so far:\n" << ReadFile(home + "/log") << "\nterminal:\n" << s.output();
    };
    // A running total over the whole log. In the first test it goes 2, 5, 7, 10, 13.
    size_t want = firstLog.size();
    waitLog(want);
    for (const Line& l : lines) {
      // A carriage return is what the Enter key sends to a terminal.
      s.Send(l.input + "\r");
      want += l.log.size();
      waitLog(want);
    }
    // The whole log is returned, so surplus lines written by now break the comparison too.
    return logLines();
  }

  static std::vector<std::string> Expected(const std::vector<std::string>& firstLog, const std::vector<Line>& lines) {
    std::vector<std::string> out = firstLog;
    for (const Line& l : lines) out.insert(out.end(), l.log.begin(), l.log.end());
    return out;
  }

  // GoogleTest builds a new fixture for each test, so each gets its own home directory and an
  // empty log.
  TempDir tmp_;
};

// The loop line would log several PREEXEC lines if every DEBUG trap called the hooks, since each
// ":" in its body raises one as well.
TEST_F(BashPreexecTest, HooksSeeCommandLineOnceAndStatusAfterwards) {
  const std::vector<Line> lines = {
      {"echo a | cat; (exit 3)", {"PREEXEC<echo a | cat; (exit 3)> status=0", "PRECMD<3> pipe=3", "PRECMD2<3>"}},
      // An empty line runs the precmd hooks only, with the status kept.
      {"", {"PRECMD<3> pipe=3", "PRECMD2<3>"}},
      {"false | true", {"PREEXEC<false | true> status=3", "PRECMD<0> pipe=1 0", "PRECMD2<0>"}},
      {"for i in 1 2; do :; done", {"PREEXEC<for i in 1 2; do :; done> status=0", "PRECMD<0> pipe=0", "PRECMD2<0>"}},
  };
  EXPECT_EQ(RunLines("", kFirstPrompt, lines), Expected(kFirstPrompt, lines));
}

TEST_F(BashPreexecTest, UserTrapPromptCommandAndLastArgumentKeepWorking) {
  // Loaded twice, as happens when a user's files load it too: still one
  // install, so hooks run once.
  const std::string before =
      "trap 'seen+=(\"$BASH_COMMAND\")' DEBUG\n"
      "PROMPT_COMMAND='prompts=$((prompts+1))'\n"
      "source \"$HOME/bash_preexec.sh\"\n";
  // prompts is 3 when the last line runs: one for the first prompt and one after each of the two
  // lines before it. trap=1 shows that the user's trap saw the command once, and lastarg=second
  // that $_ survives the hooks.
  const std::vector<Line> lines = {
      {"true first second", {"PREEXEC<true first second> status=0", "PRECMD<0> pipe=0", "PRECMD2<0>"}},
      {"log \"lastarg=$_\"", {"PREEXEC<log \"lastarg=$_\"> status=0", "lastarg=second", "PRECMD<0> pipe=0", "PRECMD2<0>"}},
      {"log \"trap=$(printf '%s\\n' \"${seen[@]}\" | grep -c '^true first second$') prompts=$prompts "
       "imported=$bash_preexec_imported\"",
       {"PREEXEC<log \"trap=$(printf '%s\\n' \"${seen[@]}\" | grep -c '^true first second$') prompts=$prompts "
        "imported=$bash_preexec_imported\"> status=0",
        "trap=1 prompts=3 imported=defined", "PRECMD<0> pipe=0", "PRECMD2<0>"}},
  };
  EXPECT_EQ(RunLines(before + "source \"$HOME/bash_preexec.sh\"\n", kFirstPrompt, lines),
            Expected(kFirstPrompt, lines));
}

TEST_F(BashPreexecTest, PromptCommandArrayAndSingleHookFunctions) {
  const std::string before =
      "PROMPT_COMMAND=('prompts=$((prompts+1))')\n"
      "preexec() { log \"single-preexec<$1>\"; }\n"
      "precmd() { log \"single-precmd<$?>\"; }\n";
  // prompts is 2 here, from the first prompt and the one after the bash -c line. Exit status 4
  // reaches the precmd hooks and then the preexec hook of the next line.
  const std::vector<Line> lines = {
      {"bash -c 'exit 4'", {"single-preexec<bash -c 'exit 4'>", "PREEXEC<bash -c 'exit 4'> status=0",
                            "single-precmd<4>", "PRECMD<4> pipe=4", "PRECMD2<4>"}},
      {"log \"prompts=$prompts\"", {"single-preexec<log \"prompts=$prompts\">",
                                    "PREEXEC<log \"prompts=$prompts\"> status=4", "prompts=2", "single-precmd<0>",
                                    "PRECMD<0> pipe=0", "PRECMD2<0>"}},
  };
  // precmd was never added to the array by hand; the installer puts it in front, hence its place
  // ahead of the two other hooks.
  const std::vector<std::string> first = {"single-precmd<0>", "PRECMD<0> pipe=0", "PRECMD2<0>"};
  EXPECT_EQ(RunLines(before, first, lines), Expected(first, lines));
}

TEST_F(BashPreexecTest, IgnorespaceLinesReachHooksButNotHistory) {
  // The grep patterns hold a bracketed letter so that the history entry of this very line does not
  // match them. The count 0 proves the deletion, 1 that ordinary lines stay, and ignoredups is
  // what is left of ignoreboth.
  const std::vector<Line> lines = {
      {" true secret", {"PREEXEC< true secret> status=0", "PRECMD<0> pipe=0", "PRECMD2<0>"}},
      {"true visible", {"PREEXEC<true visible> status=0", "PRECMD<0> pipe=0", "PRECMD2<0>"}},
      {"log \"hist=$(history | grep -c 'true secr[e]t') $(history | grep -c 'true visibl[e]') $HISTCONTROL\"",
       {"PREEXEC<log \"hist=$(history | grep -c 'true secr[e]t') $(history | grep -c 'true visibl[e]') "
        "$HISTCONTROL\"> status=0",
        "hist=0 1 ignoredups", "PRECMD<0> pipe=0", "PRECMD2<0>"}},
  };
  // Time stamps in the history listing do not reach the hooks either.
  EXPECT_EQ(RunLines("HISTCONTROL=ignoreboth\nHISTTIMEFORMAT='%F %T '\n", kFirstPrompt, lines),
            Expected(kFirstPrompt, lines));
}

}  // namespace
}  // namespace shellutil
