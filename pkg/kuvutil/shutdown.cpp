#include "pkg/kuvutil/shutdown.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/util/shellutil/shellutil.h"
#include "pkg/vornbase/filepath.h"
#include "pkg/vornbase/vornbase.h"

namespace kuvutil {

// The registered files: a list of slots that only grows (as many as were
// ever registered at once), each free, being written or holding a path.
// Slots are never freed, so a signal handler may walk the list at any time.
struct TempFileRegistration::Slot {
  enum : int { kFree = 0, kBusy = 1, kLive = 2 };
  std::atomic<int> state{kBusy};
  char path[PATH_MAX] = {};
  Slot* next = nullptr;
};

namespace {

std::atomic<TempFileRegistration::Slot*> tempFiles{nullptr};

}  // namespace

TempFileRegistration::TempFileRegistration(std::string_view path) {
  using S = TempFileRegistration::Slot;
  for (S* s = tempFiles.load(); s != nullptr && slot_ == nullptr; s = s->next) {
    int free = S::kFree;
    if (s->state.compare_exchange_strong(free, S::kBusy)) slot_ = s;
  }
  if (slot_ == nullptr) {
    slot_ = new S();  // kept for the life of the process
    S* head = tempFiles.load();
    do {
      slot_->next = head;
    } while (!tempFiles.compare_exchange_weak(head, slot_));
  }
  // A path the kernel would refuse names nothing to remove; cut short it
  // could name another file, so it is kept empty (unlink("") removes nothing).
  const size_t n = path.size() < sizeof(slot_->path) ? path.size() : 0;
  std::memcpy(slot_->path, path.data(), n);
  slot_->path[n] = '\0';
  slot_->state.store(S::kLive);
}

TempFileRegistration& TempFileRegistration::operator=(TempFileRegistration&& other) noexcept {
  if (this != &other) {
    Release();
    slot_ = other.slot_;
    other.slot_ = nullptr;
  }
  return *this;
}

void TempFileRegistration::Release() {
  if (slot_ == nullptr) return;
  slot_->state.store(Slot::kFree);
  slot_ = nullptr;
}

void RemoveRegisteredTempFiles() {
  for (TempFileRegistration::Slot* s = tempFiles.load(); s != nullptr; s = s->next) {
    if (s->state.load() == TempFileRegistration::Slot::kLive) (void)::unlink(s->path);
  }
}

namespace {

void OnTerminationSignal(int sig) {
  const int savedErrno = errno;
  RemoveRegisteredTempFiles();
  // The signal is blocked while its handler runs: it ends the process, by
  // its default action, once the handler returns.
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  ::sigemptyset(&sa.sa_mask);
  (void)::sigaction(sig, &sa, nullptr);
  (void)::raise(sig);
  errno = savedErrno;
}

}  // namespace

void InstallTerminationCleanup() {
  // An interrupt or quit from the terminal ends a copy as a terminate does.
  for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
    struct sigaction sa {};
    sa.sa_handler = OnTerminationSignal;
    ::sigemptyset(&sa.sa_mask);
    (void)::sigaction(sig, &sa, nullptr);
  }
}

void DoShutdown(std::string_view reason, int exitCode, bool quiet) {
  static std::once_flag shutdownOnce;
  std::call_once(shutdownOnce, [&] {
    if (!quiet && !reason.empty()) base::Logf("shutting down: {}\n", reason);
    // Output written through the C streams would otherwise be lost; the C++
    // standard streams write through them (they stay synchronised with
    // stdio). They are not named here: naming them would construct them, and
    // the locale behind them, at the start of every run.
    std::fflush(nullptr);
    RemoveRegisteredTempFiles();
    ::_exit(exitCode);
  });
  // Not reached: the first call exits inside call_once, and every other caller
  // waits there until the process is gone.
  std::abort();
}

std::string_view ClientArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
#error "unknown processor architecture: add its name to ClientArch"
#endif
}

std::string getShell() {
  const char* shell = std::getenv("SHELL");
  if (shell == nullptr || *shell == '\0') return "/bin/bash";
  return std::string(base::TrimSpace(shell));
}

kuvrpc::RemoteInfo GetInfo() {
  kuvrpc::RemoteInfo info;
  info.ClientArch = std::string(ClientArch());
  info.ClientOs = "linux";
  info.ClientVersion = vornbase::VornVersion;
  info.Shell = getShell();
  info.HomeDir = vornbase::GetHomeDir();
  return info;
}

base::Result<> InstallRcFiles() {
  const std::string base = vornbase::JoinPath(vornbase::GetHomeDir(), vornbase::kVornHomeDirName);
  const std::string binDir = vornbase::JoinPath(base, "bin");
  return shellutil::InitRcFiles(base, binDir);
}

}  // namespace kuvutil
