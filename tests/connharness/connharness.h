// Pieces for driving the real `kuv connserver` from tests and benchmarks: a
// child process with piped standard streams, a bridge that joins a router
// child's standard streams to the test host's router, and SSH sessions on
// loopback through a private sshd.
//
// Test-only; never part of the kuv program.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/base/io.h"
#include "pkg/kuvrpc/kuvremote/kuvremote.h"
#include "pkg/kuvutil/kuvrpcproxy.h"
#include "pkg/rt/chan.h"
#include "tests/testhost/testhost.h"

namespace connharness {

// The environment variable's value, "" when unset.
std::string Env(const char* name);

// The number after key ("VmRSS:", in KiB) in /proc/<pid>/status; 0 when it
// cannot be read.
size_t ProcStatusNumber(pid_t pid, std::string_view key);
// The number of threads of process pid (0 when it cannot be read).
size_t ProcThreads(pid_t pid);

// A child process (argv[0] a path, run with exactly env) with pipes on its
// three standard streams; its standard error is collected in the background.
// The destructor kills a child not yet waited for, and reaps it.
class Child {
 public:
  Child(std::vector<std::string> argv, std::vector<std::string> env);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool ok() const { return pid_ > 0; }
  // A reader of the child's standard output for another thread (a
  // StdioBridge's): the pipe stays open while the reader lives, so the
  // Child's going never closes the descriptor under a read in progress (nor
  // lets its number be reused for another file). Reads end at the child's
  // end, which ~Child brings about.
  std::shared_ptr<base::Reader> StdoutReader();
  // A writer to the child's standard input that other threads may use (a
  // StdioBridge's): once CloseStdin has been called it fails, and a write in
  // progress then keeps the pipe open until it is done, so the descriptor is
  // never closed under it (nor its number reused).
  std::shared_ptr<base::Writer> StdinWriter();
  void CloseStdin();
  // False when not all of s could be written.
  bool WriteStdin(std::string_view s);
  // The next line of standard output (without its newline), read byte by
  // byte so nothing after it is consumed; nullopt at the end or after kWait.
  std::optional<std::string> ReadLine();
  // The exit code (128 + signal for a signal), waiting for the process
  // (SIGKILL after kWait).
  int Wait();
  // What the child wrote to its standard error so far; all of it once the
  // child has been waited for.
  std::string Stderr();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::shared_ptr<base::UniqueFd> stdin_;   // the last holder closes it
  std::shared_ptr<base::UniqueFd> stdout_;  // the same
  int stderr_ = -1;
  bool waited_ = false;
  int code_ = -1;
  std::thread errReader_;
  std::mutex mu_;  // guards errText_; a leaf
  std::string errText_;
};

// Joins a --router child's standard streams to the test host's router as a
// trusted router link, as the host does with an SSH session's streams. The
// child's lines that are not packets (its log) are kept for WaitForRawLine.
// Going, it leaves the host's router too: the child's routes go with it.
class StdioBridge {
 public:
  StdioBridge(testhost::TestHost& host, Child& child);
  ~StdioBridge();
  // Writes a line that is not a packet between the packets.
  void WriteJunk(std::string_view line);
  // Waits (up to kWait) for a raw (non-packet) line from the child holding
  // needle, dropping the lines before it.
  bool WaitForRawLine(std::string_view needle, std::string* found = nullptr);

 private:
  std::shared_ptr<kuvutil::KuvRpcProxy> proxy_;
  std::shared_ptr<kuvremote::LockedWriter> writer_;
  rt::ChanPtr<std::string> rawCh_;
  std::shared_ptr<kuvutil::KuvRouter> router_;
  baseds::LinkId linkId_ = baseds::NoLinkId;
};

// sshd in inetd mode behind ProxyCommand: each session gets its own sshd
// with this set's host key and configuration, nothing listens, and the sshd
// ends with its session.
class SshLoopback {
 public:
  // Why SSH sessions cannot be made here, or "" when they can.
  static std::string Unavailable();
  // Keys and configuration under dir/ssh; dir is made private (sshd checks).
  explicit SshLoopback(const std::string& dir);
  bool ok() const { return ok_; }
  // The ssh command line that runs remoteCmd on loopback.
  std::vector<std::string> Argv(const std::string& remoteCmd) const;
  // ssh running remoteCmd on loopback, its standard streams piped; env is
  // the ssh client's environment (USER is added).
  std::unique_ptr<Child> Start(const std::string& remoteCmd, const std::vector<std::string>& env) const;
  // Whether a session's failure says sshd cannot run here at all.
  static bool CannotRunHere(const std::string& stderrText);

 private:
  std::string sshDir_;
  bool ok_ = false;
};

}  // namespace connharness
