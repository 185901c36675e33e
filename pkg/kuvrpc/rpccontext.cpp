/*
 * Chooses an endpoint's route id and reads the serving endpoint's identity from a request's
 * context.
 */
#include "pkg/kuvrpc/rpccontext.h"

#include "pkg/base/uuid.h"
#include "pkg/kuvrpc/routes.h"

namespace kuvrpc {

std::string RpcContext::GenerateRouteId() const {
  if (!RouteId.empty()) return RouteId;
  return std::string(kProcRoutePrefix) + base::UUID::NewV4().String();
}

std::shared_ptr<const RpcContext> GetRequestRpcContext(const rt::Context& ctx) {
  // Returning a copy of the shared pointer keeps the RpcContext alive beyond ctx.
  const std::shared_ptr<const RpcContext>* rpcCtx = ctx.Value(RequestRpcContextKey);
  return rpcCtx != nullptr ? *rpcCtx : nullptr;
}

}  // namespace kuvrpc
