// A file's first bytes, its name and a mime.types text from the fuzzer: the
// sniffer never crashes and looks at no more than its first kSniffLen bytes,
// an extension is the lower-cased tail from the last dot, and a registry
// filled from any text answers every lookup.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/base/strings.h"
#include "pkg/util/fileutil/fileutil.h"
#include "pkg/util/fileutil/mimedb.h"
#include "pkg/util/fileutil/sniff.h"
#include "pkg/testutil/fuzzcheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const std::string_view sniffed = fileutil::SniffMimeType(in);
  testutil::FuzzCheck(!sniffed.empty());
  testutil::FuzzCheck(sniffed == fileutil::SniffMimeType(in.substr(0, fileutil::kSniffLen)));

  const std::string ext = fileutil::MimeExtension(in);
  testutil::FuzzCheck(ext.empty() ||
                      (ext[0] == '.' && ext == base::ToLowerAscii(ext) && base::ToLowerAscii(in).ends_with(ext)));

  fileutil::MimeDatabase db;
  db.AddMimeTypesText(in);
  for (std::string_view word : base::Fields(in)) {
    (void)db.TypeByExtension(std::string(".") + std::string(word));
  }
  (void)db.TypeByExtension(ext);
  return 0;
}
