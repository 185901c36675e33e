// The badge command: sets or clears a badge on a block or tab.


#include "cmd/kuv/cmd/kuvcmd-families.h"
#include "cmd/kuv/cmd/kuvcmd-root.h"
#include "pkg/base/quote.h"
#include "pkg/base/uuid.h"
#include "pkg/baseds/badge.h"
#include "pkg/json/json.h"
#include "pkg/kuvrpc/kuvclient/kuvclient.h"
#include "pkg/kuvrpc/routes.h"

namespace cmd {
namespace {

std::string badgeColor;
double badgePriority = 10;
bool badgeClear = false;
bool badgeBeep = false;
// Zero or a negative number means that no process is watched.
int64_t badgePid = 0;

constexpr double kPidBadgePriority = 5;

base::Result<> badgeRun(cli::Command& cmd, const std::vector<std::string>& args) {
  // With "--pid 123" the priority is 5; with "--pid 123 --priority 10" it stays 10, because
  // Changed looks at whether the flag was given and not at its value.
  const bool watchPid = badgePid > 0;
  // A badge that goes away by itself ranks lower unless asked otherwise.
  const double priority = watchPid && !cmd.Changed("priority") ? kPidBadgePriority : badgePriority;
  auto target = resolveBlockArg();
  if (!target) return base::Errorf("resolving block: {}", target.error());
  // Checked before publishing, so a reference to another kind of object sends no event.
  if (target->OType != "block" && target->OType != "tab") {
    return base::Errorf("badge oref must be a block or tab (got {})", base::Q(target->OType));
  }
  // The badge is always filled in, but publishBadgeEvent ignores it when clearing, so an icon or
  // colour given along with --clear has no effect.
  auto badge = publishBadgeEvent(target->String(), badgeClear,
                                 {.Icon = args.empty() ? std::string("circle-small") : args[0],
                                  .Color = badgeColor,
                                  .Priority = priority,
                                  .PidLinked = watchPid},
                                 badgeBeep);
  if (!badge) return badge.error();
  // After a clear the returned optional is empty, so "--clear --pid 123" starts no watch.
  if (watchPid && *badge) {
    // The connection server of this machine watches the process.
    kuvrpc::RpcOpts watchOpts{.Route = std::string(kuvrpc::kConnRoutePrefix) + (rpcContext.Conn.empty() ? std::string("local") : rpcContext.Conn)};
    // Carries the id that publishBadgeEvent generated, which ties the watch to this one badge and
    // not to whatever badge the block shows later.
    kuvrpc::CommandBadgeWatchPidData data{.Pid = badgePid, .ORef = *target, .BadgeId = (*badge)->BadgeId};
    if (auto r = kuvclient::BadgeWatchPidCommand(rpcClient, data, &watchOpts); !r) {
      return base::Errorf("watching pid: {}", r.error());
    }
  }
  WriteStdout("{}", badgeClear ? "badge cleared\n" : "badge set\n");
  return base::Ok();
}

// constinit demands constant initialization, so this global needs no start-up code and does not
// depend on the order of other globals.
constinit cli::LazyCommand badgeCmd([] {
  return cli::CommandSpec{
      .Use = "badge [icon]",
      .Short = "set or clear a block badge",
      .Args = cli::MaximumNArgs(1),
      .Needs = kNeedsHost,
      .RunE = badgeRun,
  };
});

}  // namespace

// Returns the badge as it was sent, with its new id, or an empty optional after a clear. The bell
// rings only once the event was handed over, so an error from the bell does not mean that the
// badge was not published.
base::Result<std::optional<baseds::Badge>> publishBadgeEvent(const std::string& orefText, bool clear,
                                                             baseds::Badge badge, bool beep) {
  baseds::BadgeEvent badgeEvent{.ORef = orefText};
  if (clear) {
    badgeEvent.Clear = true;
  } else {
    // A fresh id for each call, overwriting one the caller may have set. If none can be made, the
    // function returns before anything is sent.
    auto id = base::UUID::NewV7();
    if (!id) return base::Errorf("generating badge id: {}", id.error());
    badge.BadgeId = id->String();
    badgeEvent.Badge = std::move(badge);
  }
  // Not waited for: a host that refuses the event tells nobody, and the
  // process stays until the request has been written; a connection the host
  // has closed fails it.
  const baseds::BadgePublishData event{.Scopes = {orefText}, .Data = badgeEvent};
  kuvrpc::RpcOpts publishOpts{.NoResponse = true};
  if (auto r = kuvclient::sendRpcRequestCallHelper<json::Value>(rpcClient, kuvrpc::EventPublishCommand::kCommand,
                                                                 event, &publishOpts);
      !r) {
    return base::Errorf("publishing badge event: {}", r.error());
  }
  if (beep) {
    kuvrpc::RpcOpts bellOpts{.Route = std::string(kuvrpc::kElectronRoute)};
    if (auto r = kuvclient::ElectronSystemBellCommand(rpcClient, &bellOpts); !r) {
      return base::Errorf("playing system bell: {}", r.error());
    }
  }
  // The event has been sent and is not used again, so its badge can be moved out.
  return std::move(badgeEvent.Badge);
}

void registerBadge(cli::Command& root) {
  badgeCmd->Flags().StringVar(&badgeColor, "color", "", "", "badge color");
  // The default repeats the initial value of badgePriority; badgeRun replaces it by 5 when only
  // --pid is given.
  badgeCmd->Flags().Float64Var(&badgePriority, "priority", "", 10, "badge priority");
  badgeCmd->Flags().BoolVar(&badgeClear, "clear", "", false, "clear the badge");
  badgeCmd->Flags().BoolVar(&badgeBeep, "beep", "", false, "play system bell sound");
  badgeCmd->Flags().IntVar(&badgePid, "pid", "", 0,
                          "watch a pid and automatically clear the badge when it exits (default priority 5)");
  root.AddCommand(*badgeCmd);
}

}  // namespace cmd
