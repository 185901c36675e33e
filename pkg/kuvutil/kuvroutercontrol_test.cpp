/*
 * Drives a router's control plane as a link would: JSON messages go in at a proxy peer, and the
 * tests check the response with the matching request id, the link's metadata, the route table and
 * the log. Signed tokens are verified locally against a fixed test key, while swap tokens and job
 * tokens are forwarded to an upstream peer, where the test plays the root and its reply decides
 * the outcome. Later tests hold that reply back to look at the state in between: the
 * authenticating mark, the limit on messages from untrusted links and the 16 places for checks
 * under way. Tests that need a router build their own and close it at the end, and time is moved
 * by hand where a timeout or a log period matters.
 */
#include "pkg/kuvutil/kuvroutercontrol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/scopeexit.h"
#include "pkg/kuvutil/kuvrouter.h"
#include "pkg/kuvutil/routertest.h"
#include "pkg/kuvutil/rpcmessage.h"
#include "pkg/kuvutil/rpctest.h"
#include "pkg/rt/clock.h"
#include "pkg/testutil/waituntil.h"
#include "pkg/vornjwt/jwttest.h"

namespace kuvutil {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using routertest::ProxyPeer;
using rpctest::LogCapture;

// Members are built in declaration order and destroyed in reverse, so the log capture exists
// before the router does, and the peers, which refer to the router, are gone before the fixture
// lets go of it.
class ControlTest : public ::testing::Test {
 protected:
  // The control plane verifies against a key source of the test's own.
  ControlTest() {
    (void)vornjwt::SetPublicKey(vornjwt::jwttest::FixedKey().PublicKey);
    (void)keys.Set(vornjwt::jwttest::FixedKey().PublicKey);
    // The RootAuthServices are left empty. That is enough for a router that forwards its verifies,
    // and RootRouterLooksJobsUpInTheStore counts on the absent store to get its error.
    router->GetControlRpc()->SetServerImpl(std::make_shared<KuvRouterControlImpl>(router, RootAuthServices{}, keys));
  }
  // The destructor's body runs before any member is destroyed, so the peers and the log capture
  // still exist while the router shuts down.
  ~ControlTest() override { router->Close(); }

  static std::string Token(vornjwt::VornJwtClaims claims) {
    return vornjwt::jwttest::SignClaims(claims, vornjwt::jwttest::FixedKey());
  }

  // Sends a control request from peer and returns its response.
  RpcMessage Request(ProxyPeer& peer, std::string_view command, std::string_view dataJson = "",
                     std::string_view source = "") {
    // The counter belongs to the fixture, not to a peer, so two requests in one test never share
    // an id, even when they come from different links.
    const std::string reqId = fmt::format("req-{}", ++reqs_);
    // The doubled brace is fmt's way to write one literal brace. The object stays open here so
    // that the optional source and data can be appended, and is closed just before sending.
    std::string msg = fmt::format(R"({{"command":"{}","reqid":"{}","route":"$control")", command, reqId);
    if (!source.empty()) msg += fmt::format(R"(,"source":"{}")", source);
    // The data goes in as it stands, so the caller must pass complete JSON: a string needs its own
    // quotes, as in R"("evil")".
    if (!dataJson.empty()) msg += fmt::format(R"(,"data":{})", dataJson);
    msg += "}";
    peer.Send(msg);
    // Messages that are not the awaited response are read and dropped, so a test that cares about
    // other traffic to this peer, or about its order, has to read the peer itself.
    while (auto m = peer.Next()) {
      if (m->ResId == reqId) return *m;
    }
    ADD_FAILURE() << "no response to " << command;
    // An empty message has Error "", which callers take for success. The failure recorded above is
    // what makes the test fail when no response came.
    return {};
  }
  // The data of "authenticate" is the bare token as a JSON string, hence the Marshal, whereas
  // "authenticatetoken" and "authenticatejobmanager" take an object.
  RpcMessage Authenticate(ProxyPeer& peer, const std::string& token) {
    return Request(peer, "authenticate", json::Marshal(token));
  }

  LogCapture logs;
  // The constructor fills keys, while noKey stays empty so that a control plane built on it has
  // nothing to verify with.
  vornjwt::KeySource keys, noKey;
  std::shared_ptr<KuvRouter> router = NewKuvRouter();
  routertest::RouterPeers peers{*router};

 private:
  int reqs_ = 0;
};

// Covers the step that turns a token's context into a route id, without a router. An empty id is a
// valid result and is what a router gets; refusals come back as errors.
TEST(ValidateRpcContextFromAuth, RouteIdsAndRefusals) {
  struct Case {
    std::string name;
    kuvrpc::RpcContext ctx;
    std::string want;  // "proc:*": a generated proc route
    std::string err;
  };
  // A named route wins over ProcRoute: {"conn:x", ProcRoute} keeps "conn:x", and an id is
  // generated only when no route is given. A leaf with neither is refused, even if it names a
  // block.
  const std::vector<Case> cases = {
      {"leaf with route", {.RouteId = "conn:x"}, "conn:x", ""},
      {"leaf with route and proc", {.RouteId = "conn:x", .ProcRoute = true}, "conn:x", ""},
      {"proc route", {.ProcRoute = true}, "proc:*", ""},
      {"router", {.IsRouter = true}, "", ""},
      {"router with route", {.RouteId = "r", .IsRouter = true}, "", "invalid context, router cannot have a routeid"},
      {"router with proc", {.ProcRoute = true, .IsRouter = true}, "", "invalid context, router cannot have a proc-route"},
      {"leaf without route", {.BlockId = "b"}, "", "invalid context, must have a routeid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validateRpcContextFromAuth(&c.ctx);
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    } else if (c.want == "proc:*") {
      // ASSERT_TRUE leaves the test on failure, so the dereferences below do not touch a result
      // that holds an error.
      ASSERT_TRUE(r);
      EXPECT_THAT(*r, StartsWith("proc:"));
      // "proc:" has 5 characters, so exactly 36 must follow it. The generated part differs from
      // run to run, which is why its length is checked and not its text.
      EXPECT_EQ(r->size(), 5u + 36u);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.want);
    }
  }
  // A token may carry no context at all; the null pointer must come back as an error rather than
  // be dereferenced.
  auto none = validateRpcContextFromAuth(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no context found in jwt token");
}

TEST_F(ControlTest, AuthenticateTrustsAndBindsWhatTheTokenSays) {
  struct Case {
    std::string name;
    vornjwt::VornJwtClaims claims;
    std::string wantRoute;  // "proc:*": a generated one
    std::string wantKind;   // "" : the link stays untrusted
    std::string err;
  };
  // All of these tokens are properly signed, so the last two rows fail after the signature check:
  // one on its context, the other only when "$evil" is to be bound.
  const std::vector<Case> cases = {
      {"leaf route", {.RouteId = "conn:a"}, "conn:a", "leaf", ""},
      {"proc route", {.ProcRoute = true}, "proc:*", "leaf", ""},
      {"router", {.Router = true}, "", "router", ""},
      {"router with route", {.RouteId = "conn:b", .Router = true}, "", "", "invalid context, router cannot have a routeid"},
      {"unbindable route", {.RouteId = "$evil"}, "", "",
       R"(error binding route: router cannot register "$evil" route (invalid routeid))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Trust stays with a link once given, so every case starts on a fresh one.
    ProxyPeer& peer = peers.Untrusted();
    RpcMessage resp = Authenticate(peer, Token(c.claims));
    auto meta = router->getLinkMeta(peer.id);
    ASSERT_TRUE(meta);
    // A refused link must end up untrusted whichever step refused it, including the bind, which
    // comes after the context has been accepted. There is no route data to decode then, so the
    // case stops here.
    if (!c.err.empty()) {
      EXPECT_EQ(resp.Error, c.err);
      EXPECT_FALSE(meta->trusted);
      continue;
    }
    ASSERT_EQ(resp.Error, "");
    auto rtn = json::Unmarshal<kuvrpc::CommandAuthenticateRtnData>(resp.Data.bytes);
    ASSERT_TRUE(rtn);
    EXPECT_TRUE(meta->trusted);
    EXPECT_EQ(meta->linkKind, c.wantKind);
    if (c.wantRoute == "proc:*") {
      EXPECT_THAT(rtn->RouteId, StartsWith("proc:"));
    } else {
      EXPECT_EQ(rtn->RouteId, c.wantRoute);
    }
    // For a leaf, the route in the response must lead back to this very link, which also proves
    // that a generated id was really bound. A router gets no route, so its source route has to
    // stay empty.
    if (!rtn->RouteId.empty()) {
      EXPECT_EQ(router->GetLinkIdForRoute(rtn->RouteId), peer.id);
    } else {
      EXPECT_EQ(meta->sourceRouteId, "");
    }
  }
}

// Both tokens are for a leaf, so the link's kind does not stand in the way and the refusal comes
// from the bind: a link keeps one source route. The route table is checked for both names, since a
// half-done switch could drop the first or add the second.
TEST_F(ControlTest, SecondLeafAuthenticationWithAnotherRouteFailsAndKeepsTheFirst) {
  ProxyPeer& peer = peers.Untrusted();
  ASSERT_EQ(Authenticate(peer, Token({.RouteId = "conn:first"})).Error, "");
  RpcMessage again = Authenticate(peer, Token({.RouteId = "conn:second"}));
  EXPECT_THAT(again.Error, StartsWith("error binding route: cannot bind source route \"conn:second\""));
  EXPECT_EQ(router->GetLinkIdForRoute("conn:first"), peer.id);
  EXPECT_EQ(router->GetLinkIdForRoute("conn:second"), baseds::NoLinkId);
}

// A trusted link keeps its kind: a leaf's token must not turn a router link
// (the way up from a whole connection server) into that leaf, nor a router
// token a leaf into a router that may bind any route.
TEST_F(ControlTest, TrustedLinkIsNeverTrustedAgainAsAnotherKind) {
  struct Case {
    std::string name;
    vornjwt::VornJwtClaims first, second;
    std::string kind, err;
  };
  // The "%d" in each expected text stands for the link id, which is known only once the peer has
  // been registered.
  const std::vector<Case> cases = {
      {"leaf token on a router link", {.Router = true}, {.RouteId = "proc:intruder"}, "router",
       R"(cannot trust link %d as "leaf", it is already trusted as "router")"},
      {"router token on a leaf", {.RouteId = "proc:leaf"}, {.Router = true}, "leaf",
       R"(cannot trust link %d as "router", it is already trusted as "leaf")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyPeer& peer = peers.Untrusted();
    ASSERT_EQ(Authenticate(peer, Token(c.first)).Error, "");
    auto before = router->getLinkMeta(peer.id);
    ASSERT_TRUE(before);
    std::string want = c.err;
    // Each row's text must contain "%d": if find came back empty-handed, replace would throw. The
    // 2 is the length of the placeholder.
    want.replace(want.find("%d"), 2, std::to_string(peer.id));
    EXPECT_EQ(Authenticate(peer, Token(c.second)).Error, want);
    auto after = router->getLinkMeta(peer.id);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->linkKind, c.kind);
    // For the router link this is the empty route and for the leaf "proc:leaf". The refused token
    // must change neither.
    EXPECT_EQ(after->sourceRouteId, before->sourceRouteId);
    EXPECT_EQ(router->GetLinkIdForRoute("proc:intruder"), baseds::NoLinkId);
  }
  // Forwarded verifies are not even tried for a router link.
  ProxyPeer& up = peers.Upstream();
  // This link is made a router by its own token, and then tries to become a leaf by the two
  // commands that would need the root's word.
  ProxyPeer& down = peers.Untrusted();
  ASSERT_EQ(Authenticate(down, Token({.Router = true})).Error, "");
  EXPECT_THAT(Request(down, "authenticatetoken", R"({"token":"swap"})").Error, HasSubstr("already trusted as"));
  EXPECT_THAT(Request(down, "authenticatejobmanager", R"({"jobid":"j","jobauthtoken":"t"})").Error,
              HasSubstr("already trusted as"));
  // Nothing may have gone up: both requests were refused by the link's kind alone, before any
  // token was passed on.
  EXPECT_TRUE(up.Fence().empty());
}

TEST_F(ControlTest, TokenFailuresAreRefusedLoggedAndTheTokenNeverLogged) {
  ProxyPeer& peer = peers.Untrusted();
  // The token is well formed but signed with a key the control plane does not hold, so its
  // signature is the reason for the refusal.
  const std::string otherKey =
      vornjwt::jwttest::SignClaims({.ProcRoute = true}, vornjwt::jwttest::OtherFixedKey());
  RpcMessage bad = Authenticate(peer, otherKey);
  EXPECT_THAT(bad.Error, StartsWith("error validating token: failed to parse token:"));
  EXPECT_TRUE(logs.WaitFor(fmt::format("kuvrouter authenticate error linkid={}: ", peer.id)));

  // A control plane whose key source has no key verifies nothing.
  router->GetControlRpc()->SetServerImpl(std::make_shared<KuvRouterControlImpl>(router, RootAuthServices{}, noKey));
  // One and the same token is refused under the empty key source and accepted once keys is back,
  // on the same link. So the missing key was the sole reason, and a failed attempt does not bar
  // the link from trying again. The fixture's SetPublicKey call does not help here: the control
  // plane asks the source it was given.
  const std::string good = Token({.ProcRoute = true});
  EXPECT_EQ(Authenticate(peer, good).Error, "error validating token: public key not set");
  router->GetControlRpc()->SetServerImpl(std::make_shared<KuvRouterControlImpl>(router, RootAuthServices{}, keys));
  EXPECT_EQ(Authenticate(peer, good).Error, "");
  EXPECT_TRUE(logs.WaitFor("kuvrouter authenticate success linkid="));
  // Counted after both the error line and the success line have been waited for, so the lines that
  // could have carried the tokens are already captured.
  EXPECT_EQ(logs.Count(otherKey), 0u);
  EXPECT_EQ(logs.Count(good), 0u);
}

TEST_F(ControlTest, VerifiesGoThroughTheUpstreamAndItsAnswerDecides) {
  ProxyPeer& up = peers.Upstream();
  // The host's side of each forwarded verify: refuse first, then confirm.
  struct Case {
    std::string command, data, verifyCommand, hostError, hostData, wantErr, wantRoute;
  };
  // An empty hostData means an answer without data. For a swap token, the root's answer must hold
  // an rpccontext, or the link is refused although the root reported no error. For a job, an empty
  // answer is enough: the route "job:j1" comes from the jobid in the request. An empty wantRoute
  // means the link must stay untrusted.
  const std::vector<Case> cases = {
      {"authenticatetoken", R"({"token":"swap-1"})", "authenticatetokenverify", "no token entry found", "",
       "failed to verify token: no token entry found", ""},
      {"authenticatetoken", R"({"token":"swap-2"})", "authenticatetokenverify", "",
       R"({"routeid":"proc:s2","env":{"A":"1"},"rpccontext":{"routeid":"proc:s2"}})", "", "proc:s2"},
      {"authenticatetoken", R"({"token":"swap-3"})", "authenticatetokenverify", "", R"({"routeid":"proc:s3"})",
       "no rpccontext in token response", ""},
      {"authenticatejobmanager", R"({"jobid":"j1","jobauthtoken":"jt-1"})", "authenticatejobmanagerverify",
       "invalid jobauthtoken", "", "failed to verify job auth token: invalid jobauthtoken", ""},
      {"authenticatejobmanager", R"({"jobid":"j1","jobauthtoken":"jt-2"})", "authenticatejobmanagerverify", "",
       "", "", "job:j1"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    ProxyPeer& peer = peers.Untrusted();
    peer.Send(fmt::format(R"({{"command":"{}","reqid":"fwd-{}","route":"$control","data":{}}})", c.command, ++n,
                          c.data));
    std::optional<RpcMessage> verify;
    // Other messages reach the upstream as well, such as the announcement of a route bound by an
    // earlier case, so they are skipped until the verify appears. The loop also ends if nothing
    // more arrives, which the assertion below reports.
    while ((verify = up.Next()) && verify->Command != c.verifyCommand) {
    }
    ASSERT_TRUE(verify);
    // The verify is addressed to the root by name, so that a router in between would pass it on,
    // and the peer's data goes along byte for byte.
    EXPECT_EQ(verify->Route, "$control:root");
    EXPECT_EQ(verify->Data.bytes, c.data);
    RpcMessage answer;
    // The reply is matched by the id on the forwarded verify, not by the "fwd-" id the peer chose
    // for its own request.
    answer.ResId = verify->ReqId;
    answer.Error = c.hostError;
    if (!c.hostData.empty()) answer.Data = json::RawMessage{c.hostData};
    up.Send(EncodeRpcMessage(answer));
    std::optional<RpcMessage> resp;
    // Messages without a ResId are not responses and are passed over.
    while ((resp = peer.Next()) && resp->ResId.empty()) {
    }
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->Error, c.wantErr);
    auto meta = router->getLinkMeta(peer.id);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->trusted, !c.wantRoute.empty());
    if (!c.wantRoute.empty()) {
      EXPECT_EQ(router->GetLinkIdForRoute(c.wantRoute), peer.id);
    }
  }
  // These three cover a job token that was refused, one that was accepted and an accepted swap
  // token: neither outcome may put the token in the log.
  EXPECT_EQ(logs.Count("jt-1"), 0u);
  EXPECT_EQ(logs.Count("jt-2"), 0u);
  EXPECT_EQ(logs.Count("swap-2"), 0u);
}

TEST_F(ControlTest, ArgumentAndRouterKindErrors) {
  ProxyPeer& peer = peers.Untrusted();
  struct Case {
    std::string command, data, err;
  };
  // No upstream is attached, so a well-formed swap token gets as far as the forwarding and fails
  // there for want of a route to the root. Empty fields are caught earlier, each with a message of
  // its own. The two verify commands are refused because this router is not the root.
  const std::vector<Case> cases = {
      {"authenticatetoken", R"({"token":""})", "no token in authenticatetoken message"},
      {"authenticatetoken", R"({"token":"t"})", R"(failed to verify token: no route for "$control:root")"},
      {"authenticatejobmanager", R"({"jobid":"","jobauthtoken":"x"})", "no jobid in authenticatejobmanager message"},
      {"authenticatejobmanager", R"({"jobid":"j","jobauthtoken":""})",
       "no jobauthtoken in authenticatejobmanager message"},
      {"authenticatetokenverify", R"({"token":"t"})", "authenticatetokenverify can only be called on root router"},
      {"authenticatejobmanagerverify", R"({"jobid":"j","jobauthtoken":"x"})",
       "authenticatejobmanagerverify can only be called on root router"},
  };
  // One link serves all six rows, which shows that a refused argument does not close it. Six
  // messages also stay well below the limit for untrusted links.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.data);
    EXPECT_EQ(Request(peer, c.command, c.data).Error, c.err);
  }
  EXPECT_FALSE(router->getLinkMeta(peer.id)->trusted);
}

TEST_F(ControlTest, RootRouterLooksJobsUpInTheStore) {
  // From here on the router answers verifies itself, so no upstream is needed.
  router->SetAsRootRouter();
  ProxyPeer& peer = peers.Untrusted();
  RpcMessage r = Request(peer, "authenticatejobmanager", R"({"jobid":"j","jobauthtoken":"x"})");
  // The lookup was reached and failed on the absent database. The text has no "failed to verify
  // job auth token: " in front, which is added when the root's refusal comes back through another
  // router.
  EXPECT_EQ(r.Error, "failed to get job: invalid nil DB passed to WithTxDB");
  EXPECT_TRUE(logs.WaitFor(R"(kuvrouter authenticate-jobmanager error linkid=)"));
  EXPECT_EQ(Request(peer, "authenticatetoken", R"({"token":"nothing"})").Error, "no token entry found");
}

TEST_F(ControlTest, OnlyTrustedRouterLinksAnnounceAndWithdrawRoutes) {
  // The upstream has to be attached before the first route is bound, because the list at the end
  // of the test expects to see that binding announced.
  ProxyPeer& up = peers.Upstream();
  ProxyPeer& untrusted = peers.Untrusted();
  ProxyPeer& leaf = peers.Untrusted();
  ASSERT_EQ(Authenticate(leaf, Token({.RouteId = "proc:leaf"})).Error, "");
  ProxyPeer& down = peers.RouterLink();

  // The announced route travels in the source field, which is why these requests have no data.
  EXPECT_EQ(Request(down, "routeannounce", "", "conn:d").Error, "");
  EXPECT_EQ(router->GetLinkIdForRoute("conn:d"), down.id);
  EXPECT_THAT(Request(untrusted, "routeannounce", "", "conn:u").Error, HasSubstr("is not trusted"));
  EXPECT_THAT(Request(leaf, "routeannounce", "", "conn:l").Error, HasSubstr("link is not a router"));
  EXPECT_EQ(Request(down, "routeannounce").Error, "no source in routeannounce");

  // None of these may take conn:d away from down, nor tell the host to forget it.
  EXPECT_THAT(Request(untrusted, "routeunannounce", "", "conn:d").Error, HasSubstr("is not trusted"));
  ProxyPeer& otherDown = peers.RouterLink();
  // Withdrawing a route that another link holds is answered without an error but leaves the table
  // as it is. Only the holder's own request, further down, removes the route.
  EXPECT_EQ(Request(otherDown, "routeunannounce", "", "conn:d").Error, "");
  EXPECT_EQ(router->GetLinkIdForRoute("conn:d"), down.id);
  EXPECT_EQ(Request(down, "routeunannounce", "", "conn:d").Error, "");
  EXPECT_EQ(router->GetLinkIdForRoute("conn:d"), baseds::NoLinkId);

  std::vector<std::string> upstream;
  for (int i = 0; i < 3; ++i) upstream.push_back(up.NextRaw().value_or("<none>"));
  EXPECT_EQ(upstream, (std::vector<std::string>{
                          R"({"command":"routeannounce","route":"$control","source":"proc:leaf"})",
                          R"({"command":"routeannounce","route":"$control","source":"conn:d"})",
                          R"({"command":"routeunannounce","route":"$control","source":"conn:d"})"}));
}

TEST_F(ControlTest, ControlGetRouteIdAndSetPeerInfo) {
  ProxyPeer& untrusted = peers.Untrusted("raw");
  RpcMessage id = Request(untrusted, "controlgetrouteid");
  EXPECT_EQ(id.Error, "");
  // An untrusted link may ask for its route. It has none yet, and the reply is an empty JSON
  // string, not an error.
  EXPECT_EQ(id.Data.bytes, R"("")");

  ProxyPeer& leaf = peers.Untrusted("before");
  ASSERT_EQ(Authenticate(leaf, Token({.RouteId = "proc:me"})).Error, "");
  EXPECT_EQ(Request(leaf, "controlgetrouteid").Data.bytes, R"("proc:me")");
  EXPECT_EQ(Request(leaf, "setpeerinfo", R"("domain:block:b1")").Error, "");
  // The name is made of the link id and the peer info in brackets, so link 7 would become
  // "7#[domain:block:b1]". The info replaces the "before" given at creation; the bound route does
  // not appear in it.
  EXPECT_EQ(router->getLinkMeta(leaf.id)->Name(), fmt::format("{}#[domain:block:b1]", leaf.id));

  // An untrusted link naming someone else's route changes nothing.
  EXPECT_EQ(Request(untrusted, "setpeerinfo", R"("evil")", "proc:me").Error,
            R"(no link found for source route "proc:me")");
  EXPECT_EQ(router->getLinkMeta(leaf.id)->Name(), fmt::format("{}#[domain:block:b1]", leaf.id));

  // An in-process client is registered directly as a trusted leaf, with no proxy connection whose
  // peer info could be set. The command therefore has to be refused although the caller is
  // trusted.
  auto rpc = MakeKuvRpc({}, nullptr, "inproc");
  ASSERT_TRUE(router->RegisterTrustedLeaf(rpc, "proc:inproc"));
  kuvrpc::RpcOpts opts;
  opts.Route = std::string(kControlRoute);
  auto r = rpc->SendRpcRequest("setpeerinfo", json::RawMessage{R"("x")"}, &opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "setpeerinfo only valid for proxy connections");
}

TEST_F(ControlTest, UntrustedLinkMayAuthenticateWithItsLastAllowedMessage) {
  ProxyPeer& patient = peers.Untrusted();
  // Counting from 1 sends one message fewer than the limit, so with a limit of 32 these are 31 and
  // the authentication is the 32nd, the last one allowed. They carry no reqid, so no responses
  // pile up.
  for (size_t i = 1; i < kMaxUntrustedLinkMessages; ++i)
    patient.Send(R"({"command":"controlgetrouteid","route":"$control"})");
  ASSERT_EQ(Authenticate(patient, Token({.RouteId = "proc:patient"})).Error, "");
  // Forty more would be over the limit if they were still counted. The request that follows them
  // succeeds, so counting stops once the link is trusted.
  for (int i = 0; i < 40; ++i) patient.Send(R"({"command":"controlgetrouteid","route":"$control"})");
  EXPECT_EQ(Request(patient, "controlgetrouteid").Data.bytes, R"("proc:patient")");

  ProxyPeer& chatty = peers.Untrusted("chatty");
  // Starting at 0 and including the limit sends 33 messages, one too many, and the router closes
  // the link.
  for (size_t i = 0; i <= kMaxUntrustedLinkMessages; ++i)
    chatty.Send(R"({"command":"controlgetrouteid","route":"$control"})");
  EXPECT_EQ(chatty.NextRaw(), std::nullopt);  // closed
  EXPECT_TRUE(logs.WaitFor("sent more than 32 messages without authenticating, closing it"));
  EXPECT_FALSE(router->getLinkMeta(chatty.id));
}

// From the routing of an authentication request until it ends, the link is
// marked as authenticating and what the router refuses it meanwhile is not
// counted towards its limit: requests pipelined behind it are each refused,
// the link stays. Requests to the control plane still count. The mark ends
// however the request ends.
TEST(ControlAuthenticatingTest, MarkLastsFromTheRequestsLineUntilItEnds) {
  (void)vornjwt::SetPublicKey(vornjwt::jwttest::FixedKey().PublicKey);
  // The four ways a pending authentication can end. Every one must clear the mark, or a link would
  // remain exempt from the message limit.
  enum class End { kAnswered, kCancelled, kExpired, kLinkGone };
  struct Case {
    std::string name;
    End end;
  };
  const std::vector<Case> cases = {
      {"answered", End::kAnswered},
      {"cancelled", End::kCancelled},
      {"expired", End::kExpired},
      {"link gone", End::kLinkGone},
  };
  // More than the 32 messages an untrusted link may send, so the link could not survive the loop
  // if these refusals were counted.
  constexpr int kPipelined = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::ManualClock& clock = routertest::NewTestClock();
    std::shared_ptr<KuvRouter> router = NewKuvRouter(&clock);
    // Closes the router on every way out of the loop body, including the early return of a failed
    // ASSERT.
    base::ScopeExit closeRouter([&] { router->Close(); });
    routertest::RouterPeers peers(*router);
    ProxyPeer& up = peers.Upstream();
    ProxyPeer& peer = peers.Untrusted();
    // The token check waits on the root, which holds its answer.
    peer.Send(R"({"command":"authenticatetoken","reqid":"a","timeout":1000,"route":"$control","data":{"token":"s"}})");
    // Sent without waiting for the authentication's answer. Their route is not the control plane,
    // so the router refuses them itself, and that is what makes them exempt from the count.
    for (int i = 0; i < kPipelined; ++i)
      peer.Send(fmt::format(R"({{"command":"getmeta","reqid":"p{}","route":"vornsrv"}})", i));
    std::optional<RpcMessage> verify;
    while ((verify = up.Next()) && verify->Command != "authenticatetokenverify") {
    }
    ASSERT_TRUE(verify);
    EXPECT_TRUE(peer.proxy->Authenticating());
    // The refusals arrive in the order of sending, p0 to p49, with no answer for "a" among them,
    // since the root's reply is still being held back.
    for (int i = 0; i < kPipelined; ++i) {
      auto refused = peer.Next();
      ASSERT_TRUE(refused) << "refusal " << i;
      EXPECT_EQ(refused->ResId, fmt::format("p{}", i));
      EXPECT_EQ(refused->Error,
                fmt::format(R"(link is unauthenticated ({}#[]), cannot call "getmeta")", peer.id));
    }
    ASSERT_TRUE(router->getLinkMeta(peer.id)) << "closed while authenticating";
    EXPECT_TRUE(peer.proxy->Authenticating());
    switch (c.end) {
      case End::kAnswered: {
        RpcMessage answer;
        answer.ResId = verify->ReqId;
        answer.Data = json::RawMessage{R"({"routeid":"proc:s","rpccontext":{"routeid":"proc:s"}})"};
        up.Send(EncodeRpcMessage(answer));
        auto resp = peer.Next();
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->ResId, "a");
        EXPECT_EQ(resp->Error, "");
        break;
      }
      case End::kCancelled:
        // A cancel names the request by its id and gets no response here, so the mark is the sole
        // thing to wait for.
        peer.Send(R"({"reqid":"a","cancel":true})");
        break;
      case End::kExpired:
        // The request's own timeout of 1000 ms is not the end of it: the router allows a grace
        // period on top, so the clock has to pass both.
        clock.Advance(std::chrono::milliseconds(1000) + kRoutedRequestGrace);
        break;
      case End::kLinkGone:
        // The test still holds the proxy, so the mark can be read after the router has let go of
        // the link.
        router->UnregisterLink(peer.id);
        break;
    }
    // Polled, because the mark may end shortly after the step that caused it rather than within
    // it.
    EXPECT_TRUE(testutil::WaitUntil([&] { return !peer.proxy->Authenticating(); }, routertest::kWait,
                                    "the authentication's mark to end"));
  }
}

// The counterpart to the test above: the same kind of flood while an authentication is pending,
// but addressed to the control plane, must still run into the limit.
TEST(ControlAuthenticatingTest, RequestsToTheControlPlaneCountWhileAuthenticating) {
  std::shared_ptr<KuvRouter> router = NewKuvRouter(&routertest::NewTestClock());
  base::ScopeExit closeRouter([&] { router->Close(); });
  routertest::RouterPeers peers(*router);
  ProxyPeer& up = peers.Upstream();
  ProxyPeer& peer = peers.Untrusted();
  peer.Send(R"({"command":"authenticatetoken","reqid":"a","route":"$control","data":{"token":"s"}})");
  std::optional<RpcMessage> verify;
  while ((verify = up.Next()) && verify->Command != "authenticatetokenverify") {
  }
  ASSERT_TRUE(verify);
  // The authentication request was itself counted, so these 32 bring the total to 33, one over the
  // limit.
  for (size_t i = 0; i < kMaxUntrustedLinkMessages; ++i)
    peer.Send(R"({"command":"controlgetrouteid","route":"$control"})");
  EXPECT_TRUE(testutil::WaitUntil([&] { return !router->getLinkMeta(peer.id); }, routertest::kWait,
                                  "the link to be let go"));
  EXPECT_FALSE(peer.proxy->Authenticating());
}


// The token checks local links ask the root for hold at most 16 places: the
// 17th waits with its link unread (no verify leaves, and nothing behind it
// is looked at) until a place frees; a leaf token's "authenticate" never
// waits; a waiting check can be refused with the bound's text.
TEST(ControlTokenChecksTest, SixteenInFlightAndTheRestWaitUnread) {
  (void)vornjwt::SetPublicKey(vornjwt::jwttest::FixedKey().PublicKey);
  std::shared_ptr<KuvRouter> router = NewKuvRouter(&routertest::NewTestClock());
  base::ScopeExit closeRouter([&] { router->Close(); });
  routertest::RouterPeers peers(*router);
  ProxyPeer& up = peers.Upstream();
  // A peer made this way has no link until it is registered. Its id is filled in from the
  // registration, and the later checks by p.id depend on that.
  auto local = [&](std::string name) -> ProxyPeer& {
    ProxyPeer& p = peers.Peer(std::move(name));
    p.proxy->SetDisconnectable(true);
    p.id = router->RegisterUntrustedLink(p.proxy);
    return p;
  };
  // The number n goes into both the request id and the token, so a verify seen at the root can be
  // traced to its link by "s<n>" and a response by "t<n>".
  auto check = [](ProxyPeer& p, int n) {
    p.Send(fmt::format(R"({{"command":"authenticatetoken","reqid":"t{}","route":"$control","data":{{"token":"s{}"}}}})",
                       n, n));
  };
  // Each link's lines are read by a task of its own, so checks sent in a
  // row reach the router (and the root) in any order: each is sent once the
  // one before has left for the root or waits, and verifies[i] is link i's.
  std::vector<RpcMessage> verifies;
  std::vector<ProxyPeer*> links;
  for (int i = 0; i < static_cast<int>(kMaxTokenChecks); ++i) {
    links.push_back(&local(fmt::format("l{}", i)));
    check(*links.back(), i);
    std::optional<RpcMessage> m;
    while ((m = up.Next()) && m->Command != "authenticatetokenverify") {
    }
    ASSERT_TRUE(m) << "check " << i;
    EXPECT_EQ(m->Data.bytes, fmt::format(R"({{"token":"s{}"}})", i));
    verifies.push_back(*m);
  }
  // Two checks too many, numbers 16 and 17. Each must be seen waiting before the next is sent,
  // which fixes their order in the line: 16 is first.
  for (int i = static_cast<int>(kMaxTokenChecks); i < static_cast<int>(kMaxTokenChecks) + 2; ++i) {
    links.push_back(&local(fmt::format("l{}", i)));
    check(*links.back(), i);
    ASSERT_TRUE(testutil::WaitUntil([&] { return router->IsParked(links.back()->id); }, routertest::kWait,
                                    "the check past the bound to wait"))
        << "check " << i;
  }
  ProxyPeer& waiting = *links[kMaxTokenChecks];
  ProxyPeer& refusedLater = *links[kMaxTokenChecks + 1];
  // The count covers the places taken, not those waiting for one. The waiting link is not marked
  // as authenticating either, since the mark starts when its request is routed.
  EXPECT_EQ(router->TokenChecks(), kMaxTokenChecks);
  EXPECT_FALSE(waiting.proxy->Authenticating());
  // Unread: what the link sends behind its check is not even refused.
  waiting.Send(R"({"command":"getmeta","reqid":"behind","route":"vornsrv"})");

  // A client with a token gets in meanwhile.
  ProxyPeer& leaf = local("leaf");
  // The token can be put between quotes unescaped, because a JWT consists of base64url characters
  // and dots.
  leaf.Send(fmt::format(R"({{"command":"authenticate","reqid":"a","route":"$control","data":"{}"}})",
                        vornjwt::jwttest::SignClaims({.RouteId = "proc:leaf"}, vornjwt::jwttest::FixedKey())));
  auto authed = leaf.Next();
  ASSERT_TRUE(authed);
  EXPECT_EQ(authed->ResId, "a");
  EXPECT_EQ(authed->Error, "");
  // Neither an answer to its check nor a refusal of the "behind" request has come, so the link
  // really is unread and not merely slow to be answered.
  EXPECT_TRUE(waiting.Empty());

  // One answer frees a place: the first to wait takes it.
  RpcMessage answer;
  answer.ResId = verifies[0].ReqId;
  answer.Error = "no token entry found";
  up.Send(EncodeRpcMessage(answer));
  auto refused = links[0]->Next();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Error, "failed to verify token: no token entry found");
  std::optional<RpcMessage> next;
  while ((next = up.Next()) && next->Command != "authenticatetokenverify") {
  }
  ASSERT_TRUE(next);
  // With a bound of 16 this is "s16": the free place goes to the check that waited first, not to
  // number 17.
  EXPECT_EQ(next->Data.bytes, fmt::format(R"({{"token":"s{}"}})", kMaxTokenChecks));
  EXPECT_TRUE(testutil::WaitUntil([&] { return waiting.proxy->Authenticating(); }, routertest::kWait,
                                  "the resumed check to be under way"));
  // Now that the check has left the line, the link is read again and the request behind it gets
  // its refusal, even though the check itself is still unanswered.
  auto behind = waiting.Next();
  ASSERT_TRUE(behind);
  EXPECT_EQ(behind->ResId, "behind");

  // The other is told why, and its link goes.
  EXPECT_TRUE(router->RefuseWaitingTokenCheck(refusedLater.id));
  auto why = refusedLater.Next();
  ASSERT_TRUE(why);
  EXPECT_EQ(why->ResId, fmt::format("t{}", kMaxTokenChecks + 1));
  EXPECT_EQ(why->Error, "too many token checks under way (at most 16)");
  // Its check is under way at the root and no longer waits, so there is nothing left to refuse.
  EXPECT_FALSE(router->RefuseWaitingTokenCheck(waiting.id));
}

// Token checks of local links on a router below the root, whose answers
// the test gives as the root.
class TokenCheckPlacesTest : public ::testing::Test {
 protected:
  TokenCheckPlacesTest() { (void)vornjwt::SetPublicKey(vornjwt::jwttest::FixedKey().PublicKey); }
  ~TokenCheckPlacesTest() override { router->Close(); }

  ProxyPeer& Local(std::string name) {
    ProxyPeer& p = peers.Peer(std::move(name));
    p.proxy->SetDisconnectable(true);
    p.id = router->RegisterUntrustedLink(p.proxy);
    return p;
  }
  static void Check(ProxyPeer& p, std::string_view reqId, std::string_view token) {
    p.Send(fmt::format(R"({{"command":"authenticatetoken","reqid":"{}","route":"$control","data":{{"token":"{}"}}}})",
                       reqId, token));
  }
  static void JobCheck(ProxyPeer& p, std::string_view reqId, std::string_view jobId) {
    p.Send(fmt::format(R"({{"command":"authenticatejobmanager","reqid":"{}","route":"$control",)"
                       R"("data":{{"jobid":"{}","jobauthtoken":"jt"}}}})",
                       reqId, jobId));
  }
  // The next verify the root is asked for (other messages skipped).
  std::optional<RpcMessage> NextVerify(std::string_view command = "authenticatetokenverify") {
    std::optional<RpcMessage> m;
    while ((m = up.Next()) && m->Command != command) {
    }
    return m;
  }
  // Replies as the root with an error and no data. The tests below need a check to end and free
  // its place, not to succeed.
  void Answer(const RpcMessage& verify, std::string_view error) {
    RpcMessage answer;
    answer.ResId = verify.ReqId;
    answer.Error = std::string(error);
    up.Send(EncodeRpcMessage(answer));
  }
  // n links l0, l1 ... each with a check ("t<i>", token "s<i>") under way:
  // each sent once the one before has left for the root, so verifies[i] is
  // link i's.
  void Fill(int n) {
    for (int i = 0; i < n; ++i) {
      links.push_back(&Local(fmt::format("l{}", i)));
      Check(*links.back(), fmt::format("t{}", i), fmt::format("s{}", i));
      auto v = NextVerify();
      // A failed ASSERT leaves Fill but not the test that called it, so callers wrap the call in
      // ASSERT_NO_FATAL_FAILURE. Without that they would go on to index verifies and links past
      // their end.
      ASSERT_TRUE(v) << "check " << i;
      ASSERT_EQ(v->Data.bytes, fmt::format(R"({{"token":"s{}"}})", i));
      verifies.push_back(*v);
    }
  }
  // All places must be taken before this is called, or the check goes straight to the root and
  // never waits. It returns once the check is in line, so two calls in a row give a known order.
  ProxyPeer& Waiting(std::string name, std::string_view reqId, std::string_view token) {
    ProxyPeer& p = Local(std::move(name));
    Check(p, reqId, token);
    EXPECT_TRUE(testutil::WaitUntil([&] { return router->IsParked(p.id); }, routertest::kWait,
                                    "the check past the bound to wait"));
    return p;
  }

  std::shared_ptr<KuvRouter> router = NewKuvRouter(&routertest::NewTestClock());
  routertest::RouterPeers peers{*router};
  // Initialised from peers, which is itself built from the router, so these members have to stay
  // in this order. The upstream is thereby attached before any test sends a check.
  ProxyPeer& up = peers.Upstream();
  std::vector<ProxyPeer*> links;
  std::vector<RpcMessage> verifies;
};

// A check's place is its link's: once that link has gone (the place held
// while the root works on it), another link may use the same request id,
// and the control plane's quick answer to that request frees nothing; the
// root's answer to the check itself does.
TEST_F(TokenCheckPlacesTest, AnswerToAnotherLinksRequestOfTheSameIdFreesNoPlace) {
  ASSERT_NO_FATAL_FAILURE(Fill(static_cast<int>(kMaxTokenChecks)));
  ProxyPeer& waiting = Waiting("waiting", "t-waiting", "s-waiting");
  // The link goes, but its place does not: the root has not answered yet, so the count stays at
  // the bound.
  router->UnregisterLink(links[0]->id);
  EXPECT_EQ(router->TokenChecks(), kMaxTokenChecks);

  ProxyPeer& reuser = Local("reuser");
  // "t0" is the id Fill gave to the check of the link that has just gone. The control plane
  // answers this request at once, so an answer matched by id alone would free the wrong place.
  reuser.Send(R"({"command":"controlgetrouteid","reqid":"t0","route":"$control"})");
  auto got = reuser.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ResId, "t0");
  EXPECT_EQ(got->Error, "");
  EXPECT_TRUE(router->IsParked(waiting.id)) << "a place freed by another link's answer";
  EXPECT_EQ(router->TokenChecks(), kMaxTokenChecks);

  // This answers the gone link's check at the root, and that is what frees the place for the one
  // waiting.
  Answer(verifies[0], "no token entry found");
  auto next = NextVerify();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Data.bytes, R"({"token":"s-waiting"})");
  // The root's late answer belongs to a request with the same id "t0" but from another link, so it
  // must not turn up here.
  EXPECT_TRUE(reuser.Empty());
}

// A newcomer whose request id is that of a gone link's check still under
// way takes a free place at once rather than waiting behind it, and the
// root's late answer to the gone link's check is not taken for its answer,
// nor ends its authentication.
TEST_F(TokenCheckPlacesTest, NewcomerReusingAGoneChecksIdTakesAFreePlaceAndGetsOnlyItsOwnAnswer) {
  // One below the bound: 15 places are taken and the gone link keeps its own, so the newcomer's
  // check makes 16 without having to wait.
  ASSERT_NO_FATAL_FAILURE(Fill(static_cast<int>(kMaxTokenChecks) - 1));
  router->UnregisterLink(links[0]->id);
  ProxyPeer& newcomer = Local("newcomer");
  Check(newcomer, "t0", "s-newcomer");
  auto mine = NextVerify();
  ASSERT_TRUE(mine) << "the newcomer's check waited behind the gone link's";
  EXPECT_EQ(mine->Data.bytes, R"({"token":"s-newcomer"})");
  EXPECT_EQ(router->TokenChecks(), kMaxTokenChecks);

  Answer(verifies[0], "the gone link's answer");
  // Down from 16 to 15: the gone link's place is free while the newcomer still holds its own.
  EXPECT_TRUE(testutil::WaitUntil([&] { return router->TokenChecks() == kMaxTokenChecks - 1; }, routertest::kWait,
                                  "the gone link's place to free"));
  EXPECT_TRUE(newcomer.proxy->Authenticating()) << "the gone link's answer ended the newcomer's authentication";
  // The answer with the newcomer's own verify id is the first message it receives, which shows
  // that the earlier one was not passed on to it.
  Answer(*mine, "no token entry found");
  auto answer = newcomer.Next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->ResId, "t0");
  EXPECT_EQ(answer->Error, "failed to verify token: no token entry found");
}

// A waiting check refused for the bound leaves the line: the places that
// free afterwards go to the others, and nothing more of the refused link is
// read.
TEST_F(TokenCheckPlacesTest, RefusedWaitingCheckTakesNoPlaceThatFreesLater) {
  ASSERT_NO_FATAL_FAILURE(Fill(static_cast<int>(kMaxTokenChecks)));
  ProxyPeer& waiting = Waiting("waiting", "t-waiting", "s-waiting");
  ProxyPeer& refused = Waiting("refused", "t-refused", "s-refused");
  // A second check queued behind the one that waits. It must stay unread after the refusal, or it
  // could claim a place of its own.
  Check(refused, "t-again", "s-again");
  ASSERT_TRUE(router->RefuseWaitingTokenCheck(refused.id));
  auto why = refused.Next();
  ASSERT_TRUE(why);
  EXPECT_EQ(why->Error, "too many token checks under way (at most 16)");

  Answer(verifies[0], "no token entry found");
  auto next = NextVerify();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Data.bytes, R"({"token":"s-waiting"})");
  EXPECT_TRUE(testutil::WaitUntil([&] { return waiting.proxy->Authenticating(); }, routertest::kWait,
                                  "the resumed check to be under way"));
  // A second place frees while the refused link is the only one left that had been waiting.
  // Reading the answer on links[1] first makes sure the root's reply has been handled before the
  // checks that follow.
  Answer(verifies[1], "no token entry found");
  ASSERT_TRUE(links[1]->Next());
  EXPECT_TRUE(router->IsParked(refused.id)) << "the refused link was read again";
  // The first freed place went to the waiting check and the second to nobody, so 16 has become 15.
  EXPECT_EQ(router->TokenChecks(), kMaxTokenChecks - 1);
}

// A job manager's authentication from a local link has the root verify the
// job's token as a token check has it verify a swap token: both kinds share
// the 16 places.
TEST_F(TokenCheckPlacesTest, JobManagerAuthenticationsOfLocalLinksTakeTheSamePlaces) {
  // Fifteen swap token checks and one job check fill the 16 places, so the next job check has to
  // wait although it is only the second of its kind.
  ASSERT_NO_FATAL_FAILURE(Fill(static_cast<int>(kMaxTokenChecks) - 1));
  ProxyPeer& job = Local("job");
  JobCheck(job, "j-1", "job-1");
  auto first = NextVerify("authenticatejobmanagerverify");
  ASSERT_TRUE(first);
  EXPECT_EQ(router->TokenChecks(), kMaxTokenChecks);
  ProxyPeer& second = Local("job-2");
  JobCheck(second, "j-2", "job-2");
  EXPECT_TRUE(testutil::WaitUntil([&] { return router->IsParked(second.id); }, routertest::kWait,
                                  "the job manager's check past the bound to wait"));

  Answer(*first, "invalid jobauthtoken");
  auto refused = job.Next();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->ResId, "j-1");
  EXPECT_EQ(refused->Error, "failed to verify job auth token: invalid jobauthtoken");
  // The place freed by one job check goes to the other, whose jobid and token reach the root
  // unchanged.
  auto next = NextVerify("authenticatejobmanagerverify");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Data.bytes, R"({"jobid":"job-2","jobauthtoken":"jt"})");
}

// The failure lines of checks the root refuses, job tokens' and swap
// tokens' alike, are one a second between them, with a count of those left
// out; what the peer sent is quoted and the root's text escaped.
TEST_F(ControlTest, RefusedChecksAreLoggedOnceASecondWithThePeersValuesQuoted) {
  // The manual clock goes to the control implementation, so the one-second log period passes only
  // when the test advances it. Until then, all the refusals below fall at the same moment.
  rt::ManualClock clock;
  router->GetControlRpc()->SetServerImpl(
      std::make_shared<KuvRouterControlImpl>(router, RootAuthServices{}, keys, &clock));
  ProxyPeer& up = peers.Upstream();
  // Each call uses a new untrusted peer and plays the root's refusal itself. An ASSERT in here
  // leaves only the lambda, hence the ASSERT_NO_FATAL_FAILURE around each call.
  auto refuse = [&](std::string_view command, std::string_view data, std::string_view verifyCommand) {
    ProxyPeer& peer = peers.Untrusted();
    peer.Send(fmt::format(R"({{"command":"{}","reqid":"r","route":"$control","data":{}}})", command, data));
    std::optional<RpcMessage> verify;
    while ((verify = up.Next()) && verify->Command != verifyCommand) {
    }
    ASSERT_TRUE(verify);
    RpcMessage answer;
    answer.ResId = verify->ReqId;
    // Here \x1b is a real escape byte in the root's text, as a terminal would act on it.
    answer.Error = "refused\x1b[2J here";
    up.Send(EncodeRpcMessage(answer));
    auto resp = peer.Next();
    ASSERT_TRUE(resp);
    EXPECT_THAT(resp->Error, HasSubstr("refused"));
  };
  const std::string jobData = R"({"jobid":"j\u001b]0;x","jobauthtoken":"jt-secret"})";
  for (int i = 0; i < 3; ++i) {
    ASSERT_NO_FATAL_FAILURE(refuse("authenticatejobmanager", jobData, "authenticatejobmanagerverify"));
  }
  // The fourth refusal within the same second. The first was logged, so this one and the two
  // before it make the 3 reported as left out later.
  ASSERT_NO_FATAL_FAILURE(refuse("authenticatetoken", R"({"token":"swap-secret"})", "authenticatetokenverify"));
  EXPECT_EQ(logs.Count("kuvrouter authenticate-jobmanager error"), 1u);
  EXPECT_EQ(logs.Count("kuvrouter authenticate-token error"), 0u);
  // The expected text is a raw literal, so \x1b means four visible characters. The jobid is quoted
  // and escaped, the root's text escaped without quotes.
  EXPECT_EQ(logs.Count(R"(jobid="j\x1b]0;x": failed to verify job auth token: refused\x1b[2J here)"), 1u);
  EXPECT_EQ(logs.Count("\x1b"), 0u);

  clock.Advance(std::chrono::seconds(1));
  ASSERT_NO_FATAL_FAILURE(refuse("authenticatetoken", R"({"token":"swap-secret"})", "authenticatetokenverify"));
  // After a full second the next failure is logged, here one of a swap token. Its count of 3 takes
  // in the two job refusals as well, which shows that both kinds share one limiter.
  EXPECT_EQ(logs.Count("failed to verify token: refused\\x1b[2J here (3 more like it left out)"), 1u);
  EXPECT_EQ(logs.Count("secret"), 0u);
}

TEST(LogLimiterTest, OneLineAPeriodWithTheCountLeftOut) {
  rt::ManualClock clock;
  LogLimiter limiter(clock, std::chrono::seconds(1));
  // The first line passes at once and starts the period.
  EXPECT_EQ(limiter.Admit("a"), "a");
  EXPECT_EQ(limiter.Admit("b"), std::nullopt);
  EXPECT_EQ(limiter.Admit("c"), std::nullopt);
  clock.Advance(std::chrono::milliseconds(999));
  EXPECT_EQ(limiter.Admit("d"), std::nullopt);
  // Brings the time since "a" to exactly 1000 ms. A full period is enough, while 999 ms was not.
  clock.Advance(std::chrono::milliseconds(1));
  // The three are b, c and d. The count is added to the next admitted line and then starts again
  // from zero.
  EXPECT_EQ(limiter.Admit("e"), "e (3 more like it left out)");
  clock.Advance(std::chrono::seconds(5));
  // Nothing was held back since "e", so the line comes out without a count, however long the pause
  // was.
  EXPECT_EQ(limiter.Admit("f"), "f");
}

}  // namespace
}  // namespace kuvutil
