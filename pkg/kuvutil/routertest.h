// Test support for the router (tests and benchmarks only): the operations
// only a router's control plane calls, for tests that set links and routes
// up directly (KuvRouterTestPeer); the far end of a proxy link played by the
// test, a fence that proves the router has handled everything a peer sent
// before it, and the set of such peers a test registers on its router.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/baseds/baseds.h"
#include "pkg/kuvutil/kuvrouter.h"
#include "pkg/kuvutil/kuvrpcproxy.h"
#include "pkg/kuvutil/rpcmessage.h"
#include "pkg/rt/clock.h"
#include "pkg/rt/task.h"

namespace kuvutil {

// The operations only a router's control plane calls (trusting links,
// binding and unbinding routes), for tests and test programs that set links
// and routes up directly instead of having a peer authenticate. Each
// forwards to the router's own; kuvrouter.h states them.
class KuvRouterTestPeer {
 public:
  explicit KuvRouterTestPeer(KuvRouter& router) : router_(router) {}

  base::Result<> TrustLink(baseds::LinkId linkId, std::string_view linkKind, std::string_view credential = {},
                           std::string_view reqId = {}) {
    return router_.trustLink(linkId, linkKind, credential, reqId);
  }
  base::Result<> BindRoute(baseds::LinkId linkId, std::string_view routeId, bool isSourceRoute) {
    return router_.bindRoute(linkId, routeId, isSourceRoute);
  }
  base::Result<> CheckRouteHolder(baseds::LinkId linkId, std::string_view routeId, std::string_view credential) {
    return router_.checkRouteHolder(linkId, routeId, credential);
  }
  base::Result<> UnbindRoute(baseds::LinkId linkId, std::string_view routeId) {
    return router_.unbindRoute(linkId, routeId);
  }
  base::Result<> ApplyRouteChange(baseds::LinkId linkId, const std::string& routeId, bool announce) {
    return router_.applyRouteChange(linkId, routeId, announce);
  }
  // fn runs on the thread that bound a route, once it has let go of the
  // router's lock and before the work the binding left for after it. Null:
  // none.
  void SetAfterBind(std::function<void(const std::string& route)> fn) { router_.setAfterBindForTest(std::move(fn)); }

 private:
  KuvRouter& router_;
};

}  // namespace kuvutil

namespace kuvutil::routertest {

// Generous: outcomes are waited on, never timed.
inline constexpr auto kWait = std::chrono::seconds(20);

// A clock for one test's router. The router's tasks may still read it while
// they wind down after the test, so it lives as long as the test program.
rt::ManualClock& NewTestClock();

// The remote side of a proxy link.
class ProxyPeer {
 public:
  explicit ProxyPeer(std::string peerInfo = "", size_t toRemoteSize = kProxyChSize);

  std::shared_ptr<KuvRpcProxy> proxy;
  baseds::LinkId id = baseds::NoLinkId;

  // Puts one raw message towards the router, waiting for room.
  void Send(std::string_view json);
  // The next message the router sent to this peer, as bytes / decoded;
  // nullopt when nothing came within kWait or the link was closed.
  std::optional<std::string> NextRaw();
  std::optional<RpcMessage> Next();
  // True when nothing is waiting for this peer right now.
  bool Empty();

  // Sends a request to "$control" and waits for its answer. Everything this
  // peer sent before has then been dispatched, and every message dispatched
  // to this peer before it is returned, in order.
  std::vector<std::string> Fence();

 private:
  int fences_ = 0;
};

// The peers a test registers on one router, each in one of the router's
// ways, kept until the set goes. The router must outlive the set.
class RouterPeers {
 public:
  explicit RouterPeers(KuvRouter& router) : router_(router) {}

  // A peer not registered anywhere.
  ProxyPeer& Peer(std::string info = "", size_t toRemoteSize = kProxyChSize);
  // A trusted leaf with route as its source route; a failed test when the
  // router refuses it.
  ProxyPeer& Leaf(std::string_view route, std::string info = "", size_t toRemoteSize = kProxyChSize);
  ProxyPeer& Untrusted(std::string info = "");
  ProxyPeer& Upstream(std::string info = "host", size_t toRemoteSize = kProxyChSize);
  ProxyPeer& RouterLink(std::string info = "");

 private:
  KuvRouter& router_;
  std::vector<std::unique_ptr<ProxyPeer>> peers_;
};

// Joins two proxies as if a wire ran between them: what a's router sends
// arrives at b's router, and the other way round. Stop() (also on
// destruction) closes both and waits for the two pump tasks. tap, when
// given, sees every message that crosses, on the pumping thread.
class ProxyWire {
 public:
  ProxyWire(std::shared_ptr<KuvRpcProxy> a, std::shared_ptr<KuvRpcProxy> b,
            std::function<void(const std::string&)> tap = nullptr);
  ~ProxyWire();
  void Stop();

 private:
  std::shared_ptr<KuvRpcProxy> a_, b_;
  rt::WaitGroup wg_;
  bool stopped_ = false;
};

}  // namespace kuvutil::routertest
