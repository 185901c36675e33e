// Starting, signalling and reaping the job manager processes of the job
// commands (remotejob.h).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <map>

#include "pkg/base/spawn.h"
#include "pkg/kuvrpc/kuvremote/remotejob.h"
#include "pkg/rt/task.h"
#include "pkg/util/procinfo/procinfo.h"

namespace kuvremote {

// Lets the wait task, a free function, set the process's exit state under the process's own lock.
// MarkExited comes first, while the pid is still held; MarkReaped comes last.
struct JobManagerProcessAccess {
  static void MarkExited(JobManagerProcess& p) {
    base::MutexLock g(p.mu_);
    p.exited_ = true;
  }
  static void MarkReaped(JobManagerProcess& p) {
    {
      base::MutexLock g(p.mu_);
      p.reaped_ = true;
    }
    // Notified after the unlock, so a woken waiter does not block on mu_ at once. The caller's
    // shared pointer keeps cv_ alive even if the waiter drops its own.
    p.cv_.NotifyAll();
  }
};

namespace {

// Started job managers not yet reaped, by pid; a leaf lock.
base::Mutex gStartedMu;
// Weak, so the map keeps no process object alive; the wait task's shared pointer does that until
// the reaping is done.
std::map<pid_t, std::weak_ptr<JobManagerProcess>> gStarted GUARDED_BY(gStartedMu);

base::Result<std::pair<base::UniqueFd, base::UniqueFd>> Pipe(std::string_view what) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Wrap(base::ErrnoError("pipe", errno), "cannot create " + std::string(what));
  return std::make_pair(base::UniqueFd(fds[0]), base::UniqueFd(fds[1]));
}

// Puts a wait status into words: an exit with code 1 gives "exit status 1", a death by SIGKILL
// "signal 9".
std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// The wait task: observes the exit without reaping, so that Signal, which
// looks at the exit under the process's lock, never reaches a pid the
// process has freed; then reaps.
void WaitForJobManager(std::shared_ptr<JobManagerProcess> proc, std::function<void(const std::string&)> onReaped) {
  const pid_t pid = proc->Pid();
  siginfo_t si{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  JobManagerProcessAccess::MarkExited(*proc);
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  {
    base::MutexLock g(gStartedMu);
    gStarted.erase(pid);
  }
  // Runs with no lock held, so the callback may signal or look up processes, and before
  // MarkReaped, so whoever sees WaitReaped return true knows the callback has finished.
  if (onReaped) onReaped(r == pid ? ExitText(status) : base::ErrnoError("wait", errno).message());
  JobManagerProcessAccess::MarkReaped(*proc);
}

}  // namespace

// Holds mu_ across both the check and the kill: MarkExited needs the same lock, so the wait task
// cannot go on to free the pid in between. After the exit it fails with ESRCH, as kill does for a
// missing process.
bool JobManagerProcess::Signal(int sig) {
  base::MutexLock g(mu_);
  if (exited_) {
    errno = ESRCH;
    return false;
  }
  return ::kill(pid_, sig) == 0;
}

// True from the moment the exit is observed, which can be shortly before the process is reaped.
bool JobManagerProcess::Exited() {
  base::MutexLock g(mu_);
  return exited_;
}

// Returns at once when the process is already reaped, and false when the timeout passes first.
bool JobManagerProcess::WaitReaped(std::chrono::milliseconds timeout) {
  base::MutexLock g(mu_);
  return cv_.WaitFor(mu_, timeout, [&]() REQUIRES(mu_) { return reaped_; });
}

// Null for a pid this server did not start or has already reaped. A process that has exited but is
// not yet reaped can still be returned.
std::shared_ptr<JobManagerProcess> FindStartedJobManager(pid_t pid) {
  base::MutexLock g(gStartedMu);
  auto it = gStarted.find(pid);
  return it == gStarted.end() ? nullptr : it->second.lock();
}

// Makes four close-on-exec pipes, hands the child one end of each as descriptors 0 to 3 and
// returns the other ends to the caller. On an early return the UniqueFds close whatever was
// opened.
base::Result<StartedJobManager> StartJobManagerProcess(const std::string& path, const std::vector<std::string>& argv,
                                                       const std::vector<std::string>& envp,
                                                       std::function<void(const std::string&)> onReaped) {
  auto ready = Pipe("ready pipe");
  if (!ready) return ready.error();
  auto in = Pipe("stdin pipe");
  if (!in) return in.error();
  auto out = Pipe("stdout pipe");
  if (!out) return out.error();
  auto err = Pipe("stderr pipe");
  if (!err) return err.error();
  // The job manager's 0 to 3: its input, output, error output and ready pipe.
  auto spawned = base::Spawn({.Path = path,
                              .Argv = argv,
                              .Envp = envp,
                              .Fds = {in->first.get(), out->second.get(), err->second.get(), ready->second.get()}});
  if (!spawned) return base::Wrap(spawned.error(), "cannot start job manager");
  const pid_t pid = *spawned;
  // From here only the child holds its ends, the ready pipe's write end too.
  in->first.reset();
  // Were these write ends kept open here, readers of the other ends would never see end of file
  // after the job manager exits.
  out->second.reset();
  err->second.reset();
  ready->second.reset();

  auto proc = std::make_shared<JobManagerProcess>(JobManagerProcess::Key(), pid);
  {
    base::MutexLock g(gStartedMu);
    // Entered before the wait task starts; otherwise a job manager that exits at once could be
    // erased first and then leave a stale entry.
    gStarted[pid] = proc;
  }
  rt::Go("WaitForJobManager", [proc, onReaped = std::move(onReaped)] { WaitForJobManager(proc, onReaped); });
  StartedJobManager started;
  started.Proc = std::move(proc);
  started.Stdin = std::move(in->second);
  started.Stdout = std::move(out->first);
  started.Stderr = std::move(err->first);
  started.Ready = std::move(ready->first);
  return started;
}

// Copies env without its VORNTERM_JWT entries, so the job manager does not inherit that token, and
// appends the public key unless it is empty.
std::vector<std::string> JobManagerEnv(const std::vector<std::string>& env, const std::string& publicKeyBase64) {
  std::vector<std::string> out;
  out.reserve(env.size() + 1);
  for (const std::string& e : env) {
    if (e.starts_with("VORNTERM_JWT=")) continue;
    out.push_back(e);
  }
  if (!publicKeyBase64.empty()) out.push_back("VORNTERM_PUBLICKEY=" + publicKeyBase64);
  return out;
}

// Passes each line to lineFn without its newline. Ends with Ok when lineFn returns false, dropping
// what was read after that line, and with ErrEOF at the end of input. Reads of "ab", "c\nd" and
// then end of file deliver "abc" and "d".
base::Result<> ReadPipeLines(int fd, const std::function<bool(std::string line)>& lineFn) {
  std::string pending;
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::ErrnoError("read", errno);
    if (n == 0) {
      if (!pending.empty() && !lineFn(std::move(pending))) return base::Ok();
      return base::ErrEOF();
    }
    size_t start = 0;
    std::string_view chunk(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = chunk.find('\n', start)) != std::string_view::npos; start = nl + 1) {
      pending.append(chunk.substr(start, nl - start));
      if (pending.size() > kJobPipeMaxLine) return base::Error("token too long");
      if (!lineFn(std::move(pending))) return base::Ok();
      // The move left pending in an unspecified state; clearing it makes it empty for the next
      // line.
      pending.clear();
    }
    pending.append(chunk.substr(start));
    // Also bounds a line whose newline has not come yet: pending exceeds the limit by at most one
    // 16 KiB read before this stops it.
    if (pending.size() > kJobPipeMaxLine) return base::Error("token too long");
  }
}

// A pid alone can be reused, so the start time must match to the millisecond too. The range check
// makes the cast to int32_t lossless; a missing process is false, while other lookup failures are
// returned as errors.
base::Result<bool> isProcessRunning(int64_t pid, int64_t startTs) {
  if (pid <= 0 || pid > INT32_MAX) return false;
  auto start = procinfo::GetProcStartTimeMs(static_cast<int32_t>(pid));
  if (!start) {
    if (start.error().Is(procinfo::ErrNotFound())) return false;
    return start.error();
  }
  return *start == startTs;
}

}  // namespace kuvremote
