/*
 * Gives typed, tolerant access to a JSON object used as metadata, and reads and writes it as JSON.
 * The getters go through Lookup and then check the kind of the value, so a missing key and a value
 * of the wrong kind end alike: in the caller's default, a null pointer or no value. Numbers are
 * held as doubles, which is why integers need their own conversion.
 */
#include "pkg/vornobj/metamap.h"

#include <cmath>
#include <limits>

#include "pkg/base/uuid.h"
#include "pkg/vornobj/oref.h"

namespace vornobj {

namespace {

// The pointer aims into the map, so it is good only while that entry exists.
const json::Value* Lookup(const json::Object& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

json::Value* Lookup(json::Object& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// Truncates towards zero; NaN and infinities have no integer and give def,
// other values beyond the range saturate.
int64_t TruncateToInt64(double d, int64_t def) {
  if (!std::isfinite(d)) return def;
  // 2^63 is exactly representable; every double below it truncates into range.
  constexpr double kTwo63 = 9223372036854775808.0;
  // The test includes 2^63 itself, one more than the largest int64_t, since casting a double out
  // of range is undefined. So 2.9 gives 2, -2.9 gives -2 and 1e19 gives the maximum.
  if (d >= kTwo63) return std::numeric_limits<int64_t>::max();
  // Strictly less, because -2^63 is the smallest int64_t and casts exactly.
  if (d < -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// Elements that are not strings are skipped, so positions can shift: ["a", 1, "b"] gives "a", "b".
std::vector<std::string> TextElements(const json::Array& a) {
  std::vector<std::string> out;
  for (const json::Value& v : a) {
    if (v.IsString()) out.push_back(v.AsString());
  }
  return out;
}

// Drawn during static initialisation so the value exists from process start.
[[maybe_unused]] const std::string& kSentinelAtStartup = MetaMapDeleteSentinel();

}  // namespace

std::string MetaMapType::GetString(std::string_view key, std::string_view def) const {
  const json::Value* v = Lookup(*this, key);
  if (v != nullptr && v->IsString()) return v->AsString();
  return std::string(def);
}

// True for a key whose value is null too, where the typed getters report nothing.
bool MetaMapType::HasKey(std::string_view key) const { return Lookup(*this, key) != nullptr; }

bool MetaMapType::GetBool(std::string_view key, bool def) const {
  const json::Value* v = Lookup(*this, key);
  if (v != nullptr && v->IsBool()) return v->AsBool();
  return def;
}

int64_t MetaMapType::GetInt(std::string_view key, int64_t def) const {
  const json::Value* v = Lookup(*this, key);
  if (v != nullptr && v->IsNumber()) return TruncateToInt64(v->AsNumber(), def);
  return def;
}

double MetaMapType::GetFloat(std::string_view key, double def) const {
  const json::Value* v = Lookup(*this, key);
  if (v != nullptr && v->IsNumber()) return v->AsNumber();
  return def;
}

const json::Object* MetaMapType::GetMap(std::string_view key) const {
  const json::Value* v = Lookup(*this, key);
  return v != nullptr && v->IsObject() ? &v->AsObject() : nullptr;
}

// Points at the stored object, so edits through it change this map.
json::Object* MetaMapType::GetMap(std::string_view key) {
  json::Value* v = Lookup(*this, key);
  return v != nullptr && v->IsObject() ? &v->AsObject() : nullptr;
}

const json::Array* MetaMapType::GetArray(std::string_view key) const {
  const json::Value* v = Lookup(*this, key);
  return v != nullptr && v->IsArray() ? &v->AsArray() : nullptr;
}

json::Array* MetaMapType::GetArray(std::string_view key) {
  json::Value* v = Lookup(*this, key);
  return v != nullptr && v->IsArray() ? &v->AsArray() : nullptr;
}

// An empty array gives an empty list here, but no value from GetStringArray. For [1, 2] both give
// an empty list, as the elements are filtered after that check.
std::optional<std::vector<std::string>> MetaMapType::GetStringList(std::string_view key) const {
  const json::Array* a = GetArray(key);
  if (a == nullptr) return std::nullopt;
  return TextElements(*a);
}

std::optional<std::vector<std::string>> MetaMapType::GetStringArray(std::string_view key) const {
  const json::Array* a = GetArray(key);
  if (a == nullptr || a->empty()) return std::nullopt;
  return TextElements(*a);
}

// With keepNulls, {"a": "x", "b": null, "c": 5} gives a as "x" and b as the delete sentinel;
// without it, just a. The entry c is dropped either way.
std::optional<std::map<std::string, std::string>> MetaMapType::GetStringMap(std::string_view key,
                                                                            bool keepNulls) const {
  const json::Object* m = GetMap(key);
  if (m == nullptr || m->empty()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : *m) {
    if (v.IsString()) {
      out.emplace(k, v.AsString());
    } else if (keepNulls && v.IsNull()) {
      out.emplace(k, MetaMapDeleteSentinel());
    }
  }
  return out;
}

// Overrides sit under the connection name in square brackets: "local" is looked up as "[local]".
const json::Object* MetaMapType::GetConnectionOverride(std::string_view connName) const {
  std::string key;
  key.reserve(connName.size() + 2);
  key.append("[").append(connName).append("]");
  return GetMap(key);
}

// The result may refer into m, so it must not outlive it.
const MetaMapType& MetaOrEmpty(const std::optional<MetaMapType>& m) {
  static const MetaMapType kEmpty;
  return m.has_value() ? *m : kEmpty;
}

// Drawn once per process and random, so it differs between runs: compare with this function's
// result, not with a saved copy.
const std::string& MetaMapDeleteSentinel() {
  static const std::string kSentinel = base::UUID::NewV4().String();
  return kSentinel;
}

}  // namespace vornobj

// An empty map is written as {}, not null.
void json::Codec<vornobj::MetaMapType, void>::Write(json::Writer& w, const vornobj::MetaMapType& v) {
  w.BeginObject();
  for (const auto& [k, val] : v) {
    w.Key(k);
    json::WriteTo(w, val);
  }
  w.EndObject();
}

// Merges into v: with {"a": 1, "b": 2} there, reading {"b": 3} leaves a as 1 and makes b 3. A null
// empties v instead.
base::Result<> json::Codec<vornobj::MetaMapType, void>::Read(json::Reader& r, vornobj::MetaMapType& v) {
  auto kind = r.Peek();
  if (!kind) return kind.error();
  if (*kind == json::Value::Kind::kNull) {
    v.clear();
    return r.ReadNull();
  }
  if (*kind != json::Value::Kind::kObject) return r.TypeError(json::KindName(*kind), TypeName());
  // The object is read whole before v is touched, so a failure partway leaves v as it was.
  auto val = r.ReadValue();
  if (!val) return val.error();
  // Decoding into a map keeps the entries it already has, as a map decode
  // does for any other map.
  for (auto& [k, member] : val->AsObject()) v.insert_or_assign(k, std::move(member));
  return {};
}
