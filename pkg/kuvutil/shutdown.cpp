#include "pkg/kuvutil/shutdown.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/util/shellutil/shellutil.h"
#include "pkg/vornbase/filepath.h"
#include "pkg/vornbase/vornbase.h"

namespace kuvutil {

void DoShutdown(std::string_view reason, int exitCode, bool quiet) {
  static std::once_flag shutdownOnce;
  std::call_once(shutdownOnce, [&] {
    if (!quiet && !reason.empty()) base::Logf("shutting down: {}\n", reason);
    // Output written through the C streams would otherwise be lost; the C++
    // standard streams write through them (they stay synchronised with
    // stdio). They are not named here: naming them would construct them, and
    // the locale behind them, at the start of every run.
    std::fflush(nullptr);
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
