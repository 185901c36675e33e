// Inside the command package only: the registration step of each command
// family, and the helpers that families share. Not part of the package's
// interface.
//
// A registration step declares its family's flags and attaches its commands
// to the root (or to their group); what the commands need before they run
// is declared in their records (kNeedsHost, ...). The one table of families
// (kCommandFamilies, kuvcmd-root.cpp) lists the steps, in the alphabetical
// order of the family names, which is the order they are registered in.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/baseds/badge.h"
#include "pkg/cli/command.h"

namespace cmd {

void registerAi(cli::Command& root);
void registerBadge(cli::Command& root);
void registerBlocks(cli::Command& root);
void registerConn(cli::Command& root);
void registerConnServer(cli::Command& root);
void registerCreateBlock(cli::Command& root);
void registerDebug(cli::Command& root);
void registerDebugTerm(cli::Command& root);
void registerDeleteBlock(cli::Command& root);
void registerEditConfig(cli::Command& root);
void registerEditor(cli::Command& root);
void registerFile(cli::Command& root);
void registerFocusBlock(cli::Command& root);
void registerGetMeta(cli::Command& root);
void registerGetVar(cli::Command& root);
void registerJobDebug(cli::Command& root);
void registerJobManager(cli::Command& root);
void registerLaunch(cli::Command& root);
void registerNotify(cli::Command& root);
void registerRcFiles(cli::Command& root);
void registerReadFile(cli::Command& root);
void registerRun(cli::Command& root);
void registerSecret(cli::Command& root);
void registerSetBg(cli::Command& root);
void registerSetConfig(cli::Command& root);
void registerSetMeta(cli::Command& root);
void registerSetVar(cli::Command& root);
void registerShell(cli::Command& root);
void registerSsh(cli::Command& root);
void registerTabIndicator(cli::Command& root);
void registerTerm(cli::Command& root);
void registerTermScrollback(cli::Command& root);
void registerTest(cli::Command& root);
void registerToken(cli::Command& root);
void registerVersion(cli::Command& root);
void registerView(cli::Command& root);  // view and edit
void registerVornPath(cli::Command& root);
void registerWeb(cli::Command& root);
void registerWorkspace(cli::Command& root);
void registerWsl(cli::Command& root);

// The login shell line that `shell` prints: $SHELL trimmed of surrounding
// white space, then "\n"; "/bin/bash\n" when SHELL is unset or empty.
std::string shellCmdInner();

// Publishes the "badge" event for orefText without waiting for the host: a
// clear, or badge with a fresh version-7 id; then, with beep, rings the
// system bell. The event's records are sent as they are, their keys in
// declaration order. Returns the badge published, none for a clear. Failures:
// "generating badge id: %v", "publishing badge event: %v" (also for a
// priority that JSON cannot carry: nothing is sent then), "playing system
// bell: %v".
base::Result<std::optional<baseds::Badge>> publishBadgeEvent(const std::string& orefText, bool clear,
                                                             baseds::Badge badge, bool beep);

}  // namespace cmd
