// The blocks listing: `blocks list` and, when no other family made it, its
// `blocks` group.

#include <memory>

#include "cmd/kuv/cmd/kuvcmd-families.h"
#include "cmd/kuv/cmd/kuvcmd-root.h"

namespace cmd {
namespace {

std::string blocksWindowId;
std::string blocksWorkspaceId;
std::string blocksTabId;
std::string blocksView;
bool blocksJson = false;
int64_t blocksTimeoutMs = 5000;

cli::Command blocksListCmd({
    .Use = "list",
    .Aliases = {"ls", "get"},
    .Short = "List blocks in workspaces/windows",
    .Long = "List blocks with optional filtering by workspace, window, tab, or view type.\n"
            "\n"
            "Examples:\n"
            "  # List blocks from all workspaces\n"
            "  kuv blocks list\n"
            "\n"
            "  # List only terminal blocks\n"
            "  kuv blocks list --view=term\n"
            "\n"
            "  # Filter by window ID (get IDs from 'kuv workspace list')\n"
            "  kuv blocks list --window=dbca23b5-f89b-4780-a0fe-452f5bc7d900\n"
            "\n"
            "  # Filter by workspace ID\n"
            "  kuv blocks list --workspace=12d0c067-378e-454c-872e-77a314248114\n"
            "\n"
            "  # Filter by tab ID\n"
            "  kuv blocks list --tab=a0459921-cc1a-48cc-ae7b-5f4821e1c9e1\n"
            "\n"
            "  # Output as JSON for scripting\n"
            "  kuv blocks list --json\n"
            "\n"
            "  # Set a different timeout (in milliseconds)\n"
            "  kuv blocks list --timeout=10000",
    .PreRunE = preRunSetupRpcClient,
    .SilenceUsage = true,
});

}  // namespace

void registerBlocks(cli::Command& root) {
  blocksListCmd.Flags().StringVar(&blocksWindowId, "window", "", "", "restrict to window id");
  blocksListCmd.Flags().StringVar(&blocksWorkspaceId, "workspace", "", "", "restrict to workspace id");
  blocksListCmd.Flags().StringVar(&blocksTabId, "tab", "", "", "restrict to specific tab id");
  blocksListCmd.Flags().StringVar(&blocksView, "view", "", "",
                                  "restrict to view type (term/terminal, web/browser, preview/edit, sysinfo, vornai)");
  blocksListCmd.Flags().BoolVar(&blocksJson, "json", "", false, "output as JSON");
  blocksListCmd.Flags().IntVar(&blocksTimeoutMs, "timeout", "", 5000,
                               "timeout in milliseconds for RPC calls (default: 5000)");

  cli::Command* group = nullptr;
  for (cli::Command* c : root.Commands()) {
    if (c->Use == "blocks") group = c;
  }
  if (group == nullptr) {
    group = &root.AddCommand(std::make_unique<cli::Command>(cli::CommandSpec{
        .Use = "blocks",
        .Short = "Manage blocks",
        .Long = "Commands for working with blocks",
    }));
  }
  group->AddCommand(blocksListCmd);
}

}  // namespace cmd
