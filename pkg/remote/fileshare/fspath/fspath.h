// Paths of files that may live on another machine, written with either slash.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace fspath {

// Base is the last element of path, reading every backslash as a slash:
// "." for the empty path, "/" for a path made only of slashes; trailing
// slashes are ignored (Base("/x/") == "x", Base("a\\b\\c") == "c").
std::string Base(std::string_view path);

}  // namespace fspath
