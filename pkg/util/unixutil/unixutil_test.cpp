#include "pkg/util/unixutil/unixutil.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "pkg/testutil/child.h"

namespace unixutil {
namespace {

// A child that waits for signals until one ends it; killed and reaped at the
// end of the test if none did.
struct Sleeper : testutil::Child {
  Sleeper() : Child({"/bin/sleep", "600"}, {}) {}
};

TEST(ParseSignalTest, NamesNumbersAndNone) {
  struct Case {
    std::string_view in;
    std::optional<int> want;
  };
  const Case kCases[] = {
      {"  term \t", SIGTERM},
      {"SIGTERM", SIGTERM},
      {"sigterm", SIGTERM},
      {"15", SIGTERM},
      {"+15", SIGTERM},
      {"kill", SIGKILL},
      {"SigUsr1", SIGUSR1},
      {"winch", SIGWINCH},
      {"sys", SIGSYS},
      {"64", 64},       // a number is taken whether or not it has a name
      {"0", std::nullopt},
      {"-9", std::nullopt},
      {"00", std::nullopt},
      {"99999999999999999999", std::nullopt},  // too large for any integer
      {"4294967297", std::nullopt},            // would wrap to 1 in 32 bits
      {"", std::nullopt},
      {"SIG", std::nullopt},
      {"bogus", std::nullopt},
      {"SIGSIGTERM", std::nullopt},
      {"9x", std::nullopt},
      {"sig term", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseSignal(c.in), c.want);
  }
}

TEST(GetSignalNameTest, NamesNumbersAndEmpty) {
  EXPECT_EQ(GetSignalName(SIGKILL), "SIGKILL");
  EXPECT_EQ(GetSignalName(SIGTERM), "SIGTERM");
  EXPECT_EQ(GetSignalName(SIGHUP), "SIGHUP");
  EXPECT_EQ(GetSignalName(SIGSYS), "SIGSYS");
  EXPECT_EQ(GetSignalName(SIGRTMIN + 1), std::to_string(SIGRTMIN + 1));
  EXPECT_EQ(GetSignalName(64), "64");
  EXPECT_EQ(GetSignalName(0), "0");
  EXPECT_EQ(GetSignalName(std::nullopt), "");
}

TEST(GetSignalNameTest, EveryNamedSignalParsesBackToItself) {
  for (int sig = 1; sig < SIGRTMIN; sig++) {
    SCOPED_TRACE(sig);
    std::string name = GetSignalName(sig);
    if (name == std::to_string(sig)) continue;  // an unused number on this platform
    EXPECT_TRUE(name.starts_with("SIG")) << name;
    EXPECT_EQ(ParseSignal(name), sig);
    EXPECT_EQ(ParseSignal(name.substr(3)), sig);
  }
}

TEST(IsPidRunningTest, LiveDeadAndInvalidPids) {
  EXPECT_TRUE(IsPidRunning(getpid()));
  EXPECT_TRUE(IsPidRunning(1));  // init: exists, and may belong to another user
  EXPECT_FALSE(IsPidRunning(0));
  EXPECT_FALSE(IsPidRunning(-1));
  EXPECT_FALSE(IsPidRunning(int64_t{1} << 32 | 1));  // must not wrap to pid 1

  Sleeper child;
  ASSERT_GT(child.pid(), 0);
  EXPECT_TRUE(IsPidRunning(child.pid()));
  kill(child.pid(), SIGKILL);
  child.Wait();
  EXPECT_FALSE(IsPidRunning(child.pid()));
}

TEST(SendSignalByNameTest, DeliversTheNamedSignal) {
  struct Case {
    std::string_view name;
    int want;
  };
  const Case kCases[] = {{"term", SIGTERM}, {"SIGUSR2", SIGUSR2}, {" 9 ", SIGKILL}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Sleeper child;
    ASSERT_GT(child.pid(), 0);
    base::Result<> r = SendSignalByName(child.pid(), c.name);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(child.Wait(), 128 + c.want);
  }
}

TEST(SendSignalByNameTest, Errors) {
  Sleeper child;
  ASSERT_GT(child.pid(), 0);

  base::Result<> r = SendSignalByName(child.pid(), " foo\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unsupported or invalid signal \" foo\\n\"");
  r = SendSignalByName(child.pid(), "0");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unsupported or invalid signal \"0\"");
  EXPECT_TRUE(IsPidRunning(child.pid()));

  // Pids the kernel would read as process groups (or wrap) are refused.
  // SIGCONT keeps a faulty implementation harmless to the test's own group.
  for (int64_t pid : {int64_t{0}, int64_t{-1}, -int64_t{getpid()}, int64_t{1} << 32 | 1}) {
    SCOPED_TRACE(pid);
    r = SendSignalByName(pid, "CONT");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "process " + std::to_string(pid) + " not found: invalid pid");
  }

  kill(child.pid(), SIGKILL);
  child.Wait();
  r = SendSignalByName(child.pid(), "TERM");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrProcessDone()));
  EXPECT_EQ(r.error().message(), "process already finished");
}

TEST(SetCloseOnExecTest, MarksDescriptorAndIgnoresBadOnes) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
  SetCloseOnExec(fds[0]);
  EXPECT_NE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(fcntl(fds[1], F_GETFD) & FD_CLOEXEC, 0);
  close(fds[0]);
  close(fds[1]);
  SetCloseOnExec(fds[0]);  // closed: nothing happens
  SetCloseOnExec(-1);
}

}  // namespace
}  // namespace unixutil
