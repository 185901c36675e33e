// Meta values given on the command line as key=value texts (setmeta,
// setconfig, createblock).
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/json/json.h"
#include "pkg/vornobj/metamap.h"

namespace cmd {

// A command-line text as a JSON value, the first rule that applies:
//   - "" and "null": null; "true", "false": booleans;
//   - a text beginning with '"', '[' or '{': decoded as JSON (numbers become
//     doubles); "invalid json value: <cause>" when it does not decode;
//   - a signed 64-bit integer, base from its prefix after an optional sign
//     (0x/0X, 0o/0O or a bare leading 0, 0b/0B, else decimal), single '_'
//     between digits or after the prefix;
//   - a 64-bit float (decimal, or hexadecimal mantissa with a p exponent;
//     inf, infinity, nan in any case); an integer out of range, or an octal
//     text with 8 or 9, lands here; a float out of range does not;
//   - anything else: the text itself.
base::Result<json::Value> parseMetaValue(std::string_view text);

// Stores value at path (at least one key) in m: each key but the last
// descends into the nested map under it, made empty where missing or where
// another kind of value stood.
void setNestedValue(json::Object& m, const std::vector<std::string>& path, json::Value value);

// Parses key=value texts, in order, into a new map (empty for no texts).
// Each text splits at its first "=" ("invalid meta set: %q" without one);
// the value goes through parseMetaValue (its error unchanged); the key
// splits at every "/" into a path of nested maps (empty keys kept). Later
// texts overwrite earlier ones at the same path.
base::Result<vornobj::MetaMapType> parseMetaSets(const std::vector<std::string>& sets);

}  // namespace cmd
