// WriteQueue: the one gather-write of every socket an event loop carries
// (the connection server's local links, the job socket's connections):
// whole messages queued in order, written many to a system call, never
// waiting, with one behaviour when a write fails.
//
//   unixutil::WriteQueue q;                      // under its owner's lock
//   q.Push(std::move(line));                     // with its newline
//   iovec iov[unixutil::kMaxGather];
//   size_t n = q.Gather(iov, unixutil::kMaxGather);
//   unixutil::WriteResult w = unixutil::SendGathered(fd, iov, n);   // may be outside the lock
//   if (w.err != 0) unixutil::FailWrite(fd, w.err);                 // then drop what waits
//   else q.Consume(w.written);
//
// - The buffers Gather points into stay where they are while more is
//   pushed: only Consume and Clear move or free them, so the one writer may
//   write from them without its owner's lock while senders queue behind.
// - The bound on what waits is the owner's (Bytes() tells it).
// - FailWrite is the failure behaviour: the peer can take nothing more, so
//   nothing it sends is read either: the socket is shut down both ways, so
//   its reader sees the end at once. A peer that has gone (PeerHasGone) is
//   the close itself, which the connection's end reports, and is not
//   logged; any other failure is logged, once per connection, as its owner
//   stops writing to it ("error writing to <what>: <error>", what naming
//   the socket: "domain socket" for a local client's).
//
// Not thread-safe: its owner's lock guards it.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace unixutil {

// Buffers gathered into one write at most.
inline constexpr size_t kMaxGather = 64;

class WriteQueue {
 public:
  void Push(std::string&& bytes);
  bool Empty() const { return q_.empty(); }
  // Bytes left to write.
  size_t Bytes() const { return bytes_; }
  // Fills iov (at most max) from the front; returns how many.
  size_t Gather(iovec* iov, size_t max) const;
  // n bytes from the front have been written.
  void Consume(size_t n);
  void Clear();

 private:
  std::deque<std::string> q_;
  size_t frontOff_ = 0;  // written of q_.front()
  size_t bytes_ = 0;
};

struct WriteResult {
  size_t written = 0;
  bool blocked = false;  // the socket takes nothing now
  int err = 0;           // the write failed (errno)
};

// One write of iov (no SIGPIPE; EINTR retried): without waiting, or, with
// wait, as the descriptor's own mode has it (a writer with a thread of its
// own). A descriptor that is not a socket fails with ENOTSOCK.
WriteResult SendGathered(int fd, const iovec* iov, size_t n, bool wait = false);

// Whether a write that failed with err failed because the peer has closed
// the connection (EPIPE, ECONNRESET): the end of the connection, not an
// error of its own. Every socket writer judges its failures by it.
bool PeerHasGone(int err);

// The one behaviour when a write fails: see above.
void FailWrite(int fd, int err, std::string_view what = "domain socket");

}  // namespace unixutil
