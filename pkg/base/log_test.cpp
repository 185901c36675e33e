/*
 * Captures lines through a sink of its own to check their shape and that lines from several
 * threads stay whole. Prefix and sink belong to the whole process and the sink refers to a local
 * vector, so each test puts the old sink back.
 */
#include "pkg/base/log.h"

#include <gtest/gtest.h>

#include <regex>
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
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[PID:42\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d hello world\n)")))
      << lines[0];
  // The dot does not match a newline and the whole line must match, so a second newline would
  // fail.
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\[PID:42\] .* already terminated\n)"))) << lines[1];
}

TEST(LogTest, ConcurrentLinesStayWhole) {
  std::vector<std::string> lines;
  // The vector needs no lock of its own: the logger calls the sink with its lock held.
  LogSink old = SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; i++) Logf("thread {} line {}", t, i);
    });
  }
  // All writers must be done before the sink is swapped and lines is read.
  for (auto& th : threads) th.join();
  SetLogSink(old);
  ASSERT_EQ(lines.size(), 400u);
  const std::regex line(R"(.* thread \d line \d+\n)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
}

}  // namespace
}  // namespace base
