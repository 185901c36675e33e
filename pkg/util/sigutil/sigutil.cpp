#include "pkg/util/sigutil/sigutil.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>

#include "pkg/base/io.h"
#include "pkg/base/log.h"
#include "pkg/base/quote.h"
#include "pkg/rt/task.h"
#include "pkg/util/utilfn/utilfn.h"

namespace sigutil {
namespace {

// The eventfd the handler writes to. Its counter is the "one pending signal":
// reading it takes every signal that arrived since the last read.
std::atomic<int> gWakeFd{-1};

class ProgramDumpEnv final : public DumpEnv {
 public:
  std::string DumpPath() const override { return std::string(kDumpFilePath); }
};

extern "C" void OnSIGUSR1(int) {
  int savedErrno = errno;
  int fd = gWakeFd.load(std::memory_order_acquire);
  if (fd >= 0) {
    uint64_t one = 1;
    // Non-blocking: the counter cannot realistically overflow, and if it ever
    // did the wake-up is already pending.
    ssize_t n = write(fd, &one, sizeof one);
    (void)n;
  }
  errno = savedErrno;
}

// Opens the dump file for writing, or gives the reason it cannot be.
base::Result<base::UniqueFd> CreateDumpFile(const std::string& path) {
  // O_NOFOLLOW: a symbolic link planted in /tmp must not redirect the write.
  // O_NONBLOCK: a planted FIFO must not stall the task in open().
  // No O_TRUNC: a file another user made under this name (every user shares
  // it) is left as it is; ours is truncated once it is known to be ours.
  int fd = -1;
  do {
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int err = errno;
    return base::ErrnoError("open " + path, err);
  }
  base::UniqueFd file(fd);
  if (auto r = base::CheckOwnSharedFile(file.get(), path); !r) return r.error();
  if (ftruncate(file.get(), 0) != 0) {
    int err = errno;
    return base::ErrnoError("truncate " + path, err);
  }
  return file;
}

void WriteDump(const DumpEnv& env) {
  std::string path = env.DumpPath();
  base::Result<base::UniqueFd> file = CreateDumpFile(path);
  if (!file) {
    base::Logf("error creating dump file {}: {}", base::Q(path), file.error());
    return;
  }
  base::FdWriter w(file->get());
  utilfn::DumpTaskStacks(w);
}

void WaitForSignals(int wakeFd, const DumpEnv& env) {
  for (;;) {
    pollfd p{wakeFd, POLLIN, 0};
    int n = poll(&p, 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      base::Logf("SIGUSR1 handler: waiting for signals: {}", base::ErrnoText(errno));
      return;
    }
    uint64_t count = 0;
    if (read(wakeFd, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) continue;
    WriteDump(env);
  }
}

}  // namespace

const DumpEnv& DefaultDumpEnv() {
  static const ProgramDumpEnv* env = new ProgramDumpEnv();  // never destroyed: the task outlives exit's destructors
  return *env;
}

void InstallSIGUSR1Handler(const DumpEnv& env) {
  static std::once_flag once;
  std::call_once(once, [&env] {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
      base::Logf("error installing SIGUSR1 handler: {}", base::ErrnoText(errno));
      return;
    }
    gWakeFd.store(fd, std::memory_order_release);
    struct sigaction sa {};
    sa.sa_handler = OnSIGUSR1;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(SIGUSR1, &sa, nullptr) != 0) {
      int err = errno;
      gWakeFd.store(-1, std::memory_order_release);
      close(fd);
      base::Logf("error installing SIGUSR1 handler: {}", base::ErrnoText(err));
      return;
    }
    rt::Go("InstallSIGUSR1Handler", [fd, &env] { WaitForSignals(fd, env); });
  });
}

}  // namespace sigutil
