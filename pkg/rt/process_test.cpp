#include "pkg/rt/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace rt {
namespace {

TEST(ProcessTest, WriteToAClosedPipeFailsInsteadOfKillingTheProcess) {
  IgnoreSigpipe();
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  errno = 0;
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

TEST(ProcessTest, ChildStartsWithDefaultSignalsAndNothingBlocked) {
  // The parent's state a spawner would pass on: a signal ignored, one blocked.
  IgnoreSigpipe();
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);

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
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: SIGPIPE still ignored; 3: SIGUSR1 still blocked";
}

}  // namespace
}  // namespace rt
