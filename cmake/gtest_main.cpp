// The main of every test program. It runs the tests as GoogleTest's own main
// does, and then tells a run that skipped tests apart from one that passed:
// each skipped test is printed with its reason on a line of its own
// ("kuv-test-skipped: Suite.Name: reason"), and the program exits with
// kSkipExitCode, which ctest reports as skipped (SKIP_RETURN_CODE). A
// failure still exits with 1, after a recap of every failure's place and
// message: the end-to-end tests log a great deal, and whoever reads only the
// tail of a run (a CI summary) still sees why it failed.
//
// SIGPIPE is ignored: a test that writes to a child which has already exited
// (a start-up that fails before reading its input) meets EPIPE, an expected
// case, instead of the whole program dying with no test named. Children start
// through base::Spawn or testutil::Child, which give them the default action
// back, so the programs under test inherit nothing from this.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <string>

namespace {

constexpr int kSkipExitCode = 77;

// The reason GTEST_SKIP gave, on one line.
std::string SkipReason(const testing::TestResult& result) {
  for (int i = 0; i < result.total_part_count(); ++i) {
    const testing::TestPartResult& part = result.GetTestPartResult(i);
    if (!part.skipped()) continue;
    std::string reason = part.message();
    for (char& c : reason) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    return reason.empty() ? "no reason given" : reason;
  }
  return "no reason given";
}

// Each failed test's failures, again, at the end of the output.
void PrintFailureRecap(const testing::UnitTest& unit) {
  std::printf("kuv-test-failures:\n");
  for (int s = 0; s < unit.total_test_suite_count(); ++s) {
    const testing::TestSuite& suite = *unit.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const testing::TestInfo& info = *suite.GetTestInfo(t);
      const testing::TestResult& result = *info.result();
      if (!info.should_run() || !result.Failed()) continue;
      for (int i = 0; i < result.total_part_count(); ++i) {
        const testing::TestPartResult& part = result.GetTestPartResult(i);
        if (!part.failed()) continue;
        std::printf("  %s.%s at %s:%d:\n%s\n", suite.name(), info.name(),
                    part.file_name() != nullptr ? part.file_name() : "?", part.line_number(), part.message());
      }
    }
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleTest(&argc, argv);
  const int code = RUN_ALL_TESTS();
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  if (code != 0) {
    PrintFailureRecap(unit);
    return code;
  }
  if (unit.skipped_test_count() == 0) return 0;
  for (int s = 0; s < unit.total_test_suite_count(); ++s) {
    const testing::TestSuite& suite = *unit.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const testing::TestInfo& info = *suite.GetTestInfo(t);
      if (!info.should_run() || !info.result()->Skipped()) continue;
      std::printf("kuv-test-skipped: %s.%s: %s\n", suite.name(), info.name(), SkipReason(*info.result()).c_str());
    }
  }
  std::fflush(stdout);
  return kSkipExitCode;
}
