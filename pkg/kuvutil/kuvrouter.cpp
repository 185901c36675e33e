#include "pkg/kuvutil/kuvrouter.h"

#include <algorithm>

#include "pkg/base/log.h"
#include "pkg/base/quote.h"
#include "pkg/base/strings.h"
#include "pkg/base/uuid.h"
#include "pkg/kuvrpc/rpctypes.h"
#include "pkg/kuvutil/kuvroutercontrol.h"
#include "pkg/kuvutil/rpcdata.h"
#include "pkg/kuvutil/rpcmessage.h"
#include "pkg/kuvutil/serverimpl.h"
#include "pkg/panichandler/panichandler.h"
#include "pkg/rt/task.h"

namespace kuvutil {
namespace {

using baseds::LinkId;
using baseds::NoLinkId;

constexpr LinkId kControlLinkId = 1;

// Labels of the sending paths, passed to a link's SendRpcMessage.
constexpr std::string_view kLabelRoute = "route";
constexpr std::string_view kLabelRouteUpstream = "route-upstream";
constexpr std::string_view kLabelLink = "link";
constexpr std::string_view kLabelNoRouteErr = "no-route-err";
constexpr std::string_view kLabelUnauthenticated = "unauthenticated";
constexpr std::string_view kLabelEventRecv = "eventrecv";
constexpr std::string_view kLabelUpstreamAnnounce = "upstream-announce";
constexpr std::string_view kLabelUpstreamUnannounce = "upstream-unannounce";

// A peer's time-out is taken up to this bound when a routed request's expiry
// is computed, so an absurd value cannot overflow the clock's arithmetic.
constexpr int64_t kMaxRoutedTimeoutMs = int64_t{30} * 24 * 3600 * 1000;

}  // namespace

// ---------------------------------------------------------------------------
// Route ids

std::string MakeLinkRouteId(LinkId linkId) { return fmt::format("{}{}", kLinkRoutePrefix, linkId); }
std::string MakeProcRouteId(std::string_view procId) { return fmt::format("{}{}", kProcRoutePrefix, procId); }
std::string MakeRandomProcRouteId() { return MakeProcRouteId(base::UUID::NewV4().String()); }
std::string MakeJobRouteId(std::string_view jobId) { return fmt::format("{}{}", kJobRoutePrefix, jobId); }
std::string MakeConnectionRouteId(std::string_view connName) {
  return fmt::format("{}{}", kConnRoutePrefix, connName);
}
std::string MakeTabRouteId(std::string_view tabId) { return fmt::format("{}{}", kTabRoutePrefix, tabId); }
std::string MakeFeBlockRouteId(std::string_view blockId) {
  return fmt::format("{}{}", kFeBlockRoutePrefix, blockId);
}

bool isBindableRouteId(std::string_view routeId) {
  return !routeId.empty() && routeId[0] != '$' && !routeId.starts_with(kLinkRoutePrefix);
}

std::string linkMeta::Name() const { return fmt::format("{}#[{}]", linkId, client ? client->GetPeerInfo() : ""); }

// ---------------------------------------------------------------------------
// Construction and registration

KuvRouter::KuvRouter(Key, rt::Clock& clock)
    : inputCh_(rt::MakeChan<routerInput>(kRouterInputChSize)),
      clock_(clock),
      backlogs_(
          [this](LinkId id) REQUIRES(lock_) {
            auto it = linkMap_.find(id);
            return it != linkMap_.end() ? it->second.Name() : std::to_string(id);
          },
          hasPendingDisconnects_) {}

KuvRouter::~KuvRouter() = default;

std::shared_ptr<KuvRouter> NewKuvRouter(rt::Clock* clock) {
  auto router = std::make_shared<KuvRouter>(KuvRouter::Key(), clock != nullptr ? *clock : rt::SystemClock());
  router->registerControlPlane();
  return router;
}

std::shared_ptr<ServerImpl> KuvRouter::makeControlImpl() {
  return std::make_shared<KuvRouterControlImpl>(weak_from_this());
}

void KuvRouter::registerControlPlane() {
  kuvrpc::RpcContext ctx;
  ctx.RouteId = std::string(kControlRoute);
  controlRpc_ = MakeKuvRpc(ctx, makeControlImpl(), "control");
  const LinkId id = registerLink(controlRpc_);
  (void)trustLink(id, kLinkKindLeaf);
  {
    base::MutexLock g(lock_);
    linkMap_[id].sourceRouteId = std::string(kControlRoute);
    routeMap_[std::string(kControlRoute)] = id;
    base::Logf("kuvrouter registered control route {} linkid={}", base::Q(kControlRoute), id);
  }
  attachInProcess(id, controlRpc_);
}

LinkId KuvRouter::registerLink(std::shared_ptr<AbstractRpcClient> link) {
  AbstractRpcClient& client = *link;
  base::MutexLock g(lock_);
  const LinkId id = ++nextLinkId_;
  linkMeta meta;
  meta.linkId = id;
  meta.client = std::move(link);
  base::Logf("kuvrouter register link {}", meta.Name());
  linkMap_.emplace(id, std::move(meta));
  if (client.Disconnectable()) backlogs_.addDisconnectable(id);
  client.SetRoomCallback([w = weak_from_this(), id] {
    if (auto r = w.lock()) r->refillLink(id);
  });
  return id;
}

void KuvRouter::startRecvLoop(LinkId linkId, std::shared_ptr<AbstractRpcClient> link) {
  rt::Go("KuvRouter:runLinkClientRecvLoop", [self = shared_from_this(), linkId, link = std::move(link)] {
    self->runLinkClientRecvLoop(linkId, link);
  });
}

LinkId KuvRouter::RegisterUntrustedLink(std::shared_ptr<AbstractRpcClient> link) {
  const LinkId id = registerLink(link);
  startRecvLoop(id, std::move(link));
  return id;
}

base::Result<LinkId> KuvRouter::RegisterTrustedLeaf(std::shared_ptr<AbstractRpcClient> link,
                                                    std::string_view routeId) {
  if (!isBindableRouteId(routeId)) return base::Errorf("invalid routeid {}", base::Q(routeId));
  const LinkId id = registerLink(link);
  (void)trustLink(id, kLinkKindLeaf);
  (void)bindRoute(id, routeId, true);
  startRecvLoop(id, std::move(link));
  return id;
}

base::Result<LinkId> KuvRouter::RegisterInProcessLeaf(std::shared_ptr<KuvRpc> rpc, std::string_view routeId) {
  if (!isBindableRouteId(routeId)) return base::Errorf("invalid routeid {}", base::Q(routeId));
  const LinkId id = registerLink(rpc);
  (void)trustLink(id, kLinkKindLeaf);
  (void)bindRoute(id, routeId, true);
  attachInProcess(id, rpc);
  return id;
}

// Takes an in-process endpoint's messages as its receive task would have
// taken them from OutputCh, on the sender's thread. Safe there because a
// delivery into an endpoint (KuvRpc::SendRpcMessage) only queues: a dispatch
// never runs an endpoint's handlers, so no sender is ever inside a dispatch
// already. The router's send never waits on a link; the one wait is for the
// router's input queue, which its dispatcher empties without waiting.
class KuvRouter::inProcessOutput final : public DirectOutput {
 public:
  inProcessOutput(std::weak_ptr<KuvRouter> router, LinkId linkId) : router_(std::move(router)), linkId_(linkId) {}

  bool TryWriteNow(std::string& msg) override {
    std::shared_ptr<KuvRouter> router = router_.lock();
    if (!router) return false;  // queued in OutputCh, where nothing reads it, as with no receive task
    std::vector<std::string> batch;
    batch.push_back(std::move(msg));
    std::vector<routerInput> inputs;
    // A link already let go drops the message, as its receive task would.
    (void)router->handleTrustedBatch(linkId_, batch, inputs);
    return true;
  }

  void OutputEnded() override {
    if (std::shared_ptr<KuvRouter> router = router_.lock()) router->unregisterLink(linkId_, true);
  }

 private:
  const std::weak_ptr<KuvRouter> router_;
  const LinkId linkId_;
};

void KuvRouter::attachInProcess(LinkId linkId, const std::shared_ptr<KuvRpc>& rpc) {
  rpc->SetDirectOutput(std::make_shared<inProcessOutput>(weak_from_this(), linkId));
  rpc->RunLoopOnDemand();
}

LinkId KuvRouter::RegisterTrustedRouter(std::shared_ptr<AbstractRpcClient> link) {
  const LinkId id = registerLink(link);
  (void)trustLink(id, kLinkKindRouter);
  startRecvLoop(id, std::move(link));
  return id;
}

LinkId KuvRouter::RegisterUpstream(std::shared_ptr<AbstractRpcClient> link) {
  if (IsRootRouter()) base::Panic("cannot register upstream for root router");
  const LinkId id = registerLink(link);
  (void)trustLink(id, kLinkKindRouter);
  {
    base::MutexLock g(lock_);
    upstreamLinkId_ = id;
  }
  startRecvLoop(id, std::move(link));
  return id;
}

void KuvRouter::UnregisterLink(LinkId linkId) { unregisterLink(linkId, false); }

void KuvRouter::unregisterLink(LinkId linkId, bool afterQueued) {
  if (linkId == kControlLinkId) return;
  for (const std::string& route : getRoutesForLink(linkId)) (void)unbindRoute(linkId, route);
  std::shared_ptr<AbstractRpcClient> client;
  {
    base::MutexLock g(lock_);
    if (auto it = linkMap_.find(linkId); it != linkMap_.end()) {
      base::Logf("kuvrouter unregister link {}", it->second.Name());
      client = std::move(it->second.client);
      linkMap_.erase(it);
    }
    if (upstreamLinkId_ == linkId) {
      upstreamLinkId_ = NoLinkId;
      backlogs_.upstreamGone();
    }
    // A route bound while the link was being let go.
    for (auto it = routeMap_.begin(); it != routeMap_.end();) {
      if (it->second == linkId) {
        sendRouteChangeUpstream_withLock(it->first, false);
        it = routeMap_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = rpcMap_.begin(); it != rpcMap_.end();) {
      if (it->second.sourceLinkId == linkId) {
        rpcExpiry_.erase(it->second.expiry);
        it = rpcMap_.erase(it);
      } else {
        ++it;
      }
    }
    backlogs_.forget(linkId);
    closeAfterAnswer_.erase(linkId);
    if (auto cit = localLinkCredential_.find(linkId); cit != localLinkCredential_.end()) {
      if (auto pit = localLinksPerCredential_.find(cit->second);
          pit != localLinksPerCredential_.end() && --pit->second == 0) {
        localLinksPerCredential_.erase(pit);
      }
      localLinkCredential_.erase(cit);
    }
  }
  processPendingDisconnects();
  if (!client) return;
  if (afterQueued) {
    client->CloseLinkOutputAfterQueued();
  } else {
    client->CloseLinkOutput();
  }
}

void KuvRouter::Close() {
  std::vector<std::shared_ptr<AbstractRpcClient>> links;
  {
    base::MutexLock g(lock_);
    if (closed_) return;
    closed_ = true;
    for (auto& [id, meta] : linkMap_) links.push_back(meta.client);
    backlogs_.clear();
  }
  linkBacklogCond_.NotifyAll();
  inputCh_->Close();
  for (auto& link : links) {
    if (link) link->CloseLinkOutput();
  }
}

// ---------------------------------------------------------------------------
// Trust, routes and look-ups

base::Result<> KuvRouter::trustLink(LinkId linkId, std::string_view linkKind, std::string_view credential,
                                    std::string_view reqId) {
  std::shared_ptr<AbstractRpcClient> client;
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
    if (backlogs_.isDisconnectable(linkId)) {
      // Each trusted local link holds threads here and a route at the host:
      // bounded per token, so one token cannot shut other clients out, and
      // in all.
      auto cit = localLinksPerCredential_.find(std::string(credential));
      std::string refusal;
      if (localLinkCredential_.size() >= kMaxLocalLinks) {
        refusal = fmt::format("too many local links (at most {})", kMaxLocalLinks);
      } else if (cit != localLinksPerCredential_.end() && cit->second >= kMaxLinksPerToken) {
        refusal = fmt::format("too many links for this token (at most {})", kMaxLinksPerToken);
      }
      if (!refusal.empty()) {
        base::Logf("kuvrouter refused link {}: {}, closing it", meta.Name(), refusal);
        if (reqId.empty()) {
          backlogs_.markForDisconnect(linkId);
        } else {
          closeAfterAnswer_[linkId] = std::string(reqId);
        }
        return base::Error(refusal);
      }
      ++localLinksPerCredential_[std::string(credential)];
      localLinkCredential_.emplace(linkId, std::string(credential));
    }
    base::Logf("kuvrouter trust link {} kind={}", meta.Name(), linkKind);
    meta.trusted = true;
    meta.linkKind = std::string(linkKind);
    client = meta.client;
  }
  if (client) client->NotifyTrusted();
  return {};
}

// The announcement goes in the same critical section as the change, so the
// upstream learns of bindings in the order they were made, and before
// anything sent upstream after them (an answer saying a route is ready).
base::Result<> KuvRouter::bindRoute(LinkId linkId, std::string_view routeId, bool isSourceRoute) {
  if (linkId == NoLinkId) return base::Errorf("cannot bindroute {} to NoLinkId", base::Q(routeId));
  if (!isBindableRouteId(routeId))
    return base::Errorf("router cannot register {} route (invalid routeid)", base::Q(routeId));
  const std::string route(routeId);
  {
    base::MutexLock g(lock_);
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
      meta.sourceRouteId = route;
    } else if (meta.linkKind != kLinkKindRouter) {
      return base::Errorf("cannot bind route {} to link {} (link is not a router)", base::Q(routeId), linkId);
    }
    routeMap_[route] = linkId;
    base::Logf("kuvrouter bind route {} to {}", base::Q(routeId), meta.Name());
    sendRouteChangeUpstream_withLock(route, true);  // bindable routes never begin with "$"
  }
  processPendingDisconnects();
  if (IsRootRouter()) publishRouteToBroker(route);
  return {};
}

base::Result<> KuvRouter::unbindRoute(LinkId linkId, std::string_view routeId) {
  if (linkId == NoLinkId) return base::Errorf("cannot unbind {} to NoLinkId", base::Q(routeId));
  const std::string route(routeId);
  {
    base::MutexLock g(lock_);
    auto it = routeMap_.find(route);
    // Nothing was bound to this link: saying so upstream would make the host
    // forget a route that another link still serves.
    if (it == routeMap_.end() || it->second != linkId) return {};
    routeMap_.erase(it);
    if (auto lit = linkMap_.find(linkId); lit != linkMap_.end())
      base::Logf("kuvrouter unbind route {} from {}", base::Q(routeId), lit->second.Name());
    sendRouteChangeUpstream_withLock(route, false);
  }
  processPendingDisconnects();
  if (IsRootRouter()) unsubscribeFromBroker(route);
  return {};
}

std::vector<std::string> KuvRouter::getRoutesForLink(LinkId linkId) {
  std::vector<std::string> routes;
  base::MutexLock g(lock_);
  for (const auto& [route, id] : routeMap_) {
    if (id == linkId) routes.push_back(route);
  }
  return routes;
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

base::Result<> KuvRouter::WaitForRegister(const rt::Context& ctx, std::string_view routeId) {
  for (;;) {
    if (getLinkForRoute(routeId)) return {};
    if (ctx.WaitFor(kWaitForRegisterPollInterval)) return *ctx.Err();
  }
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
  base::Logf("kuvrouter registered control:root route linkid={}", it->second);
}

void KuvRouter::publishRouteToBroker(const std::string& routeId) {
  (void)panichandler::Guard("KuvRouter:publishRouteToBroker", [&] {
    vps::VornEvent ev;
    ev.Event = "route:up";
    ev.Scopes = {routeId};
    vps::GlobalBroker().Publish(ev);
  });
}

void KuvRouter::unsubscribeFromBroker(const std::string& routeId) {
  (void)panichandler::Guard("KuvRouter:unregisterRoute:routedown", [&] {
    vps::GlobalBroker().UnsubscribeAll(routeId);
    vps::VornEvent ev;
    ev.Event = "route:down";
    ev.Scopes = {routeId};
    vps::GlobalBroker().Publish(ev);
  });
}

BacklogStats KuvRouter::GetBacklogStats(LinkId linkId) {
  base::MutexLock g(lock_);
  return backlogs_.stats(linkId);
}

size_t KuvRouter::RoutedRequestCount() {
  base::MutexLock g(lock_);
  return rpcMap_.size();
}

// ---------------------------------------------------------------------------
// Receive tasks

namespace {

// What a receive task takes from its link per wake-up at most.
constexpr size_t kRecvBatchMessages = 32;

}  // namespace

void KuvRouter::runLinkClientRecvLoop(LinkId linkId, std::shared_ptr<AbstractRpcClient> link) {
  std::string name;
  if (auto meta = getLinkMeta(linkId)) {
    name = meta->Name();
  } else {
    name = std::to_string(linkId);
  }
  base::Logf("link recvloop start for {}", name);
  // Trust is never withdrawn, so once seen it need not be looked up again.
  bool seenTrusted = false;
  size_t untrustedMessages = 0;
  std::vector<std::string> batch;
  std::vector<routerInput> inputs;
  bool open = true;
  bool inputEnded = false;
  while (open) {
    // Everything the link has ready is handled in one go: one look-up of the
    // link and one hold of the router lock for all of it.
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
    if (seenTrusted) {
      open = handleTrustedBatch(linkId, batch, inputs);
      continue;
    }
    for (std::string& msg : batch) {
      open = handleLinkMessage(linkId, name, std::move(msg), seenTrusted, untrustedMessages);
      if (!open) break;
    }
  }
  // Only now, with everything the peer sent handed on: its owner, who saw
  // the end first, would have dropped the last of it.
  if (inputEnded) unregisterLink(linkId, true);
  base::Logf("link recvloop done for {} ({})", name, "unknown");
}

bool KuvRouter::handleTrustedBatch(LinkId linkId, std::vector<std::string>& batch, std::vector<routerInput>& inputs) {
  inputs.clear();
  for (std::string& msg : batch) {
    auto env = parseEnvelope(msg);
    if (!env) continue;
    inputs.push_back(routerInput{std::move(msg), linkId, std::move(*env)});
  }
  if (inputs.empty()) return true;
  std::string sourceRouteId;
  {
    base::MutexLock g(lock_);
    auto it = linkMap_.find(linkId);
    if (it == linkMap_.end()) return false;
    sourceRouteId = it->second.sourceRouteId;
  }
  for (routerInput& in : inputs) {
    if (in.env.isRequestOrCancel()) rewriteRequest(in, sourceRouteId);
  }
  enqueueInputs(inputs);
  processPendingDisconnects();
  return true;
}

void KuvRouter::rewriteRequest(routerInput& in, const std::string& sourceRouteId) {
  rpcEnvelope& e = in.env;
  if (!sourceRouteId.empty()) e.source = sourceRouteId;
  if (e.route.empty()) e.route = std::string(kDefaultRoute);
  std::string rewritten = encodeEnvelope(e, std::string_view(in.msgBytes).substr(e.dataPos, e.dataLen));
  if (e.dataLen > 0) e.dataPos = rewritten.size() - 1 - e.dataLen;
  in.msgBytes = std::move(rewritten);
}

bool KuvRouter::handleLinkMessage(LinkId linkId, const std::string& name, std::string&& msg, bool& seenTrusted,
                                  size_t& untrustedMessages) {
  if (!seenTrusted) {
    auto meta = getLinkMeta(linkId);
    if (!meta) return false;
    seenTrusted = meta->trusted;
    // A peer that keeps talking without authenticating (each request may
    // hold a task for a slow token check) is let go.
    if (!seenTrusted && ++untrustedMessages > kMaxUntrustedLinkMessages) {
      base::Logf("kuvrouter link {} sent more than {} messages without authenticating, closing it", name,
                 kMaxUntrustedLinkMessages);
      UnregisterLink(linkId);
      return false;
    }
  }
  auto env = parseEnvelope(msg);
  if (!env) return true;
  routerInput in{std::move(msg), linkId, std::move(*env)};
  rpcEnvelope& e = in.env;
  bool registered = false;
  bool trusted = false;
  bool isRoot = false;
  bool answersRequestSentHere = false;
  std::string sourceRouteId;
  {
    base::MutexLock g(lock_);
    if (auto it = linkMap_.find(linkId); it != linkMap_.end()) {
      registered = true;
      trusted = it->second.trusted;
      sourceRouteId = it->second.sourceRouteId;
      isRoot = isRootRouter_;
      if (!trusted && !e.isRequestOrCancel()) {
        const rpcRoutingInfo* info = getRouteInfo_withLock(e.resId);
        answersRequestSentHere = info != nullptr && info->destLinkId == linkId;
      }
    }
  }
  if (!registered) return false;
  if (e.isRequestOrCancel()) {
    rewriteRequest(in, sourceRouteId);
    if (!trusted) {
      const bool toControl = e.route == kControlRoute || (isRoot && e.route == kControlRootRoute);
      if (!toControl) {
        sendControlUnauthenticatedErrorResponse(e, linkId);
        processPendingDisconnects();
        return true;
      }
      base::Logf("kuvrouter control-msg route={} link={} command={} source={}", e.route, name,
                 base::EscapeControls(e.command), base::EscapeControls(e.source));
    }
  } else if (!trusted && !answersRequestSentHere) {
    return true;
  }
  std::vector<routerInput> one;
  one.push_back(std::move(in));
  enqueueInputs(one);
  processPendingDisconnects();
  return true;
}

void KuvRouter::sendControlUnauthenticatedErrorResponse(const rpcEnvelope& env, LinkId linkId) {
  if (env.reqId.empty()) return;
  base::MutexLock g(lock_);
  auto it = linkMap_.find(linkId);
  if (it == linkMap_.end()) return;
  RpcMessage resp;
  resp.Source = std::string(kControlRoute);
  resp.ResId = env.reqId;
  resp.Error = fmt::format("link is unauthenticated ({}), cannot call {}", it->second.Name(), base::Q(env.command));
  std::shared_ptr<AbstractRpcClient> client = it->second.client;
  sendRpcMessageToLink_withLock(linkId, *client, EncodeRpcMessage(resp), NoLinkId, kLabelUnauthenticated);
}

// ---------------------------------------------------------------------------
// Dispatcher

namespace {
// What a dispatching task takes from the queue per hold of the router lock.
constexpr size_t kDispatchBatchMessages = 32;
}  // namespace

// Whoever takes dispatchLock_ dispatches everything queued before letting it
// go and looks at the queue again afterwards, and whoever queues looks after
// queueing: an input is never left waiting with nobody dispatching. (Taking
// the lock only to look, and letting it go to queue, would break this: the
// one who failed to take it meanwhile has left, and the looker may then wait
// on a full queue that nobody empties.)
void KuvRouter::enqueueInputs(std::vector<routerInput>& inputs) {
  if (dispatchLock_.TryLock()) {
    // What is queued came first.
    dispatchQueue_withDispatchLock();
    if (!inputCh_->IsClosed()) dispatchAll(inputs);  // closed: the router is going
    dispatchLock_.Unlock();
    dispatchQueued();  // what others queued meanwhile
    return;
  }
  for (routerInput& in : inputs) {
    // A full queue waits for the one dispatching now, who empties it.
    if (inputCh_->Send(std::move(in)) != rt::ChanStatus::kOk) return;  // closed: the router is going
  }
  dispatchQueued();
}

void KuvRouter::dispatchQueued() {
  while (inputCh_->Len() > 0) {
    if (!dispatchLock_.TryLock()) return;  // its holder looks again once it lets go
    dispatchQueue_withDispatchLock();
    dispatchLock_.Unlock();
    processPendingDisconnects();
  }
}

void KuvRouter::dispatchQueue_withDispatchLock() {
  std::vector<routerInput> batch;
  for (;;) {
    batch.clear();
    while (batch.size() < kDispatchBatchMessages) {
      rt::RecvResult<routerInput> r = inputCh_->TryRecv();
      if (!r.ok()) break;
      batch.push_back(std::move(*r.value));
    }
    if (batch.empty()) return;
    dispatchAll(batch);
  }
}

void KuvRouter::dispatchAll(std::vector<routerInput>& inputs) {
  base::MutexLock g(lock_);
  for (routerInput& in : inputs) dispatch_withLock(std::move(in));
}

void KuvRouter::dispatch_withLock(routerInput&& in) {
  const rpcEnvelope& env = in.env;
  if (!env.command.empty()) {
    if (!env.reqId.empty()) {
      // A request id belongs to the link that first used it: another link
      // reusing it (a cancel dressed as a request, say) would take over the
      // entry, and the original's responses with it.
      const rpcRoutingInfo* info = getRouteInfo_withLock(env.reqId);
      if (info != nullptr && info->sourceLinkId != in.ingressLinkId) {
        refuseDuplicateRequest_withLock(env, in.ingressLinkId);
        return;
      }
    }
    if (isControlRoute_withLock(env.route) &&
        (env.command == kRouteAnnounceCommand || env.command == kRouteUnannounceCommand)) {
      // Applied here, in the order they arrived, rather than in a request task
      // of the control plane each, where an unannounce could overtake its
      // announce and leave a stale route.
      lock_.Unlock();
      applyRouteChangeRequest(env, in.ingressLinkId);
      lock_.Lock();
      return;
    }
    // Taken before the hand-over: the entry's life counts from the moment
    // the request left, not from whenever this thread gets to record it.
    const rt::TimePoint sentAt = clock_.Now();
    const LinkId dest = sendRoutedMessage_withLock(std::move(in.msgBytes), env.route, env.command, in.ingressLinkId);
    if (dest != NoLinkId) {
      registerRouteInfo_withLock(env, in.ingressLinkId, dest, sentAt);
      return;
    }
    lock_.Unlock();
    handleNoRoute(env, in.ingressLinkId);
    lock_.Lock();
    return;
  }
  if (!env.reqId.empty()) {
    // Only a real cancel, and only from the link that sent the request, may
    // reach the request's destination.
    if (!env.cancel) return;
    const rpcRoutingInfo* info = getRouteInfo_withLock(env.reqId);
    if (info == nullptr || info->sourceLinkId != in.ingressLinkId) return;
    const std::string destRoute = info->destRouteId;
    (void)sendRoutedMessage_withLock(std::move(in.msgBytes), destRoute, {}, in.ingressLinkId);
    return;
  }
  if (!env.resId.empty()) {
    const rpcRoutingInfo* info = getRouteInfo_withLock(env.resId);
    if (info == nullptr || !mayAnswer_withLock(*info, in.ingressLinkId)) return;
    const LinkId sourceLinkId = info->sourceLinkId;
    if (!env.cont) unregisterRouteInfo_withLock(env.resId);
    (void)sendMessageToLink_withLock(std::move(in.msgBytes), sourceLinkId, in.ingressLinkId);
    if (!closeAfterAnswer_.empty()) closeAfterAnswer_withLock(sourceLinkId, env.resId);
  }
}

LinkId KuvRouter::sendRoutedMessage_withLock(std::string&& msgBytes, const std::string& routeId,
                                             std::string_view command, LinkId ingressLinkId) {
  // Only this router's own control plane speaks to the root's (its forwarded
  // verify requests and its own authentication upstream); the root must never
  // take a request of a peer behind this router for one of this router's.
  if (routeId == kControlRootRoute && !isRootRouter_ && ingressLinkId != kControlLinkId) {
    logNoRoute(routeId, command);
    return NoLinkId;
  }
  if (routeId.starts_with(kLinkRoutePrefix)) {
    // A link number is a signed 32-bit decimal; anything else after "link:"
    // is a plain route.
    if (auto id = base::ParseInt32(std::string_view(routeId).substr(kLinkRoutePrefix.size()))) {
      // Link numbers are this router's own. The upstream reads the same
      // number as one of its links (maybe the one leading back here), so it
      // is reached by plain routes only.
      if (*id == upstreamLinkId_) return NoLinkId;
      return sendMessageToLink_withLock(std::move(msgBytes), *id, ingressLinkId) ? *id : NoLinkId;
    }
  }
  if (auto rit = routeMap_.find(routeId); rit != routeMap_.end()) {
    if (auto it = linkMap_.find(rit->second); it != linkMap_.end()) {
      // Sent back where it came from, it would come back again: a route the
      // peer itself should have served is no route.
      if (it->first == ingressLinkId) {
        logNoRoute(routeId, command);
        return NoLinkId;
      }
      sendRpcMessageToLink_withLock(it->first, *it->second.client, std::move(msgBytes), ingressLinkId, kLabelRoute);
      return it->first;
    }
  }
  // What came from the upstream and is served nowhere here goes no route:
  // sent back, a stale route would make it bounce for ever.
  if (upstreamLinkId_ != NoLinkId && ingressLinkId != upstreamLinkId_) {
    if (auto it = linkMap_.find(upstreamLinkId_); it != linkMap_.end()) {
      sendRpcMessageToLink_withLock(it->first, *it->second.client, std::move(msgBytes), ingressLinkId,
                                    kLabelRouteUpstream);
      return it->first;
    }
  }
  logNoRoute(routeId, command);
  return NoLinkId;
}

void KuvRouter::logNoRoute(const std::string& routeId, std::string_view command) {
  if (!command.empty()) {
    base::Logf("[router] no rpc for route id {} command:{}\n", base::Q(routeId), command);
  } else {
    base::Logf("[router] no rpc for route id {}\n", base::Q(routeId));
  }
}

bool KuvRouter::mayAnswer_withLock(const rpcRoutingInfo& info, LinkId linkId) const {
  if (info.destLinkId == linkId) return true;
  // The link it was handed to has gone and the peer serving its route came
  // back on a new link (a job manager reconnecting, say): the route's
  // holder answers. A "link:N" route is never bound, so only N answers it.
  if (linkMap_.contains(info.destLinkId)) return false;
  auto rit = routeMap_.find(info.destRouteId);
  return rit != routeMap_.end() && rit->second == linkId;
}

bool KuvRouter::isControlRoute_withLock(const std::string& routeId) const {
  return routeId == kControlRoute || (isRootRouter_ && routeId == kControlRootRoute);
}

void KuvRouter::refuseDuplicateRequest_withLock(const rpcEnvelope& env, LinkId ingressLinkId) {
  auto it = linkMap_.find(ingressLinkId);
  if (it == linkMap_.end()) return;
  base::Logf("[router] link {} reused request id {} of another link, refused\n", it->second.Name(),
             base::Q(env.reqId));
  RpcMessage resp;
  resp.Source = std::string(kControlRoute);
  resp.ResId = env.reqId;
  resp.Error = fmt::format("request id {} is already in use", base::Q(env.reqId));
  std::shared_ptr<AbstractRpcClient> client = it->second.client;
  sendRpcMessageToLink_withLock(ingressLinkId, *client, EncodeRpcMessage(resp), NoLinkId, kLabelLink);
}

base::Result<> KuvRouter::applyRouteChange(LinkId linkId, const std::string& routeId, bool announce) {
  if (routeId.empty())
    return base::Error(announce ? "no source in routeannounce" : "no source in routeunannounce");
  if (linkId == NoLinkId) return base::Error("no ingress link found");
  // bindRoute takes a plain route only from a trusted "router" link.
  if (announce) return bindRoute(linkId, routeId, false);
  // Only a trusted router link may withdraw routes, and only its own
  // (unbindRoute removes and unannounces nothing bound elsewhere): otherwise
  // any local peer could make the host forget other peers' routes.
  auto meta = getLinkMeta(linkId);
  if (!meta) return base::Errorf("cannot unbind route {}, no link with id {} found", base::Q(routeId), linkId);
  if (!meta->trusted) return base::Errorf("cannot unbind route {}, link {} is not trusted", base::Q(routeId), linkId);
  if (meta->linkKind != kLinkKindRouter)
    return base::Errorf("cannot unbind route {} from link {} (link is not a router)", base::Q(routeId), linkId);
  return unbindRoute(linkId, routeId);
}

void KuvRouter::applyRouteChangeRequest(const rpcEnvelope& env, LinkId ingressLinkId) {
  base::Result<> r = applyRouteChange(ingressLinkId, env.source, env.command == kRouteAnnounceCommand);
  if (env.reqId.empty()) return;
  RpcMessage resp;
  resp.Source = env.route;
  resp.ResId = env.reqId;
  if (!r) resp.Error = r.error().message();
  {
    base::MutexLock g(lock_);
    (void)sendMessageToLink_withLock(EncodeRpcMessage(resp), ingressLinkId, NoLinkId);
  }
}

bool KuvRouter::sendRoutedMessage(std::string&& msgBytes, const std::string& routeId, std::string_view command,
                                  LinkId ingressLinkId) {
  base::MutexLock g(lock_);
  return sendRoutedMessage_withLock(std::move(msgBytes), routeId, command, ingressLinkId) != NoLinkId;
}

bool KuvRouter::sendMessageToLink_withLock(std::string&& msgBytes, LinkId linkId, LinkId ingressLinkId) {
  // Nothing goes back out of the link it came in on (the router's own
  // answers come in on no link).
  if (linkId == ingressLinkId) return false;
  auto it = linkMap_.find(linkId);
  if (it == linkMap_.end()) return false;
  sendRpcMessageToLink_withLock(linkId, *it->second.client, std::move(msgBytes), ingressLinkId, kLabelLink);
  return true;
}

void KuvRouter::sendRpcMessageToLink_withLock(LinkId linkId, AbstractRpcClient& client, std::string&& msgBytes,
                                              LinkId ingressLinkId, std::string_view debugStr) {
  if (backlogs_.isMarked(linkId)) return;  // the link is being disconnected
  if (!backlogs_.has(linkId) &&
      client.SendRpcMessage(std::move(msgBytes), ingressLinkId, debugStr)) {
    return;
  }
  addToBacklog_withLock(linkId, std::move(msgBytes), ingressLinkId, debugStr);
}

void KuvRouter::handleNoRoute(const rpcEnvelope& env, LinkId ingressLinkId) {
  std::shared_ptr<AbstractRpcClient> ingress;
  {
    base::MutexLock g(lock_);
    auto it = linkMap_.find(ingressLinkId);
    if (it == linkMap_.end()) return;
    ingress = it->second.client;
  }
  const std::string errText = env.route.empty() ? std::string("no default route")
                                                : fmt::format("no route for {}", base::Q(env.route));
  if (!env.reqId.empty()) {
    RpcMessage resp;
    resp.ResId = env.reqId;
    resp.Error = errText;
    (void)sendRoutedMessage(EncodeRpcMessage(resp), env.source, env.command, NoLinkId);
    return;
  }
  if (env.command == "message") return;  // a notice never answers a notice
  RpcMessage notice;
  notice.Command = "message";
  notice.Route = env.source;
  notice.Source = std::string(kControlRoute);
  notice.Data = MarshalRpcData(kuvrpc::CommandMessageData{errText});
  base::MutexLock g(lock_);
  if (linkMap_.find(ingressLinkId) == linkMap_.end()) return;
  sendRpcMessageToLink_withLock(ingressLinkId, *ingress, EncodeRpcMessage(notice), NoLinkId, kLabelNoRouteErr);
}

// ---------------------------------------------------------------------------
// Routed-request table

void KuvRouter::registerRouteInfo_withLock(const rpcEnvelope& env, LinkId sourceLinkId, LinkId destLinkId,
                                           rt::TimePoint sentAt) {
  if (env.reqId.empty()) return;
  sweepExpiredRouteInfo_withLock();
  const int64_t timeoutMs =
      std::min(env.timeout > 0 ? env.timeout : kuvrpc::kDefaultRpcTimeoutMs, kMaxRoutedTimeoutMs);
  const rt::TimePoint expiresAt = sentAt + std::chrono::milliseconds(timeoutMs) + kRoutedRequestGrace;
  auto [it, inserted] = rpcMap_.try_emplace(env.reqId);
  if (!inserted) rpcExpiry_.erase(it->second.expiry);
  rpcRoutingInfo& info = it->second;
  info.rpcId = env.reqId;
  info.sourceLinkId = sourceLinkId;
  info.destRouteId = env.route;
  info.destLinkId = destLinkId;
  info.expiry = rpcExpiry_.emplace(expiresAt, env.reqId);
}

KuvRouter::rpcRoutingInfo* KuvRouter::getRouteInfo_withLock(const std::string& rpcId) {
  if (rpcId.empty()) return nullptr;
  auto it = rpcMap_.find(rpcId);
  if (it == rpcMap_.end()) return nullptr;
  if (it->second.expiry->first <= clock_.Now()) {
    rpcExpiry_.erase(it->second.expiry);
    rpcMap_.erase(it);
    return nullptr;
  }
  return &it->second;
}

void KuvRouter::unregisterRouteInfo_withLock(const std::string& rpcId) {
  auto it = rpcMap_.find(rpcId);
  if (it == rpcMap_.end()) return;
  rpcExpiry_.erase(it->second.expiry);
  rpcMap_.erase(it);
}

void KuvRouter::sweepExpiredRouteInfo_withLock() {
  const rt::TimePoint now = clock_.Now();
  while (!rpcExpiry_.empty() && rpcExpiry_.begin()->first <= now) {
    rpcMap_.erase(rpcExpiry_.begin()->second);
    rpcExpiry_.erase(rpcExpiry_.begin());
  }
}

// ---------------------------------------------------------------------------
// Backlogs

bool KuvRouter::isBacklogBounded_withLock(LinkId linkId, const linkMeta& meta) const {
  return linkId != upstreamLinkId_ && meta.client != nullptr && meta.client->BacklogBounded();
}

void KuvRouter::closeAfterAnswer_withLock(LinkId linkId, const std::string& reqId) {
  auto it = closeAfterAnswer_.find(linkId);
  if (it == closeAfterAnswer_.end() || it->second != reqId) return;
  closeAfterAnswer_.erase(it);
  auto lit = linkMap_.find(linkId);
  if (lit == linkMap_.end()) return;
  // A link whose answer is still waiting here does not read: it goes at once.
  if (backlogs_.has(linkId)) {
    backlogs_.markForDisconnect(linkId);
    return;
  }
  lit->second.client->CloseLinkOutputAfterQueued();
}

void KuvRouter::addToBacklog_withLock(LinkId linkId, std::string&& msgBytes, LinkId ingressLinkId,
                                      std::string_view debugStr) {
  RouterBacklogs::Bound bound = RouterBacklogs::Bound::kNone;
  if (linkId == upstreamLinkId_) {
    bound = RouterBacklogs::Bound::kUpstream;
  } else if (auto it = linkMap_.find(linkId); it != linkMap_.end() && isBacklogBounded_withLock(linkId, it->second)) {
    bound = RouterBacklogs::Bound::kLink;
  }
  if (backlogs_.add(linkId, bound, std::move(msgBytes), ingressLinkId, debugStr)) startBacklogPass_withLock();
}

void KuvRouter::processPendingDisconnects() {
  if (!hasPendingDisconnects_.load()) return;
  std::vector<LinkId> ids;
  {
    base::MutexLock g(lock_);
    ids = backlogs_.marked();
    hasPendingDisconnects_.store(false);
  }
  // UnregisterLink takes each id off the pending list once the link is gone.
  for (LinkId id : ids) UnregisterLink(id);
}

void KuvRouter::processOneBacklogRound() {
  base::MutexLock g(lock_);
  backlogs_.refillAll(
      [this](LinkId id) REQUIRES(lock_) {
        auto it = linkMap_.find(id);
        return it != linkMap_.end() ? it->second.client : std::shared_ptr<AbstractRpcClient>();
      },
      upstreamLinkId_);
}

void KuvRouter::refillLink(LinkId linkId) {
  base::MutexLock g(lock_);
  auto lit = linkMap_.find(linkId);
  if (lit == linkMap_.end()) return;  // the backlog pass reports it
  std::shared_ptr<AbstractRpcClient> client = lit->second.client;
  backlogs_.refill(linkId, *client, linkId == upstreamLinkId_);
}

void KuvRouter::processBacklog() {
  for (;;) {
    processOneBacklogRound();
    base::MutexLock g(lock_);
    if (closed_ || backlogs_.empty() ||
        linkBacklogCond_.WaitFor(lock_, kBacklogRetryInterval, [&]() REQUIRES(lock_) { return closed_; })) {
      backlogPassRunning_ = false;
      return;
    }
  }
}

void KuvRouter::startBacklogPass_withLock() {
  if (backlogPassRunning_ || closed_) return;
  backlogPassRunning_ = true;
  rt::Go("KuvRouter:processBacklog", [self = shared_from_this()] { self->processBacklog(); });
}

// ---------------------------------------------------------------------------
// Upstream queue

void KuvRouter::sendRouteChangeUpstream_withLock(const std::string& routeId, bool announce) {
  if (upstreamLinkId_ == NoLinkId) return;
  auto it = linkMap_.find(upstreamLinkId_);
  if (it == linkMap_.end()) return;
  RpcMessage msg;
  msg.Command = announce ? "routeannounce" : "routeunannounce";
  msg.Route = std::string(kControlRoute);
  msg.Source = routeId;
  std::shared_ptr<AbstractRpcClient> client = it->second.client;
  sendRpcMessageToLink_withLock(it->first, *client, EncodeRpcMessage(msg),
                                NoLinkId, announce ? kLabelUpstreamAnnounce : kLabelUpstreamUnannounce);
}

// ---------------------------------------------------------------------------
// Events

void KuvRouter::SendEvent(std::string_view routeId, const vps::VornEvent& event) {
  (void)panichandler::Guard("KuvRouter.SendEvent", [&] {
    RpcMessage msg;
    msg.Command = "eventrecv";
    msg.Route = std::string(routeId);
    msg.Data = json::RawMessage{json::Marshal(event)};
    std::string bytes = EncodeRpcMessage(msg);
    {
      base::MutexLock g(lock_);
      auto rit = routeMap_.find(std::string(routeId));
      if (rit == routeMap_.end()) return;
      auto it = linkMap_.find(rit->second);
      if (it == linkMap_.end()) return;
      std::shared_ptr<AbstractRpcClient> client = it->second.client;
      sendRpcMessageToLink_withLock(it->first, *client, std::move(bytes), NoLinkId, kLabelEventRecv);
    }
    processPendingDisconnects();
  });
}

}  // namespace kuvutil
