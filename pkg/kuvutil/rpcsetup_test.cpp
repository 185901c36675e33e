/*
 * Runs RPC clients over real Unix sockets, socket pairs and a loopback TCP listener, and checks
 * what callers see when a connection opens, is refused or breaks. A helper server accepts on its
 * own thread and gives each connection a serving endpoint unless told to stay silent; an echo
 * round trip shows that a client works. The hang-up and writer tests watch the channels by which
 * the reader and the writer report their end, then close the endpoint's input, because a lost
 * connection alone does not stop the endpoint. The last tests cover TCP address parsing, the user
 * check on a socket's peer, and token reading with and without verification.
 */
#include "pkg/kuvutil/rpcsetup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <thread>

#include "pkg/kuvutil/rpctest.h"
#include "pkg/testutil/tempdir.h"
#include "pkg/vornbase/vornbase.h"
#include "pkg/vornjwt/jwttest.h"

namespace kuvutil {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using rpctest::LogCapture;

// Serves the test commands on every connection to a Unix socket in a
// directory of its own, which also serves as the test's HOME.
class SocketServer {
 public:
  // Binds and listens before the thread starts, so a client may connect as soon as the constructor
  // returns; the kernel queues it until accept4 runs.
  SocketServer() {
    dir = tmp_.path();
    path = dir + "/s.sock";
    listenFd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is zeroed, so the copied path stays NUL-terminated; the path must be shorter than
    // sun_path, which is 108 bytes on Linux.
    std::memcpy(addr.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(listenFd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listenFd_.get(), 8), 0);
    acceptor_ = std::thread([this] {
      for (;;) {
        // Blocks until a client comes or until the destructor's shutdown makes it fail, which is
        // how the loop ends.
        int fd = ::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        auto conn = std::make_shared<SocketConn>(base::UniqueFd(fd));
        // Taken only after accept4 returns, so a blocked accept does not hold up Hangup or
        // Accepted.
        std::lock_guard<std::mutex> g(mu_);
        // Recorded even when silent, so that Accepted counts the connection and Hangup can close
        // it.
        conns.push_back(conn);
        // silent is read once per connection: a test must set it before its client connects.
        if (!silent) clients_.push_back(SetupConnRpcClient(conn, server, "server").Rpc);
      }
    });
  }
  // Works in a fixed order: shutdown wakes the blocked accept4, the join makes sure no connection
  // is added any more, and only then are the recorded connections and endpoints closed.
  ~SocketServer() {
    ::shutdown(listenFd_.get(), SHUT_RDWR);
    // Joined before mu_ is taken: the acceptor may still need mu_ to record a last connection, and
    // holding it here would deadlock.
    acceptor_.join();
    std::lock_guard<std::mutex> g(mu_);
    for (auto& c : conns) c->Close();
    for (auto& c : clients_) c->InputCh->Close();
  }
  // Closes every accepted connection.
  void Hangup() {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& c : conns) c->Close();
  }
  size_t Accepted() {
    std::lock_guard<std::mutex> g(mu_);
    return conns.size();
  }

  testutil::TempDir tmp_;
  std::string dir, path;
  std::atomic<bool> silent{false};  // accept, but never answer
  std::shared_ptr<rpctest::TestServer> server = std::make_shared<rpctest::TestServer>();

 private:
  base::UniqueFd listenFd_;
  std::thread acceptor_;
  // Guards conns and clients_, which the acceptor thread fills while the test's thread reads them.
  std::mutex mu_;
  std::vector<std::shared_ptr<SocketConn>> conns;
  // Kept so that the destructor can close each endpoint's input.
  std::vector<std::shared_ptr<KuvRpc>> clients_;
};

// Sends text as a JSON string, so hello travels with its quotes, and decodes the reply back. A
// failed request returns its own error, a malformed reply the decoder's.
base::Result<std::string> Echo(const std::shared_ptr<KuvRpc>& rpc, std::string_view text) {
  auto r = rpc->SendRpcRequest("testecho", json::RawMessage{json::Marshal(std::string(text))});
  if (!r) return r.error();
  return json::Unmarshal<std::string>(r->bytes);
}

TEST(SetupDomainSocketRpcClient, ConnectsByHomePathSymlinkOrAbsolutePath) {
  SocketServer srv;
  const char* oldHome = std::getenv("HOME");
  // Copied, because the setenv below may invalidate the pointer that getenv returned.
  const std::string savedHome = oldHome ? oldHome : "";
  ::setenv("HOME", srv.dir.c_str(), 1);
  std::filesystem::create_symlink(srv.path, srv.dir + "/link.sock");
  // Three names for one socket: the "~" form resolves through the HOME set above, the last one
  // through the symlink.
  for (const std::string& name : {srv.path, std::string("~/s.sock"), srv.dir + "/link.sock"}) {
    SCOPED_TRACE(name);
    auto rpc = SetupDomainSocketRpcClient(name, nullptr, "kuvcmd");
    ASSERT_TRUE(rpc) << rpc.error().message();
    auto got = Echo(*rpc, "hello");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "hello");
    (*rpc)->InputCh->Close();
  }
  ::setenv("HOME", savedHome.c_str(), 1);
}

TEST(SetupDomainSocketRpcClient, RefusesRelativeAndReportsBothFailures) {
  auto rel = SetupDomainSocketRpcClient("relative.sock", nullptr, "kuvcmd");
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().message(), "socket path must be absolute: relative.sock");

  // Absolute, so it passes the first check, and then both attempts fail: as a TCP address it has
  // no colon and so no port, and as a Unix socket its directory does not exist.
  auto none = SetupDomainSocketRpcClient("/nonexistent-dir-kuv/x.sock", nullptr, "kuvcmd");
  ASSERT_FALSE(none);
  const std::string& msg = none.error().message();
  EXPECT_THAT(msg, StartsWith("failed to connect to tcp or unix domain socket: tcp err:"));
  const size_t tcp = msg.find("missing port in address");
  const size_t unix = msg.find(": unix socket err: dial unix /nonexistent-dir-kuv/x.sock: connect: no such file");
  EXPECT_NE(tcp, std::string::npos) << msg;
  EXPECT_NE(unix, std::string::npos) << msg;
  // The TCP error must come first in the joined message.
  EXPECT_LT(tcp, unix);
}

// A connection to the host: the host's end ends what waits on it at once,
// and what comes after, without a log line; the endpoint itself goes on.
TEST(SetupDomainSocketRpcClient, PeerThatHangsUpEndsPendingRequestsAtOnce) {
  LogCapture logs;
  SocketServer srv;
  // Set before the client connects, so no endpoint answers and the request stays pending until the
  // hang-up.
  srv.silent = true;
  auto client = SetupDomainSocketConnRpcClient(srv.path, nullptr, "kuvcmd");
  ASSERT_TRUE(client);
  const std::shared_ptr<KuvRpc>& rpc = client->Rpc;
  std::optional<base::Result<json::RawMessage>> got;
  // The request blocks, hence a thread of its own; got is read only after the join and needs no
  // lock.
  std::thread caller([&] {
    kuvrpc::RpcOpts opts;
    opts.Timeout = 60 * 1000;  // far beyond the close: only the close ends it in time
    got = rpc->SendRpcRequest("testecho", json::RawMessage{R"("x")"}, &opts);
  });
  while (srv.Accepted() == 0) std::this_thread::yield();
  // Safe to call only once Accepted is nonzero: before that conns is empty, nothing would be
  // closed and the caller would wait out its 60 seconds. Whether the request went out before or
  // after the close, the error is the same.
  srv.Hangup();
  caller.join();
  // The first test is that the optional was filled, the second that the result in it is an error.
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error().message(), "connection to the host closed before the response");
  // A request begun after the close must fail like the pending one, not wait for a time-out.
  auto later = rpc->SendRpcRequest("testecho", json::RawMessage{R"("y")"});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "connection to the host closed before the response");
  auto command = rpc->SendCommand("testecho", json::RawMessage{R"("z")"});
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error().message(), "connection to the host closed");
  // The reader reports its end by closing the channel, without sending a value.
  ASSERT_EQ(client->ReaderDoneCh->Recv(std::chrono::seconds(30)).status, rt::ChanStatus::kClosed);
  EXPECT_EQ(logs.Count("error in domain socket connection"), 0u) << logs.Text();
  EXPECT_FALSE(rpc->IsServerDone());  // the endpoint itself goes on
  rpc->InputCh->Close();
}

// A connection set up on a socket already connected is carried the same
// way: the peer's hang-up ends what waits at once, not by its time-out.
TEST(SetupConnRpcClient, PeerThatHangsUpEndsPendingRequestsAtOnce) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto conn = std::make_shared<SocketConn>(base::UniqueFd(sv[0]));
  ConnRpcClient client = SetupConnRpcClient(conn, nullptr, "client");
  ::close(sv[1]);
  // Waits until the reader has seen the end of the stream, so the request below is sure to start
  // after the hang-up.
  ASSERT_EQ(client.ReaderDoneCh->Recv(std::chrono::seconds(30)).status, rt::ChanStatus::kClosed);
  kuvrpc::RpcOpts opts;
  opts.Timeout = 60 * 1000;  // far beyond the close: only the close ends it in time
  auto got = client.Rpc->SendRpcRequest("testecho", json::RawMessage{R"("x")"}, &opts);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "connection to the host closed before the response");
  client.Rpc->InputCh->Close();
}

// What the peer of fd has received so far and will receive until it ends.
std::string ReadToEnd(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read error ends the loop like the end of the stream, and what came before it is still
    // returned. The call blocks for as long as the other end stays open and quiet.
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

// Tells the two ways a writer can end by the value on WriterDoneCh: true once the queue is written
// out, false after a write error, whose text is then on WriteErrCh.
TEST(SetupConnRpcClient, WriterSignalsItsEndAfterTheQueueOrAtAWriteError) {
  {
    SCOPED_TRACE("endpoint stopped");
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    base::UniqueFd peer(sv[1]);
    auto conn = std::make_shared<SocketConn>(base::UniqueFd(sv[0]));
    ConnRpcClient client = SetupConnRpcClient(conn, nullptr, "client");
    // The messages are small enough to wait in the socket buffer, as the peer reads only after the
    // writer has ended.
    for (int i = 0; i < 20; ++i) {
      // Nothing answers at the other end, so the command must not expect a response.
      kuvrpc::RpcOpts opts{.NoResponse = true};
      ASSERT_TRUE(client.Rpc->SendCommand("eventpublish", json::RawMessage{fmt::format(R"({{"n":{}}})", i)}, &opts));
    }
    // Closed right behind the last command: messages still queued must be written before the
    // writer reports its end.
    client.Rpc->InputCh->Close();
    rt::RecvResult<bool> done = client.WriterDoneCh->Recv(std::chrono::seconds(30));
    ASSERT_TRUE(done.ok());
    EXPECT_TRUE(*done);
    // One value, then closed: a second receive does not block.
    EXPECT_EQ(client.WriterDoneCh->TryRecv().status, rt::ChanStatus::kClosed);
    // Would-block means open and empty, so no write error was reported.
    EXPECT_EQ(client.WriteErrCh->TryRecv().status, rt::ChanStatus::kWouldBlock);
    // Without this close ReadToEnd would never see the end of the stream and would hang.
    conn->Close();
    const std::string got = ReadToEnd(peer.get());
    // One newline per message gives 20 for n = 0 to 19; finding n = 19 shows that the tail of the
    // queue was not lost.
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 20) << got;
    EXPECT_NE(got.find(R"({"n":19})"), std::string::npos) << got;
  }
  {
    SCOPED_TRACE("peer takes nothing");
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // The peer still holds its end, so the reader sees no end, but the
    // write fails.
    base::UniqueFd peer(sv[1]);
    // On Linux, once the peer has shut down its reading side, a write from the other end fails
    // with EPIPE, whose text is "Broken pipe".
    ASSERT_EQ(::shutdown(peer.get(), SHUT_RD), 0);
    auto conn = std::make_shared<SocketConn>(base::UniqueFd(sv[0]));
    ConnRpcClient client = SetupConnRpcClient(conn, nullptr, "client");
    kuvrpc::RpcOpts opts{.NoResponse = true};
    (void)client.Rpc->SendCommand("eventpublish", json::RawMessage{"{}"}, &opts);
    rt::RecvResult<bool> done = client.WriterDoneCh->Recv(std::chrono::seconds(30));
    ASSERT_TRUE(done.ok());
    EXPECT_FALSE(*done);
    // TryRecv is enough: the error must already be there when the writer reports its end.
    rt::RecvResult<base::Error> err = client.WriteErrCh->TryRecv();
    ASSERT_TRUE(err.ok());
    EXPECT_THAT(err->message(), HasSubstr("broken pipe")) << err->message();
    client.Rpc->InputCh->Close();
  }
}

TEST(SetupConnRpcClient, ReaderSignalsThatThePeerClosedWhileTheEndpointGoesOn) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  base::UniqueFd peer(sv[1]);
  auto conn = std::make_shared<SocketConn>(base::UniqueFd(sv[0]));
  ConnRpcClient client = SetupConnRpcClient(conn, nullptr, "client");
  // A line from the peer is read; the reader is still there.
  ASSERT_EQ(::write(peer.get(), "{}\n", 3), 3);
  // Would-block means the channel is still open, so the reader has not ended.
  EXPECT_EQ(client.ReaderDoneCh->TryRecv().status, rt::ChanStatus::kWouldBlock);
  peer.reset();
  rt::RecvResult<bool> done = client.ReaderDoneCh->Recv(std::chrono::seconds(30));
  EXPECT_EQ(done.status, rt::ChanStatus::kClosed);
  // The end of the reader is not the end of the endpoint; closing InputCh below is what stops it.
  EXPECT_FALSE(client.Rpc->IsServerDone());
  client.Rpc->InputCh->Close();
}

TEST(TryTcpSocket, NumericAddressesOnly) {
  base::UniqueFd lfd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  // sin_port stays 0, so the kernel picks a free port, which getsockname reads back below.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening suffices for a connect to succeed; no accept is needed.
  ASSERT_EQ(::listen(lfd.get(), 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(lfd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string live = fmt::format("127.0.0.1:{}", ntohs(addr.sin_port));
  EXPECT_TRUE(tryTcpSocket(live)) << live;

  struct Case {
    std::string addr, err;
  };
  // Each case fails for its own reason: no colon at all, a host name, "b/s.sock" in the port's
  // place, a port above 65535, and an IPv6 address without brackets, whose colons cannot be told
  // from the port's.
  for (const Case& c : std::vector<Case>{
           {"/tmp/x.sock", "address /tmp/x.sock: missing port in address"},
           {"localhost:80", "address localhost:80: host is not a numeric IP address"},
           {"/tmp/a:b/s.sock", "address /tmp/a:b/s.sock: invalid port"},
           {"127.0.0.1:99999", "address 127.0.0.1:99999: invalid port"},
           {"::1:80", "address ::1:80: too many colons in address"},
       }) {
    SCOPED_TRACE(c.addr);
    auto r = tryTcpSocket(c.addr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
  }
}

// A Unix socket at path whose listener is a child process of uid: the
// socket is bound here, and the child, once it has become uid, listens on
// it (the peer a connection sees is the listener's user at listen time)
// and holds it until the object goes.
class ListenerOfUser {
 public:
  // Any early return leaves ok_ false, which the test must check before it connects.
  ListenerOfUser(const std::string& path, uid_t uid) {
    base::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    // ready carries one byte from child to parent once the child listens; hold carries nothing,
    // and its closing tells the child to exit.
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    base::UniqueFd readyR(ready[0]), readyW(ready[1]);
    if (::pipe2(hold, O_CLOEXEC) != 0) return;
    base::UniqueFd holdR(hold[0]);
    holdW_.reset(hold[1]);
    pid_ = ::fork();
    // The child first closes its own copy of hold's write end; otherwise its read on that pipe
    // would never see the end when the parent lets go.
    if (pid_ == 0) {
      // The child of a threaded program: system calls only.
      ::close(holdW_.get());
      // Groups go before the user id, because after setresuid gives up root the process may no
      // longer change them.
      if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0 ||
          ::listen(sock.get(), 4) != 0)
        ::_exit(1);
      char c = 'r';
      // Written only after listen has succeeded, so a parent that gets the byte can connect at
      // once.
      if (::write(readyW.get(), &c, 1) != 1) ::_exit(1);
      (void)::read(holdR.get(), &c, 1);  // until the parent lets go
      ::_exit(0);
    }
    // The parent drops its copy of the write end, so if the child exits early the read below
    // returns 0 instead of blocking, and ok_ stays false.
    readyW.reset();
    char c = 0;
    ok_ = pid_ > 0 && ::read(readyR.get(), &c, 1) == 1;
  }
  // Closing the pipe must come first: it ends the child's read, so that waitpid can return. The
  // other way round both would wait for ever.
  ~ListenerOfUser() {
    holdW_.reset();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return ok_; }

 private:
  base::UniqueFd holdW_;
  // Stays -1 when the constructor returns before the fork or the fork fails; the destructor then
  // has no child to wait for.
  pid_t pid_ = -1;
  bool ok_ = false;
};

// A token goes over the socket next: a socket whose listener is of another
// user (not root) is refused before anything is sent.
TEST(ConnectUnixSocket, RefusesAListenerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to listen as another user";
  struct Case {
    uid_t uid;
    std::string err;  // "" when the connection is taken
  };
  const Case kCases[] = {
      {65534, "dial unix {}: the socket's peer is uid 65534, not this user or root"},
      {0, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.uid);
    // A fresh directory per case keeps the path free to bind.
    testutil::TempDir dir;
    const std::string path = dir.path() + "/peer.sock";
    ListenerOfUser listener(path, c.uid);
    ASSERT_TRUE(listener.ok());
    auto fd = connectUnixSocket(path);
    if (c.err.empty()) {
      EXPECT_TRUE(fd) << fd.error().message();
      continue;
    }
    ASSERT_FALSE(fd);
    // The expected text holds a {} for the path and is known only at run time, hence fmt::runtime.
    EXPECT_EQ(fd.error().message(), fmt::format(fmt::runtime(c.err), path));
  }
}

TEST(TokenReaders, UnverifiedReadsIgnoreSignatureAndTimeButNotShape) {
  vornjwt::VornJwtClaims claims;
  claims.Sock = "~/vorn.sock";
  claims.RouteId = "proc:r";
  claims.BlockId = "b1";
  claims.JobId = "j-ignored";
  // One second after the epoch, so long expired; signing with the other key gives the verifier a
  // second reason to refuse.
  claims.ExpiresAt = vornjwt::NumericDate{1};
  const std::string expiredOtherKey = vornjwt::jwttest::SignClaims(claims, vornjwt::jwttest::OtherFixedKey());
  auto ctx = ExtractUnverifiedRpcContext(expiredOtherKey);
  ASSERT_TRUE(ctx) << ctx.error().message();
  EXPECT_EQ(ctx->RouteId, "proc:r");
  EXPECT_EQ(ctx->BlockId, "b1");
  EXPECT_EQ(ctx->SockName, "~/vorn.sock");
  // This reader expands the "~", while the context above keeps the claim as written.
  auto sock = ExtractUnverifiedSocketName(expiredOtherKey);
  ASSERT_TRUE(sock);
  EXPECT_EQ(*sock, vornbase::ExpandHomeDirSafe("~/vorn.sock"));

  // An empty text, two parts instead of three, and three parts that do not decode.
  for (const std::string& bad : {std::string(""), std::string("a.b"), std::string("x.y.z")}) {
    SCOPED_TRACE(bad);
    auto r = ExtractUnverifiedRpcContext(bad);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith("error parsing token: "));
    EXPECT_THAT(ExtractUnverifiedSocketName(bad).error().message(), StartsWith("error parsing token: "));
  }
  // A well-formed token without the claim, so the error is about the claim and not about parsing.
  auto noSock = ExtractUnverifiedSocketName(vornjwt::jwttest::SignClaims({.RouteId = "r"}, vornjwt::jwttest::FixedKey()));
  ASSERT_FALSE(noSock);
  EXPECT_EQ(noSock.error().message(), "sock claim is missing or invalid");

  // The verified reader checks both, and says why in the verifier's words.
  ASSERT_TRUE(vornjwt::SetPublicKey(vornjwt::jwttest::FixedKey().PublicKey));
  auto refused = ValidateAndExtractRpcContextFromToken(expiredOtherKey);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), StartsWith("failed to parse token: "));
  // With the expiry gone and the matching key used below, both reasons for refusal are removed; a
  // token without an expiry is accepted.
  claims.ExpiresAt.reset();
  auto ok = ValidateAndExtractRpcContextFromToken(vornjwt::jwttest::SignClaims(claims, vornjwt::jwttest::FixedKey()));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->RouteId, "proc:r");
}

}  // namespace
}  // namespace kuvutil
