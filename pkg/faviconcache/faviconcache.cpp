#include "pkg/faviconcache/faviconcache.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pkg/base/base64.h"
#include "pkg/base/io.h"
#include "pkg/base/log.h"
#include "pkg/base/quote.h"
#include "pkg/rt/task.h"
#include "pkg/util/fileutil/sniff.h"

namespace faviconcache {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool ParseSize(std::string_view s, uint64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  out = 0;
  for (char c : s) {
    if (!IsDigit(c)) return false;
    out = out * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

// The one code-hosting site whose /favicon.ico is not its icon.
struct Target {
  std::string host;
  int port = 443;
  std::string path;
  std::string url;
};

Target TargetFor(std::string_view host, int port) {
  if (host == "github.com" && port == 443) {
    return {"github.githubassets.com", 443, "/favicons/favicon.png",
            "https://github.githubassets.com/favicons/favicon.png"};
  }
  return {std::string(host), port, "/favicon.ico", FaviconURL(host, port)};
}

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
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
    int rc = 0;
    addrinfo* res = nullptr;
  };
  auto st = std::make_shared<State>();
  rt::Go("Favicon:resolve", [st, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    std::lock_guard<std::mutex> lock(st->mu);
    if (st->abandoned) {
      if (res != nullptr) ::freeaddrinfo(res);
      return;
    }
    st->rc = rc;
    st->res = res;
    st->done = true;
    st->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(st->mu);
  if (!st->cv.wait_until(lock, deadline.At(), [&] { return st->done; })) {
    st->abandoned = true;
    return TimeoutError("lookup " + host);
  }
  if (st->rc != 0) return base::Errorf("lookup {}: {}", host, ::gai_strerror(st->rc));
  return AddrInfoPtr(st->res);
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

base::Result<Fd> Dial(const addrinfo* addrs, const Deadline& deadline) {
  std::optional<base::Error> last;
  for (const addrinfo* a = addrs; a != nullptr; a = a->ai_next) {
    Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (fd.get() < 0) {
      last = base::ErrnoError("dial tcp: socket", errno);
      continue;
    }
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = base::ErrnoError("dial tcp", errno);
        continue;
      }
      pollfd p{fd.get(), POLLOUT, 0};
      int n = ::poll(&p, 1, deadline.MsLeft());
      if (n == 0) return TimeoutError("dial tcp");
      int err = 0;
      socklen_t len = sizeof(err);
      if (n < 0 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) {
        last = base::ErrnoError("dial tcp", err);
        continue;
      }
    }
    return fd;
  }
  return last ? *last : base::Error("dial tcp: no addresses");
}

const char* const kCaBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Alpine
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL 6
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/pki/tls/cacert.pem",                            // OpenELEC
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7
    "/etc/ssl/cert.pem",                                  // Alpine, macOS-like layouts
};
const char* const kCaDirs[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

// A static program knows only its build machine's certificate paths, so the
// trust store is looked up where this machine keeps it.
void LoadTrustStore(SSL_CTX* ctx) {
  const char* file = ::getenv("SSL_CERT_FILE");
  const char* dirs = ::getenv("SSL_CERT_DIR");
  bool fromEnv = false;
  if (file != nullptr && *file != '\0') {
    fromEnv = true;
    (void)SSL_CTX_load_verify_locations(ctx, file, nullptr);
  }
  if (dirs != nullptr && *dirs != '\0') {
    fromEnv = true;
    std::string_view rest(dirs);
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      std::string dir(rest.substr(0, colon));
      if (!dir.empty()) (void)SSL_CTX_load_verify_locations(ctx, nullptr, dir.c_str());
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (!fromEnv) {
    for (const char* path : kCaBundles) {
      if (::access(path, R_OK) == 0 && SSL_CTX_load_verify_locations(ctx, path, nullptr) == 1) break;
    }
    for (const char* dir : kCaDirs) {
      if (::access(dir, R_OK) == 0) (void)SSL_CTX_load_verify_locations(ctx, nullptr, dir);
    }
  }
  ERR_clear_error();
}

std::string SslErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "tls error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof(buf));
  return buf;
}

class TlsConn {
 public:
  ~TlsConn() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }

  base::Result<> Handshake(Fd fd, const std::string& host, const Deadline& deadline) {
    fd_ = std::move(fd);
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr) return base::Errorf("tls: {}", SslErrorText());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    // A body that ends with the connection (no length) must still be readable.
    SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    LoadTrustStore(ctx_);
    ssl_ = SSL_new(ctx_);
    if (ssl_ == nullptr) return base::Errorf("tls: {}", SslErrorText());
    SSL_set_fd(ssl_, fd_.get());
    in6_addr addr6{};
    in_addr addr4{};
    bool isIp = ::inet_pton(AF_INET, host.c_str(), &addr4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &addr6) == 1;
    if (isIp) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_, host.c_str());
      SSL_set1_host(ssl_, host.c_str());
    }
    for (;;) {
      int r = SSL_connect(ssl_);
      if (r == 1) return {};
      auto w = Wait(r, deadline, "tls handshake");
      if (!w) {
        long v = SSL_get_verify_result(ssl_);
        if (v != X509_V_OK) {
          return base::Errorf("tls: failed to verify certificate: {}", X509_verify_cert_error_string(v));
        }
        return w.error();
      }
    }
  }

  base::Result<> WriteAll(std::string_view data, const Deadline& deadline) {
    while (!data.empty()) {
      int r = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
      if (r > 0) {
        data.remove_prefix(static_cast<size_t>(r));
        continue;
      }
      if (auto w = Wait(r, deadline, "write"); !w) return w.error();
    }
    return {};
  }

  // Some bytes into buf; 0 at the end of the stream.
  base::Result<size_t> Read(char* buf, size_t cap, const Deadline& deadline) {
    for (;;) {
      int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(cap, 1 << 20)));
      if (r > 0) return static_cast<size_t>(r);
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_ZERO_RETURN) return size_t{0};
      if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && (r == 0 || errno == 0)) return size_t{0};
      if (auto w = Wait(r, deadline, "read"); !w) return w.error();
    }
  }

 private:
  // After an SSL call that did not complete: waits for the socket the call
  // needs, or fails.
  base::Result<> Wait(int r, const Deadline& deadline, std::string_view what) {
    int e = SSL_get_error(ssl_, r);
    short events = 0;
    if (e == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (e == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else if (e == SSL_ERROR_SYSCALL) {
      int err = errno;
      std::string text = SslErrorText();
      if (err != 0) return base::ErrnoError(std::string(what), err);
      return base::Errorf("{}: {}", what, text == "tls error" ? "unexpected EOF" : text);
    } else {
      return base::Errorf("{}: {}", what, SslErrorText());
    }
    if (deadline.Passed()) return TimeoutError(what);
    pollfd p{fd_.get(), events, 0};
    int n = ::poll(&p, 1, deadline.MsLeft());
    if (n == 0) return TimeoutError(what);
    if (n < 0 && errno != EINTR) return base::ErrnoError("poll", errno);
    return {};
  }

  Fd fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

struct ResponseHead {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-cased names, first value
};

constexpr size_t kMaxHeadLen = 64 * 1024;

base::Result<ResponseHead> ParseHead(std::string_view head) {
  ResponseHead out;
  size_t eol = head.find('\n');
  std::string_view status = Trim(head.substr(0, eol));
  if (status.substr(0, 5) != "HTTP/") return base::Errorf("malformed HTTP response {}", base::Q(status));
  size_t sp = status.find(' ');
  if (sp == std::string_view::npos) return base::Errorf("malformed HTTP response {}", base::Q(status));
  std::string_view code = status.substr(sp + 1, 3);
  if (code.size() != 3 || !IsDigit(code[0]) || !IsDigit(code[1]) || !IsDigit(code[2])) {
    return base::Errorf("malformed HTTP status code {}", base::Q(code));
  }
  out.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 1);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = Trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return base::Errorf("malformed MIME header line: {}", line);
    out.headers.emplace(Lower(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
  }
  return out;
}

// Reads a response over conn: the head, then the body up to `limit` + 1
// bytes. bodyTooLarge is set (with the body's size: announced, else read)
// when it exceeds the limit.
struct Response {
  ResponseHead head;
  std::string body;
  std::optional<uint64_t> tooLarge;
};

class BodyReader {
 public:
  BodyReader(TlsConn& conn, const Deadline& deadline, std::string pending)
      : conn_(conn), deadline_(deadline), buf_(std::move(pending)) {}

  // At least one more byte in buf_ (false at the end of the stream).
  base::Result<bool> Fill() {
    char tmp[16384];
    auto n = conn_.Read(tmp, sizeof(tmp), deadline_);
    if (!n) return n.error();
    if (*n == 0) return false;
    buf_.append(tmp, *n);
    return true;
  }
  base::Result<std::string> Line() {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (buf_.size() > 4096) return base::Error("chunk header too long");
      auto more = Fill();
      if (!more) return more.error();
      if (!*more) return base::Error("unexpected EOF");
    }
  }
  // Moves up to n bytes to out; fewer only at the end of the stream.
  base::Result<> Take(size_t n, std::string& out, bool eofIsError) {
    while (buf_.size() < n) {
      auto more = Fill();
      if (!more) return more.error();
      if (!*more) {
        if (eofIsError) return base::Error("unexpected EOF");
        break;
      }
    }
    size_t k = std::min(n, buf_.size());
    out.append(buf_, 0, k);
    buf_.erase(0, k);
    return {};
  }

 private:
  TlsConn& conn_;
  const Deadline& deadline_;
  std::string buf_;
};

// The body, at most limit + 1 bytes of it.
base::Result<> ReadBody(BodyReader& r, const ResponseHead& head, size_t limit, Response& out) {
  auto te = head.headers.find("transfer-encoding");
  if (te != head.headers.end() && Lower(te->second).find("chunked") != std::string::npos) {
    for (;;) {
      auto line = r.Line();
      if (!line) return line.error();
      std::string_view sizeText = Trim(std::string_view(*line).substr(0, line->find(';')));
      uint64_t size = 0;
      if (sizeText.empty() || sizeText.size() > 15) return base::Error("invalid chunk length");
      for (char c : sizeText) {
        int v = IsDigit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (v < 0) return base::Error("invalid chunk length");
        size = size * 16 + static_cast<uint64_t>(v);
      }
      if (size == 0) return {};
      size_t room = limit + 1 - out.body.size();
      if (auto t = r.Take(static_cast<size_t>(std::min<uint64_t>(size, room)), out.body, true); !t) return t;
      if (out.body.size() > limit) {
        out.tooLarge = out.body.size();
        return {};
      }
      auto crlf = r.Line();
      if (!crlf) return crlf.error();
    }
  }
  auto cl = head.headers.find("content-length");
  if (cl != head.headers.end()) {
    uint64_t n = 0;
    if (!ParseSize(cl->second, n)) return base::Errorf("bad Content-Length {}", base::Q(cl->second));
    if (n > limit) {
      out.tooLarge = n;
      return {};
    }
    return r.Take(static_cast<size_t>(n), out.body, true);
  }
  if (auto t = r.Take(limit + 1, out.body, false); !t) return t;
  if (out.body.size() > limit) out.tooLarge = out.body.size();
  return {};
}

}  // namespace

base::Result<std::string> URLHostname(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return base::Error("invalid control character in URL");
  }
  std::string_view rest = url.substr(0, url.find('#'));
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (i > 0 && (IsDigit(c) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return base::Error("missing protocol scheme");
      rest.remove_prefix(i + 1);
    }
    break;
  }
  rest = rest.substr(0, rest.find('?'));
  if (rest.substr(0, 2) != "//") return std::string();
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return base::Error("missing ']' in host");
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port.empty() && port.front() != ':') return base::Errorf("invalid port {} after host", base::Q(port));
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (!port.empty()) {
    for (char c : port.substr(1)) {
      if (!IsDigit(c)) return base::Errorf("invalid port {} after host", base::Q(port));
    }
  }
  return std::string(host);
}

std::string FaviconURL(std::string_view host, int port) {
  std::string h = host.find(':') != std::string_view::npos ? fmt::format("[{}]", host) : std::string(host);
  if (port != 443) h += fmt::format(":{}", port);
  return fmt::format("https://{}/favicon.ico", h);
}

base::Result<std::string> fetchFavicon(std::string_view hostIn, int port, rt::Duration timeout) {
  Target t = TargetFor(hostIn, port);
  if (t.host.empty()) return base::Errorf("error creating request for {}: no host", t.url);
  Deadline deadline(timeout);
  auto fetchErr = [&](const base::Error& e) { return base::Wrapf(e, "error fetching favicon from {}", t.url); };

  auto addrs = Resolve(t.host, t.port, deadline);
  if (!addrs) return fetchErr(addrs.error());
  auto fd = Dial(addrs->get(), deadline);
  if (!fd) return fetchErr(fd.error());
  TlsConn conn;
  if (auto h = conn.Handshake(std::move(*fd), t.host, deadline); !h) return fetchErr(h.error());

  std::string hostHeader = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  if (t.port != 443) hostHeader += fmt::format(":{}", t.port);
  std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", t.path, hostHeader);
  if (auto w = conn.WriteAll(req, deadline); !w) return fetchErr(w.error());

  // The head: everything up to the first empty line.
  std::string buf;
  size_t headEnd = std::string::npos, sepLen = 0;
  for (;;) {
    if (size_t p = buf.find("\r\n\r\n"); p != std::string::npos) {
      headEnd = p;
      sepLen = 4;
    } else if (size_t q = buf.find("\n\n"); q != std::string::npos) {
      headEnd = q;
      sepLen = 2;
    }
    if (headEnd != std::string::npos) break;
    if (buf.size() > kMaxHeadLen) return fetchErr(base::Error("response head too large"));
    char tmp[16384];
    auto n = conn.Read(tmp, sizeof(tmp), deadline);
    if (!n) return fetchErr(n.error());
    if (*n == 0) return fetchErr(base::Error("unexpected EOF"));
    buf.append(tmp, *n);
  }
  Response resp;
  auto head = ParseHead(std::string_view(buf).substr(0, headEnd));
  if (!head) return fetchErr(head.error());
  resp.head = std::move(*head);
  if (resp.head.status != 200) return base::Errorf("non-OK HTTP status: {} fetching {}", resp.head.status, t.url);

  BodyReader reader(conn, deadline, buf.substr(headEnd + sepLen));
  if (auto b = ReadBody(reader, resp.head, kMaxBodyLen, resp); !b) {
    return base::Wrapf(b.error(), "error reading favicon data from {}", t.url);
  }
  if (resp.tooLarge) return base::Errorf("favicon too large: {} bytes", base::Base64EncodedLen(*resp.tooLarge));

  std::string mime;
  if (auto ct = resp.head.headers.find("content-type"); ct != resp.head.headers.end()) mime = ct->second;
  if (mime.empty()) mime = std::string(fileutil::SniffMimeType(std::string_view(resp.body).substr(0, fileutil::kSniffLen)));
  if (mime.rfind("image/", 0) != 0) return base::Errorf("unexpected MIME type: {}", mime);
  return fmt::format("data:{};base64,{}", mime, base::Base64Encode(resp.body));
}

// ---------------------------------------------------------------------------

// Lock order: cacheMu and flightMu are leaves, never held together.
struct FaviconCache::Shared {
  rt::Clock* clock = nullptr;
  Fetcher fetch;
  std::mutex cacheMu;
  std::map<std::string, FaviconCacheItem, std::less<>> cache;
  std::mutex flightMu;
  std::condition_variable flightDone;
  std::set<std::string, std::less<>> inFlight;
  rt::ChanPtr<bool> slots = rt::MakeChan<bool>(kMaxConcurrentFetches);
};

FaviconCache::FaviconCache(Options opts) : s_(std::make_shared<Shared>()) {
  s_->clock = opts.clock != nullptr ? opts.clock : &rt::SystemClock();
  s_->fetch = opts.fetch ? std::move(opts.fetch) : Fetcher([](const std::string& host) { return fetchFavicon(host); });
}

FaviconCache::~FaviconCache() {
  std::unique_lock<std::mutex> lock(s_->flightMu);
  s_->flightDone.wait(lock, [&] { return s_->inFlight.empty(); });
}

std::optional<FaviconCacheItem> FaviconCache::GetFromCache(std::string_view host) {
  std::lock_guard<std::mutex> lock(s_->cacheMu);
  auto it = s_->cache.find(host);
  if (it == s_->cache.end()) return std::nullopt;
  return it->second;
}

void FaviconCache::SetInCache(std::string_view host, FaviconCacheItem item) {
  std::lock_guard<std::mutex> lock(s_->cacheMu);
  s_->cache.insert_or_assign(std::string(host), std::move(item));
}

void FaviconCache::triggerAsyncFetch(const std::string& host) {
  {
    std::lock_guard<std::mutex> lock(s_->flightMu);
    if (!s_->inFlight.insert(host).second) return;
  }
  rt::Go("Favicon:triggerAsyncFetch", [s = s_, host] {
    (void)s->slots->Send(true);
    // Also on a panic: the slot and the in-flight mark go; nothing is stored.
    struct Release {
      Shared& s;
      const std::string& host;
      ~Release() {
        (void)s.slots->TryRecv();
        std::lock_guard<std::mutex> lock(s.flightMu);
        s.inFlight.erase(host);
        s.flightDone.notify_all();
      }
    } release{*s, host};
    auto data = s->fetch(host);
    if (!data) base::Logf("triggerAsyncFetch: error fetching favicon for {}: {}\n", host, data.error().message());
    FaviconCacheItem item{data ? *data : std::string(), s->clock->WallNow()};
    std::lock_guard<std::mutex> lock(s->cacheMu);
    s->cache.insert_or_assign(host, std::move(item));
  });
}

std::string FaviconCache::GetFavicon(std::string_view url) {
  auto host = URLHostname(url);
  if (!host) {
    base::Logf("GetFavicon: invalid URL {}: {}\n", base::Q(url), host.error().message());
    return "";
  }
  if (host->empty()) {
    base::Logf("GetFavicon: no hostname found in URL {}\n", base::Q(url));
    return "";
  }
  auto item = GetFromCache(*host);
  if (item && s_->clock->WallNow() - item->LastFetched < kFreshness) return item->Data;
  triggerAsyncFetch(*host);
  return item ? item->Data : std::string();
}

size_t FaviconCache::InFlight() {
  std::lock_guard<std::mutex> lock(s_->flightMu);
  return s_->inFlight.size();
}

bool FaviconCache::WaitIdle(rt::Duration realTimeout) {
  std::unique_lock<std::mutex> lock(s_->flightMu);
  return s_->flightDone.wait_for(lock, realTimeout, [&] { return s_->inFlight.empty(); });
}

FaviconCache& Default() {
  // Never destroyed: fetch tasks may outlive any owner.
  static FaviconCache* cache = new FaviconCache(FaviconCache::Options{});
  return *cache;
}

std::string GetFavicon(std::string_view url) { return Default().GetFavicon(url); }

}  // namespace faviconcache
