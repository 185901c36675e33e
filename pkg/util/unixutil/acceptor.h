// Acceptor: the one accept discipline of every listening socket of a
// process (the connection server's local listener, the job socket), run by
// the event loop that also reads the connections it accepted.
//
//   unixutil::Acceptor acceptor(listenFd, clock);
//   if (acceptor.Ready()) acceptor.Pass([](base::UniqueFd c) { ... });
//   next wake-up: acceptor.ResumeAt() while acceptor.Backing()
//
// - A pass takes at most kMaxAcceptsPerPass connections, so that a stream of
//   newcomers never keeps the loop from reading those it has: between two
//   passes the loop reads every readable connection, and the newcomers wait
//   in the kernel's listen queue, which is short (kListenBacklog) so that an
//   honest client waits behind few that a churn queued, not thousands.
// - A connection whose peer has closed it having sent nothing is closed at
//   accept: no endpoint, no log line, no place among the pass's
//   kMaxAcceptsPerPass; a pass takes kMaxDeadAcceptsPerPass of those at most.
// - Running out of descriptors, buffers or memory pauses accepting for
//   kAcceptBackoffMin, doubling up to kAcceptBackoffMax while it lasts; the
//   first failure of such a run is logged ("error accepting connection:
//   <error>"), not the rest. Any other error ends accepting (logged too,
//   but for the listener closed or shut down): Pass returns kEnded, and
//   every later pass does.
//
// Not thread-safe: the loop's thread only. The listener is not owned.
#pragma once

#include <chrono>
#include <functional>

#include "pkg/base/io.h"
#include "pkg/rt/clock.h"

namespace unixutil {

inline constexpr int kMaxAcceptsPerPass = 16;
inline constexpr int kMaxDeadAcceptsPerPass = 256;
inline constexpr int kListenBacklog = 64;
inline constexpr auto kAcceptBackoffMin = std::chrono::milliseconds(100);
inline constexpr auto kAcceptBackoffMax = std::chrono::seconds(1);

class Acceptor {
 public:
  enum class Outcome {
    kDrained,  // the queue is empty, or the pass took its share
    kBacking,  // out of a resource: Ready() again at ResumeAt()
    kEnded,    // the listener failed or was closed: accept no more
  };

  // listenFd: a listening stream socket, made non-blocking here.
  Acceptor(int listenFd, const rt::Clock& clock);

  int fd() const { return fd_; }
  // Whether a pass may run now (not ended, not backing off).
  bool Ready() const;
  bool Ended() const { return ended_; }
  bool Backing() const { return backing_; }
  rt::TimePoint ResumeAt() const { return resumeAt_; }

  // One pass: hands each live connection (close-on-exec, non-blocking) to
  // onConn, which must not wait.
  Outcome Pass(const std::function<void(base::UniqueFd)>& onConn);

 private:
  const int fd_;
  const rt::Clock& clock_;
  bool ended_ = false;
  bool backing_ = false;
  rt::TimePoint resumeAt_{};
  std::chrono::milliseconds backoff_ = kAcceptBackoffMin;
};

}  // namespace unixutil
