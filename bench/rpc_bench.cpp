// The RPC endpoint's request/response round trip over a Unix socket pair,
// side by side with its floor: a raw ping-pong of the same bytes over the
// same kind of socket pair.
//
//   BM_RawPingPong/L / BM_RpcRoundTrip/L   one request in flight: p50 and p99
//                                          latency, L busy threads running beside
//   BM_RawPipelined/N / BM_RpcPipelined/N  N requests in flight from one caller:
//                                          requests per second
//   BM_RpcInFlight/threads:N               N callers, each with one call in flight
//
// Every run also reports, per request, the context switches of the whole
// process (getrusage: both endpoints and the raw peer live here, the load's
// threads do not switch) and the allocations made (a counting operator new).
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "pkg/kuvutil/kuvrpc.h"
#include "pkg/kuvutil/rpctest.h"

namespace {
std::atomic<int64_t> g_allocs{0};
}  // namespace

// Every allocation of the process, counted; the benchmark reads the count
// around its timed loop. GCC takes the malloc/free pairs below for a mismatch
// with operator new once they are inlined into callers.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;

const std::string kPayload = "ping";
// What the endpoints write for one call of "testecho" with kPayload.
const std::string kRequestLine =
    R"({"command":"testecho","reqid":"0b3fd5a8-5e34-4a0a-9d5c-5a1c2b3d4e5f","timeout":5000,"data":"ping"})"
    "\n";
const std::string kResponseLine = R"({"resid":"0b3fd5a8-5e34-4a0a-9d5c-5a1c2b3d4e5f","data":"ping"})"
                                  "\n";

void WriteAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Reads from fd and counts complete lines.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd), buf_(64 * 1024) {}
  // Blocks until one more line has arrived; false at the end of input.
  bool NextLine() {
    for (;;) {
      auto nl = std::find(buf_.begin() + static_cast<long>(pos_), buf_.begin() + static_cast<long>(end_), '\n');
      if (nl != buf_.begin() + static_cast<long>(end_)) {
        pos_ = static_cast<size_t>(nl - buf_.begin()) + 1;
        return true;
      }
      if (pos_ == end_) pos_ = end_ = 0;
      if (end_ == buf_.size()) {  // compact
        std::copy(buf_.begin() + static_cast<long>(pos_), buf_.end(), buf_.begin());
        end_ -= pos_;
        pos_ = 0;
      }
      ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (n <= 0) return false;
      end_ += static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// A peer that answers every request line with the response line.
class RawEchoPeer {
 public:
  RawEchoPeer() {
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_);
    server_ = std::thread([fd = fds_[1]] {
      LineReader r(fd);
      while (r.NextLine()) WriteAll(fd, kResponseLine);
    });
  }
  ~RawEchoPeer() {
    ::shutdown(fds_[0], SHUT_WR);
    server_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int clientFd() const { return fds_[0]; }

 private:
  int fds_[2];
  std::thread server_;
};

// n threads that keep a core each busy until destroyed: the machine under
// load, as a shell running builds would have it.
class BusyLoad {
 public:
  explicit BusyLoad(int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        volatile uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
      });
    }
  }
  ~BusyLoad() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The process's context switches and allocations from construction to
// Report, divided by the requests done.
class PerRequest {
 public:
  PerRequest() : csw0_(ContextSwitches()), allocs0_(g_allocs.load()) {}
  void Report(benchmark::State& state, int64_t requests) {
    if (requests <= 0) return;
    const double n = static_cast<double>(requests);
    state.counters["csw_per_req"] = static_cast<double>(ContextSwitches() - csw0_) / n;
    state.counters["allocs_per_req"] = static_cast<double>(g_allocs.load() - allocs0_) / n;
  }

 private:
  static int64_t ContextSwitches() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_nvcsw + ru.ru_nivcsw;
  }
  int64_t csw0_;
  int64_t allocs0_;
};

void ReportLatency(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.SetItemsProcessed(static_cast<int64_t>(us.size()));
}

void BM_RawPingPong(benchmark::State& state) {
  RawEchoPeer peer;
  LineReader r(peer.clientFd());
  BusyLoad load(state.range(0));
  std::vector<double> us;
  us.reserve(1 << 20);
  PerRequest per;
  for (auto _ : state) {
    auto t0 = Clock::now();
    WriteAll(peer.clientFd(), kRequestLine);
    if (!r.NextLine()) state.SkipWithError("peer ended");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  per.Report(state, state.iterations());
  ReportLatency(state, us);
}
BENCHMARK(BM_RawPingPong)->ArgName("load")->Arg(0)->Arg(8)->UseRealTime()->MinTime(2.0);

void BM_RpcRoundTrip(benchmark::State& state) {
  kuvutil::rpctest::SocketPair pair;
  BusyLoad load(state.range(0));
  std::vector<double> us;
  us.reserve(1 << 20);
  PerRequest per;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = pair.A->SendRpcRequest("testecho", kuvutil::MarshalRpcData(kPayload));
    if (!r) state.SkipWithError(r.error().message().c_str());
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  per.Report(state, state.iterations());
  ReportLatency(state, us);
}
BENCHMARK(BM_RpcRoundTrip)->ArgName("load")->Arg(0)->Arg(8)->UseRealTime()->MinTime(2.0);

// One client thread keeps N request lines in flight.
void BM_RawPipelined(benchmark::State& state) {
  const int64_t window = state.range(0);
  RawEchoPeer peer;
  LineReader r(peer.clientFd());
  int64_t done = 0;
  for (int64_t i = 0; i < window; ++i) WriteAll(peer.clientFd(), kRequestLine);
  PerRequest per;
  for (auto _ : state) {
    if (!r.NextLine()) state.SkipWithError("peer ended");
    WriteAll(peer.clientFd(), kRequestLine);
    ++done;
  }
  per.Report(state, done);
  for (int64_t i = 0; i < window; ++i) r.NextLine();
  state.SetItemsProcessed(done);
}
BENCHMARK(BM_RawPipelined)->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->MinTime(2.0);

// The same through the endpoint: one caller keeps N requests in flight,
// taking the oldest one's response before sending the next.
void BM_RpcPipelined(benchmark::State& state) {
  const int64_t window = state.range(0);
  kuvutil::rpctest::SocketPair pair;
  std::deque<std::shared_ptr<kuvutil::RpcRequestHandler>> inFlight;
  auto send = [&] {
    auto h = pair.A->SendComplexRequest("testecho", kuvutil::MarshalRpcData(kPayload));
    if (!h) {
      state.SkipWithError(h.error().message().c_str());
      return false;
    }
    inFlight.push_back(std::move(*h));
    return true;
  };
  for (int64_t i = 0; i < window; ++i) send();
  int64_t done = 0;
  PerRequest per;
  for (auto _ : state) {
    auto h = std::move(inFlight.front());
    inFlight.pop_front();
    auto r = h->NextResponse();
    h->finalize();
    if (!r) state.SkipWithError(r.error().message().c_str());
    send();
    ++done;
  }
  per.Report(state, done);
  for (auto& h : inFlight) {
    (void)h->NextResponse();
    h->finalize();
  }
  state.SetItemsProcessed(done);
}
BENCHMARK(BM_RpcPipelined)->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->MinTime(2.0);

// N caller threads share one endpoint pair, each with one call in flight.
kuvutil::rpctest::SocketPair* g_pair = nullptr;
PerRequest* g_per = nullptr;

void BM_RpcInFlight(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_pair = new kuvutil::rpctest::SocketPair();
    g_per = new PerRequest();
  }
  // Google Benchmark starts the timed loops of all threads together, after
  // thread 0's set-up above.
  for (auto _ : state) {
    auto r = g_pair->A->SendRpcRequest("testecho", kuvutil::MarshalRpcData(kPayload));
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // Thread 0's share stands for every thread's: they run the same loop.
    g_per->Report(state, state.iterations() * state.threads());
    delete g_per;
    g_per = nullptr;
    delete g_pair;
    g_pair = nullptr;
  }
}
BENCHMARK(BM_RpcInFlight)->Threads(1)->Threads(8)->Threads(64)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
