// Output throughput of a job: a command writing into its pseudo-terminal, read
// by the stream manager on a poll loop as the job manager's drives it, and
// delivered as packets to a reader that acknowledges each at once, side by
// side with its floor measured in the same run: `script -qfc CMD /dev/null`,
// a plain pseudo-terminal copy to a pipe.
//
//   BM_ScriptRaw / BM_JobRaw        256 MiB of Base64 text, terminal in raw mode
//   BM_ScriptCooked / BM_JobCooked  `yes | head -c 64M`, newline-dense, cooked
//                                   mode (the terminal turns each "\n" into
//                                   "\r\n", so 96 MiB arrive)
//
// Bytes per second are bytes delivered to the reader (decoded). cpu_s_per_GiB
// is all CPU time (copier and command) per GiB delivered; copier_cpu_s_per_GiB
// counts the job side's own threads only (the bench process), which for script
// cannot be separated from its command. peak_rss_MiB shows that memory stays
// flat however much the command writes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "bench/benchutil.h"
#include "bench/ptybench.h"
#include "pkg/jobmanager/jobcmd.h"
#include "pkg/jobmanager/streammanager.h"

namespace {

constexpr int64_t kRawBytes = 256 << 20;
constexpr int64_t kCookedBytes = 64 << 20;

ptybench::RawFile gRaw(kRawBytes);

std::string RawCmd() { return gRaw.Cmd(); }
const std::string kCookedCmd = ptybench::CookedCmd(kCookedBytes);
using ptybench::CpuSeconds;

void Report(benchmark::State& state, int64_t bytes, double selfCpu, double childCpu) {
  state.SetBytesProcessed(bytes);
  const double gib = static_cast<double>(bytes) / static_cast<double>(1LL << 30);
  state.counters["cpu_s_per_GiB"] = benchmark::Counter((selfCpu + childCpu) / gib, benchmark::Counter::kAvgIterations);
  state.counters["copier_cpu_s_per_GiB"] = benchmark::Counter(selfCpu / gib, benchmark::Counter::kAvgIterations);
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// script copies its terminal to our pipe; we read and count.
void RunScript(benchmark::State& state, const std::string& cmd) {
  int64_t total = 0;
  double self = 0, child = 0;
  for (auto _ : state) {
    auto r = ptybench::RunScriptOnce(cmd);
    if (!r.ok) return state.SkipWithError("cannot run script");
    total += r.bytes;
    self += r.selfCpu;
    child += r.childCpu;
  }
  Report(state, total, self, child);
}

// The reader: counts the bytes and acknowledges each packet at once.
class AckingSender final : public jobmanager::DataSender {
 public:
  AckingSender(std::shared_ptr<jobmanager::StreamManager> sm, std::string id) : sm_(sm), id_(std::move(id)) {}
  void SendData(kuvrpc::CommandStreamData pk) override {
    if (pk.Eof || !pk.Error.empty()) {
      done_ = true;
      return;
    }
    size_t n = pk.Data64.size() / 4 * 3;
    if (!pk.Data64.empty() && pk.Data64.back() == '=') n -= pk.Data64[pk.Data64.size() - 2] == '=' ? 2 : 1;
    bytes_ += static_cast<int64_t>(n);
    if (auto sm = sm_.lock()) sm->RecvAck({id_, pk.Seq + static_cast<int64_t>(n), 65536});
  }
  bool Done() const { return done_; }
  int64_t Bytes() const { return bytes_; }

 private:
  std::weak_ptr<jobmanager::StreamManager> sm_;
  std::string id_;
  bool done_ = false;   // the loop's only
  int64_t bytes_ = 0;   // the loop's only
};

// The job loop's output path alone: wait for the terminal while the manager
// wants to read it, read or store, pump.
int64_t Drive(jobmanager::StreamManager& sm, AckingSender& sender) {
  while (!sender.Done()) {
    pollfd p{sm.WantsRead() ? sm.PtyFd() : -1, POLLIN, 0};
    (void)::poll(&p, 1, 1000);
    if (p.revents != 0 || sm.WantsStore()) sm.ReadReady();
    (void)sm.Pump();
  }
  return sender.Bytes();
}

void RunJob(benchmark::State& state, const std::string& cmd) {
  int64_t total = 0;
  double self = 0, child = 0;
  for (auto _ : state) {
    const double s0 = CpuSeconds(RUSAGE_SELF), c0 = CpuSeconds(RUSAGE_CHILDREN);
    auto sm = jobmanager::MakeStreamManager();
    auto sender = std::make_shared<AckingSender>(sm, "bench");
    if (!sm->ClientConnected("bench", sender, 65536, 0).ok()) return state.SkipWithError("connect");
    auto jc = jobmanager::MakeJobCmd("bench", "sh", {"-c", cmd}, {}, {24, 80});
    if (!jc.ok()) return state.SkipWithError(jc.error().message().c_str());
    const pid_t pid = (*jc)->GetCmd().Pid;
    std::shared_ptr<jobmanager::Pty> pty = (*jc)->GetCmd().Pty;
    (void)::fcntl(pty->Fd(), F_SETFL, ::fcntl(pty->Fd(), F_GETFL) | O_NONBLOCK);
    if (!sm->AttachReader(pty->Fd(), pty).ok()) return state.SkipWithError("attach");
    total += Drive(*sm, *sender);
    (*jc)->WaitForExit(std::chrono::seconds(60));
    // The children's CPU time is counted once the waiter has reaped them.
    while (::kill(pid, 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sm->Close();
    self += CpuSeconds(RUSAGE_SELF) - s0;
    child += CpuSeconds(RUSAGE_CHILDREN) - c0;
  }
  Report(state, total, self, child);
}

void BM_ScriptRaw(benchmark::State& state) { RunScript(state, RawCmd()); }
void BM_JobRaw(benchmark::State& state) { RunJob(state, RawCmd()); }
void BM_ScriptCooked(benchmark::State& state) { RunScript(state, kCookedCmd); }
void BM_JobCooked(benchmark::State& state) { RunJob(state, kCookedCmd); }

BENCHMARK(BM_ScriptRaw)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JobRaw)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScriptCooked)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JobCooked)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  gRaw.Remove();
  return 0;
}
