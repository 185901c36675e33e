// LinkStreamCap: the byte streams a connection server keeps open for each
// local link (a file stream's writer, a copy's reader), capped per link so
// that one client cannot hold the server's streams, descriptors and memory;
// the upstream, whose link carries every stream of the host, is not capped.
//
//   auto slot = cap->Take(link);     // "too many open streams for this link (at most 16)"
//   ...                              // the stream runs while slot is held
//   slot->reset();                   // or its last copy goes: the slot is free again
//
// Thread-safe; a slot may be let go on any thread, also after the cap.
#pragma once

#include <cstddef>
#include <memory>
#include <unordered_map>

#include "pkg/base/mutex.h"
#include "pkg/base/result.h"
#include "pkg/baseds/baseds.h"

namespace kuvremote {

inline constexpr size_t kMaxStreamsPerLink = 16;

class LinkStreamCap {
 public:
  explicit LinkStreamCap(size_t perLink);

  // One more open stream for link, held until the returned slot goes, or the
  // refusal "too many open streams for this link (at most <perLink>)".
  base::Result<std::shared_ptr<void>> Take(baseds::LinkId link);
  size_t Open(baseds::LinkId link);

 private:
  struct State {
    base::Mutex mu;
    std::unordered_map<baseds::LinkId, size_t> open GUARDED_BY(mu);
  };
  const size_t perLink_;
  const std::shared_ptr<State> state_;
};

}  // namespace kuvremote
