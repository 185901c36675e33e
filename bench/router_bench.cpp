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
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchutil.h"
#include "pkg/base/io.h"
#include "pkg/kuvutil/kuvrouter.h"
#include "pkg/kuvutil/linkloop.h"
#include "pkg/kuvutil/routertest.h"
#include "pkg/util/utilfn/utilfn.h"

namespace {

using Clock = std::chrono::steady_clock;
using benchutil::LineCounter;
using benchutil::SocketPair;
using benchutil::WriteAll;
using namespace std::chrono_literals;

// A "streamdata" request as a stream writer sends it, with dataBytes of
// payload (Base64 grows 3 bytes to 4).
std::string StreamDataLine(size_t dataBytes, int64_t seq) {
  const size_t b64 = (dataBytes + 2) / 3 * 4;
  return fmt::format(
      R"({{"command":"streamdata","route":"proc:b","timeout":5000,"data":{{"id":"0b3fd5a8-5e34-4a0a-9d5c-5a1c2b3d4e5f","seq":{},"data64":"{}"}}}})"
      "\n",
      seq, std::string(b64, 'Q'));
}

// What both set-ups give the benchmark: a socket to write messages into and
// one to read them from.
class Hop {
 public:
  virtual ~Hop() = default;
  int in() const { return a_.fd[0]; }
  int out() const { return b_.fd[0]; }

 protected:
  SocketPair a_, b_;  // fd[0] the outside peer, fd[1] the relay's or router's side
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

// The router: two sockets of a link loop, as the connection server carries
// them, trusted leaves "proc:a" and "proc:b" (or "proc:a" and the upstream).
class RouterHop : public Hop {
 public:
  explicit RouterHop(bool bIsUpstream = false) {
    auto started = kuvutil::LinkLoop::Start("bench");
    if (!started) {
      std::fprintf(stderr, "cannot start the link loop: %s\n", started.error().message().c_str());
      std::abort();
    }
    loop_ = std::move(*started);
    // Trusted before anything is read, as the control plane would have.
    auto add = [this](int fd, std::string route, bool upstream) {
      kuvutil::LinkLoop::ConnOptions opts;
      opts.PeerInfo = "bench";
      opts.Upstream = upstream;
      return loop_->Add(base::UniqueFd(fd), router_, std::move(opts),
                        [this, route](const std::shared_ptr<kuvutil::LoopConn>& c) {
                          if (route.empty()) return;
                          kuvutil::KuvRouterTestPeer peer(*router_);
                          (void)peer.TrustLink(c->Id(), kuvutil::kLinkKindLeaf);
                          (void)peer.BindRoute(c->Id(), route, true);
                        })
          ->Id();
    };
    (void)add(a_.fd[1], "proc:a", false);
    bId_ = bIsUpstream ? add(b_.fd[1], "", true) : add(b_.fd[1], "proc:b", false);
    // The sender reads what the router tells it, as a client does.
    drain_ = std::thread([fd = a_.fd[0]] {
      char buf[65536];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    });
  }
  ~RouterHop() override {
    router_->Close();
    loop_->Stop();  // closes the loop's ends: the drain sees the end
    drain_.join();
    ::close(a_.fd[0]);
    ::close(b_.fd[0]);
  }
  kuvutil::KuvRouter& router() { return *router_; }
  baseds::LinkId bId() const { return bId_; }

 private:
  std::shared_ptr<kuvutil::KuvRouter> router_ = kuvutil::NewKuvRouter();
  std::shared_ptr<kuvutil::LinkLoop> loop_;
  baseds::LinkId bId_ = 0;
  std::thread drain_;
};

// Messages in flight at most (written but not yet counted at the far end),
// as a stream's flow-control window keeps them: a sender that runs free
// would fill a leaf's backlog past its bound and be cut off, which measures
// the bound rather than the hop. The same window paces the relay.
constexpr int64_t kWindowMessages = 768;
constexpr int64_t kWindowBytes = 8 << 20;

// Messages per second: a writer thread keeps the window full, the benchmark
// counts what arrives.
template <typename H>
void Throughput(benchmark::State& state) {
  const size_t dataBytes = static_cast<size_t>(state.range(0));
  H hop;
  // Writes of about 64 KiB, as a busy peer's buffered writer makes them.
  const std::string line = StreamDataLine(dataBytes, 1);
  const int64_t perWrite = std::max<int64_t>(1, static_cast<int64_t>((64 * 1024) / line.size()));
  const int64_t window =
      std::max(perWrite, std::min(kWindowMessages, kWindowBytes / static_cast<int64_t>(line.size())));
  std::string chunk;
  for (int64_t i = 0; i < perWrite; ++i) chunk += line;
  constexpr int64_t kBatch = 512;
  const int64_t linesPerBatch = (kBatch + perWrite - 1) / perWrite * perWrite;
  LineCounter counter(hop.out());
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    int64_t sent = 0;
    std::atomic<int64_t>& received = counter.received();
    while (!stop.load()) {
      for (int64_t got = received.load(); sent + perWrite - got > window && !stop.load(); got = received.load()) {
        received.wait(got);
      }
      std::string_view s = chunk;
      while (!s.empty()) {
        ssize_t n = ::send(hop.in(), s.data(), s.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        s.remove_prefix(static_cast<size_t>(n));
      }
      sent += perWrite;
    }
  });
  int64_t messages = 0;
  for (auto _ : state) {
    if (!counter.Lines(linesPerBatch)) state.SkipWithError("hop ended");
    messages += linesPerBatch;
  }
  stop.store(true);
  counter.received().fetch_add(1);  // wakes a writer waiting for room
  counter.received().notify_all();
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
  state.SetItemsProcessed(static_cast<int64_t>(us.size()));
  benchutil::SetPercentiles(state, us);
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
