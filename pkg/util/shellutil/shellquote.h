// Quoting of values for the shells the integration supports, and the
// encoding of an environment map as assignment lines that a shell evaluates.
//
// The quoting functions never fail. A text longer than kMaxQuoteSize bytes is
// not quoted: it becomes the empty text (so an assignment sets an empty value)
// and one log line gives its length, never its content, since values may be
// secrets.
//
// Thread safety: pure functions (apart from that log line).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace shellutil {

inline constexpr size_t kMaxQuoteSize = 10'000'000;

// True when s holds at most kMaxQuoteSize bytes; otherwise logs the length
// and returns false.
bool checkQuoteSize(std::string_view s);

// "^[A-Za-z_][A-Za-z0-9_]*$".
bool IsValidEnvVarName(std::string_view name);

// For sh, bash and zsh: "" for the empty text; a word made only of
// [a-zA-Z0-9_@:,+=/.-] as it is; otherwise the text in double quotes with a
// backslash before each '"', '$', '\' and '`' (line feeds stay as they are).
std::string HardQuote(std::string_view s);

// For zsh: as HardQuote, but a text that begins with "=" or holds ":=" is
// double-quoted even when its bytes are safe, so zsh never takes it for the
// path of a command. Every value written into zsh code goes through it.
std::string HardQuoteZsh(std::string_view s);

// For fish: as HardQuote, but a backtick gets no backslash (fish gives it no
// meaning inside double quotes, and would keep the backslash).
std::string HardQuoteFish(std::string_view s);

// For PowerShell: always in double quotes, even a plain word. A line feed is
// written as `n; '"', '$' and '`' get a backtick before them, and so do the
// typographic quotes U+201C, U+201D and U+201E, which PowerShell also takes
// as the end of a double-quoted string. "" for the empty text.
std::string HardQuotePowerShell(std::string_view s);

// One assignment line per entry, in the map's order:
//   "bash":        export NAME=<HardQuote(value)>\n
//   "zsh":         export NAME=<HardQuoteZsh(value)>\n
//   "fish":        set -x NAME <HardQuoteFish(value)>\n
//   "pwsh":        $env:NAME = <HardQuotePowerShell(value)>\n
// An empty map gives the empty text. Errors, with no partial text:
//   "unknown or unsupported shell type for env var encoding: <type>"
//   "invalid env var name: <quoted name>"
//   "invalid env var value for <quoted name>: contains a NUL byte"
base::Result<std::string> EncodeEnvVarsForShell(std::string_view shellType,
                                                const std::map<std::string, std::string>& vars);

}  // namespace shellutil
