#include "pkg/base/log.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(LogTest, PrefixDateAndOneNewline) {
  std::vector<std::string> lines;
  LogSink old = SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  SetLogPrefix("[PID:42] ");
  Logf("hello {}", "world");
  Log("already terminated\n");
  SetLogPrefix("");
  SetLogSink(old);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(RE2::FullMatch(lines[0], R"(\[PID:42\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d hello world\n)")) << lines[0];
  EXPECT_TRUE(RE2::FullMatch(lines[1], R"(\[PID:42\] .* already terminated\n)")) << lines[1];
}

TEST(LogTest, ConcurrentLinesStayWhole) {
  std::vector<std::string> lines;
  LogSink old = SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; i++) Logf("thread {} line {}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  SetLogSink(old);
  ASSERT_EQ(lines.size(), 400u);
  for (const auto& l : lines) EXPECT_TRUE(RE2::FullMatch(l, R"(.* thread \d line \d+\n)")) << l;
}

}  // namespace
}  // namespace base
