// getmeta, setmeta, setconfig, getvar, setvar, and the key=value parser they
// share with createblock.

#include "cmd/kuv/cmd/kuvcmd-meta.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "cmd/kuv/cmd/kuvcmd-families.h"
#include "cmd/kuv/cmd/kuvcmd-root.h"
#include "pkg/base/quote.h"
#include "pkg/base/strings.h"
#include "pkg/cli/flags.h"

namespace cmd {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (Lower(c) >= 'a' && Lower(c) <= 'f'); }

// Underscores may stand only between digits, or between a base prefix and a
// digit.
bool UnderscoresOk(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if (IsDigit(s[i]) || (hex && IsHexDigit(s[i]))) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// A 64-bit float in the syntax of the command line: decimal with optional
// fraction and exponent, or a hexadecimal mantissa with a required binary
// exponent; '_' between digits; inf, infinity and nan in any case. A value
// beyond the float range is refused (no infinity from a finite text).
std::optional<double> ParseFloat(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  bool sign = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    sign = true;
    s.remove_prefix(1);
  }
  if (base::EqualFoldAscii(s, "inf") || base::EqualFoldAscii(s, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (!sign && base::EqualFoldAscii(s, "nan")) return std::nan("");

  bool hex = false;
  size_t i = 0;
  if (s.size() > 2 && s[0] == '0' && Lower(s[1]) == 'x') {
    hex = true;
    i = 2;
  }
  bool sawDigits = false;
  bool sawDot = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') continue;
    if (c == '.') {
      if (sawDot) return std::nullopt;
      sawDot = true;
      continue;
    }
    if (hex ? IsHexDigit(c) : IsDigit(c)) {
      sawDigits = true;
      continue;
    }
    break;
  }
  if (!sawDigits) return std::nullopt;
  const char expChar = hex ? 'p' : 'e';
  if (i < s.size() && Lower(s[i]) == expChar) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !IsDigit(s[i])) return std::nullopt;
    while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) ++i;
  } else if (hex) {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  if (!UnderscoresOk(text)) return std::nullopt;

  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '_') clean.push_back(c);
  }
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return std::nullopt;
  // Underflow to zero or a subnormal is a value; overflow is not.
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  return v;
}

}  // namespace

base::Result<json::Value> parseMetaValue(std::string_view text) {
  if (text.empty() || text == "null") return json::Value();
  if (text == "true") return json::Value(true);
  if (text == "false") return json::Value(false);
  if (text[0] == '"' || text[0] == '[' || text[0] == '{') {
    auto v = json::Parse(text);
    if (!v) return base::Errorf("invalid json value: {}", v.error());
    return std::move(v).value();
  }
  if (auto i = cli::ParseInt64(text); i.ok()) return json::Value(*i);
  if (auto f = ParseFloat(text)) return json::Value(*f);
  return json::Value(text);
}

void setNestedValue(json::Object& m, const std::vector<std::string>& path, json::Value value) {
  json::Object* cur = &m;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    json::Value& slot = (*cur)[path[i]];
    if (!slot.IsObject()) slot = json::Value(json::Object{});
    cur = &slot.AsObject();
  }
  if (!path.empty()) (*cur)[path.back()] = std::move(value);
}

base::Result<vornobj::MetaMapType> parseMetaSets(const std::vector<std::string>& sets) {
  vornobj::MetaMapType meta;
  for (const std::string& set : sets) {
    size_t eq = set.find('=');
    if (eq == std::string::npos) return base::Errorf("invalid meta set: {}", base::Q(set));
    auto value = parseMetaValue(std::string_view(set).substr(eq + 1));
    if (!value) return value.error();
    setNestedValue(meta, base::Split(std::string_view(set).substr(0, eq), "/"), std::move(value).value());
  }
  return meta;
}

// ---------------------------------------------------------------------------
// The commands.

namespace {

bool getMetaVerbose = false;
bool getMetaRaw = false;
bool getMetaClearPrefix = false;
cli::Command getMetaCmd({
    .Use = "getmeta [key...]",
    .Short = "get metadata for an entity",
    .Long = "Get metadata for an entity. Keys can be exact matches or patterns like 'name:*' to get all keys that "
            "start with 'name:'",
    .Args = cli::ArbitraryArgs(),
    .PreRunE = preRunSetupRpcClient,
});

std::string setMetaJsonFile;
cli::Command setMetaCmd({
    .Use = "setmeta [-b {blockid|blocknum|this}] [--json file.json] key=value ...",
    .Short = "set metadata for an entity",
    .Args = cli::MinimumNArgs(0),
    .PreRunE = preRunSetupRpcClient,
});

cli::Command setConfigCmd({
    .Use = "setconfig",
    .Short = "set config",
    .Args = cli::MinimumNArgs(1),
    .PreRunE = preRunSetupRpcClient,
});

std::string getVarFile;
bool getVarAll = false;
bool getVarNullTerminate = false;
bool getVarLocal = false;
bool getVarNewline = false;
bool getVarNoNewline = false;
cli::Command getVarCmd({
    .Use = "getvar [flags] [key]",
    .Short = "get variable(s) from a block",
    .Long = "Get variable(s) from a block. Without --all, requires a key argument.\n"
            "With --all, prints all variables. Use -0 for null-terminated output.",
    .Example = "  kuv getvar FOO\n  kuv getvar --all\n  kuv getvar --all -0",
    .PreRunE = preRunSetupRpcClient,
});

std::string setVarFile;
bool setVarLocal = false;
bool setVarRemove = false;
cli::Command setVarCmd({
    .Use = "setvar [flags] KEY=VALUE...",
    .Short = "set variable(s) for a block",
    .Long = "Set one or more variables for a block. \n"
            "Use --remove/-r to remove variables instead of setting them.\n"
            "When setting, each argument must be in KEY=VALUE format.\n"
            "When removing, each argument is treated as a key to remove.",
    .Example = "  kuv setvar FOO=bar BAZ=123\n  kuv setvar -r FOO BAZ",
    .Args = cli::MinimumNArgs(1),
    .PreRunE = preRunSetupRpcClient,
});

}  // namespace

void registerGetMeta(cli::Command& root) {
  getMetaCmd.Flags().BoolVar(&getMetaVerbose, "verbose", "v", false, "output full metadata");
  getMetaCmd.Flags().BoolVar(&getMetaRaw, "raw", "", false, "output singleton string values without quotes");
  getMetaCmd.Flags().BoolVar(&getMetaClearPrefix, "clear-prefix", "", false,
                             "output the special clearing key for prefix queries");
  root.AddCommand(getMetaCmd);
}

void registerSetMeta(cli::Command& root) {
  setMetaCmd.Flags().StringVar(&setMetaJsonFile, "json", "", "",
                               "JSON file containing metadata to apply (use '-' for stdin)");
  root.AddCommand(setMetaCmd);
}

void registerSetConfig(cli::Command& root) { root.AddCommand(setConfigCmd); }

void registerGetVar(cli::Command& root) {
  getVarCmd.Flags().StringVar(&getVarFile, "varfile", "", "var", "var file name");
  getVarCmd.Flags().BoolVar(&getVarAll, "all", "", false, "get all variables");
  getVarCmd.Flags().BoolVar(&getVarNullTerminate, "null", "0", false, "use null terminators in output");
  getVarCmd.Flags().BoolVar(&getVarLocal, "local", "l", false, "get variables local to block");
  getVarCmd.Flags().BoolVar(&getVarNewline, "newline", "n", false, "print newline after output");
  getVarCmd.Flags().BoolVar(&getVarNoNewline, "no-newline", "N", false, "do not print newline after output");
  root.AddCommand(getVarCmd);
}

void registerSetVar(cli::Command& root) {
  setVarCmd.Flags().StringVar(&setVarFile, "varfile", "", "var", "var file name");
  setVarCmd.Flags().BoolVar(&setVarLocal, "local", "l", false, "set variables local to block");
  setVarCmd.Flags().BoolVar(&setVarRemove, "remove", "r", false, "remove the variable(s) instead of setting");
  root.AddCommand(setVarCmd);
}

}  // namespace cmd
