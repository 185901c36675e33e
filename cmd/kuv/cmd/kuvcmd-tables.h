// Read-only tables of the client, built once at package start.
//
// Thread safety: built on first use (thread-safe), read-only afterwards.
#pragma once

#include <map>
#include <string>

#include <re2/re2.h>

namespace cmd {

// The 140 lower-case CSS colour keywords that setbg accepts (every value
// true): the extended colour keywords without the seven "grey" spellings,
// and neither rebeccapurple nor transparent. Callers lower-case a name
// before looking it up.
const std::map<std::string, bool, std::less<>>& cssColorNames();

// "^[A-Za-z][A-Za-z0-9_]*$": the names `secret get` and `secret delete`
// accept.
const RE2& secretNameRe();

}  // namespace cmd
