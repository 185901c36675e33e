#include "pkg/util/unixutil/acceptor.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>

#include "pkg/base/log.h"
#include "pkg/util/unixutil/admission.h"

namespace unixutil {

Acceptor::Acceptor(int listenFd, const rt::Clock& clock) : fd_(listenFd), clock_(clock) {
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

bool Acceptor::Ready() const { return !ended_ && (!backing_ || clock_.Now() >= resumeAt_); }

Acceptor::Outcome Acceptor::Pass(const std::function<void(base::UniqueFd)>& onConn) {
  if (ended_) return Outcome::kEnded;
  if (backing_ && clock_.Now() < resumeAt_) return Outcome::kBacking;
  int live = 0;
  int dead = 0;
  while (live < kMaxAcceptsPerPass && dead < kMaxDeadAcceptsPerPass) {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c >= 0) {
      backing_ = false;
      backoff_ = kAcceptBackoffMin;
      base::UniqueFd conn(c);
      if (SocketHungUp(conn.get())) {
        ++dead;  // gone before it said anything: nothing to serve, nothing to log
        continue;
      }
      ++live;
      onConn(std::move(conn));
      continue;
    }
    const int err = errno;
    if (err == EINTR || err == ECONNABORTED) {
      ++dead;
      continue;
    }
    if (err == EAGAIN || err == EWOULDBLOCK) return Outcome::kDrained;
    // The listener was closed or shut down: its owner says so.
    const bool closed = err == EBADF || err == EINVAL || err == ENOTSOCK;
    const bool shortage = err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
    if (!backing_ && !closed) base::Logf("error accepting connection: {}\n", base::ErrnoError("accept", err).message());
    if (!shortage) {
      ended_ = true;
      return Outcome::kEnded;
    }
    // A shortage passes: the socket must stay reachable once it has, and
    // retrying at once would spin until it does.
    backing_ = true;
    resumeAt_ = clock_.Now() + backoff_;
    backoff_ = std::min<std::chrono::milliseconds>(backoff_ * 2, kAcceptBackoffMax);
    return Outcome::kBacking;
  }
  return Outcome::kDrained;
}

}  // namespace unixutil
