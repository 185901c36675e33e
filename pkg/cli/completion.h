// Shell completion for a command tree.
//
// The scripts below are what "<program> completion bash|zsh|fish|powershell"
// prints. Each registers a completer for the program that asks the program
// itself, through its hidden "__complete" entry:
//
//   <program> __complete <words after the program up to the cursor...> <current word>
//
// which prints one candidate per line, optionally followed by a tab and a
// description, and then one line ":<directive>", a bit set whose one bit
// today, 1, says: no file names when no candidate is given. Candidates
// are the non-hidden subcommands (names, not aliases) while no positional
// argument has been given, and the flag names (not yet given, except
// repeatable ones) when the current word begins with "-". A flag's value, and
// the positional arguments of a command that takes them, fall back to the
// shell's file-name completion.
//
// "__complete" runs no hook and reads nothing but the command tree, so it is
// fast and needs no connection or token. The scripts are generated from
// fixed texts: printing one costs no more than writing it.
//
// Reentrant.
#pragma once

#include <string>
#include <string_view>

namespace cli {

// `program` is the root command's name, the word the shell completes for.
std::string BashCompletionScript(std::string_view program);
std::string ZshCompletionScript(std::string_view program);
std::string FishCompletionScript(std::string_view program);
std::string PowerShellCompletionScript(std::string_view program);

}  // namespace cli
