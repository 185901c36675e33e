// LogCapture takes the process's log (base::Log and friends) for as long as
// it lives and gives the lines back to the test; the previous destination is
// restored when it goes. One at a time per process.
//
//   testutil::LogCapture log;
//   ...
//   EXPECT_TRUE(log.WaitFor("[error] timeout draining channel"));
//
// Thread-safe: lines may come from any task.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/log.h"

namespace testutil {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines so far as their callers worded them: no date in front, no line break.
  std::vector<std::string> Lines();
  // Everything logged so far, exactly as written.
  std::string Text();
  // How many lines so far hold needle.
  size_t Count(std::string_view needle);
  // True once a line holding needle is logged (waits up to 30 seconds).
  bool WaitFor(std::string_view needle);
  // That line, as written; "" when none came in time.
  std::string WaitForLine(std::string_view needle);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  base::LogSink prev_;
};

}  // namespace testutil
