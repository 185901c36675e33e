// Meta values given on the command line as key=value texts (setmeta,
// setconfig, createblock), and the steps of the meta and variable commands
// that can be checked on their own.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/json/json.h"
#include "pkg/vornobj/metamap.h"

namespace cmd {

// A command-line text as a JSON value, the first rule that applies:
//   - "" and "null": null; "true", "false": booleans;
//   - a text beginning with '"', '[' or '{': decoded as JSON, its numbers
//     kept as written; "invalid json value: <cause>" when it does not decode;
//   - a signed 64-bit integer, base from its prefix after an optional sign
//     (0x/0X, 0o/0O or a bare leading 0, 0b/0B, else decimal), single '_'
//     between digits or after the prefix;
//   - a finite 64-bit float (decimal, or hexadecimal mantissa with a p
//     exponent); an integer out of range, or an octal text with 8 or 9,
//     lands here; a float out of range does not, nor do inf, infinity and
//     nan (any case), which JSON has no number for;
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

// Whether v can be written as JSON: a NaN or an infinity cannot, and fails
// with the JSON writer's text ("json: unsupported value: NaN", "+Inf",
// "-Inf"). Checked before a value is printed or sent, so nothing goes out.
base::Result<> checkWireNumbers(const json::Value& v);

// The JSON object of a file ("-": all of standard input), its numbers kept as
// written. Errors: "reading from stdin: %v", "reading JSON file: %v",
// "parsing JSON file: %v" (also for any value but an object), "JSON file must
// contain an object, not null".
base::Result<json::Object> loadJSONFile(std::string_view path);

// argMeta's top-level keys applied to fileMeta: a null removes the key, any
// other value replaces it whole.
json::Object simpleMergeMeta(json::Object fileMeta, const json::Object& argMeta);

// The part of meta that keys select. A key ending in ":*" selects the key
// before the ":" and every key beginning with the text before the "*" (plus,
// with clearPrefix, the query itself set to true); any other key selects
// itself, null when absent.
json::Object filterMetaKeys(const json::Object& meta, const std::vector<std::string>& keys, bool clearPrefix);

// One setvar argument: with remove the whole text is the key; otherwise
// KEY=VALUE split at the first "=" ("invalid KEY=VALUE format %q (= sign
// required)", "empty key not allowed"); the value may be empty.
base::Result<std::pair<std::string, std::string>> parseKeyValue(std::string_view arg, bool remove);

// getvar's trailing newline: always with newline, else on a terminal unless
// noNewline.
bool shouldPrintNewline(bool newline, bool noNewline, bool isTty);

}  // namespace cmd
