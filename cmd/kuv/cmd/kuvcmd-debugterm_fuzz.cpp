// Terminal output from the fuzzer through the decoder and the hex dump of
// `kuv debugterm`: nothing crashes, every line ends in a line feed and holds no
// character a terminal acts on, the streamed forms write the same text as the
// whole ones, and a writer that fails part way stops them with its error.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/kuv/cmd/kuvcmd-debugterm-decode.h"
#include "pkg/base/utf8.h"
#include "pkg/testutil/fuzzcheck.h"

namespace {

// Valid UTF-8 lines, each ending in "\n", without C0 controls, DEL or C1
// controls.
bool SafeLines(std::string_view s) {
  if (!s.empty() && s.back() != '\n') return false;
  for (size_t i = 0; i < s.size();) {
    const base::DecodedRune d = base::DecodeRune(s.substr(i));
    if (!d.valid) return false;
    if (d.rune != '\n' && (d.rune < 0x20 || (d.rune >= 0x7F && d.rune <= 0x9F))) return false;
    i += d.width;
  }
  return true;
}

// Takes the first `room` bytes written, then fails.
class FullWriter : public base::Writer {
 public:
  explicit FullWriter(size_t room) : room_(room) {}
  base::Result<size_t> Write(std::string_view data) override {
    if (data.size() > room_) return base::Error("no space left on device");
    room_ -= data.size();
    return data.size();
  }

 private:
  size_t room_;
};

void CheckStreamed(std::string_view whole, base::Result<> (*write)(std::string_view, base::Writer&),
                   std::string_view in) {
  base::StringWriter streamed;
  testutil::FuzzCheck(write(in, streamed).ok());
  testutil::FuzzCheck(streamed.str() == whole);
  if (whole.empty()) return;
  FullWriter full(whole.size() - 1);
  auto r = write(in, full);
  testutil::FuzzCheck(!r.ok() && r.error().message() == "no space left on device");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const std::string decoded = cmd::formatDebugTermDecode(in);
  testutil::FuzzCheck(decoded.empty() == in.empty());
  testutil::FuzzCheck(SafeLines(decoded));
  CheckStreamed(decoded, cmd::writeDebugTermDecode, in);

  const std::string dump = cmd::formatHexDump(in);
  testutil::FuzzCheck(SafeLines(dump));
  testutil::FuzzCheck(static_cast<size_t>(std::count(dump.begin(), dump.end(), '\n')) == (size + 15) / 16);
  CheckStreamed(dump, cmd::writeHexDump, in);
  return 0;
}
