// What the HTTPS client trusts and how it checks a server's chain: the CA
// certificates of this machine as BearSSL trust anchors, and an X.509 engine
// in front of BearSSL's minimal one.
//
// Thread safety: a TrustStore and a ChainCheck belong to one connection.
#pragma once

#include <bearssl.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace faviconcache {

// The trust anchors, owning the bytes the anchor records point into. Load
// reads the PEM certificates ("CERTIFICATE", "TRUSTED CERTIFICATE", "X509
// CERTIFICATE") of SSL_CERT_FILE and of the directories of SSL_CERT_DIR (a
// colon-separated list; files named by subject hash, "1a2b3c4d.0"); when
// neither is set, the first distribution bundle that holds any and the usual
// hashed directories. Every certificate of the store may issue. Unreadable
// files and certificates that do not decode are left out.
class TrustStore {
 public:
  void Load();

  const br_x509_trust_anchor* anchors() const { return anchors_.data(); }
  size_t size() const { return anchors_.size(); }

 private:
  void Add(const std::string& der);
  unsigned char* Keep(const unsigned char* p, size_t n);

  std::vector<std::unique_ptr<unsigned char[]>> bytes_;
  std::vector<br_x509_trust_anchor> anchors_;
};

// Chain validation in front of BearSSL's minimal engine (`inner`): it
// collects the server's chain (at most kMaxCerts certificates and
// kMaxChainBytes bytes), puts it in issuing order (servers may send
// intermediates in any order, or extra ones), lets the minimal engine verify
// signatures, validity, constraints, key usage and the host name, and checks
// an IP address host (ipBytes: 4 or 16 bytes; empty for a host name) against
// the certificate's iPAddress names, which that engine does not read.
//
//   check.inner = &minimal;
//   br_ssl_engine_set_x509(&eng, &check.vtable);
struct ChainCheck {
  static constexpr size_t kMaxCerts = 10;
  static constexpr size_t kMaxChainBytes = 256 * 1024;
  static const br_x509_class kClass;

  const br_x509_class* vtable = &kClass;  // first: BearSSL passes &vtable as the context
  br_x509_minimal_context* inner = nullptr;
  std::string ipBytes;

  // The chain being received.
  std::vector<std::string> certs;
  size_t chainBytes = 0;
  bool tooLarge = false;

  // The server's certificate, then each one's issuer among the rest, as long
  // as there is one; a chain that cannot be read goes as it came.
  std::vector<const std::string*> IssuingOrder() const;
};

}  // namespace faviconcache
