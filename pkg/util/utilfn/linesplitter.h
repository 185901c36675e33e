// LineSplitter: the newline framing of every line-framed stream and socket
// of the program, for a caller that does its own reading (an event loop, a
// poll loop with a deadline, a blocking reader).
//
//   utilfn::LineSplitter lines;
//   lines.Feed(std::string_view(buf, n), [](std::string line) { ... });
//   lines.FeedViews(std::string_view(buf, n), [](std::string_view line) { ... });
//
// Feed takes the bytes of one read and calls lineFn once per line completed,
// in order, without its line feed (a carriage return stays). FeedViews does
// the same with views that are valid during the call only (into data, or
// into the part kept from earlier reads), so a line read whole costs no
// copy. A partial line is kept for the next Feed; a line longer than
// kMaxLineLength (line feed excluded) is dropped whole, up to its line feed,
// and counted in Dropped(): the caller decides whether to log it. Empty
// lines are passed on: what they mean is the caller's to say.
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
  void FeedViews(std::string_view data, Fn&& lineFn) {
    split(data, lineFn, [&lineFn](std::string& line) { lineFn(std::string_view(line)); });
  }

  template <typename Fn>
  void Feed(std::string_view data, Fn&& lineFn) {
    split(data, [&lineFn](std::string_view line) { lineFn(std::string(line)); },
          [&lineFn](std::string& line) { lineFn(std::move(line)); });
  }

  // Lines dropped for their length so far.
  size_t Dropped() const { return dropped_; }
  // Bytes of a partial line held.
  size_t Held() const { return pending_.size(); }
  // Forgets a partial line (the end of input: bytes after the last line
  // feed are no line).
  void Reset() {
    pending_ = std::string();
    discarding_ = false;
  }

 private:
  static constexpr size_t kKeepCapacity = 1024 * 1024;

  // whole: a line read in one piece (a view into data); joined: one made of
  // the part kept and the rest (the kept buffer itself, which joined may
  // take: a long line is never copied).
  template <typename Whole, typename Joined>
  void split(std::string_view data, Whole&& whole, Joined&& joined) {
    while (!data.empty()) {
      const size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        hold(data);
        return;
      }
      if (discarding_ || pending_.size() + nl > kMaxLineLength) {
        ++dropped_;
        pending_ = std::string();
      } else if (pending_.empty()) {
        whole(data.substr(0, nl));
      } else {
        std::string line = std::move(pending_);
        pending_ = std::string();
        line.append(data.data(), nl);
        joined(line);
        // A buffer the line's taker left is kept for the next one, unless
        // it grew large.
        if (line.capacity() <= kKeepCapacity) {
          line.clear();
          pending_ = std::move(line);
        }
      }
      discarding_ = false;
      data.remove_prefix(nl + 1);
    }
  }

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
  size_t dropped_ = 0;
};

}  // namespace utilfn
