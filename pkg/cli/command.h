// The command tree: commands with their flags, hooks and help, and the run of
// one command line.
//
// A Command is a record built in code, usually a static one per command:
//
//   bool longListing = false;
//   cli::Command fileLsCmd({
//       .Use = "ls [uri]", .Aliases = {"list"}, .Short = "list files",
//       .Args = cli::MaximumNArgs(1),
//       .PreRunE = connectToServer,
//       .RunE = [](cli::Command& cmd, const std::vector<std::string>& args) -> base::Result<> {
//         ...; return base::Ok();
//       },
//   });
//   fileLsCmd.Flags().BoolVar(&longListing, "long", "l", false, "use long listing format");
//   fileCmd.AddCommand(fileLsCmd);
//   ...
//   return rootCmd.Execute(argc, argv);   // the exit code: 0, or 1 after an error
//
// One run (Execute), in this order:
//   1. The command words select the command (names or aliases, hidden ones
//      included); flags may come before, between and after them.
//   2. The flags are parsed against that command's flags: its local and
//      persistent ones and the persistent ones of its ancestors (the nearest
//      declaration of a name wins). "--" ends the flags; what follows is
//      positional, "-" alone is positional.
//   3. -h/--help (every command has it) prints the help and ends the run, 0.
//   4. A command without RunE prints its help and ends the run with 0; given
//      positional arguments while it has subcommands, it fails with
//      "unknown command %q for %q".
//   5. The argument rule (Args), the required flags and the mutually
//      exclusive flag groups are checked.
//   6. The persistent pre-run hook of the command or, when it has none, of its
//      nearest ancestor that has one; then PreRunE; then RunE. The first error
//      ends the run.
// An error of any step is printed on the error writer as "Error: <text>\n"
// (unless SilenceErrors), its controls other than tab and newline escaped
// (base::EscapeControlsKeepLines: the text may come from a peer), followed by the usage text (unless SilenceUsage is
// set on the command or an ancestor); Execute then returns 1.
//
// The root, when it has subcommands, also gets the library's own commands:
// "help [command]", "completion bash|zsh|fish|powershell" and the hidden
// "__complete" entry that the completion scripts call. These never run any
// hook, so completion needs no connection and no token.
//
// Exceptions (base::Panic) thrown by hooks pass through Execute unchanged.
//
// Ownership: AddCommand(Command&) does not take ownership (the child, typically
// a static, must outlive the tree's use); AddCommand(std::unique_ptr) does.
// A command belongs to at most one parent.
//
// Not thread-safe: the tree is built and run on one thread. Every Execute
// resets all flags to their defaults first, so one tree can run many command
// lines (tests do).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/cli/flags.h"

namespace cli {

class Command;

// Where a command's output goes. The default writes to the process's standard
// output or error and ignores write failures.
using Writer = std::function<void(std::string_view text)>;

// A pre-run or run hook: takes the command and its positional arguments.
// Accepts any callable taking (Command&, const std::vector<std::string>&) or
// (Command&, std::vector<std::string>) and returning base::Result<> or
// nothing (then it always succeeds).
class Hook {
 public:
  using Fn = std::function<base::Result<>(Command&, const std::vector<std::string>&)>;

  Hook() = default;
  Hook(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  template <typename F,
            typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Hook> &&
                                        std::is_invocable_v<F&, Command&, const std::vector<std::string>&>>>
  Hook(F f) {  // NOLINT(google-explicit-constructor)
    using R = std::invoke_result_t<F&, Command&, const std::vector<std::string>&>;
    if constexpr (std::is_void_v<R>) {
      fn_ = [f = std::move(f)](Command& c, const std::vector<std::string>& a) mutable -> base::Result<> {
        f(c, a);
        return base::Ok();
      };
    } else {
      fn_ = std::move(f);
    }
  }

  explicit operator bool() const { return static_cast<bool>(fn_); }
  base::Result<> operator()(Command& cmd, const std::vector<std::string>& args) const { return fn_(cmd, args); }

 private:
  Fn fn_;
};

// The rule for the number of positional arguments, checked before any hook.
// The default rule accepts any number.
class ArgsRule {
 public:
  using Fn = std::function<base::Result<>(const Command&, const std::vector<std::string>&)>;

  ArgsRule() = default;
  // A rule of the caller's own, any callable taking (const Command&, const
  // std::vector<std::string>&) and returning base::Result<>; completion then
  // assumes no upper bound.
  template <typename F,
            typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, ArgsRule> &&
                                        std::is_invocable_r_v<base::Result<>, F&, const Command&,
                                                              const std::vector<std::string>&>>>
  ArgsRule(F f) : custom_(std::move(f)) {}  // NOLINT(google-explicit-constructor)

  base::Result<> Check(const Command& cmd, const std::vector<std::string>& args) const;

  // The most positional arguments the rule takes, -1 when unbounded.
  int64_t MaxArgs() const;

 private:
  friend ArgsRule ArbitraryArgs();
  friend ArgsRule NoArgs();
  friend ArgsRule ExactArgs(int64_t n);
  friend ArgsRule MinimumNArgs(int64_t n);
  friend ArgsRule MaximumNArgs(int64_t n);
  friend ArgsRule RangeArgs(int64_t min, int64_t max);
  enum class Kind { kAny, kNone, kExact, kMin, kMax, kRange };
  ArgsRule(Kind kind, int64_t min, int64_t max) : kind_(kind), min_(min), max_(max) {}

  Kind kind_ = Kind::kAny;
  int64_t min_ = 0;
  int64_t max_ = 0;
  Fn custom_;
};

// Any number: nothing is checked.
ArgsRule ArbitraryArgs();
// None allowed: "unknown command %q for %q" (the first argument, the command path).
ArgsRule NoArgs();
// "accepts %d arg(s), received %d"
ArgsRule ExactArgs(int64_t n);
// "requires at least %d arg(s), only received %d"
ArgsRule MinimumNArgs(int64_t n);
// "accepts at most %d arg(s), received %d"
ArgsRule MaximumNArgs(int64_t n);
// "accepts between %d and %d arg(s), received %d"
ArgsRule RangeArgs(int64_t min, int64_t max);

// The fields of a command record, so a record can be written with designated
// initializers. Command derives from it: cmd.RunE = ... works after start-up.
struct CommandSpec {
  // The use line: the command's name, then a free description of its
  // arguments ("cat [uri]"). The name is its first word.
  std::string Use;
  std::vector<std::string> Aliases;
  std::string Short;    // one line, shown in the parent's command list
  std::string Long;     // the help's description; Short when empty
  std::string Example;  // shown as written, under "Examples:"
  bool Hidden = false;  // runs, but is not listed nor completed
  ArgsRule Args;
  // What the program declares the command needs before it runs (a
  // connection, a default target), as bits of the program's own meaning;
  // kept for the program, never read by the library.
  uint32_t Needs = 0;
  Hook PersistentPreRunE;  // also runs for descendants that have none of their own
  Hook PreRunE;
  Hook RunE;  // none: the command is a group, or a help topic
  bool SilenceUsage = false;   // for this command and its descendants
  bool SilenceErrors = false;  // for this command and its descendants
  bool DisableFlagsInUseLine = false;  // no " [flags]" after the use line
};

class Command : public CommandSpec {
 public:
  Command() = default;
  explicit Command(CommandSpec spec) : CommandSpec(std::move(spec)) {}
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Tree.
  void AddCommand(Command& child);
  Command& AddCommand(std::unique_ptr<Command> child);
  Command* Parent() const { return parent_; }
  Command& Root();
  // In the order added.
  const std::vector<Command*>& Commands() const { return children_; }
  // The child with this name or alias, hidden ones included.
  Command* FindChild(std::string_view nameOrAlias) const;

  std::string_view Name() const;    // "status"; valid while Use is unchanged
  std::string CommandPath() const;  // "kuv conn status"
  std::string UseLine();            // "kuv conn status [flags]"
  bool Runnable() const { return static_cast<bool>(RunE); }
  bool HasSubCommands() const { return !children_.empty(); }

  // Flags. Flags() are this command's own; PersistentFlags() are its own and
  // its descendants'.
  FlagSet& Flags() { return flags_; }
  FlagSet& PersistentFlags() { return persistentFlags_; }
  // The flag of that name as this command sees it (own, then inherited), or
  // null.
  cli::Flag* LookupFlag(std::string_view name);
  // Whether the flag was given in this run; false for an unknown name.
  bool Changed(std::string_view name);
  // Reads by name; an unknown name fails with "flag accessed but not
  // defined: %s", a flag of another kind with "trying to get %s value of
  // flag of type %s".
  base::Result<bool> GetBool(std::string_view name);
  base::Result<std::string> GetString(std::string_view name);
  base::Result<std::vector<std::string>> GetStringArray(std::string_view name);
  base::Result<int64_t> GetInt(std::string_view name);  // int and int64 flags
  base::Result<int64_t> GetInt64(std::string_view name);
  base::Result<double> GetFloat64(std::string_view name);

  // Panics when no such flag is visible from this command.
  void MarkFlagRequired(std::string_view name);
  // At most one of these flags may be given. Names are resolved at run time.
  void MarkFlagsMutuallyExclusive(std::vector<std::string> names);

  // Output. Unset writers are inherited from the parent, then default to the
  // process's standard output and standard error.
  void SetOut(Writer w) { out_ = std::move(w); }
  void SetErr(Writer w) { err_ = std::move(w); }
  Writer OutOrStdout() const;
  Writer ErrOrStderr() const;

  // Help: the description, then the usage text. Help() writes it to
  // OutOrStdout().
  std::string HelpText();
  std::string UsageText();
  void Help();

  // Adds the library's own commands (help, completion, "__complete") to this
  // root now, also while it has no subcommands; a later call adds nothing.
  // Execute adds them by itself to a root that has subcommands, at the first
  // run whose first word names none of the root's commands (a line that
  // starts with one of them never reaches the library's); a program that
  // attaches its commands only as a run needs them calls this for a run that
  // needs none of them. Children are listed and completed sorted by name, so
  // when they were added does not show.
  void AddLibraryCommands();

  // Runs one command line (the arguments after the program name) on this
  // command's root; returns the exit code, 0 or 1.
  int Execute(const std::vector<std::string>& args);
  int Execute(int argc, const char* const* argv);

  // After the run's flag parsing: how many positional arguments came before
  // "--", or -1 when there was none.
  int64_t ArgsLenAtDash() const { return argsLenAtDash_; }

 private:
  friend class Runner;

  Flag* LookupVisible(std::string_view name);
  Flag* LookupVisibleShorthand(char c);
  void EnsureHelpFlag();
  // Local (own and own persistent) and inherited flags for help, sorted by
  // name, help flag included.
  std::vector<Flag*> LocalFlagsSorted();
  std::vector<Flag*> InheritedFlagsSorted();
  std::vector<Command*> AvailableChildrenSorted() const;
  base::Result<Flag*> FlagOfKind(std::string_view name, const char* kindWord,
                                 std::initializer_list<FlagKind> kinds);
  void AddDefaultCommands();
  void ResetTree();

  Command* parent_ = nullptr;
  std::vector<Command*> children_;
  std::vector<std::unique_ptr<Command>> owned_;
  FlagSet flags_;
  FlagSet persistentFlags_;
  std::vector<std::vector<std::string>> exclusiveGroups_;
  Writer out_;
  Writer err_;
  bool helpFlagChecked_ = false;
  bool defaultsAdded_ = false;
  bool libraryCommand_ = false;  // help, completion: no hooks are run for them
  int64_t argsLenAtDash_ = -1;
};

// A command record that is built on first use. A program declares its
// commands as namespace-scope LazyCommands so that none of them costs
// anything before main (the object is constant-initialised: a function
// pointer), and a run builds only the records of the commands it attaches:
//
//   cli::LazyCommand fileLsCmd([] {
//     return cli::CommandSpec{.Use = "ls [uri]", .Short = "list files"};
//   });
//   fileLsCmd->Flags().BoolVar(&longListing, "long", "l", false, "use long listing format");
//   fileCmd->AddCommand(*fileLsCmd);
//
// The record is never destroyed (commands are referenced from the tree until
// the process ends). Not thread-safe, like the tree.
class LazyCommand {
 public:
  using Build = CommandSpec (*)();
  constexpr explicit LazyCommand(Build build) : build_(build) {}
  LazyCommand(const LazyCommand&) = delete;
  LazyCommand& operator=(const LazyCommand&) = delete;

  Command& operator*() {
    if (cmd_ == nullptr) cmd_ = new Command(build_());
    return *cmd_;
  }
  Command* operator->() { return &**this; }

 private:
  Build build_;
  Command* cmd_ = nullptr;
};

}  // namespace cli
