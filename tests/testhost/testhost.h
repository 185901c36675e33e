// TestHost: plays the host application for tests (never part of `kuv`).
//
// It runs the root router of an RPC network: "$control" and "$control:root"
// on its control plane (authentication with the test key, swap-token
// exchange, job-token confirmation, route announcements), and the host's own
// routes "vornsrv" and "electron" (plus any added with AddRoute), which answer
// from a table of scripted replies. Peers connect over a Unix-domain socket
// (and, optionally, a numeric TCP address), one JSON message per line; every
// line a peer sends is recorded in the transcript.
//
//   auto host = testhost::TestHost::Start({.SocketPath = dir + "/host.sock"});
//   (*host)->SetReply("getmeta", {.Data = R"({"view":"term"})"});
//   setenv("VORNTERM_JWT", (*host)->ClientToken().c_str(), 1);
//   ... run the client ...
//   auto setmeta = (*host)->WaitForCommand("setmeta");   // the request as received
//
// Replies. A request to a host route is answered by, in this order: the reply
// handler (when it returns a reply), the reply set for its command, the reply
// set for "*", and else success without data. "getjwtpublickey" answers the
// test key's public key (standard Base64) unless a reply is set for it.
// "eventsub", "eventunsub" and "eventpublish" are served as a broker would:
// a published event is delivered ("eventrecv") to every route subscribed to
// its name and one of its scopes (or to all scopes).
//
// Tokens are signed with the fixed test key (vornjwt::jwttest::FixedKey) and
// name this host's socket in "sock". The key is also set as the process's
// verification key (vornjwt::SetPublicKey): code under test in the same
// process verifies against it.
//
// The transcript holds every message the host received from a peer, as the
// peer wrote it, including tokens (test tokens only).
//
// Thread safety: every method may be called from any thread. Stop() (also on
// destruction) closes every connection and waits for the host's tasks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/io.h"
#include "pkg/base/result.h"
#include "pkg/json/json.h"
#include "pkg/kuvrpc/rpccontext.h"
#include "pkg/kuvrpc/streamtypes.h"
#include "pkg/kuvutil/kuvrouter.h"
#include "pkg/kuvutil/kuvrpcproxy.h"
#include "pkg/kuvutil/rpcmessage.h"
#include "pkg/rt/context.h"
#include "pkg/rt/task.h"
#include "pkg/util/shellutil/tokenswap.h"
#include "pkg/vornjwt/jwttest.h"
#include "pkg/vornjwt/vornjwt.h"
#include "pkg/vps/vps.h"

namespace testhost {

// Generous: outcomes are waited on, never timed.
inline constexpr auto kWait = std::chrono::seconds(20);

// One scripted reply. Error set: an error reply with that text; otherwise a
// success whose data is the JSON text Data ("" for none).
struct Reply {
  std::string Data;
  std::string Error;
  int64_t DelayMs = 0;  // answer this much later (other requests go on meanwhile)
  // Runs with the request before the reply goes out, on a task of its own
  // (other requests go on meanwhile): the host may call the peer that waits.
  std::function<void(const kuvutil::RpcMessage& request)> Before;
  // A response stream: each text is one partial response, in order; then the
  // stream ends (with Error when set, else normally), unless StreamOpen
  // leaves it open.
  std::vector<std::string> Stream;
  bool StreamOpen = false;
  // After the reply, the host writes these bytes into the byte stream that
  // the request's "streammeta" describes, from the stream's writer route
  // (serve it with AddRoute), keeping within the reader's window; then it
  // ends the stream, with StreamWriteError when set.
  std::optional<std::string> StreamWrite;
  std::string StreamWriteError;
  // The error packet follows the last bytes at once, as a real writer's
  // does, instead of once the reader has read them all.
  bool StreamErrorAtOnce = false;
  // After the bytes the stream stays open: no end, no error (a writer that
  // has nothing more for now).
  bool StreamWriteOpen = false;
};

// What the host saw of the last byte stream it wrote.
struct ByteStreamStats {
  std::string Id;
  int64_t Sent = 0;          // bytes sent
  int64_t MaxInFlight = 0;   // the most bytes sent and not yet acknowledged
  int64_t Acks = 0;          // acknowledgements received
  bool ReaderGone = false;   // the reader acknowledged the end or canceled
};

// One message a peer sent: the connection it came on (1, 2, ... in order of
// connection) and its text.
struct TranscriptEntry {
  int64_t Conn = 0;
  std::string Msg;
};

struct Options {
  std::string SocketPath;      // required; an existing file there is replaced
  std::string TcpAddress;      // optional "127.0.0.1:0" (port 0: any free port)
  std::string TranscriptPath;  // optional: JSON lines {"conn":N,"msg":<message>}
};

class TestHost {
 public:
  static base::Result<std::unique_ptr<TestHost>> Start(Options opts);
  ~TestHost();
  void Stop();

  const std::string& SocketPath() const { return opts_.SocketPath; }
  // The bound TCP address ("127.0.0.1:<port>"), "" without one.
  const std::string& TcpAddress() const { return tcpAddress_; }
  const std::shared_ptr<kuvutil::KuvRouter>& Router() const { return router_; }
  const vornjwt::jwttest::TestKey& SigningKey() const { return key_; }
  std::string PublicKeyBase64() const;

  // --- tokens ---------------------------------------------------------------
  // claims signed with the test key; an empty Sock is this host's socket.
  std::string SignToken(vornjwt::VornJwtClaims claims) const;
  // A client's token (VORNTERM_JWT): a "proc:" route, the given block and connection.
  std::string ClientToken(std::string_view blockId = "", std::string_view conn = "") const;
  // A downstream router's token (connection server in router mode).
  std::string RouterToken(std::string_view conn = "") const;
  // The host main server's token for a job ("authenticatetojobmanager").
  std::string MainServerToken(std::string_view jobId) const;
  // Stores a swap entry (single use, an hour) and returns the swap token text
  // for VORNTERM_SWAPTOKEN: the packed {token, rpccontext}. An empty SockName
  // is this host's socket.
  std::string AddSwapToken(kuvrpc::RpcContext rpcCtx, std::map<std::string, std::string> env = {},
                           std::string initScript = "");
  // The job token "authenticatejobmanagerverify" accepts for jobId.
  void AddJob(std::string jobId, std::string jobAuthToken);

  // --- replies --------------------------------------------------------------
  void SetReply(std::string command, Reply reply);
  // Reads {"<command>": {"data": <any JSON>, "error": "<text>", "delayms": N}, ...}.
  base::Result<> LoadReplies(std::string_view path);
  using ReplyHandler = std::function<std::optional<Reply>(const kuvutil::RpcMessage& request)>;
  void SetReplyHandler(ReplyHandler handler);
  // Serves route too ("tab:<id>", "feblock:<id>", ...).
  base::Result<> AddRoute(std::string_view route);
  // An unkind host: the connection on which a request with this command
  // arrives is closed at once, the request unhandled (the transcript still
  // records it). Whatever follows it on that connection is dropped.
  void CloseOn(std::string command);
  // A host that goes right after answering: the connection a request with
  // this command came on is closed as soon as the answer has been written to
  // it. The request is served as usual.
  void CloseAfterAnswering(std::string command);

  // --- the host as a caller -------------------------------------------------
  // Sends a request from "vornsrv" to route and waits for its first response,
  // for waitMs (0: the request's own time-out).
  base::Result<json::RawMessage> Call(std::string_view route, std::string_view command, json::RawMessage data = {},
                                      int64_t timeoutMs = 5000, int64_t waitMs = 0);
  // Sends an event to route ("eventrecv", no response).
  void SendEvent(std::string_view route, const vps::VornEvent& event);
  // Sends a command that takes no response from "vornsrv" to route (for
  // example a stream's "streamdata" packets).
  void Send(std::string_view route, std::string_view command, json::RawMessage data);
  // Waits until a link serves route.
  base::Result<> WaitForRoute(std::string_view route, std::chrono::milliseconds timeout = kWait);

  // --- what the host received -------------------------------------------------
  std::vector<TranscriptEntry> Transcript();
  // The requests received with that command, in order of arrival.
  std::vector<kuvutil::RpcMessage> Received(std::string_view command);
  // The last byte stream written (StreamWrite), once its reader is gone
  // (waits up to timeout; ReaderGone tells whether it went).
  ByteStreamStats WaitForByteStreamDone(std::chrono::milliseconds timeout = kWait);
  // Waits until the reader of the last byte stream written has acknowledged
  // every byte sent so far (at least one), so it has read them all; false
  // when it did not within timeout.
  bool WaitForByteStreamRead(std::chrono::milliseconds timeout = kWait);
  // The count-th request (1-based) with that command, waiting for it.
  std::optional<kuvutil::RpcMessage> WaitForCommand(std::string_view command, size_t count = 1,
                                                    std::chrono::milliseconds timeout = kWait);

  struct Key {
    explicit Key() = default;
  };
  TestHost(Key, Options opts);

 private:
  struct pendingCall {
    bool done = false;
    kuvutil::RpcMessage resp;
  };
  struct subscription {
    std::string route;
    vps::SubscriptionRequest req;
  };

  base::Result<> listen();
  void acceptLoop(int listenFd);
  void serveConn(base::UniqueFd fd);
  void record(int64_t conn, const std::string& line);
  bool closesOn(const std::string& line);
  // The reqid of line when the connection is to close after its answer.
  std::string closesAfterAnswering(const std::string& line);
  void runResponder();
  void handleRequest(kuvutil::RpcMessage req);
  std::shared_ptr<const Reply> pickReply(const kuvutil::RpcMessage& req);
  void sendReply(const kuvutil::RpcMessage& req, const std::shared_ptr<const Reply>& reply);
  void toRouter(std::string msg);
  void sendStream(const kuvutil::RpcMessage& req, const Reply& reply);
  void writeByteStream(kuvrpc::StreamMeta meta, std::string_view bytes, std::string errText, bool errAtOnce,
                       bool leaveOpen);
  bool recvAck(const kuvutil::RpcMessage& msg);

  const Options opts_;
  const vornjwt::jwttest::TestKey key_;
  std::shared_ptr<kuvutil::KuvRouter> router_;
  std::shared_ptr<kuvutil::KuvRpcProxy> responder_;  // the host's own routes
  baseds::LinkId responderLinkId_ = baseds::NoLinkId;
  std::string tcpAddress_;
  std::vector<int> listenFds_;
  rt::Context stopCtx_;
  rt::CancelFunc stopFn_;
  rt::WaitGroup wg_;
  shellutil::TokenSwapMap swapMap_;

  std::mutex mu_;  // guards everything below; a leaf
  std::condition_variable cv_;
  bool stopped_ = false;
  int64_t nextConn_ = 0;
  std::vector<int> connFds_;
  std::vector<TranscriptEntry> transcript_;
  std::unique_ptr<base::Writer> transcriptFile_;
  base::UniqueFd transcriptFd_;
  std::map<std::string, std::shared_ptr<const Reply>, std::less<>> replies_;
  ReplyHandler replyHandler_;
  std::vector<std::string> closeOn_;
  std::vector<std::string> closeAfter_;
  std::map<std::string, std::string, std::less<>> jobTokens_;
  std::map<std::string, pendingCall, std::less<>> calls_;
  std::vector<subscription> subs_;
  ByteStreamStats byteStream_;
  int64_t byteStreamAcked_ = 0;
  int64_t byteStreamRWnd_ = 0;
};

}  // namespace testhost
