#include "pkg/base/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/base/io.h"

// Older kernel headers lack them; the kernel answers ENOSYS or EINVAL when it
// lacks the call, and the child falls back to marking descriptors one by one.
#ifndef __NR_close_range
#define __NR_close_range 436
#endif
#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace base {
namespace {

// What a child that cannot exec writes to the error pipe.
struct ChildFailure {
  int stage;  // index into kStages
  int err;
};
constexpr const char* kStages[] = {"dup2", "setsid", "set controlling terminal", "chdir", "fork/exec"};
constexpr int kStageDup = 0, kStageSetsid = 1, kStageCtty = 2, kStageChdir = 3, kStageExec = 4;

// Where the child parks its descriptors before moving them into place, so
// that no source is overwritten by another's target.
constexpr int kParkFd = static_cast<int>(kMaxSpawnFds) + 2;

struct ChildPlan {
  const char* path;
  const char* dir;  // nullptr: stay
  char* const* argv;
  char* const* envp;
  const int* fds;
  int nfds;
  bool newSession;
  int ctty;
  int errFd;
  int maxFd;
};

// Runs in the forked child: only async-signal-safe calls, nothing allocated.
[[noreturn]] void RunChild(const ChildPlan& p) {
  ResetSignalsForChild();
  // The pipe moves out of the way of the targets; should that fail, the
  // report still goes out on the descriptor it has, before anything moves.
  const int parkedErr = ::fcntl(p.errFd, F_DUPFD_CLOEXEC, kParkFd);
  const int errFd = parkedErr >= 0 ? parkedErr : p.errFd;
  auto fail = [errFd](int stage) {
    ChildFailure f{stage, errno};
    ssize_t ignored = ::write(errFd, &f, sizeof f);
    (void)ignored;
    ::_exit(127);
  };
  if (parkedErr < 0) fail(kStageDup);
  if (p.newSession && ::setsid() < 0) fail(kStageSetsid);
  if (p.ctty >= 0 && ::ioctl(p.ctty, TIOCSCTTY, 0) < 0) fail(kStageCtty);
  int parked[kMaxSpawnFds];
  for (int i = 0; i < p.nfds; ++i) {
    parked[i] = ::fcntl(p.fds[i], F_DUPFD_CLOEXEC, kParkFd);
    if (parked[i] < 0) fail(kStageDup);
  }
  // dup2 clears close-on-exec on its target: these survive the exec.
  for (int i = 0; i < p.nfds; ++i) {
    if (::dup2(parked[i], i) < 0) fail(kStageDup);
  }
  // Everything above them goes at the exec, whatever another thread opened
  // without the flag; the error pipe stays open until then.
  if (::syscall(__NR_close_range, static_cast<unsigned>(p.nfds), ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = p.nfds; fd < p.maxFd; ++fd) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (p.dir != nullptr && ::chdir(p.dir) != 0) fail(kStageChdir);
  ::execve(p.path, p.argv, p.envp);
  fail(kStageExec);
  ::_exit(127);
}

std::vector<char*> CStrings(std::vector<std::string>& store) {
  std::vector<char*> out;
  out.reserve(store.size() + 1);
  for (std::string& s : store) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

void ResetSignalsForChild() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    // The C library refuses the signals it reserves for itself; nothing to undo there.
    ::sigaction(sig, &sa, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

Result<pid_t> Spawn(const SpawnOptions& opts) {
  if (opts.Fds.size() > kMaxSpawnFds) return Errorf("too many descriptors for a child: {}", opts.Fds.size());
  // Everything the child needs is built here: between fork and exec it may
  // not allocate.
  std::vector<std::string> argStore = opts.Argv, envStore = opts.Envp;
  std::vector<char*> argv = CStrings(argStore), envp = CStrings(envStore);
  const long openMax = ::sysconf(_SC_OPEN_MAX);
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
  UniqueFd errRead(errPipe[0]);
  UniqueFd errWrite(errPipe[1]);
  const ChildPlan plan{
      .path = opts.Path.c_str(),
      .dir = opts.Dir.empty() ? nullptr : opts.Dir.c_str(),
      .argv = argv.data(),
      .envp = envp.data(),
      .fds = opts.Fds.data(),
      .nfds = static_cast<int>(opts.Fds.size()),
      .newSession = opts.NewSession,
      .ctty = opts.ControllingTerminal,
      .errFd = errWrite.get(),
      .maxFd = static_cast<int>(openMax > 0 && openMax < (1 << 20) ? openMax : (1 << 20)),
  };

  const pid_t pid = ::fork();
  if (pid < 0) return ErrnoError("fork", errno);
  if (pid == 0) RunChild(plan);
  errWrite.reset();
  ChildFailure failure{};
  size_t got = 0;
  while (got < sizeof failure) {
    const ssize_t n = ::read(errRead.get(), reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0) return pid;  // the exec closed the pipe
  // The child never exec'd: reap it here, nobody else will.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (got < sizeof failure) return Error("child failed before exec");
  const int stage = failure.stage >= 0 && failure.stage <= kStageExec ? failure.stage : kStageExec;
  std::string op = kStages[stage];
  if (stage == kStageExec) op += " " + opts.Path;
  if (stage == kStageChdir) op += " " + opts.Dir;
  return ErrnoError(op, failure.err);
}

}  // namespace base
