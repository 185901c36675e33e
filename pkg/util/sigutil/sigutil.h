// The SIGUSR1 stack dump: `kill -USR1 <pid>` writes the stacks of all tasks to
// kDumpFilePath (the path its DumpEnv names), for diagnosing a hung process.
//
// Contract:
// - InstallSIGUSR1Handler installs a process-wide handler for SIGUSR1 and
//   starts one task ("InstallSIGUSR1Handler") that lives until the process
//   ends. It returns at once. Only the first call in a process does anything;
//   the environment of a later call is not used either.
// - The signal mask is not touched: a SIGUSR1 may arrive at any thread, those
//   started before the call as well as after, and is handled the same way.
//   The handler itself only wakes the task; signals that arrive while a dump
//   is pending merge into it.
// - Because SIGUSR1 is caught rather than blocked, it can interrupt a blocking
//   call in any thread (EINTR from calls the kernel never restarts, such as
//   poll); code in this system retries on EINTR.
// - A program started by exec gets the default disposition back (the kernel
//   resets caught signals), so children are not affected.
// - The dump is utilfn::DumpTaskStacks: the live tasks, then the stack of
//   every thread of the process, each thread asked with the real-time signal
//   SIGRTMIN+2 and waited for up to a second (one that does not answer is
//   listed as "(no answer)").
// - On every signal the dump file is created with mode 0600 (less the umask),
//   or truncated, and receives one write of the dump. The file is opened
//   without following a symbolic link and must be a regular file owned by the
//   process's user with one link (base::CheckOwnSharedFile), so nothing
//   planted at that path in /tmp (one name for every user) can redirect,
//   stall or read the write; a file of another user, or a hard link another
//   user made there to a file of ours, is not truncated. A failure to open it
//   is logged ("error creating dump file %q: %v") and the task waits for the
//   next signal; a failed write is ignored.
#pragma once

#include <string>
#include <string_view>

namespace sigutil {

inline constexpr std::string_view kDumpFilePath = "/tmp/vornterm-usr1-dump.log";

// What the dump takes from its surroundings. The program's names
// kDumpFilePath; a test gives one of its own. The handler's task asks it once
// per signal, so an implementation must be thread-safe.
class DumpEnv {
 public:
  virtual ~DumpEnv() = default;
  // Where the next dump is written.
  virtual std::string DumpPath() const = 0;
};

// The program's environment.
const DumpEnv& DefaultDumpEnv();

// env must live as long as the process: the handler's task keeps it.
void InstallSIGUSR1Handler(const DumpEnv& env = DefaultDumpEnv());

}  // namespace sigutil
