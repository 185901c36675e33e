// The connection server's cost, side by side with its floor.
//
//   BM_DirectRoundTrip      a client connected to the host itself sends "getmeta"
//                           and waits for the reply (the floor)
//   BM_LocalClientRoundTrip the same request from a client on the connection
//                           server's local socket: local link, the server's
//                           router, its upstream socket, the host and back
//   BM_IdleCpu              the real `kuv connserver --router-domainsocket`
//                           (KUV_BINARY, default the build's) left idle with
//                           its statistics publisher running: its CPU share
//   BM_IdleThreads          the real `kuv connserver --router` with its standard
//                           streams as its router's upstream (joined to the host
//                           as an SSH session's are), idle past the pool's idle
//                           time-out: its threads (/proc/<pid>/task) and
//                           resident memory (VmRSS)
//
// Both round trips report p50 and p99 in microseconds; items_per_second is
// messages per second with one request in flight. The connection server of
// the round trips runs in this process over the same functions as the
// program (upstream socket, router, local listener); the host is the test host.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "bench/benchutil.h"
#include "pkg/base/spawn.h"
#include "pkg/kuvrpc/kuvclient/kuvclient.h"
#include "pkg/kuvrpc/kuvremote/connserver.h"
#include "pkg/kuvutil/kuvrouter.h"
#include "pkg/kuvutil/rpcsetup.h"
#include "pkg/testutil/tempdir.h"
#include "tests/connharness/connharness.h"
#include "tests/testhost/testhost.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The host, and a connection server joined to it as a router over its socket.
struct Setup {
  testutil::TempDir tmp;
  std::string dir = tmp.path();
  std::unique_ptr<testhost::TestHost> host;
  std::shared_ptr<kuvutil::KuvRouter> router;
  std::string localSock;

  Setup() {
    host = std::move(*testhost::TestHost::Start({.SocketPath = dir + "/host.sock"}));
    host->SetReply("getmeta", {.Data = R"({"view":"term"})"});

    router = kuvutil::NewKuvRouter();
    if (!kuvremote::StartSocketUpstream(router, std::move(*kuvutil::connectUnixSocket(dir + "/host.sock")), nullptr)) {
      std::abort();
    }
    kuvrpc::RpcOpts root{.Route = std::string(kuvutil::kControlRootRoute)};
    if (!kuvclient::AuthenticateCommand(router->GetControlRpc(), host->RouterToken("bench"), &root)) std::abort();
    (void)kuvremote::setupConnServerRpcClientWithRouter(router, dir + "/host.sock", "bench", nullptr, {});
    localSock = dir + "/vorn-remote.sock";
    int fd = kuvremote::MakeRemoteUnixListener(localSock)->release();
    std::thread([fd, r = router] { kuvremote::AcceptLoop(fd, r); }).detach();
  }
};

Setup& TheSetup() {
  static Setup* s = new Setup();  // lives as long as the process: its tasks do
  return *s;
}

std::shared_ptr<kuvutil::KuvRpc> Client(const std::string& sock) {
  auto rpc = kuvutil::SetupDomainSocketRpcClient(sock, nullptr, "bench");
  if (!rpc) std::abort();
  kuvrpc::RpcOpts control{.Route = std::string(kuvutil::kControlRoute)};
  if (!kuvclient::AuthenticateCommand(*rpc, TheSetup().host->ClientToken(), &control)) std::abort();
  return *rpc;
}

void RoundTrips(benchmark::State& state, const std::shared_ptr<kuvutil::KuvRpc>& rpc) {
  kuvrpc::CommandGetMetaData data;
  data.ORef = vornobj::ORef{"block", "5b1c3e8a-2f4d-4c6b-9a7e-1d2c3b4a5f60"};
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = kuvclient::GetMetaCommand(rpc, data, nullptr);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  benchutil::SetPercentiles(state, us);
  state.SetItemsProcessed(state.iterations());
}

void BM_DirectRoundTrip(benchmark::State& state) {
  static auto rpc = Client(TheSetup().dir + "/host.sock");
  RoundTrips(state, rpc);
}
BENCHMARK(BM_DirectRoundTrip)->UseRealTime();

void BM_LocalClientRoundTrip(benchmark::State& state) {
  static auto rpc = Client(TheSetup().localSock);
  RoundTrips(state, rpc);
}
BENCHMARK(BM_LocalClientRoundTrip)->UseRealTime();

// The kuv program to start (benchutil::KuvBinary); false, with the benchmark
// skipped, when there is none.
bool FindKuv(benchmark::State& state, std::string* kuv) {
  *kuv = benchutil::KuvBinary(KUV_DEFAULT_BINARY);
  if (!kuv->empty()) return true;
  state.SkipWithError("no kuv binary (set KUV_BINARY)");
  for (auto _ : state) {
  }
  return false;
}

void BM_IdleCpu(benchmark::State& state) {
  std::string kuv;
  if (!FindKuv(state, &kuv)) return;
  const auto window = std::chrono::seconds(state.range(0));
  Setup& s = TheSetup();
  std::string home = s.dir + "/home";
  std::filesystem::create_directories(home);
  std::string envHome = "HOME=" + home, envJwt = "VORNTERM_JWT=" + s.host->RouterToken("idle");
  for (auto _ : state) {
    base::UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    auto started = base::Spawn({.Path = kuv,
                                .Argv = {kuv, "connserver", "--router-domainsocket", "--conn", "idle"},
                                .Envp = {envHome, envJwt},
                                .Fds = {devnull.get(), devnull.get(), devnull.get()}});
    if (!started) {
      state.SkipWithError(started.error().message().c_str());
      return;
    }
    const pid_t pid = *started;
    (void)s.host->WaitForRoute("conn:idle");
    std::this_thread::sleep_for(2s);  // past start-up
    long t0 = connharness::ProcCpuTicks(pid);
    auto w0 = Clock::now();
    std::this_thread::sleep_for(window);
    long t1 = connharness::ProcCpuTicks(pid);
    double wallS = std::chrono::duration<double>(Clock::now() - w0).count();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    double cpuS = static_cast<double>(t1 - t0) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    state.counters["cpu_pct_of_core"] = 100.0 * cpuS / wallS;
    state.counters["samples"] = static_cast<double>(s.host->Received("eventpublish").size());
  }
}
BENCHMARK(BM_IdleCpu)->Arg(20)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_IdleThreads(benchmark::State& state) {
  std::string kuv;
  if (!FindKuv(state, &kuv)) return;
  Setup& s = TheSetup();
  std::string home = s.dir + "/home-threads";
  std::filesystem::create_directories(home);
  for (auto _ : state) {
    connharness::Child child({kuv, "connserver", "--router", "--conn", "threads"},
                             {"HOME=" + home, "PATH=/usr/bin:/bin"});
    connharness::StdioBridge bridge(*s.host, child);
    if (!s.host->WaitForRoute("conn:threads")) {
      state.SkipWithError("the connection server did not come up");
      break;
    }
    // Past start-up and past the pool's idle time-out (10 s): what is left
    // is what an idle server keeps.
    std::this_thread::sleep_for(std::chrono::seconds(state.range(0)));
    state.counters["threads"] = static_cast<double>(connharness::ProcThreads(child.pid()));
    state.counters["rss_mib"] = static_cast<double>(connharness::ProcStatusNumber(child.pid(), "VmRSS:")) / 1024.0;
    child.CloseStdin();
    (void)child.Wait();
  }
}
BENCHMARK(BM_IdleThreads)->Arg(25)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
