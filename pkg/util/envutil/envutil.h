// Environment maps: the NUL-separated block a command's environment travels
// in, the map made from NAME=value lines, and the pruning of an inherited
// environment before it becomes the base environment of a job's command.
//
// Thread safety: pure functions.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace envutil {

using EnvMap = std::map<std::string, std::string>;

// "NAME=value\0" for every entry, concatenated (in the map's order); an empty
// map gives the empty text. Names and values are not checked: a value that
// holds a NUL byte cannot be told apart from the next entry by the reader.
std::string MapToEnv(const EnvMap& vars);

// Each line is split at its first "=": the name before it, the value (which
// may hold further "=" or be empty) after it. A line without "=" is dropped;
// a later line with the same name replaces the earlier value.
EnvMap SliceToMap(const std::vector<std::string>& lines);

// A copy of vars without the variables that belong to the shell or terminal
// session that started this process rather than to the user's environment:
// names beginning with "VORNTERM_" or "BASH_FUNC_", and "XDG_SESSION_ID",
// "SHLVL", "S_COLORS", "SSH_CONNECTION", "SSH_CLIENT", "LESSOPEN" and
// "which_declare". Names compare case-sensitively.
EnvMap PruneInitialEnv(const EnvMap& vars);

}  // namespace envutil
