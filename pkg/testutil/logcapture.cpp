/*
 * Collects log lines through a sink that appends to lines_ under mu_ and then wakes waiters. Lines
 * are stored as written, and only Lines() strips them; searches see the date and line break too.
 */
#include "pkg/testutil/logcapture.h"

#include <chrono>

namespace testutil {
namespace {

// Outcomes are waited on, never timed: generous even under the sanitizers.
constexpr auto kWait = std::chrono::seconds(30);

// The line without the "2006/01/02 15:04:05 " date and the line break.
std::string Message(std::string_view line) {
  // "2006/01/02 " is 11 characters and "15:04:05 " is 9. A line without the separators at 4, 7 and
  // 19 keeps its front.
  constexpr size_t kDateLen = 20;
  if (line.size() >= kDateLen && line[4] == '/' && line[7] == '/' && line[kDateLen - 1] == ' ') {
    line.remove_prefix(kDateLen);
  }
  if (line.ends_with('\n')) line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

LogCapture::LogCapture() {
  prev_ = base::SetLogSink([this](std::string_view line) {
    {
      base::MutexLock lock(mu_);
      lines_.emplace_back(line);
    }
    cv_.NotifyAll();
  });
}

// The sink captures this, so it is replaced before the members it uses are destroyed.
LogCapture::~LogCapture() { base::SetLogSink(prev_); }

std::vector<std::string> LogCapture::Lines() {
  base::MutexLock lock(mu_);
  std::vector<std::string> out;
  out.reserve(lines_.size());
  for (const std::string& l : lines_) out.push_back(Message(l));
  return out;
}

std::string LogCapture::Text() {
  base::MutexLock lock(mu_);
  std::string out;
  for (const std::string& l : lines_) out += l;
  return out;
}

size_t LogCapture::Count(std::string_view needle) {
  base::MutexLock lock(mu_);
  size_t n = 0;
  // Adds one per matching line, however often needle occurs in it.
  for (const std::string& l : lines_) n += l.find(needle) != std::string::npos;
  return n;
}

bool LogCapture::WaitFor(std::string_view needle) { return !WaitForLine(needle).empty(); }

std::string LogCapture::WaitForLine(std::string_view needle) {
  base::MutexLock lock(mu_);
  std::string found;
  // Each check rescans from the first line, so one logged before the call matches too; the
  // earliest match wins.
  cv_.WaitFor(mu_, kWait, [&]() REQUIRES(mu_) {
    for (const std::string& l : lines_) {
      if (l.find(needle) != std::string::npos) {
        found = l;
        return true;
      }
    }
    return false;
  });
  return found;
}

}  // namespace testutil
