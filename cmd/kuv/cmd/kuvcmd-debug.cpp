// Block deletion (deleteblock) and the hidden debug group (debug block,
// debug send-telemetry).

#include "cmd/kuv/cmd/kuvcmd-families.h"
#include "cmd/kuv/cmd/kuvcmd-root.h"

namespace cmd {
namespace {

cli::Command deleteBlockCmd({
    .Use = "deleteblock",
    .Short = "delete a block",
    .PreRunE = preRunSetupRpcClient,
});

// Both subcommands inherit the group's persistent pre-run hook; the group
// alone only prints its help and runs no hook.
cli::Command debugCmd({
    .Use = "debug",
    .Short = "debug commands",
    .Hidden = true,
    .PersistentPreRunE = preRunSetupRpcClient,
});

cli::Command debugBlockIdsCmd({
    .Use = "block",
    .Short = "list sub-blockids for block",
    .Hidden = true,
});

cli::Command debugSendTelemetryCmd({
    .Use = "send-telemetry",
    .Short = "send telemetry",
    .Hidden = true,
});

}  // namespace

void registerDeleteBlock(cli::Command& root) { root.AddCommand(deleteBlockCmd); }

void registerDebug(cli::Command& root) {
  debugCmd.AddCommand(debugBlockIdsCmd);
  debugCmd.AddCommand(debugSendTelemetryCmd);
  root.AddCommand(debugCmd);
}

}  // namespace cmd
