// The router's back-pressure and admission: links read no further past their
// share, requests of local links served here at once, pushed links, the
// routes a link may not take, and the local links' quota.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/scopeexit.h"
#include "pkg/kuvutil/kuvrouter.h"
#include "pkg/kuvutil/locallinkquota.h"
#include "pkg/kuvutil/routertest.h"
#include "pkg/kuvutil/rpcmessage.h"
#include "pkg/kuvutil/rpctest.h"
#include "pkg/rt/clock.h"
#include "pkg/rt/looptimers.h"
#include "pkg/rt/task.h"
#include "pkg/testutil/waituntil.h"

namespace kuvutil {
namespace {

using routertest::ProxyPeer;
using rpctest::LogCapture;
using namespace std::chrono_literals;

using routertest::NewTestClock;

// A link whose owner hands over what its peer sends; what the router sends
// it is kept. No thread of its own.
class PushedLink final : public AbstractRpcClient {
 public:
  explicit PushedLink(bool local) : local_(local) {}
  std::string GetPeerInfo() override { return "pushed"; }
  std::optional<std::string> RecvRpcMessage() override { return std::nullopt; }
  bool SendRpcMessage(std::string&& msg, baseds::LinkId, std::string_view) override {
    std::lock_guard<std::mutex> lock(mu);
    got.push_back(std::move(msg));
    return true;
  }
  void CloseLinkOutput() override { closed.store(true); }
  bool Disconnectable() const override { return local_; }
  std::vector<std::string> Got() {
    std::lock_guard<std::mutex> lock(mu);
    return got;
  }

  std::mutex mu;
  std::vector<std::string> got;
  std::atomic<bool> closed{false};

 private:
  const bool local_;
};

class PacingTest : public ::testing::Test {
 protected:
  ~PacingTest() override { router->Close(); }

  struct Pushed {
    std::shared_ptr<PushedLink> link;
    baseds::LinkId id = baseds::NoLinkId;
    std::shared_ptr<std::atomic<int>> resumes = std::make_shared<std::atomic<int>>(0);
  };
  // A pushed link, trusted as a leaf under credential with route bound.
  Pushed PushedLeaf(bool local, const std::string& credential, const std::string& route) {
    Pushed p;
    p.link = std::make_shared<PushedLink>(local);
    p.id = router->RegisterPushedLink(p.link, [r = p.resumes] { ++*r; });
    EXPECT_TRUE(KuvRouterTestPeer(*router).TrustLink(p.id, kLinkKindLeaf, credential));
    if (!route.empty()) {
      EXPECT_TRUE(KuvRouterTestPeer(*router).BindRoute(p.id, route, true));
    }
    return p;
  }
  // A proxy link of a local client, trusted as a leaf under route.
  ProxyPeer& LocalLeaf(const std::string& route) {
    ProxyPeer& p = peers.Peer("local");
    p.proxy->SetDisconnectable(true);
    auto id = router->RegisterTrustedLeaf(p.proxy, route);
    EXPECT_TRUE(id);
    p.id = *id;
    return p;
  }
  std::shared_ptr<rpctest::TestServer> Endpoint(const std::string& route) {
    auto server = std::make_shared<rpctest::TestServer>();
    kuvrpc::RpcContext ctx;
    ctx.RouteId = route;
    auto ep = MakeKuvRpc(ctx, server, route);
    EXPECT_TRUE(router->RegisterInProcessLeaf(ep, route));
    endpoints.push_back(ep);
    return server;
  }
  // An endpoint of this process, registered under route, whose time limits
  // run on the test's clock.
  std::shared_ptr<KuvRpc> TimedEndpoint(const std::string& route, std::shared_ptr<ServerImpl> impl = nullptr) {
    // Never destroyed: the endpoint's tasks may still use it as they wind down.
    auto* timers = new rt::TimerService(clock);
    kuvrpc::RpcContext ctx;
    ctx.RouteId = route;
    auto ep = MakeKuvRpcWithChannels(nullptr, nullptr, ctx, std::move(impl), route, timers);
    EXPECT_TRUE(router->RegisterInProcessLeaf(ep, route));
    endpoints.push_back(ep);
    return ep;
  }
  // The requests started so far.
  size_t Started(rpctest::TestServer& server) {
    size_t n = 0;
    while (server.waitStarted->TryRecv().ok()) ++n;
    return n;
  }

  LogCapture logs;
  rt::ManualClock& clock = NewTestClock();
  std::shared_ptr<KuvRouter> router = NewKuvRouter(&clock);
  routertest::RouterPeers peers{*router};
  std::vector<std::shared_ptr<KuvRpc>> endpoints;
};

std::string WaitRequest(int i, std::string_view route, int timeoutMs) {
  return fmt::format(R"({{"command":"testwait","reqid":"w{}","route":"{}","timeout":{}}})", i, route, timeoutMs);
}

TEST_F(PacingTest, RequestsOfALocalLinkServedHereAreBoundedAndTheRestWaitUnread) {
  auto server = Endpoint("conn:c1");
  ProxyPeer& local = LocalLeaf("proc:local");
  constexpr int kRequests = static_cast<int>(kMaxServedPerLocalLink) + 4;
  for (int i = 0; i < kRequests; ++i) local.Send(WaitRequest(i, "conn:c1", 1000));
  ASSERT_TRUE(testutil::WaitUntil([&] { return router->IsParked(local.id); }, routertest::kWait,
                                  "the link to wait for a place"));
  size_t started = 0;
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        started += Started(*server);
        return started == kMaxServedPerLocalLink;
      },
      routertest::kWait, "the first requests to be served"));
  EXPECT_EQ(Started(*server), 0u);  // the rest are not even read
  // As each ends (at its deadline), the next is served; all are answered.
  int answered = 0;
  while (answered < kRequests) {
    auto m = local.Next();
    ASSERT_TRUE(m) << "after " << answered;
    if (!m->ResId.empty()) ++answered;
  }
  EXPECT_FALSE(router->IsParked(local.id));
}

TEST_F(PacingTest, LocalLinksShareTheCommonBoundOfRequestsServedHereButNotTheControlPlanes) {
  auto server = Endpoint("conn:c1");
  // Their tasks end on every way out, a failed assertion's too.
  base::ScopeExit release([&] { server->releaseWaits = true; });
  constexpr int kLinks = static_cast<int>(kMaxServedLocalLinks / kMaxServedPerLocalLink) + 1;
  std::vector<ProxyPeer*> links;
  for (int l = 0; l < kLinks; ++l) links.push_back(&LocalLeaf(fmt::format("proc:l{}", l)));
  // None ends before the test lets them go: the count of starts is then the
  // count served at once, however slow the machine.
  for (int l = 0; l < kLinks; ++l) {
    for (int i = 0; i < static_cast<int>(kMaxServedPerLocalLink); ++i) {
      links[l]->Send(WaitRequest(l * 100 + i, "conn:c1", 600000));
    }
  }
  size_t started = 0;
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        started += Started(*server);
        size_t parked = 0;
        for (ProxyPeer* link : links) parked += router->IsParked(link->id);
        return started == kMaxServedLocalLinks && parked > 0;
      },
      routertest::kWait, "the common bound to be reached"));
  // The control plane still answers a local link meanwhile.
  ProxyPeer& untrusted = peers.Untrusted("newcomer");
  untrusted.proxy->SetDisconnectable(true);
  untrusted.Send(R"({"command":"controlgetrouteid","reqid":"q","route":"$control"})");
  auto m = untrusted.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ResId, "q");
  // Everything is answered in the end.
  server->releaseWaits = true;
  for (ProxyPeer* link : links) {
    int answered = 0;
    while (answered < static_cast<int>(kMaxServedPerLocalLink)) {
      auto r = link->Next();
      ASSERT_TRUE(r);
      if (!r->ResId.empty()) ++answered;
    }
  }
}

// A request the control plane sends without waiting (the verify it has the
// root make for a link's check) never holds the thread that sends it while
// the control plane's share of what the upstream has not read is full: it
// goes once there is room, within its time-out, and its answer comes.
TEST_F(PacingTest, RequestSentWithoutWaitingHoldsNoThreadWhileTheControlPlanesShareIsFull) {
  ProxyPeer& up = peers.Upstream("host", 1);
  std::shared_ptr<KuvRpc> control = router->GetControlRpc();
  const baseds::LinkId controlLink = router->GetLinkIdForRoute("$control");
  const json::RawMessage big{fmt::format(R"("{}")", std::string(1 << 20, 'x'))};
  kuvrpc::RpcOpts toHost;
  toHost.Route = "vornsrv";
  for (int i = 0; i < 100 && router->ChargedBytes(controlLink) < kInProcessShareBytes; ++i) {
    ASSERT_TRUE(control->SendCommandNoWait("fill", big, &toHost));
  }
  ASSERT_GE(router->ChargedBytes(controlLink), kInProcessShareBytes);

  struct Sent {
    std::atomic<bool> returned{false};
    std::mutex mu;
    std::optional<base::Result<json::RawMessage>> answer;
  };
  auto sent = std::make_shared<Sent>();
  rt::Go("test:SendRpcRequestAsync", [control, sent] {
    kuvrpc::RpcOpts opts;
    opts.Route = std::string(kControlRootRoute);
    opts.Timeout = 60000;
    control->SendRpcRequestAsync("authenticatetokenverify", json::RawMessage{R"({"token":"t"})"}, &opts,
                                 [sent](base::Result<json::RawMessage> r) {
                                   std::lock_guard<std::mutex> lock(sent->mu);
                                   sent->answer = std::move(r);
                                 });
    sent->returned = true;
  });
  EXPECT_TRUE(testutil::WaitUntil([&] { return sent->returned.load(); }, routertest::kWait,
                                  "the sender to return while there is no room"));

  // The host reads: the request goes out behind what filled the share.
  std::optional<RpcMessage> verify;
  while ((verify = up.Next()) && verify->Command != "authenticatetokenverify") {
  }
  ASSERT_TRUE(verify);
  RpcMessage answer;
  answer.ResId = verify->ReqId;
  answer.Data = json::RawMessage{R"({"routeid":"proc:t"})"};
  up.Send(EncodeRpcMessage(answer));
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(sent->mu);
        return sent->answer.has_value();
      },
      routertest::kWait, "the answer"));
  std::lock_guard<std::mutex> lock(sent->mu);
  ASSERT_TRUE(*sent->answer) << sent->answer->error().message();
  EXPECT_EQ(sent->answer->value().bytes, R"({"routeid":"proc:t"})");
  EXPECT_TRUE(sent->returned.load());
}

// What an endpoint of this process sends without waiting (a statistics
// event) while its share of what the upstream has not read is full holds no
// thread: each command waits, in order, for room. Read in time, all of them
// reach the host in the order sent; past their time limit they are dropped
// with their timers, and the next one goes at once.
TEST_F(PacingTest, CommandsSentWithoutWaitingHoldNoThreadAndGoInOrderWithinTheirTimeLimit) {
  constexpr int kWaiting = 40;
  ProxyPeer& up = peers.Upstream("host", 1);
  const json::RawMessage big{fmt::format(R"("{}")", std::string(1 << 20, 'x'))};
  kuvrpc::RpcOpts toHost;
  toHost.Route = "vornsrv";
  struct Case {
    std::string_view name;
    bool expire;  // the time limit passes before the host reads
  };
  // What the endpoint sent, past the router's own route announcements.
  auto next = [&up]() -> std::optional<RpcMessage> {
    std::optional<RpcMessage> m;
    while ((m = up.Next()) && (m->Command == kRouteAnnounceCommand || m->Command == kRouteUnannounceCommand)) {
    }
    return m;
  };
  int round = 0;
  for (const Case c : {Case{"read in time", false}, Case{"time limit passed", true}}) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<KuvRpc> ep = TimedEndpoint(fmt::format("conn:c{}", round++));
    auto& timers = dynamic_cast<rt::LoopTimers&>(ep->LoopTimers());
    const baseds::LinkId link = router->GetLinkIdForRoute(ep->DebugName);
    int fills = 0;
    for (; fills < 100 && router->ChargedBytes(link) < kInProcessShareBytes; ++fills) {
      ASSERT_TRUE(ep->SendCommandNoWait("fill", big, &toHost));
    }
    ASSERT_GE(router->ChargedBytes(link), kInProcessShareBytes);
    const size_t tasksBefore = rt::GetPoolStats().tasks;
    for (int i = 0; i < kWaiting; ++i) {
      ASSERT_TRUE(ep->SendCommandNoWait("wait", json::RawMessage{std::to_string(i)}, &toHost));
    }
    EXPECT_EQ(timers.Pending(), static_cast<size_t>(kWaiting));
    // The endpoint's loop may run for the deadlines, and the backlog pass.
    EXPECT_FALSE(testutil::WaitUntil([&] { return rt::GetPoolStats().tasks > tasksBefore + 3; }, 200ms,
                                     "tasks for the waiting commands"));
    if (c.expire) {
      clock.Advance(std::chrono::milliseconds(kuvrpc::kDefaultRpcTimeoutMs));
      ASSERT_TRUE(testutil::WaitUntil([&] { return timers.Pending() == 0; }, routertest::kWait,
                                      "the waiting commands to be dropped"));
    }
    for (int i = 0; i < fills; ++i) {
      auto m = next();
      ASSERT_TRUE(m) << i;
      ASSERT_EQ(m->Command, "fill");
    }
    const int waited = c.expire ? 0 : kWaiting;
    for (int i = 0; i < waited; ++i) {
      auto m = next();
      ASSERT_TRUE(m) << i;
      EXPECT_EQ(m->Data.bytes, std::to_string(i));
    }
    // Nothing that was dropped comes now, and the share is free again.
    ASSERT_TRUE(ep->SendCommandNoWait("after", {}, &toHost));
    auto after = next();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->Command, "after");
    EXPECT_TRUE(testutil::WaitUntil([&] { return timers.Pending() == 0; }, routertest::kWait, "no timer left"));
  }
}

// Answers "testecho" in its loop (a getter) with the text and 512 KiB more:
// small requests, big answers.
class PadServer final : public ServerImpl {
 public:
  static constexpr size_t kPad = 512 << 10;
  base::Result<std::string> TestEchoCommand(const rt::Context&, const std::string& s) {
    ++served;
    return s + ":" + std::string(kPad, 'x');
  }
  const ServerMethodTable& KuvMethodTable() const override {
    static const ServerMethodTable& table =
        MakeServerMethodTable({KUV_SERVER_GETTER_NS(::kuvutil::rpctest, PadServer, TestEcho)});
    return table;
  }
  std::atomic<int> served{0};
};

// The answers of requests a server answers in its loop (getters), to a
// local client that reads nothing while its share is full, hold no thread
// while they wait for room; once the client reads, every answer comes, in
// the order of its requests, and their timers are released.
TEST_F(PacingTest, AnswersServedInTheLoopToAClientThatDoesNotReadHoldNoThreadAndComeInOrder) {
  std::shared_ptr<KuvRpc> ep = TimedEndpoint("conn:c1", std::make_shared<PadServer>());
  auto& timers = dynamic_cast<rt::LoopTimers&>(ep->LoopTimers());
  ProxyPeer& local = peers.Peer("local", 1);
  local.proxy->SetDisconnectable(true);
  auto id = router->RegisterTrustedLeaf(local.proxy, "proc:local");
  ASSERT_TRUE(id);
  // What the client's channel and share take, and answers to wait beyond
  // them; no more requests than its input channel holds past what is
  // surely read, so that the sender never waits for ever.
  constexpr int kTaken = 1 + static_cast<int>(kLocalLinkShareBytes / PadServer::kPad);
  constexpr int kRequests = kTaken + 24;
  constexpr size_t kSurelyWaiting = 10;
  const size_t tasksBefore = rt::GetPoolStats().tasks;
  for (int i = 0; i < kRequests; ++i) {
    local.Send(fmt::format(R"({{"command":"testecho","reqid":"e{}","route":"conn:c1","data":"{}"}})", i, i));
  }
  ASSERT_TRUE(testutil::WaitUntil([&] { return timers.Pending() >= kSurelyWaiting; }, routertest::kWait,
                                  "answers beyond the client's share to wait"));
  EXPECT_FALSE(testutil::WaitUntil([&] { return rt::GetPoolStats().tasks > tasksBefore + 3; }, 200ms,
                                   "tasks for the waiting answers"));
  for (int i = 0; i < kRequests; ++i) {
    auto m = local.Next();
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->ResId, fmt::format("e{}", i));
    EXPECT_TRUE(m->Data.bytes.starts_with(fmt::format(R"("{}:x)", i))) << i;
  }
  EXPECT_TRUE(testutil::WaitUntil([&] { return timers.Pending() == 0; }, routertest::kWait, "no timer left"));
}

// An answer served in the loop that waits for room keeps its request's
// place, as a handler waiting to send its answer does: a client that reads
// nothing gets at most its bound of requests served past what it was sent,
// the rest waits unread, and once it reads, everything is answered in order.
TEST_F(PacingTest, AnswersWaitingForRoomKeepTheirPlacesSoAClientThatDoesNotReadIsReadNoFurther) {
  auto server = std::make_shared<PadServer>();
  TimedEndpoint("conn:c1", server);
  ProxyPeer& local = peers.Peer("local", 1);
  local.proxy->SetDisconnectable(true);
  auto id = router->RegisterTrustedLeaf(local.proxy, "proc:local");
  ASSERT_TRUE(id);
  // What the client's channel and share take, then its bound of requests
  // served at once; a few more wait in its input channel.
  constexpr int kTaken = 1 + static_cast<int>(kLocalLinkShareBytes / PadServer::kPad);
  constexpr int kBound = kTaken + static_cast<int>(kMaxServedPerLocalLink);
  constexpr int kRequests = kBound + 12;
  for (int i = 0; i < kRequests; ++i) {
    local.Send(fmt::format(R"({{"command":"testecho","reqid":"e{}","route":"conn:c1","data":"{}"}})", i, i));
  }
  ASSERT_TRUE(testutil::WaitUntil([&] { return router->IsParked(*id); }, routertest::kWait,
                                  "the client to be read no further"));
  EXPECT_FALSE(testutil::WaitUntil([&] { return server->served.load() > kBound; }, 200ms,
                                   "requests served past the client's bound"));
  for (int i = 0; i < kRequests; ++i) {
    auto m = local.Next();
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->ResId, fmt::format("e{}", i));
  }
  EXPECT_EQ(server->served.load(), kRequests);
}

TEST_F(PacingTest, PushedLinkIsToldToStopPastItsShareAndResumedOnceItHasRoom) {
  ProxyPeer& up = peers.Upstream("host", 1);
  Pushed p = PushedLeaf(true, "token", "proc:p");
  const std::string big = fmt::format(R"({{"command":"x","data":"{}"}})", std::string(1 << 20, 'x'));
  int delivered = 0;
  bool stopped = false;
  while (!stopped && delivered < 100) {
    std::vector<std::string> one{big};
    stopped = !router->DeliverInput(p.id, std::move(one));
    ++delivered;
  }
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(router->IsParked(p.id) || router->ChargedBytes(p.id) >= kLocalLinkShareBytes);
  EXPECT_EQ(p.resumes->load(), 0);
  // The upstream reads: the link is resumed, once.
  int got = 0;
  while (got < delivered) {
    auto m = up.NextRaw();
    ASSERT_TRUE(m);
    if (m->find(R"("command":"x")") != std::string::npos) ++got;
  }
  EXPECT_TRUE(testutil::WaitUntil([&] { return p.resumes->load() == 1; }, routertest::kWait, "the resume"));
  EXPECT_EQ(router->ChargedBytes(p.id), 0u);
  std::vector<std::string> more{big};
  EXPECT_TRUE(router->DeliverInput(p.id, std::move(more)));
}

// Local links that come late to a stalled upstream, after the first ones
// took a whole share each, find the common bound reached: each gets one
// message in, not its part of the common share on top of it.
TEST_F(PacingTest, LocalLinksComingLateToAFullCommonShareTakeOneMessageEach) {
  (void)peers.Upstream("host", 1);
  const std::string big = fmt::format(R"({{"command":"x","data":"{}"}})", std::string(1 << 20, 'x'));
  constexpr size_t kFirst = kLocalLinksShareBytes / kLocalLinkShareBytes;
  constexpr size_t kLate = 2;
  std::vector<Pushed> links;
  auto fill = [&](Pushed& p) {
    for (int i = 0; i < 100; ++i) {
      std::vector<std::string> one{big};
      if (!router->DeliverInput(p.id, std::move(one))) return;
    }
    ADD_FAILURE() << "link " << p.id << " never paced";
  };
  for (size_t i = 0; i < kFirst + kLate; ++i) {
    links.push_back(PushedLeaf(true, fmt::format("token{}", i), fmt::format("proc:p{}", i)));
    fill(links.back());
  }
  size_t charged = 0;
  for (const Pushed& p : links) charged += router->ChargedBytes(p.id);
  EXPECT_LE(charged, kLocalLinksShareBytes + links.size() * big.size());
  for (size_t i = kFirst; i < links.size(); ++i) EXPECT_LT(router->ChargedBytes(links[i].id), 2 * big.size()) << i;
}

TEST_F(PacingTest, UntrustedLinksStreamPacketsAreDroppedAndItsUnsentInputGoesWithIt) {
  ProxyPeer& u = peers.Untrusted("u");
  u.Send(R"({"command":"streamdata","route":"$control","data":{"id":"x","seq":0,"data64":"AAAA"}})");
  u.Send(R"({"command":"streamdataack","route":"$control","data":{"id":"x","seq":0,"rwnd":1}})");
  u.Fence();
  EXPECT_EQ(logs.Count("command=streamdata"), 0u);
  // A pushed untrusted link that ends while parked loses what waits at once.
  auto link = std::make_shared<PushedLink>(true);
  const baseds::LinkId id = router->RegisterPushedLink(link, nullptr);
  router->EndInput(id);
  EXPECT_FALSE(router->getLinkMeta(id));
  EXPECT_TRUE(link->closed.load());
}

TEST_F(PacingTest, RoutesOfTheServerNeverMoveAndLocalLinksMoveOnlyTheirOwnCredentialsRoutes) {
  Endpoint("conn:c1");
  const baseds::LinkId server = router->GetLinkIdForRoute("conn:c1");
  Pushed a = PushedLeaf(true, "cred-a", "");
  auto r = KuvRouterTestPeer(*router).BindRoute(a.id, "conn:c1", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format(R"(cannot bind route "conn:c1" to link {} (route is held by link {}))", a.id, server));
  EXPECT_EQ(router->GetLinkIdForRoute("conn:c1"), server);
  EXPECT_TRUE(logs.Count("(route is held by link") >= 1);

  // So is a local leaf that holds no credential at all.
  Pushed bare = PushedLeaf(true, "", "");
  EXPECT_FALSE(KuvRouterTestPeer(*router).BindRoute(bare.id, "conn:c1", true));
  EXPECT_EQ(router->GetLinkIdForRoute("conn:c1"), server);

  // A router-token peer announcing the server's route is refused too.
  auto rl = std::make_shared<PushedLink>(true);
  const baseds::LinkId rid = router->RegisterPushedLink(rl, nullptr);
  ASSERT_TRUE(KuvRouterTestPeer(*router).TrustLink(rid, kLinkKindRouter, "cred-r"));
  EXPECT_FALSE(KuvRouterTestPeer(*router).ApplyRouteChange(rid, "conn:c1", true));
  EXPECT_EQ(router->GetLinkIdForRoute("conn:c1"), server);

  // Between local links, only the same credential moves a route.
  Pushed b = PushedLeaf(true, "cred-a", "proc:shared");
  Pushed c = PushedLeaf(true, "cred-a", "");
  EXPECT_TRUE(KuvRouterTestPeer(*router).BindRoute(c.id, "proc:shared", true));
  EXPECT_EQ(router->GetLinkIdForRoute("proc:shared"), c.id);
  Pushed d = PushedLeaf(true, "cred-d", "");
  EXPECT_FALSE(KuvRouterTestPeer(*router).BindRoute(d.id, "proc:shared", true));
  EXPECT_FALSE(KuvRouterTestPeer(*router).CheckRouteHolder(d.id, "proc:shared", "cred-d"));
  EXPECT_TRUE(KuvRouterTestPeer(*router).CheckRouteHolder(d.id, "proc:shared", "cred-a"));
  EXPECT_EQ(router->GetLinkIdForRoute("proc:shared"), c.id);

  // Links of this process's own (a job manager's) still take their route over.
  Pushed j1 = PushedLeaf(false, "", "job:1");
  Pushed j2 = PushedLeaf(false, "", "");
  EXPECT_TRUE(KuvRouterTestPeer(*router).BindRoute(j2.id, "job:1", true));
  EXPECT_EQ(router->GetLinkIdForRoute("job:1"), j2.id);
  (void)b;
  (void)j1;
}

TEST_F(PacingTest, PastTheTotalTheGreediestCredentialsIdleLinkGoesBeforeItsBusyOnesNeverANewcomer) {
  ProxyPeer& up = peers.Upstream("host", 4096);
  auto server = Endpoint("conn:c1");
  std::vector<std::vector<Pushed>> byCred(17);
  for (int n = 0; n < 32; ++n) {
    byCred[0].push_back(PushedLeaf(true, "cred-0", fmt::format("proc:0-{}", n)));
    clock.Advance(1s);
  }
  for (int c = 1; c <= 16; ++c) {
    for (int n = 0; n < 30; ++n)
      byCred[c].push_back(PushedLeaf(true, fmt::format("cred-{}", c), fmt::format("proc:{}-{}", c, n)));
  }
  auto deliver = [&](const Pushed& p, std::string msg) {
    std::vector<std::string> one{std::move(msg)};
    EXPECT_TRUE(router->DeliverInput(p.id, std::move(one)));
  };
  auto answerUpstream = [&](std::string_view command, std::string_view error) {
    std::optional<RpcMessage> m;
    while ((m = up.Next()) && m->Command != command) {
    }
    ASSERT_TRUE(m) << command;
    RpcMessage answer;
    answer.ResId = m->ReqId;
    answer.Error = std::string(error);
    up.Send(EncodeRpcMessage(answer));
  };
  // The idlest of cred-0 are busy: a request in flight upstream (0), one
  // served in this process (1), a subscription that took (2). 3's
  // subscription was refused and 4 unsubscribed from everything: both idle.
  const std::vector<Pushed>& heavy = byCred[0];
  deliver(heavy[0], R"({"command":"getmeta","reqid":"g","route":"vornsrv","timeout":600000})");
  deliver(heavy[1], R"({"command":"testwait","reqid":"w","route":"conn:c1","timeout":600000})");
  ASSERT_TRUE(server->waitStarted->Recv(routertest::kWait).ok());
  deliver(heavy[2], R"({"command":"eventsub","reqid":"s2","route":"vornsrv","data":{"event":"e"}})");
  ASSERT_NO_FATAL_FAILURE(answerUpstream("eventsub", ""));
  deliver(heavy[3], R"({"command":"eventsub","reqid":"s3","route":"vornsrv","data":{"event":"e"}})");
  ASSERT_NO_FATAL_FAILURE(answerUpstream("eventsub", "no such event"));
  deliver(heavy[4], R"({"command":"eventsub","reqid":"s4","route":"vornsrv","data":{"event":"e"}})");
  ASSERT_NO_FATAL_FAILURE(answerUpstream("eventsub", ""));
  ASSERT_TRUE(testutil::WaitUntil([&] { return heavy[3].link->Got().size() == 1 && heavy[4].link->Got().size() == 1; },
                                  routertest::kWait, "the subscriptions' answers"));
  deliver(heavy[4], R"({"command":"eventunsuball","route":"vornsrv"})");
  // The rest of cred-0 has been active since.
  clock.Advance(1s);
  for (size_t n = 5; n < heavy.size(); ++n) {
    deliver(heavy[n], fmt::format(R"({{"command":"message","route":"vornsrv","data":{{"message":"{}"}}}})", n));
  }

  // Newcomers of another credential get in; the idle links of cred-0 go,
  // the one silent longest first, never a busy one while one is idle.
  for (size_t victimIndex : {size_t{3}, size_t{4}}) {
    SCOPED_TRACE(victimIndex);
    auto link = std::make_shared<PushedLink>(true);
    const baseds::LinkId id = router->RegisterPushedLink(link, nullptr);
    ASSERT_TRUE(KuvRouterTestPeer(*router).TrustLink(id, kLinkKindLeaf, fmt::format("cred-new-{}", victimIndex)));
    const baseds::LinkId victim = heavy[victimIndex].id;
    EXPECT_TRUE(testutil::WaitUntil([&] { return !router->getLinkMeta(victim); }, routertest::kWait,
                                    "the idle link to go"));
    EXPECT_TRUE(heavy[victimIndex].link->closed.load());
    EXPECT_EQ(logs.Count(fmt::format("kuvrouter closing link {}#[pushed] of the token holding the most links", victim)),
              1u);
  }
  for (int busy = 0; busy < 3; ++busy) EXPECT_TRUE(router->getLinkMeta(heavy[busy].id)) << busy;

  // A newcomer whose credential holds as many as the greediest is refused,
  // and a credential's own bound still refuses its 33rd.
  auto again = std::make_shared<PushedLink>(true);
  const baseds::LinkId againId = router->RegisterPushedLink(again, nullptr);
  auto refused = KuvRouterTestPeer(*router).TrustLink(againId, kLinkKindLeaf, "cred-1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "too many local links (at most 512)");
}

TEST_F(PacingTest, PastTheTotalABusyLinkOfTheGreediestGivesWayWhenNoneIsIdle) {
  ProxyPeer& up = peers.Upstream("host", 4096);
  // Every link of cred-0 has a request in flight, the earlier ones the
  // longer silent; the other credentials' links are idle but hold fewer.
  std::vector<Pushed> heavy;
  for (int n = 0; n < 32; ++n) {
    heavy.push_back(PushedLeaf(true, "cred-0", fmt::format("proc:0-{}", n)));
    std::vector<std::string> req{fmt::format(R"({{"command":"getmeta","reqid":"g{}","route":"vornsrv"}})", n)};
    ASSERT_TRUE(router->DeliverInput(heavy.back().id, std::move(req)));
    clock.Advance(1s);
  }
  std::vector<Pushed> others;
  for (int c = 1; c <= 16; ++c) {
    for (int n = 0; n < 30; ++n) others.push_back(PushedLeaf(true, fmt::format("cred-{}", c), ""));
  }
  auto link = std::make_shared<PushedLink>(true);
  const baseds::LinkId id = router->RegisterPushedLink(link, nullptr);
  ASSERT_TRUE(KuvRouterTestPeer(*router).TrustLink(id, kLinkKindLeaf, "cred-new"));
  EXPECT_TRUE(testutil::WaitUntil([&] { return !router->getLinkMeta(heavy[0].id); }, routertest::kWait,
                                  "the busy link silent longest to go"));
  for (size_t n = 1; n < heavy.size(); ++n) EXPECT_TRUE(router->getLinkMeta(heavy[n].id)) << n;
  for (const Pushed& o : others) EXPECT_FALSE(o.link->closed.load());
  // Its answer, when it comes, is lost: it goes to nobody.
  std::optional<RpcMessage> m;
  while ((m = up.Next()) && m->ReqId != "g0") {
  }
  ASSERT_TRUE(m);
  RpcMessage answer;
  answer.ResId = "g0";
  up.Send(EncodeRpcMessage(answer));
  up.Fence();
  EXPECT_TRUE(heavy[0].link->Got().empty());
}

// Below an upstream, the host's routes are the host's: a router link
// announcing one, or a leaf taking one as its source, is refused, and the
// default route still leads upstream. Without an upstream they bind.
TEST_F(PacingTest, RouterWithAnUpstreamBindsNoneOfTheHostsRoutes) {
  struct Case {
    std::string route;
    bool hostRoute;
  };
  const Case cases[] = {
      {"vornsrv", true}, {"electron", true}, {"tab:t1", true}, {"feblock:b1", true},
      {"proc:p1", false}, {"conn:c2", false}, {"tabx", false},
  };
  for (bool withUpstream : {true, false}) {
    std::shared_ptr<KuvRouter> r = NewKuvRouter(&clock);
    routertest::RouterPeers rpeers(*r);
    if (withUpstream) rpeers.Upstream();
    auto rl = std::make_shared<PushedLink>(true);
    const baseds::LinkId rid = r->RegisterPushedLink(rl, nullptr);
    ASSERT_TRUE(KuvRouterTestPeer(*r).TrustLink(rid, kLinkKindRouter, "cred-router"));
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", withUpstream ? "with upstream" : "without", c.route));
      const bool refused = withUpstream && c.hostRoute;
      auto announced = KuvRouterTestPeer(*r).ApplyRouteChange(rid, c.route, true);
      EXPECT_EQ(!announced, refused);
      Pushed leaf;
      leaf.link = std::make_shared<PushedLink>(true);
      leaf.id = r->RegisterPushedLink(leaf.link, nullptr);
      // Of the router link's own token, so it may take a route that link holds.
      ASSERT_TRUE(KuvRouterTestPeer(*r).TrustLink(leaf.id, kLinkKindLeaf, "cred-router"));
      auto bound = KuvRouterTestPeer(*r).BindRoute(leaf.id, c.route, true);
      EXPECT_EQ(!bound, refused);
      if (refused) {
        const std::string want = fmt::format(R"(router cannot register "{}" route (invalid routeid))", c.route);
        EXPECT_EQ(announced.error().message(), want);
        EXPECT_EQ(bound.error().message(), want);
        EXPECT_EQ(r->GetLinkIdForRoute(c.route), baseds::NoLinkId);
      }
    }
    r->Close();
  }
}

// The places for requests served here are shared by token identity: with
// one token holding all 64 and another waiting, the place that frees goes
// to the other token, not to the holder's own waiting link.
TEST_F(PacingTest, CommonPlacesForRequestsServedHereAreSharedByToken) {
  auto server = Endpoint("conn:c1");
  Pushed a1 = PushedLeaf(true, "cred-a", "proc:a1");
  Pushed a2 = PushedLeaf(true, "cred-a", "proc:a2");
  Pushed a3 = PushedLeaf(true, "cred-a", "proc:a3");
  Pushed b = PushedLeaf(true, "cred-b", "proc:b");
  auto send = [&](const Pushed& p, std::string reqId) {
    std::vector<std::string> one{fmt::format(R"({{"command":"testwait","reqid":"{}","route":"conn:c1","timeout":600000}})", reqId)};
    return router->DeliverInput(p.id, std::move(one));
  };
  for (int i = 0; i < static_cast<int>(kMaxServedPerLocalLink); ++i) {
    ASSERT_TRUE(send(a1, fmt::format("a1-{}", i)));
    ASSERT_TRUE(send(a2, fmt::format("a2-{}", i)));
  }
  size_t started = 0;
  ASSERT_TRUE(testutil::WaitUntil([&] { return (started += Started(*server)) == kMaxServedLocalLinks; },
                                  routertest::kWait, "token a to hold every common place"));
  EXPECT_FALSE(send(a3, "a3"));
  EXPECT_FALSE(send(b, "b"));
  EXPECT_TRUE(router->IsParked(a3.id));
  EXPECT_TRUE(router->IsParked(b.id));
  // One of a's requests ends: b, holding none, goes first.
  std::vector<std::string> cancel{R"({"reqid":"a1-0","cancel":true})"};
  ASSERT_TRUE(router->DeliverInput(a1.id, std::move(cancel)));
  auto next = server->waitStarted->Recv(routertest::kWait);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, "b");
  EXPECT_TRUE(router->IsParked(a3.id));
  EXPECT_FALSE(router->IsParked(b.id));
}

// A local link may have 1,024 routed requests waiting for their answers:
// the rest of what it sent waits unread until half of them are answered.
TEST_F(PacingTest, LocalLinksRoutedRequestsWaitPastTheirBoundUntilHalfAreAnswered) {
  ProxyPeer& up = peers.Upstream("host", 4096);
  Pushed p = PushedLeaf(true, "cred", "proc:p");
  constexpr size_t kSent = 1100;
  std::vector<std::string> reqs;
  for (size_t i = 0; i < kSent; ++i)
    reqs.push_back(fmt::format(R"({{"command":"getmeta","reqid":"r{}","route":"vornsrv","timeout":600000}})", i));
  EXPECT_FALSE(router->DeliverInput(p.id, std::move(reqs)));
  std::vector<std::string> reached;
  while (reached.size() < kMaxRoutedPerLocalLink) {
    auto m = up.Next();
    ASSERT_TRUE(m) << "after " << reached.size();
    if (m->Command == "getmeta") reached.push_back(m->ReqId);
  }
  auto fence = [&] {
    for (const std::string& raw : up.Fence()) {
      auto m = DecodeRpcMessage(raw);
      if (m && m->Command == "getmeta") reached.push_back(m->ReqId);
    }
  };
  fence();
  EXPECT_EQ(reached.size(), kMaxRoutedPerLocalLink);
  EXPECT_TRUE(router->IsParked(p.id));
  auto answer = [&](size_t i) {
    RpcMessage a;
    a.ResId = fmt::format("r{}", i);
    up.Send(EncodeRpcMessage(a));
  };
  for (size_t i = 0; i + 1 < kMaxRoutedPerLocalLink / 2; ++i) answer(i);
  fence();
  EXPECT_EQ(reached.size(), kMaxRoutedPerLocalLink) << "read again before half were answered";
  EXPECT_TRUE(router->IsParked(p.id));
  answer(kMaxRoutedPerLocalLink / 2 - 1);
  fence();
  while (reached.size() < kSent) {
    auto m = up.Next();
    ASSERT_TRUE(m) << "after " << reached.size();
    if (m->Command == "getmeta") reached.push_back(m->ReqId);
  }
  EXPECT_EQ(reached[kMaxRoutedPerLocalLink], fmt::format("r{}", kMaxRoutedPerLocalLink));
  EXPECT_EQ(reached.back(), fmt::format("r{}", kSent - 1));
  EXPECT_FALSE(router->IsParked(p.id));
}

}  // namespace
}  // namespace kuvutil
