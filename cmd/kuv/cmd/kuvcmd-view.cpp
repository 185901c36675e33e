// Commands that open a new block in the calling tab: view (preview, open),
// edit, term, launch and the web group (web open; the hidden web get reads
// an existing web block).

#include "cmd/kuv/cmd/kuvcmd-families.h"
#include "cmd/kuv/cmd/kuvcmd-root.h"

namespace cmd {
namespace {

// view and edit check their argument count in the run function, after the
// help, and count the failure.
bool viewMagnified = false;
cli::Command viewCmd({
    .Use = "view {file|directory|URL}",
    .Aliases = {"preview", "open"},
    .Short = "preview/edit a file or directory",
    .PreRunE = preRunSetupRpcClient,
});

bool editMagnified = false;
cli::Command editCmd({
    .Use = "edit {file}",
    .Short = "edit a file",
    .PreRunE = preRunSetupRpcClient,
});

bool termMagnified = false;
cli::Command termCmd({
    .Use = "term",
    .Short = "open a terminal in directory",
    .Args = cli::RangeArgs(0, 1),
    .PreRunE = preRunSetupRpcClient,
});

bool launchMagnify = false;
cli::Command launchCmd({
    .Use = "launch",
    .Short = "launch a widget by its ID",
    .Args = cli::ExactArgs(1),
    .PreRunE = preRunSetupRpcClient,
});

// The group carries the pre-run hook of both subcommands; alone it only
// prints its help. The use line names a `set` that does not exist.
cli::Command webCmd({
    .Use = "web [open|get|set]",
    .Short = "web commands",
    .PersistentPreRunE = preRunSetupRpcClient,
});

bool webOpenMagnified = false;
std::string webOpenReplaceBlock;
cli::Command webOpenCmd({
    .Use = "open url",
    .Short = "open a url a web widget",
    .Args = cli::ExactArgs(1),
});

bool webGetInner = false;
bool webGetAll = false;
bool webGetJson = false;
cli::Command webGetCmd({
    .Use = "get [--inner] [--all] [--json] css-selector",
    .Short = "get the html for a css selector",
    .Hidden = true,
    .Args = cli::ExactArgs(1),
});

}  // namespace

void registerView(cli::Command& root) {
  viewCmd.Flags().BoolVar(&viewMagnified, "magnified", "m", false, "open view in magnified mode");
  editCmd.Flags().BoolVar(&editMagnified, "magnified", "m", false, "open view in magnified mode");
  root.AddCommand(viewCmd);
  root.AddCommand(editCmd);
}

void registerTerm(cli::Command& root) {
  termCmd.Flags().BoolVar(&termMagnified, "magnified", "m", false, "open view in magnified mode");
  root.AddCommand(termCmd);
}

void registerLaunch(cli::Command& root) {
  launchCmd.Flags().BoolVar(&launchMagnify, "magnify", "m", false, "start the widget in magnified mode");
  root.AddCommand(launchCmd);
}

void registerWeb(cli::Command& root) {
  webOpenCmd.Flags().BoolVar(&webOpenMagnified, "magnified", "m", false, "open view in magnified mode");
  webOpenCmd.Flags().StringVar(&webOpenReplaceBlock, "replace", "r", "", "replace block");
  webGetCmd.Flags().BoolVar(&webGetInner, "inner", "", false, "get inner html (instead of outer)");
  webGetCmd.Flags().BoolVar(&webGetAll, "all", "", false, "get all matches (querySelectorAll)");
  webGetCmd.Flags().BoolVar(&webGetJson, "json", "", false, "output as json");
  webCmd.AddCommand(webOpenCmd);
  webCmd.AddCommand(webGetCmd);
  root.AddCommand(webCmd);
}

}  // namespace cmd
