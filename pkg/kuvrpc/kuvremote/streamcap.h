// LinkStreamCap: the byte streams a connection server keeps open for the
// local links of each token (a file stream's writer, a copy's reader),
// capped per token across all its links, so that one client cannot hold the
// server's streams, descriptors and memory, reconnecting or not; the
// upstream, whose link carries every stream of the host, is not capped.
//
//   auto slot = cap->Take(identity, link);  // "too many open streams for this token (at most 16)"
//   ...                                    // the stream runs while slot is held
//   slot->reset();                         // or its last copy goes: the slot is free again
//   cap->LinkGone(link);                   // or its link goes: all its slots are free at once
//
// Thread-safe; a slot may be let go on any thread, also after the cap.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/base/mutex.h"
#include "pkg/base/result.h"
#include "pkg/baseds/baseds.h"

namespace kuvremote {

inline constexpr size_t kMaxStreamsPerToken = 16;
// The refusal of a stream asked for by a link that has gone.
inline constexpr std::string_view kStreamAskerGoneText = "the connection that asked for the stream has closed";

class LinkStreamCap {
 public:
  explicit LinkStreamCap(size_t perToken);

  // One more open stream for the token identity names, asked for by link,
  // held until the returned slot goes or LinkGone(link), or the refusal "too
  // many open streams for this token (at most <perToken>)" ("the connection
  // that asked for the stream has closed" for a link gone already).
  base::Result<std::shared_ptr<void>> Take(const std::string& identity, baseds::LinkId link);
  // The link has gone: its slots are free now, though its streams may take
  // a while to wind down (their slots' later release counts for nothing).
  void LinkGone(baseds::LinkId link);
  size_t Open(const std::string& identity);
  // The links that hold slots of identity and have not gone (LinkGone).
  std::vector<baseds::LinkId> Holders(const std::string& identity);

 private:
  struct LinkSlots {
    std::unordered_map<std::string, size_t> held;  // by the token each was taken for
    bool gone = false;  // released in one go; its slots' own ends are left to come
  };
  struct State {
    base::Mutex mu;
    std::unordered_map<std::string, size_t> open GUARDED_BY(mu);
    std::unordered_map<baseds::LinkId, LinkSlots> byLink GUARDED_BY(mu);
  };
  const size_t perToken_;
  const std::shared_ptr<State> state_;
};

}  // namespace kuvremote
