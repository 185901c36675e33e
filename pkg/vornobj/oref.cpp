/*
 * Converts object references between their two parts, the text "otype:oid" and JSON. Parsing
 * splits at the colons and then checks the shape of the otype, its membership in the valid set and
 * the oid, stopping at the first failure. The JSON reader sends non-empty text through that same
 * parser and assigns its target only once a value has been accepted.
 */
#include "pkg/vornobj/oref.h"

#include <vector>

#include "pkg/base/quote.h"
#include "pkg/base/uuid.h"

namespace vornobj {

namespace {

// The otype pattern ^[a-z]+$.
bool IsOTypeWord(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

}  // namespace

std::string ORef::String() const {
  // A half-filled reference also becomes "", so a text such as "block:", which ParseORef refuses,
  // is not written.
  if (IsEmpty()) return "";
  std::string out;
  out.reserve(OType.size() + 1 + OID.size());
  out.append(OType).append(":").append(OID);
  return out;
}

const std::set<std::string, std::less<>>& ValidOTypes() {
  static const std::set<std::string, std::less<>> kValid = {
      "client", "window", "workspace", "tab", "layout", "block", "mainserver", "job", "temp", "builder"};
  return kValid;
}

base::Result<ORef> ParseORef(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Empty pieces are kept, so the count is one more than the number of colons: "block" gives one
  // part, ":" two empty ones and "block:a:b" three.
  while (true) {
    size_t colon = text.find(':', start);
    if (colon == std::string_view::npos) {
      parts.push_back(text.substr(start));
      break;
    }
    parts.push_back(text.substr(start, colon - start));
    start = colon + 1;
  }
  if (parts.size() != 2) return base::Errorf("invalid object reference: {}", base::Q(text));
  std::string_view otype = parts[0];
  std::string_view oid = parts[1];
  if (!IsOTypeWord(otype)) return base::Errorf("invalid object type: {}", base::Q(otype));
  // The set's std::less<> lets find take the view without building a string.
  if (ValidOTypes().find(otype) == ValidOTypes().end()) {
    return base::Errorf("unknown object type: {}", base::Q(otype));
  }
  if (!base::UUID::Parse(oid)) return base::Errorf("invalid object id: {}", base::Q(oid));
  return ORef{std::string(otype), std::string(oid)};
}

}  // namespace vornobj

void json::Codec<vornobj::ORef, void>::Write(json::Writer& w, const vornobj::ORef& v) {
  w.String(v.String());
}

base::Result<> json::Codec<vornobj::ORef, void>::Read(json::Reader& r, vornobj::ORef& v) {
  auto kind = r.Peek();
  if (!kind) return kind.error();
  if (*kind == json::Value::Kind::kNull) {
    if (auto n = r.ReadNull(); !n) return n;
    v = vornobj::ORef{};
    return {};
  }
  if (*kind != json::Value::Kind::kString) return r.TypeError(json::KindName(*kind), TypeName());
  auto text = r.ReadString();
  if (!text) return text.error();
  if (text->empty()) {
    v = vornobj::ORef{};
    return {};
  }
  // Parsing into a separate result leaves v untouched on error.
  auto parsed = vornobj::ParseORef(*text);
  if (!parsed) return parsed.error();
  v = std::move(*parsed);
  return {};
}
