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
// Forwarding (one receive task per link, or for an in-process endpoint its
// own sending threads; they take turns at dispatching, in input order):
//   - a request from a leaf gets the leaf's source route as "source", whatever
//     the peer wrote; a request without route goes to "vornsrv";
//   - an untrusted link may address only "$control" (and "$control:root" on a
//     root router); any other request is refused with "link is
//     unauthenticated (<link>), cannot call <command>" when it has a request
//     id, and dropped. After kMaxUntrustedLinkMessages messages without
//     authenticating, the link is unregistered;
//   - routed requests with a request id are remembered, so their responses go
//     back to the link the request came from. An entry ends with the first
//     response without "cont", when the request's time-out plus 5 s has passed
//     (time-out 0 or less: 5000 ms), or when the link that sent the request
//     goes; a route moving to another link keeps it;
//   - a request whose id a routed request of another link holds is refused
//     ("request id <id> is already in use") straight to the sending link;
//   - a response passes only from the link its request was handed to (a
//     "link:N" request's link N), or, once that link has gone, from the link
//     now bound to the request's route; a cancel ("cancel" set) passes only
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
//   - a request nobody serves is answered with "no route for <route>" (or
//     "no default route"), or, without a request id, with a "message" notice
//     to the link it came from.
// The router decodes only the envelope of a message. The "data" value passes
// through as the exact bytes it arrived with; a request is written again
// around it, a response goes on as received.
//
// Sending never waits. What a link cannot take at once goes to that link's
// ordered backlog; a message never overtakes an earlier one to the same link.
// A backlog is retried every 50 ms (by a task that runs only while a backlog
// exists), and refilled as soon as the link calls
// the room callback the router gives it (a KuvRpcProxy does). The backlog of
// a link other than the upstream whose BacklogBounded() holds (a
// KuvRpcProxy's does, a KuvRpc endpoint's does not) is bounded: past 1,000
// messages, or past 16 MiB once it holds more than one message, the link is
// disconnected (unregistered and closed) and logged, so one peer that stops
// reading cannot exhaust memory. The upstream's backlog is bounded for
// Disconnectable() links (local clients' links): a link with more than
// kMaxUpstreamBacklogBytesPerLink waiting there is disconnected and logged,
// and past kMaxUpstreamBacklogBytesAllLinks for all of them together so is
// the one holding the most, its messages there dropped; the upstream itself
// and other links (the server's own endpoints, the control plane, job
// links) never are.
//
// Disconnectable links are bounded in number once trusted: at most
// kMaxLinksPerToken per credential and kMaxLocalLinks in all. Past either,
// trustLink refuses ("too many links for this token (at most 32)", "too many
// local links (at most 512)") and the link is closed once the refusal has
// been handed to it (CloseLinkOutputAfterQueued).
//
// When a link goes (UnregisterLink, or a disconnect) its routes are unbound
// and unannounced upstream, its routed-request entries are dropped, and its
// outgoing side is closed (CloseLinkOutput: a KuvRpcProxy is closed, a KuvRpc
// endpoint's input channel is closed, which stops that endpoint); what it
// sent and the receive task has not handled yet is dropped.
//
// A link whose input ends (RecvRpcMessage reports the end: a socket's peer
// has gone) is let go by its receive task once it has handled everything the
// link sent, and its outgoing side is closed after what is queued
// (CloseLinkOutputAfterQueued). The owner of a connection that has ended
// therefore closes the link's input and leaves the rest to the router:
// unregistering it at once would drop the peer's last messages.
//
// Route announcements: every route bound here is announced to the upstream
// ("routeannounce" to "$control", with the route as "source") and every unbind
// unannounced ("routeunannounce"), in the critical section that changes the
// binding, so they keep its order and go before whatever follows. Received
// ones are applied as they are dispatched (applyRouteChange), in arrival
// order, not in the control plane's request tasks.
//
// Thread safety: every public operation may be called from any thread. Lock
// order: the dispatching lock (dispatchLock_, held by the receive task that
// dispatches) before the router lock (lock_), and that before a link's own
// lock (a proxy's Lock, taken by GetPeerInfo). Under the router lock the router calls only the link
// operations that never block (all of AbstractRpcClient's but
// RecvRpcMessage); it never waits on a channel with the lock held.
//
// Time: routed-request expiry is measured on the clock given to NewKuvRouter
// (the system clock by default), so tests can move it; the 50 ms backlog pass
// is real time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/base/mutex.h"
#include "pkg/base/result.h"
#include "pkg/baseds/baseds.h"
#include "pkg/kuvutil/kuvrpc.h"
#include "pkg/kuvutil/kuvrouterbacklog.h"
#include "pkg/kuvutil/kuvrpcproxy.h"
#include "pkg/kuvutil/rpcenvelope.h"
#include "pkg/rt/chan.h"
#include "pkg/rt/clock.h"
#include "pkg/rt/context.h"
#include "pkg/vps/vps.h"

namespace kuvutil {

inline constexpr std::string_view kControlRoute = "$control";
inline constexpr std::string_view kControlRootRoute = "$control:root";
inline constexpr std::string_view kDefaultRoute = "vornsrv";
inline constexpr std::string_view kElectronRoute = "electron";
inline constexpr std::string_view kLinkRoutePrefix = "link:";
inline constexpr std::string_view kProcRoutePrefix = "proc:";
inline constexpr std::string_view kJobRoutePrefix = "job:";
inline constexpr std::string_view kConnRoutePrefix = "conn:";
inline constexpr std::string_view kTabRoutePrefix = "tab:";
inline constexpr std::string_view kFeBlockRoutePrefix = "feblock:";

inline constexpr std::string_view kLinkKindLeaf = "leaf";
inline constexpr std::string_view kLinkKindRouter = "router";

inline constexpr size_t kRouterInputChSize = 100;
inline constexpr auto kBacklogRetryInterval = std::chrono::milliseconds(50);
inline constexpr auto kWaitForRegisterPollInterval = std::chrono::milliseconds(30);
// A routed request is forgotten this long after its own time-out.
inline constexpr auto kRoutedRequestGrace = std::chrono::seconds(5);
// Messages of any kind an untrusted link may send; with the next one it is
// unregistered (and closed) and logged.
inline constexpr size_t kMaxUntrustedLinkMessages = 32;
// Trusted Disconnectable() links one credential may hold, and all of them
// together; an authentication past either fails and its link is closed.
inline constexpr size_t kMaxLinksPerToken = 32;
inline constexpr size_t kMaxLocalLinks = 512;

inline constexpr std::string_view kRouteAnnounceCommand = "routeannounce";
inline constexpr std::string_view kRouteUnannounceCommand = "routeunannounce";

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
  // (KuvRpc::RunLoopOnDemand). Register it before it sends anything. The
  // endpoint stopping lets the link go, as the end of a link's input does.
  base::Result<baseds::LinkId> RegisterInProcessLeaf(std::shared_ptr<KuvRpc> rpc, std::string_view routeId);
  // Adds a link trusted as "router".
  baseds::LinkId RegisterTrustedRouter(std::shared_ptr<AbstractRpcClient> link);
  // Adds a link trusted as "router" and makes it the upstream (an earlier
  // upstream stays a trusted router link). Panics on a root router: "cannot
  // register upstream for root router".
  baseds::LinkId RegisterUpstream(std::shared_ptr<AbstractRpcClient> link);
  // Unbinds (and unannounces) the link's routes, forgets it and its routed
  // requests, and closes its outgoing side. Unknown ids and link 1 are left
  // alone. Never fails. Not for a link whose input has ended (see above).
  void UnregisterLink(baseds::LinkId linkId);

  // No error once routeId is bound to a registered link (looked at at once,
  // then every 30 ms); the context's error when it ends first.
  base::Result<> WaitForRegister(const rt::Context& ctx, std::string_view routeId);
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

  // Diagnostics (tests, benchmarks): the link's backlog, and the number of
  // routed requests remembered (expired ones included until swept).
  BacklogStats GetBacklogStats(baseds::LinkId linkId);
  size_t RoutedRequestCount();

  // --- used by the control plane --------------------------------------------

  // Trusts a registered link as kind ("leaf" or "router"). Unknown ids:
  // nothing. A link already trusted keeps its kind: trusting it again as the
  // same kind does nothing, as another kind fails ("cannot trust link %d as
  // %q, it is already trusted as %q") and changes nothing. The link is told
  // (NotifyTrusted) once it is trusted. A Disconnectable() link is counted
  // under credential (the token it authenticated with) and refused past the
  // bounds above; it is then closed once the answer to reqId (the
  // authentication request) has been handed to it, at once without one.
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
  // A route bound to another link moves; binding the same source route again
  // succeeds (and announces again).
  base::Result<> bindRoute(baseds::LinkId linkId, std::string_view routeId, bool isSourceRoute);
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
  std::optional<linkMeta> getLinkMeta(baseds::LinkId linkId);
  std::optional<linkMeta> getLinkForRoute(std::string_view routeId);

  // The broker's way to reach a route bound on this router (root routers).
  void SendEvent(std::string_view routeId, const vps::VornEvent& event) override;

 private:
  friend std::shared_ptr<KuvRouter> NewKuvRouter(rt::Clock* clock);

  struct routerInput {
    std::string msgBytes;
    baseds::LinkId ingressLinkId = baseds::NoLinkId;
    rpcEnvelope env;
  };
  struct rpcRoutingInfo {
    std::string rpcId;
    baseds::LinkId sourceLinkId = baseds::NoLinkId;
    std::string destRouteId;
    baseds::LinkId destLinkId = baseds::NoLinkId;  // the link the request was handed to
    std::multimap<rt::TimePoint, std::string>::iterator expiry;
  };

  void registerControlPlane();
  std::shared_ptr<ServerImpl> makeControlImpl();
  baseds::LinkId registerLink(std::shared_ptr<AbstractRpcClient> link) EXCLUDES(lock_);
  void startRecvLoop(baseds::LinkId linkId, std::shared_ptr<AbstractRpcClient> link);
  // An in-process endpoint's link in place of a receive task (see
  // RegisterInProcessLeaf).
  class inProcessOutput;
  void attachInProcess(baseds::LinkId linkId, const std::shared_ptr<KuvRpc>& rpc);

  std::vector<std::string> getRoutesForLink(baseds::LinkId linkId) EXCLUDES(lock_);
  void publishRouteToBroker(const std::string& routeId);
  void unsubscribeFromBroker(const std::string& routeId);

  void runLinkClientRecvLoop(baseds::LinkId linkId, std::shared_ptr<AbstractRpcClient> link);
  // UnregisterLink; afterQueued closes the outgoing side after what is queued.
  void unregisterLink(baseds::LinkId linkId, bool afterQueued) EXCLUDES(lock_);
  // One message from a link not yet seen trusted; false ends the receive task.
  bool handleLinkMessage(baseds::LinkId linkId, const std::string& name, std::string&& msg, bool& seenTrusted,
                         size_t& untrustedMessages);
  // What a trusted link had ready; false (the link is gone) ends the task.
  bool handleTrustedBatch(baseds::LinkId linkId, std::vector<std::string>& batch, std::vector<routerInput>& inputs);
  // Gives a request its source and default route and writes it again around
  // its untouched data.
  static void rewriteRequest(routerInput& in, const std::string& sourceRouteId);
  // Dispatches a receive task's messages, in order. There is no dispatcher
  // thread: when nobody dispatches, the receive task dispatches what is
  // queued and then them itself; otherwise they go on the input queue
  // (waiting while it is full), for whoever dispatches to take in order.
  void enqueueInputs(std::vector<routerInput>& inputs) EXCLUDES(lock_);
  // Takes dispatchLock_ if it is free and dispatches the input queue until
  // it is empty.
  void dispatchQueued() EXCLUDES(lock_);
  // Dispatches the input queue until a look finds it empty.
  void dispatchQueue_withDispatchLock() REQUIRES(dispatchLock_) EXCLUDES(lock_);
  // Dispatches inputs in order under one hold of lock_.
  void dispatchAll(std::vector<routerInput>& inputs) REQUIRES(dispatchLock_) EXCLUDES(lock_);
  // lock_ is released and taken again around a route change and a no-route
  // answer.
  void dispatch_withLock(routerInput&& in) REQUIRES(lock_);
  // The backlog pass: a task that runs while some backlog exists, a round
  // every 50 ms, started by the first message backlogged.
  void processBacklog() EXCLUDES(lock_);
  void startBacklogPass_withLock() REQUIRES(lock_);
  void processOneBacklogRound() EXCLUDES(lock_);
  void refillLink(baseds::LinkId linkId) EXCLUDES(lock_);
  void runUpstreamBufferLoop();

  // The link id the message was handed to (or backlogged for), 0 when nothing
  // serves the route.
  baseds::LinkId sendRoutedMessage_withLock(std::string&& msgBytes, const std::string& routeId,
                                            std::string_view command, baseds::LinkId ingressLinkId) REQUIRES(lock_);
  bool sendRoutedMessage(std::string&& msgBytes, const std::string& routeId, std::string_view command,
                         baseds::LinkId ingressLinkId) EXCLUDES(lock_);
  bool sendMessageToLink_withLock(std::string&& msgBytes, baseds::LinkId linkId, baseds::LinkId ingressLinkId)
      REQUIRES(lock_);
  void sendRpcMessageToLink_withLock(baseds::LinkId linkId, AbstractRpcClient& client, std::string&& msgBytes,
                                     baseds::LinkId ingressLinkId, std::string_view debugStr) REQUIRES(lock_);
  void addToBacklog_withLock(baseds::LinkId linkId, std::string&& msgBytes, baseds::LinkId ingressLinkId,
                             std::string_view debugStr) REQUIRES(lock_);
  bool isBacklogBounded_withLock(baseds::LinkId linkId, const linkMeta& meta) const REQUIRES(lock_);
  // Unregisters the links whose backlog went over its bound.
  void processPendingDisconnects() EXCLUDES(lock_);
  void handleNoRoute(const rpcEnvelope& env, baseds::LinkId ingressLinkId) EXCLUDES(lock_);
  void logNoRoute(const std::string& routeId, std::string_view command);
  // Whether a response from the link may answer the request: the link it
  // was handed to, or once that has gone, the link now bound to its route.
  bool mayAnswer_withLock(const rpcRoutingInfo& info, baseds::LinkId linkId) const REQUIRES(lock_);
  // "$control", and on a root router "$control:root".
  bool isControlRoute_withLock(const std::string& routeId) const REQUIRES(lock_);
  // Answers a request whose id another link's routed request holds, straight
  // to the sending link.
  void refuseDuplicateRequest_withLock(const rpcEnvelope& env, baseds::LinkId ingressLinkId) REQUIRES(lock_);
  // A route change for the control plane, applied as it is dispatched, in
  // arrival order; a request id gets its answer on the ingress link.
  void applyRouteChangeRequest(const rpcEnvelope& env, baseds::LinkId ingressLinkId) EXCLUDES(lock_);
  // Closes a link refused for its number once its answer to reqId is handed over.
  void closeAfterAnswer_withLock(baseds::LinkId linkId, const std::string& reqId) REQUIRES(lock_);
  void sendControlUnauthenticatedErrorResponse(const rpcEnvelope& env, baseds::LinkId linkId) EXCLUDES(lock_);

  void registerRouteInfo_withLock(const rpcEnvelope& env, baseds::LinkId sourceLinkId, baseds::LinkId destLinkId,
                                  rt::TimePoint sentAt) REQUIRES(lock_);
  // The live (unexpired) entry, or null.
  rpcRoutingInfo* getRouteInfo_withLock(const std::string& rpcId) REQUIRES(lock_);
  void unregisterRouteInfo_withLock(const std::string& rpcId) REQUIRES(lock_);
  void sweepExpiredRouteInfo_withLock() REQUIRES(lock_);

  // "routeannounce" (or "routeunannounce") of routeId to the upstream, if any.
  void sendRouteChangeUpstream_withLock(const std::string& routeId, bool announce) REQUIRES(lock_);

  // Held by the receive task that dispatches (each only tries it). Taken
  // before lock_.
  base::Mutex dispatchLock_;

  // Fields in the order of the record they stand for.
  base::Mutex lock_ ACQUIRED_AFTER(dispatchLock_);
  bool isRootRouter_ GUARDED_BY(lock_) = false;
  baseds::LinkId nextLinkId_ GUARDED_BY(lock_) = baseds::NoLinkId;
  baseds::LinkId upstreamLinkId_ GUARDED_BY(lock_) = baseds::NoLinkId;
  const rt::ChanPtr<routerInput> inputCh_;
  std::unordered_map<std::string, rpcRoutingInfo> rpcMap_ GUARDED_BY(lock_);
  std::unordered_map<std::string, baseds::LinkId> routeMap_ GUARDED_BY(lock_);
  std::unordered_map<baseds::LinkId, linkMeta> linkMap_ GUARDED_BY(lock_);
  base::CondVar linkBacklogCond_;  // wakes the backlog pass for Close
  bool backlogPassRunning_ GUARDED_BY(lock_) = false;
  std::shared_ptr<KuvRpc> controlRpc_;

  rt::Clock& clock_;
  // Routed-request expiry times, earliest first.
  std::multimap<rt::TimePoint, std::string> rpcExpiry_ GUARDED_BY(lock_);
  // Raised when a link is marked for disconnection (backlogs_), so that the
  // receive tasks look at the list only then.
  std::atomic<bool> hasPendingDisconnects_{false};
  // The links' backlogs, their counts and the disconnect list.
  RouterBacklogs backlogs_ GUARDED_BY(lock_);
  // Trusted disconnectable links and the credential each is counted under,
  // the count per credential, and the links refused for their number with
  // the request whose answer closes them.
  std::unordered_map<baseds::LinkId, std::string> localLinkCredential_ GUARDED_BY(lock_);
  std::unordered_map<std::string, size_t> localLinksPerCredential_ GUARDED_BY(lock_);
  std::unordered_map<baseds::LinkId, std::string> closeAfterAnswer_ GUARDED_BY(lock_);
  bool closed_ GUARDED_BY(lock_) = false;
};

// A router with its control plane on link 1 and that link's receive task
// running. clock measures routed-request expiry (null: the system clock).
std::shared_ptr<KuvRouter> NewKuvRouter(rt::Clock* clock = nullptr);

}  // namespace kuvutil
