// Starting a program in a child process: fork, then exec, with a close-on-exec
// pipe through which the child reports the step that failed before its exec.
//
//   base::SpawnOptions opts{.Path = "/bin/sh", .Argv = {"sh", "-c", "true"}, .Envp = env,
//                           .Fds = {in.get(), out.get(), err.get()}};
//   auto pid = base::Spawn(opts);   // the caller reaps *pid
//
// The child starts with every catchable signal at its default disposition and
// no signal blocked, and with no descriptor open but Fds, as its 0, 1, 2 ...:
// whatever another thread opened without close-on-exec meanwhile stays out.
//
// Thread safety: Spawn may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "pkg/base/result.h"

namespace base {

// The descriptors a child can be given.
inline constexpr size_t kMaxSpawnFds = 8;

struct SpawnOptions {
  std::string Path;               // the program file; no PATH search
  std::vector<std::string> Argv;  // argv[0] included
  std::vector<std::string> Envp;  // "NAME=value": the child's whole environment
  // Descriptors of the caller that become the child's 0, 1, 2 ... in this
  // order (one may be given twice); the caller keeps its own. At most
  // kMaxSpawnFds.
  std::vector<int> Fds;
  // The child starts a new session (setsid) and, when ControllingTerminal is
  // a descriptor of the caller's, takes its terminal as its controlling
  // terminal.
  bool NewSession = false;
  int ControllingTerminal = -1;
  // The child's working directory; "" keeps the caller's.
  std::string Dir;
};

// Forks and execs. Returns the child's pid, which the caller must reap. A
// child that fails before its exec has been reaped when Spawn returns, and
// the error names the failed step with its errno text:
//   "setsid: <e>", "set controlling terminal: <e>", "dup2: <e>" (placing a
//   descriptor), "chdir <dir>: <e>", "fork/exec <path>: <e>" (the exec),
//   "child failed before exec"
//   (a report cut short); in the caller: "pipe: <e>", "fork: <e>",
//   "too many descriptors for a child: <n>".
Result<pid_t> Spawn(const SpawnOptions& opts);

// For a freshly forked child, between fork and exec: puts every catchable
// signal back to its default disposition and unblocks all signals, so the new
// program does not inherit SIGPIPE ignored or signals the parent's threads
// kept blocked (SIGUSR1 for the dump thread). Async-signal-safe: calls only
// sigaction and sigprocmask, allocates nothing, takes no lock. Spawn calls it.
void ResetSignalsForChild();

}  // namespace base
