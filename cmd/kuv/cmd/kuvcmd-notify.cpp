// Signal the user through the host: notify and the older tabindicator.

#include "cmd/kuv/cmd/kuvcmd-families.h"
#include "cmd/kuv/cmd/kuvcmd-root.h"

namespace cmd {
namespace {

std::string notifyTitle = "Kuv Notify";
bool notifySilent = false;
cli::Command notifyCmd({
    .Use = "notify <message> [-t <title>] [-s]",
    .Short = "create a notification",
    .Args = cli::ExactArgs(1),
    .PreRunE = preRunSetupRpcClient,
});

std::string tabIndicatorTabId;
std::string tabIndicatorColor;
double tabIndicatorPriority = 10;
bool tabIndicatorClear = false;
bool tabIndicatorBeep = false;
cli::Command tabIndicatorCmd({
    .Use = "tabindicator [icon]",
    .Short = "set or clear a tab indicator (deprecated: use 'kuv badge')",
    .Args = cli::MaximumNArgs(1),
    .PreRunE = preRunSetupRpcClient,
});

}  // namespace

void registerNotify(cli::Command& root) {
  notifyCmd.Flags().StringVar(&notifyTitle, "title", "t", "Kuv Notify", "the notification title");
  notifyCmd.Flags().BoolVar(&notifySilent, "silent", "s", false, "whether or not the notification sound is silenced");
  root.AddCommand(notifyCmd);
}

void registerTabIndicator(cli::Command& root) {
  tabIndicatorCmd.Flags().StringVar(&tabIndicatorTabId, "tabid", "", "", "tab id (defaults to VORNTERM_TABID)");
  tabIndicatorCmd.Flags().StringVar(&tabIndicatorColor, "color", "", "", "indicator color");
  tabIndicatorCmd.Flags().Float64Var(&tabIndicatorPriority, "priority", "", 10, "indicator priority");
  tabIndicatorCmd.Flags().BoolVar(&tabIndicatorClear, "clear", "", false, "clear the indicator");
  tabIndicatorCmd.Flags().BoolVar(&tabIndicatorBeep, "beep", "", false, "play system bell sound");
  root.AddCommand(tabIndicatorCmd);
}

}  // namespace cmd
