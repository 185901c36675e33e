/*
 * Drives the process viewer with a hand-written process table and a manually advanced clock, so
 * percentages, expiry and idle stops come out as exact numbers. A list request starts the sampler
 * task, which reads the fake table under its lock. Tests then edit the table, move the clock and
 * wait for the pass that follows before asking again. Sorting and filtering are checked as plain
 * functions on fixed rows, signals on real child processes. The last test sends the commands
 * through two connected RPC endpoints, with tasks carrying messages both ways.
 */
#include "pkg/kuvrpc/kuvremote/procview.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "pkg/json/json.h"
#include "pkg/kuvrpc/kuvclient/kuvclient.h"
#include "pkg/kuvrpc/kuvremote/kuvremote.h"
#include "pkg/rt/task.h"
#include "pkg/rt/clock.h"
#include "pkg/rt/timer.h"
#include "pkg/testutil/child.h"

namespace kuvremote {
namespace {

using namespace std::chrono_literals;
// An upper bound in real time for waits on the sampler, whose own schedule runs on the manual
// clock. The waits return once their condition holds, so a passing test does not spend it.
constexpr auto kWait = std::chrono::seconds(20);

// A machine whose processes the test writes.
class FakeSource : public ProcSource {
 public:
  // Runs on the sampler task while the test edits the table, hence the lock. Readable pids come
  // first, in ascending map order, then the unreadable ones.
  base::Result<std::vector<int32_t>> ListPids(const rt::Context&) override {
    std::lock_guard<std::mutex> lock(mu);
    if (listFails) return base::Error("no /proc");
    std::vector<int32_t> pids;
    for (const auto& [pid, info] : procs) pids.push_back(pid);
    for (int32_t pid : unreadable) pids.push_back(pid);
    return pids;
  }
  base::Result<procinfo::ProcInfo> GetProcInfo(const rt::Context&, int32_t pid) override {
    std::lock_guard<std::mutex> lock(mu);
    auto it = procs.find(pid);
    // Pids from unreadable are not in procs, so they end here: listed but not found, like a
    // process that exits between the listing and the read.
    if (it == procs.end()) return procinfo::ErrNotFound();
    return it->second;
  }
  std::optional<MemFigures> Memory() override {
    // The total of 1000 keeps memory shares easy to check: a resident size of 250 is 25 percent.
    return MemFigures{.Total = 1000, .Available = 400, .Used = 600, .Free = 300};
  }
  std::optional<std::array<double, 3>> LoadAverages() override { return std::array<double, 3>{0.5, 0.25, 0.125}; }
  int64_t NumCpu() override { return 4; }
  std::string UserName(uint32_t uid) override {
    std::lock_guard<std::mutex> lock(mu);
    // Counts calls, including those for a user without a name, so a test can tell cached names
    // from repeated lookups.
    ++userLookups;
    if (uid == 0) return "root";
    if (uid == 1000) return "Alice1";
    return "";
  }

  // Adds a process or replaces the one with the same pid. All CPU time is booked as user time, and
  // an rss of -1 stands for an unknown size.
  void Add(int32_t pid, std::string command, double cpuSec = 1, int64_t rss = 100, uint32_t uid = 0,
           std::string status = "sleeping", int32_t threads = 1) {
    std::lock_guard<std::mutex> lock(mu);
    procinfo::ProcInfo p;
    p.Pid = pid;
    p.Ppid = 1;
    p.Command = std::move(command);
    p.Status = std::move(status);
    p.CpuUser = cpuSec;
    p.CpuSys = 0;
    p.VmRSS = rss;
    p.Uid = uid;
    p.NumThreads = threads;
    procs[pid] = p;
  }
  // The pid must have been added before: indexing the map with an unknown one would create a blank
  // entry instead of failing.
  void AddCpu(int32_t pid, double sec) {
    std::lock_guard<std::mutex> lock(mu);
    procs[pid].CpuUser += sec;
  }
  void Remove(int32_t pid) {
    std::lock_guard<std::mutex> lock(mu);
    procs.erase(pid);
  }

  std::mutex mu;
  std::map<int32_t, procinfo::ProcInfo> procs;
  std::vector<int32_t> unreadable;
  bool listFails = false;
  int userLookups = 0;
};

class ProcViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source = std::make_shared<FakeSource>();
    cache = std::make_unique<ProcCache>(source, &timers);
  }
  // Destroying the cache stops its sampler and waits for the task, so none is left using the
  // clock, the timers or the source when the fixture's members go.
  void TearDown() override { cache.reset(); }

  // For requests that expect a list. A failure or a keep-alive's nullopt both come back as a
  // default response, so keep-alive tests call the cache directly.
  kuvrpc::ProcessListResponse List(kuvrpc::CommandRemoteProcessListData data) {
    auto r = cache->List(rt::Background(), data);
    EXPECT_TRUE(r) << r.error().message();
    if (!r || !*r) return {};
    return **r;
  }
  // Moves time on by d and lets the sampler finish the pass that follows.
  void Pass(rt::Duration d = 1s) {
    // The count is read before the clock moves, because the pass may finish before the next
    // statement runs. Moving on by 30 s still wakes the sampler for one pass, not thirty.
    int64_t n = cache->Passes();
    clock.Advance(d);
    if (cache->Running()) {
      ASSERT_TRUE(cache->WaitForPasses(n + 1, kWait));
    }
  }
  static std::vector<int32_t> Pids(const kuvrpc::ProcessListResponse& r) {
    std::vector<int32_t> pids;
    for (const auto& p : *r.Processes) pids.push_back(p.Pid);
    return pids;
  }

  // Order matters here: timers is built from clock, and members are destroyed in reverse, so the
  // cache would go first even without TearDown.
  rt::ManualClock clock;
  rt::TimerService timers{clock};
  std::shared_ptr<FakeSource> source;
  std::unique_ptr<ProcCache> cache;
};

TEST_F(ProcViewTest, FirstSnapshotHasNoCpuAndTheNextHasPercentages) {
  source->Add(10, "busy", 1.0, 250, 1000);
  // The unknown memory size must stay -1 as a percentage too, and user 4242 has no name in the
  // fake source.
  source->Add(11, "idle", 2.0, -1, 4242);
  source->unreadable = {12};
  auto first = List({});
  EXPECT_FALSE(first.HasCPU);
  ASSERT_EQ(first.Processes->size(), 2u);
  for (const auto& p : *first.Processes) EXPECT_EQ(p.Cpu, -1);
  EXPECT_EQ(first.Summary.Total, 3);  // the unreadable process counts here only
  EXPECT_EQ(first.TotalCount, 2);
  EXPECT_EQ(first.Platform, "linux");
  EXPECT_EQ(first.Summary.NumCPU, 4);
  EXPECT_EQ(first.Summary.MemTotal, 1000u);
  EXPECT_EQ(first.Summary.MemUsed, 600u);
  EXPECT_EQ(first.Summary.Load5, 0.25);
  // The list request can return before the sampler has gone back to sleep. Advancing the clock
  // before its wake-up is armed would leave that wake-up in the future, and the awaited pass would
  // not come.
  ASSERT_TRUE(cache->WaitForPasses(1, kWait));

  source->AddCpu(10, 1.5);  // 1.5 CPU seconds in one second: more than one core
  Pass();
  auto second = List({.SortBy = "pid"});
  EXPECT_TRUE(second.HasCPU);
  ASSERT_EQ(Pids(second), (std::vector<int32_t>{10, 11}));
  const auto& busy = (*second.Processes)[0];
  const auto& idle = (*second.Processes)[1];
  EXPECT_DOUBLE_EQ(busy.Cpu, 150);
  EXPECT_DOUBLE_EQ(idle.Cpu, 0);
  EXPECT_DOUBLE_EQ(second.Summary.CpuSum, 150);
  EXPECT_EQ(busy.User, "Alice1");
  EXPECT_EQ(idle.User, "");
  EXPECT_DOUBLE_EQ(busy.MemPct, 25);
  EXPECT_EQ(idle.MemPct, -1);
  EXPECT_EQ(busy.Mem, 250);
  // Names are looked up once per user id per run.
  std::lock_guard<std::mutex> lock(source->mu);
  // Two passes over users 1000 and 4242 make two lookups, not four, so the empty name for 4242 is
  // remembered as well.
  EXPECT_EQ(source->userLookups, 2);
}

// Pids run from 1 to 620, so with sorting by pid the first row of a page is start + 1. Start 615
// with limit 10 leaves 616 to 620, five rows; a negative start counts as 0, and limits of 0, below
// 0 or above 500 give 500.
TEST_F(ProcViewTest, PagesAreClampedTo500Rows) {
  for (int32_t pid = 1; pid <= 620; ++pid) source->Add(pid, "p");
  struct Case {
    int64_t start, limit;
    size_t want;
    int32_t firstPid;
  };
  const Case kCases[] = {
      {0, 0, 500, 1},   {0, -1, 500, 1},  {0, 501, 500, 1}, {0, 500, 500, 1},
      {0, 10, 10, 1},   {615, 10, 5, 616}, {-5, 3, 3, 1},   {620, 10, 0, 0},
      {9999, 10, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "start " << c.start << " limit " << c.limit);
    auto r = List({.SortBy = "pid", .Start = c.start, .Limit = c.limit});
    ASSERT_TRUE(r.Processes.has_value());
    ASSERT_EQ(r.Processes->size(), c.want);
    if (c.want > 0) {
      EXPECT_EQ((*r.Processes)[0].Pid, c.firstPid);
    }
    EXPECT_EQ(r.TotalCount, 620);
    EXPECT_EQ(r.FilteredCount, 620);
  }
  auto empty = List({.SortBy = "pid", .Start = 700});
  // A page past the end must be a list that is present but empty, so that it is written as [] in
  // JSON.
  EXPECT_EQ(json::Marshal(*empty.Processes), "[]");
}

// Rows are out of pid order and hold ties (cpu 10 for pids 4 and 5, mem 300 for 1 and 5) and
// negative values, so each sorting rule shows in the result.
std::vector<kuvrpc::ProcessInfo> SortFixture() {
  auto row = [](int32_t pid, double cpu, int64_t mem, int32_t threads, std::string cmd, std::string user) {
    kuvrpc::ProcessInfo p;
    p.Pid = pid;
    p.Cpu = cpu;
    p.Mem = mem;
    p.NumThreads = threads;
    p.Command = std::move(cmd);
    p.User = std::move(user);
    p.Status = "sleeping";
    return p;
  };
  return {row(5, 10, 300, 2, "bash", "u"), row(3, -1, -1, -1, "Zsh", "root"), row(4, 10, 100, 2, "bash", "a"),
          row(1, 0, 300, 8, "init", "root"), row(2, -1, 200, 1, "abc", "u")};
}

TEST(ProcSortTest, KeysDirectionsTiesAndNegatives) {
  struct Case {
    std::string key;
    bool desc;
    std::vector<int32_t> want;
  };
  // Cpu descending gives 4 and 5 (both 10, lower pid first), 1 (0), then 2 and 3 (both -1);
  // ascending moves 1 to the front but leaves the negatives last. By command, "Zsh" precedes "abc"
  // because capitals have lower byte values. All statuses are equal, so descending still yields
  // ascending pids.
  const Case kCases[] = {
      {"cpu", true, {4, 5, 1, 2, 3}},      {"cpu", false, {1, 4, 5, 2, 3}},
      {"mem", false, {4, 2, 1, 5, 3}},     {"mem", true, {1, 5, 2, 4, 3}},
      {"threads", true, {1, 4, 5, 2, 3}},  {"command", false, {3, 2, 4, 5, 1}},
      {"command", true, {1, 4, 5, 2, 3}},  {"user", false, {4, 1, 3, 2, 5}},
      {"status", true, {1, 2, 3, 4, 5}},   {"pid", true, {5, 4, 3, 2, 1}},
      {"bogus", false, {1, 2, 3, 4, 5}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key + (c.desc ? " desc" : " asc"));
    auto rows = SortFixture();
    sortProcesses(rows, c.key, c.desc);
    std::vector<int32_t> got;
    for (const auto& p : rows) got.push_back(p.Pid);
    EXPECT_EQ(got, c.want);
  }
}

// Over one second the added time makes 50 percent for pids 1 and 3, 25 for 4 and 0 for 2. With no
// sort key the result is 1, 3, 4, 2, although SortDesc is false.
TEST_F(ProcViewTest, DefaultOrderIsCpuDescendingWhateverSortdescSays) {
  source->Add(1, "a", 1);
  source->Add(2, "b", 1);
  source->Add(3, "c", 1);
  source->Add(4, "d", 1);
  List({});
  ASSERT_TRUE(cache->WaitForPasses(1, kWait));
  source->AddCpu(3, 0.5);
  source->AddCpu(1, 0.5);
  source->AddCpu(4, 0.25);
  Pass();
  EXPECT_EQ(Pids(List({.SortDesc = false})), (std::vector<int32_t>{1, 3, 4, 2}));
}

TEST(ProcFilterTest, MatchesPidCommandStatusAndUserIgnoringCase) {
  std::vector<kuvrpc::ProcessInfo> rows(7);
  rows[0] = {.Pid = 41, .Command = "x", .Status = "sleeping", .User = "u"};
  rows[1] = {.Pid = 22, .Command = "Py1", .Status = "sleeping", .User = "u"};
  rows[2] = {.Pid = 23, .Command = "x", .Status = "sleeping", .User = "ALICE1"};
  rows[3] = {.Pid = 24, .Command = "x", .Status = "running", .User = "u"};
  rows[4] = {.Pid = 25, .Command = "RUNNER", .Status = "sleeping", .User = "u"};
  rows[5] = {.Pid = 26, .Command = "\xc3\x89tude \xff", .Status = "sleeping", .User = "u"};  // "Étude", a stray byte
  rows[6] = {.Pid = 27, .Command = "x", .Status = "sleeping", .User = "\xd0\x90\xd0\xbd\xd1\x8f"};  // "Аня"
  auto pids = [](const std::vector<kuvrpc::ProcessInfo>& rs) {
    std::vector<int32_t> out;
    for (const auto& p : rs) out.push_back(p.Pid);
    return out;
  };
  // One match through each kind of field: pid 41, command "Py1" and user "ALICE1".
  EXPECT_EQ(pids(filterProcesses(rows, "1")), (std::vector<int32_t>{41, 22, 23}));
  EXPECT_EQ(pids(filterProcesses(rows, "Run")), (std::vector<int32_t>{24, 25}));
  EXPECT_EQ(pids(filterProcesses(rows, "")).size(), 7u);
  // Case folds per character, beyond ASCII too; other bytes compare as they are.
  EXPECT_EQ(pids(filterProcesses(rows, "\xc3\xa9T")), (std::vector<int32_t>{26}));            // "éT"
  EXPECT_EQ(pids(filterProcesses(rows, "\xc3\x89TUDE \xff")), (std::vector<int32_t>{26}));  // "ÉTUDE", the byte
  // The last letter changes both of its bytes between cases (d0 af and d1 8f), so folding ASCII
  // letters alone would miss this match.
  EXPECT_EQ(pids(filterProcesses(rows, "\xd0\xb0\xd0\x9d\xd0\xaf")), (std::vector<int32_t>{27}));  // "аНЯ"
  EXPECT_TRUE(filterProcesses(rows, "nomatch").empty());
}

// Timeline: the order is stored at 0 s, replayed at 30 s and expired at 61 s. The request at 30 s
// also keeps the sampler alive, since only 31 s pass before the next one.
TEST_F(ProcViewTest, RememberedOrderLivesSixtySecondsAndShowsGoneRows) {
  for (int32_t pid = 1; pid <= 4; ++pid) source->Add(pid, "p", 1, 100 * pid);
  auto stored = List({.WidgetId = "w1", .SortBy = "mem", .SortDesc = true, .TextSearch = "p"});
  EXPECT_EQ(Pids(stored), (std::vector<int32_t>{4, 3, 2, 1}));
  ASSERT_TRUE(cache->WaitForPasses(1, kWait));

  source->Remove(3);
  source->Add(9, "p", 1, 900);
  Pass(30s);
  auto replay = List({.WidgetId = "w1", .SortBy = "pid", .LastPidOrder = true});
  // The stored order wins over the request's sort by pid: new process 9 is missing, and departed
  // process 3 keeps its place.
  EXPECT_EQ(Pids(replay), (std::vector<int32_t>{4, 3, 2, 1}));
  EXPECT_EQ(replay.TotalCount, 4);  // the count of the order's snapshot
  EXPECT_EQ(replay.FilteredCount, 4);
  const auto& gone = (*replay.Processes)[1];
  // A gone row carries zeros, not the -1 used for unknown values, and its text fields are left out
  // of the JSON.
  EXPECT_EQ(json::Marshal(gone), R"({"pid":3,"mem":0,"mempct":0,"cpu":0,"numthreads":0,"gone":true})");

  // Reading does not refresh the order: 61 s after it was stored it is gone,
  // and the same request builds and stores a fresh one.
  Pass(31s);
  auto fresh = List({.WidgetId = "w1", .SortBy = "pid", .LastPidOrder = true});
  EXPECT_EQ(Pids(fresh), (std::vector<int32_t>{1, 2, 4, 9}));
  EXPECT_EQ(fresh.TotalCount, 4);
  source->Remove(9);
  Pass();
  auto again = List({.WidgetId = "w1", .SortBy = "command", .LastPidOrder = true});
  EXPECT_EQ(Pids(again), (std::vector<int32_t>{1, 2, 4, 9}));
  EXPECT_TRUE((*again.Processes)[3].Gone);
}

TEST_F(ProcViewTest, OrderIsStoredWhenLastpidorderFindsNone) {
  source->Add(1, "a");
  source->Add(2, "b");
  List({.WidgetId = "w", .SortBy = "pid", .SortDesc = true, .LastPidOrder = true});
  EXPECT_EQ(cache->RememberedOrders(), 1u);
  // Ascending order is asked for, so getting 2, 1 proves that the first request stored its order
  // although it had asked for a replay.
  EXPECT_EQ(Pids(List({.WidgetId = "w", .SortBy = "pid", .LastPidOrder = true})), (std::vector<int32_t>{2, 1}));
}

TEST_F(ProcViewTest, StoringAnOrderDropsExpiredOnes) {
  source->Add(1, "a");
  List({.WidgetId = "old1"});
  List({.WidgetId = "old2"});
  ASSERT_TRUE(cache->WaitForPasses(1, kWait));
  Pass(30s);
  List({.WidgetId = "mid"});
  Pass(31s);
  // At 61 s both old orders have expired but are still counted: time alone does not remove them,
  // the next store does.
  EXPECT_EQ(cache->RememberedOrders(), 3u);
  List({.WidgetId = "new"});
  EXPECT_EQ(cache->RememberedOrders(), 2u);  // "mid" (31 s old) and "new"
}

TEST_F(ProcViewTest, KeepAliveWithWidgetKeepsSamplerAndOrder) {
  source->Add(1, "a");
  source->Add(2, "b");
  List({.WidgetId = "w", .SortBy = "pid", .SortDesc = true});
  ASSERT_TRUE(cache->WaitForPasses(1, kWait));
  Pass(50s);
  auto ka = cache->List(rt::Background(), {.WidgetId = "w", .KeepAlive = true});
  ASSERT_TRUE(ka);
  EXPECT_FALSE(ka->has_value());
  Pass(50s);
  EXPECT_TRUE(cache->Running());
  // At 100 s the order survives only because the keep-alive at 50 s renewed it. A rebuilt one
  // would be ascending: 1, 2.
  EXPECT_EQ(Pids(List({.WidgetId = "w", .SortBy = "pid", .LastPidOrder = true})), (std::vector<int32_t>{2, 1}));
}

TEST_F(ProcViewTest, KeepAliveWithoutWidgetKeepsOnlyTheSampler) {
  source->Add(1, "a");
  source->Add(2, "b");
  List({.WidgetId = "w", .SortBy = "pid", .SortDesc = true});
  ASSERT_TRUE(cache->WaitForPasses(1, kWait));
  Pass(50s);
  ASSERT_TRUE(cache->List(rt::Background(), {.KeepAlive = true}));
  Pass(20s);
  EXPECT_TRUE(cache->Running());
  // The order expired at 60 s, as a keep-alive without a widget id renews none. At 70 s the
  // request therefore sorts afresh, while the sampler last heard from a client only 20 s ago.
  EXPECT_EQ(Pids(List({.WidgetId = "w", .SortBy = "pid", .LastPidOrder = true})), (std::vector<int32_t>{1, 2}));
}

TEST_F(ProcViewTest, SamplerStopsAfterSixtyIdleSecondsAndRestartsOnDemand) {
  source->Add(1, "a");
  List({.WidgetId = "w"});
  ASSERT_TRUE(cache->WaitForPasses(1, kWait));
  Pass();
  EXPECT_TRUE(cache->Running());
  // Advances the clock directly, because Pass would wait for another finished pass, and here the
  // wake-up ends the sampler instead.
  clock.Advance(60s);
  ASSERT_TRUE(cache->WaitStopped(kWait));
  EXPECT_EQ(cache->RememberedOrders(), 0u);

  // A keep-alive does not start a stopped sampler.
  ASSERT_TRUE(cache->List(rt::Background(), {.WidgetId = "w", .KeepAlive = true}));
  EXPECT_FALSE(cache->Running());
  auto r = List({});
  // The restarted run has no earlier CPU samples to compare with, so its first snapshot lacks
  // percentages again.
  EXPECT_FALSE(r.HasCPU);
  EXPECT_EQ((*r.Processes)[0].Cpu, -1);
  EXPECT_TRUE(cache->Running());
}

TEST_F(ProcViewTest, NoSnapshotIsAnErrorAndTheRequestContextBoundsTheWait) {
  source->listFails = true;
  auto r = cache->List(rt::Background(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "process list unavailable");

  // A new sampler (after the stop) waits for its first pass; a request whose
  // context has ended gets the context's error meanwhile.
  ASSERT_TRUE(cache->WaitForPasses(1, kWait));
  clock.Advance(61s);
  ASSERT_TRUE(cache->WaitStopped(kWait));
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  cancel();
  {
    std::lock_guard<std::mutex> lock(source->mu);
    source->listFails = false;
  }
  auto r2 = cache->List(ctx, {});
  // Both outcomes are valid: the first pass may complete before the ended context is noticed, so
  // only the error's text is checked.
  if (!r2) {
    EXPECT_EQ(r2.error().message(), "context canceled");  // else the pass won the race
  }
}

// A child that waits for signals until one ends it.
struct Pauser : testutil::Child {
  Pauser() : Child({"/bin/sleep", "600"}, {}) {}
};

TEST(ProcSignalTest, SignalsByNameAndNumber) {
  for (std::string name : {"term", "SIGTERM", "15", "Kill"}) {
    SCOPED_TRACE(name);
    Pauser pauser;
    ASSERT_TRUE(pauser.ok()) << pauser.StartError();
    auto r = SignalProcess({.Pid = pauser.pid(), .Signal = name});
    EXPECT_TRUE(r) << r.error().message();
    // Ends the child when the call under test failed; otherwise Wait below would block until the
    // 600 s sleep runs out.
    if (!r) ::kill(pauser.pid(), SIGKILL);
    // A child ended by a signal reports 128 plus its number: 143 for SIGTERM (15) and 137 for
    // SIGKILL (9).
    EXPECT_EQ(pauser.Wait(), 128 + (name == "Kill" ? SIGKILL : SIGTERM));
  }
}

TEST(ProcSignalTest, RefusesBadPidsAndSignals) {
  struct Case {
    int32_t pid;
    std::string signal, err;
  };
  Pauser pauser;
  ASSERT_TRUE(pauser.ok()) << pauser.StartError();
  const int pid = pauser.pid();
  // To kill(2), pid 0 means the caller's process group and -1 every process it may signal, so both
  // must be refused first. The unknown name is tried on a real child's pid, so the refusal can
  // only be about the signal.
  const Case kCases[] = {
      {0, "term", "invalid pid: 0"},
      {-1, "term", "invalid pid: -1"},
      {pid, "FOO", "unsupported or invalid signal \"FOO\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pid);
    auto r = SignalProcess({.Pid = c.pid, .Signal = c.signal});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
  }
  // The pid is reaped, so nothing of that number is there now (unless reused).
  auto r = SignalProcess({.Pid = pid, .Signal = "term"});
  if (!r) {
    EXPECT_EQ(r.error().message().rfind(fmt::format("process {} not found: ", pid), 0), 0u) << r.error().message();
  }
}

}  // namespace
}  // namespace kuvremote

namespace kuvremote {
namespace {

// The host's side of the commands (this program never sends them itself).
constexpr kuvclient::internal::CommandWrapper<kuvrpc::RemoteProcessListCommand> SendProcessList{};
constexpr kuvclient::internal::CommandWrapper<kuvrpc::RemoteProcessSignalCommand> SendProcessSignal{};
constexpr kuvclient::internal::CommandWrapper<kuvrpc::FetchSuggestionsCommand> SendFetchSuggestions{};
constexpr kuvclient::internal::CommandWrapper<kuvrpc::DisposeSuggestionsCommand> SendDisposeSuggestions{};

// The commands reach the record through its method table, over a real pair
// of endpoints.
TEST(ServerCommandsTest, ProcessAndSuggestionCommandsAreServed) {
  auto source = std::make_shared<FakeSource>();
  source->Add(7, "seven");
  // Uses the default timer service, so this sampler runs on real time. The server gets only the
  // address, so the cache is declared before it and outlives the local endpoints.
  ProcCache cache(source);
  auto server = std::make_shared<ServerImpl>();
  server->SetProcCacheForTest(&cache);
  auto host = kuvutil::MakeKuvRpc(kuvrpc::RpcContext{.RouteId = "vornsrv"}, nullptr, "host");
  auto conn = kuvutil::MakeKuvRpc(kuvrpc::RpcContext{.RouteId = "conn:test", .Conn = "test"}, server, "conn:test");
  rt::WaitGroup wg;
  auto pump = [&wg](std::shared_ptr<kuvutil::KuvRpc> from, std::shared_ptr<kuvutil::KuvRpc> to) {
    // Counted before the task starts; if the task did it itself, Wait could see zero and return
    // too early.
    wg.Add(1);
    rt::Go("procview_test:pump", [&wg, from, to] {
      while (auto msg = from->OutputCh->Recv()) {
        if (to->InputCh->Send(baseds::RpcInputChType{std::move(*msg), 0}) == rt::ChanStatus::kClosed) break;
      }
      wg.Done();
    });
  };
  // Both directions are needed: requests travel from host to conn, and answers come back the other
  // way.
  pump(host, conn);
  pump(conn, host);

  auto list = SendProcessList(host, {.SortBy = "pid"}, nullptr);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_TRUE(list->has_value());
  ASSERT_EQ((*list)->Processes->size(), 1u);
  EXPECT_EQ((*(*list)->Processes)[0].Command, "seven");
  auto ka = SendProcessList(host, {.KeepAlive = true}, nullptr);
  ASSERT_TRUE(ka);
  // The keep-alive's nullopt must survive the trip as a missing value, not arrive as an empty
  // list.
  EXPECT_FALSE(ka->has_value());
  auto sig = SendProcessSignal(host, {.Pid = 0, .Signal = "term"}, nullptr);
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().message(), "invalid pid: 0");

  auto sug = SendFetchSuggestions(host, {.SuggestionType = "File"}, nullptr);
  ASSERT_FALSE(sug);
  EXPECT_EQ(sug.error().message(), "unsupported suggestion type: \"File\"");
  auto bm = SendFetchSuggestions(host, {.SuggestionType = "bookmark", .ReqNum = 4}, nullptr);
  ASSERT_TRUE(bm) << bm.error().message();
  ASSERT_TRUE(bm->has_value());
  EXPECT_EQ((*bm)->ReqNum, 4);
  // The request number comes back in the answer, while Suggestions stays unset rather than
  // becoming an empty list.
  EXPECT_FALSE((*bm)->Suggestions.has_value());
  EXPECT_TRUE(SendDisposeSuggestions(host, "w", nullptr));

  // A pump ends when its source has no more output or its target's input is closed. Wait then
  // holds the test until both are done, since they use wg by reference.
  host->InputCh->Close();
  conn->InputCh->Close();
  wg.Wait();
}

}  // namespace
}  // namespace kuvremote
