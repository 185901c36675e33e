/*
 * Runs whole command lines through a command tree and compares the exit code and the complete text
 * of both writers. RunLine is the common path: it hooks capturing writers to the root, calls
 * Execute and hands back an Output that the test checks. The table tests run on the demo tree,
 * whose hooks report themselves on the output writer, so an expected `out` tells which hooks ran,
 * and an empty one on a failing line that none did. Other tests build small trees of their own, or
 * read flags and lookups directly; flag reads come after a run, since the next Execute resets the
 * values. The lazy command and its build counter are the only mutable state here that outlives a
 * single test.
 */
#include "pkg/cli/command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/base/strings.h"
#include "pkg/cli/testdata/demotree.h"

namespace cli {
namespace {

// Stands at namespace scope because the builder below must convert to a plain function pointer, so
// its lambda cannot capture a counter.
int lazyBuilds = 0;
// constinit: declaring a lazy command does no work before main.
constinit LazyCommand lazyCmd([] {
  // Runs once per build of the record, so a count above 1 would mean that a dereference had
  // rebuilt it.
  ++lazyBuilds;
  return CommandSpec{.Use = "lazy [x]", .Short = "built on first use"};
});

// The result of one run. Execute returns only 0 or 1, so a code still at -1 means that no run has
// filled it in.
struct Output {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs one command line on a tree, capturing both writers.
Output RunLine(Command& root, const std::vector<std::string>& args) {
  // Both writers are set on the root alone: commands without writers of their own inherit them, so
  // the output of the whole tree lands in `o`. The texts are appended to, as one run may write in
  // several pieces.
  Output o;
  root.SetOut([&o](std::string_view s) { o.out += s; });
  root.SetErr([&o](std::string_view s) { o.err += s; });
  o.code = root.Execute(args);
  // The two lambdas hold a reference to the local `o`. Clearing them puts the root back to its
  // default writers, so that a tree used again after this call does not write into a finished
  // Output.
  root.SetOut(nullptr);
  root.SetErr(nullptr);
  return o;
}

// One table row: a command line and the exact code and texts expected of it. The texts are
// compared whole, so a stray usage text or an extra hook line fails the row.
struct Case {
  std::vector<std::string> args;
  int code;
  std::string out;
  std::string err;
};

// Each kind of rule is met with a count outside its bounds, and some also with a count inside. For
// example `file cp` takes exactly two: with `a` it fails with "received 1" and an empty `out`,
// with `a b` the run hook reports `[a,b]`. A command that takes no arguments words its refusal as
// an unknown command, not as a count.
TEST(ExecuteTest, ArgumentRulesFailBeforeAnyHook) {
  const Case kCases[] = {
      {{"conn", "status"}, 0, "prerun kuv conn status\nran kuv conn status []\n", ""},
      {{"conn", "status", "now"}, 1, "", "Error: unknown command \"now\" for \"kuv conn status\"\n"},
      {{"file", "cat"}, 1, "", "Error: accepts 1 arg(s), received 0\n"},
      {{"file", "cat", "a", "b"}, 1, "", "Error: accepts 1 arg(s), received 2\n"},
      {{"file", "cp", "a"}, 1, "", "Error: accepts 2 arg(s), received 1\n"},
      {{"file", "cp", "a", "b"}, 0, "ran kuv file cp [a,b]\n", ""},
      {{"term", "a", "b"}, 1, "", "Error: accepts between 0 and 1 arg(s), received 2\n"},
      {{"term"}, 0, "ran kuv term []\n", ""},
      {{"badge", "a", "b"}, 1, "", "Error: accepts at most 1 arg(s), received 2\n"},
      {{"jobdebug", "start", "--conn", "c"}, 1, "", "Error: requires at least 1 arg(s), only received 0\n"},
      {{"connserver", "x"}, 1, "", "Error: unknown command \"x\" for \"kuv connserver\"\n"},
      // A command without a rule takes anything.
      {{"run", "a", "b", "c"}, 0, "ran kuv run [a,b,c]\n", ""},
  };
  for (const Case& c : kCases) {
    // Names the command line in a failure message, since the checks below are the same lines for
    // each row.
    SCOPED_TRACE(base::Join(c.args, " "));
    // A new tree for each row keeps rows independent: library commands that one run adds to a root
    // stay there for later runs.
    auto tree = demo::MakeDemoTree();
    Output o = RunLine(tree->root, c.args);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
}

TEST(ExecuteTest, CommandLineErrorsAreReportedWithoutUsage) {
  const Case kCases[] = {
      {{"nosuch"}, 1, "", "Error: unknown command \"nosuch\" for \"kuv\"\n"},
      {{"conn", "nosuch"}, 1, "", "Error: unknown command \"nosuch\" for \"kuv conn\"\n"},
      {{"conn", "nosuch", "status"}, 1, "", "Error: unknown command \"nosuch\" for \"kuv conn\"\n"},
      {{"file", "ls", "--merge"}, 1, "", "Error: unknown flag: --merge\n"},
      {{"--merge", "file", "cp", "a", "b"}, 1, "", "Error: unknown flag: --merge\n"},
      {{"file", "ls", "-x"}, 1, "", "Error: unknown shorthand flag: 'x' in -x\n"},
      {{"file", "ls", "-lx"}, 1, "", "Error: unknown shorthand flag: 'x' in -lx\n"},
      {{"ssh", "host", "-l"}, 1, "", "Error: flag needs an argument: 'l' in -l\n"},
      {{"run", "--delay"}, 1, "", "Error: flag needs an argument: --delay\n"},
      {{"run", "--delay", "soon"}, 1, "", "Error: invalid argument \"soon\" for \"--delay\" flag: invalid syntax\n"},
      {{"file", "-t", "1e3", "ls"}, 1, "",
       "Error: invalid argument \"1e3\" for \"-t, --timeout\" flag: invalid syntax\n"},
      {{"run", "--delay=99999999999999999999"}, 1, "",
       "Error: invalid argument \"99999999999999999999\" for \"--delay\" flag: value out of range\n"},
      {{"file", "ls", "--long=maybe"}, 1, "",
       "Error: invalid argument \"maybe\" for \"-l, --long\" flag: invalid syntax\n"},
      {{"badge", "--priority", "high"}, 1, "",
       "Error: invalid argument \"high\" for \"--priority\" flag: invalid syntax\n"},
      {{"run", "---x"}, 1, "", "Error: bad flag syntax: ---x\n"},
      {{"run", "--=x"}, 1, "", "Error: bad flag syntax: --=x\n"},
      // Control bytes of the user's input come back escaped.
      {{"conn", "a\x1b[2Jb"}, 1, "", "Error: unknown command \"a\\x1b[2Jb\" for \"kuv conn\"\n"},
      {{"run", "-\x01"}, 1, "", "Error: unknown shorthand flag: '\\x01' in -\\x01\n"},
      // So do the controls of any error text, tab and newline aside.
      {{"run", "---\x1b]0;t\a\xc2\x9b\x9b\t\n"}, 1, "", "Error: bad flag syntax: ---\\x1b]0;t\\a\\u009b\\x9b\t\n\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    auto tree = demo::MakeDemoTree();
    Output o = RunLine(tree->root, c.args);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
}

TEST(ExecuteTest, RequiredAndExclusiveFlagsAreCheckedBeforeHooks) {
  // A flag counts for its group once it is given, whatever its value: `--tile=false --center` is
  // refused just like `--tile --center`. The refused `jobdebug start ls` expects an empty `out`,
  // while the accepted line shows the persistent hook's text before the run's.
  const Case kCases[] = {
      // The group's persistent pre-run hook must not run for a refused command line.
      {{"jobdebug", "start", "ls"}, 1, "", "Error: required flag(s) \"conn\" not set\n"},
      {{"jobdebug", "start", "--conn", "c", "ls"}, 0,
       "persistent-prerun kuv jobdebug for kuv jobdebug start\nran kuv jobdebug start [ls]\n", ""},
      {{"setbg", "--tile", "--center", "x.png"}, 1, "",
       "Error: if any flags in the group [center tile] are set none of the others can be; [center tile] were "
       "all set\n"},
      {{"setbg", "--tile=false", "--center", "x.png"}, 1, "",
       "Error: if any flags in the group [center tile] are set none of the others can be; [center tile] were "
       "all set\n"},
      {{"setbg", "--center", "x.png"}, 0, "ran kuv setbg [x.png]\n", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    auto tree = demo::MakeDemoTree();
    Output o = RunLine(tree->root, c.args);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }

  // Several missing required flags are named in order.
  Command root({.Use = "prog"});
  // The run hook returns nothing, which Hook accepts and treats as success.
  Command attach({.Use = "attach", .RunE = [](Command&, const std::vector<std::string>&) {}});
  // The two ways to require a flag are mixed on purpose of coverage: on the flag itself as it is
  // declared, and by name on the command. `jobid` is declared first, yet the message below names
  // `blockid` first, so the order is by name and not by declaration.
  attach.Flags().String("jobid", "", "", "job id").MarkRequired();
  attach.Flags().String("blockid", "", "", "block id");
  // Must follow the declaration of the flag: marking a name that the command cannot see panics.
  attach.MarkFlagRequired("blockid");
  root.AddCommand(attach);
  Output o = RunLine(root, {"attach"});
  EXPECT_EQ(o.code, 1);
  // Only the first line is compared, because this tree does not silence the usage text that
  // follows the error.
  EXPECT_EQ(o.err.substr(0, o.err.find('\n')), "Error: required flag(s) \"blockid\", \"jobid\" not set");
}

TEST(ExecuteTest, HooksRunInOrderAndTheNearestPersistentHookWins) {
  std::vector<std::string> calls;
  // Makes a hook that logs its label, the name of the command it receives and the number of
  // arguments. The label is copied into the hook, because the parameter is gone when the hook
  // runs; the log is held by reference and has to outlive the runs.
  auto record = [&calls](std::string what) {
    return [&calls, what](Command& cmd, const std::vector<std::string>& args) {
      calls.push_back(fmt::format("{} {} {}", what, cmd.Name(), args.size()));
    };
  };
  Command root({.Use = "prog", .PersistentPreRunE = record("root-persistent")});
  Command group({.Use = "group", .PersistentPreRunE = record("group-persistent")});
  Command leaf({.Use = "leaf", .PreRunE = record("prerun"), .RunE = record("run")});
  Command plain({.Use = "plain", .RunE = record("run")});
  group.AddCommand(leaf);
  root.AddCommand(group);
  root.AddCommand(plain);

  // Only `group-persistent` is expected, not the root's hook: the nearest one replaces those
  // further up instead of adding to them. The hook receives the command being run, so the entry
  // reads `leaf`, not `group`.
  ASSERT_EQ(RunLine(root, {"group", "leaf", "a", "b"}).code, 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"group-persistent leaf 2", "prerun leaf 2", "run leaf 2"}));

  calls.clear();
  // `plain` has no persistent hook of its own and no PreRunE, so the root's hook is followed
  // directly by the run hook.
  ASSERT_EQ(RunLine(root, {"plain"}).code, 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"root-persistent plain 0", "run plain 0"}));

  // The library's own commands run no hook at all.
  calls.clear();
  Output o = RunLine(root, {"completion", "bash"});
  EXPECT_EQ(o.code, 0);
  EXPECT_TRUE(calls.empty());
  o = RunLine(root, {"help", "plain"});
  EXPECT_EQ(o.code, 0);
  EXPECT_TRUE(calls.empty());
}

TEST(ExecuteTest, AFailingHookStopsTheRunWithItsError) {
  std::vector<std::string> calls;
  // SilenceUsage on the root covers its descendants, which lets the checks below compare the error
  // text as a single line.
  Command root({.Use = "prog", .SilenceUsage = true});
  // The persistent hook belongs to the command being run itself, and it fails. The log must then
  // hold `persistent` alone; a `run` entry would mean that the error did not stop the run. This
  // RunE takes its arguments by value, the other signature a Hook accepts.
  Command leaf({
      .Use = "leaf",
      .PersistentPreRunE = [&](Command&, const std::vector<std::string>&) -> base::Result<> {
        calls.push_back("persistent");
        return base::Errorf("kuv must be run inside a Vorn-managed SSH session (VORNTERM_JWT not found)");
      },
      .RunE = [&](Command&, std::vector<std::string>) { calls.push_back("run"); },
  });
  Command failing({
      .Use = "failing",
      .RunE = [](Command&, const std::vector<std::string>&) -> base::Result<> {
        // The wrapping text goes in front of the inner error, joined by ": ", and reaches the
        // error writer in that form.
        return base::Wrap(base::Error("file does not exist"), "getting file info");
      },
  });
  root.AddCommand(leaf);
  root.AddCommand(failing);

  Output o = RunLine(root, {"leaf"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "Error: kuv must be run inside a Vorn-managed SSH session (VORNTERM_JWT not found)\n");
  EXPECT_EQ(calls, std::vector<std::string>{"persistent"});

  o = RunLine(root, {"failing"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: getting file info: file does not exist\n");
}

// The two switches work independently: `quiet` keeps the error line and drops the usage, `mute`
// drops the error line and keeps the usage. Neither changes the exit code, so a muted failure
// still returns 1.
TEST(ExecuteTest, ErrorsShowTheUsageUnlessSilenced) {
  Command root({.Use = "prog"});
  Command cat({.Use = "cat [file]", .Short = "show a file", .Args = ExactArgs(1),
               .RunE = [](Command&, const std::vector<std::string>&) {}});
  Command quiet({.Use = "quiet", .Args = NoArgs(), .RunE = [](Command&, const std::vector<std::string>&) {},
                 .SilenceUsage = true});
  Command mute({.Use = "mute",
                .RunE = [](Command&, const std::vector<std::string>&) -> base::Result<> {
                  return base::Error("printed by the command itself");
                },
                .SilenceErrors = true});
  root.AddCommand(cat);
  root.AddCommand(quiet);
  root.AddCommand(mute);

  Output o = RunLine(root, {"cat"});
  EXPECT_EQ(o.code, 1);
  // The help flag is listed although `cat` declares no flags, and an empty line closes the usage
  // text.
  EXPECT_EQ(o.err,
            "Error: accepts 1 arg(s), received 0\n"
            "Usage:\n"
            "  prog cat [file] [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for cat\n"
            "\n");

  o = RunLine(root, {"quiet", "x"});
  EXPECT_EQ(o.err, "Error: unknown command \"x\" for \"prog quiet\"\n");

  o = RunLine(root, {"mute"});
  EXPECT_EQ(o.code, 1);
  // The search covers the whole text, as the usage is still written here and `err` is not empty.
  EXPECT_EQ(o.err.find("Error:"), std::string::npos);
  EXPECT_NE(o.err.find("Usage:"), std::string::npos);
}

TEST(ExecuteTest, FlagValuesReachTheBoundVariables) {
  auto tree = demo::MakeDemoTree();
  demo::DemoTree& t = *tree;

  // The check runs after the line has finished and reads the variables that the flags are bound
  // to.
  struct ValueCase {
    std::vector<std::string> args;
    std::string out;  // the run line: which command ran, with which positional arguments
    std::function<void(const demo::DemoTree&)> check;
  };
  // Values read by example: `017` is octal, 1*8+7 = 15. `--delay 0x10 --delay 1_000` sets 16 and
  // then 1000, so the last one wins, whereas repeated `-i` flags collect into a list. A value may
  // start with a dash, as in `--delay -5`. Only the first `--` is consumed; a later one is a
  // positional argument. In `-b conn term` the word after `-b` is its value, so the command is
  // `term` and not `conn`.
  const ValueCase kCases[] = {
      {{"run", "--delay", "-5"}, "ran kuv run []\n", [](auto& t) { EXPECT_EQ(t.delayMs, -5); }},
      {{"run", "--delay=-5"}, "ran kuv run []\n", [](auto& t) { EXPECT_EQ(t.delayMs, -5); }},
      {{"run", "--delay", "0x10", "--delay", "1_000"}, "ran kuv run []\n",
       [](auto& t) { EXPECT_EQ(t.delayMs, 1000); }},
      {{"run"}, "ran kuv run []\n", [](auto& t) { EXPECT_EQ(t.delayMs, 2000); }},
      {{"badge", "--priority", "-1.5", "--pid", "017"}, "ran kuv badge []\n",
       [](auto& t) {
         EXPECT_EQ(t.priority, -1.5);
         EXPECT_EQ(t.pid, 15);
       }},
      {{"run", "-c", "ls -la", "--", "vim", "-R", "--", "x"}, "ran kuv run [vim,-R,--,x]\n",
       [](auto& t) { EXPECT_EQ(t.command, "ls -la"); }},
      {{"run", "-cecho hi"}, "ran kuv run []\n", [](auto& t) { EXPECT_EQ(t.command, "echo hi"); }},
      {{"run", "-c=x", "-", "y"}, "ran kuv run [-,y]\n", [](auto& t) { EXPECT_EQ(t.command, "x"); }},
      {{"ssh", "-i", "a", "host", "--identityfile", "b", "-ic"}, "ran kuv ssh [host]\n",
       [](auto& t) { EXPECT_EQ(t.identityFiles, (std::vector<std::string>{"a", "b", "c"})); }},
      {{"file", "ls", "-l1"}, "prerun kuv file ls\nran kuv file ls []\n",
       [](auto& t) {
         EXPECT_TRUE(t.lsLong);
         EXPECT_TRUE(t.lsOne);
         EXPECT_EQ(t.timeoutMs, 15000);
       }},
      {{"file", "-t", "20", "list", "-l=false", "/tmp"}, "prerun kuv file ls\nran kuv file ls [/tmp]\n",
       [](auto& t) {
         EXPECT_FALSE(t.lsLong);
         EXPECT_EQ(t.timeoutMs, 20);
       }},
      // The root's persistent flag before, between and after the command words.
      {{"-b", "blk", "conn", "status"}, "prerun kuv conn status\nran kuv conn status []\n",
       [](auto& t) { EXPECT_EQ(t.block, "blk"); }},
      {{"conn", "--block=2", "status"}, "prerun kuv conn status\nran kuv conn status []\n",
       [](auto& t) { EXPECT_EQ(t.block, "2"); }},
      {{"conn", "status", "-bthis"}, "prerun kuv conn status\nran kuv conn status []\n",
       [](auto& t) { EXPECT_EQ(t.block, "this"); }},
      // A flag value that looks like a command word stays a value.
      {{"-b", "conn", "term"}, "ran kuv term []\n", [](auto& t) { EXPECT_EQ(t.block, "conn"); }},
  };
  for (const ValueCase& c : kCases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    // One tree serves all rows here, so they also depend on Execute's reset: the bare `run` row
    // expects the default delay of 2000 right after a row that left 1000.
    Output o = RunLine(t.root, c.args);
    // The error text is added to a failure, to show why the line was refused.
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, c.out);
    c.check(t);
  }
}

TEST(ExecuteTest, EveryRunStartsFromTheDefaults) {
  auto tree = demo::MakeDemoTree();
  demo::DemoTree& t = *tree;
  // Gives a list flag, a plain flag and a flag inherited from the root, so that the second run has
  // each of them to reset.
  ASSERT_EQ(RunLine(t.root, {"ssh", "-i", "k", "-p", "22", "-b", "x", "h"}).code, 0);
  EXPECT_EQ(t.identityFiles, std::vector<std::string>{"k"});
  EXPECT_TRUE(t.ssh.Changed("port"));
  EXPECT_TRUE(t.ssh.Changed("block"));

  ASSERT_EQ(RunLine(t.root, {"ssh", "h"}).code, 0);
  // A list flag appends, so without the reset the key of the first run would still be here.
  EXPECT_TRUE(t.identityFiles.empty());
  EXPECT_EQ(t.block, "");
  // The reset clears the record of being given along with the value; otherwise a required or
  // exclusive flag could be judged by an earlier line.
  EXPECT_FALSE(t.ssh.Changed("port"));
  EXPECT_FALSE(t.ssh.Changed("block"));
  EXPECT_EQ(*t.ssh.GetString("port"), "");
}

TEST(ExecuteTest, ChangedAndTypedReadsByName) {
  auto tree = demo::MakeDemoTree();
  demo::DemoTree& t = *tree;
  // Given with its default value, a flag still counts as given.
  ASSERT_EQ(RunLine(t.root, {"setbg", "--size", "auto", "--opacity", "0.25", "x"}).code, 0);
  EXPECT_TRUE(t.setbg.Changed("size"));
  EXPECT_FALSE(t.setbg.Changed("tile"));
  // An unknown name is simply "not given" here, while the typed reads below report it as an error.
  EXPECT_FALSE(t.setbg.Changed("nosuch"));
  EXPECT_EQ(*t.setbg.GetString("size"), "auto");
  EXPECT_EQ(*t.setbg.GetFloat64("opacity"), 0.25);
  // Reading a flag that was not given succeeds and yields its default.
  EXPECT_EQ(*t.setbg.GetBool("tile"), false);
  EXPECT_EQ(t.setbg.GetString("nosuch").error().message(), "flag accessed but not defined: nosuch");
  EXPECT_EQ(t.setbg.GetBool("size").error().message(), "trying to get bool value of flag of type string");
  // Inherited flags are read through the child.
  ASSERT_EQ(RunLine(t.root, {"file", "cat", "--timeout", "7", "f"}).code, 0);
  // The flag is declared on the parent `file`; both integer reads must find it from the child and
  // return the same 7.
  EXPECT_EQ(*t.fileCat.GetInt64("timeout"), 7);
  EXPECT_EQ(*t.fileCat.GetInt("timeout"), 7);
  EXPECT_TRUE(t.fileCat.Changed("timeout"));
  ASSERT_EQ(RunLine(t.root, {"ssh", "-i", "a", "-i", "b", "h"}).code, 0);
  EXPECT_EQ(*t.ssh.GetStringArray("identityfile"), (std::vector<std::string>{"a", "b"}));
}

// Tells "no dash" from "dash with nothing before it": `run a` gives -1, `run -c x --` gives 0,
// because `x` is the value of `-c` and not a positional argument. The middle run also shows that
// the count of 1 from the run before is not kept.
TEST(ExecuteTest, ArgsLenAtDashCountsTheArgumentsBeforeIt) {
  auto tree = demo::MakeDemoTree();
  ASSERT_EQ(RunLine(tree->root, {"run", "a", "--", "b", "c"}).code, 0);
  EXPECT_EQ(tree->run.ArgsLenAtDash(), 1);
  ASSERT_EQ(RunLine(tree->root, {"run", "a"}).code, 0);
  EXPECT_EQ(tree->run.ArgsLenAtDash(), -1);
  ASSERT_EQ(RunLine(tree->root, {"run", "-c", "x", "--"}).code, 0);
  EXPECT_EQ(tree->run.ArgsLenAtDash(), 0);
}

TEST(ExecuteTest, ACustomArgumentRuleDecides) {
  Command root({.Use = "prog"});
  // The rule is a callable instead of one of the ready-made ones. Two arguments pass, as 2 % 2 is
  // 0; one argument leaves a remainder of 1, and the rule's own text becomes the error.
  Command pick({
      .Use = "pick",
      .Args = [](const Command& cmd, const std::vector<std::string>& args) -> base::Result<> {
        if (args.size() % 2 != 0) return base::Errorf("{} takes pairs", cmd.Name());
        return base::Ok();
      },
      .RunE = [](Command&, const std::vector<std::string>&) {},
  });
  root.AddCommand(pick);
  EXPECT_EQ(RunLine(root, {"pick", "a", "b"}).code, 0);
  Output o = RunLine(root, {"pick", "a"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err.substr(0, o.err.find('\n')), "Error: pick takes pairs");
}

TEST(ExecuteTest, HelpGoesToStandardOutputAndEndsTheRun) {
  auto tree = demo::MakeDemoTree();
  demo::DemoTree& t = *tree;
  // The library's commands, which the root's help lists, are added by the
  // first run that can reach them: one whose first word names none of the
  // root's own commands.
  ASSERT_EQ(RunLine(t.root, {"term"}).code, 0);
  EXPECT_EQ(t.root.FindChild("help"), nullptr);
  // The first word of this line is `-b`, which names no command, so this run adds the library's
  // commands even though it ends up running `term`.
  ASSERT_EQ(RunLine(t.root, {"-b", "x", "term"}).code, 0);
  ASSERT_NE(t.root.FindChild("help"), nullptr);
  const std::string statusHelp = t.connStatus.HelpText();

  // The expected help texts are computed while the table is built, so the library's commands must
  // already be in the tree: the root's help lists them, and a text taken earlier would lack them.
  // The rows fix which command's help is printed and that it ends the run, not its layout.
  // `--help=maybe` fails in flag parsing, before any help is shown.
  const Case kCases[] = {
      {{"conn", "status", "-h"}, 0, statusHelp, ""},
      {{"conn", "status", "--help", "extra"}, 0, statusHelp, ""},  // neither the rule nor a hook runs
      {{"-h", "conn", "status"}, 0, statusHelp, ""},
      {{"help", "conn", "status"}, 0, statusHelp, ""},
      {{"conn"}, 0, t.conn.HelpText(), ""},
      {{}, 0, t.root.HelpText(), ""},
      {{"help"}, 0, t.root.HelpText(), ""},
      {{"jobdebug", "start", "-h"}, 0, t.jobStart.HelpText(), ""},  // required flags do not matter
      {{"help", "conn", "nosuch"}, 1, "", "Error: unknown command \"nosuch\" for \"kuv conn\"\n"},
      {{"conn", "status", "--help=maybe"}, 1, "",
       "Error: invalid argument \"maybe\" for \"-h, --help\" flag: invalid syntax\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    Output o = RunLine(t.root, c.args);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
}

TEST(ExecuteTest, HelpCanBePointedAtAnotherWriter) {
  // The shape of a command that prints its own help on the error writer
  // before failing.
  Command root({.Use = "prog", .SilenceUsage = true});
  Command token({
      .Use = "token [token] [shell]",
      .Short = "exchange token for shell initialization script",
      .RunE = [](Command& cmd, const std::vector<std::string>& args) -> base::Result<> {
        // Taken before the output is redirected; the hook needs it again for the extra newline.
        Writer err = cmd.ErrOrStderr();
        // Set on `token` itself, which overrides the output writer inherited from the root, so
        // Help() writes to the error writer.
        cmd.SetOut(err);
        cmd.Help();
        err("\n");
        return base::Errorf("kuv token requires exactly 2 arguments, got {}", args.size());
      },
  });
  root.AddCommand(token);
  Output o = RunLine(root, {"token", "x"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  // The order is the hook's help, its own newline, then the error line that Execute adds after the
  // hook returns. With usage not silenced on the root, more text would follow.
  EXPECT_EQ(o.err, token.HelpText() + "\nError: kuv token requires exactly 2 arguments, got 1\n");
}

TEST(CommandTest, NamesPathsAndLookups) {
  auto tree = demo::MakeDemoTree();
  demo::DemoTree& t = *tree;
  EXPECT_EQ(t.fileCp.Name(), "cp");
  EXPECT_EQ(t.fileCp.CommandPath(), "kuv file cp");
  EXPECT_EQ(t.fileCp.UseLine(), "kuv file cp [source-uri] [destination-uri] [flags]");
  // `[flags]` appears once, ahead of the `--`, and is not appended a second time at the end.
  EXPECT_EQ(t.run.UseLine(), "kuv run [flags] -- command [args...]");
  EXPECT_EQ(&t.fileCp.Root(), &t.root);
  EXPECT_EQ(t.file.FindChild("copy"), &t.fileCp);
  EXPECT_EQ(t.root.FindChild("connserver"), &t.connserver);
  EXPECT_EQ(t.root.FindChild("nosuch"), nullptr);
  // Only the whole first word of a use line names the command.
  EXPECT_EQ(t.root.FindChild("connser"), nullptr);
  // The name is compared, not the use line, so text that continues past the first word finds
  // nothing; an empty string does not match either.
  EXPECT_EQ(t.file.FindChild("cp [source-uri]"), nullptr);
  EXPECT_EQ(t.file.FindChild(""), nullptr);
  EXPECT_EQ(t.fileLs.LookupFlag("timeout")->Name(), "timeout");
  EXPECT_EQ(t.fileLs.LookupFlag("block")->Shorthand(), "b");
  // Lookup goes from a command up to its ancestors, never down: `timeout` belongs to `file` and is
  // seen by `ls`, but not by the root.
  EXPECT_EQ(t.root.LookupFlag("timeout"), nullptr);

  // A use line may carry further lines of description; none of it becomes part of the name.
  Command multi({.Use = "cp [a] [b]\n\nURI format: ..."});
  EXPECT_EQ(multi.Name(), "cp");
}

TEST(CommandTest, ANearerFlagShadowsAnInheritedOne) {
  std::string outer, inner;
  Command root({.Use = "prog"});
  Command leaf({.Use = "leaf", .RunE = [](Command&, const std::vector<std::string>&) {}});
  root.PersistentFlags().StringVar(&outer, "name", "n", "", "outer");
  // Declared without a shorthand, so this flag hides only the long name of the root's flag and
  // leaves `-n` to it.
  leaf.Flags().StringVar(&inner, "name", "", "", "inner");
  root.AddCommand(leaf);
  ASSERT_EQ(RunLine(root, {"leaf", "--name", "x", "-n", "y"}).code, 0);
  // --name is the leaf's own; -n still reaches the root's flag.
  EXPECT_EQ(inner, "x");
  EXPECT_EQ(outer, "y");
}

TEST(CommandTest, BadDeclarationsPanic) {
  FlagSet set;
  // The first declaration is valid and has to stay in the set: the next two checks collide with
  // its name and with its shorthand `v`. The others are malformed by themselves, such as a
  // shorthand of two characters or a `=` in the name, which would clash with the `--name=value`
  // form.
  set.Bool("verbose", "v", false, "");
  EXPECT_THROW(set.Bool("verbose", "", false, ""), base::PanicException);
  EXPECT_THROW(set.String("value", "v", "", ""), base::PanicException);
  EXPECT_THROW(set.String("long", "ab", "", ""), base::PanicException);
  EXPECT_THROW(set.String("", "", "", ""), base::PanicException);
  EXPECT_THROW(set.String("a=b", "", "", ""), base::PanicException);
  EXPECT_THROW(set.String("dash", "-", "", ""), base::PanicException);

  Command root({.Use = "prog"});
  Command child({.Use = "child"});
  root.AddCommand(child);
  // The child already has a parent, and a command belongs to at most one.
  EXPECT_THROW(root.AddCommand(child), base::PanicException);
  EXPECT_THROW(root.MarkFlagRequired("nosuch"), base::PanicException);
  // Names in a group are looked up only at run time, so it is the size of the group that is
  // refused here, not the undeclared name.
  EXPECT_THROW(root.MarkFlagsMutuallyExclusive({"one"}), base::PanicException);
}

TEST(CommandTest, ALazyCommandIsBuiltOnceAtItsFirstUse) {
  // Nothing else in this program touches it (and constinit keeps it from
  // being built before main): the first dereference builds it, once.
  Command& first = *lazyCmd;
  // Holds only while no other test dereferences the lazy command first.
  EXPECT_EQ(lazyBuilds, 1);
  EXPECT_EQ(first.Name(), "lazy");
  EXPECT_EQ(lazyCmd->Short, "built on first use");
  // Each access goes through the same dereference, which returns the stored record; the address
  // and the unchanged counter show that no second one was built.
  EXPECT_EQ(&*lazyCmd, &first);
  EXPECT_EQ(lazyBuilds, 1);
}

TEST(CommandTest, OwnedChildrenLiveWithTheTree) {
  Command root({.Use = "prog"});
  // The root takes ownership, and the returned reference stays usable for adding children as long
  // as the root lives.
  Command& blocks = root.AddCommand(std::make_unique<Command>(CommandSpec{.Use = "blocks", .Short = "Manage blocks"}));
  bool ran = false;
  blocks.AddCommand(std::make_unique<Command>(CommandSpec{
      .Use = "list", .Aliases = {"ls", "get"}, .RunE = [&ran](Command&, const std::vector<std::string>&) { ran = true; }}));
  // `get` is the second alias of `list`, so this also shows that a nested, owned child is found by
  // alias.
  EXPECT_EQ(RunLine(root, {"blocks", "get"}).code, 0);
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace cli
