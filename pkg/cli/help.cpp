// Help and usage texts, and the library's "help" command.

#include <algorithm>

#include "pkg/cli/command.h"
#include "pkg/base/quote.h"
#include "pkg/cli/runner.h"

namespace cli {
namespace {

constexpr size_t kMinNamePadding = 11;

std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.pop_back();
  }
  return s;
}

// One line per flag: the names and the type word in a column as wide as the
// widest of them, three blanks, then the help text and a default that is not
// the zero value (unless the flag hides it).
std::string FlagUsages(const std::vector<Flag*>& flags) {
  std::vector<std::pair<std::string, std::string>> rows;
  size_t width = 0;
  for (const Flag* f : flags) {
    std::string left = f->Shorthand().empty() ? "      --" + f->Name() : "  -" + f->Shorthand() + ", --" + f->Name();
    if (!f->TypeWord().empty()) {
      left += ' ';
      left += f->TypeWord();
    }
    std::string right = f->Usage();
    if (!f->DefaultIsZero() && !f->DefaultHiddenInHelp()) {
      right += " (default " + (f->Kind() == FlagKind::kString ? base::Quote(f->DefaultText()) : f->DefaultText()) + ")";
    }
    width = std::max(width, left.size());
    rows.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  for (auto& [left, right] : rows) {
    std::string line = left + std::string(width - left.size(), ' ') + "   ";
    // A help text of several lines stays in its column.
    for (char c : right) {
      line += c;
      if (c == '\n') line += std::string(width + 3, ' ');
    }
    out += TrimRight(std::move(line)) + "\n";
  }
  return out;
}

}  // namespace

std::string Command::HelpText() {
  std::string out;
  std::string description = TrimRight(!Long.empty() ? Long : Short);
  if (!description.empty()) out += description + "\n\n";
  if (Runnable() || HasSubCommands()) out += UsageText();
  return out;
}

std::string Command::UsageText() {
  std::vector<Command*> children = AvailableChildrenSorted();
  std::string out = "Usage:";
  if (Runnable()) out += "\n  " + UseLine();
  // A group whose subcommands are all hidden still takes one.
  if (HasSubCommands()) out += "\n  " + CommandPath() + " [command]";
  if (!Aliases.empty()) {
    out += "\n\nAliases:\n  ";
    out += Name();
    for (const std::string& a : Aliases) out += ", " + a;
  }
  if (!Example.empty()) out += "\n\nExamples:\n" + Example;
  if (!children.empty()) {
    size_t padding = kMinNamePadding;
    for (const Command* c : children) padding = std::max(padding, c->Name().size());
    out += "\n\nAvailable Commands:";
    for (const Command* c : children) {
      std::string name(c->Name());
      out += TrimRight("\n  " + name + std::string(padding - name.size(), ' ') + " " + c->Short);
    }
  }
  std::vector<Flag*> local = LocalFlagsSorted();
  if (!local.empty()) out += "\n\nFlags:\n" + TrimRight(FlagUsages(local));
  std::vector<Flag*> inherited = InheritedFlagsSorted();
  if (!inherited.empty()) out += "\n\nGlobal Flags:\n" + TrimRight(FlagUsages(inherited));
  if (!children.empty()) {
    out += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  }
  return out + "\n";
}

void Runner::AddHelpCommand(Command& root) {
  std::string name(root.Name());
  auto help = std::make_unique<Command>(CommandSpec{
      .Use = "help [command]",
      .Short = "Help about any command",
      .Long = "Help prints the help of any command.\nType \"" + name + " help [path to command]\" for its details.",
      .RunE = [](Command& cmd, const std::vector<std::string>& args) -> base::Result<> {
        Found found = Find(cmd.Root(), args);
        if (!found.rest.empty()) {
          return base::Errorf("unknown command {} for {}", base::Quote(found.rest[0]), base::Quote(found.cmd->CommandPath()));
        }
        found.cmd->Help();
        return base::Ok();
      },
  });
  SetLibraryCommand(*help);
  root.AddCommand(std::move(help));
}

}  // namespace cli
