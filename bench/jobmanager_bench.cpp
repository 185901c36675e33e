// The job manager process (`kuv jobmanager`, KUV_BINARY, default the build's)
// side by side with what it is compared to, in the same run. Run it through
// bench/jobmanager_bench.sh, which installs dtach when it is missing.
//
//   BM_Throughput/cooked:<0|1>  a command's output through each pseudo-terminal
//       copier, all run in turn every iteration: script (`script -qfc CMD
//       /dev/null` to a pipe: the floor), jobmanager (to a reader on its job
//       socket that acknowledges every packet at once), jobmanager_before (the
//       same with KUV_BASELINE_BINARY, when set: another build to compare
//       with), tmux (`tmux -S .. -f /dev/null new -d`, no client), dtach
//       (`dtach -n`, no client), and tmux_attached and dtach_attached (each
//       with its client attached in a pseudo-terminal this program drains, as
//       a terminal would). raw: 64 MiB of Base64 text, terminal in raw mode;
//       cooked: `yes | head -c 16M` (24 MiB arrive). Counters per copier:
//       MB/s, CPU seconds per GiB of the copier process alone, never its
//       command (script's is that of script with its command less what the
//       command's shell counted for itself and what it waited for; the job
//       manager's excludes the reader, reader_cpu_s_per_GiB (and
//       jobmanager_before_reader_cpu_s_per_GiB); an attached
//       client's is client_cpu_s_per_GiB), context switches per MiB of the
//       copier's threads (and of those the forced ones, preemptions, which
//       grow with the machine's load), its most threads and its peak RSS.
//       KUV_BENCH_COPIERS=jobmanager,dtach_attached runs only the copiers
//       named.
//   BM_IdleThreads  the threads of each job manager build once it is idle:
//       attached, its command waiting for input, 11 s after the start (idle
//       pool threads have gone by then).
//   BM_Reattach2MiB  with 2 MiB held and no reader: connect, authenticate,
//       "jobprepareconnect" at the reader's offset, "jobstartstream", the last
//       of the 2 MiB; p50/p95 in ms of each step, over 50 re-attaches.
//   BM_StartJobManager  the job manager from spawn to its readiness line, beside
//       (BM_StartDtach) `dtach -n SOCK true` and (BM_StartTmux) `tmux -S SOCK -f /dev/null new -d true`.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchutil.h"
#include "bench/ptybench.h"
#include "pkg/base/base64.h"
#include "pkg/base/spawn.h"
#include "pkg/base/uuid.h"
#include "pkg/jobmanager/jobpeertest.h"
#include "pkg/testutil/linesocket.h"
#include "pkg/testutil/child.h"
#include "pkg/testutil/tempdir.h"
#include "pkg/vornjwt/jwttest.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int64_t kRawBytes = 64 << 20;
constexpr int64_t kCookedBytes = 16 << 20;
constexpr int64_t kHeld = 2 * 1024 * 1024;

ptybench::RawFile gRaw(kRawBytes);
ptybench::RawFile gHeldFile(kHeld);

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A /proc file's text; empty when it cannot be read (its process or thread
// went meanwhile, which a stream would report by throwing).
std::string ReadProcFile(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// utime + stime of a stat file's process (all its threads), and with
// children cutime + cstime (the children it waited for), in seconds.
double StatFileCpu(const std::string& path, bool children = false) {
  const std::string s = ReadProcFile(path);
  size_t p = s.rfind(')');
  if (p == std::string::npos) return 0;
  std::istringstream in(s.substr(p + 2));
  std::string field;
  double ticks = 0;
  const int last = children ? 17 : 15;
  for (int i = 3; in >> field; ++i) {
    if (i >= 14 && i <= last) ticks += std::stod(field);
    if (i == last) break;
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double ProcCpu(pid_t pid) { return StatFileCpu("/proc/" + std::to_string(pid) + "/stat"); }

// VmHWM in MiB.
double ProcPeakRssMiB(pid_t pid) {
  std::istringstream f(ReadProcFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// A line's number from /proc/<pid>/status ("Threads:", ...); 0 when absent.
int64_t StatusField(const std::string& path, std::string_view key) {
  std::istringstream f(ReadProcFile(path));
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + key.size());
  return 0;
}

int64_t ProcThreads(pid_t pid) { return StatusField("/proc/" + std::to_string(pid) + "/status", "Threads:"); }

// Context switches of all the process's live threads (a thread that has
// ended takes its own with it); with involuntary, those the scheduler forced
// (preemption, which the machine's load drives) alone.
int64_t ProcCtxSwitches(pid_t pid, bool involuntaryOnly = false) {
  int64_t n = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string st = (t.path() / "status").string();
    if (!involuntaryOnly) n += StatusField(st, "voluntary_ctxt_switches:");
    n += StatusField(st, "nonvoluntary_ctxt_switches:");
  }
  return n;
}

// Samples a process's thread count every 10 ms while it lives.
class ThreadSampler {
 public:
  explicit ThreadSampler(pid_t pid) : t_([this, pid] {
    while (!stop_.load()) {
      most_ = std::max<int64_t>(most_, ProcThreads(pid));
      std::this_thread::sleep_for(10ms);
    }
  }) {}
  // A run that fails on its way returns without Stop.
  ~ThreadSampler() {
    if (t_.joinable()) Stop();
  }
  int64_t Stop() {
    stop_ = true;
    t_.join();
    return most_;
  }

 private:
  std::atomic<bool> stop_{false};
  int64_t most_ = 0;
  std::thread t_;
};

// Runs argv (argv[0] found in PATH) with its standard streams on /dev/null,
// and waits; its exit code.
int Run(std::vector<std::string> argv) {
  if (!argv.empty()) argv[0] = testutil::LookPath(argv[0]);
  const pid_t pid = benchutil::Spawn(argv, testutil::ProcessEnv(), -1, -1, -1);
  return pid < 0 ? 127 : benchutil::Reap(pid);
}

// A private directory for one benchmark's files.
using testutil::TempDir;

// `kuv jobmanager`, up to its readiness line.
class JobManagerProc {
 public:
  JobManagerProc(const std::string& jobId, const std::string& home, const std::string& keyB64,
                 const std::string& bin = benchutil::KuvBinaryOrExit()) {
    int in[2], ready[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) return;
    std::string clientId = base::UUID::NewV4().String();
    std::vector<std::string> argv = {bin, "jobmanager", "--jobid", jobId, "--clientid", clientId};
    std::vector<std::string> env = {"HOME=" + home, "PATH=/usr/bin:/bin", "VORNTERM_PUBLICKEY=" + keyB64};
    base::UniqueFd devnull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    auto pid = base::Spawn({.Path = bin,
                            .Argv = std::move(argv),
                            .Envp = std::move(env),
                            .Fds = {in[0], devnull.get(), devnull.get(), ready[1]}});
    pid_ = pid ? *pid : -1;
    ::close(in[0]);
    ::close(ready[1]);
    std::string line = "Vorn-JobAccessToken:benchtoken\n";
    (void)!::write(in[1], line.data(), line.size());
    ::close(in[1]);
    std::string got;
    char buf[256];
    for (;;) {
      ssize_t n = ::read(ready[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(ready[0]);
    ready_ = got.find("Vorn-JobManagerStart") != std::string::npos;
  }
  ~JobManagerProc() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// The connection server's link and the host's reader in one: answers
// "authenticatejobmanager" and "jobcmdexited", counts "streamdata" bytes and
// acknowledges every packet at once.
class Peer {
 public:
  explicit Peer(const std::string& path) : fd_(testutil::ConnectUnix(path).release()), ok_(fd_ >= 0) {
    if (ok_) reader_ = std::thread([this] { ReadLoop(); });
  }
  ~Peer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }

  // A call with data as JSON text; its error text ("" on success) and data.
  std::string Call(const std::string& command, const std::string& data, std::string* reply = nullptr) {
    std::string id = "r" + std::to_string(++nextId_);
    Send("{\"command\":\"" + command + "\",\"reqid\":\"" + id + "\",\"data\":" + data + "}\n");
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 30s, [&] { return responses_.count(id) > 0 || eof_; })) return "timeout";
    if (!responses_.count(id)) return "eof";
    std::string r = responses_[id];
    responses_.erase(id);
    if (reply != nullptr) *reply = r;
    return Field(r, "error");
  }
  // Sends a call without waiting for its reply.
  void Post(const std::string& command, const std::string& data) {
    Send("{\"command\":\"" + command + "\",\"reqid\":\"p" + std::to_string(++nextId_) + "\",\"data\":" + data + "}\n");
  }
  // Waits until the stream reaches end (bytes) or ends (end < 0); false on a
  // closed connection or after 120 s.
  bool WaitStream(int64_t end) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 120s, [&] { return (end >= 0 ? streamEnd_ >= end : streamEof_) || eof_; }) &&
           (end >= 0 ? streamEnd_ >= end : streamEof_);
  }
  int64_t Bytes() {
    std::lock_guard lk(mu_);
    return bytes_;
  }

  // The text of a string member, or the digits of a number member, of a
  // one-line JSON object (no escapes in the texts looked at here).
  static std::string Field(std::string_view msg, std::string_view key) {
    std::string pat = "\"" + std::string(key) + "\":";
    size_t p = msg.find(pat);
    if (p == std::string_view::npos) return "";
    p += pat.size();
    if (p < msg.size() && msg[p] == '"') {
      size_t e = msg.find('"', p + 1);
      return std::string(msg.substr(p + 1, e - p - 1));
    }
    size_t e = msg.find_first_of(",}", p);
    return std::string(msg.substr(p, e - p));
  }

 private:
  void Send(std::string_view s) {
    std::lock_guard lk(writeMu_);
    benchutil::WriteAll(fd_, s);
  }
  void ReadLoop() {
    std::vector<char> buf(1 << 18);
    std::string partial;
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n <= 0) break;
      std::string_view chunk(buf.data(), static_cast<size_t>(n));
      while (!chunk.empty()) {
        size_t nl = chunk.find('\n');
        if (nl == std::string_view::npos) {
          partial.append(chunk);
          break;
        }
        if (partial.empty()) {
          Handle(chunk.substr(0, nl));
        } else {
          partial.append(chunk.substr(0, nl));
          Handle(partial);
          partial.clear();
        }
        chunk.remove_prefix(nl + 1);
      }
    }
    std::lock_guard lk(mu_);
    eof_ = true;
    cv_.notify_all();
  }
  void Handle(std::string_view m) {
    std::string cmd = Field(m, "command");
    if (cmd == "streamdata") {
      std::string id = Field(m, "id");
      int64_t seq = std::atoll(Field(m, "seq").c_str());
      size_t p = m.find("\"data64\":\"");
      int64_t n = 0;
      if (p != std::string_view::npos) {
        p += 10;
        size_t e = m.find('"', p);
        std::string_view d64 = m.substr(p, e - p);
        n = static_cast<int64_t>(d64.size() / 4 * 3);
        if (!d64.empty() && d64.back() == '=') n -= d64[d64.size() - 2] == '=' ? 2 : 1;
      }
      bool fin = m.find("\"eof\":true") != std::string_view::npos || m.find("\"error\":") != std::string_view::npos;
      Send("{\"command\":\"streamdataack\",\"data\":{\"id\":\"" + id + "\",\"seq\":" + std::to_string(seq + n) +
           ",\"rwnd\":65536" + (fin ? ",\"fin\":true" : "") + "}}\n");
      std::lock_guard lk(mu_);
      bytes_ += n;
      streamEnd_ = std::max(streamEnd_, seq + n);
      if (fin) streamEof_ = true;
      cv_.notify_all();
    } else if (cmd == "authenticatejobmanager" || cmd == "jobcmdexited") {
      Send("{\"resid\":\"" + Field(m, "reqid") + "\"}\n");
    } else if (cmd.empty()) {
      std::lock_guard lk(mu_);
      responses_[Field(m, "resid")] = std::string(m);
      cv_.notify_all();
    }
  }

  int fd_ = -1;
  bool ok_ = false;
  std::thread reader_;
  std::atomic<int> nextId_{0};
  std::mutex writeMu_, mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> responses_;
  int64_t bytes_ = 0, streamEnd_ = 0;
  bool streamEof_ = false, eof_ = false;
};

// A job manager of its own, a host token for it, and its socket path.
struct Job {
  TempDir home;
  std::string jobId = base::UUID::NewV4().String();
  vornjwt::jwttest::TestKey key = vornjwt::jwttest::FixedKey();
  std::unique_ptr<JobManagerProc> proc;

  explicit Job(const std::string& bin = benchutil::KuvBinaryOrExit()) {
    proc = std::make_unique<JobManagerProc>(jobId, home.path(), base::Base64Encode(key.PublicKey), bin);
  }
  ~Job() {
    proc.reset();
    std::filesystem::remove(SocketPath());
  }
  std::string SocketPath() const { return "/tmp/vornterm-" + std::to_string(::getuid()) + "/" + jobId + ".sock"; }
  std::string Token() const {
    vornjwt::VornJwtClaims c;
    c.MainServer = true;
    c.JobId = jobId;
    return vornjwt::jwttest::SignClaims(c, key);
  }
  // A new peer, authenticated; null on failure.
  std::unique_ptr<Peer> Attach() {
    auto peer = std::make_unique<Peer>(SocketPath());
    if (!peer->ok() || !peer->Call("authenticatetojobmanager", "{\"jobaccesstoken\":\"" + Token() + "\"}").empty()) {
      return nullptr;
    }
    return peer;
  }
};

std::string JsonStr(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string StartJobData(const std::string& shellCmd, bool withStream) {
  std::string d = "{\"cmd\":\"/bin/sh\",\"args\":[\"-c\"," + JsonStr(shellCmd) +
                  "],\"termsize\":{\"rows\":24,\"cols\":80}";
  if (withStream) d += ",\"streammeta\":{\"id\":\"s1\",\"rwnd\":65536,\"readerrouteid\":\"reader\"}";
  return d + "}";
}

std::string ModeCmd(int mode) { return mode == 0 ? gRaw.Cmd() : ptybench::CookedCmd(kCookedBytes); }
int64_t ModeBytes(int mode) { return mode == 0 ? kRawBytes : ptybench::CookedDelivered(kCookedBytes); }

// One copier's run: bytes delivered, wall seconds, the copier's CPU seconds
// and peak RSS (MiB); the reader's CPU where the reader is ours.
struct CopierRun {
  int64_t bytes = 0;
  double seconds = 0, cpu = 0, rssMiB = 0, readerCpu = 0, clientCpu = 0;
  int64_t ctxSwitches = -1;  // -1: not known
  int64_t involuntary = 0;   // of ctxSwitches, the forced ones
  int64_t threads = 0;
  std::string err;
};

// The build measured as "jobmanager_before", when one is given.
std::string BaselineBinary() {
  const char* b = std::getenv("KUV_BASELINE_BINARY");
  return b != nullptr && *b != '\0' ? b : "";
}

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// script's own CPU time is what it and its command took less what the
// command's shell counted for itself and its children as it ended (the
// last cat, which copies that count, is left in script's share).
CopierRun RunScript(int mode) {
  TempDir dir;
  const std::string cmdStat = dir.path() + "/cmdstat";
  auto t0 = Clock::now();
  auto r = ptybench::RunScriptOnce(ModeCmd(mode) + "; cat /proc/$$/stat > " + cmdStat);
  CopierRun out{.bytes = r.bytes, .seconds = Since(t0), .cpu = r.childCpu - StatFileCpu(cmdStat, true),
                .rssMiB = r.peakRssMiB};
  if (!r.ok) out.err = "script";
  return out;
}

CopierRun RunJobManagerOf(int mode, const std::string& bin) {
  CopierRun out;
  Job job(bin);
  if (!job.proc->ready()) return {.err = "job manager did not start"};
  auto peer = job.Attach();
  if (!peer) return {.err = "authenticate"};
  const double jm0 = ProcCpu(job.proc->pid()), self0 = ptybench::CpuSeconds(RUSAGE_SELF);
  const int64_t cs0 = ProcCtxSwitches(job.proc->pid()), inv0 = ProcCtxSwitches(job.proc->pid(), true);
  ThreadSampler threads(job.proc->pid());
  auto t0 = Clock::now();
  if (auto e = peer->Call("startjob", StartJobData(ModeCmd(mode), true)); !e.empty()) return {.err = e};
  if (!peer->WaitStream(-1)) return {.err = "stream did not end"};
  out.seconds = Since(t0);
  out.threads = threads.Stop();
  out.ctxSwitches = ProcCtxSwitches(job.proc->pid()) - cs0;
  out.involuntary = ProcCtxSwitches(job.proc->pid(), true) - inv0;
  out.cpu = ProcCpu(job.proc->pid()) - jm0;
  out.readerCpu = ptybench::CpuSeconds(RUSAGE_SELF) - self0;
  out.rssMiB = ProcPeakRssMiB(job.proc->pid());
  out.bytes = peer->Bytes();
  return out;
}

CopierRun RunJobManager(int mode) { return RunJobManagerOf(mode, benchutil::KuvBinaryOrExit()); }
CopierRun RunJobManagerBefore(int mode) { return RunJobManagerOf(mode, BaselineBinary()); }

// The pid of the process whose command line holds all of words.
pid_t FindProcess(const std::vector<std::string>& words) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cl = ReadProcFile(e.path() / "cmdline");
    bool all = !cl.empty();
    for (const auto& w : words) all = all && cl.find(w) != std::string::npos;
    if (all) return static_cast<pid_t>(std::stoi(name));
  }
  return -1;
}

// Waits for one line on the FIFO at path (the command's end).
void WaitFifo(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  char c;
  while (::read(fd, &c, 1) > 0) {
  }
  ::close(fd);
}

// A copier that runs the command detached, with no client: the command line
// that starts it for a session name and a shell command, and how it ends.
// The command signals its end on a FIFO and then waits, so the copier's CPU
// time and peak RSS can still be read.
struct Detached {
  std::function<std::vector<std::string>(const std::string& session, const std::string& shellCmd)> start;
  std::function<void(const std::string& session, pid_t server)> stop;
};

CopierRun RunDetached(int mode, const Detached& d) {
  TempDir dir;
  const std::string fifo = dir.path() + "/done", session = dir.path() + "/s";
  ::mkfifo(fifo.c_str(), 0600);
  auto t0 = Clock::now();
  if (Run(d.start(session, ModeCmd(mode) + "; echo > " + fifo + "; sleep 600")) != 0) {
    return {.err = "start failed (is it installed? bench/jobmanager_bench.sh installs dtach)"};
  }
  WaitFifo(fifo);
  CopierRun out{.bytes = ModeBytes(mode), .seconds = Since(t0)};
  pid_t server = FindProcess({session});
  if (server > 0) {
    out.cpu = ProcCpu(server);
    out.rssMiB = ProcPeakRssMiB(server);
    out.ctxSwitches = ProcCtxSwitches(server);
    out.involuntary = ProcCtxSwitches(server, true);
    out.threads = ProcThreads(server);
  }
  d.stop(session, server);
  return out;
}

// The copier's client attached in a pseudo-terminal of this program, which
// reads it as a terminal would. clientArgv starts the server and attaches;
// the server is the other process whose command line names the session.
CopierRun RunAttached(int mode, const std::function<std::vector<std::string>(const std::string&, const std::string&)>& clientArgv,
                      const std::function<void(const std::string&, pid_t)>& stop) {
  TempDir dir;
  const std::string fifo = dir.path() + "/done", session = dir.path() + "/s";
  ::mkfifo(fifo.c_str(), 0600);
  std::vector<std::string> env;
  for (std::string& e : testutil::ProcessEnv()) {
    if (!e.starts_with("TERM=")) env.push_back(std::move(e));
  }
  env.push_back("TERM=xterm");
  auto t0 = Clock::now();
  testutil::Child attached(clientArgv(session, ModeCmd(mode) + "; echo > " + fifo + "; sleep 600"), std::move(env),
                           {.SearchPath = true, .Terminal = true});
  if (!attached.ok()) return {.err = attached.StartError()};
  const pid_t client = attached.pid();
  std::thread drain([terminal = attached.StdoutReader()] {
    std::vector<char> buf(1 << 16);
    while (terminal->Read(buf.data(), buf.size()).value_or(0) > 0) {
    }
  });
  // The other live process whose command line names the session (a zombie's
  // is empty).
  auto findServer = [&] {
    pid_t found = -1;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == client) continue;
      const std::string cl = ReadProcFile(e.path() / "cmdline");
      if (cl.find(session) != std::string::npos) found = std::stoi(name);
    }
    return found;
  };
  pid_t server = -1;
  for (int i = 0; i < 400 && server <= 0; ++i) {
    server = findServer();
    if (server <= 0) std::this_thread::sleep_for(5ms);
  }
  CopierRun out{.bytes = ModeBytes(mode)};
  std::unique_ptr<ThreadSampler> threads;
  if (server > 0) threads = std::make_unique<ThreadSampler>(server);
  WaitFifo(fifo);
  out.seconds = Since(t0);
  if (server > 0) {
    out.threads = threads->Stop();
    // The first one seen may have been a passing fork of the client on the
    // server's way to starting (its CPU then reads 0): the server is the one
    // still there.
    if (const pid_t now = findServer(); now > 0 && now != server) {
      server = now;
      out.threads = ProcThreads(server);
    }
    out.cpu = ProcCpu(server);
    out.clientCpu = ProcCpu(client);
    out.rssMiB = ProcPeakRssMiB(server);
    out.ctxSwitches = ProcCtxSwitches(server);
    out.involuntary = ProcCtxSwitches(server, true);
  } else {
    out.err = "no server process (is it installed? bench/jobmanager_bench.sh installs dtach)";
  }
  stop(session, server);
  ::kill(client, SIGKILL);
  attached.Wait();
  drain.join();
  return out;
}

CopierRun RunTmuxAttached(int mode) {
  return RunAttached(
      mode,
      [](const std::string& s, const std::string& c) {
        return std::vector<std::string>{"tmux", "-S", s, "-f", "/dev/null", "new-session", c};
      },
      [](const std::string& s, pid_t) { Run({"tmux", "-S", s, "kill-server"}); });
}

CopierRun RunDtachAttached(int mode) {
  return RunAttached(
      mode,
      [](const std::string& s, const std::string& c) {
        return std::vector<std::string>{"dtach", "-c", s, "-E", "-r", "none", "/bin/sh", "-c", c};
      },
      [](const std::string&, pid_t master) {
        if (master > 0) ::kill(master, SIGTERM);
      });
}

CopierRun RunTmux(int mode) {
  return RunDetached(mode, {[](const std::string& s, const std::string& c) {
                              return std::vector<std::string>{"tmux", "-S", s, "-f", "/dev/null", "new", "-d", c};
                            },
                            [](const std::string& s, pid_t) { Run({"tmux", "-S", s, "kill-server"}); }});
}

CopierRun RunDtach(int mode) {
  return RunDetached(mode, {[](const std::string& s, const std::string& c) {
                              return std::vector<std::string>{"dtach", "-n", s, "-E", "/bin/sh", "-c", c};
                            },
                            [](const std::string&, pid_t master) {
                              // Its pseudo-terminal's hang-up ends the command.
                              if (master > 0) ::kill(master, SIGTERM);
                            }});
}

// Every iteration runs each copier once, in a rotating order, so a change in
// the machine's load falls on all of them alike. The iteration's time is the
// job manager's; the counters give each copier's MB/s (MiB of 2^20 bytes),
// CPU seconds per GiB and peak RSS, and jobmanager_vs_script.
void BM_Throughput(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  struct Copier {
    std::string name;
    CopierRun (*run)(int);
    CopierRun sum;
  };
  std::vector<Copier> copiers = {{"script", RunScript, {}},
                                 {"jobmanager", RunJobManager, {}},
                                 {"tmux", RunTmux, {}},
                                 {"dtach", RunDtach, {}},
                                 {"tmux_attached", RunTmuxAttached, {}},
                                 {"dtach_attached", RunDtachAttached, {}}};
  if (!BaselineBinary().empty()) copiers.push_back({"jobmanager_before", RunJobManagerBefore, {}});
  if (const char* only = std::getenv("KUV_BENCH_COPIERS"); only != nullptr && *only != '\0') {
    const std::string list = "," + std::string(only) + ",";
    std::erase_if(copiers, [&](const Copier& c) { return list.find("," + c.name + ",") == std::string::npos; });
    if (copiers.empty()) return state.SkipWithError("KUV_BENCH_COPIERS names no copier");
  }
  // The raw file is made before anything is timed, not in the first
  // copier's run.
  (void)ModeCmd(mode);
  int round = 0;
  for (auto _ : state) {
    double jmSeconds = 0;
    for (size_t i = 0; i < copiers.size(); ++i) {
      Copier& c = copiers[(i + static_cast<size_t>(round)) % copiers.size()];
      CopierRun r = c.run(mode);
      if (!r.err.empty()) return state.SkipWithError((c.name + ": " + r.err).c_str());
      c.sum.bytes += r.bytes;
      c.sum.seconds += r.seconds;
      c.sum.cpu += r.cpu;
      c.sum.readerCpu += r.readerCpu;
      c.sum.clientCpu += r.clientCpu;
      c.sum.rssMiB = std::max(c.sum.rssMiB, r.rssMiB);
      c.sum.threads = std::max(c.sum.threads, r.threads);
      if (r.ctxSwitches >= 0) c.sum.ctxSwitches = std::max<int64_t>(c.sum.ctxSwitches, 0) + r.ctxSwitches;
      c.sum.involuntary += r.involuntary;
      if (c.name == "jobmanager") jmSeconds = r.seconds;
    }
    state.SetIterationTime(jmSeconds);
    ++round;
  }
  double scriptRate = 0, jmRate = 0;
  for (const Copier& c : copiers) {
    const double rate = static_cast<double>(c.sum.bytes) / c.sum.seconds / (1 << 20);
    const double gib = static_cast<double>(c.sum.bytes) / static_cast<double>(1LL << 30);
    state.counters[c.name + "_MBps"] = rate;
    state.counters[c.name + "_cpu_s_per_GiB"] = c.sum.cpu / gib;
    state.counters[c.name + "_peak_rss_MiB"] = c.sum.rssMiB;
    if (c.sum.threads > 0) state.counters[c.name + "_threads"] = static_cast<double>(c.sum.threads);
    if (c.sum.ctxSwitches >= 0) {
      state.counters[c.name + "_ctxsw_per_MiB"] =
          static_cast<double>(c.sum.ctxSwitches) / (static_cast<double>(c.sum.bytes) / (1 << 20));
      state.counters[c.name + "_forced_ctxsw_per_MiB"] =
          static_cast<double>(c.sum.involuntary) / (static_cast<double>(c.sum.bytes) / (1 << 20));
    }
    if (c.sum.clientCpu > 0) state.counters[c.name + "_client_cpu_s_per_GiB"] = c.sum.clientCpu / gib;
    if (c.name == "jobmanager") state.counters["reader_cpu_s_per_GiB"] = c.sum.readerCpu / gib;
    if (c.name == "jobmanager_before") state.counters["jobmanager_before_reader_cpu_s_per_GiB"] = c.sum.readerCpu / gib;
    if (c.name == "script") scriptRate = rate;
    if (c.name == "jobmanager") jmRate = rate;
  }
  state.counters["jobmanager_vs_script"] = jmRate / scriptRate;
}

void Percentiles(benchmark::State& state, const std::string& name, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters[name + "_p50_ms"] = ms[ms.size() / 2];
  state.counters[name + "_p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

// The command writes 2 MiB for every line on the FIFO "go", each time with no
// reader attached, and then a line on "done".
void BM_Reattach2MiB(benchmark::State& state) {
  Job job;
  if (!job.proc->ready()) return state.SkipWithError("job manager did not start");
  const std::string go = job.home.path() + "/go", done = job.home.path() + "/done";
  ::mkfifo(go.c_str(), 0600);
  ::mkfifo(done.c_str(), 0600);
  const std::string cmd = "stty raw -echo; while read x < " + go + "; do cat " + gHeldFile.Path() + "; echo > " +
                          done + "; done";
  std::unique_ptr<Peer> peer = job.Attach();
  if (!peer) return state.SkipWithError("authenticate");
  if (auto e = peer->Call("startjob", StartJobData(cmd, false)); !e.empty()) return state.SkipWithError(e.c_str());
  std::vector<double> authMs, prepMs, lastMs;
  int64_t held = 0;  // what the reader holds
  for (auto _ : state) {
    peer.reset();  // the reader goes away; the output is produced meanwhile
    {
      int fd = ::open(go.c_str(), O_WRONLY | O_CLOEXEC);
      (void)!::write(fd, "\n", 1);
      ::close(fd);
    }
    WaitFifo(done);
    auto t0 = Clock::now();
    peer = std::make_unique<Peer>(job.SocketPath());
    if (!peer->ok() || !peer->Call("authenticatetojobmanager", "{\"jobaccesstoken\":\"" + job.Token() + "\"}").empty()) {
      return state.SkipWithError("authenticate");
    }
    auto t1 = Clock::now();
    std::string reply;
    std::string meta = "{\"id\":\"r" + std::to_string(held) + "\",\"rwnd\":65536,\"readerrouteid\":\"reader\"}";
    if (auto e = peer->Call("jobprepareconnect",
                            "{\"streammeta\":" + meta + ",\"seq\":" + std::to_string(held) +
                                ",\"termsize\":{\"rows\":24,\"cols\":80}}",
                            &reply);
        !e.empty()) {
      return state.SkipWithError(e.c_str());
    }
    auto t2 = Clock::now();
    if (std::atoll(Peer::Field(reply, "seq").c_str()) != held) return state.SkipWithError("resumed elsewhere");
    peer->Post("jobstartstream", "{}");
    if (!peer->WaitStream(held + kHeld)) return state.SkipWithError("the 2 MiB did not arrive");
    auto t3 = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t3 - t0).count());
    authMs.push_back(Ms(t1 - t0));
    prepMs.push_back(Ms(t2 - t0));
    lastMs.push_back(Ms(t3 - t0));
    held += kHeld;
  }
  Percentiles(state, "authenticated", authMs);
  Percentiles(state, "prepared", prepMs);
  Percentiles(state, "last_byte", lastMs);
  state.SetBytesProcessed(held);
}

void BM_IdleThreads(benchmark::State& state) {
  std::vector<std::pair<std::string, std::string>> builds = {{"jobmanager", benchutil::KuvBinaryOrExit()}};
  if (!BaselineBinary().empty()) builds.push_back({"jobmanager_before", BaselineBinary()});
  for (auto _ : state) {
    for (const auto& [name, bin] : builds) {
      Job job(bin);
      if (!job.proc->ready()) return state.SkipWithError("job manager did not start");
      auto peer = job.Attach();
      if (!peer) return state.SkipWithError("authenticate");
      if (auto e = peer->Call("startjob", StartJobData("read x", true)); !e.empty()) return state.SkipWithError(e.c_str());
      std::this_thread::sleep_for(11s);
      state.counters[name + "_idle_threads"] = static_cast<double>(ProcThreads(job.proc->pid()));
      state.counters[name + "_idle_rss_MiB"] =
          static_cast<double>(StatusField("/proc/" + std::to_string(job.proc->pid()) + "/status", "VmRSS:")) / 1024.0;
    }
  }
}

void BM_StartJobManager(benchmark::State& state) {
  TempDir home;
  const std::string key = base::Base64Encode(vornjwt::jwttest::FixedKey().PublicKey);
  for (auto _ : state) {
    const std::string jobId = base::UUID::NewV4().String();
    auto t0 = Clock::now();
    JobManagerProc p(jobId, home.path(), key);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!p.ready()) return state.SkipWithError("no readiness line");
    state.PauseTiming();
    std::filesystem::remove("/tmp/vornterm-" + std::to_string(::getuid()) + "/" + jobId + ".sock");
    state.ResumeTiming();
  }
}

void BM_StartDtach(benchmark::State& state) {
  TempDir dir;
  int n = 0;
  for (auto _ : state) {
    const std::string sock = dir.path() + "/s" + std::to_string(++n);
    auto t0 = Clock::now();
    if (Run({"dtach", "-n", sock, "true"}) != 0) return state.SkipWithError("dtach -n");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}

void BM_StartTmux(benchmark::State& state) {
  TempDir dir;
  int n = 0;
  for (auto _ : state) {
    const std::string sock = dir.path() + "/s" + std::to_string(++n);
    auto t0 = Clock::now();
    if (Run({"tmux", "-S", sock, "-f", "/dev/null", "new", "-d", "true"}) != 0) return state.SkipWithError("tmux");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    Run({"tmux", "-S", sock, "kill-server"});
  }
}

// 0 raw, 1 cooked.
void Modes(benchmark::internal::Benchmark* b) { b->ArgName("cooked")->Arg(0)->Arg(1); }

BENCHMARK(BM_Throughput)->Apply(Modes)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleThreads)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reattach2MiB)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartJobManager)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartDtach)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartTmux)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  gRaw.Remove();
  gHeldFile.Remove();
  return 0;
}
