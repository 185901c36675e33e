// The run command: opens a command block in the calling tab. Its flags are
// read by name from the command's flag set; the command words are found in
// the whole process argument list, after the first "--".

#include "cmd/kuv/cmd/kuvcmd-families.h"
#include "cmd/kuv/cmd/kuvcmd-root.h"

namespace cmd {
namespace {

cli::Command runCmd({
    .Use = "run [flags] -- command [args...]",
    .Short = "run a command in a new block",
    .PreRunE = preRunSetupRpcClient,
});

}  // namespace

void registerRun(cli::Command& root) {
  cli::FlagSet& f = runCmd.Flags();
  f.Bool("magnified", "m", false, "open view in magnified mode");
  f.String("command", "c", "", "run command string in shell");
  f.Bool("exit", "x", false, "close block if command exits successfully (will stay open if there was an error)");
  f.Bool("forceexit", "X", false, "close block when command exits, regardless of exit status");
  f.Int("delay", "", 2000, "if -x, delay in milliseconds before closing block");
  f.Bool("paused", "p", false, "create block in paused state");
  f.String("cwd", "", "", "set working directory for command");
  f.Bool("append", "a", false, "append output on restart instead of clearing");
  root.AddCommand(runCmd);
}

}  // namespace cmd
