#include "pkg/kuvutil/rpcio.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "pkg/util/unixutil/writequeue.h"
#include "pkg/util/utilfn/utilfn.h"

namespace kuvutil {
namespace {

base::Error WriteError(const base::Error& cause) {
  return base::Wrap(cause, "error writing to output (AdaptOutputChToStream)");
}

base::Error NewlineError(const base::Error& cause) {
  return base::Wrap(cause, "error writing trailing newline to output (AdaptOutputChToStream)");
}

}  // namespace

const base::Error& ErrPeerClosed() {
  static const base::Error* const err = new base::Error("connection closed by the peer");
  return *err;
}

base::Error SocketWriteError(int fd, int errnum) {
  base::Error err = base::ErrnoError(fmt::format("write fd {}", fd), errnum);
  if (!unixutil::PeerHasGone(errnum)) return err;
  return base::Error(err.message(), ErrPeerClosed());
}

bool SocketWriteFailureIsNews(const base::Error& err) { return !err.Is(ErrPeerClosed()); }

base::Result<> FdLineBatchWriter::Write(const std::vector<std::string>& msgs, bool* failedAtNewline) {
  iov_.clear();
  for (const std::string& m : msgs) {
    iov_.push_back(iovec{const_cast<char*>(m.data()), m.size()});
    iov_.push_back(iovec{const_cast<char*>("\n"), 1});
  }
  size_t first = 0;  // first iovec not fully written
  while (first < iov_.size()) {
    if (iov_[first].iov_len == 0) {
      ++first;
      continue;
    }
    const size_t count = std::min<size_t>(iov_.size() - first, IOV_MAX);
    const unixutil::WriteResult put = WriteV(&iov_[first], count);
    if (put.err != 0) {
      if (failedAtNewline != nullptr) *failedAtNewline = first % 2 == 1;
      return SocketWriteError(fd_, put.err);
    }
    size_t left = put.written;
    while (left > 0) {
      iovec& v = iov_[first];
      const size_t take = std::min(left, v.iov_len);
      v.iov_base = static_cast<char*>(v.iov_base) + take;
      v.iov_len -= take;
      left -= take;
      if (v.iov_len == 0) ++first;
    }
  }
  return {};
}

unixutil::WriteResult FdLineBatchWriter::WriteV(iovec* v, size_t count) {
  if (isSocket_) {
    const unixutil::WriteResult put = unixutil::SendGathered(fd_, v, count, /*wait=*/true);
    // A descriptor in non-blocking mode that is full is not waited on here.
    if (put.blocked) return unixutil::WriteResult{.err = EAGAIN};
    if (put.err != ENOTSOCK) return put;
    isSocket_ = false;
  }
  for (;;) {
    const ssize_t put = ::writev(fd_, v, static_cast<int>(count));
    if (put >= 0) return unixutil::WriteResult{.written = static_cast<size_t>(put)};
    if (errno != EINTR) return unixutil::WriteResult{.err = errno};
  }
}

LineOutput::LineOutput(int fd, rt::ChanPtr<std::string> ch) : fd_(fd), ch_(std::move(ch)), batch_(fd) {}

bool LineOutput::TryWriteNow(std::string& msg) {
  if (!direct_.load(std::memory_order_relaxed)) return false;
  if (beforeLockForTest_) beforeLockForTest_();
  if (!mu_.TryLock()) return false;
  base::MutexLock lock(mu_, base::kAdoptLock);
  // The writer holds mu_ from taking a batch until it is written, so an
  // empty channel under mu_ means nothing is ahead of this message. The
  // writer may have ended since the look above, and its owner closed the
  // descriptor: only a look under mu_ tells.
  if (!direct_.load(std::memory_order_relaxed) || ch_->Len() != 0 || ch_->IsClosed()) {
    return false;
  }
  iovec v[2] = {{msg.data(), msg.size()}, {const_cast<char*>("\n"), 1}};
  const unixutil::WriteResult put = unixutil::SendGathered(fd_, v, 2);
  if (put.blocked || put.err != 0) {
    // A full socket is the writer task's to wait on; any other failure is
    // its to report, on the message the caller now queues.
    if (put.err != 0) direct_.store(false, std::memory_order_relaxed);
    return false;
  }
  const size_t sent = put.written;
  if (sent == msg.size() + 1) return true;
  // Part of the line is out, and the socket is full. The rest goes first to
  // the writer task (which adds the newline), so this sender never waits on
  // a peer that does not read, and no other line can come in between.
  if (ch_->TrySendFront(msg.substr(std::min(sent, msg.size())))) return true;
  // Closed meanwhile: the connection is ending, and the torn line, which the
  // peer drops for want of its newline, is the last it gets. The caller's
  // queueing then fails as for any message sent after the end.
  direct_.store(false, std::memory_order_relaxed);
  return false;
}

base::Result<> LineOutput::Run() {
  base::Result<> result;
  std::vector<std::string> msgs;
  while (ch_->WaitReady() == rt::ChanStatus::kOk) {
    base::MutexLock lock(mu_);
    msgs.clear();
    size_t bytes = 0;
    while (msgs.size() < kMaxLineBatchMessages && bytes < kMaxLineBatchBytes) {
      rt::RecvResult<std::string> more = ch_->TryRecv();
      if (!more.ok()) break;
      bytes += more->size();
      msgs.push_back(std::move(*more.value));
    }
    bool atNewline = false;
    if (auto r = batch_.Write(msgs, &atNewline); !r) {
      direct_.store(false, std::memory_order_relaxed);
      result = atNewline ? NewlineError(r.error()) : WriteError(r.error());
      break;
    }
  }
  {
    // Waits out a sender writing now; none starts afterwards, so the owner
    // may close the descriptor once Run has returned.
    base::MutexLock lock(mu_);
    direct_.store(false, std::memory_order_relaxed);
  }
  utilfn::DrainChannelSafe(ch_, "AdaptOutputChToStream");
  return result;
}

base::Result<> AdaptOutputChToStream(const rt::ChanPtr<std::string>& outputCh, base::Writer& w) {
  if (auto* fdw = dynamic_cast<base::FdWriter*>(&w)) {
    LineOutput out(fdw->fd(), outputCh);
    return out.Run();
  }
  base::Result<> result;
  while (std::optional<std::string> msg = outputCh->Recv()) {
    if (auto r = w.Write(*msg); !r) {
      result = WriteError(r.error());
      break;
    }
    if (auto r = w.Write("\n"); !r) {
      result = NewlineError(r.error());
      break;
    }
  }
  utilfn::DrainChannelSafe(outputCh, "AdaptOutputChToStream");
  return result;
}

base::Error AdaptStreamToMsgCh(base::Reader& r, const rt::ChanPtr<baseds::RpcInputChType>& inputCh) {
  return utilfn::StreamToLines(r, [&](std::string line) {
    (void)inputCh->Send(baseds::RpcInputChType{std::move(line), baseds::NoLinkId});
  });
}

base::Error AdaptStreamToRpc(base::Reader& r, const std::shared_ptr<KuvRpc>& rpc) {
  return utilfn::StreamToLines(r, [&](std::string line) {
    baseds::RpcInputChType in{std::move(line), baseds::NoLinkId};
    if (!rpc->TryHandleInputNow(in)) (void)rpc->InputCh->Send(std::move(in));
  });
}

}  // namespace kuvutil
