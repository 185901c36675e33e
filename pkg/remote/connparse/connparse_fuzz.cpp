// File URIs from the fuzzer (a peer's request names them): splitting never
// crashes, always gives a scheme (and a host for this system's own scheme),
// and outside a served request only the host "current" fails to resolve, with
// its error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/remote/connparse/connparse.h"
#include "pkg/testutil/fuzzcheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const connparse::Connection conn = connparse::ParseURI(in);
  testutil::FuzzCheck(!conn.Scheme.empty());
  if (conn.Scheme == connparse::ConnectionTypeKuv) testutil::FuzzCheck(!conn.Host.empty());
  testutil::FuzzCheck(conn.GetFullURI().starts_with(conn.Scheme + "://"));

  auto resolved = connparse::ParseURIAndReplaceCurrentHost(rt::Background(), in);
  if (conn.Host == connparse::ConnHostCurrent) {
    testutil::FuzzCheck(!resolved.ok() &&
                        resolved.error().message().starts_with("error getting connection name from context: "));
  } else {
    testutil::FuzzCheck(resolved.ok() && *resolved == conn);
  }
  return 0;
}
