// Small queries of a block, of the host or of its workspaces: focusblock,
// readfile, termscrollback, version, vornpath and `workspace list`.

#include "cmd/kuv/cmd/kuvcmd-families.h"
#include "cmd/kuv/cmd/kuvcmd-root.h"
#include "pkg/vornbase/vornbase.h"

namespace cmd {
namespace {

cli::Command focusBlockCmd({
    .Use = "focusblock [-b {blockid|blocknum|this}]",
    .Short = "focus a block in the current tab",
    .Args = cli::NoArgs(),
    .PreRunE = preRunSetupRpcClient,
});

// Prints its own failures on standard error and exits 0.
cli::Command readFileCmd({
    .Use = "readfile [filename]",
    .Short = "read a blockfile",
    .Hidden = true,
    .Args = cli::ExactArgs(1),
    .PreRunE = preRunSetupRpcClient,
});

int64_t termScrollbackStart = 0;
int64_t termScrollbackEnd = 0;
bool termScrollbackLastCommand = false;
std::string termScrollbackOutputFile;
cli::Command termScrollbackCmd({
    .Use = "termscrollback",
    .Short = "Get terminal scrollback from a terminal block",
    .Long = "Get the terminal scrollback from a terminal block.\n"
            "\n"
            "By default, retrieves all lines. You can specify line ranges or get the \n"
            "output of the last command using the --lastcommand flag.",
    .PreRunE = preRunSetupRpcClient,
    .DisableFlagsInUseLine = true,
});

bool versionVerbose = false;
bool versionJson = false;

// Plain `version` needs no connection, so it works outside a terminal block;
// -v and --json ask the host and connect here rather than in a pre-run hook.
base::Result<> runVersionCmd(cli::Command& cmd, const std::vector<std::string>& args) {
  if (!versionVerbose && !versionJson) {
    WriteStdout("kuv v{}\n", vornbase::VornVersion);
    return base::Ok();
  }
  if (auto r = preRunSetupRpcClient(cmd, args); !r) return r;
  return ErrNotImplemented();
}

cli::Command versionCmd({
    .Use = "version [-v] [--json]",
    .Short = "Print the version number of kuv",
    .RunE = runVersionCmd,
});

// The argument is checked by the run function, after the help.
cli::Command vornPathCmd({
    .Use = "vornpath {config|data|log}",
    .Short = "Get paths to various vornterm files and directories",
    .PreRunE = preRunSetupRpcClient,
});

cli::Command workspaceCmd({
    .Use = "workspace",
    .Short = "Manage workspaces",
});

// Prints its own failure on standard error and exits 0.
cli::Command workspaceListCmd({
    .Use = "list",
    .Short = "List workspaces",
    .PreRunE = preRunSetupRpcClient,
});

}  // namespace

void registerFocusBlock(cli::Command& root) { root.AddCommand(focusBlockCmd); }

void registerReadFile(cli::Command& root) { root.AddCommand(readFileCmd); }

void registerTermScrollback(cli::Command& root) {
  termScrollbackCmd.Flags().IntVar(&termScrollbackStart, "start", "", 0, "starting line number (0 = beginning)");
  termScrollbackCmd.Flags().IntVar(&termScrollbackEnd, "end", "", 0, "ending line number (0 = all lines)");
  termScrollbackCmd.Flags().BoolVar(&termScrollbackLastCommand, "lastcommand", "", false,
                                    "get output of last command (requires shell integration)");
  termScrollbackCmd.Flags().StringVar(&termScrollbackOutputFile, "output", "o", "",
                                      "write output to file instead of stdout");
  root.AddCommand(termScrollbackCmd);
}

void registerVersion(cli::Command& root) {
  versionCmd.Flags().BoolVar(&versionVerbose, "verbose", "v", false, "Display full version information");
  versionCmd.Flags().BoolVar(&versionJson, "json", "", false, "Output version information in JSON format");
  root.AddCommand(versionCmd);
}

void registerVornPath(cli::Command& root) {
  vornPathCmd.Flags().Bool("open", "o", false, "Open the path in a new block");
  vornPathCmd.Flags().Bool("open-external", "O", false, "Open the path in the default external application");
  vornPathCmd.Flags().Bool("tail", "t", false, "Tail the last 100 lines of the log");
  root.AddCommand(vornPathCmd);
}

void registerWorkspace(cli::Command& root) {
  workspaceCmd.AddCommand(workspaceListCmd);
  root.AddCommand(workspaceCmd);
}

}  // namespace cmd
