// Line framing of RPC messages on sockets: one compact JSON message per line
// ("\n"-terminated), in both directions.
//
// AdaptOutputChToStream writes each message of outputCh as one line until
// the channel is closed (then no error). A failed write ends it with
// "error writing to output (AdaptOutputChToStream): <cause>" or, when the
// message went out but its newline did not, "error writing trailing newline
// to output (AdaptOutputChToStream): <cause>"; the channel is then drained
// for at most 5 s, so producers do not block on a channel nobody reads.
// Messages waiting together in the channel leave in one system call when the
// writer is a file descriptor (base::FdWriter), in order.
//
// AdaptStreamToMsgCh reads lines (utilfn::StreamToLines) and puts each,
// without its newline, into inputCh as {line, link 0}, waiting while the
// channel is full. It returns the error that ended the reading (base::ErrEOF()
// at the end of input) and does not close inputCh. An empty line becomes an
// empty message, which the receiving endpoint drops as undecodable; bytes
// after the last newline are dropped.
//
// Writes to a closed socket fail with EPIPE ("broken pipe"); they never raise
// SIGPIPE.
//
// Thread safety: each runs on its caller's thread, the only user of its
// stream for that direction.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <string>
#include <vector>

#include "pkg/base/io.h"
#include "pkg/base/result.h"
#include "pkg/baseds/baseds.h"
#include "pkg/rt/chan.h"

namespace kuvutil {

// How much a line writer gathers into one system call at most.
inline constexpr size_t kMaxLineBatchMessages = 64;
inline constexpr size_t kMaxLineBatchBytes = 1 << 20;

// Writes batches of messages to a descriptor, each message followed by "\n",
// in order and with as few system calls as the kernel allows (sendmsg with
// MSG_NOSIGNAL on a socket, writev otherwise). Used by one thread at a time;
// does not own fd.
class FdLineBatchWriter {
 public:
  explicit FdLineBatchWriter(int fd) : fd_(fd) {}

  // Writes msgs[i] + "\n" for every i. On failure returns the system's error
  // ("write fd <n>: ...") with everything before the failed part written;
  // *failedAtNewline (when given) tells whether that part was a message's
  // bytes or its newline.
  base::Result<> Write(const std::vector<std::string>& msgs, bool* failedAtNewline = nullptr);

 private:
  ssize_t WriteV(iovec* v, size_t count);

  int fd_;
  bool isSocket_ = true;
  std::vector<iovec> iov_;
};

base::Result<> AdaptOutputChToStream(const rt::ChanPtr<std::string>& outputCh, base::Writer& w);

base::Error AdaptStreamToMsgCh(base::Reader& r, const rt::ChanPtr<baseds::RpcInputChType>& inputCh);

}  // namespace kuvutil
