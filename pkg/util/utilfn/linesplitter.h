// LineSplitter: the newline framing of utilfn::StreamToLines for a caller
// that does its own reading (a poll loop with a deadline, say).
//
//   utilfn::LineSplitter lines;
//   lines.Feed(std::string_view(buf, n), [](std::string line) { ... });
//
// Feed takes the bytes of one read and calls lineFn once per line completed,
// in order, without its line feed (a carriage return stays). A partial line
// is kept for the next Feed; a line longer than kMaxLineLength is dropped
// whole, silently.
//
// Not thread-safe: one reader.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/util/utilfn/utilfn.h"  // kMaxLineLength

namespace utilfn {

class LineSplitter {
 public:
  template <typename Fn>
  void Feed(std::string_view data, Fn&& lineFn) {
    while (!data.empty()) {
      const size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        hold(data);
        return;
      }
      if (!discarding_ && pending_.size() + nl <= kMaxLineLength) {
        std::string line = std::move(pending_);
        line.append(data.data(), nl);
        lineFn(std::move(line));
      }
      pending_ = std::string();
      discarding_ = false;
      data.remove_prefix(nl + 1);
    }
  }

 private:
  // Keeps the start of a line, or skips it once it is too long.
  void hold(std::string_view part) {
    if (discarding_ || pending_.size() + part.size() > kMaxLineLength) {
      pending_ = std::string();  // give the memory back while skipping
      discarding_ = true;
    } else {
      pending_.append(part);
    }
  }

  std::string pending_;
  bool discarding_ = false;
};

}  // namespace utilfn
