/*
 * Runs a root router inside the test process and puts it behind a unix socket and, if asked, a TCP
 * port. Each accepted connection becomes an untrusted link with a reader and a writer task, while
 * the host itself sits on one trusted link, the responder. A client line is recorded, goes through
 * the router to runResponder, and the reply picked for its command returns through toRouter and
 * the connection's writer. mu_ guards the state that tests and tasks share, cv_ wakes whoever
 * waits on it, and wg_ counts the tasks, so Stop can wait for them before it closes the listening
 * sockets.
 */
#include "tests/testhost/testhost.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>

#include "pkg/base/base64.h"
#include "pkg/base/log.h"
#include "pkg/base/uuid.h"
#include "pkg/kuvutil/kuvroutercontrol.h"
#include "pkg/kuvutil/routertest.h"
#include "pkg/kuvutil/rpcdata.h"
#include "pkg/kuvutil/rpcio.h"
#include "pkg/kuvutil/rpcsetup.h"
#include "pkg/util/utilfn/utilfn.h"

namespace testhost {
namespace {

constexpr auto kSwapTokenLife = std::chrono::hours(1);
// Start binds this route to the responder, and Call names it as the source, so answers to Call
// come back to runResponder.
constexpr std::string_view kHostRoute = "vornsrv";

// Removes what is left at the path before binding, because bind fails on an existing file, even a
// socket file that nobody listens on any more.
base::Result<base::UniqueFd> ListenUnix(const std::string& path) {
  sockaddr_un addr{};
  // The path must be shorter than sun_path, so that the zeroed struct still ends it with a zero
  // byte after the memcpy. With the 108 bytes Linux has there, 107 characters is the longest path.
  if (path.empty() || path.size() >= sizeof addr.sun_path)
    return base::Errorf("socket path {} is empty or too long", path);
  ::unlink(path.c_str());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::ErrnoError("socket", errno);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return base::ErrnoError("bind " + path, errno);
  if (::listen(fd.get(), 64) != 0) return base::ErrnoError("listen " + path, errno);
  return fd;
}

base::Result<std::pair<base::UniqueFd, std::string>> ListenTcp(const std::string& address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return base::Errorf("tcp address {}: missing port", address);
  const std::string host = address.substr(0, colon);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
    return base::Errorf("tcp address {}: host must be a numeric IPv4 address", address);
  int port = 0;
  try {
    // stoi throws when the text does not begin with a number or the number does not fit an int;
    // the catch turns both into an error result.
    port = std::stoi(address.substr(colon + 1));
  } catch (...) {
    return base::Errorf("tcp address {}: bad port", address);
  }
  addr.sin_port = htons(static_cast<uint16_t>(port));
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::ErrnoError("socket", errno);
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return base::ErrnoError("bind " + address, errno);
  if (::listen(fd.get(), 64) != 0) return base::ErrnoError("listen " + address, errno);
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return std::make_pair(std::move(fd), fmt::format("{}:{}", host, ntohs(addr.sin_port)));
}

// The event name must be equal in any case. After that AllScopes is enough, or one scope in
// common; a subscription with neither AllScopes nor scopes matches nothing.
bool ScopesMatch(const vps::SubscriptionRequest& sub, const vps::VornEvent& ev) {
  if (sub.Event != ev.Event) return false;
  if (sub.AllScopes) return true;
  for (const auto& s : sub.Scopes) {
    if (ev.HasScope(s)) return true;
  }
  return false;
}

}  // namespace

TestHost::TestHost(Key, Options opts) : opts_(std::move(opts)), key_(vornjwt::jwttest::FixedKey()) {
  // Stop cancels this context, which ends blocked sends in toRouter, the waits of delayed replies
  // and WaitForRoute.
  std::tie(stopCtx_, stopFn_) = rt::WithCancel(rt::Background());
}

// Stop does its work once, so destroying a host that was stopped by hand is fine. This also cleans
// up a host that Start gives up on halfway.
TestHost::~TestHost() { Stop(); }

// The order matters: the transcript is open and the responder runs with its routes bound before
// listen lets the first client in. An early error return destroys the half-built host, and Stop
// copes with what is not there yet.
base::Result<std::unique_ptr<TestHost>> TestHost::Start(Options opts) {
  auto host = std::make_unique<TestHost>(Key(), std::move(opts));
  if (auto r = vornjwt::SetPublicKey(host->key_.PublicKey); !r) return r.error();
  if (!host->opts_.TranscriptPath.empty()) {
    host->transcriptFd_.reset(
        ::open(host->opts_.TranscriptPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!host->transcriptFd_.valid()) return base::ErrnoError("open " + host->opts_.TranscriptPath, errno);
    host->transcriptFile_ = std::make_unique<base::FdWriter>(host->transcriptFd_.get());
  }

  host->router_ = kuvutil::NewKuvRouter();
  host->router_->SetAsRootRouter();
  // The tasks and callbacks keep this raw pointer. It stays right when the unique_ptr is handed to
  // the caller, since the object itself does not move.
  TestHost* self = host.get();
  kuvutil::RootAuthServices services;
  services.TakeTokenSwapEntry = [self](std::string_view token) { return self->swapMap_.GetAndRemove(token); };
  services.GetJobAuthToken = [self](const rt::Context&, std::string_view jobId) -> base::Result<std::string> {
    std::lock_guard<std::mutex> g(self->mu_);
    auto it = self->jobTokens_.find(jobId);
    if (it == self->jobTokens_.end()) return base::Error("not found");
    return it->second;
  };
  host->router_->GetControlRpc()->SetServerImpl(
      std::make_shared<kuvutil::KuvRouterControlImpl>(host->router_, std::move(services)));

  host->responder_ = kuvutil::MakeRpcProxy();
  host->responder_->SetPeerInfo("testhost");
  // AddRoute binds routes to this link id, so the responder must be registered before the loop
  // below.
  host->responderLinkId_ = host->router_->RegisterTrustedRouter(host->responder_);
  for (std::string_view route : {kHostRoute, kuvutil::kElectronRoute}) {
    if (auto r = host->AddRoute(route); !r) return r.error();
  }
  // Counted before the task starts, here and for the other tasks; an Add inside the task could
  // come after Stop had already passed Wait.
  host->wg_.Add(1);
  rt::Go("TestHost:runResponder", [self] {
    self->runResponder();
    self->wg_.Done();
  });
  if (auto r = host->listen(); !r) {
    host->Stop();
    return r.error();
  }
  return host;
}

// Opens every socket before it starts an accept task, so a bad TCP address leaves no loop running,
// and the unix socket closes with its UniqueFd.
base::Result<> TestHost::listen() {
  auto unixFd = ListenUnix(opts_.SocketPath);
  if (!unixFd) return unixFd.error();
  std::vector<base::UniqueFd> fds;
  fds.push_back(std::move(*unixFd));
  if (!opts_.TcpAddress.empty()) {
    auto tcp = ListenTcp(opts_.TcpAddress);
    if (!tcp) return tcp.error();
    tcpAddress_ = tcp->second;
    fds.push_back(std::move(tcp->first));
  }
  for (auto& fd : fds) {
    // Ownership moves to listenFds_. Only Stop closes these descriptors, after the accept loops
    // have ended, so their numbers cannot be reused under a running loop.
    const int raw = fd.release();
    listenFds_.push_back(raw);
    wg_.Add(1);
    rt::Go("TestHost:acceptLoop", [this, raw] {
      acceptLoop(raw);
      wg_.Done();
    });
  }
  return {};
}

// The first caller does the work; a later one returns at once, even if the first is still waiting.
// Waiters, sends and sockets are all woken before wg_.Wait, because one task left blocked would
// hold it forever. It must not be called from one of the host's own tasks, such as a reply handler
// or a Before hook, since that task would wait for itself.
void TestHost::Stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stopped_) return;
    stopped_ = true;
    // Wakes the readers; their descriptors are closed by their own tasks.
    for (int fd : connFds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  stopFn_();
  // On Linux a shutdown makes a blocked accept4 fail but keeps the descriptor number taken; the
  // close follows once the loops are gone.
  for (int fd : listenFds_) ::shutdown(fd, SHUT_RDWR);
  // There is no router yet when Start fails on the public key or the transcript file.
  if (router_) router_->Close();
  wg_.Wait();
  for (int fd : listenFds_) ::close(fd);
  listenFds_.clear();
  ::unlink(opts_.SocketPath.c_str());
}

void TestHost::acceptLoop(int listenFd) {
  for (;;) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // These two errors concern a single attempt, so the loop goes on; any other error ends it
      // for this listener.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down by Stop
    }
    base::UniqueFd owned(fd);
    {
      std::lock_guard<std::mutex> g(mu_);
      // Stop has already gone through connFds_ by now, so the connection is dropped here, and its
      // UniqueFd closes it.
      if (stopped_) return;
    }
    serveConn(std::move(owned));
  }
}

// Sets up the link and returns to the accept loop without waiting for the client. The two tasks
// and the OnClose callback share conn, and each of them calls Close, so Close can run several
// times for one connection. connNum starts at 1 and marks the connection's transcript entries.
void TestHost::serveConn(base::UniqueFd fd) {
  int64_t connNum = 0;
  auto conn = std::make_shared<kuvutil::SocketConn>(std::move(fd));
  {
    std::lock_guard<std::mutex> g(mu_);
    connNum = ++nextConn_;
    connFds_.push_back(conn->fd());
  }
  auto proxy = kuvutil::MakeRpcProxy();
  proxy->SetPeerInfo(fmt::format("testhost-conn-{}", connNum));
  proxy->OnClose([conn] { conn->Close(); });
  (void)router_->RegisterUntrustedLink(proxy);
  wg_.Add(2);
  // The requests of this connection after whose answer it closes.
  struct closeAfterIds {
    std::mutex mu;
    std::vector<std::string> ids;
    // Lets the writer skip decoding and locking until the reader has noted a first request.
    std::atomic<bool> any{false};
  };
  auto closeAfter = std::make_shared<closeAfterIds>();
  rt::Go("TestHost:connWriter", [this, conn, proxy, closeAfter] {
    // Read once, when the writer starts, so CloseAfterAnswering has no effect on a writer that
    // already runs.
    bool closesAfter = false;
    {
      std::lock_guard<std::mutex> g(mu_);
      closesAfter = !closeAfter_.empty();
    }
    if (!closesAfter) {
      base::FdWriter w(conn->fd());
      (void)kuvutil::WriteProxyToStream(*proxy, w);
    } else {
      // One line at a time, so the close comes right after the answer.
      while (std::optional<std::string> msg = proxy->NextToRemote()) {
        if (!base::WriteAll(conn->fd(), *msg + "\n", "write").ok()) break;
        if (!closeAfter->any.load()) continue;
        auto m = kuvutil::DecodeRpcMessage(*msg);
        if (!m || m->ResId.empty()) continue;
        std::lock_guard<std::mutex> g(closeAfter->mu);
        // The line has been written by now, so the client gets its answer before the close. The
        // first message with the id counts, so a streamed reply is cut after its first item.
        if (std::find(closeAfter->ids.begin(), closeAfter->ids.end(), m->ResId) != closeAfter->ids.end()) break;
      }
    }
    conn->Close();
    wg_.Done();
  });
  rt::Go("TestHost:connReader", [this, conn, proxy, connNum, closeAfter] {
    base::FdReader r(conn->fd());
    // StreamToLines may still hand over lines it has read already. If a client sends A and B
    // together and A is a CloseOn command, B is neither recorded nor routed.
    bool closedByHost = false;
    (void)utilfn::StreamToLines(r, [&](std::string line) {
      if (closedByHost) return;
      // Recorded before anything acts on it: the transcript also holds the line that closes the
      // connection, and it has each request before the answer goes out.
      record(connNum, line);
      if (closesOn(line)) {
        closedByHost = true;
        conn->Close();
        return;
      }
      // The id is noted before the line goes to the router, so the writer knows it by the time the
      // answer arrives.
      if (std::string reqId = closesAfterAnswering(line); !reqId.empty()) {
        std::lock_guard<std::mutex> g(closeAfter->mu);
        closeAfter->ids.push_back(std::move(reqId));
        closeAfter->any = true;
      }
      (void)proxy->FromRemoteCh->Send(baseds::RpcInputChType{std::move(line), baseds::NoLinkId});
    });
    // The router lets the link go once it has handled all of it.
    proxy->FromRemoteCh->Close();
    conn->Close();
    {
      std::lock_guard<std::mutex> g(mu_);
      std::erase(connFds_, conn->fd());
    }
    wg_.Done();
  });
}

// The file line is built outside the lock but written under it, so the file keeps the order of
// transcript_. A line {"a":1} from connection 2 becomes {"conn":2,"msg":{"a":1}}; a line that is
// not JSON is kept as a string in "msg".
void TestHost::record(int64_t conn, const std::string& line) {
  std::string fileLine;
  if (transcriptFile_) {
    json::Object o;
    o.emplace("conn", conn);
    auto parsed = json::Parse(line);
    o.emplace("msg", parsed ? std::move(*parsed) : json::Value(line));
    fileLine = json::Write(json::Value(std::move(o))) + "\n";
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    transcript_.push_back(TranscriptEntry{conn, line});
    if (transcriptFile_) (void)transcriptFile_->Write(fileLine);
  }
  cv_.notify_all();
}

// Puts a message on the responder's link as if the responder's peer had sent it. The send takes
// stopCtx_, so a full channel does not hold up Stop.
void TestHost::toRouter(std::string msg) {
  (void)responder_->FromRemoteCh->Send(baseds::RpcInputChType{std::move(msg), baseds::NoLinkId}, stopCtx_);
}

// A message with a command is a request; one with only a ResId answers a Call. Requests are
// handled on this same task, so a slow reply handler holds up everything behind it, and a handler
// that uses Call waits for an answer that only this loop could deliver.
void TestHost::runResponder() {
  while (std::optional<std::string> raw = responder_->NextToRemote()) {
    auto msg = kuvutil::DecodeRpcMessage(*raw);
    if (!msg) continue;
    if (!msg->Command.empty()) {
      handleRequest(std::move(*msg));
    } else if (!msg->ResId.empty()) {
      {
        std::lock_guard<std::mutex> g(mu_);
        auto it = calls_.find(msg->ResId);
        // The first answer wins. Later ones are dropped, as are answers that come after Call has
        // given up and erased its entry.
        if (it == calls_.end() || it->second.done) continue;
        it->second.done = true;
        it->second.resp = std::move(*msg);
      }
      cv_.notify_all();
    }
  }
}

// The handler is asked first, then the table filled by SetReply; null leaves the request to the
// built-in answers. The handler is copied and called without mu_, so it may itself use methods
// that take the lock, such as SetReply.
std::shared_ptr<const Reply> TestHost::pickReply(const kuvutil::RpcMessage& req) {
  ReplyHandler handler;
  {
    std::lock_guard<std::mutex> g(mu_);
    handler = replyHandler_;
  }
  if (handler) {
    if (auto r = handler(req)) return std::make_shared<const Reply>(std::move(*r));
  }
  std::lock_guard<std::mutex> g(mu_);
  if (auto it = replies_.find(req.Command); it != replies_.end()) return it->second;
  return nullptr;
}

// A configured reply beats the built-in ones: with a reply set for "eventsub", no subscription is
// stored. The "*" reply serves only commands that have neither, and without it they get an empty
// success.
void TestHost::handleRequest(kuvutil::RpcMessage req) {
  // An acknowledgement for another stream id goes on as an ordinary request.
  if (req.Command == "streamdataack" && recvAck(req)) return;
  // Shared, not copied: a reply may carry a large byte stream.
  std::shared_ptr<const Reply> reply = pickReply(req);
  if (!reply) {
    if (req.Command == "getjwtpublickey") {
      // Reply.Data holds JSON text, so the key is marshalled into a quoted string.
      reply = std::make_shared<const Reply>(Reply{json::Marshal(PublicKeyBase64())});
    } else if (req.Command == "eventsub") {
      vps::SubscriptionRequest sub;
      if (auto r = kuvutil::DecodeRpcData(req.Data, &sub); !r) {
        reply = std::make_shared<const Reply>(Reply{"", r.error().message()});
      } else {
        std::lock_guard<std::mutex> g(mu_);
        subs_.push_back(subscription{req.Source, std::move(sub)});
        reply = std::make_shared<const Reply>();
      }
    } else if (req.Command == "eventunsub") {
      std::string event;
      (void)kuvutil::DecodeRpcData(req.Data, &event);
      std::lock_guard<std::mutex> g(mu_);
      std::erase_if(subs_, [&](const subscription& s) { return s.route == req.Source && s.req.Event == event; });
      reply = std::make_shared<const Reply>();
    } else if (req.Command == "eventpublish") {
      vps::VornEvent ev;
      if (auto r = kuvutil::DecodeRpcData(req.Data, &ev); !r) {
        reply = std::make_shared<const Reply>(Reply{"", r.error().message()});
      } else {
        // Routes are gathered under the lock and served after it, since a send can block. A route
        // with two matching subscriptions is listed once and gets the event once.
        std::vector<std::string> routes;
        {
          std::lock_guard<std::mutex> g(mu_);
          for (const auto& s : subs_) {
            if (ScopesMatch(s.req, ev) && std::find(routes.begin(), routes.end(), s.route) == routes.end())
              routes.push_back(s.route);
          }
        }
        for (const auto& route : routes) SendEvent(route, ev);
        reply = std::make_shared<const Reply>();
      }
    } else {
      std::lock_guard<std::mutex> g(mu_);
      auto it = replies_.find("*");
      reply = it != replies_.end() ? it->second : std::make_shared<const Reply>();
    }
  }
  // Without a delay or hook the reply goes out on the responder's task. Otherwise it gets a task
  // of its own, and later requests may be answered before it.
  if (reply->DelayMs <= 0 && !reply->Before) {
    sendReply(req, reply);
    return;
  }
  wg_.Add(1);
  rt::Go("TestHost:delayedReply", [this, req = std::move(req), r = reply] {
    if (r->Before) r->Before(req);
    // A hook without a delay also comes through here, and max turns a negative DelayMs into 0. If
    // the host stops during the wait, no reply is sent.
    if (!stopCtx_.WaitFor(std::chrono::milliseconds(std::max<int64_t>(r->DelayMs, 0)))) sendReply(req, r);
    wg_.Done();
  });
}

// Returns true only for the current byte stream, and handleRequest then sends no answer. Each
// accepted acknowledgement wakes writeByteStream and the tests waiting on the stream.
bool TestHost::recvAck(const kuvutil::RpcMessage& msg) {
  kuvrpc::CommandStreamAckData ack;
  if (!kuvutil::DecodeRpcData(msg.Data, &ack)) return false;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (ack.Id != byteStream_.Id) return false;
    ++byteStream_.Acks;
    // An acknowledgement that arrives late cannot move the offset back, while the window is taken
    // from whichever came last.
    byteStreamAcked_ = std::max(byteStreamAcked_, ack.Seq);
    byteStreamRWnd_ = ack.RWnd;
    if (ack.Fin || ack.Cancel) byteStream_.ReaderGone = true;
  }
  cv_.notify_all();
  return true;
}

// Sends the body in packets of at most 64 KiB, never past the reader's window, then a closing
// packet unless leaveOpen is set. With 100000 bytes and a window of 65536, the first packet takes
// 65536 and leaves no room; once offset 65536 is acknowledged with the same window, the second
// takes the other 34464.
void TestHost::writeByteStream(kuvrpc::StreamMeta meta, std::string_view bytes, std::string errText,
                               bool errAtOnce, bool leaveOpen) {
  constexpr int64_t kPacket = 64 * 1024;
  const int64_t size = static_cast<int64_t>(bytes.size());
  int64_t sent = 0;
  auto packet = [&](kuvrpc::CommandStreamData pk) {
    kuvutil::RpcMessage msg;
    msg.Command = "streamdata";
    msg.Route = meta.ReaderRouteId;
    msg.Data = json::RawMessage{json::Marshal(pk)};
    toRouter(kuvutil::EncodeRpcMessage(msg));
  };
  for (;;) {
    int64_t n = 0;
    {
      std::unique_lock<std::mutex> g(mu_);
      // Room is what the reader's last acknowledgement left free, less what
      // was sent after the offset it acknowledged.
      auto room = [&] { return byteStreamRWnd_ - (sent - byteStreamAcked_); };
      // Waits for room only while bytes are left; the closing packet needs none.
      if (sent < size) cv_.wait(g, [&] { return stopped_ || byteStream_.ReaderGone || room() > 0; });
      if (stopped_ || byteStream_.ReaderGone) return;
      n = std::min({kPacket, size - sent, room()});
      // Counted before the packet leaves, so an acknowledgement handled in the meantime finds its
      // bytes in Sent.
      byteStream_.Sent = sent + n;
      byteStream_.MaxInFlight = std::max(byteStream_.MaxInFlight, sent + n - byteStreamAcked_);
    }
    if (sent >= size) break;
    packet({.Id = meta.Id, .Seq = sent, .Data64 = base::Base64Encode(bytes.substr(sent, n))});
    sent += n;
  }
  if (leaveOpen) return;
  if (!errText.empty() && !errAtOnce) {
    // The error goes once the reader has read every byte before it, so what
    // reaches the reader's output before the error is known.
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] {
      // The offset alone is not enough: the window must also be back at its starting size, which
      // shows that the reader's buffer is empty again.
      return stopped_ || byteStream_.ReaderGone || (byteStreamAcked_ >= sent && byteStreamRWnd_ >= meta.RWnd);
    });
    if (stopped_ || byteStream_.ReaderGone) return;
  }
  // Seq is the full length here, 100000 in the example above. The packet carries either Eof or the
  // error, not both.
  packet({.Id = meta.Id, .Seq = sent, .Eof = errText.empty(), .Error = errText});
}

// Compares with the bytes sent so far, not with the whole body. An empty body never satisfies it,
// because Sent stays 0.
bool TestHost::WaitForByteStreamRead(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(mu_);
  return cv_.wait_for(g, timeout, [&] {
    return !stopped_ && byteStream_.Sent > 0 && byteStreamAcked_ >= byteStream_.Sent;
  });
}

// Returns the counters as they stand, after a timeout or a stop as well, so the caller has to look
// at ReaderGone.
ByteStreamStats TestHost::WaitForByteStreamDone(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(mu_);
  cv_.wait_for(g, timeout, [&] { return stopped_ || byteStream_.ReaderGone; });
  return byteStream_;
}

// Each item goes out with Cont set, and a last message without it ends the stream and carries the
// error, if there is one. Two items thus make three messages with the same ResId; StreamOpen
// leaves out the last.
void TestHost::sendStream(const kuvutil::RpcMessage& req, const Reply& reply) {
  for (const std::string& item : reply.Stream) {
    kuvutil::RpcMessage resp;
    resp.ResId = req.ReqId;
    resp.Cont = true;
    resp.Data = json::RawMessage{item};
    toRouter(kuvutil::EncodeRpcMessage(resp));
  }
  if (reply.StreamOpen) return;
  kuvutil::RpcMessage end;
  end.ResId = req.ReqId;
  end.Error = reply.Error;
  toRouter(kuvutil::EncodeRpcMessage(end));
}

void TestHost::sendReply(const kuvutil::RpcMessage& req, const std::shared_ptr<const Reply>& shared) {
  const Reply& reply = *shared;
  // A request without an id expects no answer.
  if (req.ReqId.empty()) return;
  if (!reply.Stream.empty() || reply.StreamOpen) {
    sendStream(req, reply);
    return;
  }
  kuvutil::RpcMessage resp;
  resp.ResId = req.ReqId;
  if (!reply.Error.empty()) {
    resp.Error = reply.Error;
  } else if (!reply.Data.empty()) {
    resp.Data = json::RawMessage{reply.Data};
  }
  if (!reply.StreamWrite) {
    toRouter(kuvutil::EncodeRpcMessage(resp));
    return;
  }
  kuvrpc::StreamMeta meta;
  // Only the "streammeta" member of the request is decoded; if it is absent, meta keeps its
  // defaults.
  if (auto m = json::Parse(req.Data.bytes); m.ok()) {
    if (const json::Value* v = m->Find("streammeta"); v != nullptr) {
      (void)json::UnmarshalInto(json::Marshal(*v), &meta);
    }
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    // The host keeps the state of one byte stream, so a second one started meanwhile would take
    // over its counters. The reset comes before the answer goes out, so the client's first
    // acknowledgement already finds the new id.
    byteStream_ = ByteStreamStats{.Id = meta.Id};
    byteStreamAcked_ = 0;
    byteStreamRWnd_ = meta.RWnd;
  }
  // The answer goes ahead of the stream's bytes: once they are all
  // acknowledged (WaitForByteStreamRead), the client has read the answer
  // too, and a test that ends the host then ends a stream, not the request.
  toRouter(kuvutil::EncodeRpcMessage(resp));
  wg_.Add(1);
  // Holding the shared reply keeps the bytes alive while they are being sent, even if SetReply
  // replaces the entry.
  rt::Go("TestHost:byteStream", [this, meta, shared] {
    writeByteStream(meta, *shared->StreamWrite, shared->StreamWriteError, shared->StreamErrorAtOnce,
                    shared->StreamWriteOpen);
    wg_.Done();
  });
}

std::string TestHost::PublicKeyBase64() const { return base::Base64Encode(key_.PublicKey); }

// A token without a socket path gets this host's own.
std::string TestHost::SignToken(vornjwt::VornJwtClaims claims) const {
  if (claims.Sock.empty()) claims.Sock = opts_.SocketPath;
  return vornjwt::jwttest::SignClaims(claims, key_);
}

std::string TestHost::ClientToken(std::string_view blockId, std::string_view conn) const {
  vornjwt::VornJwtClaims c;
  c.ProcRoute = true;
  c.BlockId = std::string(blockId);
  c.Conn = std::string(conn);
  return SignToken(std::move(c));
}

std::string TestHost::RouterToken(std::string_view conn) const {
  vornjwt::VornJwtClaims c;
  c.Router = true;
  c.Conn = std::string(conn);
  return SignToken(std::move(c));
}

std::string TestHost::MainServerToken(std::string_view jobId) const {
  vornjwt::VornJwtClaims c;
  c.MainServer = true;
  c.JobId = std::string(jobId);
  return SignToken(std::move(c));
}

// Stores an entry under a fresh random token, valid for one hour, and returns the token packed
// together with the RPC context.
std::string TestHost::AddSwapToken(kuvrpc::RpcContext rpcCtx, std::map<std::string, std::string> env,
                                   std::string initScript) {
  if (rpcCtx.SockName.empty()) rpcCtx.SockName = opts_.SocketPath;
  shellutil::TokenSwapEntry entry;
  entry.Token = base::UUID::NewV4().String();
  entry.RpcContext = rpcCtx;
  entry.Env = std::move(env);
  entry.ScriptText = std::move(initScript);
  entry.Exp = rt::SystemClock().Now() + kSwapTokenLife;
  // Built before the entry is moved into the map, because its token is needed for the result.
  shellutil::UnpackedTokenType unpacked{entry.Token, rpcCtx};
  swapMap_.Put(std::move(entry));
  return *unpacked.Pack();
}

// The router's GetJobAuthToken service reads this table and reports an unknown job as "not found".
// Adding a job again replaces its token.
void TestHost::AddJob(std::string jobId, std::string jobAuthToken) {
  std::lock_guard<std::mutex> g(mu_);
  jobTokens_[std::move(jobId)] = std::move(jobAuthToken);
}

// Puts a new object in place of the old one, so replies already on their way keep the one they
// hold.
void TestHost::SetReply(std::string command, Reply reply) {
  std::lock_guard<std::mutex> g(mu_);
  replies_[std::move(command)] = std::make_shared<const Reply>(std::move(reply));
}

// Checked for each line as it arrives, so it also affects connections that are already open.
void TestHost::CloseOn(std::string command) {
  std::lock_guard<std::mutex> g(mu_);
  closeOn_.push_back(std::move(command));
}

// The first look at the list saves decoding every line when no command is set, and the lock is not
// held while decoding.
bool TestHost::closesOn(const std::string& line) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closeOn_.empty()) return false;
  }
  auto msg = kuvutil::DecodeRpcMessage(line);
  if (!msg || msg->Command.empty()) return false;
  std::lock_guard<std::mutex> g(mu_);
  return std::find(closeOn_.begin(), closeOn_.end(), msg->Command) != closeOn_.end();
}

// Call it before the client connects: a connection's writer looks at this list only once, at its
// start.
void TestHost::CloseAfterAnswering(std::string command) {
  std::lock_guard<std::mutex> g(mu_);
  closeAfter_.push_back(std::move(command));
}

// Returns the request's id, or an empty string if the connection should stay open. A request
// without an id counts as the latter, since no answer to it will come.
std::string TestHost::closesAfterAnswering(const std::string& line) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closeAfter_.empty()) return "";
  }
  auto msg = kuvutil::DecodeRpcMessage(line);
  if (!msg || msg->Command.empty() || msg->ReqId.empty()) return "";
  std::lock_guard<std::mutex> g(mu_);
  if (std::find(closeAfter_.begin(), closeAfter_.end(), msg->Command) == closeAfter_.end()) return "";
  return msg->ReqId;
}

void TestHost::SetReplyHandler(ReplyHandler handler) {
  std::lock_guard<std::mutex> g(mu_);
  replyHandler_ = std::move(handler);
}

// Expects an object keyed by command, such as {"getx":{"data":{"a":1},"delayms":50}}. An "error"
// or "delayms" of the wrong type is ignored. Entries are set one by one, so those before a bad one
// stay in force when this fails.
base::Result<> TestHost::LoadReplies(std::string_view path) {
  std::ifstream in{std::string(path)};
  if (!in) return base::Errorf("cannot read replies file {}", path);
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = json::Parse(ss.str());
  if (!v) return base::Wrapf(v.error(), "replies file {}", path);
  if (!v->IsObject()) return base::Errorf("replies file {}: not a JSON object", path);
  for (const auto& [command, spec] : v->AsObject()) {
    if (!spec.IsObject()) return base::Errorf("replies file {}: reply of {} is not an object", path, command);
    Reply r;
    if (const json::Value* d = spec.Find("data")) r.Data = json::Write(*d);
    if (const json::Value* e = spec.Find("error"); e != nullptr && e->IsString()) r.Error = e->AsString();
    if (const json::Value* ms = spec.Find("delayms"); ms != nullptr && ms->IsNumber())
      r.DelayMs = static_cast<int64_t>(ms->AsNumber());
    SetReply(command, std::move(r));
  }
  return {};
}

// Binds one more route to the responder's link, so requests to it are answered like those to the
// host's own routes.
base::Result<> TestHost::AddRoute(std::string_view route) {
  return kuvutil::KuvRouterTestPeer(*router_).BindRoute(responderLinkId_, route, false);
}

// timeoutMs travels in the request, while waitMs, if above 0, limits the wait here: with 5000 and
// 200 this gives up after 200 ms although the request allows 5000.
base::Result<json::RawMessage> TestHost::Call(std::string_view route, std::string_view command,
                                              json::RawMessage data, int64_t timeoutMs, int64_t waitMs) {
  kuvutil::RpcMessage req;
  req.Command = std::string(command);
  req.ReqId = base::UUID::NewV4().String();
  req.Route = std::string(route);
  req.Source = std::string(kHostRoute);
  req.Timeout = timeoutMs;
  req.Data = std::move(data);
  const std::string reqId = req.ReqId;
  {
    std::lock_guard<std::mutex> g(mu_);
    // The entry must exist before the request is sent, or runResponder would drop a fast answer as
    // unknown.
    calls_[reqId];
  }
  toRouter(kuvutil::EncodeRpcMessage(req));
  std::unique_lock<std::mutex> g(mu_);
  const bool done = cv_.wait_for(g, std::chrono::milliseconds(waitMs > 0 ? waitMs : timeoutMs),
                                 [&] { return stopped_ || calls_[reqId].done; });
  kuvutil::RpcMessage resp = std::move(calls_[reqId].resp);
  const bool answered = calls_[reqId].done;
  calls_.erase(reqId);
  // Stop can end the wait without an answer, which is reported as a timeout too.
  if (!done || !answered) return base::Error("EC-TIME: timeout waiting for response");
  if (!resp.Error.empty()) return base::Error(resp.Error);
  return resp.Data;
}

// Carries no ReqId, so no answer comes back and nothing here waits for one.
void TestHost::SendEvent(std::string_view route, const vps::VornEvent& event) {
  kuvutil::RpcMessage msg;
  msg.Command = "eventrecv";
  msg.Route = std::string(route);
  msg.Source = std::string(kHostRoute);
  msg.Data = json::RawMessage{json::Marshal(event)};
  toRouter(kuvutil::EncodeRpcMessage(msg));
}

void TestHost::Send(std::string_view route, std::string_view command, json::RawMessage data) {
  kuvutil::RpcMessage msg;
  msg.Command = std::string(command);
  msg.Route = std::string(route);
  msg.Source = std::string(kHostRoute);
  msg.Data = std::move(data);
  toRouter(kuvutil::EncodeRpcMessage(msg));
}

base::Result<> TestHost::WaitForRoute(std::string_view route, std::chrono::milliseconds timeout) {
  // Derived from stopCtx_, so Stop ends the wait before the timeout does.
  auto [ctx, cancel] = rt::WithTimeout(stopCtx_, timeout);
  auto r = router_->WaitForRegister(ctx, route);
  cancel();
  return r;
}

std::vector<TranscriptEntry> TestHost::Transcript() {
  std::lock_guard<std::mutex> g(mu_);
  return transcript_;
}

// Searches what the clients sent; messages from the host itself are not in the transcript. Lines
// that do not decode are skipped.
std::vector<kuvutil::RpcMessage> TestHost::Received(std::string_view command) {
  std::vector<kuvutil::RpcMessage> out;
  for (const auto& e : Transcript()) {
    auto m = kuvutil::DecodeRpcMessage(e.Msg);
    if (m && m->Command == command) out.push_back(std::move(*m));
  }
  return out;
}

// Returns the count-th message with this command, counted from 1 and from the start of the
// transcript. With count 2 and one such message already recorded, the next one is returned at
// once; a count of 0 never matches.
std::optional<kuvutil::RpcMessage> TestHost::WaitForCommand(std::string_view command, size_t count,
                                                            std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t seen = 0;
  for (;;) {
    std::vector<TranscriptEntry> entries;
    {
      std::unique_lock<std::mutex> g(mu_);
      // Wakes only when the transcript has grown past the last scan. The entries are copied, so
      // decoding does not hold up the readers that record new lines.
      cv_.wait_until(g, deadline, [&] { return stopped_ || transcript_.size() > seen; });
      entries.assign(transcript_.begin(), transcript_.end());
    }
    size_t found = 0;
    for (const auto& e : entries) {
      auto m = kuvutil::DecodeRpcMessage(e.Msg);
      if (m && m->Command == command && ++found == count) return std::move(*m);
    }
    seen = entries.size();
    // Checked after the scan, so a message that arrives right at the deadline is still found.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::lock_guard<std::mutex> g(mu_);
    if (stopped_) return std::nullopt;
  }
}

}  // namespace testhost
