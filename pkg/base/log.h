// The process-wide logger.
//
// Every line is written as one write of "<prefix><local date> <local time> <text>\n",
// the date as 2006/01/02 and the time as 15:04:05, so lines from many threads
// never interleave. A text that already ends in a newline gets no second one.
//
// The default destination is standard error. Roles that log elsewhere (the
// connection server's development log, a daemonised job manager's job log)
// swap the sink at start-up; tests capture lines the same way.
//
// Thread-safe. The sink is called with the logger's lock held, so a sink must
// not log.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace base {

using LogSink = std::function<void(std::string_view line)>;

void Log(std::string_view text);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  Log(fmt::format(format, std::forward<Args>(args)...));
}

// Text put before the date on every line ("[PID:%d] "); empty by default.
void SetLogPrefix(std::string prefix);

// Replaces the destination of whole lines; returns the previous sink. An empty
// sink restores standard error.
LogSink SetLogSink(LogSink sink);

// The sink that writes to standard error.
void WriteLogToStderr(std::string_view line);

// The "2006/01/02 15:04:05 " text for the current local time.
std::string LogTimestamp();

}  // namespace base
