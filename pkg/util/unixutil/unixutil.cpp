#include "pkg/util/unixutil/unixutil.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <climits>
#include <limits>

#include "pkg/base/io.h"
#include "pkg/base/quote.h"
#include "pkg/base/strings.h"

namespace unixutil {
namespace {

struct SignalName {
  int num;
  std::string_view name;
};

// Linux's table, one name per number. The numbers come from the platform's
// headers because several (SIGBUS, SIGUSR1, SIGCHLD, ...) differ between
// architectures.
constexpr SignalName kSignals[] = {
    {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},       {SIGQUIT, "SIGQUIT"},   {SIGILL, "SIGILL"},
    {SIGTRAP, "SIGTRAP"},     {SIGABRT, "SIGABRT"},     {SIGBUS, "SIGBUS"},     {SIGFPE, "SIGFPE"},
    {SIGKILL, "SIGKILL"},     {SIGUSR1, "SIGUSR1"},     {SIGSEGV, "SIGSEGV"},   {SIGUSR2, "SIGUSR2"},
    {SIGPIPE, "SIGPIPE"},     {SIGALRM, "SIGALRM"},     {SIGTERM, "SIGTERM"},
#ifdef SIGSTKFLT
    {SIGSTKFLT, "SIGSTKFLT"},
#endif
    {SIGCHLD, "SIGCHLD"},     {SIGCONT, "SIGCONT"},     {SIGSTOP, "SIGSTOP"},   {SIGTSTP, "SIGTSTP"},
    {SIGTTIN, "SIGTTIN"},     {SIGTTOU, "SIGTTOU"},     {SIGURG, "SIGURG"},     {SIGXCPU, "SIGXCPU"},
    {SIGXFSZ, "SIGXFSZ"},     {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},   {SIGWINCH, "SIGWINCH"},
    {SIGIO, "SIGIO"},
#ifdef SIGPWR
    {SIGPWR, "SIGPWR"},
#endif
    {SIGSYS, "SIGSYS"},
};

bool InPidRange(int64_t pid) { return pid >= 1 && pid <= std::numeric_limits<pid_t>::max(); }

}  // namespace

const base::Error& ErrProcessDone() {
  static const base::Error err("process already finished");
  return err;
}

std::optional<int> ParseSignal(std::string_view text) {
  std::string s(base::TrimSpace(text));
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // A number outside the int range is no signal name either, so it fails
  // in the lookup below.
  if (std::optional<int32_t> num = base::ParseInt32(s)) {
    if (*num <= 0) return std::nullopt;
    return *num;
  }
  if (!s.starts_with("SIG")) s.insert(0, "SIG");
  for (const SignalName& entry : kSignals) {
    if (entry.name == s) return entry.num;
  }
  return std::nullopt;
}

std::string GetSignalName(std::optional<int> sig) {
  if (!sig) return "";
  for (const SignalName& entry : kSignals) {
    if (entry.num == *sig) return std::string(entry.name);
  }
  return std::to_string(*sig);
}

bool IsPidRunning(int64_t pid) {
  if (!InPidRange(pid)) return false;
  if (kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

base::Result<> SendSignalByName(int64_t pid, std::string_view sigName) {
  std::optional<int> sig = ParseSignal(sigName);
  if (!sig) return base::Errorf("unsupported or invalid signal {}", base::Quote(sigName));
  // kill() reads 0 and negative pids as process groups, and a wider integer
  // would be truncated to some other pid: neither may reach it.
  if (!InPidRange(pid)) return base::Wrapf(base::Error("invalid pid"), "process {} not found", pid);
  if (kill(static_cast<pid_t>(pid), *sig) == 0) return base::Ok();
  int err = errno;
  if (err == ESRCH) return ErrProcessDone();
  return base::Error(base::ErrnoText(err));
}

void SetCloseOnExec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0) return;
  if ((flags & FD_CLOEXEC) == 0) (void)fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace unixutil
