/*
 * Supplies the two things a TLS handshake needs to judge a server: the machine's CA certificates
 * as BearSSL trust anchors, and a validator that wraps BearSSL's own. TrustStore::Load gathers
 * certificates from files and directories as DER, removes duplicates and turns each into an anchor
 * whose bytes the store owns. ChainCheck buffers the server's chain while it arrives and does its
 * work at the end: it puts the chain in issuing order, runs it through the inner validator and,
 * for a host given as an address, compares the certificate's addresses. A small DER reader serves
 * both halves, and its results are views into the certificate bytes, which must outlive them.
 */
#include "pkg/faviconcache/truststore.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "pkg/base/io.h"
#include "pkg/base/strings.h"

namespace faviconcache {

namespace {

// One DER element: its tag, its contents and the whole encoding. Only what
// certificates use: one-byte tags, definite lengths below 16 MiB.
struct Der {
  unsigned char tag = 0;
  std::string_view body;
  std::string_view whole;
};

// Takes one element off the front of in. On failure in is left as it was, so a further call on it
// fails in the same way.
std::optional<Der> ReadDer(std::string_view& in) {
  // Low tag bits that are all ones announce a tag of several bytes, which this reader refuses.
  if (in.size() < 2 || (in[0] & 0x1f) == 0x1f) return std::nullopt;
  size_t len = static_cast<unsigned char>(in[1]);
  size_t head = 2;
  // With the top bit set, the low seven bits give the number of length bytes that follow. For 82
  // 01 0a that is n = 2, len = 0x010a = 266 and head = 4. A count of 0 would mean an indefinite
  // length, and at most 3 bytes keep len below 2^24.
  if (len & 0x80) {
    const size_t n = len & 0x7f;
    if (n == 0 || n > 3 || in.size() < 2 + n) return std::nullopt;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = len << 8 | static_cast<unsigned char>(in[2 + i]);
    head += n;
  }
  // Written as a subtraction so that it cannot wrap: head has already been checked to lie within
  // in.
  if (in.size() - head < len) return std::nullopt;
  Der d{static_cast<unsigned char>(in[0]), in.substr(head, len), in.substr(0, head + len)};
  in.remove_prefix(head + len);
  return d;
}

// The contents of the next element when it has the given tag.
std::optional<std::string_view> ReadBody(std::string_view& in, unsigned char tag) {
  // The element is consumed even when its tag does not match, so a caller cannot try the same one
  // again with another tag.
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
    // 0x87 is the context tag [7], iPAddress. An entry of odd length is kept too, but it can never
    // equal the 4 or 16 bytes it is compared with.
    if (name->tag == 0x87) out.push_back(name->body);
  }
  return true;
}

// Walks the fixed field order of an X.509 certificate. The result points into der, so the string
// behind it must stay alive and unchanged.
std::optional<CertNames> ReadCertNames(std::string_view der) {
  constexpr unsigned char kSeq = 0x30;
  constexpr std::string_view kSubjectAltName("\x06\x03\x55\x1d\x11", 5);
  auto cert = ReadBody(der, kSeq);
  if (!cert) return std::nullopt;
  auto tbs = ReadBody(*cert, kSeq);
  if (!tbs) return std::nullopt;
  std::string_view t = *tbs;
  auto field = ReadDer(t);
  // The version is optional. Without this step a certificate that carries one would have all later
  // fields shifted by one.
  if (field && field->tag == 0xa0) field = ReadDer(t);  // version, then the serial number
  // The declarations are evaluated from left to right, which the field order relies on. A failed
  // read makes the ones after it fail as well, so one test of them all is enough.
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
      // ext is a view of its own that has already been taken off exts, so skipping its remainder
      // leads straight to the next extension.
      if (!oid || oid->whole != kSubjectAltName) continue;
      auto value = ReadDer(*ext);
      // The critical flag is left out when it is false, so the value may be the second or the
      // third element.
      if (value && value->tag == 0x01) value = ReadDer(*ext);  // critical
      // A malformed subjectAltName makes the whole certificate count as unreadable: IssuingOrder
      // then keeps the order as sent, and EndChain refuses an address check.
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
  // A file that cannot be opened simply adds nothing; the callers go on with their other sources.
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
    // The decoder stops at each event and takes no more input until the event has been fetched, so
    // n may cover only part of rest.
    const size_t n = br_pem_decoder_push(&pc, rest.data(), rest.size());
    rest.remove_prefix(n);
    switch (br_pem_decoder_event(&pc)) {
      case BR_PEM_BEGIN_OBJ: {
        const std::string_view name = br_pem_decoder_name(&pc);
        wanted = name == "CERTIFICATE" || name == "TRUSTED CERTIFICATE" || name == "X509 CERTIFICATE";
        // The decoder keeps writing to the same string, so each object has to start with it empty.
        // Blocks of other kinds, such as keys, are decoded too but dropped at their end.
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
        // Ends the file at the first broken block; the certificates found before it stay in out.
        return;
      default:
        break;
    }
  }
}

// Accepts eight lower-case hex digits, a dot and at least one decimal digit, ten characters or
// more. "1a2b3c4d.0" passes, while "1a2b3c4d.r0", the form c_rehash gives to revocation lists,
// does not.
bool IsHashName(std::string_view name) {
  if (name.size() < 10 || name[8] != '.') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool ok = i < 8 ? (base::IsAsciiDigit(c) || (c >= 'a' && c <= 'f')) : i == 8 || base::IsAsciiDigit(c);
    if (!ok) return false;
  }
  return true;
}

void AppendDirCerts(const std::string& dir, std::vector<std::string>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    // The name is copied because the next readdir may overwrite the entry.
    if (IsHashName(e->d_name)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) AppendPemCerts(dir + "/" + name, out);
}

// Tried in this order until one of them yields a certificate.
const char* const kCaBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Alpine
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL 6
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/pki/tls/cacert.pem",                            // OpenELEC
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7
    "/etc/ssl/cert.pem",                                  // Alpine, macOS-like layouts
};
// Both are read in addition to the bundle, not as a fallback for it.
const char* const kCaDirs[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

}  // namespace

// A static program knows only its build machine's certificate paths, so the
// trust store is looked up where this machine keeps it.
void TrustStore::Load() {
  std::vector<std::string> ders;
  const char* file = ::getenv("SSL_CERT_FILE");
  const char* dirs = ::getenv("SSL_CERT_DIR");
  // Set as soon as a variable is non-empty, even if nothing could be read from it. The variables
  // thus replace the machine's own locations and may leave the store empty.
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
      // Skips the empty parts of a list such as "/a::/b", which yields just "/a" and "/b".
      if (!dir.empty()) AppendDirCerts(dir, ders);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (!fromEnv) {
    for (const char* path : kCaBundles) {
      const size_t before = ders.size();
      if (::access(path, R_OK) == 0) AppendPemCerts(path, ders);
      // Counts certificates rather than files, so a readable bundle without any does not end the
      // search.
      if (ders.size() > before) break;
    }
    for (const char* dir : kCaDirs) AppendDirCerts(dir, ders);
  }
  // std::unique drops only neighbours that are equal, hence the sort. Duplicates are common here,
  // as a directory often holds the same certificates as the bundle.
  std::sort(ders.begin(), ders.end());
  ders.erase(std::unique(ders.begin(), ders.end()), ders.end());
  for (const std::string& der : ders) Add(der);
}

// Turns one certificate into an anchor made of its subject name and public key. One that cannot be
// decoded, or whose key is neither RSA nor EC, is left out without an error.
void TrustStore::Add(const std::string& der) {
  auto dn = std::make_unique<std::string>();
  br_x509_decoder_context dc;
  br_x509_decoder_init(&dc, AppendTo, dn.get());
  br_x509_decoder_push(&dc, der.data(), der.size());
  const br_x509_pkey* pk = br_x509_decoder_get_pkey(&dc);
  if (pk == nullptr) return;
  br_x509_trust_anchor ta{};
  // Marks the anchor as an issuer of other certificates; without the flag BearSSL would match it
  // only directly against the server's own certificate.
  ta.flags = BR_X509_TA_CA;
  ta.pkey.key_type = pk->key_type;
  if (pk->key_type == BR_KEYTYPE_RSA) {
    // The decoded key points into dc, which ends with this call, so its numbers are copied into
    // the store.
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

// Gives each copy its own heap block, owned by bytes_. When bytes_ grows, only the owning pointers
// move, so the addresses already stored in anchors stay valid.
unsigned char* TrustStore::Keep(const unsigned char* p, size_t n) {
  bytes_.push_back(std::make_unique<unsigned char[]>(n == 0 ? 1 : n));
  std::copy(p, p + n, bytes_.back().get());
  return bytes_.back().get();
}

namespace {

// BearSSL passes back the address of the vtable field. The cast is right only while that field is
// the first member of ChainCheck.
ChainCheck& Of(const br_x509_class** ctx) { return *reinterpret_cast<ChainCheck*>(ctx); }

// Clears what an earlier chain left behind. The inner validator gets the server name now but sees
// no certificate until EndChain.
void StartChain(const br_x509_class** ctx, const char* serverName) {
  ChainCheck& c = Of(ctx);
  c.certs.clear();
  c.chainBytes = 0;
  c.tooLarge = false;
  c.inner->vtable->start_chain(&c.inner->vtable, serverName);
}

void StartCert(const br_x509_class** ctx, uint32_t length) {
  ChainCheck& c = Of(ctx);
  c.chainBytes += length;
  if (c.certs.size() >= ChainCheck::kMaxCerts || c.chainBytes > ChainCheck::kMaxChainBytes) {
    // These callbacks cannot return an error, so the excess is noted here, further bytes are
    // dropped and EndChain reports it.
    c.tooLarge = true;
    return;
  }
  c.certs.emplace_back().reserve(length);
}

void Append(const br_x509_class** ctx, const unsigned char* buf, size_t len) {
  ChainCheck& c = Of(ctx);
  if (!c.tooLarge && !c.certs.empty()) c.certs.back().append(reinterpret_cast<const char*>(buf), len);
}

// Nothing to do yet: a certificate can be put in its place only when the whole chain is known.
void EndCert(const br_x509_class**) {}

unsigned EndChain(const br_x509_class** ctx) {
  ChainCheck& c = Of(ctx);
  if (c.tooLarge) return BR_ERR_X509_LIMIT_EXCEEDED;
  const br_x509_class** in = &c.inner->vtable;
  for (const std::string* cert : c.IssuingOrder()) {
    (*in)->start_cert(in, static_cast<uint32_t>(cert->size()));
    (*in)->append(in, reinterpret_cast<const unsigned char*>(cert->data()), cert->size());
    (*in)->end_cert(in);
  }
  const unsigned err = (*in)->end_chain(in);
  // For a DNS name ipBytes is empty and the inner validator has already matched the name. The
  // address is compared only after the chain itself has passed, so a chain error takes precedence.
  if (err != 0 || c.ipBytes.empty()) return err;
  // The first certificate is the server's own. It exists here, because the inner validator reports
  // an empty chain as an error.
  auto names = ReadCertNames(c.certs.front());
  if (!names) return BR_ERR_X509_INVALID_VALUE;
  const auto& a = names->addresses;
  return std::find(a.begin(), a.end(), std::string_view(c.ipBytes)) != a.end() ? 0 : BR_ERR_X509_BAD_SERVER_NAME;
}

// The engine takes the server's public key from here for the key exchange; it is the one the inner
// validator extracted.
const br_x509_pkey* GetPkey(const br_x509_class* const* ctx, unsigned* usages) {
  const ChainCheck& c = *reinterpret_cast<const ChainCheck*>(ctx);
  return c.inner->vtable->get_pkey(&c.inner->vtable, usages);
}

}  // namespace

const br_x509_class ChainCheck::kClass = {
    sizeof(ChainCheck), &StartChain, &StartCert, &Append, &EndCert, &EndChain, &GetPkey,
};

// Starts at the server's certificate and follows issuer names upwards, since BearSSL expects each
// certificate to be followed by its issuer. A chain sent as server, root, intermediate comes back
// as server, intermediate, root, and certificates off that path are left out. The pointers refer
// to certs and hold until it changes.
std::vector<const std::string*> ChainCheck::IssuingOrder() const {
  std::vector<const std::string*> out;
  for (const std::string& cert : certs) out.push_back(&cert);
  std::vector<CertNames> names;
  for (const std::string& cert : certs) {
    auto n = ReadCertNames(cert);
    // If any certificate cannot be read, the chain goes on in the order it was sent and the inner
    // validator decides.
    if (!n) return out;
    names.push_back(*n);
  }
  if (names.empty()) return out;
  // Takes each certificate at most once, so two that name each other as issuer cannot keep the
  // loop going.
  std::vector<bool> used(certs.size(), false);
  std::vector<const std::string*> ordered{&certs[0]};
  used[0] = true;
  for (size_t cur = 0;;) {
    if (names[cur].issuer == names[cur].subject) break;  // self-signed: the top
    size_t next = certs.size();
    for (size_t i = 0; i < certs.size() && next == certs.size(); ++i) {
      if (!used[i] && names[i].subject == names[cur].issuer) next = i;
    }
    // The issuer was not sent. That is usual for a root, which the validator looks for among the
    // anchors.
    if (next == certs.size()) break;
    used[next] = true;
    ordered.push_back(&certs[next]);
    cur = next;
  }
  return ordered;
}

}  // namespace faviconcache
