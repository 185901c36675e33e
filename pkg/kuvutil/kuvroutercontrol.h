// KuvRouterControlImpl: the server implementation of a router's control
// plane, the endpoint "control" on link 1, bound to "$control" (and to
// "$control:root" on a root router). Through it a peer on a link proves who
// it is, gets its link trusted and its route bound, announces the routes of
// a downstream router, and describes itself.
//
// Commands and what they grant (the calling link is the request's ingress
// link; its source is the route the router put on the request):
//   "authenticate" (token)            a router token trusts the link as "router"
//                                     and binds nothing ({routeid: ""}); any other
//                                     token trusts it as "leaf" with the token's
//                                     route bound as its source route
//   "authenticatetoken" ({token})     "leaf" with the swap entry's route; a
//                                     non-root router has the root confirm it
//                                     ("authenticatetokenverify" to "$control:root")
//   "authenticatejobmanager"          "leaf" with the route "job:" + job id; a
//                                     non-root router has the root confirm the job
//                                     token ("authenticatejobmanagerverify")
//   "authenticatetokenverify",
//   "authenticatejobmanagerverify"    root router only; grant nothing
//   "controlgetrouteid"               the calling link's source route, or ""
//   "routeannounce" / "routeunannounce"  bind / unbind the request's source as a
//                                     plain route of the calling link, which must be
//                                     a trusted "router" link
//   "setpeerinfo" (text)              the peer description of the calling link,
//                                     when its kind keeps one (a proxy link does)
//
// A link keeps the kind it was first trusted as: an authentication that
// would trust it as another kind fails with "cannot trust link %d as %q, it
// is already trusted as %q" before anything is verified, forwarded or bound.
//
// A local client's link (a Disconnectable() one) is trusted only within the
// router's bounds on their number, per token and in all (kuvrouter.h); past
// them the authentication fails and the link is closed after the answer.
//
// Every failure is the request's error reply and leaves the link as it was:
// an authentication whose route cannot be bound fails with "error binding
// route: <cause>" and trusts nothing. Tokens, swap tokens and job tokens are
// credentials and appear in no log line and no error text of this file.
//
// A router refuses an untrusted link's requests to anything but its control
// plane, closes an untrusted link after kMaxUntrustedLinkMessages messages,
// and marks a link as authenticating while an authentication request of its
// is here (kuvrouter.h).
//
// A non-root router's "authenticatetoken" and "authenticatejobmanager" hold
// no task while the root checks the token: the verify is sent without
// waiting (KuvRpc::SendRpcRequestAsync) and its answer finishes the request
// on a short task.
// The router bounds how many of them wait at once, both kinds together
// (kuvrouter.h). Their failure lines share one limit: at most one a second,
// with a count of those left out; what the peer sent (a job id) is quoted,
// and the root's error text has its control characters escaped.
//
// Thread safety: each request runs in a task of its own, so authentications
// run concurrently. The router operations take the router lock for their own
// span; no lock is held across a forwarded verify request (up to 5000 ms).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/result.h"
#include "pkg/baseds/baseds.h"
#include "pkg/kuvrpc/commands.h"
#include "pkg/kuvrpc/kuvrpctypes_auth.h"
#include "pkg/kuvrpc/kuvrpctypes_job.h"
#include "pkg/kuvrpc/rpccontext.h"
#include "pkg/kuvutil/serverimpl.h"
#include "pkg/base/mutex.h"
#include "pkg/rt/clock.h"
#include "pkg/rt/context.h"
#include "pkg/util/shellutil/tokenswap.h"
#include "pkg/vornjwt/vornjwt.h"

namespace kuvutil {

class KuvRouter;

// At most one log line per period of a kind that may come by the thousand
// (a flood's refused token checks): Admit gives the line to log now, with a
// count of those left out since the last one appended ("(<n> more like it
// left out)"), or nullopt while the period since the last lasts.
// Thread-safe.
class LogLimiter {
 public:
  explicit LogLimiter(rt::Clock& clock, rt::Duration every = std::chrono::seconds(1));
  std::optional<std::string> Admit(std::string line) EXCLUDES(mu_);

 private:
  rt::Clock& clock_;
  const rt::Duration every_;
  base::Mutex mu_;
  bool logged_ GUARDED_BY(mu_) = false;
  rt::TimePoint last_ GUARDED_BY(mu_);
  size_t leftOut_ GUARDED_BY(mu_) = 0;
};

// What a root router's control plane consults. The defaults are the
// process-wide swap table (shellutil::GetAndRemoveTokenSwapEntry) and the
// stored job's JobAuthToken through the object store (vstore::DBMustGet),
// which in this program has no database, so every job lookup fails.
struct RootAuthServices {
  // Takes the swap token's entry out of the table (single use); none when
  // there is no such entry.
  std::function<std::optional<shellutil::TokenSwapEntry>(std::string_view token)> TakeTokenSwapEntry;
  // The job's stored job token; the error is the lookup's.
  std::function<base::Result<std::string>(const rt::Context& ctx, std::string_view jobId)> GetJobAuthToken;
};

class KuvRouterControlImpl final : public ServerImpl {
 public:
  // Holds the router weakly: the router owns its control endpoint, which owns
  // this implementation. Tokens are verified against keys, which must outlive
  // it (the program's key source by default).
  // clock: what the log limiter of refused checks measures (null:
  // the system clock).
  explicit KuvRouterControlImpl(std::weak_ptr<KuvRouter> router, RootAuthServices root = {},
                                const vornjwt::KeySource& keys = vornjwt::ProcessKeySource(),
                                rt::Clock* clock = nullptr);

  const std::weak_ptr<KuvRouter> Router;

  base::Result<kuvrpc::CommandAuthenticateRtnData> AuthenticateCommand(const rt::Context& ctx, std::string token);
  base::Result<kuvrpc::CommandAuthenticateRtnData> AuthenticateTokenCommand(
      const rt::Context& ctx, kuvrpc::CommandAuthenticateTokenData data);
  base::Result<kuvrpc::CommandAuthenticateRtnData> AuthenticateTokenVerifyCommand(
      const rt::Context& ctx, kuvrpc::CommandAuthenticateTokenData data);
  base::Result<> AuthenticateJobManagerCommand(const rt::Context& ctx, kuvrpc::CommandAuthenticateJobManagerData data);
  base::Result<> AuthenticateJobManagerVerifyCommand(const rt::Context& ctx,
                                                     kuvrpc::CommandAuthenticateJobManagerData data);
  base::Result<std::string> ControlGetRouteIdCommand(const rt::Context& ctx);
  base::Result<> RouteAnnounceCommand(const rt::Context& ctx);
  base::Result<> RouteUnannounceCommand(const rt::Context& ctx);
  base::Result<> SetPeerInfoCommand(const rt::Context& ctx, std::string peerInfo);

  const ServerMethodTable& KuvMethodTable() const override;

 private:
  // Trusts the calling link as a leaf, counted under credential, and binds
  // routeId as its source route; reqId is the authentication request's.
  static base::Result<> trustLeafAndBind(KuvRouter& router, baseds::LinkId linkId, std::string_view routeId,
                                         std::string_view credential, std::string_view reqId);
  // The end of an "authenticatetoken" once the token's entry is known:
  // trusts and binds, and logs the success.
  static base::Result<kuvrpc::CommandAuthenticateRtnData> finishTokenAuth(KuvRouter& router, baseds::LinkId linkId,
                                                                          std::string_view token,
                                                                          std::string_view reqId,
                                                                          kuvrpc::CommandAuthenticateRtnData rtn);
  // The end of an "authenticatejobmanager" once the job token is confirmed.
  static base::Result<> finishJobManagerAuth(KuvRouter& router, baseds::LinkId linkId,
                                             const kuvrpc::CommandAuthenticateJobManagerData& data,
                                             std::string_view reqId);
  // The root's answer for a swap token: takes its entry out of the table.
  base::Result<kuvrpc::CommandAuthenticateRtnData> extractTokenData(std::string_view token);
  base::Result<> checkJobAuthToken(const rt::Context& ctx, const kuvrpc::CommandAuthenticateJobManagerData& data);

  const RootAuthServices root_;
  const vornjwt::KeySource& keys_;
  // The log lines of refused checks at the root (swap tokens and job
  // tokens alike), at most one a second.
  const std::shared_ptr<LogLimiter> checkFailures_;
};

// The route id an authenticated context gives its holder: "" for a router
// context; the RouteId, or a new "proc:" id for ProcRoute, for a leaf.
// Errors: "no context found in jwt token", "invalid context, router cannot
// have a routeid", "invalid context, router cannot have a proc-route",
// "invalid context, must have a routeid".
base::Result<std::string> validateRpcContextFromAuth(const kuvrpc::RpcContext* ctx);

}  // namespace kuvutil
