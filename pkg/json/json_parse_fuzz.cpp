// Parser fuzz target: whatever the input, parsing never crashes, and a text
// that parses is written, re-parsed and re-written to the same value and the
// same bytes; the skipping and raw-capture paths agree with the parser, and
// typed decoding fails cleanly.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/json/json.h"

namespace {

// testutil::FuzzCheck's twin: the test support package is built on this one,
// so this package's fuzz target cannot use it.
void FuzzCheck(bool ok) {
  if (!ok) std::abort();
}

struct FuzzInner {
  std::string S;
  int32_t I = 0;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("is", &FuzzInner::S), json::Field("ii", &FuzzInner::I));
  }
};

struct FuzzRecord {
  bool B = false;
  int64_t I64 = 0;
  uint32_t U32 = 0;
  double F = 0;
  std::string S;
  std::vector<FuzzRecord> Children;
  std::map<std::string, std::optional<int8_t>> M;
  std::shared_ptr<FuzzInner> P;
  FuzzInner In;
  json::Value V;
  json::RawMessage R;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("b", &FuzzRecord::B), json::Field("i", &FuzzRecord::I64),
                        json::Field("u", &FuzzRecord::U32), json::Field("f", &FuzzRecord::F),
                        json::Field("s", &FuzzRecord::S), json::Field("c", &FuzzRecord::Children),
                        json::Field("m", &FuzzRecord::M), json::Field("p", &FuzzRecord::P),
                        json::Embed(&FuzzRecord::In), json::Field("v", &FuzzRecord::V),
                        json::Field("r", &FuzzRecord::R));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool keep : {false, true}) {
    json::ParseOptions opts;
    opts.KeepNumberText = keep;
    opts.MaxDepth = 64;
    auto v = json::Parse(text, opts);

    json::Reader skipper(text, opts);
    base::Result<> skipped = skipper.Skip();
    if (skipped) skipped = skipper.Finish();
    json::Reader rawer(text, opts);
    auto raw = rawer.ReadRaw();
    // Keeping number texts, parsing fails exactly when the syntax is bad.
    if (keep) FuzzCheck(v.ok() == skipped.ok());
    FuzzCheck(raw.ok() || !skipped.ok());
    if (!v.ok()) continue;
    FuzzCheck(skipped.ok());

    const std::string written = json::Write(*v);
    auto again = json::Parse(written, opts);
    FuzzCheck(again.ok());
    FuzzCheck(*again == *v);
    FuzzCheck(json::Write(*again) == written);

    auto from_raw = json::Parse(*raw, opts);
    FuzzCheck(from_raw.ok() && *from_raw == *v);

    auto indented = json::Parse(json::Indent(written), opts);
    FuzzCheck(indented.ok() && *indented == *v);
  }

  auto rec = json::Unmarshal<FuzzRecord>(text);
  if (rec.ok()) {
    const std::string written = json::Marshal(*rec);
    auto back = json::Unmarshal<FuzzRecord>(written);
    FuzzCheck(back.ok());
    FuzzCheck(json::Marshal(*back) == written);
  }
  return 0;
}
