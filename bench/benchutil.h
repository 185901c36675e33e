// Pieces the benchmarks share: a quiet process, socket pairs, whole writes,
// a line counter on the reading end, and latency percentiles.
//
// Header-only; for benchmark programs only.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "pkg/base/log.h"
#include "pkg/rt/process.h"

namespace benchutil {

// SIGPIPE ignored and log lines dropped, so a benchmark's output is its
// figures. Call once at start-up: `const bool kQuiet = benchutil::QuietProcess();`.
inline bool QuietProcess() {
  rt::IgnoreSigpipe();
  base::SetLogSink([](std::string_view) {});
  return true;
}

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

}  // namespace benchutil
