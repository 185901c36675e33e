// The badge command: sets or clears a badge on a block or tab.

#include "cmd/kuv/cmd/kuvcmd-families.h"
#include "cmd/kuv/cmd/kuvcmd-root.h"

namespace cmd {
namespace {

std::string badgeColor;
double badgePriority = 10;
bool badgeClear = false;
bool badgeBeep = false;
int64_t badgePid = 0;
cli::Command badgeCmd({
    .Use = "badge [icon]",
    .Short = "set or clear a block badge",
    .Args = cli::MaximumNArgs(1),
    .PreRunE = preRunSetupRpcClient,
});

}  // namespace

void registerBadge(cli::Command& root) {
  badgeCmd.Flags().StringVar(&badgeColor, "color", "", "", "badge color");
  badgeCmd.Flags().Float64Var(&badgePriority, "priority", "", 10, "badge priority");
  badgeCmd.Flags().BoolVar(&badgeClear, "clear", "", false, "clear the badge");
  badgeCmd.Flags().BoolVar(&badgeBeep, "beep", "", false, "play system bell sound");
  badgeCmd.Flags().IntVar(&badgePid, "pid", "", 0,
                          "watch a pid and automatically clear the badge when it exits (default priority 5)");
  root.AddCommand(badgeCmd);
}

}  // namespace cmd
