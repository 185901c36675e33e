#include "pkg/kuvrpc/rpccontext.h"

#include "pkg/base/uuid.h"

namespace kuvrpc {

std::string RpcContext::GenerateRouteId() const {
  if (!RouteId.empty()) return RouteId;
  return "proc:" + base::UUID::NewV4().String();
}

}  // namespace kuvrpc
