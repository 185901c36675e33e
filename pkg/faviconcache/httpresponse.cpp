/*
 * Reads an HTTP response from a stream, the head first and then the body, whose framing the parsed
 * head decides. Fill appends what the stream delivers to buf_, and the other methods consume from
 * its front, so bytes that arrive along with the head are kept for the body. ReadHead must
 * therefore come before ReadBody. Lengths are bounded throughout, so a peer cannot make the reader
 * buffer without end.
 */
#include "pkg/faviconcache/httpresponse.h"

#include <algorithm>
#include <string_view>

#include "pkg/base/quote.h"
#include "pkg/base/strings.h"

namespace faviconcache {

namespace {

// Spaces and tabs around s go, and the CR of a CRLF line end.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// At most 18 digits, so the value stays below 10^18 and cannot overflow. "56" gives 5, then 5 * 10
// + 6 = 56. After false, out may hold a partial value.
bool ParseSize(std::string_view s, uint64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  out = 0;
  for (char c : s) {
    if (!base::IsAsciiDigit(c)) return false;
    out = out * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

// 15 hex digits are 60 bits, so the shift by 16 cannot overflow. "1a" gives 1, then 1 * 16 + 10 =
// 26; signs and an 0x prefix are refused.
std::optional<uint64_t> ParseChunkSize(std::string_view s) {
  if (s.empty() || s.size() > 15) return std::nullopt;
  uint64_t size = 0;
  for (char c : s) {
    const char l = base::ToLowerAscii(c);
    const int v = base::IsAsciiDigit(c) ? c - '0' : (l >= 'a' && l <= 'f') ? l - 'a' + 10 : -1;
    if (v < 0) return std::nullopt;
    size = size * 16 + static_cast<uint64_t>(v);
  }
  return size;
}

// Where the head's empty line ends within s, if s holds one: the end of the
// first line that is empty once a CR before its LF is dropped. The search
// starts at lineStart, a line's start, and leaves it at the start of the
// first line s does not hold whole.
std::optional<size_t> HeadEnd(std::string_view s, size_t& lineStart) {
  // For "A\r\n\r\nB" the first LF, at 2, ends a line of length 2; the next line starts at 3, its
  // LF is at 4 and only the CR lies between, so the result is 5, the index of B.
  for (size_t nl; (nl = s.find('\n', lineStart)) != std::string_view::npos; lineStart = nl + 1) {
    const size_t len = nl - lineStart;
    if (len == 0 || (len == 1 && s[lineStart] == '\r')) return nl + 1;
  }
  return std::nullopt;
}

base::Result<ResponseHead> ParseHead(std::string_view head) {
  ResponseHead out;
  size_t eol = head.find('\n');
  std::string_view status = Trim(head.substr(0, eol));
  if (status.substr(0, 5) != "HTTP/") return base::Errorf("malformed HTTP response {}", base::Q(status));
  size_t sp = status.find(' ');
  if (sp == std::string_view::npos) return base::Errorf("malformed HTTP response {}", base::Q(status));
  // Trim has removed trailing blanks, so something follows the space; a code cut short fails the
  // size check.
  std::string_view code = status.substr(sp + 1, 3);
  if (code.size() != 3 || !std::all_of(code.begin(), code.end(), base::IsAsciiDigit)) {
    return base::Errorf("malformed HTTP status code {}", base::Q(code));
  }
  out.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 1);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = Trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // The empty line that ends the head is part of what ReadHead passes in.
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return base::Errorf("malformed MIME header line: {}", line);
    // Names are stored in lower case, which lets ReadBody find them however the server wrote them.
    // The split is at the first colon, so a value may contain more.
    out.headers.emplace(base::ToLowerAscii(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
  }
  return out;
}

}  // namespace

// True after a successful read, false at the end of the stream, an error otherwise; callers decide
// whether an end at that point is acceptable.
base::Result<bool> ResponseReader::Fill() {
  char tmp[16384];
  auto n = in_.Read(tmp, sizeof(tmp));
  if (!n) {
    if (n.error().Is(base::ErrEOF())) return false;
    return n.error();
  }
  buf_.append(tmp, *n);
  return true;
}

base::Result<ResponseHead> ResponseReader::ReadHead() {
  // Only the first kMaxResponseHeadLen bytes are searched, so a longer head
  // fails however the stream's reads cut it.
  for (size_t lineStart = 0;;) {
    // Taken anew in each round, because Fill may move the buffer's storage.
    const std::string_view window = std::string_view(buf_).substr(0, kMaxResponseHeadLen);
    if (auto end = HeadEnd(window, lineStart)) {
      // Parsed before the erase, since window points into buf_.
      auto head = ParseHead(window.substr(0, *end));
      buf_.erase(0, *end);
      return head;
    }
    if (buf_.size() >= kMaxResponseHeadLen) return base::Error("response head too large");
    auto more = Fill();
    if (!more) return more.error();
    if (!*more) return base::ErrUnexpectedEOF();
  }
}

base::Result<std::string> ResponseReader::Line() {
  // searched skips what earlier rounds have found to hold no LF.
  for (size_t searched = 0;;) {
    const size_t nl = buf_.find('\n', searched);
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > kMaxChunkLineLen) return base::Error("chunk header too long");
      return line;
    }
    // The line is at least as long as what is buffered.
    if (buf_.size() > kMaxChunkLineLen + 1) return base::Error("chunk header too long");
    searched = buf_.size();
    auto more = Fill();
    if (!more) return more.error();
    if (!*more) return base::ErrUnexpectedEOF();
  }
}

// Moves n bytes from the buffer to the end of out. If the stream ends first, that is an error with
// eofIsError; without it, out gets what there was.
base::Result<> ResponseReader::Take(size_t n, std::string& out, bool eofIsError) {
  while (buf_.size() < n) {
    auto more = Fill();
    if (!more) return more.error();
    if (!*more) {
      if (eofIsError) return base::ErrUnexpectedEOF();
      break;
    }
  }
  const size_t k = std::min(n, buf_.size());
  out.append(buf_, 0, k);
  buf_.erase(0, k);
  return {};
}

// Chunked encoding takes precedence over Content-Length; with neither, the body runs to the end of
// the stream.
base::Result<ResponseBody> ResponseReader::ReadBody(const ResponseHead& head, size_t limit) {
  ResponseBody out;
  auto te = head.headers.find("transfer-encoding");
  if (te != head.headers.end() && base::ToLowerAscii(te->second).find("chunked") != std::string::npos) {
    for (;;) {
      auto line = Line();
      if (!line) return line.error();
      // An extension after ';' is dropped: "1a;x=y" is read as 1a, 26 bytes.
      auto size = ParseChunkSize(Trim(std::string_view(*line).substr(0, line->find(';'))));
      if (!size) return base::Error("invalid chunk length");
      if (*size == 0) return out;
      // At least 1, as a body above limit has already returned. With limit 10 and 8 bytes held, a
      // chunk of 5 is cut to 3; the 11 bytes then exceed the limit.
      const size_t room = limit + 1 - out.data.size();
      if (auto t = Take(static_cast<size_t>(std::min<uint64_t>(*size, room)), out.data, true); !t) return t.error();
      if (out.data.size() > limit) {
        out.tooLarge = out.data.size();
        return out;
      }
      // Consumes the line end after the chunk's data, which would otherwise be read as an empty
      // chunk size.
      if (auto crlf = Line(); !crlf) return crlf.error();
    }
  }
  auto cl = head.headers.find("content-length");
  if (cl != head.headers.end()) {
    uint64_t n = 0;
    if (!ParseSize(cl->second, n)) return base::Errorf("bad Content-Length {}", base::Q(cl->second));
    if (n > limit) {
      // Here tooLarge is the announced length; in the other two branches it is limit + 1, where
      // reading stopped.
      out.tooLarge = n;
      return out;
    }
    if (auto t = Take(static_cast<size_t>(n), out.data, true); !t) return t.error();
    return out;
  }
  // The one byte more tells a body of exactly limit bytes from a longer one.
  if (auto t = Take(limit + 1, out.data, false); !t) return t.error();
  if (out.data.size() > limit) out.tooLarge = out.data.size();
  return out;
}

}  // namespace faviconcache
