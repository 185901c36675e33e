#include "pkg/kuvrpc/kuvremote/remotejob.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "pkg/util/procinfo/procinfo.h"

namespace kuvremote {
namespace {

// Writes text into a pipe from a task of its own and returns the read end.
base::UniqueFd PipeWith(std::string text, std::thread* writer) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  *writer = std::thread([fd = fds[1], text = std::move(text)] {
    std::string_view rest = text;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
  });
  return base::UniqueFd(fds[0]);
}

TEST(ReadPipeLinesTest, LinesEndsAndLimits) {
  struct Case {
    std::string name, input;
    std::vector<std::string> want;
    std::string err;  // "" for a stop by the callback
    std::string stopAt;
  };
  const std::string longest(kJobPipeMaxLine, 'z'), longer(kJobPipeMaxLine + 1, 'z');
  const std::string longestThenNext = longest + "\nnext\n", okThenLonger = "ok\n" + longer + "\n";
  const Case kCases[] = {
      {"lines then EOF", "a\nbb\n", {"a", "bb"}, "EOF", ""},
      {"a last line without its feed", "a\nrest", {"a", "rest"}, "EOF", ""},
      {"stop at the marker", "x\nVorn-JobManagerStart\nafter\n", {"x", "Vorn-JobManagerStart"}, "", "Vorn-JobManagerStart"},
      {"the longest line", longestThenNext, {longest, "next"}, "EOF", ""},
      {"a longer line", okThenLonger, {"ok"}, "token too long", ""},
      {"a longer line never ended", longer, {}, "token too long", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::thread writer;
    base::UniqueFd fd = PipeWith(c.input, &writer);
    std::vector<std::string> got;
    auto r = ReadPipeLines(fd.get(), [&](std::string line) {
      got.push_back(line);
      return c.stopAt.empty() || line != c.stopAt;
    });
    fd.reset();
    writer.join();
    EXPECT_EQ(got, c.want);
    if (c.err.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

TEST(JobManagerEnvTest, DropsTheServersTokenAndPutsTheKeyLast) {
  const std::vector<std::string> env = {"VORNTERM_PUBLICKEY=old", "HOME=/h", "VORNTERM_JWT=secret",
                                        "VORNTERM_JWTX=kept", "PATH=/bin"};
  EXPECT_EQ(JobManagerEnv(env, "KEY"), (std::vector<std::string>{"VORNTERM_PUBLICKEY=old", "HOME=/h",
                                                                  "VORNTERM_JWTX=kept", "PATH=/bin",
                                                                  "VORNTERM_PUBLICKEY=KEY"}));
  EXPECT_EQ(JobManagerEnv(env, ""),
            (std::vector<std::string>{"VORNTERM_PUBLICKEY=old", "HOME=/h", "VORNTERM_JWTX=kept", "PATH=/bin"}));
}

TEST(IsProcessRunningTest, PidAndStartTimeTogether) {
  auto self = procinfo::GetProcStartTimeMs(::getpid());
  ASSERT_TRUE(self);
  struct Case {
    std::string name;
    int64_t pid, startTs;
    bool want;
  };
  const Case kCases[] = {
      {"this process", ::getpid(), *self, true},
      {"another start time", ::getpid(), *self - 1, false},
      {"pid 0", 0, *self, false},
      {"negative pid", -1, *self, false},
      {"beyond any pid", int64_t{1} << 40, *self, false},
      {"no such process", 0x7ffffff0, *self, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = isProcessRunning(c.pid, c.startTs);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(StartJobManagerProcessTest, ReapsOnEveryPathAndSignalsOnlyTheLiveProcess) {
  // A program that cannot run: the error names it, and nothing is left.
  auto missing = StartJobManagerProcess("/nonexistent/kuv", {"/nonexistent/kuv"}, {}, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "cannot start job manager: fork/exec /nonexistent/kuv: no such file or directory");

  // A process that reads its token line and answers on descriptor 3.
  std::string reaped;
  std::mutex mu;
  auto started = StartJobManagerProcess(
      "/bin/sh", {"/bin/sh", "-c", "read line; echo \"got:$line\" >&3; echo out; echo err >&2; exec 3>&-; exec sleep 1000"},
      {"PATH=/usr/bin:/bin"}, [&](const std::string& status) {
        std::lock_guard<std::mutex> g(mu);
        reaped = status;
      });
  ASSERT_TRUE(started) << started.error().message();
  auto proc = started->Proc;
  EXPECT_EQ(FindStartedJobManager(proc->Pid()), proc);
  ASSERT_EQ(::write(started->Stdin.get(), "tok\n", 4), 4);
  started->Stdin.reset();
  std::vector<std::string> ready;
  EXPECT_FALSE(ReadPipeLines(started->Ready.get(), [&](std::string l) {
    ready.push_back(l);
    return true;
  }));
  EXPECT_EQ(ready, std::vector<std::string>{"got:tok"});
  EXPECT_FALSE(proc->Exited());
  EXPECT_TRUE(proc->Signal(SIGKILL));
  EXPECT_TRUE(proc->WaitReaped(std::chrono::seconds(20)));
  EXPECT_TRUE(proc->Exited());
  EXPECT_FALSE(proc->Signal(SIGTERM)) << "a reaped process must not be signalled";
  EXPECT_EQ(FindStartedJobManager(proc->Pid()), nullptr);
  int status = 0;
  EXPECT_EQ(::waitpid(proc->Pid(), &status, WNOHANG), -1) << "not reaped by its wait task";
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(reaped, "signal 9");
}

}  // namespace
}  // namespace kuvremote
