/*
 * Copies the AI part out of the settings, counts the user's own entries in three of the
 * configuration maps, and derives the subdirectory paths from the JSON field table. The three
 * counters share CountKeys and differ in the map and key test they pass to it. GetConfigSubdirs
 * walks FullConfigType::JsonFields, so a field added there yields a further path unless its key is
 * filtered out.
 */
#include "pkg/vconfig/vconfig.h"

#include <tuple>

#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/vornbase/filepath.h"

namespace vconfig {

AiSettingsType SettingsType::GetAiSettings() const {
  // Copied field by field: a new "ai:" setting needs a line here too, or it is silently lost.
  AiSettingsType a;
  a.AiClear = AiClear;
  a.AiPreset = AiPreset;
  a.AiApiType = AiApiType;
  a.AiBaseURL = AiBaseURL;
  a.AiApiToken = AiApiToken;
  a.AiName = AiName;
  a.AiModel = AiModel;
  a.AiOrgID = AiOrgID;
  a.AIApiVersion = AIApiVersion;
  a.AiMaxTokens = AiMaxTokens;
  a.AiTimeoutMs = AiTimeoutMs;
  a.AiProxyUrl = AiProxyUrl;
  a.AiFontSize = AiFontSize;
  a.AiFixedFontSize = AiFixedFontSize;
  return a;
}

namespace {

template <typename M, typename Pred>
int64_t CountKeys(const std::optional<M>& m, Pred pred) {
  // An absent map counts like an empty one.
  if (!m) return 0;
  int64_t n = 0;
  for (const auto& [k, v] : *m) {
    if (pred(std::string_view(k))) ++n;
  }
  return n;
}


}  // namespace

int64_t FullConfigType::CountCustomWidgets() const {
  return CountKeys(Widgets, [](std::string_view k) { return !k.starts_with("defwidget@"); });
}

int64_t FullConfigType::CountCustomAIPresets() const {
  // Of "ai@global", "ai@vorn", "ai@mine" and "bg@x", only "ai@mine" counts.
  return CountKeys(Presets, [](std::string_view k) {
    return k.starts_with("ai@") && k != "ai@global" && k != "ai@vorn";
  });
}

int64_t FullConfigType::CountCustomAIModes() const {
  return CountKeys(VornAIModes, [](std::string_view k) { return !k.starts_with("vornai@"); });
}

const std::string& ConfigHome() {
  static const std::string kHome;
  return kHome;
}

std::vector<std::string> GetConfigSubdirs() {
  constexpr auto kFields = FullConfigType::JsonFields();
  constexpr auto kSkip = FullConfigType::NoConfigFileKeys();
  std::vector<std::string> dirs;
  std::apply(
      [&](const auto&... f) {
        // The comma fold below calls this once per field, in order; a return skips just that
        // field.
        auto visit = [&](std::string_view key) {
          if (key.empty() || key == "-" || key == "settings") return;
          for (std::string_view s : kSkip) {
            if (key == s) return;
          }
          dirs.push_back(vornbase::JoinPath(ConfigHome(), key));
        };
        (visit(f.key), ...);
      },
      kFields);
  base::Logf("subdirs: [{}]\n", base::Join(dirs, " "));
  return dirs;
}

}  // namespace vconfig
