// Inside the command package only: the input steps of `kuv debugterm`.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/base/result.h"
#include "pkg/json/json.h"

namespace cmd {

// Saved output read from standard input or a file is capped, so a device or
// an endless pipe cannot exhaust memory.
inline constexpr size_t kMaxDebugTermInputBytes = size_t{64} << 20;

// One record of the JSON input form.
struct debugTermStdinEntry {
  std::string Data;

  static constexpr auto JsonFields() { return json::Fields(json::Field("data", &debugTermStdinEntry::Data)); }
};

// The terminal data in saved output: when the text, trimmed, begins with
// "[", the concatenated `data` of a JSON array of records, else (after the
// line "json read err <error>" on standard error) the concatenation of a JSON
// array of texts, else the bytes as they are.
std::string parseDebugTermStdinData(std::string bytes);

// "hex" or "decode" from the --mode value, case-insensitively; else
// "invalid mode %q (expected \"hex\" or \"decode\")".
base::Result<std::string> getDebugTermMode(std::string_view mode);

}  // namespace cmd
