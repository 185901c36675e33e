/*
 * Converts environments between NAME=value lines, a sorted map and a NUL-terminated block, and
 * filters session variables out of a map. Each function builds a new result and leaves its input
 * untouched.
 */
#include "pkg/util/envutil/envutil.h"

#include <array>

namespace envutil {

namespace {

constexpr std::array<std::string_view, 2> kPrunedPrefixes = {"VORNTERM_", "BASH_FUNC_"};
constexpr std::array<std::string_view, 7> kPrunedNames = {
    "XDG_SESSION_ID", "SHLVL", "S_COLORS", "SSH_CONNECTION", "SSH_CLIENT", "LESSOPEN", "which_declare"};

bool IsPruned(std::string_view name) {
  for (std::string_view prefix : kPrunedPrefixes) {
    if (name.starts_with(prefix)) return true;
  }
  for (std::string_view exact : kPrunedNames) {
    if (name == exact) return true;
  }
  return false;
}

}  // namespace

std::string MapToEnv(const EnvMap& vars) {
  size_t size = 0;
  // The two extra bytes are the "=" and the NUL: A=1 needs 1 + 1 + 2 = 4.
  for (const auto& [name, value] : vars) size += name.size() + value.size() + 2;
  std::string out;
  out.reserve(size);
  for (const auto& [name, value] : vars) {
    out.append(name);
    out.push_back('=');
    out.append(value);
    out.push_back('\0');
  }
  return out;
}

EnvMap SliceToMap(const std::vector<std::string>& lines) {
  EnvMap out;
  for (const std::string& line : lines) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    out.insert_or_assign(line.substr(0, eq), line.substr(eq + 1));
  }
  return out;
}

EnvMap PruneInitialEnv(const EnvMap& vars) {
  EnvMap out;
  for (const auto& [name, value] : vars) {
    // vars is walked in key order, so a kept name belongs at the end and the hint spares a search.
    if (!IsPruned(name)) out.emplace_hint(out.end(), name, value);
  }
  return out;
}

}  // namespace envutil
