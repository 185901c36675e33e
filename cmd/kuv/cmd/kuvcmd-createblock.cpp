// The block-creation commands of the calling tab: createblock, editconfig
// and editor.

#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "cmd/kuv/cmd/kuvcmd-families.h"
#include "cmd/kuv/cmd/kuvcmd-meta.h"
#include "cmd/kuv/cmd/kuvcmd-root.h"
#include "cmd/kuv/cmd/kuvcmd-socket.h"
#include "pkg/base/io.h"
#include "pkg/base/quote.h"
#include "pkg/kuvrpc/kuvclient/kuvclient.h"
#include "pkg/rt/chan.h"
#include "pkg/rt/task.h"
#include "pkg/vornbase/filepath.h"

namespace cmd {
namespace {

constexpr int64_t kCreateBlockTimeoutMs = 2000;

// The request of all three commands: a focused block in the calling tab. A
// reply that names no block (null) is a failure: there is nothing to report
// or to wait for.
base::Result<vornobj::ORef> createBlockInTab(std::string tabId, vornobj::MetaMapType meta, bool magnified,
                                             int64_t timeoutMs) {
  kuvrpc::CommandCreateBlockData data{
      .TabId = std::move(tabId),
      .BlockDef = vornobj::BlockDef{.Meta = std::move(meta)},
      .Magnified = magnified,
      .Focused = true,
  };
  kuvrpc::RpcOpts opts{.Timeout = timeoutMs};
  auto oref = kuvclient::CreateBlockCommand(rpcClient, data, &opts);
  if (oref && oref->IsEmpty()) return base::Error("the host named no block");
  return oref;
}

bool createBlockMagnified = false;

base::Result<> createBlockRun(cli::Command&, const std::vector<std::string>& args) {
  auto tabId = getTabIdFromEnv();
  if (!tabId) return tabId.error();
  auto meta = parseMetaSets(std::vector<std::string>(args.begin() + 1, args.end()));
  if (!meta) return meta.error();
  // The view named first wins over a "view" among the settings.
  (*meta)["view"] = args[0];
  auto oref = createBlockInTab(std::move(*tabId), std::move(*meta), createBlockMagnified, 0);
  if (!oref) return base::Errorf("create block failed: {}", oref.error());
  WriteStdout("created block {}\n", oref->OID);
  return base::Ok();
}

constinit cli::LazyCommand createBlockCmd([] {
  return cli::CommandSpec{
      .Use = "createblock viewname key=value ...",
      .Short = "create a new block",
      .Hidden = true,
      .Args = cli::MinimumNArgs(1),
      .Needs = kNeedsHost,
      .RunE = createBlockRun,
  };
});

bool editConfigMagnified = false;

base::Result<> editConfigRun(cli::Command&, const std::vector<std::string>& args) {
  // Passed as given: the host knows where its configuration lives.
  const std::string file = args.empty() ? std::string("settings.json") : args[0];
  if (auto r = checkUtf8(file); !r) return r;
  auto tabId = getTabIdFromEnv();
  if (!tabId) return tabId.error();
  vornobj::MetaMapType meta;
  meta["view"] = "vornconfig";
  meta["file"] = file;
  auto oref = createBlockInTab(std::move(*tabId), std::move(meta), editConfigMagnified, kCreateBlockTimeoutMs);
  if (!oref) return base::Wrap(oref.error(), "opening config file");
  return base::Ok();
}

constinit cli::LazyCommand editConfigCmd([] {
  return cli::CommandSpec{
      .Use = "editconfig [configfile]",
      .Short = "edit Vorn configuration files",
      .Long = "Edit Vorn configuration files. Defaults to settings.json if no file specified. Common files: "
              "settings.json, presets.json, widgets.json",
      .Args = cli::MaximumNArgs(1),
      .Needs = kNeedsHost,
      .RunE = editConfigRun,
  };
});

bool editorMagnified = false;

base::Result<> editorRun(cli::Command& cmd, const std::vector<std::string>& args) {
  if (args.empty()) {
    OutputHelpMessage(cmd);
    return base::Error("no arguments.  kuv editor requires a file or URL as an argument argument");
  }
  if (args.size() > 1) {
    OutputHelpMessage(cmd);
    return base::Error("too many arguments.  kuv editor requires exactly one argument");
  }
  auto absPath = vornbase::AbsPath(args[0]);
  if (!absPath) return base::Wrap(absPath.error(), "getting absolute path");
  if (auto r = checkUtf8(*absPath); !r) return r;
  struct stat st;
  if (::stat(absPath->c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return base::Errorf("file does not exist: {}", base::Q(*absPath));
    return base::Wrap(base::ErrnoError("stat " + *absPath, err), "getting file info");
  }
  auto tabId = getTabIdFromEnv();
  if (!tabId) return tabId.error();
  vornobj::MetaMapType meta;
  meta["view"] = "preview";
  meta["file"] = *absPath;
  meta["edit"] = true;
  if (!rpcContext.Conn.empty()) meta["connection"] = rpcContext.Conn;
  auto oref = createBlockInTab(std::move(*tabId), std::move(meta), editorMagnified, kCreateBlockTimeoutMs);
  if (!oref) return base::Wrap(oref.error(), "running view command");

  const std::string blockRef = oref->String();
  // Fired once, by whichever event task sees the block's close first; later
  // closes find the channel full and change nothing.
  rt::ChanPtr<bool> closed = rt::MakeChan<bool>(1);
  // Registered before the subscription exists, so a close delivered as soon
  // as it does is not missed.
  rpcEndpoint->GetEventListener()->On("blockclose", [closed, blockRef](const vps::VornEvent& event) {
    if (event.HasScope(blockRef)) (void)closed->TrySend(true);
  });
  // The subscription's answer is awaited beside the host's connection, so a
  // host that goes away at any point ends the wait at once. The task stores
  // the answer before it closes `subscribed`, which is seen before it is read.
  auto subResult = std::make_shared<base::Result<>>();
  rt::ChanPtr<bool> subscribed = rt::MakeChan<bool>(1);
  rt::Go("editor:eventsub", [subscribed, subResult, blockRef, rpc = rpcEndpoint] {
    vps::SubscriptionRequest sub{.Event = "blockclose", .Scopes = {blockRef}};
    *subResult = kuvclient::EventSubCommand(rpc, sub);
    subscribed->Close();
  });
  rt::Selector sel;
  const size_t closedCase = sel.OnReady(closed);
  const size_t subscribedCase = sel.OnReady(subscribed);
  const rt::ChanPtr<bool> hostClosed = hostConnectionClosedCh();
  sel.OnReady(hostClosed);  // a null channel is never ready
  constexpr std::string_view kHostGone = "host connection closed while waiting for the editor to close";
  for (;;) {
    const size_t got = sel.Wait().index;
    // A close that came in with the connection's end still counts.
    if (got == closedCase || closed->TryRecv().ok()) return base::Ok();
    if (got != subscribedCase) return base::Error(std::string(kHostGone));
    if (!*subResult) {
      // A subscription the host's end cut short is that end.
      if (hostClosed && hostClosed->IsClosed()) return base::Error(std::string(kHostGone));
      return base::Wrap(subResult->error(), "subscribing to the block's close");
    }
    sel.SetEnabled(subscribedCase, false);
  }
}

constinit cli::LazyCommand editorCmd([] {
  return cli::CommandSpec{
      .Use = "editor",
      .Short = "edit a file (blocks until editor is closed)",
      .Needs = kNeedsEndpoint,  // waits for an event
      .RunE = editorRun,
  };
});

}  // namespace

void registerCreateBlock(cli::Command& root) {
  createBlockCmd->Flags().BoolVar(&createBlockMagnified, "magnified", "m", false, "create block in magnified mode");
  root.AddCommand(*createBlockCmd);
}

void registerEditConfig(cli::Command& root) {
  editConfigCmd->Flags().BoolVar(&editConfigMagnified, "magnified", "m", false, "open config in magnified mode");
  root.AddCommand(*editConfigCmd);
}

void registerEditor(cli::Command& root) {
  editorCmd->Flags().BoolVar(&editorMagnified, "magnified", "m", false, "open view in magnified mode");
  root.AddCommand(*editorCmd);
}

}  // namespace cmd
