// Reading a byte stream to the end, and having the host stream one of its
// own files (a block's or a job's) to this client: used by readfile, by
// `jobdebug getoutput` and, for the copy, by `file cat`.
//
// Not thread-safe: runs on the command's thread, over the client's endpoint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/base/io.h"
#include "pkg/base/result.h"
#include "pkg/streamclient/reader.h"

namespace cmd {

// The receive window of a host file's stream.
inline constexpr int64_t kVornFileStreamWindow = 65536;

// Copies everything reader yields to out, unchanged, in reads of at most
// bufSize bytes, until the stream ends normally. Returns the reader's error
// (the stream's own) or out's write error, unwrapped. Waits as long as the
// stream lasts.
base::Result<> copyStreamTo(streamclient::Reader& reader, base::Writer& out, size_t bufSize);

// Asks the host to stream its file `name` of zone zoneId
// ("vornfilereadstream", default options) to this client's own route, read
// with a window of kVornFileStreamWindow, and copies the bytes to out. The
// reader is closed on every way out. Errors: "stream broker not available",
// "getting route id: %w" ("controlgetrouteid" to "$control"), "no route to
// receive data" (an empty route id), "starting stream read: %w", "reading
// stream: %w" (the stream's error, or out's); with nullReplyIsMissing, a
// null reply (the host has no such file) is "<name>: no such file" and
// nothing is copied.
base::Result<> streamVornFile(const std::string& zoneId, const std::string& name, base::Writer& out,
                              bool nullReplyIsMissing = false);

}  // namespace cmd
