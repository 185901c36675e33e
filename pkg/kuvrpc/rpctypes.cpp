/*
 * Reads and writes the settings record as a bare JSON object, with no wrapping key for its map.
 */
#include "pkg/kuvrpc/rpctypes.h"

namespace json {

void Codec<kuvrpc::MetaSettingsType, void>::Write(json::Writer& w, const kuvrpc::MetaSettingsType& v) {
  w.BeginObject();
  for (const auto& [key, value] : v.MetaMapType) {
    w.Key(key);
    w.WriteValue(value);
  }
  w.EndObject();
}

base::Result<> Codec<kuvrpc::MetaSettingsType, void>::Read(json::Reader& r, kuvrpc::MetaSettingsType& v) {
  auto kind = r.Peek();
  if (!kind) return kind.error();
  if (*kind != Value::Kind::kObject) return r.TypeError(KindName(*kind), TypeName());
  // Peek only looked at the kind; ReadRaw consumes the whole object and yields its text.
  auto raw = r.ReadRaw();
  if (!raw) return raw.error();
  // A second parse of the same validated text, this time keeping literals.
  json::ParseOptions opts = r.options();
  opts.KeepNumberText = true;
  auto parsed = json::Parse(*raw, opts);
  if (!parsed) return parsed.error();
  // Entries merge into the map: a key already there is replaced, other existing keys stay.
  for (auto& [key, value] : parsed->AsObject()) v.MetaMapType.insert_or_assign(key, std::move(value));
  return {};
}

}  // namespace json
