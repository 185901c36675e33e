// Meta maps: the free-form metadata the host attaches to objects.
//
// MetaMapType is a map from meta key to JSON value (null, bool, number held
// as a double, text, list, nested map), written and read as a plain JSON
// object. It is a type of its own, not merely a map of the same shape, so the
// type registry can require it for the Meta field of stored records.
//
// Where a record must tell an absent map (written null) from an empty one
// ({}), the field is std::optional<MetaMapType>; MetaOrEmpty() gives the map
// to read either way: an absent map behaves as an empty one for every getter.
//
// The getters never change the map and never fail: a value of another kind
// gives the default, or std::nullopt / nullptr ("none") where the result can
// be absent. A boolean or number is never read from a text.
//
// A per-connection override is a nested map under "[" + connection name + "]".
//
// Thread safety: no lock of its own; concurrent reads are safe, a writer needs
// exclusive access. GetMap and GetArray return pointers into the map: they
// share its data and live only as long as the entry does.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/json/json.h"

namespace vornobj {

class MetaMapType : public json::Object {
 public:
  MetaMapType() = default;
  explicit MetaMapType(json::Object m) : json::Object(std::move(m)) {}
  MetaMapType(std::initializer_list<json::Object::value_type> init) : json::Object(init) {}

  // The text under key, else def.
  std::string GetString(std::string_view key, std::string_view def) const;
  // True when key is present, whatever its value (null included).
  bool HasKey(std::string_view key) const;
  // The boolean under key, else def.
  bool GetBool(std::string_view key, bool def) const;
  // The number under key with its fraction dropped (towards zero), else def.
  // NaN and infinities give def; finite numbers outside the int64_t range
  // saturate at its limits.
  int64_t GetInt(std::string_view key, int64_t def) const;
  // The number under key, else def.
  double GetFloat(std::string_view key, double def) const;
  // The nested map under key (shared with this map), else nullptr.
  const json::Object* GetMap(std::string_view key) const;
  json::Object* GetMap(std::string_view key);
  // The list under key (shared with this map), else nullptr.
  const json::Array* GetArray(std::string_view key) const;
  json::Array* GetArray(std::string_view key);
  // For a list: a new list of its text elements in order, others skipped
  // (empty, not none, when no element is a text). Otherwise none.
  std::optional<std::vector<std::string>> GetStringList(std::string_view key) const;
  // As GetStringList, but an empty list also gives none.
  std::optional<std::vector<std::string>> GetStringArray(std::string_view key) const;
  // For a nested map of one or more entries: a new map of its text entries;
  // with keepNulls, each null entry maps to MetaMapDeleteSentinel(). Entries
  // of other kinds are skipped. Otherwise (also for an empty map) none.
  std::optional<std::map<std::string, std::string>> GetStringMap(std::string_view key,
                                                                 bool keepNulls) const;
  // GetMap of "[" + connName + "]".
  const json::Object* GetConnectionOverride(std::string_view connName) const;
};

// The map to read for a field that may hold no map: the map, or an empty one.
const MetaMapType& MetaOrEmpty(const std::optional<MetaMapType>& m);

// A random v4 UUID in canonical lower-case text, drawn once at start-up: the
// same for the whole life of the process, different between processes.
const std::string& MetaMapDeleteSentinel();

}  // namespace vornobj

template <>
struct json::Codec<vornobj::MetaMapType, void> {
  static constexpr bool kReadsNull = true;  // null leaves no entries, as for any map
  static void Write(json::Writer& w, const vornobj::MetaMapType& v);
  static base::Result<> Read(json::Reader& r, vornobj::MetaMapType& v);
  static bool IsEmpty(const vornobj::MetaMapType& v) { return v.empty(); }
  static std::string TypeName() { return "vornobj.MetaMapType"; }
};
