// The secret commands: the `secret` group and its five subcommands, which
// all count usage under "secret".

#include "cmd/kuv/cmd/kuvcmd-families.h"
#include "cmd/kuv/cmd/kuvcmd-root.h"

namespace cmd {
namespace {

cli::Command secretCmd({
    .Use = "secret",
    .Short = "manage secrets",
    .Long = "Manage secrets for Vorn Terminal",
});

cli::Command secretGetCmd({
    .Use = "get [name]",
    .Short = "get a secret value",
    .Args = cli::ExactArgs(1),
    .PreRunE = preRunSetupRpcClient,
});

cli::Command secretSetCmd({
    .Use = "set [name]=[value]",
    .Short = "set a secret value",
    .Args = cli::ExactArgs(1),
    .PreRunE = preRunSetupRpcClient,
});

cli::Command secretListCmd({
    .Use = "list",
    .Short = "list all secret names",
    .Args = cli::NoArgs(),
    .PreRunE = preRunSetupRpcClient,
});

cli::Command secretDeleteCmd({
    .Use = "delete [name]",
    .Short = "delete a secret",
    .Args = cli::ExactArgs(1),
    .PreRunE = preRunSetupRpcClient,
});

bool secretUiMagnified = false;
cli::Command secretUiCmd({
    .Use = "ui",
    .Short = "open secrets UI",
    .Args = cli::NoArgs(),
    .PreRunE = preRunSetupRpcClient,
});

}  // namespace

void registerSecret(cli::Command& root) {
  secretUiCmd.Flags().BoolVar(&secretUiMagnified, "magnified", "m", false, "open secrets UI in magnified mode");
  for (cli::Command* c : {&secretGetCmd, &secretSetCmd, &secretListCmd, &secretDeleteCmd, &secretUiCmd}) {
    secretCmd.AddCommand(*c);
  }
  root.AddCommand(secretCmd);
}

}  // namespace cmd
