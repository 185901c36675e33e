#include "pkg/kuvutil/rpcio.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <climits>
#include <vector>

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
    const ssize_t put = WriteV(&iov_[first], count);
    if (put < 0) {
      if (errno == EINTR) continue;
      if (failedAtNewline != nullptr) *failedAtNewline = first % 2 == 1;
      return base::ErrnoError(fmt::format("write fd {}", fd_), errno);
    }
    size_t left = static_cast<size_t>(put);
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

ssize_t FdLineBatchWriter::WriteV(iovec* v, size_t count) {
  if (isSocket_) {
    msghdr h{};
    h.msg_iov = v;
    h.msg_iovlen = count;
    const ssize_t put = ::sendmsg(fd_, &h, MSG_NOSIGNAL);
    if (put >= 0 || errno != ENOTSOCK) return put;
    isSocket_ = false;
  }
  return ::writev(fd_, v, static_cast<int>(count));
}

base::Result<> AdaptOutputChToStream(const rt::ChanPtr<std::string>& outputCh, base::Writer& w) {
  base::Result<> result;
  if (auto* fdw = dynamic_cast<base::FdWriter*>(&w)) {
    FdLineBatchWriter batch(fdw->fd());
    std::vector<std::string> msgs;
    for (;;) {
      std::optional<std::string> first = outputCh->Recv();
      if (!first) return {};
      msgs.clear();
      size_t bytes = first->size();
      msgs.push_back(std::move(*first));
      while (msgs.size() < kMaxLineBatchMessages && bytes < kMaxLineBatchBytes) {
        rt::RecvResult<std::string> more = outputCh->TryRecv();
        if (!more.ok()) break;
        bytes += more->size();
        msgs.push_back(std::move(*more.value));
      }
      bool atNewline = false;
      if (auto r = batch.Write(msgs, &atNewline); !r) {
        result = atNewline ? NewlineError(r.error()) : WriteError(r.error());
        break;
      }
    }
  } else {
    for (;;) {
      std::optional<std::string> msg = outputCh->Recv();
      if (!msg) return {};
      if (auto r = w.Write(*msg); !r) {
        result = WriteError(r.error());
        break;
      }
      if (auto r = w.Write("\n"); !r) {
        result = NewlineError(r.error());
        break;
      }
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

}  // namespace kuvutil
