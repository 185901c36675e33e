// KuvRouter: joins RPC peers (its links) into one network and carries
// messages between them by route id.
//
// Links. Anything implementing AbstractRpcClient: an in-process KuvRpc
// endpoint, or a KuvRpcProxy pumped to a socket or to standard streams.
// Links are numbered 1, 2, 3 ... in order of registration and never reused;
// link 1 is the router's own control plane ("$control", on a root router also
// "$control:root"), never unregistered. A link starts untrusted, or is
// registered trusted: a "leaf" carries at most one route, its source route; a
// "router" carries any number of plain routes. At most one link is the
// upstream (a trusted router link), which serves every route not bound here.
//
// Route ids: "$control", "$control:root", "link:" + id (one link of this
// router, never bound), "proc:", "job:", "conn:", "tab:", "feblock:" + id,
// "vornsrv" (the default route of a request that names none) and "electron".
// Only ids that are not empty and begin neither with "$" nor with "link:" can
// be bound (bindRoute).
//
// Input. What a link's peer sends reaches the router in one of three ways,
// each in the order sent: a receive task of the router's takes it from the
// link (RecvRpcMessage; RegisterUntrustedLink and the other registering
// operations), the link's owner hands it over (DeliverInput; a pushed link,
// RegisterPushedLink, such as a socket served by an event loop), or an
// endpoint of this process sends it (RegisterInProcessLeaf: dispatched on the
// sending thread). There is no dispatcher thread: a message is routed where
// it arrives, under the router lock.
//
// Forwarding:
//   - a request from a leaf gets the leaf's source route as "source", whatever
//     the peer wrote; a request without route goes to "vornsrv";
//   - an untrusted link may address only "$control" (and "$control:root" on a
//     root router); any other request is refused with "link is
//     unauthenticated (<link>), cannot call <command>" when it has a request
//     id, and dropped; its stream packets ("streamdata", "streamdataack") are
//     dropped whatever their route. After kMaxUntrustedLinkMessages messages
//     without authenticating, the link is unregistered (and closed); while
//     one of its authentication requests ("authenticate",
//     "authenticatetoken", "authenticatejobmanager" with a request id) has
//     been handed to the control plane and not yet answered, only its
//     requests to the control plane are counted. The router marks the link
//     as authenticating for that span (NotifyAuthenticating): from the
//     routing of the request's line to the sending of its answer, its
//     cancel, its expiry (as a routed request's) or the link's end;
//   - the token checks local links ask the root for ("authenticatetoken"
//     or "authenticatejobmanager" with a request id, on a router that is
//     not the root) are at most
//     kMaxTokenChecks at once, one per link: a further one waits, with its
//     link read no further (and not marked as authenticating), until a
//     place frees, the links in the order they began to wait. A place is
//     held from the routing of the request until the control plane's final
//     answer to it (or its expiry, as a routed request's), also when its
//     link has gone meanwhile; a request of another link that reuses its
//     id is not it, neither waiting behind it nor freeing it. RefuseWaitingTokenCheck answers a waiting one
//     with "too many token checks under way (at most 16)" and closes its
//     link after the answer. "authenticate" never waits for a place;
//   - routed requests with a request id are remembered (RoutedRequests), so
//     their responses go back to the link the request came from. An entry
//     ends with the first response without "cont", when the request's
//     time-out plus 5 s has passed (time-out 0 or less: 5000 ms), or when the
//     link that sent the request, or the link it was handed to, goes (the
//     latter answered then, see below); a route moving to another link
//     keeps it;
//   - a request whose id a routed request of another link holds is refused
//     ("request id <id> is already in use") straight to the sending link;
//   - a response passes only from the link its request was handed to (a
//     "link:N" request's link N), and one an endpoint of this process sends
//     for a link's request only to that link (a gone link's late answer is
//     not for a request that reused its id); a cancel ("cancel" set) passes only
//     from the link that sent the request, and follows the request to its
//     destination route; any other reqid-only message is dropped;
//   - "$control:root" on a router that is not the root is reached only from
//     this router's own control plane; from any other link it has no route;
//   - no message is sent back out of the link it came in on, whatever its
//     route: a request or cancel that would be has no route (a message from
//     the upstream that no route here serves included), a response is
//     dropped. The router's own answers (no route, refusals) are not
//     affected;
//   - "link:N" names link N of this router; naming the upstream it has no
//     route (the upstream reads N as one of its own links);
//   - on a router with an upstream, a job manager's link (HostOnly(), or a
//     link whose source route is a "job:" route), however addressed, is
//     handed only what comes from the upstream, from a link this process
//     registered trusted (its own endpoints, the control plane) and the
//     router's own messages. Anything else sent there (a local client's) is
//     refused: a request with "route %q is reachable from the host only",
//     any other message dropped, the sending link's first refusal logged;
//   - a request nobody serves is answered with "no route for <route>" (or
//     "no default route"), or, without a request id, with a "message" notice
//     to the link it came from.
// The router decodes only the envelope of a message. The "data" value passes
// through as the exact bytes it arrived with; a request is written again
// around it, a response goes on as received.
//
// Sending never waits. What a link cannot take at once goes to that link's
// backlog (RouterBacklogs): the senders take turns, so a sender's messages
// keep their order and never wait behind another sender's, and the router's
// own keep their place among all. Each backlogged message is charged to an
// account: its sender's link, or, for a message an endpoint of this process
// sends on behalf of a request (a response, a stream's data), the link the
// request came from when that is a link of another process other than the
// upstream, else the endpoint itself. A backlog is refilled as soon as the
// link calls the room callback the router gives it (a KuvRpcProxy and a
// KuvRpc endpoint do), and retried every 50 ms while a backlog exists. The
// backlog of a BacklogBounded() link other than the upstream is bounded: past kMaxLinkBacklogBytes in more than one message the
// link is disconnected (unregistered and closed) and logged, so one peer that
// stops reading cannot exhaust memory.
//
// Back-pressure. An account holding its share (routerbacklogs.h: none for
// the upstream, whose messages always go on) is paced until it has room: a
// link's input is read no further (the link is parked: its receive task
// waits, a pushed link's owner is told to stop, and its messages wait in
// order), and an endpoint of this process is refused (its senders wait, see
// KuvRpc's DirectOutput; stream packets are always taken, their writers pace
// themselves through HasRoom). Requests a local link (Disconnectable())
// sends to the endpoints of this process are served at most
// kMaxServedPerLocalLink at once per link and kMaxServedLocalLinks at once
// for all local links (the control plane's own requests count only towards
// the first), these shared by token identity (ServedRequests: the token
// holding the most waits first; a request waiting for room in its own
// requester's account gives its place back meanwhile); a local link may have
// kMaxRoutedPerLocalLink routed requests waiting for their answer. Past any
// of these the link is parked until one ends; the rest of what it sent waits
// unread.
//
// Local links are bounded in number once trusted (LocalLinkQuota): at most
// kMaxLinksPerToken per credential and kMaxLocalLinks in all. Past the first,
// trustLink refuses ("too many links for this token (at most 32)"); past the
// second, a link of the credential holding the most always gives way to a
// newcomer of a credential holding fewer: its longest idle one, and only
// when none is idle a busy one (a request in flight or served here, a
// subscription that succeeded and was not undone by "eventunsuball" or by
// "eventunsub" of its every event), the one whose last message either way
// is oldest; what it waited for is lost with it. A newcomer whose credential
// holds as many is refused ("too many local links (at most 512)"); a refused
// link is closed once the refusal has been handed to it
// (CloseLinkOutputAfterQueued).
//
// Routes a link may not take: on a router with an upstream, the routes the
// upstream serves ("tab:" and "feblock:" ids, "vornsrv", "electron"), which
// are reached through it, are bound here by nobody ("router cannot register
// %q route (invalid routeid)"); a route bound to an endpoint of this process
// never moves, and a local link moves a route bound to another link only
// when that link authenticated with the same credential: "cannot bind route
// %q to link %d (route is held by link %d)".
//
// When a link goes (UnregisterLink, or a disconnect) its routes are unbound
// and unannounced upstream, the endpoints of this process are told
// (KuvRpc::RouteUnbound for each route, then KuvRpc::LinkGone with the
// link's id: for a local link they cancel what they serve on its behalf,
// whose places in the bounds above are free at once), its routed-request
// entries are dropped, the requests routed into it are answered at once
// (still in its backlog: "no route for <route>"; handed to it: "link closed
// before the response"), and its
// outgoing side is closed (CloseLinkOutput: a KuvRpcProxy is closed, a KuvRpc
// endpoint's input channel is closed, which stops that endpoint); what it
// sent and the router has not routed yet is dropped.
//
// A link whose input ends (RecvRpcMessage reports the end, or EndInput) is
// let go once everything the link sent has been routed, and its outgoing
// side is closed after what is queued (CloseLinkOutputAfterQueued); an
// untrusted link's unrouted input is dropped at once. The owner of a
// connection that has ended therefore closes the link's input and leaves the
// rest to the router: unregistering it at once would drop the peer's last
// messages.
//
// Route announcements: every route bound here is announced to the upstream
// ("routeannounce" to "$control", with the route as "source") and every unbind
// unannounced ("routeunannounce"), in the critical section that changes the
// binding, so they keep its order and go before whatever follows. Received
// ones are applied as they are routed, in arrival order, not in the control
// plane's request tasks.
//
// Thread safety: every public operation may be called from any thread. Lock
// order: the router lock (lock_) before a link's own lock (a proxy's Lock,
// taken by GetPeerInfo). Under the router lock the router calls only the
// link operations that never block (all of AbstractRpcClient's but
// RecvRpcMessage and FlushOutput); it never waits with the lock held.
// Callbacks (a pushed link's resume, room callbacks, NotifyTrusted,
// RouteUnbound) run after it is released, and so does the work of handing
// messages on: a link that only queues what it is given
// (FlushesAfterUnlock: a socket of the link loop, an endpoint of this
// process) has FlushOutput called by the thread that routed to it once that
// thread has let go of the lock, so a socket's write or an endpoint's
// handling of its input never happens under it, and one write carries what
// several threads routed meanwhile.
//
// Time: routed-request expiry, idleness, the end of an authentication that
// is never answered, the recheck of a link held back for its routed
// requests and the 50 ms backlog pass are measured on the clock given to
// NewKuvRouter (the system clock by default), so tests can move it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/base/mutex.h"
#include "pkg/base/result.h"
#include "pkg/baseds/baseds.h"
#include "pkg/kuvrpc/commands.h"
#include "pkg/kuvrpc/routes.h"
#include "pkg/kuvutil/kuvrpc.h"
#include "pkg/kuvutil/kuvrpcproxy.h"
#include "pkg/kuvutil/locallinkquota.h"
#include "pkg/kuvutil/routedrequests.h"
#include "pkg/kuvutil/routerbacklogs.h"
#include "pkg/kuvutil/rpcenvelope.h"
#include "pkg/kuvutil/servedrequests.h"
#include "pkg/rt/chan.h"
#include "pkg/rt/clock.h"
#include "pkg/rt/context.h"
#include "pkg/rt/timer.h"
#include "pkg/vps/vps.h"

namespace kuvutil {

// The route ids live with the RPC types, below the endpoint; the router
// names them as its own.
using kuvrpc::kConnRoutePrefix;
using kuvrpc::kControlRootRoute;
using kuvrpc::kControlRoute;
using kuvrpc::kDefaultRoute;
using kuvrpc::kElectronRoute;
using kuvrpc::kFeBlockRoutePrefix;
using kuvrpc::kJobRoutePrefix;
using kuvrpc::kLinkRoutePrefix;
using kuvrpc::kProcRoutePrefix;
using kuvrpc::kTabRoutePrefix;

inline constexpr std::string_view kLinkKindLeaf = "leaf";
inline constexpr std::string_view kLinkKindRouter = "router";

inline constexpr auto kBacklogRetryInterval = std::chrono::milliseconds(50);
// Messages of any kind an untrusted link may send (while it authenticates,
// only those to the control plane count); with the next one it is
// unregistered (and closed) and logged.
inline constexpr size_t kMaxUntrustedLinkMessages = 32;
// Token checks of local links the root is asked for at once.
inline constexpr size_t kMaxTokenChecks = 16;
// Routed requests of one local link that may wait for their answer.
inline constexpr size_t kMaxRoutedPerLocalLink = 1024;
// What a receive task takes from its link per wake-up at most.
inline constexpr size_t kRecvBatchMessages = 32;

inline constexpr std::string_view kRouteAnnounceCommand = kuvrpc::RouteAnnounceCommand::kCommand;
inline constexpr std::string_view kRouteUnannounceCommand = kuvrpc::RouteUnannounceCommand::kCommand;

std::string MakeLinkRouteId(baseds::LinkId linkId);
std::string MakeProcRouteId(std::string_view procId);
// "proc:" and a random version-4 UUID; a failing random source panics.
std::string MakeRandomProcRouteId();
std::string MakeJobRouteId(std::string_view jobId);
std::string MakeConnectionRouteId(std::string_view connName);
std::string MakeTabRouteId(std::string_view tabId);
std::string MakeFeBlockRouteId(std::string_view blockId);

// Not empty, and beginning neither with "$" nor with "link:".
bool isBindableRouteId(std::string_view routeId);

// The router's record of one link. Look-ups hand out copies.
struct linkMeta {
  baseds::LinkId linkId = baseds::NoLinkId;
  bool trusted = false;
  std::string linkKind;       // "" while untrusted, then "leaf" or "router"
  std::string sourceRouteId;  // a leaf's own route; "" when none
  std::shared_ptr<AbstractRpcClient> client;

  // "<id>#[<peer info>]", e.g. "1#[control]". Calls the link's GetPeerInfo.
  std::string Name() const;
};

class KuvRouter final : public vps::BrokerClient, public std::enable_shared_from_this<KuvRouter> {
 public:
  struct Key {
    explicit Key() = default;
  };
  KuvRouter(Key, rt::Clock& clock);
  ~KuvRouter() override;

  // Adds a link, untrusted, and starts its receive task.
  baseds::LinkId RegisterUntrustedLink(std::shared_ptr<AbstractRpcClient> link);
  // Adds a link, untrusted, whose owner hands over what its peer sends
  // (DeliverInput, EndInput) instead of a receive task taking it; its
  // RecvRpcMessage is never called. resume runs (no lock held, any thread)
  // when the router wants input again after DeliverInput said to stop.
  baseds::LinkId RegisterPushedLink(std::shared_ptr<AbstractRpcClient> link, std::function<void()> resume);
  // What the peer of a pushed link sent, in order; every message given is
  // taken. False: deliver nothing more until resume has run (the link is
  // paced, or going). Unknown links: false, and the messages are dropped.
  bool DeliverInput(baseds::LinkId linkId, std::vector<std::string>&& msgs);
  // The pushed link's input has ended (see above). Idempotent.
  void EndInput(baseds::LinkId linkId);
  // Adds a link trusted as "leaf" with routeId as its source route (bound and
  // announced) before its first message is read. Error: "invalid routeid %q"
  // for a route that cannot be bound; nothing is registered then.
  base::Result<baseds::LinkId> RegisterTrustedLeaf(std::shared_ptr<AbstractRpcClient> link,
                                                   std::string_view routeId);
  // RegisterTrustedLeaf for an endpoint of this process, which then costs no
  // thread while idle: it gets no receive task, as its messages are
  // dispatched on the thread that sends them (a direct output of the
  // router's, KuvRpc::SetDirectOutput: the endpoint must have none yet), in
  // the order that thread sends them, and its loop runs on demand
  // (KuvRpc::RunLoopOnDemand). The output paces the endpoint's senders (see
  // above). Register it before it sends anything. The endpoint stopping lets
  // the link go, as the end of a link's input does.
  base::Result<baseds::LinkId> RegisterInProcessLeaf(std::shared_ptr<KuvRpc> rpc, std::string_view routeId);
  // Adds a link trusted as "router".
  baseds::LinkId RegisterTrustedRouter(std::shared_ptr<AbstractRpcClient> link);
  // Adds a link trusted as "router" and makes it the upstream (an earlier
  // upstream stays a trusted router link). Panics on a root router: "cannot
  // register upstream for root router".
  baseds::LinkId RegisterUpstream(std::shared_ptr<AbstractRpcClient> link);
  // RegisterUpstream for a pushed link (see RegisterPushedLink).
  baseds::LinkId RegisterPushedUpstream(std::shared_ptr<AbstractRpcClient> link, std::function<void()> resume);
  // Unbinds (and unannounces) the link's routes, forgets it and its routed
  // requests, and closes its outgoing side. Unknown ids and link 1 are left
  // alone. Never fails. Not for a link whose input has ended (see above).
  void UnregisterLink(baseds::LinkId linkId);

  // No error once routeId is bound to a registered link, to linkId itself
  // unless that is NoLinkId (looked at at once, then at every binding: it
  // never polls); the context's error when it ends first, and "router is
  // closed" once Close has run.
  base::Result<> WaitForRegister(const rt::Context& ctx, std::string_view routeId,
                                 baseds::LinkId linkId = baseds::NoLinkId);
  // The link bound to routeId, or 0 (also for "").
  baseds::LinkId GetLinkIdForRoute(std::string_view routeId);
  const std::shared_ptr<KuvRpc>& GetControlRpc() const { return controlRpc_; }
  bool IsRootRouter();
  // Makes this the root router, binding "$control:root" to the control plane.
  void SetAsRootRouter();

  // Ends the router's tasks and closes every link (tests and benchmarks; the
  // connection server keeps its router for the life of the process).
  // Idempotent; the router routes nothing afterwards.
  void Close();

  // Diagnostics (tests, benchmarks): the link's backlog, the number of
  // routed requests remembered (expired ones included until swept), what is
  // charged to a link's account, and whether a link is parked.
  BacklogStats GetBacklogStats(baseds::LinkId linkId);
  size_t RoutedRequestCount();
  size_t ChargedBytes(baseds::LinkId linkId);
  bool IsParked(baseds::LinkId linkId);
  // The token checks holding a place.
  size_t TokenChecks();

  // When the link's token check waits for a place: answers it with the
  // bound's refusal, closes the link once the answer has gone, and returns
  // true. False (nothing done) for any other link.
  bool RefuseWaitingTokenCheck(baseds::LinkId linkId) EXCLUDES(lock_);

  // A copy of the link's record, and of the record of the link routeId is
  // bound to; none for an unknown link or an unbound route.
  std::optional<linkMeta> getLinkMeta(baseds::LinkId linkId);
  std::optional<linkMeta> getLinkForRoute(std::string_view routeId);
  // What identifies the token a trusted local link authenticated with (the
  // credential it is counted under), "" for any other link.
  std::string LinkCredential(baseds::LinkId linkId);

  // The broker's way to reach a route bound on this router (root routers).
  void SendEvent(std::string_view routeId, const vps::VornEvent& event) override;

 private:
  // The operations only the control plane calls (KuvRouterControlImpl, and
  // KuvRouterTestPeer for tests that set links and routes up directly).
  friend class KuvRouterControlImpl;
  friend class KuvRouterTestPeer;

  // The control plane's link, registered first.
  static constexpr baseds::LinkId kControlLinkId = 1;

  // Labels of the sending paths, passed to a link's SendRpcMessage.
  static constexpr std::string_view kLabelRoute = "route";
  static constexpr std::string_view kLabelRouteUpstream = "route-upstream";
  static constexpr std::string_view kLabelLink = "link";
  static constexpr std::string_view kLabelNoRouteErr = "no-route-err";
  static constexpr std::string_view kLabelUnauthenticated = "unauthenticated";
  static constexpr std::string_view kLabelEventRecv = "eventrecv";
  static constexpr std::string_view kLabelUpstreamAnnounce = "upstream-announce";
  static constexpr std::string_view kLabelUpstreamUnannounce = "upstream-unannounce";

  // Trusts a registered link as kind ("leaf" or "router"). Unknown ids:
  // nothing. A link already trusted keeps its kind: trusting it again as the
  // same kind does nothing, as another kind fails ("cannot trust link %d as
  // %q, it is already trusted as %q") and changes nothing. The link is told
  // (NotifyTrusted) once it is trusted. A Disconnectable() link is counted
  // under credential (what identifies the token it authenticated with) and
  // refused past the bounds above; it is then closed once the answer to
  // reqId (the authentication request) has been handed to it, at once
  // without one.
  base::Result<> trustLink(baseds::LinkId linkId, std::string_view linkKind, std::string_view credential = {},
                           std::string_view reqId = {});
  // Binds routeId to the link, as its source route (a leaf's) or as a plain
  // route (a router link's), then announces it upstream. Errors:
  //   "cannot bindroute %q to NoLinkId"
  //   "router cannot register %q route (invalid routeid)"
  //   "cannot bind route %q, no link with id %d found"
  //   "cannot bind route %q, link %d is not trusted"
  //   "cannot bind source route %q to link %d (link is not a leaf)"
  //   "cannot bind source route %q to link %d (link already has source route %q)"
  //   "cannot bind route %q to link %d (link is not a router)"
  //   "cannot bind route %q to link %d (route is held by link %d)"
  // A route bound to another link moves, unless the rule above forbids it;
  // binding the same source route again succeeds (and announces again).
  base::Result<> bindRoute(baseds::LinkId linkId, std::string_view routeId, bool isSourceRoute);
  // bindRoute's "router cannot register %q route (invalid routeid)", checked
  // alone: a route that is not bindable, or on a router with an upstream one
  // that the upstream serves ("tab:", "feblock:", "vornsrv", "electron").
  base::Result<> checkBindable(std::string_view routeId);
  // The last error of bindRoute, checked without binding (the control plane
  // asks before it trusts a link).
  base::Result<> checkRouteHolder(baseds::LinkId linkId, std::string_view routeId, std::string_view credential);
  // Removes routeId when it is bound to that very link and then unannounces
  // it upstream; a route bound elsewhere (or nowhere) is left alone and not
  // unannounced. Error: "cannot unbind %q to NoLinkId".
  base::Result<> unbindRoute(baseds::LinkId linkId, std::string_view routeId);
  // "routeannounce" (announce) or "routeunannounce" of routeId from the
  // link: binds it as a plain route of a trusted router link, or unbinds it
  // from that link. Errors: "no source in routeannounce" /
  // "no source in routeunannounce", "no ingress link found", bindRoute's, and
  // for an unannounce "cannot unbind route %q, no link with id %d found",
  // "cannot unbind route %q, link %d is not trusted", "cannot unbind route
  // %q from link %d (link is not a router)".
  base::Result<> applyRouteChange(baseds::LinkId linkId, const std::string& routeId, bool announce);
  friend std::shared_ptr<KuvRouter> NewKuvRouter(rt::Clock* clock);
  class InProcessOutput;

  struct RouterInput {
    std::string msgBytes;
    baseds::LinkId ingressLinkId = baseds::NoLinkId;
    RpcEnvelope env;
    // The source route the request was written again with (or left
    // without), to be checked again once the link's trust is known.
    bool rewritten = false;
    std::string rewrittenSource;
    // Counted towards an untrusted link's kMaxUntrustedLinkMessages already
    // (a message parked and routed again is counted once).
    bool counted = false;
    // An endpoint of this process's message: the link of the request it
    // was sent for (a response answers that link's request alone), 0 when
    // none was named.
    baseds::LinkId onBehalfOf = baseds::NoLinkId;
  };
  // Why a link's input waits.
  enum class ParkReason { kNone, kShare, kServed, kServedAll, kRouted, kTokenCheck };
  // The router's view of one link's traffic.
  struct LinkFlow {
    RouterBacklogs::AccountKind kind = RouterBacklogs::AccountKind::kLink;
    bool local = false;      // Disconnectable(): a client on the local socket
    bool inProcess = false;  // an endpoint of this process
    // Registered trusted by this process (its own endpoints, the control
    // plane), not trusted through the control plane.
    bool own = false;
    // A job manager's (HostOnly(), or holding a "job:" source route): below
    // an upstream, only the upstream and this process's own links reach it.
    bool hostOnly = false;
    bool hostOnlyRefused = false;  // its refusal for reaching one was logged
    bool pushed = false;     // its owner delivers; else a receive task or in-process
    std::deque<RouterInput> inbox;  // taken, not yet routed: the link is parked
    ParkReason parked = ParkReason::kNone;
    bool stopped = false;    // its feeder was told to stop and waits for resume
    std::function<void()> resume;
    bool inputEnded = false;
    size_t untrustedMessages = 0;
    size_t authenticating = 0;  // its authentication requests routed to the control plane, unanswered
    // The events it subscribed to (an "eventsub" answered without error),
    // up to kMaxTrackedSubscriptions names; past them manySubscriptions
    // stands until it unsubscribes from everything ("eventunsuball").
    std::set<std::string> subscriptions;
    bool manySubscriptions = false;
    bool subscribed() const { return manySubscriptions || !subscriptions.empty(); }
    bool flushes = false;    // FlushesAfterUnlock(): written once the lock is released
    rt::TimePoint lastActive{};
  };
  // What runs once the router lock has been released.
  using DeferredFn = std::function<void()>;

  void registerControlPlane();
  std::shared_ptr<ServerImpl> makeControlImpl();
  baseds::LinkId registerLink(std::shared_ptr<AbstractRpcClient> link, bool pushed, bool inProcess,
                              std::function<void()> resume) EXCLUDES(lock_);
  baseds::LinkId registerUpstream(std::shared_ptr<AbstractRpcClient> link, bool pushed, std::function<void()> resume)
      EXCLUDES(lock_);
  void startRecvLoop(baseds::LinkId linkId, std::shared_ptr<AbstractRpcClient> link);
  void attachInProcess(baseds::LinkId linkId, const std::shared_ptr<KuvRpc>& rpc);

  // UnregisterLink; afterQueued closes the outgoing side after what is queued.
  void unregisterLink(baseds::LinkId linkId, bool afterQueued) EXCLUDES(lock_);
  void unregisterLink_withLock(baseds::LinkId linkId, bool afterQueued) REQUIRES(lock_);
  // Answers the requests routed into a link that goes, at once: one still
  // waiting in its backlog with its route's "no route for %q", one handed
  // to it (maybe carried out) with "link closed before the response".
  void answerClosingLink_withLock(baseds::LinkId linkId) REQUIRES(lock_);
  void runDeferred() EXCLUDES(lock_);
  // Runs fn under the router lock, lets the links marked for disconnection
  // go, releases the lock and runs what was deferred; fn's result.
  template <typename Fn>
  decltype(auto) underLock(Fn&& fn) EXCLUDES(lock_) {
    struct AfterUnlock {
      KuvRouter* router;
      ~AfterUnlock() { router->runDeferred(); }
    } after{this};
    base::MutexLock g(lock_);
    if constexpr (std::is_void_v<decltype(fn())>) {
      fn();
      processPendingDisconnects_withLock();
    } else {
      auto r = fn();
      processPendingDisconnects_withLock();
      return r;
    }
  }
  // The link was handed messages that it writes once the lock is released,
  // by this thread's next runDeferred.
  void noteSent_withLock(const LinkFlow& flow, const std::shared_ptr<AbstractRpcClient>& client) REQUIRES(lock_);
  void defer_withLock(DeferredFn fn) REQUIRES(lock_) {
    deferred_.push_back(std::move(fn));
    hasDeferred_.store(true, std::memory_order_relaxed);
  }
  // A sync point for tests: fn runs on the thread that bound a route, with
  // the route, once that thread has let go of the lock and before it runs
  // what it left for after the lock. Null: none.
  void setAfterBindForTest(std::function<void(const std::string& route)> fn) EXCLUDES(lock_);
  // Notes, while the sync point is set, that this thread bound route.
  void noteBound_withLock(const std::string& route) REQUIRES(lock_);
  void runAfterBindForTest() EXCLUDES(lock_);

  // Input: parses msgs and routes them in order, or queues them behind a
  // parked link's inbox. False once the link's feeder should stop.
  bool deliver(baseds::LinkId linkId, std::vector<std::string>&& msgs) EXCLUDES(lock_);
  bool deliver_withLock(baseds::LinkId linkId, std::vector<RouterInput>& inputs) REQUIRES(lock_);
  // Routes the link's inbox while it is not parked; tells a stopped feeder
  // to go on once the inbox is empty, and lets a link whose input has ended
  // go once everything is routed.
  void drainInbox_withLock(baseds::LinkId linkId) REQUIRES(lock_);
  // Reads on a link held back for its routed requests, once they allow.
  void resumeRouted(baseds::LinkId linkId) EXCLUDES(lock_);
  // Releases what the backlogs' drains freed: parked links go on, waiting
  // senders of this process are woken.
  void afterRelease_withLock() REQUIRES(lock_);
  // Gives a request its source and default route and writes it again around
  // its untouched data.
  static void rewriteRequest(RouterInput& in, const std::string& sourceRouteId);

  // Routes one message of a link, charging what waits in a backlog to
  // account (unless force, the account must have room for it then). kPark:
  // the link is to wait (why says for what), the message left untouched.
  enum class RouteResult { kDone, kPark };
  RouteResult route_withLock(RouterInput& in, LinkFlow* flow, baseds::LinkId account, bool force, ParkReason* why)
      REQUIRES(lock_);
  // route_withLock's three paths, once the sender's trust has been looked at.
  RouteResult routeRequest_withLock(RouterInput& in, bool trusted, LinkFlow* flow, baseds::LinkId account,
                                    bool force, ParkReason* why) REQUIRES(lock_);
  RouteResult routeCancel_withLock(RouterInput& in, baseds::LinkId account, bool force, ParkReason* why)
      REQUIRES(lock_);
  RouteResult routeResponse_withLock(RouterInput& in, baseds::LinkId account, bool force, ParkReason* why)
      REQUIRES(lock_);
  // Which bound of a local link a request to dest would pass (servedHere:
  // an endpoint of this process serves it); kNone when it may go.
  ParkReason localLinkCap_withLock(const RpcEnvelope& env, baseds::LinkId ingress, baseds::LinkId dest,
                                   bool servedHere) REQUIRES(lock_);
  // An in-process endpoint's message; false when refused for room (msg
  // given back).
  // lastOfRequest: the final response of a request onBehalfOf sent, which
  // is over once it is taken (requestDone in the same step).
  bool offerFromInProcess(baseds::LinkId linkId, std::string& msg, baseds::LinkId onBehalfOf,
                          bool lastOfRequest = false) EXCLUDES(lock_);
  // The account a message of an endpoint of this process is charged to.
  baseds::LinkId inProcessAccount_withLock(baseds::LinkId linkId, baseds::LinkId onBehalfOf) REQUIRES(lock_);
  bool hasRoomFor_withLock(baseds::LinkId linkId, baseds::LinkId onBehalfOf) REQUIRES(lock_);
  void whenRoom(baseds::LinkId linkId, baseds::LinkId onBehalfOf, std::function<void()> fn) EXCLUDES(lock_);
  void requestDone(baseds::LinkId endpointLinkId, baseds::LinkId ingressLinkId) EXCLUDES(lock_);
  void requestDone_withLock(baseds::LinkId endpointLinkId, baseds::LinkId ingressLinkId) REQUIRES(lock_);
  // The token identity local links are counted under ("" for none).
  const std::string& identityOf_withLock(baseds::LinkId linkId) const REQUIRES(lock_);
  // Senders of this process waiting for room in a local link's account
  // free its common places meanwhile; the links waiting for one go on.
  void noteRoomWaiters_withLock(baseds::LinkId account) REQUIRES(lock_);
  void resumeServedWaiters_withLock() REQUIRES(lock_);

  // The link that serves routeId for a message from ingressLinkId, with the
  // label of the way there; 0 when nothing serves it (logged, but for a
  // "link:" number naming no link).
  baseds::LinkId resolveRoute_withLock(const std::string& routeId, std::string_view command,
                                       baseds::LinkId ingressLinkId, std::string_view* label) REQUIRES(lock_);
  // Hands msgBytes to the link, or backlogs it charged to account; true once
  // it is handed on, backlogged or dropped (a link that has gone, or the one
  // it came from). False, msgBytes untouched, when it would have to wait in a
  // backlog and the account has no room (unless force).
  bool sendToLink_withLock(baseds::LinkId linkId, std::string& msgBytes, baseds::LinkId ingressLinkId,
                           baseds::LinkId account, std::string_view debugStr, bool force) REQUIRES(lock_);
  // The router's own message (never charged, never refused).
  void sendOwn_withLock(baseds::LinkId linkId, std::string&& msgBytes, std::string_view debugStr) REQUIRES(lock_);
  void handleNoRoute_withLock(const RpcEnvelope& env, baseds::LinkId ingressLinkId) REQUIRES(lock_);
  void logNoRoute(const std::string& routeId, std::string_view command);
  // Whether a response from the link may answer the request: the link it
  // was handed to.
  bool mayAnswer_withLock(const RoutedRequests::Entry& info, baseds::LinkId linkId) const REQUIRES(lock_);
  bool isControlRoute_withLock(const std::string& routeId) const REQUIRES(lock_);
  // Whether a message from ingress may be handed to dest: false when dest is
  // a job manager's link (hostOnly) below an upstream and ingress is neither
  // the upstream nor a link of this process's own. The router's own messages
  // (no ingress) always pass.
  bool mayReach_withLock(baseds::LinkId ingress, baseds::LinkId dest) const REQUIRES(lock_);
  // What mayReach_withLock refused: a request is answered "route %q is
  // reachable from the host only", anything else dropped; the sending link's
  // first refusal is logged.
  void refuseHostOnly_withLock(const RpcEnvelope& env, baseds::LinkId ingress, const std::string& routeId)
      REQUIRES(lock_);
  void refuseDuplicateRequest_withLock(const RpcEnvelope& env, baseds::LinkId ingressLinkId) REQUIRES(lock_);
  void refuseUnauthenticated_withLock(const RpcEnvelope& env, baseds::LinkId linkId) REQUIRES(lock_);
  // Counts a message of an untrusted link towards kMaxUntrustedLinkMessages
  // (toControl: a request the control plane is handed); false once the link
  // has been let go for it.
  bool countUntrusted_withLock(RouterInput& in, bool toControl) REQUIRES(lock_);
  // The authentication request reqId of the link was handed to the control
  // plane: the link is told it is authenticating until the request ends
  // (endAuthentication_withLock: answered, cancelled, expired, or the link
  // gone).
  void beginAuthentication_withLock(baseds::LinkId linkId, const RpcEnvelope& env, rt::TimePoint sentAt)
      REQUIRES(lock_);
  // linkIdOrNone: the link the request is known to be of (0: not known).
  void endAuthentication_withLock(const std::string& reqId, baseds::LinkId linkIdOrNone = baseds::NoLinkId)
      REQUIRES(lock_);
  // Whether env (to the control plane, from a local link) is a token check
  // that must wait for a place now.
  bool isTokenCheck_withLock(const RpcEnvelope& env) const REQUIRES(lock_);
  bool tokenCheckWaits_withLock(const RpcEnvelope& env, baseds::LinkId linkId) const REQUIRES(lock_);
  void beginTokenCheck_withLock(baseds::LinkId linkId, const RpcEnvelope& env, rt::TimePoint sentAt) REQUIRES(lock_);
  // The check reqId of the link is over: its place goes to the links
  // waiting for one.
  void endTokenCheck_withLock(baseds::LinkId linkId, const std::string& reqId) REQUIRES(lock_);
  void expireTokenCheck(baseds::LinkId linkId, const std::string& reqId, uint64_t serial) EXCLUDES(lock_);
  void expireAuthentication(const std::string& reqId, uint64_t serial) EXCLUDES(lock_);
  // A route change for the control plane, applied as it is routed, in
  // arrival order; a request id gets its answer on the ingress link.
  void applyRouteChangeRequest_withLock(const RpcEnvelope& env, baseds::LinkId ingressLinkId) REQUIRES(lock_);
  base::Result<> applyRouteChange_withLock(baseds::LinkId linkId, const std::string& routeId, bool announce)
      REQUIRES(lock_);
  base::Result<> bindRoute_withLock(baseds::LinkId linkId, std::string_view routeId, bool isSourceRoute)
      REQUIRES(lock_);
  base::Result<> checkBindable_withLock(std::string_view routeId) const REQUIRES(lock_);
  base::Result<> checkRouteHolder_withLock(baseds::LinkId linkId, const std::string& routeId,
                                           const std::string* credential) REQUIRES(lock_);
  void unbindRoute_withLock(baseds::LinkId linkId, const std::string& routeId) REQUIRES(lock_);
  // What a local link's "eventsub" (its answer), "eventunsub" and
  // "eventunsuball" change in what it is subscribed to.
  void noteUnsubscribe_withLock(LinkFlow& flow, const RouterInput& in) REQUIRES(lock_);
  void noteSubscribed_withLock(baseds::LinkId linkId, const RoutedRequests::Entry& info, const RpcEnvelope& answer)
      REQUIRES(lock_);
  // Closes a link refused for its number once its answer to reqId is handed over.
  void closeAfterAnswer_withLock(baseds::LinkId linkId, const std::string& reqId) REQUIRES(lock_);
  bool isBacklogBounded_withLock(baseds::LinkId linkId, const linkMeta& meta) const REQUIRES(lock_);
  // "routeannounce" (or "routeunannounce") of routeId to the upstream, if any.
  void sendRouteChangeUpstream_withLock(const std::string& routeId, bool announce) REQUIRES(lock_);
  // Unregisters the links marked for disconnection.
  void processPendingDisconnects_withLock() REQUIRES(lock_);

  // The backlog pass: a round at once when the first message is
  // backlogged, then one every kBacklogRetryInterval on the router's clock
  // while some backlog exists, each in a task of its own.
  void processBacklog() EXCLUDES(lock_);
  void startBacklogPass_withLock() REQUIRES(lock_);
  void refillLink(baseds::LinkId linkId) EXCLUDES(lock_);

  // Runs fn in a task of its own once after has passed on the router's
  // clock, unless the router has gone by then (the timer's thread never
  // holds the router: its own would end there).
  rt::Timers::TimerId runAfter(rt::Duration after, const char* name, std::function<void(KuvRouter&)> fn);

  void publishRouteToBroker(const std::string& routeId);
  void unsubscribeFromBroker(const std::string& routeId);

  base::Mutex lock_;
  bool isRootRouter_ GUARDED_BY(lock_) = false;
  baseds::LinkId nextLinkId_ GUARDED_BY(lock_) = baseds::NoLinkId;
  baseds::LinkId upstreamLinkId_ GUARDED_BY(lock_) = baseds::NoLinkId;
  std::unordered_map<std::string, baseds::LinkId> routeMap_ GUARDED_BY(lock_);
  std::unordered_map<baseds::LinkId, linkMeta> linkMap_ GUARDED_BY(lock_);
  std::unordered_map<baseds::LinkId, LinkFlow> flows_ GUARDED_BY(lock_);
  // The endpoints of this process on their links, told of unbound routes.
  std::unordered_map<baseds::LinkId, std::weak_ptr<KuvRpc>> inProcess_ GUARDED_BY(lock_);
  base::CondVar routeBound_;       // wakes WaitForRegister: a binding, Close, or a waiter's context ended
  bool backlogPassRunning_ GUARDED_BY(lock_) = false;
  std::shared_ptr<KuvRpc> controlRpc_;

  rt::Clock& clock_;
  // Deadlines on clock_: the process's timer service on the system clock,
  // else one of the router's own.
  std::unique_ptr<rt::TimerService> ownTimers_;
  rt::Timers& timers_;
  RoutedRequests routed_ GUARDED_BY(lock_);
  // Raised when a link is marked for disconnection (backlogs_), so that the
  // routing threads look at the list only then.
  std::atomic<bool> hasPendingDisconnects_{false};
  RouterBacklogs backlogs_ GUARDED_BY(lock_);
  LocalLinkQuota quota_ GUARDED_BY(lock_);
  // Requests of local links served by the endpoints of this process.
  ServedRequests served_ GUARDED_BY(lock_);
  // Senders of this process waiting for room, by account.
  std::unordered_map<baseds::LinkId, std::vector<std::function<void()>>> roomWaiters_ GUARDED_BY(lock_);
  // The authentication requests of untrusted links handed to the control
  // plane and not yet answered, by request id (ids are the sending link's
  // alone: another link's reuse is refused).
  struct PendingAuthentication {
    baseds::LinkId linkId = baseds::NoLinkId;
    uint64_t serial = 0;  // tells a reused id's expiry timer from the one it set
    rt::Timers::TimerId expiry = 0;
  };
  std::unordered_map<std::string, PendingAuthentication> authenticating_ GUARDED_BY(lock_);
  uint64_t nextAuthSerial_ GUARDED_BY(lock_) = 0;
  // The token checks holding a place, by the link that asked and its
  // request id (a request id is the link's own choice: once a check's link
  // has gone, another link may use the same id, and its requests are not
  // that check), and the links waiting for one, in the order they began to
  // wait (a link gone or no longer waiting is skipped).
  struct TokenCheck {
    uint64_t serial = 0;
    rt::Timers::TimerId expiry = 0;
  };
  using TokenCheckKey = std::pair<baseds::LinkId, std::string>;
  std::map<TokenCheckKey, TokenCheck> tokenChecks_ GUARDED_BY(lock_);
  std::deque<baseds::LinkId> tokenCheckLine_ GUARDED_BY(lock_);
  // The links refused for their number with the request whose answer closes them.
  std::unordered_map<baseds::LinkId, std::string> closeAfterAnswer_ GUARDED_BY(lock_);
  std::vector<DeferredFn> deferred_ GUARDED_BY(lock_);
  // deferred_ is not empty; read without the lock so that the common case,
  // nothing deferred, costs no second turn at the lock. A thread sees what
  // it deferred itself, which is all runDeferred owes it.
  std::atomic<bool> hasDeferred_{false};
  std::function<void(const std::string& route)> afterBindForTest_ GUARDED_BY(lock_);
  bool closed_ GUARDED_BY(lock_) = false;
};

// A router with its control plane on link 1. clock measures routed-request
// expiry and idleness (null: the system clock).
std::shared_ptr<KuvRouter> NewKuvRouter(rt::Clock* clock = nullptr);

}  // namespace kuvutil
