// The shell-integration commands (rcfiles, shell, token) and the test of the
// request path (test). None of them sends a usage counter; only test has the
// standard pre-run hook.

#include <cstdlib>

#include "cmd/kuv/cmd/kuvcmd-families.h"
#include "cmd/kuv/cmd/kuvcmd-root.h"
#include "pkg/base/strings.h"

namespace cmd {

std::string shellCmdInner() {
  const char* shell = std::getenv("SHELL");
  if (shell == nullptr || *shell == '\0') return "/bin/bash\n";
  return std::string(base::TrimSpace(shell)) + "\n";
}

namespace {

cli::Command rcFilesCmd({
    .Use = "rcfiles",
    .Short = "Generate the rc files needed for various shells",
    .Hidden = true,
});

cli::Command shellCmd({
    .Use = "shell",
    .Short = "Print the login shell of this user",
    .Hidden = true,
    .RunE = [](cli::Command&, const std::vector<std::string>&) { WriteStdout("{}", shellCmdInner()); },
});

base::Result<> tokenCmdRun(cli::Command& cmd, const std::vector<std::string>& args) {
  if (args.size() != 2) {
    OutputHelpMessage(cmd);
    return base::Errorf("kuv token requires exactly 2 arguments, got {}", args.size());
  }
  if (args[0].empty() || args[1].empty()) {
    OutputHelpMessage(cmd);
    return base::Error("kuv token requires non-empty arguments");
  }
  // Exchanging the swap token needs the connection to the host.
  return ErrNotImplemented();
}

cli::Command tokenCmd({
    .Use = "token [token] [shell-type]",
    .Short = "exchange token for shell initialization script",
    .Hidden = true,
    .RunE = tokenCmdRun,
});

cli::Command testCmd({
    .Use = "test",
    .Short = "test command",
    .Hidden = true,
    .PreRunE = preRunSetupRpcClient,
});

}  // namespace

void registerRcFiles(cli::Command& root) { root.AddCommand(rcFilesCmd); }
void registerShell(cli::Command& root) { root.AddCommand(shellCmd); }
void registerToken(cli::Command& root) { root.AddCommand(tokenCmd); }
void registerTest(cli::Command& root) { root.AddCommand(testCmd); }

}  // namespace cmd
