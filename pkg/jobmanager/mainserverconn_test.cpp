// A job socket connection's endpoint: its run-once close, the token checks,
// the order of concurrent authentications, and the stream packets it
// writes. Connections go through a real job loop over a listener of the
// test's own, to a peer (router and reader in one) on the other end of the
// socket.
#include "pkg/jobmanager/mainserverconn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/base64.h"
#include "pkg/base/uuid.h"
#include "pkg/jobmanager/jobloop.h"
#include "pkg/jobmanager/jobpeertest.h"
#include "pkg/jobmanager/jobtest.h"
#include "pkg/jobmanager/streamtest.h"
#include "pkg/kuvutil/rpcmessage.h"
#include "pkg/vornjwt/jwttest.h"
#include "pkg/vornjwt/vornjwt.h"

namespace jobmanager {
namespace {

using namespace jobtest;  // TestJob, Peer, json, WaitUntil and the requests' helpers

TEST(MainServerConn, CloseActsOnceFromManyTasks) {
  TestJob job;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
  base::UniqueFd peer(sv[1]);
  auto sock = std::make_shared<kuvutil::SocketConn>(base::UniqueFd(sv[0]));
  auto conn = NewMainServerConn(sock, job.jm, std::make_shared<ConnOutput>(sock->fd(), [] {}), rt::TimerService::Default());
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { conn->Close(); });
  for (auto& t : ts) t.join();
  char c;
  EXPECT_EQ(::recv(peer.get(), &c, 1, 0), 0);  // the socket was closed
  // The endpoint stopped: a request through it fails at once.
  EXPECT_FALSE(conn->AuthenticateToJobManagerCommand(rt::Background(), {HostToken(job.jm->JobId)}).ok());
  conn->Close();
  conn->KuvRpc->SetServerImpl(nullptr);
}

TEST(MainServerConn, RefusedTokensLeaveTheConnectionUnauthenticated) {
  TestJob job;
  vornjwt::VornJwtClaims claims;
  claims.MainServer = true;
  claims.JobId = job.jm->JobId;
  struct Case {
    std::string name, token, routerError, want;
  };
  const Case kCases[] = {
      {"no mainserver claim", HostToken(job.jm->JobId, false), "", "MainServer claim not set"},
      {"another job", HostToken(base::UUID::NewV4().String()), "", "JobId mismatch"},
      {"not a token", "a.b.c", "", "failed to validate token: "},
      {"another key", vornjwt::jwttest::SignClaims(claims, vornjwt::jwttest::OtherFixedKey()), "",
       "failed to validate token: "},
      {"the router refuses the job token", HostToken(job.jm->JobId), "invalid jobauthtoken",
       "failed to authenticate to server: invalid jobauthtoken"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    auto c = job.Connect(false);
    c->authError = k.routerError;
    std::string err = Err(c->Call("authenticatetojobmanager", {{"jobaccesstoken", k.token}}));
    EXPECT_EQ(err.substr(0, k.want.size()), k.want) << err;
    EXPECT_EQ(Err(c->Call("startjob", {{"cmd", "true"}})), "not authenticated");
    EXPECT_FALSE(c->Closed());
  }
}

TEST(MainServerConn, ANewAuthenticationClosesTheAttachedConnectionEvenItself) {
  TestJob job;
  auto a = job.Connect();
  auto b = job.Connect();
  EXPECT_TRUE(a->WaitClosed());
  EXPECT_FALSE(b->Closed());
  // Closed before its answer leaves.
  EXPECT_EQ(Err(b->Call("authenticatetojobmanager", {{"jobaccesstoken", HostToken(job.jm->JobId)}})), "eof");
  EXPECT_TRUE(b->WaitClosed());
}

// Two authentications at once: the second binds the job's route only once
// the first has bound it and attached, so however the router's answers are
// ordered the connection whose binding came last is the attached one and
// the route is never left on a connection the job manager let go.
TEST(MainServerConn, ConcurrentAuthenticationsBindAndAttachOneAtATime) {
  TestJob job;
  auto a = job.Connect(false);
  auto b = job.Connect(false);
  a->holdAuth = true;
  b->holdAuth = true;
  const json token = {{"jobaccesstoken", HostToken(job.jm->JobId)}};
  const std::string aReq = a->Post("authenticatetojobmanager", token);
  ASSERT_TRUE(a->WaitAuthHeld());
  const std::string bReq = b->Post("authenticatetojobmanager", token);
  ASSERT_TRUE(WaitUntil([&] { return b->AuthHeld() || job.jm->AuthenticationsWaiting() == 1; },
                        "the second authentication to bind or to wait its turn"));
  // The router answers the later binding first.
  b->ReleaseAuth();
  a->ReleaseAuth();
  EXPECT_EQ(Err(a->Answer(aReq)), "");
  ASSERT_TRUE(b->WaitAuthHeld()) << "the second binding was answered before the first had attached";
  b->ReleaseAuth();
  EXPECT_EQ(Err(b->Answer(bReq)), "");
  EXPECT_TRUE(a->WaitClosed()) << "the first connection stayed attached";
  EXPECT_FALSE(b->Closed()) << "the connection holding the route was let go";
  EXPECT_EQ(Err(b->Call("jobprepareconnect", Prepare("s1", 0))), "job not started");
}

// The packets the loop writes in one batch are, byte for byte, the
// messages the endpoint would write for them, one line each.
TEST(RoutedDataSender, ABatchIsTheEndpointsMessagesInOneWrite) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
  base::UniqueFd ours(sv[0]), peer(sv[1]);
  auto out = std::make_shared<ConnOutput>(ours.get(), [] {});
  routedDataSender sender("proc:reader \"x\"", out);
  std::vector<kuvrpc::CommandStreamData> pks = {
      {.Id = "s1", .Seq = 0, .Data64 = base::Base64Encode("hello\n")},
      {.Id = "s1", .Seq = 6, .Data64 = base::Base64Encode(std::string(4096, 'x'))},
      {.Id = "s1", .Seq = 4102, .Eof = true},
  };
  std::string want;
  for (const auto& pk : pks) {
    kuvutil::RpcMessage msg;
    msg.Command = "streamdata";
    msg.Route = "proc:reader \"x\"";
    msg.Data = ::json::RawMessage{::json::Marshal(pk)};
    want += kuvutil::EncodeRpcMessage(msg) + "\n";
  }
  sender.SendDataBatch(pks);
  std::string got(want.size() + 16, '\0');
  const ssize_t n = ::read(peer.get(), got.data(), got.size());
  ASSERT_GT(n, 0);
  got.resize(static_cast<size_t>(n));
  EXPECT_EQ(got, want);
  out->Close();
}

}  // namespace
}  // namespace jobmanager
