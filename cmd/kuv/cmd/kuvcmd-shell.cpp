// The shell-integration commands (rcfiles, shell, token) and the test of the
// request path (test). None of them sends a usage counter; only test needs
// the host.

#include <cstdlib>
#include <map>
#include <string>

#include "cmd/kuv/cmd/kuvcmd-families.h"
#include "cmd/kuv/cmd/kuvcmd-root.h"
#include "pkg/base/quote.h"
#include "pkg/base/strings.h"
#include "pkg/kuvrpc/kuvclient/kuvclient.h"
#include "pkg/util/shellutil/shellquote.h"
#include "pkg/kuvutil/shutdown.h"

namespace cmd {

std::string shellCmdInner() {
  const char* shell = std::getenv("SHELL");
  if (shell == nullptr || *shell == '\0') return "/bin/bash\n";
  return std::string(base::TrimSpace(shell)) + "\n";
}

namespace {

constinit cli::LazyCommand rcFilesCmd([] {
  return cli::CommandSpec{
      .Use = "rcfiles",
      .Short = "Generate the rc files needed for various shells",
      .Hidden = true,
      .RunE =
          [](cli::Command&, const std::vector<std::string>&) {
            // Failures are only reported: the shell that asked still starts.
            if (auto r = kuvutil::InstallRcFiles(); !r) WriteStderr("{}\n", r.error());
          },
  };
});

constinit cli::LazyCommand shellCmd([] {
  return cli::CommandSpec{
      .Use = "shell",
      .Short = "Print the login shell of this user",
      .Hidden = true,
      .RunE = [](cli::Command&, const std::vector<std::string>&) { WriteStdout("{}", shellCmdInner()); },
  };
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
  const std::string& swapToken = args[0];
  const std::string& shellType = args[1];
  // The swap token can be spent only once: a shell type that cannot be
  // served must fail before the host is asked for it.
  if (auto check = shellutil::EncodeEnvVarsForShell(shellType, {}); !check) {
    return base::Wrap(check.error(), "error encoding env vars");
  }
  auto rtn = setupRpcClientWithToken(swapToken);
  if (!rtn) return base::Wrap(rtn.error(), "error setting up rpc client");
  // A name no shell can assign would fail the whole text, and the shell
  // would start with none of its environment: that entry alone is left out.
  std::map<std::string, std::string> env;
  for (const auto& [name, value] : rtn->Env) {
    if (!shellutil::IsValidEnvVarName(name)) {
      WriteStderr("Warning: leaving out environment variable {}: invalid name\n", base::Q(name));
      continue;
    }
    env.emplace(name, value);
  }
  auto envText = shellutil::EncodeEnvVarsForShell(shellType, env);
  if (!envText) return base::Wrap(envText.error(), "error encoding env vars");
  WriteStdout("{}\n", *envText);
  WriteStdout("{}\n", rtn->InitScriptText);
  return base::Ok();
}

constinit cli::LazyCommand tokenCmd([] {
  return cli::CommandSpec{
      .Use = "token [token] [shell-type]",
      .Short = "exchange token for shell initialization script",
      .Hidden = true,
      .RunE = tokenCmdRun,
  };
});

base::Result<> runTestCmd(cli::Command&, const std::vector<std::string>&) {
  auto reply = kuvclient::TestMultiArgCommand(rpcClient, "testarg", 42, true);
  if (!reply) return reply.error();
  WriteStdout("{}\n", *reply);
  return base::Ok();
}

constinit cli::LazyCommand testCmd([] {
  return cli::CommandSpec{
      .Use = "test",
      .Short = "test command",
      .Hidden = true,
      .Needs = kNeedsHost,
      .RunE = runTestCmd,
  };
});

}  // namespace

void registerRcFiles(cli::Command& root) { root.AddCommand(*rcFilesCmd); }
void registerShell(cli::Command& root) { root.AddCommand(*shellCmd); }
void registerToken(cli::Command& root) { root.AddCommand(*tokenCmd); }
void registerTest(cli::Command& root) { root.AddCommand(*testCmd); }

}  // namespace cmd
