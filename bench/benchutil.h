// Pieces the benchmarks share: a quiet process, the kuv program measured,
// socket pairs, whole writes, a line counter on the reading end, latency
// percentiles, and child processes with their CPU time.
//
// A program that includes this header is quiet from start-up (kQuietProcess):
// SIGPIPE is ignored and log lines are dropped, so its output is its figures.
//
// Header-only; for benchmark programs only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/io.h"
#include "pkg/base/log.h"
#include "pkg/base/spawn.h"
#include "pkg/rt/process.h"

// The build's kuv; a benchmark's CMake target that runs kuv defines it.
#ifndef KUV_DEFAULT_BINARY
#define KUV_DEFAULT_BINARY "kuv"
#endif

namespace benchutil {

inline bool QuietProcess() {
  rt::IgnoreSigpipe();
  base::SetLogSink([](std::string_view) {});
  return true;
}
inline const bool kQuietProcess = QuietProcess();

// A connected pair of Unix stream sockets, closed by its owner.
struct SocketPair {
  SocketPair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd); }
  int fd[2] = {-1, -1};
};

// Writes all of s; stops quietly when the socket fails.
inline void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Counts complete lines arriving on fd. Used by one thread; the running
// total is published in received() after every read, so another thread can
// pace itself on it (atomic wait/notify).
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
      int64_t seen = 0;
      while (p < e && n > 0) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(e - p)));
        if (nl == nullptr) {
          p = e;
          break;
        }
        p = nl + 1;
        --n;
        ++seen;
      }
      pos_ = static_cast<size_t>(p - buf_.data());
      if (seen > 0) {
        received_.fetch_add(seen);
        received_.notify_all();
      }
    }
    return true;
  }
  std::atomic<int64_t>& received() { return received_; }

 private:
  int fd_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
  std::atomic<int64_t> received_{0};
};

// Sets the counters p50_us and p99_us from samples in microseconds.
inline void SetPercentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// The kuv program to measure: $KUV_BINARY, else fallback (the build's, which
// the benchmark's CMake target names), as an absolute path; "" when it is
// not an executable file.
inline std::string KuvBinary(const char* fallback) {
  const char* bin = std::getenv("KUV_BINARY");
  std::string kuv = bin != nullptr && *bin != '\0' ? bin : fallback;
  if (::access(kuv.c_str(), X_OK) != 0) return "";
  char* abs = ::realpath(kuv.c_str(), nullptr);
  if (abs == nullptr) return "";
  kuv = abs;
  std::free(abs);
  return kuv;
}

// KuvBinary(KUV_DEFAULT_BINARY), for a benchmark that has nothing to measure
// without it: when there is none, says so and exits with 2.
inline const std::string& KuvBinaryOrExit() {
  static const std::string bin = KuvBinary(KUV_DEFAULT_BINARY);
  if (bin.empty()) {
    std::fprintf(stderr, "no kuv binary (set KUV_BINARY)\n");
    std::exit(2);
  }
  return bin;
}

// Marks the benchmark skipped with err, running no iteration; false when err
// is set, so a benchmark starts with `if (!benchutil::Ready(state, err)) return;`.
inline bool Ready(benchmark::State& state, const std::string& err) {
  if (err.empty()) return true;
  state.SkipWithError(err.c_str());
  for (auto _ : state) {
  }
  return false;
}

// BENCHMARK_MAIN's body, for a main that tears down a shared set-up after
// the benchmarks.
inline int RunBenchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// Starts argv[0] (a path) as base::Spawn does, with exactly env, its
// standard input, output and error on in, out and err (-1: /dev/null). The
// pid, which the caller reaps, or -1.
inline pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in = -1,
                   int out = -1, int err = STDERR_FILENO) {
  base::UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  auto either = [&](int fd) { return fd >= 0 ? fd : devnull.get(); };
  auto pid = base::Spawn({.Path = argv.empty() ? std::string() : argv[0],
                          .Argv = argv,
                          .Envp = env,
                          .Fds = {either(in), either(out), either(err)}});
  return pid ? *pid : -1;
}

// Waits for pid: its exit code (128 + the signal for a signal); its user and
// system CPU seconds are added to *cpuSeconds when given.
inline int Reap(pid_t pid, double* cpuSeconds = nullptr) {
  int status = 0;
  rusage ru{};
  if (::wait4(pid, &status, 0, &ru) != pid) return -1;
  if (cpuSeconds != nullptr) {
    auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
    *cpuSeconds += secs(ru.ru_utime) + secs(ru.ru_stime);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads fd to its end; the byte count.
inline int64_t Drain(int fd, size_t bufSize = 256 * 1024) {
  std::vector<char> buf(bufSize);
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return total;
    total += n;
  }
}

}  // namespace benchutil
