// OneShotClient: the client side of an RPC connection driven by its caller,
// for a process that sends one request at a time and waits for its answer.
// No thread, no timer, no channel: each call writes its request line to the
// socket and then polls and reads the socket on the calling thread until the
// answer comes or the call's deadline passes.
//
//   auto fd = kuvutil::ConnectDomainSocket(sockName);
//   auto client = std::make_shared<kuvclient::OneShotClient>(std::move(*fd));
//   auto reply = kuvclient::TestMultiArgCommand(client, "testarg", 42, true);
//
// On the wire it is an endpoint without server implementation (kuvrpc.h):
// the same request messages (a fresh v4 reqid, the time-out in "timeout",
// the route), one compact JSON message per line. While a call waits, what
// else arrives is handled as that endpoint would:
//   - "eventrecv" goes to the event listener (GetEventListener), never
//     answered; a panic in a listener ends only that event's delivery;
//   - a request with a reqid is answered {resid, error: "command %q not
//     implemented"}; one without is dropped, as are cancels and stream
//     packets (a one-shot run has no stream);
//   - a response for any other id is dropped, later responses of an answered
//     request among them;
//   - a line that does not decode is logged as "kuvrpc received bad message:
//     <error>" and dropped; an overlong line is dropped whole.
//
// Deadlines: a call's time-out (RpcOpts.Timeout in ms; 0 or less: 5000;
// SendCommand always 5000; at most a century) bounds the write of its request
// ("timeout sending request") and the wait for its answer ("EC-TIME: timeout
// waiting for response").
//
// A closed connection: once the host has closed it (the read meets its end),
// reading or writing has failed, or a request's line was only partly written
// when its deadline came (the host never sees the torn line complete), the
// socket is shut down and no answer can come. A request waiting then, and
// every later one, fails at once with "connection to the host closed before
// the response"; SendCommand first takes in what has already arrived without
// waiting (a close among it) and fails with "connection to the host closed"
// when the connection is closed or its write fails. A write that fails
// because the host has closed the connection (EPIPE, ECONNRESET) is that
// close, and logs nothing; any other first write failure is logged as the
// endpoint's connection logs it ("error in domain socket connection: error
// writing to output (AdaptOutputChToStream): <cause>"). The rule is rpcio's
// (SocketWriteFailureIsNews), shared with the endpoint's writer.
//
// Thread safety: one thread at a time; the listener's callbacks run on it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/io.h"
#include "pkg/base/result.h"
#include "pkg/kuvrpc/kuvclient/caller.h"
#include "pkg/kuvutil/eventlistener.h"
#include "pkg/kuvutil/rpcmessage.h"
#include "pkg/util/utilfn/linesplitter.h"

namespace kuvclient {

class OneShotClient final : public Caller {
 public:
  // Takes a connected stream socket.
  explicit OneShotClient(base::UniqueFd fd);
  ~OneShotClient() override;
  OneShotClient(const OneShotClient&) = delete;
  OneShotClient& operator=(const OneShotClient&) = delete;

  base::Result<json::RawMessage> SendRpcRequest(std::string_view command, json::RawMessage data,
                                                const kuvrpc::RpcOpts* opts) override;
  base::Result<> SendCommand(std::string_view command, json::RawMessage data, const kuvrpc::RpcOpts* opts) override;

  const std::shared_ptr<kuvutil::EventListener>& GetEventListener() const { return eventListener_; }

 private:
  using Clock = std::chrono::steady_clock;

  // Encodes and writes one request; its reqid (empty without response).
  base::Result<std::string> writeRequest(std::string_view command, json::RawMessage&& data, int64_t timeoutMs,
                                         bool noResponse, std::string_view route, Clock::time_point deadline);
  // Writes msg and its line feed by the deadline. False when it could not
  // (the connection is then broken, or the line was never begun and
  // *timedOut is set).
  bool writeLine(std::string msg, Clock::time_point deadline, bool* timedOut);
  // Reads until the response to reqId has arrived (returned) or no response
  // can come by the deadline (nullopt).
  std::optional<kuvutil::RpcMessage> awaitResponse(const std::string& reqId, Clock::time_point deadline);
  // One read of what the host sent, its lines handled; its end or a read
  // failure marks the connection broken.
  void readOnce(const std::string& reqId, std::optional<kuvutil::RpcMessage>* resp, Clock::time_point deadline);
  // Takes in what has already arrived, without waiting, so a close the host
  // has made is known.
  void noticeClose(Clock::time_point deadline);
  // Handles one line read while waiting; the response to reqId goes into *resp.
  void handleLine(std::string&& line, const std::string& reqId, std::optional<kuvutil::RpcMessage>* resp,
                  Clock::time_point deadline);
  // No more traffic either way: the socket is shut down.
  void markBroken();

  base::UniqueFd fd_;
  bool broken_ = false;  // closed by the host, failed, or left with a torn line
  utilfn::LineSplitter lines_;
  std::unique_ptr<char[]> readBuf_;
  const std::shared_ptr<kuvutil::EventListener> eventListener_;
};

}  // namespace kuvclient
