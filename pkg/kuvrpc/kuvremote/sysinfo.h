// The system-statistics publisher: once a second, one "sysinfo" event with
// the CPU busy percentages (total and per CPU) and the memory figures of the
// machine, published to the host without waiting for a reply.
//
// CPU busy is 100 x (1 - delta(idle + iowait) / delta(total)) between one
// reading of /proc/stat and the previous one, so a sample never waits for a
// measuring interval; the first reading compares with the counters taken
// when the sampler was made (PrimeSysInfo at process start). Memory comes
// from /proc/meminfo, in gibibytes: "mem:total" (MemTotal), "mem:available"
// (MemAvailable), "mem:used" (MemTotal - MemAvailable) and "mem:free"
// (MemFree). A reading that fails leaves its keys out; the event is still
// published.
//
// The proc files are read through a ProcFileReader, so tests feed fixed
// texts. A SysInfoSampler is used by one task at a time; the process-wide one
// belongs to the publisher task.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/json/json.h"
#include "pkg/kuvutil/kuvrpc.h"
#include "pkg/rt/clock.h"

namespace kuvremote {

// The data of "sysinfo" events; both keys always written.
struct TimeSeriesData {
  int64_t Ts = 0;  // milliseconds since the Unix epoch
  std::map<std::string, double> Values;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("ts", &TimeSeriesData::Ts), json::Field("values", &TimeSeriesData::Values));
  }
};

inline constexpr auto kSysInfoInterval = std::chrono::seconds(1);
inline constexpr int64_t kSysInfoPersist = 1024;

// The text of a proc file by its name under the proc root ("stat", "meminfo").
using ProcFileReader = std::function<base::Result<std::string>(std::string_view name)>;
// Reads <root>/<name>, at most 1 MiB.
ProcFileReader ProcFsReader(std::string root = "/proc");

// Counters of one "cpu" line of /proc/stat, in clock ticks.
struct CpuTimes {
  uint64_t Total = 0;  // user + nice + system + idle + iowait + irq + softirq + steal
  uint64_t Idle = 0;   // idle + iowait
};

// The "cpu" line and then the "cpuN" lines in file order. Errors: "no cpu
// line in stat" and "malformed cpu line in stat: <quoted line>".
base::Result<std::pair<CpuTimes, std::vector<CpuTimes>>> ParseProcStat(std::string_view text);

// Busy percentage between two readings, from 0 to 100; 0 when no tick
// passed (or the counters went back).
double CpuBusyPercent(const CpuTimes& prev, const CpuTimes& cur);

struct MemFigures {
  uint64_t Total = 0, Available = 0, Used = 0, Free = 0;  // bytes
};
// MemTotal, MemAvailable (MemFree + Buffers + Cached on kernels without it)
// and MemFree of a /proc/meminfo text. Error: "missing MemTotal or MemFree in
// meminfo".
base::Result<MemFigures> ParseMemInfo(std::string_view text);

class SysInfoSampler {
 public:
  // Takes the CPU baseline now.
  explicit SysInfoSampler(ProcFileReader reader, rt::Clock& clock = rt::SystemClock());

  // Adds "cpu" and "cpu:<i>" (i from 0) to values; nothing when /proc/stat
  // cannot be read, only "cpu" when the number of CPUs changed since the last
  // reading.
  void getCpuData(std::map<std::string, double>& values);
  // Adds the four "mem:" keys; nothing when /proc/meminfo cannot be read.
  void getMemData(std::map<std::string, double>& values);
  // One sample: the wall clock first, then the CPU and memory readings.
  TimeSeriesData Sample();

 private:
  ProcFileReader reader_;
  rt::Clock& clock_;
  std::optional<CpuTimes> prevTotal_;
  std::vector<CpuTimes> prevPerCpu_;
};

// Takes the process-wide CPU baseline (the first call does; later ones do
// nothing). Run modes call it at start, so the first sample covers the time
// since then.
void PrimeSysInfo();

// The event of one sample: {event "sysinfo", scopes [connName], persist
// 1024, data TimeSeriesData}; a reading that is not a finite number is left
// out of it.
vps::VornEvent SysInfoEvent(TimeSeriesData data, std::string_view connName);

// Takes one sample and publishes it as {event "sysinfo", scopes [connName],
// persist 1024, data TimeSeriesData} through "eventpublish" without waiting
// for a reply; a send error is dropped.
void generateSingleServerData(const std::shared_ptr<kuvutil::KuvRpc>& endpoint, std::string_view connName,
                              SysInfoSampler& sampler);
void generateSingleServerData(const std::shared_ptr<kuvutil::KuvRpc>& endpoint, std::string_view connName);

// Samples and publishes now, then once a second for ever, from a timer of
// the endpoint's loop (no thread of its own; a send the output cannot take
// at once goes from a task). Returns at once. Logs "sysinfo loop ended
// conn:<connName>" should a panic end the ticks.
void RunSysInfoLoop(std::shared_ptr<kuvutil::KuvRpc> endpoint, std::string connName);

}  // namespace kuvremote
