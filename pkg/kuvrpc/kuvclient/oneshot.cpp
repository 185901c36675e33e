#include "pkg/kuvrpc/kuvclient/oneshot.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "pkg/base/log.h"
#include "pkg/base/quote.h"
#include "pkg/base/uuid.h"
#include "pkg/kuvrpc/commands.h"
#include "pkg/kuvutil/rpcdata.h"
#include "pkg/kuvutil/rpcio.h"
#include "pkg/panichandler/panichandler.h"
#include "pkg/util/unixutil/writequeue.h"
#include "pkg/vps/vps.h"

namespace kuvclient {

namespace {

constexpr std::string_view kErrTimeoutWaiting = "EC-TIME: timeout waiting for response";
constexpr std::string_view kErrTimeoutSending = "timeout sending request";
constexpr std::string_view kErrClosedWaiting = kuvutil::kErrHostClosedWaiting;
constexpr std::string_view kErrClosedSending = kuvutil::kErrHostClosedSending;

// How many reads a look for the host's close takes at most: a host that
// keeps sending cannot hold a send that waits for nothing.
constexpr int kCloseCheckReads = 16;

// Beyond any time a process lives; the endpoint bounds time-outs the same way.
constexpr int64_t kFarthestTimeoutMs = int64_t{100} * 365 * 24 * 3600 * 1000;

int64_t EffectiveTimeoutMs(int64_t timeoutMs) { return timeoutMs > 0 ? timeoutMs : kuvrpc::kDefaultRpcTimeoutMs; }

// The wait of one poll until deadline, in whole milliseconds rounded up, so
// a poll never returns just short of it; at least 0, at most a day (polled
// again after).
int PollWaitMs(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, int64_t{24} * 3600 * 1000));
}

// Waits until fd is ready for events or the deadline has passed; false at
// the deadline. A failing poll counts as ready, so the read or write that
// follows meets the error.
bool WaitReady(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int wait = PollWaitMs(deadline);
    const int n = ::poll(&p, 1, wait);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;
    if (n == 0 && wait == 0) return false;
  }
}

}  // namespace

OneShotClient::OneShotClient(base::UniqueFd fd)
    : fd_(std::move(fd)),
      readBuf_(new char[utilfn::kLineReadBufferSize]),  // not zero-filled: most calls read a few hundred bytes
      eventListener_(kuvutil::MakeEventListener()) {}

OneShotClient::~OneShotClient() = default;

base::Result<json::RawMessage> OneShotClient::SendRpcRequest(std::string_view command, json::RawMessage data,
                                                             const kuvrpc::RpcOpts* opts) {
  const kuvrpc::RpcOpts none;
  const kuvrpc::RpcOpts& o = opts != nullptr ? *opts : none;
  const int64_t ms = EffectiveTimeoutMs(o.Timeout);
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::min(ms, kFarthestTimeoutMs));
  base::Result<std::string> reqId = writeRequest(command, std::move(data), ms, false, o.Route, deadline);
  if (!reqId) return reqId.error();
  std::optional<kuvutil::RpcMessage> resp = awaitResponse(*reqId, deadline);
  if (!resp) return base::Error(std::string(broken_ ? kErrClosedWaiting : kErrTimeoutWaiting));
  if (!resp->Error.empty()) return base::Error(std::move(resp->Error));
  return std::move(resp->Data);
}

base::Result<> OneShotClient::SendCommand(std::string_view command, json::RawMessage data,
                                          const kuvrpc::RpcOpts* opts) {
  const int64_t ms = kuvrpc::kDefaultRpcTimeoutMs;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
  // Nothing answers this request, so a close that has already arrived is
  // the only sign that it cannot be delivered.
  noticeClose(deadline);
  base::Result<std::string> reqId =
      writeRequest(command, std::move(data), ms, true, opts != nullptr ? opts->Route : "", deadline);
  if (!reqId) return reqId.error();
  if (broken_) return base::Error(std::string(kErrClosedSending));
  return {};
}

base::Result<std::string> OneShotClient::writeRequest(std::string_view command, json::RawMessage&& data,
                                                      int64_t timeoutMs, bool noResponse, std::string_view route,
                                                      Clock::time_point deadline) {
  if (command.empty()) return base::Error("command cannot be empty");
  kuvutil::RpcMessage msg;
  msg.Command = std::string(command);
  if (!noResponse) msg.ReqId = base::UUID::NewV4().String();
  msg.Data = std::move(data);
  msg.Timeout = timeoutMs;
  msg.Route = std::string(route);
  bool timedOut = false;
  // A connection that cannot carry the request any more takes it as an
  // endpoint's output queue would, and the caller's wait ends without answer.
  if (!broken_ && !writeLine(kuvutil::EncodeRpcMessage(msg), deadline, &timedOut) && timedOut) {
    return base::Error(std::string(kErrTimeoutSending));
  }
  return std::move(msg.ReqId);
}

bool OneShotClient::writeLine(std::string msg, Clock::time_point deadline, bool* timedOut) {
  const size_t total = msg.size() + 1;
  size_t sent = 0;
  while (sent < total) {
    iovec v[2];
    int count = 0;
    if (sent < msg.size()) v[count++] = iovec{msg.data() + sent, msg.size() - sent};
    v[count++] = iovec{const_cast<char*>("\n"), 1};
    const unixutil::WriteResult put = unixutil::SendGathered(fd_.get(), v, static_cast<size_t>(count));
    if (put.err == 0 && !put.blocked) {
      sent += put.written;
      continue;
    }
    if (put.blocked) {
      if (WaitReady(fd_.get(), POLLOUT, deadline)) continue;
      *timedOut = true;
      // Nothing of the line went out: the connection is as it was.
      if (sent > 0) markBroken();
      return false;
    }
    const base::Error cause = kuvutil::SocketWriteError(fd_.get(), put.err);
    if (kuvutil::SocketWriteFailureIsNews(cause)) {
      const std::string_view what = sent >= msg.size()
                                        ? "error writing trailing newline to output (AdaptOutputChToStream)"
                                        : "error writing to output (AdaptOutputChToStream)";
      base::Logf("error in domain socket connection: {}\n", base::Wrap(cause, what));
    }
    markBroken();
    return false;
  }
  return true;
}

std::optional<kuvutil::RpcMessage> OneShotClient::awaitResponse(const std::string& reqId,
                                                                Clock::time_point deadline) {
  std::optional<kuvutil::RpcMessage> resp;
  while (!resp && !broken_) {
    if (!WaitReady(fd_.get(), POLLIN, deadline)) break;
    readOnce(reqId, &resp, deadline);
  }
  return resp;
}

void OneShotClient::noticeClose(Clock::time_point deadline) {
  for (int i = 0; i < kCloseCheckReads && !broken_; ++i) {
    pollfd p{fd_.get(), POLLIN, 0};
    int n;
    do {
      n = ::poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return;
    std::optional<kuvutil::RpcMessage> none;
    readOnce("", &none, deadline);
  }
}

void OneShotClient::readOnce(const std::string& reqId, std::optional<kuvutil::RpcMessage>* resp,
                             Clock::time_point deadline) {
  ssize_t got;
  do {
    got = ::read(fd_.get(), readBuf_.get(), utilfn::kLineReadBufferSize);
  } while (got < 0 && errno == EINTR);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (got <= 0) {
    markBroken();  // the host closed the connection, or reading failed
    return;
  }
  lines_.Feed(std::string_view(readBuf_.get(), static_cast<size_t>(got)),
              [&](std::string line) { handleLine(std::move(line), reqId, resp, deadline); });
}

void OneShotClient::handleLine(std::string&& line, const std::string& reqId,
                               std::optional<kuvutil::RpcMessage>* resp, Clock::time_point deadline) {
  base::Result<kuvutil::RpcMessage> decoded = kuvutil::DecodeRpcMessage(line);
  if (!decoded) {
    base::Logf("kuvrpc received bad message: {}", decoded.error());
    return;
  }
  kuvutil::RpcMessage& msg = *decoded;
  if (msg.Cancel) return;  // nothing is being served
  if (!msg.IsRpcRequest()) {
    // The first answer only, as the endpoint's SendRpcRequest takes it.
    if (!msg.ResId.empty() && msg.ResId == reqId && !*resp) *resp = std::move(msg);
    return;
  }
  if (msg.Command == kuvrpc::EventRecvCommand::kCommand) {
    if (msg.Data.empty()) return;
    vps::VornEvent event;
    if (!kuvutil::DecodeRpcData(msg.Data, &event)) return;
    (void)panichandler::Guard("EventListener:RecvEvent", [&] { eventListener_->RecvEvent(event); });
    return;
  }
  if (msg.Command == kuvrpc::StreamDataCommand::kCommand || msg.Command == kuvrpc::StreamDataAckCommand::kCommand) {
    return;
  }
  if (msg.ReqId.empty() || broken_) return;
  kuvutil::RpcMessage answer;
  answer.ResId = std::move(msg.ReqId);
  answer.Error = fmt::format("command {} not implemented", base::Q(msg.Command));
  bool timedOut = false;
  (void)writeLine(kuvutil::EncodeRpcMessage(answer), deadline, &timedOut);
}

void OneShotClient::markBroken() {
  if (broken_) return;
  broken_ = true;
  ::shutdown(fd_.get(), SHUT_RDWR);
}

}  // namespace kuvclient
