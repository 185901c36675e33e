/*
 * Answers a router's control requests: it checks the credentials a peer presents, has the peer's
 * link trusted and its route bound, and hands route changes and peer descriptions to the router.
 * The handlers that may trust a link start with commonSteps, which turns the weak router reference
 * and the request context into a Caller. A JWT is checked against the local keys, while swap and
 * job tokens are checked at the root, either directly or through VerifyThenAnswer. Leaf
 * authentications meet in trustLeafAndBind, which checks first, then trusts, then binds. Trust and
 * routes live in the router; the state kept here across requests is the LogLimiter.
 */
#include "pkg/kuvutil/kuvroutercontrol.h"

#include "pkg/base/log.h"
#include "pkg/base/quote.h"
#include "pkg/kuvutil/kuvrouter.h"
#include "pkg/kuvutil/rpcdata.h"
#include "pkg/kuvutil/rpcsetup.h"
#include "pkg/rt/task.h"
#include "pkg/vornobj/vornobj.h"
#include "pkg/vstore/vstore.h"

namespace kuvutil {
namespace {

using baseds::LinkId;
using baseds::NoLinkId;

// The calling link of a control request, and the router it belongs to.
struct Caller {
  // A strong reference, so a Caller captured by a waiting verify callback keeps the router alive
  // until that callback is gone.
  std::shared_ptr<KuvRouter> router;
  std::shared_ptr<RpcResponseHandler> handler;
  // commonSteps refuses a request without an ingress link, so a Caller it returns never carries
  // NoLinkId.
  LinkId linkId = NoLinkId;
};

// Turns the weak reference into a strong one for the length of a request. The caller must hold on
// to the result while it uses the router, since nothing else here keeps it alive.
base::Result<std::shared_ptr<KuvRouter>> lockRouter(const std::weak_ptr<KuvRouter>& weak) {
  auto router = weak.lock();
  // Only while a router is being torn down.
  if (!router) return base::Error("router is closed");
  return router;
}

// Gathers what a handler needs to act on the calling link, and fails before any credential is
// looked at when a piece is missing. The link id comes from the response handler, not from the
// request's data, so a peer cannot name another link as its own.
base::Result<Caller> commonSteps(const std::weak_ptr<KuvRouter>& weak, const rt::Context& ctx) {
  auto handler = GetRpcResponseHandlerFromContext(ctx);
  if (!handler) return base::Error("no response handler in context");
  const LinkId linkId = handler->GetIngressLinkId();
  if (linkId == NoLinkId) return base::Error("no ingress link found");
  auto router = lockRouter(weak);
  if (!router) return router.error();
  return Caller{std::move(*router), std::move(handler), linkId};
}

// Has the root verify what the calling link presented (command with data,
// to "$control:root") without a task waiting for the answer: the answer
// runs finish on a short task (binding the route and answering may wait
// for the router's room), and what finish returns answers the request (its
// data, none for an empty one). A request that ended meanwhile (its time is
// up, or it was cancelled) gets nothing trusted for it.
using VerifiedFn = std::function<base::Result<json::RawMessage>(const Caller& c, base::Result<json::RawMessage> resp)>;

// Takes c by value and moves it through both lambdas, so router and handler outlive the handler
// method that started the request. The method returns at once; from then on the reply is sent by
// the task below. Both a failed and a successful verify reach finish, which must therefore test
// resp before decoding it.
void VerifyThenAnswer(KuvRpc& rpc, std::string_view command, json::RawMessage data, Caller c, std::string task,
                      VerifiedFn finish) {
  kuvrpc::RpcOpts opts;
  opts.Route = std::string(kControlRootRoute);
  rpc.SendRpcRequestAsync(
      command, std::move(data), &opts,
      [c = std::move(c), task = std::move(task), finish = std::move(finish)](base::Result<json::RawMessage> resp) mutable {
        rt::Go(task, [c = std::move(c), finish = std::move(finish), resp = std::move(resp)]() mutable {
          // Stands ahead of finish because finish is what trusts the link and binds the route;
          // after it, a request that had already ended would have changed the link with nobody to
          // answer.
          if (c.handler->Context().Done()) return;
          base::Result<json::RawMessage> r = finish(c, std::move(resp));
          if (!r) {
            c.handler->SendResponseError(r.error());
          } else {
            (void)c.handler->SendResponse(std::move(*r), true);
          }
        });
      });
}

// What bindRoute would say when the link cannot take routeId as its source
// route after being trusted as a leaf; checked before the link is trusted, so
// a refused authentication leaves an untrusted link untrusted.
base::Result<> checkLeafBinding(KuvRouter& router, LinkId linkId, std::string_view routeId) {
  // The link can disappear while a verify is under way, so a missing link is an ordinary error
  // here, not a broken invariant.
  auto meta = router.getLinkMeta(linkId);
  if (!meta) return base::Errorf("cannot bind route {}, no link with id {} found", base::Q(routeId), linkId);
  // A link holds one source route. With "job:a" already bound, a repeat for "job:a" passes and a
  // request for "job:b" is refused; a link with no source route yet takes either.
  if (!meta->sourceRouteId.empty() && meta->sourceRouteId != routeId)
    return base::Errorf("cannot bind source route {} to link {} (link already has source route {})",
                        base::Q(routeId), linkId, base::Q(meta->sourceRouteId));
  return {};
}

// A link already trusted as another kind stays as it is; checked before
// anything is verified or consumed, so a refused authentication changes
// nothing anywhere.
base::Result<> checkKindUnchanged(KuvRouter& router, LinkId linkId, std::string_view kind) {
  auto meta = router.getLinkMeta(linkId);
  // An unknown link and an untrusted one both pass: there is no earlier kind to protect. For a
  // leaf, checkLeafBinding later reports the unknown link.
  if (meta && meta->trusted && meta->linkKind != kind)
    return base::Errorf("cannot trust link {} as {}, it is already trusted as {}", linkId, base::Q(kind),
                        base::Q(meta->linkKind));
  return {};
}

std::optional<shellutil::TokenSwapEntry> defaultTakeTokenSwapEntry(std::string_view token) {
  return shellutil::GetAndRemoveTokenSwapEntry(token);
}

base::Result<std::string> defaultGetJobAuthToken(const rt::Context& ctx, std::string_view jobId) {
  auto job = vstore::DBMustGet<vornobj::Job>(ctx, jobId);
  if (!job) return job.error();
  return (*job)->JobAuthToken;
}

// Fills each empty function on its own, so a caller may replace one service and keep the default
// of the other. Calling an empty std::function throws, and the methods below call both without
// testing them.
RootAuthServices withDefaults(RootAuthServices s) {
  if (!s.TakeTokenSwapEntry) s.TakeTokenSwapEntry = defaultTakeTokenSwapEntry;
  if (!s.GetJobAuthToken) s.GetJobAuthToken = defaultGetJobAuthToken;
  return s;
}

}  // namespace

// An empty string is a success here and stands for a router context, so callers must branch on
// IsRouter, not on whether the id is empty. A null pointer is accepted as input and reported as an
// error, which lets extractTokenData pass on an entry without a context.
base::Result<std::string> validateRpcContextFromAuth(const kuvrpc::RpcContext* ctx) {
  if (ctx == nullptr) return base::Error("no context found in jwt token");
  if (ctx->IsRouter) {
    if (!ctx->RouteId.empty()) return base::Error("invalid context, router cannot have a routeid");
    if (ctx->ProcRoute) return base::Error("invalid context, router cannot have a proc-route");
    return std::string();
  }
  // Either field is enough: an empty RouteId with ProcRoute set gets a generated id, and with both
  // unset there is nothing to bind. As ProcRoute gives a new id per call, a caller must bind and
  // report the same result.
  if (!ctx->RouteId.empty() || ctx->ProcRoute) return ctx->GenerateRouteId();
  return base::Error("invalid context, must have a routeid");
}

// The limiter is shared, not a plain member, because verify callbacks capture it instead of this
// object and may run after the object is gone. It keeps a reference to the clock, so a clock
// passed in must live as long as those callbacks too.
KuvRouterControlImpl::KuvRouterControlImpl(std::weak_ptr<KuvRouter> router, RootAuthServices root,
                                           const vornjwt::KeySource& keys, rt::Clock* clock)
    : Router(std::move(router)),
      root_(withDefaults(std::move(root))),
      keys_(keys),
      checkFailures_(std::make_shared<LogLimiter>(clock != nullptr ? *clock : rt::SystemClock())) {}

// The order carries the rule that a refusal leaves the link as it was: the four checks change no
// trust, trustLink comes after them, and bindRoute is last. A new condition that can refuse
// belongs above trustLink. The credential differs by path: a JWT's identity, the swap token, or
// the job token.
base::Result<> KuvRouterControlImpl::trustLeafAndBind(KuvRouter& router, LinkId linkId, std::string_view routeId,
                                                      std::string_view credential, std::string_view reqId) {
  // Repeated although the swap and job token handlers have already asked: on a non-root router the
  // root's answer arrives later, and another request may have trusted the link in the meantime.
  if (auto r = checkKindUnchanged(router, linkId, kLinkKindLeaf); !r) return r;
  if (auto r = router.checkBindable(routeId); !r) return base::Wrap(r.error(), "error binding route");
  if (auto r = checkLeafBinding(router, linkId, routeId); !r) return base::Wrap(r.error(), "error binding route");
  if (auto r = router.checkRouteHolder(linkId, routeId, credential); !r) return r;
  if (auto r = router.trustLink(linkId, kLinkKindLeaf, credential, reqId); !r) return r;
  // Fails only when another authentication of the same link changed it in
  // between; the link's trust is then that request's.
  if (auto r = router.bindRoute(linkId, routeId, true); !r) return base::Wrap(r.error(), "error binding route");
  return {};
}

// Built once, on first use, and shared by all instances; the language makes that first
// initialisation thread-safe. Entries name the methods without their Command suffix.
const ServerMethodTable& KuvRouterControlImpl::KuvMethodTable() const {
  static const ServerMethodTable& table = MakeServerMethodTable({
      KUV_SERVER_METHOD(KuvRouterControlImpl, Authenticate),
      KUV_SERVER_METHOD(KuvRouterControlImpl, AuthenticateToken),
      KUV_SERVER_METHOD(KuvRouterControlImpl, AuthenticateTokenVerify),
      KUV_SERVER_METHOD(KuvRouterControlImpl, AuthenticateJobManager),
      KUV_SERVER_METHOD(KuvRouterControlImpl, AuthenticateJobManagerVerify),
      KUV_SERVER_METHOD(KuvRouterControlImpl, ControlGetRouteId),
      KUV_SERVER_METHOD(KuvRouterControlImpl, RouteAnnounce),
      KUV_SERVER_METHOD(KuvRouterControlImpl, RouteUnannounce),
      KUV_SERVER_METHOD(KuvRouterControlImpl, SetPeerInfo),
  });
  return table;
}

// Needs no trip to the root: the token is verified against keys_ on whichever router receives it.
// Its context then decides between trusting a router link and trusting and binding a leaf.
base::Result<kuvrpc::CommandAuthenticateRtnData> KuvRouterControlImpl::AuthenticateCommand(const rt::Context& ctx,
                                                                                           std::string token) {
  auto c = commonSteps(Router, ctx);
  if (!c) return c.error();
  // Links are counted by the token's identity, which only a verified token
  // has and only one text of it gives.
  std::string identity;
  auto rpcCtx = ValidateAndExtractRpcContextFromToken(token, keys_, &identity);
  if (!rpcCtx) {
    // The error text can carry pieces of what the peer sent, so control characters are escaped to
    // keep them from breaking up the log.
    base::Logf("kuvrouter authenticate error linkid={}: {}", c->linkId, base::EscapeControls(rpcCtx.error().message()));
    return base::Wrap(rpcCtx.error(), "error validating token");
  }
  auto routeId = validateRpcContextFromAuth(&*rpcCtx);
  if (!routeId) return routeId.error();
  kuvrpc::CommandAuthenticateRtnData rtn;
  if (rpcCtx->IsRouter) {
    // A router link gets no source route, so trustLink is the whole grant, and the reply goes out
    // with RouteId empty.
    if (auto r = c->router->trustLink(c->linkId, kLinkKindRouter, identity, c->handler->GetReqId()); !r)
      return r.error();
    base::Logf("kuvrouter authenticate success linkid={} (router)", c->linkId);
    return rtn;
  }
  if (auto r = trustLeafAndBind(*c->router, c->linkId, *routeId, identity, c->handler->GetReqId()); !r)
    return r.error();
  base::Logf("kuvrouter authenticate success linkid={} routeid={}", c->linkId, base::Q(*routeId));
  // The id that was bound is the one reported. Calling GenerateRouteId again for a ProcRoute
  // context would tell the peer a route it does not hold.
  rtn.RouteId = std::move(*routeId);
  return rtn;
}

// Shared by the root's own "authenticatetoken" and the verify command it serves for other routers.
// Taking the entry uses the token up, whatever the checks below decide, so a second call with the
// same token finds none.
base::Result<kuvrpc::CommandAuthenticateRtnData> KuvRouterControlImpl::extractTokenData(std::string_view token) {
  std::optional<shellutil::TokenSwapEntry> entry = root_.TakeTokenSwapEntry(token);
  if (!entry) return base::Error("no token entry found");
  const kuvrpc::RpcContext* entryCtx = entry->RpcContext ? &*entry->RpcContext : nullptr;
  // Used as a check alone; its route id is dropped and the reply's is generated below.
  if (auto r = validateRpcContextFromAuth(entryCtx); !r) return r.error();
  if (entryCtx->IsRouter) return base::Error("cannot auth router via token");
  kuvrpc::CommandAuthenticateRtnData rtn;
  // entryCtx points into entry, so the route id has to be generated before RpcContext is moved out
  // of it further down.
  rtn.RouteId = entryCtx->GenerateRouteId();
  rtn.Env = std::move(entry->Env);
  rtn.InitScriptText = std::move(entry->ScriptText);
  rtn.RpcContext = std::move(entry->RpcContext);
  return rtn;
}

// Two ways to the same end. The root takes the entry and finishes within the call; another router
// sends the token to the root and finishes when the answer comes. Both end in finishTokenAuth, so
// link and route rules are the same on either path.
base::Result<kuvrpc::CommandAuthenticateRtnData> KuvRouterControlImpl::AuthenticateTokenCommand(
    const rt::Context& ctx, kuvrpc::CommandAuthenticateTokenData data) {
  auto c = commonSteps(Router, ctx);
  if (!c) return c.error();
  if (data.Token.empty()) return base::Error("no token in authenticatetoken message");
  // Asked before the token is taken or forwarded: a swap token works once, and a link that is
  // bound to be refused for its kind must not use it up.
  if (auto r = checkKindUnchanged(*c->router, c->linkId, kLinkKindLeaf); !r) return r.error();
  if (c->router->IsRootRouter()) {
    auto r = extractTokenData(data.Token);
    if (!r) {
      base::Logf("kuvrouter authenticate-token error linkid={}: {}", c->linkId, r.error());
      return r.error();
    }
    return finishTokenAuth(*c->router, c->linkId, data.Token, c->handler->GetReqId(), std::move(*r));
  }
  auto rpc = GetKuvRpcFromContext(ctx);
  if (!rpc) return base::Error("no kuvrpc in context");
  // Encoded while data is still whole, since the callback below takes Token out of it. After the
  // call, c has been moved from as well and must not be used.
  json::RawMessage verify = EncodeCommandData<kuvrpc::AuthenticateTokenVerifyCommand>(data);
  VerifyThenAnswer(
      *rpc, kuvrpc::AuthenticateTokenVerifyCommand::kCommand, std::move(verify), std::move(*c),
      "KuvRouterControlImpl:authenticatetoken",
      [token = std::move(data.Token), failures = checkFailures_](
          const Caller& c, base::Result<json::RawMessage> resp) -> base::Result<json::RawMessage> {
        if (!resp) {
          // Refused checks can arrive in bulk, so this line passes through the limiter; the peer
          // still gets its error reply when the line is left out.
          if (auto line = failures->Admit(fmt::format("kuvrouter authenticate-token error linkid={}: failed to verify token: {}",
                                                      c.linkId, base::EscapeControls(resp.error().message()))))
            base::Log(*line);
          return base::Wrap(resp.error(), "failed to verify token");
        }
        kuvrpc::CommandAuthenticateRtnData rtn;
        if (auto d = DecodeRpcData(*resp, &rtn); !d) return base::Wrap(d.error(), "failed to unmarshal response");
        auto done = finishTokenAuth(*c.router, c.linkId, token, c.handler->GetReqId(), std::move(rtn));
        if (!done) return done.error();
        // The whole entry goes back to the peer, environment and init script included, and not
        // before trust and binding have succeeded.
        return EncodeRpcData(*done);
      });
  // Tells the dispatcher that no reply is ready yet; the task started by VerifyThenAnswer sends
  // it.
  return ErrAnswerLater();
}

// The route id is taken from rtn, never generated again here, so a non-root router binds exactly
// the id the root chose.
base::Result<kuvrpc::CommandAuthenticateRtnData> KuvRouterControlImpl::finishTokenAuth(
    KuvRouter& router, LinkId linkId, std::string_view token, std::string_view reqId,
    kuvrpc::CommandAuthenticateRtnData rtn) {
  // These two guard against an incomplete answer decoded from the root; on the root itself
  // extractTokenData has already made sure of the context.
  if (!rtn.RpcContext) return base::Error("no rpccontext in token response");
  if (rtn.RouteId.empty()) return base::Error("no routeid in token response");
  if (auto r = trustLeafAndBind(router, linkId, rtn.RouteId, token, reqId); !r) return r.error();
  base::Logf("kuvrouter authenticate-token success linkid={} routeid={}", linkId, base::Q(rtn.RouteId));
  return rtn;
}

LogLimiter::LogLimiter(rt::Clock& clock, rt::Duration every) : clock_(clock), every_(every) {}

// Lines are dropped, not queued, and the count of dropped ones shows up with the next line
// admitted. With a period of 1 s, lines at 0.0, 0.3, 0.6 and 1.2 s give the first as it is,
// nothing for the next two, and the last with " (2 more like it left out)". If no further line
// comes, the count stays unreported.
std::optional<std::string> LogLimiter::Admit(std::string line) {
  base::MutexLock lock(mu_);
  const rt::TimePoint now = clock_.Now();
  // logged_ lets the first line through whatever last_ holds. The comparison is strict, so a line
  // exactly one period after the last is admitted.
  if (logged_ && now - last_ < every_) {
    ++leftOut_;
    return std::nullopt;
  }
  logged_ = true;
  last_ = now;
  if (leftOut_ > 0) line += fmt::format(" ({} more like it left out)", leftOut_);
  leftOut_ = 0;
  return line;
}

// Serves another router's request, so it needs no calling link and uses lockRouter instead of
// commonSteps. It trusts nothing, yet it does use the swap token up; the router that asked does
// the trusting and binding.
base::Result<kuvrpc::CommandAuthenticateRtnData> KuvRouterControlImpl::AuthenticateTokenVerifyCommand(
    const rt::Context& ctx, kuvrpc::CommandAuthenticateTokenData data) {
  auto router = lockRouter(Router);
  if (!router) return router.error();
  if (!(*router)->IsRootRouter()) return base::Error("authenticatetokenverify can only be called on root router");
  if (data.Token.empty()) return base::Error("no token in authenticatetoken message");
  auto r = extractTokenData(data.Token);
  if (!r) {
    base::Logf("kuvrouter authenticate-token-verify error: {}", r.error());
    return r.error();
  }
  base::Logf("kuvrouter authenticate-token-verify success routeid={}", base::Q(r->RouteId));
  return r;
}

// Both callers refuse an empty JobAuthToken first. That must stay so: otherwise a job stored with
// an empty token would match a request that presents none.
base::Result<> KuvRouterControlImpl::checkJobAuthToken(const rt::Context& ctx,
                                                       const kuvrpc::CommandAuthenticateJobManagerData& data) {
  auto stored = root_.GetJobAuthToken(ctx, data.JobId);
  if (!stored) return base::Wrap(stored.error(), "failed to get job");
  if (*stored != data.JobAuthToken) return base::Error("invalid jobauthtoken");
  return {};
}

// Follows the shape of AuthenticateTokenCommand, but a job token is compared with the stored one
// and not consumed, so the same job can authenticate again.
base::Result<> KuvRouterControlImpl::AuthenticateJobManagerCommand(const rt::Context& ctx,
                                                                   kuvrpc::CommandAuthenticateJobManagerData data) {
  auto c = commonSteps(Router, ctx);
  if (!c) return c.error();
  if (data.JobId.empty()) return base::Error("no jobid in authenticatejobmanager message");
  if (data.JobAuthToken.empty()) return base::Error("no jobauthtoken in authenticatejobmanager message");
  if (auto r = checkKindUnchanged(*c->router, c->linkId, kLinkKindLeaf); !r) return r.error();
  if (c->router->IsRootRouter()) {
    if (auto r = checkJobAuthToken(ctx, data); !r) {
      // The error is "failed to get job: <cause>" or "invalid jobauthtoken".
      base::Logf("kuvrouter authenticate-jobmanager error linkid={} jobid={}: {}", c->linkId, base::Q(data.JobId),
                 base::EscapeControls(r.error().message()));
      return r.error();
    }
    return finishJobManagerAuth(*c->router, c->linkId, data, c->handler->GetReqId());
  }
  auto rpc = GetKuvRpcFromContext(ctx);
  if (!rpc) return base::Error("no kuvrpc in context");
  // Must come before the callback is built, which moves data away. The callback keeps all of data
  // because finishJobManagerAuth needs both the job id, for the route, and the token, as the
  // credential.
  json::RawMessage verify = EncodeCommandData<kuvrpc::AuthenticateJobManagerVerifyCommand>(data);
  VerifyThenAnswer(*rpc, kuvrpc::AuthenticateJobManagerVerifyCommand::kCommand, std::move(verify), std::move(*c),
                   "KuvRouterControlImpl:authenticatejobmanager",
                   [data = std::move(data), failures = checkFailures_](
                       const Caller& c, base::Result<json::RawMessage> resp) -> base::Result<json::RawMessage> {
                     if (!resp) {
                       if (auto line = failures->Admit(fmt::format(
                               "kuvrouter authenticate-jobmanager error linkid={} jobid={}: failed to verify job auth "
                               "token: {}",
                               c.linkId, base::Q(data.JobId), base::EscapeControls(resp.error().message()))))
                         base::Log(*line);
                       return base::Wrap(resp.error(), "failed to verify job auth token");
                     }
                     if (auto r = finishJobManagerAuth(*c.router, c.linkId, data, c.handler->GetReqId()); !r)
                       return r.error();
                     // An empty message means a success reply without data, as this command
                     // returns none.
                     return json::RawMessage{};
                   });
  return ErrAnswerLater();
}

base::Result<> KuvRouterControlImpl::finishJobManagerAuth(KuvRouter& router, LinkId linkId,
                                                          const kuvrpc::CommandAuthenticateJobManagerData& data,
                                                          std::string_view reqId) {
  // Derived from the job id that was checked together with the token, so a peer cannot ask for
  // another route: job id "j1" gives "job:j1".
  const std::string routeId = MakeJobRouteId(data.JobId);
  if (auto r = trustLeafAndBind(router, linkId, routeId, data.JobAuthToken, reqId); !r) return r.error();
  base::Logf("kuvrouter authenticate-jobmanager success linkid={} jobid={} routeid={}", linkId, base::Q(data.JobId),
             base::Q(routeId));
  return {};
}

// The root's half of the check. It reads the stored token and reports a match or an error, leaving
// no mark on any link.
base::Result<> KuvRouterControlImpl::AuthenticateJobManagerVerifyCommand(
    const rt::Context& ctx, kuvrpc::CommandAuthenticateJobManagerData data) {
  auto router = lockRouter(Router);
  if (!router) return router.error();
  if (!(*router)->IsRootRouter())
    return base::Error("authenticatejobmanagerverify can only be called on root router");
  if (data.JobId.empty()) return base::Error("no jobid in authenticatejobmanager message");
  if (data.JobAuthToken.empty()) return base::Error("no jobauthtoken in authenticatejobmanager message");
  if (auto r = checkJobAuthToken(ctx, data); !r) {
    base::Logf("kuvrouter authenticate-jobmanager-verify error jobid={}: {}", base::Q(data.JobId),
               base::EscapeControls(r.error().message()));
    return r.error();
  }
  base::Logf("kuvrouter authenticate-jobmanager-verify success jobid={}", base::Q(data.JobId));
  return {};
}

// Does not use commonSteps because it reports no errors: a closed router, a missing handler or
// link, and a link without a source route all give "". A caller cannot tell these cases apart.
base::Result<std::string> KuvRouterControlImpl::ControlGetRouteIdCommand(const rt::Context& ctx) {
  auto handler = GetRpcResponseHandlerFromContext(ctx);
  auto router = Router.lock();
  if (!handler || !router || handler->GetIngressLinkId() == NoLinkId) return std::string();
  auto meta = router->getLinkMeta(handler->GetIngressLinkId());
  if (!meta) return std::string();
  return meta->sourceRouteId;
}

// The route announced is the request's source, not an argument, so there is nothing in the payload
// to validate. The link's kind is not looked at here; what applyRouteChange returns is the reply.
base::Result<> KuvRouterControlImpl::RouteAnnounceCommand(const rt::Context& ctx) {
  const std::string source = GetRpcSourceFromContext(ctx);
  if (source.empty()) return base::Error("no source in routeannounce");
  auto c = commonSteps(Router, ctx);
  if (!c) return c.error();
  return c->router->applyRouteChange(c->linkId, source, true);
}

base::Result<> KuvRouterControlImpl::RouteUnannounceCommand(const rt::Context& ctx) {
  const std::string source = GetRpcSourceFromContext(ctx);
  if (source.empty()) return base::Error("no source in routeunannounce");
  auto c = commonSteps(Router, ctx);
  if (!c) return c.error();
  // The same call as in RouteAnnounceCommand, with false for removal, so both directions go
  // through one router operation.
  return c->router->applyRouteChange(c->linkId, source, false);
}

// Finds the link through the source route, then requires it to be the link the request came in on.
// If the source is bound to link 5 and the request arrived on link 7, it is refused, so a peer
// cannot describe someone else's link.
base::Result<> KuvRouterControlImpl::SetPeerInfoCommand(const rt::Context& ctx, std::string peerInfo) {
  auto handler = GetRpcResponseHandlerFromContext(ctx);
  if (!handler) return base::Error("no response handler in context");
  auto router = lockRouter(Router);
  if (!router) return router.error();
  const std::string& source = handler->GetSource();
  auto bound = (*router)->getLinkForRoute(source);
  if (!bound || bound->linkId != handler->GetIngressLinkId())
    return base::Errorf("no link found for source route {}", base::Q(source));
  auto meta = (*router)->getLinkMeta(bound->linkId);
  if (!meta) return base::Errorf("no link meta found for linkId {}", bound->linkId);
  // The client pointer is tested before the call because a link may have none; a client that keeps
  // no description returns false and gets the same error.
  if (!meta->client || !meta->client->SetPeerInfo(std::move(peerInfo)))
    return base::Error("setpeerinfo only valid for proxy connections");
  return {};
}

}  // namespace kuvutil
