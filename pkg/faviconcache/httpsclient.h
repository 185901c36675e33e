// The HTTPS client of the favicon fetches: one GET over TLS 1.2 (BearSSL),
// the server's chain (RSA or ECDSA) and host name verified against the
// machine's CA certificates (TrustStore), every step under one deadline.
//
// Thread safety: an HttpsStream belongs to one thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/io.h"
#include "pkg/base/result.h"
#include "pkg/rt/clock.h"

namespace faviconcache {

// A point on the monotonic clock that every wait of a fetch ends at.
class Deadline {
 public:
  explicit Deadline(rt::Duration d) : at_(std::chrono::steady_clock::now() + d) {}
  // Milliseconds left for poll, at least 0.
  int MsLeft() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
  }
  bool Passed() const { return std::chrono::steady_clock::now() >= at_; }
  std::chrono::steady_clock::time_point At() const { return at_; }

 private:
  std::chrono::steady_clock::time_point at_;
};

// The response of an HTTPS request as a byte stream, read under the
// request's deadline. A server that closes the connection without a closing
// alert ends the stream too, for a body that ends with the connection.
// Read errors: "read: i/o timeout", "read: <TLS error>", "read: unexpected
// EOF" (in the middle of a record), a socket's errno text.
class HttpsStream : public base::Reader {
 public:
  class Conn;  // the TLS connection; made only by HttpsGet
  HttpsStream(std::unique_ptr<Conn> conn, const Deadline& deadline);
  ~HttpsStream() override;
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::unique_ptr<Conn> conn_;
  Deadline deadline_;
};

// Resolves host (in a task of its own, which the deadline abandons), connects
// to the first address that answers, completes the TLS handshake (host sent as
// SNI and verified against the certificate's DNS names, or an address against
// its iPAddress names) and sends "GET <path> HTTP/1.1" with Host (an IPv6
// address in brackets, the port unless 443) and "Connection: close".
// Errors: "lookup <host>: ...", "dial tcp: ...", "tls handshake: ...", "tls:
// failed to verify certificate: <reason>", "write: ...", each "...: i/o
// timeout" at the deadline.
base::Result<std::unique_ptr<HttpsStream>> HttpsGet(const std::string& host, int port, std::string_view path,
                                                    const Deadline& deadline);

}  // namespace faviconcache
