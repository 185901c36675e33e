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

#include <chrono>
#include <functional>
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

}  // namespace testutil
