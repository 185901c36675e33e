// Token claims and their verification.
//
// Endpoints identify themselves with JSON Web Tokens (compact form: three
// dot-separated segments of unpadded URL-safe Base64, read strictly: a last
// character whose spare bits are not zero makes the token malformed) that the
// host signs with Ed25519 ("EdDSA"). This package reads and verifies tokens; it never
// makes or signs one.
//
//   vornjwt::SetPublicKey(keyBytes);                  // 32 raw bytes, at start-up
//   auto claims = vornjwt::ValidateAndExtract(token); // signature, exp and nbf checked
//   vornjwt::KeySource keys;                          // a key of its own (a test's)
//   keys.Set(keyBytes);
//   auto mine = vornjwt::ValidateAndExtract(token, keys);
//   auto seen = vornjwt::ParseUnverified(token);      // shape only: nothing checked
//   kuvrpc::RpcContext rpcCtx = vornjwt::claimsToRpcCtx(*claims);
//
// Verification accepts only "EdDSA": a token whose header names any other
// method ("none", "HS256", "RS256", ...) is refused, so no other key type can
// be substituted for the Ed25519 key. The time claims are checked without
// leeway: refused at or after `exp`, and before `nbf`, each only when present;
// `iat`, issuer, audience and subject are not checked.
//
// Tokens are secrets: no error text of this package contains a token or any
// segment of one, and nothing here logs.
//
// Verification (libsodium) reads no configuration of the machine it runs on.
//
// Thread safety: every function may be called from any thread. A KeySource
// keeps its key behind its own mutex, a leaf lock held only while the key is
// read or replaced; parsing and verification run outside it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/mutex.h"
#include "pkg/base/result.h"
#include "pkg/json/json.h"
#include "pkg/kuvrpc/rpccontext.h"
#include "pkg/rt/clock.h"

namespace vornjwt {

inline constexpr size_t kPublicKeySize = 32;
inline constexpr std::string_view kSigningMethodEdDSA = "EdDSA";

// A point in time as a token carries it: whole seconds since the Unix epoch.
// On the wire a JSON number; a fraction is dropped (rounded down), and a
// number outside the signed 64-bit range is refused.
struct NumericDate {
  int64_t Seconds = 0;
  friend bool operator==(const NumericDate&, const NumericDate&) = default;
};

// The audience: one text or a list of texts on the wire (null: none); always
// written as a list.
struct ClaimStrings : std::vector<std::string> {
  using std::vector<std::string>::vector;
};

}  // namespace vornjwt

template <>
struct json::Codec<vornjwt::NumericDate> {
  static void Write(Writer& w, const vornjwt::NumericDate& v) { w.Int(v.Seconds); }
  static base::Result<> Read(Reader& r, vornjwt::NumericDate& v);
  static std::string TypeName() { return "vornjwt.NumericDate"; }
};

template <>
struct json::Codec<vornjwt::ClaimStrings> {
  static constexpr bool kReadsNull = true;
  static void Write(Writer& w, const vornjwt::ClaimStrings& v);
  static base::Result<> Read(Reader& r, vornjwt::ClaimStrings& v);
  static bool IsEmpty(const vornjwt::ClaimStrings& v) { return v.empty(); }
  static std::string TypeName() { return "vornjwt.ClaimStrings"; }
};

namespace vornjwt {

// The registered claims of a token, each left out of the JSON when empty.
struct RegisteredClaims {
  std::string Issuer;                     // "iss"
  std::string Subject;                    // "sub"
  ClaimStrings Audience;                  // "aud"
  std::optional<NumericDate> ExpiresAt;   // "exp"
  std::optional<NumericDate> NotBefore;   // "nbf"
  std::optional<NumericDate> IssuedAt;    // "iat"
  std::string ID;                         // "jti"

  // The claims as stored.
  const ClaimStrings& GetAudience() const { return Audience; }
  const std::optional<NumericDate>& GetExpirationTime() const { return ExpiresAt; }
  const std::optional<NumericDate>& GetIssuedAt() const { return IssuedAt; }
  const std::string& GetIssuer() const { return Issuer; }
  const std::optional<NumericDate>& GetNotBefore() const { return NotBefore; }
  const std::string& GetSubject() const { return Subject; }

  friend bool operator==(const RegisteredClaims&, const RegisteredClaims&) = default;
};

// The claims of this system's tokens: the registered claims, then ours, each
// left out of the JSON when empty.
struct VornJwtClaims : RegisteredClaims {
  bool MainServer = false;  // "mainserver": the token belongs to the host's main server
  std::string Sock;         // "sock": socket the holder connects to; may begin with "~"
  std::string RouteId;      // "routeid": the holder's fixed route id
  bool ProcRoute = false;   // "procroute": the holder gets a new "proc:" route id
  std::string BlockId;      // "blockid": the block the holder runs in
  std::string JobId;        // "jobid": the job the token is for
  std::string Conn;         // "conn": connection name of the holder's machine
  bool Router = false;      // "router": the holder is a router

  static constexpr std::string_view kJsonTypeName = "vornjwt.VornJwtClaims";
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("iss", &VornJwtClaims::Issuer, json::kOmitEmpty),
                        json::Field("sub", &VornJwtClaims::Subject, json::kOmitEmpty),
                        json::Field("aud", &VornJwtClaims::Audience, json::kOmitEmpty),
                        json::Field("exp", &VornJwtClaims::ExpiresAt, json::kOmitEmpty),
                        json::Field("nbf", &VornJwtClaims::NotBefore, json::kOmitEmpty),
                        json::Field("iat", &VornJwtClaims::IssuedAt, json::kOmitEmpty),
                        json::Field("jti", &VornJwtClaims::ID, json::kOmitEmpty),
                        json::Field("mainserver", &VornJwtClaims::MainServer, json::kOmitEmpty),
                        json::Field("sock", &VornJwtClaims::Sock, json::kOmitEmpty),
                        json::Field("routeid", &VornJwtClaims::RouteId, json::kOmitEmpty),
                        json::Field("procroute", &VornJwtClaims::ProcRoute, json::kOmitEmpty),
                        json::Field("blockid", &VornJwtClaims::BlockId, json::kOmitEmpty),
                        json::Field("jobid", &VornJwtClaims::JobId, json::kOmitEmpty),
                        json::Field("conn", &VornJwtClaims::Conn, json::kOmitEmpty),
                        json::Field("router", &VornJwtClaims::Router, json::kOmitEmpty));
  }
  friend bool operator==(const VornJwtClaims&, const VornJwtClaims&) = default;
};

// Sentinels wrapped by the token errors, for Error::Is:
//   "token is malformed"          segments, Base64, JSON, claim types;
//   "token is unverifiable"       no known signing method, or not "EdDSA";
//   "token signature is invalid"  the signature does not match the key;
//   "token is expired"            now is at or after "exp";
//   "token is not valid yet"      now is before "nbf".
const base::Error& ErrTokenMalformed();
const base::Error& ErrTokenUnverifiable();
const base::Error& ErrTokenSignatureInvalid();
const base::Error& ErrTokenExpired();
const base::Error& ErrTokenNotValidYet();

// Where verification takes the Ed25519 public key from: a key set at run
// time, none at first. The program has one, ProcessKeySource(), set once it
// learns the host's key; a test that needs a key of its own, or none, makes
// its own. Thread-safe.
class KeySource {
 public:
  using KeyBytes = std::array<unsigned char, kPublicKeySize>;

  // Stores the key (32 raw bytes), replacing any earlier one. Any other
  // length is refused with "invalid public key size: expected 32, got N",
  // and the key in force stays.
  base::Result<> Set(std::string_view key) EXCLUDES(mu_);
  // The key in force; none before the first Set.
  std::optional<KeyBytes> Get() const EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;  // a leaf
  std::optional<KeyBytes> key_ GUARDED_BY(mu_);
};

// The program's key source. Never destroyed, so a task still verifying while
// the process exits does not meet a destroyed one.
KeySource& ProcessKeySource();

// ProcessKeySource().Set(key).
base::Result<> SetPublicKey(std::string_view key);

// Verifies the token against the key of keys (the program's when not given)
// and returns its claims. Errors: "public key not set" when it has no key;
// otherwise "failed to parse token: <cause>", wrapping one of the sentinels
// above. A header that names another method than "EdDSA" gives the cause
// "token is unverifiable: unexpected signing method: <alg>". The time claims
// are read on clock's wall time.
base::Result<VornJwtClaims> ValidateAndExtract(std::string_view token, const KeySource& keys,
                                               const rt::Clock& clock = rt::SystemClock());
base::Result<VornJwtClaims> ValidateAndExtract(std::string_view token, const rt::Clock& clock = rt::SystemClock());

// A token that ValidateAndIdentify verified: its claims, and its identity, a
// text (43 characters of URL-safe Base64) that is a hash of the signing input
// and the decoded signature. Each token has one text (segments are decoded
// strictly), and its identity names that token and no other; it is no
// credential, so it may be kept where the token may not.
struct VerifiedToken {
  VornJwtClaims Claims;
  std::string Identity;
};

// ValidateAndExtract, also giving the token's identity.
base::Result<VerifiedToken> ValidateAndIdentify(std::string_view token, const KeySource& keys,
                                                const rt::Clock& clock = rt::SystemClock());
base::Result<VerifiedToken> ValidateAndIdentify(std::string_view token, const rt::Clock& clock = rt::SystemClock());

// Reads the claims without checking the signature or any time claim. The
// token must still have three segments, each unpadded URL-safe Base64, a JSON
// object header whose "alg" names a known signing method, and JSON object
// claims of the right types. The error is the parser's (wrapping
// ErrTokenMalformed or ErrTokenUnverifiable); callers add their own prefix.
base::Result<VornJwtClaims> ParseUnverified(std::string_view token);

// The endpoint identity a token gives its holder: SockName, RouteId,
// ProcRoute, BlockId, Conn and IsRouter from "sock", "routeid", "procroute",
// "blockid", "conn" and "router". "jobid", "mainserver" and the registered
// claims do not reach it.
kuvrpc::RpcContext claimsToRpcCtx(const VornJwtClaims& claims);

}  // namespace vornjwt
