// Inside the cli package only: the command-line walk shared by Execute and by
// completion. Not part of the package's interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/cli/command.h"

namespace cli {

class Runner {
 public:
  struct Found {
    Command* cmd = nullptr;
    std::vector<std::string> rest;  // the arguments without the command words
  };
  // Follows the command words from `root`. Flags before and between the words
  // are stepped over (with their values) by what the command reached so far
  // knows of them; an unknown flag, "--" or the first word that names no
  // child ends the walk.
  static Found Find(Command& root, const std::vector<std::string>& args);

  struct Parsed {
    std::vector<std::string> positional;
    int64_t argsLenAtDash = -1;
    // Lenient parsing only: the flag whose value the last word still awaits.
    Flag* pendingValue = nullptr;
  };
  // Parses `args` against the flags visible from `cmd`. Strict parsing stops
  // at the first error; lenient parsing (for completion) steps over unknown
  // flags and bad values.
  static base::Result<> Parse(Command& cmd, const std::vector<std::string>& args, Parsed* out,
                              bool lenient);

  // Steps 1 to 6 of a run (command.h). *target is the command the error
  // belongs to (the root when none was reached).
  static base::Result<> Run(Command& root, const std::vector<std::string>& args, Command** target);

  // The "__complete" entry: `words` are the words after the program name up
  // to the cursor, the last one the word being completed.
  static void Complete(Command& root, const std::vector<std::string>& words, const Writer& out);

  // The library's own commands, added to a root that has subcommands.
  static void AddHelpCommand(Command& root);
  static void AddCompletionCommand(Command& root);

  static bool IsLibraryCommand(const Command& c) { return c.libraryCommand_; }
  static void SetLibraryCommand(Command& c) { c.libraryCommand_ = true; }
  static Flag* LookupVisible(Command& c, std::string_view name) { return c.LookupVisible(name); }
  static Flag* LookupVisibleShorthand(Command& c, char s) { return c.LookupVisibleShorthand(s); }
  static std::vector<Flag*> VisibleFlagsSorted(Command& c);
  static std::vector<Command*> AvailableChildrenSorted(const Command& c) { return c.AvailableChildrenSorted(); }
};

// The directive line that ends the "__complete" output, a bit set.
inline constexpr int kCompDirectiveNoFileComp = 1;  // do not fall back to file names

}  // namespace cli
