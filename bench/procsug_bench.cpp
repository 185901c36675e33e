// The process viewer's sampler pass against one `ps` listing of the same
// machine, and "fetchsuggestions" round trips against a no-op request over
// the same link.
//
//   procsug_bench --benchmark_filter=Proc     CPU per pass / per ps, with 0, 1000, 2000 extra sleepers
//   procsug_bench --benchmark_filter=Suggest  cold and warm, with and without a term, 100,000 files
//
// Times are manual: CPU seconds (the process's own for a pass, the child's for
// ps) or wall seconds of one round trip.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench/benchutil.h"
#include "pkg/kuvrpc/kuvclient/kuvclient.h"
#include "pkg/kuvrpc/kuvremote/kuvremote.h"
#include "pkg/kuvrpc/kuvremote/procview.h"
#include "pkg/rt/clock.h"
#include "pkg/rt/task.h"
#include "pkg/rt/timer.h"
#include "pkg/testutil/child.h"

namespace {

double CpuSeconds(const rusage& ru) {
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double SelfCpu() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return CpuSeconds(ru);
}

// N sleeping children, killed and reaped on destruction.
class Sleepers {
 public:
  explicit Sleepers(int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
      const pid_t pid = benchutil::Spawn({"/bin/sleep", "infinity"}, {});
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Sleepers() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

void BM_ProcSamplerPass(benchmark::State& state) {
  Sleepers sleepers(state.range(0));
  rt::ManualClock clock;
  rt::TimerService timers(clock);
  kuvremote::ProcCache cache(kuvremote::SystemProcSource(), &timers);
  (void)cache.List(rt::Background(), {});
  cache.WaitForPasses(1, std::chrono::seconds(30));
  int64_t rows = 0;
  for (auto _ : state) {
    int64_t n = cache.Passes();
    double before = SelfCpu();
    clock.Advance(std::chrono::seconds(1));
    cache.WaitForPasses(n + 1, std::chrono::seconds(30));
    state.SetIterationTime(SelfCpu() - before);
    auto r = cache.List(rt::Background(), {.Limit = 1});
    if (r && *r) rows = (*r)->TotalCount;
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ProcSamplerPass)->Arg(0)->Arg(1000)->Arg(2000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PsCommand(benchmark::State& state) {
  Sleepers sleepers(state.range(0));
  const std::vector<std::string> argv = {testutil::LookPath("ps"), "-e", "-o", "pid,ppid,comm,stat,user,rss,nlwp"};
  const std::vector<std::string> env = testutil::ProcessEnv();
  for (auto _ : state) {
    const pid_t pid = benchutil::Spawn(argv, env);
    if (pid < 0) {
      state.SkipWithError("cannot run ps");
      break;
    }
    double cpu = 0;
    benchutil::Reap(pid, &cpu);
    state.SetIterationTime(cpu);
  }
}
BENCHMARK(BM_PsCommand)->Arg(0)->Arg(1000)->Arg(2000)->UseManualTime()->Unit(benchmark::kMillisecond);

constexpr kuvclient::internal::CommandWrapper<kuvrpc::FetchSuggestionsCommand> SendFetch{};
constexpr kuvclient::internal::CommandWrapper<kuvrpc::DisposeSuggestionsCommand> SendDispose{};

// A host endpoint and the connection server's, joined by two pump tasks,
// and a directory of 100,000 files.
struct SuggestLink {
  SuggestLink() {
    dir = "/tmp/procsug_bench_dir";
    if (!std::filesystem::exists(dir + "/f99999.txt")) {
      std::filesystem::create_directories(dir);
      for (int i = 0; i < 100000; ++i) std::ofstream(fmt::format("{}/f{:05}.txt", dir, i));
    }
    server = std::make_shared<kuvremote::ServerImpl>();
    host = kuvutil::MakeKuvRpc(kuvrpc::RpcContext{.RouteId = "vornsrv"}, nullptr, "host");
    conn = kuvutil::MakeKuvRpc(kuvrpc::RpcContext{.RouteId = "conn:b", .Conn = "b"}, server, "conn:b");
    Pump(host, conn);
    Pump(conn, host);
  }
  ~SuggestLink() {
    host->InputCh->Close();
    conn->InputCh->Close();
    wg.Wait();
  }
  void Pump(std::shared_ptr<kuvutil::KuvRpc> from, std::shared_ptr<kuvutil::KuvRpc> to) {
    wg.Add(1);
    rt::Go("procsug_bench:pump", [this, from, to] {
      while (auto msg = from->OutputCh->Recv()) {
        if (to->InputCh->Send(baseds::RpcInputChType{std::move(*msg), 0}) == rt::ChanStatus::kClosed) break;
      }
      wg.Done();
    });
  }
  std::string dir;
  std::shared_ptr<kuvremote::ServerImpl> server;
  std::shared_ptr<kuvutil::KuvRpc> host, conn;
  rt::WaitGroup wg;
};

SuggestLink& Link() {
  static SuggestLink* link = new SuggestLink;
  return *link;
}

// range(0): 0 no-op floor, 1 cold, 2 warm; range(1): with a search term.
void BM_Suggest(benchmark::State& state) {
  SuggestLink& l = Link();
  kuvrpc::FetchSuggestionsData data{.SuggestionType = "file",
                                    .Query = state.range(1) ? "f0042" : "",
                                    .WidgetId = "bench",
                                    .FileCwd = l.dir};
  (void)SendFetch(l.host, data, nullptr);
  for (auto _ : state) {
    if (state.range(0) == 1) (void)SendDispose(l.host, "bench", nullptr);
    auto start = std::chrono::steady_clock::now();
    if (state.range(0) == 0) {
      (void)SendDispose(l.host, "nobody", nullptr);
    } else {
      auto r = SendFetch(l.host, data, nullptr);
      if (!r) {
        state.SkipWithError(r.error().message().c_str());
        break;
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_Suggest)
    ->ArgNames({"mode", "term"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({2, 0})
    ->Args({2, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
