// Test support (tests only, never linked into the program): makes tokens the
// way the host does, so tests of verification, the router's control plane
// and the job manager can present real ones.
//
//   vornjwt::jwttest::TestKey key = vornjwt::jwttest::FixedKey();
//   vornjwt::SetPublicKey(key.PublicKey);
//   std::string token = vornjwt::jwttest::SignClaims(claims, key);
//
// Each helper panics when OpenSSL fails (a broken test set-up).
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "pkg/vornjwt/vornjwt.h"

namespace vornjwt::jwttest {

// An Ed25519 key pair: the 32-byte seed (private key) and its 32-byte public key.
struct TestKey {
  std::string Seed;
  std::string PublicKey;
};

// The key pair of a 32-byte seed.
TestKey KeyFromSeed(std::string_view seed);
// Fixed key pairs: the same bytes in every run.
TestKey FixedKey();       // seed of 32 bytes 0x01
TestKey OtherFixedKey();  // seed of 32 bytes 0x02

// header "." claims, each the Base64url of the given JSON text.
std::string SigningInput(std::string_view headerJson, std::string_view claimsJson);

// A compact token with an EdDSA signature by key over the given header and
// claims texts, which need not be valid JSON.
std::string SignEdDSA(std::string_view headerJson, std::string_view claimsJson, const TestKey& key);
// The claims as JSON under the header {"alg":"EdDSA","typ":"JWT"}.
std::string SignClaims(const VornJwtClaims& claims, const TestKey& key);
// A compact token with an HMAC-SHA256 signature made with secret.
std::string SignHS256(std::string_view headerJson, std::string_view claimsJson, std::string_view secret);

}  // namespace vornjwt::jwttest
