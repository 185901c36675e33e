#include "pkg/kuvutil/kuvrouter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/scopeexit.h"
#include "pkg/kuvutil/routertest.h"
#include "pkg/kuvutil/rpcmessage.h"
#include "pkg/kuvutil/rpctest.h"
#include "pkg/rt/clock.h"
#include "pkg/rt/context.h"
#include "pkg/rt/timer.h"
#include "pkg/testutil/waituntil.h"

namespace kuvutil {
namespace {

using routertest::ProxyPeer;
using rpctest::LogCapture;
using namespace std::chrono_literals;

using routertest::NewTestClock;

class RouterTest : public ::testing::Test {
 protected:
  ~RouterTest() override { router->Close(); }

  LogCapture logs;
  rt::ManualClock& clock = NewTestClock();
  std::shared_ptr<KuvRouter> router = NewKuvRouter(&clock);
  routertest::RouterPeers peers{*router};
};

std::string Announce(std::string_view command, std::string_view route) {
  return fmt::format(R"({{"command":"{}","route":"$control","source":"{}"}})", command, route);
}

// ---------------------------------------------------------------------------
// Links, trust and routes

TEST_F(RouterTest, NewRouterHasOnlyItsControlPlaneOnLinkOne) {
  EXPECT_EQ(router->GetLinkIdForRoute("$control"), 1);
  auto meta = router->getLinkMeta(1);
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->trusted);
  EXPECT_EQ(meta->linkKind, "leaf");
  EXPECT_EQ(meta->sourceRouteId, "$control");
  EXPECT_EQ(meta->Name(), "1#[control]");
  EXPECT_FALSE(router->getLinkMeta(2));
  EXPECT_EQ(router->GetLinkIdForRoute(""), 0);
  EXPECT_EQ(router->GetLinkIdForRoute("$control:root"), 0);
  EXPECT_EQ(logs.Count(R"(kuvrouter registered control route "$control" linkid=1)"), 1u);
}

TEST_F(RouterTest, LinkIdsRiseAndAreNeverReused) {
  ProxyPeer& a = peers.Untrusted("a");
  ProxyPeer& b = peers.Untrusted("b");
  EXPECT_EQ(a.id, 2);
  EXPECT_EQ(b.id, 3);
  router->UnregisterLink(b.id);
  router->UnregisterLink(a.id);
  EXPECT_EQ(peers.Untrusted("c").id, 4);
  EXPECT_TRUE(logs.WaitFor("kuvrouter register link 4#[c]"));
  EXPECT_TRUE(logs.WaitFor("kuvrouter unregister link 3#[b]"));
}

TEST_F(RouterTest, TrustedLeafNeedsABindableRoute) {
  for (std::string_view route : {"", "$control", "$x", "link:5"}) {
    SCOPED_TRACE(route);
    auto id = router->RegisterTrustedLeaf(MakeRpcProxy(), route);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), fmt::format("invalid routeid {}", base::Q(route)));
  }
  // Nothing was registered: the next link gets id 2.
  EXPECT_EQ(peers.Untrusted().id, 2);
}

TEST_F(RouterTest, BindingFollowsTheLinkKindRules) {
  ProxyPeer& leaf = peers.Leaf("proc:leaf");
  ProxyPeer& rlink = peers.RouterLink();
  ProxyPeer& untrusted = peers.Untrusted();
  struct Case {
    baseds::LinkId link;
    std::string_view route;
    bool source;
    std::string err;  // "" for success
  };
  const std::string L = std::to_string(leaf.id), R = std::to_string(rlink.id), U = std::to_string(untrusted.id);
  const std::vector<Case> cases = {
      {0, "proc:x", true, R"(cannot bindroute "proc:x" to NoLinkId)"},
      {leaf.id, "$other", true, R"(router cannot register "$other" route (invalid routeid))"},
      {leaf.id, "link:1", false, R"(router cannot register "link:1" route (invalid routeid))"},
      {99, "proc:x", true, R"(cannot bind route "proc:x", no link with id 99 found)"},
      {untrusted.id, "proc:x", true, fmt::format(R"(cannot bind route "proc:x", link {} is not trusted)", U)},
      {leaf.id, "proc:other", true,
       fmt::format(R"(cannot bind source route "proc:other" to link {} (link already has source route "proc:leaf"))",
                   L)},
      {leaf.id, "proc:leaf", true, ""},
      {leaf.id, "proc:plain", false, fmt::format(R"(cannot bind route "proc:plain" to link {} (link is not a router))", L)},
      {rlink.id, "proc:src", true,
       fmt::format(R"(cannot bind source route "proc:src" to link {} (link is not a leaf))", R)},
      {rlink.id, "tab:1", false, ""},
      {rlink.id, "feblock:2", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    auto r = KuvRouterTestPeer(*router).BindRoute(c.link, c.route, c.source);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << r.error().message();
      EXPECT_EQ(router->GetLinkIdForRoute(c.route), c.link);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
  auto unbind = KuvRouterTestPeer(*router).UnbindRoute(0, "tab:1");
  ASSERT_FALSE(unbind);
  EXPECT_EQ(unbind.error().message(), R"(cannot unbind "tab:1" to NoLinkId)");
}

TEST_F(RouterTest, RoutesAreAnnouncedUpstreamInTheOrderOfBindAndUnbind) {
  ProxyPeer& up = peers.Upstream();
  ProxyPeer& leaf = peers.Leaf("proc:leaf");
  ASSERT_TRUE(KuvRouterTestPeer(*router).BindRoute(leaf.id, "proc:leaf", true));  // again: announced again
  ProxyPeer& a = peers.RouterLink("a");
  ProxyPeer& b = peers.RouterLink("b");
  ASSERT_TRUE(KuvRouterTestPeer(*router).BindRoute(a.id, "job:m", false));
  ASSERT_TRUE(KuvRouterTestPeer(*router).BindRoute(b.id, "job:m", false));  // moves to b
  EXPECT_EQ(router->GetLinkIdForRoute("job:m"), b.id);
  router->UnregisterLink(a.id);  // job:m is b's now: nothing is sent for it
  EXPECT_EQ(router->GetLinkIdForRoute("job:m"), b.id);
  ASSERT_TRUE(KuvRouterTestPeer(*router).UnbindRoute(a.id, "job:m"));  // b's binding kept, and not unannounced
  EXPECT_EQ(router->GetLinkIdForRoute("job:m"), b.id);
  ASSERT_FALSE(KuvRouterTestPeer(*router).UnbindRoute(0, "job:m"));  // refused: nothing queued
  router->UnregisterLink(leaf.id);
  const std::vector<std::string> want = {
      Announce("routeannounce", "proc:leaf"),   Announce("routeannounce", "proc:leaf"),
      Announce("routeannounce", "job:m"),       Announce("routeannounce", "job:m"),
      Announce("routeunannounce", "proc:leaf"),
  };
  for (const std::string& w : want) EXPECT_EQ(up.NextRaw().value_or("<none>"), w);
  EXPECT_TRUE(logs.WaitFor(R"(kuvrouter bind route "job:m" to 4#[a])"));
  EXPECT_TRUE(logs.WaitFor(R"(kuvrouter unbind route "proc:leaf" from 3#[])"));
}

// The host acts on an answer at once: an answer saying a route is ready must
// not overtake that route's announcement.
TEST_F(RouterTest, AnAnswerSentAfterABindReachesTheUpstreamAfterItsAnnouncement) {
  ProxyPeer& up = peers.Upstream();
  ProxyPeer& leaf = peers.Leaf("proc:leaf");
  ProxyPeer& jobs = peers.RouterLink("jobs");
  ASSERT_EQ(up.NextRaw().value_or(""), Announce("routeannounce", "proc:leaf"));
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    const std::string route = "job:" + std::to_string(i), reqId = "r" + std::to_string(i);
    up.Send(R"({"command":"reconnect","reqid":")" + reqId + R"(","route":"proc:leaf"})");
    ASSERT_TRUE(leaf.Next());
    ASSERT_TRUE(KuvRouterTestPeer(*router).BindRoute(jobs.id, route, false));
    leaf.Send(R"({"resid":")" + reqId + R"("})");
    ASSERT_EQ(up.NextRaw().value_or("<none>"), Announce("routeannounce", route));
    ASSERT_EQ(up.NextRaw().value_or("<none>"), R"({"resid":")" + reqId + R"("})");
  }
}

// As a job's reconnect does: one thread waits for a route to be bound to a
// link and answers at once, while the binding is made on another (here the
// receive task of the link that announces it). The announcement must still
// reach the upstream first, or the host would send to a route it does not
// know yet. The binding thread is held, once it has let go of the router's
// lock and before anything it left for after it, until the waiter has
// answered: the widest the gap between the two can be.
TEST_F(RouterTest, AnAnswerSentByAThreadWaitingForTheBindingFollowsTheAnnouncement) {
  ProxyPeer& up = peers.Upstream();
  ProxyPeer& jobs = peers.RouterLink("jobs");
  auto ep = MakeKuvRpc(kuvrpc::RpcContext{.RouteId = "proc:conn"}, nullptr, "conn");
  ASSERT_TRUE(router->RegisterInProcessLeaf(ep, "proc:conn"));
  ASSERT_EQ(up.NextRaw().value_or("<none>"), Announce("routeannounce", "proc:conn"));
  const kuvrpc::RpcOpts answer{.NoResponse = true, .Route = "tab:host"};
  const std::string route = "job:1";
  auto answered = rt::MakeChan<bool>(1);
  KuvRouterTestPeer(*router).SetAfterBind([answered, route](const std::string& bound) {
    if (bound != route) return;
    auto [ctx, cancel] = rt::WithTimeout(rt::Background(), routertest::kWait);
    (void)answered->Recv(ctx);
    cancel();
  });
  std::optional<base::Result<>> waited;
  std::thread waiter([&] {
    auto [ctx, cancel] = rt::WithTimeout(rt::Background(), routertest::kWait);
    waited = router->WaitForRegister(ctx, route, jobs.id);
    if (*waited) (void)ep->SendCommand("ready", json::RawMessage{}, &answer);
    (void)answered->TrySend(true);
    cancel();
  });
  jobs.Send(Announce("routeannounce", route));
  waiter.join();
  KuvRouterTestPeer(*router).SetAfterBind(nullptr);
  ASSERT_TRUE(*waited) << "the binding of " << route << " was not seen: " << waited->error().message();
  EXPECT_EQ(up.NextRaw().value_or("<none>"), Announce("routeannounce", route)) << "the answer overtook the announcement";
  auto second = up.Next();
  ASSERT_TRUE(second) << "no answer after the announcement of " << route;
  EXPECT_EQ(second->Command, "ready");
  ep->CloseLinkOutput();
}

TEST_F(RouterTest, WaitForRegisterSeesALaterBindingAndOtherwiseEndsWithItsContext) {
  rt::TimerService timers(clock);
  auto [ctx, cancel] = rt::WithTimeout(rt::Background(), 500ms, &timers);
  std::optional<base::Result<>> got;
  std::thread waiter([&, ctx = ctx] { got = router->WaitForRegister(ctx, "job:never"); });
  clock.Advance(500ms);
  waiter.join();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_TRUE(got->error().Is(rt::ErrDeadlineExceeded()));

  std::thread binder([&] { peers.Leaf("job:later"); });
  EXPECT_TRUE(router->WaitForRegister(rt::Background(), "job:later"));
  binder.join();
  EXPECT_TRUE(router->WaitForRegister(rt::Background(), "$control"));
  cancel();
}

TEST_F(RouterTest, RootRouterServesControlRootAndRefusesAnUpstream) {
  ProxyPeer& u = peers.Untrusted();
  u.Send(R"({"command":"ping","reqid":"r1","route":"$control:root"})");
  auto refused = u.Next();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Error, fmt::format(R"(link is unauthenticated ({}#[]), cannot call "ping")", u.id));

  router->SetAsRootRouter();
  EXPECT_TRUE(router->IsRootRouter());
  EXPECT_EQ(router->GetLinkIdForRoute("$control:root"), 1);
  EXPECT_TRUE(logs.WaitFor("kuvrouter registered control:root route linkid=1"));
  u.Send(R"({"command":"ping","reqid":"r2","route":"$control:root"})");
  auto answered = u.Next();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->ResId, "r2");  // the control plane's own answer
  EXPECT_EQ(answered->Error.find("unauthenticated"), std::string::npos);
  EXPECT_ANY_THROW(router->RegisterUpstream(MakeRpcProxy()));
}

// ---------------------------------------------------------------------------
// Forwarding

TEST_F(RouterTest, RequestsGetTheLeafSourceAndTheDefaultRouteAndKeepTheirDataBytes) {
  ProxyPeer& a = peers.Leaf("proc:a");
  ProxyPeer& rl = peers.RouterLink("child");
  ASSERT_TRUE(KuvRouterTestPeer(*router).BindRoute(rl.id, "tab:7", false));
  ProxyPeer& up = peers.Upstream();
  // Odd spacing inside data shows that the bytes are not decoded and re-encoded.
  a.Send(R"({"command":"getmeta","reqid":"r1","source":"proc:evil","timeout":2000,"data":{"oref" : "block:1",  "n":[1, 2.50]}})");
  EXPECT_EQ(up.NextRaw().value_or(""),
            R"({"command":"getmeta","reqid":"r1","timeout":2000,"route":"vornsrv","source":"proc:a","data":{"oref" : "block:1",  "n":[1, 2.50]}})");
  // A router link's request keeps the source it carries.
  rl.Send(R"({"command":"setmeta","reqid":"r2","route":"proc:a","source":"feblock:9","data":"x"})");
  EXPECT_EQ(a.NextRaw().value_or(""), R"({"command":"setmeta","reqid":"r2","route":"proc:a","source":"feblock:9","data":"x"})");
  // Responses go back to the link that sent the request, byte for byte.
  up.Send(R"({"resid":"r1","data":{"k" : 1},"unknownkey":true})");
  EXPECT_EQ(a.NextRaw().value_or(""), R"({"resid":"r1","data":{"k" : 1},"unknownkey":true})");
  a.Send(R"({"resid":"r2","error":"denied"})");
  EXPECT_EQ(rl.NextRaw().value_or(""), R"({"resid":"r2","error":"denied"})");
}

TEST_F(RouterTest, ResponseStreamKeepsItsEntryUntilTheFinalResponse) {
  ProxyPeer& a = peers.Leaf("proc:a");
  ProxyPeer& b = peers.Leaf("proc:b");
  a.Send(R"({"command":"stream","reqid":"s1","route":"proc:b"})");
  ASSERT_TRUE(b.Next());
  b.Send(R"({"resid":"s1","cont":true,"data":1})");
  b.Send(R"({"resid":"s1","cont":true,"data":2})");
  b.Send(R"({"resid":"s1"})");
  b.Send(R"({"resid":"s1","data":"late"})");
  b.Fence();
  std::vector<std::string> got;
  while (!a.Empty()) got.push_back(a.NextRaw().value_or(""));
  EXPECT_EQ(got, (std::vector<std::string>{R"({"resid":"s1","cont":true,"data":1})",
                                           R"({"resid":"s1","cont":true,"data":2})", R"({"resid":"s1"})"}));
  EXPECT_EQ(router->RoutedRequestCount(), 0u);
}

TEST_F(RouterTest, UntrustedLinkReachesOnlyTheControlPlane) {
  ProxyPeer& b = peers.Leaf("proc:b");
  ProxyPeer& u = peers.Untrusted();
  u.Send(R"({"command":"getmeta","reqid":"q1","data":{"oref":"block:1"}})");
  EXPECT_EQ(u.NextRaw().value_or(""),
            fmt::format(R"({{"resid":"q1","source":"$control","error":"link is unauthenticated ({}#[]), cannot call \"getmeta\""}})",
                        u.id));
  u.Send(R"({"command":"getmeta","route":"proc:b"})");  // no request id: no answer
  u.Send(R"({"command":"getmeta","reqid":"q2","route":"link:2"})");
  EXPECT_EQ(u.Next().value_or(RpcMessage{}).ResId, "q2");
  EXPECT_TRUE(u.Fence().empty());
  EXPECT_TRUE(b.Empty());
  // Its requests to "$control" pass, and are logged as control messages.
  EXPECT_TRUE(logs.WaitFor(fmt::format("kuvrouter control-msg route=$control link={}#[] command=routertestfence source=",
                                       u.id)));
}

TEST_F(RouterTest, RouterDropsResponseFromWrongLink) {
  ProxyPeer& a = peers.Leaf("proc:a");
  ProxyPeer& b = peers.Leaf("proc:b");
  ProxyPeer& u = peers.Untrusted("u");
  ProxyPeer& v = peers.Untrusted("v");
  // A request routed to the untrusted link u by its "link:" route.
  a.Send(fmt::format(R"({{"command":"ask","reqid":"q1","route":"link:{}"}})", u.id));
  ASSERT_EQ(u.Next().value_or(RpcMessage{}).ReqId, "q1");
  // One routed to b.
  a.Send(R"({"command":"ask","reqid":"q2","route":"proc:b"})");
  ASSERT_EQ(b.Next().value_or(RpcMessage{}).ReqId, "q2");

  v.Send(R"({"resid":"q1","data":"forged by v"})");  // q1 went to u, not to v
  u.Send(R"({"resid":"q2","data":"forged by u"})");  // q2 went to b
  v.Fence();
  u.Fence();
  EXPECT_TRUE(a.Empty());

  u.Send(R"({"resid":"q1","data":"from u"})");
  EXPECT_EQ(a.NextRaw().value_or(""), R"({"resid":"q1","data":"from u"})");
  b.Send(R"({"resid":"q2","data":"from b"})");
  EXPECT_EQ(a.NextRaw().value_or(""), R"({"resid":"q2","data":"from b"})");
}

TEST_F(RouterTest, CancelPassesOnlyFromTheRequestingLinkAndFollowsTheRoute) {
  ProxyPeer& a = peers.Leaf("proc:a");
  ProxyPeer& b = peers.Leaf("proc:b");
  ProxyPeer& d = peers.Leaf("proc:d");
  a.Send(R"({"command":"testwait","reqid":"c1","route":"proc:b"})");
  ASSERT_TRUE(b.Next());
  d.Send(R"({"reqid":"c1","cancel":true})");  // not d's request
  d.Fence();
  a.Send(R"({"reqid":"c1"})");  // a request id alone is no cancel
  a.Fence();
  EXPECT_TRUE(b.Empty());
  // The route moves to another link; the cancel follows the route.
  ProxyPeer& child = peers.RouterLink("child");
  ASSERT_TRUE(KuvRouterTestPeer(*router).BindRoute(child.id, "proc:b", false));
  a.Send(R"({"reqid":"c1","cancel":true})");
  EXPECT_EQ(child.NextRaw().value_or(""), R"({"reqid":"c1","route":"vornsrv","source":"proc:a","cancel":true})");
  EXPECT_TRUE(b.Empty());
}

TEST_F(RouterTest, UnroutableRequestsAreAnswered) {
  ProxyPeer& a = peers.Leaf("proc:a");
  struct Case {
    std::string_view name;
    std::string send;
    std::string want;  // "" for no answer
    std::string_view log;
  };
  const std::vector<Case> cases = {
      {"unknown link number", R"({"command":"x","reqid":"n1","route":"link:99"})",
       R"({"resid":"n1","error":"no route for \"link:99\""})", ""},
      {"unbound route", R"({"command":"x","reqid":"n2","route":"proc:none"})",
       R"({"resid":"n2","error":"no route for \"proc:none\""})", R"([router] no rpc for route id "proc:none" command:x)"},
      {"default route without upstream", R"({"command":"y","reqid":"n3"})",
       R"({"resid":"n3","error":"no route for \"vornsrv\""})", R"([router] no rpc for route id "vornsrv" command:y)"},
      {"notice without request id", R"({"command":"x","route":"proc:none"})",
       R"({"command":"message","route":"proc:a","source":"$control","data":{"message":"no route for \"proc:none\""}})", ""},
      {"a notice never answers a notice", R"({"command":"message","route":"proc:none"})", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    a.Send(c.send);
    std::vector<std::string> got = a.Fence();
    if (c.want.empty()) {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], c.want);
    }
    if (!c.log.empty()) {
      EXPECT_EQ(logs.Count(c.log), 1u);
    }
  }
  EXPECT_EQ(logs.Count(R"(no rpc for route id "link:99")"), 0u);
}

// What a link has ready is handled together; the outcome is that of one
// message at a time: order kept, a no-route answer in its place, a garbled
// line skipped, each request's answer finding its way back.
TEST_F(RouterTest, BurstFromALeafKeepsOrderAroundUnroutableAndUndecodableMessages) {
  ProxyPeer& a = peers.Leaf("proc:a");
  ProxyPeer& b = peers.Leaf("proc:b");
  for (int i = 0; i < 100; ++i) {
    if (i == 40) a.Send(R"({"command":"x","reqid":"lost","route":"proc:none"})");
    if (i == 60) a.Send("{not json");
    a.Send(fmt::format(R"({{"command":"n","reqid":"r{}","route":"proc:b","data":{}}})", i, i));
  }
  for (int i = 0; i < 100; ++i) {
    auto m = b.Next();
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->Source, "proc:a");
    ASSERT_EQ(m->Data.bytes, std::to_string(i));
    b.Send(fmt::format(R"({{"resid":"r{}","data":{}}})", i, i));
  }
  std::vector<std::string> got;
  while (got.size() < 101) {
    auto m = a.NextRaw();
    ASSERT_TRUE(m) << got.size();
    got.push_back(*m);
  }
  // The no-route answer comes back when "lost" is dispatched, which may be
  // after b's first answers: only the answers' own order is fixed.
  const std::string noRoute = R"({"resid":"lost","error":"no route for \"proc:none\""})";
  auto at = std::find(got.begin(), got.end(), noRoute);
  ASSERT_NE(at, got.end());
  got.erase(at);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], fmt::format(R"({{"resid":"r{}","data":{}}})", i, i));
  EXPECT_EQ(router->RoutedRequestCount(), 0u);
}

TEST_F(RouterTest, LinkRouteNeedsANumberElseItGoesUpstream) {
  ProxyPeer& a = peers.Leaf("proc:a");
  ProxyPeer& b = peers.Leaf("proc:b");
  ProxyPeer& up = peers.Upstream();
  a.Send(R"({"command":"x","route":"link:abc"})");
  EXPECT_EQ(up.Next().value_or(RpcMessage{}).Route, "link:abc");
  a.Send(fmt::format(R"({{"command":"x","route":"link:+{}"}})", b.id));  // a sign is allowed
  EXPECT_EQ(b.Next().value_or(RpcMessage{}).Command, "x");
  a.Send(R"({"command":"x","reqid":"big","route":"link:4294967298"})");  // past 32 bits: a plain route
  EXPECT_EQ(up.Next().value_or(RpcMessage{}).ReqId, "big");
}

TEST_F(RouterTest, RoutedRequestsExpireAtTheirTimeoutPlusFiveSeconds) {
  ProxyPeer& a = peers.Leaf("proc:a");
  ProxyPeer& up = peers.Upstream();
  struct Case {
    std::string_view timeout;  // the message's "timeout" member, if any
    std::chrono::milliseconds advance;
    bool passes;
  };
  const Case kCases[] = {
      {R"(,"timeout":1000)", 5999ms, true},
      {R"(,"timeout":1000)", 6000ms, false},
      {"", 9999ms, true},  // no time-out: 5000 ms
      {"", 10000ms, false},
      {R"(,"timeout":-3)", 10000ms, false},
  };
  int n = 0;
  for (const Case& c : kCases) {
    const std::string id = fmt::format("e{}", ++n);
    SCOPED_TRACE(id);
    a.Send(fmt::format(R"({{"command":"x","reqid":"{}"{}}})", id, c.timeout));
    ASSERT_EQ(up.Next().value_or(RpcMessage{}).ReqId, id);
    clock.Advance(c.advance);
    up.Send(fmt::format(R"({{"resid":"{}"}})", id));
    up.Fence();
    if (c.passes) {
      EXPECT_EQ(a.Next().value_or(RpcMessage{}).ResId, id);
    } else {
      EXPECT_TRUE(a.Empty());
    }
  }
  EXPECT_EQ(router->RoutedRequestCount(), 0u);
}

TEST_F(RouterTest, RoutedRequestsGoWithTheirSourceLinkAndSurviveAMovedRoute) {
  ProxyPeer& a = peers.Leaf("proc:a");
  ProxyPeer& a2 = peers.Leaf("proc:a2");
  ProxyPeer& b = peers.Leaf("job:j1");
  a.Send(R"({"command":"x","reqid":"r1","route":"job:j1"})");
  a.Send(R"({"command":"x","reqid":"r2","route":"job:j1"})");
  a2.Send(R"({"command":"x","reqid":"r3","route":"job:j1"})");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(b.Next());
  EXPECT_EQ(router->RoutedRequestCount(), 3u);
  router->UnregisterLink(a.id);
  EXPECT_EQ(router->RoutedRequestCount(), 1u);
  // The job manager's link drops: what it was handed is answered at once,
  // and a new link of the route cannot answer it any more.
  router->UnregisterLink(b.id);
  EXPECT_EQ(router->RoutedRequestCount(), 0u);
  EXPECT_EQ(a2.NextRaw().value_or(""), R"({"resid":"r3","error":"link closed before the response"})");
  ProxyPeer& b2 = peers.Leaf("job:j1");
  b2.Send(R"({"resid":"r3","data":"after reconnect"})");
  b2.Fence();
  EXPECT_TRUE(a2.Fence().empty());
}

TEST_F(RouterTest, EventsReachOnlyRoutesBoundHere) {
  ProxyPeer& b = peers.Leaf("proc:b");
  peers.Upstream();
  vps::VornEvent ev;
  ev.Event = "blockclose";
  ev.Scopes = {"block:1"};
  router->SendEvent("proc:b", ev);
  router->SendEvent(MakeLinkRouteId(b.id), ev);
  router->SendEvent("proc:elsewhere", ev);
  EXPECT_EQ(b.NextRaw().value_or(""),
            R"({"command":"eventrecv","route":"proc:b","data":{"event":"blockclose","scopes":["block:1"]}})");
  EXPECT_TRUE(b.Empty());
}

TEST_F(RouterTest, UnregisteredUpstreamLeavesNothingToAnnounceOrRouteTo) {
  ProxyPeer& a = peers.Leaf("proc:a");
  ProxyPeer& up = peers.Upstream();
  router->UnregisterLink(up.id);
  EXPECT_FALSE(up.NextRaw());  // closed, and nothing was queued for it
  peers.Leaf("proc:later");
  a.Send(R"({"command":"x","reqid":"r1"})");
  std::vector<std::string> got = a.Fence();
  EXPECT_EQ(got, (std::vector<std::string>{R"({"resid":"r1","error":"no route for \"vornsrv\""})"}));
}

// A link that takes nothing until it is opened.
class GatedLink : public AbstractRpcClient {
 public:
  ~GatedLink() override { out->Close(); }
  std::string GetPeerInfo() override { return "gated"; }
  std::optional<std::string> RecvRpcMessage() override { return out->Recv(); }
  bool SendRpcMessage(std::string&& msg, baseds::LinkId, std::string_view) override {
    if (!open.load()) return false;
    std::lock_guard<std::mutex> lock(mu_);
    got_.push_back(std::move(msg));
    return true;
  }
  std::vector<std::string> Got() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
  }
  std::atomic<bool> open{false};
  // What the link's peer sends towards the router.
  const rt::ChanPtr<std::string> out = rt::MakeChan<std::string>(8);

 private:
  std::mutex mu_;
  std::vector<std::string> got_;
};

// A link kind of the test's own, neither a proxy nor an endpoint, that also
// offers what a router may use beyond the three basic operations, and counts
// what it was asked.
class FullLink : public GatedLink {
 public:
  explicit FullLink(std::string name) : name_(std::move(name)) {}
  std::string GetPeerInfo() override { return name_; }
  std::optional<std::string> TryRecvRpcMessage() override {
    rt::RecvResult<std::string> r = out->TryRecv();
    if (!r.ok()) return std::nullopt;
    ++takenWithoutWaiting;
    return std::move(*r.value);
  }
  void CloseLinkOutput() override {
    ++closes;
    out->Close();
    (void)closed->TrySend(true);
  }
  void SetRoomCallback(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(roomMu_);
    room_ = std::move(fn);
  }
  void NotifyTrusted() override { ++trustNotices; }

  // Plays the link having room again, as its pump would.
  void CallRoom() {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(roomMu_);
      fn = room_;
    }
    if (fn) fn();
  }

  std::atomic<int> takenWithoutWaiting{0};
  std::atomic<int> closes{0};
  const rt::ChanPtr<bool> closed = rt::MakeChan<bool>(1);  // the first close
  std::atomic<int> trustNotices{0};

 private:
  const std::string name_;
  std::mutex roomMu_;
  std::function<void()> room_;
};

TEST_F(RouterTest, BacklogLogsAtItsThresholdsAndEmptiesInOrder) {
  auto gated = std::make_shared<GatedLink>();
  auto gid = router->RegisterTrustedLeaf(gated, "proc:gated");
  ASSERT_TRUE(gid);
  ProxyPeer& a = peers.Leaf("proc:a");
  std::vector<std::string> sent;
  for (int i = 0; i < 1000; ++i) {
    sent.push_back(fmt::format(R"({{"command":"n","route":"proc:gated","source":"proc:a","data":{}}})", i));
    a.Send(sent.back());
  }
  a.Fence();
  EXPECT_EQ(router->GetBacklogStats(*gid).messages, 1000u);
  const std::string prefix = fmt::format("[router] backlog for linkid={} reached ", *gid);
  EXPECT_EQ(logs.Count(prefix), 11u);
  for (int n : {1, 5, 10, 20, 30, 40, 50, 100, 200, 500, 1000})
    EXPECT_EQ(logs.Count(fmt::format("{}{} messages", prefix, n)), 1u) << n;
  gated->open.store(true);
  // The link never calls back: the backlog pass's next round, on the
  // router's clock, finds it open.
  clock.Advance(kBacklogRetryInterval);
  EXPECT_TRUE(logs.WaitFor(
      fmt::format("[router] backlog for linkid={} cleared (highwater mark was 1000 messages)", *gid)));
  EXPECT_EQ(gated->Got(), sent);
  gated->out->Close();  // ends the link's receive task
}

TEST_F(RouterTest, BacklogOfAGoneLinkIsDropped) {
  auto gated = std::make_shared<GatedLink>();
  auto gid = router->RegisterTrustedLeaf(gated, "proc:gated");
  ASSERT_TRUE(gid);
  ProxyPeer& a = peers.Leaf("proc:a");
  for (int i = 0; i < 3; ++i) a.Send(R"({"command":"n","route":"proc:gated"})");
  a.Fence();
  router->UnregisterLink(*gid);
  EXPECT_TRUE(logs.WaitFor(
      fmt::format("[router] backlog for linkid={} cleared, link gone (highwater mark was 3 messages)", *gid)));
  gated->out->Close();
}

// A link that goes answers what was routed into it at once: a request still
// in its backlog never reached the peer, one handed over may have been
// carried out.
TEST_F(RouterTest, RequestsRoutedIntoALinkThatGoesAreAnsweredAtOnce) {
  auto gated = std::make_shared<GatedLink>();
  gated->open = true;
  auto gid = router->RegisterTrustedLeaf(gated, "job:j1");
  ASSERT_TRUE(gid);
  ProxyPeer& a = peers.Leaf("proc:a");
  a.Send(R"({"command":"jobinput","reqid":"handed","route":"job:j1"})");
  a.Fence();
  gated->open = false;
  a.Send(fmt::format(R"({{"command":"jobinput","reqid":"waiting","route":"link:{}"}})", *gid));
  a.Send(R"({"command":"jobinput","route":"job:j1"})");  // no request id: nothing to answer
  a.Fence();
  ASSERT_EQ(router->GetBacklogStats(*gid).messages, 2u);
  router->UnregisterLink(*gid);
  std::map<std::string, std::string> answers;
  for (int i = 0; i < 2; ++i) {
    auto m = a.Next();
    ASSERT_TRUE(m) << "no answer " << i;
    answers[m->ResId] = m->Error;
  }
  EXPECT_EQ(answers["handed"], "link closed before the response");
  EXPECT_EQ(answers["waiting"], fmt::format(R"(no route for "link:{}")", *gid));
  EXPECT_TRUE(a.Fence().empty());
  EXPECT_EQ(router->RoutedRequestCount(), 0u);
  gated->out->Close();
}

// Below an upstream a job manager's link, however addressed, takes only
// what the host and this process's own endpoints send: a client trusted
// through the control plane (any leaf token of the user) is refused.
TEST_F(RouterTest, JobManagerLinkIsReachedOnlyFromTheUpstreamAndThisProcess) {
  ProxyPeer& host = peers.Upstream();
  ProxyPeer& own = peers.Leaf("proc:own");
  ProxyPeer& job = peers.Leaf("job:j1");
  // A job manager's connection before it has authenticated, marked by its owner.
  ProxyPeer& pending = peers.Peer("jobmanager");
  pending.proxy->SetHostOnly(true);
  pending.id = router->RegisterUntrustedLink(pending.proxy);
  ProxyPeer& local = peers.Peer("local");
  local.proxy->SetDisconnectable(true);
  local.id = router->RegisterUntrustedLink(local.proxy);
  KuvRouterTestPeer control(*router);
  ASSERT_TRUE(control.TrustLink(local.id, kLinkKindLeaf, "leaf-token"));
  ASSERT_TRUE(control.BindRoute(local.id, "proc:local", true));

  for (const std::string& route : {std::string("job:j1"), MakeLinkRouteId(job.id), MakeLinkRouteId(pending.id)}) {
    SCOPED_TRACE(route);
    for (std::string_view command : {"jobinput", "jobprepareconnect", "jobstartstream"}) {
      local.Send(fmt::format(R"({{"command":"{0}","reqid":"{0}-{1}","route":"{1}","data":{{}}}})", command, route));
      auto answer = local.Next();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->ResId, fmt::format("{}-{}", command, route));
      EXPECT_EQ(answer->Error, fmt::format("route \"{}\" is reachable from the host only", route));
    }
    local.Send(fmt::format(R"({{"command":"jobinput","route":"{}","data":{{}}}})", route));
    local.Send(fmt::format(R"({{"command":"streamdata","route":"{}","data":{{"id":"s1","seq":0}}}})", route));
    local.Send(fmt::format(R"({{"command":"streamdataack","route":"{}","data":{{"id":"s1","seq":0}}}})", route));
  }
  // Nor does an answer to the job manager's own request pass.
  job.Send(R"({"command":"ask","reqid":"jq","route":"proc:local"})");
  ASSERT_EQ(local.Next().value_or(RpcMessage{}).ReqId, "jq");
  local.Send(R"({"resid":"jq","data":"forged"})");
  EXPECT_TRUE(local.Fence().empty());
  EXPECT_TRUE(job.Fence().empty());
  EXPECT_TRUE(pending.Empty());
  EXPECT_EQ(logs.Count(fmt::format("[router] link {}#[local] addressed", local.id)), 1u);

  // The host's traffic and this process's own pass.
  host.Send(R"({"command":"jobinput","reqid":"h1","route":"job:j1","data":{}})");
  EXPECT_EQ(job.Next().value_or(RpcMessage{}).ReqId, "h1");
  own.Send(fmt::format(R"({{"command":"authenticatetojobmanager","reqid":"o1","route":"link:{}"}})", pending.id));
  EXPECT_EQ(pending.Next().value_or(RpcMessage{}).ReqId, "o1");
  own.Send(R"({"command":"startjob","reqid":"o2","route":"job:j1"})");
  EXPECT_EQ(job.Next().value_or(RpcMessage{}).ReqId, "o2");
  job.Send(R"({"resid":"h1","data":"done"})");
  std::optional<RpcMessage> answer;
  while ((answer = host.Next()) && answer->Command == kRouteAnnounceCommand) {
  }
  EXPECT_EQ(answer.value_or(RpcMessage{}).ResId, "h1");
}

TEST_F(RouterTest, AnyLinkKindIsToldOfTrustAndReadInBatches) {
  ProxyPeer& a = peers.Leaf("proc:a");
  auto link = std::make_shared<FullLink>("batched");
  constexpr int kReady = 5;
  for (int i = 0; i < kReady; ++i)
    ASSERT_TRUE(link->out->TrySend(fmt::format(R"({{"command":"n","route":"proc:a","data":{}}})", i)));
  // Trusted before its receive task starts, so the ready messages are taken
  // as a trusted leaf's.
  auto id = router->RegisterTrustedLeaf(link, "proc:full");
  ASSERT_TRUE(id);
  EXPECT_EQ(link->trustNotices.load(), 1);
  ASSERT_TRUE(KuvRouterTestPeer(*router).TrustLink(*id, kLinkKindLeaf));  // already trusted: no second notice
  EXPECT_EQ(link->trustNotices.load(), 1);
  for (int i = 0; i < kReady; ++i) EXPECT_EQ(a.Next().value_or(RpcMessage{}).Data.bytes, std::to_string(i));
  // Everything was ready at once: one wait for the first, the rest taken
  // with it.
  EXPECT_EQ(link->takenWithoutWaiting.load(), kReady - 1);
}

TEST_F(RouterTest, AnyLinkKindIsRefilledOnItsWakeUpAndLetGoPastItsBound) {
  ProxyPeer& a = peers.Leaf("proc:a");
  auto link = std::make_shared<FullLink>("bounded");
  auto id = router->RegisterTrustedLeaf(link, "proc:full");
  ASSERT_TRUE(id);
  for (int i = 0; i < 3; ++i) a.Send(fmt::format(R"({{"command":"n","route":"proc:full","data":{}}})", i));
  a.Fence();
  EXPECT_EQ(router->GetBacklogStats(*id).messages, 3u);
  link->open.store(true);
  link->CallRoom();  // refills at once, not at the next backlog pass
  EXPECT_EQ(link->Got().size(), 3u);
  EXPECT_EQ(router->GetBacklogStats(*id).messages, 0u);

  link->open.store(false);
  // The upstream is never paced, so only the destination's bound stops it.
  ProxyPeer& up = peers.Upstream();
  const std::string mib = fmt::format(R"({{"command":"n","route":"proc:full","data":"{}"}})", std::string(1 << 20, 'x'));
  for (size_t i = 0; i <= kMaxLinkBacklogBytes / mib.size() + 1; ++i) up.Send(mib);
  EXPECT_TRUE(logs.WaitFor(fmt::format("kuvrouter unregister link {}#[bounded]", *id)));
  EXPECT_EQ(logs.Count(fmt::format("[router] backlog for linkid={} over its limit", *id)), 1u);
  EXPECT_EQ(router->GetLinkIdForRoute("proc:full"), 0);
  EXPECT_TRUE(link->closed->Recv(routertest::kWait).ok());
  EXPECT_EQ(link->closes.load(), 1);
}

TEST_F(RouterTest, StalledProxyLinkIsDisconnectedPastItsBacklogBytesNeverForItsMessageCount) {
  struct Case {
    std::string_view name;
    size_t dataSize;
    size_t count;  // 0: up to the bound, then one more
  };
  const Case kCases[] = {
      {"many small messages", 8, 5000},
      {"bytes", (1 << 20) - 100, 0},
  };
  ProxyPeer& up = peers.Upstream();
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string route = fmt::format("proc:slow{}", ++n);
    ProxyPeer& slow = peers.Leaf(route, "slow");
    EXPECT_EQ(up.NextRaw().value_or(""), Announce("routeannounce", route));
    const std::string msg =
        fmt::format(R"({{"command":"streamdata","route":"{}","data":"{}"}})", route, std::string(c.dataSize, 'x'));
    // The proxy's channel takes messages until it holds its bytes' worth,
    // then the backlog takes them up to its bound.
    const size_t inChannel = std::min(kProxyChSize, (kMaxProxyQueuedBytes + msg.size() - 1) / msg.size());
    const size_t fits = c.count != 0 ? c.count : inChannel + kMaxLinkBacklogBytes / msg.size();
    for (size_t i = 0; i < fits; ++i) up.Send(msg);
    ASSERT_TRUE(testutil::WaitUntil(
        [&] { return router->GetBacklogStats(slow.id).messages == fits - inChannel; }, routertest::kWait,
        "the backlog to hold the rest"));
    EXPECT_EQ(router->GetLinkIdForRoute(route), slow.id) << "still within its bound";
    if (c.count != 0) continue;
    up.Send(msg);
    EXPECT_TRUE(logs.WaitFor(fmt::format("kuvrouter unregister link {}#[slow]", slow.id)));
    EXPECT_EQ(logs.Count(fmt::format("[router] backlog for linkid={} over its limit", slow.id)), 1u);
    EXPECT_EQ(router->GetLinkIdForRoute(route), 0);
    EXPECT_EQ(router->GetBacklogStats(slow.id).messages, 0u);
    // Closed: what the channel held is handed out, then the end.
    size_t held = 0;
    while (slow.proxy->ToRemoteCh->Recv(routertest::kWait).ok()) ++held;
    EXPECT_EQ(held, inChannel);
    EXPECT_TRUE(slow.proxy->ToRemoteCh->IsClosed());
    EXPECT_TRUE(logs.WaitFor(fmt::format("link recvloop done for {}#[slow] (unknown)", slow.id)));
  }
}

TEST_F(RouterTest, OneLargeMessageMayWaitAloneInABacklog) {
  ProxyPeer& a = peers.Leaf("proc:a");
  ProxyPeer& b = peers.Leaf("proc:b", "b", 1);
  a.Send(R"({"command":"first","route":"proc:b"})");
  const std::string big = fmt::format(R"({{"command":"big","route":"proc:b","data":"{}"}})",
                                      std::string(kMaxLinkBacklogBytes + 1, 'y'));
  a.Send(big);
  // Its sender holds more than its share now: it is read no further (a
  // fence through it would wait) until b takes the message.
  ASSERT_TRUE(testutil::WaitUntil([&] { return router->GetBacklogStats(b.id).messages == 1; }, routertest::kWait,
                                  "the large message to wait"));
  EXPECT_TRUE(router->getLinkMeta(b.id));
  EXPECT_EQ(b.Next().value_or(RpcMessage{}).Command, "first");
  EXPECT_EQ(b.NextRaw().value_or("").size(), big.size() + std::string_view(R"(,"source":"proc:a")").size());
}

TEST_F(RouterTest, UpstreamBacklogIsNotBounded) {
  ProxyPeer& a = peers.Leaf("proc:a");
  ProxyPeer& up = peers.Upstream();
  const size_t total = kProxyChSize + 1100;
  for (size_t i = 0; i < total; ++i) a.Send(R"({"command":"x"})");
  a.Fence();
  EXPECT_EQ(router->GetBacklogStats(up.id).messages, total - kProxyChSize);
  EXPECT_TRUE(router->getLinkMeta(up.id));
  size_t got = 0;
  while (got < total && up.NextRaw()) ++got;
  EXPECT_EQ(got, total);
}

TEST_F(RouterTest, BackloggedProxyIsRefilledInOrderWhileItIsRead) {
  ProxyPeer& a = peers.Leaf("proc:a");
  ProxyPeer& b = peers.Leaf("proc:b", "b", 4);
  // Below the backlog's bound: a reader that falls behind by more would
  // (rightly) have its link disconnected.
  constexpr int kCount = 900;
  std::vector<int> got;
  std::thread reader([&] {
    while (got.size() < kCount) {
      std::optional<std::string> m = b.proxy->NextToRemote();
      if (!m) break;
      auto msg = DecodeRpcMessage(*m);
      got.push_back(msg ? std::stoi(msg->Data.bytes) : -1);
    }
  });
  for (int i = 0; i < kCount; ++i) a.Send(fmt::format(R"({{"command":"n","route":"proc:b","data":{}}})", i));
  reader.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i);
}

// Senders take turns at a link's backlog: however they meet, every message
// is routed, or some sender waits for room that never comes. In-process
// endpoints send on their callers' threads, one message at a time: the most
// meetings.
TEST_F(RouterTest, ManySendersAtOnceAllHaveEveryMessageRouted) {
  constexpr int kEndpoints = 6;
  constexpr int kThreadsEach = 3;
  constexpr int kEach = 3000;
  constexpr size_t kTotal = static_cast<size_t>(kEndpoints) * kThreadsEach * kEach;
  ProxyPeer& up = peers.Upstream("host", 1024);
  std::vector<std::shared_ptr<KuvRpc>> endpoints;
  for (int e = 0; e < kEndpoints; ++e) {
    std::string route = fmt::format("proc:s{}", e);
    endpoints.push_back(MakeKuvRpc(kuvrpc::RpcContext{.RouteId = route}, nullptr, route));
    ASSERT_TRUE(router->RegisterInProcessLeaf(endpoints.back(), route));
  }
  std::vector<std::thread> senders;
  for (const auto& ep : endpoints) {
    for (int t = 0; t < kThreadsEach; ++t) {
      senders.emplace_back([ep] {
        const kuvrpc::RpcOpts noResponse{.NoResponse = true};
        for (int i = 0; i < kEach; ++i) (void)ep->SendCommand("x", json::RawMessage{}, &noResponse);
      });
    }
  }
  size_t got = 0;
  while (got < kTotal && up.NextRaw()) ++got;
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(got, kTotal) << "the router stopped dispatching";
  for (const auto& ep : endpoints) ep->CloseLinkOutput();
}

// An endpoint of this process takes what is routed to it on the router's
// thread. A response whose request's queue is full is left to the
// endpoint's loop, which waits for room alone: the link that delivered it
// goes on routing to others, and the endpoint's responses keep their order.
TEST_F(RouterTest, InProcessEndpointWithAFullResponseQueueHoldsNoFeeder) {
  ProxyPeer& peer = peers.Leaf("proc:peer");
  ProxyPeer& other = peers.Leaf("proc:other");
  auto ep = MakeKuvRpc(kuvrpc::RpcContext{.RouteId = "proc:ep"}, nullptr, "ep");
  ASSERT_TRUE(router->RegisterInProcessLeaf(ep, "proc:ep"));
  const kuvrpc::RpcOpts opts{.Timeout = 60000, .Route = "proc:peer"};
  auto h = ep->SendComplexRequest("stream", json::RawMessage{}, &opts);
  ASSERT_TRUE(h);
  auto req = peer.Next();
  ASSERT_TRUE(req);
  constexpr size_t kResponses = kRespChSize + 8;
  for (size_t i = 0; i < kResponses; ++i) {
    peer.Send(fmt::format(R"({{"resid":"{}","cont":true,"data":{}}})", req->ReqId, i));
  }
  // Behind the full queue, on the same link: still routed.
  peer.Send(R"({"command":"after","route":"proc:other"})");
  auto after = other.Next();
  ASSERT_TRUE(after) << "the peer's link is held by the endpoint's full queue";
  EXPECT_EQ(after->Command, "after");
  for (size_t want = 0; want < kResponses; ++want) {
    auto r = (*h)->NextResponse();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->bytes, std::to_string(want));
  }
  (*h)->finalize();
  ep->CloseLinkOutput();
}

TEST_F(RouterTest, LinkThatGoesHasItsOutgoingSideClosed) {
  ProxyPeer& a = peers.Leaf("proc:a", "a");
  auto endpoint = MakeKuvRpc(kuvrpc::RpcContext{}, nullptr, "endpoint");
  auto eid = router->RegisterTrustedLeaf(endpoint, "proc:endpoint");
  ASSERT_TRUE(eid);
  ASSERT_TRUE(logs.WaitFor(fmt::format("link recvloop start for {}#[a]", a.id)));
  ASSERT_TRUE(logs.WaitFor(fmt::format("link recvloop start for {}#[endpoint]", *eid)));
  router->UnregisterLink(a.id);
  router->UnregisterLink(*eid);
  EXPECT_FALSE(a.NextRaw());
  EXPECT_TRUE(a.proxy->FromRemoteCh->IsClosed());
  EXPECT_TRUE(endpoint->InputCh->IsClosed());
  // Both receive tasks end.
  EXPECT_TRUE(logs.WaitFor(fmt::format("link recvloop done for {}#[a] (unknown)", a.id)));
  EXPECT_TRUE(logs.WaitFor(fmt::format("link recvloop done for {}#[endpoint] (unknown)", *eid)));
  router->UnregisterLink(1);  // the control plane stays
  EXPECT_EQ(router->GetLinkIdForRoute("$control"), 1);
}

TEST_F(RouterTest, UndecodableInputIsDroppedSilently) {
  ProxyPeer& a = peers.Leaf("proc:a");
  ProxyPeer& up = peers.Upstream();
  // Both links running, and whatever that logs logged.
  a.Fence();
  up.Fence();
  const std::vector<std::string> before = logs.Lines();
  for (std::string_view bad : {"", "not json", "[1]", R"({"command":5})", R"({"command":"x"} trailing)"}) a.Send(bad);
  a.Send(R"({"command":"after"})");
  EXPECT_EQ(up.Next().value_or(RpcMessage{}).Command, "after");
  EXPECT_EQ(logs.Lines(), before) << "undecodable input was logged";
}

// ---------------------------------------------------------------------------
// Faults a hostile or unlucky peer could cause

TEST_F(RouterTest, RequestIdHeldByAnotherLinkIsRefusedToItsSender) {
  ProxyPeer& a = peers.Leaf("proc:a");
  ProxyPeer& b = peers.Leaf("proc:b");
  ProxyPeer& d = peers.Leaf("proc:d");
  a.Send(R"({"command":"testwait","reqid":"q1","route":"proc:b"})");
  ASSERT_EQ(b.Next().value_or(RpcMessage{}).ReqId, "q1");
  // A request reusing q1 (a cancel dressed as a request, or a plain one)
  // is answered straight to d and goes nowhere.
  for (std::string_view msg : {R"({"command":"testwait","reqid":"q1","cancel":true,"route":"proc:b"})",
                               R"({"command":"other","reqid":"q1","route":"proc:d"})"}) {
    SCOPED_TRACE(msg);
    d.Send(msg);
    std::vector<std::string> got = d.Fence();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], R"({"resid":"q1","source":"$control","error":"request id \"q1\" is already in use"})");
  }
  EXPECT_TRUE(b.Empty());
  // A trusted link that was not asked cannot answer either.
  d.Send(R"({"resid":"q1","data":"forged by d"})");
  d.Fence();
  EXPECT_TRUE(a.Empty());
  // The original request is untouched: b's answer reaches a, and then the id
  // is free again.
  b.Send(R"({"resid":"q1","data":"from b"})");
  EXPECT_EQ(a.NextRaw().value_or(""), R"({"resid":"q1","data":"from b"})");
  d.Send(R"({"command":"again","reqid":"q1","route":"proc:b"})");
  EXPECT_EQ(b.Next().value_or(RpcMessage{}).Command, "again");
}

// Announcements go upstream through the router's upstream queue, not its
// input loop, so a fence can overtake them: they are waited for one by one.
void ExpectAnnounced(ProxyPeer& up, std::initializer_list<std::string_view> routes) {
  for (std::string_view route : routes) {
    std::optional<RpcMessage> m = up.Next();
    ASSERT_TRUE(m) << "no announcement of " << route;
    EXPECT_EQ(m->Command, "routeannounce");
    EXPECT_EQ(m->Source, route);
  }
}

TEST_F(RouterTest, MessageFromTheUpstreamForNoRouteHereIsNeverSentBack) {
  ProxyPeer& up = peers.Upstream();
  ProxyPeer& a = peers.Leaf("proc:a");
  ASSERT_NO_FATAL_FAILURE(ExpectAnnounced(up, {"proc:a"}));
  struct Case {
    std::string_view name, send, want;  // want "" for no answer
  };
  const Case cases[] = {
      {"request", R"({"command":"x","reqid":"u1","route":"proc:gone","source":"tab:t"})",
       R"({"resid":"u1","error":"no route for \"proc:gone\""})"},
      {"notice", R"({"command":"x","route":"proc:gone","source":"tab:t"})",
       R"({"command":"message","route":"tab:t","source":"$control","data":{"message":"no route for \"proc:gone\""}})"},
      {"a notice never answers a notice", R"({"command":"message","route":"proc:gone","source":"tab:t"})", ""},
      {"the default route", R"({"command":"x","reqid":"u2","source":"tab:t"})",
       R"({"resid":"u2","error":"no route for \"vornsrv\""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    up.Send(c.send);
    std::vector<std::string> got = up.Fence();
    if (c.want.empty()) {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], c.want);
    }
  }
  // What is served here still is, and a leaf's traffic still goes up.
  up.Send(R"({"command":"y","reqid":"u3","route":"proc:a","source":"tab:t"})");
  EXPECT_EQ(a.Next().value_or(RpcMessage{}).ReqId, "u3");
  a.Send(R"({"command":"z","route":"tab:t"})");
  EXPECT_EQ(up.Next().value_or(RpcMessage{}).Command, "z");
}

TEST_F(RouterTest, ControlRootOfANonRootRouterIsReachedOnlyFromItsControlPlane) {
  ProxyPeer& up = peers.Upstream();
  ProxyPeer& a = peers.Leaf("proc:a");
  ProxyPeer& down = peers.RouterLink("down");
  ASSERT_TRUE(KuvRouterTestPeer(*router).BindRoute(down.id, "proc:down", false));
  ASSERT_NO_FATAL_FAILURE(ExpectAnnounced(up, {"proc:a", "proc:down"}));
  // A leaf, a downstream router and the upstream itself get no route, at
  // once, and nothing goes upstream for them.
  const std::pair<ProxyPeer*, std::string_view> senders[] = {{&a, "proc:a"}, {&down, "proc:down"}, {&up, "tab:t"}};
  for (const auto& [p, source] : senders) {
    SCOPED_TRACE(source);
    p->Send(fmt::format(
        R"({{"command":"authenticate","reqid":"r1","route":"$control:root","source":"{}","data":"tok"}})", source));
    std::vector<std::string> got = p->Fence();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], R"({"resid":"r1","error":"no route for \"$control:root\""})");
  }
  EXPECT_TRUE(up.Fence().empty());
  // The router's own control plane still reaches the root through the upstream.
  kuvrpc::RpcOpts opts;
  opts.Route = std::string(kControlRootRoute);
  opts.NoResponse = true;
  ASSERT_TRUE(router->GetControlRpc()->SendCommand("authenticatetokenverify", json::RawMessage{R"({"token":"t"})"}, &opts));
  RpcMessage m = up.Next().value_or(RpcMessage{});
  EXPECT_EQ(m.Command, "authenticatetokenverify");
  EXPECT_EQ(m.Route, "$control:root");
}

TEST_F(RouterTest, RouteChangesOfALinkApplyInArrivalOrder) {
  ProxyPeer& down = peers.RouterLink("down");
  constexpr int kRoutes = 200;
  for (int i = 0; i < kRoutes; ++i) {
    const std::string route = fmt::format("proc:r{}", i);
    down.Send(Announce("routeannounce", route));
    down.Send(Announce("routeunannounce", route));
  }
  down.Send(Announce("routeannounce", "proc:last"));
  down.Fence();
  for (int i = 0; i < kRoutes; ++i) {
    EXPECT_EQ(router->GetLinkIdForRoute(fmt::format("proc:r{}", i)), baseds::NoLinkId) << i;
  }
  EXPECT_EQ(router->GetLinkIdForRoute("proc:last"), down.id);
  // With a request id the change is answered like any control request.
  down.Send(R"({"command":"routeunannounce","reqid":"w1","route":"$control"})");
  EXPECT_EQ(down.NextRaw().value_or(""), R"({"resid":"w1","source":"$control","error":"no source in routeunannounce"})");
}

TEST_F(RouterTest, LocalLinkFloodingAStalledUpstreamIsReadNoFurtherAndNobodyIsDisconnected) {
  ProxyPeer& up = peers.Upstream("host", 1);
  ProxyPeer& local = peers.Peer("local");
  local.proxy->SetDisconnectable(true);
  auto id = router->RegisterTrustedLeaf(local.proxy, "proc:local");
  ASSERT_TRUE(id);
  local.id = *id;
  EXPECT_EQ(up.NextRaw().value_or(""), Announce("routeannounce", "proc:local"));
  const std::string big = fmt::format(R"({{"command":"x","data":"{}"}})", std::string(1 << 20, 'x'));
  // More than its share: the rest waits unread in the link's own channel.
  const size_t count = kLocalLinkShareBytes / big.size() + 8;
  std::thread sender([&] {
    for (size_t i = 0; i < count; ++i) local.Send(big);
  });
  // However the test ends, the sender ends: a closed link takes nothing more.
  base::ScopeExit joinSender([&] {
    if (!sender.joinable()) return;
    local.proxy->Close();
    sender.join();
  });
  ASSERT_TRUE(testutil::WaitUntil([&] { return router->IsParked(local.id); }, routertest::kWait,
                                  "the local link to be paced"));
  EXPECT_LE(router->ChargedBytes(local.id), kLocalLinkShareBytes + 2 * big.size());
  EXPECT_TRUE(router->getLinkMeta(local.id));
  // The host reads again: everything arrives, in order, and the link goes on.
  size_t got = 0;
  while (got < count) {
    std::optional<std::string> m = up.NextRaw();
    ASSERT_TRUE(m);
    ++got;
  }
  sender.join();
  EXPECT_TRUE(testutil::WaitUntil([&] { return !router->IsParked(local.id); }, routertest::kWait, "the link to go on"));
  EXPECT_EQ(router->ChargedBytes(local.id), 0u);
  EXPECT_EQ(logs.Count("disconnecting"), 0u);
}

TEST_F(RouterTest, TrustedLinkKeepsItsKind) {
  ProxyPeer& down = peers.RouterLink("down");
  auto r = KuvRouterTestPeer(*router).TrustLink(down.id, kLinkKindLeaf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format(R"(cannot trust link {} as "leaf", it is already trusted as "router")", down.id));
  EXPECT_EQ(router->getLinkMeta(down.id)->linkKind, "router");
  EXPECT_TRUE(KuvRouterTestPeer(*router).TrustLink(down.id, kLinkKindRouter));
  // A proxy is told once it is trusted.
  ProxyPeer& u = peers.Untrusted();
  std::atomic<int> told{0};
  u.proxy->OnTrusted([&] { ++told; });
  EXPECT_EQ(told.load(), 0);
  ASSERT_TRUE(KuvRouterTestPeer(*router).TrustLink(u.id, kLinkKindLeaf));
  ASSERT_TRUE(KuvRouterTestPeer(*router).TrustLink(u.id, kLinkKindLeaf));
  EXPECT_EQ(told.load(), 1);
}

}  // namespace
}  // namespace kuvutil
