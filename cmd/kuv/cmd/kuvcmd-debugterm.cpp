// The terminal output inspector: shows the bytes that recently reached a
// terminal block, from the host or from saved output.

#include "cmd/kuv/cmd/kuvcmd-families.h"
#include "cmd/kuv/cmd/kuvcmd-root.h"

namespace cmd {
namespace {

int64_t debugTermSize = 1000;
std::string debugTermMode = "hex";
bool debugTermStdin = false;
std::string debugTermInput;

// Saved output (--stdin, --input) needs no token and no connection.
base::Result<> debugTermPreRun(cli::Command& cmd, const std::vector<std::string>& args) {
  if (debugTermStdin || !debugTermInput.empty()) return base::Ok();
  return preRunSetupRpcClient(cmd, args);
}

cli::Command debugTermCmd({
    .Use = "debugterm",
    .Short = "inspect recent terminal output bytes",
    .Hidden = true,
    .PreRunE = debugTermPreRun,
    .DisableFlagsInUseLine = true,
});

}  // namespace

void registerDebugTerm(cli::Command& root) {
  debugTermCmd.Flags().Int64Var(&debugTermSize, "size", "", 1000, "number of terminal bytes to read");
  debugTermCmd.Flags().StringVar(&debugTermMode, "mode", "", "hex", "output mode: hex or decode");
  debugTermCmd.Flags().BoolVar(&debugTermStdin, "stdin", "", false, "read input from stdin instead of rpc call");
  debugTermCmd.Flags().StringVar(&debugTermInput, "input", "", "", "read input from file instead of rpc call");
  root.AddCommand(debugTermCmd);
}

}  // namespace cmd
