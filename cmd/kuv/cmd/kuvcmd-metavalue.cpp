// The key=value parser that setmeta, setconfig and createblock share: pure
// functions of the command-line texts, kept apart from the commands so that
// they build and fuzz without the command tree.

#include "cmd/kuv/cmd/kuvcmd-meta.h"

#include <cmath>
#include <utility>

#include "pkg/base/quote.h"
#include "pkg/base/strings.h"
#include "pkg/cli/flags.h"

namespace cmd {

base::Result<json::Value> parseMetaValue(std::string_view text) {
  if (text.empty() || text == "null") return json::Value();
  if (text == "true") return json::Value(true);
  if (text == "false") return json::Value(false);
  if (text[0] == '"' || text[0] == '[' || text[0] == '{') {
    // Numbers keep their text, so a value like [12345678901234567890]
    // reaches the host digit for digit.
    auto v = json::Parse(text, json::ParseOptions{.KeepNumberText = true});
    if (!v) return base::Errorf("invalid json value: {}", v.error());
    return std::move(v).value();
  }
  if (auto i = cli::ParseInt64(text); i.ok()) return json::Value(*i);
  // inf, infinity and nan are words to JSON, which has no number for them.
  if (auto f = cli::ParseFloat64(text); f.ok() && std::isfinite(*f)) return json::Value(*f);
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

}  // namespace cmd
