// The block, connection, badge, AI, deletion, debug and listing commands run
// in process without a host: what the command line decides before any
// connection, and their help.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/kuv/cmd/kuvcmd-root.h"
#include "cmd/kuv/cmd/kuvcmd-testing.h"
#include "pkg/base/strings.h"

namespace cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using BlockCmdsTest = CommandLineTest;

// Each case breaks a rule that the command library checks itself, either the number of arguments
// or the form of a flag value, so no run function is involved.
TEST_F(BlockCmdsTest, ArgumentRulesAreCheckedBeforeAnyConnection) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case kCases[] = {
      {{"editconfig", "a", "b"}, "Error: accepts at most 1 arg(s), received 2\n"},
      {{"conn", "disconnect"}, "Error: accepts 1 arg(s), received 0\n"},
      {{"conn", "connect", "a", "b"}, "Error: accepts 1 arg(s), received 2\n"},
      {{"conn", "ensure"}, "Error: accepts 1 arg(s), received 0\n"},
      {{"conn", "disconnectall", "now"}, "Error: unknown command \"now\" for \"kuv conn disconnectall\"\n"},
      {{"badge", "--pid", "x"}, "Error: invalid argument \"x\" for \"--pid\" flag: "},
  };
  // A token is there: a command that got past the rules would connect.
  ScopedEnv token("VORNTERM_JWT", "a.b.c");
  for (const Case& c : kCases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    RunResult r = Run(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    // Only the start is compared, because the --pid case ends in the parser's own reason for
    // refusing "x".
    EXPECT_THAT(r.err, ::testing::StartsWith(c.err));
    // Makes sure that the complaint is about the arguments and not about the token set above.
    EXPECT_THAT(r.err, Not(HasSubstr("error extracting")));
  }
}

// The counterpart of the test above: no token is set here, so the hook must fail first. Each
// command line would otherwise get its own answer, such as "no files or message provided" for a
// bare "ai" or an unknown view for "--view help".
TEST_F(BlockCmdsTest, RunFunctionChecksComeAfterThePreRunHook) {
  // These pass the library's checks; their own checks need the connection
  // first.
  const std::vector<std::vector<std::string>> kCommands = {
      {"ai"},          {"ai", "-s"},           {"editor"},        {"conn", "reinstall", "a", "b"},
      {"createblock", "term", "novalue"},      {"deleteblock"},   {"debug", "send-telemetry"},
      {"blocks", "list", "--view", "help"},    {"badge", "--pid", "-1"},
  };
  for (const auto& args : kCommands) {
    SCOPED_TRACE(base::Join(args, " "));
    RunResult r = Run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    // Compared in full, so a message from a run function, before or after this one, would fail the
    // test.
    EXPECT_EQ(r.err, "Error: kuv must be run inside a Vorn-managed SSH session (VORNTERM_JWT not found)\n");
  }
}

// Help has to work without a token, so it must be answered before the hook that asks for a host.
TEST_F(BlockCmdsTest, HelpTexts) {
  RunResult ai = Run({"ai", "--help"});
  EXPECT_EQ(ai.code, 0);
  EXPECT_THAT(ai.out, HasSubstr("Append content to Vorn AI sidebar prompt (does not auto-submit by default)\n"));
  EXPECT_THAT(ai.out, HasSubstr("Usage:\n  kuv ai [options] [files...]\n"));
  // Guards DisableFlagsInUseLine: without it the usage line would get a second mention of flags
  // after "[options]".
  EXPECT_THAT(ai.out, Not(HasSubstr("[files...] [flags]")));
  EXPECT_THAT(ai.out, HasSubstr("optional message/question to append after files"));

  // Goes through the alias "ls", so this also covers that aliases find the "list" command.
  RunResult list = Run({"blocks", "ls", "-h"});
  EXPECT_EQ(list.code, 0);
  EXPECT_THAT(list.out, HasSubstr("List blocks with optional filtering by workspace, window, tab, or view type.\n\n"
                                  "Examples:\n  # List blocks from all workspaces\n  kuv blocks list\n"));
  // The default is part of the flag's own text, as registerBlocks hides the generated one.
  EXPECT_THAT(list.out, HasSubstr("timeout in milliseconds for RPC calls (default: 5000)"));

  // A group without a run function prints its help and succeeds.
  RunResult blocks = Run({"blocks"});
  EXPECT_EQ(blocks.code, 0);
  EXPECT_THAT(blocks.out, HasSubstr("Commands for working with blocks"));

  RunResult badge = Run({"badge", "--help"});
  EXPECT_THAT(badge.out, HasSubstr("watch a pid and automatically clear the badge when it exits (default priority 5)"));
  EXPECT_EQ(Run({"debug", "block", "--help"}).code, 0);
}

}  // namespace
}  // namespace cmd
