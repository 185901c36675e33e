/*
 * Turns the text of a token into claims, either merely parsed or fully verified. Both routes start
 * in parseToken, which splits the text, decodes the segments and checks their shape.
 * ValidateAndIdentify then checks the method name, the Ed25519 signature and the time claims, in
 * that order; the other validating functions end up there. What calls share is the key in a
 * KeySource, copied out under its lock before parsing starts. Failures of the token itself wrap a
 * sentinel, so callers can tell the causes apart. The codecs at the end read the claim types whose
 * JSON has several accepted forms.
 */
#include "pkg/vornjwt/vornjwt.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <span>
#include <system_error>

#include "pkg/base/base64.h"
#include "pkg/base/mutex.h"

namespace vornjwt {

namespace {

constexpr size_t kEd25519SignatureSize = 64;

// Names a header may give in "alg" and still be read; only EdDSA verifies.
constexpr std::string_view kKnownSigningMethods[] = {
    "EdDSA", "HS256", "HS384", "HS512", "RS256", "RS384", "RS512",
    "ES256", "ES384", "ES512", "PS256", "PS384", "PS512", "none",
};

using KeyBytes = KeySource::KeyBytes;

// Puts the sentinel's text in front of the detail and the sentinel underneath as the cause, so
// malformed("x") reads "token is malformed: x" and still answers Is(ErrTokenMalformed()).
base::Error malformed(std::string_view detail) {
  return base::Error(fmt::format("{}: {}", ErrTokenMalformed().message(), detail), ErrTokenMalformed());
}

base::Error unverifiable(std::string_view detail) {
  return base::Error(fmt::format("{}: {}", ErrTokenUnverifiable().message(), detail), ErrTokenUnverifiable());
}

// signingInput is a view into the caller's token, so a ParsedToken must not outlive that text; the
// other fields own their data. The signature is raw decoded bytes whose length has not been
// checked yet.
struct ParsedToken {
  std::string alg;
  VornJwtClaims claims;
  std::string_view signingInput;  // header segment, ".", claims segment
  std::string signature;
};

// A segment decoded strictly: the spare bits of its last character must be
// zero, so one token has exactly one text. (The shared decoder ignores them,
// as other Base64 readers do.)
base::Result<std::string> decodeSegment(std::string_view seg) {
  // Encoding the bytes again and comparing finds spare bits that are not zero. "e30" and "e31"
  // both decode to "{}", but "{}" encodes as "e30", so "e31" is refused at offset 2.
  auto out = base::Base64URLDecode(seg);
  if (out && base::Base64URLEncode(*out) != seg) {
    // An empty segment equals its own re-encoding, so the size is at least 1 here and the
    // subtraction cannot wrap.
    return base::Errorf("illegal base64 data at input byte {}", seg.size() - 1);
  }
  return out;
}

// Error texts here name the segment and the decoder's complaint (an offset,
// a JSON kind), never the token's text.
base::Result<ParsedToken> parseToken(std::string_view token) {
  const size_t dot1 = token.find('.');
  // With no first dot this stays npos, so the next test catches zero dots and one dot alike.
  // Exactly two dots pass, and empty segments are left for the later steps to judge.
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return malformed("token contains an invalid number of segments");
  }
  const std::string_view headerSeg = token.substr(0, dot1);
  const std::string_view claimsSeg = token.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string_view sigSeg = token.substr(dot2 + 1);

  ParsedToken out;
  // The signature covers the text as sent, so the original characters are kept; JSON written out
  // again could differ in spacing or key order.
  out.signingInput = token.substr(0, dot2);

  auto headerJson = decodeSegment(headerSeg);
  if (!headerJson) return malformed("could not base64 decode header: " + headerJson.error().message());
  auto header = json::Parse(*headerJson);
  if (!header) return malformed("could not JSON decode header: " + header.error().message());
  if (!header->IsObject()) {
    return malformed(fmt::format("could not JSON decode header: header is a JSON {}, not an object",
                                 json::KindName(header->kind())));
  }

  auto claimsJson = decodeSegment(claimsSeg);
  if (!claimsJson) return malformed("could not base64 decode claim: " + claimsJson.error().message());
  // A top-level null would decode as "no claims" without complaint; claims
  // must be an object.
  json::Reader peek(*claimsJson);
  // A failed Peek is not reported here: Unmarshal meets the same input next and gives the syntax
  // error, for example for an empty claims segment.
  auto kind = peek.Peek();
  if (kind && *kind != json::Value::Kind::kObject) {
    return malformed(fmt::format("could not JSON decode claim: claims are a JSON {}, not an object",
                                 json::KindName(*kind)));
  }
  auto claims = json::Unmarshal<VornJwtClaims>(*claimsJson);
  if (!claims) return malformed("could not JSON decode claim: " + claims.error().message());
  out.claims = std::move(*claims);

  // The method is judged after the claims, so a token with bad claims and an unknown method is
  // reported as malformed, not unverifiable.
  const json::Value* alg = header->Find("alg");
  if (alg == nullptr || !alg->IsString()) return unverifiable("signing method (alg) is unspecified");
  bool known = false;
  // The comparison is exact, so "eddsa" is unknown. Names such as "none" do pass here, which lets
  // ParseUnverified read those tokens; ValidateAndIdentify refuses them later.
  for (std::string_view m : kKnownSigningMethods) known = known || alg->AsString() == m;
  if (!known) return unverifiable("signing method (alg) is unavailable");
  out.alg = alg->AsString();

  auto sig = decodeSegment(sigSeg);
  if (!sig) return malformed("could not base64 decode signature: " + sig.error().message());
  out.signature = std::move(*sig);
  return out;
}

// sodium_init only prepares the library (CPU features, its random source); a
// process that never verifies never pays for it.
bool sodiumReady() {
  // sodium_init gives 0 the first time, 1 when the library is already set up and -1 on failure.
  // The static runs it once even with several threads arriving together, and keeps a failure for
  // the life of the process.
  static const bool ready = ::sodium_init() >= 0;
  return ready;
}

base::Result<> verifyEd25519(const KeyBytes& key, std::string_view signingInput, std::string_view signature) {
  // The library call below takes the key and the signature as bare pointers, so these sizes must
  // agree with what it reads.
  static_assert(crypto_sign_ed25519_BYTES == kEd25519SignatureSize &&
                crypto_sign_ed25519_PUBLICKEYBYTES == kPublicKeySize);
  const base::Error bad(fmt::format("{}: ed25519: verification error", ErrTokenSignatureInvalid().message()),
                        ErrTokenSignatureInvalid());
  // This must come before the library call, which reads 64 bytes whatever the string holds. A
  // wrong length gives the same error as a signature that does not match.
  if (signature.size() != kEd25519SignatureSize) return bad;
  if (!sodiumReady()) return unverifiable("ed25519 verifier unavailable");
  // Refuses a non-canonical S (no malleable signatures) and, besides, small-order
  // or non-canonical keys and R points, which no Ed25519 key pair produces.
  if (::crypto_sign_ed25519_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                            reinterpret_cast<const unsigned char*>(signingInput.data()),
                                            signingInput.size(), key.data()) != 0) {
    return bad;
  }
  return {};
}

// The signature has a fixed length, so the two parts hashed one after the
// other cannot be read another way.
std::string identityOf(std::string_view signingInput, std::string_view signature) {
  // The hash is unkeyed, so the same token gives the same identity in any process.
  // ValidateAndIdentify calls this after verifyEd25519 has made sure of the 64-byte length.
  std::array<unsigned char, crypto_generichash_BYTES> digest;
  crypto_generichash_state st;
  ::crypto_generichash_init(&st, nullptr, 0, digest.size());
  ::crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size());
  ::crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(signature.data()), signature.size());
  ::crypto_generichash_final(&st, digest.data(), digest.size());
  return base::Base64URLEncode(std::span<const uint8_t>(digest.data(), digest.size()));
}

base::Result<> validateTimeClaims(const VornJwtClaims& claims, const rt::Clock& clock) {
  // The claims are whole seconds, so comparing whole seconds of now is exact.
  const int64_t nowSec =
      std::chrono::floor<std::chrono::seconds>(clock.WallNow().time_since_epoch()).count();
  // With exp 100, a clock at 99.9 floors to 99 and passes, while 100.0 is refused; with nbf 100 it
  // is the other way round. Expiry comes first, so a token that fails both is reported as expired.
  if (claims.ExpiresAt && nowSec >= claims.ExpiresAt->Seconds) {
    return base::Error(fmt::format("token has invalid claims: {}", ErrTokenExpired().message()), ErrTokenExpired());
  }
  if (claims.NotBefore && nowSec < claims.NotBefore->Seconds) {
    return base::Error(fmt::format("token has invalid claims: {}", ErrTokenNotValidYet().message()),
                       ErrTokenNotValidYet());
  }
  return {};
}

}  // namespace

// Each sentinel is one object built on its first use, so it can be used during static
// initialisation too, whatever the order of the source files.
const base::Error& ErrTokenMalformed() {
  static const base::Error e("token is malformed");
  return e;
}
const base::Error& ErrTokenUnverifiable() {
  static const base::Error e("token is unverifiable");
  return e;
}
const base::Error& ErrTokenSignatureInvalid() {
  static const base::Error e("token signature is invalid");
  return e;
}
const base::Error& ErrTokenExpired() {
  static const base::Error e("token is expired");
  return e;
}
const base::Error& ErrTokenNotValidYet() {
  static const base::Error e("token is not valid yet");
  return e;
}

base::Result<> KeySource::Set(std::string_view key) {
  if (key.size() != kPublicKeySize) {
    return base::Errorf("invalid public key size: expected {}, got {}", kPublicKeySize, key.size());
  }
  // The copy is filled before the lock is taken, and key_ is then assigned whole under it, so a
  // reader gets the old key or the new one and not a mixture.
  KeyBytes bytes;
  std::copy(key.begin(), key.end(), bytes.begin());
  base::MutexLock lock(mu_);
  key_ = bytes;
  return {};
}

std::optional<KeyBytes> KeySource::Get() const {
  base::MutexLock lock(mu_);
  return key_;
}

KeySource& ProcessKeySource() {
  static KeySource* const keys = new KeySource();
  return *keys;
}

base::Result<> SetPublicKey(std::string_view key) { return ProcessKeySource().Set(key); }

// Drops the identity and passes the error on unchanged, since it already carries its "failed to
// parse token" prefix.
base::Result<VornJwtClaims> ValidateAndExtract(std::string_view token, const KeySource& keys, const rt::Clock& clock) {
  auto v = ValidateAndIdentify(token, keys, clock);
  if (!v) return v.error();
  return std::move(v->Claims);
}

base::Result<VornJwtClaims> ValidateAndExtract(std::string_view token, const rt::Clock& clock) {
  return ValidateAndExtract(token, ProcessKeySource(), clock);
}

base::Result<VerifiedToken> ValidateAndIdentify(std::string_view token, const rt::Clock& clock) {
  return ValidateAndIdentify(token, ProcessKeySource(), clock);
}

base::Result<VerifiedToken> ValidateAndIdentify(std::string_view token, const KeySource& keys, const rt::Clock& clock) {
  // One copy serves the whole call, so a Set in the meantime does not affect it. A missing key is
  // reported before the token is looked at, even when the token is malformed too.
  const std::optional<KeyBytes> key = keys.Get();
  if (!key) return base::Error("public key not set");

  auto parsed = parseToken(token);
  if (!parsed) return base::Wrap(parsed.error(), "failed to parse token");
  if (parsed->alg != kSigningMethodEdDSA) {
    return base::Wrap(unverifiable(fmt::format("unexpected signing method: {}", parsed->alg)),
                      "failed to parse token");
  }
  // The signature is settled before the time claims, so "expired" is said just of tokens the key
  // holder really signed.
  if (auto v = verifyEd25519(*key, parsed->signingInput, parsed->signature); !v) {
    return base::Wrap(v.error(), "failed to parse token");
  }
  if (auto v = validateTimeClaims(parsed->claims, clock); !v) return base::Wrap(v.error(), "failed to parse token");
  // Members are initialised in order. Moving the claims out first does no harm, as identityOf
  // reads the two other fields.
  return VerifiedToken{std::move(parsed->claims), identityOf(parsed->signingInput, parsed->signature)};
}

base::Result<VornJwtClaims> ParseUnverified(std::string_view token) {
  auto parsed = parseToken(token);
  if (!parsed) return parsed.error();
  return std::move(parsed->claims);
}

kuvrpc::RpcContext claimsToRpcCtx(const VornJwtClaims& claims) {
  kuvrpc::RpcContext ctx;
  // The socket path is copied as it stands: a leading "~" is not expanded here.
  ctx.SockName = claims.Sock;
  ctx.RouteId = claims.RouteId;
  ctx.ProcRoute = claims.ProcRoute;
  ctx.BlockId = claims.BlockId;
  ctx.Conn = claims.Conn;
  ctx.IsRouter = claims.Router;
  return ctx;
}

}  // namespace vornjwt

namespace json {

base::Result<> Codec<vornjwt::NumericDate>::Read(Reader& r, vornjwt::NumericDate& v) {
  auto k = r.Peek();
  if (!k) return k.error();
  if (*k != Value::Kind::kNumber) return r.TypeError(KindName(*k), TypeName());
  auto lit = r.ReadNumberText();
  if (!lit) return lit.error();
  const char* const first = lit->data();
  const char* const last = first + lit->size();
  int64_t i = 0;
  // Whole numbers are read as integers first, because a double would round large ones:
  // 9007199254740993 would become 9007199254740992. The test for last matters, since "1.5" parses
  // as 1 and stops at the dot.
  if (auto [p, ec] = std::from_chars(first, last, i); ec == std::errc() && p == last) {
    v.Seconds = i;
    return {};
  }
  double d = 0;
  auto [p, ec] = std::from_chars(first, last, d);
  // Only the range of int64 converts without undefined behaviour.
  if (ec != std::errc() || p != last || !(d >= -0x1p63 && d < 0x1p63)) {
    return r.TypeError(std::string("number ").append(*lit), TypeName());
  }
  // The cast alone would round towards zero; floor makes -1.5 into -2 and 1700000000.9 into
  // 1700000000.
  v.Seconds = static_cast<int64_t>(std::floor(d));
  return {};
}

void Codec<vornjwt::ClaimStrings>::Write(Writer& w, const vornjwt::ClaimStrings& v) {
  w.BeginArray();
  for (const std::string& s : v) w.String(s);
  w.EndArray();
}

base::Result<> Codec<vornjwt::ClaimStrings>::Read(Reader& r, vornjwt::ClaimStrings& v) {
  auto k = r.Peek();
  if (!k) return k.error();
  switch (*k) {
    case Value::Kind::kNull:
      v.clear();
      return r.ReadNull();
    case Value::Kind::kString: {
      auto s = r.ReadString();
      if (!s) return s.error();
      v.assign(1, std::move(*s));
      return {};
    }
    case Value::Kind::kArray: {
      if (auto b = r.BeginArray(); !b) return b;
      // The list is built aside, so an element that fails leaves v as it was.
      vornjwt::ClaimStrings out;
      for (;;) {
        auto more = r.NextElement();
        if (!more) return more.error();
        if (!*more) break;
        auto ek = r.Peek();
        if (!ek) return ek.error();
        // Checked per element so that the error names the type "string" and not the whole claim's
        // type; a null inside the list is refused too.
        if (*ek != Value::Kind::kString) return r.TypeError(KindName(*ek), "string");
        auto s = r.ReadString();
        if (!s) return s.error();
        out.push_back(std::move(*s));
      }
      v = std::move(out);
      return {};
    }
    default:
      return r.TypeError(KindName(*k), TypeName());
  }
}

}  // namespace json
