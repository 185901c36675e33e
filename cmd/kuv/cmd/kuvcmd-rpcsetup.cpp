// The client's road to the host: the set-up from VORNTERM_JWT or from a swap
// token, block references and the usage counter. The socket under the
// endpoint is kuvcmd-socket's.

#include <cstdlib>
#include <string>

#include "cmd/kuv/cmd/kuvcmd-root.h"
#include "cmd/kuv/cmd/kuvcmd-socket.h"
#include "pkg/base/quote.h"
#include "pkg/kuvrpc/kuvclient/kuvclient.h"
#include "pkg/kuvrpc/routes.h"
#include "pkg/util/shellutil/tokenswap.h"
#include "pkg/vornbase/vornbase.h"
#include "pkg/vornjwt/vornjwt.h"
#include "pkg/vornobj/oref.h"

namespace cmd {

namespace {

// Connects the process to the host and keeps the result in the shared `rpcClient`, `rpcEndpoint`,
// `rpcContext` and `rpcClientRouteId`. The usual way in is `setUpNeeds`, which reads a command's
// declared needs, connects through `connectToHost` and `setupRpcClient`, and then fills in a
// default for `blockArg`. `setupRpcClientWithToken` is the second way in and takes its context
// from a swap token. Both connect first and authenticate next, and only then is there a route id.
// Resolving short block references needs that connection, while `sendActivity` does nothing
// without it.
constexpr std::string_view kClientDebugName = "kuvcmd";
// Two seconds for the host to resolve a reference; no other request built here sets a timeout.
constexpr int64_t kResolveIdsTimeoutMs = 2000;

// Unset and empty look the same to callers. The value is copied because the buffer behind `getenv`
// may change with the environment.
std::string EnvValue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// Fills rpcClient (and rpcEndpoint for the endpoint) with a client of kind
// connected to sockName; the errors are the connection's.
base::Result<> connectClient(std::string_view sockName, std::shared_ptr<kuvutil::ServerImpl> serverImpl,
                             ClientKind kind) {
  if (kind == ClientKind::kOneShot) {
    // A one-shot client has nothing to answer requests with, so passing an implementation is a
    // programming mistake and panics instead of returning an error.
    if (serverImpl) base::Panic("a one-shot client serves no commands");
    auto client = setupOneShotSocket(sockName);
    if (!client) return client.error();
    rpcClient = std::move(*client);
    return base::Ok();
  }
  auto rpc = setupClientSocket(sockName, std::move(serverImpl), kClientDebugName);
  if (!rpc) return rpc.error();
  // The pointer is copied here before the next line moves it away, so both globals refer to the
  // same endpoint; swapping the lines would store an empty one. On failure neither global is
  // touched.
  rpcEndpoint = *rpc;
  rpcClient = kuvclient::MakeEndpointCaller(std::move(*rpc));
  return base::Ok();
}

}  // namespace

// The nearest non-zero value wins and values are not combined: `jobdebug list` with none of its
// own takes those of `jobdebug`. A subcommand therefore cannot opt out of its group's needs by
// declaring 0.
uint32_t commandNeeds(const cli::Command& cmd) {
  for (const cli::Command* c = &cmd; c != nullptr; c = c->Parent()) {
    if (c->Needs != 0) return c->Needs;
  }
  return 0;
}

base::Result<> connectToHost(ClientKind kind) {
  const std::string token = EnvValue("VORNTERM_JWT");
  if (token.empty()) {
    return base::Error("kuv must be run inside a Vorn-managed SSH session (VORNTERM_JWT not found)");
  }
  return setupRpcClient(nullptr, token, kind);
}

base::Result<> setUpNeeds(cli::Command& cmd, const std::vector<std::string>&) {
  const uint32_t needs = commandNeeds(cmd);
  if ((needs & kNeedsHost) != 0) {
    const bool endpoint = (needs & kNeedsEndpoint) == kNeedsEndpoint;
    if (auto r = connectToHost(endpoint ? ClientKind::kEndpoint : ClientKind::kOneShot); !r) return r;
  }
  // A block given by the user always wins. The defaults below are only words; `resolveBlockArg`
  // turns them into a reference later.
  if (!blockArg.empty()) return base::Ok();
  if ((needs & kNeedsClientBlock) != 0) {
    auto local = cmd.GetBool("local");
    // Declaring this need on a command without a `--local` flag is a mistake in the command tree,
    // not by the user, hence the panic.
    if (!local) base::Panicf("\"{}\" defaults to the client's block but has no --local: {}", cmd.CommandPath(),
                             local.error());
    blockArg = *local ? "this" : "client";
  } else if ((needs & kNeedsTabBlock) != 0) {
    blockArg = "tab";
  }
  return base::Ok();
}

// The claims are read without checking the signature, just to learn the context and the socket;
// the token itself then goes to the host, which decides whether to accept it. Each step wraps its
// error with its own name, and the tests compare these texts.
base::Result<> setupRpcClient(std::shared_ptr<kuvutil::ServerImpl> serverImpl, std::string_view token,
                              ClientKind kind) {
  // The claims are read once for both the context and the socket (as
  // kuvutil::ExtractUnverifiedRpcContext and ExtractUnverifiedSocketName
  // read them, with their errors): decoding the token is a good part of a
  // one-shot command's own work.
  auto claims = vornjwt::ParseUnverified(token);
  if (!claims) {
    return base::Errorf("error extracting rpc context from {}: {}", "VORNTERM_JWT",
                        base::Wrap(claims.error(), "error parsing token"));
  }
  rpcContext = vornjwt::claimsToRpcCtx(*claims);
  if (claims->Sock.empty()) {
    return base::Errorf("error extracting socket name from {}: {}", "VORNTERM_JWT",
                        base::Error("sock claim is missing or invalid"));
  }
  const std::string sockName = vornbase::ExpandHomeDirSafe(claims->Sock);
  if (auto r = connectClient(sockName, std::move(serverImpl), kind); !r) {
    return base::Errorf("error setting up domain socket rpc client: {}", r.error());
  }

  kuvrpc::RpcOpts controlOpts{.Route = std::string(kuvrpc::kControlRoute)};
  auto auth = kuvclient::AuthenticateCommand(rpcClient, std::string(token), &controlOpts);
  if (!auth) return base::Errorf("error authenticating: {}", auth.error());
  rpcClientRouteId = auth->RouteId;

  // Outside a block there is nothing to report. The result is ignored, so a failure here does not
  // stop the command.
  if (std::string blockId = EnvValue("VORNTERM_BLOCKID"); !blockId.empty()) {
    // The peer name only labels this link in the host's logs.
    (void)kuvclient::SetPeerInfoCommand(rpcClient, "domain:block:" + blockId, &controlOpts);
  }
  return base::Ok();
}

// Unlike `setupRpcClient`, this takes the socket path as it stands in the token, without expanding
// a home directory, and always uses the one-shot client. A missing context or socket name is
// refused before anything connects, so the token is not spent.
base::Result<kuvrpc::CommandAuthenticateRtnData> setupRpcClientWithToken(std::string_view swapTokenStr) {
  auto swapToken = shellutil::UnpackSwapToken(swapTokenStr);
  if (!swapToken) return base::Wrap(swapToken.error(), "error unpacking token");
  if (!swapToken->RpcContext) return base::Error("no rpccontext in token");
  if (swapToken->RpcContext->SockName.empty()) return base::Error("no sockname in token");
  rpcContext = *swapToken->RpcContext;
  if (auto r = connectClient(rpcContext.SockName, nullptr, ClientKind::kOneShot); !r) {
    return base::Wrap(r.error(), "error setting up domain socket rpc client");
  }

  kuvrpc::RpcOpts controlOpts{.Route = std::string(kuvrpc::kControlRoute)};
  auto rtn = kuvclient::AuthenticateTokenCommand(rpcClient, kuvrpc::CommandAuthenticateTokenData{swapToken->Token},
                                                 &controlOpts);
  if (!rtn) return rtn.error();
  rpcClientRouteId = rtn->RouteId;
  return rtn;
}

bool isFullORef(std::string_view id) { return vornobj::ParseORef(id).ok(); }

// A full reference is returned at once, without the host or a calling block. Other forms, such as
// `this`, `tab` or a number, are relative to the block in `VORNTERM_BLOCKID`, so they fail without
// it.
base::Result<vornobj::ORef> resolveSimpleId(std::string_view id) {
  if (auto oref = vornobj::ParseORef(id); oref.ok()) return *oref;
  const std::string blockId = EnvValue("VORNTERM_BLOCKID");
  if (blockId.empty()) return base::Error("no VORNTERM_BLOCKID env var set");
  kuvrpc::RpcOpts opts{.Timeout = kResolveIdsTimeoutMs};
  kuvrpc::CommandResolveIdsData data{.BlockId = blockId, .Ids = std::vector<std::string>{std::string(id)}};
  auto rtn = kuvclient::ResolveIdsCommand(rpcClient, data, &opts);
  if (!rtn) return base::Errorf("error resolving ids: {}", rtn.error());
  // The host may answer without an entry for the id, or with no map at all. Both end in the "id
  // not found" error below.
  if (rtn->ResolvedIds) {
    if (auto it = rtn->ResolvedIds->find(std::string(id)); it != rtn->ResolvedIds->end()) return it->second;
  }
  return base::Errorf("id not found: {}", base::Quote(id));
}

base::Result<vornobj::ORef> resolveBlockArg() {
  const std::string id = blockArg.empty() ? std::string("this") : blockArg;
  auto oref = resolveSimpleId(id);
  if (!oref) return base::Wrap(oref.error(), "resolving blockid");
  return oref;
}

// Builds the same counters as `sendActivity`, as JSON: `getvar` failing gives `getvar` and
// `getvar#error`, each 1. The suffix has to stay the same in both.
json::Object activityCounterData(std::string_view name, bool success) {
  json::Object data;
  data.emplace(std::string(name), 1);
  if (!success) data.emplace(std::string(name) + "#error", 1);
  return data;
}

void sendActivity(std::string_view name, bool success) {
  // A command that never connected, such as plain `version`, has no client and is not counted.
  if (rpcClient == nullptr || name.empty()) return;
  // Nothing goes into a connection the host has closed.
  if (const rt::ChanPtr<bool> closed = hostConnectionClosedCh(); closed && closed->IsClosed()) return;
  std::map<std::string, int64_t> counters{{std::string(name), 1}};
  if (!success) counters.emplace(std::string(name) + "#error", 1);
  (void)kuvclient::KuvActivityCommand(rpcClient, counters);
}

}  // namespace cmd
