/*
 * Runs real programs through MakeJobCmd on real pseudo-terminals and checks the outcome from three
 * sides: what the program prints, what JobCmd records, and what the kernel shows in /proc. The
 * usual path is to start a command, read its terminal to the end, wait for the recorded exit and
 * only then look at the exit record. Tests that need a live command use a long sleep or a shell
 * blocked on read, act on it through HandleInput or SetTermSize, and end it themselves.
 */
#include "pkg/jobmanager/jobcmd.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "pkg/base/base64.h"
#include "pkg/base/strings.h"
#include "pkg/jobmanager/streamtest.h"
#include "pkg/rt/process.h"
#include "pkg/testutil/joiningthread.h"
#include "pkg/util/unixutil/unixutil.h"

namespace jobmanager {
namespace {

using std::chrono::seconds;

// Upper limit for one wait, not a delay: WaitForExit returns as soon as the exit is recorded, so
// only a failing test spends it.
constexpr auto kWait = seconds(30);

// Everything the command writes to its terminal, up to the end (EIO once it
// and its children are gone).
std::string ReadToEnd(JobCmd& cmd) {
  auto pty = cmd.GetCmd().Pty;
  std::string out;
  char buf[4096];
  for (;;) {
    auto r = pty->Read(buf, sizeof buf);
    // Any error ends the loop, since retrying a broken terminal could spin forever; an error other
    // than end of file also fails the test.
    if (!r) {
      EXPECT_TRUE(r.error().Is(base::ErrEOF())) << r.error().message();
      return out;
    }
    out.append(buf, *r);
  }
}

// A failed start is recorded as a test failure and gives nullptr, so callers check the pointer
// before using it. The default of 24 by 80 differs from JobCmd's own fallback of 25 by 80, so the
// two cannot be mistaken for each other.
std::shared_ptr<JobCmd> Start(const std::string& program, const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& env = {},
                              vornobj::TermSize size = {24, 80}) {
  auto r = MakeJobCmd("job-1", program, args, env, size);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : nullptr;
}

// Runs program to its end; its output with the terminal's line ends.
std::string RunToEnd(const std::string& program, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env = {}, vornobj::TermSize size = {24, 80}) {
  auto cmd = Start(program, args, env, size);
  if (!cmd) return "<not started>";
  // Read first, then wait: a command that prints more than the terminal holds would block in its
  // write and never exit if nobody read it.
  std::string out = ReadToEnd(*cmd);
  EXPECT_TRUE(cmd->WaitForExit(kWait));
  return out;
}

// The terminal turns "\n" into "\r\n", so a one-line output such as "25 80\r\n" has to lose both
// characters before it is compared.
std::string Trim(const std::string& s) { return std::string(base::TrimSpace(s)); }

// The data goes in as given, so callers encode it in base64 themselves; that also lets a test pass
// text that does not decode.
kuvrpc::CommandJobInputData Input(std::string data, std::string sig, std::optional<vornobj::TermSize> size = {}) {
  kuvrpc::CommandJobInputData in;
  in.JobId = "job-1";
  in.InputData64 = std::move(data);
  in.SigName = std::move(sig);
  in.TermSize = size;
  return in;
}

// This process's children, zombies included.
int CountChildren() {
  int n = 0;
  DIR* d = ::opendir("/proc");
  while (dirent* e = ::readdir(d)) {
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    // The program name sits in parentheses and may itself contain spaces or parentheses, so fields
    // are counted from the last one. With "12 (a) b) S 7", the rest is "S 7": state S, parent 7.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid()) ++n;
  }
  ::closedir(d);
  return n;
}

TEST(JobCmdTest, StartsAtTheGivenSizeAndRefusesImpossibleOnes) {
  struct Case {
    vornobj::TermSize size;
    std::string want;
  };
  // The wanted text is either what stty prints or the error message. One zero replaces the whole
  // size, so {0, 40} gives "25 80" and not "25 40".
  const Case cases[] = {
      {{30, 100}, "30 100"}, {{0, 40}, "25 80"}, {{25, 0}, "25 80"}, {{0, 0}, "25 80"},
      {{-1, 80}, "invalid term size: {-1 80}"}, {{24, 70000}, "invalid term size: {24 70000}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = MakeJobCmd("job-1", "stty", {"size"}, {}, c.size);
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), c.want);
      continue;
    }
    std::string out = ReadToEnd(**r);
    EXPECT_EQ(Trim(out), c.want);
    EXPECT_TRUE((*r)->WaitForExit(kWait));
  }
}

TEST(JobCmdTest, InheritsTheEnvironmentOrGetsExactlyTheGivenOne) {
  ::setenv("KUV_JOBCMD_TEST", "inherited", 1);
  EXPECT_EQ(Trim(RunToEnd("sh", {"-c", "echo \"$KUV_JOBCMD_TEST\""})), "inherited");
  // env runs directly because a shell would add variables of its own, such as PWD. The map has no
  // PATH, yet env is found, as the lookup uses the caller's.
  EXPECT_EQ(Trim(RunToEnd("env", {}, {{"ONLY", "one value"}})), "ONLY=one value");
}

TEST(JobCmdTest, AProgramThatCannotStartLeavesNoProcess) {
  struct Case {
    std::string program;
    std::string want;
  };
  // In order: a name not found in PATH, a path that does not exist, a file that exists but is not
  // executable, and an empty name. The two with a slash skip the lookup and fail at the exec.
  const Case cases[] = {
      {"kuv-no-such-program",
       "failed to start command: exec: \"kuv-no-such-program\": executable file not found in $PATH"},
      {"/nonexistent/prog", "failed to start command: fork/exec /nonexistent/prog: no such file or directory"},
      {"/dev/null", "failed to start command: fork/exec /dev/null: permission denied"},
      {"", "failed to start command: exec: no command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const int before = CountChildren();
    auto r = MakeJobCmd("job-1", c.program, {}, {}, {24, 80});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
    // Not an exact match: a zombie from an earlier test may be counted before and reaped
    // meanwhile, as the pid is released only after the exit is recorded. A child left by the
    // failed start would raise the count.
    EXPECT_LE(CountChildren(), before);
  }
}

TEST(JobCmdTest, RecordsHowTheCommandEnded) {
  struct Case {
    std::string script;
    std::optional<int64_t> code;
    std::string signal;
    std::string err;
  };
  // $$ is the shell's own pid, so the last two scripts die of a signal and have no exit code,
  // which is different from a code of 0.
  const Case cases[] = {
      {"exit 0", 0, "", ""},
      {"exit 3", 3, "", "exit status 3"},
      {"kill -KILL $$", std::nullopt, "SIGKILL", "signal: killed"},
      {"kill -TERM $$", std::nullopt, "SIGTERM", "signal: terminated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    std::atomic<bool> noticed{false};
    auto r = MakeJobCmd("job-7", "sh", {"-c", c.script}, {}, {24, 80}, [&] { noticed = true; });
    ASSERT_TRUE(r.ok()) << r.error().message();
    ReadToEnd(**r);
    ASSERT_TRUE((*r)->WaitForExit(kWait));
    auto exit = (*r)->GetExitInfo();
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->JobId, "job-7");
    EXPECT_EQ(exit->ExitCode, c.code);
    EXPECT_EQ(exit->ExitSignal, c.signal);
    EXPECT_EQ(exit->ExitErr, c.err);
    EXPECT_GT(exit->ExitTs, 0);
    // onExit runs in a task of its own, so it may still be pending when WaitForExit returns.
    // Waiting here also keeps the captured flag alive until the callback has set it.
    EXPECT_TRUE(streamtest::WaitUntil([&] { return noticed.load(); }));
  }
}

TEST(JobCmdTest, TheChildStartsWithDefaultSignalsAndOnlyItsTerminalDescriptors) {
  // What the child must not inherit: an ignored signal, a blocked one and a
  // descriptor without close-on-exec.
  rt::IgnoreSigpipe();
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  // dup never copies the close-on-exec flag, so this descriptor would survive an exec unless the
  // start closes it.
  base::UniqueFd leaked(::dup(2));
  ASSERT_TRUE(leaked.valid());

  std::string status = RunToEnd("grep", {"-E", "SigIgn|SigBlk", "/proc/self/status"});
  std::string fds = RunToEnd("ls", {"/proc/self/fd"});
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);

  EXPECT_NE(status.find("SigBlk:\t0000000000000000"), std::string::npos) << status;
  EXPECT_NE(status.find("SigIgn:\t0000000000000000"), std::string::npos) << status;
  std::istringstream in(fds);
  std::vector<std::string> got;
  // On a terminal ls may print in columns with "\r\n" ends; splitting at white space copes with
  // both.
  for (std::string w; in >> w;) got.push_back(w);
  EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "3"})) << fds;  // 3: ls's own directory
}

// The state letter of a process or thread from its stat file ('S' asleep,
// 'T' stopped); 0 when it cannot be read.
char ProcState(const std::string& statPath) {
  std::ifstream f(statPath);
  std::string line;
  if (!std::getline(f, line)) return 0;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

TEST(JobCmdTest, InputAppliesDataThenSignalThenSize) {
  // Reads two lines, so it is still there to be stopped after the first.
  auto cmd = Start("sh", {"-c", "read a; read b; echo \"got:$a $b\""});
  ASSERT_TRUE(cmd);
  const std::string stat = "/proc/" + std::to_string(cmd->GetCmd().Pid) + "/stat";
  // "hello\n" satisfies the first read, and STOP then freezes the shell. The size still applies,
  // because it belongs to the terminal and needs nothing from the process.
  auto r = cmd->HandleInput(Input(base::Base64Encode("hello\n"), "STOP", vornobj::TermSize{40, 120}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(streamtest::WaitUntil([&] { return ProcState(stat) == 'T'; }));
  EXPECT_EQ(cmd->GetTermSize(), (vornobj::TermSize{40, 120}));
  EXPECT_EQ(cmd->GetCmd().Pty->GetSize().value_or({}), (vornobj::TermSize{40, 120}));
  // "bye\n" is written while the shell is stopped and waits in the terminal until CONT lets the
  // second read take it. The terminal's echo also shows the typed words, so the check looks for
  // the "got:" prefix.
  ASSERT_TRUE(cmd->HandleInput(Input(base::Base64Encode("bye\n"), "CONT")).ok());
  EXPECT_NE(ReadToEnd(*cmd).find("got:hello bye"), std::string::npos);
  ASSERT_TRUE(cmd->WaitForExit(kWait));
  EXPECT_EQ(cmd->GetExitInfo()->ExitCode, 0);
}

TEST(JobCmdTest, UndecodableInputSkipsTheSignalAndTheSize) {
  auto cmd = Start("sleep", {"30"});
  ASSERT_TRUE(cmd);
  auto r = cmd->HandleInput(Input("!!not base64", "TERM", vornobj::TermSize{40, 120}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "error decoding input data: illegal base64 data at input byte 0");
  EXPECT_FALSE(cmd->GetExitInfo().has_value());
  // Still the size from Start: the failed decoding ended the record before its size was reached.
  EXPECT_EQ(cmd->GetTermSize(), (vornobj::TermSize{24, 80}));
  ASSERT_TRUE(cmd->HandleInput(Input("", "KILL")).ok());
  ASSERT_TRUE(cmd->WaitForExit(kWait));
}

TEST(JobCmdTest, SignalsByNameOrNumberAndUnknownNamesAreIgnored) {
  for (const std::string sig : {"term", "SIGTERM", " 15 "}) {
    SCOPED_TRACE(sig);
    auto cmd = Start("sleep", {"30"});
    ASSERT_TRUE(cmd);
    ASSERT_TRUE(cmd->HandleInput(Input("", sig)).ok());
    ASSERT_TRUE(cmd->WaitForExit(kWait));
    EXPECT_EQ(cmd->GetExitInfo()->ExitSignal, "SIGTERM");
  }
  auto cmd = Start("sleep", {"30"});
  ASSERT_TRUE(cmd);
  // An unknown name is dropped and reported as success; the KILL by number below then finds the
  // command still running.
  EXPECT_TRUE(cmd->HandleInput(Input("", "NOSUCHSIGNAL")).ok());
  EXPECT_FALSE(cmd->GetExitInfo().has_value());
  ASSERT_TRUE(cmd->HandleInput(Input("", "9")).ok());
  ASSERT_TRUE(cmd->WaitForExit(kWait));
  EXPECT_EQ(cmd->GetExitInfo()->ExitSignal, "SIGKILL");
}

TEST(JobCmdTest, ASignalAfterTheExitIsRefusedAndNothingIsSent) {
  auto cmd = Start("true", {});
  ASSERT_TRUE(cmd);
  ReadToEnd(*cmd);
  ASSERT_TRUE(cmd->WaitForExit(kWait));
  auto r = cmd->HandleInput(Input("", "TERM"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "error sending signal: process already finished");
  EXPECT_TRUE(r.error().Is(unixutil::ErrProcessDone()));
}

TEST(JobCmdTest, ResizesApplyAnySizeIncludingZeroAndRefuseImpossibleOnes) {
  auto cmd = Start("sleep", {"30"});
  ASSERT_TRUE(cmd);
  ASSERT_TRUE(cmd->SetTermSize(0, 0).ok());
  // The fallback {1, 1} keeps a failed GetSize from passing as 0 by 0. Unlike at the start, a zero
  // size here is applied as it is.
  EXPECT_EQ(cmd->GetCmd().Pty->GetSize().value_or({1, 1}), (vornobj::TermSize{0, 0}));
  ASSERT_TRUE(cmd->SetTermSize(0, 0).ok());  // unchanged: nothing to do
  auto bad = cmd->SetTermSize(-5, 80);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "error setting terminal size: invalid term size: {-5 80}");
  EXPECT_EQ(cmd->GetTermSize(), (vornobj::TermSize{0, 0}));
  ASSERT_TRUE(cmd->HandleInput(Input("", "KILL")).ok());
  ASSERT_TRUE(cmd->WaitForExit(kWait));
}

TEST(JobCmdTest, InputTheCommandDoesNotReadHoldsUpNothingElse) {
  // In raw mode the terminal keeps what it cannot pass on and makes the
  // writer wait (a line-editing terminal would drop it instead).
  auto cmd = Start("sh", {"-c", "stty raw -echo; echo ready; exec sleep 30"});
  ASSERT_TRUE(cmd);
  std::string seen;
  char buf[256];
  while (seen.find("ready") == std::string::npos) {
    auto n = cmd->GetCmd().Pty->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    seen.append(buf, *n);
  }
  // Needed for a direct kill: a signal sent through HandleInput would wait for the input lock that
  // the stuck writer holds.
  const pid_t pid = cmd->GetCmd().Pid;
  std::atomic<pid_t> writerTid{0};
  std::atomic<bool> written{false};
  std::string writeResult;
  // The terminal keeps the input for whoever opens it next: reading it
  // there lets the write finish.
  auto readTheTerminalUntilWritten = [&]() -> testing::AssertionResult {
    char name[128];
    if (::ptsname_r(cmd->GetCmd().Pty->Fd(), name, sizeof name) != 0) return testing::AssertionFailure() << "ptsname_r";
    // O_NOCTTY keeps the terminal from becoming this process's controlling one, and O_NONBLOCK
    // makes the read return once it is drained, so the written flag gets checked.
    base::UniqueFd slave(::open(name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!slave.valid()) return testing::AssertionFailure() << "cannot open " << name;
    return streamtest::WaitUntil([&] {
      char drain[256];
      while (::read(slave.get(), drain, sizeof drain) > 0) {
      }
      return written.load();
    });
  };
  // Declared after everything it captures by reference, so it is destroyed first. The second
  // function frees a stuck write by killing the command and draining the terminal.
  testutil::JoiningThread writer(
      [&] {
        writerTid = static_cast<pid_t>(::syscall(SYS_gettid));
        auto r = cmd->HandleInput(Input(base::Base64Encode(std::string(1 << 20, 'x')), ""));
        writeResult = r.ok() ? "ok" : r.error().message();
        written = true;
      },
      [&] {
        ::kill(pid, SIGKILL);
        (void)readTheTerminalUntilWritten();
      });
  // Asleep in the kernel: the write cannot go on while nobody reads.
  EXPECT_TRUE(streamtest::WaitUntil([&] {
    return writerTid != 0 && ProcState("/proc/self/task/" + std::to_string(writerTid) + "/stat") == 'S';
  }));
  // Would hang here if the writer held the state lock during its write.
  EXPECT_TRUE(cmd->SetTermSize(50, 100).ok());
  EXPECT_FALSE(cmd->GetExitInfo().has_value());
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(cmd->WaitForExit(kWait));  // the exit is recorded while the write is stuck
  ASSERT_TRUE(cmd->GetExitInfo().has_value());
  EXPECT_EQ(cmd->GetExitInfo()->ExitSignal, "SIGKILL");
  EXPECT_TRUE(readTheTerminalUntilWritten());
  // writeResult is a plain string, so it is read only after the join.
  writer.Join();
  EXPECT_EQ(writeResult, "ok");
}

}  // namespace
}  // namespace jobmanager
