// Routers joined to real peers: a two-level tree of in-process routers,
// clients over Unix sockets with the line framing, and an upstream over
// pipes with the packet framing shared with other output.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/scopeexit.h"
#include "pkg/kuvrpc/commands.h"
#include "pkg/kuvrpc/rpctypes.h"
#include "pkg/kuvutil/kuvrouter.h"
#include "pkg/kuvutil/kuvrpcproxy.h"
#include "pkg/kuvutil/linkloop.h"
#include "pkg/kuvutil/routertest.h"
#include "pkg/kuvutil/rpcdata.h"
#include "pkg/kuvutil/rpcio.h"
#include "pkg/kuvutil/rpctest.h"
#include "pkg/kuvutil/serverimpl.h"
#include "pkg/testutil/waituntil.h"
#include "pkg/util/packetparser/packetparser.h"

namespace kuvutil {
namespace {

using routertest::kWait;
using rpctest::LogCapture;
using rpctest::TestServer;

// Just enough of a control plane for a parent router to learn the routes of
// a child router: "routeannounce" and "routeunannounce" bind and unbind the
// request's source on the link it came in on.
class AnnounceOnlyControl : public ServerImpl {
 public:
  explicit AnnounceOnlyControl(std::weak_ptr<KuvRouter> router) : router_(std::move(router)) {}

  base::Result<> RouteAnnounceCommand(const rt::Context& ctx) {
    auto h = GetRpcResponseHandlerFromContext(ctx);
    auto r = router_.lock();
    if (!h || !r) return base::Error("no router");
    return KuvRouterTestPeer(*r).BindRoute(h->GetIngressLinkId(), h->GetSource(), false);
  }
  base::Result<> RouteUnannounceCommand(const rt::Context& ctx) {
    auto h = GetRpcResponseHandlerFromContext(ctx);
    auto r = router_.lock();
    if (!h || !r) return base::Error("no router");
    return KuvRouterTestPeer(*r).UnbindRoute(h->GetIngressLinkId(), h->GetSource());
  }
  const ServerMethodTable& KuvMethodTable() const override {
    static const ServerMethodTable& table = MakeServerMethodTable({
        KUV_SERVER_METHOD(AnnounceOnlyControl, RouteAnnounce),
        KUV_SERVER_METHOD(AnnounceOnlyControl, RouteUnannounce),
    });
    return table;
  }

 private:
  std::weak_ptr<KuvRouter> router_;
};

kuvrpc::RpcOpts To(std::string route, int64_t timeoutMs = 0) {
  kuvrpc::RpcOpts o;
  o.Route = std::move(route);
  o.Timeout = timeoutMs;
  return o;
}

template <typename T>
base::Result<T> Call(KuvRpc& rpc, std::string_view command, const json::RawMessage& data,
                     const kuvrpc::RpcOpts& opts) {
  auto resp = rpc.SendRpcRequest(command, data, &opts);
  if (!resp) return resp.error();
  T out{};
  if (auto r = DecodeRpcData(*resp, &out); !r) return r.error();
  return out;
}

// root (root router) -- child (router) ; leaf l1 on root, leaf l2 on child.
class RouterTreeTest : public ::testing::Test {
 protected:
  RouterTreeTest() {
    root->SetAsRootRouter();
    root->GetControlRpc()->SetServerImpl(std::make_shared<AnnounceOnlyControl>(root));
    auto l1id = root->RegisterTrustedLeaf(l1, "proc:l1");
    EXPECT_TRUE(l1id);
    auto down = MakeRpcProxy();
    down->SetPeerInfo("child");
    auto up = MakeRpcProxy();
    up->SetPeerInfo("root");
    wire = std::make_unique<routertest::ProxyWire>(down, up);
    childLinkOnRoot = root->RegisterTrustedRouter(down);
    child->RegisterUpstream(up);
    auto l2id = child->RegisterTrustedLeaf(l2, "proc:l2");
    EXPECT_TRUE(l2id);
    l2LinkOnChild = l2id ? *l2id : 0;
    auto [ctx, cancel] = rt::WithTimeout(rt::Background(), kWait);
    EXPECT_TRUE(root->WaitForRegister(ctx, "proc:l2"));  // announced by the child
    cancel();
  }
  ~RouterTreeTest() override {
    wire->Stop();
    child->Close();
    root->Close();
  }

  LogCapture logs;
  std::shared_ptr<KuvRouter> root = NewKuvRouter();
  std::shared_ptr<KuvRouter> child = NewKuvRouter();
  std::shared_ptr<TestServer> s1 = std::make_shared<TestServer>();
  std::shared_ptr<TestServer> s2 = std::make_shared<TestServer>();
  std::shared_ptr<KuvRpc> l1 = MakeKuvRpc(kuvrpc::RpcContext{.RouteId = "proc:l1"}, s1, "l1");
  std::shared_ptr<KuvRpc> l2 = MakeKuvRpc(kuvrpc::RpcContext{.RouteId = "proc:l2"}, s2, "l2");
  std::unique_ptr<routertest::ProxyWire> wire;
  baseds::LinkId childLinkOnRoot = 0;
  baseds::LinkId l2LinkOnChild = 0;
};

TEST_F(RouterTreeTest, LeavesOfBothLevelsReachEachOther) {
  EXPECT_EQ(root->GetLinkIdForRoute("proc:l2"), childLinkOnRoot);
  // Down the tree and back.
  auto who = Call<std::string>(*l1, "testwhoami", {}, To("proc:l2"));
  ASSERT_TRUE(who) << who.error().message();
  EXPECT_EQ(who->substr(0, who->find('|')), "proc:l1");
  const std::string payload(64 * 1024, 'p');
  auto echo = Call<std::string>(*l1, "testecho", MarshalRpcData(payload), To("proc:l2"));
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(*echo, payload);
  // Up the tree: the child knows no "proc:l1" and sends it upstream.
  who = Call<std::string>(*l2, "testwhoami", {}, To("proc:l1"));
  ASSERT_TRUE(who) << who.error().message();
  EXPECT_EQ(who->substr(0, who->find('|')), "proc:l2");
  // A response stream crosses both routers in order.
  const kuvrpc::RpcOpts toL2 = To("proc:l2");
  auto ch = l1->SendComplexRequest("teststream", MarshalRpcData(int64_t{5}), &toL2);
  ASSERT_TRUE(ch);
  for (int64_t i = 0; i < 5; ++i) {
    auto item = (*ch)->NextResponse();
    ASSERT_TRUE(item) << item.error().message();
    EXPECT_EQ(item->bytes, std::to_string(i));
  }
  // Nobody serves the default route: the root answers, through the child.
  auto none = l2->SendRpcRequest("getmeta", {}, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), R"(no route for "vornsrv")");
}

TEST_F(RouterTreeTest, LeafThatDisconnectsMidRequestLeavesTheCallerWithLinkClosedThenNoRoute) {
  const kuvrpc::RpcOpts opts = To("proc:l2", 1500);
  auto pending = l1->SendComplexRequest("testwait", {}, &opts);
  ASSERT_TRUE(pending);
  ASSERT_TRUE(s2->waitStarted->Recv(kWait).ok());
  child->UnregisterLink(l2LinkOnChild);
  EXPECT_TRUE(l2->InputCh->IsClosed());  // the child closed the leaf's side
  ASSERT_TRUE(logs.WaitFor(fmt::format(R"(kuvrouter unbind route "proc:l2" from {}#[child])", childLinkOnRoot)));
  // Answered at once, across both routers: the leaf may have carried it out.
  auto r = (*pending)->NextResponse();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "link closed before the response");
  (*pending)->finalize();
  auto gone = l1->SendRpcRequest("testecho", MarshalRpcData(std::string("x")), &opts);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), R"(no route for "proc:l2")");
}

// ---------------------------------------------------------------------------
// Unix sockets

// An endpoint on one end of a socket pair, with the line framing; the other
// end is carried by a link loop as a local client's link of the router, as
// the connection server carries its local clients.
struct SocketClient {
  SocketClient(const std::shared_ptr<KuvRouter>& router, LinkLoop& loop, std::string name) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    fd = fds[1];
    rpc = MakeKuvRpc(kuvrpc::RpcContext{}, nullptr, name);
    LinkLoop::ConnOptions opts;
    opts.PeerInfo = name;
    opts.Disconnectable = true;
    opts.OnClosed = [gone = gone] { (void)gone->TrySend(1); };
    linkId = loop.Add(base::UniqueFd(fds[0]), router, std::move(opts))->Id();
    wg.Add(2);
    rt::Go("test:client-writer", [this] {
      base::FdWriter w(fd);
      (void)AdaptOutputChToStream(rpc->OutputCh, w);
      ::shutdown(fd, SHUT_RDWR);
      wg.Done();
    });
    rt::Go("test:client-reader", [this] {
      base::FdReader r(fd);
      (void)AdaptStreamToMsgCh(r, rpc->InputCh);
      wg.Done();
    });
  }
  ~SocketClient() {
    Stop();
    WaitGone();
  }
  // The client goes away: its side of the socket closes.
  void Stop() {
    if (stopped) return;
    stopped = true;
    rpc->InputCh->Close();
    wg.Wait();
    ::close(fd);
  }
  // True once the loop has closed its end (the router lets the link go).
  bool WaitGone() {
    if (!goneSeen) goneSeen = gone->Recv(kWait).ok();
    return goneSeen;
  }

  int fd = -1;
  std::shared_ptr<KuvRpc> rpc;
  baseds::LinkId linkId = 0;
  const rt::ChanPtr<int> gone = rt::MakeChan<int>(1);
  rt::WaitGroup wg;
  bool stopped = false;
  bool goneSeen = false;
};

// A child router whose upstream has the number under which the root knows
// the child (2 on both), as a connection server's upstream may: a "link:2"
// sent up would come straight back down, and so on for ever.
TEST(RouterLoopTest, LinkRouteNamingTheUpstreamHasNoRouteAndNeverLoops) {
  LogCapture logs;
  auto root = NewKuvRouter();
  auto child = NewKuvRouter();
  root->SetAsRootRouter();
  root->GetControlRpc()->SetServerImpl(std::make_shared<AnnounceOnlyControl>(root));
  auto down = MakeRpcProxy();
  auto up = MakeRpcProxy();
  std::atomic<int> copies{0};
  routertest::ProxyWire wire(down, up, [&copies](const std::string& m) {
    if (m.find(R"("command":"test")") != std::string::npos) ++copies;
  });
  const baseds::LinkId childOnRoot = root->RegisterTrustedRouter(down);
  const baseds::LinkId upOnChild = child->RegisterUpstream(up);
  ASSERT_EQ(childOnRoot, upOnChild);
  auto host = MakeKuvRpc(kuvrpc::RpcContext{.RouteId = "proc:host"}, std::make_shared<TestServer>(), "host");
  ASSERT_TRUE(root->RegisterTrustedLeaf(host, "proc:host"));
  {
    routertest::RouterPeers peers(*child);
    routertest::ProxyPeer& leaf = peers.Leaf("proc:leaf", "leaf");
    auto [ctx, cancel] = rt::WithTimeout(rt::Background(), kWait);
    ASSERT_TRUE(root->WaitForRegister(ctx, "proc:leaf"));
    cancel();
    const std::string route = "link:" + std::to_string(upOnChild);

    leaf.Send(R"({"command":"test","route":")" + route + R"(","data":"x"})");
    auto notice = leaf.Next();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->Command, "message");
    auto text = json::Unmarshal<kuvrpc::CommandMessageData>(notice->Data.bytes);
    ASSERT_TRUE(text) << notice->Data.bytes;
    EXPECT_EQ(text->Message, "no route for \"" + route + "\"");
    leaf.Send(R"({"command":"test","reqid":"q1","route":")" + route + R"(","data":"x"})");
    auto answer = leaf.Next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ResId, "q1");
    EXPECT_EQ(answer->Error, "no route for \"" + route + "\"");

    // A round trip through the root after both: a loop would have carried
    // copies over the wire by now.
    leaf.Send(R"({"command":"testwhoami","reqid":"q2","route":"proc:host"})");
    auto who = leaf.Next();
    ASSERT_TRUE(who);
    EXPECT_EQ(who->ResId, "q2");
    EXPECT_EQ(who->Error, "");
    EXPECT_LE(copies.load(), 1);
  }
  wire.Stop();
  child->Close();
  root->Close();
}

// Nothing a link sends goes back out of that same link: not a request to a
// route bound to it (a stale route of a downstream router) or to its own
// "link:" number, not a cancel, not a response; the router's no-route
// answers still reach it.
TEST(RouterLoopTest, NothingGoesBackOutOfTheLinkItCameIn) {
  LogCapture logs;
  auto router = NewKuvRouter();
  {
    routertest::RouterPeers peers(*router);
    routertest::ProxyPeer& r = peers.RouterLink("r");
    routertest::ProxyPeer& y = peers.RouterLink("y");
    ASSERT_TRUE(KuvRouterTestPeer(*router).ApplyRouteChange(r.id, "proc:r", true));
    ASSERT_TRUE(KuvRouterTestPeer(*router).ApplyRouteChange(y.id, "proc:y", true));

    const std::string self = "link:" + std::to_string(r.id);
    for (const std::string& route : {std::string("proc:r"), self}) {
      SCOPED_TRACE(route);
      r.Send(R"({"command":"test","reqid":"q-)" + route + R"(","route":")" + route + R"(","source":"proc:r"})");
      auto answer = r.Next();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->Command, "");
      EXPECT_EQ(answer->ResId, "q-" + route);
      EXPECT_EQ(answer->Error, "no route for \"" + route + "\"");
    }

    // A request to y, whose route then moves to r: neither r's cancel nor its
    // response to its own request comes back to it.
    r.Send(R"({"command":"test","reqid":"q3","route":"proc:y","source":"proc:r"})");
    auto req = y.Next();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->ReqId, "q3");
    ASSERT_TRUE(KuvRouterTestPeer(*router).ApplyRouteChange(r.id, "proc:y", true));
    r.Send(R"({"reqid":"q3","cancel":true})");
    r.Send(R"({"resid":"q3","cont":true,"data":"x"})");
    std::vector<std::string> before = r.Fence();
    EXPECT_TRUE(before.empty()) << before.front();
    EXPECT_TRUE(y.Fence().empty());
    // y goes: the router's own answer to the request it took reaches r.
    router->UnregisterLink(y.id);
    EXPECT_EQ(r.NextRaw().value_or(""), R"({"resid":"q3","error":"link closed before the response"})");
  }
  router->Close();
}

class RouterSocketTest : public ::testing::Test {
 protected:
  RouterSocketTest() {
    EXPECT_TRUE(router->RegisterTrustedLeaf(srv, "proc:srv"));
    EXPECT_TRUE(router->RegisterTrustedLeaf(peer, "proc:peer"));
    auto l = LinkLoop::Start("test");
    EXPECT_TRUE(l);
    if (l) loop = std::move(*l);
  }
  ~RouterSocketTest() override {
    router->Close();
    if (loop) loop->Stop();
  }

  LogCapture logs;
  std::shared_ptr<LinkLoop> loop;
  std::shared_ptr<KuvRouter> router = NewKuvRouter();
  std::shared_ptr<TestServer> server = std::make_shared<TestServer>();
  std::shared_ptr<KuvRpc> srv = MakeKuvRpc(kuvrpc::RpcContext{.RouteId = "proc:srv"}, server, "srv");
  // Another endpoint, to show the router still serves srv.
  std::shared_ptr<KuvRpc> peer = MakeKuvRpc(kuvrpc::RpcContext{.RouteId = "proc:peer"}, nullptr, "peer");
};

TEST_F(RouterSocketTest, SocketClientIsRefusedUntilTrustedThenServed) {
  SocketClient c(router, *loop, "client");
  auto refused = Call<std::string>(*c.rpc, "testecho", MarshalRpcData(std::string("x")), To("proc:srv"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            fmt::format(R"(link is unauthenticated ({}#[client]), cannot call "testecho")", c.linkId));
  // What authentication does on the control plane.
  ASSERT_TRUE(KuvRouterTestPeer(*router).TrustLink(c.linkId, kLinkKindLeaf));
  ASSERT_TRUE(KuvRouterTestPeer(*router).BindRoute(c.linkId, "proc:client", true));
  const std::string payload(64 * 1024, 'q');
  auto echo = Call<std::string>(*c.rpc, "testecho", MarshalRpcData(payload), To("proc:srv"));
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(*echo, payload);
  auto who = Call<std::string>(*c.rpc, "testwhoami", {}, To("proc:srv"));
  ASSERT_TRUE(who);
  EXPECT_EQ(who->substr(0, who->find('|')), "proc:client");
}

TEST_F(RouterSocketTest, ClientThatDisconnectsMidRequestIsForgotten) {
  SocketClient c(router, *loop, "client");
  ASSERT_TRUE(KuvRouterTestPeer(*router).TrustLink(c.linkId, kLinkKindLeaf));
  ASSERT_TRUE(KuvRouterTestPeer(*router).BindRoute(c.linkId, "proc:client", true));
  const kuvrpc::RpcOpts opts = To("proc:srv", 2000);
  auto pending = c.rpc->SendComplexRequest("testwait", {}, &opts);
  ASSERT_TRUE(pending);
  ASSERT_TRUE(server->waitStarted->Recv(kWait).ok());
  EXPECT_EQ(router->RoutedRequestCount(), 1u);
  c.Stop();
  ASSERT_TRUE(c.WaitGone());
  EXPECT_TRUE(logs.WaitFor(fmt::format("kuvrouter unregister link {}#[client]", c.linkId)));
  EXPECT_EQ(router->GetLinkIdForRoute("proc:client"), 0);
  EXPECT_EQ(router->RoutedRequestCount(), 0u);
  // The server's late answer finds nobody and goes nowhere.
  auto other = Call<std::string>(*peer, "testecho", MarshalRpcData(std::string("still up")), To("proc:srv"));
  ASSERT_TRUE(other) << other.error().message();
}

TEST_F(RouterSocketTest, ClientThatStopsReadingIsDisconnected) {
  // A peer that never reads its socket.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto gone = rt::MakeChan<int>(1);
  LinkLoop::ConnOptions connOpts;
  connOpts.PeerInfo = "stalled";
  connOpts.Disconnectable = true;
  connOpts.OnClosed = [gone] { (void)gone->TrySend(1); };
  const baseds::LinkId id = loop->Add(base::UniqueFd(fds[0]), router, std::move(connOpts))->Id();
  ASSERT_TRUE(KuvRouterTestPeer(*router).TrustLink(id, kLinkKindLeaf));
  ASSERT_TRUE(KuvRouterTestPeer(*router).BindRoute(id, "proc:stalled", true));
  // An endpoint of this process streams 64 KiB packets at it: stream
  // packets are never refused (their writers pace themselves), so no send
  // waits, and the reader's own bound is what stops them.
  auto streamer = MakeKuvRpc(kuvrpc::RpcContext{.RouteId = "proc:streamer"}, nullptr, "streamer");
  ASSERT_TRUE(router->RegisterInProcessLeaf(streamer, "proc:streamer"));
  const std::string chunk(64 * 1024, 'z');
  const kuvrpc::RpcOpts toStalled = To("proc:stalled");
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(streamer->SendCommand("streamdata", MarshalRpcData(chunk), &toStalled));
  ASSERT_TRUE(logs.WaitFor(fmt::format("[router] backlog for linkid={} over its limit", id)));
  ASSERT_TRUE(gone->Recv(kWait).ok());
  EXPECT_EQ(router->GetLinkIdForRoute("proc:stalled"), 0);
  // The peer finds the end of its socket after what was already sent.
  char buf[65536];
  ssize_t n;
  size_t total = 0;
  while ((n = ::read(fds[1], buf, sizeof buf)) > 0) total += static_cast<size_t>(n);
  EXPECT_EQ(n, 0);
  EXPECT_LT(total, 400 * chunk.size());
  ::close(fds[1]);
  // The router goes on serving.
  auto echo = Call<std::string>(*peer, "testecho", MarshalRpcData(std::string("ok")), To("proc:srv"));
  EXPECT_TRUE(echo);
}

// ---------------------------------------------------------------------------
// Pipes with the packet framing

// The host's side of a router whose upstream is the router's standard
// streams: packets and other output share the pipe towards the host.
TEST(RouterPipeTest, UpstreamOverPacketFramedPipesSharedWithOtherOutput) {
  LogCapture logs;
  int toHost[2], fromHost[2];
  ASSERT_EQ(::pipe2(toHost, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(fromHost, O_CLOEXEC), 0);
  auto router = NewKuvRouter();
  auto up = MakeRpcProxy();
  up->SetPeerInfo("stdio");
  const baseds::LinkId upId = router->RegisterUpstream(up);
  auto hostRawIn = rt::MakeChan<std::string>(64);  // what the router side reads that is no packet
  rt::WaitGroup wg;
  std::thread hostReader, otherOutput, leafCall;
  bool fromHostOpen = true, toHostOpen = true, waited = false;
  // However the test ends, everything it started has ended before it
  // returns: a failed assertion fails this test alone.
  base::ScopeExit stopAll([&] {
    if (fromHostOpen) ::close(fromHost[1]);
    router->Close();
    if (!waited) wg.Wait();
    if (leafCall.joinable()) leafCall.join();
    if (otherOutput.joinable()) otherOutput.join();
    if (toHostOpen) ::close(toHost[1]);
    if (hostReader.joinable()) hostReader.join();
    ::close(toHost[0]);
    ::close(fromHost[0]);
  });
  wg.Add(2);
  rt::Go("test:stdin", [&] {
    base::FdReader r(fromHost[0]);
    EXPECT_TRUE(packetparser::Parse(r, up->FromRemoteCh, hostRawIn));
    wg.Done();
  });
  rt::Go("test:stdout", [&] {
    base::FdWriter w(toHost[1]);
    EXPECT_TRUE(WriteProxyPackets(*up, w));
    wg.Done();
  });
  // The host reads the shared pipe.
  auto packets = rt::MakeChan<baseds::RpcInputChType>(64);
  auto raw = rt::MakeChan<std::string>(64);
  hostReader = std::thread([&] {
    base::FdReader r(toHost[0]);
    EXPECT_TRUE(packetparser::Parse(r, packets, raw));
  });
  auto nextPacket = [&]() -> RpcMessage {
    auto p = packets->Recv(kWait);
    if (!p.ok()) return RpcMessage{.Error = "<no packet>"};
    auto m = DecodeRpcMessage(p->MsgBytes);
    return m ? *m : RpcMessage{.Error = "<bad packet>"};
  };
  base::FdWriter hostOut(fromHost[1]);

  auto server = std::make_shared<TestServer>();
  auto leaf = MakeKuvRpc(kuvrpc::RpcContext{.RouteId = "proc:leaf"}, server, "leaf");
  ASSERT_TRUE(router->RegisterTrustedLeaf(leaf, "proc:leaf"));
  RpcMessage announce = nextPacket();
  EXPECT_EQ(announce.Command, "routeannounce");
  EXPECT_EQ(announce.Source, "proc:leaf");

  // Other output of the process, written to the same pipe while packets flow.
  otherOutput = std::thread([&] {
    base::FdWriter w(toHost[1]);
    for (int i = 0; i < 20; ++i) {
      (void)w.Write(fmt::format("log line {}\n", i));
      (void)w.Write("no newline yet ");
    }
  });

  // The host calls the leaf.
  ASSERT_TRUE(packetparser::WritePacket(
      hostOut, R"({"command":"testecho","reqid":"h1","route":"proc:leaf","source":"vornsrv","data":"from host"})"));
  RpcMessage answer = nextPacket();
  EXPECT_EQ(answer.ResId, "h1");
  EXPECT_EQ(answer.Data.bytes, R"("from host")");
  // Lines from the host that are no packets stay out of the router.
  ASSERT_TRUE(hostOut.Write("host says hello\n"));
  EXPECT_EQ(hostRawIn->Recv(kWait).value.value_or(""), "host says hello\n");

  // The leaf calls the host, which answers.
  leafCall = std::thread([&] {
    auto r = leaf->SendRpcRequest("getmeta", MarshalRpcData(std::string("block:1")), nullptr);
    EXPECT_TRUE(r) << r.error().message();
    if (r) {
      EXPECT_EQ(r->bytes, R"({"view":"term"})");
    }
  });
  RpcMessage req = nextPacket();
  EXPECT_EQ(req.Command, "getmeta");
  EXPECT_EQ(req.Route, "vornsrv");
  EXPECT_EQ(req.Source, "proc:leaf");
  ASSERT_TRUE(packetparser::WritePacket(hostOut, fmt::format(R"({{"resid":"{}","data":{{"view":"term"}}}})", req.ReqId)));
  leafCall.join();
  otherOutput.join();

  // The host's end of the router's input ends; the router's side stops.
  ::close(fromHost[1]);
  fromHostOpen = false;
  EXPECT_TRUE(logs.WaitFor(fmt::format("link recvloop done for {}#[stdio] (unknown)", upId)));
  router->Close();
  wg.Wait();
  waited = true;
  ::close(toHost[1]);
  toHostOpen = false;
  hostReader.join();

  // The other output reached the host whole and in order. A packet written
  // after an unfinished line ends that line with its leading newline, which
  // is all it adds; a last unfinished line is dropped unless a packet ended it.
  std::string rawText;
  while (auto l = raw->TryRecv()) rawText += *l;
  EXPECT_EQ(rawText.find("##N"), std::string::npos);
  std::string normalized;
  for (size_t i = 0; i < rawText.size(); ++i) {
    if (rawText[i] == '\n' && i > 0 && rawText[i - 1] == ' ') continue;
    normalized.push_back(rawText[i]);
  }
  std::string want;
  for (int i = 0; i < 20; ++i) want += fmt::format("log line {}\nno newline yet ", i);
  const std::string wantWithoutLast = want.substr(0, want.size() - std::string_view("no newline yet ").size());
  EXPECT_TRUE(normalized == want || normalized == wantWithoutLast) << normalized;
}

// ---------------------------------------------------------------------------
// In-process endpoints

// Keeps every "testint" in arrival order (a getter, so served in the loop in
// that order); "testecho" (a task of its own) calls "testint" 1000 of the
// route it is given and answers with that answer.
class NoteServer : public ServerImpl {
 public:
  base::Result<int64_t> TestIntCommand(const rt::Context&, int64_t n) {
    std::lock_guard<std::mutex> g(mu);
    notes.push_back(n);
    return n;
  }
  base::Result<std::string> TestEchoCommand(const rt::Context& ctx, const std::string& route) {
    std::shared_ptr<KuvRpc> rpc = GetKuvRpcFromContext(ctx);
    if (!rpc) return base::Error("no endpoint");
    auto n = Call<int64_t>(*rpc, "testint", MarshalRpcData(int64_t{1000}), To(route));
    if (!n) return n.error();
    return std::to_string(*n);
  }
  std::vector<int64_t> Notes() {
    std::lock_guard<std::mutex> g(mu);
    return notes;
  }
  const ServerMethodTable& KuvMethodTable() const override {
    static const ServerMethodTable& table = MakeServerMethodTable({
        KUV_SERVER_GETTER_NS(::kuvutil::rpctest, NoteServer, TestInt),
        KUV_SERVER_METHOD_NS(::kuvutil::rpctest, NoteServer, TestEcho),
    });
    return table;
  }

 private:
  std::mutex mu;
  std::vector<int64_t> notes;
};

// Live tasks whose name contains name.
size_t TasksNamed(std::string_view name) {
  const std::string tasks = rt::DescribeTasks();
  size_t n = 0;
  for (size_t pos = tasks.find(name); pos != std::string::npos; pos = tasks.find(name, pos + 1)) ++n;
  return n;
}


TEST(RouterInProcessTest, EndpointsReachEachOtherAndThemselvesInOrderAndHoldNoThreadWhileIdle) {
  const size_t loopsBefore = TasksNamed("kuvrpc.runServer");
  const size_t recvBefore = TasksNamed("KuvRouter:runLinkClientRecvLoop");
  std::shared_ptr<KuvRouter> router = NewKuvRouter();
  auto sa = std::make_shared<NoteServer>();
  auto sb = std::make_shared<NoteServer>();
  auto a = MakeKuvRpc(kuvrpc::RpcContext{.RouteId = "proc:a"}, sa, "a");
  auto b = MakeKuvRpc(kuvrpc::RpcContext{.RouteId = "proc:b"}, sb, "b");
  ASSERT_TRUE(router->RegisterInProcessLeaf(a, "proc:a"));
  ASSERT_TRUE(router->RegisterInProcessLeaf(b, "proc:b"));
  auto unbindable = MakeKuvRpc(kuvrpc::RpcContext{}, nullptr, "unbindable");
  EXPECT_FALSE(router->RegisterInProcessLeaf(unbindable, "$bad"));
  unbindable->InputCh->Close();

  // One sender's commands arrive in the order sent, whatever else goes on:
  // three other tasks of a's call b meanwhile.
  const kuvrpc::RpcOpts toB = To("proc:b");
  rt::WaitGroup wg;
  std::atomic<int> answered{0};
  for (int t = 0; t < 3; ++t) {
    wg.Add(1);
    rt::Go("test:caller", [&] {
      for (int i = 0; i < 50; ++i) {
        auto r = Call<int64_t>(*a, "testint", MarshalRpcData(int64_t{-2}), toB);
        if (r && *r == -2) ++answered;
      }
      wg.Done();
    });
  }
  const kuvrpc::RpcOpts commandToB{.NoResponse = true, .Route = "proc:b"};
  for (int64_t i = 0; i < 300; ++i) ASSERT_TRUE(a->SendCommand("testint", MarshalRpcData(i), &commandToB));
  auto fence = Call<int64_t>(*a, "testint", MarshalRpcData(int64_t{-1}), toB);
  ASSERT_TRUE(fence) << fence.error().message();
  wg.Wait();
  EXPECT_EQ(answered.load(), 150);
  std::vector<int64_t> ours;
  for (int64_t n : sb->Notes()) {
    if (n != -2) ours.push_back(n);
  }
  ASSERT_EQ(ours.size(), 301u);
  for (int64_t i = 0; i < 300; ++i) ASSERT_EQ(ours[i], i);
  EXPECT_EQ(ours.back(), -1);

  // b, serving a's request, calls a back while a waits for that answer.
  auto relayed = Call<std::string>(*a, "testecho", MarshalRpcData(std::string("proc:a")), toB);
  ASSERT_TRUE(relayed) << relayed.error().message();
  EXPECT_EQ(*relayed, "1000");
  EXPECT_EQ(sa->Notes(), std::vector<int64_t>{1000});
  // A request to its own route is answered by the router: nothing goes
  // back out of the link it came in on.
  const kuvrpc::RpcOpts toA = To("proc:a");
  auto self = a->SendRpcRequest("testint", MarshalRpcData(int64_t{1}), &toA);
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().message(), R"(no route for "proc:a")");

  // Idle, neither the endpoints nor the control plane keep a task: no loop
  // and no receive task.
  // (Tasks of earlier tests may still be ending, so the counts may drop.)
  EXPECT_TRUE(testutil::WaitUntil([&] { return TasksNamed("kuvrpc.runServer") <= loopsBefore; }, kWait,
                                  "the endpoints' loops to end"))
      << rt::DescribeTasks();
  EXPECT_LE(TasksNamed("KuvRouter:runLinkClientRecvLoop"), recvBefore) << rt::DescribeTasks();
  // And wake again for new work.
  auto again = Call<int64_t>(*b, "testint", MarshalRpcData(int64_t{7}), toA);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, 7);

  // The router letting b go stops it; a stopping lets its link go.
  const baseds::LinkId bid = router->GetLinkIdForRoute("proc:b");
  router->UnregisterLink(bid);
  EXPECT_TRUE(testutil::WaitUntil([&] { return b->IsServerDone(); }, kWait, "b to stop"));
  auto gone = Call<int64_t>(*a, "testint", MarshalRpcData(int64_t{1}), toB);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), R"(no route for "proc:b")");
  a->CloseLinkOutput();
  EXPECT_TRUE(testutil::WaitUntil([&] { return a->IsServerDone() && router->GetLinkIdForRoute("proc:a") == 0; },
                                  kWait, "a to stop and its link to go"));
  router->Close();
}

// An upstream that asks a route something the moment the route is announced
// to it, from within the announcement's own flush, and waits there for the
// answer: the registration that announced the route has not returned yet.
// A host may ask that early, and does as its connection server starts.
class EagerUpstream final : public AbstractRpcClient {
 public:
  EagerUpstream(std::string route, std::string request, std::string answer)
      : route_(std::move(route)), request_(std::move(request)), answer_(std::move(answer)) {}
  std::string GetPeerInfo() override { return "eager-host"; }
  std::optional<std::string> RecvRpcMessage() override { return std::nullopt; }
  bool FlushesAfterUnlock() const override { return true; }
  bool SendRpcMessage(std::string&& msg, baseds::LinkId, std::string_view) override {
    std::lock_guard<std::mutex> g(mu_);
    got_.push_back(std::move(msg));
    cv_.notify_all();
    return true;
  }
  void FlushOutput() override {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (asked_ || !std::any_of(got_.begin(), got_.end(), [&](const std::string& m) {
            return m.find("\"routeannounce\"") != std::string::npos && m.find(route_) != std::string::npos;
          })) {
        return;
      }
      asked_ = true;
    }
    if (std::shared_ptr<KuvRouter> r = router.lock()) (void)r->DeliverInput(id, {request_});
    // The registration goes no further until the answer is here (or
    // kWait has passed), so the endpoint answers as it stands now.
    answeredInFlush = WaitFor(answer_);
  }
  void CloseLinkOutput() override {}
  // Whether a message holding text came within kWait.
  bool WaitFor(std::string_view text) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, kWait, [&] {
      return std::any_of(got_.begin(), got_.end(), [&](const std::string& m) { return m.find(text) != std::string::npos; });
    });
  }

  std::weak_ptr<KuvRouter> router;
  baseds::LinkId id = baseds::NoLinkId;
  std::atomic<bool> answeredInFlush{false};

 private:
  const std::string route_, request_, answer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
  bool asked_ = false;
};

TEST(RouterInProcessTest, AnEndpointIsAnsweredForWhenAskedAsSoonAsItsRouteIsAnnounced) {
  std::shared_ptr<KuvRouter> router = NewKuvRouter();
  auto host = std::make_shared<EagerUpstream>(
      "proc:early", R"({"command":"testecho","reqid":"early-1","route":"proc:early","source":"vornsrv","data":"hi"})",
      R"({"resid":"early-1","data":"hi"})");
  host->router = router;
  host->id = router->RegisterPushedUpstream(host, [] {});
  auto ep = MakeKuvRpc(kuvrpc::RpcContext{.RouteId = "proc:early"}, std::make_shared<TestServer>(), "early");
  ASSERT_TRUE(router->RegisterInProcessLeaf(ep, "proc:early"));
  EXPECT_TRUE(host->answeredInFlush.load()) << "the answer to a request that came during registration was lost";
  router->Close();
}

}  // namespace
}  // namespace kuvutil
