// A job's output through the real `kuv connserver --router` (KUV_BINARY,
// default the build's) with the test host on its standard streams and the
// test host's stream reader as the job's reader, side by side with its floor
// measured in the same run: the same bytes as a file stream through the same
// connection server ("remotefilestream"), which has no job manager and no
// pseudo-terminal in its path.
//
//   BM_FileStreamFloor      64 MiB of Base64 text streamed from a file
//   BM_JobThroughput        the same file `cat` by a job in a raw-mode
//                           terminal, from "remotestartjob" to the last byte
//   BM_FileReattachFloor    2 MiB streamed from a file, request to last byte
//   BM_JobReattach          a job holding 2 MiB with no reader: reconnect,
//                           "jobprepareconnect", "jobstartstream", first and
//                           last byte (first_byte_* and last_byte_* counters,
//                           median and p95, in milliseconds, from the
//                           reconnect; start_to_last_byte_* from
//                           "jobstartstream")
//
// The floors run with the reader's window of 1 MiB and with the job's own
// window of 64 KiB (window: in the name). Every benchmark runs against
// build:0, KUV_BINARY, and, when KUV_BASELINE_BINARY names another build,
// against build:1 too, each with a connection server and test host of its
// own, so two builds are compared in one run.
//
// Bytes per second are bytes delivered to the reader (decoded).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchutil.h"
#include "pkg/base/uuid.h"
#include "pkg/json/json.h"
#include "pkg/kuvrpc/kuvrpctypes_file.h"
#include "pkg/kuvrpc/kuvrpctypes_job.h"
#include "pkg/kuvutil/kuvrpc.h"
#include "pkg/streamclient/reader.h"
#include "pkg/testutil/tempdir.h"
#include "tests/connharness/connharness.h"
#include "tests/testhost/testhost.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kBigBytes = 64 << 20;
constexpr int64_t kHeldBytes = 2 << 20;  // what a job manager keeps with no reader
constexpr int64_t kWindow = 1 << 20;
constexpr std::string_view kReaderRoute = "proc:benchreader";

// Base64 text without line breaks.
void MakeFile(const std::string& path, int64_t size) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937_64 gen(7);
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  for (int64_t done = 0; done < size; done += static_cast<int64_t>(block.size())) {
    for (char& c : block) c = kAlphabet[gen() & 63];
    out.write(block.data(), static_cast<std::streamsize>(std::min<int64_t>(block.size(), size - done)));
  }
}

// The build compared with KUV_BINARY, when one is given.
std::string BaselineBinary() {
  const char* b = std::getenv("KUV_BASELINE_BINARY");
  return b != nullptr && *b != '\0' ? b : "";
}

struct Setup {
  testutil::TempDir tmp;
  std::string dir = tmp.path(), home;
  std::unique_ptr<testhost::TestHost> host;
  std::shared_ptr<kuvutil::KuvRpc> reader;
  std::unique_ptr<connharness::Child> server;
  std::unique_ptr<connharness::StdioBridge> bridge;

  explicit Setup(const std::string& bin) {
    home = dir + "/home";
    std::filesystem::create_directories(home + "/.vornterm/bin");
    std::filesystem::create_symlink(std::filesystem::absolute(bin), home + "/.vornterm/bin/kuv");
    MakeFile(home + "/big.txt", kBigBytes);
    MakeFile(home + "/held.txt", kHeldBytes);
    host = std::move(*testhost::TestHost::Start({.SocketPath = dir + "/host.sock"}));
    reader = kuvutil::MakeKuvRpc(kuvrpc::RpcContext{.RouteId = std::string(kReaderRoute)}, nullptr,
                                 std::string(kReaderRoute));
    if (!host->Router()->RegisterTrustedLeaf(reader, kReaderRoute)) std::abort();
    server = std::make_unique<connharness::Child>(
        std::vector<std::string>{bin, "connserver", "--router", "--conn", "bench"},
        std::vector<std::string>{"HOME=" + home, "PATH=/usr/bin:/bin", "SHELL=/bin/sh"});
    bridge = std::make_unique<connharness::StdioBridge>(*host, *server);
    if (!host->WaitForRoute("conn:bench")) std::abort();
  }
  ~Setup() {
    bridge.reset();
    server->CloseStdin();
    server->Wait();
    host->Stop();
  }
};

// The set-up of build 0 (KUV_BINARY) or 1 (KUV_BASELINE_BINARY).
int gBuild = 0;  // the build the benchmark running now measures
Setup& TheSetup() {
  static Setup current(benchutil::KuvBinaryOrExit());
  if (gBuild == 0) return current;
  static Setup baseline(BaselineBinary());
  return baseline;
}

base::Result<json::RawMessage> Call(std::string_view route, std::string_view command, const std::string& data) {
  return TheSetup().host->Call(route, command, json::RawMessage{data}, 60000);
}

// Registers a benchmark for build 0 and, when there is a baseline, build 1;
// windows, when given, as a second argument.
void Builds(benchmark::internal::Benchmark* b, std::vector<int64_t> windows = {}) {
  const int builds = BaselineBinary().empty() ? 1 : 2;
  for (int i = 0; i < builds; ++i) {
    if (windows.empty()) {
      b->ArgNames({"build"})->Args({i});
    } else {
      b->ArgNames({"build", "window"});
      for (int64_t w : windows) b->Args({i, w});
    }
  }
}
void FloorBuilds(benchmark::internal::Benchmark* b) { Builds(b, {1 << 20, 64 << 10}); }
void JobBuilds(benchmark::internal::Benchmark* b) { Builds(b); }

// Reads r to its end; the bytes and when the first of them came.
int64_t Drain(streamclient::Reader& r, Clock::time_point* first = nullptr) {
  std::string buf(256 * 1024, '\0');
  int64_t total = 0;
  for (;;) {
    auto n = r.Read(buf.data(), buf.size());
    if (!n) break;
    if (total == 0 && first != nullptr) *first = Clock::now();
    total += static_cast<int64_t>(*n);
  }
  return total;
}

// Reads exactly want bytes of r (a job's stream stays open after them).
int64_t ReadBytes(streamclient::Reader& r, int64_t want, Clock::time_point* first) {
  std::string buf(256 * 1024, '\0');
  int64_t total = 0;
  while (total < want) {
    auto n = r.Read(buf.data(), static_cast<size_t>(std::min<int64_t>(buf.size(), want - total)));
    if (!n) break;
    if (total == 0) *first = Clock::now();
    total += static_cast<int64_t>(*n);
  }
  return total;
}

struct Job {
  std::string id;
  kuvrpc::CommandStartJobRtnData rtn;
};

// Starts job id, whose command is script, with meta as its reader when given.
Job StartJob(const std::string& id, const std::string& script, std::optional<kuvrpc::StreamMeta> meta) {
  Setup& s = TheSetup();
  Job job{id, {}};
  s.host->AddJob(job.id, "tok-" + job.id);
  kuvrpc::CommandRemoteStartJobData d;
  d.Cmd = "/bin/sh";
  d.Args = std::vector<std::string>{"-c", script};
  d.TermSize = {24, 80};
  d.StreamMeta = meta;
  d.JobAuthToken = "tok-" + job.id;
  d.JobId = job.id;
  d.MainServerJwtToken = s.host->MainServerToken(job.id);
  d.ClientId = base::UUID::NewV4().String();
  d.PublicKeyBase64 = s.host->PublicKeyBase64();
  auto r = Call("conn:bench", "remotestartjob", json::Marshal(d));
  if (!r) std::abort();
  job.rtn = *json::Unmarshal<kuvrpc::CommandStartJobRtnData>(r->bytes);
  return job;
}

void EndJob(const Job& job) {
  kuvrpc::CommandRemoteTerminateJobManagerData t{.JobId = job.id, .JobManagerPid = job.rtn.JobManagerPid,
                                                 .JobManagerStartTs = job.rtn.JobManagerStartTs};
  (void)Call("conn:bench", "remoteterminatejobmanager", json::Marshal(t));
  std::filesystem::remove("/tmp/vornterm-" + std::to_string(::getuid()) + "/" + job.id + ".sock");
}

// The file at path streamed through the connection server; bytes read.
int64_t StreamFile(const std::string& path, Clock::time_point* first, int64_t window = kWindow) {
  Setup& s = TheSetup();
  auto [r, meta] = s.reader->StreamBroker()->CreateStreamReader(std::string(kReaderRoute), "conn:bench", window);
  kuvrpc::CommandRemoteFileStreamData d{.Path = path, .StreamMeta = meta};
  if (!Call("conn:bench", "remotefilestream", json::Marshal(d))) std::abort();
  int64_t n = Drain(*r, first);
  (void)r->Close();
  return n;
}

void Ms(benchmark::State& state, const std::string& name, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters[name + "_p50_ms"] = ms[ms.size() / 2];
  state.counters[name + "_p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

void BM_FileStreamFloor(benchmark::State& state) {
  gBuild = static_cast<int>(state.range(0));
  int64_t bytes = 0;
  for (auto _ : state) bytes += StreamFile("~/big.txt", nullptr, state.range(1));
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_FileStreamFloor)->Apply(FloorBuilds)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JobThroughput(benchmark::State& state) {
  gBuild = static_cast<int>(state.range(0));
  Setup& s = TheSetup();
  int64_t bytes = 0;
  for (auto _ : state) {
    const std::string id = base::UUID::NewV4().String();
    auto [r, meta] = s.reader->StreamBroker()->CreateStreamReader(std::string(kReaderRoute), "job:" + id, kWindow);
    Job job = StartJob(id, "stty raw -echo; cat " + s.home + "/big.txt", meta);
    bytes += Drain(*r);
    state.PauseTiming();
    (void)r->Close();
    EndJob(job);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_JobThroughput)->Apply(JobBuilds)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FileReattachFloor(benchmark::State& state) {
  gBuild = static_cast<int>(state.range(0));
  std::vector<double> first, last;
  for (auto _ : state) {
    auto t0 = Clock::now();
    Clock::time_point f;
    if (StreamFile("~/held.txt", &f, state.range(1)) != kHeldBytes) state.SkipWithError("short stream");
    first.push_back(std::chrono::duration<double, std::milli>(f - t0).count());
    last.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  Ms(state, "first_byte", first);
  Ms(state, "last_byte", last);
}
BENCHMARK(BM_FileReattachFloor)->Apply(FloorBuilds)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JobReattach(benchmark::State& state) {
  gBuild = static_cast<int>(state.range(0));
  Setup& s = TheSetup();
  std::vector<double> first, last, fromStart;
  for (auto _ : state) {
    state.PauseTiming();
    // 2 MiB held with no reader, then the connection dropped.
    const std::string done = s.home + "/held-done";
    std::filesystem::remove(done);
    Job job = StartJob(base::UUID::NewV4().String(),
                       "stty raw -echo; cat " + s.home + "/held.txt; touch " + done + "; read x", std::nullopt);
    for (int i = 0; i < 2000 && !std::filesystem::exists(done); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    (void)Call("conn:bench", "remotedisconnectfromjobmanager", json::Marshal(kuvrpc::CommandRemoteDisconnectFromJobManagerData{job.id}));
    auto [r, meta] = s.reader->StreamBroker()->CreateStreamReader(std::string(kReaderRoute), "job:" + job.id, kWindow);
    state.ResumeTiming();

    auto t0 = Clock::now();
    kuvrpc::CommandRemoteReconnectToJobManagerData rc{.JobId = job.id,
                                                      .MainServerJwtToken = s.host->MainServerToken(job.id),
                                                      .JobManagerPid = job.rtn.JobManagerPid,
                                                      .JobManagerStartTs = job.rtn.JobManagerStartTs};
    auto rcr = Call("conn:bench", "remotereconnecttojobmanager", json::Marshal(rc));
    kuvrpc::CommandJobPrepareConnectData prep{.StreamMeta = meta, .Seq = 0, .TermSize = {24, 80}};
    auto pr = Call("job:" + job.id, "jobprepareconnect", json::Marshal(prep));
    const auto tStart = Clock::now();
    auto ss = Call("job:" + job.id, "jobstartstream", "{}");
    Clock::time_point f = t0;
    const int64_t got = rcr && pr && ss ? ReadBytes(*r, kHeldBytes, &f) : 0;
    const auto t1 = Clock::now();

    state.PauseTiming();
    if (got != kHeldBytes) state.SkipWithError("short re-attach");
    first.push_back(std::chrono::duration<double, std::milli>(f - t0).count());
    last.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    fromStart.push_back(std::chrono::duration<double, std::milli>(t1 - tStart).count());
    (void)r->Close();
    EndJob(job);
    state.ResumeTiming();
  }
  Ms(state, "first_byte", first);
  Ms(state, "last_byte", last);
  Ms(state, "start_to_last_byte", fromStart);
}
BENCHMARK(BM_JobReattach)->Apply(JobBuilds)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
