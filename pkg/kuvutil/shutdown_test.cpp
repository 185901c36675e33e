#include "pkg/kuvutil/shutdown.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "pkg/base/log.h"
#include "pkg/testutil/tempdir.h"
#include "pkg/testutil/waituntil.h"
#include "pkg/vornbase/vornbase.h"

namespace kuvutil {
namespace {

using ::testing::ExitedWithCode;

class ShutdownDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ShutdownDeathTest, ExitsWithTheCodeAndLogsOnlyANamedLoudReason) {
  EXPECT_EXIT(DoShutdown("upstream gone", 3, false), ExitedWithCode(3), "shutting down: upstream gone");
  EXPECT_EXIT(
      {
        base::SetLogSink([](std::string_view line) {
          std::fprintf(stderr, "LOGGED:%.*s", static_cast<int>(line.size()), line.data());
        });
        DoShutdown("", 4, false);
      },
      ExitedWithCode(4), "^$");
  EXPECT_EXIT(DoShutdown("quietly", 5, true), ExitedWithCode(5), "^$");
}

using testutil::ThreadSleeps;

// A directory of the test's own, the same in a death test's child (which
// runs the test again in a process of its own, inheriting the environment),
// so that two runs of this program at once never share files.
std::string OwnDir(const std::string& name) {
  const std::string var = "KUV_SHUTDOWN_TEST_DIR_" + name;
  if (const char* made = std::getenv(var.c_str())) {
    std::error_code ec;
    std::filesystem::create_directories(made, ec);  // a repeat of the test removed it at its end
    return made;
  }
  std::string dir = (std::filesystem::temp_directory_path() / ("kuv-shutdown-" + name + "-XXXXXX")).string();
  if (::mkdtemp(dir.data()) == nullptr) return "";
  ::setenv(var.c_str(), dir.c_str(), 1);
  return dir;
}

TEST_F(ShutdownDeathTest, ConcurrentSecondCallKeepsTheFirstCode) {
  EXPECT_EXIT(
      {
        const pid_t mainTid = ::gettid();
        std::atomic<bool> firstInside{false};
        // The first call is held inside its log line until the second is
        // blocked in the shutdown in progress.
        base::SetLogSink([&](std::string_view) {
          firstInside = true;
          while (!ThreadSleeps(mainTid)) std::this_thread::yield();
        });
        std::thread first([] { DoShutdown("first", 7, false); });
        while (!firstInside) std::this_thread::yield();
        DoShutdown("second", 9, false);
      },
      ExitedWithCode(7), "");
}

TEST_F(ShutdownDeathTest, BufferedStandardOutputIsNotLost) {
  const std::string dir = OwnDir("out");
  ASSERT_FALSE(dir.empty());
  const std::string out = dir + "/out.txt";
  std::filesystem::remove(out);
  EXPECT_EXIT(
      {
        if (std::freopen(out.c_str(), "w", stdout) == nullptr) std::abort();
        std::printf("result line\n");  // buffered: stdout is a file now
        DoShutdown("", 0, true);
      },
      ExitedWithCode(0), "");
  std::ifstream in(out);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "result line\n");
  std::filesystem::remove_all(dir);
}

// A registered temporary file goes with every orderly end of the process,
// a released one stays (its owner took it into use); SIGTERM, SIGHUP, SIGINT
// and SIGQUIT then
// end the process as the signal would without the clean-up, and one that
// was ignored (nohup) stays ignored.
TEST_F(ShutdownDeathTest, OrderlyEndsRemoveTheRegisteredTemporaryFiles) {
  const std::string dir = OwnDir("tmpfiles");
  ASSERT_FALSE(dir.empty());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string pending = dir + "/.pending.kuvtmp", kept = dir + "/kept";
  auto make = [&] {
    for (const std::string& p : {pending, kept}) std::ofstream(p) << "x";
  };
  // In the child: registers both, and lets the second go.
  auto registerBoth = [&] {
    // Slots are reused: one let go before is taken again.
    { TempFileRegistration earlier(dir + "/earlier"); }
    static TempFileRegistration reg(pending);
    static TempFileRegistration released(kept);
    released.Release();
  };
  make();
  EXPECT_EXIT(
      {
        registerBoth();
        DoShutdown("", 0, true);
      },
      ExitedWithCode(0), "");
  EXPECT_FALSE(std::filesystem::exists(pending));
  EXPECT_TRUE(std::filesystem::exists(kept));
  for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(sig);
    make();
    EXPECT_EXIT(
        {
          // SIGQUIT's default action writes a core: none here.
          const struct rlimit noCore {};
          (void)::setrlimit(RLIMIT_CORE, &noCore);
          registerBoth();
          InstallTerminationCleanup();
          InstallTerminationCleanup();
          ::raise(sig);
          std::abort();  // not reached
        },
        ::testing::KilledBySignal(sig), "");
    EXPECT_FALSE(std::filesystem::exists(pending));
    EXPECT_TRUE(std::filesystem::exists(kept));
  }
  make();
  EXPECT_EXIT(
      {
        registerBoth();
        ::signal(SIGHUP, SIG_IGN);
        InstallTerminationCleanup();
        ::raise(SIGHUP);
        std::_Exit(3);
      },
      ExitedWithCode(3), "");
  // Ignored, it ended nothing and removed nothing.
  EXPECT_TRUE(std::filesystem::exists(pending));
  std::filesystem::remove_all(dir);
}

// A path longer than the kernel takes names no file; cut to what fits, its
// start could name another one, which the cleanup would then remove.
TEST(TempFileRegistration, APathTooLongForTheKernelRemovesNothing) {
  testutil::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  // A file whose absolute path is as long as the kernel takes (PATH_MAX with
  // its terminating NUL), through directories of 200 bytes a name.
  std::string dir = tmp.path();
  // Each name at most 255 bytes.
  while (PATH_MAX - 2 - dir.size() > 255) {
    dir += "/" + std::string(200, 'd');
    ASSERT_TRUE(std::filesystem::create_directory(dir));
  }
  const std::string victim = dir + "/" + std::string(PATH_MAX - 1 - dir.size() - 1, 'v');
  ASSERT_EQ(victim.size(), static_cast<size_t>(PATH_MAX - 1));
  std::ofstream(victim) << "x";
  ASSERT_TRUE(std::filesystem::exists(victim));
  {
    TempFileRegistration tooLong(victim + ".pending.kuvtmp");
    RemoveRegisteredTempFiles();
  }
  EXPECT_TRUE(std::filesystem::exists(victim));
  // The file itself, registered, goes.
  {
    TempFileRegistration reg(victim);
    RemoveRegisteredTempFiles();
  }
  EXPECT_FALSE(std::filesystem::exists(victim));
}

// Environment changes happen before any task of this test starts.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST(GetShell, TrimsOrFallsBack) {
  struct Case {
    const char* value;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{nullptr, "/bin/bash"},
                                         {"", "/bin/bash"},
                                         {"  /usr/bin/zsh\n", "/usr/bin/zsh"},
                                         {"   ", ""},
                                         {"/bin/fish", "/bin/fish"}}) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EnvVar shell("SHELL", c.value);
    EXPECT_EQ(getShell(), c.want);
  }
}

TEST(GetInfo, DescribesThisBuildAndUser) {
  EnvVar home("HOME", "/home/someone");
  EnvVar shell("SHELL", "/bin/zsh");
  kuvrpc::RemoteInfo info = GetInfo();
#if defined(__x86_64__)
  EXPECT_EQ(info.ClientArch, "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(info.ClientArch, "arm64");
#endif
  EXPECT_EQ(info.ClientOs, "linux");
  EXPECT_EQ(info.ClientVersion, vornbase::VornVersion);
  EXPECT_EQ(info.Shell, "/bin/zsh");
  EXPECT_EQ(info.HomeDir, "/home/someone");
  EXPECT_EQ(json::Marshal(kuvrpc::RemoteInfo{}),
            R"({"clientarch":"","clientos":"","clientversion":"","shell":"","homedir":""})");
}

TEST(InstallRcFiles, WritesUnderTheHomeDataDirectory) {
  testutil::TempDir tmp;
  const std::string& tmpl = tmp.path();
  ASSERT_FALSE(tmpl.empty());
  {
    EnvVar home("HOME", tmpl.c_str());
    ASSERT_TRUE(InstallRcFiles());
  }
  EXPECT_TRUE(std::filesystem::is_directory(tmpl + "/.vornterm/shell"));
  EXPECT_FALSE(std::filesystem::exists(tmpl + "/.vornterm/bin"));  // named, not made
}

}  // namespace
}  // namespace kuvutil
