/*
 * Samples the machine's processes for a viewer and answers requests with pages of the result. The
 * first request starts one background task, which repeatedly reads the processes, turns them into
 * a snapshot and swaps it in under the lock. Requests wait for the first pass only, then filter,
 * sort and cut their page from the current snapshot. Processor use is the difference between two
 * passes, so the first snapshot of a run has none. When requests stop coming the task drops its
 * data and ends, and a later request starts afresh. Sending a signal to a process is handled here
 * too and does not involve the sampler.
 */
#include "pkg/kuvrpc/kuvremote/procview.h"

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>

#include "pkg/base/log.h"
#include "pkg/base/mutex.h"
#include "pkg/base/scopeexit.h"
#include "pkg/base/utf8.h"
#include "pkg/kuvrpc/kuvremote/kuvremote.h"
#include "pkg/rt/chan.h"
#include "pkg/rt/task.h"
#include "pkg/util/unixutil/unixutil.h"
#include "pkg/vornbase/vornbase.h"

namespace kuvremote {

namespace {

// Reads the live system. Apart from the pid list and the single processes, a figure that cannot be
// read comes back as nullopt, an empty name or a count of at least 1, so it does not fail the
// pass.
class SystemSource final : public ProcSource {
 public:
  base::Result<std::vector<int32_t>> ListPids(const rt::Context&) override {
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return base::ErrnoError("open /proc", errno);
    std::vector<int32_t> pids;
    while (struct dirent* ent = ::readdir(dir)) {
      std::string_view name(ent->d_name);
      int32_t pid = 0;
      // A name counts only when the whole of it is a positive number that fits: "1234" is taken,
      // while "self", "12ab" and a number too large for 32 bits are skipped.
      auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
      if (ec == std::errc() && end == name.data() + name.size() && pid > 0) pids.push_back(pid);
    }
    ::closedir(dir);
    return pids;
  }

  base::Result<procinfo::ProcInfo> GetProcInfo(const rt::Context& ctx, int32_t pid) override {
    return procinfo::GetProcInfo(ctx, pid);
  }

  std::optional<MemFigures> Memory() override {
    auto text = reader_("meminfo");
    if (!text) return std::nullopt;
    auto mem = ParseMemInfo(*text);
    if (!mem) return std::nullopt;
    return *mem;
  }

  std::optional<std::array<double, 3>> LoadAverages() override {
    auto text = reader_("loadavg");
    if (!text) return std::nullopt;
    std::array<double, 3> loads{};
    if (std::sscanf(text->c_str(), "%lf %lf %lf", &loads[0], &loads[1], &loads[2]) != 3) return std::nullopt;
    return loads;
  }

  int64_t NumCpu() override {
    cpu_set_t set;
    // Counts the processors this process may run on: limited to 2 of 8, it reports 2. The
    // system-wide count is used only when the call fails, and the floor of 1 covers that failing
    // as well.
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max<int64_t>(1, ::sysconf(_SC_NPROCESSORS_ONLN));
  }

  std::string UserName(uint32_t uid) override {
    auto entry = vornbase::LookupPasswdUid(uid);
    return entry ? entry->Name : std::string();
  }

 private:
  ProcFileReader reader_ = ProcFsReader();
};

bool Contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Processor time a pid had used when it was last read. Epoch is the pass that read it, by which
// entries of vanished processes are recognised.
struct CpuSample {
  double CPUSec = 0;
  rt::TimePoint SampledAt;
  int64_t Epoch = 0;
};

// The order of pids a widget was last shown, after filtering and sorting. totalCount is the number
// of rows before the filter at that moment.
struct WidgetPidOrder {
  std::vector<int32_t> pids;
  int64_t totalCount = 0;
  rt::TimePoint lastRequest;
};

}  // namespace

std::shared_ptr<ProcSource> SystemProcSource() { return std::make_shared<SystemSource>(); }

std::vector<kuvrpc::ProcessInfo> filterProcesses(std::vector<kuvrpc::ProcessInfo> rows, std::string_view text) {
  if (text.empty()) return rows;
  // Both sides are lowered, so case does not matter, and a match in any one of the four fields
  // keeps the row. The pid is matched as text: "12" finds 312 as well as 1204.
  const std::string want = base::ToLowerUtf8(text);
  std::erase_if(rows, [&](const kuvrpc::ProcessInfo& p) {
    return !(Contains(base::ToLowerUtf8(p.Command), want) || Contains(base::ToLowerUtf8(p.Status), want) ||
             Contains(base::ToLowerUtf8(p.User), want) || Contains(std::to_string(p.Pid), want));
  });
  return rows;
}

// Equal values fall back to the ascending pid in either direction. As pids are distinct, this
// leaves no ties, so std::sort, which is not stable, gives the same order each time.
void sortProcesses(std::vector<kuvrpc::ProcessInfo>& rows, std::string_view key, bool descending) {
  using P = kuvrpc::ProcessInfo;
  // Negative numbers mean "unknown": they sink in both directions.
  auto byNumber = [descending](auto value) {
    return [descending, value](const P& a, const P& b) {
      auto va = value(a), vb = value(b);
      bool na = va < 0, nb = vb < 0;
      // When just one side is unknown, the known one goes first, whatever the direction. The
      // values 5, -1 and 20 sort as 20, 5, -1 descending and as 5, 20, -1 ascending.
      if (na != nb) return nb;
      if (!na && va != vb) return descending ? va > vb : va < vb;
      return a.Pid < b.Pid;
    };
  };
  auto byText = [descending](auto value) {
    return [descending, value](const P& a, const P& b) {
      // Compares bytes, so upper case sorts before lower case: "Xorg" comes before "bash".
      int c = value(a).compare(value(b));
      if (c != 0) return descending ? c > 0 : c < 0;
      return a.Pid < b.Pid;
    };
  };
  if (key == "cpu") {
    std::sort(rows.begin(), rows.end(), byNumber([](const P& p) { return p.Cpu; }));
  } else if (key == "mem") {
    std::sort(rows.begin(), rows.end(), byNumber([](const P& p) { return p.Mem; }));
  } else if (key == "threads") {
    std::sort(rows.begin(), rows.end(), byNumber([](const P& p) { return p.NumThreads; }));
  } else if (key == "command") {
    std::sort(rows.begin(), rows.end(), byText([](const P& p) -> const std::string& { return p.Command; }));
  } else if (key == "user") {
    std::sort(rows.begin(), rows.end(), byText([](const P& p) -> const std::string& { return p.User; }));
  } else if (key == "status") {
    std::sort(rows.begin(), rows.end(), byText([](const P& p) -> const std::string& { return p.Status; }));
  } else {
    // The fallback for every other key, so an unknown sort key is not an error.
    std::sort(rows.begin(), rows.end(),
              [descending](const P& a, const P& b) { return descending ? a.Pid > b.Pid : a.Pid < b.Pid; });
  }
}

// Lock order: mu is a leaf. The sampler-only fields are touched by the one
// sampler task between its locked steps, and cleared under mu when it stops.
struct ProcCache::Shared {
  std::shared_ptr<ProcSource> source;
  rt::TimerService* timers = nullptr;

  base::Mutex mu;
  base::CondVar changed;  // a pass ended or the sampler stopped
  // Replaced as a whole and never changed once stored, so a request can go on reading its copy of
  // the pointer after releasing mu.
  std::shared_ptr<const kuvrpc::ProcessListResponse> cached GUARDED_BY(mu);
  rt::TimePoint lastRequest GUARDED_BY(mu);
  bool running GUARDED_BY(mu) = false;
  // Set only while a run's first pass is pending; null tells a request that it need not wait.
  rt::ChanPtr<bool> ready GUARDED_BY(mu);  // only ever closed
  std::map<std::string, WidgetPidOrder, std::less<>> widgetPidOrders GUARDED_BY(mu);
  int64_t passes GUARDED_BY(mu) = 0;
  bool sleeping GUARDED_BY(mu) = false;  // between passes, its wake-up armed
  bool stopping GUARDED_BY(mu) = false;
  rt::Context stopCtx;
  rt::CancelFunc stopCancel;

  // Sampler task only.
  std::unordered_map<int32_t, CpuSample> lastCPUSamples;
  // Number of the current pass within this run, from 1; back to 0 when the sampler stops for want
  // of requests.
  int64_t lastCPUEpoch = 0;
  // Each uid is looked up once per run, so a changed user name shows only after the sampler has
  // stopped and started again.
  std::unordered_map<uint32_t, std::string> uidCache;

  rt::TimePoint Now() const { return timers->clock().Now(); }

  const std::string& lookupUID(uint32_t uid) {
    auto it = uidCache.find(uid);
    if (it == uidCache.end()) it = uidCache.emplace(uid, source->UserName(uid)).first;
    return it->second;
  }

  std::shared_ptr<kuvrpc::ProcessListResponse> collectSnapshot(int64_t numCpu);
  bool updateCacheAndCheckIdle(std::shared_ptr<const kuvrpc::ProcessListResponse> snap, bool& readyFired,
                               const rt::ChanPtr<bool>& readyCh);
  static void runLoop(const std::shared_ptr<Shared>& self, rt::ChanPtr<bool> readyCh);
};

// Makes one pass. Only a failed pid listing fails it, with null as the result. A process that ends
// between the listing and its own read simply has no row.
std::shared_ptr<kuvrpc::ProcessListResponse> ProcCache::Shared::collectSnapshot(int64_t numCpu) {
  auto [ctx, cancel] = rt::WithTimeout(rt::Background(), kProcPassTimeout, timers);
  auto pids = source->ListPids(ctx);
  if (!pids) {
    cancel();
    return nullptr;
  }
  int64_t epoch = lastCPUEpoch;
  std::vector<procinfo::ProcInfo> infos;
  infos.reserve(pids->size());
  for (int32_t pid : *pids) {
    if (auto info = source->GetProcInfo(ctx, pid)) infos.push_back(std::move(*info));
  }
  cancel();
  // One time for all samples of the pass, taken after the reads, so every rate in a snapshot
  // covers a span that ends at the same moment.
  rt::TimePoint now = Now();
  auto mem = source->Memory();

  auto snap = std::make_shared<kuvrpc::ProcessListResponse>();
  std::vector<kuvrpc::ProcessInfo> rows;
  rows.reserve(infos.size());
  double cpuSum = 0;
  for (const procinfo::ProcInfo& info : infos) {
    double cpu = -1;
    if (info.CpuUser >= 0 && info.CpuSys >= 0) {
      double cpuSec = info.CpuUser + info.CpuSys;
      if (epoch > 1) {
        if (auto it = lastCPUSamples.find(info.Pid); it != lastCPUSamples.end()) {
          double elapsed = std::chrono::duration<double>(now - it->second.SampledAt).count();
          // Percent of one processor: 12.0 s used at the last pass and 12.5 s now, 2 s later, give
          // 25, and a process with several busy threads can exceed 100. If a pid has been reused,
          // the new process may have used less time than the old one, and the floor of 0 hides the
          // negative difference.
          if (elapsed > 0) cpu = std::max(0.0, (cpuSec - it->second.CPUSec) / elapsed * 100);
        }
      }
      // Stored even when no rate could be worked out, so that the next pass has something to
      // compare with.
      lastCPUSamples[info.Pid] = CpuSample{cpuSec, now, epoch};
    }
    kuvrpc::ProcessInfo row;
    row.Pid = info.Pid;
    row.Ppid = info.Ppid;
    row.Command = info.Command;
    row.Status = info.Status;
    row.NumThreads = info.NumThreads;
    row.Mem = info.VmRSS;
    row.User = lookupUID(info.Uid);
    // Stays at -1, the mark for unknown, when either figure is missing. Testing the total also
    // avoids a division by zero.
    row.MemPct = (mem && mem->Total != 0 && row.Mem >= 0)
                     ? static_cast<double>(row.Mem) / static_cast<double>(mem->Total) * 100
                     : -1;
    row.Cpu = cpu;
    if (cpu >= 0) cpuSum += cpu;
    rows.push_back(std::move(row));
  }
  snap->Processes = std::move(rows);

  kuvrpc::ProcessSummary& sum = snap->Summary;
  // Counts the pids listed, so it can be higher than the number of rows.
  sum.Total = static_cast<int64_t>(pids->size());
  if (auto loads = source->LoadAverages()) {
    sum.Load1 = (*loads)[0];
    sum.Load5 = (*loads)[1];
    sum.Load15 = (*loads)[2];
  }
  if (mem) {
    sum.MemTotal = mem->Total;
    sum.MemUsed = mem->Used;
    sum.MemFree = mem->Free;
  }
  sum.NumCPU = numCpu;
  sum.CpuSum = cpuSum;
  snap->Ts = std::chrono::duration_cast<std::chrono::milliseconds>(timers->clock().WallNow().time_since_epoch())
                 .count();
  snap->HasCPU = epoch > 1;
  snap->Platform = "linux";
  return snap;
}

// Ends a pass in one locked step: publishes the snapshot, releases the first waiters and decides
// whether to go on. Returns true when the run is over and its state has been cleared.
bool ProcCache::Shared::updateCacheAndCheckIdle(std::shared_ptr<const kuvrpc::ProcessListResponse> snap,
                                                bool& readyFired, const rt::ChanPtr<bool>& readyCh) {
  base::MutexLock lock(mu);
  // After a failed pass the previous snapshot, if there is one, stays in use.
  if (snap) cached = std::move(snap);
  if (!readyFired) {
    readyFired = true;
    // Closing wakes every waiter at once. It happens after a failed first pass as well; the
    // waiters then find no snapshot and report an error instead of hanging.
    readyCh->Close();
    if (ready == readyCh) ready = nullptr;
  }
  ++passes;
  if (Now() - lastRequest < kProcIdleStop && !stopping) return false;
  // Dropped so that a request after a long pause waits for fresh figures. The samples go too,
  // because the next run counts its epochs from 1 again.
  cached = nullptr;
  lastCPUSamples.clear();
  lastCPUEpoch = 0;
  uidCache.clear();
  widgetPidOrders.clear();
  // Marked stopped here, under the same lock as the decision, so a request
  // that comes now starts a new sampler instead of finding no snapshot.
  // This task touches no sampler field after this.
  running = false;
  return true;
}

void ProcCache::Shared::runLoop(const std::shared_ptr<Shared>& self, rt::ChanPtr<bool> readyCh) {
  bool readyFired = false;
  // Also on a panic: let waiting requests go on and the next one start anew.
  bool stopped = false;  // by updateCacheAndCheckIdle, which cleared running itself
  base::ScopeExit onExit([&] {
    Shared& s = *self;
    {
      base::MutexLock lock(s.mu);
      // After a normal stop, running may already be true again for a new sampler. Clearing it here
      // would let a request start a second one beside it.
      if (!stopped) s.running = false;
      if (!readyFired) {
        readyCh->Close();
        if (s.ready == readyCh) s.ready = nullptr;
      }
    }
    s.changed.NotifyAll();
  });

  int64_t numCpu = std::max<int64_t>(1, self->source->NumCpu());
  for (;;) {
    rt::TimePoint start = self->Now();
    ++self->lastCPUEpoch;
    auto snap = self->collectSnapshot(numCpu);
    // Keeps only what this pass has read. A pass that could not list the pids has read nothing, so
    // all samples go, and the next pass has no rates.
    std::erase_if(self->lastCPUSamples,
                  [&](const auto& kv) { return kv.second.Epoch < self->lastCPUEpoch; });
    stopped = self->updateCacheAndCheckIdle(std::move(snap), readyFired, readyCh);
    if (stopped) return;
    self->changed.NotifyAll();
    // The time the pass took is subtracted, so passes start one interval apart. A pass longer than
    // the interval would give a negative pause; the minimum gap then applies.
    rt::Duration pause = std::max<rt::Duration>(kProcSampleInterval - (self->Now() - start), kProcMinSampleGap);
    auto [sleepCtx, cancel] = rt::WithTimeout(self->stopCtx, pause, self->timers);
    {
      base::MutexLock lock(self->mu);
      // Set only once the timer is armed. WaitForPasses waits for it, so a test that then advances
      // its clock cannot do so before there is a timer to fire.
      self->sleeping = true;
    }
    self->changed.NotifyAll();
    sleepCtx.Wait();
    cancel();
    {
      base::MutexLock lock(self->mu);
      self->sleeping = false;
    }
    // Tests stopCtx, not sleepCtx, which is also done after an ordinary sleep.
    if (self->stopCtx.Done()) return;
  }
}

// Starts nothing; the sampler begins with the first request.
ProcCache::ProcCache(std::shared_ptr<ProcSource> source, rt::TimerService* timers) : s_(std::make_shared<Shared>()) {
  s_->source = std::move(source);
  s_->timers = timers != nullptr ? timers : &rt::TimerService::Default();
  std::tie(s_->stopCtx, s_->stopCancel) = rt::WithCancel(rt::Background());
}

ProcCache::~ProcCache() {
  {
    base::MutexLock lock(s_->mu);
    // Set before the cancel and under mu, so that no request can start another sampler while the
    // destructor waits.
    s_->stopping = true;
  }
  s_->stopCancel();
  base::MutexLock lock(s_->mu);
  // A pass under way is allowed to finish first. The task holds its own reference to the shared
  // state, so its last notification may come after this returns.
  s_->changed.Wait(s_->mu, [&]() REQUIRES(s_->mu) { return !s_->running; });
}

base::Result<std::shared_ptr<const kuvrpc::ProcessListResponse>> ProcCache::requestAndWait(const rt::Context& ctx) {
  rt::ChanPtr<bool> readyCh;
  {
    base::MutexLock lock(s_->mu);
    // Renewed before a sampler is started, or its first pass could take the old time for idleness
    // and stop at once.
    s_->lastRequest = s_->Now();
    if (!s_->running && !s_->stopping) {
      // Set here and not in the task, under the same lock as the test: requests that arrive
      // together start one sampler, and the destructor waits even for a task that has not begun to
      // run.
      s_->running = true;
      s_->ready = rt::MakeChan<bool>(1);
      rt::Go("procCache.runLoop", [self = s_, ch = s_->ready] { Shared::runLoop(self, ch); });
    }
    readyCh = s_->ready;
  }
  if (readyCh) {
    // Nothing is ever sent on this channel, so the wait ends when it is closed or when the
    // request's own context ends.
    auto r = readyCh->Recv(ctx);
    if (r.status == rt::ChanStatus::kCanceled) {
      if (auto err = ctx.Err()) return *err;
      return rt::ErrCanceled();
    }
  }
  base::MutexLock lock(s_->mu);
  // No snapshot is there when, for example, the first pass could not list the pids.
  if (!s_->cached) return base::Error("process list unavailable");
  return s_->cached;
}

// Keeps a running sampler from going idle, but does not start one that has stopped.
void ProcCache::touchLastRequest() {
  base::MutexLock lock(s_->mu);
  s_->lastRequest = s_->Now();
}

void ProcCache::touchWidgetPidOrder(std::string_view widgetId) {
  if (widgetId.empty()) return;
  base::MutexLock lock(s_->mu);
  rt::TimePoint now = s_->Now();
  s_->lastRequest = now;
  // Renews the remembered order as well, so it lives on while its widget sends keep-alives. An
  // unknown widget still counts as a request to the sampler.
  if (auto it = s_->widgetPidOrders.find(widgetId); it != s_->widgetPidOrders.end()) it->second.lastRequest = now;
}

void ProcCache::storeWidgetPidOrder(std::string_view widgetId, std::vector<int32_t> pids, int64_t totalCount) {
  if (widgetId.empty()) return;
  base::MutexLock lock(s_->mu);
  rt::TimePoint now = s_->Now();
  // Each store clears out expired orders, so widgets that were closed do not pile up during a long
  // run.
  std::erase_if(s_->widgetPidOrders, [&](const auto& kv) { return now - kv.second.lastRequest >= kWidgetOrderTtl; });
  s_->widgetPidOrders.insert_or_assign(std::string(widgetId), WidgetPidOrder{std::move(pids), totalCount, now});
}

// Hands out copies, so the caller needs no lock. Reading does not extend an order's life; only
// storing it or a keep-alive does.
std::optional<std::pair<std::vector<int32_t>, int64_t>> ProcCache::getWidgetPidOrder(std::string_view widgetId) {
  if (widgetId.empty()) return std::nullopt;
  base::MutexLock lock(s_->mu);
  auto it = s_->widgetPidOrders.find(widgetId);
  if (it == s_->widgetPidOrders.end()) return std::nullopt;
  if (s_->Now() - it->second.lastRequest >= kWidgetOrderTtl) {
    s_->widgetPidOrders.erase(it);
    return std::nullopt;
  }
  return std::make_pair(it->second.pids, it->second.totalCount);
}

// A keep-alive only renews times and returns nullopt. Any other request takes the current
// snapshot, settles an order of pids, cuts the page out of that order and fills it with the
// snapshot's rows.
base::Result<std::optional<kuvrpc::ProcessListResponse>> ProcCache::List(
    const rt::Context& ctx, const kuvrpc::CommandRemoteProcessListData& data) {
  if (data.KeepAlive) {
    if (!data.WidgetId.empty()) {
      touchWidgetPidOrder(data.WidgetId);
    } else {
      touchLastRequest();
    }
    return std::optional<kuvrpc::ProcessListResponse>();
  }
  auto snap = requestAndWait(ctx);
  if (!snap) return snap.error();
  // s, and the row pointers gathered below, point into the snapshot, which snap keeps alive to the
  // end even if the sampler replaces it meanwhile.
  const kuvrpc::ProcessListResponse& s = **snap;
  const std::vector<kuvrpc::ProcessInfo> noRows;
  const std::vector<kuvrpc::ProcessInfo>& all = s.Processes ? *s.Processes : noRows;

  int64_t totalCount = static_cast<int64_t>(all.size());
  std::vector<int32_t> order;
  std::optional<std::pair<std::vector<int32_t>, int64_t>> remembered;
  // Reusing the widget's last order keeps rows in place while their figures are refreshed. The
  // request's filter and sort are then ignored; if the order has expired, a new one is made from
  // them.
  if (data.LastPidOrder) remembered = getWidgetPidOrder(data.WidgetId);
  if (remembered) {
    order = std::move(remembered->first);
    totalCount = remembered->second;
  } else {
    std::vector<kuvrpc::ProcessInfo> rows = filterProcesses(all, data.TextSearch);
    // Without a key the busiest processes come first, whatever SortDesc says.
    if (data.SortBy.empty()) {
      sortProcesses(rows, "cpu", true);
    } else {
      sortProcesses(rows, data.SortBy, data.SortDesc);
    }
    order.reserve(rows.size());
    for (const auto& r : rows) order.push_back(r.Pid);
    storeWidgetPidOrder(data.WidgetId, order, totalCount);
  }

  int64_t pageSize = (data.Limit < 1 || data.Limit > kProcPageMax) ? kProcPageMax : data.Limit;
  int64_t n = static_cast<int64_t>(order.size());
  // With 120 pids and a page size of 50, a start of 100 gives rows 100 to 119, and a start of 500
  // is pulled back to 120 and gives an empty page. A negative start becomes 0.
  int64_t start = std::clamp<int64_t>(data.Start, 0, n);
  int64_t end = std::min(n, start + pageSize);

  std::unordered_map<int32_t, const kuvrpc::ProcessInfo*> byPid;
  byPid.reserve(all.size());
  for (const auto& r : all) byPid.emplace(r.Pid, &r);

  kuvrpc::ProcessListResponse resp;
  // Makes the list present even when the page is empty.
  resp.Processes.emplace();
  resp.Processes->reserve(static_cast<size_t>(end - start));
  for (int64_t i = start; i < end; ++i) {
    int32_t pid = order[static_cast<size_t>(i)];
    if (auto it = byPid.find(pid); it != byPid.end()) {
      resp.Processes->push_back(*it->second);
    } else {
      // A remembered pid that is missing from the snapshot keeps its place as a marked row, so the
      // rows after it do not shift.
      kuvrpc::ProcessInfo gone;
      gone.Pid = pid;
      gone.Gone = true;
      resp.Processes->push_back(std::move(gone));
    }
  }
  resp.Summary = s.Summary;
  resp.Ts = s.Ts;
  resp.HasCPU = s.HasCPU;
  resp.Platform = s.Platform;
  resp.TotalCount = totalCount;
  resp.FilteredCount = n;
  return std::optional<kuvrpc::ProcessListResponse>(std::move(resp));
}

bool ProcCache::Running() {
  base::MutexLock lock(s_->mu);
  return s_->running;
}

int64_t ProcCache::Passes() {
  base::MutexLock lock(s_->mu);
  return s_->passes;
}

bool ProcCache::WaitForPasses(int64_t n, rt::Duration realTimeout) {
  base::MutexLock lock(s_->mu);
  // Also ends when no sampler is running, as no further pass would come; the count then decides
  // the result. passes is not reset between runs, so n counts from the cache's creation.
  s_->changed.WaitFor(s_->mu, realTimeout,
                      [&]() REQUIRES(s_->mu) { return (s_->passes >= n && s_->sleeping) || !s_->running; });
  return s_->passes >= n;
}

size_t ProcCache::RememberedOrders() {
  base::MutexLock lock(s_->mu);
  return s_->widgetPidOrders.size();
}

bool ProcCache::WaitStopped(rt::Duration realTimeout) {
  base::MutexLock lock(s_->mu);
  return s_->changed.WaitFor(s_->mu, realTimeout, [&]() REQUIRES(s_->mu) { return !s_->running; });
}

ProcCache& DefaultProcCache() {
  // Never destroyed: request tasks may still use it while the process exits.
  static ProcCache* cache = new ProcCache(SystemProcSource());
  return *cache;
}

base::Result<> SignalProcess(const kuvrpc::CommandRemoteProcessSignalData& data) {
  // 0 and negative pids address process groups or every process of the user.
  if (data.Pid <= 0) return base::Errorf("invalid pid: {}", data.Pid);
  auto r = unixutil::SendSignalByName(data.Pid, data.Signal);
  // Only a process that is already gone gets this wording; other errors are returned unchanged.
  if (!r && r.error().Is(unixutil::ErrProcessDone())) return base::Wrapf(r.error(), "process {} not found", data.Pid);
  return r;
}

base::Result<std::optional<kuvrpc::ProcessListResponse>> ServerImpl::RemoteProcessListCommand(
    const rt::Context& ctx, const kuvrpc::CommandRemoteProcessListData& data) {
  // The process-wide cache is created on its first use here, so with a test's cache set it is not
  // touched.
  return (procCache_ != nullptr ? *procCache_ : DefaultProcCache()).List(ctx, data);
}

base::Result<> ServerImpl::RemoteProcessSignalCommand(const rt::Context&,
                                                      const kuvrpc::CommandRemoteProcessSignalData& data) {
  return SignalProcess(data);
}

void ServerImpl::SetProcCacheForTest(ProcCache* cache) { procCache_ = cache; }

}  // namespace kuvremote
