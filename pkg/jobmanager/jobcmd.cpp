/*
 * Runs one command on a pseudo-terminal and tracks it from start to exit. MakeJobCmd checks its
 * input, opens the terminal, spawns the command and arranges for waitForProcess to run, through
 * the caller's watcher or in a task of its own. waitForProcess records the outcome under lock_,
 * wakes WaitForExit, and reaps only afterwards. HandleInput, SetTermSize and the group signals
 * work on the same pid_ and cmdPty_ under lock_. HandleInput also takes inputLock_, always before
 * lock_.
 */
#include "pkg/jobmanager/jobcmd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "pkg/base/base64.h"
#include "pkg/base/log.h"
#include "pkg/base/quote.h"
#include "pkg/base/spawn.h"
#include "pkg/rt/task.h"
#include "pkg/util/procinfo/procinfo.h"
#include "pkg/util/unixutil/unixutil.h"

extern char** environ;

namespace jobmanager {
namespace {

constexpr int64_t kDefaultRows = 25;
constexpr int64_t kDefaultCols = 80;
constexpr int64_t kMaxTermDim = 65535;  // the kernel's window size is 16 bits a side

base::Error InvalidTermSize(int64_t rows, int64_t cols) {
  // The doubled braces print as single ones: 30 rows and -1 columns give "invalid term size: {30
  // -1}".
  return base::Errorf("invalid term size: {{{} {}}}", rows, cols);
}

// Zero passes here, so a later resize may set it; at start MakeJobCmd replaces it with the default
// size.
bool TermDimOk(int64_t v) { return v >= 0 && v <= kMaxTermDim; }

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(rt::SystemClock().WallNow().time_since_epoch())
      .count();
}

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The first executable regular file named `program` in the directories of
// PATH. Relative directories are passed over: they would make what runs
// depend on the working directory.
base::Result<std::string> LookPath(const std::string& program) {
  const char* pathEnv = ::getenv("PATH");
  std::string_view path = pathEnv != nullptr ? pathEnv : "";
  while (!path.empty()) {
    const size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    // The rest of the list is cut off before the directory is judged, so the continue below still
    // makes progress.
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = std::string(dir) + "/" + program;
    struct stat st {};
    // Any one of the three execute bits is enough, and stat follows symbolic links, so a link to
    // an executable file counts.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return candidate;
  }
  return base::Errorf("exec: {}: executable file not found in $PATH", base::Quote(program));
}

// Returns the master and slave ends, already sized. grantpt and unlockpt must come before the
// slave is opened, and O_NOCTTY keeps either open from making the terminal this process's own
// controlling terminal.
base::Result<std::pair<base::UniqueFd, base::UniqueFd>> OpenPty(int64_t rows, int64_t cols) {
  base::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.valid()) return base::ErrnoError("open /dev/ptmx", errno);
  if (::grantpt(master.get()) != 0) return base::ErrnoError("grantpt", errno);
  if (::unlockpt(master.get()) != 0) return base::ErrnoError("unlockpt", errno);
  base::UniqueFd slave;
#ifdef TIOCGPTPEER
  // Opens the slave straight from the master's descriptor, without a path lookup. If the kernel
  // refuses, slave stays invalid and the open by name below takes over.
  slave.reset(::ioctl(master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
#endif
  if (!slave.valid()) {
    char name[128];
    if (::ptsname_r(master.get(), name, sizeof name) != 0) return base::ErrnoError("ptsname", errno);
    slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave.valid()) return base::ErrnoError(std::string("open ") + name, errno);
  }
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  // Set before the command is spawned, so its first size query already gets these values.
  if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0) return base::ErrnoError("set terminal size", errno);
  return std::make_pair(std::move(master), std::move(slave));
}

}  // namespace

// Gives the wording used in the exit error. A number outside the table, such as 34, becomes
// "signal 34".
std::string SignalDescription(int sig) {
  static const std::map<int, std::string_view> kDescriptions = {
      {SIGHUP, "hangup"},
      {SIGINT, "interrupt"},
      {SIGQUIT, "quit"},
      {SIGILL, "illegal instruction"},
      {SIGTRAP, "trace/breakpoint trap"},
      {SIGABRT, "aborted"},
      {SIGBUS, "bus error"},
      {SIGFPE, "floating point exception"},
      {SIGKILL, "killed"},
      {SIGUSR1, "user defined signal 1"},
      {SIGSEGV, "segmentation fault"},
      {SIGUSR2, "user defined signal 2"},
      {SIGPIPE, "broken pipe"},
      {SIGALRM, "alarm clock"},
      {SIGTERM, "terminated"},
#ifdef SIGSTKFLT
      {SIGSTKFLT, "stack fault"},
#endif
      {SIGCHLD, "child exited"},
      {SIGCONT, "continued"},
      {SIGSTOP, "stopped (signal)"},
      {SIGTSTP, "stopped"},
      {SIGTTIN, "stopped (tty input)"},
      {SIGTTOU, "stopped (tty output)"},
      {SIGURG, "urgent I/O condition"},
      {SIGXCPU, "CPU time limit exceeded"},
      {SIGXFSZ, "file size limit exceeded"},
      {SIGVTALRM, "virtual timer expired"},
      {SIGPROF, "profiling timer expired"},
      {SIGWINCH, "window changed"},
      {SIGIO, "I/O possible"},
#ifdef SIGPWR
      {SIGPWR, "power failure"},
#endif
      {SIGSYS, "bad system call"},
  };
  auto it = kDescriptions.find(sig);
  if (it == kDescriptions.end()) return "signal " + std::to_string(sig);
  return std::string(it->second);
}

// Returns as soon as some bytes arrive, so a result shorter than n is normal. On a non-blocking
// master with nothing to read, the EAGAIN comes back as an ordinary error.
base::Result<size_t> Pty::Read(char* buf, size_t n) {
  for (;;) {
    const ssize_t got = ::read(master_.get(), buf, n);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) return base::ErrEOF();
    if (errno == EINTR) continue;
    // The master reports EIO once the terminal's other side is closed and
    // drained: the normal end of the command's output.
    if (errno == EIO) return base::ErrEOF();
    return base::ErrnoError("read /dev/ptmx", errno);
  }
}

// Returns success only once the terminal has taken every byte. A partial write drops the written
// prefix and the loop goes on with the rest, so after an error some of the data may already have
// been delivered.
base::Result<> Pty::WriteAll(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(master_.get(), data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The master is non-blocking for its reader: wait for room here.
      pollfd p{master_.get(), POLLOUT, 0};
      (void)::poll(&p, 1, -1);
      continue;
    }
    // A write that returns 0 sets no errno, so EIO stands in for it.
    return base::ErrnoError("write /dev/ptmx", n < 0 ? errno : EIO);
  }
  return base::Ok();
}

base::Result<> Pty::SetSize(int64_t rows, int64_t cols) {
  // The range check must come before the casts: 65536 as an unsigned short would become 0.
  if (!TermDimOk(rows) || !TermDimOk(cols)) return InvalidTermSize(rows, cols);
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  if (::ioctl(master_.get(), TIOCSWINSZ, &ws) != 0) return base::ErrnoError("ioctl TIOCSWINSZ", errno);
  return base::Ok();
}

// Asks the kernel for the current size, whereas JobCmd::GetTermSize returns the last size recorded
// there.
base::Result<vornobj::TermSize> Pty::GetSize() {
  winsize ws{};
  if (::ioctl(master_.get(), TIOCGWINSZ, &ws) != 0) return base::ErrnoError("ioctl TIOCGWINSZ", errno);
  return vornobj::TermSize{ws.ws_row, ws.ws_col};
}

JobCmd::JobCmd(Key, std::string jobId) : jobId_(std::move(jobId)) {}

base::Result<std::shared_ptr<JobCmd>> MakeJobCmd(const std::string& jobId, const std::string& program,
                                                 const std::vector<std::string>& args,
                                                 const std::map<std::string, std::string>& env,
                                                 vornobj::TermSize termSize, std::function<void()> onExit,
                                                 ExitWatcher watcher) {
  // A zero on either side replaces both: 0 rows by 120 columns becomes 25 by 80. Other
  // out-of-range sizes are refused below.
  if (termSize.Rows == 0 || termSize.Cols == 0) termSize = {kDefaultRows, kDefaultCols};
  if (termSize.Rows < 1 || termSize.Cols < 1 || termSize.Rows > kMaxTermDim || termSize.Cols > kMaxTermDim) {
    return InvalidTermSize(termSize.Rows, termSize.Cols);
  }
  auto startErr = [](const base::Error& e) { return base::Wrap(e, "failed to start command"); };

  // The child gets C strings, which a NUL byte would cut short.
  if (program.empty()) return startErr(base::Error("exec: no command"));
  bool nul = HasNul(program);
  for (const std::string& a : args) nul = nul || HasNul(a);
  // An '=' in a name would move the split point: name "A=B" with value "c" would reach the child
  // as A with value "B=c".
  for (const auto& [k, v] : env) nul = nul || HasNul(k) || HasNul(v) || k.find('=') != std::string::npos;
  if (nul) return startErr(base::Error("invalid argument or environment entry (NUL byte or '=' in a name)"));
  std::string path = program;
  // A program name with a slash is used as a path as it stands; PATH is searched only for bare
  // names.
  if (program.find('/') == std::string::npos) {
    auto found = LookPath(program);
    if (!found) return startErr(found.error());
    path = *found;
  }
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  // argv[0] keeps the name as the caller gave it, while the path found goes to Spawn separately.
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp;
  // A non-empty env is the child's whole environment and is not merged with this process's; an
  // empty one means inherit.
  if (!env.empty()) {
    for (const auto& [k, v] : env) envp.push_back(k + "=" + v);
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) envp.emplace_back(*e);
  }

  auto pty = OpenPty(termSize.Rows, termSize.Cols);
  if (!pty) return startErr(pty.error());
  auto& [master, slave] = *pty;
  // The terminal is the command's controlling terminal and its 0, 1 and 2.
  auto spawned = base::Spawn({.Path = path,
                              .Argv = std::move(argv),
                              .Envp = std::move(envp),
                              .Fds = {slave.get(), slave.get(), slave.get()},
                              .NewSession = true,
                              .ControllingTerminal = slave.get()});
  if (!spawned) return startErr(spawned.error());
  const pid_t pid = *spawned;
  // The parent must drop its copy of the slave: while any descriptor for that side is open, the
  // master does not report the EIO that Pty::Read turns into end of output.
  slave.reset();

  unixutil::SetCloseOnExec(master.get());
  auto cmd = std::make_shared<JobCmd>(JobCmd::Key(), jobId);
  // Only the waiter reaps, and it starts below: until then the pid is ours
  // even when the command has already ended.
  auto startTs = procinfo::GetProcStartTimeMs(pid);
  {
    base::MutexLock lock(cmd->lock_);
    cmd->pid_ = pid;
    // A start time that cannot be read is stored as 0 and does not fail the start.
    cmd->startTs_ = startTs ? *startTs : 0;
    cmd->cmdPty_ = std::make_shared<Pty>(std::move(master));
    cmd->termSize_ = termSize;
  }
  if (watcher) {
    // A pidfd becomes readable when the process ends, so the watcher can wait on it along with
    // other descriptors. If it cannot be opened, the task below waits instead.
    base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (pidfd.valid()) {
      // The callback holds a shared_ptr, so the JobCmd lives until the exit has been handled.
      // onExit is moved only on this returning path and is still intact for the fallback.
      watcher(std::move(pidfd), [cmd, onExit = std::move(onExit)]() mutable { cmd->waitForProcess(std::move(onExit)); });
      return cmd;
    }
  }
  rt::Go("JobCmd:waitForProcess", [cmd, onExit = std::move(onExit)]() mutable { cmd->waitForProcess(std::move(onExit)); });
  return cmd;
}

// Waits for the exit, records it, wakes the waiters, reaps, logs and then starts onExit. It must
// run once per command, since it moves the single record from running to exited and frees the pid.
void JobCmd::waitForProcess(std::function<void()> onExit) {
  pid_t pid;
  {
    base::MutexLock lock(lock_);
    pid = pid_;
  }
  // Observed without reaping: the pid stays ours (a zombie) until the exit
  // is recorded, so a signal sent under the lock before that cannot reach a
  // process that reused it.
  siginfo_t si{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  // errno is saved at once, because the calls made before it is used could change it.
  const int waitErr = rc < 0 ? errno : 0;
  std::string codeText = "nil";
  std::string sigText;
  std::string errText = "<nil>";
  {
    base::MutexLock lock(lock_);
    processExited_ = true;
    exitTs_ = NowMs();
    if (rc < 0) {
      exitErr_ = base::ErrnoError("wait", waitErr);
    } else if (si.si_code == CLD_EXITED) {
      // A plain exit always sets the code, and a non-zero one an error as well: status 2 gives
      // code 2 and "exit status 2".
      exitCode_ = si.si_status;
      if (si.si_status != 0) exitErr_ = base::Errorf("exit status {}", si.si_status);
    } else {
      // A death by signal leaves exitCode_ unset, so the log shows "nil". SIGSEGV with a dump
      // reads "signal: segmentation fault (core dumped)".
      exitSignal_ = unixutil::GetSignalName(si.si_status);
      std::string text = "signal: " + SignalDescription(si.si_status);
      if (si.si_code == CLD_DUMPED) text += " (core dumped)";
      exitErr_ = base::Error(text);
    }
    // Copied while the lock is held, so the log line below can be written without it.
    if (exitCode_) codeText = std::to_string(*exitCode_);
    sigText = exitSignal_;
    if (exitErr_) errText = exitErr_->message();
  }
  exitCond_.NotifyAll();
  if (rc == 0) {
    // The pid is given up here, after processExited_ was set under the lock; HandleInput tests
    // that flag before it signals.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  base::Logf("process exited: exitcode={}, signal={}, err={}", codeText, sigText, errText);
  // The exit is recorded before this task starts, so GetExitInfo called from onExit returns data.
  if (onExit) rt::Go("JobCmd:sendJobExited", std::move(onExit));
}

// The caller shares ownership of the terminal, so the master stays open for as long as the
// returned pointer is held.
JobCmd::CmdInfo JobCmd::GetCmd() {
  base::MutexLock lock(lock_);
  return CmdInfo{pid_, cmdPty_, startTs_};
}

std::optional<kuvrpc::CommandJobCmdExitedData> JobCmd::GetExitInfo() {
  base::MutexLock lock(lock_);
  if (!processExited_) return std::nullopt;
  kuvrpc::CommandJobCmdExitedData d;
  d.JobId = jobId_;
  d.ExitCode = exitCode_;
  d.ExitSignal = exitSignal_;
  d.ExitTs = exitTs_;
  // ExitErr stays unset after exit status 0.
  if (exitErr_) d.ExitErr = exitErr_->message();
  return d;
}

bool JobCmd::WaitForExit(rt::Duration timeout) {
  base::MutexLock lock(lock_);
  // The condition is the recorded flag, so an exit that came before this call counts too and a
  // stray wakeup does not.
  return exitCond_.WaitFor(lock_, timeout, [&]() REQUIRES(lock_) { return processExited_; });
}

base::Result<> JobCmd::setTermSize_withLock(int64_t rows, int64_t cols) {
  if (!cmdPty_) return base::Error("no active pty");
  if (termSize_.Rows == rows && termSize_.Cols == cols) return base::Ok();
  if (auto r = cmdPty_->SetSize(rows, cols); !r) return base::Wrap(r.error(), "error setting terminal size");
  // Recorded only after the kernel took the size: after a failure the old value stays, and the
  // same request is tried again rather than skipped as unchanged.
  termSize_ = {rows, cols};
  return base::Ok();
}

base::Result<> JobCmd::SetTermSize(int64_t rows, int64_t cols) {
  base::MutexLock lock(lock_);
  return setTermSize_withLock(rows, cols);
}

vornobj::TermSize JobCmd::GetTermSize() {
  base::MutexLock lock(lock_);
  return termSize_;
}

base::Result<> JobCmd::HandleInput(const kuvrpc::CommandJobInputData& input) {
  // Held for the whole call, so the bytes of two inputs cannot mix on the terminal and each
  // input's data, signal and size are handled in that order.
  base::MutexLock inputLock(inputLock_);
  std::shared_ptr<Pty> pty;
  {
    base::MutexLock lock(lock_);
    if (pid_ <= 0 || !cmdPty_) return base::Error("no active process");
    // The shared copy lets the write run without lock_. WriteAll may wait without limit for room,
    // and meanwhile the exit must still be recorded and other callers served.
    pty = cmdPty_;
  }
  if (!input.InputData64.empty()) {
    auto data = base::Base64Decode(input.InputData64);
    if (!data) return base::Wrap(data.error(), "error decoding input data");
    if (auto r = pty->WriteAll(*data); !r) return base::Wrap(r.error(), "error writing to pty");
  }
  if (!input.SigName.empty()) {
    // A name that ParseSignal does not know is passed over without an error, and the terminal size
    // below is still applied.
    if (std::optional<int> sig = unixutil::ParseSignal(input.SigName)) {
      base::MutexLock lock(lock_);
      // The test and the kill share one hold of lock_, so the exit cannot be recorded and the pid
      // reaped between them.
      if (processExited_) return base::Wrap(unixutil::ErrProcessDone(), "error sending signal");
      if (::kill(pid_, *sig) != 0) {
        const int err = errno;
        if (err == ESRCH) return base::Wrap(unixutil::ErrProcessDone(), "error sending signal");
        return base::Wrap(base::Error(base::ErrnoText(err)), "error sending signal");
      }
    }
  }
  // Reached only when the data and the signal, if given, raised no error; a failure above leaves
  // the size alone.
  if (input.TermSize) return SetTermSize(input.TermSize->Rows, input.TermSize->Cols);
  return base::Ok();
}

bool JobCmd::SignalGroup(int sig) {
  base::MutexLock lock(lock_);
  // The pid_ test matters because kill with 0 would signal this process's own group.
  if (groupGone_ || pid_ <= 0) return false;
  // The negative pid addresses the whole group. The command starts in a new session, so its pid is
  // also its group's number, and the group can outlive it while children remain.
  if (::kill(-pid_, sig) == 0) return true;
  // Once the group is gone its number can be used again, so the flag is never cleared and no later
  // call signals it. Other errors, such as EPERM, return false without setting it.
  if (errno == ESRCH) groupGone_ = true;
  return false;
}

bool JobCmd::GroupGone() {
  base::MutexLock lock(lock_);
  // Signal 0 delivers nothing and only tests whether the group exists. An ESRCH found here also
  // stops later SignalGroup calls.
  if (!groupGone_ && pid_ > 0 && ::kill(-pid_, 0) != 0 && errno == ESRCH) groupGone_ = true;
  return groupGone_ || pid_ <= 0;
}

}  // namespace jobmanager
