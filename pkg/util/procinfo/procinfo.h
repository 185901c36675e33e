// One process's identity and resource use, read from /proc.
//
// GetProcInfo is stateless and may run on any thread; callers read many pids
// in turn. The files are the kernel's, but a process names itself (its
// command may hold blanks and parentheses), so every field is parsed
// defensively: a field that does not parse keeps its "unknown" value and is not
// an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/result.h"
#include "pkg/rt/context.h"

namespace procinfo {

struct ProcInfo {
  int32_t Pid = 0;          // as the stat file gives it
  int32_t Ppid = 0;         // 0 when unknown
  std::string Command;      // the text between the first "(" and the last ")" of the stat line
  std::string Status;       // "running", "sleeping", ...; "unknown" for any other state letter
  double CpuUser = -1;      // seconds (ticks of 1/100 s); -1 when unknown
  double CpuSys = -1;       // seconds; -1 when unknown
  int64_t VmRSS = -1;       // resident bytes; -1 when unknown
  uint32_t Uid = 0;         // real user id; 0 when it cannot be read
  int32_t NumThreads = -1;  // -1 when unknown
};

// "procinfo: process not found": the process is gone (at either read).
// Compare with Error::Is.
const base::Error& ErrNotFound();

// Reads /proc/<pid>/stat and /proc/<pid>/status. The context is not consulted.
// Errors: ErrNotFound; "procinfo: read %s: %w" (path, cause) for any other
// read failure; "procinfo: malformed stat for pid %d", "procinfo: too few
// fields in stat for pid %d" and "procinfo: parse pid: %w" for a stat line
// that cannot be read. A status file without a usable "Uid:" line is not an
// error: Uid stays 0.
base::Result<ProcInfo> GetProcInfo(const rt::Context& ctx, int32_t pid);

// The creation time of a process in milliseconds since the Unix epoch: the
// boot time ("btime" of /proc/stat) plus the stat file's start time in ticks
// of 1/100 s. Stable for the life of the process, so a pid together with it
// names one process. Errors: those of GetProcInfo, and "procinfo: no start
// time for pid %d" / "procinfo: no btime in /proc/stat".
base::Result<int64_t> GetProcStartTimeMs(int32_t pid);

// The page size used for VmRSS: the system's, read once; 4096 when the system
// reports less than 1.
int64_t PageSize();

// Seams for tests: the same steps over given texts and a given /proc root.
namespace internal {

// Parses one stat line for `pid` (the pid only appears in error texts).
base::Result<ProcInfo> ParseStat(std::string_view text, int32_t pid, int64_t pageSize);

// The real uid from a status file's text; `path` appears in the error text
// "procinfo: Uid line not found in %s".
base::Result<uint32_t> ParseStatusUid(std::string_view text, std::string_view path);

// The start time in ticks (field 22 of a stat line); nullopt when absent,
// negative or above INT64_MAX / 20.
std::optional<int64_t> ParseStatStartTicks(std::string_view text);
// The "btime" seconds of a /proc/stat text; nullopt when absent, negative or
// above INT64_MAX / 2000. With both bounds StartTimeMs cannot overflow.
std::optional<int64_t> ParseBootTime(std::string_view text);
int64_t StartTimeMs(int64_t bootTimeSec, int64_t startTicks);

// GetProcInfo reading "<procRoot>/<pid>/stat" and ".../status".
base::Result<ProcInfo> ReadProcInfo(std::string_view procRoot, int32_t pid, int64_t pageSize);

}  // namespace internal

}  // namespace procinfo
