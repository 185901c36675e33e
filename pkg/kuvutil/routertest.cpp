/*
 * Lets a test stand at the far end of a router's links. A ProxyPeer puts JSON into its proxy's
 * FromRemoteCh and takes the router's output back through NextToRemote; RouterPeers creates such
 * peers, registers their proxies and records the link ids they get. ProxyWire instead runs a task
 * per direction that carries one proxy's output into the other's input until either closes.
 */
#include "pkg/kuvutil/routertest.h"

#include <deque>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kuvutil::routertest {

rt::ManualClock& NewTestClock() {
  // A deque leaves its elements where they are when it grows, so references handed out earlier
  // stay valid. It is never deleted, so exit does not destroy the clocks either.
  static auto* clocks = new std::deque<rt::ManualClock>();
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  return clocks->emplace_back();
}

ProxyPeer::ProxyPeer(std::string peerInfo, size_t toRemoteSize)
    : proxy(MakeRpcProxyWithSize(toRemoteSize, kProxyChSize)) {
  proxy->SetPeerInfo(std::move(peerInfo));
}

void ProxyPeer::Send(std::string_view json) {
  (void)proxy->FromRemoteCh->Send(baseds::RpcInputChType{std::string(json), baseds::NoLinkId}, kWait);
}

std::optional<std::string> ProxyPeer::NextRaw() {
  rt::RecvResult<std::string> r = proxy->NextToRemote(kWait);
  if (!r.ok()) return std::nullopt;
  return std::move(*r.value);
}

std::optional<RpcMessage> ProxyPeer::Next() {
  std::optional<std::string> raw = NextRaw();
  if (!raw) return std::nullopt;
  // A message that does not decode also comes back as nullopt, and it has been taken from the
  // queue by then.
  auto msg = DecodeRpcMessage(*raw);
  if (!msg) return std::nullopt;
  return std::move(*msg);
}

bool ProxyPeer::Empty() { return proxy->ToRemoteCh->Len() == 0; }

std::vector<std::string> ProxyPeer::Fence() {
  // The count makes each fence of a peer distinct, so a late answer to an earlier one is not taken
  // for this one: a peer's second call sends an id ending in "-2".
  const std::string reqId = fmt::format("fence-{}-{}", id, ++fences_);
  Send(fmt::format(R"({{"command":"routertestfence","reqid":"{}","route":"$control"}})", reqId));
  std::vector<std::string> before;
  while (std::optional<std::string> raw = NextRaw()) {
    auto msg = DecodeRpcMessage(*raw);
    // The request ids of answers come back as ResId; anything else, undecodable text included, is
    // kept as traffic.
    if (msg && msg->ResId == reqId) return before;
    before.push_back(std::move(*raw));
  }
  static const std::string kNotAnswered = "<fence not answered>";
  // The marker makes a timeout or closed link show up in the returned list, which would otherwise
  // look like a complete answer.
  before.push_back(kNotAnswered);
  return before;
}

ProxyPeer& RouterPeers::Peer(std::string info, size_t toRemoteSize) {
  // Held by pointer, so a returned reference survives the vector's growth.
  peers_.push_back(std::make_unique<ProxyPeer>(std::move(info), toRemoteSize));
  return *peers_.back();
}

ProxyPeer& RouterPeers::Leaf(std::string_view route, std::string info, size_t toRemoteSize) {
  ProxyPeer& p = Peer(std::move(info), toRemoteSize);
  auto id = router_.RegisterTrustedLeaf(p.proxy, route);
  EXPECT_TRUE(id) << id.error().message();
  p.id = id ? *id : baseds::NoLinkId;
  return p;
}

ProxyPeer& RouterPeers::Untrusted(std::string info) {
  ProxyPeer& p = Peer(std::move(info));
  p.id = router_.RegisterUntrustedLink(p.proxy);
  return p;
}

ProxyPeer& RouterPeers::Upstream(std::string info, size_t toRemoteSize) {
  ProxyPeer& p = Peer(std::move(info), toRemoteSize);
  p.id = router_.RegisterUpstream(p.proxy);
  return p;
}

ProxyPeer& RouterPeers::RouterLink(std::string info) {
  ProxyPeer& p = Peer(std::move(info));
  p.id = router_.RegisterTrustedRouter(p.proxy);
  return p;
}

ProxyWire::ProxyWire(std::shared_ptr<KuvRpcProxy> a, std::shared_ptr<KuvRpcProxy> b,
                     std::function<void(const std::string&)> tap)
    : a_(std::move(a)), b_(std::move(b)) {
  auto pump = [this, tap](std::shared_ptr<KuvRpcProxy> from, std::shared_ptr<KuvRpcProxy> to) {
    // Counted before the task starts, so Wait cannot return ahead of a task that has yet to run
    // and still uses this.
    wg_.Add(1);
    rt::Go("routertest:wire", [this, from, to, tap] {
      while (std::optional<std::string> m = from->NextToRemote()) {
        if (tap) tap(*m);
        if (to->FromRemoteCh->Send(baseds::RpcInputChType{std::move(*m), baseds::NoLinkId}) != rt::ChanStatus::kOk)
          break;
      }
      to->FromRemoteCh->Close();
      wg_.Done();
    });
  };
  pump(a_, b_);
  pump(b_, a_);
}

ProxyWire::~ProxyWire() { Stop(); }

void ProxyWire::Stop() {
  if (stopped_) return;
  stopped_ = true;
  // These receives have no time limit, so both proxies must be closed before the wait.
  a_->Close();
  b_->Close();
  wg_.Wait();
}

}  // namespace kuvutil::routertest
