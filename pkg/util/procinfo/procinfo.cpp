/*
 * Turns a process's /proc texts into a ProcInfo, or into a creation time in milliseconds. All file
 * reading goes through one size-limited reader, which reports a vanished process as ErrNotFound;
 * the text then goes to parsers that take their input as arguments and touch no files. A stat line
 * with a broken structure or pid is an error, while another number that does not parse leaves its
 * field at the default. The only state kept between calls is two values built on first use, the
 * shared error and the page size, so calls need no particular order.
 */
#include "pkg/util/procinfo/procinfo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <vector>

#include "pkg/base/io.h"
#include "pkg/base/quote.h"
#include "pkg/base/strings.h"

namespace procinfo {
namespace {

// The kernel's stat and status files are a few KiB at most; anything larger
// is not a process file and is refused rather than read into memory.
constexpr size_t kMaxProcFileBytes = 1 << 20;

// CPU times in the stat file count ticks of this rate; it is fixed, not asked.
constexpr double kClockTicksPerSecond = 100.0;

// Field positions counted from the first field after the command's ")".
constexpr size_t kFieldState = 0;
// The kernel counts stat fields from 1 and the state is field 3, so an index here is that number
// less 3: the start time is field 22, hence 19.
constexpr size_t kFieldPpid = 1;
constexpr size_t kFieldUtime = 11;
constexpr size_t kFieldStime = 12;
constexpr size_t kFieldNumThreads = 17;
constexpr size_t kFieldRss = 21;
// One more than kFieldRss, the highest index ParseStat reads, so its lookups need no bounds checks
// of their own.
constexpr size_t kMinStatFields = 22;
constexpr size_t kFieldStartTime = 19;

// Decimal digits only (no sign); nullopt when empty, not all digits, or above max.
std::optional<uint64_t> ParseUnsigned(std::string_view s, uint64_t max) {
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // digit > max first: max - digit would wrap and let any digit through.
    if (digit > max || value > (max - digit) / 10) return std::nullopt;
    // Cannot wrap, because the check above keeps the result within max. With max 255, a value of
    // 25 takes a 5, as (255 - 5) / 10 is 25, but refuses a 6, as (255 - 6) / 10 is 24.
    value = value * 10 + digit;
  }
  return value;
}

// Why ParseSigned refused its text. ParseStat words the two differently for the pid; the other
// callers pass no pointer and treat both alike.
enum class ParseFailure { kSyntax, kRange };

// An optionally signed decimal within [min, max].
std::optional<int64_t> ParseSigned(std::string_view s, int64_t min, int64_t max, ParseFailure* why = nullptr) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Syntax is settled before the range, so when ParseUnsigned fails below it can only mean a
  // number that is too large.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) {
    if (why) *why = ParseFailure::kSyntax;
    return std::nullopt;
  }
  // Only the bound on the sign's own side is applied, so min must not be above 0 nor max below it.
  // Adding 1 before negating keeps INT64_MIN from overflowing. With min 0 the cast wraps to
  // UINT64_MAX and the + 1 brings it back to 0, so "-0" passes and "-5" is out of range.
  uint64_t limit = negative ? static_cast<uint64_t>(-(min + 1)) + 1 : static_cast<uint64_t>(max);
  std::optional<uint64_t> mag = ParseUnsigned(s, limit);
  if (!mag) {
    if (why) *why = ParseFailure::kRange;
    return std::nullopt;
  }
  // A magnitude of 2^63 does not fit in int64_t, so 1 is taken off before the cast and again after
  // the negation, which gives INT64_MIN. Zero is handled apart because *mag - 1 would wrap.
  if (negative) return *mag == 0 ? 0 : -static_cast<int64_t>(*mag - 1) - 1;
  return static_cast<int64_t>(*mag);
}

// Case matters: 'T' and 't' are different states. A text longer than one character is not judged
// by its first letter.
std::string_view StatusWord(std::string_view letter) {
  if (letter.size() != 1) return "unknown";
  switch (letter[0]) {
    case 'R': return "running";
    case 'S': return "sleeping";
    case 'D': return "disk-wait";
    case 'Z': return "zombie";
    case 'T': return "stopped";
    case 't': return "tracing-stop";
    case 'W': return "paging";
    case 'X':
    case 'x': return "dead";
    case 'K': return "wakekill";
    case 'P': return "parked";
    case 'I': return "idle";
    default: return "unknown";
  }
}

// The whole file, ErrNotFound when it (or its process) is gone, or
// "procinfo: read %s: %w".
base::Result<std::string> ReadProcFile(const std::string& path) {
  auto fail = [&](int err) -> base::Error {
    // ESRCH: the process ended after the file was opened.
    if (err == ENOENT || err == ESRCH) return ErrNotFound();
    return base::Wrapf(base::Error(base::ErrnoText(err)), "procinfo: read {}", path);
  };
  int raw = -1;
  do {
    raw = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return fail(errno);
  base::UniqueFd fd(raw);
  std::string data;
  char buf[4096];
  // Reads to the end of file instead of asking for the size first, since /proc files commonly
  // report a size of 0.
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) return data;
    // Tested before the append, so data never grows past the limit; a file of exactly
    // kMaxProcFileBytes is still accepted.
    if (data.size() + static_cast<size_t>(n) > kMaxProcFileBytes) {
      return base::Wrapf(base::Error("file too large"), "procinfo: read {}", path);
    }
    data.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

const base::Error& ErrNotFound() {
  static const base::Error err("procinfo: process not found");
  return err;
}

int64_t PageSize() {
  // The lambda runs once, even when several threads make the first call together. The n < 1 test
  // also catches the -1 that sysconf returns on failure.
  static const int64_t pageSize = [] {
    long n = sysconf(_SC_PAGESIZE);
    return n < 1 ? int64_t{4096} : static_cast<int64_t>(n);
  }();
  return pageSize;
}

namespace internal {

// Cuts the command out first and splits only what follows the last ")", so blanks in the command
// cannot shift the field positions.
base::Result<ProcInfo> ParseStat(std::string_view text, int32_t pid, int64_t pageSize) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  // The last test catches a ")" that stands only before the "(", as in "9 cmd) S 1 (". An empty
  // command "()" passes.
  if (open == std::string_view::npos || close == std::string_view::npos || open >= close) {
    return base::Errorf("procinfo: malformed stat for pid {}", pid);
  }
  ProcInfo info;
  info.Command = std::string(text.substr(open + 1, close - open - 1));
  std::string_view pidText = base::TrimSpace(text.substr(0, open));
  std::vector<std::string> fields = base::Fields(text.substr(close + 1));
  if (fields.size() < kMinStatFields) return base::Errorf("procinfo: too few fields in stat for pid {}", pid);

  ParseFailure why = ParseFailure::kSyntax;
  std::optional<int64_t> parsedPid =
      ParseSigned(pidText, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), &why);
  // Unlike the numbers below, the pid must parse. It is not compared with the pid argument.
  if (!parsedPid) {
    base::Error cause = base::Errorf("parsing {}: {}", base::Q(pidText),
                                     why == ParseFailure::kRange ? "value out of range" : "invalid syntax");
    return base::Wrap(cause, "procinfo: parse pid");
  }
  info.Pid = static_cast<int32_t>(*parsedPid);

  info.Status = std::string(StatusWord(fields[kFieldState]));
  constexpr int64_t kI32Min = std::numeric_limits<int32_t>::min();
  constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();
  if (auto v = ParseSigned(fields[kFieldPpid], kI32Min, kI32Max)) info.Ppid = static_cast<int32_t>(*v);
  constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
  if (auto v = ParseUnsigned(fields[kFieldUtime], kU64Max)) info.CpuUser = static_cast<double>(*v) / kClockTicksPerSecond;
  if (auto v = ParseUnsigned(fields[kFieldStime], kU64Max)) info.CpuSys = static_cast<double>(*v) / kClockTicksPerSecond;
  if (auto v = ParseSigned(fields[kFieldNumThreads], kI32Min, kI32Max)) info.NumThreads = static_cast<int32_t>(*v);
  constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
  constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
  if (auto pages = ParseSigned(fields[kFieldRss], kI64Min, kI64Max)) {
    int64_t bytes = 0;
    // A product beyond 64 bits is no real size: report it as unknown.
    if (!__builtin_mul_overflow(*pages, pageSize, &bytes)) info.VmRSS = bytes;
  }
  return info;
}

base::Result<uint32_t> ParseStatusUid(std::string_view text, std::string_view path) {
  size_t pos = 0;
  // The <= lets an empty text through once; pos then becomes size + 1, which ends the loop.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (line.starts_with("Uid:")) {
      std::vector<std::string> fields = base::Fields(line);
      // fields[0] is "Uid:" itself. "Uid:1000" has no blank, so it is a single field and ends in
      // the error.
      if (fields.size() >= 2) {
        if (auto uid = ParseUnsigned(fields[1], std::numeric_limits<uint32_t>::max())) {
          return static_cast<uint32_t>(*uid);
        }
      }
      break;  // only the first "Uid:" line counts
    }
    pos = end + 1;
  }
  return base::Errorf("procinfo: Uid line not found in {}", path);
}

base::Result<ProcInfo> ReadProcInfo(std::string_view procRoot, int32_t pid, int64_t pageSize) {
  std::string dir = fmt::format("{}/{}", procRoot, pid);
  std::string statPath = dir + "/stat";
  base::Result<std::string> stat = ReadProcFile(statPath);
  if (!stat) return stat.error();
  base::Result<ProcInfo> info = ParseStat(*stat, pid, pageSize);
  if (!info) return info.error();

  std::string statusPath = dir + "/status";
  base::Result<std::string> status = ReadProcFile(statusPath);
  if (!status) {
    // Only a vanished process discards the stat already parsed; any other failure to read status
    // keeps it.
    if (status.error().Is(ErrNotFound())) return ErrNotFound();
    return info;  // the uid is optional: stays 0
  }
  if (base::Result<uint32_t> uid = ParseStatusUid(*status, statusPath)) info->Uid = *uid;
  return info;
}

// Needs only 20 fields, two fewer than ParseStat, and does not look at the pid.
std::optional<int64_t> ParseStatStartTicks(std::string_view text) {
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::vector<std::string> fields = base::Fields(text.substr(close + 1));
  if (fields.size() <= kFieldStartTime) return std::nullopt;
  // With btime's bound, each term of StartTimeMs stays within half the range,
  // so their sum cannot overflow.
  return ParseSigned(fields[kFieldStartTime], 0, std::numeric_limits<int64_t>::max() / 20);
}

std::optional<int64_t> ParseBootTime(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // A first "btime " line that does not parse gives nullopt at once; later lines are not tried.
    if (line.starts_with("btime ")) {
      return ParseSigned(base::TrimSpace(line.substr(6)), 0, std::numeric_limits<int64_t>::max() / 2000);
    }
    pos = end + 1;
  }
  return std::nullopt;
}

// One tick is 1000 / 100 = 10 ms, so boot second 1700000000 and 12345 ticks give 1700000123450.
// Overflow is not checked here: the arguments must keep to the parsers' bounds.
int64_t StartTimeMs(int64_t bootTimeSec, int64_t startTicks) {
  return bootTimeSec * 1000 + startTicks * static_cast<int64_t>(1000 / kClockTicksPerSecond);
}

}  // namespace internal

base::Result<int64_t> GetProcStartTimeMs(int32_t pid) {
  base::Result<std::string> stat = ReadProcFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return stat.error();
  std::optional<int64_t> ticks = internal::ParseStatStartTicks(*stat);
  if (!ticks) return base::Errorf("procinfo: no start time for pid {}", pid);
  base::Result<std::string> sys = ReadProcFile("/proc/stat");
  if (!sys) return sys.error();
  std::optional<int64_t> btime = internal::ParseBootTime(*sys);
  if (!btime) return base::Error("procinfo: no btime in /proc/stat");
  return internal::StartTimeMs(*btime, *ticks);
}

base::Result<ProcInfo> GetProcInfo(const rt::Context& /*ctx*/, int32_t pid) {
  return internal::ReadProcInfo("/proc", pid, PageSize());
}

}  // namespace procinfo
