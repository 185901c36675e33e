// Reading an HTTP/1.x response from a byte stream: first its head (the
// status line and the header fields), then its body, never more of the body
// than a bound the caller sets plus one byte.
//
// The head runs to its first empty line; lines end with LF, a CR before the
// LF is dropped, and the head with its empty line must fit in
// kMaxResponseHeadLen bytes. Header names are lower-cased; a repeated name
// keeps its first value; values lose the spaces and tabs around them. The
// body is framed by chunked transfer coding when Transfer-Encoding names
// "chunked" (trailers are not read), else by Content-Length, else by the end
// of the stream.
//
// What a reader returns depends only on the stream's bytes, never on how its
// reads cut them.
//
// Thread safety: a ResponseReader belongs to one thread, as its stream does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "pkg/base/io.h"
#include "pkg/base/result.h"

namespace faviconcache {

inline constexpr size_t kMaxResponseHeadLen = 64 * 1024;
// The longest line of chunked framing (a chunk's size and extensions).
inline constexpr size_t kMaxChunkLineLen = 4096;

struct ResponseHead {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-cased names, first value
};

struct ResponseBody {
  std::string data;  // at most limit + 1 bytes
  // Set when the body is longer than the limit: the length Content-Length
  // announced, else the bytes read (limit + 1); data is then incomplete.
  std::optional<uint64_t> tooLarge;
};

class ResponseReader {
 public:
  explicit ResponseReader(base::Reader& in) : in_(in) {}

  // Errors: the stream's own; "unexpected EOF" before the empty line;
  // "response head too large"; "malformed HTTP response %q" (a status line
  // not starting with "HTTP/" or without a space), "malformed HTTP status
  // code %q" (not three digits after the first space), "malformed MIME header
  // line: %s" (a line without ":").
  base::Result<ResponseHead> ReadHead();

  // The body of the response whose head ReadHead returned. Errors: the
  // stream's own; "unexpected EOF" inside a chunk or before Content-Length
  // bytes; "chunk header too long"; "invalid chunk length" (not 1 to 15 hex
  // digits); "bad Content-Length %q" (not 1 to 18 decimal digits).
  base::Result<ResponseBody> ReadBody(const ResponseHead& head, size_t limit);

 private:
  // Reads once more into buf_; false at the end of the stream.
  base::Result<bool> Fill();
  // The next line of chunked framing, without its line end.
  base::Result<std::string> Line();
  // Moves n bytes to out; fewer only at the end of the stream, which fails
  // when eofIsError.
  base::Result<> Take(size_t n, std::string& out, bool eofIsError);

  base::Reader& in_;
  std::string buf_;  // read and not yet consumed
};

}  // namespace faviconcache
