// JobCmd: the job's command, one process on a pseudo-terminal of its own.
//
//   auto cmd = MakeJobCmd(jobId, "bash", {"-l"}, {}, {.Rows = 25, .Cols = 80}, [] { NoticeExit(); });
//   sm->AttachReader((*cmd)->GetCmd().Pty);            // the output
//   (*cmd)->HandleInput(input);                        // data, then signal, then size
//   if (auto exit = (*cmd)->GetExitInfo()) Report(*exit);
//
// Contract:
// - The process runs in a new session with the terminal as its controlling
//   terminal and as its standard input, output and error, in the caller's
//   working directory, with every signal at its default, an empty signal
//   mask, and no descriptor open but 0, 1 and 2. A program name without a
//   slash is looked up in the caller's PATH. An empty environment map
//   inherits the caller's environment; otherwise the map is the whole
//   environment.
// - A size with 0 rows or 0 columns starts at 25 by 80; a size below 1 or
//   above 65535 fails with "invalid term size: {rows cols}". Every start
//   failure (terminal, lookup, exec) is "failed to start command: %w" and
//   leaves no process behind.
// - The exit is recorded once, before anything else learns of it: exit code
//   (absent after a signal), the signal's name ("SIGKILL"), the wait's text
//   ("exit status 3", "signal: killed", with " (core dumped)"), the time in
//   ms. The pid is not released to the system until the exit is recorded, and
//   a signal after it fails with "error sending signal: %w" around
//   unixutil::ErrProcessDone() without anything being sent, so a signal
//   never reaches another process that got the same pid.
// - onExit, when given, runs in a task of its own once the exit is recorded.
// - The exit is waited for by a task of its own, or, with an ExitWatcher, by
//   the caller's event loop: the watcher gets a pidfd of the process and a
//   function to run (on the loop, it never waits) once the pidfd is
//   readable. Without pidfds (old kernels) a task of its own waits for it.
// - HandleInput applies a record's data, signal and size in that order; the
//   first failure ends it. Writes to the terminal take only the command's
//   input lock, never the command's state lock, so a command that does not
//   read its input stalls only further input, not resizes or exit recording.
// - Thread-safe. Lock order: the input lock, then the state lock. Neither is
//   held while calling out of the command.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/io.h"
#include "pkg/base/mutex.h"
#include "pkg/base/result.h"
#include "pkg/kuvrpc/kuvrpctypes_job.h"
#include "pkg/rt/clock.h"
#include "pkg/vornobj/vornobj.h"

namespace jobmanager {

// The master side of a pseudo-terminal, close-on-exec, closed with the last
// owner. Read returns base::ErrEOF() once the other side has closed and
// everything written there has been read (the kernel reports EIO then).
class Pty final : public base::Reader {
 public:
  explicit Pty(base::UniqueFd master) : master_(std::move(master)) {}
  base::Result<size_t> Read(char* buf, size_t n) override;
  // Writes all of data, looping over partial and interrupted writes.
  base::Result<> WriteAll(std::string_view data);
  base::Result<> SetSize(int64_t rows, int64_t cols);
  base::Result<vornobj::TermSize> GetSize();
  int Fd() const { return master_.get(); }

 private:
  base::UniqueFd master_;
};

using ExitWatcher = std::function<void(base::UniqueFd pidfd, std::function<void()> onExited)>;

class JobCmd : public std::enable_shared_from_this<JobCmd> {
 public:
  struct Key {
    explicit Key() = default;
  };
  JobCmd(Key, std::string jobId);
  JobCmd(const JobCmd&) = delete;
  JobCmd& operator=(const JobCmd&) = delete;

  struct CmdInfo {
    pid_t Pid = 0;
    std::shared_ptr<jobmanager::Pty> Pty;
    // The process's creation time in ms since the epoch, read before anything
    // could reap it (so also for a command that is gone at once); 0 when it
    // could not be read.
    int64_t StartTs = 0;
  };
  CmdInfo GetCmd() EXCLUDES(lock_);
  // The exit record once the process has exited; nullopt before.
  std::optional<kuvrpc::CommandJobCmdExitedData> GetExitInfo() EXCLUDES(lock_);
  // Blocks until the exit is recorded; false when it was not within timeout
  // (real time).
  bool WaitForExit(rt::Duration timeout) EXCLUDES(lock_);
  base::Result<> SetTermSize(int64_t rows, int64_t cols) EXCLUDES(lock_);
  vornobj::TermSize GetTermSize() EXCLUDES(lock_);
  base::Result<> HandleInput(const kuvrpc::CommandJobInputData& input) EXCLUDES(inputLock_, lock_);
  // Sends sig to the command's own process group (the command leads its
  // session and group; other groups of the session are left alone). False,
  // and nothing sent, once the group is known to be empty: its number may
  // belong to another group by then.
  bool SignalGroup(int sig) EXCLUDES(lock_);
  // Whether the group is empty, looked at now; once empty, for good.
  bool GroupGone() EXCLUDES(lock_);

 private:
  friend base::Result<std::shared_ptr<JobCmd>> MakeJobCmd(const std::string&, const std::string&,
                                                          const std::vector<std::string>&,
                                                          const std::map<std::string, std::string>&,
                                                          vornobj::TermSize, std::function<void()>, ExitWatcher);
  void waitForProcess(std::function<void()> onExit) EXCLUDES(lock_);
  base::Result<> setTermSize_withLock(int64_t rows, int64_t cols) REQUIRES(lock_);

  const std::string jobId_;
  base::Mutex inputLock_;  // orders the steps of input records
  base::Mutex lock_ ACQUIRED_AFTER(inputLock_);
  base::CondVar exitCond_;
  pid_t pid_ GUARDED_BY(lock_) = 0;
  int64_t startTs_ GUARDED_BY(lock_) = 0;
  std::shared_ptr<Pty> cmdPty_ GUARDED_BY(lock_);
  vornobj::TermSize termSize_ GUARDED_BY(lock_);
  bool processExited_ GUARDED_BY(lock_) = false;
  std::optional<int64_t> exitCode_ GUARDED_BY(lock_);
  std::string exitSignal_ GUARDED_BY(lock_);
  std::optional<base::Error> exitErr_ GUARDED_BY(lock_);
  int64_t exitTs_ GUARDED_BY(lock_) = 0;
  bool groupGone_ GUARDED_BY(lock_) = false;
};

base::Result<std::shared_ptr<JobCmd>> MakeJobCmd(const std::string& jobId, const std::string& program,
                                                 const std::vector<std::string>& args,
                                                 const std::map<std::string, std::string>& env,
                                                 vornobj::TermSize termSize, std::function<void()> onExit = {},
                                                 ExitWatcher watcher = {});

// "killed" for SIGKILL, "terminated" for SIGTERM; "signal %d" for one
// without a description.
std::string SignalDescription(int sig);

}  // namespace jobmanager
