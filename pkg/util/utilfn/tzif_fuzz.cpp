// Zone files and TZ rules from untrusted bytes: parse or refuse, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/util/utilfn/zonedtime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto zone = utilfn::TimeZone::FromTZif("fuzz", in);
  if (!zone) return 0;
  for (int64_t t : {int64_t{-4000000000}, int64_t{0}, int64_t{1720000000}, int64_t{4200000000}}) {
    (void)(*zone)->Lookup(t);
    (void)(*zone)->UnixOf(utilfn::CivilFromUnix(t));
  }
  return 0;
}
