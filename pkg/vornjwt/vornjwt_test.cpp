/*
 * Checks the token functions from the outside, with tokens that the jwttest helpers sign under
 * fixed keys. The fixture gives each test a fresh key source, so the tests do not depend on their
 * order; one test also sets the program's key, which then stays set for the process. Many checks
 * compare the exact error text as well as the sentinel, so rewording a message means changing it
 * here too. OpenSSL serves as a second opinion on signatures, and one test runs this same binary
 * again as a child under a configuration that OpenSSL cannot load.
 */
#include "pkg/vornjwt/vornjwt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/base64.h"
#include "pkg/base/spawn.h"
#include "pkg/base/strings.h"
#include "pkg/vornjwt/jwttest.h"

// POSIX leaves it to the program to declare this variable; it is read below to build the child's
// environment.
extern char** environ;

namespace vornjwt {
namespace {

using jwttest::FixedKey;
using jwttest::OtherFixedKey;
using jwttest::SignClaims;
using jwttest::SignEdDSA;
using jwttest::SignHS256;
using jwttest::TestKey;

// For tokens whose claims are written out as JSON by hand, where the exact text matters or could
// not come from a VornJwtClaims value.
constexpr std::string_view kEdDSAHeader = R"({"alg":"EdDSA","typ":"JWT"})";

// Rounded down as the verifier does it. Tests that use the real clock keep a margin of at least
// ten seconds on the claims that are checked, so a tick during the test changes nothing.
int64_t NowSeconds() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// An error text must never carry the token or a recognisable piece of it.
void ExpectNoTokenText(const base::Error& err, std::string_view token) {
  const std::string& msg = err.message();
  // An empty text is found in any string, so the search below would fail for the empty token.
  if (token.empty()) return;
  EXPECT_EQ(msg.find(token), std::string::npos) << msg;
  size_t start = 0;
  // start may equal the size when the token ends in a dot; the last segment is then empty, and the
  // loop stops at the missing next dot.
  while (start <= token.size()) {
    size_t dot = token.find('.', start);
    std::string_view seg = token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Very short segments could turn up in a message by chance, so they are not searched for.
    if (seg.size() >= 6) {
      EXPECT_EQ(msg.find(seg), std::string::npos) << msg;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
}

// Each test verifies against a key source of its own, with no key at first.
class VornJwtTest : public ::testing::Test {
 protected:
  // A failed ASSERT ends this helper and marks the test as failed, but the calling test runs on.
  void UseKey(const TestKey& key) { ASSERT_TRUE(keys.Set(key.PublicKey)); }
  KeySource keys;
};

TEST_F(VornJwtTest, SetRefusesWrongSizeAndKeepsEarlierKey) {
  const TestKey a = FixedKey();
  const std::string token = SignClaims(VornJwtClaims{.Conn = "a"}, a);
  UseKey(a);

  // Nothing at all, the two neighbours of 32, and its double. After each refusal the token is
  // verified again, which would fail if Set had cleared or overwritten the key before checking the
  // length.
  for (size_t n : {size_t{0}, size_t{31}, size_t{33}, size_t{64}}) {
    SCOPED_TRACE(n);
    auto r = keys.Set(std::string(n, 'k'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("invalid public key size: expected 32, got {}", n));
    EXPECT_TRUE(ValidateAndExtract(token, keys)) << "the earlier key must stay in force";
  }

  // A new 32-byte key replaces the old one for every later verification.
  UseKey(OtherFixedKey());
  // The token that passed a moment ago now fails on its signature, so the second key took the
  // place of the first and was not added beside it.
  auto r = ValidateAndExtract(token, keys);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTokenSignatureInvalid())) << r.error().message();
}

TEST_F(VornJwtTest, ValidateAndExtractWithoutKeyFailsEvenForGoodToken) {
  // The token is good apart from the missing key. The error has no "failed to parse token" prefix
  // because the key is looked up before any parsing.
  const std::string token = SignClaims(VornJwtClaims{.Sock = "/tmp/s"}, FixedKey());
  auto r = ValidateAndExtract(token, keys);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "public key not set");
}

// The program's key, which SetPublicKey stores and the verifications without
// a key source of their own use, is apart from every other source's.
TEST_F(VornJwtTest, TheProgramsKeyIsApartFromAKeySourceOfItsOwn) {
  const std::string token = SignClaims(VornJwtClaims{.Conn = "p"}, FixedKey());
  // This key stays set for the rest of the process. The other tests pass their own source, so they
  // do not see it.
  ASSERT_TRUE(SetPublicKey(FixedKey().PublicKey));
  auto r = ValidateAndExtract(token);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Conn, "p");
  EXPECT_TRUE(ValidateAndIdentify(token));
  // The fixture's source is still empty although the program's key is set; below, giving the
  // fixture another key leaves the program's verdict as it was.
  EXPECT_EQ(ValidateAndExtract(token, keys).error().message(), "public key not set");
  UseKey(OtherFixedKey());
  EXPECT_TRUE(ValidateAndExtract(token)) << "the program's key is its own";
  EXPECT_TRUE(ProcessKeySource().Get().has_value());
}

TEST_F(VornJwtTest, ValidateAndExtractReturnsClaimsOfGoodToken) {
  UseKey(FixedKey());
  const int64_t now = NowSeconds();
  // Doubled braces are fmt's way of writing one brace; the three single pairs take the times.
  // "extra" is a claim the type does not know, with nested content that the reader has to skip,
  // and "aud" is a bare text that must arrive as a list of one.
  const std::string claimsJson = fmt::format(
      R"({{"iss":"vornsrv","sub":"s","aud":"only","exp":{},"nbf":{},"iat":{},"jti":"id1",)"
      R"("mainserver":true,"sock":"~/.vornterm/vorn.sock","routeid":"conn:x","procroute":true,)"
      R"("blockid":"b1","jobid":"j1","conn":"user@host","router":true,"extra":{{"ignored":[1,2]}}}})",
      now + 3600, now - 10, now - 20);
  auto r = ValidateAndExtract(SignEdDSA(kEdDSAHeader, claimsJson, FixedKey()), keys);
  ASSERT_TRUE(r) << r.error().message();

  // Filled field by field because the registered claims sit in a base class, whose members a
  // designated initialiser cannot name.
  VornJwtClaims want;
  want.Issuer = "vornsrv";
  want.Subject = "s";
  want.Audience = {"only"};
  want.ExpiresAt = NumericDate{now + 3600};
  want.NotBefore = NumericDate{now - 10};
  want.IssuedAt = NumericDate{now - 20};
  want.ID = "id1";
  want.MainServer = true;
  want.Sock = "~/.vornterm/vorn.sock";
  want.RouteId = "conn:x";
  want.ProcRoute = true;
  want.BlockId = "b1";
  want.JobId = "j1";
  want.Conn = "user@host";
  want.Router = true;
  EXPECT_EQ(*r, want);
  EXPECT_EQ(r->GetAudience(), ClaimStrings{"only"});
  EXPECT_EQ(r->GetExpirationTime(), NumericDate{now + 3600});
  EXPECT_EQ(r->GetIssuer(), "vornsrv");
}

TEST_F(VornJwtTest, TokenWithoutTimeClaimsIsAcceptedHoweverOld) {
  UseKey(FixedKey());
  // Issued-at is never checked, and nothing requires an expiry.
  auto r = ValidateAndExtract(SignEdDSA(kEdDSAHeader, R"({"iat":1,"conn":"old"})", FixedKey()), keys);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Conn, "old");
}

TEST_F(VornJwtTest, TimeClaimsAreCheckedWithoutLeeway) {
  UseKey(FixedKey());
  // The test reads this clock once into t and counts from there, so it relies on the clock
  // standing still until Advance is called.
  rt::ManualClock clock;
  const int64_t t = std::chrono::floor<std::chrono::seconds>(clock.WallNow().time_since_epoch()).count();
  auto signWith = [](std::string_view claims) { return SignEdDSA(kEdDSAHeader, claims, FixedKey()); };
  // Three tokens around t: exp at t - 1 is already over, exp at t + 1 still holds, and nbf at t +
  // 1 has not begun.
  const std::string expOneSecondAgo = signWith(fmt::format(R"({{"exp":{}}})", t - 1));
  const std::string expNextSecond = signWith(fmt::format(R"({{"exp":{}}})", t + 1));
  const std::string nbfNextSecond = signWith(fmt::format(R"({{"nbf":{}}})", t + 1));

  auto r = ValidateAndExtract(expOneSecondAgo, keys, clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to parse token: token has invalid claims: token is expired");
  EXPECT_TRUE(r.error().Is(ErrTokenExpired()));

  EXPECT_TRUE(ValidateAndExtract(expNextSecond, keys, clock));
  r = ValidateAndExtract(nbfNextSecond, keys, clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to parse token: token has invalid claims: token is not valid yet");
  EXPECT_TRUE(r.error().Is(ErrTokenNotValidYet()));

  // Exactly at t+1: the expiry has come and the not-before has passed.
  clock.Advance(std::chrono::sys_seconds(std::chrono::seconds(t + 1)) - clock.WallNow());
  // Both verdicts turn round at the same instant. With now equal to t + 1, the expiry test is "now
  // >= exp" and refuses, while the not-before test is "now < nbf" and lets the token through.
  r = ValidateAndExtract(expNextSecond, keys, clock);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTokenExpired())) << r.error().message();
  EXPECT_TRUE(ValidateAndExtract(nbfNextSecond, keys, clock));
}

TEST_F(VornJwtTest, OtherSigningMethodsAreRefused) {
  const TestKey key = FixedKey();
  UseKey(key);
  const std::string claims = R"({"conn":"x","mainserver":true})";
  struct Case {
    std::string name;
    std::string token;
    std::string want;
  };
  const std::string unexpected = "failed to parse token: token is unverifiable: unexpected signing method: ";
  // The first four names are on the parser's list of known methods, so they get as far as the
  // comparison with "EdDSA". "Ed448" and "eddsa" are not on it and stop in the parser, as do a
  // missing "alg" and one that is a list. Most of these tokens carry a real Ed25519 signature by
  // the right key, so what refuses them is the name in the header and not the signature.
  const Case cases[] = {
      // The classic confusion: HMAC keyed with the public key, which every holder knows.
      {"hs256-public-key", SignHS256(R"({"alg":"HS256","typ":"JWT"})", claims, key.PublicKey), unexpected + "HS256"},
      {"none", jwttest::SigningInput(R"({"alg":"none"})", claims) + ".", unexpected + "none"},
      {"rs256", SignEdDSA(R"({"alg":"RS256"})", claims, key), unexpected + "RS256"},
      {"es256", SignEdDSA(R"({"alg":"ES256"})", claims, key), unexpected + "ES256"},
      {"unknown", SignEdDSA(R"({"alg":"Ed448"})", claims, key),
       "failed to parse token: token is unverifiable: signing method (alg) is unavailable"},
      {"missing", SignEdDSA(R"({"typ":"JWT"})", claims, key),
       "failed to parse token: token is unverifiable: signing method (alg) is unspecified"},
      {"not-text", SignEdDSA(R"({"alg":["EdDSA"]})", claims, key),
       "failed to parse token: token is unverifiable: signing method (alg) is unspecified"},
      {"wrong-case", SignEdDSA(R"({"alg":"eddsa"})", claims, key),
       "failed to parse token: token is unverifiable: signing method (alg) is unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ValidateAndExtract(c.token, keys);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    // The three different texts share one sentinel, so a caller can treat them alike.
    EXPECT_TRUE(r.error().Is(ErrTokenUnverifiable()));
  }
}

TEST_F(VornJwtTest, SignatureMustMatchKeyAndContent) {
  UseKey(FixedKey());
  const std::string good = SignClaims(VornJwtClaims{.JobId = "j1", .Conn = "a"}, FixedKey());
  const std::string sigSeg = good.substr(good.rfind('.') + 1);
  // The job id goes from j1 to j2 while the signature made for j1 is kept, which is what changing
  // a claim after signing amounts to.
  const std::string forgedClaims =
      jwttest::SigningInput(kEdDSAHeader, json::Marshal(VornJwtClaims{.JobId = "j2", .Conn = "a"})) + "." + sigSeg;
  const std::string rawSig = *base::Base64URLDecode(sigSeg);
  // One bit of byte 10 changes; the length stays at 64, so this case gets past the size check and
  // is refused by the Ed25519 check itself.
  std::string flipped = rawSig;
  flipped[10] = static_cast<char>(flipped[10] ^ 1);
  // The final dot is included, so a signature can be appended directly, and the prefix alone is a
  // token with an empty signature.
  const std::string prefix = good.substr(0, good.rfind('.') + 1);

  // The first three cases have 64 signature bytes and reach libsodium. Those with 63, 65 and 0
  // bytes stop at the length check. All six must give the same message.
  const std::pair<std::string_view, std::string> cases[] = {
      {"other key", SignClaims(VornJwtClaims{.JobId = "j1", .Conn = "a"}, OtherFixedKey())},
      {"changed claims", forgedClaims},
      {"flipped bit", prefix + base::Base64URLEncode(flipped)},
      {"short signature", prefix + base::Base64URLEncode(rawSig.substr(0, 63))},
      {"long signature", prefix + base::Base64URLEncode(rawSig + "x")},
      {"empty signature", prefix},
  };
  for (const auto& [name, token] : cases) {
    SCOPED_TRACE(name);
    auto r = ValidateAndExtract(token, keys);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to parse token: token signature is invalid: ed25519: verification error");
    EXPECT_TRUE(r.error().Is(ErrTokenSignatureInvalid()));
    ExpectNoTokenText(r.error(), token);
  }
  // The unchanged token still passes, so the refusals above come from the changes and not from the
  // key or the setup.
  EXPECT_TRUE(ValidateAndExtract(good, keys));
}

// The verdict on every edge of the signature encoding is the one of OpenSSL's
// Ed25519 verifier: a malleated S (S + L), S at or above L, points that are
// not on the curve or of small order, and every single flipped bit.
TEST_F(VornJwtTest, SignatureVerdictsMatchOpenssl) {
  const TestKey key = FixedKey();
  UseKey(key);
  const std::string good = SignClaims(VornJwtClaims{.Conn = "c"}, key);
  const std::string input = good.substr(0, good.rfind('.'));
  const std::string sig = *base::Base64URLDecode(good.substr(good.rfind('.') + 1));
  // L, the order of the base point, little-endian.
  const unsigned char kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // Gives f a copy of the genuine signature to change in its second half, bytes 32 to 63, which
  // hold S; the first half, R, stays as signed.
  auto withS = [&](auto f) {
    std::string out = sig;
    f(reinterpret_cast<unsigned char*>(out.data() + 32));
    return out;
  };
  // Adding L leaves S the same modulo the group order, so the curve equation would still hold;
  // such a signature is refused because S must be below L. The case with R as the identity has
  // 0x01 and then zeros, which encodes the point with y = 1.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"good", sig},
      {"S + L", withS([&](unsigned char* s) {
         // Adds two 256-bit numbers byte by byte from the low end. For 0x20 + 0xed the sum is
         // 0x10d: 0x0d is stored and 1 is carried. No carry is left after the last byte, since S
         // is below L and L is below 2^253, which keeps the sum under 2^254.
         unsigned carry = 0;
         for (int i = 0; i < 32; ++i) {
           carry += s[i] + kL[i];
           s[i] = static_cast<unsigned char>(carry);
           carry >>= 8;
         }
       })},
      {"S = L", withS([&](unsigned char* s) { std::copy(kL, kL + 32, s); })},
      {"S top bit", withS([](unsigned char* s) { s[31] |= 0x80; })},
      {"R identity, S zero", std::string("\x01") + std::string(63, '\0')},
      {"R not on the curve", std::string(32, '\xff') + sig.substr(32)},
      {"all zero", std::string(64, '\0')},
  };
  // 512 bits are the 64 bytes of the signature. Bit 300, for example, is bit 4 of byte 37, as 37 *
  // 8 = 296.
  for (size_t bit = 0; bit < 512; ++bit) {
    std::string flipped = sig;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    cases.emplace_back(fmt::format("bit {}", bit), flipped);
  }

  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.PublicKey.data()), 32);
  ASSERT_NE(pkey, nullptr);
  int accepted = 0;
  for (const auto& [name, s] : cases) {
    SCOPED_TRACE(name);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // The digest argument is null because Ed25519 does its own hashing; OpenSSL expects no digest
    // name for this key type.
    ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pkey), 1);
    // The call returns 1 for a match, while 0 and negative values mean a mismatch or an error.
    // Comparing with 1 counts both as a refusal.
    const bool openssl = EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                                          reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    EVP_MD_CTX_free(md);
    // The bytes are encoded afresh, so the segment is well formed and a refusal has to come from
    // the signature.
    const bool ours = static_cast<bool>(ValidateAndExtract(input + "." + base::Base64URLEncode(s), keys));
    EXPECT_EQ(ours, openssl);
    accepted += ours ? 1 : 0;
  }
  EVP_PKEY_free(pkey);
  // Agreement alone would also hold if both verifiers refused everything. Of the 519 cases, the
  // untouched signature must be the one that passes.
  EXPECT_EQ(accepted, 1) << "only the genuine signature verifies";
}

// A key of small order would let one signature fit every message; no key pair
// has one, and none verifies anything.
TEST_F(VornJwtTest, SmallOrderKeysVerifyNothing) {
  // With the identity as key, verification asks whether S·B equals R + h·A. Here both sides are
  // the identity whatever the hash h is, so a verifier that tests the equation alone would accept
  // this signature for any message.
  const std::string universal = std::string("\x01") + std::string(63, '\0');  // R = identity, S = 0
  // The encodings of y = 1, the identity, and of y = 0, a point of order four.
  const std::string smallOrder[] = {std::string("\x01") + std::string(31, '\0'), std::string(32, '\0')};
  for (const std::string& k : smallOrder) {
    // Set looks at the length alone, so these keys are stored; the refusal comes when a token is
    // verified against them.
    ASSERT_TRUE(keys.Set(k));
    auto r = ValidateAndExtract(jwttest::SigningInput(kEdDSAHeader, R"({"mainserver":true})") + "." +
                                base::Base64URLEncode(universal), keys);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrTokenSignatureInvalid())) << r.error().message();
  }
}

// Malformed tokens fail the same way verified or not, and the error names the
// fault without quoting the token.
TEST_F(VornJwtTest, MalformedTokensAreRefusedWithoutQuotingThem) {
  const TestKey key = FixedKey();
  UseKey(key);
  const std::string good = SignClaims(VornJwtClaims{.Sock = "/tmp/sock", .Conn = "conn1"}, key);
  // Well-formed parts for the cases below, so that each case breaks one thing and the error can be
  // traced to it.
  const std::string h = base::Base64URLEncode(kEdDSAHeader);
  const std::string c = base::Base64URLEncode(R"({"sock":"/tmp/sock"})");
  const std::string s = good.substr(good.rfind('.') + 1);
  struct Case {
    std::string name;
    std::string token;
    std::string want;  // the parser's error
  };
  // Shared by the cases that have too few or too many dots. A dot after a good token makes a
  // fourth segment, although that segment is empty.
  const std::string segs = "token is malformed: token contains an invalid number of segments";
  // The offsets follow from the data. "JWT1" makes the header 28 bytes long, so it needs padding:
  // 38 characters, then the first "=" at offset 38. The usual header has 27 bytes and would get no
  // padding. A 0xfb byte begins with the bits 111110, value 62, which the standard alphabet writes
  // as "+", so that signature fails at offset 0. In "e30*" the star stands at offset 3.
  const Case cases[] = {
      {"empty", "", segs},
      {"one segment", h, segs},
      {"two segments", h + "." + c, segs},
      {"four segments", good + ".", segs},
      {"five segments", good + "." + s, segs},
      {"padded header", base::Base64Encode(R"({"alg":"EdDSA","typ":"JWT1"})") + "." + c + "." + s,
       "token is malformed: could not base64 decode header: illegal base64 data at input byte 38"},
      {"standard alphabet", h + "." + c + "." + base::Base64Encode(std::string(64, '\xfb')),
       "token is malformed: could not base64 decode signature: illegal base64 data at input byte 0"},
      {"header not json", base::Base64URLEncode("alg=EdDSA") + "." + c + "." + s,
       "token is malformed: could not JSON decode header: invalid character 'a' looking for beginning of value"},
      {"header array", base::Base64URLEncode(R"(["EdDSA"])") + "." + c + "." + s,
       "token is malformed: could not JSON decode header: header is a JSON array, not an object"},
      {"claims bad base64", h + ".e30*." + s,
       "token is malformed: could not base64 decode claim: illegal base64 data at input byte 3"},
      {"claims not json", h + "." + base::Base64URLEncode("{sock}") + "." + s,
       "token is malformed: could not JSON decode claim: invalid character 's' looking for beginning of object key "
       "string"},
      {"claims truncated", h + "." + base::Base64URLEncode(R"({"sock":)") + "." + s,
       "token is malformed: could not JSON decode claim: unexpected end of JSON input"},
      {"claims array", h + "." + base::Base64URLEncode("[]") + "." + s,
       "token is malformed: could not JSON decode claim: claims are a JSON array, not an object"},
      {"claims null", h + "." + base::Base64URLEncode("null") + "." + s,
       "token is malformed: could not JSON decode claim: claims are a JSON null, not an object"},
      {"claims string", h + "." + base::Base64URLEncode(R"("sock")") + "." + s,
       "token is malformed: could not JSON decode claim: claims are a JSON string, not an object"},
      {"claims empty", h + ".." + s, "token is malformed: could not JSON decode claim: unexpected end of JSON input"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // No key plays a part here. The checked route uses the same parser, so its error below must be
    // this text behind the "failed to parse token" prefix.
    auto unverified = ParseUnverified(tc.token);
    ASSERT_FALSE(unverified);
    EXPECT_EQ(unverified.error().message(), tc.want);
    EXPECT_TRUE(unverified.error().Is(ErrTokenMalformed()));
    ExpectNoTokenText(unverified.error(), tc.token);

    auto verified = ValidateAndExtract(tc.token, keys);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().message(), "failed to parse token: " + tc.want);
    EXPECT_TRUE(verified.error().Is(ErrTokenMalformed()));
  }
}

// The last character of a segment whose length leaves spare bits can be
// written 4 or 16 ways with the same bytes; only the way the encoder writes
// it is read, so a token has one text. Its identity names it: the same for
// its one text, another for any other token, and never the token itself.
TEST_F(VornJwtTest, EachTokenHasOneTextAndOneIdentity) {
  const TestKey key = FixedKey();
  UseKey(key);
  // In the order of the encoding, so a character's position is its 6-bit value.
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // Claims of 19 bytes: 26 characters, the last with 4 spare bits.
  const std::string claimsJson = R"({"sock":"/tmp/soc"})";
  // One byte over a multiple of three: 19 bytes are 152 bits, and 26 characters hold 156, which
  // leaves the 4 spare bits this test needs.
  ASSERT_EQ(claimsJson.size() % 3, 1u);
  const std::string good = SignEdDSA(kEdDSAHeader, claimsJson, key);
  const size_t dot1 = good.find('.'), dot2 = good.rfind('.');
  ASSERT_EQ(good.size() - dot2 - 1, 86u) << "64 signature bytes: 86 characters, 4 spare bits in the last";

  struct Variant {
    std::string name;
    size_t at;  // the character written another way
    std::string want;
  };
  std::vector<Variant> variants;
  // Four spare bits have 15 values other than zero. The signature gets one variant for each, and
  // the claims get the same 15 after it.
  for (int spare = 1; spare < 16; ++spare) {
    variants.push_back({"signature +" + std::to_string(spare), good.size() - 1,
                        "token is malformed: could not base64 decode signature: illegal base64 data at input byte 85"});
  }
  for (int spare = 1; spare < 16; ++spare) {
    variants.push_back({"claims +" + std::to_string(spare), dot2 - 1,
                        "token is malformed: could not base64 decode claim: illegal base64 data at input byte 25"});
  }
  ASSERT_EQ(dot2 - dot1 - 1, 26u);
  for (size_t i = 0; i < variants.size(); ++i) {
    const Variant& v = variants[i];
    SCOPED_TRACE(v.name);
    std::string text = good;
    const size_t value = kAlphabet.find(text[v.at]);
    ASSERT_EQ(value % 16, 0u) << "the encoder writes the spare bits as zero";
    // i % 15 + 1 runs from 1 to 15 for the signature and again for the claims, matching the names
    // given above. The original value is a multiple of 16 and at most 48, so the sum stays at or
    // below 63, inside the alphabet.
    text[v.at] = kAlphabet[value + (i % 15) + 1];
    auto segment = [&](const std::string& t) {
      return v.at == good.size() - 1 ? t.substr(dot2 + 1) : t.substr(dot1 + 1, dot2 - dot1 - 1);
    };
    ASSERT_EQ(base::Base64URLDecode(segment(text)).value(), base::Base64URLDecode(segment(good)).value())
        << "the shared decoder reads the same bytes";
    auto verified = ValidateAndIdentify(text, keys);
    ASSERT_FALSE(verified);
    // A variant of the claims changes the signed text as well, but the parser stops before any
    // signature is checked, so the error names the claims segment.
    EXPECT_EQ(verified.error().message(), "failed to parse token: " + v.want);
    EXPECT_TRUE(verified.error().Is(ErrTokenMalformed()));
    auto unverified = ParseUnverified(text);
    ASSERT_FALSE(unverified);
    EXPECT_EQ(unverified.error().message(), v.want);
  }

  auto first = ValidateAndIdentify(good, keys);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Claims.Sock, "/tmp/soc");
  // The hash has 32 bytes, or 256 bits, and unpadded Base64 needs 43 characters of 6 bits for
  // them.
  EXPECT_EQ(first->Identity.size(), 43u);
  EXPECT_EQ(good.find(first->Identity), std::string::npos);
  for (std::string_view seg : {good.substr(0, dot1), good.substr(dot1 + 1, dot2 - dot1 - 1), good.substr(dot2 + 1)}) {
    EXPECT_EQ(first->Identity.find(seg.substr(0, 8)), std::string::npos);
  }
  // Verifying again must give the same identity: it depends on the token alone, with no time or
  // random part in it.
  auto again = ValidateAndIdentify(good, keys);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Identity, first->Identity);
  // One letter of the socket path differs and the token is signed with the same key, so both are
  // valid and just their identities tell them apart.
  auto other = ValidateAndIdentify(SignEdDSA(kEdDSAHeader, R"({"sock":"/tmp/sic"})", key), keys);
  ASSERT_TRUE(other);
  EXPECT_NE(other->Identity, first->Identity);
}

TEST_F(VornJwtTest, ClaimsOfWrongJsonTypeAreRefused) {
  UseKey(FixedKey());
  struct Case {
    std::string_view claims;
    std::string_view want;  // after "token is malformed: could not JSON decode claim: "
  };
  // A number in quotes is not converted. 1e300 is a fine double but far outside int64, and -9.3e18
  // lies just below the lower limit of about -9.22e18; these two errors quote the number, while
  // errors of kind name the kind. For "aud", a lone 5 is measured against the whole claim type,
  // but a 5 inside the list against "string".
  const Case cases[] = {
      {R"({"exp":"1700000000"})", R"(json: cannot unmarshal string into field "exp" of type vornjwt.NumericDate)"},
      {R"({"nbf":true})", R"(json: cannot unmarshal bool into field "nbf" of type vornjwt.NumericDate)"},
      {R"({"iat":1e300})", R"(json: cannot unmarshal number 1e300 into field "iat" of type vornjwt.NumericDate)"},
      {R"({"exp":-9.3e18})", R"(json: cannot unmarshal number -9.3e18 into field "exp" of type vornjwt.NumericDate)"},
      {R"({"aud":5})", R"(json: cannot unmarshal number into field "aud" of type vornjwt.ClaimStrings)"},
      {R"({"aud":["a",5]})", R"(json: cannot unmarshal number into field "aud" of type string)"},
      {R"({"aud":{"a":1}})", R"(json: cannot unmarshal object into field "aud" of type vornjwt.ClaimStrings)"},
      {R"({"mainserver":"true"})", R"(json: cannot unmarshal string into field "mainserver" of type bool)"},
      {R"({"router":1})", R"(json: cannot unmarshal number into field "router" of type bool)"},
      {R"({"sock":["/tmp/s"]})", R"(json: cannot unmarshal array into field "sock" of type string)"},
      {R"({"jobid":7})", R"(json: cannot unmarshal number into field "jobid" of type string)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.claims);
    // The signature is genuine, so these refusals are owed to the claims alone.
    auto r = ValidateAndExtract(SignEdDSA(kEdDSAHeader, c.claims, FixedKey()), keys);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              fmt::format("failed to parse token: token is malformed: could not JSON decode claim: {}", c.want));
  }
}

TEST_F(VornJwtTest, ClaimFormsThatDecode) {
  struct Case {
    std::string_view claims;
    ClaimStrings aud;
    std::optional<NumericDate> exp;
  };
  // A null or an empty list both give no audience, and a null expiry counts as absent. 17e8 is a
  // whole number in exponent form, which the integer reading does not take in full, so it goes
  // through the double. -1.5 becomes -2, as fractions round down and not towards zero.
  const Case cases[] = {
      {R"({"aud":"one"})", {"one"}, std::nullopt},
      {R"({"aud":["a","b"]})", {"a", "b"}, std::nullopt},
      {R"({"aud":null,"exp":null})", {}, std::nullopt},
      {R"({"aud":[],"exp":1700000000.9})", {}, NumericDate{1700000000}},
      {R"({"exp":17e8})", {}, NumericDate{1700000000}},
      {R"({"exp":-1.5})", {}, NumericDate{-2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.claims);
    // Read without verification, because a date such as two seconds before 1970 would be refused
    // as expired.
    auto r = ParseUnverified(SignEdDSA(kEdDSAHeader, c.claims, FixedKey()));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Audience, c.aud);
    EXPECT_EQ(r->ExpiresAt, c.exp);
  }
}

TEST_F(VornJwtTest, ClaimsJsonKeysInOrderAndOmittedWhenEmpty) {
  EXPECT_EQ(json::Marshal(VornJwtClaims{}), "{}");
  VornJwtClaims all;
  all.Issuer = "i";
  all.Subject = "s";
  all.Audience = {"a"};
  all.ExpiresAt = NumericDate{2};
  all.NotBefore = NumericDate{1};
  // Zero is on purpose: a date is left out when it is absent, not when its value is zero, so
  // "iat":0 must appear in the text below.
  all.IssuedAt = NumericDate{0};
  all.ID = "j";
  all.MainServer = true;
  all.Sock = "/s";
  all.RouteId = "r";
  all.ProcRoute = true;
  all.BlockId = "b";
  all.JobId = "job";
  all.Conn = "c";
  all.Router = true;
  // The keys come in the order of JsonFields, and the audience is written as a list although it
  // has one entry. Changing that order changes the text, and with it what gets signed.
  EXPECT_EQ(json::Marshal(all),
            R"({"iss":"i","sub":"s","aud":["a"],"exp":2,"nbf":1,"iat":0,"jti":"j","mainserver":true,"sock":"/s",)"
            R"("routeid":"r","procroute":true,"blockid":"b","jobid":"job","conn":"c","router":true})");
}

TEST_F(VornJwtTest, ParseUnverifiedIgnoresSignatureAndTimeButNotShape) {
  // No key is set: reading claims needs none.
  const std::string expiredWrongKey = SignEdDSA(
      kEdDSAHeader, fmt::format(R"({{"exp":{},"sock":"/tmp/s","conn":"c"}})", NowSeconds() - 100), OtherFixedKey());
  // The token is expired by 100 seconds and signed with another key; neither may matter here.
  auto r = ParseUnverified(expiredWrongKey);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Sock, "/tmp/s");
  EXPECT_EQ(r->Conn, "c");

  // Any known method reads, with any (even empty) signature.
  auto none = ParseUnverified(jwttest::SigningInput(R"({"alg":"none"})", R"({"routeid":"x"})") + ".");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(none->RouteId, "x");

  // The list of known methods applies even without verification. The error comes straight from the
  // parser, with no prefix.
  auto unknown = ParseUnverified(jwttest::SigningInput(R"({"alg":"XX1"})", "{}") + ".");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "token is unverifiable: signing method (alg) is unavailable");
}

TEST_F(VornJwtTest, ClaimsToRpcCtxTakesIdentityClaimsOnly) {
  VornJwtClaims claims;
  // Issuer, expiry, main-server flag and job id are set so that a leak into the context would
  // show; comparing the whole struct below would catch it.
  claims.Issuer = "vornsrv";
  claims.ExpiresAt = NumericDate{99};
  claims.MainServer = true;
  claims.JobId = "job1";
  claims.Sock = "~/s.sock";
  claims.RouteId = "proc:1";
  claims.ProcRoute = true;
  claims.BlockId = "b1";
  claims.Conn = "user@host";
  claims.Router = true;
  const kuvrpc::RpcContext ctx = claimsToRpcCtx(claims);
  EXPECT_EQ(ctx, (kuvrpc::RpcContext{.SockName = "~/s.sock", .RouteId = "proc:1", .ProcRoute = true,
                                     .BlockId = "b1", .Conn = "user@host", .IsRouter = true}));
  // Pins the JSON names of the context too, which differ from the claims' names: "sock" becomes
  // "sockname" and "router" becomes "isrouter".
  EXPECT_EQ(json::Marshal(ctx),
            R"({"sockname":"~/s.sock","routeid":"proc:1","procroute":true,"blockid":"b1","conn":"user@host",)"
            R"("isrouter":true})");
  // A token that names just a job gives the same context as no claims at all.
  EXPECT_EQ(claimsToRpcCtx(VornJwtClaims{.JobId = "j", .Router = false}), kuvrpc::RpcContext{});
}

// The program is linked statically and meets whatever OpenSSL configuration
// the machine has. One that names a module it cannot load breaks OpenSSL's
// default context; verification must not depend on it. The check runs in a
// child process, since OpenSSL reads its configuration once per process.
constexpr const char* kChildEnv = "VORNJWT_TEST_BROKEN_OPENSSL_CONF";

TEST_F(VornJwtTest, VerifiesUnderBrokenOpensslConfiguration) {
  // This test runs twice. The parent finds the variable unset, prepares the configuration and
  // starts the child. The child finds it set, does the real check and returns before it could
  // start another child.
  if (std::getenv(kChildEnv) != nullptr) {
    // The child: the default context really is broken here.
    const TestKey key = FixedKey();
    // Proves the setup first: if OpenSSL can still make a key, the configuration was not picked up
    // and a passing verification would mean nothing.
    EVP_PKEY* viaDefault = EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.PublicKey.data()), 32);
    EXPECT_EQ(viaDefault, nullptr) << "the broken configuration was not read; the test proves nothing";
    EVP_PKEY_free(viaDefault);
    UseKey(key);
    // Signing happens in the child as well, so the test helper must also work without OpenSSL's
    // default context.
    auto r = ValidateAndExtract(SignClaims(VornJwtClaims{.Conn = "c"}, key), keys);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Conn, "c");
    return;
  }

  // The process id keeps test runs that go on at the same time from writing to one file.
  const std::string conf = ::testing::TempDir() + "vornjwt-broken-openssl-" + std::to_string(getpid()) + ".cnf";
  {
    // The enclosing block closes the stream, so the whole text is in the file before the child
    // starts.
    std::ofstream out(conf);
    // Activates a provider whose module path does not exist. config_diagnostics makes OpenSSL
    // report the failure instead of passing over it.
    out << "openssl_conf = openssl_init\nconfig_diagnostics = 1\n[openssl_init]\nproviders = provider_sect\n"
           "[provider_sect]\nbroken = broken_sect\n[broken_sect]\nactivate = 1\n"
           "module = /nonexistent/vornjwt-test-provider.so\n";
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    // An inherited OPENSSL_CONF would compete with the one added below, and GTEST_ variables such
    // as a filter or shard setting could change which tests the child runs.
    if (!kv.starts_with("OPENSSL_CONF=") && !kv.starts_with("GTEST_")) env.emplace_back(kv);
  }
  env.push_back("OPENSSL_CONF=" + conf);
  env.push_back(std::string(kChildEnv) + "=1");
  // On this test's own standard streams, so its output shows with ours.
  const std::string filter = "--gtest_filter=VornJwtTest.VerifiesUnderBrokenOpensslConfiguration";
  // On Linux this path leads to the running binary itself, so the child is the same build, limited
  // by the filter to this one test.
  auto pid = base::Spawn({.Path = "/proc/self/exe",
                          .Argv = {"/proc/self/exe", filter},
                          .Envp = env,
                          .Fds = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}});
  ASSERT_TRUE(pid) << pid.error().message();
  int status = 0;
  ASSERT_EQ(waitpid(*pid, &status, 0), *pid);
  // Removed once the child has ended and before its status is judged, so a failing child does not
  // leave the file behind.
  std::remove(conf.c_str());
  // A child killed by a signal has no exit status, so that is ruled out before the status is read.
  // Google Test exits with a status other than zero when a test fails.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's test failed; see its output above";
}

TEST_F(VornJwtTest, KeyCanBeReplacedWhileOthersVerify) {
  const TestKey a = FixedKey();
  const TestKey b = OtherFixedKey();
  const std::string token = SignClaims(VornJwtClaims{.Conn = "c"}, a);
  UseKey(a);
  // The threads count surprises in an atomic and the main thread judges the total after joining
  // them.
  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> verifiers;
  for (int i = 0; i < 3; ++i) {
    verifiers.emplace_back([&] {
      while (!stop.load()) {
        // The key is copied once per call, so a verification sees one whole key. It succeeds under
        // a and fails on the signature under b; a mixture of the two would be refused in the same
        // way.
        auto r = ValidateAndExtract(token, keys);
        // Either key may be in force; no other outcome is possible.
        if (!r && !r.error().Is(ErrTokenSignatureInvalid())) unexpected.fetch_add(1);
      }
    });
  }
  // Even rounds set b and odd ones a, so both outcomes can occur while the threads run. The last
  // round, 199, leaves a in force.
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(keys.Set(i % 2 == 0 ? b.PublicKey : a.PublicKey));
  stop.store(true);
  for (std::thread& t : verifiers) t.join();
  EXPECT_EQ(unexpected.load(), 0);
  // Sets the key outright, so the final check does not rest on how many rounds the loop made.
  UseKey(a);
  EXPECT_TRUE(ValidateAndExtract(token, keys));
}

}  // namespace
}  // namespace vornjwt
