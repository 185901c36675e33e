// Signal the user through the host: notify and the older tabindicator.

#include <cstdlib>

#include "cmd/kuv/cmd/kuvcmd-families.h"
#include "cmd/kuv/cmd/kuvcmd-root.h"
#include "pkg/kuvrpc/kuvclient/kuvclient.h"
#include "pkg/kuvrpc/routes.h"

namespace cmd {
namespace {

constexpr int64_t kNotifyTimeoutMs = 2000;

// registerNotify repeats this default when it binds the flag, so a change belongs in both places.
std::string notifyTitle = "Kuv Notify";
bool notifySilent = false;

// args[0] exists because notifyCmd demands exactly one argument. The request is routed to Electron
// and waits at most kNotifyTimeoutMs, that is two seconds.
base::Result<> notifyRun(cli::Command&, const std::vector<std::string>& args) {
  kuvrpc::VornNotificationOptions notification{.Title = notifyTitle, .Body = args[0], .Silent = notifySilent};
  kuvrpc::RpcOpts opts{.Timeout = kNotifyTimeoutMs, .Route = std::string(kuvrpc::kElectronRoute)};
  if (auto r = kuvclient::NotifyCommand(rpcClient, notification, &opts); !r) {
    return base::Wrap(r.error(), "sending notification");
  }
  return base::Ok();
}

// constinit makes the compiler reject this global if it would need code to run at start-up, so it
// does not depend on the initialisation order of other files.
constinit cli::LazyCommand notifyCmd([] {
  return cli::CommandSpec{
      .Use = "notify <message> [-t <title>] [-s]",
      .Short = "create a notification",
      .Args = cli::ExactArgs(1),
      .Needs = kNeedsHost,
      .RunE = notifyRun,
  };
});

// These five are filled by the flags bound in registerTabIndicator and read by tabIndicatorRun;
// the priority of 10 is written in both places.
std::string tabIndicatorTabId;
std::string tabIndicatorColor;
double tabIndicatorPriority = 10;
bool tabIndicatorClear = false;
bool tabIndicatorBeep = false;

// The deprecation notice comes first, so it shows even when no tab id is found, and it goes to
// standard error so that standard output carries only the result. --tabid wins over
// VORNTERM_TABID, and an empty value of either counts as not given.
base::Result<> tabIndicatorRun(cli::Command&, const std::vector<std::string>& args) {
  WriteStderr("tabindicator is deprecated, use 'kuv badge' instead\n");
  std::string tabId = tabIndicatorTabId;
  if (tabId.empty()) {
    // getenv returns null for an unset variable, and a std::string must not be assigned from null.
    if (const char* env = std::getenv("VORNTERM_TABID")) tabId = env;
  }
  if (tabId.empty()) return base::Error("no tab id specified (use --tabid or set VORNTERM_TABID)");

  // The badge is attached to the tab by prefixing its id with the tab route. Icon, colour and
  // priority are passed even when clearing; without an argument the icon is "bell".
  auto badge = publishBadgeEvent(std::string(kuvrpc::kTabRoutePrefix) + tabId, tabIndicatorClear,
                                 {.Icon = args.empty() ? std::string("bell") : args[0],
                                  .Color = tabIndicatorColor,
                                  .Priority = tabIndicatorPriority},
                                 tabIndicatorBeep);
  if (!badge) return badge.error();
  if (tabIndicatorClear) {
    WriteStdout("tab indicator cleared\n");
  } else {
    WriteStdout("tab indicator set\n");
  }
  return base::Ok();
}

constinit cli::LazyCommand tabIndicatorCmd([] {
  return cli::CommandSpec{
      .Use = "tabindicator [icon]",
      .Short = "set or clear a tab indicator (deprecated: use 'kuv badge')",
      .Args = cli::MaximumNArgs(1),
      .Needs = kNeedsHost,
      .RunE = tabIndicatorRun,
  };
});

}  // namespace

// The flags write straight into the variables that notifyRun reads, so this has to run before the
// command line is parsed.
void registerNotify(cli::Command& root) {
  notifyCmd->Flags().StringVar(&notifyTitle, "title", "t", "Kuv Notify", "the notification title");
  notifyCmd->Flags().BoolVar(&notifySilent, "silent", "s", false, "whether or not the notification sound is silenced");
  root.AddCommand(*notifyCmd);
}

void registerTabIndicator(cli::Command& root) {
  tabIndicatorCmd->Flags().StringVar(&tabIndicatorTabId, "tabid", "", "", "tab id (defaults to VORNTERM_TABID)");
  tabIndicatorCmd->Flags().StringVar(&tabIndicatorColor, "color", "", "", "indicator color");
  tabIndicatorCmd->Flags().Float64Var(&tabIndicatorPriority, "priority", "", 10, "indicator priority");
  tabIndicatorCmd->Flags().BoolVar(&tabIndicatorClear, "clear", "", false, "clear the indicator");
  tabIndicatorCmd->Flags().BoolVar(&tabIndicatorBeep, "beep", "", false, "play system bell sound");
  root.AddCommand(*tabIndicatorCmd);
}

}  // namespace cmd
