// A server's response from the fuzzer: the first byte sets how the rest is
// cut into reads, the second the body's limit. The head and the body must
// come out the same, to the byte and to the error text, however the reads
// cut the stream, and the body must keep to its limit.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/faviconcache/httpresponse.h"
#include "pkg/testutil/choppyreader.h"
#include "pkg/testutil/fuzzcheck.h"

namespace {

struct Outcome {
  std::string headError, bodyError;
  faviconcache::ResponseHead head;
  faviconcache::ResponseBody body;

  bool operator==(const Outcome& o) const {
    return headError == o.headError && bodyError == o.bodyError && head.status == o.head.status &&
           head.headers == o.head.headers && body.data == o.body.data && body.tooLarge == o.body.tooLarge;
  }
};

Outcome Read(base::Reader& stream, size_t limit) {
  faviconcache::ResponseReader reader(stream);
  Outcome out;
  auto head = reader.ReadHead();
  if (!head) {
    out.headError = head.error().message();
    testutil::FuzzCheck(!out.headError.empty());
    return out;
  }
  out.head = *head;
  testutil::FuzzCheck(out.head.status >= 0 && out.head.status <= 999);
  for (const auto& [name, value] : out.head.headers) {
    for (char c : name) testutil::FuzzCheck(c < 'A' || c > 'Z');
  }
  auto body = reader.ReadBody(out.head, limit);
  if (!body) {
    out.bodyError = body.error().message();
    testutil::FuzzCheck(!out.bodyError.empty());
    return out;
  }
  out.body = *body;
  if (out.body.tooLarge) {
    // Announced too large and left unread, or read one byte past the limit.
    testutil::FuzzCheck(*out.body.tooLarge > limit);
    testutil::FuzzCheck(out.body.data.empty() || out.body.data.size() == limit + 1);
  } else {
    testutil::FuzzCheck(out.body.data.size() <= limit);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t period = data[0] % 32 + 1;
  const size_t limit = static_cast<size_t>(data[1]) * 4;
  const std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  base::StringReader wholeStream{std::string(in)};
  testutil::ChoppyReader choppyStream(in, period);
  testutil::FuzzCheck(Read(wholeStream, limit) == Read(choppyStream, limit));
  return 0;
}
