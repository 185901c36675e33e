// Object references: the otype and oid of one object kept by the host.
//
// An ORef is written as text "otype:oid" and travels in JSON as that text in a
// single JSON string; the empty reference is the empty text, written as "".
// Reading accepts a JSON string or null: null and "" give the empty reference,
// any other text must pass ParseORef, whose error is returned unchanged (the
// reference keeps its previous value then). Any other JSON kind is refused
// with the JSON reader's type error.
//
// Thread safety: plain values; the set of valid otypes is read-only.
#pragma once

#include <compare>
#include <set>
#include <string>
#include <string_view>

#include "pkg/base/result.h"
#include "pkg/json/json.h"

namespace vornobj {

struct ORef {
  std::string OType;  // JSON key "otype" (for the map-to-record decoder)
  std::string OID;    // JSON key "oid"

  // "otype:oid", or "" when either part is empty.
  std::string String() const;
  // True when OType or OID is empty.
  bool IsEmpty() const { return OType.empty() || OID.empty(); }

  friend bool operator==(const ORef&, const ORef&) = default;
  friend auto operator<=>(const ORef&, const ORef&) = default;  // usable as a map key
};

// The ten accepted otypes: the eight stored types plus "temp" and "builder".
const std::set<std::string, std::less<>>& ValidOTypes();

// Parses "otype:oid". Errors, the first failing check deciding:
//   "invalid object reference: %q"  unless the text has exactly one ':'
//   "invalid object type: %q"       the otype is not one or more of [a-z]
//   "unknown object type: %q"       the otype is not in ValidOTypes()
//   "invalid object id: %q"         the oid is not a UUID (canonical, 32 hex
//                                   digits, or braced)
// The result keeps both parts exactly as written (no case or brace
// normalisation).
base::Result<ORef> ParseORef(std::string_view text);

}  // namespace vornobj

template <>
struct json::Codec<vornobj::ORef, void> {
  static constexpr bool kReadsNull = true;  // null is the empty reference
  static void Write(json::Writer& w, const vornobj::ORef& v);
  static base::Result<> Read(json::Reader& r, vornobj::ORef& v);
  // A reference is a value record, so an omit-when-empty mark never drops it:
  // the empty reference is still written as "".
  static bool IsEmpty(const vornobj::ORef&) { return false; }
  static std::string TypeName() { return "vornobj.ORef"; }
};
