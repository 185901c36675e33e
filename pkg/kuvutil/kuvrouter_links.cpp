// The router's links: their registration, their trust, the routes bound to
// them and the look-ups of both (kuvrouter.h).
#include "pkg/kuvutil/kuvrouter.h"

#include <set>

#include "pkg/base/log.h"
#include "pkg/base/quote.h"
#include "pkg/kuvutil/rpcmessage.h"
#include "pkg/rt/task.h"

namespace kuvutil {
namespace {

using baseds::LinkId;
using baseds::NoLinkId;
using AccountKind = RouterBacklogs::AccountKind;

}  // namespace

// ---------------------------------------------------------------------------
// Registration

LinkId KuvRouter::registerLink(std::shared_ptr<AbstractRpcClient> link, bool pushed, bool inProcess,
                               std::function<void()> resume) {
  AbstractRpcClient& client = *link;
  LinkId id;
  {
    base::MutexLock g(lock_);
    id = ++nextLinkId_;
    linkMeta meta;
    meta.linkId = id;
    meta.client = std::move(link);
    base::Logf("kuvrouter register link {}", meta.Name());
    linkMap_.emplace(id, std::move(meta));
    LinkFlow flow;
    flow.local = client.Disconnectable();
    flow.inProcess = inProcess;
    flow.own = inProcess;
    flow.hostOnly = client.HostOnly();
    flow.pushed = pushed;
    flow.resume = std::move(resume);
    flow.flushes = client.FlushesAfterUnlock();
    flow.lastActive = clock_.Now();
    flow.kind = inProcess ? AccountKind::kInProcess : (flow.local ? AccountKind::kLocal : AccountKind::kLink);
    backlogs_.openAccount(id, flow.kind);
    flows_.emplace(id, std::move(flow));
  }
  client.SetRoomCallback([w = weak_from_this(), id] {
    if (auto r = w.lock()) r->refillLink(id);
  });
  return id;
}

void KuvRouter::startRecvLoop(LinkId linkId, std::shared_ptr<AbstractRpcClient> link) {
  // What the task waits on while its link is paced.
  auto resume = rt::MakeChan<char>(1);
  {
    base::MutexLock g(lock_);
    if (auto it = flows_.find(linkId); it != flows_.end()) it->second.resume = [resume] { (void)resume->TrySend('r'); };
  }
  rt::Go("KuvRouter:runLinkClientRecvLoop", [self = shared_from_this(), linkId, link = std::move(link), resume] {
    std::string name;
    if (auto meta = self->getLinkMeta(linkId)) {
      name = meta->Name();
    } else {
      name = std::to_string(linkId);
    }
    base::Logf("link recvloop start for {}", name);
    std::vector<std::string> batch;
    bool inputEnded = false;
    for (;;) {
      // Everything the link has ready is handled in one go: one hold of the
      // router lock for all of it.
      batch.clear();
      std::optional<std::string> first = link->RecvRpcMessage();
      if (!first) {
        inputEnded = true;
        break;
      }
      batch.push_back(std::move(*first));
      while (batch.size() < kRecvBatchMessages) {
        std::optional<std::string> more = link->TryRecvRpcMessage();
        if (!more) break;
        batch.push_back(std::move(*more));
      }
      if (self->deliver(linkId, std::move(batch))) continue;
      // Paced: the link is read no further until the router wants more (or
      // lets it go, which wakes this task too).
      if (!self->getLinkMeta(linkId)) break;
      (void)resume->Recv();
      if (!self->getLinkMeta(linkId)) break;
    }
    // Only now, with everything the peer sent handed on: its owner, who saw
    // the end first, would have dropped the last of it.
    if (inputEnded) self->EndInput(linkId);
    base::Logf("link recvloop done for {} ({})", name, "unknown");
  });
}

LinkId KuvRouter::RegisterUntrustedLink(std::shared_ptr<AbstractRpcClient> link) {
  const LinkId id = registerLink(link, false, false, nullptr);
  startRecvLoop(id, std::move(link));
  return id;
}

LinkId KuvRouter::RegisterPushedLink(std::shared_ptr<AbstractRpcClient> link, std::function<void()> resume) {
  return registerLink(std::move(link), true, false, std::move(resume));
}

base::Result<LinkId> KuvRouter::RegisterTrustedLeaf(std::shared_ptr<AbstractRpcClient> link,
                                                    std::string_view routeId) {
  if (!isBindableRouteId(routeId)) return base::Errorf("invalid routeid {}", base::Q(routeId));
  const LinkId id = registerLink(link, false, false, nullptr);
  {
    base::MutexLock g(lock_);
    if (auto it = flows_.find(id); it != flows_.end()) it->second.own = true;
  }
  (void)trustLink(id, kLinkKindLeaf);
  (void)bindRoute(id, routeId, true);
  startRecvLoop(id, std::move(link));
  return id;
}

base::Result<LinkId> KuvRouter::RegisterInProcessLeaf(std::shared_ptr<KuvRpc> rpc, std::string_view routeId) {
  if (!isBindableRouteId(routeId)) return base::Errorf("invalid routeid {}", base::Q(routeId));
  const LinkId id = registerLink(rpc, false, true, nullptr);
  (void)trustLink(id, kLinkKindLeaf);
  // Its output goes through the router before anyone can reach it: the
  // route is announced upstream as it is bound, and the host may ask at once,
  // before this returns; an answer written before the endpoint had its
  // direct output would go to a channel that nobody reads.
  attachInProcess(id, rpc);
  (void)bindRoute(id, routeId, true);
  return id;
}

// Takes an in-process endpoint's messages on the sender's thread. Safe there
// because a delivery into an endpoint (KuvRpc::SendRpcMessage) only queues:
// routing never runs an endpoint's handlers, so no sender is ever inside the
// router already.
class KuvRouter::InProcessOutput final : public DirectOutput {
 public:
  InProcessOutput(std::weak_ptr<KuvRouter> router, LinkId linkId) : router_(std::move(router)), linkId_(linkId) {}

  bool TryWriteNow(std::string& msg) override { return TryWriteNowFor(msg, NoLinkId); }
  bool TryWriteNowFor(std::string& msg, LinkId onBehalfOf) override {
    std::shared_ptr<KuvRouter> router = router_.lock();
    if (!router) return true;  // nobody routes any more: dropped
    return router->offerFromInProcess(linkId_, msg, onBehalfOf);
  }
  bool TryWriteLastFor(std::string& msg, LinkId onBehalfOf) override {
    std::shared_ptr<KuvRouter> router = router_.lock();
    if (!router) return true;
    return router->offerFromInProcess(linkId_, msg, onBehalfOf, true);
  }
  bool PacesSenders() const override { return true; }
  bool HasRoom(LinkId onBehalfOf) override {
    std::shared_ptr<KuvRouter> router = router_.lock();
    if (!router) return true;
    base::MutexLock g(router->lock_);
    return router->hasRoomFor_withLock(linkId_, onBehalfOf);
  }
  void WhenRoom(LinkId onBehalfOf, std::function<void()> fn) override {
    std::shared_ptr<KuvRouter> router = router_.lock();
    if (!router) {
      fn();
      return;
    }
    router->whenRoom(linkId_, onBehalfOf, std::move(fn));
  }
  void RequestDone(LinkId ingressLinkId) override {
    if (std::shared_ptr<KuvRouter> router = router_.lock()) router->requestDone(linkId_, ingressLinkId);
  }
  void OutputEnded() override {
    if (std::shared_ptr<KuvRouter> router = router_.lock()) router->unregisterLink(linkId_, true);
  }

 private:
  const std::weak_ptr<KuvRouter> router_;
  const LinkId linkId_;
};

void KuvRouter::attachInProcess(LinkId linkId, const std::shared_ptr<KuvRpc>& rpc) {
  {
    base::MutexLock g(lock_);
    inProcess_[linkId] = rpc;
  }
  rpc->SetDirectOutput(std::make_shared<InProcessOutput>(weak_from_this(), linkId));
  rpc->RunLoopOnDemand();
}

LinkId KuvRouter::RegisterTrustedRouter(std::shared_ptr<AbstractRpcClient> link) {
  const LinkId id = registerLink(link, false, false, nullptr);
  (void)trustLink(id, kLinkKindRouter);
  startRecvLoop(id, std::move(link));
  return id;
}

LinkId KuvRouter::RegisterUpstream(std::shared_ptr<AbstractRpcClient> link) {
  const LinkId id = registerUpstream(link, false, nullptr);
  startRecvLoop(id, std::move(link));
  return id;
}

LinkId KuvRouter::RegisterPushedUpstream(std::shared_ptr<AbstractRpcClient> link, std::function<void()> resume) {
  return registerUpstream(std::move(link), true, std::move(resume));
}

LinkId KuvRouter::registerUpstream(std::shared_ptr<AbstractRpcClient> link, bool pushed,
                                   std::function<void()> resume) {
  if (IsRootRouter()) base::Panic("cannot register upstream for root router");
  const LinkId id = registerLink(std::move(link), pushed, false, std::move(resume));
  (void)trustLink(id, kLinkKindRouter);
  base::MutexLock g(lock_);
  upstreamLinkId_ = id;
  // The upstream's messages always go on: it is never paced.
  backlogs_.openAccount(id, AccountKind::kUpstream);
  if (auto it = flows_.find(id); it != flows_.end()) it->second.kind = AccountKind::kUpstream;
  return id;
}

void KuvRouter::UnregisterLink(LinkId linkId) { unregisterLink(linkId, false); }

void KuvRouter::unregisterLink(LinkId linkId, bool afterQueued) {
  underLock([&]() REQUIRES(lock_) { unregisterLink_withLock(linkId, afterQueued); });
}

void KuvRouter::unregisterLink_withLock(LinkId linkId, bool afterQueued) {
  if (linkId == kControlLinkId) return;
  auto it = linkMap_.find(linkId);
  if (it == linkMap_.end()) return;
  std::vector<std::string> routes;
  for (const auto& [route, id] : routeMap_) {
    if (id == linkId) routes.push_back(route);
  }
  for (const std::string& route : routes) unbindRoute_withLock(linkId, route);
  base::Logf("kuvrouter unregister link {}", it->second.Name());
  std::shared_ptr<AbstractRpcClient> client = std::move(it->second.client);
  const bool trusted = it->second.trusted;
  linkMap_.erase(it);
  if (upstreamLinkId_ == linkId) upstreamLinkId_ = NoLinkId;
  answerClosingLink_withLock(linkId);
  routed_.eraseFromSource(linkId);
  if (auto fit = flows_.find(linkId); fit != flows_.end() && fit->second.authenticating > 0) {
    std::vector<std::string> ids;
    for (const auto& [reqId, pending] : authenticating_) {
      if (pending.linkId == linkId) ids.push_back(reqId);
    }
    for (const std::string& reqId : ids) {
      (void)timers_.Cancel(authenticating_[reqId].expiry);
      authenticating_.erase(reqId);
      if (client) client->NotifyAuthenticating(false);
    }
  }
  backlogs_.dropGone(linkId);
  backlogs_.closeAccount(linkId);
  backlogs_.forget(linkId);
  closeAfterAnswer_.erase(linkId);
  quota_.leave(linkId);
  inProcess_.erase(linkId);
  // The endpoints here give up the streams the link asked for (only a
  // trusted link can have asked for any), and what they serve for a local
  // link is cancelled with it: its places are free at once.
  const auto gone = flows_.find(linkId);
  const bool local = gone != flows_.end() && gone->second.local;
  served_.forget(linkId);
  resumeServedWaiters_withLock();
  for (const auto& [id, weak] : inProcess_) {
    if (!trusted) break;
    defer_withLock([weak = weak, linkId, local] {
      if (auto rpc = weak.lock()) rpc->LinkGone(linkId, local);
    });
  }
  if (auto fit = flows_.find(linkId); fit != flows_.end()) {
    // A feeder waiting to go on learns that the link has gone.
    if (fit->second.resume) defer_withLock(fit->second.resume);
    flows_.erase(fit);
  }
  // Senders waiting for room on its behalf offer again, and are told it is
  // gone (their message is dropped).
  if (auto wit = roomWaiters_.find(linkId); wit != roomWaiters_.end()) {
    for (auto& fn : wit->second) defer_withLock(std::move(fn));
    roomWaiters_.erase(wit);
  }
  afterRelease_withLock();
  if (client) {
    defer_withLock([client, afterQueued] {
      if (afterQueued) {
        client->CloseLinkOutputAfterQueued();
      } else {
        client->CloseLinkOutput();
      }
    });
  }
}

void KuvRouter::answerClosingLink_withLock(LinkId linkId) {
  std::vector<RoutedRequests::Entry> pending = routed_.takeToDest(linkId);
  if (pending.empty()) return;
  // What is still in the backlog never reached the peer: its sender may
  // send it again. What was handed over may have been carried out (a job's
  // input applied), which the sender must not take for undelivered.
  std::set<std::string> waiting;
  backlogs_.forEachWaiting(linkId, [&](const std::string& msg) {
    auto env = parseEnvelope(msg);
    if (env && !env->reqId.empty() && !env->command.empty()) waiting.insert(env->reqId);
  });
  std::set<LinkId> sources;
  for (const RoutedRequests::Entry& e : pending) {
    RpcMessage resp;
    resp.ResId = e.rpcId;
    resp.Error = waiting.contains(e.rpcId) ? fmt::format("no route for {}", base::Q(e.destRouteId))
                                           : std::string("link closed before the response");
    sendOwn_withLock(e.sourceLinkId, EncodeRpcMessage(resp), kLabelNoRouteErr);
    sources.insert(e.sourceLinkId);
  }
  // A link held back for its routed requests may go on now.
  for (LinkId source : sources) {
    auto fit = flows_.find(source);
    if (fit == flows_.end() || fit->second.parked != ParkReason::kRouted) continue;
    defer_withLock([w = weak_from_this(), source] {
      if (auto self = w.lock()) self->resumeRouted(source);
    });
  }
}

// ---------------------------------------------------------------------------
// Trust, routes and look-ups

base::Result<> KuvRouter::trustLink(LinkId linkId, std::string_view linkKind, std::string_view credential,
                                    std::string_view reqId) {
  std::shared_ptr<AbstractRpcClient> client;
  base::Result<> result;
  {
    base::MutexLock g(lock_);
    auto it = linkMap_.find(linkId);
    if (it == linkMap_.end()) return {};
    linkMeta& meta = it->second;
    // A trusted link keeps its kind: a leaf behind a router link could
    // otherwise turn the whole link into its own (and a re-trusted leaf could
    // take any route by binding it again).
    if (meta.trusted && meta.linkKind != linkKind)
      return base::Errorf("cannot trust link {} as {}, it is already trusted as {}", linkId, base::Q(linkKind),
                          base::Q(meta.linkKind));
    if (meta.trusted) return {};
    auto fit = flows_.find(linkId);
    if (fit != flows_.end() && fit->second.local) {
      // Each trusted local link holds a route at the host: bounded per token,
      // and in all, where the token holding the most gives way.
      LocalLinkQuota::Decision d = quota_.admit(
          linkId, std::string(credential),
          [this](LinkId l) REQUIRES(lock_) {
            auto f = flows_.find(l);
            return f == flows_.end() || served_.servedOf(l) > 0 || f->second.subscribed() || !f->second.inbox.empty() ||
                   routed_.countFrom(l) > 0;
          },
          [this](LinkId l) REQUIRES(lock_) {
            auto f = flows_.find(l);
            return f != flows_.end() ? f->second.lastActive : rt::TimePoint{};
          });
      if (!d.admitted) {
        base::Logf("kuvrouter refused link {}: {}, closing it", meta.Name(), d.refusal);
        if (reqId.empty()) {
          backlogs_.markForDisconnect(linkId);
        } else {
          closeAfterAnswer_[linkId] = std::string(reqId);
        }
        result = base::Error(d.refusal);
      } else if (d.evicted != NoLinkId) {
        auto vit = linkMap_.find(d.evicted);
        // What it waits for (answers, events) is lost with it.
        base::Logf("kuvrouter closing link {} of the token holding the most links ({} local links), to admit {}",
                   vit != linkMap_.end() ? vit->second.Name() : std::to_string(d.evicted), kMaxLocalLinks,
                   meta.Name());
        backlogs_.markForDisconnect(d.evicted);
      }
    }
    if (result) {
      base::Logf("kuvrouter trust link {} kind={}", meta.Name(), linkKind);
      meta.trusted = true;
      meta.linkKind = std::string(linkKind);
      client = meta.client;
    }
    processPendingDisconnects_withLock();
  }
  runDeferred();
  if (client) client->NotifyTrusted();
  return result;
}

base::Result<> KuvRouter::checkRouteHolder(LinkId linkId, std::string_view routeId, std::string_view credential) {
  base::MutexLock g(lock_);
  const std::string cred(credential);
  return checkRouteHolder_withLock(linkId, std::string(routeId), &cred);
}

base::Result<> KuvRouter::checkRouteHolder_withLock(LinkId linkId, const std::string& routeId,
                                                    const std::string* credential) {
  auto rit = routeMap_.find(routeId);
  if (rit == routeMap_.end() || rit->second == linkId || !linkMap_.contains(rit->second)) return {};
  const LinkId holder = rit->second;
  bool refused = false;
  auto hit = flows_.find(holder);
  // The server's own routes never move; a client on the local socket takes a
  // route from another only when both hold the same credential (another
  // process of the same client).
  if (hit != flows_.end() && hit->second.inProcess) {
    refused = true;
  } else if (auto fit = flows_.find(linkId); fit != flows_.end() && fit->second.local) {
    const std::string* held = quota_.credentialOf(holder);
    refused = held == nullptr || credential == nullptr || *held != *credential;
  }
  if (!refused) return {};
  base::Error err = base::Errorf("cannot bind route {} to link {} (route is held by link {})", base::Q(routeId),
                                 linkId, holder);
  base::Logf("kuvrouter {}", err.message());
  return err;
}

// The announcement goes in the same critical section as the change, so the
// upstream learns of bindings in the order they were made, and before
// anything sent upstream after them (an answer saying a route is ready).
base::Result<> KuvRouter::bindRoute(LinkId linkId, std::string_view routeId, bool isSourceRoute) {
  return underLock([&]() REQUIRES(lock_) { return bindRoute_withLock(linkId, routeId, isSourceRoute); });
}

base::Result<> KuvRouter::checkBindable(std::string_view routeId) {
  base::MutexLock g(lock_);
  return checkBindable_withLock(routeId);
}

base::Result<> KuvRouter::checkBindable_withLock(std::string_view routeId) const {
  // Below an upstream, the host's own routes are reached through it: a peer
  // here binding one would take requests (and events) meant for the host.
  const bool hostRoute = routeId.starts_with(kTabRoutePrefix) || routeId.starts_with(kFeBlockRoutePrefix) ||
                         routeId == kDefaultRoute || routeId == kElectronRoute;
  if (!isBindableRouteId(routeId) || (hostRoute && upstreamLinkId_ != NoLinkId))
    return base::Errorf("router cannot register {} route (invalid routeid)", base::Q(routeId));
  return {};
}

base::Result<> KuvRouter::bindRoute_withLock(LinkId linkId, std::string_view routeId, bool isSourceRoute) {
  if (linkId == NoLinkId) return base::Errorf("cannot bindroute {} to NoLinkId", base::Q(routeId));
  if (auto r = checkBindable_withLock(routeId); !r) return r;
  const std::string route(routeId);
  auto it = linkMap_.find(linkId);
  if (it == linkMap_.end())
    return base::Errorf("cannot bind route {}, no link with id {} found", base::Q(routeId), linkId);
  linkMeta& meta = it->second;
  if (!meta.trusted) return base::Errorf("cannot bind route {}, link {} is not trusted", base::Q(routeId), linkId);
  if (isSourceRoute) {
    if (meta.linkKind != kLinkKindLeaf)
      return base::Errorf("cannot bind source route {} to link {} (link is not a leaf)", base::Q(routeId), linkId);
    if (!meta.sourceRouteId.empty() && meta.sourceRouteId != routeId)
      return base::Errorf("cannot bind source route {} to link {} (link already has source route {})",
                          base::Q(routeId), linkId, base::Q(meta.sourceRouteId));
  } else if (meta.linkKind != kLinkKindRouter) {
    return base::Errorf("cannot bind route {} to link {} (link is not a router)", base::Q(routeId), linkId);
  }
  if (auto r = checkRouteHolder_withLock(linkId, route, quota_.credentialOf(linkId)); !r) return r;
  if (isSourceRoute) meta.sourceRouteId = route;
  // A job manager's link, whoever registered it, serves the host alone.
  if (isSourceRoute && route.starts_with(kJobRoutePrefix)) {
    if (auto fit = flows_.find(linkId); fit != flows_.end()) fit->second.hostOnly = true;
  }
  routeMap_[route] = linkId;
  routeBound_.NotifyAll();
  noteBound_withLock(route);
  base::Logf("kuvrouter bind route {} to {}", base::Q(routeId), meta.Name());
  sendRouteChangeUpstream_withLock(route, true);  // bindable routes never begin with "$"
  if (isRootRouter_) defer_withLock([self = shared_from_this(), route] { self->publishRouteToBroker(route); });
  return {};
}

base::Result<> KuvRouter::unbindRoute(LinkId linkId, std::string_view routeId) {
  if (linkId == NoLinkId) return base::Errorf("cannot unbind {} to NoLinkId", base::Q(routeId));
  underLock([&]() REQUIRES(lock_) { unbindRoute_withLock(linkId, std::string(routeId)); });
  return {};
}

void KuvRouter::unbindRoute_withLock(LinkId linkId, const std::string& route) {
  auto it = routeMap_.find(route);
  // Nothing was bound to this link: saying so upstream would make the host
  // forget a route that another link still serves.
  if (it == routeMap_.end() || it->second != linkId) return;
  routeMap_.erase(it);
  if (auto lit = linkMap_.find(linkId); lit != linkMap_.end())
    base::Logf("kuvrouter unbind route {} from {}", base::Q(route), lit->second.Name());
  sendRouteChangeUpstream_withLock(route, false);
  if (isRootRouter_) defer_withLock([self = shared_from_this(), route] { self->unsubscribeFromBroker(route); });
  // The endpoints here give up what they send to a reader that has gone.
  for (const auto& [id, weak] : inProcess_) {
    if (id == linkId) continue;
    defer_withLock([weak = weak, route] {
      if (auto rpc = weak.lock()) rpc->RouteUnbound(route);
    });
  }
}

std::string KuvRouter::LinkCredential(LinkId linkId) {
  base::MutexLock g(lock_);
  const std::string* credential = quota_.credentialOf(linkId);
  return credential ? *credential : std::string();
}

std::optional<linkMeta> KuvRouter::getLinkMeta(LinkId linkId) {
  if (linkId == NoLinkId) return std::nullopt;
  base::MutexLock g(lock_);
  auto it = linkMap_.find(linkId);
  if (it == linkMap_.end()) return std::nullopt;
  return it->second;
}

std::optional<linkMeta> KuvRouter::getLinkForRoute(std::string_view routeId) {
  if (routeId.empty()) return std::nullopt;
  base::MutexLock g(lock_);
  auto rit = routeMap_.find(std::string(routeId));
  if (rit == routeMap_.end()) return std::nullopt;
  auto it = linkMap_.find(rit->second);
  if (it == linkMap_.end()) return std::nullopt;
  return it->second;
}

LinkId KuvRouter::GetLinkIdForRoute(std::string_view routeId) {
  auto meta = getLinkForRoute(routeId);
  return meta ? meta->linkId : NoLinkId;
}

base::Result<> KuvRouter::WaitForRegister(const rt::Context& ctx, std::string_view routeId, LinkId linkId) {
  const std::string route(routeId);
  // The context's end wakes the wait. Taking the lock before notifying makes
  // sure the waiter is either before its look at the context or waiting.
  rt::DoneRegistration onDone = ctx.OnDone([w = weak_from_this()] {
    if (std::shared_ptr<KuvRouter> r = w.lock()) {
      { base::MutexLock g(r->lock_); }
      r->routeBound_.NotifyAll();
    }
  });
  base::Result<> result;
  {
    base::MutexLock g(lock_);
    for (;;) {
      auto it = routeMap_.find(route);
      if (it != routeMap_.end() && linkMap_.contains(it->second) && (linkId == NoLinkId || it->second == linkId))
        break;
      if (closed_) {
        result = base::Error("router is closed");
        break;
      }
      if (ctx.Done()) {
        result = *ctx.Err();
        break;
      }
      routeBound_.Wait(lock_);
    }
  }
  onDone.Stop();
  return result;
}

bool KuvRouter::IsRootRouter() {
  base::MutexLock g(lock_);
  return isRootRouter_;
}

void KuvRouter::SetAsRootRouter() {
  base::MutexLock g(lock_);
  isRootRouter_ = true;
  auto it = routeMap_.find(std::string(kControlRoute));
  if (it == routeMap_.end()) return;
  routeMap_[std::string(kControlRootRoute)] = it->second;
  routeBound_.NotifyAll();
  base::Logf("kuvrouter registered control:root route linkid={}", it->second);
}

}  // namespace kuvutil
