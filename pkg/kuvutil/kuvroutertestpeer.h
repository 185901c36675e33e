// KuvRouterTestPeer: the operations only a router's control plane calls
// (trusting links, binding and unbinding routes), for tests and test
// programs that set links and routes up directly instead of having a peer
// authenticate. Each forwards to the router's own; kuvrouter.h states them.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/result.h"
#include "pkg/baseds/baseds.h"
#include "pkg/kuvutil/kuvrouter.h"

namespace kuvutil {

class KuvRouterTestPeer {
 public:
  explicit KuvRouterTestPeer(KuvRouter& router) : router_(router) {}

  base::Result<> TrustLink(baseds::LinkId linkId, std::string_view linkKind, std::string_view credential = {},
                           std::string_view reqId = {}) {
    return router_.trustLink(linkId, linkKind, credential, reqId);
  }
  base::Result<> BindRoute(baseds::LinkId linkId, std::string_view routeId, bool isSourceRoute) {
    return router_.bindRoute(linkId, routeId, isSourceRoute);
  }
  base::Result<> CheckRouteHolder(baseds::LinkId linkId, std::string_view routeId, std::string_view credential) {
    return router_.checkRouteHolder(linkId, routeId, credential);
  }
  base::Result<> UnbindRoute(baseds::LinkId linkId, std::string_view routeId) {
    return router_.unbindRoute(linkId, routeId);
  }
  base::Result<> ApplyRouteChange(baseds::LinkId linkId, const std::string& routeId, bool announce) {
    return router_.applyRouteChange(linkId, routeId, announce);
  }

 private:
  KuvRouter& router_;
};

}  // namespace kuvutil
