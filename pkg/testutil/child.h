// Child is a child process (argv[0] a path, run with exactly env) with pipes
// on its three standard streams; its standard error is collected in the
// background. It starts as base::Spawn starts a program: default signals,
// nothing blocked, no descriptor but the three pipes. The destructor kills a
// child not yet waited for (with its process group when it leads a session
// of its own), and reaps it. ChildOptions find the program in PATH, start it
// in another directory, or put it on a pseudo-terminal instead of pipes.
//
//   testutil::Child c({"/bin/cat"}, {});
//   c.WriteStdin("hi\n");
//   EXPECT_EQ(c.ReadLine(), "hi");
//   c.CloseStdin();
//   EXPECT_EQ(c.Wait(), 0);
//
//   testutil::Child sh({"bash", "-i"}, env, {.SearchPath = true, .Dir = home, .Terminal = true});
//
// Thread safety: one thread drives a Child; StdoutReader and StdinWriter
// hand its streams to other threads.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/base/io.h"

namespace testutil {

// How long a Child's reads and Wait hold out by default.
inline constexpr auto kChildWait = std::chrono::seconds(20);

struct ChildOptions {
  // argv[0] without a slash names a program in this process's PATH, as a
  // shell finds it (LookPath).
  bool SearchPath = false;
  // The child's working directory; "" keeps this process's.
  std::string Dir;
  // The child's three standard streams are a new pseudo-terminal of Rows x
  // Cols, the controlling terminal of a session the child leads. WriteStdin,
  // ReadLine and StdoutFd then use the terminal's other side (in cooked mode
  // a line ends in "\r\n"), and Stderr stays empty: what the child writes to
  // standard error is on the terminal too. RawTerminal turns the terminal's
  // input and output processing off, so the bytes read are the program's own.
  bool Terminal = false;
  bool RawTerminal = false;
  unsigned short Rows = 24, Cols = 80;
};

// The program file name stands for: name itself when it holds a slash, else
// the first executable file of that name in the directories of this
// process's PATH (/usr/bin:/bin when unset); name when there is none, which
// then fails to start.
std::string LookPath(const std::string& name);

// This process's environment, for a child that is to have all of it.
inline std::vector<std::string> ProcessEnv() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// Whether process pid, a child of this one, ends within wait; it is left to
// be reaped. A test waits so for a process that is to end, and kills it when
// it does not, instead of hanging with it.
bool EndsWithin(pid_t pid, std::chrono::milliseconds wait);
// Reaps child pid, waiting for its end: its exit code (128 + signal for a
// signal), or -1 when it is no child of this process.
int Reap(pid_t pid);

// One line for each thread of process pid: its id, name, state and the
// kernel function it sleeps in, for the message of a test whose process
// did not end.
std::string DescribeThreads(pid_t pid);

class Child {
 public:
  Child(std::vector<std::string> argv, std::vector<std::string> env, ChildOptions opts = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // False when the program could not be started (StartError says why).
  bool ok() const { return pid_ > 0; }
  const std::string& StartError() const { return startError_; }
  // A reader of the child's standard output for another thread: the pipe
  // stays open while the reader lives, so the Child's going never closes the
  // descriptor under a read in progress (nor lets its number be reused for
  // another file). Reads end at the child's end, which ~Child brings about.
  std::shared_ptr<base::Reader> StdoutReader();
  // A writer to the child's standard input that other threads may use: once
  // CloseStdin has been called it fails, and a write in progress then keeps
  // the pipe open until it is done, so the descriptor is never closed under
  // it (nor its number reused).
  std::shared_ptr<base::Writer> StdinWriter();
  void CloseStdin();
  // False when not all of s could be written.
  bool WriteStdin(std::string_view s);
  // The next line of standard output (without its newline), read byte by
  // byte so nothing after it is consumed; nullopt at the end or after wait.
  std::optional<std::string> ReadLine(std::chrono::milliseconds wait = kChildWait);
  // Appends the child's standard output to *out up to its end: the pipe's,
  // or for a Terminal child the terminal's, once nothing holds its side any
  // more. False when the end did not come within wait; *out then has what
  // came.
  bool ReadToEnd(std::string* out, std::chrono::milliseconds wait = kChildWait);
  // The descriptor of the child's standard output (the terminal's other side
  // for a Terminal child), for a reader that polls it; valid while the Child
  // lives.
  int StdoutFd() const { return stdout_ ? stdout_->get() : -1; }
  // The exit code (128 + signal for a signal), waiting for the process
  // (SIGKILL after kChildWait).
  int Wait();
  // What the child wrote to its standard error so far; all of it once the
  // child has been waited for.
  std::string Stderr();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool leader_ = false;  // of a session, so of a process group
  std::string startError_;
  std::shared_ptr<base::UniqueFd> stdin_;   // the last holder closes it
  std::shared_ptr<base::UniqueFd> stdout_;  // the same
  int stderr_ = -1;
  bool waited_ = false;
  int code_ = -1;
  std::thread errReader_;
  std::mutex mu_;  // guards errText_; a leaf
  std::string errText_;
};

}  // namespace testutil
