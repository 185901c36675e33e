/*
 * Runs a table of raw HTTP responses through ResponseReader and compares what comes out with one
 * expected line of text per case. Outcome builds that line by reading the head first and then the
 * body with that head, so a head error ends the line early and a body error still shows the status
 * and headers before it. The test reads every case from an uncut stream and again from streams cut
 * at several periods, and expects the same line each time.
 */
#include "pkg/faviconcache/httpresponse.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/base/quote.h"
#include "pkg/testutil/choppyreader.h"

namespace faviconcache {
namespace {

// What a reader makes of a response, as one line: the head's error, or the
// status, the headers asked for, and the body or its error.
std::string Outcome(base::Reader& in, size_t limit) {
  ResponseReader reader(in);
  auto head = reader.ReadHead();
  if (!head) return "head: " + head.error().message();
  std::string out = fmt::format("{}", head->status);
  // The map iterates in name order, not in the order of the stream, so the expected texts list the
  // headers alphabetically.
  for (const auto& [name, value] : head->headers) out += fmt::format(" [{}={}]", name, value);
  auto body = reader.ReadBody(*head, limit);
  if (!body) return out + " body: " + body.error().message();
  // Quoting writes line ends inside the body as visible escapes, so an expected text can tell
  // "\r\n" from "\n".
  out += " " + base::Quote(body->data);
  if (body->tooLarge) out += fmt::format(" too large: {}", *body->tooLarge);
  return out;
}

TEST(HttpResponseTest, HeadAndBodyWhateverTheReadsCut) {
  // The fixed parts take 24 bytes: 17 for the status line with its CRLF, 3 for "X: " and 4 for the
  // two CRLFs at the end. The filler brings the head to exactly the limit, and one more byte must
  // fail.
  const std::string longHead = "HTTP/1.1 200 OK\r\nX: " + std::string(kMaxResponseHeadLen - 24, 'h') + "\r\n\r\n";
  ASSERT_EQ(longHead.size(), kMaxResponseHeadLen);
  // With "1;" in front, the chunk line is exactly kMaxChunkLineLen characters, its CRLF not
  // counted. The case past the limit adds a single "e".
  const std::string longExt(kMaxChunkLineLen - 2, 'e');
  struct Case {
    std::string name, in;
    size_t limit;
    std::string want;
  };
  const Case kCases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Type:  image/png \r\n\r\nabcdef", 10,
       R"(200 [content-length=3] [content-type=image/png] "abc")"},
      {"names lower-cased, the first value kept", "HTTP/1.0 404 Nope\r\nX-A: 1\r\nx-a: 2\r\n\r\n", 10,
       R"(404 [x-a=1] "")"},
      {"to the end of the stream, lines ended by LF", "HTTP/1.0 200 OK\nA: b\n\nline\nline\n", 10,
       R"(200 [a=b] "line\nline\n")"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n3;ext=1\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n",
       20, R"(200 [transfer-encoding=Chunked] "abc0123456789")"},
      // The head ends at its first empty line, CRLF or LF, whatever follows.
      {"first empty line", "HTTP/1.1 200 OK\nA: b\n\r\nx\r\n\r\ny", 10, R"(200 [a=b] "x\r\n\r\ny")"},
      {"LF LF before CRLF CRLF", "HTTP/1.1 200 OK\r\nA: b\n\nZ: y\r\n\r\n", 10, R"(200 [a=b] "Z: y\r\n\r\n")"},
      {"head at its limit", longHead + "b", 10,
       fmt::format(R"(200 [x={}] "b")", std::string(kMaxResponseHeadLen - 24, 'h'))},
      {"head past its limit", longHead.substr(0, 20) + "h" + longHead.substr(20), 10, "head: response head too large"},
      {"no empty line", "HTTP/1.1 200 OK\r\nA: b\r\n", 10, "head: unexpected EOF"},
      {"status line", "HTTP/1.1\r\n\r\n", 10, R"(head: malformed HTTP response "HTTP/1.1")"},
      {"status code", "HTTP/1.1 2x0 OK\r\n\r\n", 10, R"(head: malformed HTTP status code "2x0")"},
      {"header line", "HTTP/1.1 200 OK\r\nno colon\r\n\r\n", 10, "head: malformed MIME header line: no colon"},
      // The body's limit: announced, read through chunks, read to the end.
      {"announced past the limit", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n01234567890", 10,
       R"(200 [content-length=11] "" too large: 11)"},
      {"chunks past the limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n6\r\nghijkl\r\n0\r\n\r\n",
       10, R"(200 [transfer-encoding=chunked] "abcdefghijk" too large: 11)"},
      {"stream past the limit", "HTTP/1.1 200 OK\r\n\r\n0123456789x", 10, R"(200 "0123456789x" too large: 11)"},
      {"stream at the limit", "HTTP/1.1 200 OK\r\n\r\n0123456789", 10, R"(200 "0123456789")"},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabc", 10,
       "200 [content-length=5] body: unexpected EOF"},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", 10,
       R"(200 [content-length=-1] body: bad Content-Length "-1")"},
      {"bad chunk length", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n", 10,
       "200 [transfer-encoding=chunked] body: invalid chunk length"},
      {"chunk line at its limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + longExt + "\r\na\r\n0\r\n", 10,
       R"(200 [transfer-encoding=chunked] "a")"},
      {"chunk line past its limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;e" + longExt + "\r\na\r\n0\r\n",
       10, "200 [transfer-encoding=chunked] body: chunk header too long"},
      {"chunk cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", 10,
       "200 [transfer-encoding=chunked] body: unexpected EOF"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::StringReader whole(c.in);
    EXPECT_EQ(Outcome(whole, c.limit), c.want);
    // Period 1 is the hardest cut, since it can part a CR from its LF and a chunk's size from its
    // data. The larger periods move the cuts to other places.
    for (size_t period : {1, 2, 3, 7, 64}) {
      SCOPED_TRACE(period);
      // Reading uses the stream up, so each period needs a fresh one.
      testutil::ChoppyReader choppy(c.in, period);
      EXPECT_EQ(Outcome(choppy, c.limit), c.want);
    }
  }
}

}  // namespace
}  // namespace faviconcache
