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

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/log.h"
#include "pkg/base/mutex.h"

namespace testutil {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines so far as their callers worded them: no date in front, no line break.
  std::vector<std::string> Lines() EXCLUDES(mu_);
  // Everything logged so far, exactly as written.
  std::string Text() EXCLUDES(mu_);
  // How many lines so far hold needle.
  size_t Count(std::string_view needle) EXCLUDES(mu_);
  // True once a line holding needle is logged (waits up to 30 seconds).
  bool WaitFor(std::string_view needle) EXCLUDES(mu_);
  // That line, as written; "" when none came in time.
  std::string WaitForLine(std::string_view needle) EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
  base::LogSink prev_;
};

}  // namespace testutil
