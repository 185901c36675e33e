// The process viewer behind "remoteprocesslist" and "remoteprocesssignal":
// an on-demand sampler of every process on the machine, and the filter, sort
// and paging of its latest snapshot.
//
// The first list request starts the sampler task ("procCache.runLoop") and
// waits for its first pass. A pass lists /proc, reads each process, works out
// CPU percentages against the previous pass (-1 on a run's first pass, whose
// snapshot has hascpu false) and replaces the shared snapshot. Passes follow
// about once a second, never closer than 500 ms. 60 s after the last list or
// keep-alive request the next pass stops the task and drops the snapshot, the
// CPU samples, the user-name cache and the remembered orders.
//
// A widget's row order is remembered for 60 s after it was stored or kept
// alive; a request with lastpidorder replays it, showing processes that have
// left as rows with only pid and gone set. Storing a new order also drops
// every order that has expired, so ever-new widget ids cannot grow the map.
//
// Thread safety: all public members may be called from any task. One lock
// guards the state that requests touch; it is a leaf, never held across a
// platform read, a wait or a send. A snapshot is immutable once stored.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/kuvrpc/kuvrpctypes_conn.h"
#include "pkg/kuvrpc/kuvremote/sysinfo.h"
#include "pkg/rt/context.h"
#include "pkg/rt/timer.h"
#include "pkg/util/procinfo/procinfo.h"

namespace kuvremote {

inline constexpr auto kProcSampleInterval = std::chrono::seconds(1);
inline constexpr auto kProcMinSampleGap = std::chrono::milliseconds(500);
inline constexpr auto kProcIdleStop = std::chrono::seconds(60);
inline constexpr auto kWidgetOrderTtl = std::chrono::seconds(60);
inline constexpr auto kProcPassTimeout = std::chrono::seconds(8);
inline constexpr int64_t kProcPageMax = 500;

// What a sampler pass reads from the platform; tests give fixed rows.
class ProcSource {
 public:
  virtual ~ProcSource() = default;
  // Every process id, in listing order.
  virtual base::Result<std::vector<int32_t>> ListPids(const rt::Context& ctx) = 0;
  virtual base::Result<procinfo::ProcInfo> GetProcInfo(const rt::Context& ctx, int32_t pid) = 0;
  virtual std::optional<MemFigures> Memory() = 0;
  virtual std::optional<std::array<double, 3>> LoadAverages() = 0;
  // Logical CPUs usable by the process, at least 1.
  virtual int64_t NumCpu() = 0;
  // The user name of uid, "" when it has none.
  virtual std::string UserName(uint32_t uid) = 0;
};

// The machine's /proc and /etc/passwd.
std::shared_ptr<ProcSource> SystemProcSource();

// Rows whose lower-cased command, status or user, or whose decimal pid,
// contains the lower-cased text (each character folded, base::ToLowerUtf8);
// all rows for an empty text. Order kept.
std::vector<kuvrpc::ProcessInfo> filterProcesses(std::vector<kuvrpc::ProcessInfo> rows, std::string_view text);

// Sorts by "cpu", "mem", "threads" (negative values last in both directions),
// "command", "user", "status" (byte-wise), or anything else by pid; ties by
// ascending pid. descending reverses only the comparison of the values.
void sortProcesses(std::vector<kuvrpc::ProcessInfo>& rows, std::string_view key, bool descending);

class ProcCache {
 public:
  // timers == nullptr: the default service. Its clock times the passes,
  // the idle stop and the remembered orders.
  explicit ProcCache(std::shared_ptr<ProcSource> source, rt::TimerService* timers = nullptr);
  // Stops a running sampler and waits for its task to end.
  ~ProcCache();
  ProcCache(const ProcCache&) = delete;
  ProcCache& operator=(const ProcCache&) = delete;

  // The whole of "remoteprocesslist": nullopt for a keep-alive. Errors: the
  // context's error while waiting for the first pass; "process list
  // unavailable" when no pass has produced a snapshot.
  base::Result<std::optional<kuvrpc::ProcessListResponse>> List(const rt::Context& ctx,
                                                                const kuvrpc::CommandRemoteProcessListData& data);

  // The latest snapshot, starting the sampler when it is idle and waiting
  // for its first pass. The snapshot is shared: never change it.
  base::Result<std::shared_ptr<const kuvrpc::ProcessListResponse>> requestAndWait(const rt::Context& ctx);
  void touchLastRequest();
  void touchWidgetPidOrder(std::string_view widgetId);
  void storeWidgetPidOrder(std::string_view widgetId, std::vector<int32_t> pids, int64_t totalCount);
  std::optional<std::pair<std::vector<int32_t>, int64_t>> getWidgetPidOrder(std::string_view widgetId);

  // For tests: whether a sampler task is running; the number of passes
  // finished since construction, and a wait (bounded by real time) until at
  // least n have and the sampler sleeps towards the next (its wake-up armed
  // on the clock), or it has stopped; true when n were reached. The number
  // of remembered widget orders.
  bool Running();
  int64_t Passes();
  bool WaitForPasses(int64_t n, rt::Duration realTimeout);
  size_t RememberedOrders();
  // Waits until no sampler task runs; true when none does.
  bool WaitStopped(rt::Duration realTimeout);

 private:
  struct Shared;
  std::shared_ptr<Shared> s_;
};

// The process-wide viewer over the machine, made on first use.
ProcCache& DefaultProcCache();

// "remoteprocesssignal": pid above 0 ("invalid pid: %d"), then the signal
// by name (with or without "SIG", any case) or number. Errors: "unsupported
// or invalid signal %q", "process %d not found: %w", or the system's.
base::Result<> SignalProcess(const kuvrpc::CommandRemoteProcessSignalData& data);

}  // namespace kuvremote
