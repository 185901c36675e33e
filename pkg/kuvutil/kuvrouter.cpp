#include "pkg/kuvutil/kuvrouter.h"

#include <algorithm>
#include <array>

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

// Backlog lengths at which growth is logged.
constexpr std::array<size_t, 11> kBacklogLogThresholds = {1, 5, 10, 20, 30, 40, 50, 100, 200, 500, 1000};

// A peer's time-out is taken up to this bound when a routed request's expiry
// is computed, so an absurd value cannot overflow the clock's arithmetic.
constexpr int64_t kMaxRoutedTimeoutMs = int64_t{30} * 24 * 3600 * 1000;

bool IsBacklogLogThreshold(size_t n) {
  return std::find(kBacklogLogThresholds.begin(), kBacklogLogThresholds.end(), n) != kBacklogLogThresholds.end();
}

base::Result<> ReadStringField(json::Reader& r, std::string* dst) {
  auto k = r.Peek();
  if (!k) return k.error();
  if (*k == json::Value::Kind::kNull) return r.ReadNull();
  auto s = r.ReadString();
  if (!s) return s.error();
  *dst = std::move(*s);
  return {};
}

base::Result<> ReadBoolField(json::Reader& r, bool* dst) {
  auto k = r.Peek();
  if (!k) return k.error();
  if (*k == json::Value::Kind::kNull) return r.ReadNull();
  auto b = r.ReadBool();
  if (!b) return b.error();
  *dst = *b;
  return {};
}

base::Result<> ReadInt64Field(json::Reader& r, int64_t* dst) {
  auto k = r.Peek();
  if (!k) return k.error();
  if (*k == json::Value::Kind::kNull) return r.ReadNull();
  auto i = r.ReadInt64();
  if (!i) return i.error();
  *dst = *i;
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Route ids and envelopes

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

base::Result<rpcEnvelope> parseEnvelope(std::string_view msgBytes) {
  json::Reader r(msgBytes);
  auto k = r.Peek();
  if (!k) return k.error();
  if (*k != json::Value::Kind::kObject) return r.TypeError(json::KindName(*k), RpcMessage::kJsonTypeName);
  if (auto b = r.BeginObject(); !b) return b.error();
  rpcEnvelope env;
  std::string key;
  for (;;) {
    auto more = r.NextKey(&key);
    if (!more) return more.error();
    if (!*more) break;
    base::Result<> res;
    if (key == "command") {
      res = ReadStringField(r, &env.command);
    } else if (key == "reqid") {
      res = ReadStringField(r, &env.reqId);
    } else if (key == "resid") {
      res = ReadStringField(r, &env.resId);
    } else if (key == "timeout") {
      res = ReadInt64Field(r, &env.timeout);
    } else if (key == "route") {
      res = ReadStringField(r, &env.route);
    } else if (key == "source") {
      res = ReadStringField(r, &env.source);
    } else if (key == "cont") {
      res = ReadBoolField(r, &env.cont);
    } else if (key == "cancel") {
      res = ReadBoolField(r, &env.cancel);
    } else if (key == "error") {
      res = ReadStringField(r, &env.error);
    } else if (key == "datatype") {
      res = ReadStringField(r, &env.dataType);
    } else if (key == "data") {
      auto raw = r.ReadRaw();
      if (!raw) return raw.error();
      // A null from the wire stands for no data, as DecodeRpcMessage reads it.
      if (*raw == "null") {
        env.dataPos = env.dataLen = 0;
      } else {
        env.dataPos = static_cast<size_t>(raw->data() - msgBytes.data());
        env.dataLen = raw->size();
      }
    } else {
      res = r.Skip();
    }
    if (!res) return res.error();
  }
  if (auto f = r.Finish(); !f) return f.error();
  return env;
}

std::string encodeEnvelope(const rpcEnvelope& env, std::string_view data) {
  std::string out;
  out.reserve(160 + data.size() + env.command.size() + env.route.size() + env.source.size() + env.error.size());
  json::Writer w(&out);
  w.BeginObject();
  auto str = [&w](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    w.Key(key);
    w.String(v);
  };
  str("command", env.command);
  str("reqid", env.reqId);
  str("resid", env.resId);
  if (env.timeout != 0) {
    w.Key("timeout");
    w.Int(env.timeout);
  }
  str("route", env.route);
  str("source", env.source);
  if (env.cont) {
    w.Key("cont");
    w.Bool(true);
  }
  if (env.cancel) {
    w.Key("cancel");
    w.Bool(true);
  }
  str("error", env.error);
  str("datatype", env.dataType);
  if (!data.empty()) {
    w.Key("data");
    w.Raw(data);
  }
  w.EndObject();
  return out;
}

std::string linkMeta::Name() const { return fmt::format("{}#[{}]", linkId, client ? client->GetPeerInfo() : ""); }

// ---------------------------------------------------------------------------
// Construction and registration

KuvRouter::KuvRouter(Key, rt::Clock& clock)
    : inputCh(rt::MakeChan<routerInput>(kRouterInputChSize)), clock_(clock) {}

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
  controlRpc = MakeKuvRpc(ctx, makeControlImpl(), "control");
  const LinkId id = registerLink(controlRpc);
  (void)trustLink(id, kLinkKindLeaf);
  {
    std::lock_guard<std::mutex> g(lock);
    linkMap[id].sourceRouteId = std::string(kControlRoute);
    routeMap[std::string(kControlRoute)] = id;
    base::Logf("kuvrouter registered control route {} linkid={}", base::Q(kControlRoute), id);
  }
  attachInProcess(id, controlRpc);
}

LinkId KuvRouter::registerLink(std::shared_ptr<AbstractRpcClient> link) {
  AbstractRpcClient& client = *link;
  std::lock_guard<std::mutex> g(lock);
  const LinkId id = ++nextLinkId;
  linkMeta meta;
  meta.linkId = id;
  meta.client = std::move(link);
  base::Logf("kuvrouter register link {}", meta.Name());
  linkMap.emplace(id, std::move(meta));
  if (client.Disconnectable()) disconnectableLinks_.insert(id);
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
    std::lock_guard<std::mutex> g(lock);
    upstreamLinkId = id;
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
    std::lock_guard<std::mutex> g(lock);
    if (auto it = linkMap.find(linkId); it != linkMap.end()) {
      base::Logf("kuvrouter unregister link {}", it->second.Name());
      client = std::move(it->second.client);
      linkMap.erase(it);
    }
    if (upstreamLinkId == linkId) {
      upstreamLinkId = NoLinkId;
      upstreamBacklogBytesByLink_.clear();
      upstreamBacklogBytesTotal_ = 0;
    }
    // A route bound while the link was being let go.
    for (auto it = routeMap.begin(); it != routeMap.end();) {
      if (it->second == linkId) {
        sendRouteChangeUpstream_withLock(it->first, false);
        it = routeMap.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = rpcMap.begin(); it != rpcMap.end();) {
      if (it->second.sourceLinkId == linkId) {
        rpcExpiry_.erase(it->second.expiry);
        it = rpcMap.erase(it);
      } else {
        ++it;
      }
    }
    std::erase(pendingDisconnects_, linkId);
    disconnectableLinks_.erase(linkId);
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
    std::lock_guard<std::mutex> g(lock);
    if (closed_) return;
    closed_ = true;
    for (auto& [id, meta] : linkMap) links.push_back(meta.client);
    linkMsgBacklog.clear();
    backlogHighWaterMark.clear();
  }
  linkBacklogCond.notify_all();
  inputCh->Close();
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
    std::lock_guard<std::mutex> g(lock);
    auto it = linkMap.find(linkId);
    if (it == linkMap.end()) return {};
    linkMeta& meta = it->second;
    // A trusted link keeps its kind: a leaf behind a router link could
    // otherwise turn the whole link into its own (and a re-trusted leaf could
    // take any route by binding it again).
    if (meta.trusted && meta.linkKind != linkKind)
      return base::Errorf("cannot trust link {} as {}, it is already trusted as {}", linkId, base::Q(linkKind),
                          base::Q(meta.linkKind));
    if (meta.trusted) return {};
    if (disconnectableLinks_.contains(linkId)) {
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
          markForDisconnect_withLock(linkId);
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
    std::lock_guard<std::mutex> g(lock);
    auto it = linkMap.find(linkId);
    if (it == linkMap.end())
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
    routeMap[route] = linkId;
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
    std::lock_guard<std::mutex> g(lock);
    auto it = routeMap.find(route);
    // Nothing was bound to this link: saying so upstream would make the host
    // forget a route that another link still serves.
    if (it == routeMap.end() || it->second != linkId) return {};
    routeMap.erase(it);
    if (auto lit = linkMap.find(linkId); lit != linkMap.end())
      base::Logf("kuvrouter unbind route {} from {}", base::Q(routeId), lit->second.Name());
    sendRouteChangeUpstream_withLock(route, false);
  }
  processPendingDisconnects();
  if (IsRootRouter()) unsubscribeFromBroker(route);
  return {};
}

std::vector<std::string> KuvRouter::getRoutesForLink(LinkId linkId) {
  std::vector<std::string> routes;
  std::lock_guard<std::mutex> g(lock);
  for (const auto& [route, id] : routeMap) {
    if (id == linkId) routes.push_back(route);
  }
  return routes;
}

std::optional<linkMeta> KuvRouter::getLinkMeta(LinkId linkId) {
  if (linkId == NoLinkId) return std::nullopt;
  std::lock_guard<std::mutex> g(lock);
  auto it = linkMap.find(linkId);
  if (it == linkMap.end()) return std::nullopt;
  return it->second;
}

std::optional<linkMeta> KuvRouter::getLinkForRoute(std::string_view routeId) {
  if (routeId.empty()) return std::nullopt;
  std::lock_guard<std::mutex> g(lock);
  auto rit = routeMap.find(std::string(routeId));
  if (rit == routeMap.end()) return std::nullopt;
  auto it = linkMap.find(rit->second);
  if (it == linkMap.end()) return std::nullopt;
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
  std::lock_guard<std::mutex> g(lock);
  return isRootRouter;
}

void KuvRouter::SetAsRootRouter() {
  std::lock_guard<std::mutex> g(lock);
  isRootRouter = true;
  auto it = routeMap.find(std::string(kControlRoute));
  if (it == routeMap.end()) return;
  routeMap[std::string(kControlRootRoute)] = it->second;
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
  std::lock_guard<std::mutex> g(lock);
  BacklogStats st;
  if (auto it = linkMsgBacklog.find(linkId); it != linkMsgBacklog.end()) {
    st.messages = it->second.msgs.size();
    st.bytes = it->second.bytes;
  }
  if (auto it = backlogHighWaterMark.find(linkId); it != backlogHighWaterMark.end()) st.highWaterMark = it->second;
  return st;
}

size_t KuvRouter::RoutedRequestCount() {
  std::lock_guard<std::mutex> g(lock);
  return rpcMap.size();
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
    std::lock_guard<std::mutex> g(lock);
    auto it = linkMap.find(linkId);
    if (it == linkMap.end()) return false;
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
    std::lock_guard<std::mutex> g(lock);
    if (auto it = linkMap.find(linkId); it != linkMap.end()) {
      registered = true;
      trusted = it->second.trusted;
      sourceRouteId = it->second.sourceRouteId;
      isRoot = isRootRouter;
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
      base::Logf("kuvrouter control-msg route={} link={} command={} source={}", e.route, name, e.command,
                 e.source);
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
  std::lock_guard<std::mutex> g(lock);
  auto it = linkMap.find(linkId);
  if (it == linkMap.end()) return;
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

void KuvRouter::enqueueInputs(std::vector<routerInput>& inputs) {
  {
    std::unique_lock<std::mutex> d(dispatchLock_, std::try_to_lock);
    // Whoever holds dispatchLock_ empties the queue before letting it go, so
    // an empty queue under dispatchLock_ means nothing is ahead of inputs.
    if (d.owns_lock() && inputCh->Len() == 0 && !inputCh->IsClosed()) {
      dispatchAll(inputs);
      d.unlock();
      dispatchQueued();  // what others queued meanwhile
      return;
    }
  }
  for (routerInput& in : inputs) {
    // A full queue waits for the one dispatching now, who empties it.
    if (inputCh->Send(std::move(in)) != rt::ChanStatus::kOk) return;  // closed: the router is going
  }
  dispatchQueued();
}

void KuvRouter::dispatchQueued() {
  std::vector<routerInput> batch;
  // The one who lets dispatchLock_ go looks at the queue again afterwards,
  // and whoever queues looks after queueing: an input is never left waiting
  // with nobody dispatching.
  while (inputCh->Len() > 0) {
    {
      std::unique_lock<std::mutex> d(dispatchLock_, std::try_to_lock);
      if (!d.owns_lock()) return;  // its holder looks again once it lets go
      for (;;) {
        batch.clear();
        while (batch.size() < kDispatchBatchMessages) {
          rt::RecvResult<routerInput> r = inputCh->TryRecv();
          if (!r.ok()) break;
          batch.push_back(std::move(*r.value));
        }
        if (batch.empty()) break;
        dispatchAll(batch);
      }
    }
    processPendingDisconnects();
  }
}

void KuvRouter::dispatchAll(std::vector<routerInput>& inputs) {
  std::unique_lock<std::mutex> g(lock);
  for (routerInput& in : inputs) dispatch_withLock(std::move(in), g);
}

void KuvRouter::dispatch_withLock(routerInput&& in, std::unique_lock<std::mutex>& g) {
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
      g.unlock();
      applyRouteChangeRequest(env, in.ingressLinkId);
      g.lock();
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
    g.unlock();
    handleNoRoute(env, in.ingressLinkId);
    g.lock();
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
  if (routeId == kControlRootRoute && !isRootRouter && ingressLinkId != kControlLinkId) {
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
      if (*id == upstreamLinkId) return NoLinkId;
      return sendMessageToLink_withLock(std::move(msgBytes), *id, ingressLinkId) ? *id : NoLinkId;
    }
  }
  if (auto rit = routeMap.find(routeId); rit != routeMap.end()) {
    if (auto it = linkMap.find(rit->second); it != linkMap.end()) {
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
  if (upstreamLinkId != NoLinkId && ingressLinkId != upstreamLinkId) {
    if (auto it = linkMap.find(upstreamLinkId); it != linkMap.end()) {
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
  if (linkMap.contains(info.destLinkId)) return false;
  auto rit = routeMap.find(info.destRouteId);
  return rit != routeMap.end() && rit->second == linkId;
}

bool KuvRouter::isControlRoute_withLock(const std::string& routeId) const {
  return routeId == kControlRoute || (isRootRouter && routeId == kControlRootRoute);
}

void KuvRouter::refuseDuplicateRequest_withLock(const rpcEnvelope& env, LinkId ingressLinkId) {
  auto it = linkMap.find(ingressLinkId);
  if (it == linkMap.end()) return;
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
    std::lock_guard<std::mutex> g(lock);
    (void)sendMessageToLink_withLock(EncodeRpcMessage(resp), ingressLinkId, NoLinkId);
  }
}

bool KuvRouter::sendRoutedMessage(std::string&& msgBytes, const std::string& routeId, std::string_view command,
                                  LinkId ingressLinkId) {
  std::lock_guard<std::mutex> g(lock);
  return sendRoutedMessage_withLock(std::move(msgBytes), routeId, command, ingressLinkId) != NoLinkId;
}

bool KuvRouter::sendMessageToLink_withLock(std::string&& msgBytes, LinkId linkId, LinkId ingressLinkId) {
  // Nothing goes back out of the link it came in on (the router's own
  // answers come in on no link).
  if (linkId == ingressLinkId) return false;
  auto it = linkMap.find(linkId);
  if (it == linkMap.end()) return false;
  sendRpcMessageToLink_withLock(linkId, *it->second.client, std::move(msgBytes), ingressLinkId, kLabelLink);
  return true;
}

void KuvRouter::sendRpcMessageToLink_withLock(LinkId linkId, AbstractRpcClient& client, std::string&& msgBytes,
                                              LinkId ingressLinkId, std::string_view debugStr) {
  if (!pendingDisconnects_.empty() &&
      std::find(pendingDisconnects_.begin(), pendingDisconnects_.end(), linkId) != pendingDisconnects_.end()) {
    return;  // the link is being disconnected
  }
  if (linkMsgBacklog.find(linkId) == linkMsgBacklog.end() &&
      client.SendRpcMessage(std::move(msgBytes), ingressLinkId, debugStr)) {
    return;
  }
  addToBacklog_withlock(linkId, std::move(msgBytes), ingressLinkId, debugStr);
}

void KuvRouter::handleNoRoute(const rpcEnvelope& env, LinkId ingressLinkId) {
  std::shared_ptr<AbstractRpcClient> ingress;
  {
    std::lock_guard<std::mutex> g(lock);
    auto it = linkMap.find(ingressLinkId);
    if (it == linkMap.end()) return;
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
  std::lock_guard<std::mutex> g(lock);
  if (linkMap.find(ingressLinkId) == linkMap.end()) return;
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
  auto [it, inserted] = rpcMap.try_emplace(env.reqId);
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
  auto it = rpcMap.find(rpcId);
  if (it == rpcMap.end()) return nullptr;
  if (it->second.expiry->first <= clock_.Now()) {
    rpcExpiry_.erase(it->second.expiry);
    rpcMap.erase(it);
    return nullptr;
  }
  return &it->second;
}

void KuvRouter::unregisterRouteInfo_withLock(const std::string& rpcId) {
  auto it = rpcMap.find(rpcId);
  if (it == rpcMap.end()) return;
  rpcExpiry_.erase(it->second.expiry);
  rpcMap.erase(it);
}

void KuvRouter::sweepExpiredRouteInfo_withLock() {
  const rt::TimePoint now = clock_.Now();
  while (!rpcExpiry_.empty() && rpcExpiry_.begin()->first <= now) {
    rpcMap.erase(rpcExpiry_.begin()->second);
    rpcExpiry_.erase(rpcExpiry_.begin());
  }
}

// ---------------------------------------------------------------------------
// Backlogs

bool KuvRouter::isBacklogBounded_withLock(LinkId linkId, const linkMeta& meta) const {
  return linkId != upstreamLinkId && meta.client != nullptr && meta.client->BacklogBounded();
}

void KuvRouter::markForDisconnect_withLock(LinkId linkId) {
  if (std::find(pendingDisconnects_.begin(), pendingDisconnects_.end(), linkId) == pendingDisconnects_.end())
    pendingDisconnects_.push_back(linkId);
  hasPendingDisconnects_.store(true);
}

bool KuvRouter::chargeUpstreamBacklog_withLock(LinkId ingressLinkId, size_t bytes) {
  if (ingressLinkId == NoLinkId || !disconnectableLinks_.contains(ingressLinkId)) return true;
  // What a link being disconnected still had on its way is dropped with it.
  if (std::find(pendingDisconnects_.begin(), pendingDisconnects_.end(), ingressLinkId) != pendingDisconnects_.end())
    return false;
  size_t& held = upstreamBacklogBytesByLink_[ingressLinkId];
  if (held + bytes > kMaxUpstreamBacklogBytesPerLink) {
    if (held == 0) upstreamBacklogBytesByLink_.erase(ingressLinkId);
    auto it = linkMap.find(ingressLinkId);
    base::Logf("[router] upstream backlog from linkid={} over its limit ({} bytes), disconnecting link {}\n",
               ingressLinkId, kMaxUpstreamBacklogBytesPerLink,
               it != linkMap.end() ? it->second.Name() : std::to_string(ingressLinkId));
    markForDisconnect_withLock(ingressLinkId);
    return false;
  }
  held += bytes;
  upstreamBacklogBytesTotal_ += bytes;
  // Many links each under their own bound could still hold any amount
  // together: past the common bound the greediest goes, with what it queued.
  bool admitted = true;
  while (upstreamBacklogBytesTotal_ > kMaxUpstreamBacklogBytesAllLinks && !upstreamBacklogBytesByLink_.empty()) {
    auto top = std::max_element(upstreamBacklogBytesByLink_.begin(), upstreamBacklogBytesByLink_.end(),
                                [](const auto& a, const auto& b) { return a.second < b.second; });
    const LinkId victim = top->first;
    auto it = linkMap.find(victim);
    base::Logf(
        "[router] upstream backlog of local links over its limit ({} bytes), disconnecting link {} holding {} "
        "bytes\n",
        kMaxUpstreamBacklogBytesAllLinks, it != linkMap.end() ? it->second.Name() : std::to_string(victim),
        top->second);
    dropUpstreamBacklogOf_withLock(victim);
    if (victim == ingressLinkId) admitted = false;
  }
  return admitted;
}

void KuvRouter::dropUpstreamBacklogOf_withLock(LinkId linkId) {
  markForDisconnect_withLock(linkId);
  if (auto bit = linkMsgBacklog.find(upstreamLinkId); bit != linkMsgBacklog.end()) {
    linkBacklog& backlog = bit->second;
    std::erase_if(backlog.msgs, [&](const backlogMessageWrap& m) {
      if (m.ingressLinkId != linkId) return false;
      backlog.bytes -= m.msgBytes.size();
      return true;
    });
  }
  if (auto it = upstreamBacklogBytesByLink_.find(linkId); it != upstreamBacklogBytesByLink_.end()) {
    upstreamBacklogBytesTotal_ -= std::min(upstreamBacklogBytesTotal_, it->second);
    upstreamBacklogBytesByLink_.erase(it);
  }
}

void KuvRouter::releaseUpstreamBacklog_withLock(LinkId ingressLinkId, size_t bytes) {
  if (upstreamBacklogBytesByLink_.empty()) return;
  auto it = upstreamBacklogBytesByLink_.find(ingressLinkId);
  if (it == upstreamBacklogBytesByLink_.end()) return;
  const size_t n = std::min(it->second, bytes);
  it->second -= n;
  upstreamBacklogBytesTotal_ -= std::min(upstreamBacklogBytesTotal_, n);
  if (it->second == 0) upstreamBacklogBytesByLink_.erase(it);
}

void KuvRouter::closeAfterAnswer_withLock(LinkId linkId, const std::string& reqId) {
  auto it = closeAfterAnswer_.find(linkId);
  if (it == closeAfterAnswer_.end() || it->second != reqId) return;
  closeAfterAnswer_.erase(it);
  auto lit = linkMap.find(linkId);
  if (lit == linkMap.end()) return;
  // A link whose answer is still waiting here does not read: it goes at once.
  if (linkMsgBacklog.contains(linkId)) {
    markForDisconnect_withLock(linkId);
    return;
  }
  lit->second.client->CloseLinkOutputAfterQueued();
}

void KuvRouter::addToBacklog_withlock(LinkId linkId, std::string&& msgBytes, LinkId ingressLinkId,
                                      std::string_view debugStr) {
  if (linkId == upstreamLinkId && !chargeUpstreamBacklog_withLock(ingressLinkId, msgBytes.size())) return;
  const bool hadBacklog = !linkMsgBacklog.empty();
  linkBacklog& backlog = linkMsgBacklog[linkId];
  backlog.bytes += msgBytes.size();
  backlog.msgs.push_back(backlogMessageWrap{std::move(msgBytes), ingressLinkId, debugStr});
  const size_t n = backlog.msgs.size();
  size_t& mark = backlogHighWaterMark[linkId];
  if (IsBacklogLogThreshold(n) && n > mark)
    base::Logf("[router] backlog for linkid={} reached {} messages\n", linkId, n);
  if (n > mark) mark = n;
  auto it = linkMap.find(linkId);
  if (it != linkMap.end() && isBacklogBounded_withLock(linkId, it->second) &&
      (n > kMaxLinkBacklogMessages || (n > 1 && backlog.bytes > kMaxLinkBacklogBytes))) {
    base::Logf("[router] backlog for linkid={} over its limit ({} messages, {} bytes), disconnecting link {}\n",
               linkId, n, backlog.bytes, it->second.Name());
    linkMsgBacklog.erase(linkId);
    backlogHighWaterMark.erase(linkId);
    pendingDisconnects_.push_back(linkId);
    hasPendingDisconnects_.store(true);
    return;
  }
  if (!hadBacklog) startBacklogPass_withLock();
}

void KuvRouter::processPendingDisconnects() {
  if (!hasPendingDisconnects_.load()) return;
  std::vector<LinkId> ids;
  {
    std::lock_guard<std::mutex> g(lock);
    ids = pendingDisconnects_;
    hasPendingDisconnects_.store(false);
  }
  // UnregisterLink takes each id off the pending list once the link is gone.
  for (LinkId id : ids) UnregisterLink(id);
}

void KuvRouter::drainLinkBacklog_withLock(LinkId linkId, linkBacklog& backlog, AbstractRpcClient& client) {
  while (!backlog.msgs.empty()) {
    backlogMessageWrap& head = backlog.msgs.front();
    const size_t size = head.msgBytes.size();
    if (!client.SendRpcMessage(std::move(head.msgBytes), head.ingressLinkId, head.debugStr)) return;
    if (linkId == upstreamLinkId) releaseUpstreamBacklog_withLock(head.ingressLinkId, size);
    backlog.bytes -= size;
    backlog.msgs.pop_front();
  }
}

void KuvRouter::processOneBacklogRound() {
  std::lock_guard<std::mutex> g(lock);
  for (auto it = linkMsgBacklog.begin(); it != linkMsgBacklog.end();) {
    const LinkId id = it->first;
    auto mit = backlogHighWaterMark.find(id);
    const size_t mark = mit != backlogHighWaterMark.end() ? mit->second : 0;
    auto lit = linkMap.find(id);
    if (lit == linkMap.end()) {
      if (mark > 0)
        base::Logf("[router] backlog for linkid={} cleared, link gone (highwater mark was {} messages)\n", id,
                   mark);
    } else {
      std::shared_ptr<AbstractRpcClient> client = lit->second.client;
      drainLinkBacklog_withLock(id, it->second, *client);
      if (!it->second.msgs.empty()) {
        ++it;
        continue;
      }
      if (mark > 0)
        base::Logf("[router] backlog for linkid={} cleared (highwater mark was {} messages)\n", id, mark);
    }
    if (mit != backlogHighWaterMark.end()) backlogHighWaterMark.erase(mit);
    it = linkMsgBacklog.erase(it);
  }
}

void KuvRouter::refillLink(LinkId linkId) {
  std::lock_guard<std::mutex> g(lock);
  auto it = linkMsgBacklog.find(linkId);
  if (it == linkMsgBacklog.end()) return;
  auto lit = linkMap.find(linkId);
  if (lit == linkMap.end()) return;  // the backlog pass reports it
  std::shared_ptr<AbstractRpcClient> client = lit->second.client;
  drainLinkBacklog_withLock(linkId, it->second, *client);
  if (!it->second.msgs.empty()) return;
  size_t mark = 0;
  if (auto mit = backlogHighWaterMark.find(linkId); mit != backlogHighWaterMark.end()) {
    mark = mit->second;
    backlogHighWaterMark.erase(mit);
  }
  if (mark > 0)
    base::Logf("[router] backlog for linkid={} cleared (highwater mark was {} messages)\n", linkId, mark);
  linkMsgBacklog.erase(it);
}

void KuvRouter::processBacklog() {
  for (;;) {
    processOneBacklogRound();
    std::unique_lock<std::mutex> g(lock);
    if (closed_ || linkMsgBacklog.empty() ||
        linkBacklogCond.wait_for(g, kBacklogRetryInterval, [&] { return closed_; })) {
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
  if (upstreamLinkId == NoLinkId) return;
  auto it = linkMap.find(upstreamLinkId);
  if (it == linkMap.end()) return;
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
      std::lock_guard<std::mutex> g(lock);
      auto rit = routeMap.find(std::string(routeId));
      if (rit == routeMap.end()) return;
      auto it = linkMap.find(rit->second);
      if (it == linkMap.end()) return;
      std::shared_ptr<AbstractRpcClient> client = it->second.client;
      sendRpcMessageToLink_withLock(it->first, *client, std::move(bytes), NoLinkId, kLabelEventRecv);
    }
    processPendingDisconnects();
  });
}

}  // namespace kuvutil
