// Point the calling terminal block at another connection: ssh and wsl.

#include "cmd/kuv/cmd/kuvcmd-families.h"
#include "cmd/kuv/cmd/kuvcmd-root.h"

namespace cmd {
namespace {

std::vector<std::string> sshIdentityFiles;
std::string sshLogin;
std::string sshPort;
bool sshNewBlock = false;
cli::Command sshCmd({
    .Use = "ssh",
    .Short = "connect this terminal to a remote host",
    .Args = cli::ExactArgs(1),
    .PreRunE = preRunSetupRpcClient,
});

std::string wslDistribution;
cli::Command wslCmd({
    .Use = "wsl [-d <distribution-name>]",
    .Short = "connect this terminal to a local wsl connection",
    .Args = cli::NoArgs(),
    .PreRunE = preRunSetupRpcClient,
});

}  // namespace

void registerSsh(cli::Command& root) {
  sshCmd.Flags().StringArrayVar(&sshIdentityFiles, "identityfile", "i", {},
                                "add an identity file for publickey authentication");
  sshCmd.Flags().StringVar(&sshLogin, "login", "l", "", "set the remote login name");
  sshCmd.Flags().StringVar(&sshPort, "port", "p", "", "set the remote port");
  sshCmd.Flags().BoolVar(&sshNewBlock, "new", "n", false, "create a new terminal block with this connection");
  root.AddCommand(sshCmd);
}

void registerWsl(cli::Command& root) {
  wslCmd.Flags().StringVar(&wslDistribution, "distribution", "d", "", "Run the specified distribution");
  root.AddCommand(wslCmd);
}

}  // namespace cmd
