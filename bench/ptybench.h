// Pieces of the pseudo-terminal output benchmarks: the raw and cooked
// commands, CPU time, and `script -qfc CMD /dev/null` as the floor (a plain
// pseudo-terminal copy to a pipe).
//
// Header-only; for benchmark programs only.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/benchutil.h"
#include "pkg/testutil/child.h"

namespace ptybench {

// Base64 text without line breaks, in a file made once per process (and
// removed by RemoveRawFile); the terminal in raw mode copies it byte for byte.
class RawFile {
 public:
  explicit RawFile(int64_t bytes) : bytes_(bytes) {}
  ~RawFile() { Remove(); }
  const std::string& Path() {
    if (path_.empty()) {
      path_ = "/tmp/kuv-ptybench-" + std::to_string(::getpid()) + "-" + std::to_string(bytes_) + ".txt";
      std::ofstream out(path_, std::ios::binary);
      static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      std::mt19937_64 gen(7);
      std::string block(1 << 20, '\0');
      for (int64_t done = 0; done < bytes_; done += static_cast<int64_t>(block.size())) {
        for (char& c : block) c = kAlphabet[gen() & 63];
        const int64_t n = std::min<int64_t>(bytes_ - done, static_cast<int64_t>(block.size()));
        out.write(block.data(), static_cast<std::streamsize>(n));
      }
    }
    return path_;
  }
  // "stty raw -echo; cat FILE"
  std::string Cmd() { return "stty raw -echo; cat " + Path(); }
  int64_t Bytes() const { return bytes_; }
  void Remove() {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }

 private:
  int64_t bytes_;
  std::string path_;
};

// `yes | head -c N`: newline-dense, cooked mode, so each "\n" arrives as
// "\r\n" and 1.5 N bytes are delivered.
inline std::string CookedCmd(int64_t n) { return "yes | head -c " + std::to_string(n); }
inline int64_t CookedDelivered(int64_t n) { return n / 2 * 3; }

inline double CpuSeconds(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// One run of `script -qfc cmd /dev/null`, its output read from a pipe and
// counted. Adds the bytes and the CPU time of script with its command (they
// cannot be told apart) and of this process.
struct ScriptRun {
  int64_t bytes = 0;
  double selfCpu = 0, childCpu = 0;
  double peakRssMiB = 0;  // of script or its command, whichever was larger
  bool ok = true;
};
inline ScriptRun RunScriptOnce(const std::string& cmd) {
  ScriptRun r;
  std::vector<char> buf(1 << 16);
  const double s0 = CpuSeconds(RUSAGE_SELF), c0 = CpuSeconds(RUSAGE_CHILDREN);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {.ok = false};
  const pid_t pid =
      benchutil::Spawn({testutil::LookPath("script"), "-qfc", cmd, "/dev/null"}, testutil::ProcessEnv(), -1, fds[1]);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return {.ok = false};
  }
  for (;;) {
    ssize_t n = ::read(fds[0], buf.data(), buf.size());
    if (n <= 0) break;
    r.bytes += n;
  }
  ::close(fds[0]);
  rusage ru{};
  ::wait4(pid, nullptr, 0, &ru);
  r.peakRssMiB = static_cast<double>(ru.ru_maxrss) / 1024.0;
  r.selfCpu = CpuSeconds(RUSAGE_SELF) - s0;
  r.childCpu = CpuSeconds(RUSAGE_CHILDREN) - c0;
  return r;
}

}  // namespace ptybench
