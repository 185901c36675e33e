// The steps of the block and host queries that can be checked on their own:
// the workspace listing's text and the log tail of `vornpath --tail`.
//
// Thread safety: pure functions, except tailLogFile, which reads a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/kuvrpc/kuvrpctypes_block.h"

namespace cmd {

// The log tail reads at most this much of the file's end, and prints at most
// this many lines of it.
inline constexpr int64_t kTailBytes = 16384;
inline constexpr size_t kTailLines = 100;

// A text for the inside of a JSON string: '"', '\' and control characters
// escaped, everything else (other bytes, "<", "&", non-ASCII) unchanged.
std::string workspaceJsonText(std::string_view s);

// `workspace list`'s output: "[", seven lines per workspace ("  }," between
// them, "  }" after the last), "]", each line ending in "\n". An entry
// without workspace data shows empty texts for the workspace's fields.
std::string workspaceListText(const std::vector<kuvrpc::WorkspaceInfoData>& list);

// The printed tail of bytes read from a log: with cutFirstLine, everything up
// to and including the first newline dropped (when there is one); then the
// last kTailLines pieces between newlines, each followed by "\n".
std::string tailLogText(std::string_view bytes, bool cutFirstLine);

// The tail of the log file at path (tailLogText of its last kTailBytes).
// Only a regular file is read: anything else fails with "opening log file:
// %q is not a regular file", without waiting on it. Other errors: "opening
// log file: %w", "getting file stats: %w", "seeking file: %w", "reading file:
// %w".
base::Result<std::string> tailLogFile(const std::string& path);

}  // namespace cmd
