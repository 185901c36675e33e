// Remote files through the real connection server over SSH, side by side
// with what the same sshd moves in the same run.
//
//   BM_SshTrue               `ssh … true`: what a session's set-up costs the
//                            floors below (they pay it, the stream does not)
//   BM_SshCat/M              `ssh … cat F > /dev/null` of an M MiB file: the floor
//   BM_SshBase64/M           `ssh … base64 -w0 F > /dev/null`: the floor with the
//                            encoding the stream's packets carry
//   BM_RemoteFileStream/M/W  "remotefilestream" of the same file from
//                            `kuv connserver --router` (KUV_BINARY, default the
//                            build's) over one long-lived SSH session to the test
//                            host's stream reader, window W KiB; also the
//                            server's CPU per 64 MiB and its memory (VmHWM only
//                            grows and the sizes run in ascending order, so the
//                            same figure after 64 and 512 MiB means memory
//                            independent of the file's size)
//   BM_StreamVsSsh/M/W       the floors and the stream one after the other in each
//                            iteration: the ratios on a machine whose load drifts
//   BM_SshCatPipe            `ssh … cat F | ssh … 'cat > G'` of 32 MiB: the floor of
//   BM_RemoteFileCopy        "remotefilecopy" of the same file from server b to
//                            server a (each over its own SSH session, routed by
//                            the test host); log_MBps is the figure a's log line
//                            reports
//
// Files live on tmpfs (/dev/shm). Bytes per second are file bytes in every case.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchutil.h"
#include "pkg/kuvrpc/kuvclient/kuvclient.h"
#include "pkg/kuvutil/kuvrpc.h"
#include "pkg/testutil/tempdir.h"
#include "tests/connharness/connharness.h"
#include "tests/testhost/testhost.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kCopyMiB = 32;
constexpr char kReaderRoute[] = "proc:benchreader";

// A file of size MiB of pseudo-random bytes (so nothing downstream can
// compress it), made once.
std::string MakeFile(const std::string& path, int64_t mib) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 gen(static_cast<uint64_t>(mib));
  std::string block(kMiB, '\0');
  for (int64_t i = 0; i < mib; ++i) {
    for (size_t j = 0; j < block.size(); j += 8) {
      uint64_t v = gen();
      std::memcpy(block.data() + j, &v, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  return path;
}

// VmHWM and VmRSS of a process, in KiB.
struct Memory {
  int64_t hwmKiB = 0, rssKiB = 0;
};
Memory ProcMemory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  Memory m;
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) m.hwmKiB = std::stoll(line.substr(6));
    if (line.starts_with("VmRSS:")) m.rssKiB = std::stoll(line.substr(6));
  }
  return m;
}

// utime + stime of a process, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t rp = stat.rfind(')');
  if (rp == std::string::npos) return 0;
  std::istringstream rest(stat.substr(rp + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stol(field);
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A connection server over SSH with a home of its own, joined to the host's
// router; pid is the kuv process on the served side.
struct Server {
  std::string name, home;
  pid_t pid = -1;
  std::unique_ptr<connharness::Child> ssh;
  std::unique_ptr<connharness::StdioBridge> bridge;
};

struct Setup {
  std::unique_ptr<testutil::TempDir> shm;
  std::string dir, kuv, error;
  std::unique_ptr<testhost::TestHost> host;
  std::unique_ptr<connharness::SshLoopback> ssh;
  Server servers[2] = {{.name = "a"}, {.name = "b"}};
  std::shared_ptr<kuvutil::KuvRpc> reader;
  std::vector<std::string> sshEnv;

  Setup() {
    kuv = benchutil::KuvBinary(KUV_DEFAULT_BINARY);
    if (kuv.empty()) {
      error = "no kuv binary (set KUV_BINARY)";
      return;
    }
    if (std::string why = connharness::SshLoopback::Unavailable(); !why.empty()) {
      error = why;
      return;
    }
    // On tmpfs, so the files measured are read from memory.
    shm = std::make_unique<testutil::TempDir>("/dev/shm");
    dir = shm->path();
    if (dir.empty()) {
      error = "cannot make a directory on /dev/shm";
      return;
    }
    ssh = std::make_unique<connharness::SshLoopback>(dir);
    if (!ssh->ok()) {
      error = "cannot make SSH keys";
      return;
    }
    sshEnv = {"PATH=/usr/bin:/bin", "USER=" + (connharness::Env("USER").empty() ? "root" : connharness::Env("USER"))};
    host = std::move(*testhost::TestHost::Start({.SocketPath = dir + "/host.sock"}));
    for (Server& s : servers) {
      s.home = dir + "/home-" + s.name;
      std::filesystem::create_directories(s.home);
      const std::string pidFile = dir + "/pid-" + s.name;
      s.ssh = ssh->Start("echo $$ > " + pidFile + " && exec env HOME=" + s.home + " " + kuv +
                             " connserver --router --conn " + s.name,
                         {"PATH=/usr/bin:/bin"});
      s.bridge = std::make_unique<connharness::StdioBridge>(*host, *s.ssh);
    }
    for (Server& s : servers) {
      if (!host->WaitForRoute("conn:" + s.name)) {
        error = "no route over SSH for " + s.name + ": " + s.ssh->Stderr();
        return;
      }
      std::ifstream(dir + "/pid-" + s.name) >> s.pid;
    }
    reader = kuvutil::MakeKuvRpc(kuvrpc::RpcContext{.RouteId = kReaderRoute}, nullptr, kReaderRoute);
    if (!host->Router()->RegisterTrustedLeaf(reader, kReaderRoute)) error = "cannot register the reader";
  }

  // The file of mib MiB on the served side (one tmpfs for both servers).
  const std::string& File(int64_t mib) {
    static std::map<int64_t, std::string> files;
    auto [it, made] = files.try_emplace(mib);
    if (made) it->second = MakeFile(dir + "/data-" + std::to_string(mib) + ".bin", mib);
    return it->second;
  }

  // Ends both sessions (each server ends with its standard input), waits
  // for them, stops the host and removes the files.
  void Shutdown() {
    for (Server& s : servers) {
      if (!s.ssh) continue;
      s.ssh->CloseStdin();
      (void)s.ssh->Wait();
    }
    if (reader) reader->InputCh->Close();
    if (host) host->Stop();
    shm.reset();
  }
};

Setup* theSetup = nullptr;

Setup& TheSetup() {
  if (theSetup == nullptr) theSetup = new Setup();  // lives as long as the process: its tasks do
  return *theSetup;
}

// Skips the benchmark when the set-up failed; true when it can run.
bool Ready(benchmark::State& state) { return benchutil::Ready(state, TheSetup().error); }

// Runs argv with standard input and output on /dev/null; the exit code.
int RunQuiet(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  const pid_t pid = benchutil::Spawn(argv, env);
  return pid < 0 ? 127 : benchutil::Reap(pid);
}

std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

std::string ShellLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& a : argv) line += (line.empty() ? "" : " ") + ShellQuote(a);
  return line;
}

void SshFloor(benchmark::State& state, const std::string& remoteCmd, int64_t bytes) {
  Setup& s = TheSetup();
  for (auto _ : state) {
    if (int rc = RunQuiet(s.ssh->Argv(remoteCmd), s.sshEnv); rc != 0) {
      state.SkipWithError(("ssh exited with " + std::to_string(rc)).c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_SshTrue(benchmark::State& state) {
  if (!Ready(state)) return;
  SshFloor(state, "true", 0);
}
BENCHMARK(BM_SshTrue)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SshCat(benchmark::State& state) {
  if (!Ready(state)) return;
  SshFloor(state, "cat " + TheSetup().File(state.range(0)), state.range(0) * kMiB);
}
BENCHMARK(BM_SshCat)->Arg(512)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SshBase64(benchmark::State& state) {
  if (!Ready(state)) return;
  SshFloor(state, "base64 -w0 " + TheSetup().File(state.range(0)), state.range(0) * kMiB);
}
BENCHMARK(BM_SshBase64)->Arg(512)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Streams the whole file from server a to the host's reader; the bytes read
// or an error.
base::Result<int64_t> StreamOnce(const std::string& path, int64_t window) {
  Setup& s = TheSetup();
  auto [stream, meta] = s.reader->StreamBroker()->CreateStreamReader(kReaderRoute, "conn:a", window);
  struct CloseReader {
    std::shared_ptr<streamclient::Reader> r;
    ~CloseReader() { (void)r->Close(); }
  } closer{stream};
  kuvrpc::RpcOpts opts{.Route = "conn:a"};
  auto info = kuvclient::RemoteFileStreamCommand(
      s.reader, kuvrpc::CommandRemoteFileStreamData{.Path = path, .StreamMeta = meta}, &opts);
  if (!info) return info.error();
  std::vector<char> buf(kMiB);
  int64_t total = 0;
  for (;;) {
    auto n = stream->Read(buf.data(), buf.size());
    if (!n) {
      if (n.error().Is(base::ErrEOF())) return total;
      return n.error();
    }
    total += static_cast<int64_t>(*n);
  }
}

void BM_RemoteFileStream(benchmark::State& state) {
  if (!Ready(state)) return;
  Setup& s = TheSetup();
  const int64_t bytes = state.range(0) * kMiB;
  const std::string& path = s.File(state.range(0));
  const pid_t server = s.servers[0].pid;
  const double cpu0 = CpuSeconds(server);
  for (auto _ : state) {
    auto got = StreamOnce(path, state.range(1) * 1024);
    if (!got || *got != bytes) {
      state.SkipWithError(got ? "the stream lost bytes" : got.error().message().c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  const double units = static_cast<double>(state.iterations() * bytes) / static_cast<double>(64 * kMiB);
  state.counters["server_cpu_ms_per_64MiB"] = (CpuSeconds(server) - cpu0) * 1000 / units;
  const Memory m = ProcMemory(server);
  state.counters["server_hwm_MiB"] = static_cast<double>(m.hwmKiB) / 1024;
  state.counters["server_rss_MiB"] = static_cast<double>(m.rssKiB) / 1024;
}
BENCHMARK(BM_RemoteFileStream)
    ->ArgNames({"MiB", "windowKiB"})
    ->Args({64, 1024})
    ->Args({512, 256})
    ->Args({512, 1024})
    ->Args({512, 8192})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Each iteration times `ssh … true`, `ssh … cat F`, `ssh … base64 -w0 F` and
// the stream of F one right after the other, so the ratios hold on a machine
// whose load changes from one benchmark to the next. "_net" figures leave the
// session's set-up (the `true` run) out of the ssh times.
void BM_StreamVsSsh(benchmark::State& state) {
  if (!Ready(state)) return;
  Setup& s = TheSetup();
  const int64_t bytes = state.range(0) * kMiB;
  const std::string& path = s.File(state.range(0));
  double setupS = 0, catS = 0, base64S = 0, streamS = 0;
  auto timed = [](auto&& run) {
    const auto t0 = Clock::now();
    const bool ok = run();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    return ok ? secs : -1.0;
  };
  for (auto _ : state) {
    const double t = timed([&] { return RunQuiet(s.ssh->Argv("true"), s.sshEnv) == 0; });
    const double c = timed([&] { return RunQuiet(s.ssh->Argv("cat " + path), s.sshEnv) == 0; });
    const double b = timed([&] { return RunQuiet(s.ssh->Argv("base64 -w0 " + path), s.sshEnv) == 0; });
    const double f = timed([&] {
      auto got = StreamOnce(path, state.range(1) * 1024);
      return got && *got == bytes;
    });
    if (t < 0 || c < 0 || b < 0 || f < 0) {
      state.SkipWithError("a run failed");
      return;
    }
    setupS += t;
    catS += c;
    base64S += b;
    streamS += f;
  }
  const double mb = static_cast<double>(state.iterations() * bytes) / 1e6;
  state.counters["ssh_cat_MBps"] = mb / catS;
  state.counters["ssh_cat_net_MBps"] = mb / (catS - setupS);
  state.counters["ssh_base64_MBps"] = mb / base64S;
  state.counters["stream_MBps"] = mb / streamS;
  state.counters["stream_pct_of_ssh_cat"] = 100 * catS / streamS;
  state.counters["stream_pct_of_ssh_cat_net"] = 100 * (catS - setupS) / streamS;
  state.counters["stream_pct_of_ssh_base64"] = 100 * base64S / streamS;
}
BENCHMARK(BM_StreamVsSsh)
    ->ArgNames({"MiB", "windowKiB"})
    ->Args({512, 1024})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SshCatPipe(benchmark::State& state) {
  if (!Ready(state)) return;
  Setup& s = TheSetup();
  const std::string& src = s.File(kCopyMiB);
  const std::string dest = s.servers[0].home + "/pipe-copy.bin";
  const std::string line =
      ShellLine(s.ssh->Argv("cat " + src)) + " < /dev/null | " + ShellLine(s.ssh->Argv("cat > " + dest));
  for (auto _ : state) {
    if (int rc = RunQuiet({"/bin/sh", "-c", line}, s.sshEnv); rc != 0) {
      state.SkipWithError(("ssh pipe exited with " + std::to_string(rc)).c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kCopyMiB * kMiB);
}
BENCHMARK(BM_SshCatPipe)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RemoteFileCopy(benchmark::State& state) {
  if (!Ready(state)) return;
  Setup& s = TheSetup();
  const std::string& src = s.File(kCopyMiB);
  const std::string req = R"({"srcuri":"kuv://b/)" + src + R"(","desturi":"kuv://a/)" + s.servers[0].home +
                          R"(/copy.bin","opts":{"overwrite":true}})";
  double logMBps = 0;
  for (auto _ : state) {
    auto copied = s.host->Call("conn:a", "remotefilecopy", json::RawMessage{req}, 30000);
    if (!copied) {
      state.SkipWithError(copied.error().message().c_str());
      return;
    }
    // "RemoteFileCopyCommand: done; 1 file copied in 0.123s, total of 32.0000 MB, 260.16 MB/s"
    std::string line;
    if (!s.servers[0].bridge->WaitForRawLine("RemoteFileCopyCommand: done; ", &line)) {
      state.SkipWithError("no copy log line");
      return;
    }
    size_t comma = line.rfind(", ");
    logMBps += comma == std::string::npos ? 0 : std::atof(line.c_str() + comma + 2);
  }
  state.SetBytesProcessed(state.iterations() * kCopyMiB * kMiB);
  state.counters["log_MBps"] = logMBps / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RemoteFileCopy)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const int code = benchutil::RunBenchmarks(argc, argv);
  if (theSetup != nullptr) theSetup->Shutdown();
  return code;
}
