// End-to-end tests of the control plane and the socket set-up against the
// test host, over real Unix-domain sockets.

#include "tests/testhost/testhost.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <fstream>

#include "pkg/base/io.h"
#include "pkg/kuvrpc/kuvclient/kuvclient.h"
#include "pkg/kuvutil/kuvroutercontrol.h"
#include "pkg/kuvutil/linkloop.h"
#include "pkg/kuvutil/sockettest.h"
#include "pkg/kuvutil/rpcsetup.h"
#include "pkg/kuvutil/shutdown.h"
#include "pkg/testutil/child.h"
#include "pkg/testutil/tempdir.h"
#include "pkg/testutil/waituntil.h"
#include "pkg/util/utilfn/utilfn.h"

namespace testhost {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;


// The route is copied into the options, so the view passed in need not outlive the call. Commands
// take the options by address, which is why callers keep the result in a local variable first.
kuvrpc::RpcOpts ToControl(std::string_view route = kuvutil::kControlRoute) {
  kuvrpc::RpcOpts opts;
  opts.Route = std::string(route);
  return opts;
}

// A peer that writes and reads raw lines on its own connection to a socket;
// a host that never answers fails the test instead of hanging it.
class RawPeer : public kuvutil::sockettest::LinePeer {
 public:
  // A failed connect is recorded with EXPECT because a constructor cannot use the fatal ASSERT
  // macros, which return from the function. The test body therefore still runs after such a
  // failure.
  explicit RawPeer(const std::string& path)
      : LinePeer(path, std::chrono::duration_cast<std::chrono::milliseconds>(kWait)) {
    EXPECT_TRUE(ok()) << "cannot connect to " << path;
  }
};

// GoogleTest builds a new fixture object for each test, so every test has its own temporary
// directory, socket, transcript and host. Scripted replies, routes and received commands never
// carry over from one test to the next.
class TestHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty directory the paths below would become "/host.sock" and "/transcript.jsonl" in
    // the file system root, so set-up ends here instead.
    ASSERT_FALSE(dir_.empty());
    auto h = TestHost::Start({.SocketPath = dir_ + "/host.sock", .TranscriptPath = dir_ + "/transcript.jsonl"});
    ASSERT_TRUE(h) << h.error().message();
    host = std::move(*h);
  }
  // GoogleTest calls TearDown even after a fatal failure in SetUp, and host is still null then,
  // hence the check.
  void TearDown() override {
    if (host) host->Stop();
  }

  // Returns null when the connection fails, since a function with a return value cannot use
  // ASSERT. Each caller must check the pointer before using it. The new link is not authenticated
  // yet; that takes a separate command.
  std::shared_ptr<kuvutil::KuvRpc> Connect() {
    auto rpc = kuvutil::SetupDomainSocketRpcClient(host->SocketPath(), nullptr, "kuvcmd");
    EXPECT_TRUE(rpc) << rpc.error().message();
    return rpc ? *rpc : nullptr;
  }

  // The order of these members matters: dir_ is initialised from tmp_, and destruction runs in
  // reverse, so the host goes away before the directory that holds its socket and transcript.
  testutil::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  std::unique_ptr<TestHost> host;
};

TEST_F(TestHostTest, ClientAuthenticatesAndItsRouteIsBound) {
  auto rpc = Connect();
  ASSERT_TRUE(rpc);
  auto opts = ToControl();
  auto rtn = kuvclient::AuthenticateCommand(rpc, host->ClientToken("b1"), &opts);
  ASSERT_TRUE(rtn) << rtn.error().message();
  EXPECT_THAT(rtn->RouteId, StartsWith("proc:"));
  // Waits for the binding to show on the host's side, because the later call from the host to the
  // client depends on it.
  ASSERT_TRUE(host->WaitForRoute(rtn->RouteId));

  auto seen = kuvclient::ControlGetRouteIdCommand(rpc, &opts);
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, rtn->RouteId);
  EXPECT_TRUE(kuvclient::SetPeerInfoCommand(rpc, "domain:block:b1", &opts));

  // The host reaches the client by its route: a client without a server
  // implementation answers, so the request got there.
  auto reply = host->Call(rtn->RouteId, "remotegetinfo");
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error().message(), HasSubstr("remotegetinfo"));
}

TEST_F(TestHostTest, ScriptedRepliesAndTranscript) {
  host->SetReply("getmeta", {.Data = R"({"view":"term"})"});
  host->SetReply("setmeta", {.Error = "no such block"});
  // The delay makes the host hold this reply for 50 ms, so the client has to wait for an answer
  // that is not immediate.
  host->SetReply("vorninfo", {.Data = R"({"version":"9.9.9"})", .DelayMs = 50});
  auto rpc = Connect();
  ASSERT_TRUE(rpc);
  auto opts = ToControl();
  ASSERT_TRUE(kuvclient::AuthenticateCommand(rpc, host->ClientToken(), &opts));

  auto meta = kuvclient::GetMetaCommand(rpc, kuvrpc::CommandGetMetaData{vornobj::ORef{"block", "b1"}});
  ASSERT_TRUE(meta) << meta.error().message();
  // The reply is decoded into the typed meta value and encoded again here, so the comparison
  // covers both directions of the conversion.
  EXPECT_EQ(json::Marshal(*meta), R"({"view":"term"})");
  auto set = kuvclient::SetMetaCommand(rpc, kuvrpc::CommandSetMetaData{vornobj::ORef{"block", "b1"}, {}});
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(), "no such block");
  auto info = kuvclient::VornInfoCommand(rpc);
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_TRUE(*info);
  EXPECT_EQ((*info)->Version, "9.9.9");
  // Unscripted commands succeed without data.
  EXPECT_TRUE(kuvclient::KuvActivityCommand(rpc, std::map<std::string, int64_t>{{"getmeta", 1}}));
  // No reply was scripted for this command, yet it returns data: the host answers it with its own
  // key.
  auto key = kuvclient::GetJwtPublicKeyCommand(rpc);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, host->PublicKeyBase64());

  auto got = host->WaitForCommand("getmeta");
  ASSERT_TRUE(got);
  // Shows the wire form of the object reference: ORef{"block", "b1"} travels as the single string
  // "block:b1".
  EXPECT_EQ(got->Data.bytes, R"({"oref":"block:b1"})");
  EXPECT_EQ(host->Received("kuvactivity").size(), 1u);

  std::ifstream file(dir_ + "/transcript.jsonl");
  std::string first;
  // Only the first line is read. Authentication was the first command sent on the first
  // connection, so the line must carry connection number 1 and the command "authenticate".
  ASSERT_TRUE(std::getline(file, first));
  auto line = json::Parse(first);
  ASSERT_TRUE(line) << first;
  EXPECT_EQ(line->Find("conn")->AsNumber(), 1);
  EXPECT_EQ(line->Find("msg")->Find("command")->AsString(), "authenticate");
}

TEST_F(TestHostTest, BadTokensAreRefusedAndTheLinkStaysUntrusted) {
  vornjwt::VornJwtClaims expired;
  expired.ProcRoute = true;
  expired.Sock = host->SocketPath();
  // A numeric date counts seconds from the start of 1970, so the value 1 is long past whatever the
  // clock of the test machine says.
  expired.ExpiresAt = vornjwt::NumericDate{1};
  vornjwt::VornJwtClaims leaf;
  leaf.ProcRoute = true;
  struct Case {
    std::string name;
    std::string token;
    std::string wantPrefix;
  };
  // The first three tokens fail while being parsed and share one prefix. The last is properly
  // signed by the host and gets through parsing; it is refused for combining a route id with the
  // router claim, so it has a different message.
  const std::vector<Case> cases = {
      {"other key", vornjwt::jwttest::SignClaims(leaf, vornjwt::jwttest::OtherFixedKey()),
       "error validating token: failed to parse token:"},
      {"expired", host->SignToken(expired), "error validating token: failed to parse token:"},
      {"missing", "", "error validating token: failed to parse token:"},
      {"router with route", host->SignToken({.RouteId = "r1", .Router = true}),
       "invalid context, router cannot have a routeid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case opens a new connection, so its result cannot depend on an attempt made on an
    // earlier link.
    auto rpc = Connect();
    ASSERT_TRUE(rpc);
    auto opts = ToControl();
    auto rtn = kuvclient::AuthenticateCommand(rpc, c.token, &opts);
    ASSERT_FALSE(rtn);
    EXPECT_THAT(rtn.error().message(), StartsWith(c.wantPrefix));
    // This command is sent without the control options, so it is ordinary traffic, which the
    // refused link may not send.
    auto meta = kuvclient::GetMetaCommand(rpc, kuvrpc::CommandGetMetaData{vornobj::ORef{"block", "b1"}});
    ASSERT_FALSE(meta);
    EXPECT_THAT(meta.error().message(), HasSubstr("link is unauthenticated"));
    EXPECT_THAT(meta.error().message(), HasSubstr(R"(cannot call "getmeta")"));
  }
  // Each case sends getmeta once, so four cases must leave four entries. Refused commands are
  // counted as received too.
  EXPECT_TRUE(host->Received("getmeta").size() == cases.size());  // sent, and refused by the router
}

TEST_F(TestHostTest, UnauthenticatedPeerReachesOnlyTheControlPlane) {
  RawPeer peer(host->SocketPath());
  peer.Send(R"({"command":"getmeta","reqid":"r1","data":{"oref":"block:b1"}})");
  auto r1 = peer.Response("r1");
  ASSERT_TRUE(r1);
  EXPECT_THAT(r1->Error, HasSubstr("link is unauthenticated"));

  // It may neither announce a route nor withdraw one that another link serves.
  ASSERT_TRUE(host->AddRoute("tab:t1"));
  peer.Send(R"({"command":"routeannounce","reqid":"r2","route":"$control","source":"tab:evil"})");
  auto r2 = peer.Response("r2");
  ASSERT_TRUE(r2);
  EXPECT_THAT(r2->Error, HasSubstr("is not trusted"));
  peer.Send(R"({"command":"routeunannounce","reqid":"r3","route":"$control","source":"tab:t1"})");
  auto r3 = peer.Response("r3");
  ASSERT_TRUE(r3);
  EXPECT_THAT(r3->Error, HasSubstr("is not trusted"));
  // Both replies have been read by now, so the host has dealt with the two requests and the
  // routing table can be checked directly without waiting.
  EXPECT_EQ(host->Router()->GetLinkIdForRoute("tab:evil"), baseds::NoLinkId);
  EXPECT_NE(host->Router()->GetLinkIdForRoute("tab:t1"), baseds::NoLinkId);

  // After three refusals the same link still gets an answer from the control route, so a refused
  // command does not by itself end the connection.
  peer.Send(R"({"command":"controlgetrouteid","reqid":"r4","route":"$control"})");
  auto r4 = peer.Response("r4");
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->Error, "");
  EXPECT_EQ(r4->Data.bytes, R"("")");
}

TEST_F(TestHostTest, PeerThatNeverAuthenticatesIsClosedAfter32Messages) {
  RawPeer peer(host->SocketPath());
  // Forty messages go past the limit of 32 with eight to spare. They carry no reqid, so the host
  // owes no reply to any of them.
  for (int i = 0; i < 40; ++i) peer.Send(R"({"command":"controlgetrouteid","route":"$control"})");
  // The host lets the connection go: the peer reads to the end of input.
  size_t answered = 0;
  while (peer.Next()) ++answered;
  EXPECT_EQ(answered, 0u);  // nothing asked for an answer; the end of input is the point
}

// A small downstream router in this process, joined to the host over a real
// socket the way the connection server's socket mode is.
class ChildRouter {
 public:
  // If either the connection or the loop fails, the constructor returns early with loop still
  // null. The router is created first and is set in either case, so the destructor can close it
  // without a check.
  explicit ChildRouter(TestHost& host) {
    router = kuvutil::NewKuvRouter();
    auto fd = kuvutil::connectUnixSocket(host.SocketPath());
    EXPECT_TRUE(fd);
    auto started = kuvutil::LinkLoop::Start("child");
    EXPECT_TRUE(started);
    if (!fd || !started) return;
    loop = std::move(*started);
    kuvutil::LinkLoop::ConnOptions opts;
    opts.PeerInfo = "child-upstream";
    opts.Upstream = true;
    (void)loop->Add(std::move(*fd), router, std::move(opts));
  }
  // The router is closed before the loop that carries its link is stopped. The loop is null if
  // construction ended early.
  ~ChildRouter() {
    router->Close();
    if (loop) loop->Stop();
  }
  // Sends the command from the router's own control client to the root control route. The default
  // route would address the nearest control plane, which here is the child's own, while the token
  // has to be judged by the host.
  base::Result<kuvrpc::CommandAuthenticateRtnData> Authenticate(const std::string& token) {
    auto opts = ToControl(kuvutil::kControlRootRoute);
    return kuvclient::AuthenticateCommand(router->GetControlRpc(), token, &opts);
  }
  std::shared_ptr<kuvutil::KuvRouter> router;
  std::shared_ptr<kuvutil::LinkLoop> loop;
};

class InfoServer : public kuvutil::ServerImpl {
 public:
  base::Result<kuvrpc::RemoteInfo> RemoteGetInfoCommand(const rt::Context&) { return kuvutil::GetInfo(); }
  const kuvutil::ServerMethodTable& KuvMethodTable() const override {
    // The static reference is initialised once, on the first call, and is then shared by all
    // instances. A command has to be listed in this table to be served; the only entry is
    // RemoteGetInfo.
    static const kuvutil::ServerMethodTable& table =
        kuvutil::MakeServerMethodTable({KUV_SERVER_METHOD(InfoServer, RemoteGetInfo)});
    return table;
  }
};

TEST_F(TestHostTest, RouterChildAuthenticatesAndAnnouncesItsRoutes) {
  ChildRouter child(*host);
  auto rtn = child.Authenticate(host->RouterToken("c1"));
  ASSERT_TRUE(rtn) << rtn.error().message();
  EXPECT_EQ(rtn->RouteId, "");

  auto leaf = kuvutil::MakeKuvRpc({}, std::make_shared<InfoServer>(), "conn:c1");
  // The leaf is registered only with the child. The host learns of "conn:c1" through the child's
  // announcement over the socket, which is what the wait below checks.
  auto leafId = child.router->RegisterTrustedLeaf(leaf, "conn:c1");
  ASSERT_TRUE(leafId);
  ASSERT_TRUE(host->WaitForRoute("conn:c1"));
  // The request goes from the host over the socket to the child router, and from there to the
  // leaf, where InfoServer answers it.
  auto info = host->Call("conn:c1", "remotegetinfo");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_THAT(info->bytes, HasSubstr(R"("clientos":"linux")"));

  // Another authenticated router cannot withdraw the first one's route.
  RawPeer other(host->SocketPath());
  // Doubled braces stand for single ones in a fmt format string, and the lone pair takes the
  // token. The token is inserted without JSON escaping, which works because a JWT consists of
  // base64url characters and dots.
  other.Send(fmt::format(R"({{"command":"authenticate","reqid":"a1","route":"$control","data":"{}"}})",
                         host->RouterToken()));
  auto a1 = other.Response("a1");
  ASSERT_TRUE(a1);
  ASSERT_EQ(a1->Error, "");
  other.Send(R"({"command":"routeunannounce","reqid":"u1","route":"$control","source":"conn:c1"})");
  // Only the arrival of a reply is required here. The call on the next line is the real check: it
  // can succeed only if the route still leads to the first child.
  ASSERT_TRUE(other.Response("u1"));
  EXPECT_TRUE(host->Call("conn:c1", "remotegetinfo"));

  child.router->UnregisterLink(*leafId);
  // The withdrawal has to travel from the child to the host, so the host's table is polled until
  // the route has no link.
  EXPECT_TRUE(testutil::WaitUntil([&] { return host->Router()->GetLinkIdForRoute("conn:c1") == baseds::NoLinkId; },
                                  kWait, "the route conn:c1 to be withdrawn"));
}

TEST_F(TestHostTest, JobManagerIsConfirmedByTheHostThroughARouter) {
  host->AddJob("j1", "secret-1");
  ChildRouter child(*host);
  ASSERT_TRUE(child.Authenticate(host->RouterToken()));

  struct Case {
    std::string token;
    std::string wantErr;
  };
  // The wrong token comes first, so the second case also shows that a failed attempt does not use
  // up the job: "secret-1" is still accepted on a new link.
  for (const Case& c : std::vector<Case>{{"wrong", "failed to verify job auth token: invalid jobauthtoken"},
                                         {"secret-1", ""}}) {
    SCOPED_TRACE(c.token);
    // The job manager's side: an untrusted link of the child router.
    auto jobRpc = kuvutil::MakeKuvRpc({}, nullptr, "job-domain");
    child.router->RegisterUntrustedLink(jobRpc);
    auto opts = ToControl();
    auto r = kuvclient::AuthenticateJobManagerCommand(jobRpc, kuvrpc::CommandAuthenticateJobManagerData{"j1", c.token},
                                                      &opts);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      // The job was authenticated on a link of the child, yet its route must appear on the host.
      // Its name is made from the job id, so "j1" gives "job:j1".
      ASSERT_TRUE(host->WaitForRoute("job:j1"));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.wantErr);
    }
  }
}

TEST_F(TestHostTest, SwapTokenIsExchangedOnce) {
  kuvrpc::RpcContext ctx;
  ctx.RouteId = "proc:swap-1";
  ctx.BlockId = "b7";
  const std::string swap = host->AddSwapToken(ctx, {{"VORNTERM_TABID", "t1"}}, "echo hi");
  auto unpacked = shellutil::UnpackSwapToken(swap);
  ASSERT_TRUE(unpacked);
  ASSERT_TRUE(unpacked->RpcContext);
  // The context passed in had no socket name; the host filled in its own path, which tells the
  // holder of the token where to connect.
  EXPECT_EQ(unpacked->RpcContext->SockName, host->SocketPath());

  ChildRouter child(*host);
  ASSERT_TRUE(child.Authenticate(host->RouterToken()));
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    // A new link for each attempt means that the second refusal comes from the spent token and not
    // from the state of a link already authenticated.
    auto shellRpc = kuvutil::MakeKuvRpc({}, nullptr, "token");
    child.router->RegisterUntrustedLink(shellRpc);
    auto opts = ToControl();
    auto rtn = kuvclient::AuthenticateTokenCommand(shellRpc, kuvrpc::CommandAuthenticateTokenData{unpacked->Token},
                                                   &opts);
    if (attempt == 0) {
      ASSERT_TRUE(rtn) << rtn.error().message();
      EXPECT_EQ(rtn->RouteId, "proc:swap-1");
      EXPECT_EQ(rtn->Env.at("VORNTERM_TABID"), "t1");
      EXPECT_EQ(rtn->InitScriptText, "echo hi");
      ASSERT_TRUE(rtn->RpcContext);
      EXPECT_EQ(rtn->RpcContext->BlockId, "b7");
      EXPECT_TRUE(host->WaitForRoute("proc:swap-1"));
    } else {
      ASSERT_FALSE(rtn);
      EXPECT_EQ(rtn.error().message(), "failed to verify token: no token entry found");
    }
  }
}

TEST_F(TestHostTest, HostDeliversPublishedEventsToSubscribers) {
  auto rpc = Connect();
  ASSERT_TRUE(rpc);
  auto opts = ToControl();
  auto rtn = kuvclient::AuthenticateCommand(rpc, host->ClientToken(), &opts);
  ASSERT_TRUE(rtn);
  // The channel carries events from the listener to the test body. The handler holds its own copy
  // of the handle, and TrySend does not block the listener if the four places are full.
  auto got = rt::MakeChan<vps::VornEvent>(4);
  // The handler is installed before the subscription is made, so an event delivered right after
  // subscribing cannot be missed.
  rpc->GetEventListener()->On("blockclose", [got](const vps::VornEvent& ev) { (void)got->TrySend(ev); });
  ASSERT_TRUE(kuvclient::EventSubCommand(rpc, vps::SubscriptionRequest{"blockclose", {"block:b1"}, false}));
  vps::VornEvent other{"blockclose", {"block:b2"}};
  vps::VornEvent mine{"blockclose", {"block:b1"}};
  // The event outside the subscribed scope is published first. If the scope filter failed,
  // "block:b2" would be the first event received and the comparison at the end would fail.
  ASSERT_TRUE(kuvclient::EventPublishCommand(rpc, other));
  ASSERT_TRUE(kuvclient::EventPublishCommand(rpc, mine));
  auto ev = got->Recv(kWait);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Scopes, std::vector<std::string>{"block:b1"});
}

// Runs the host as a separate program rather than inside the test process, so it does not use the
// fixture. It is skipped when the build directory is not set or does not contain the program.
TEST(TestHostProgram, PrintsReadyLineWithWorkingToken) {
  const char* buildDir = std::getenv("KUV_BUILD_DIR");
  const std::string program = buildDir != nullptr ? std::string(buildDir) + "/testhost" : "";
  if (program.empty() || !std::filesystem::exists(program)) GTEST_SKIP() << "the testhost program is not built";
  testutil::TempDir tmp;
  const std::string dir = tmp.path();
  const std::string sockPath = dir + "/p.sock";
  testutil::Child host({program, "--socket", sockPath}, testutil::ProcessEnv());
  ASSERT_TRUE(host.ok()) << host.StartError();
  const std::optional<std::string> line = host.ReadLine();
  // From here to the signal, failures are recorded with EXPECT, since an ASSERT would return
  // before the child process is told to stop.
  if (line) {
    const std::string& ready = *line;
    EXPECT_THAT(ready, StartsWith("TESTHOST-READY "));
    // The prefix "TESTHOST-READY " is 15 characters long, so the JSON starts at index 15. The
    // std::min keeps substr from throwing on a shorter line; it then yields an empty string, which
    // fails to parse.
    auto v = json::Parse(ready.substr(std::min<size_t>(ready.size(), 15)));
    EXPECT_TRUE(v) << ready;
    if (v) {
      const std::string jwt = v->Find("jwt")->AsString();
      auto sock = kuvutil::ExtractUnverifiedSocketName(jwt);
      EXPECT_TRUE(sock && *sock == sockPath);
      auto rpc = kuvutil::SetupDomainSocketRpcClient(sockPath, nullptr, "kuvcmd");
      EXPECT_TRUE(rpc);
      if (rpc) {
        auto opts = ToControl();
        auto rtn = kuvclient::AuthenticateCommand(*rpc, jwt, &opts);
        EXPECT_TRUE(rtn) << rtn.error().message();
      }
    }
  }
  ::kill(host.pid(), SIGTERM);
  // A missing ready line is reported only after the signal has been sent, so the child is told to
  // stop in that case as well.
  EXPECT_TRUE(line);
  // Expects status 0 after SIGTERM, so the program has to handle the signal and exit normally. Its
  // error output is added to the message on failure.
  EXPECT_EQ(host.Wait(), 0) << host.Stderr();
}

}  // namespace
}  // namespace testhost
