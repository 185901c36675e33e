#include "pkg/util/sigutil/sigutil.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "pkg/base/log.h"
#include "pkg/testutil/joiningthread.h"
#include "pkg/testutil/logcapture.h"
#include "pkg/testutil/tempdir.h"

namespace sigutil {
namespace {

namespace fs = std::filesystem;

constexpr int kWaitTimeoutMs = 30000;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The handler is installed once per process, with this environment: each
// test names the dump file of its own directory here.
class TestDumpEnv final : public DumpEnv {
 public:
  std::string DumpPath() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return path_;
  }
  void SetDumpPath(std::string path) {
    std::lock_guard<std::mutex> lock(mu_);
    path_ = std::move(path);
  }

 private:
  mutable std::mutex mu_;
  std::string path_;
};

TestDumpEnv& TheDumpEnv() {
  static TestDumpEnv* env = new TestDumpEnv();  // the handler's task keeps it until the end
  return *env;
}

// A private directory for the dump file, watched so a test can wait for the
// handler to finish writing instead of sleeping.
class SigUsr1Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    dumpPath_ = dir_ / "dump.log";
    TheDumpEnv().SetDumpPath(dumpPath_.string());
    inotifyFd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(inotifyFd_, 0);
    ASSERT_GE(inotify_add_watch(inotifyFd_, dir_.c_str(), IN_CLOSE_WRITE), 0);
    InstallSIGUSR1Handler(TheDumpEnv());
    InstallSIGUSR1Handler();  // a second call changes nothing
  }
  void TearDown() override { close(inotifyFd_); }

  // Forgets events so far (e.g. of the test's own writes).
  void DrainEvents() {
    char buf[4096];
    while (read(inotifyFd_, buf, sizeof buf) > 0) {
    }
  }

  // True once the dump file has been closed after writing.
  bool WaitForDumpWritten() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitTimeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{inotifyFd_, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) continue;
      alignas(inotify_event) char buf[4096];
      ssize_t n = read(inotifyFd_, buf, sizeof buf);
      for (ssize_t off = 0; off < n;) {
        auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        if (ev->len > 0 && std::string_view(ev->name) == dumpPath_.filename().string()) return true;
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    return false;
  }

  testutil::TempDir tmp_;
  fs::path dir_;
  fs::path dumpPath_;
  int inotifyFd_ = -1;
};

TEST_F(SigUsr1Test, EverySignalRewritesTheDumpFile) {
  std::ofstream(dumpPath_) << std::string(2 << 20, 'Z');  // larger than any dump: must be truncated
  DrainEvents();

  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  ASSERT_TRUE(WaitForDumpWritten());
  std::string dump = ReadFile(dumpPath_);
  EXPECT_EQ(dump.find('Z'), std::string::npos);
  EXPECT_NE(dump.find("InstallSIGUSR1Handler"), std::string::npos) << dump;
  EXPECT_LE(dump.size(), size_t{1} << 20);

  // Created anew, for its owner only: a dump shows the process's insides.
  fs::remove(dumpPath_);
  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  ASSERT_TRUE(WaitForDumpWritten());
  struct stat st {};
  ASSERT_EQ(stat(dumpPath_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(ReadFile(dumpPath_).find("InstallSIGUSR1Handler"), std::string::npos);
}

TEST_F(SigUsr1Test, SignalFromAnotherThreadIsHandled) {
  // Threads started before or after the install receive the signal alike.
  std::thread t([] { pthread_kill(pthread_self(), SIGUSR1); });
  t.join();
  ASSERT_TRUE(WaitForDumpWritten());
  EXPECT_NE(ReadFile(dumpPath_).find("InstallSIGUSR1Handler"), std::string::npos);
}

TEST_F(SigUsr1Test, PlantedLinkOrFifoIsRefusedAndTheNextSignalStillDumps) {
  const fs::path target = dir_ / "target";
  std::ofstream(target) << "precious";
  fs::create_symlink(target, dumpPath_);
  {
    testutil::LogCapture logs;
    ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
    std::string line = logs.WaitForLine("error creating dump file");
    EXPECT_NE(line.find("error creating dump file \"" + dumpPath_.string() + "\": open " + dumpPath_.string() +
                        ": "),
              std::string::npos)
        << line;
  }
  EXPECT_EQ(ReadFile(target), "precious");
  EXPECT_TRUE(fs::is_symlink(dumpPath_));

  fs::remove(dumpPath_);
  ASSERT_EQ(mkfifo(dumpPath_.c_str(), 0600), 0);
  {
    testutil::LogCapture logs;
    ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
    std::string line = logs.WaitForLine("error creating dump file");
    EXPECT_NE(line.find(dumpPath_.string()), std::string::npos) << line;
  }

  fs::remove(dumpPath_);
  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  ASSERT_TRUE(WaitForDumpWritten());
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dumpPath_)));
  EXPECT_NE(ReadFile(dumpPath_).find("InstallSIGUSR1Handler"), std::string::npos);
}

// A dump taken to diagnose a hang shows where every thread is, not only the
// dumping one: here a thread parked on a condition variable.
TEST_F(SigUsr1Test, DumpHoldsTheStackOfEveryThread) {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, done = false;
  pid_t parkedTid = 0;
  auto release = [&] {
    {
      std::lock_guard<std::mutex> lock(mu);
      done = true;
    }
    cv.notify_all();
  };
  testutil::JoiningThread parked(
      [&] {
        std::unique_lock<std::mutex> lock(mu);
        parkedTid = static_cast<pid_t>(syscall(SYS_gettid));
        pthread_setname_np(pthread_self(), "parked");
        started = true;
        cv.notify_all();
        // Bounded, should the test lose its way before it lets the thread go.
        cv.wait_for(lock, std::chrono::minutes(1), [&] { return done; });
      },
      release);
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return started; });
  }
  DrainEvents();
  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  ASSERT_TRUE(WaitForDumpWritten());
  release();
  parked.Join();
  std::string dump = ReadFile(dumpPath_);
  const std::string header = "\nthread " + std::to_string(parkedTid) + " (parked):\n";
  size_t at = dump.find(header);
  ASSERT_NE(at, std::string::npos) << dump;
  std::string_view section = std::string_view(dump).substr(at + header.size());
  section = section.substr(0, section.find("\nthread "));
  EXPECT_TRUE(section.starts_with("  #0 ")) << section;
  EXPECT_NE(section.find("  #2 "), std::string::npos) << section;
  // Named from the program's own symbol table.
  EXPECT_NE(section.find("DumpHoldsTheStackOfEveryThread"), std::string::npos) << section;
  EXPECT_NE(dump.find("the dumping thread):\n"), std::string::npos) << dump;
}

// The dump's name is the same for every user, so another user may have made
// the file first, writable by all: it is neither truncated nor written, and
// the next signal, with the file gone, dumps as usual.
TEST_F(SigUsr1Test, DumpFileOfAnotherUserIsLeftAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give the file to another user";
  const uid_t other = 65534;
  ASSERT_NE(other, geteuid());
  std::ofstream(dumpPath_) << "theirs";
  ASSERT_EQ(chown(dumpPath_.c_str(), other, other), 0);
  ASSERT_EQ(chmod(dumpPath_.c_str(), 0666), 0);
  {
    testutil::LogCapture logs;
    ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
    std::string line = logs.WaitForLine("error creating dump file");
    EXPECT_NE(line.find("error creating dump file \"" + dumpPath_.string() + "\": "), std::string::npos) << line;
  }
  EXPECT_EQ(ReadFile(dumpPath_), "theirs");

  fs::remove(dumpPath_);
  DrainEvents();
  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  ASSERT_TRUE(WaitForDumpWritten());
  EXPECT_NE(ReadFile(dumpPath_).find("InstallSIGUSR1Handler"), std::string::npos);
}

TEST(SigUsr1PathTest, DefaultDumpFile) {
  EXPECT_EQ(kDumpFilePath, "/tmp/vornterm-usr1-dump.log");
  EXPECT_EQ(DefaultDumpEnv().DumpPath(), kDumpFilePath);
}

}  // namespace
}  // namespace sigutil
