// WaitUntil polls cond on the calling thread, in real time, until it holds or
// limit has passed. Its result reads as a bool and, when the wait failed,
// says what was awaited:
//
//   ASSERT_TRUE(testutil::WaitUntil([&] { return peer.Closed(); }, 10s, "the peer's end of file"));
//   // on failure: "timed out after 10000 ms waiting for the peer's end of file"
//
// For a state nothing signals (a file, /proc, another process's socket); a
// state a test's own object signals is better awaited on that signal.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace testutil {

inline testing::AssertionResult WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit,
                                          std::string_view what) {
  constexpr auto kPollInterval = std::chrono::milliseconds(2);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // One look after the deadline, so a slow cond still gets its last chance.
      if (cond()) break;
      return testing::AssertionFailure() << "timed out after " << limit.count() << " ms waiting for " << what;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return testing::AssertionSuccess();
}

// Whether thread tid of this process is asleep (blocked in the kernel), from
// its stat line: for a state whose only sign is that a thread waits.
inline bool ThreadSleeps(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(f, line);
  const size_t afterName = line.rfind(')');
  return afterName != std::string::npos && afterName + 2 < line.size() && line[afterName + 2] == 'S';
}

}  // namespace testutil
