// Read-only tables of the client, built once at package start.
//
// Thread safety: built on first use (thread-safe), read-only afterwards.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace cmd {

// The 140 lower-case CSS colour keywords that setbg accepts (every value
// true): the extended colour keywords without the seven "grey" spellings,
// and neither rebeccapurple nor transparent. Callers lower-case a name
// before looking it up.
const std::map<std::string, bool, std::less<>>& cssColorNames();

// The pattern of the names `secret get` and `secret delete` accept,
// "^[A-Za-z][A-Za-z0-9_]*$": an ASCII letter, then ASCII letters, digits and
// underscores, over the whole name.
struct SecretNamePattern {
  bool FullMatch(std::string_view name) const;
};
const SecretNamePattern& secretNameRe();

}  // namespace cmd
