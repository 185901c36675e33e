// Commands that open a new block in the calling tab: view (preview, open),
// edit, term, launch and the web group (web open; the hidden web get reads
// an existing web block).

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "cmd/kuv/cmd/kuvcmd-families.h"
#include "cmd/kuv/cmd/kuvcmd-newblock.h"
#include "cmd/kuv/cmd/kuvcmd-root.h"
#include "pkg/base/io.h"
#include "pkg/base/quote.h"
#include "pkg/kuvrpc/kuvclient/kuvclient.h"
#include "pkg/kuvrpc/routes.h"
#include "pkg/vornbase/filepath.h"
#include "pkg/vornbase/vornbase.h"

namespace cmd {

// Every block made through this helper takes the focus. The target block and action stay at their
// defaults; webOpenRun fills them in afterwards when it replaces a block.
kuvrpc::CommandCreateBlockData newBlockRequest(std::string tabId, vornobj::BlockDef blockDef, bool magnified) {
  return kuvrpc::CommandCreateBlockData{
      .TabId = std::move(tabId),
      .BlockDef = std::move(blockDef),
      .Magnified = magnified,
      .Focused = true,
  };
}

// For callers that have only metadata: wraps it in a block definition and hands over to the
// overload above. launchRun uses that one directly, because a widget brings a whole definition.
kuvrpc::CommandCreateBlockData newBlockRequest(std::string tabId, vornobj::MetaMapType meta, bool magnified) {
  return newBlockRequest(std::move(tabId), vornobj::BlockDef{.Meta = std::move(meta)}, magnified);
}

// Makes the new block use the connection named in the caller's token. With no connection the key
// is left out altogether rather than set to an empty string; an existing "connection" entry is
// overwritten.
void addTokenConnection(vornobj::MetaMapType& meta) {
  if (!rpcContext.Conn.empty()) meta["connection"] = json::Value(rpcContext.Conn);
}

namespace {

// These limits are in milliseconds. The block-creating calls of term, launch and web open pass no
// options, so none of these limits applies to them.
constexpr int64_t kViewCreateTimeoutMs = 2000;
constexpr int64_t kGetFullConfigTimeoutMs = 2000;
constexpr int64_t kWebSelectorTimeoutMs = 5000;

// Only these two lower-case prefixes make viewRun open a web block; it treats anything else as a
// file path.
bool IsWebUrl(std::string_view arg) { return arg.starts_with("http://") || arg.starts_with("https://"); }

// Shared by view and web open, so that both describe a web block with the same two keys.
vornobj::MetaMapType WebMeta(std::string_view url) {
  return vornobj::MetaMapType{{"view", json::Value("web")}, {"url", json::Value(std::string(url))}};
}

// Declared ahead because the command specs below refer to these functions before their
// definitions.
base::Result<> viewRun(cli::Command& cmd, const std::vector<std::string>& args);
base::Result<> termRun(cli::Command& cmd, const std::vector<std::string>& args);
base::Result<> launchRun(cli::Command& cmd, const std::vector<std::string>& args);
base::Result<> webOpenRun(cli::Command& cmd, const std::vector<std::string>& args);
base::Result<> webGetRun(cli::Command& cmd, const std::vector<std::string>& args);

// view and edit check their argument count in the run function, after the
// help, and count the failure.
bool viewMagnified = false;
// constinit requires constant initialisation, so the command object does not depend on the order
// in which static objects of other source files are initialised.
constinit cli::LazyCommand viewCmd([] {
  return cli::CommandSpec{
      .Use = "view {file|directory|URL}",
      .Aliases = {"preview", "open"},
      .Short = "preview/edit a file or directory",
      .Needs = kNeedsHost,
      .RunE = viewRun,
  };
});

bool editMagnified = false;
// Shares viewRun with view; the run function tells the two apart by the command's name, so
// renaming this command would turn its edit behaviour off.
constinit cli::LazyCommand editCmd([] {
  return cli::CommandSpec{
      .Use = "edit {file}",
      .Short = "edit a file",
      .Needs = kNeedsHost,
      .RunE = viewRun,
  };
});

bool termMagnified = false;
constinit cli::LazyCommand termCmd([] {
  return cli::CommandSpec{
      .Use = "term",
      .Short = "open a terminal in directory",
      .Args = cli::RangeArgs(0, 1),
      .Needs = kNeedsHost,
      .RunE = termRun,
  };
});

bool launchMagnify = false;
constinit cli::LazyCommand launchCmd([] {
  return cli::CommandSpec{
      .Use = "launch",
      .Short = "launch a widget by its ID",
      .Args = cli::ExactArgs(1),
      .Needs = kNeedsHost,
      .RunE = launchRun,
  };
});

// The group declares the needs of both subcommands; alone it only prints
// its help. The use line names a `set` that does not exist.
constinit cli::LazyCommand webCmd([] {
  return cli::CommandSpec{
      .Use = "web [open|get|set]",
      .Short = "web commands",
      .Needs = kNeedsHost,
  };
});

bool webOpenMagnified = false;
// Empty means that no block is to be replaced, which is also the flag's default.
std::string webOpenReplaceBlock;
constinit cli::LazyCommand webOpenCmd([] {
  return cli::CommandSpec{
      .Use = "open url",
      .Short = "open a url a web widget",
      .Args = cli::ExactArgs(1),
      .RunE = webOpenRun,
  };
});

bool webGetInner = false;
bool webGetAll = false;
bool webGetJson = false;
constinit cli::LazyCommand webGetCmd([] {
  return cli::CommandSpec{
      .Use = "get [--inner] [--all] [--json] css-selector",
      .Short = "get the html for a css selector",
      .Hidden = true,
      .Args = cli::ExactArgs(1),
      .RunE = webGetRun,
  };
});

// Runs both view and edit. A URL becomes a web block, also under edit; a path becomes a preview
// block once its parent directory is known to exist. On success it prints nothing.
base::Result<> viewRun(cli::Command& cmd, const std::vector<std::string>& args) {
  // The record's name: an alias of view still says "view".
  const std::string name(cmd.Name());
  if (args.empty()) {
    OutputHelpMessage(cmd);
    return base::Errorf("no arguments.  kuv {} requires a file or URL as an argument argument", name);
  }
  if (args.size() > 1) {
    OutputHelpMessage(cmd);
    return base::Errorf("too many arguments.  kuv {} requires exactly one argument", name);
  }
  auto tabId = getTabIdFromEnv();
  if (!tabId) return tabId.error();
  const std::string& arg = args[0];
  const bool edit = name == "edit";

  vornobj::MetaMapType meta;
  // Checked before the path is made absolute, so that the error quotes the argument as it was
  // typed.
  if (auto r = checkUtf8(arg); !r) return r;
  if (IsWebUrl(arg)) {
    meta = WebMeta(arg);
  } else {
    auto absFile = vornbase::AbsPath(arg);
    if (!absFile) return base::Wrap(absFile.error(), "getting absolute path");
    // Checked a second time because a relative argument picks up the working directory, whose own
    // name may not be UTF-8.
    if (auto r = checkUtf8(*absFile); !r) return r;
    // For "/no/such/dir/x" this gives "/no/such/dir", the directory that the stat below looks for
    // and that the error names.
    auto absParent = vornbase::AbsPath(vornbase::PathDir(arg));
    if (!absParent) return base::Wrap(absParent.error(), "getting absolute path of parent dir");
    // The file itself may not exist yet: the host decides what to show.
    struct stat st;
    if (::stat(absParent->c_str(), &st) != 0) {
      // Saved at once, since later calls, including those that build the message, may change
      // errno.
      const int err = errno;
      if (err == ENOENT) return base::Errorf("parent directory does not exist: {}", base::Q(*absParent));
      return base::Wrap(base::ErrnoError("stat " + *absParent, err), "getting file info");
    }
    meta["view"] = json::Value("preview");
    meta["file"] = json::Value(*absFile);
    // The key is set only for edit; a plain view leaves it out instead of sending false.
    if (edit) meta["edit"] = json::Value(true);
    // Only the file branch adds the connection, because a path has a meaning only on a particular
    // host; a web block gets none.
    addTokenConnection(meta);
  }
  // Each command binds its flag to its own variable, so the one belonging to the running command
  // has to be picked here.
  const bool magnified = edit ? editMagnified : viewMagnified;
  kuvrpc::RpcOpts opts{.Timeout = kViewCreateTimeoutMs};
  auto oref = kuvclient::CreateBlockCommand(rpcClient, newBlockRequest(*tabId, std::move(meta), magnified), &opts);
  if (!oref) return base::Wrap(oref.error(), "running view command");
  return base::Ok();
}

// Opens a shell block in the given directory, or in the current one without an argument. The
// directory is only made absolute; its existence is not checked here.
base::Result<> termRun(cli::Command&, const std::vector<std::string>& args) {
  std::string dir;
  if (!args.empty()) {
    auto expanded = vornbase::ExpandHomeDir(args[0]);
    if (!expanded) return expanded.error();
    dir = std::move(*expanded);
  } else {
    auto wd = vornbase::Getwd();
    if (!wd) return base::Wrap(wd.error(), "getting current directory");
    dir = std::move(*wd);
  }
  auto absDir = vornbase::AbsPath(dir);
  if (!absDir) return base::Wrap(absDir.error(), "getting absolute path");
  // Done on the final path, so it covers the argument, the expanded home directory and the working
  // directory alike.
  if (auto r = checkUtf8(*absDir); !r) return r;
  auto tabId = getTabIdFromEnv();
  if (!tabId) return tabId.error();

  vornobj::MetaMapType meta{{"view", json::Value("term")},
                            {"cmd:cwd", json::Value(*absDir)},
                            {"controller", json::Value("shell")}};
  addTokenConnection(meta);
  auto oref = kuvclient::CreateBlockCommand(rpcClient, newBlockRequest(*tabId, std::move(meta), termMagnified));
  if (!oref) return base::Wrap(oref.error(), "creating new terminal block");
  WriteStdout("terminal block created: {}\n", oref->String());
  return base::Ok();
}

// Looks the widget up in the host's full configuration and creates a block from its definition.
// The tab is checked only after the lookup, so an unknown widget is reported first.
base::Result<> launchRun(cli::Command&, const std::vector<std::string>& args) {
  const std::string& widgetId = args[0];
  kuvrpc::RpcOpts opts{.Timeout = kGetFullConfigTimeoutMs};
  auto config = kuvclient::GetFullConfigCommand(rpcClient, &opts);
  if (!config) return base::Wrap(config.error(), "getting configuration");

  // Points into config, which must therefore stay alive and unchanged until the request has been
  // built.
  const vconfig::WidgetConfigType* widget = nullptr;
  // The order decides: an ID present in both maps resolves to the entry in Widgets, and
  // DefaultWidgets is only the fallback.
  for (const auto* widgets : {&config->Widgets, &config->DefaultWidgets}) {
    // Either map may be absent from the configuration, which counts as not containing the widget.
    if (!widgets->has_value()) continue;
    if (auto it = (*widgets)->find(widgetId); it != (*widgets)->end()) {
      widget = &it->second;
      break;
    }
  }
  if (widget == nullptr) return base::Errorf("widget {} not found in configuration", base::Q(widgetId));
  auto tabId = getTabIdFromEnv();
  if (!tabId) return tabId.error();

  // --magnify can only add magnification to a widget, never take it away.
  const bool magnified = launchMagnify || widget->Magnified;
  // widget is a pointer to const, so the definition is copied into the request.
  auto oref = kuvclient::CreateBlockCommand(rpcClient, newBlockRequest(*tabId, widget->BlockDef, magnified));
  if (!oref) return base::Wrap(oref.error(), "creating widget block");
  WriteStdout("launched widget {}: {}\n", base::Q(widgetId), oref->String());
  return base::Ok();
}

// Opens a URL in a new web block, or in place of an existing block when --replace names one.
base::Result<> webOpenRun(cli::Command&, const std::vector<std::string>& args) {
  // The URL goes to the host as given: which URLs a web block may load is the
  // host's policy.
  const std::string& url = args[0];
  std::optional<vornobj::ORef> replace;
  if (!webOpenReplaceBlock.empty()) {
    // Resolved before the flag conflict is checked, so a bad block ID is reported even when
    // --magnified is given too.
    auto oref = resolveSimpleId(webOpenReplaceBlock);
    if (!oref) return base::Wrap(oref.error(), "resolving -r blockid");
    replace = std::move(*oref);
  }
  if (replace && webOpenMagnified) return base::Error("cannot use --replace and --magnified together");
  auto tabId = getTabIdFromEnv();
  if (!tabId) return tabId.error();

  kuvrpc::CommandCreateBlockData data = newBlockRequest(*tabId, WebMeta(url), webOpenMagnified);
  if (replace) {
    // Only the object ID is sent, without the type that the resolved reference also carries.
    data.TargetBlockId = replace->OID;
    data.TargetAction = "replace";
  }
  auto oref = kuvclient::CreateBlockCommand(rpcClient, data);
  if (!oref) return base::Wrap(oref.error(), "creating block");
  WriteStdout("created block {}\n", oref->String());
  return base::Ok();
}

// Asks for the HTML that matches a selector in an existing web block. It first fetches the block's
// info, both to confirm the kind of block and to learn the workspace and tab that the selector
// request must name.
base::Result<> webGetRun(cli::Command&, const std::vector<std::string>& args) {
  auto oref = resolveBlockArg();
  // resolveBlockArg already says "resolving blockid: "; users have seen the
  // doubled prefix and scripts may match it.
  if (!oref) return base::Wrap(oref.error(), "resolving blockid");
  auto info = kuvclient::BlockInfoCommand(rpcClient, oref->OID);
  if (!info) return base::Wrap(info.error(), "getting block info");

  // Stays false when the reply is null, has no block or metadata, or its "view" is missing or not
  // a string; all of these end in the same "not a web block" error.
  bool isWeb = false;
  if (info->has_value() && (*info)->Block && (*info)->Block->Meta) {
    const vornobj::MetaMapType& meta = *(*info)->Block->Meta;
    if (auto it = meta.find("view"); it != meta.end()) isWeb = it->second.IsString() && it->second.AsString() == "web";
  }
  // Also guards the code below: isWeb can be true only if *info holds a value, so (*info)-> may be
  // used from here on.
  if (!isWeb) return base::Errorf("block {} is not a web block", oref->OID);

  kuvrpc::CommandWebSelectorData data{
      .WorkspaceId = (*info)->WorkspaceId,
      .BlockId = oref->OID,
      .TabId = (*info)->TabId,
      .Selector = args[0],
      .Opts = kuvrpc::WebSelectorOpts{.All = webGetAll, .Inner = webGetInner},
  };
  // Sent on the Electron route instead of the default one used for the block info.
  kuvrpc::RpcOpts opts{.Timeout = kWebSelectorTimeoutMs, .Route = std::string(kuvrpc::kElectronRoute)};
  // Decoded as an optional so that an absent list prints as null with --json.
  auto html = kuvclient::sendRpcRequestCallHelper<std::optional<std::vector<std::string>>>(rpcClient, "webselector",
                                                                                          data, &opts);
  if (!html) return html.error();
  // Comes before the test for an absent list, so that --json prints something in that case too.
  if (webGetJson) {
    return WriteJsonStdout(*html);
  }
  // Without --json, an absent list and an empty one look the same: nothing is printed and the
  // command succeeds.
  if (*html) {
    for (const std::string& fragment : **html) WriteStdout("{}\n", fragment);
  }
  return base::Ok();
}

}  // namespace

// Binds each flag to a file-level variable, which the run function reads after parsing. The
// variables must outlive the commands, since the flags hold their addresses.
void registerView(cli::Command& root) {
  viewCmd->Flags().BoolVar(&viewMagnified, "magnified", "m", false, "open view in magnified mode");
  editCmd->Flags().BoolVar(&editMagnified, "magnified", "m", false, "open view in magnified mode");
  root.AddCommand(*viewCmd);
  root.AddCommand(*editCmd);
}

void registerTerm(cli::Command& root) {
  termCmd->Flags().BoolVar(&termMagnified, "magnified", "m", false, "open view in magnified mode");
  root.AddCommand(*termCmd);
}

// The long name here is "magnify", not "magnified" as in the other commands; the short form -m is
// the same.
void registerLaunch(cli::Command& root) {
  launchCmd->Flags().BoolVar(&launchMagnify, "magnify", "m", false, "start the widget in magnified mode");
  root.AddCommand(*launchCmd);
}

// The two subcommands hang under web, and only web itself is added to the root. --replace and
// --magnified are both accepted by the parser; webOpenRun rejects the combination.
void registerWeb(cli::Command& root) {
  webOpenCmd->Flags().BoolVar(&webOpenMagnified, "magnified", "m", false, "open view in magnified mode");
  webOpenCmd->Flags().StringVar(&webOpenReplaceBlock, "replace", "r", "", "replace block");
  webGetCmd->Flags().BoolVar(&webGetInner, "inner", "", false, "get inner html (instead of outer)");
  webGetCmd->Flags().BoolVar(&webGetAll, "all", "", false, "get all matches (querySelectorAll)");
  webGetCmd->Flags().BoolVar(&webGetJson, "json", "", false, "output as json");
  webCmd->AddCommand(*webOpenCmd);
  webCmd->AddCommand(*webGetCmd);
  root.AddCommand(*webCmd);
}

}  // namespace cmd
