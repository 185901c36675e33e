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
#include "pkg/rt/timer.h"

namespace kuvutil {
namespace {

using baseds::LinkId;
using baseds::NoLinkId;
using AccountKind = RouterBacklogs::AccountKind;

constexpr std::string_view kStreamDataCommand = "streamdata";
constexpr std::string_view kStreamDataAckCommand = "streamdataack";
constexpr std::string_view kEventSubCommand = kuvrpc::EventSubCommand::kCommand;
constexpr std::string_view kEventUnsubCommand = kuvrpc::EventUnsubCommand::kCommand;
constexpr std::string_view kEventUnsubAllCommand = kuvrpc::EventUnsubAllCommand::kCommand;
// Event names a link's subscriptions are told apart by, at most.
constexpr size_t kMaxTrackedSubscriptions = 64;

// How often a link waiting for its routed requests to end looks again: an
// entry may end by expiring, which nothing announces.
constexpr auto kRoutedRecheckInterval = std::chrono::seconds(1);

// The data of a message, as the bytes it arrived with ("" for none).
std::string_view DataOf(const std::string& msgBytes, const RpcEnvelope& env) {
  if (env.dataLen == 0 || env.dataPos + env.dataLen > msgBytes.size()) return {};
  return std::string_view(msgBytes).substr(env.dataPos, env.dataLen);
}

bool IsStreamPacket(std::string_view command) {
  return command == kStreamDataCommand || command == kStreamDataAckCommand;
}

// How long until the routed entry of a request sent at sentAt expires.
rt::Duration UntilEntryExpires(const RpcEnvelope& env, rt::TimePoint sentAt, rt::TimePoint now) {
  const int64_t ms = std::min(env.timeout > 0 ? env.timeout : kuvrpc::kDefaultRpcTimeoutMs, kMaxRoutedTimeoutMs);
  return sentAt + std::chrono::milliseconds(ms) + kRoutedRequestGrace - now;
}

// The requests by which a link proves who it is (the control plane's
// verify requests grant nothing).
bool IsAuthenticationCommand(std::string_view command) {
  return command == kuvrpc::AuthenticateCommand::kCommand || command == kuvrpc::AuthenticateTokenCommand::kCommand ||
         command == kuvrpc::AuthenticateJobManagerCommand::kCommand;
}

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
// Construction

KuvRouter::KuvRouter(Key, rt::Clock& clock)
    : clock_(clock),
      ownTimers_(&clock == &rt::SystemClock() ? nullptr : std::make_unique<rt::TimerService>(clock)),
      timers_(ownTimers_ ? static_cast<rt::Timers&>(*ownTimers_) : rt::TimerService::Default()),
      routed_(clock),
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
  const LinkId id = registerLink(controlRpc_, false, true, nullptr);
  (void)trustLink(id, kLinkKindLeaf);
  attachInProcess(id, controlRpc_);  // before it can be reached, as for any endpoint here
  {
    base::MutexLock g(lock_);
    linkMap_[id].sourceRouteId = std::string(kControlRoute);
    routeMap_[std::string(kControlRoute)] = id;
    base::Logf("kuvrouter registered control route {} linkid={}", base::Q(kControlRoute), id);
  }
}

namespace {

// The links this thread handed messages to under a router lock, to be
// flushed once it has let go of the lock. Kept per thread, as every locked
// section is followed by runDeferred on its own thread: taking it back needs
// no second turn at the lock.
thread_local std::vector<std::shared_ptr<AbstractRpcClient>> tlsToFlush;
// The routes this thread bound under a router lock while a test's sync
// point was set, for its next runDeferred.
thread_local std::vector<std::string> tlsBoundForTest;

void FlushNoted() {
  while (!tlsToFlush.empty()) {
    std::vector<std::shared_ptr<AbstractRpcClient>> flushes;
    flushes.swap(tlsToFlush);
    for (const std::shared_ptr<AbstractRpcClient>& client : flushes) {
      (void)panichandler::Guard("KuvRouter:flush", [&] { client->FlushOutput(); });
    }
  }
}

}  // namespace

void KuvRouter::noteSent_withLock(const LinkFlow& flow, const std::shared_ptr<AbstractRpcClient>& client) {
  if (!flow.flushes || (!tlsToFlush.empty() && tlsToFlush.back() == client)) return;
  tlsToFlush.push_back(client);
}

void KuvRouter::noteBound_withLock(const std::string& route) {
  if (afterBindForTest_) tlsBoundForTest.push_back(route);
}

void KuvRouter::setAfterBindForTest(std::function<void(const std::string& route)> fn) {
  base::MutexLock g(lock_);
  afterBindForTest_ = std::move(fn);
}

void KuvRouter::runAfterBindForTest() {
  std::vector<std::string> routes;
  routes.swap(tlsBoundForTest);
  std::function<void(const std::string& route)> fn;
  {
    base::MutexLock g(lock_);
    fn = afterBindForTest_;
  }
  for (const std::string& route : routes) {
    if (fn) fn(route);
  }
}

void KuvRouter::runDeferred() {
  if (!tlsBoundForTest.empty()) runAfterBindForTest();
  // First what was handed on, so that a close deferred after it finds it
  // written.
  FlushNoted();
  while (hasDeferred_.load(std::memory_order_relaxed)) {
    std::vector<DeferredFn> fns;
    {
      base::MutexLock g(lock_);
      fns.swap(deferred_);
      hasDeferred_.store(false, std::memory_order_relaxed);
    }
    if (fns.empty()) return;
    for (DeferredFn& fn : fns) {
      if (fn) (void)panichandler::Guard("KuvRouter:deferred", [&] { fn(); });
    }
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
    routed_.clear();
    for (auto& [id, flow] : flows_) {
      flow.inbox.clear();
      if (flow.resume) defer_withLock(flow.resume);
    }
    for (auto& [account, fns] : roomWaiters_) {
      for (auto& fn : fns) defer_withLock(std::move(fn));
    }
    roomWaiters_.clear();
  }
  routeBound_.NotifyAll();
  for (auto& link : links) {
    if (link) link->CloseLinkOutput();
  }
  runDeferred();
}

rt::Timers::TimerId KuvRouter::runAfter(rt::Duration after, const char* name, std::function<void(KuvRouter&)> fn) {
  return timers_.Schedule(after, [w = weak_from_this(), name, fn = std::move(fn)] {
    if (w.expired()) return;
    rt::Go(std::string_view(name), [w, fn] {
      if (auto self = w.lock()) fn(*self);
    });
  });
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
  return routed_.size();
}

size_t KuvRouter::ChargedBytes(LinkId linkId) {
  base::MutexLock g(lock_);
  return backlogs_.charged(linkId);
}

bool KuvRouter::IsParked(LinkId linkId) {
  base::MutexLock g(lock_);
  auto it = flows_.find(linkId);
  return it != flows_.end() && it->second.parked != ParkReason::kNone;
}

// ---------------------------------------------------------------------------
// Input

bool KuvRouter::DeliverInput(LinkId linkId, std::vector<std::string>&& msgs) {
  return deliver(linkId, std::move(msgs));
}

void KuvRouter::EndInput(LinkId linkId) {
  {
    base::MutexLock g(lock_);
    auto fit = flows_.find(linkId);
    auto mit = linkMap_.find(linkId);
    if (fit == flows_.end() || mit == linkMap_.end()) return;
    LinkFlow& flow = fit->second;
    flow.inputEnded = true;
    if (!mit->second.trusted) {
      // Nothing an untrusted peer left behind is worth routing.
      flow.inbox.clear();
      unregisterLink_withLock(linkId, true);
    } else if (flow.inbox.empty() && flow.parked == ParkReason::kNone) {
      unregisterLink_withLock(linkId, true);
    }
    processPendingDisconnects_withLock();
  }
  runDeferred();
}

void KuvRouter::rewriteRequest(RouterInput& in, const std::string& sourceRouteId) {
  RpcEnvelope& e = in.env;
  if (!sourceRouteId.empty()) e.source = sourceRouteId;
  if (e.route.empty()) e.route = std::string(kDefaultRoute);
  rewriteEnvelope(in.msgBytes, e);
  in.rewritten = true;
  in.rewrittenSource = sourceRouteId;
}

bool KuvRouter::deliver(LinkId linkId, std::vector<std::string>&& msgs) {
  std::vector<RouterInput> inputs;
  inputs.reserve(msgs.size());
  for (std::string& msg : msgs) {
    auto env = parseEnvelope(msg);
    if (!env) continue;  // undecodable input is dropped without a word
    inputs.push_back(RouterInput{std::move(msg), linkId, std::move(*env)});
  }
  // Requests are written again outside the lock, with the source route the
  // link has now; routing checks it again, as trust may come meanwhile.
  std::string sourceRouteId;
  {
    base::MutexLock g(lock_);
    auto it = linkMap_.find(linkId);
    if (it == linkMap_.end() || closed_) return false;
    sourceRouteId = it->second.sourceRouteId;
  }
  for (RouterInput& in : inputs) {
    if (in.env.isRequestOrCancel()) rewriteRequest(in, sourceRouteId);
  }
  bool goOn;
  {
    base::MutexLock g(lock_);
    goOn = deliver_withLock(linkId, inputs);
    processPendingDisconnects_withLock();
    if (goOn && !flows_.contains(linkId)) goOn = false;
  }
  runDeferred();
  return goOn;
}

bool KuvRouter::deliver_withLock(LinkId linkId, std::vector<RouterInput>& inputs) {
  if (closed_) return false;
  for (RouterInput& in : inputs) {
    auto fit = flows_.find(linkId);
    auto mit = linkMap_.find(linkId);
    if (fit == flows_.end() || mit == linkMap_.end()) return false;
    LinkFlow& flow = fit->second;
    flow.lastActive = clock_.Now();
    if (flow.parked != ParkReason::kNone || !flow.inbox.empty()) {
      flow.inbox.push_back(std::move(in));
      continue;
    }
    flow.inbox.push_back(std::move(in));
    drainInbox_withLock(linkId);
  }
  auto fit = flows_.find(linkId);
  if (fit == flows_.end()) return false;
  LinkFlow& flow = fit->second;
  if (flow.parked != ParkReason::kNone || !flow.inbox.empty()) {
    flow.stopped = true;
    return false;
  }
  return true;
}

void KuvRouter::resumeRouted(LinkId linkId) {
  underLock([&]() REQUIRES(lock_) {
    auto it = flows_.find(linkId);
    if (it == flows_.end() || it->second.parked != ParkReason::kRouted) return;
    it->second.parked = ParkReason::kNone;
    drainInbox_withLock(linkId);
  });
}

void KuvRouter::drainInbox_withLock(LinkId linkId) {
  for (;;) {
    auto fit = flows_.find(linkId);
    if (fit == flows_.end()) return;
    LinkFlow& flow = fit->second;
    if (flow.parked != ParkReason::kNone) return;
    if (flow.inbox.empty()) {
      if (flow.inputEnded) {
        unregisterLink_withLock(linkId, true);
      } else if (flow.stopped) {
        flow.stopped = false;
        if (flow.resume) defer_withLock(flow.resume);
      }
      return;
    }
    ParkReason why = ParkReason::kNone;
    const RouteResult r = route_withLock(flow.inbox.front(), &flow, linkId, false, &why);
    fit = flows_.find(linkId);
    if (fit == flows_.end()) return;
    LinkFlow& f = fit->second;
    if (r == RouteResult::kPark) {
      f.parked = why;
      f.stopped = true;
      switch (why) {
        case ParkReason::kShare:
          backlogs_.noteWaiting(linkId);
          break;
        case ParkReason::kServedAll:
          served_.wait(linkId, identityOf_withLock(linkId));
          break;
        case ParkReason::kTokenCheck:
          tokenCheckLine_.push_back(linkId);
          break;
        case ParkReason::kRouted:
          // Answers coming back resume the link; the timer is for requests
          // that are never answered and expire.
          runAfter(kRoutedRecheckInterval, "KuvRouter:resumeRouted",
                   [linkId](KuvRouter& self) { self.resumeRouted(linkId); });
          break;
        default:
          break;
      }
      return;
    }
    f.inbox.pop_front();
  }
}

void KuvRouter::afterRelease_withLock() {
  for (LinkId account : backlogs_.takeRelieved()) {
    if (auto fit = flows_.find(account); fit != flows_.end() && fit->second.parked == ParkReason::kShare) {
      fit->second.parked = ParkReason::kNone;
      drainInbox_withLock(account);
    }
    if (auto wit = roomWaiters_.find(account); wit != roomWaiters_.end()) {
      for (auto& fn : wit->second) defer_withLock(std::move(fn));
      roomWaiters_.erase(wit);
      noteRoomWaiters_withLock(account);
    }
  }
}

// ---------------------------------------------------------------------------
// Routing

KuvRouter::RouteResult KuvRouter::route_withLock(RouterInput& in, LinkFlow* flow, LinkId account, bool force,
                                                 ParkReason* why) {
  const LinkId ingress = in.ingressLinkId;
  auto mit = linkMap_.find(ingress);
  if (mit == linkMap_.end()) return RouteResult::kDone;
  const linkMeta& meta = mit->second;
  RpcEnvelope& env = in.env;
  if (env.isRequestOrCancel()) {
    // Trust may have come since the request was written again.
    if (!in.rewritten || in.rewrittenSource != meta.sourceRouteId) rewriteRequest(in, meta.sourceRouteId);
    if (!meta.trusted) {
      const bool toControl = !IsStreamPacket(env.command) && !env.command.empty() &&
                             (env.route == kControlRoute || (isRootRouter_ && env.route == kControlRootRoute));
      if (!countUntrusted_withLock(in, toControl)) return RouteResult::kDone;
      // Stream packets of a peer nobody trusts would only fill a broker.
      if (IsStreamPacket(env.command)) return RouteResult::kDone;
      if (!toControl) {
        refuseUnauthenticated_withLock(env, ingress);
        return RouteResult::kDone;
      }
      base::Logf("kuvrouter control-msg route={} link={} command={} source={}", env.route, meta.Name(),
                 base::EscapeControls(env.command), base::EscapeControls(env.source));
    }
  } else if (!meta.trusted) {
    if (!countUntrusted_withLock(in, false)) return RouteResult::kDone;
    // An untrusted link's response passes only as the answer to a request
    // routed to it.
    const RoutedRequests::Entry* info = routed_.find(env.resId);
    if (info == nullptr || info->destLinkId != ingress) return RouteResult::kDone;
  }
  if (!env.command.empty()) return routeRequest_withLock(in, meta.trusted, flow, account, force, why);
  if (!env.reqId.empty()) return routeCancel_withLock(in, account, force, why);
  if (!env.resId.empty()) return routeResponse_withLock(in, account, force, why);
  return RouteResult::kDone;
}

KuvRouter::ParkReason KuvRouter::localLinkCap_withLock(const RpcEnvelope& env, LinkId ingress, LinkId dest,
                                                      bool servedHere) {
  if (dest == kControlLinkId && tokenCheckWaits_withLock(env, ingress)) return ParkReason::kTokenCheck;
  if (servedHere) {
    switch (served_.mayStart(ingress, identityOf_withLock(ingress), dest != kControlLinkId)) {
      case ServedRequests::Verdict::kLinkFull:
        return ParkReason::kServed;
      case ServedRequests::Verdict::kSharedFull:
        return ParkReason::kServedAll;
      case ServedRequests::Verdict::kStart:
        break;
    }
  }
  if (!env.reqId.empty() && routed_.countFrom(ingress) >= kMaxRoutedPerLocalLink) return ParkReason::kRouted;
  return ParkReason::kNone;
}

KuvRouter::RouteResult KuvRouter::routeRequest_withLock(RouterInput& in, bool trusted, LinkFlow* flow,
                                                        LinkId account, bool force, ParkReason* why) {
  const LinkId ingress = in.ingressLinkId;
  const RpcEnvelope& env = in.env;
  if (!env.reqId.empty()) {
    // A request id belongs to the link that first used it: another link
    // reusing it (a cancel dressed as a request, say) would take over the
    // entry, and the original's responses with it.
    const RoutedRequests::Entry* info = routed_.find(env.reqId);
    if (info != nullptr && info->sourceLinkId != ingress) {
      refuseDuplicateRequest_withLock(env, ingress);
      return RouteResult::kDone;
    }
  }
  if (isControlRoute_withLock(env.route) &&
      (env.command == kRouteAnnounceCommand || env.command == kRouteUnannounceCommand)) {
    // Applied here, in the order they arrived, rather than in a request task
    // of the control plane each, where an unannounce could overtake its
    // announce and leave a stale route.
    applyRouteChangeRequest_withLock(env, ingress);
    return RouteResult::kDone;
  }
  std::string_view label;
  const LinkId dest = resolveRoute_withLock(env.route, env.command, ingress, &label);
  if (dest == NoLinkId) {
    handleNoRoute_withLock(env, ingress);
    return RouteResult::kDone;
  }
  if (!mayReach_withLock(ingress, dest)) {
    refuseHostOnly_withLock(env, ingress, env.route);
    return RouteResult::kDone;
  }
  const bool local = flow != nullptr && flow->local;
  auto dit = flows_.find(dest);
  const bool servedHere = local && dit != flows_.end() && dit->second.inProcess && !IsStreamPacket(env.command);
  if (local) {
    if (const ParkReason cap = localLinkCap_withLock(env, ingress, dest, servedHere); cap != ParkReason::kNone) {
      *why = cap;
      return RouteResult::kPark;
    }
  }
  // Taken before the hand-over: the entry's life counts from the moment
  // the request left, not from whenever this thread gets to record it.
  const rt::TimePoint sentAt = clock_.Now();
  if (!sendToLink_withLock(dest, in.msgBytes, ingress, account, label, force)) {
    *why = ParkReason::kShare;
    return RouteResult::kPark;
  }
  if (local) noteUnsubscribe_withLock(*flow, in);
  if (!env.reqId.empty()) {
    std::optional<std::string> subscribes;
    if (local && env.command == kEventSubCommand) {
      auto sub = json::Unmarshal<vps::SubscriptionRequest>(DataOf(in.msgBytes, env));
      subscribes = sub ? sub->Event : std::string();
    }
    routed_.add(env.reqId, ingress, env.route, dest, env.timeout, sentAt, std::move(subscribes));
  }
  if (dest == kControlLinkId && !trusted && IsAuthenticationCommand(env.command))
    beginAuthentication_withLock(ingress, env, sentAt);
  if (dest == kControlLinkId && local && isTokenCheck_withLock(env)) beginTokenCheck_withLock(ingress, env, sentAt);
  if (servedHere) served_.start(dest, ingress, identityOf_withLock(ingress), dest != kControlLinkId);
  return RouteResult::kDone;
}

KuvRouter::RouteResult KuvRouter::routeCancel_withLock(RouterInput& in, LinkId account, bool force,
                                                       ParkReason* why) {
  const LinkId ingress = in.ingressLinkId;
  const RpcEnvelope& env = in.env;
  // Only a real cancel, and only from the link that sent the request, may
  // reach the request's destination.
  if (!env.cancel) return RouteResult::kDone;
  const RoutedRequests::Entry* info = routed_.find(env.reqId);
  if (info == nullptr || info->sourceLinkId != ingress) return RouteResult::kDone;
  std::string_view label;
  const std::string destRoute = info->destRouteId;
  const LinkId dest = resolveRoute_withLock(destRoute, {}, ingress, &label);
  if (dest == NoLinkId) return RouteResult::kDone;
  if (!mayReach_withLock(ingress, dest)) {
    refuseHostOnly_withLock(env, ingress, destRoute);
    return RouteResult::kDone;
  }
  if (!sendToLink_withLock(dest, in.msgBytes, ingress, account, label, force)) {
    *why = ParkReason::kShare;
    return RouteResult::kPark;
  }
  // A cancelled request is never answered.
  if (!authenticating_.empty()) endAuthentication_withLock(env.reqId, ingress);
  return RouteResult::kDone;
}

KuvRouter::RouteResult KuvRouter::routeResponse_withLock(RouterInput& in, LinkId account, bool force,
                                                         ParkReason* why) {
  const LinkId ingress = in.ingressLinkId;
  const RpcEnvelope& env = in.env;
  const RoutedRequests::Entry* info = routed_.find(env.resId);
  // An endpoint here answers the request of the link it names: once the
  // link that sent a request has gone, another may have reused its id, and
  // the late answer is not for that one.
  if (info != nullptr && in.onBehalfOf != NoLinkId && info->sourceLinkId != in.onBehalfOf) info = nullptr;
  // The link whose request the answer is for.
  const LinkId asker = in.onBehalfOf != NoLinkId ? in.onBehalfOf : info != nullptr ? info->sourceLinkId : NoLinkId;
  if (ingress == kControlLinkId && !env.cont && !tokenChecks_.empty() && asker != NoLinkId) {
    // A check's place is free once the control plane has answered it,
    // whether the answer still has a link to go to or not; the answer to
    // another link's request of the same id frees nothing.
    endTokenCheck_withLock(asker, env.resId);
    // The freed place may have routed a waiting check: entries moved.
    info = routed_.find(env.resId);
    if (info != nullptr && info->sourceLinkId != asker) info = nullptr;
  }
  if (info == nullptr || !mayAnswer_withLock(*info, ingress)) {
    // The control plane's late answer to an authentication whose entry has
    // expired goes nowhere, and ends it all the same.
    if (ingress == kControlLinkId && !env.cont && !authenticating_.empty())
      endAuthentication_withLock(env.resId, asker);
    return RouteResult::kDone;
  }
  const LinkId sourceLinkId = info->sourceLinkId;
  if (!mayReach_withLock(ingress, sourceLinkId)) {
    auto sit = linkMap_.find(sourceLinkId);
    const bool named = sit != linkMap_.end() && !sit->second.sourceRouteId.empty();
    refuseHostOnly_withLock(env, ingress, named ? sit->second.sourceRouteId : MakeLinkRouteId(sourceLinkId));
    return RouteResult::kDone;
  }
  if (!env.cont && info->subscribes) noteSubscribed_withLock(sourceLinkId, *info, env);
  if (!sendToLink_withLock(sourceLinkId, in.msgBytes, ingress, account, kLabelLink, force)) {
    *why = ParkReason::kShare;
    return RouteResult::kPark;
  }
  if (!env.cont) {
    routed_.erase(env.resId);
    if (!authenticating_.empty()) endAuthentication_withLock(env.resId, sourceLinkId);
    // Once half its requests are answered, a link held back for them is
    // read again (after this message: not from within its routing).
    if (routed_.countFrom(sourceLinkId) == kMaxRoutedPerLocalLink / 2) {
      defer_withLock([w = weak_from_this(), sourceLinkId] {
        if (auto self = w.lock()) self->resumeRouted(sourceLinkId);
      });
    }
  }
  if (!closeAfterAnswer_.empty()) closeAfterAnswer_withLock(sourceLinkId, env.resId);
  return RouteResult::kDone;
}

LinkId KuvRouter::resolveRoute_withLock(const std::string& routeId, std::string_view command, LinkId ingressLinkId,
                                        std::string_view* label) {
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
      if (*id == upstreamLinkId_ || *id == ingressLinkId || !linkMap_.contains(*id)) return NoLinkId;
      *label = kLabelLink;
      return *id;
    }
  }
  if (auto rit = routeMap_.find(routeId); rit != routeMap_.end() && linkMap_.contains(rit->second)) {
    // Sent back where it came from, it would come back again: a route the
    // peer itself should have served is no route.
    if (rit->second == ingressLinkId) {
      logNoRoute(routeId, command);
      return NoLinkId;
    }
    *label = kLabelRoute;
    return rit->second;
  }
  // What came from the upstream and is served nowhere here goes no route:
  // sent back, a stale route would make it bounce for ever.
  if (upstreamLinkId_ != NoLinkId && ingressLinkId != upstreamLinkId_ && linkMap_.contains(upstreamLinkId_)) {
    *label = kLabelRouteUpstream;
    return upstreamLinkId_;
  }
  logNoRoute(routeId, command);
  return NoLinkId;
}

bool KuvRouter::isBacklogBounded_withLock(LinkId linkId, const linkMeta& meta) const {
  return linkId != upstreamLinkId_ && meta.client != nullptr && meta.client->BacklogBounded();
}

bool KuvRouter::sendToLink_withLock(LinkId linkId, std::string& msgBytes, LinkId ingressLinkId, LinkId account,
                                    std::string_view debugStr, bool force) {
  // Nothing goes back out of the link it came in on (the router's own
  // answers come in on no link), nor to a link that has gone: dropped.
  if (linkId == ingressLinkId) return true;
  auto it = linkMap_.find(linkId);
  if (it == linkMap_.end() || backlogs_.isMarked(linkId)) return true;
  auto fit = flows_.find(linkId);
  if (fit != flows_.end()) fit->second.lastActive = clock_.Now();
  if (!backlogs_.has(linkId) && it->second.client->SendRpcMessage(std::move(msgBytes), ingressLinkId, debugStr)) {
    if (fit != flows_.end()) noteSent_withLock(fit->second, it->second.client);
    return true;
  }
  if (!force && !backlogs_.hasRoom(account)) return false;
  const RouterBacklogs::Bound bound =
      isBacklogBounded_withLock(linkId, it->second) ? RouterBacklogs::Bound::kLink : RouterBacklogs::Bound::kNone;
  if (backlogs_.add(linkId, bound, std::move(msgBytes), ingressLinkId, account, debugStr)) startBacklogPass_withLock();
  return true;
}

void KuvRouter::sendOwn_withLock(LinkId linkId, std::string&& msgBytes, std::string_view debugStr) {
  (void)sendToLink_withLock(linkId, msgBytes, NoLinkId, NoLinkId, debugStr, true);
}

void KuvRouter::logNoRoute(const std::string& routeId, std::string_view command) {
  if (!command.empty()) {
    base::Logf("[router] no rpc for route id {} command:{}\n", base::Q(routeId), command);
  } else {
    base::Logf("[router] no rpc for route id {}\n", base::Q(routeId));
  }
}

bool KuvRouter::mayAnswer_withLock(const RoutedRequests::Entry& info, LinkId linkId) const {
  // A link that goes has its requests answered then (answerClosingLink_withLock):
  // a later holder of the route never got them.
  return info.destLinkId == linkId;
}

bool KuvRouter::isControlRoute_withLock(const std::string& routeId) const {
  return routeId == kControlRoute || (isRootRouter_ && routeId == kControlRootRoute);
}

bool KuvRouter::mayReach_withLock(LinkId ingress, LinkId dest) const {
  // A job manager answers the host: whatever it is asked is the host's
  // business (its input, its output stream), so a client on the local
  // socket, which can hold any user's leaf token, never reaches it.
  if (upstreamLinkId_ == NoLinkId || ingress == NoLinkId || ingress == upstreamLinkId_) return true;
  auto dit = flows_.find(dest);
  if (dit == flows_.end() || !dit->second.hostOnly) return true;
  auto iit = flows_.find(ingress);
  return iit != flows_.end() && iit->second.own;
}

void KuvRouter::refuseHostOnly_withLock(const RpcEnvelope& env, LinkId ingress, const std::string& routeId) {
  auto fit = flows_.find(ingress);
  auto mit = linkMap_.find(ingress);
  if (fit == flows_.end() || mit == linkMap_.end()) return;
  // One line per link: a peer sending thousands must not flood the log.
  if (!fit->second.hostOnlyRefused) {
    fit->second.hostOnlyRefused = true;
    base::Logf("[router] link {} addressed {}, which only the host reaches: its messages there are refused\n",
               mit->second.Name(), base::Q(routeId));
  }
  if (env.command.empty() || env.reqId.empty()) return;
  RpcMessage resp;
  resp.Source = std::string(kControlRoute);
  resp.ResId = env.reqId;
  resp.Error = fmt::format("route {} is reachable from the host only", base::Q(routeId));
  sendOwn_withLock(ingress, EncodeRpcMessage(resp), kLabelNoRouteErr);
}

void KuvRouter::refuseDuplicateRequest_withLock(const RpcEnvelope& env, LinkId ingressLinkId) {
  auto it = linkMap_.find(ingressLinkId);
  if (it == linkMap_.end()) return;
  base::Logf("[router] link {} reused request id {} of another link, refused\n", it->second.Name(),
             base::Q(env.reqId));
  RpcMessage resp;
  resp.Source = std::string(kControlRoute);
  resp.ResId = env.reqId;
  resp.Error = fmt::format("request id {} is already in use", base::Q(env.reqId));
  sendOwn_withLock(ingressLinkId, EncodeRpcMessage(resp), kLabelLink);
}

void KuvRouter::refuseUnauthenticated_withLock(const RpcEnvelope& env, LinkId linkId) {
  if (env.reqId.empty()) return;
  auto it = linkMap_.find(linkId);
  if (it == linkMap_.end()) return;
  RpcMessage resp;
  resp.Source = std::string(kControlRoute);
  resp.ResId = env.reqId;
  resp.Error = fmt::format("link is unauthenticated ({}), cannot call {}", it->second.Name(), base::Q(env.command));
  sendOwn_withLock(linkId, EncodeRpcMessage(resp), kLabelUnauthenticated);
}

void KuvRouter::noteSubscribed_withLock(LinkId linkId, const RoutedRequests::Entry& info, const RpcEnvelope& answer) {
  // Only a subscription that took counts: a refused one holds nothing.
  if (!answer.error.empty()) return;
  auto fit = flows_.find(linkId);
  if (fit == flows_.end()) return;
  LinkFlow& flow = fit->second;
  if (flow.subscriptions.size() < kMaxTrackedSubscriptions || flow.subscriptions.contains(*info.subscribes)) {
    flow.subscriptions.insert(*info.subscribes);
  } else {
    flow.manySubscriptions = true;
  }
}

void KuvRouter::noteUnsubscribe_withLock(LinkFlow& flow, const RouterInput& in) {
  if (in.env.command == kEventUnsubAllCommand) {
    flow.subscriptions.clear();
    flow.manySubscriptions = false;
  } else if (in.env.command == kEventUnsubCommand && !flow.subscriptions.empty()) {
    if (auto event = json::Unmarshal<std::string>(DataOf(in.msgBytes, in.env))) flow.subscriptions.erase(*event);
  }
}

bool KuvRouter::countUntrusted_withLock(RouterInput& in, bool toControl) {
  auto fit = flows_.find(in.ingressLinkId);
  auto mit = linkMap_.find(in.ingressLinkId);
  if (fit == flows_.end() || mit == linkMap_.end()) return false;
  LinkFlow& flow = fit->second;
  // What the router refuses or drops itself costs nothing while the link
  // authenticates (a client pipelines its first requests behind its
  // "authenticate"), so they are not counted then; a request the control
  // plane is handed may hold a task for a slow token check, so it always is.
  if (in.counted || (flow.authenticating > 0 && !toControl)) return true;
  in.counted = true;
  if (++flow.untrustedMessages <= kMaxUntrustedLinkMessages) return true;
  base::Logf("kuvrouter link {} sent more than {} messages without authenticating, closing it", mit->second.Name(),
             kMaxUntrustedLinkMessages);
  unregisterLink_withLock(in.ingressLinkId, false);
  return false;
}

void KuvRouter::beginAuthentication_withLock(LinkId linkId, const RpcEnvelope& env, rt::TimePoint sentAt) {
  if (env.reqId.empty()) return;  // never answered: nothing would end it
  auto fit = flows_.find(linkId);
  auto mit = linkMap_.find(linkId);
  if (fit == flows_.end() || mit == linkMap_.end()) return;
  // A request id already marked is one authentication, not two.
  if (authenticating_.contains(env.reqId)) return;
  const uint64_t serial = ++nextAuthSerial_;
  ++fit->second.authenticating;
  // Never blocks (AbstractRpcClient): called here so that the mark comes
  // before whatever the link sends next is looked at.
  mit->second.client->NotifyAuthenticating(true);
  // An answer that is never sent ends the mark when the request's entry
  // would expire.
  const rt::Timers::TimerId expiry =
      runAfter(UntilEntryExpires(env, sentAt, clock_.Now()), "KuvRouter:expireAuthentication",
               [reqId = env.reqId, serial](KuvRouter& self) { self.expireAuthentication(reqId, serial); });
  authenticating_[env.reqId] = PendingAuthentication{linkId, serial, expiry};
}

void KuvRouter::endAuthentication_withLock(const std::string& reqId, LinkId linkIdOrNone) {
  auto it = authenticating_.find(reqId);
  if (it == authenticating_.end()) return;
  // Another link's request of a gone link's id ends nothing of that link's.
  if (linkIdOrNone != NoLinkId && it->second.linkId != linkIdOrNone) return;
  const LinkId linkId = it->second.linkId;
  (void)timers_.Cancel(it->second.expiry);
  authenticating_.erase(it);
  if (auto fit = flows_.find(linkId); fit != flows_.end() && fit->second.authenticating > 0)
    --fit->second.authenticating;
  if (auto mit = linkMap_.find(linkId); mit != linkMap_.end() && mit->second.client)
    mit->second.client->NotifyAuthenticating(false);
}

bool KuvRouter::isTokenCheck_withLock(const RpcEnvelope& env) const {
  // Both have the root verify what the link presents, a swap token or a
  // job's token, and hold a place while it does.
  return !isRootRouter_ && !env.reqId.empty() &&
         (env.command == kuvrpc::AuthenticateTokenCommand::kCommand ||
          env.command == kuvrpc::AuthenticateJobManagerCommand::kCommand);
}

bool KuvRouter::tokenCheckWaits_withLock(const RpcEnvelope& env, LinkId linkId) const {
  if (!isTokenCheck_withLock(env)) return false;
  if (tokenChecks_.size() >= kMaxTokenChecks) return true;
  // One place per link: the checks are ordered by link.
  auto it = tokenChecks_.lower_bound(TokenCheckKey{linkId, std::string()});
  return it != tokenChecks_.end() && it->first.first == linkId;
}

void KuvRouter::beginTokenCheck_withLock(LinkId linkId, const RpcEnvelope& env, rt::TimePoint sentAt) {
  TokenCheckKey key{linkId, env.reqId};
  if (tokenChecks_.contains(key)) return;
  const uint64_t serial = ++nextAuthSerial_;
  // A check never answered gives its place back when its entry would expire.
  const rt::Timers::TimerId expiry =
      runAfter(UntilEntryExpires(env, sentAt, clock_.Now()), "KuvRouter:expireTokenCheck",
               [linkId, reqId = env.reqId, serial](KuvRouter& self) { self.expireTokenCheck(linkId, reqId, serial); });
  tokenChecks_[std::move(key)] = TokenCheck{serial, expiry};
}

void KuvRouter::endTokenCheck_withLock(LinkId linkId, const std::string& reqId) {
  auto it = tokenChecks_.find(TokenCheckKey{linkId, reqId});
  if (it == tokenChecks_.end()) return;
  (void)timers_.Cancel(it->second.expiry);
  tokenChecks_.erase(it);
  // Each waiting link looked at once: one that must wait again (its own
  // check still holds a place) goes to the end of the line.
  for (size_t n = tokenCheckLine_.size(); n > 0 && tokenChecks_.size() < kMaxTokenChecks; --n) {
    const LinkId next = tokenCheckLine_.front();
    tokenCheckLine_.pop_front();
    auto fit = flows_.find(next);
    if (fit == flows_.end() || fit->second.parked != ParkReason::kTokenCheck) continue;
    fit->second.parked = ParkReason::kNone;
    drainInbox_withLock(next);
  }
}

void KuvRouter::expireTokenCheck(LinkId linkId, const std::string& reqId, uint64_t serial) {
  underLock([&]() REQUIRES(lock_) {
    auto it = tokenChecks_.find(TokenCheckKey{linkId, reqId});
    if (it != tokenChecks_.end() && it->second.serial == serial) endTokenCheck_withLock(linkId, reqId);
  });
}

size_t KuvRouter::TokenChecks() {
  base::MutexLock g(lock_);
  return tokenChecks_.size();
}

bool KuvRouter::RefuseWaitingTokenCheck(LinkId linkId) {
  bool refused = false;
  underLock([&]() REQUIRES(lock_) {
    auto fit = flows_.find(linkId);
    auto mit = linkMap_.find(linkId);
    if (fit == flows_.end() || mit == linkMap_.end() || fit->second.parked != ParkReason::kTokenCheck ||
        fit->second.inbox.empty())
      return;
    RpcMessage resp;
    resp.Source = std::string(kControlRoute);
    resp.ResId = fit->second.inbox.front().env.reqId;
    resp.Error = fmt::format("too many token checks under way (at most {})", kMaxTokenChecks);
    // Nothing more of the link is routed: it goes once the answer has, and
    // a place freed meanwhile is not its (it stays parked, out of the line).
    fit->second.inbox.clear();
    std::erase(tokenCheckLine_, linkId);
    sendOwn_withLock(linkId, EncodeRpcMessage(resp), kLabelUnauthenticated);
    defer_withLock([client = mit->second.client] { client->CloseLinkOutputAfterQueued(); });
    refused = true;
  });
  return refused;
}

void KuvRouter::expireAuthentication(const std::string& reqId, uint64_t serial) {
  underLock([&]() REQUIRES(lock_) {
    auto it = authenticating_.find(reqId);
    if (it != authenticating_.end() && it->second.serial == serial) endAuthentication_withLock(reqId);
  });
}

void KuvRouter::handleNoRoute_withLock(const RpcEnvelope& env, LinkId ingressLinkId) {
  if (!linkMap_.contains(ingressLinkId)) return;
  const std::string errText = env.route.empty() ? std::string("no default route")
                                                : fmt::format("no route for {}", base::Q(env.route));
  if (!env.reqId.empty()) {
    RpcMessage resp;
    resp.ResId = env.reqId;
    resp.Error = errText;
    std::string_view label;
    const LinkId dest = resolveRoute_withLock(env.source, env.command, NoLinkId, &label);
    if (dest != NoLinkId) sendOwn_withLock(dest, EncodeRpcMessage(resp), label);
    return;
  }
  if (env.command == kuvrpc::MessageCommand::kCommand) return;  // a notice never answers a notice
  RpcMessage notice;
  notice.Command = std::string(kuvrpc::MessageCommand::kCommand);
  notice.Route = env.source;
  notice.Source = std::string(kControlRoute);
  notice.Data = MarshalRpcData(kuvrpc::CommandMessageData{errText});
  sendOwn_withLock(ingressLinkId, EncodeRpcMessage(notice), kLabelNoRouteErr);
}

base::Result<> KuvRouter::applyRouteChange(LinkId linkId, const std::string& routeId, bool announce) {
  return underLock([&]() REQUIRES(lock_) { return applyRouteChange_withLock(linkId, routeId, announce); });
}

base::Result<> KuvRouter::applyRouteChange_withLock(LinkId linkId, const std::string& routeId, bool announce) {
  if (routeId.empty())
    return base::Error(announce ? "no source in routeannounce" : "no source in routeunannounce");
  if (linkId == NoLinkId) return base::Error("no ingress link found");
  // bindRoute takes a plain route only from a trusted "router" link.
  if (announce) return bindRoute_withLock(linkId, routeId, false);
  // Only a trusted router link may withdraw routes, and only its own
  // (unbindRoute removes and unannounces nothing bound elsewhere): otherwise
  // any local peer could make the host forget other peers' routes.
  auto it = linkMap_.find(linkId);
  if (it == linkMap_.end())
    return base::Errorf("cannot unbind route {}, no link with id {} found", base::Q(routeId), linkId);
  if (!it->second.trusted)
    return base::Errorf("cannot unbind route {}, link {} is not trusted", base::Q(routeId), linkId);
  if (it->second.linkKind != kLinkKindRouter)
    return base::Errorf("cannot unbind route {} from link {} (link is not a router)", base::Q(routeId), linkId);
  unbindRoute_withLock(linkId, routeId);
  return {};
}

void KuvRouter::applyRouteChangeRequest_withLock(const RpcEnvelope& env, LinkId ingressLinkId) {
  base::Result<> r = applyRouteChange_withLock(ingressLinkId, env.source, env.command == kRouteAnnounceCommand);
  if (env.reqId.empty()) return;
  RpcMessage resp;
  resp.Source = env.route;
  resp.ResId = env.reqId;
  if (!r) resp.Error = r.error().message();
  sendOwn_withLock(ingressLinkId, EncodeRpcMessage(resp), kLabelLink);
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
  defer_withLock([client = lit->second.client] { client->CloseLinkOutputAfterQueued(); });
}

void KuvRouter::processPendingDisconnects_withLock() {
  while (hasPendingDisconnects_.load()) {
    hasPendingDisconnects_.store(false);
    // unregisterLink_withLock takes each id off the list once the link is gone.
    const std::vector<LinkId> ids = backlogs_.marked();
    for (LinkId id : ids) {
      if (linkMap_.contains(id)) {
        unregisterLink_withLock(id, false);
      } else {
        backlogs_.forget(id);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Endpoints of this process

LinkId KuvRouter::inProcessAccount_withLock(LinkId linkId, LinkId onBehalfOf) {
  // What an endpoint sends for a client on a link of its own (not the
  // upstream, whose requests are the endpoint's own business) is that
  // client's; anything else is the endpoint's.
  if (onBehalfOf != NoLinkId && onBehalfOf != upstreamLinkId_) {
    auto fit = flows_.find(onBehalfOf);
    if (fit != flows_.end() && !fit->second.inProcess && backlogs_.hasAccount(onBehalfOf)) return onBehalfOf;
  }
  return linkId;
}

bool KuvRouter::hasRoomFor_withLock(LinkId linkId, LinkId onBehalfOf) {
  if (closed_) return true;
  return backlogs_.hasRoom(inProcessAccount_withLock(linkId, onBehalfOf));
}

void KuvRouter::whenRoom(LinkId linkId, LinkId onBehalfOf, std::function<void()> fn) {
  const bool waits = underLock([&]() REQUIRES(lock_) {
    if (closed_ || !linkMap_.contains(linkId)) return false;
    const LinkId account = inProcessAccount_withLock(linkId, onBehalfOf);
    if (backlogs_.hasRoom(account)) return false;
    roomWaiters_[account].push_back(std::move(fn));
    backlogs_.noteWaiting(account);
    noteRoomWaiters_withLock(account);
    return true;
  });
  if (!waits) fn();
}

bool KuvRouter::offerFromInProcess(LinkId linkId, std::string& msg, LinkId onBehalfOf, bool lastOfRequest) {
  auto env = parseEnvelope(msg);
  if (!env) return true;  // undecodable: dropped, as from any link
  RouterInput in{std::move(msg), linkId, std::move(*env)};
  in.onBehalfOf = onBehalfOf;
  bool taken = true;
  {
    base::MutexLock g(lock_);
    auto fit = flows_.find(linkId);
    auto mit = linkMap_.find(linkId);
    if (closed_ || fit == flows_.end() || mit == linkMap_.end()) return true;
    if (in.env.isRequestOrCancel()) rewriteRequest(in, mit->second.sourceRouteId);
    const LinkId account = inProcessAccount_withLock(linkId, onBehalfOf);
    // Stream packets are always taken: their writers pace themselves.
    const bool force = IsStreamPacket(in.env.command);
    ParkReason why = ParkReason::kNone;
    if (route_withLock(in, &fit->second, account, force, &why) == RouteResult::kPark) {
      taken = false;
      backlogs_.noteWaiting(account);
      msg = std::move(in.msgBytes);
    } else if (lastOfRequest) {
      requestDone_withLock(linkId, onBehalfOf);
    }
    processPendingDisconnects_withLock();
  }
  runDeferred();
  return taken;
}

void KuvRouter::requestDone(LinkId endpointLinkId, LinkId ingressLinkId) {
  {
    base::MutexLock g(lock_);
    requestDone_withLock(endpointLinkId, ingressLinkId);
    processPendingDisconnects_withLock();
  }
  runDeferred();
}

void KuvRouter::requestDone_withLock(LinkId endpointLinkId, LinkId ingressLinkId) {
  if (!served_.done(endpointLinkId, ingressLinkId)) return;
  resumeServedWaiters_withLock();
  if (auto fit = flows_.find(ingressLinkId); fit != flows_.end() && fit->second.parked == ParkReason::kServed) {
    fit->second.parked = ParkReason::kNone;
    drainInbox_withLock(ingressLinkId);
  }
}

void KuvRouter::resumeServedWaiters_withLock() {
  for (LinkId next : served_.takeStartable()) {
    auto fit = flows_.find(next);
    if (fit == flows_.end() || fit->second.parked != ParkReason::kServedAll) continue;
    fit->second.parked = ParkReason::kNone;
    drainInbox_withLock(next);
  }
}

const std::string& KuvRouter::identityOf_withLock(LinkId linkId) const {
  static const std::string kNone;
  const std::string* credential = quota_.credentialOf(linkId);
  return credential != nullptr ? *credential : kNone;
}

void KuvRouter::noteRoomWaiters_withLock(LinkId account) {
  auto fit = flows_.find(account);
  if (fit == flows_.end() || !fit->second.local) return;
  auto wit = roomWaiters_.find(account);
  served_.setWaitingForRoom(account, wit == roomWaiters_.end() ? 0 : wit->second.size());
  resumeServedWaiters_withLock();
}

// ---------------------------------------------------------------------------
// Backlogs

void KuvRouter::refillLink(LinkId linkId) {
  underLock([&]() REQUIRES(lock_) {
    auto lit = linkMap_.find(linkId);
    if (lit == linkMap_.end()) return;
    std::shared_ptr<AbstractRpcClient> client = lit->second.client;
    backlogs_.refill(linkId, *client);
    if (auto fit = flows_.find(linkId); fit != flows_.end()) noteSent_withLock(fit->second, client);
    afterRelease_withLock();
  });
}

void KuvRouter::processBacklog() {
  {
    base::MutexLock g(lock_);
    backlogs_.refillAll([this](LinkId id) REQUIRES(lock_) {
      auto it = linkMap_.find(id);
      if (it == linkMap_.end()) return std::shared_ptr<AbstractRpcClient>();
      if (auto fit = flows_.find(id); fit != flows_.end()) noteSent_withLock(fit->second, it->second.client);
      return it->second.client;
    });
    afterRelease_withLock();
    processPendingDisconnects_withLock();
  }
  runDeferred();
  base::MutexLock g(lock_);
  if (closed_ || backlogs_.empty()) {
    backlogPassRunning_ = false;
    return;
  }
  (void)runAfter(kBacklogRetryInterval, "KuvRouter:processBacklog", [](KuvRouter& self) { self.processBacklog(); });
}

void KuvRouter::startBacklogPass_withLock() {
  if (backlogPassRunning_ || closed_) return;
  backlogPassRunning_ = true;
  rt::Go("KuvRouter:processBacklog", [self = shared_from_this()] { self->processBacklog(); });
}

void KuvRouter::sendRouteChangeUpstream_withLock(const std::string& routeId, bool announce) {
  if (upstreamLinkId_ == NoLinkId || !linkMap_.contains(upstreamLinkId_)) return;
  RpcMessage msg;
  msg.Command = std::string(announce ? kRouteAnnounceCommand : kRouteUnannounceCommand);
  msg.Route = std::string(kControlRoute);
  msg.Source = routeId;
  sendOwn_withLock(upstreamLinkId_, EncodeRpcMessage(msg),
                   announce ? kLabelUpstreamAnnounce : kLabelUpstreamUnannounce);
}

// ---------------------------------------------------------------------------
// Events

void KuvRouter::SendEvent(std::string_view routeId, const vps::VornEvent& event) {
  (void)panichandler::Guard("KuvRouter.SendEvent", [&] {
    RpcMessage msg;
    msg.Command = std::string(kuvrpc::EventRecvCommand::kCommand);
    msg.Route = std::string(routeId);
    msg.Data = json::RawMessage{json::Marshal(event)};
    std::string bytes = EncodeRpcMessage(msg);
    {
      base::MutexLock g(lock_);
      auto rit = routeMap_.find(std::string(routeId));
      if (rit == routeMap_.end() || !linkMap_.contains(rit->second)) return;
      sendOwn_withLock(rit->second, std::move(bytes), kLabelEventRecv);
      processPendingDisconnects_withLock();
    }
    runDeferred();
  });
}

}  // namespace kuvutil
