// Token fuzz target: whatever the text, reading and verifying it never
// crashes; a token that verifies also reads unverified to the same claims;
// and no error text quotes the token.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/vornjwt/vornjwt.h"

namespace {

// The public key of the seed of 32 bytes 0x01, the fixed key of the tests,
// so seed tokens signed with it reach the signature check.
const bool kKeySet = [] {
  static const unsigned char kPub[32] = {0x8a, 0x88, 0xe3, 0xdd, 0x74, 0x09, 0xf1, 0x95, 0xfd, 0x52, 0xdb,
                                         0x2d, 0x3c, 0xba, 0x5d, 0x72, 0xca, 0x67, 0x09, 0xbf, 0x1d, 0x94,
                                         0x12, 0x1b, 0xf3, 0x74, 0x88, 0x01, 0xb4, 0x0f, 0x6f, 0x5c};
  return vornjwt::SetPublicKey(std::string_view(reinterpret_cast<const char*>(kPub), sizeof kPub)).ok();
}();

// Only a text with two dots counts: no fixed part of an error text holds two,
// so finding such a text in a message means it was copied from the input.
void CheckNoToken(const base::Error& err, std::string_view token) {
  const size_t firstDot = token.find('.');
  if (token.size() < 16 || firstDot == std::string_view::npos ||
      token.find('.', firstDot + 1) == std::string_view::npos) {
    return;
  }
  if (err.message().find(token) != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!kKeySet) std::abort();
  const std::string_view token(reinterpret_cast<const char*>(data), size);
  auto unverified = vornjwt::ParseUnverified(token);
  if (!unverified) CheckNoToken(unverified.error(), token);
  auto verified = vornjwt::ValidateAndExtract(token);
  if (!verified) {
    CheckNoToken(verified.error(), token);
  } else if (!unverified || !(*unverified == *verified)) {
    std::abort();
  }
  return 0;
}
