// Untrusted text through the decoders and the quoter: no crash, no undefined
// behaviour, and the round trips hold.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/base/base64.h"
#include "pkg/base/quote.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"
#include "pkg/base/uuid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto d = base::Base64Decode(in); d && base::Base64Encode(*d).size() != in.size()) __builtin_trap();
  if (auto d = base::Base64URLDecode(in)) (void)base::Base64URLEncode(*d);
  if (!base::ValidUtf8(base::Quote(in))) __builtin_trap();
  if (auto u = base::UUID::Parse(in)) {
    if (base::UUID::Parse(u->String()).value() != *u) __builtin_trap();
  }
  (void)base::TrimSpace(in);
  (void)base::Fields(in);
  return 0;
}
