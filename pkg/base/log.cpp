/*
 * Writes the log of the whole process through one shared state: a prefix, a destination and the
 * mutex that guards both. Log puts a complete line together and hands it over before it gives up
 * the lock, which keeps lines whole and in one order.
 */
#include "pkg/base/log.h"

#include <time.h>
#include <unistd.h>

#include "pkg/base/io.h"
#include "pkg/base/mutex.h"

namespace base {
namespace {

struct LoggerState {
  Mutex mu;
  std::string prefix GUARDED_BY(mu);
  LogSink sink GUARDED_BY(mu);
};

LoggerState& State() {
  static LoggerState* state = new LoggerState();  // never destroyed: threads may log during exit
  return *state;
}

}  // namespace

void WriteLogToStderr(std::string_view line) {
  (void)WriteAllFd(STDERR_FILENO, line.data(), line.size());  // nowhere to report a failed log write
}

std::string LogTimestamp() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  ::localtime_r(&ts.tv_sec, &tm);
  // tm_year counts from 1900 and tm_mon from 0.
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void Log(std::string_view text) {
  LoggerState& s = State();
  // Taken before the lock, so when threads compete, a line may follow one with a slightly later
  // time.
  std::string stamp = LogTimestamp();
  MutexLock lock(s.mu);
  std::string line;
  line.reserve(s.prefix.size() + stamp.size() + text.size() + 1);
  line.append(s.prefix).append(stamp).append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  if (s.sink) {
    s.sink(line);
  } else {
    WriteLogToStderr(line);
  }
}

void SetLogPrefix(std::string prefix) {
  LoggerState& s = State();
  MutexLock lock(s.mu);
  s.prefix = std::move(prefix);
}

LogSink SetLogSink(LogSink sink) {
  LoggerState& s = State();
  MutexLock lock(s.mu);
  // The swap waits for the lock under which sinks are called, so once this returns no other thread
  // is still inside the old sink through the logger, and what it refers to may go.
  LogSink old = std::move(s.sink);
  s.sink = std::move(sink);
  return old;
}

}  // namespace base
