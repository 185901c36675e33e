// /proc texts from the fuzzer (a process names itself, so its stat line holds
// whatever its command holds): the input up to its first NUL is a process's
// stat and status text, the rest the system's /proc/stat. Parsing never
// crashes, overflows or misreads the command, and a start time is computed
// from whatever the parsers accept.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/util/procinfo/procinfo.h"
#include "pkg/testutil/fuzzcheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nul = in.find('\0');
  const std::string_view proc = in.substr(0, nul);
  const std::string_view sys = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);

  for (int64_t pageSize : {int64_t{4096}, int64_t{1} << 40}) {
    auto info = procinfo::internal::ParseStat(proc, 7, pageSize);
    if (!info) continue;
    const size_t open = proc.find('(');
    const size_t close = proc.rfind(')');
    testutil::FuzzCheck(open < close && info->Command == proc.substr(open + 1, close - open - 1));
    testutil::FuzzCheck(info->VmRSS == -1 || info->VmRSS % pageSize == 0);
  }
  (void)procinfo::internal::ParseStatusUid(proc, "/proc/7/status");
  auto ticks = procinfo::internal::ParseStatStartTicks(proc);
  auto btime = procinfo::internal::ParseBootTime(sys);
  if (ticks && btime) testutil::FuzzCheck(procinfo::internal::StartTimeMs(*btime, *ticks) >= 0);
  return 0;
}
