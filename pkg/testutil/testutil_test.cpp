#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "pkg/base/log.h"
#include "pkg/testutil/child.h"
#include "pkg/testutil/logcapture.h"
#include "pkg/testutil/scopedenv.h"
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

TEST(ChildTest, CarriesTheStandardStreamsAndTheExitCode) {
  Child c({"/bin/sh", "-c", "read line; echo \"got $line\"; echo oops >&2; exit 3"}, {});
  ASSERT_TRUE(c.ok()) << c.StartError();
  ASSERT_TRUE(c.WriteStdin("hi\n"));
  EXPECT_EQ(c.ReadLine(), "got hi");
  EXPECT_EQ(c.Wait(), 3);
  EXPECT_EQ(c.Stderr(), "oops\n");

  Child missing({"/nonexistent/prog"}, {});
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.StartError(), "fork/exec /nonexistent/prog: no such file or directory");
}

}  // namespace
}  // namespace testutil
