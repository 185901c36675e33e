/*
 * Builds compact tokens by joining two Base64url parts with a dot, signing exactly that text, and
 * appending the encoded signature. Key pairs come from raw Ed25519 seeds, so equal seeds give
 * equal keys and signatures. Signing and key derivation share one private OpenSSL library context,
 * and a failure ends in a panic.
 */
#include "pkg/vornjwt/jwttest.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include "pkg/base/base64.h"

namespace vornjwt::jwttest {

namespace {

// A library context of its own, like the verifier's, so signing works under
// any OpenSSL configuration a test sets up.
OSSL_LIB_CTX* libCtx() {
  // A function-local static is initialised once even when threads race to the first call. The
  // context is not freed, so it stays usable until the process ends.
  static OSSL_LIB_CTX* const ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    if (c == nullptr || OSSL_PROVIDER_load(c, "default") == nullptr) base::Panic("jwttest: no OpenSSL context");
    return c;
  }();
  return ctx;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

TestKey KeyFromSeed(std::string_view seed) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key_ex(libCtx(), "ED25519", nullptr, bytes(seed), seed.size());
  if (pkey == nullptr) base::Panic("jwttest: bad Ed25519 seed");
  std::string pub(32, '\0');
  // len goes in as the buffer's capacity and comes back as the number of bytes written.
  size_t len = pub.size();
  const int ok = EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(pub.data()), &len);
  EVP_PKEY_free(pkey);
  if (ok != 1 || len != 32) base::Panic("jwttest: cannot derive the public key");
  return TestKey{std::string(seed), pub};
}

TestKey FixedKey() { return KeyFromSeed(std::string(32, '\x01')); }
TestKey OtherFixedKey() { return KeyFromSeed(std::string(32, '\x02')); }

std::string SigningInput(std::string_view headerJson, std::string_view claimsJson) {
  return base::Base64URLEncode(headerJson) + "." + base::Base64URLEncode(claimsJson);
}

std::string SignEdDSA(std::string_view headerJson, std::string_view claimsJson, const TestKey& key) {
  const std::string input = SigningInput(headerJson, claimsJson);
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key_ex(libCtx(), "ED25519", nullptr, bytes(key.Seed), key.Seed.size());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  size_t sigLen = sig.size();
  // The chain stops at the first failure but still falls through to both frees, which accept null.
  // The digest is null because Ed25519 does its own hashing, and it signs the whole input in one
  // call.
  const bool ok = pkey != nullptr && md != nullptr &&
                  EVP_DigestSignInit_ex(md, nullptr, nullptr, libCtx(), nullptr, pkey, nullptr) == 1 &&
                  EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &sigLen, bytes(input),
                                 input.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  if (!ok) base::Panic("jwttest: Ed25519 signing failed");
  sig.resize(sigLen);
  return input + "." + base::Base64URLEncode(sig);
}

std::string SignClaims(const VornJwtClaims& claims, const TestKey& key) {
  return SignEdDSA(R"({"alg":"EdDSA","typ":"JWT"})", json::Marshal(claims), key);
}

std::string SignHS256(std::string_view headerJson, std::string_view claimsJson, std::string_view secret) {
  const std::string input = SigningInput(headerJson, claimsJson);
  std::string mac(EVP_MAX_MD_SIZE, '\0');
  size_t macLen = 0;
  if (EVP_Q_mac(libCtx(), "HMAC", nullptr, "SHA256", nullptr, secret.data(), secret.size(), bytes(input),
                input.size(), reinterpret_cast<unsigned char*>(mac.data()), mac.size(), &macLen) == nullptr) {
    base::Panic("jwttest: HMAC failed");
  }
  // The buffer has room for the largest digest; SHA-256 fills 32 bytes, and leftover zeros would
  // otherwise be encoded into the signature.
  mac.resize(macLen);
  return input + "." + base::Base64URLEncode(mac);
}

}  // namespace vornjwt::jwttest
