// The block-creation commands of the calling tab: createblock, editconfig
// and editor.

#include "cmd/kuv/cmd/kuvcmd-families.h"
#include "cmd/kuv/cmd/kuvcmd-root.h"

namespace cmd {
namespace {

bool createBlockMagnified = false;
cli::Command createBlockCmd({
    .Use = "createblock viewname key=value ...",
    .Short = "create a new block",
    .Hidden = true,
    .Args = cli::MinimumNArgs(1),
    .PreRunE = preRunSetupRpcClient,
});

bool editConfigMagnified = false;
cli::Command editConfigCmd({
    .Use = "editconfig [configfile]",
    .Short = "edit Vorn configuration files",
    .Long = "Edit Vorn configuration files. Defaults to settings.json if no file specified. Common files: "
            "settings.json, presets.json, widgets.json",
    .Args = cli::MaximumNArgs(1),
    .PreRunE = preRunSetupRpcClient,
});

// The argument count is checked by the run function, after the help.
bool editorMagnified = false;
cli::Command editorCmd({
    .Use = "editor",
    .Short = "edit a file (blocks until editor is closed)",
    .PreRunE = preRunSetupRpcClient,
});

}  // namespace

void registerCreateBlock(cli::Command& root) {
  createBlockCmd.Flags().BoolVar(&createBlockMagnified, "magnified", "m", false, "create block in magnified mode");
  root.AddCommand(createBlockCmd);
}

void registerEditConfig(cli::Command& root) {
  editConfigCmd.Flags().BoolVar(&editConfigMagnified, "magnified", "m", false, "open config in magnified mode");
  root.AddCommand(editConfigCmd);
}

void registerEditor(cli::Command& root) {
  editorCmd.Flags().BoolVar(&editorMagnified, "magnified", "m", false, "open view in magnified mode");
  root.AddCommand(editorCmd);
}

}  // namespace cmd
