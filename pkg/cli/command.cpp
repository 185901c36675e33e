/*
 * Implements a tree of commands and runs a command line on it. Execute resets the flags of the
 * whole tree, then Runner::Run finds the command, parses the remaining words into its flags and
 * positionals, checks them, and calls the hooks and RunE. Commands hold a pointer to their parent,
 * which flag lookup, output writers and error settings follow upwards. Flag values live in the
 * tree itself, so a run changes it and the next Execute must clear it.
 */
#include "pkg/cli/command.h"

#include <unistd.h>

#include <algorithm>
#include <set>

#include "pkg/base/io.h"
#include "pkg/base/quote.h"
#include "pkg/base/strings.h"
#include "pkg/cli/runner.h"

namespace cli {
namespace {

void WriteFd(int fd, std::string_view text) {
  (void)base::WriteAllFd(fd, text.data(), text.size());  // nobody to tell: the destination is gone
}

// One byte as a character literal ('x', '\n', '\xff'): the shorthand flag of an
// error message.
std::string QuoteByte(unsigned char c) {
  // These two need a backslash of their own inside single quotes, so they are handled before the
  // plain printable case.
  if (c == '\'' || c == '\\') return std::string("'\\") + static_cast<char>(c) + "'";
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  std::string q = base::Quote(std::string(1, static_cast<char>(c)));  // "\n", "\x01", "\xff"
  // Drops the double quotes that base::Quote puts around its result and keeps the escape between
  // them.
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// The flag as error messages name it: "-n, --num" or "--num".
std::string FlagDisplay(const Flag& f) {
  if (f.Shorthand().empty()) return "--" + f.Name();
  return "-" + f.Shorthand() + ", --" + f.Name();
}

base::Error InvalidValue(const Flag& f, std::string_view value, const base::Error& why) {
  return base::Error(fmt::format("invalid argument {} for {} flag: {}", base::Quote(value),
                                 base::Quote(FlagDisplay(f)), why.message()),
                     why);
}

}  // namespace

// ---------------------------------------------------------------------------
// Argument rules.

ArgsRule ArbitraryArgs() { return ArgsRule(ArgsRule::Kind::kAny, 0, 0); }
ArgsRule NoArgs() { return ArgsRule(ArgsRule::Kind::kNone, 0, 0); }
ArgsRule ExactArgs(int64_t n) { return ArgsRule(ArgsRule::Kind::kExact, n, n); }
ArgsRule MinimumNArgs(int64_t n) { return ArgsRule(ArgsRule::Kind::kMin, n, 0); }
ArgsRule MaximumNArgs(int64_t n) { return ArgsRule(ArgsRule::Kind::kMax, 0, n); }
ArgsRule RangeArgs(int64_t min, int64_t max) { return ArgsRule(ArgsRule::Kind::kRange, min, max); }

base::Result<> ArgsRule::Check(const Command& cmd, const std::vector<std::string>& args) const {
  // A custom rule replaces the count checks altogether; kind_, min_ and max_ are not looked at.
  if (custom_) return custom_(cmd, args);
  const int64_t n = static_cast<int64_t>(args.size());
  switch (kind_) {
    case Kind::kAny:
      break;
    case Kind::kNone:
      // A word left over here was not found as a subcommand, so it is reported as an unknown
      // command rather than as a wrong count.
      if (n > 0) return base::Errorf("unknown command {} for {}", base::Quote(args[0]), base::Quote(cmd.CommandPath()));
      break;
    case Kind::kExact:
      if (n != min_) return base::Errorf("accepts {} arg(s), received {}", min_, n);
      break;
    case Kind::kMin:
      if (n < min_) return base::Errorf("requires at least {} arg(s), only received {}", min_, n);
      break;
    case Kind::kMax:
      if (n > max_) return base::Errorf("accepts at most {} arg(s), received {}", max_, n);
      break;
    case Kind::kRange:
      if (n < min_ || n > max_) {
        return base::Errorf("accepts between {} and {} arg(s), received {}", min_, max_, n);
      }
      break;
  }
  return base::Ok();
}

int64_t ArgsRule::MaxArgs() const {
  // -1 stands for no known limit. A minimum rule must end up there too: MinimumNArgs leaves max_
  // at 0, which does not mean that no arguments are allowed.
  if (custom_) return -1;
  switch (kind_) {
    case Kind::kNone: return 0;
    case Kind::kExact:
    case Kind::kMax:
    case Kind::kRange: return max_;
    default: return -1;
  }
}

// ---------------------------------------------------------------------------
// Tree.

void Command::AddCommand(Command& child) {
  // A command has a single parent_, and paths, flag lookup and output all follow it, so a second
  // parent is refused. This overload stores the child's address without owning it: the child must
  // stay alive and in place as long as the tree is used.
  if (&child == this) base::Panicf("command {} cannot be its own child", Name());
  if (child.parent_ != nullptr) {
    base::Panicf("command {} already belongs to {}", child.Name(), child.parent_->CommandPath());
  }
  child.parent_ = this;
  children_.push_back(&child);
}

Command& Command::AddCommand(std::unique_ptr<Command> child) {
  // The reference stays good after the move below, since only the pointer moves into owned_ and
  // not the command.
  Command& c = *child;
  AddCommand(c);
  owned_.push_back(std::move(child));
  return c;
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

Command* Command::FindChild(std::string_view nameOrAlias) const {
  // All names are tried before any alias, so an alias of an earlier child cannot hide a later
  // child's own name.
  for (Command* c : children_) {
    if (c->Name() == nameOrAlias) return c;
  }
  for (Command* c : children_) {
    for (const std::string& a : c->Aliases) {
      if (a == nameOrAlias) return c;
    }
  }
  return nullptr;
}

std::string_view Command::Name() const {
  // Looked up for every word of every command line and every tree lookup:
  // a plain scan, not find_first_of, which searches the set once per byte.
  size_t end = 0;
  while (end < Use.size() && Use[end] != ' ' && Use[end] != '\t' && Use[end] != '\r' && Use[end] != '\n') ++end;
  // For a Use of "copy <src>" this is "copy". The view points into Use and is good only while Use
  // is left unchanged.
  return std::string_view(Use.data(), end);
}

std::string Command::CommandPath() const {
  if (parent_ == nullptr) return std::string(Name());
  std::string path = parent_->CommandPath();
  path += ' ';
  path += Name();
  return path;
}

std::string Command::UseLine() {
  std::string line = parent_ != nullptr ? parent_->CommandPath() + " " + Use : Use;
  // Asking for the visible flags adds the help flag when there is none, so even a command without
  // flags of its own gets the suffix, unless it opts out or its Use already has it.
  if (!DisableFlagsInUseLine && !Runner::VisibleFlagsSorted(*this).empty() &&
      line.find("[flags]") == std::string::npos) {
    line += " [flags]";
  }
  return line;
}

std::vector<Command*> Command::AvailableChildrenSorted() const {
  std::vector<Command*> out;
  for (Command* c : children_) {
    if (!c->Hidden) out.push_back(c);
  }
  std::stable_sort(out.begin(), out.end(), [](Command* a, Command* b) { return a->Name() < b->Name(); });
  return out;
}

// ---------------------------------------------------------------------------
// Flags.

void Command::EnsureHelpFlag() {
  // Decided once, at the first flag lookup, and never again. The command should have its flags and
  // its parent by then: a help flag or an 'h' shorthand that appears later is not taken into
  // account. MarkFlagRequired counts as a lookup.
  if (helpFlagChecked_) return;
  helpFlagChecked_ = true;
  auto visibleRaw = [this](auto lookup) -> bool {
    if (lookup(flags_) || lookup(persistentFlags_)) return true;
    for (Command* p = parent_; p != nullptr; p = p->parent_) {
      if (lookup(p->persistentFlags_)) return true;
    }
    return false;
  };
  if (visibleRaw([](FlagSet& s) { return s.Lookup("help") != nullptr; })) return;
  // When -h already belongs to another visible flag, such as one for a host, help keeps only its
  // long form.
  bool hTaken = visibleRaw([](FlagSet& s) { return s.LookupShorthand('h') != nullptr; });
  flags_.Bool("help", hTaken ? "" : "h", false, fmt::format("help for {}", Name()));
}

Flag* Command::LookupVisible(std::string_view name) {
  EnsureHelpFlag();
  // The nearest definition wins: the command's own flags, its persistent flags, then the
  // persistent flags of each ancestor going up. An ancestor's plain flags are not searched, so
  // they stay private to it.
  if (Flag* f = flags_.Lookup(name)) return f;
  if (Flag* f = persistentFlags_.Lookup(name)) return f;
  for (Command* p = parent_; p != nullptr; p = p->parent_) {
    if (Flag* f = p->persistentFlags_.Lookup(name)) return f;
  }
  return nullptr;
}

Flag* Command::LookupVisibleShorthand(char c) {
  EnsureHelpFlag();
  if (Flag* f = flags_.LookupShorthand(c)) return f;
  if (Flag* f = persistentFlags_.LookupShorthand(c)) return f;
  for (Command* p = parent_; p != nullptr; p = p->parent_) {
    if (Flag* f = p->persistentFlags_.LookupShorthand(c)) return f;
  }
  return nullptr;
}

std::vector<Flag*> Command::LocalFlagsSorted() {
  EnsureHelpFlag();
  std::vector<Flag*> out;
  for (const auto& f : flags_.All()) out.push_back(f.get());
  for (const auto& f : persistentFlags_.All()) out.push_back(f.get());
  std::stable_sort(out.begin(), out.end(), [](Flag* a, Flag* b) { return a->Name() < b->Name(); });
  return out;
}

std::vector<Flag*> Command::InheritedFlagsSorted() {
  EnsureHelpFlag();
  // Names already seen are skipped, so a flag hidden by a nearer one of the same name is left out,
  // in agreement with what LookupVisible would return.
  std::set<std::string> seen;
  for (const auto& f : flags_.All()) seen.insert(f->Name());
  for (const auto& f : persistentFlags_.All()) seen.insert(f->Name());
  std::vector<Flag*> out;
  for (Command* p = parent_; p != nullptr; p = p->parent_) {
    for (const auto& f : p->persistentFlags_.All()) {
      if (seen.insert(f->Name()).second) out.push_back(f.get());
    }
  }
  std::stable_sort(out.begin(), out.end(), [](Flag* a, Flag* b) { return a->Name() < b->Name(); });
  return out;
}

std::vector<Flag*> Runner::VisibleFlagsSorted(Command& c) {
  std::vector<Flag*> out = c.LocalFlagsSorted();
  std::vector<Flag*> inherited = c.InheritedFlagsSorted();
  // The inherited list already leaves out names defined on the command, so joining the two does
  // not list a hidden flag again.
  out.insert(out.end(), inherited.begin(), inherited.end());
  std::stable_sort(out.begin(), out.end(), [](Flag* a, Flag* b) { return a->Name() < b->Name(); });
  return out;
}

cli::Flag* Command::LookupFlag(std::string_view name) { return LookupVisible(name); }

bool Command::Changed(std::string_view name) {
  Flag* f = LookupVisible(name);
  return f != nullptr && f->Changed();
}

base::Result<Flag*> Command::FlagOfKind(std::string_view name, const char* kindWord,
                                        std::initializer_list<FlagKind> kinds) {
  Flag* f = LookupVisible(name);
  if (f == nullptr) return base::Errorf("flag accessed but not defined: {}", name);
  // A name that does not exist and a flag of another kind both come back as errors; kindWord
  // serves only the message.
  if (std::find(kinds.begin(), kinds.end(), f->Kind()) == kinds.end()) {
    return base::Errorf("trying to get {} value of flag of type {}", kindWord, KindName(f->Kind()));
  }
  return f;
}

base::Result<bool> Command::GetBool(std::string_view name) {
  auto f = FlagOfKind(name, "bool", {FlagKind::kBool});
  if (!f) return f.error();
  return (*f)->BoolValue();
}

base::Result<std::string> Command::GetString(std::string_view name) {
  auto f = FlagOfKind(name, "string", {FlagKind::kString});
  if (!f) return f.error();
  return (*f)->StringValue();
}

base::Result<std::vector<std::string>> Command::GetStringArray(std::string_view name) {
  auto f = FlagOfKind(name, "stringArray", {FlagKind::kStringArray});
  if (!f) return f.error();
  return (*f)->StringArrayValue();
}

base::Result<int64_t> Command::GetInt(std::string_view name) {
  // Both integer getters accept either integer kind and return 64 bits, so the caller need not
  // know which one the flag was defined with.
  auto f = FlagOfKind(name, "int", {FlagKind::kInt, FlagKind::kInt64});
  if (!f) return f.error();
  return (*f)->IntValue();
}

base::Result<int64_t> Command::GetInt64(std::string_view name) {
  auto f = FlagOfKind(name, "int64", {FlagKind::kInt, FlagKind::kInt64});
  if (!f) return f.error();
  return (*f)->IntValue();
}

base::Result<double> Command::GetFloat64(std::string_view name) {
  auto f = FlagOfKind(name, "float64", {FlagKind::kFloat64});
  if (!f) return f.error();
  return (*f)->Float64Value();
}

void Command::MarkFlagRequired(std::string_view name) {
  Flag* f = LookupVisible(name);
  // A wrong name here is a mistake in the program and not in the command line, hence the panic.
  // Since the flag is looked up at once, it must be defined before this call.
  if (f == nullptr) base::Panicf("cannot mark unknown flag --{} of {} required", name, CommandPath());
  f->MarkRequired();
}

void Command::MarkFlagsMutuallyExclusive(std::vector<std::string> names) {
  // Only the size is checked. The names are looked up at each run, and one that matches no flag
  // then counts as not given.
  if (names.size() < 2) base::Panicf("a group of mutually exclusive flags of {} needs two names", CommandPath());
  exclusiveGroups_.push_back(std::move(names));
}

// ---------------------------------------------------------------------------
// Output.

Writer Command::OutOrStdout() const {
  // The nearest writer going up wins, so one set on the root serves every command that has none of
  // its own.
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->out_) return c->out_;
  }
  return [](std::string_view text) { WriteFd(STDOUT_FILENO, text); };
}

Writer Command::ErrOrStderr() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->err_) return c->err_;
  }
  return [](std::string_view text) { WriteFd(STDERR_FILENO, text); };
}

void Command::Help() { OutOrStdout()(HelpText()); }

// ---------------------------------------------------------------------------
// Running.

void Command::AddDefaultCommands() {
  // A command without subcommands gets neither help nor completion as children, so those words
  // remain ordinary arguments for it.
  if (HasSubCommands()) AddLibraryCommands();
}

void Command::AddLibraryCommands() {
  // The guard keeps repeated runs on one tree from adding the commands twice. A help or completion
  // command that the program defined itself is kept.
  if (defaultsAdded_) return;
  defaultsAdded_ = true;
  if (FindChild("help") == nullptr) Runner::AddHelpCommand(*this);
  if (FindChild("completion") == nullptr) Runner::AddCompletionCommand(*this);
}

void Command::ResetTree() {
  // Without this, a flag set in one run would still count as changed in the next and could satisfy
  // a required flag or break an exclusive group. The recursion reaches every command, not just the
  // one that ran.
  flags_.ResetAll();
  persistentFlags_.ResetAll();
  argsLenAtDash_ = -1;
  for (Command* c : children_) c->ResetTree();
}

int Command::Execute(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // Skips the program name. A null entry becomes an empty argument, so the positions of the others
  // do not shift.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return Execute(args);
}

int Command::Execute(const std::vector<std::string>& args) {
  // Runs always start from the root, whichever command Execute is called on.
  Command& root = Root();
  // A line whose first word names one of the root's own commands never
  // reaches the library's, which are the root's children only: they are
  // added when a line may need them.
  if (args.empty() || root.FindChild(args[0]) == nullptr) root.AddDefaultCommands();
  root.ResetTree();
  // If the library's commands were not added, the word is left to Run like any other. Otherwise
  // the exit code is 0 whatever the completion finds.
  if (root.defaultsAdded_ && !args.empty() && args[0] == "__complete") {
    Runner::Complete(root, std::vector<std::string>(args.begin() + 1, args.end()), root.OutOrStdout());
    return 0;
  }
  // Gives the error path below a command to report against; Run replaces it with the one it finds
  // before any step that can fail.
  Command* target = &root;
  base::Result<> r = Runner::Run(root, args, &target);
  if (r) return 0;
  bool silenceErrors = false;
  bool silenceUsage = false;
  // A setting on any ancestor silences the whole branch below it, so the loop gathers both up to
  // the root.
  for (const Command* c = target; c != nullptr; c = c->parent_) {
    silenceErrors = silenceErrors || c->SilenceErrors;
    silenceUsage = silenceUsage || c->SilenceUsage;
  }
  Writer err = target->ErrOrStderr();
  // The message can repeat raw words from the command line, as in "unknown flag: --x", so control
  // characters are escaped before they reach the terminal.
  if (!silenceErrors) err("Error: " + base::EscapeControlsKeepLines(r.error().message()) + "\n");
  if (!silenceUsage) err(target->UsageText() + "\n");
  return 1;
}

// Walks the words from the left and goes down one level for each that names a child, stepping over
// flags and their values. With --num taking a value, "--num 3 serve x" steps over two words,
// enters serve and stops at x, leaving "--num 3 x" as the rest. Nothing is set here; flags are
// looked up only to learn whether they use up the next word.
Runner::Found Runner::Find(Command& root, const std::vector<std::string>& args) {
  Found found;
  Command* cur = &root;
  std::vector<bool> commandWord(args.size(), false);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a.size() > 1 && a[0] == '-') {
      if (a[1] == '-') {
        std::string_view body = std::string_view(a).substr(2);
        size_t eq = body.find('=');
        // Looked up on the command reached so far: a flag that only a subcommand defines ends the
        // walk if it comes before that subcommand's name.
        Flag* f = cur->LookupVisible(body.substr(0, eq));
        if (f == nullptr) break;  // the parse reports it against this command
        // "--num=3" carries its value, while "--num 3" has it in the next word, which must not be
        // tried as a command name.
        if (eq == std::string_view::npos && f->TakesValue()) ++i;
        continue;
      }
      bool unknown = false;
      for (size_t j = 1; j < a.size(); ++j) {
        Flag* f = cur->LookupVisibleShorthand(a[j]);
        if (f == nullptr) {
          unknown = true;
          break;
        }
        // As in "-n=3": the rest of the word is the value, so the next word is not skipped.
        if (j + 1 < a.size() && a[j + 1] == '=') break;
        if (f->TakesValue()) {
          // In "-vn 3" n is the last letter, so its value is the next word; in "-n3" the value is
          // the rest of this one.
          if (j + 1 == a.size()) ++i;
          break;
        }
      }
      if (unknown) break;
      continue;
    }
    Command* child = cur->FindChild(a);
    // The first word that is no child ends the walk for good, so a later argument that happens to
    // equal a command name stays an argument.
    if (child == nullptr) break;
    cur = child;
    commandWord[i] = true;
  }
  found.cmd = cur;
  for (size_t i = 0; i < args.size(); ++i) {
    // Only command words are removed and the order is kept, so flags written before the command's
    // name are parsed by the command found.
    if (!commandWord[i]) found.rest.push_back(args[i]);
  }
  return found;
}

// Sets values directly on the flags and collects the other words in out. The strict mode stops at
// the first mistake. The lenient mode passes over mistakes and notes in pendingValue a flag whose
// value is still missing at the end of the line.
base::Result<> Runner::Parse(Command& cmd, const std::vector<std::string>& args, Parsed* out, bool lenient) {
  const size_t n = args.size();
  size_t i = 0;
  while (i < n) {
    const std::string& a = args[i++];
    if (a == "--") {
      // "a -- b c" records 1 here, and b and c become positionals even if they begin with a dash.
      out->argsLenAtDash = static_cast<int64_t>(out->positional.size());
      out->positional.insert(out->positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    // An empty word and a single "-" are positionals, not flags.
    if (a.size() < 2 || a[0] != '-') {
      out->positional.push_back(a);
      continue;
    }
    if (a[1] == '-') {
      std::string_view body = std::string_view(a).substr(2);
      // body has at least one character, since a bare "--" was taken above. This rejects words
      // such as "---x" and "--=x".
      if (body[0] == '-' || body[0] == '=') {
        if (lenient) continue;
        return base::Errorf("bad flag syntax: {}", a);
      }
      size_t eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      Flag* f = cmd.LookupVisible(name);
      if (f == nullptr) {
        if (lenient) continue;
        return base::Errorf("unknown flag: --{}", name);
      }
      std::string value;
      if (eq != std::string_view::npos) {
        value = std::string(body.substr(eq + 1));
      } else if (!f->TakesValue()) {
        // Such a flag never takes the next word: in "--verbose false" the second word is a
        // positional, and another value has to be joined with '='.
        value = "true";
      } else if (i < n) {
        // Taken whatever it looks like, so "--num -5" passes -5, and even a "--" here is a value
        // and does not end the flags.
        value = args[i++];
      } else {
        if (lenient) {
          out->pendingValue = f;
          continue;
        }
        return base::Errorf("flag needs an argument: {}", a);
      }
      // In lenient mode a value that the flag rejects is dropped and parsing goes on.
      if (auto r = f->Set(value); !r && !lenient) return InvalidValue(*f, value, r.error());
      continue;
    }
    // One or more short flags: -x, -abc, -nVALUE, -n=VALUE, -n VALUE.
    std::string_view shorts = std::string_view(a).substr(1);
    for (size_t j = 0; j < shorts.size(); ++j) {
      char c = shorts[j];
      Flag* f = cmd.LookupVisibleShorthand(c);
      if (f == nullptr) {
        if (lenient) break;
        return base::Errorf("unknown shorthand flag: {} in {}", QuoteByte(static_cast<unsigned char>(c)), a);
      }
      std::string value;
      if (j + 1 < shorts.size() && shorts[j + 1] == '=') {
        // "-n=" gives an empty value. Setting j to the end stops the loop, as the rest of the word
        // has been used.
        value = std::string(shorts.substr(j + 2));
        j = shorts.size();
      } else if (!f->TakesValue()) {
        value = "true";
      } else if (j + 1 < shorts.size()) {
        // "-vn5" sets v to true and then gives n the value 5. Letters after a flag that takes a
        // value belong to that value and are not read as flags.
        value = std::string(shorts.substr(j + 1));
        j = shorts.size();
      } else if (i < n) {
        value = args[i++];
      } else {
        if (lenient) {
          out->pendingValue = f;
          break;
        }
        return base::Errorf("flag needs an argument: {} in {}", QuoteByte(static_cast<unsigned char>(c)), a);
      }
      if (auto r = f->Set(value); !r && !lenient) return InvalidValue(*f, value, r.error());
    }
  }
  return base::Ok();
}

base::Result<> Runner::Run(Command& root, const std::vector<std::string>& args, Command** target) {
  Found found = Find(root, args);
  Command& cmd = *found.cmd;
  *target = &cmd;

  Parsed parsed;
  if (auto r = Parse(cmd, found.rest, &parsed, false); !r) return r;
  // Stored before any hook runs, so that the hooks and RunE see the position of "--" for this
  // line.
  cmd.argsLenAtDash_ = parsed.argsLenAtDash;
  const std::vector<std::string>& positional = parsed.positional;

  // Help comes before the checks on arguments, required flags and groups, so it works on an
  // incomplete line; a parse error still comes first. A help flag that the program defined with
  // another kind is left to the program.
  if (Flag* help = cmd.LookupVisible("help"); help != nullptr && help->Kind() == FlagKind::kBool &&
                                              help->BoolValue()) {
    cmd.Help();
    return base::Ok();
  }
  if (!cmd.Runnable()) {
    // For a command that only groups others, a leftover word is most likely a mistyped subcommand,
    // so it is an error; with no words left, help is shown and the run succeeds.
    if (cmd.HasSubCommands() && !positional.empty()) {
      return base::Errorf("unknown command {} for {}", base::Quote(positional[0]), base::Quote(cmd.CommandPath()));
    }
    cmd.Help();
    return base::Ok();
  }

  if (auto r = cmd.Args.Check(cmd, positional); !r) return r;

  std::vector<std::string> missing;
  for (Flag* f : VisibleFlagsSorted(cmd)) {
    // Tests whether the flag was set, not its value, so a default does not satisfy the
    // requirement. Required flags inherited from ancestors count as well.
    if (f->Required() && !f->Changed()) missing.push_back("\"" + f->Name() + "\"");
  }
  if (!missing.empty()) {
    std::string list;
    for (size_t k = 0; k < missing.size(); ++k) list += (k > 0 ? ", " : "") + missing[k];
    return base::Errorf("required flag(s) {} not set", list);
  }

  for (Command* c = &cmd; c != nullptr; c = c->parent_) {
    // Groups declared on ancestors apply too, but their names are resolved from the command being
    // run, where a nearer flag may hide the ancestor's.
    for (const std::vector<std::string>& group : c->exclusiveGroups_) {
      std::vector<std::string> names = group;
      std::vector<std::string> given;
      for (const std::string& name : group) {
        if (cmd.Changed(name)) given.push_back(name);
      }
      if (given.size() < 2) continue;
      // Both lists are sorted so that the message does not depend on the order of declaration;
      // names is a copy, which leaves the stored group as it was.
      std::sort(names.begin(), names.end());
      std::sort(given.begin(), given.end());
      auto join = [](const std::vector<std::string>& v) {
        std::string s;
        for (size_t k = 0; k < v.size(); ++k) s += (k > 0 ? " " : "") + v[k];
        return s;
      };
      return base::Errorf("if any flags in the group [{}] are set none of the others can be; [{}] were all set",
                          join(names), join(given));
    }
  }

  // The library's own commands skip the program's hooks, so a setup step that fails there cannot
  // stop them.
  if (!cmd.libraryCommand_) {
    for (Command* c = &cmd; c != nullptr; c = c->parent_) {
      if (c->PersistentPreRunE) {
        if (auto r = c->PersistentPreRunE(cmd, positional); !r) return r;
        // Only the nearest persistent hook runs: one on a subcommand replaces its ancestors' and
        // does not add to them. It is given the command being run, not the one that declared it.
        break;
      }
    }
    if (cmd.PreRunE) {
      if (auto r = cmd.PreRunE(cmd, positional); !r) return r;
    }
  }
  return cmd.RunE(cmd, positional);
}

}  // namespace cli
