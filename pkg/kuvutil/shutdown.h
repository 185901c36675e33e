// Process-level services the roles share: the single way out of the process,
// the description of this machine for the host, and the shell start-up files.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/result.h"
#include "pkg/kuvrpc/kuvrpctypes_conn.h"

namespace kuvutil {

// Ends the process with exitCode. Only the first call counts: it logs
// "shutting down: <reason>" unless quiet or the reason is empty, flushes the
// standard streams, removes the registered temporary files (below) and exits
// at once, without running static destructors (other tasks may still be
// using process-wide state). A call made while the first is still running
// waits for it, so the process always ends with the first call's code.
// Never returns.
[[noreturn]] void DoShutdown(std::string_view reason, int exitCode, bool quiet);

// A named temporary file that must not outlive the process's orderly ends
// (DoShutdown, and SIGTERM, SIGHUP, SIGINT and SIGQUIT once
// InstallTerminationCleanup has run): while the registration lives, those
// ends unlink the path. Its owner
// removes or renames the file itself on every other way, and then lets the
// registration go (Release, or its destruction). Registering never fails
// and holds no lock a signal handler could need.
class TempFileRegistration {
 public:
  TempFileRegistration() = default;
  explicit TempFileRegistration(std::string_view path);
  ~TempFileRegistration() { Release(); }
  TempFileRegistration(TempFileRegistration&& other) noexcept : slot_(other.slot_) { other.slot_ = nullptr; }
  TempFileRegistration& operator=(TempFileRegistration&& other) noexcept;
  TempFileRegistration(const TempFileRegistration&) = delete;
  TempFileRegistration& operator=(const TempFileRegistration&) = delete;
  void Release();

  struct Slot;

 private:
  Slot* slot_ = nullptr;
};

// Unlinks every registered file. Async-signal-safe.
void RemoveRegisteredTempFiles();

// From now on SIGTERM, SIGHUP, SIGINT and SIGQUIT, where they have the
// default action (not ignored, as nohup leaves SIGHUP and a shell SIGINT and
// SIGQUIT for a background job), unlink the registered files first, then
// end the process by the same signal, so whoever waits for it sees the same
// status as without. Idempotent.
void InstallTerminationCleanup();

// The processor architecture of this build, in the names a host picks its
// binaries by: "amd64" on x86-64, "arm64" on AArch64.
std::string_view ClientArch();

// $SHELL with surrounding white space removed when it is set and not empty,
// else "/bin/bash".
std::string getShell();

// This machine as the host sees it ("remotegetinfo"): ClientArch(), "linux",
// the program version (vornbase::VornVersion), getShell() and the home
// directory (vornbase::GetHomeDir).
kuvrpc::RemoteInfo GetInfo();

// Writes the shell start-up files (shellutil::InitRcFiles) under
// <home>/.vornterm with the executable directory <home>/.vornterm/bin ("/" as
// home when it cannot be determined); returns the first write error
// unchanged. Creates no directory itself.
base::Result<> InstallRcFiles();

}  // namespace kuvutil
