/*
 * Checks on a real pipe that a write without readers returns an error.
 */
#include "pkg/rt/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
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
  // Under SIGPIPE's default action, the test binary would die here.
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

}  // namespace
}  // namespace rt
