// The client's road to the host: the pre-run hook that connects it, and the
// usage counter that commands send over that connection.
//
// Only the token check exists so far: the connection itself (claims of the
// token, the socket, "authenticate", "setpeerinfo") is not built, so the hook
// fails after the check and rpcClient stays empty, which makes sendActivity
// send nothing.

#include <cstdlib>

#include "cmd/kuv/cmd/kuvcmd-root.h"

namespace cmd {

base::Result<> preRunSetupRpcClient(cli::Command&, const std::vector<std::string>&) {
  const char* token = std::getenv("VORNTERM_JWT");
  if (token == nullptr || *token == '\0') {
    return base::Error("kuv must be run inside a Vorn-managed SSH session (VORNTERM_JWT not found)");
  }
  return ErrNotImplemented();
}

json::Object activityCounterData(std::string_view name, bool success) {
  json::Object data;
  data.emplace(std::string(name), 1);
  if (!success) data.emplace(std::string(name) + "#error", 1);
  return data;
}

void sendActivity(std::string_view name, bool success) {
  if (rpcClient == nullptr || name.empty()) return;
  // Unreachable until the connection exists: rpcClient is never set before.
  (void)activityCounterData(name, success);
}

}  // namespace cmd
