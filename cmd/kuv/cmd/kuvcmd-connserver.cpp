// The connection server command: joins the host's RPC network on the machine
// it serves. It has no pre-run hook: it takes its token itself.

#include "cmd/kuv/cmd/kuvcmd-families.h"
#include "cmd/kuv/cmd/kuvcmd-root.h"

namespace cmd {
namespace {

bool connServerRouter = false;
bool connServerRouterDomainSocket = false;
std::string connServerConnName;
bool connServerDev = false;
cli::Command connServerCmd({
    .Use = "connserver",
    .Short = "remote server to power vorn blocks",
    .Hidden = true,
    .Args = cli::NoArgs(),
});

}  // namespace

void registerConnServer(cli::Command& root) {
  connServerCmd.Flags().BoolVar(&connServerRouter, "router", "", false, "run in local router mode (stdio upstream)");
  connServerCmd.Flags().BoolVar(&connServerRouterDomainSocket, "router-domainsocket", "", false,
                                "run in local router mode (domain socket upstream)");
  connServerCmd.Flags().StringVar(&connServerConnName, "conn", "", "", "connection name");
  connServerCmd.Flags().BoolVar(&connServerDev, "dev", "", false, "enable dev mode with file logging and PID in logs");
  root.AddCommand(connServerCmd);
}

}  // namespace cmd
