// LinkStreamCap: the byte streams a connection server keeps open for the
// local links of each token (a file stream's writer, a copy's reader),
// capped per token across all its links, so that one client cannot hold the
// server's streams, descriptors and memory, reconnecting or not; the
// upstream, whose link carries every stream of the host, is not capped.
//
//   auto slot = cap->Take(identity);  // "too many open streams for this token (at most 16)"
//   ...                              // the stream runs while slot is held
//   slot->reset();                   // or its last copy goes: the slot is free again
//
// Thread-safe; a slot may be let go on any thread, also after the cap.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

#include "pkg/base/mutex.h"
#include "pkg/base/result.h"

namespace kuvremote {

inline constexpr size_t kMaxStreamsPerToken = 16;

class LinkStreamCap {
 public:
  explicit LinkStreamCap(size_t perToken);

  // One more open stream for the token identity names, held until the
  // returned slot goes, or the refusal "too many open streams for this token
  // (at most <perToken>)".
  base::Result<std::shared_ptr<void>> Take(const std::string& identity);
  size_t Open(const std::string& identity);

 private:
  struct State {
    base::Mutex mu;
    std::unordered_map<std::string, size_t> open GUARDED_BY(mu);
  };
  const size_t perToken_;
  const std::shared_ptr<State> state_;
};

}  // namespace kuvremote
