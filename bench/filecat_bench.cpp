// `kuv file cat` of a large file, side by side with its floor in the same run.
//
//   BM_Base64Floor      base64 -w0 F through a Unix socket into base64 -d, whose
//                       output goes into a pipe this process drains: the same
//                       encoding, one socket hop and the decoding, nothing else
//   BM_FileCat          `kuv file cat` (KUV_BINARY, default the build's) against
//                       the test host, which plays the file's connection and
//                       writes F's bytes into the command's stream from memory
//                       under its window; kuv's output goes into a pipe this
//                       process drains
//   BM_FileCatVsFloor   the two one after the other in every iteration: the ratio
//                       on a machine whose load drifts between benchmarks
//
// Bytes per second are F's bytes. cpu_ms_per_64MiB is the CPU time (user +
// system) of the whole road for each 64 MiB, the same work on both sides:
// encoding, one socket hop, decoding and the pipe's reader. For the floor
// that is base64 -w0, base64 -d and this process; for the command, kuv and
// this process, which reads the pipe and, as the test host, encodes and
// sends the file. cat_cpu_pct_of_floor compares the two. The receiving end
// alone, reading the socket, decoding and writing the pipe, is
// receiver_cpu_ms_per_64MiB: base64 -d for the floor, kuv for the command;
// cat_receiver_cpu_pct_of_floor compares those.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/benchutil.h"
#include "pkg/testutil/tempdir.h"
#include "tests/testhost/testhost.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kFileBytes = 256 << 20;

struct Setup {
  std::unique_ptr<testutil::TempDir> shm;
  std::string dir, kuv, file, error;
  std::unique_ptr<testhost::TestHost> host;
  std::vector<std::string> kuvEnv;

  Setup() {
    kuv = benchutil::KuvBinary(KUV_DEFAULT_BINARY);
    if (kuv.empty()) {
      error = "no kuv binary (set KUV_BINARY)";
      return;
    }
    // On tmpfs, so the files measured are read from memory.
    shm = std::make_unique<testutil::TempDir>("/dev/shm");
    dir = shm->path();
    if (dir.empty()) {
      error = "cannot make a directory on /dev/shm";
      return;
    }
    // Pseudo-random bytes, so that nothing on the way can take a short cut.
    std::string content(kFileBytes, '\0');
    std::mt19937_64 gen(25);
    for (size_t i = 0; i < content.size(); i += 8) {
      uint64_t v = gen();
      std::memcpy(content.data() + i, &v, 8);
    }
    file = dir + "/data.bin";
    std::ofstream(file, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    auto h = testhost::TestHost::Start({.SocketPath = dir + "/host.sock"});
    if (!h) {
      error = h.error().message();
      return;
    }
    host = std::move(*h);
    if (!host->AddRoute("conn:local")) {
      error = "cannot serve conn:local";
      return;
    }
    host->SetReply("filestream", {.Data = "null", .StreamWrite = std::move(content)});
    std::filesystem::create_directories(dir + "/home");
    kuvEnv = {"HOME=" + dir + "/home", "PATH=/usr/bin:/bin", "VORNTERM_JWT=" + host->ClientToken("", "")};
  }

  void Shutdown() {
    if (host) host->Stop();
    shm.reset();
  }
};

Setup* theSetup = nullptr;

Setup& TheSetup() {
  if (theSetup == nullptr) theSetup = new Setup();
  return *theSetup;
}

// Skips the benchmark when the set-up failed; true when it can run.
bool Ready(benchmark::State& state) { return benchutil::Ready(state, TheSetup().error); }

// One run: its wall seconds, the CPU seconds of all its work (the children
// and this process) and of its receiving end, and the bytes that reached the
// pipe; ok false when a child failed.
struct Run {
  bool ok = false;
  double seconds = 0, cpuSeconds = 0, receiverCpuSeconds = 0;
  int64_t bytes = 0;
};

double SelfCpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

Run RunFloor() {
  Setup& s = TheSetup();
  Run run;
  int sock[2], pipe[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sock) != 0) return run;
  if (::pipe2(pipe, O_CLOEXEC) != 0) {
    ::close(sock[0]);
    ::close(sock[1]);
    return run;
  }
  const auto t0 = Clock::now();
  const double self0 = SelfCpuSeconds();
  const pid_t enc = benchutil::Spawn({"/usr/bin/base64", "-w0", s.file}, {}, -1, sock[1]);
  const pid_t dec = benchutil::Spawn({"/usr/bin/base64", "-d"}, {}, sock[0], pipe[1]);
  ::close(sock[0]);
  ::close(sock[1]);
  ::close(pipe[1]);
  run.bytes = benchutil::Drain(pipe[0]);
  ::close(pipe[0]);
  const int encCode = enc < 0 ? -1 : benchutil::Reap(enc, &run.cpuSeconds);
  const int decCode = dec < 0 ? -1 : benchutil::Reap(dec, &run.receiverCpuSeconds);
  run.cpuSeconds += run.receiverCpuSeconds + SelfCpuSeconds() - self0;
  run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  run.ok = encCode == 0 && decCode == 0 && run.bytes == kFileBytes;
  return run;
}

Run RunFileCat() {
  Setup& s = TheSetup();
  Run run;
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return run;
  const auto t0 = Clock::now();
  const double self0 = SelfCpuSeconds();
  const pid_t pid = benchutil::Spawn({s.kuv, "file", "cat", s.file}, s.kuvEnv, -1, pipe[1]);
  ::close(pipe[1]);
  run.bytes = benchutil::Drain(pipe[0]);
  ::close(pipe[0]);
  const int code = pid < 0 ? -1 : benchutil::Reap(pid, &run.receiverCpuSeconds);
  run.cpuSeconds = run.receiverCpuSeconds + SelfCpuSeconds() - self0;
  run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  run.ok = code == 0 && run.bytes == kFileBytes;
  return run;
}

void Report(benchmark::State& state, double cpuSeconds, double receiverCpuSeconds) {
  state.SetBytesProcessed(state.iterations() * kFileBytes);
  const double units = static_cast<double>(state.iterations() * kFileBytes) / static_cast<double>(64 << 20);
  state.counters["cpu_ms_per_64MiB"] = cpuSeconds * 1000 / units;
  state.counters["receiver_cpu_ms_per_64MiB"] = receiverCpuSeconds * 1000 / units;
}

template <typename RunFn>
void Runs(benchmark::State& state, RunFn runFn, const char* what) {
  if (!Ready(state)) return;
  double cpu = 0, receiverCpu = 0;
  for (auto _ : state) {
    const Run r = runFn();
    if (!r.ok) {
      state.SkipWithError((std::string(what) + " failed or lost bytes").c_str());
      return;
    }
    cpu += r.cpuSeconds;
    receiverCpu += r.receiverCpuSeconds;
  }
  Report(state, cpu, receiverCpu);
}

void BM_Base64Floor(benchmark::State& state) { Runs(state, RunFloor, "the floor"); }
BENCHMARK(BM_Base64Floor)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FileCat(benchmark::State& state) { Runs(state, RunFileCat, "kuv file cat"); }
BENCHMARK(BM_FileCat)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FileCatVsFloor(benchmark::State& state) {
  if (!Ready(state)) return;
  double floorS = 0, catS = 0, floorCpu = 0, catCpu = 0, floorReceiverCpu = 0, catReceiverCpu = 0;
  for (auto _ : state) {
    const Run f = RunFloor();
    const Run c = RunFileCat();
    if (!f.ok || !c.ok) {
      state.SkipWithError("a run failed or lost bytes");
      return;
    }
    floorS += f.seconds;
    catS += c.seconds;
    floorCpu += f.cpuSeconds;
    catCpu += c.cpuSeconds;
    floorReceiverCpu += f.receiverCpuSeconds;
    catReceiverCpu += c.receiverCpuSeconds;
  }
  const double mb = static_cast<double>(state.iterations() * kFileBytes) / 1e6;
  state.counters["floor_MBps"] = mb / floorS;
  state.counters["cat_MBps"] = mb / catS;
  state.counters["cat_pct_of_floor"] = 100 * floorS / catS;
  state.counters["cat_cpu_pct_of_floor"] = 100 * catCpu / floorCpu;
  state.counters["cat_receiver_cpu_pct_of_floor"] = 100 * catReceiverCpu / floorReceiverCpu;
}
BENCHMARK(BM_FileCatVsFloor)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const int code = benchutil::RunBenchmarks(argc, argv);
  if (theSetup != nullptr) theSetup->Shutdown();
  return code;
}
