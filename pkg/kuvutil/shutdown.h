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
// standard streams and exits at once, without running static destructors
// (other tasks may still be using process-wide state). A call made while the
// first is still running waits for it, so the process always ends with the
// first call's code. Never returns.
[[noreturn]] void DoShutdown(std::string_view reason, int exitCode, bool quiet);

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
