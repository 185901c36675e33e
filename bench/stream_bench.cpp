// Payload throughput of one byte stream between two endpoints over a Unix
// socket pair (window 256 KiB), side by side with its floor measured in the
// same run: `base64 -w0 FILE` piped through the same kind of socket, which
// does the same encoding work in coreutils and nothing else.
//
//   BM_Base64Pipeline      the floor: file -> base64 -w0 -> socket -> reader
//   BM_StreamOverSocket    file (32 KiB reads) -> Writer -> socket -> Reader;
//                          also the process's CPU time and context switches
//                          per 64 MiB, which a busy machine distorts less
//   BM_StreamMemory/N      a stream of N MiB from memory; peak RSS after it
//                          (ru_maxrss only grows, so a flat figure across N
//                          means memory independent of the stream's length)
//
// Bytes per second are payload bytes (the file's size) in every case.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pkg/base/io.h"
#include "pkg/base/spawn.h"
#include "pkg/kuvutil/kuvrpc.h"
#include "pkg/kuvutil/rpcio.h"
#include "pkg/rt/task.h"
#include "pkg/streamclient/broker.h"
#include "pkg/testutil/child.h"


namespace {

constexpr int64_t kFileBytes = 64 << 20;
constexpr int64_t kWindow = 262144;
constexpr size_t kFileReadSize = 32768;
constexpr size_t kReadBufSize = 65536;

const std::string& TestFile() {
  static const std::string path = [] {
    std::string p = "/tmp/kuv-stream-bench-" + std::to_string(::getpid()) + ".bin";
    std::ofstream out(p, std::ios::binary);
    std::mt19937_64 gen(42);
    std::string block(1 << 20, '\0');
    for (int64_t done = 0; done < kFileBytes; done += static_cast<int64_t>(block.size())) {
      for (size_t i = 0; i < block.size(); i += 8) {
        uint64_t v = gen();
        std::memcpy(block.data() + i, &v, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return p;
  }();
  return path;
}

struct RemoveFile {
  ~RemoveFile() { std::remove(TestFile().c_str()); }
} removeFile;

// CPU time and context switches of the whole process so far: per byte, they
// measure a stream's cost where wall time on a busy machine cannot.
struct ProcessCost {
  double cpuSeconds = 0;
  int64_t contextSwitches = 0;
  static ProcessCost Now() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
    return ProcessCost{secs(ru.ru_utime) + secs(ru.ru_stime), ru.ru_nvcsw + ru.ru_nivcsw};
  }
};

// Adds cpu_ms_per_64MiB and ctxsw_per_64MiB for the bytes streamed since before.
void ReportCost(benchmark::State& state, const ProcessCost& before, int64_t bytes) {
  const ProcessCost after = ProcessCost::Now();
  const double units = static_cast<double>(bytes) / static_cast<double>(64 << 20);
  state.counters["cpu_ms_per_64MiB"] = (after.cpuSeconds - before.cpuSeconds) * 1000 / units;
  state.counters["ctxsw_per_64MiB"] = static_cast<double>(after.contextSwitches - before.contextSwitches) / units;
}

int64_t PeakRssKiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void BM_Base64Pipeline(benchmark::State& state) {
  const std::string& file = TestFile();
  std::vector<char> buf(kReadBufSize);
  const std::vector<std::string> env = testutil::ProcessEnv();
  for (auto _ : state) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      state.SkipWithError("socketpair failed");
      return;
    }
    auto pid = base::Spawn({.Path = "/usr/bin/base64",
                            .Argv = {"base64", "-w0", file},
                            .Envp = env,
                            .Fds = {STDIN_FILENO, fds[1], STDERR_FILENO}});
    ::close(fds[1]);
    if (!pid) {
      ::close(fds[0]);
      state.SkipWithError("cannot start base64");
      return;
    }
    int64_t total = 0;
    for (;;) {
      ssize_t n = ::read(fds[0], buf.data(), buf.size());
      if (n <= 0) break;
      total += n;
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(*pid, &status, 0);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

// Two endpoints joined by a Unix socket pair with line framing, as two
// processes would be.
class SocketEndpoints {
 public:
  SocketEndpoints() {
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_);
    reader = kuvutil::MakeKuvRpc(kuvrpc::RpcContext{.RouteId = "proc:reader"}, nullptr, "reader");
    writer = kuvutil::MakeKuvRpc(kuvrpc::RpcContext{.RouteId = "proc:writer"}, nullptr, "writer");
    Attach(reader, fds_[0]);
    Attach(writer, fds_[1]);
  }
  ~SocketEndpoints() {
    reader->InputCh->Close();
    writer->InputCh->Close();
    wg_.Wait();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  std::shared_ptr<kuvutil::KuvRpc> reader, writer;

 private:
  void Attach(const std::shared_ptr<kuvutil::KuvRpc>& rpc, int fd) {
    wg_.Add(2);
    auto out = std::make_shared<kuvutil::LineOutput>(fd, rpc->OutputCh);
    rpc->SetDirectOutput(out);
    rt::Go("bench:socketwriter", [this, out, fd] {
      (void)out->Run();
      ::shutdown(fd, SHUT_WR);
      wg_.Done();
    });
    rt::Go("bench:socketreader", [this, rpc, fd] {
      base::FdReader r(fd);
      (void)kuvutil::AdaptStreamToRpc(r, rpc);
      wg_.Done();
    });
  }
  int fds_[2];
  rt::WaitGroup wg_;
};

// Streams what produce writes; returns the payload bytes the reader got.
template <typename Produce>
int64_t RunStream(SocketEndpoints& eps, Produce produce) {
  auto [reader, meta] = eps.reader->StreamBroker()->CreateStreamReader("proc:reader", "proc:writer", kWindow);
  auto writer = eps.writer->StreamBroker()->CreateStreamWriter(meta);
  if (!writer) return -1;
  auto done = std::async(std::launch::async, [w = *writer, produce] {
    produce(*w);
    (void)w->Close();
  });
  std::vector<char> buf(kReadBufSize);
  int64_t total = 0;
  for (;;) {
    base::Result<size_t> n = reader->Read(buf.data(), buf.size());
    if (!n) break;
    total += static_cast<int64_t>(*n);
  }
  (void)reader->Close();
  done.wait();
  return total;
}

void BM_StreamOverSocket(benchmark::State& state) {
  const std::string& file = TestFile();
  SocketEndpoints eps;
  const ProcessCost before = ProcessCost::Now();
  for (auto _ : state) {
    int64_t got = RunStream(eps, [&file](streamclient::Writer& w) {
      FILE* f = std::fopen(file.c_str(), "rb");
      if (f == nullptr) return;
      std::vector<char> buf(kFileReadSize);
      for (;;) {
        size_t n = std::fread(buf.data(), 1, buf.size(), f);
        if (n == 0) break;
        if (!w.Write(std::string_view(buf.data(), n))) break;
      }
      std::fclose(f);
    });
    if (got != kFileBytes) {
      state.SkipWithError("stream lost bytes");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
  ReportCost(state, before, state.iterations() * kFileBytes);
}

void BM_StreamMemory(benchmark::State& state) {
  const int64_t total = state.range(0) << 20;
  SocketEndpoints eps;
  const std::string chunk(kFileReadSize, 'm');
  const int64_t before = PeakRssKiB();
  for (auto _ : state) {
    int64_t got = RunStream(eps, [&](streamclient::Writer& w) {
      for (int64_t sent = 0; sent < total; sent += static_cast<int64_t>(chunk.size())) {
        if (!w.Write(chunk)) return;
      }
    });
    if (got != total) {
      state.SkipWithError("stream lost bytes");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * total);
  state.counters["peak_rss_MiB"] = static_cast<double>(PeakRssKiB()) / 1024;
  state.counters["rss_growth_MiB"] = static_cast<double>(PeakRssKiB() - before) / 1024;
}

BENCHMARK(BM_Base64Pipeline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamOverSocket)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamMemory)->Arg(64)->Arg(256)->Arg(1024)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
