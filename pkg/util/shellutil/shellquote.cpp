/*
 * Turns text into a form that a shell reads back as the same bytes, and builds assignment scripts
 * from a map of variables. The sh and fish quoters share HardQuoteImpl and differ in how they
 * treat a backtick. PowerShell has its own loop, because its escape character is the backtick and
 * not the backslash. EncodeEnvVarsForShell settles the shell type first, then checks each name and
 * value before it writes that entry's line. No state is kept between calls.
 */
#include "pkg/util/shellutil/shellquote.h"

#include "pkg/base/log.h"
#include "pkg/base/quote.h"

namespace shellutil {

namespace {

// Fixed ranges make the answer independent of the locale, and a byte of 0x80 or above is never a
// letter.
bool IsAsciiAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// [a-zA-Z0-9_@:,+=/.-]+
bool IsSafeWord(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (IsAsciiAlpha(c) || IsAsciiDigit(c)) continue;
    switch (c) {
      // "=" and ":" pass here although zsh can expand a word that holds them, so HardQuoteZsh has
      // to look for those cases before it relies on this list.
      case '_': case '@': case ':': case ',': case '+': case '=': case '/': case '.': case '-':
        continue;
      default:
        return false;
    }
  }
  return true;
}

std::string DoubleQuote(std::string_view s, bool escapeBacktick) {
  std::string out;
  // Room for both quotes and one escape per eight bytes; a text with more escapes only makes the
  // string grow.
  out.reserve(s.size() + 2 + s.size() / 8);
  out.push_back('"');
  for (char c : s) {
    // The backslash must be escaped too: a value that ends in one would otherwise escape the
    // closing quote and let the string run on into the next line.
    if (c == '"' || c == '$' || c == '\\' || (escapeBacktick && c == '`')) out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string HardQuoteImpl(std::string_view s, bool escapeBacktick) {
  if (s.empty()) return "\"\"";
  if (IsSafeWord(s)) return std::string(s);
  if (!checkQuoteSize(s)) return "";
  return DoubleQuote(s, escapeBacktick);
}

// U+201C, U+201D, U+201E in UTF-8: E2 80 9C / 9D / 9E.
bool IsTypographicDoubleQuoteAt(std::string_view s, size_t i) {
  // The bound comes first, so a sequence cut short at the end of the text is never read past. The
  // casts matter where char is signed: 0xE2 would be negative there and match nothing.
  return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 &&
         static_cast<unsigned char>(s[i + 1]) == 0x80 && static_cast<unsigned char>(s[i + 2]) >= 0x9C &&
         static_cast<unsigned char>(s[i + 2]) <= 0x9E;
}

}  // namespace

bool checkQuoteSize(std::string_view s) {
  if (s.size() <= kMaxQuoteSize) return true;
  base::Logf("string too long to quote ({} bytes), using the empty string", s.size());
  return false;
}

bool IsValidEnvVarName(std::string_view name) {
  if (name.empty()) return false;
  const auto first = static_cast<unsigned char>(name[0]);
  if (!IsAsciiAlpha(first) && first != '_') return false;
  for (unsigned char c : name.substr(1)) {
    if (!IsAsciiAlpha(c) && !IsAsciiDigit(c) && c != '_') return false;
  }
  return true;
}

std::string HardQuote(std::string_view s) { return HardQuoteImpl(s, true); }

std::string HardQuoteFish(std::string_view s) { return HardQuoteImpl(s, false); }

std::string HardQuotePowerShell(std::string_view s) {
  if (s.empty()) return "\"\"";
  if (!checkQuoteSize(s)) return "";
  std::string out;
  out.reserve(s.size() + 2 + s.size() / 8);
  out.push_back('"');
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\n') {
      // Written as two characters, so a value with line feeds still fits on one line of script,
      // unlike in the other shells.
      out.append("`n");
    } else if (c == '"' || c == '$' || c == '`') {
      out.push_back('`');
      out.push_back(c);
    } else if (IsTypographicDoubleQuoteAt(s, i)) {
      out.push_back('`');
      out.append(s.substr(i, 3));
      // With the loop's own ++i this moves on by three bytes, so the character stays whole behind
      // its single backtick.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string HardQuoteZsh(std::string_view s) {
  // zsh's EQUALS option expands "=word" to the path of the command word (in
  // an assignment also after ":") and fails the whole script when there is
  // no such command.
  if (!s.starts_with('=') && s.find(":=") == std::string_view::npos) return HardQuote(s);
  // HardQuote would return "=ls" or "a:=b" bare, since all their bytes are in the safe list, so
  // this path goes to DoubleQuote directly. DoubleQuote has no size limit of its own, hence the
  // check here.
  if (!checkQuoteSize(s)) return "";
  return DoubleQuote(s, true);
}

base::Result<std::string> EncodeEnvVarsForShell(std::string_view shellType,
                                                const std::map<std::string, std::string>& vars) {
  enum class Form { kSh, kZsh, kFish, kPwsh };
  Form form;
  if (shellType == "bash") {
    form = Form::kSh;
  } else if (shellType == "zsh") {
    form = Form::kZsh;
  } else if (shellType == "fish") {
    form = Form::kFish;
  } else if (shellType == "pwsh") {
    form = Form::kPwsh;
  } else {
    // Returned before the map is looked at, so an unknown type is an error even with no variables.
    return base::Errorf("unknown or unsupported shell type for env var encoding: {}", shellType);
  }
  std::string out;
  for (const auto& [name, value] : vars) {
    // Names go into the script without quotes, so this check is what keeps a space, a line feed or
    // "=" in a name from changing the script's meaning. Returning here also drops the lines
    // already collected in out.
    if (!IsValidEnvVarName(name)) return base::Errorf("invalid env var name: {}", base::Q(name));
    // No environment can hold the byte, and each shell mangles it its own way
    // (fish drops the whole script).
    if (value.find('\0') != std::string::npos) {
      return base::Errorf("invalid env var value for {}: contains a NUL byte", base::Q(name));
    }
    switch (form) {
      case Form::kSh:
        out.append("export ").append(name).append("=").append(HardQuote(value));
        break;
      case Form::kZsh:
        out.append("export ").append(name).append("=").append(HardQuoteZsh(value));
        break;
      case Form::kFish:
        out.append("set -x ").append(name).append(" ").append(HardQuoteFish(value));
        break;
      case Form::kPwsh:
        out.append("$env:").append(name).append(" = ").append(HardQuotePowerShell(value));
        break;
    }
    // The last line is ended as well, so a caller can append more script directly.
    out.push_back('\n');
  }
  return out;
}

}  // namespace shellutil
