/*
 * Opens a TLS connection to a host, sends one GET over it and hands back the response as a byte
 * stream. HttpsGet runs the steps in a fixed order: resolve, dial, handshake, write the request,
 * then wrap the connection in an HttpsStream that later reads go through. Conn pairs a
 * non-blocking socket with a BearSSL engine that does no I/O itself; its Run loop carries records
 * between the two and serves the handshake, writes and reads alike. One Deadline is passed through
 * all steps, so time spent in an early one is gone for the later ones.
 */
#include "pkg/faviconcache/httpsclient.h"

#include <arpa/inet.h>
#include <bearssl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "pkg/base/mutex.h"
#include "pkg/faviconcache/truststore.h"
#include "pkg/rt/task.h"

namespace faviconcache {

namespace {

// Gives each step the same ending after its own prefix, as in "dial tcp: i/o timeout".
base::Error TimeoutError(std::string_view what) { return base::Errorf("{}: i/o timeout", what); }

struct AddrInfoDeleter {
  void operator()(addrinfo* a) const {
    if (a != nullptr) ::freeaddrinfo(a);
  }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// getaddrinfo cannot be interrupted, so it runs in a task of its own and the
// fetch stops waiting for it at the deadline; a late answer is freed there.
base::Result<AddrInfoPtr> Resolve(const std::string& host, int port, const Deadline& deadline) {
  // Shared by the waiting fetch and the resolver task through a shared_ptr, because either may
  // finish last. Under mu, exactly one side ends up owning res: the fetch if done was set in time,
  // the task if it finds abandoned set.
  struct State {
    base::Mutex mu;
    base::CondVar cv;
    bool done GUARDED_BY(mu) = false;
    bool abandoned GUARDED_BY(mu) = false;
    int rc GUARDED_BY(mu) = 0;
    addrinfo* res GUARDED_BY(mu) = nullptr;
  };
  auto st = std::make_shared<State>();
  // host and port are captured by value: the task can outlive this call and the caller's string.
  rt::Go("Favicon:resolve", [st, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    base::MutexLock lock(st->mu);
    if (st->abandoned) {
      if (res != nullptr) ::freeaddrinfo(res);
      return;
    }
    st->rc = rc;
    st->res = res;
    st->done = true;
    st->cv.NotifyAll();
  });
  base::MutexLock lock(st->mu);
  if (!st->cv.WaitUntil(st->mu, deadline.At(), [&]() REQUIRES(st->mu) { return st->done; })) {
    // Set under the same lock that the wait gives back, so the task either published its answer
    // before this or sees the flag and frees the list itself.
    st->abandoned = true;
    return TimeoutError("lookup " + host);
  }
  if (st->rc != 0) return base::Errorf("lookup {}: {}", host, ::gai_strerror(st->rc));
  return AddrInfoPtr(st->res);
}

// Tries the addresses in the order the resolver gave them and returns the first connected socket.
// When all fail, the error is that of the last one tried; the sockets of failed attempts are
// closed as fd goes out of scope.
base::Result<base::UniqueFd> Dial(const addrinfo* addrs, const Deadline& deadline) {
  std::optional<base::Error> last;
  for (const addrinfo* a = addrs; a != nullptr; a = a->ai_next) {
    base::UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (fd.get() < 0) {
      last = base::ErrnoError("dial tcp: socket", errno);
      continue;
    }
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      // A non-blocking connect normally reports EINPROGRESS; any other error is final for this
      // address, and the next one gets its turn.
      if (errno != EINPROGRESS) {
        last = base::ErrnoError("dial tcp", errno);
        continue;
      }
      pollfd p{fd.get(), POLLOUT, 0};
      int n = ::poll(&p, 1, deadline.MsLeft());
      // The deadline covers the whole fetch, so there is no time left for another address.
      if (n == 0) return TimeoutError("dial tcp");
      int err = 0;
      socklen_t len = sizeof(err);
      // Writability only says that the attempt has ended. SO_ERROR tells whether it succeeded (0)
      // or why it failed, for instance ECONNREFUSED.
      if (n < 0 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) {
        last = base::ErrnoError("dial tcp", err);
        continue;
      }
    }
    return fd;
  }
  // last is empty only when the list had no entries, since every failed attempt sets it.
  return last ? *last : base::Error("dial tcp: no addresses");
}

std::string X509ErrorText(int err) {
  switch (err) {
    case BR_ERR_X509_NOT_TRUSTED:
      return "certificate signed by unknown authority";
    case BR_ERR_X509_EXPIRED:
      return "certificate has expired or is not yet valid";
    case BR_ERR_X509_BAD_SERVER_NAME:
      return "certificate is not valid for this host name";
    case BR_ERR_X509_BAD_SIGNATURE:
      return "certificate signature failure";
    case BR_ERR_X509_DN_MISMATCH:
      return "certificate chain is broken (issuer and subject differ)";
    case BR_ERR_X509_NOT_CA:
      return "issuer certificate is not a CA";
    case BR_ERR_X509_FORBIDDEN_KEY_USAGE:
      return "certificate key usage forbids this use";
    case BR_ERR_X509_WEAK_PUBLIC_KEY:
      return "certificate key is too weak";
    case BR_ERR_X509_CRITICAL_EXTENSION:
      return "certificate has an unsupported critical extension";
    case BR_ERR_X509_UNSUPPORTED:
      return "certificate uses an unsupported algorithm";
    case BR_ERR_X509_EMPTY_CHAIN:
      return "server sent no certificate";
    case BR_ERR_X509_LIMIT_EXCEEDED:
      return "certificate chain too long";
    default:
      // The number is kept so that an error without a text of its own can still be looked up in
      // BearSSL's headers.
      return fmt::format("invalid certificate (X.509 error {})", err);
  }
}

std::string TlsErrorText(int err) {
  // Alerts are encoded as a base plus the alert number, and the base for sent alerts is the higher
  // one, so it must be tested first. A received alert 40 arrives as BR_ERR_RECV_FATAL_ALERT + 40
  // and reads "remote error: tls alert 40".
  if (err >= BR_ERR_SEND_FATAL_ALERT) return fmt::format("local error: tls alert {}", err - BR_ERR_SEND_FATAL_ALERT);
  if (err >= BR_ERR_RECV_FATAL_ALERT) return fmt::format("remote error: tls alert {}", err - BR_ERR_RECV_FATAL_ALERT);
  switch (err) {
    case BR_ERR_BAD_VERSION:
      return "server does not offer TLS 1.2";
    case BR_ERR_BAD_CIPHER_SUITE:
      return "no cipher suite in common";
    case BR_ERR_UNSUPPORTED_VERSION:
      return "unsupported protocol version";
    default:
      return fmt::format("tls error {}", err);
  }
}

// TLS 1.2 (BearSSL offers no later version) with forward-secret and AEAD
// suites first; no RC4, 3DES or NULL ciphers.
constexpr uint16_t kSuites[] = {
    BR_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,       BR_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,
    BR_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,       BR_TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,
    BR_TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256, BR_TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256,
    BR_TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256,       BR_TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256,
    BR_TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384,       BR_TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384,
    BR_TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA,          BR_TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA,
    BR_TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA,          BR_TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA,
    BR_TLS_RSA_WITH_AES_128_GCM_SHA256,               BR_TLS_RSA_WITH_AES_256_GCM_SHA384,
    BR_TLS_RSA_WITH_AES_128_CBC_SHA256,               BR_TLS_RSA_WITH_AES_256_CBC_SHA256,
    BR_TLS_RSA_WITH_AES_128_CBC_SHA,                  BR_TLS_RSA_WITH_AES_256_CBC_SHA,
};

}  // namespace

// A TLS client connection over a non-blocking socket; every wait is bounded
// by the fetch's deadline.
class HttpsStream::Conn {
 public:
  // Takes over the socket and leaves the engine ready for application data. It must succeed before
  // WriteAll or Read is called, as both use the state it creates.
  base::Result<> Handshake(base::UniqueFd fd, const std::string& host, const Deadline& deadline) {
    fd_ = std::move(fd);
    st_ = std::make_unique<State>();
    // Comes before the client is set up, because the engine keeps a pointer to the anchors and
    // their count as they are at that moment.
    st_->trust.Load();
    // Fills in BearSSL's defaults, including its own certificate validator, so the version, suite
    // and validator settings have to follow it.
    br_ssl_client_init_full(&st_->client, &st_->x509, st_->trust.anchors(), st_->trust.size());
    br_ssl_engine_set_versions(&st_->client.eng, BR_TLS12, BR_TLS12);
    br_ssl_engine_set_suites(&st_->client.eng, kSuites, std::size(kSuites));
    // ChainCheck stands in front of BearSSL's validator: it collects the server's chain, reorders
    // it and passes it on to inner.
    st_->check.inner = &st_->x509;
    br_ssl_engine_set_x509(&st_->client.eng, &st_->check.vtable);
    // The final 1 asks for separate input and output areas in the buffer, which is why io has the
    // BIDI size.
    br_ssl_engine_set_buffer(&st_->client.eng, st_->io, sizeof(st_->io), 1);

    in6_addr addr6{};
    in_addr addr4{};
    const char* serverName = host.c_str();  // sent as SNI and matched against the DNS names
    if (::inet_pton(AF_INET, host.c_str(), &addr4) == 1) {
      st_->check.ipBytes.assign(reinterpret_cast<const char*>(&addr4), sizeof(addr4));
      serverName = nullptr;
    } else if (::inet_pton(AF_INET6, host.c_str(), &addr6) == 1) {
      st_->check.ipBytes.assign(reinterpret_cast<const char*>(&addr6), sizeof(addr6));
      serverName = nullptr;
    }
    if (br_ssl_client_reset(&st_->client, serverName, 0) == 0) return EngineError("tls");
    // The handshake is over once application data can be sent.
    if (auto r = Run(BR_SSL_SENDAPP, deadline, "tls handshake"); !r) return r.error();
    // Run also returns Ok when the connection was closed in an orderly way, so the flag has to be
    // tested again.
    if (!Has(BR_SSL_SENDAPP)) return base::Error("tls handshake: connection closed");
    return {};
  }

  // Feeds data to the engine piece by piece, as much as it has room for each time, and returns
  // once the resulting records have been handed to the socket.
  base::Result<> WriteAll(std::string_view data, const Deadline& deadline) {
    br_ssl_engine_context* eng = &st_->client.eng;
    while (!data.empty()) {
      if (auto r = Run(BR_SSL_SENDAPP, deadline, "write"); !r) return r.error();
      if (!Has(BR_SSL_SENDAPP)) return base::Error("write: connection closed");
      size_t room = 0;
      unsigned char* buf = br_ssl_engine_sendapp_buf(eng, &room);
      const size_t n = std::min(room, data.size());
      std::copy(data.begin(), data.begin() + static_cast<ptrdiff_t>(n), buf);
      br_ssl_engine_sendapp_ack(eng, n);
      data.remove_prefix(n);
    }
    // The engine holds back a partly filled record in the hope of more data. Without the flush a
    // short request would stay in its buffer and the server would never answer.
    br_ssl_engine_flush(eng, 0);
    // Until every record has gone out.
    return Run(0, deadline, "write");
  }

  // Some bytes into buf; 0 at the end of the stream. A peer that closes the
  // connection without a closing alert ends the stream too, for a body that
  // ends with the connection.
  base::Result<size_t> Read(char* buf, size_t cap, const Deadline& deadline) {
    br_ssl_engine_context* eng = &st_->client.eng;
    if (auto r = Run(BR_SSL_RECVAPP, deadline, "read"); !r) return r.error();
    if (!Has(BR_SSL_RECVAPP)) return size_t{0};
    size_t len = 0;
    unsigned char* data = br_ssl_engine_recvapp_buf(eng, &len);
    const size_t n = std::min(len, cap);
    std::copy(data, data + n, buf);
    // Only the copied bytes are acknowledged. If a record holds 10000 bytes and cap is 4096, the
    // other 5904 stay in the engine for the next calls.
    br_ssl_engine_recvapp_ack(eng, n);
    return n;
  }

 private:
  // Lives on the heap at a fixed address, because the engine keeps pointers to x509, check, io and
  // the anchors that trust owns.
  struct State {
    br_ssl_client_context client;
    br_x509_minimal_context x509;
    ChainCheck check;
    TrustStore trust;
    unsigned char io[BR_SSL_BUFSIZE_BIDI];
  };

  bool Has(unsigned flag) const { return (br_ssl_engine_current_state(&st_->client.eng) & flag) != 0; }

  base::Error EngineError(std::string_view what) const {
    const int err = br_ssl_engine_last_error(&st_->client.eng);
    // Validator errors share one number range with TLS errors and start at BR_ERR_X509_OK. They
    // get the certificate wording whatever step was running, so what is dropped for them.
    if (err >= BR_ERR_X509_OK && err < BR_ERR_X509_OK + 32) {
      return base::Errorf("tls: failed to verify certificate: {}", X509ErrorText(err));
    }
    return base::Errorf("{}: {}", what, TlsErrorText(err));
  }

  // Moves records between the engine and the socket until the engine offers
  // `want` (0: until nothing is left to send), or the connection is closed
  // (Ok, with the caller seeing `want` absent).
  base::Result<> Run(unsigned want, const Deadline& deadline, std::string_view what) {
    br_ssl_engine_context* eng = &st_->client.eng;
    for (;;) {
      const unsigned state = br_ssl_engine_current_state(eng);
      if (state & BR_SSL_CLOSED) {
        if (br_ssl_engine_last_error(eng) != BR_ERR_OK) return EngineError(what);
        return {};
      }
      // Pending records go out before want is looked at. Otherwise the peer could be left waiting
      // for a message that the engine already holds, and Run(0) could return with part of the
      // request unsent.
      if (state & BR_SSL_SENDREC) {
        size_t len = 0;
        unsigned char* buf = br_ssl_engine_sendrec_buf(eng, &len);
        // With MSG_NOSIGNAL a connection closed by the peer gives EPIPE here instead of a SIGPIPE
        // that would end the process.
        ssize_t n = ::send(fd_.get(), buf, len, MSG_NOSIGNAL);
        if (n > 0) {
          // A send may take only part of the buffer; the engine offers the remainder on the next
          // turn.
          br_ssl_engine_sendrec_ack(eng, static_cast<size_t>(n));
          continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          return base::ErrnoError(std::string(what), errno);
        }
        if (auto w = WaitFor(POLLOUT, deadline, what); !w) return w;
        continue;
      }
      // Returning here for want 0 keeps WriteAll from waiting for the server's response.
      if (want == 0 || (state & want) != 0) return {};
      // Nothing to send, nothing wanted on offer and no room to receive: another turn would change
      // nothing, so the loop would spin forever.
      if (!(state & BR_SSL_RECVREC)) return base::Errorf("{}: tls engine stalled", what);
      size_t len = 0;
      unsigned char* buf = br_ssl_engine_recvrec_buf(eng, &len);
      ssize_t n = ::recv(fd_.get(), buf, len, 0);
      if (n > 0) {
        br_ssl_engine_recvrec_ack(eng, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) {
        if (want == BR_SSL_RECVAPP) return {};
        return base::Errorf("{}: unexpected EOF", what);
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return base::ErrnoError(std::string(what), errno);
      }
      if (auto w = WaitFor(POLLIN, deadline, what); !w) return w;
    }
  }

  base::Result<> WaitFor(short events, const Deadline& deadline, std::string_view what) {
    // Tested before poll, because a poll with no time left still reports a socket that is ready,
    // and the fetch would run on past its deadline.
    if (deadline.Passed()) return TimeoutError(what);
    pollfd p{fd_.get(), events, 0};
    int n = ::poll(&p, 1, deadline.MsLeft());
    if (n == 0) return TimeoutError(what);
    // An interrupted poll counts as Ok: the caller's loop tries the socket again and comes back
    // here with the time that remains.
    if (n < 0 && errno != EINTR) return base::ErrnoError("poll", errno);
    return {};
  }

  base::UniqueFd fd_;
  std::unique_ptr<State> st_;
};

HttpsStream::HttpsStream(std::unique_ptr<Conn> conn, const Deadline& deadline)
    : conn_(std::move(conn)), deadline_(deadline) {}

// Defined here because deleting conn_ needs the full Conn type, which the header only declares.
HttpsStream::~HttpsStream() = default;

base::Result<size_t> HttpsStream::Read(char* buf, size_t n) {
  auto got = conn_->Read(buf, n, deadline_);
  // Conn marks the end of the stream with a count of 0, while users of base::Reader get it as the
  // EOF error.
  if (got && *got == 0) return base::ErrEOF();
  return got;
}

base::Result<std::unique_ptr<HttpsStream>> HttpsGet(const std::string& host, int port, std::string_view path,
                                                    const Deadline& deadline) {
  auto addrs = Resolve(host, port, deadline);
  if (!addrs) return addrs.error();
  auto fd = Dial(addrs->get(), deadline);
  if (!fd) return fd.error();
  auto conn = std::make_unique<HttpsStream::Conn>();
  if (auto h = conn->Handshake(std::move(*fd), host, deadline); !h) return h.error();

  // A colon can only come from an IPv6 address, whose own colons would otherwise run into the
  // port: "::1" with port 8443 becomes "[::1]:8443". The lookup and the handshake use the bare
  // form.
  std::string hostHeader = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != 443) hostHeader += fmt::format(":{}", port);
  std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", path, hostHeader);
  if (auto w = conn->WriteAll(req, deadline); !w) return w.error();
  return std::make_unique<HttpsStream>(std::move(conn), deadline);
}

}  // namespace faviconcache
