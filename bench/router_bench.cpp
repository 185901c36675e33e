// One router hop between two Unix-socket links, side by side with its floor:
// a plain line relay (one thread reads lines from one socket and writes each
// to the other) over the same kind of socket pairs and the same bytes.
//
//   BM_RelayThroughput/B  / BM_RouterThroughput/B   messages per second, B-byte data
//   BM_RelayLatency/B     / BM_RouterLatency/B      one message in flight: p50 and p99
//   BM_SlowLinkBurst/U                              a 64 KiB burst to a link that reads
//                                                   slowly: U=0 a local client (bounded
//                                                   backlog), U=1 the upstream (unbounded)
//
// The router's messages are "streamdata" requests from one trusted leaf to
// another, so each is read, given its source and written again around its
// untouched data, as on the connection server.
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/io.h"
#include "pkg/base/log.h"
#include "pkg/kuvutil/kuvrouter.h"
#include "pkg/kuvutil/kuvrpcproxy.h"
#include "pkg/rt/process.h"
#include "pkg/util/utilfn/utilfn.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const bool kQuiet = [] {
  rt::IgnoreSigpipe();
  base::SetLogSink([](std::string_view) {});
  return true;
}();

// A "streamdata" request as a stream writer sends it, with dataBytes of
// payload (Base64 grows 3 bytes to 4).
std::string StreamDataLine(size_t dataBytes, int64_t seq) {
  const size_t b64 = (dataBytes + 2) / 3 * 4;
  return fmt::format(
      R"({{"command":"streamdata","route":"proc:b","timeout":5000,"data":{{"id":"0b3fd5a8-5e34-4a0a-9d5c-5a1c2b3d4e5f","seq":{},"data64":"{}"}}}})"
      "\n",
      seq, std::string(b64, 'Q'));
}

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Counts complete lines arriving on fd.
class LineCounter {
 public:
  explicit LineCounter(int fd) : fd_(fd), buf_(256 * 1024) {}
  // Blocks until n more lines have arrived; false at the end of input.
  bool Lines(int64_t n) {
    while (n > 0) {
      if (pos_ == end_) {
        ssize_t got = ::read(fd_, buf_.data(), buf_.size());
        if (got <= 0) return false;
        pos_ = 0;
        end_ = static_cast<size_t>(got);
      }
      const char* p = buf_.data() + pos_;
      const char* e = buf_.data() + end_;
      while (p < e && n > 0) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(e - p)));
        if (nl == nullptr) {
          p = e;
          break;
        }
        p = nl + 1;
        --n;
      }
      pos_ = static_cast<size_t>(p - buf_.data());
    }
    return true;
  }

 private:
  int fd_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
};

struct SocketPair {
  SocketPair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd); }
  int fd[2] = {-1, -1};  // [0] the outside peer, [1] the relay's or router's side
};

// What both set-ups give the benchmark: a socket to write messages into and
// one to read them from.
class Hop {
 public:
  virtual ~Hop() = default;
  int in() const { return a_.fd[0]; }
  int out() const { return b_.fd[0]; }

 protected:
  SocketPair a_, b_;
};

// The floor: a line relay on one thread.
class RelayHop : public Hop {
 public:
  RelayHop() {
    thread_ = std::thread([this] {
      base::FdReader r(a_.fd[1]);
      (void)utilfn::StreamToLines(r, [this](std::string line) {
        line.push_back('\n');
        WriteAll(b_.fd[1], line);
      });
    });
  }
  ~RelayHop() override {
    ::shutdown(a_.fd[0], SHUT_RDWR);
    ::shutdown(b_.fd[0], SHUT_RDWR);  // a relay blocked on a full socket gives up
    thread_.join();
    for (int fd : {a_.fd[0], a_.fd[1], b_.fd[0], b_.fd[1]}) ::close(fd);
  }

 private:
  std::thread thread_;
};

// The router: two socket clients, trusted leaves "proc:a" and "proc:b".
class RouterHop : public Hop {
 public:
  explicit RouterHop(bool bIsUpstream = false) {
    auto pa = kuvutil::MakeRpcProxy();
    auto pb = kuvutil::MakeRpcProxy();
    (void)router_->RegisterTrustedLeaf(pa, "proc:a");
    if (bIsUpstream) {
      bId_ = router_->RegisterUpstream(pb);
    } else {
      bId_ = *router_->RegisterTrustedLeaf(pb, "proc:b");
    }
    for (auto& [proxy, fd] : {std::pair{pa, a_.fd[1]}, std::pair{pb, b_.fd[1]}}) {
      running_.fetch_add(1);
      kuvutil::RunProxyOverSocket(proxy, base::UniqueFd(fd), "bench", [this] { running_.fetch_sub(1); });
    }
    // The sender reads what the router tells it, as a client does.
    drain_ = std::thread([fd = a_.fd[0]] {
      char buf[65536];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    });
  }
  ~RouterHop() override {
    router_->Close();
    while (running_.load() > 0) std::this_thread::sleep_for(1ms);
    drain_.join();
    ::close(a_.fd[0]);
    ::close(b_.fd[0]);
  }
  kuvutil::KuvRouter& router() { return *router_; }
  baseds::LinkId bId() const { return bId_; }

 private:
  std::shared_ptr<kuvutil::KuvRouter> router_ = kuvutil::NewKuvRouter();
  baseds::LinkId bId_ = 0;
  std::atomic<int> running_{0};
  std::thread drain_;
};

// Messages per second: a writer thread keeps sending, the benchmark counts
// what arrives.
template <typename H>
void Throughput(benchmark::State& state) {
  const size_t dataBytes = static_cast<size_t>(state.range(0));
  H hop;
  // Writes of about 64 KiB, as a busy peer's buffered writer makes them.
  const std::string line = StreamDataLine(dataBytes, 1);
  const int64_t perWrite = std::max<int64_t>(1, static_cast<int64_t>((64 * 1024) / line.size()));
  std::string chunk;
  for (int64_t i = 0; i < perWrite; ++i) chunk += line;
  constexpr int64_t kBatch = 512;
  const int64_t linesPerBatch = (kBatch + perWrite - 1) / perWrite * perWrite;
  LineCounter counter(hop.out());
  // The writer runs free; the sockets' flow control paces it.
  std::thread writer([&] {
    for (;;) {
      std::string_view s = chunk;
      while (!s.empty()) {
        ssize_t n = ::send(hop.in(), s.data(), s.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        s.remove_prefix(static_cast<size_t>(n));
      }
    }
  });
  int64_t messages = 0;
  for (auto _ : state) {
    if (!counter.Lines(linesPerBatch)) state.SkipWithError("hop ended");
    messages += linesPerBatch;
  }
  ::shutdown(hop.in(), SHUT_RDWR);
  writer.join();
  state.SetItemsProcessed(messages);
  state.SetBytesProcessed(messages * static_cast<int64_t>(line.size()));
}

template <typename H>
void Latency(benchmark::State& state) {
  const size_t dataBytes = static_cast<size_t>(state.range(0));
  H hop;
  const std::string line = StreamDataLine(dataBytes, 1);
  LineCounter counter(hop.out());
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    WriteAll(hop.in(), line);
    if (!counter.Lines(1)) state.SkipWithError("hop ended");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
  state.SetItemsProcessed(static_cast<int64_t>(us.size()));
}

void BM_RelayThroughput(benchmark::State& s) { Throughput<RelayHop>(s); }
void BM_RouterThroughput(benchmark::State& s) { Throughput<RouterHop>(s); }
void BM_RelayLatency(benchmark::State& s) { Latency<RelayHop>(s); }
void BM_RouterLatency(benchmark::State& s) { Latency<RouterHop>(s); }
BENCHMARK(BM_RelayThroughput)->Arg(64)->Arg(64 * 1024)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RouterThroughput)->Arg(64)->Arg(64 * 1024)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RelayLatency)->Arg(64)->Arg(64 * 1024)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RouterLatency)->Arg(64)->Arg(64 * 1024)->UseRealTime()->MinTime(1.0);

size_t ResidentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  if (std::fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// A burst of 64 KiB messages to a link whose reader takes one message every
// 200 us (about 300 MiB/s less than the burst comes in).
void BM_SlowLinkBurst(benchmark::State& state) {
  const bool upstream = state.range(0) != 0;
  constexpr int kBurst = 2000;
  const std::string line = StreamDataLine(64 * 1024, 1);
  for (auto _ : state) {
    RouterHop hop(upstream);
    const size_t rss0 = ResidentBytes();
    std::atomic<bool> done{false};
    std::atomic<int64_t> delivered{0};
    std::thread reader([&] {
      LineCounter counter(hop.out());
      while (delivered.load() < kBurst && counter.Lines(1)) {
        delivered.fetch_add(1);
        std::this_thread::sleep_for(200us);
      }
    });
    size_t peakBacklog = 0, peakRss = rss0;
    std::thread monitor([&] {
      while (!done.load()) {
        peakBacklog = std::max(peakBacklog, hop.router().GetBacklogStats(hop.bId()).bytes);
        peakRss = std::max(peakRss, ResidentBytes());
        std::this_thread::sleep_for(1ms);
      }
    });
    const auto t0 = Clock::now();
    for (int i = 0; i < kBurst; ++i) WriteAll(hop.in(), line);
    // The burst is in; wait for the slow link to finish or be let go.
    while (delivered.load() < kBurst && hop.router().getLinkMeta(hop.bId())) std::this_thread::sleep_for(1ms);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const bool disconnected = !hop.router().getLinkMeta(hop.bId());
    ::shutdown(hop.out(), SHUT_RDWR);
    reader.join();
    done.store(true);
    monitor.join();
    state.counters["delivered"] = static_cast<double>(delivered.load());
    state.counters["delivered_per_s"] = static_cast<double>(delivered.load()) / secs;
    state.counters["disconnected"] = disconnected ? 1 : 0;
    state.counters["peak_backlog_MiB"] = static_cast<double>(peakBacklog) / (1 << 20);
    state.counters["rss_growth_MiB"] = static_cast<double>(peakRss - rss0) / (1 << 20);
  }
}
BENCHMARK(BM_SlowLinkBurst)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
