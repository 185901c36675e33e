#include "pkg/faviconcache/faviconcache.h"

#include <arpa/inet.h>
#include <bearssl.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pkg/base/base64.h"
#include "pkg/base/io.h"
#include "pkg/base/log.h"
#include "pkg/base/mutex.h"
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
    base::Mutex mu;
    base::CondVar cv;
    bool done GUARDED_BY(mu) = false;
    bool abandoned GUARDED_BY(mu) = false;
    int rc GUARDED_BY(mu) = 0;
    addrinfo* res GUARDED_BY(mu) = nullptr;
  };
  auto st = std::make_shared<State>();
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

// --- Certificates ----------------------------------------------------------

// One DER element: its tag, its contents and the whole encoding. Only what
// certificates use: one-byte tags, definite lengths below 16 MiB.
struct Der {
  unsigned char tag = 0;
  std::string_view body;
  std::string_view whole;
};

std::optional<Der> ReadDer(std::string_view& in) {
  if (in.size() < 2 || (in[0] & 0x1f) == 0x1f) return std::nullopt;
  size_t len = static_cast<unsigned char>(in[1]);
  size_t head = 2;
  if (len & 0x80) {
    const size_t n = len & 0x7f;
    if (n == 0 || n > 3 || in.size() < 2 + n) return std::nullopt;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = len << 8 | static_cast<unsigned char>(in[2 + i]);
    head += n;
  }
  if (in.size() - head < len) return std::nullopt;
  Der d{static_cast<unsigned char>(in[0]), in.substr(head, len), in.substr(0, head + len)};
  in.remove_prefix(head + len);
  return d;
}

// The contents of the next element when it has the given tag.
std::optional<std::string_view> ReadBody(std::string_view& in, unsigned char tag) {
  auto d = ReadDer(in);
  if (!d || d->tag != tag) return std::nullopt;
  return d->body;
}

// The parts of a certificate that chain ordering and address checks need.
struct CertNames {
  std::string_view issuer, subject;         // DER names, compared byte for byte
  std::vector<std::string_view> addresses;  // iPAddress entries of subjectAltName (4 or 16 bytes)
};

// The iPAddress entries of a subjectAltName extension's value.
bool ReadAddresses(std::string_view value, std::vector<std::string_view>& out) {
  auto names = ReadBody(value, 0x30);
  if (!names) return false;
  while (!names->empty()) {
    auto name = ReadDer(*names);
    if (!name) return false;
    if (name->tag == 0x87) out.push_back(name->body);
  }
  return true;
}

std::optional<CertNames> ReadCertNames(std::string_view der) {
  constexpr unsigned char kSeq = 0x30;
  constexpr std::string_view kSubjectAltName("\x06\x03\x55\x1d\x11", 5);
  auto cert = ReadBody(der, kSeq);
  if (!cert) return std::nullopt;
  auto tbs = ReadBody(*cert, kSeq);
  if (!tbs) return std::nullopt;
  std::string_view t = *tbs;
  auto field = ReadDer(t);
  if (field && field->tag == 0xa0) field = ReadDer(t);  // version, then the serial number
  auto sigAlg = ReadDer(t), issuer = ReadDer(t), validity = ReadDer(t), subject = ReadDer(t), key = ReadDer(t);
  if (!field || !sigAlg || !issuer || !validity || !subject || !key || issuer->tag != kSeq || subject->tag != kSeq) {
    return std::nullopt;
  }
  CertNames out{issuer->whole, subject->whole, {}};
  while (!t.empty()) {
    auto part = ReadDer(t);
    if (!part) return std::nullopt;
    if (part->tag != 0xa3) continue;  // unique identifiers
    std::string_view p = part->body;
    auto exts = ReadBody(p, kSeq);
    if (!exts) return std::nullopt;
    while (!exts->empty()) {
      auto ext = ReadBody(*exts, kSeq);
      if (!ext) return std::nullopt;
      auto oid = ReadDer(*ext);
      if (!oid || oid->whole != kSubjectAltName) continue;
      auto value = ReadDer(*ext);
      if (value && value->tag == 0x01) value = ReadDer(*ext);  // critical
      if (!value || value->tag != 0x04 || !ReadAddresses(value->body, out.addresses)) return std::nullopt;
    }
  }
  return out;
}

// A BearSSL output callback that appends to the std::string at dst.
void AppendTo(void* dst, const void* buf, size_t len) {
  static_cast<std::string*>(dst)->append(static_cast<const char*>(buf), len);
}

// The CA certificates of a file or directory, each as DER. A file holds PEM
// "CERTIFICATE" (or "TRUSTED CERTIFICATE") blocks; a directory holds them in
// files named by subject hash ("1a2b3c4d.0"), the way c_rehash lays them out.
void AppendPemCerts(const std::string& path, std::vector<std::string>& out) {
  constexpr size_t kMaxCaFileBytes = 16 << 20;
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return;
  base::FdReader reader(fd.get());
  auto read = base::ReadAll(reader, kMaxCaFileBytes);
  if (!read) return;
  std::string text = std::move(*read) + "\n";  // the decoder needs the last line ended
  br_pem_decoder_context pc;
  br_pem_decoder_init(&pc);
  std::string der;
  bool wanted = false;
  br_pem_decoder_setdest(&pc, AppendTo, &der);
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t n = br_pem_decoder_push(&pc, rest.data(), rest.size());
    rest.remove_prefix(n);
    switch (br_pem_decoder_event(&pc)) {
      case BR_PEM_BEGIN_OBJ: {
        const std::string_view name = br_pem_decoder_name(&pc);
        wanted = name == "CERTIFICATE" || name == "TRUSTED CERTIFICATE" || name == "X509 CERTIFICATE";
        der.clear();
        break;
      }
      case BR_PEM_END_OBJ: {
        // A trusted certificate carries its trust settings after the certificate.
        std::string_view d(der);
        if (auto cert = ReadDer(d); wanted && cert) out.emplace_back(cert->whole);
        wanted = false;
        break;
      }
      case BR_PEM_ERROR:
        return;
      default:
        break;
    }
  }
}

bool IsHashName(std::string_view name) {
  if (name.size() < 10 || name[8] != '.') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool ok = i < 8 ? (IsDigit(c) || (c >= 'a' && c <= 'f')) : i == 8 || IsDigit(c);
    if (!ok) return false;
  }
  return true;
}

void AppendDirCerts(const std::string& dir, std::vector<std::string>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    if (IsHashName(e->d_name)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) AppendPemCerts(dir + "/" + name, out);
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

// The trust anchors, owning the bytes the anchor records point into.
class TrustStore {
 public:
  // A static program knows only its build machine's certificate paths, so the
  // trust store is looked up where this machine keeps it.
  void Load() {
    std::vector<std::string> ders;
    const char* file = ::getenv("SSL_CERT_FILE");
    const char* dirs = ::getenv("SSL_CERT_DIR");
    bool fromEnv = false;
    if (file != nullptr && *file != '\0') {
      fromEnv = true;
      AppendPemCerts(file, ders);
    }
    if (dirs != nullptr && *dirs != '\0') {
      fromEnv = true;
      std::string_view rest(dirs);
      while (!rest.empty()) {
        size_t colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        if (!dir.empty()) AppendDirCerts(dir, ders);
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
      }
    }
    if (!fromEnv) {
      for (const char* path : kCaBundles) {
        const size_t before = ders.size();
        if (::access(path, R_OK) == 0) AppendPemCerts(path, ders);
        if (ders.size() > before) break;
      }
      for (const char* dir : kCaDirs) AppendDirCerts(dir, ders);
    }
    std::sort(ders.begin(), ders.end());
    ders.erase(std::unique(ders.begin(), ders.end()), ders.end());
    for (const std::string& der : ders) Add(der);
  }

  const br_x509_trust_anchor* anchors() const { return anchors_.data(); }
  size_t size() const { return anchors_.size(); }

 private:
  // Every certificate of the store may issue: the store says whom to trust.
  void Add(const std::string& der) {
    auto dn = std::make_unique<std::string>();
    br_x509_decoder_context dc;
    br_x509_decoder_init(&dc, AppendTo, dn.get());
    br_x509_decoder_push(&dc, der.data(), der.size());
    const br_x509_pkey* pk = br_x509_decoder_get_pkey(&dc);
    if (pk == nullptr) return;
    br_x509_trust_anchor ta{};
    ta.flags = BR_X509_TA_CA;
    ta.pkey.key_type = pk->key_type;
    if (pk->key_type == BR_KEYTYPE_RSA) {
      ta.pkey.key.rsa.n = Keep(pk->key.rsa.n, pk->key.rsa.nlen);
      ta.pkey.key.rsa.nlen = pk->key.rsa.nlen;
      ta.pkey.key.rsa.e = Keep(pk->key.rsa.e, pk->key.rsa.elen);
      ta.pkey.key.rsa.elen = pk->key.rsa.elen;
    } else if (pk->key_type == BR_KEYTYPE_EC) {
      ta.pkey.key.ec.curve = pk->key.ec.curve;
      ta.pkey.key.ec.q = Keep(pk->key.ec.q, pk->key.ec.qlen);
      ta.pkey.key.ec.qlen = pk->key.ec.qlen;
    } else {
      return;
    }
    ta.dn.data = Keep(reinterpret_cast<const unsigned char*>(dn->data()), dn->size());
    ta.dn.len = dn->size();
    anchors_.push_back(ta);
  }
  unsigned char* Keep(const unsigned char* p, size_t n) {
    bytes_.push_back(std::make_unique<unsigned char[]>(n == 0 ? 1 : n));
    std::copy(p, p + n, bytes_.back().get());
    return bytes_.back().get();
  }

  std::vector<std::unique_ptr<unsigned char[]>> bytes_;
  std::vector<br_x509_trust_anchor> anchors_;
};

// Chain validation in front of BearSSL's: it collects the server's chain,
// puts it in issuing order (servers may send intermediates in any order, or
// extra ones), lets BearSSL's minimal engine verify signatures, validity,
// constraints, key usage and the host name, and checks an IP address host
// against the certificate's iPAddress names, which that engine does not read.
struct ChainCheck {
  static constexpr size_t kMaxCerts = 10;
  static constexpr size_t kMaxChainBytes = 256 * 1024;

  const br_x509_class* vtable;  // first: BearSSL passes &vtable as the context
  br_x509_minimal_context* inner = nullptr;
  std::string ipBytes;  // the host as an address (4 or 16 bytes), or empty
  std::vector<std::string> certs;
  size_t chainBytes = 0;
  bool tooLarge = false;

  static ChainCheck& Of(const br_x509_class** ctx) { return *reinterpret_cast<ChainCheck*>(ctx); }

  static void StartChain(const br_x509_class** ctx, const char* serverName) {
    ChainCheck& c = Of(ctx);
    c.certs.clear();
    c.chainBytes = 0;
    c.tooLarge = false;
    c.inner->vtable->start_chain(&c.inner->vtable, serverName);
  }
  static void StartCert(const br_x509_class** ctx, uint32_t length) {
    ChainCheck& c = Of(ctx);
    c.chainBytes += length;
    if (c.certs.size() >= kMaxCerts || c.chainBytes > kMaxChainBytes) {
      c.tooLarge = true;
      return;
    }
    c.certs.emplace_back().reserve(length);
  }
  static void Append(const br_x509_class** ctx, const unsigned char* buf, size_t len) {
    ChainCheck& c = Of(ctx);
    if (!c.tooLarge && !c.certs.empty()) c.certs.back().append(reinterpret_cast<const char*>(buf), len);
  }
  static void EndCert(const br_x509_class**) {}
  static unsigned EndChain(const br_x509_class** ctx) {
    ChainCheck& c = Of(ctx);
    if (c.tooLarge) return BR_ERR_X509_LIMIT_EXCEEDED;
    const br_x509_class** in = &c.inner->vtable;
    for (const std::string* cert : c.IssuingOrder()) {
      (*in)->start_cert(in, static_cast<uint32_t>(cert->size()));
      (*in)->append(in, reinterpret_cast<const unsigned char*>(cert->data()), cert->size());
      (*in)->end_cert(in);
    }
    const unsigned err = (*in)->end_chain(in);
    if (err != 0 || c.ipBytes.empty()) return err;
    auto names = ReadCertNames(c.certs.front());
    if (!names) return BR_ERR_X509_INVALID_VALUE;
    const auto& a = names->addresses;
    return std::find(a.begin(), a.end(), std::string_view(c.ipBytes)) != a.end() ? 0 : BR_ERR_X509_BAD_SERVER_NAME;
  }
  static const br_x509_pkey* GetPkey(const br_x509_class* const* ctx, unsigned* usages) {
    const ChainCheck& c = *reinterpret_cast<const ChainCheck*>(ctx);
    return c.inner->vtable->get_pkey(&c.inner->vtable, usages);
  }

  // The server's certificate, then each one's issuer among the rest, as long
  // as there is one; a chain that cannot be read goes as it came.
  std::vector<const std::string*> IssuingOrder() const {
    std::vector<const std::string*> out;
    for (const std::string& cert : certs) out.push_back(&cert);
    std::vector<CertNames> names;
    for (const std::string& cert : certs) {
      auto n = ReadCertNames(cert);
      if (!n) return out;
      names.push_back(*n);
    }
    if (names.empty()) return out;
    std::vector<bool> used(certs.size(), false);
    std::vector<const std::string*> ordered{&certs[0]};
    used[0] = true;
    for (size_t cur = 0;;) {
      if (names[cur].issuer == names[cur].subject) break;  // self-signed: the top
      size_t next = certs.size();
      for (size_t i = 0; i < certs.size() && next == certs.size(); ++i) {
        if (!used[i] && names[i].subject == names[cur].issuer) next = i;
      }
      if (next == certs.size()) break;
      used[next] = true;
      ordered.push_back(&certs[next]);
      cur = next;
    }
    return ordered;
  }

  static const br_x509_class kClass;
};

const br_x509_class ChainCheck::kClass = {
    sizeof(ChainCheck), &ChainCheck::StartChain, &ChainCheck::StartCert, &ChainCheck::Append,
    &ChainCheck::EndCert, &ChainCheck::EndChain, &ChainCheck::GetPkey,
};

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
      return fmt::format("invalid certificate (X.509 error {})", err);
  }
}

std::string TlsErrorText(int err) {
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

// A TLS client connection over a non-blocking socket; every wait is bounded
// by the fetch's deadline.
class TlsConn {
 public:
  base::Result<> Handshake(Fd fd, const std::string& host, const Deadline& deadline) {
    fd_ = std::move(fd);
    st_ = std::make_unique<State>();
    st_->trust.Load();
    br_ssl_client_init_full(&st_->client, &st_->x509, st_->trust.anchors(), st_->trust.size());
    br_ssl_engine_set_versions(&st_->client.eng, BR_TLS12, BR_TLS12);
    br_ssl_engine_set_suites(&st_->client.eng, kSuites, std::size(kSuites));
    st_->check.vtable = &ChainCheck::kClass;
    st_->check.inner = &st_->x509;
    br_ssl_engine_set_x509(&st_->client.eng, &st_->check.vtable);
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
    if (!Has(BR_SSL_SENDAPP)) return base::Error("tls handshake: connection closed");
    return {};
  }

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
    br_ssl_engine_recvapp_ack(eng, n);
    return n;
  }

 private:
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
      if (state & BR_SSL_SENDREC) {
        size_t len = 0;
        unsigned char* buf = br_ssl_engine_sendrec_buf(eng, &len);
        ssize_t n = ::send(fd_.get(), buf, len, MSG_NOSIGNAL);
        if (n > 0) {
          br_ssl_engine_sendrec_ack(eng, static_cast<size_t>(n));
          continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          return base::ErrnoError(std::string(what), errno);
        }
        if (auto w = WaitFor(POLLOUT, deadline, what); !w) return w;
        continue;
      }
      if (want == 0 || (state & want) != 0) return {};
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
    if (deadline.Passed()) return TimeoutError(what);
    pollfd p{fd_.get(), events, 0};
    int n = ::poll(&p, 1, deadline.MsLeft());
    if (n == 0) return TimeoutError(what);
    if (n < 0 && errno != EINTR) return base::ErrnoError("poll", errno);
    return {};
  }

  Fd fd_;
  std::unique_ptr<State> st_;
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
  base::Mutex cacheMu;
  std::map<std::string, FaviconCacheItem, std::less<>> cache GUARDED_BY(cacheMu);
  base::Mutex flightMu;
  base::CondVar flightDone;
  std::set<std::string, std::less<>> inFlight GUARDED_BY(flightMu);
  rt::ChanPtr<bool> slots = rt::MakeChan<bool>(kMaxConcurrentFetches);
};

FaviconCache::FaviconCache(Options opts) : s_(std::make_shared<Shared>()) {
  s_->clock = opts.clock != nullptr ? opts.clock : &rt::SystemClock();
  s_->fetch = opts.fetch ? std::move(opts.fetch) : Fetcher([](const std::string& host) { return fetchFavicon(host); });
}

FaviconCache::~FaviconCache() {
  base::MutexLock lock(s_->flightMu);
  s_->flightDone.Wait(s_->flightMu, [&]() REQUIRES(s_->flightMu) { return s_->inFlight.empty(); });
}

std::optional<FaviconCacheItem> FaviconCache::GetFromCache(std::string_view host) {
  base::MutexLock lock(s_->cacheMu);
  auto it = s_->cache.find(host);
  if (it == s_->cache.end()) return std::nullopt;
  return it->second;
}

void FaviconCache::SetInCache(std::string_view host, FaviconCacheItem item) {
  base::MutexLock lock(s_->cacheMu);
  s_->cache.insert_or_assign(std::string(host), std::move(item));
}

void FaviconCache::triggerAsyncFetch(const std::string& host) {
  {
    base::MutexLock lock(s_->flightMu);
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
        base::MutexLock lock(s.flightMu);
        s.inFlight.erase(host);
        s.flightDone.NotifyAll();
      }
    } release{*s, host};
    auto data = s->fetch(host);
    if (!data) base::Logf("triggerAsyncFetch: error fetching favicon for {}: {}\n", host, data.error().message());
    FaviconCacheItem item{data ? *data : std::string(), s->clock->WallNow()};
    base::MutexLock lock(s->cacheMu);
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
  base::MutexLock lock(s_->flightMu);
  return s_->inFlight.size();
}

bool FaviconCache::WaitIdle(rt::Duration realTimeout) {
  base::MutexLock lock(s_->flightMu);
  return s_->flightDone.WaitFor(s_->flightMu, realTimeout,
                                [&]() REQUIRES(s_->flightMu) { return s_->inFlight.empty(); });
}

FaviconCache& Default() {
  // Never destroyed: fetch tasks may outlive any owner.
  static FaviconCache* cache = new FaviconCache(FaviconCache::Options{});
  return *cache;
}

std::string GetFavicon(std::string_view url) { return Default().GetFavicon(url); }

}  // namespace faviconcache
