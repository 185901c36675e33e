// The connection commands: `conn` and its six subcommands. None sends a
// usage counter.

#include "cmd/kuv/cmd/kuvcmd-families.h"
#include "cmd/kuv/cmd/kuvcmd-root.h"

namespace cmd {
namespace {

cli::Command connCmd({
    .Use = "conn",
    .Short = "manage Vorn Terminal connections",
    .Long = "Commands to manage Vorn Terminal SSH and WSL connections",
});

cli::Command connStatusCmd({
    .Use = "status",
    .Short = "show status of all connections",
    .Args = cli::NoArgs(),
    .PreRunE = preRunSetupRpcClient,
});

// Takes the caller's own connection unless given exactly one argument, so
// it has no argument rule.
cli::Command connReinstallCmd({
    .Use = "reinstall CONNECTION",
    .Short = "reinstall kuv on a connection",
    .PreRunE = preRunSetupRpcClient,
});

cli::Command connDisconnectCmd({
    .Use = "disconnect CONNECTION",
    .Short = "disconnect a connection",
    .Args = cli::ExactArgs(1),
    .PreRunE = preRunSetupRpcClient,
});

cli::Command connDisconnectAllCmd({
    .Use = "disconnectall",
    .Short = "disconnect all connections",
    .Args = cli::NoArgs(),
    .PreRunE = preRunSetupRpcClient,
});

cli::Command connConnectCmd({
    .Use = "connect CONNECTION",
    .Short = "connect to a connection",
    .Args = cli::ExactArgs(1),
    .PreRunE = preRunSetupRpcClient,
});

cli::Command connEnsureCmd({
    .Use = "ensure CONNECTION",
    .Short = "ensure kuv is installed on a connection",
    .Args = cli::ExactArgs(1),
    .PreRunE = preRunSetupRpcClient,
});

}  // namespace

void registerConn(cli::Command& root) {
  root.AddCommand(connCmd);
  connCmd.AddCommand(connStatusCmd);
  connCmd.AddCommand(connReinstallCmd);
  connCmd.AddCommand(connDisconnectCmd);
  connCmd.AddCommand(connDisconnectAllCmd);
  connCmd.AddCommand(connConnectCmd);
  connCmd.AddCommand(connEnsureCmd);
}

}  // namespace cmd
