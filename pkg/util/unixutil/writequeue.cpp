/*
 * Holds outgoing bytes as a deque of strings plus an offset into the front one, so a partial write
 * only advances the offset and copies nothing. Gather reads that state, SendGathered reports how
 * much went out, and Consume advances by that amount.
 */
#include "pkg/util/unixutil/writequeue.h"

#include <errno.h>
#include <sys/socket.h>

#include <algorithm>

#include "pkg/base/log.h"
#include "pkg/base/io.h"

namespace unixutil {

void WriteQueue::Push(std::string&& bytes) {
  // Consume stops once n reaches 0, so an empty string at the back would stay queued, with Empty()
  // false and Bytes() 0.
  if (bytes.empty()) return;
  bytes_ += bytes.size();
  q_.push_back(std::move(bytes));
}

size_t WriteQueue::Gather(iovec* iov, size_t max) const {
  size_t n = 0;
  size_t off = frontOff_;
  for (auto it = q_.begin(); it != q_.end() && n < max; ++it, ++n) {
    iov[n].iov_base = const_cast<char*>(it->data()) + off;
    iov[n].iov_len = it->size() - off;
    off = 0;
  }
  return n;
}

void WriteQueue::Consume(size_t n) {
  bytes_ -= std::min(bytes_, n);
  while (n > 0 && !q_.empty()) {
    const size_t rest = q_.front().size() - frontOff_;
    // With "one\n" and "two\n" queued, n = 6 pops the first and leaves frontOff_ at 2. An exact
    // fit pops too, so frontOff_ stays below the front's size.
    if (n < rest) {
      frontOff_ += n;
      return;
    }
    n -= rest;
    q_.pop_front();
    frontOff_ = 0;
  }
}

void WriteQueue::Clear() {
  q_.clear();
  frontOff_ = 0;
  bytes_ = 0;
}

WriteResult SendGathered(int fd, const iovec* iov, size_t n, bool wait) {
  msghdr mh{};
  mh.msg_iov = const_cast<iovec*>(iov);
  mh.msg_iovlen = n;
  for (;;) {
    const ssize_t w = ::sendmsg(fd, &mh, wait ? MSG_NOSIGNAL : MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w >= 0) return WriteResult{.written = static_cast<size_t>(w)};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return WriteResult{.blocked = true};
    return WriteResult{.err = errno};
  }
}

bool PeerHasGone(int err) { return err == EPIPE || err == ECONNRESET; }

void FailWrite(int fd, int err, std::string_view what) {
  // Shuts down without closing: the descriptor remains the caller's to close.
  if (!PeerHasGone(err)) base::Logf("error writing to {}: {}\n", what, base::ErrnoError("write", err).message());
  (void)::shutdown(fd, SHUT_RDWR);
}

}  // namespace unixutil
