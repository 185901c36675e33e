// Command-line meta values from the fuzzer: nothing crashes; a JSON-looking
// text decodes exactly when the JSON parser takes it, any other text always
// gives a value, a number made of a word can always be written, a number or
// JSON value written out reads back as itself, and key=value sets put each
// value at its path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/kuv/cmd/kuvcmd-meta.h"
#include "pkg/base/strings.h"
#include "pkg/testutil/fuzzcheck.h"

namespace {

void CheckValue(std::string_view text) {
  auto v = cmd::parseMetaValue(text);
  const bool looksJson = !text.empty() && (text[0] == '"' || text[0] == '[' || text[0] == '{');
  if (looksJson) {
    auto parsed = json::Parse(text, json::ParseOptions{.KeepNumberText = true});
    testutil::FuzzCheck(v.ok() == parsed.ok());
    if (!v.ok()) {
      testutil::FuzzCheck(v.error().message().starts_with("invalid json value: "));
      return;
    }
    testutil::FuzzCheck(*v == *parsed);
  }
  testutil::FuzzCheck(v.ok());
  if (v->IsString() && !looksJson) testutil::FuzzCheck(v->AsString() == text);
  // A number made of a word is one JSON can carry.
  if (v->IsNumber() && !looksJson) testutil::FuzzCheck(json::TryWrite(*v).ok());
  if (v->IsNumber() || looksJson) {
    auto written = json::TryWrite(*v);
    if (written.ok()) {
      auto back = cmd::parseMetaValue(*written);
      testutil::FuzzCheck(back.ok() && *back == *v);
    }
  }

  auto sets = cmd::parseMetaSets({"a/b=" + std::string(text)});
  testutil::FuzzCheck(sets.ok());
  const json::Object* a = sets->GetMap("a");
  testutil::FuzzCheck(a != nullptr && a->size() == 1 && a->begin()->first == "b" && a->begin()->second == *v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  CheckValue(in);
  // The input cut at line feeds is a command line of key=value sets.
  const std::vector<std::string> sets = base::Split(in, "\n");
  auto meta = cmd::parseMetaSets(sets);
  if (!meta.ok()) {
    bool refused = false;
    for (const std::string& s : sets) {
      const size_t eq = s.find('=');
      refused = refused || eq == std::string::npos || !cmd::parseMetaValue(std::string_view(s).substr(eq + 1)).ok();
    }
    testutil::FuzzCheck(refused);
  }
  return 0;
}
