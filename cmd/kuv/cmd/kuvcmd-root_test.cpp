// The command tree run in process: command lines in, exit code, standard
// output and standard error out.

#include "cmd/kuv/cmd/kuvcmd-root.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cmd/kuv/cmd/kuvcmd-families.h"
#include "cmd/kuv/cmd/kuvcmd-testing.h"
#include "pkg/base/io.h"
#include "pkg/base/strings.h"
#include "pkg/json/json.h"
#include "pkg/vornbase/vornbase.h"

namespace cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test runs command lines through `Run` and compares the exit code, standard output and
// standard error, mostly as whole strings, so the wording of errors and help is part of what is
// tested. A first group covers the order of checks: arguments and flags, then the token, then the
// command's own work. A second walks the tree from `rootCmd` and holds every command to rules
// about help, hooks and declared needs, so a new command is covered as soon as it is added. The
// last group hangs a probe command under the root, or calls `activityWrap` directly, to follow
// errors, exit codes and panics to the usage counter. The tests share process-wide state such as
// `exitCode`, `blockArg` and the tree itself, which is why several of them reset values.
constexpr std::string_view kNoTokenError =
    "Error: kuv must be run inside a Vorn-managed SSH session (VORNTERM_JWT not found)\n";

std::string Join(const std::vector<std::string>& v) { return base::Join(v, " "); }

// Walks down from the root one word at a time, so "file cat" is looked up as `file` and then
// `cat`, and an empty path is the root itself. The tree is built first because a test may call
// this before any command line has run.
cli::Command& CommandAtPath(std::string_view path) {
  InitCommandTree();
  cli::Command* c = &rootCmd;
  if (path.empty()) return *c;
  for (const std::string& w : base::Split(path, " ")) {
    c = c->FindChild(w);
    // `ADD_FAILURE` records the failure and goes on, since the fatal gtest macros need a function
    // returning void. The root is returned next so that the caller still gets a valid reference.
    if (c == nullptr) ADD_FAILURE() << "no command " << path;
    if (c == nullptr) return rootCmd;
  }
  return *c;
}

// Names listed under "Available Commands:" in a help text.
std::set<std::string> ListedCommands(const std::string& help) {
  // Help without the heading gives an empty set, which is what the `debug` group is expected to
  // have.
  std::set<std::string> names;
  bool inList = false;
  for (const std::string& line : base::Split(help, "\n")) {
    if (line == "Available Commands:") {
      inList = true;
      continue;
    }
    if (!inList) continue;
    // The first line not indented by two spaces, such as the blank one after the list, ends the
    // scan. Without the break, indented lines of later sections, such as flags, would be taken for
    // commands.
    if (!line.starts_with("  ")) break;
    // Keeps the first word only: "  cat  print a file" gives "cat". An indented line inside the
    // list must therefore hold at least one word.
    names.insert(base::Fields(line)[0]);
  }
  return names;
}

using KuvCmdTest = CommandLineTest;

// The errors are compared in full, so a hook that ran too early would show up as `kNoTokenError`
// in place of the expected text.
TEST_F(KuvCmdTest, CommandLineIsCheckedBeforeThePreRunHook) {
  // Without a token every client command's pre-run hook would fail; these
  // fail first on what the library checks.
  struct Case {
    std::vector<std::string> args;
    std::string_view err;
  };
  // The rows go through argument counts, unknown subcommands, unknown flags, a group of exclusive
  // flags and required flags. `jobdebug start` is given `--conn`, which leaves the missing
  // argument as the thing to complain about.
  const Case kCases[] = {
      {{"file", "cat"}, "Error: accepts 1 arg(s), received 0\n"},
      {{"file", "cp", "a"}, "Error: accepts 2 arg(s), received 1\n"},
      {{"conn", "status", "now"}, "Error: unknown command \"now\" for \"kuv conn status\"\n"},
      {{"secret", "list", "x"}, "Error: unknown command \"x\" for \"kuv secret list\"\n"},
      {{"connserver", "x"}, "Error: unknown command \"x\" for \"kuv connserver\"\n"},
      {{"term", "a", "b"}, "Error: accepts between 0 and 1 arg(s), received 2\n"},
      {{"setvar"}, "Error: requires at least 1 arg(s), only received 0\n"},
      {{"createblock"}, "Error: requires at least 1 arg(s), only received 0\n"},
      {{"badge", "a", "b"}, "Error: accepts at most 1 arg(s), received 2\n"},
      {{"web", "open"}, "Error: accepts 1 arg(s), received 0\n"},
      {{"nosuch"}, "Error: unknown command \"nosuch\" for \"kuv\"\n"},
      {{"conn", "nosuch"}, "Error: unknown command \"nosuch\" for \"kuv conn\"\n"},
      {{"setbg", "--scale", "2", "x"}, "Error: unknown flag: --scale\n"},
      {{"file", "mv", "--merge", "a", "b"}, "Error: unknown flag: --merge\n"},
      {{"setbg", "--tile", "--center", "x"},
       "Error: if any flags in the group [center tile] are set none of the others can be; [center tile] were "
       "all set\n"},
      {{"jobmanager"}, "Error: required flag(s) \"clientid\", \"jobid\" not set\n"},
      {{"jobdebug", "delete"}, "Error: required flag(s) \"jobid\" not set\n"},
      {{"jobdebug", "attachjob", "--jobid", "j"}, "Error: required flag(s) \"blockid\" not set\n"},
      {{"jobdebug", "start", "--conn", "c"}, "Error: requires at least 1 arg(s), only received 0\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(Join(c.args));
    RunResult r = Run(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);  // no usage text after the error
    EXPECT_EQ(r.out, "");
  }
}

// Wrong-looking command lines such as `getmeta a b c` or a bare `setmeta` belong here: their
// argument rules accept them, so the token error comes first. Giving one of them a stricter rule
// moves it to the test above.
TEST_F(KuvCmdTest, ClientCommandsNeedTheToken) {
  // Own hooks, a group's persistent hook, and commands whose argument rule
  // lets everything through to the hook.
  const std::vector<std::vector<std::string>> kCommands = {
      {"getmeta", "a", "b", "c"}, {"setmeta"},           {"file", "ls"},          {"file", "list"},
      {"debug", "block"},         {"web", "open", "u"},  {"web", "get", "sel"},   {"jobdebug", "list"},
      {"blocks", "ls"},           {"workspace", "list"}, {"conn", "reinstall", "a", "b"},
      {"editor", "a", "b"},       {"preview", "x"},      {"open", "x"},           {"file", "copy", "a", "b"},
      {"test"},                   {"version", "-v"},     {"version", "--json"},   {"debugterm"},
      {"secret", "get", "n"},     {"run", "--", "ls"},
  };
  // Unset and empty must act alike, because `connectToHost` reads both as an empty string and
  // returns the same error.
  for (std::optional<std::string> token : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv env("VORNTERM_JWT", token);
    for (const auto& args : kCommands) {
      SCOPED_TRACE(Join(args) + (token ? " (empty token)" : " (no token)"));
      RunResult r = Run(args);
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err, kNoTokenError);
      EXPECT_EQ(r.out, "");
    }
  }
  // With a token the hook goes on to read its claims; a malformed one stops
  // it there, before any connection.
  ScopedEnv env("VORNTERM_JWT", "a.b.c");
  for (const auto& args : kCommands) {
    SCOPED_TRACE(Join(args));
    RunResult r = Run(args);
    EXPECT_EQ(r.code, 1);
    // Only the prefix is compared. It is put together by `setupRpcClient`, while the rest comes
    // from the token parser and depends on what it finds wrong with "a.b.c".
    EXPECT_THAT(r.err, StartsWith("Error: error extracting rpc context from VORNTERM_JWT: error parsing token: "));
    EXPECT_EQ(r.out, "");
  }
}

// The failing rows matter as much as the passing ones: each error comes from the command's own
// check of a value, which shows that it got past the hooks without a token.
TEST_F(KuvCmdTest, CommandsWithoutThePreRunHookNeedNoToken) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string_view out;
    std::string_view err;
  };
  // The version is a process-wide variable, so it is put back after the loop to keep "1.2.3" out
  // of later tests. The expectations in between are non-fatal, so that line is still reached when
  // a row fails.
  vornbase::VornVersion = "1.2.3";
  // `version` and `debugterm` are also in the list of commands that need the token. Their flags
  // decide: `version -v` and a bare `debugterm` need it, while plain `version` and `debugterm`
  // with `--stdin` or `--input` do not.
  const Case kCases[] = {
      {{"version"}, 0, "kuv v1.2.3\n", ""},
      {{"version", "extra", "words"}, 0, "kuv v1.2.3\n", ""},
      {{"debugterm", "--stdin", "--mode", "text"}, 1, "",
       "Error: invalid mode \"text\" (expected \"hex\" or \"decode\")\n"},
      {{"debugterm", "--input", "/nonexistent/saved.txt"}, 1, "",
       "Error: reading input file: open /nonexistent/saved.txt: no such file or directory\n"},
      {{"jobmanager", "--jobid", "j", "--clientid", "c"}, 1, "", "Error: invalid jobid: must be a valid UUID\n"},
      {{"token", "!swap", "bash"}, 1, "",
       "Error: error setting up rpc client: error unpacking token: illegal base64 data at input byte 0\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(Join(c.args));
    RunResult r = Run(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    // An empty `out` in a row means that standard output is not compared, not that it must be
    // empty.
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out);
    }
  }
  vornbase::VornVersion = "0.0.0";

  RunResult r = Run({"completion", "bash"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  // Only the call back into the binary is looked for. The script finds its candidates through
  // `__complete`, the command the hidden-commands test runs directly.
  EXPECT_THAT(r.out, HasSubstr("kuv __complete"));
}

TEST_F(KuvCmdTest, ShellPrintsTheTrimmedLoginShell) {
  struct Case {
    // `nullopt` stands for an unset variable, as distinct from one set to the empty string. The
    // trace label prints `<unset>` for it.
    std::optional<std::string> shell;
    std::vector<std::string> args;
    std::string_view out;
  };
  // The fallback `/bin/bash` is for an unset or empty variable only. Three spaces are not empty,
  // so they pass that test, are then trimmed to nothing and leave just the newline. Extra words
  // are accepted and ignored.
  const Case kCases[] = {
      {std::nullopt, {"shell"}, "/bin/bash\n"},
      {"", {"shell"}, "/bin/bash\n"},
      {"  /usr/bin/zsh \t", {"shell"}, "/usr/bin/zsh\n"},
      {"   ", {"shell"}, "\n"},  // trimmed after the emptiness test
      {"/bin/fish", {"shell", "extra", "words"}, "/bin/fish\n"},
      {"/bin/fish", {"-b", "block:1", "shell"}, "/bin/fish\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(Join(c.args) + " SHELL=" + c.shell.value_or("<unset>"));
    ScopedEnv env("SHELL", c.shell);
    RunResult r = Run(c.args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(KuvCmdTest, GroupsAndHelpPrintHelpAndExitZero) {
  // The command whose help is expected, then the command line.
  struct Case {
    // A path as `CommandAtPath` takes it, with the empty string for the root. It differs from the
    // command line where help is reached another way: `help conn` expects the help of `conn`, and
    // `file copy -h` that of `file cp`, since `copy` is another name for it.
    std::string_view helpOf;
    std::vector<std::string> args;
  };
  const Case kCases[] = {
      {"", {}},
      {"conn", {"conn"}},
      {"file", {"file"}},
      {"debug", {"debug"}},
      {"jobdebug", {"jobdebug"}},
      {"web", {"web"}},
      {"blocks", {"blocks"}},
      {"secret", {"secret"}},
      {"workspace", {"workspace"}},
      {"conn", {"help", "conn"}},
      {"file cat", {"file", "cat", "--help"}},
      {"getmeta", {"getmeta", "-h"}},
      {"file cp", {"file", "copy", "-h"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(Join(c.args));
    RunResult r = Run(c.args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");  // no pre-run hook ran
    // The expected text is taken from the tree at run time, so rewording a help text does not
    // break this test. What it pins down is which command's help is printed, and that it goes to
    // standard output.
    EXPECT_EQ(r.out, CommandAtPath(c.helpOf).HelpText());
  }
}

TEST_F(KuvCmdTest, HiddenCommandsAreNotListedButRun) {
  struct Case {
    std::string_view group;
    std::set<std::string> listed;
  };
  // The sets are compared exactly, so a new visible command must be added here and a hidden one
  // must stay out. `web` lists only `open` although `web get` runs, and `debug` lists nothing
  // although `debug block` runs. `jobdebug` is itself missing from the root's list, yet its own
  // help shows its subcommands.
  const Case kCases[] = {
      {"",
       {"ai",       "badge",      "blocks",    "completion", "conn",     "deleteblock", "edit",
        "editconfig", "editor",   "file",      "focusblock", "getmeta",  "getvar",      "help",
        "launch",   "notify",     "run",       "secret",     "setbg",    "setconfig",   "setmeta",
        "setvar",   "ssh",        "tabindicator", "term",    "termscrollback", "version", "view",
        "vornpath", "web",        "workspace", "wsl"}},
      {"conn", {"status", "reinstall", "disconnect", "disconnectall", "connect", "ensure"}},
      {"file", {"ls", "cat", "info", "rm", "write", "append", "cp", "mv"}},
      {"secret", {"get", "set", "list", "delete", "ui"}},
      {"web", {"open"}},
      {"debug", {}},
      {"blocks", {"list"}},
      {"workspace", {"list"}},
      {"jobdebug",
       {"list", "delete", "deleteall", "prune", "terminate", "disconnect", "reconnect", "reconnectconn",
        "getoutput", "start", "attachjob", "detachjob", "blockattachment"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.group);
    EXPECT_EQ(ListedCommands(CommandAtPath(c.group).HelpText()), c.listed);
  }

  // Completion offers the same commands.
  RunResult r = Run({"__complete", ""});
  std::set<std::string> offered;
  for (const std::string& line : base::Split(r.out, "\n")) {
    // A candidate line is the name, a tab and a description, so the part before the tab is kept;
    // with no tab, `find` gives `npos` and the whole line is taken. Lines starting with a colon
    // carry directives for the shell script, not names.
    if (!line.empty() && line[0] != ':') offered.insert(line.substr(0, line.find('\t')));
  }
  // Guards the loop below, which would also pass if completion had printed nothing at all.
  EXPECT_EQ(offered.count("conn"), 1u);
  for (std::string_view hidden : {"connserver", "jobmanager", "jobdebug", "token", "rcfiles", "shell", "debug",
                                  "debugterm", "createblock", "readfile", "test"}) {
    EXPECT_EQ(offered.count(std::string(hidden)), 0u) << hidden;
  }
}

TEST_F(KuvCmdTest, BlockFlagIsAcceptedAnywhereAndResetEachRun) {
  struct Case {
    std::vector<std::string> args;
    std::string_view block;
  };
  // Order matters: the last row gives no flag and expects an empty value right after rows that set
  // one, which is what proves the reset. In `help -b x` the `x` is the flag's value and not a help
  // topic.
  const Case kCases[] = {
      {{"-b", "block:1", "shell"}, "block:1"},
      {{"shell", "--block=tab"}, "tab"},
      {{"--block", "this", "conn"}, "this"},
      {{"help", "-b", "x"}, "x"},
      {{"shell"}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(Join(c.args));
    EXPECT_EQ(Run(c.args).code, 0);
    // The value can be read here because it outlives the run that set it and is cleared only for
    // the next one.
    EXPECT_EQ(blockArg, c.block);
  }
  // This run fails in the command's own check of the job id, so it shows that the flag is accepted
  // next to required flags and is already stored when the command body starts.
  RunResult r = Run({"jobmanager", "-b", "x", "--jobid", "j", "--clientid", "c"});
  EXPECT_EQ(r.err, "Error: invalid jobid: must be a valid UUID\n");
  EXPECT_EQ(blockArg, "x");
}

TEST_F(KuvCmdTest, TokenChecksItsArgumentsAfterTheHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string_view err;
  };
  // An empty string still counts as an argument. `token "" bash` therefore passes the count check
  // and is refused by the separate check for empty values.
  const Case kCases[] = {
      {{"token"}, "kuv token requires exactly 2 arguments, got 0"},
      {{"token", "swap"}, "kuv token requires exactly 2 arguments, got 1"},
      {{"token", "a", "b", "c"}, "kuv token requires exactly 2 arguments, got 3"},
      {{"token", "", "bash"}, "kuv token requires non-empty arguments"},
      {{"token", "swap", ""}, "kuv token requires non-empty arguments"},
  };
  const std::string help = CommandAtPath("token").HelpText();
  for (const Case& c : kCases) {
    SCOPED_TRACE(Join(c.args));
    RunResult r = Run(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    // Help and error both go to standard error, with one added newline between them, so standard
    // output stays empty for a shell that evaluates it.
    EXPECT_EQ(r.err, help + "\n" + "Error: " + std::string(c.err) + "\n");
  }
}

TEST_F(KuvCmdTest, EveryCommandWithoutSubcommandsRuns) {
  // A leaf without a run function would only print its help and exit 0.
  std::vector<cli::Command*> todo = {&rootCmd};
  // Walks the tree with a stack of its own instead of recursion. The order of visits does not
  // matter, because every command is checked by itself.
  while (!todo.empty()) {
    cli::Command* c = todo.back();
    todo.pop_back();
    if (c->HasSubCommands()) {
      // A group with a run function would run when called bare instead of printing its help with
      // exit code 0, which the help test above relies on. The root is held to the same rule.
      EXPECT_FALSE(c->Runnable()) << c->CommandPath();
      for (cli::Command* child : c->Commands()) todo.push_back(child);
    } else {
      EXPECT_TRUE(c->Runnable()) << c->CommandPath();
    }
  }
}

TEST_F(KuvCmdTest, DeclaredNeedsGiveTheFullEndpointOnlyToEventsAndStreams) {
  // A command moved to the one-shot client would lose its events or its
  // stream; one that needs nothing must not connect.
  std::set<std::string> endpoint;
  std::set<std::string> oneShot;
  std::vector<cli::Command*> todo = {&rootCmd};
  while (!todo.empty()) {
    cli::Command* c = todo.back();
    todo.pop_back();
    for (cli::Command* child : c->Commands()) todo.push_back(child);
    if (!c->Runnable()) continue;
    const uint32_t needs = commandNeeds(*c);
    // A hook must exist exactly where needs are declared, by the command or by a group above it.
    // `debugterm` is the one exception: it declares no needs but has a hook, since only some of
    // its flags call for a connection.
    EXPECT_EQ(static_cast<bool>(c->PreRunE), needs != 0 || c->CommandPath() == "kuv debugterm") << c->CommandPath();
    // Compares against the whole mask, as `setUpNeeds` does, because a plain non-zero test would
    // also match a command that has only some of its bits.
    if ((needs & kNeedsEndpoint) == kNeedsEndpoint) {
      endpoint.insert(c->CommandPath());
    } else if ((needs & kNeedsHost) != 0) {
      oneShot.insert(c->CommandPath());
    }
  }
  // An exact set: a command that gains or loses the endpoint must be changed here on purpose. The
  // one-shot set is only sampled below, so ordinary commands can be added without touching this
  // test.
  EXPECT_EQ(endpoint, (std::set<std::string>{"kuv editor", "kuv file cat", "kuv file ls", "kuv jobdebug getoutput",
                                             "kuv readfile"}));
  // A group's needs are its subcommands'.
  for (const char* path : {"kuv debug block", "kuv jobdebug list", "kuv web open", "kuv web get", "kuv getvar"}) {
    EXPECT_EQ(oneShot.count(path), 1u) << path;
  }
  for (const char* path : {"kuv version", "kuv shell", "kuv token", "kuv connserver", "kuv debugterm"}) {
    EXPECT_EQ(oneShot.count(path), 0u) << path;
  }
}

// --- exit paths and usage counters -----------------------------------------

struct Reported {
  // One call to the reporter given to `activityWrap`: the activity's name and whether it counted
  // as a success.
  std::string name;
  bool success;
  // Lets whole vectors be compared, so a second report or a missing one fails a test just as a
  // wrong value does.
  friend bool operator==(const Reported&, const Reported&) = default;
};

// Test commands hung under the root once: a counted command whose run
// function is set per test, and one that sets the exit code.
class ExitPathTest : public KuvCmdTest {
 protected:
  // The tree is shared by the whole process, while suite set-up can run more than once, for
  // instance with gtest's repeat option. The static flag keeps the probe from being added twice.
  static void SetUpTestSuite() {
    InitCommandTree();
    static bool added = false;
    if (added) return;
    added = true;
    // The wrapper is built once, so it calls `body_` through a lambda that looks it up on each
    // run. Storing `body_` itself would fix the value it has now, which is still empty.
    probe_.RunE = activityWrap(
        "probe", [](cli::Command& c, const std::vector<std::string>& a) { return body_(c, a); },
        ActivitySuccess::kNoError, [](std::string_view n, bool ok) { reported_.push_back({std::string(n), ok}); });
    rootCmd.AddCommand(probe_);
  }
  void SetUp() override {
    KuvCmdTest::SetUp();
    reported_.clear();
  }

  // Hidden, because the test of listed commands compares the root's help with an exact set in the
  // same process. With a run function, no hook and no needs it also passes the tests that walk the
  // tree.
  static inline cli::Command probe_{cli::CommandSpec{.Use = "probe", .Hidden = true}};
  // Must be set before `probe` is run, since calling an empty `std::function` throws.
  static inline std::function<base::Result<>(cli::Command&, const std::vector<std::string>&)> body_;
  static inline std::vector<Reported> reported_;
};

TEST_F(ExitPathTest, ExitCodeFollowsTheRunFunction) {
  struct Case {
    std::string_view name;
    int64_t setExitCode;
    bool fail;
    int code;
    std::string_view err;
  };
  // Exit code 3 without an error is passed on as it is. With an error the process exits with 1,
  // and the 3 set before it is dropped.
  const Case kCases[] = {
      {"success", 0, false, 0, ""},
      {"a command's own exit code", 3, false, 3, ""},
      {"an error wins over the exit code", 3, true, 1, "Error: it failed\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Starts each row from 0, so a code left by the row before cannot pass for this one's.
    exitCode = 0;
    reported_.clear();
    // Captures the loop variable by reference, so this body may be called only within the
    // iteration that installs it.
    body_ = [&](cli::Command&, const std::vector<std::string>&) -> base::Result<> {
      exitCode = c.setExitCode;
      if (c.fail) return base::Error("it failed");
      return base::Ok();
    };
    RunResult r = Run({"probe"});
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    // The probe uses the `kNoError` rule, so the row that exits with 3 and returns no error is
    // still reported as a success.
    EXPECT_EQ(reported_, (std::vector<Reported>{{"probe", !c.fail}}));
  }
}

TEST_F(ExitPathTest, PanicIsPrintedWithItsStackAndCountedAsFailure) {
  struct Case {
    std::string_view name;
    std::function<void()> thrower;
    std::string_view firstLine;
  };
  // Exceptions that do not come from `base::Panic` must end the same way: the `[panic]` prefix,
  // the message and exit code 1.
  const Case kCases[] = {
      {"panic", [] { base::Panic("boom"); }, "[panic] boom\n"},
      {"panic with an error", [] { base::Panic(base::Error("bad state")); }, "[panic] bad state\n"},
      {"other exception", [] { throw std::runtime_error("vector too long"); }, "[panic] vector too long\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    reported_.clear();
    body_ = [&](cli::Command&, const std::vector<std::string>&) -> base::Result<> {
      // Written before the throw to show that output already produced is kept when the run
      // function never returns.
      WriteStdout("partial output\n");
      c.thrower();
      return base::Ok();
    };
    RunResult r = Run({"probe"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "partial output\n");
    EXPECT_THAT(r.err, StartsWith(std::string(c.firstLine)));
    // The trace differs between builds, so only its presence is checked, by standard error being
    // longer than the first line.
    EXPECT_GT(r.err.size(), c.firstLine.size()) << "no stack trace";
    // Exactly one report, marked as failed: the wrapper has to report while the exception is
    // passing through it, as no result comes back.
    EXPECT_EQ(reported_, (std::vector<Reported>{{"probe", false}}));
  }
}

TEST(ActivityWrapTest, ReportsOnEveryWayOutAndKeepsTheError) {
  struct Case {
    std::string_view name;
    ActivitySuccess rule;
    int64_t exitCodeAfter;
    bool fail;
    bool reportedSuccess;
  };
  // `kNoError` looks only at the returned result, so exit code 1 still counts as a success.
  // `kExitCodeIsZero` asks for both: exit code 1 fails it, and so does an error with exit code 0.
  const Case kCases[] = {
      {"no error", ActivitySuccess::kNoError, 0, false, true},
      {"error", ActivitySuccess::kNoError, 0, true, false},
      {"exit code ignored by the error rule", ActivitySuccess::kNoError, 1, false, true},
      {"exit code 1 under the exit-code rule", ActivitySuccess::kExitCodeIsZero, 1, false, false},
      // A returned error (the host's) is a failure under either rule.
      {"error with exit code 0 under the exit-code rule", ActivitySuccess::kExitCodeIsZero, 0, true, false},
  };
  cli::Command dummy(cli::CommandSpec{.Use = "dummy"});
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    exitCode = 0;
    std::vector<Reported> reported;
    // Calls the hook directly, with no command line around it. It is wrapped anew for each row
    // because the rule and the reporter are fixed when `activityWrap` is called.
    cli::Hook hook = activityWrap(
        "getvar",
        [&](cli::Command&, const std::vector<std::string>&) -> base::Result<> {
          exitCode = c.exitCodeAfter;
          if (c.fail) return base::Error("getting variable: boom");
          return base::Ok();
        },
        c.rule, [&](std::string_view n, bool ok) { reported.push_back({std::string(n), ok}); });
    base::Result<> r = hook(dummy, {});
    EXPECT_EQ(r.ok(), !c.fail);
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), "getting variable: boom");
    }
    EXPECT_EQ(reported, (std::vector<Reported>{{"getvar", c.reportedSuccess}}));
  }
  // These tests have no fixture to clean up after them, so the shared exit code is put back by
  // hand.
  exitCode = 0;
}

TEST(ActivityWrapTest, CounterDataMarksFailures) {
  // The plain name counts every use and `#error` only the failures, so a failed run raises both
  // counters.
  EXPECT_EQ(json::Write(json::Value(activityCounterData("getmeta", true))), R"({"getmeta":1})");
  EXPECT_EQ(json::Write(json::Value(activityCounterData("getmeta", false))),
            R"({"getmeta":1,"getmeta#error":1})");
}

TEST_F(KuvCmdTest, JsonForTheUserIsIndentedSortedAndEndsWithANewline) {
  base::StringWriter out;
  wrappedStdout.dest = &out;
  // Keys are given in reverse order here and in the outer object, so the sorted result cannot be
  // the order of insertion. The empty array shows that an empty container stays on one line as
  // `[]`.
  json::Object inner{{"b", json::Value(1)}, {"a", json::Value(json::Array{})}};
  ASSERT_TRUE(WriteJsonStdout(json::Object{{"zeta", json::Value(true)}, {"alpha", json::Value(std::move(inner))}}));
  EXPECT_EQ(out.take(), "{\n  \"alpha\": {\n    \"a\": [],\n    \"b\": 1\n  },\n  \"zeta\": true\n}\n");
}

}  // namespace
}  // namespace cmd
