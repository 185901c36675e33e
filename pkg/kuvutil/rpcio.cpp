#include "pkg/kuvutil/rpcio.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <climits>

#include <vector>

#include "pkg/util/utilfn/utilfn.h"

namespace kuvutil {
namespace {

constexpr size_t kMaxBatchMessages = 64;
constexpr size_t kMaxBatchBytes = 1 << 20;

base::Error WriteError(const base::Error& cause) {
  return base::Wrap(cause, "error writing to output (AdaptOutputChToStream)");
}

base::Error NewlineError(const base::Error& cause) {
  return base::Wrap(cause, "error writing trailing newline to output (AdaptOutputChToStream)");
}

// Writes msgs[i] + "\n" for every i with as few system calls as the kernel
// allows. On failure, says which part failed: a message's bytes or its
// newline (everything before it was written).
class BatchWriter {
 public:
  explicit BatchWriter(int fd) : fd_(fd) {}

  base::Result<> Write(const std::vector<std::string>& msgs) {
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
      ssize_t put = WriteV(&iov_[first], count);
      if (put < 0) {
        if (errno == EINTR) continue;
        base::Error cause = base::ErrnoError(fmt::format("write fd {}", fd_), errno);
        return first % 2 == 0 ? WriteError(cause) : NewlineError(cause);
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

 private:
  ssize_t WriteV(iovec* v, size_t count) {
    if (isSocket_) {
      msghdr h{};
      h.msg_iov = v;
      h.msg_iovlen = count;
      ssize_t put = ::sendmsg(fd_, &h, MSG_NOSIGNAL);
      if (put >= 0 || errno != ENOTSOCK) return put;
      isSocket_ = false;
    }
    return ::writev(fd_, v, static_cast<int>(count));
  }

  int fd_;
  bool isSocket_ = true;
  std::vector<iovec> iov_;
};

}  // namespace

base::Result<> AdaptOutputChToStream(const rt::ChanPtr<std::string>& outputCh, base::Writer& w) {
  base::Result<> result;
  if (auto* fdw = dynamic_cast<base::FdWriter*>(&w)) {
    BatchWriter batch(fdw->fd());
    std::vector<std::string> msgs;
    for (;;) {
      std::optional<std::string> first = outputCh->Recv();
      if (!first) return {};
      msgs.clear();
      size_t bytes = first->size();
      msgs.push_back(std::move(*first));
      while (msgs.size() < kMaxBatchMessages && bytes < kMaxBatchBytes) {
        rt::RecvResult<std::string> more = outputCh->TryRecv();
        if (!more.ok()) break;
        bytes += more->size();
        msgs.push_back(std::move(*more.value));
      }
      result = batch.Write(msgs);
      if (!result) break;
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
