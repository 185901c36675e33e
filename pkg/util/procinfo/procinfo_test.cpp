/*
 * Checks the procinfo parsers on hand-made texts, the file reading on a scratch directory laid out
 * like /proc, and the public functions on the real /proc. StatLine builds the stat text for the
 * ParseStat and scratch directory tests, with an argument for each field they vary; the start time
 * tests write their lines out in full. The tests on the real /proc look at the test process itself
 * and at children they start, which they kill and reap before they end. Errors are mostly compared
 * by their whole message, so a change of wording in the parsers shows up here.
 */
#include "pkg/util/procinfo/procinfo.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>
#include <ctime>

#include "pkg/testutil/child.h"
#include "pkg/testutil/tempdir.h"

namespace procinfo {
namespace {

// 22 fields after the ")": state ppid pgrp session tty tpgid flags minflt
// cminflt majflt cmajflt utime stime cutime cstime priority nice threads
// itrealvalue starttime vsize rss.
std::string StatLine(std::string_view pidAndComm, std::string_view state = "S", std::string_view ppid = "1",
                     std::string_view utime = "250", std::string_view stime = "50",
                     std::string_view threads = "3", std::string_view rss = "100") {
  // Counted from 0 after the command, utime lands at 11, stime at 12, threads at 17 and rss at 21,
  // the positions ParseStat reads. The neighbours differ from the default arguments: reading utime
  // one place early would give 0, one place late 50. The three values after rss are ones ParseStat
  // ignores.
  return fmt::format("{} {} {} 7 7 0 -1 4194560 10 0 0 0 {} {} 0 0 20 0 {} 0 12345 1000000 {} 18446744073709551615 1 1\n",
                     pidAndComm, state, ppid, utime, stime, threads, rss);
}

TEST(ParseStatTest, FieldsFromAWellFormedLine) {
  base::Result<ProcInfo> r = internal::ParseStat(StatLine("42 (my (odd) cmd)"), 42, 4096);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Pid, 42);
  EXPECT_EQ(r->Command, "my (odd) cmd");
  EXPECT_EQ(r->Status, "sleeping");
  EXPECT_EQ(r->Ppid, 1);
  // 250 and 50 ticks at 100 ticks a second.
  EXPECT_DOUBLE_EQ(r->CpuUser, 2.5);
  EXPECT_DOUBLE_EQ(r->CpuSys, 0.5);
  EXPECT_EQ(r->NumThreads, 3);
  EXPECT_EQ(r->VmRSS, 100 * 4096);
  // The stat line carries no uid, so ParseStat leaves the default for ReadProcInfo to fill in.
  EXPECT_EQ(r->Uid, 0u);
}

TEST(ParseStatTest, CommandsThatLookLikeStructure) {
  struct Case {
    std::string_view pidAndComm;
    std::string_view command;
  };
  // In the "(x) S 1 (y)" row, a parser that stopped at the first ")" would also find S as the
  // state, so only the Command check tells the two readings apart. The last row adds blanks before
  // and after the pid, which must be trimmed off.
  const Case kCases[] = {
      {"7 ()", ""},
      {"7 (a b  c)", "a b  c"},
      {"7 ())", ")"},
      {"7 (()", "("},
      {"7 (x) S 1 (y)", "x) S 1 (y"},  // the last ")" ends the command
      {"  7   (tab\tname)", "tab\tname"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pidAndComm);
    base::Result<ProcInfo> r = internal::ParseStat(StatLine(c.pidAndComm), 7, 4096);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Command, c.command);
    EXPECT_EQ(r->Pid, 7);
    EXPECT_EQ(r->Status, "sleeping");
  }
}

TEST(ParseStatTest, StateLetters) {
  // The last three rows test the fallback: a letter with no word, the lower-case form of a known
  // letter, and a two-letter text that begins with a known one.
  const std::pair<std::string_view, std::string_view> kCases[] = {
      {"R", "running"}, {"S", "sleeping"},     {"D", "disk-wait"}, {"Z", "zombie"}, {"T", "stopped"},
      {"t", "tracing-stop"}, {"W", "paging"}, {"X", "dead"},      {"x", "dead"},   {"K", "wakekill"},
      {"P", "parked"},  {"I", "idle"},         {"Q", "unknown"},   {"r", "unknown"}, {"SS", "unknown"},
  };
  for (const auto& [letter, word] : kCases) {
    SCOPED_TRACE(letter);
    base::Result<ProcInfo> r = internal::ParseStat(StatLine("1 (c)", letter), 1, 4096);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Status, word);
  }
}

TEST(ParseStatTest, UnparsableFieldsKeepTheirDefaults) {
  // Each argument after the state fails in its own way: no digits at all, a sign on an unsigned
  // count, a fraction, a word, and digits with a letter behind them. The line as a whole must
  // still be accepted.
  base::Result<ProcInfo> r = internal::ParseStat(StatLine("5 (c)", "S", "x", "-1", "1.5", "lots", "9z"), 5, 4096);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Ppid, 0);
  EXPECT_EQ(r->CpuUser, -1);
  EXPECT_EQ(r->CpuSys, -1);
  EXPECT_EQ(r->NumThreads, -1);
  EXPECT_EQ(r->VmRSS, -1);

  // Out of range for the field's type.
  r = internal::ParseStat(StatLine("5 (c)", "S", "2147483648", "18446744073709551616", "18446744073709551615",
                                   "2147483648", "9223372036854775807"),
                          5, 4096);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // 2147483648 is one above INT32_MAX, so it is refused here and for the thread count.
  EXPECT_EQ(r->Ppid, 0);
  EXPECT_EQ(r->CpuUser, -1);
  // UINT64_MAX itself is still accepted; the utime above is one more and is refused.
  EXPECT_DOUBLE_EQ(r->CpuSys, 18446744073709551615.0 / 100);
  EXPECT_EQ(r->NumThreads, -1);
  EXPECT_EQ(r->VmRSS, -1);  // pages times page size does not fit in 64 bits
}

TEST(ParseStatTest, MalformedLines) {
  struct Case {
    std::string text;
    std::string err;
  };
  // Fills positions 0 to 20, one field short of kMinStatFields.
  const std::string twentyOne = "S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20";
  // When the parentheses or the field count are wrong, the pid text is not parsed, so the message
  // names the argument, 9. The last three rows are sound apart from the pid, and their message
  // quotes the pid text instead: one with a letter, an empty one, and one just above INT32_MAX.
  const Case kCases[] = {
      {"", "procinfo: malformed stat for pid 9"},
      {"9 cmd S 1", "procinfo: malformed stat for pid 9"},
      {"9 (cmd S 1", "procinfo: malformed stat for pid 9"},
      {"9 cmd) S 1 (", "procinfo: malformed stat for pid 9"},
      {"9 (cmd) " + twentyOne, "procinfo: too few fields in stat for pid 9"},
      {"9 (cmd)\n", "procinfo: too few fields in stat for pid 9"},
      // A file cut short inside the command name.
      {"9 (cmd", "procinfo: malformed stat for pid 9"},
      {StatLine("x9 (cmd)"), "procinfo: parse pid: parsing \"x9\": invalid syntax"},
      {StatLine("(cmd)"), "procinfo: parse pid: parsing \"\": invalid syntax"},
      {StatLine("2147483648 (cmd)"), "procinfo: parse pid: parsing \"2147483648\": value out of range"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    base::Result<ProcInfo> r = internal::ParseStat(c.text, 9, 4096);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.err);
  }
  // 22 fields are enough.
  EXPECT_TRUE(internal::ParseStat("9 (cmd) " + twentyOne + " 21\n\n", 9, 4096).ok());
}

TEST(ParseStatusUidTest, FirstUidLineSecondField) {
  struct Case {
    std::string_view text;
    // Wider than the uid itself, so that -1 can mark an error while 4294967295 stays a valid
    // expectation.
    int64_t want;  // -1: error
  };
  // 4294967295 is UINT32_MAX and passes, while 4294967296 is one too many. " Uid:" fails because
  // the label must start the line. A missing line and an unusable number give the same message.
  const Case kCases[] = {
      {"Name:\tbash\nUid:\t1000\t1001\t1002\t1003\nGid:\t5\n", 1000},
      {"Uid: 0 0 0 0", 0},
      {"Uid:\t4294967295\n", 4294967295},
      {"Name:\tx\nUid:\t7\nUid:\t8\n", 7},
      {"Name:\tx\nGid:\t5\n", -1},
      {"", -1},
      {"Uid:\n", -1},
      {"Uid:1000\n", -1},
      {"Uid:\tabc\t1\n", -1},
      {"Uid:\t4294967296\n", -1},
      {"Uid:\t-1\n", -1},
      {"Uid:\tbad\nUid:\t8\n", -1},  // only the first line counts
      {" Uid:\t7\n", -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    base::Result<uint32_t> r = internal::ParseStatusUid(c.text, "/p/1/status");
    if (c.want < 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "procinfo: Uid line not found in /p/1/status");
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, static_cast<uint32_t>(c.want));
    }
  }
}

// A scratch /proc root with one process directory.
class FakeProcTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running. With an empty path, root_ / "12" would
  // be a relative path and the directory would appear wherever the tests were started.
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
    std::filesystem::create_directory(root_ / "12");
  }
  // The stream is a temporary, so it is flushed and closed when the statement ends and the file is
  // complete before Read opens it. An existing file is replaced, which lets one test go through
  // several contents.
  void Write(const std::string& name, std::string_view text) {
    std::ofstream(root_ / "12" / name) << text;
  }
  base::Result<ProcInfo> Read() { return internal::ReadProcInfo(root_.string(), 12, 4096); }

  testutil::TempDir tmp_;
  std::filesystem::path root_;
};

TEST_F(FakeProcTest, UidFromStatus) {
  Write("stat", StatLine("12 (worker)"));
  Write("status", "Name:\tworker\nUid:\t501\t501\t501\t501\n");
  base::Result<ProcInfo> r = Read();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Command, "worker");
  // Only the status file holds 501, so this shows that its uid was merged into the result of the
  // stat file.
  EXPECT_EQ(r->Uid, 501u);
}

TEST_F(FakeProcTest, StatusWithoutUidLineStillSucceeds) {
  Write("stat", StatLine("12 (worker)"));
  Write("status", "Name:\tworker\n");
  base::Result<ProcInfo> r = Read();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Uid, 0u);
  EXPECT_EQ(r->Ppid, 1);

  // An unreadable status file is not reported either.
  std::filesystem::remove(root_ / "12" / "status");
  // A directory can be opened for reading, but read then fails with EISDIR. That is a failure
  // other than "not found", and unlike a file without read permission it also fails for root.
  std::filesystem::create_directory(root_ / "12" / "status");
  r = Read();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Uid, 0u);
}

TEST_F(FakeProcTest, GoneProcessIsNotFoundAtEitherRead) {
  base::Result<ProcInfo> r = Read();  // no stat
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrNotFound()));
  EXPECT_EQ(r.error().message(), "procinfo: process not found");

  Write("stat", StatLine("12 (worker)"));  // stat read, status gone
  r = Read();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrNotFound()));

  // Here the whole process directory is missing, where pid 12 lacked only a file; both come back
  // from open as ENOENT.
  r = internal::ReadProcInfo(root_.string(), 13, 4096);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrNotFound()));
}

TEST_F(FakeProcTest, ReadFailuresAndMalformedStat) {
  // The same directory trick as for status, but stat is required, so the failure must come back as
  // an error with its path and cause.
  std::filesystem::create_directory(root_ / "12" / "stat");
  base::Result<ProcInfo> r = Read();
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().Is(ErrNotFound()));
  EXPECT_EQ(r.error().message(), "procinfo: read " + (root_ / "12" / "stat").string() + ": is a directory");

  std::filesystem::remove(root_ / "12" / "stat");
  Write("stat", "12 (trunc");
  Write("status", "Uid:\t1\n");
  // The stat text ends inside the command, so parsing fails before the usable status file is
  // looked at.
  r = Read();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "procinfo: malformed stat for pid 12");

  // 2 MiB, twice the reader's limit. The text has no parentheses either, so an error about size
  // rather than a malformed stat shows that the reader refused it before any parsing.
  Write("stat", std::string(2 << 20, 'x'));
  r = Read();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "procinfo: read " + (root_ / "12" / "stat").string() + ": file too large");
}

TEST(GetProcInfoTest, ReadsTheTestProcessItself) {
  rt::Context ctx = rt::Background();
  base::Result<ProcInfo> r = GetProcInfo(ctx, getpid());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Pid, getpid());
  EXPECT_EQ(r->Ppid, getppid());
  EXPECT_EQ(r->Uid, getuid());
  // The process is running at the moment the kernel writes out its state, because it is the one
  // making the read.
  EXPECT_EQ(r->Status, "running");
  EXPECT_GE(r->NumThreads, 1);
  EXPECT_GT(r->VmRSS, 0);
  EXPECT_EQ(r->VmRSS % PageSize(), 0);
  EXPECT_GE(r->CpuUser, 0);
  EXPECT_GE(r->CpuSys, 0);
  // The kernel cuts long names short, so the expected command is taken from the kernel's comm file
  // and not from the program's path.
  std::string comm;
  std::getline(std::ifstream("/proc/self/comm"), comm);
  EXPECT_EQ(r->Command, comm);
}

// Seconds plus millionths: 1 s and 500000 us give 1.5.
double Seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

// A child burns unequal, measurable amounts of user time (arithmetic) and
// system time (copying from /dev/zero), reports what the kernel counted for
// it, and waits: its stat file must tell the same, each in its own field.
TEST(GetProcInfoTest, CpuTimesOfAProcessThatBurntCpu) {
  // The targets lie much further apart than the 0.05 tolerance used at the end, so that user and
  // system time read from each other's field would be noticed.
  constexpr double kUserSeconds = 0.4, kSysSeconds = 0.15;
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child must not return into the test framework it inherited through fork, or the remaining
  // tests would run twice. It leaves only through _exit or the parent's SIGKILL.
  if (child == 0) {
    int zero = open("/dev/zero", O_RDONLY | O_CLOEXEC);
    static char buf[1 << 20];
    // volatile makes every store count, so the compiler cannot drop the loop that burns user time.
    volatile uint64_t sink = 0;
    double got[2] = {0, 0};
    // Goes by the kernel's own figures, not by elapsed time, so a busy machine only makes it take
    // longer. Each kind of work stops once its own target is reached.
    while (got[0] < kUserSeconds || got[1] < kSysSeconds) {
      if (got[0] < kUserSeconds) {
        for (uint64_t i = 0; i < 1000000; ++i) sink = sink + i * 2654435761u;
      }
      // Each read makes the kernel fill 1 MiB with zeros, which is counted as system time.
      if (got[1] < kSysSeconds && read(zero, buf, sizeof buf) < 0) _exit(1);
      rusage ru{};
      getrusage(RUSAGE_SELF, &ru);
      got[0] = Seconds(ru.ru_utime);
      got[1] = Seconds(ru.ru_stime);
    }
    if (write(report[1], got, sizeof got) != static_cast<ssize_t>(sizeof got)) _exit(1);
    // Stays alive so that its stat file can be read, and sleeps so that the counts hardly move
    // after the report.
    for (;;) pause();
  }
  // Without this the parent would hold a write end itself, and if the child died before reporting,
  // the read below would block forever instead of seeing the end of the pipe.
  close(report[1]);
  double counted[2] = {0, 0};
  const bool reported = read(report[0], counted, sizeof counted) == static_cast<ssize_t>(sizeof counted);
  close(report[0]);
  base::Result<ProcInfo> r = GetProcInfo(rt::Background(), child);
  // The child is killed and reaped before the results are asserted. A failing ASSERT returns from
  // the test at once and would leave the child paused for good, which is why the outcome of the
  // read is kept in reported until then.
  kill(child, SIGKILL);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  ASSERT_TRUE(reported);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The slack of 0.02 is two ticks of the stat file's hundredths.
  EXPECT_GE(r->CpuUser, kUserSeconds - 0.02);
  EXPECT_GE(r->CpuSys, kSysSeconds - 0.02);
  // The stat file counts in hundredths; the child ran on for a moment.
  EXPECT_NEAR(r->CpuUser, counted[0], 0.05);
  EXPECT_NEAR(r->CpuSys, counted[1], 0.05);
}

TEST(GetProcInfoTest, FollowsAChildToItsEnd) {
  testutil::Child sleeper({"/bin/sleep", "600"}, {});
  ASSERT_TRUE(sleeper.ok()) << sleeper.StartError();
  const pid_t child = sleeper.pid();
  rt::Context ctx = rt::Background();
  base::Result<ProcInfo> r = GetProcInfo(ctx, child);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Pid, child);
  EXPECT_EQ(r->Ppid, getpid());
  EXPECT_EQ(r->NumThreads, 1);

  kill(child, SIGKILL);
  siginfo_t info{};
  // Waits for the end without reaping, so the child stays a zombie.
  ASSERT_EQ(waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);
  r = GetProcInfo(ctx, child);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // A process that has ended but is not yet reaped keeps its /proc entry, so this is a normal
  // result and not ErrNotFound.
  EXPECT_EQ(r->Status, "zombie");

  // Reaping the child removes its /proc entry, so Wait must come after the zombie check and before
  // the not-found check. The expected status is 128 + 9 = 137.
  EXPECT_EQ(sleeper.Wait(), 128 + SIGKILL);
  r = GetProcInfo(ctx, child);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrNotFound()));
  // Linux has no /proc/0 or /proc/-1, so neither number can succeed.
  EXPECT_FALSE(GetProcInfo(ctx, 0).ok());
  EXPECT_FALSE(GetProcInfo(ctx, -1).ok());
}

}  // namespace
}  // namespace procinfo

namespace procinfo {

TEST(ProcStartTimeTest, ParsesTicksAndBootTime) {
  // The command holds a ")" of its own. Splitting at the first one would add a field in front, and
  // position 19 would then hold 0 instead of 12345.
  EXPECT_EQ(internal::ParseStatStartTicks("7 (a ) b) S 1 7 7 0 -1 4194560 1 0 0 0 2 3 0 0 20 0 1 0 12345 100 2"),
            12345);
  // Three fields, where the start time needs 20.
  EXPECT_EQ(internal::ParseStatStartTicks("7 (a) S 1 7"), std::nullopt);
  EXPECT_EQ(internal::ParseBootTime("cpu 1 2 3\nbtime 1700000000\nprocesses 9\n"), 1700000000);
  EXPECT_EQ(internal::ParseBootTime("cpu 1 2 3\n"), std::nullopt);
  EXPECT_EQ(internal::StartTimeMs(1700000000, 12345), int64_t{1700000000} * 1000 + 123450);
}

// Neither count can be negative: a sign the text carries is refused, not
// taken as a time before boot or before the epoch.
TEST(ProcStartTimeTest, NegativeTicksAndBootTimeAreRefused) {
  EXPECT_EQ(internal::ParseStatStartTicks("7 (a) S 1 7 7 0 -1 4194560 1 0 0 0 2 3 0 0 20 0 1 0 -5 100 2"),
            std::nullopt);
  // A minus sign alone is not refused: "-0" has magnitude 0, which is within the lower bound of 0.
  EXPECT_EQ(internal::ParseStatStartTicks("7 (a) S 1 7 7 0 -1 4194560 1 0 0 0 2 3 0 0 20 0 1 0 -0 100 2"), 0);
  EXPECT_EQ(internal::ParseBootTime("btime -1\n"), std::nullopt);
  EXPECT_EQ(internal::ParseBootTime("btime -1700000000\n"), std::nullopt);
}

// The largest counts the parsers take still give a start time within 64 bits
// (the sanitizer build traps an overflow); one more tick is refused.
TEST(ProcStartTimeTest, LargestAcceptedCountsDoNotOverflow) {
  auto stat = [](std::string_view ticks) {
    return fmt::format("7 (a) S 1 7 7 0 -1 4194560 1 0 0 0 2 3 0 0 20 0 1 0 {} 100 2", ticks);
  };
  // The same bounds as in the parsers. At 10 ms a tick and 1000 ms a second, each term comes to at
  // most half of INT64_MAX.
  const int64_t maxTicks = std::numeric_limits<int64_t>::max() / 20;
  const int64_t maxBoot = std::numeric_limits<int64_t>::max() / 2000;
  ASSERT_EQ(internal::ParseStatStartTicks(stat(std::to_string(maxTicks))), maxTicks);
  ASSERT_EQ(internal::ParseBootTime(fmt::format("btime {}\n", maxBoot)), maxBoot);
  EXPECT_GT(internal::StartTimeMs(maxBoot, maxTicks), 0);
  EXPECT_EQ(internal::ParseStatStartTicks(stat(std::to_string(maxTicks + 1))), std::nullopt);
  // INT64_MAX / 10 ticks would still fit when turned into milliseconds alone, but would leave no
  // room for the boot time, so it must be refused.
  EXPECT_EQ(internal::ParseStatStartTicks(stat(std::to_string(std::numeric_limits<int64_t>::max() / 10))),
            std::nullopt);
}

TEST(ProcStartTimeTest, OwnProcessStartedBeforeNowAndStaysTheSame) {
  auto a = GetProcStartTimeMs(getpid());
  ASSERT_TRUE(a) << a.error().message();
  int64_t nowMs = static_cast<int64_t>(time(nullptr)) * 1000;
  // time() drops the fraction of the current second, so a process started within that second can
  // seem to lie ahead of nowMs; the extra 1000 ms covers this.
  EXPECT_LE(*a, nowMs + 1000);
  EXPECT_GT(*a, 0);
  auto b = GetProcStartTimeMs(getpid());
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  // Far above the largest pid Linux hands out, so no process can have it.
  EXPECT_FALSE(GetProcStartTimeMs(0x7ffffff0));
}

}  // namespace procinfo
