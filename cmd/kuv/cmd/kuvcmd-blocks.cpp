// The blocks listing: `blocks list` and, when no other family made it, its
// `blocks` group.

#include <algorithm>
#include <memory>

#include "cmd/kuv/cmd/kuvcmd-celltext.h"
#include "cmd/kuv/cmd/kuvcmd-families.h"
#include "cmd/kuv/cmd/kuvcmd-file-table.h"
#include "cmd/kuv/cmd/kuvcmd-root.h"
#include "pkg/base/quote.h"
#include "pkg/base/strings.h"
#include "pkg/kuvrpc/kuvclient/kuvclient.h"

namespace cmd {
namespace {

// One listed block as the user sees it.
struct BlockDetails {
  // The fields are kept as the host sent them. Shortening, lower-casing and escaping happen only
  // when the table is drawn, so the JSON output has the full values.
  std::string BlockId;
  std::string WorkspaceId;
  std::string TabId;
  std::string View;
  std::optional<vornobj::MetaMapType> Meta;

  // Defines the keys of the --json output, for example WorkspaceId as "workspaceid". Scripts may
  // rely on them, so renaming a member must not change its key.
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("blockid", &BlockDetails::BlockId),
                        json::Field("workspaceid", &BlockDetails::WorkspaceId),
                        json::Field("tabid", &BlockDetails::TabId), json::Field("view", &BlockDetails::View),
                        json::Field("meta", &BlockDetails::Meta));
  }
};

// Maps the words a user may type to the view names that blocks really carry. The words must be
// lower case, since they are compared exactly with lower-cased input.
struct ViewFilterGroup {
  std::vector<std::string_view> words;
  std::vector<std::string_view> views;
};

// Built on the first call and kept until the program ends, which is what lets findFilterGroup hand
// out pointers into it. "shell" stands for the view "term", while "edit" and "preview" both stand
// for either of the two views.
const std::vector<ViewFilterGroup>& viewFilterGroups() {
  static const std::vector<ViewFilterGroup> groups = {
      {{"ai", "vornai", "assistant"}, {"vornai"}},
      {{"sys", "system", "sysinfo"}, {"sysinfo"}},
      {{"url", "web", "browser"}, {"web"}},
      {{"term", "terminal", "shell", "console"}, {"term"}},
      {{"edit", "preview"}, {"preview", "edit"}},
  };
  return groups;
}

// Expects a lower-case word and returns null when no group has it. The first matching group wins,
// so a word should appear in one group only.
const ViewFilterGroup* findFilterGroup(std::string_view lowerWord) {
  for (const ViewFilterGroup& g : viewFilterGroups()) {
    if (std::find(g.words.begin(), g.words.end(), lowerWord) != g.words.end()) return &g;
  }
  return nullptr;
}

// Trims and lower-cases first, so " Term " is known.
bool isKnownViewFilter(std::string_view filter) {
  return findFilterGroup(base::ToLowerAscii(base::TrimSpace(filter))) != nullptr;
}

// For the filter "console" and the view "term" the direct comparison fails, then the group of
// "console" is found and its view "term" matches. A block without a view matches no filter, as the
// caller passes only filters that are not empty.
bool matchesViewType(std::string_view view, std::string_view filter) {
  if (base::EqualFoldAscii(view, filter)) return true;
  const ViewFilterGroup* g = findFilterGroup(base::ToLowerAscii(filter));
  if (g == nullptr) return false;
  return std::any_of(g->views.begin(), g->views.end(),
                     [&](std::string_view v) { return base::EqualFoldAscii(view, v); });
}

// 36 bytes is the length of a UUID in text form, so such ids are shown whole. A longer id keeps at
// most 34 bytes and gets two dots, which again makes at most 36.
constexpr size_t kIdCellMaxBytes = 36;
constexpr size_t kIdCellKeepBytes = 34;
constexpr size_t kTablePadding = 2;

// A text from the host as a cell: its control characters are escaped, so
// nothing in it can steer the terminal or break the columns.
std::string idCell(std::string_view id) {
  // Shortened first and escaped second: the other way round, the cut could fall inside an escape
  // sequence. Escaping can therefore make a cell longer than 36.
  return base::EscapeControls(shortenText(id, kIdCellMaxBytes, kIdCellKeepBytes));
}

// Picks the one metadata entry that tells the user most about a block of this view. Expects the
// view in lower case; views not named here get an empty cell.
std::string contentCell(const BlockDetails& b, const std::string& lowerView) {
  std::string_view key;
  std::string_view missing;
  if (lowerView == "web") {
    key = "url";
    missing = "<no url>";
  } else if (lowerView == "edit" || lowerView == "preview") {
    key = "file";
    missing = "<no file>";
  } else if (lowerView == "term") {
    key = "cmd:cwd";
    missing = "<no cwd>";
  } else {
    return "";
  }
  if (b.Meta) {
    // A value that is present but not a string is treated like a missing one and shows the
    // placeholder.
    if (auto it = b.Meta->find(key); it != b.Meta->end() && it->second.IsString()) {
      return base::EscapeControls(it->second.AsString());
    }
  }
  return std::string(missing);
}

std::string renderBlocksTable(const std::vector<BlockDetails>& blocks) {
  // Cells hold no tab or line break: base::EscapeControls wrote them out.
  base::StringWriter out;
  // charCount measures the cells, so a name with multi-byte characters does not shift the columns
  // after it.
  AlignedTable table(&out, 0, 0, kTablePadding, ' ', charCount);
  table.Write("BLOCK ID\tWORKSPACE\tTAB ID\tVIEW\tCONTENT\n");
  for (const BlockDetails& b : blocks) {
    const std::string lowerView = base::ToLowerAscii(b.View);
    // A block with no view, or with one that is not a string in its metadata, arrives here empty
    // and is shown as "<unknown>".
    const std::string view = lowerView.empty() ? std::string("<unknown>") : base::EscapeControls(lowerView);
    const std::vector<std::string> cells = {idCell(b.BlockId), idCell(b.WorkspaceId), idCell(b.TabId), view,
                                            contentCell(b, lowerView)};
    table.Write(base::Join(cells, "\t") + "\n");
  }
  (void)table.Flush();  // a string writer does not fail
  // Taken after Flush, since the table can lay out its columns only when it has seen the rows.
  return out.take();
}

std::string blocksWindowId;
std::string blocksWorkspaceId;
std::string blocksTabId;
std::string blocksView;
bool blocksJson = false;
// The 5000 also stands in the flag's default and in its help text in registerBlocks; the three
// must agree.
int64_t blocksTimeoutMs = 5000;

base::Result<> blocksListRun(cli::Command&, const std::vector<std::string>&) {
  // Checked before the first request, so a mistyped view gives an error with suggestions and not
  // an empty list.
  const std::string viewFilter(base::TrimSpace(blocksView));
  if (!viewFilter.empty() && !isKnownViewFilter(viewFilter)) {
    return base::Errorf("unknown --view {}; try one of: term, web, preview, edit, sysinfo, vornai", base::Q(viewFilter));
  }
  // A time-out of 0 or less is the endpoint's default.
  kuvrpc::RpcOpts opts{.Timeout = blocksTimeoutMs};
  // Fetched in every case, even with --workspace. That id is then used as given, without being
  // looked up in this list.
  auto workspaces = kuvclient::WorkspaceListCommand(rpcClient, &opts);
  if (!workspaces) return base::Errorf("failed to list workspaces: {}", workspaces.error());
  if (workspaces->empty()) return base::Error("no workspaces found");

  std::vector<std::string> workspaceIds;
  if (!blocksWorkspaceId.empty() && !blocksWindowId.empty()) {
    return base::Error("--workspace and --window are mutually exclusive; specify only one");
  } else if (!blocksWorkspaceId.empty()) {
    workspaceIds.push_back(blocksWorkspaceId);
  } else if (!blocksWindowId.empty()) {
    for (const kuvrpc::WorkspaceInfoData& ws : *workspaces) {
      if (ws.WindowId == blocksWindowId) {
        // A workspace entry may come without its data; it then stands in the list as an empty id.
        workspaceIds.push_back(ws.WorkspaceData ? ws.WorkspaceData->OID : std::string());
        // The first entry with this window id decides, so --window lists one workspace.
        break;
      }
    }
    if (workspaceIds.empty()) return base::Errorf("window {} not found", blocksWindowId);
  } else {
    for (const kuvrpc::WorkspaceInfoData& ws : *workspaces) {
      workspaceIds.push_back(ws.WorkspaceData ? ws.WorkspaceData->OID : std::string());
    }
  }

  std::vector<BlockDetails> blocks;
  // Tells a host that answered with no blocks, which is a success, from one where each request
  // failed, which is an error.
  bool anyListed = false;
  for (const std::string& id : workspaceIds) {
    kuvrpc::BlocksListRequest req{.WindowId = blocksWindowId, .WorkspaceId = id};
    auto entries = kuvclient::BlocksListCommand(rpcClient, req, &opts);
    if (!entries) {
      // Goes to standard error so that the JSON or table on standard output stays clean for
      // scripts. The remaining workspaces are still listed.
      WriteStderr("Warning: couldn't list blocks for workspace {}: {}\n", base::EscapeControlsKeepLines(id),
                  base::EscapeControlsKeepLines(entries.error().message()));
      continue;
    }
    anyListed = true;
    for (kuvrpc::BlocksListEntry& e : *entries) {
      // The request has no field for the tab, so this filter and the one for the view are applied
      // here to the answer.
      if (!blocksTabId.empty() && e.TabId != blocksTabId) continue;
      std::string view;
      if (e.Meta) {
        // The view is copied out before the metadata is moved into the result below.
        if (auto it = e.Meta->find("view"); it != e.Meta->end() && it->second.IsString()) view = it->second.AsString();
      }
      if (!viewFilter.empty() && !matchesViewType(view, viewFilter)) continue;
      blocks.push_back(BlockDetails{.BlockId = std::move(e.BlockId),
                                    .WorkspaceId = std::move(e.WorkspaceId),
                                    .TabId = std::move(e.TabId),
                                    .View = std::move(view),
                                    .Meta = std::move(e.Meta)});
    }
  }
  // When some workspaces failed and the others had no matching block, the warnings were already
  // printed and the command still succeeds.
  if (blocks.empty()) {
    if (!anyListed) return base::Errorf("failed to list blocks from all {} workspace(s)", workspaceIds.size());
    WriteStdout("No blocks found\n");
    return base::Ok();
  }
  // Sorts by workspace, then tab, then block id, so blocks that belong together stand together and
  // the output does not depend on the order of the requests.
  std::stable_sort(blocks.begin(), blocks.end(), [](const BlockDetails& a, const BlockDetails& b) {
    if (a.WorkspaceId != b.WorkspaceId) return a.WorkspaceId < b.WorkspaceId;
    if (a.TabId != b.TabId) return a.TabId < b.TabId;
    return a.BlockId < b.BlockId;
  });
  if (blocksJson) {
    return WriteJsonStdout(blocks);
  }
  (void)wrappedStdout.Write(renderBlocksTable(blocks));
  return base::Ok();
}

constinit cli::LazyCommand blocksListCmd([] {
  return cli::CommandSpec{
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
      .Needs = kNeedsHost,
      .RunE = blocksListRun,
      .SilenceUsage = true,
  };
});

}  // namespace

void registerBlocks(cli::Command& root) {
  blocksListCmd->Flags().StringVar(&blocksWindowId, "window", "", "", "restrict to window id");
  blocksListCmd->Flags().StringVar(&blocksWorkspaceId, "workspace", "", "", "restrict to workspace id");
  blocksListCmd->Flags().StringVar(&blocksTabId, "tab", "", "", "restrict to specific tab id");
  blocksListCmd->Flags().StringVar(&blocksView, "view", "", "",
                                  "restrict to view type (term/terminal, web/browser, preview/edit, sysinfo, vornai)");
  blocksListCmd->Flags().BoolVar(&blocksJson, "json", "", false, "output as JSON");
  // The help text names the default itself.
  blocksListCmd->Flags()
      .IntVar(&blocksTimeoutMs, "timeout", "", 5000, "timeout in milliseconds for RPC calls (default: 5000)")
      .HideDefaultInHelp();

  // Looks for a group that another family may already have added, because a second "blocks" under
  // the root would compete with it for the name.
  cli::Command* group = nullptr;
  for (cli::Command* c : root.Commands()) {
    // Compares the whole usage string, so a group declared as "blocks [something]" would not be
    // found.
    if (c->Use == "blocks") group = c;
  }
  if (group == nullptr) {
    // Handed over as a unique_ptr, so the root owns this group; blocksListCmd is a global and is
    // only attached.
    group = &root.AddCommand(std::make_unique<cli::Command>(cli::CommandSpec{
        .Use = "blocks",
        .Short = "Manage blocks",
        .Long = "Commands for working with blocks",
    }));
  }
  group->AddCommand(*blocksListCmd);
}

}  // namespace cmd
