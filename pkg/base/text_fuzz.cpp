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

namespace {

// Whether s holds a character a terminal acts on (keepLines: tab and newline
// aside).
bool HasControl(std::string_view s, bool keepLines) {
  for (size_t i = 0; i < s.size();) {
    const base::DecodedRune d = base::DecodeRune(s.substr(i));
    const auto c = static_cast<unsigned char>(s[i]);
    const bool control = d.valid ? d.rune < 0x20 || (d.rune >= 0x7F && d.rune <= 0x9F) : c >= 0x80 && c <= 0x9F;
    if (control && !(keepLines && (c == '\t' || c == '\n'))) return true;
    i += d.width;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto d = base::Base64Decode(in); d && base::Base64Encode(*d).size() != in.size()) __builtin_trap();
  if (auto d = base::Base64URLDecode(in)) (void)base::Base64URLEncode(*d);
  if (!base::ValidUtf8(base::Quote(in))) __builtin_trap();
  if (auto u = base::UUID::Parse(in)) {
    if (base::UUID::Parse(u->String()).value() != *u) __builtin_trap();
  }
  if (HasControl(base::EscapeControls(in), false) || HasControl(base::EscapeControlsKeepLines(in), true) ||
      HasControl(base::ReplaceControls(in), false)) {
    __builtin_trap();
  }
  (void)base::ToLowerUtf8(in);
  (void)base::TrimSpace(in);
  (void)base::Fields(in);
  return 0;
}
