/*
 * Starts real child processes and checks what they inherit (descriptors, signal state, working
 * directory) and how a failed start is reported. Tests that need the child's output go through
 * RunToEnd, which puts a pipe at the child's descriptor 1, collects the text, reaps the child and
 * hands back both text and status. The failure tests call Spawn directly and compare the error
 * text. ExpectNoChildLeft looks at the whole process, so a test that calls it must have reaped its
 * own children first.
 */
#include "pkg/base/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "pkg/base/io.h"
#include "pkg/base/pipetest.h"

namespace base {
namespace {

using pipetest::Pipe;

// The parent's state a spawner would pass on, for the scope: SIGPIPE
// ignored, SIGUSR1 blocked.
class AlteredSignals {
 public:
  // An ignored signal and a blocked one both survive fork and exec, which is why they are the
  // state to test with. The mask belongs to the calling thread, so the spawn has to happen on the
  // thread that built this object.
  AlteredSignals() {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ign, &oldPipe_);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &block, &oldMask_);
  }
  ~AlteredSignals() {
    ::pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
    ::sigaction(SIGPIPE, &oldPipe_, nullptr);
  }

 private:
  struct sigaction oldPipe_ {};
  sigset_t oldMask_{};
};

struct Ran {
  std::string out;
  // -1 stands for a child that was never reaped; WIFEXITED is false for it, so the callers' exit
  // checks fail too.
  int status = -1;
};

// Spawns opts with its standard output (Fds[1]) on a pipe, reads to the end
// and reaps.
Ran RunToEnd(SpawnOptions opts) {
  Pipe out;
  EXPECT_TRUE(out.w.valid());
  // Fds must already have two entries; callers put a placeholder at index 1, which is overwritten
  // here.
  opts.Fds[1] = out.w.get();
  auto pid = Spawn(opts);
  EXPECT_TRUE(pid.ok()) << (pid ? "" : pid.error().message());
  // The parent's copy of the write end has to go before the read loop: while it is open, read
  // would never report end of file and the test would hang.
  out.w.reset();
  Ran ran;
  if (!pid) return ran;
  char buf[512];
  ssize_t n;
  // An interrupted read enters the body with n at -1, hence the check before the append; end of
  // file or another error ends the loop.
  while ((n = ::read(out.r.get(), buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) ran.out.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(::waitpid(*pid, &ran.status, 0), *pid);
  return ran;
}

// No child of the test left unreaped.
void ExpectNoChildLeft() {
  errno = 0;
  // With WNOHANG, a running child would give 0 and an exited one its pid; -1 with ECHILD means
  // there is no child of either kind.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(SpawnTest, ChildHasExactlyTheDescriptorsPassed) {
  UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(devnull.valid());
  // What another thread may have opened without close-on-exec meanwhile.
  UniqueFd leaked(::fcntl(devnull.get(), F_DUPFD, 20));
  ASSERT_GE(leaked.get(), 20);
  // The shell looks itself up in /proc through $$ and prints the numbers it finds open. The
  // closing true keeps the exit status 0 when the last number tested is not open.
  const std::string probe = "for fd in 0 1 2 3 4 5 6 7 " + std::to_string(leaked.get()) +
                            "; do [ -e /proc/$$/fd/$fd ] && printf '%s ' $fd; done; true";
  struct Case {
    size_t fds;
    std::string want;
  };
  for (const Case& c : {Case{3, "0 1 2 "}, Case{4, "0 1 2 3 "}}) {
    SCOPED_TRACE(c.fds);
    SpawnOptions opts{.Path = "/bin/sh", .Argv = {"sh", "-c", probe}};
    // The same descriptor fills the whole list, so this also covers one descriptor given several
    // times.
    opts.Fds.assign(c.fds, devnull.get());
    Ran ran = RunToEnd(opts);
    EXPECT_EQ(ran.out, c.want);
    EXPECT_TRUE(WIFEXITED(ran.status) && WEXITSTATUS(ran.status) == 0) << ran.status;
  }
  ExpectNoChildLeft();
}

TEST(SpawnTest, ChildStartsWithDefaultSignalsAndNothingBlocked) {
  UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  Ran ran;
  {
    AlteredSignals altered;
    // grep reads its own status file, so the masks shown are those the new program really started
    // with; all zeros means nothing is blocked or ignored.
    ran = RunToEnd({.Path = "/bin/grep",
                    .Argv = {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"},
                    .Fds = {devnull.get(), -1, devnull.get()}});
  }
  EXPECT_EQ(ran.out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

// The working directory given, and the caller's without one.
TEST(SpawnTest, ChildRunsInTheDirectoryGiven) {
  UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  char here[4096];
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  struct Case {
    std::string dir, want;
  };
  for (const Case& c : {Case{"/", "/\n"}, Case{"", std::string(here) + "\n"}}) {
    SCOPED_TRACE(c.dir);
    // Envp is left empty, so no PWD variable reaches the program and it has to ask the kernel for
    // its directory.
    Ran ran = RunToEnd({.Path = "/bin/pwd", .Argv = {"pwd"}, .Fds = {devnull.get(), -1, devnull.get()}, .Dir = c.dir});
    EXPECT_EQ(ran.out, c.want);
    EXPECT_TRUE(WIFEXITED(ran.status) && WEXITSTATUS(ran.status) == 0) << ran.status;
  }
}

TEST(SpawnTest, ResetSignalsForChildRestoresDefaultsAndUnblocks) {
  AlteredSignals altered;
  // The child calls the function without an exec, so the result can be read back in place. It
  // leaves through _exit, since returning would run the remaining tests a second time in the
  // child.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ResetSignalsForChild();
    struct sigaction sa {};
    ::sigaction(SIGPIPE, nullptr, &sa);
    if (sa.sa_handler != SIG_DFL) ::_exit(2);
    sigset_t now;
    ::sigprocmask(SIG_SETMASK, nullptr, &now);
    if (sigismember(&now, SIGUSR1)) ::_exit(3);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: SIGPIPE still ignored; 3: SIGUSR1 still blocked";
}

TEST(SpawnTest, FailureBeforeExecNamesTheStepAndLeavesNoChild) {
  Pipe notATerminal;
  UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  struct Case {
    const char* name;
    SpawnOptions opts;
    std::string want;
  };
  // The first four cases fail in the child and come back through the error pipe; the last is
  // refused before the fork, with 8 + 1 = 9 descriptors.
  const Case cases[] = {
      {"missing program", {.Path = "/nonexistent/prog", .Argv = {"prog"}, .Fds = {devnull.get()}},
       "fork/exec /nonexistent/prog: no such file or directory"},
      {"not a terminal",
       {.Path = "/bin/true", .Argv = {"true"}, .NewSession = true, .ControllingTerminal = notATerminal.r.get()},
       "set controlling terminal: inappropriate ioctl for device"},
      {"closed descriptor", {.Path = "/bin/true", .Argv = {"true"}, .Fds = {devnull.get(), 1000}},
       "dup2: bad file descriptor"},
      {"missing directory", {.Path = "/bin/true", .Argv = {"true"}, .Dir = "/nonexistent/dir"},
       "chdir /nonexistent/dir: no such file or directory"},
      {"too many descriptors",
       {.Path = "/bin/true", .Argv = {"true"}, .Fds = std::vector<int>(kMaxSpawnFds + 1, devnull.get())},
       "too many descriptors for a child: 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pid = Spawn(c.opts);
    ASSERT_FALSE(pid.ok());
    EXPECT_EQ(pid.error().message(), c.want);
    ExpectNoChildLeft();
  }
}

TEST(SpawnTest, ChildThatCannotMoveItsDescriptorsReportsItInsteadOfPassingForStarted) {
  // Below the numbers the child parks its descriptors at, and the error
  // pipe's own among them.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(devnull.valid());
  rlimit low = old;
  // The child asks for descriptor numbers from kParkFd = 8 + 2 = 10 up. With the limit at 8, fcntl
  // answers EINVAL, while the lower numbers still have to hold devnull and Spawn's pipe.
  low.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto pid = Spawn({.Path = "/bin/true", .Argv = {"true"}, .Fds = {devnull.get(), devnull.get(), devnull.get()}});
  // The limit goes back before the result is checked, as a failed ASSERT returns at once and would
  // leave it low for later tests.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_FALSE(pid.ok()) << "started as pid " << *pid;
  EXPECT_EQ(pid.error().message(), "dup2: invalid argument");
  ExpectNoChildLeft();
}

}  // namespace
}  // namespace base
