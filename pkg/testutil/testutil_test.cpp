#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pkg/base/log.h"
#include "pkg/base/spawn.h"
#include "pkg/testutil/child.h"
#include "pkg/testutil/joiningthread.h"
#include "pkg/testutil/linesocket.h"
#include "pkg/testutil/logcapture.h"
#include "pkg/testutil/scopedenv.h"
#include "pkg/testutil/tempdir.h"
#include "pkg/testutil/waituntil.h"

namespace testutil {
namespace {

TEST(LogCaptureTest, GivesBackTheLinesAndRestoresTheSink) {
  std::vector<std::string> outer;
  base::LogSink prev = base::SetLogSink([&](std::string_view line) { outer.emplace_back(line); });
  {
    LogCapture log;
    base::Log("first line");
    std::thread t([] { base::Logf("from a task: {}\n", 7); });
    EXPECT_TRUE(log.WaitFor("from a task: 7"));
    t.join();
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"first line", "from a task: 7"}));
    EXPECT_EQ(log.Count("line"), 1u);
    EXPECT_TRUE(log.WaitForLine("first").ends_with(" first line\n")) << log.Text();
    EXPECT_EQ(log.Text().size(), 2 * base::LogTimestamp().size() + 26);
  }
  base::Log("after");
  base::SetLogSink(prev);
  ASSERT_EQ(outer.size(), 1u);
  EXPECT_TRUE(outer[0].ends_with("after\n"));
}

TEST(ScopedEnvTest, PutsBackTheValueOrItsAbsence) {
  ::setenv("KUV_TESTUTIL_VAR", "before", 1);
  ::unsetenv("KUV_TESTUTIL_UNSET");
  {
    ScopedEnv set("KUV_TESTUTIL_VAR", "during");
    ScopedEnv removed("KUV_TESTUTIL_UNSET", "new");
    EXPECT_STREQ(std::getenv("KUV_TESTUTIL_VAR"), "during");
    EXPECT_STREQ(std::getenv("KUV_TESTUTIL_UNSET"), "new");
    {
      ScopedEnv gone("KUV_TESTUTIL_VAR", std::nullopt);
      EXPECT_EQ(std::getenv("KUV_TESTUTIL_VAR"), nullptr);
    }
    EXPECT_STREQ(std::getenv("KUV_TESTUTIL_VAR"), "during");
  }
  EXPECT_STREQ(std::getenv("KUV_TESTUTIL_VAR"), "before");
  EXPECT_EQ(std::getenv("KUV_TESTUTIL_UNSET"), nullptr);
  ::unsetenv("KUV_TESTUTIL_VAR");
}

TEST(WaitUntilTest, ReturnsOnceTheConditionHoldsAndNamesWhatItAwaitedOtherwise) {
  std::atomic<int> looks{0};
  std::atomic<bool> set{false};
  std::thread t([&] {
    while (looks.load() < 3) std::this_thread::yield();
    set = true;
  });
  auto ok = WaitUntil(
      [&] {
        ++looks;
        return set.load();
      },
      std::chrono::seconds(30), "the flag");
  t.join();
  EXPECT_TRUE(ok);

  auto never = WaitUntil([] { return false; }, std::chrono::milliseconds(5), "a flag nobody sets");
  EXPECT_FALSE(never);
  EXPECT_STREQ(never.message(), "timed out after 5 ms waiting for a flag nobody sets");
}

// An assertion that fails with the thread still waiting releases it and
// joins it; the test goes on. Join() is the way out that needs no release.
TEST(JoiningThreadTest, AFailedAssertionReleasesTheThreadAndJoinsIt) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  base::UniqueFd r(fds[0]), w(fds[1]);
  std::atomic<bool> released{false};
  int releases = 0;
  testing::TestPartResultArray failures;
  {
    testing::ScopedFakeTestPartResultReporter intercept(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    [&] {
      JoiningThread waiter(
          [&] {
            // Bounded, so a release that never comes fails this test alone.
            pollfd p{r.get(), POLLIN, 0};
            released = ::poll(&p, 1, 30000) == 1;
          },
          [&] {
            ++releases;
            w.reset();
          });
      ASSERT_TRUE(false) << "the assertion that ends the scope";
    }();
  }
  EXPECT_EQ(failures.size(), 1);
  EXPECT_TRUE(released);
  EXPECT_EQ(releases, 1);

  std::atomic<bool> ran{false};
  JoiningThread done([&] { ran = true; }, [&] { ++releases; });
  done.Join();
  EXPECT_TRUE(ran);
  EXPECT_EQ(releases, 1);
}

TEST(ChildTest, CarriesTheStandardStreamsAndTheExitCode) {
  Child c({"/bin/sh", "-c", "read line; echo \"got $line\"; echo oops >&2; exit 3"}, {});
  ASSERT_TRUE(c.ok()) << c.StartError();
  ASSERT_TRUE(c.WriteStdin("hi\n"));
  EXPECT_EQ(c.ReadLine(), "got hi");
  EXPECT_EQ(c.Wait(), 3);
  EXPECT_EQ(c.Stderr(), "oops\n");

  // The end of output, on a pipe and on a terminal; or not yet.
  for (const bool terminal : {false, true}) {
    SCOPED_TRACE(terminal);
    Child two({"/bin/sh", "-c", "echo one; echo two"}, {}, {.Terminal = terminal, .RawTerminal = true});
    std::string out;
    EXPECT_TRUE(two.ReadToEnd(&out));
    EXPECT_EQ(out, "one\ntwo\n");
    EXPECT_EQ(two.Wait(), 0);
  }
  Child holding({"/bin/sh", "-c", "echo one; exec sleep 600"}, {});
  std::string out;
  EXPECT_FALSE(holding.ReadToEnd(&out, std::chrono::milliseconds(300)));
  EXPECT_EQ(out, "one\n");

  Child missing({"/nonexistent/prog"}, {});
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.StartError(), "fork/exec /nonexistent/prog: no such file or directory");
}

// A child that ended before reading its input (a start-up that fails) makes a
// write to it fail, and nothing more: the test program ignores SIGPIPE, and
// the child itself started with the default action, as every program under
// test does.
TEST(ChildTest, WriteToAChildThatHasEndedFailsWithoutTakingTheProgramDown) {
  Child gone({"/bin/sh", "-c", "exit 0"}, {});
  ASSERT_TRUE(gone.ok()) << gone.StartError();
  ASSERT_EQ(gone.Wait(), 0);
  EXPECT_FALSE(gone.WriteStdin(std::string(1 << 17, 'x')));

  Child pipe({"/bin/sh", "-c", "grep SigIgn /proc/self/status"}, {});
  std::string out;
  EXPECT_TRUE(pipe.ReadToEnd(&out));
  EXPECT_EQ(out, "SigIgn:\t0000000000000000\n");
  EXPECT_EQ(pipe.Wait(), 0);
}

// Lines come back whole however the bytes were cut, each after its own wait;
// an unfinished line is not a line, neither at the deadline nor at the end.
// A name is looked for in PATH, past entries that hold no executable file of
// that name; the program then runs where it is told to.
TEST(ChildTest, FindsTheProgramInPathAndStartsInTheDirectoryGiven) {
  TempDir dir;
  std::filesystem::create_directories(dir / "plain/prog");  // a directory, not a program
  std::filesystem::create_directories(dir / "noexec");
  std::ofstream(dir / "noexec/prog") << "#!/bin/sh\necho wrong\n";
  std::filesystem::create_directories(dir / "bin");
  std::ofstream(dir / "bin/prog") << "#!/bin/sh\npwd\n";
  std::filesystem::permissions(dir / "bin/prog", std::filesystem::perms::owner_all);
  ScopedEnv path("PATH", dir / "plain" + ":" + dir / "noexec" + ":" + dir / "bin" + ":/bin");
  EXPECT_EQ(LookPath("prog"), dir / "bin/prog");
  EXPECT_EQ(LookPath("absent-program"), "absent-program");
  EXPECT_EQ(LookPath("./prog"), "./prog");

  Child c({"prog"}, {}, {.SearchPath = true, .Dir = dir / "plain"});
  ASSERT_TRUE(c.ok()) << c.StartError();
  EXPECT_EQ(c.ReadLine(), dir / "plain");
  EXPECT_EQ(c.Wait(), 0);

  Child unsearched({"prog"}, {});
  EXPECT_EQ(unsearched.StartError(), "fork/exec prog: no such file or directory");
  Child nowhere({"/bin/true"}, {}, {.Dir = dir / "missing"});
  EXPECT_EQ(nowhere.StartError(), "chdir " + dir / "missing" + ": no such file or directory");
}

// On a terminal the child leads a session of its own whose controlling
// terminal it is, of the size asked for; cooked, it echoes input and ends
// lines in "\r\n", raw it gives the program's bytes as they are.
TEST(ChildTest, TerminalIsTheControllingTerminalOfTheChildsSession) {
  struct Case {
    bool raw;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {false, {"hi\r", "got hi\r", "50 250\r", "on the terminal\r"}},
      {true, {"got hi", "50 250", "on the terminal"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.raw);
    // The last line is the shell's session: field 6 of its stat file.
    const std::string script =
        "read x; echo \"got $x\"; stty size; echo on the terminal >/dev/tty; echo $(cut -d' ' -f6 /proc/$$/stat)";
    Child sh({"/bin/sh", "-c", script}, {"PATH=/usr/bin:/bin"},
             {.Terminal = true, .RawTerminal = c.raw, .Rows = 50, .Cols = 250});
    ASSERT_TRUE(sh.ok()) << sh.StartError();
    ASSERT_TRUE(sh.WriteStdin("hi\n"));
    for (const std::string& line : c.want) EXPECT_EQ(sh.ReadLine(), line);
    const std::string session = std::to_string(sh.pid()) + (c.raw ? "" : "\r");
    EXPECT_EQ(sh.ReadLine(), session);
    EXPECT_EQ(sh.Wait(), 0);
    EXPECT_EQ(sh.Stderr(), "");
  }
}

// A terminal child's destructor takes its process group with it: a
// background job the child started is gone too, though it ignores the
// hang-up its terminal's end brings.
TEST(ChildTest, TerminalChildGoesWithItsProcessGroup) {
  pid_t job = -1;
  {
    Child sh({"/bin/sh", "-c", "trap '' HUP; sleep 600 & echo $!; wait"}, {}, {.Terminal = true, .RawTerminal = true});
    ASSERT_TRUE(sh.ok()) << sh.StartError();
    auto line = sh.ReadLine();
    ASSERT_TRUE(line);
    job = std::stoi(*line);
  }
  EXPECT_TRUE(WaitUntil([&] { return ::kill(job, 0) != 0; }, std::chrono::seconds(20), "the job to end"));
}

// A process that does not end in time is told apart from one that does, and
// what its threads wait in can be named before it is killed.
TEST(ChildTest, AWaitForAnEndIsBoundedAndAHungProcessIsDescribed) {
  auto pid = base::Spawn({.Path = "/bin/sleep", .Argv = {"sleep", "600"}, .Fds = {}});
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  EXPECT_FALSE(EndsWithin(*pid, std::chrono::milliseconds(50)));
  const std::string threads = DescribeThreads(*pid);
  EXPECT_NE(threads.find(std::to_string(*pid) + " sleep S "), std::string::npos) << threads;
  ::kill(*pid, SIGKILL);
  EXPECT_TRUE(EndsWithin(*pid, std::chrono::seconds(20)));
  EXPECT_EQ(Reap(*pid), 128 + SIGKILL);
  EXPECT_EQ(Reap(*pid), -1) << "reaped twice";
}

// A directory made in the parent given, private, and gone with all in it,
// a subdirectory the test made unwritable included.
TEST(TempDirTest, IsMadeInItsParentAndRemovedWithEverythingInIt) {
  TempDir parent;
  ASSERT_FALSE(parent.path().empty());
  std::string made;
  {
    TempDir dir(parent.path());
    made = dir.path();
    ASSERT_FALSE(made.empty());
    EXPECT_EQ(std::filesystem::path(made).parent_path(), parent.path());
    EXPECT_EQ(std::filesystem::status(made).permissions(), std::filesystem::perms::owner_all);
    std::filesystem::create_directories(dir / "locked/deep");
    std::ofstream(dir / "locked/deep/f") << "x";
    namespace fs = std::filesystem;
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  }
  EXPECT_FALSE(std::filesystem::exists(made));
  EXPECT_TRUE(TempDir(parent / "missing").path().empty());
}

TEST(LineSocketTest, ReassemblesLinesAndGivesUpAtTheDeadlineOrTheEnd) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  base::UniqueFd other(sv[1]);
  LineSocket peer(sv[0], std::chrono::milliseconds(50));
  ASSERT_TRUE(peer.ok());
  peer.Send("hello");
  char buf[16] = {};
  ASSERT_EQ(::read(other.get(), buf, sizeof buf), 6);
  EXPECT_STREQ(buf, "hello\n");

  ASSERT_EQ(::write(other.get(), "one\ntw", 6), 6);
  EXPECT_EQ(peer.Next(), "one");
  EXPECT_EQ(peer.Next(), std::nullopt);  // "tw" is waiting for its end
  ASSERT_EQ(::write(other.get(), "o\nthree", 7), 7);
  EXPECT_EQ(peer.Next(), "two");
  other.reset();
  EXPECT_EQ(peer.Next(), std::nullopt);
}

TEST(LineSocketTest, ConnectsByPathOrSaysItCouldNot) {
  TempDir dir;
  const std::string path = dir / "s.sock";
  base::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);

  LineSocket peer(path, std::chrono::seconds(20));
  ASSERT_TRUE(peer.ok());
  base::UniqueFd served(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(served.valid());
  ASSERT_EQ(::write(served.get(), "ready\n", 6), 6);
  EXPECT_EQ(peer.Next(), "ready");

  EXPECT_FALSE(LineSocket(dir / "none.sock", std::chrono::seconds(1)).ok());
  EXPECT_FALSE(ConnectUnix("/" + std::string(sizeof addr.sun_path, 'x')).valid());
  EXPECT_EQ(errno, ENAMETOOLONG);
}

}  // namespace
}  // namespace testutil
