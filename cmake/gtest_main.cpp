// The main of every test program. It runs the tests as GoogleTest's own main
// does, and then tells a run that skipped tests apart from one that passed:
// each skipped test is printed with its reason on a line of its own
// ("kuv-test-skipped: Suite.Name: reason"), and the program exits with
// kSkipExitCode, which ctest reports as skipped (SKIP_RETURN_CODE). A
// failure still exits with 1.
#include <gtest/gtest.h>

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

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int code = RUN_ALL_TESTS();
  if (code != 0) return code;
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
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
