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
// LineOutput is that writer for a socket an endpoint owns the output of:
// besides the writer task (Run), a sender may write its message itself
// (TryWriteNow, through KuvRpc::SetDirectOutput) when nothing is queued or
// being written before it, which spares the writer task a wake-up per
// message.
//
// AdaptStreamToMsgCh reads lines (utilfn::StreamToLines) and puts each,
// without its newline, into inputCh as {line, link 0}, waiting while the
// channel is full. It returns the error that ended the reading (base::ErrEOF()
// at the end of input) and does not close inputCh. An empty line becomes an
// empty message, which the receiving endpoint drops as undecodable; bytes
// after the last newline are dropped.
//
// AdaptStreamToRpc does the same for the endpoint that owns the input,
// handing each message to the endpoint directly when its loop is idle
// (KuvRpc::TryHandleInputNow), which spares the loop a wake-up per message.
//
// Writes to a closed socket fail with EPIPE ("broken pipe"); they never raise
// SIGPIPE. A write that fails because the peer has closed the connection
// (unixutil::PeerHasGone) fails with an error that Is(ErrPeerClosed()): on a
// connection to the host that is the close itself, which the command's own
// error reports, so the socket writers of the client log no line for it
// (SocketWriteFailure).
//
// Thread safety: each runs on its caller's thread, the only user of its
// stream for that direction.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "pkg/base/io.h"
#include "pkg/base/mutex.h"
#include "pkg/base/result.h"
#include "pkg/baseds/baseds.h"
#include "pkg/kuvutil/kuvrpc.h"
#include "pkg/rt/chan.h"
#include "pkg/util/unixutil/writequeue.h"

namespace kuvutil {

// The cause of a write that failed because the socket's peer has closed the
// connection: "connection closed by the peer".
const base::Error& ErrPeerClosed();

// The error of a write to socket fd that failed with errnum: "write fd <fd>:
// <errno text>", wrapping ErrPeerClosed() for EPIPE and ECONNRESET.
base::Error SocketWriteError(int fd, int errnum);

// The one rule of the client's socket writers for a failed write: whether
// err is worth a log line. A peer's close is not (it is the end of the
// connection, which the waiting calls report); any other failure is.
bool SocketWriteFailureIsNews(const base::Error& err);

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
  // (SocketWriteError) with everything before the failed part written;
  // *failedAtNewline (when given) tells whether that part was a message's
  // bytes or its newline.
  base::Result<> Write(const std::vector<std::string>& msgs, bool* failedAtNewline = nullptr);

 private:
  unixutil::WriteResult WriteV(iovec* v, size_t count);

  int fd_;
  bool isSocket_ = true;
  std::vector<iovec> iov_;
};

// The writing end of one descriptor carrying an endpoint's output channel.
// Order is kept: a message leaves after every message queued in the channel
// before it. Thread-safe; Run on one task only. Does not own fd, which must
// outlive it.
class LineOutput final : public DirectOutput {
 public:
  LineOutput(int fd, rt::ChanPtr<std::string> ch);

  // Writes msg and its newline now and returns true, when the channel holds
  // nothing, no batch is being written, and the socket takes the message's
  // first byte without waiting (what it does not take goes to the front of
  // the channel, for the writer task, so a line is never split by another
  // and the sender never waits). False leaves msg untouched, for the caller
  // to queue: the writer is busy, the channel is not empty or is closed (also
  // when it closes while the line is half out), the socket is full, the
  // descriptor is not a socket, or a write has failed (the writer task then
  // meets and reports the failure).
  bool TryWriteNow(std::string& msg) override EXCLUDES(mu_);

  // The writer task: writes what the channel gets, gathered, until it is
  // closed and drained. Returns AdaptOutputChToStream's results, and then
  // drains the channel as it does. Once it has returned no sender writes to
  // the descriptor any more, and its owner may close it.
  base::Result<> Run() EXCLUDES(mu_);

  // Runs fn in TryWriteNow before it takes the writer's lock (tests of what
  // may happen meanwhile). Set before the output is shared.
  void SetBeforeLockForTest(std::function<void()> fn) { beforeLockForTest_ = std::move(fn); }

 private:
  const int fd_;
  const rt::ChanPtr<std::string> ch_;
  base::Mutex mu_;  // held while a message or a batch is being written
  FdLineBatchWriter batch_ GUARDED_BY(mu_);
  std::atomic<bool> direct_{true};  // senders may still try: a socket, and no write has failed
  std::function<void()> beforeLockForTest_;
};

base::Result<> AdaptOutputChToStream(const rt::ChanPtr<std::string>& outputCh, base::Writer& w);

base::Error AdaptStreamToMsgCh(base::Reader& r, const rt::ChanPtr<baseds::RpcInputChType>& inputCh);
base::Error AdaptStreamToRpc(base::Reader& r, const std::shared_ptr<KuvRpc>& rpc);

}  // namespace kuvutil
