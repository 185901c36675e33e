/*
 * Compares rendered help with literal text, sometimes a whole page and sometimes a single line.
 * Most tests build a tree, either the shared demo tree or a small local one, and pass it to
 * HelpAfterARun, which executes the root once before it reads one command's text. The last test
 * goes through Execute instead and captures what is written. Column widths follow the longest
 * entry of a section, so a new flag or command can shift lines that seem unrelated.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/cli/command.h"
#include "pkg/cli/testdata/demotree.h"

namespace cli {
namespace {

// Returns the help of `cmd`, which must belong to the tree under `root` and may be the root
// itself. The run is needed because a freshly built tree has no help or completion command yet,
// and the root's listing would lack both.
std::string HelpAfterARun(Command& root, Command& cmd) {
  // The "help" run prints the root's own text; an empty writer swallows it, since only the
  // returned string is compared.
  root.SetOut([](std::string_view) {});
  EXPECT_EQ(root.Execute({"help"}), 0);  // adds the library's commands
  root.SetOut(nullptr);
  return cmd.HelpText();
}

TEST(HelpTest, RootListsVisibleCommandsAndItsFlags) {
  auto t = demo::MakeDemoTree();
  // The demo root has no RunE, so the only use line is the one with [command]. The hidden jobdebug
  // and connserver are left out, and the library's two commands are sorted in among the others.
  // Names are padded to at least 11 characters: "completion" has 10, so it gets one blank of
  // padding and one of separation.
  EXPECT_EQ(HelpAfterARun(t->root, t->root),
            "kuv is a small utility that lets you do cool things with Vorn Terminal, right from the command line\n"
            "\n"
            "Usage:\n"
            "  kuv [command]\n"
            "\n"
            "Available Commands:\n"
            "  badge       set or clear a block badge\n"
            "  completion  Generate the autocompletion script for the specified shell\n"
            "  conn        manage Vorn Terminal connections\n"
            "  file        manage files across different storage systems\n"
            "  help        Help about any command\n"
            "  notify      create a notification\n"
            "  run         run a command in a new block\n"
            "  setbg       set background image or color for a tab\n"
            "  ssh         connect this terminal to a remote host\n"
            "  term        open a terminal in directory\n"
            "\n"
            "Flags:\n"
            "  -b, --block string   for commands which require a block id\n"
            "  -h, --help           help for kuv\n"
            "\n"
            "Use \"kuv [command] --help\" for more information about a command.\n");
}

TEST(HelpTest, GroupShowsItsCommandsAndTheGlobalFlags) {
  auto t = demo::MakeDemoTree();
  // --block is a persistent flag of the root, so for conn it counts as inherited. Each flag
  // section computes its own width, which is why --help is not padded to line up with "--block
  // string".
  EXPECT_EQ(HelpAfterARun(t->root, t->conn),
            "Commands to manage Vorn Terminal SSH and WSL connections\n"
            "\n"
            "Usage:\n"
            "  kuv conn [command]\n"
            "\n"
            "Available Commands:\n"
            "  disconnect  disconnect a connection\n"
            "  status      show status of all connections\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for conn\n"
            "\n"
            "Global Flags:\n"
            "  -b, --block string   for commands which require a block id\n"
            "\n"
            "Use \"kuv conn [command] --help\" for more information about a command.\n");
}

TEST(HelpTest, LeafShowsAliasesExamplesAndAlignedFlags) {
  auto t = demo::MakeDemoTree();
  // Flags are sorted by long name, not by letter, so -1 for "one" comes last. The inherited
  // section merges --block from the root with --timeout from file. Its width is the 20 characters
  // of "  -b, --block string"; the --timeout entry has 19 and gets one blank more before the three
  // that separate the columns.
  EXPECT_EQ(HelpAfterARun(t->root, t->fileLs),
            "list files\n"
            "\n"
            "Usage:\n"
            "  kuv file ls [uri] [flags]\n"
            "\n"
            "Aliases:\n"
            "  ls, list\n"
            "\n"
            "Examples:\n"
            "  kuv file ls kuv://user@host/home/user/\n"
            "\n"
            "Flags:\n"
            "  -f, --files   list files only\n"
            "  -h, --help    help for ls\n"
            "  -l, --long    use long listing format\n"
            "  -1, --one     list one file per line\n"
            "\n"
            "Global Flags:\n"
            "  -b, --block string   for commands which require a block id\n"
            "  -t, --timeout int    timeout in milliseconds for long operations (default 15000)\n");
}

TEST(HelpTest, DefaultsAreShownWhenNotZero) {
  auto t = demo::MakeDemoTree();
  // The default of --pid is 0, so the renderer adds nothing; "(default priority 5)" is part of the
  // flag's own help text. The 10 of --priority is added by the renderer.
  EXPECT_EQ(HelpAfterARun(t->root, t->badge),
            "set or clear a block badge\n"
            "\n"
            "Usage:\n"
            "  kuv badge [icon] [flags]\n"
            "\n"
            "Flags:\n"
            "      --clear            clear the badge\n"
            "      --color string     badge color\n"
            "  -h, --help             help for badge\n"
            "      --pid int          watch a pid and automatically clear the badge when it exits (default priority 5)\n"
            "      --priority float   badge priority (default 10)\n"
            "\n"
            "Global Flags:\n"
            "  -b, --block string   for commands which require a block id\n");
  // The tree has already been run, so the other commands are read directly. Each line searched for
  // below holds the widest flag of its section, hence exactly three blanks before its help text. A
  // string default is quoted, a number is not, and the empty list of --identityfile shows no
  // default.
  std::string notify = t->notify.HelpText();
  EXPECT_NE(notify.find("  -t, --title string   the notification title (default \"Kuv Notify\")\n"),
            std::string::npos)
      << notify;
  std::string ssh = t->ssh.HelpText();
  EXPECT_NE(ssh.find("  -i, --identityfile stringArray   add an identity file for publickey authentication\n"),
            std::string::npos)
      << ssh;
  std::string setbg = t->setbg.HelpText();
  EXPECT_NE(setbg.find("      --opacity float   background opacity (0.0-1.0) (default 0.5)\n"), std::string::npos)
      << setbg;
}

TEST(HelpTest, AFlagMayStateItsDefaultItselfAndAGroupOfHiddenCommandsShowsItsUse) {
  Command root({.Use = "prog", .Short = "a program"});
  Command group({.Use = "debug", .Short = "debug commands"});
  Command hidden({.Use = "block", .Short = "hidden", .Hidden = true,
                  .RunE = [](Command&, const std::vector<std::string>&) {}});
  group.AddCommand(hidden);
  root.AddCommand(group);
  // The help text states its default in its own form, with a colon. HideDefaultInHelp keeps the
  // renderer from adding "(default 5000)" after it.
  group.PersistentFlags().Int("timeout", "", 5000, "timeout in milliseconds (default: 5000)").HideDefaultInHelp();
  const std::string help = HelpAfterARun(root, group);
  // The blank line right after the use line shows that no second use line follows: the group has
  // no RunE, and its only child is hidden.
  EXPECT_TRUE(help.starts_with("debug commands\n\nUsage:\n  prog debug [command]\n\n")) << help;
  EXPECT_NE(help.find("--timeout int   timeout in milliseconds (default: 5000)\n"), std::string::npos) << help;
  EXPECT_EQ(help.find("(default 5000)"), std::string::npos) << help;
}

TEST(HelpTest, LessCommonShapes) {
  Command root({.Use = "prog", .Short = "a program"});
  Command both({.Use = "both", .Short = "runs and has children",
                .RunE = [](Command&, const std::vector<std::string>&) {}});
  Command child({.Use = "child", .Short = "a child", .RunE = [](Command&, const std::vector<std::string>&) {}});
  Command secret({.Use = "secret", .Short = "not listed", .Hidden = true,
                  .RunE = [](Command&, const std::vector<std::string>&) {}});
  // Only the first word of Use, "ai", is the command's name. There is no Short, so Long alone
  // supplies the description.
  Command bare({.Use = "ai [options] [files...]", .Long = "Append content\n\nArguments:\n  files...   Files\n",
                .RunE = [](Command&, const std::vector<std::string>&) {}, .DisableFlagsInUseLine = true});
  both.AddCommand(child);
  both.AddCommand(secret);
  root.AddCommand(both);
  root.AddCommand(bare);
  both.Flags().Bool("on", "", true, "on by default");
  // The line break tests the hanging indent: "      --tag stringArray" is 23 characters wide, so
  // the second line starts after 23 + 3 = 26 blanks.
  both.Flags().StringArray("tag", "", {"a", "b"}, "tags,\none per use");

  // A command that both runs and has children gets two use lines. The hidden child is not listed,
  // and without persistent flags on the root there is no "Global Flags" section.
  EXPECT_EQ(HelpAfterARun(root, both),
            "runs and has children\n"
            "\n"
            "Usage:\n"
            "  prog both [flags]\n"
            "  prog both [command]\n"
            "\n"
            "Available Commands:\n"
            "  child       a child\n"
            "\n"
            "Flags:\n"
            "  -h, --help              help for both\n"
            "      --on                on by default (default true)\n"
            "      --tag stringArray   tags,\n"
            "                          one per use (default [a,b])\n"
            "\n"
            "Use \"prog both [command] --help\" for more information about a command.\n");
  // The description is trimmed at its end; the use line has no [flags].
  EXPECT_EQ(bare.HelpText(),
            "Append content\n"
            "\n"
            "Arguments:\n"
            "  files...   Files\n"
            "\n"
            "Usage:\n"
            "  prog ai [options] [files...]\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for ai\n");
}

TEST(HelpTest, AUserFlagNamedLikeHelpKeepsItsLetter) {
  Command root({.Use = "prog"});
  Command leaf({.Use = "leaf", .RunE = [](Command&, const std::vector<std::string>&) {}});
  leaf.Flags().String("host", "h", "", "the host");
  root.AddCommand(leaf);
  std::string help = HelpAfterARun(root, leaf);
  // The letter h is taken by --host, so --help is listed without one; six blanks stand where "
  // -h, " would be, which keeps the long names aligned.
  EXPECT_NE(help.find("      --help          help for leaf\n"), std::string::npos) << help;
  EXPECT_NE(help.find("  -h, --host string   the host\n"), std::string::npos) << help;
}

TEST(HelpTest, CompletionCommandsExplainHowToLoadTheScripts) {
  auto t = demo::MakeDemoTree();
  std::string out;
  // The writer appends, so `out` collects the text of a run however many pieces it is written in.
  t->root.SetOut([&out](std::string_view s) { out += s; });
  ASSERT_EQ(t->root.Execute({"completion", "bash", "--help"}), 0);
  EXPECT_EQ(out,
            "Generate the autocompletion script for bash.\n"
            "\n"
            "To load completions in your current shell session:\n"
            "\n"
            "\tsource <(kuv completion bash)\n"
            "\n"
            "To load completions for every new session, add that line to your ~/.bashrc.\n"
            "\n"
            "Usage:\n"
            "  kuv completion bash\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for bash\n"
            "\n"
            "Global Flags:\n"
            "  -b, --block string   for commands which require a block id\n");
  // Without this the search below would also look through the output of the first run.
  out.clear();
  // Naming no shell is not an error: the group prints its help and the exit status is 0.
  ASSERT_EQ(t->root.Execute({"completion"}), 0);
  EXPECT_NE(out.find("Available Commands:\n"
                     "  bash        Generate the autocompletion script for bash\n"
                     "  fish        Generate the autocompletion script for fish\n"
                     "  powershell  Generate the autocompletion script for powershell\n"
                     "  zsh         Generate the autocompletion script for zsh\n"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace cli
