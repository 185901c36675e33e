// Block deletion (deleteblock) and the hidden debug group (debug block,
// debug send-telemetry).

#include "cmd/kuv/cmd/kuvcmd-families.h"
#include "cmd/kuv/cmd/kuvcmd-root.h"
#include "pkg/kuvrpc/kuvclient/kuvclient.h"

namespace cmd {
namespace {

// In milliseconds, so two seconds. Only the delete request passes this limit; the two debug
// requests below pass no options.
constexpr int64_t kDeleteBlockTimeoutMs = 2000;

// The resolved reference carries an object type, and anything but a block is refused here, before
// a request is sent. Success is printed only after the host has answered without an error.
base::Result<> deleteBlockRun(cli::Command&, const std::vector<std::string>&) {
  auto oref = resolveBlockArg();
  if (!oref) return oref.error();
  if (oref->OType != "block") return base::Error("object reference is not a block");
  kuvrpc::RpcOpts opts{.Timeout = kDeleteBlockTimeoutMs};
  if (auto r = kuvclient::DeleteBlockCommand(rpcClient, kuvrpc::CommandDeleteBlockData{oref->OID}, &opts); !r) {
    return base::Errorf("delete block failed: {}", r.error());
  }
  WriteStdout("block deleted\n");
  return base::Ok();
}

// Unlike deleteBlockRun this does not check the object type: the id goes to the host as resolved,
// and the host's answer or error is handed on.
base::Result<> debugBlockIdsRun(cli::Command&, const std::vector<std::string>&) {
  auto oref = resolveBlockArg();
  if (!oref) return oref.error();
  auto info = kuvclient::BlockInfoCommand(rpcClient, oref->OID);
  if (!info) return info.error();
  return WriteJsonStdout(*info);
}

base::Result<> debugSendTelemetryRun(cli::Command&, const std::vector<std::string>&) {
  return kuvclient::SendTelemetryCommand(rpcClient);
}

// constinit demands constant initialization, so this global runs no code before main; the spec,
// with its strings, comes from the lambda.
constinit cli::LazyCommand deleteBlockCmd([] {
  return cli::CommandSpec{
      .Use = "deleteblock",
      .Short = "delete a block",
      .Needs = kNeedsHost,
      .RunE = deleteBlockRun,
  };
});

// Both subcommands have the group's needs; the group alone only prints its
// help and connects nowhere.
constinit cli::LazyCommand debugCmd([] {
  return cli::CommandSpec{
      .Use = "debug",
      .Short = "debug commands",
      .Hidden = true,
      .Needs = kNeedsHost,
  };
});

constinit cli::LazyCommand debugBlockIdsCmd([] {
  return cli::CommandSpec{
      .Use = "block",
      .Short = "list sub-blockids for block",
      .Hidden = true,
      .RunE = debugBlockIdsRun,
  };
});

constinit cli::LazyCommand debugSendTelemetryCmd([] {
  return cli::CommandSpec{
      .Use = "send-telemetry",
      .Short = "send telemetry",
      .Hidden = true,
      .RunE = debugSendTelemetryRun,
  };
});

}  // namespace

void registerDeleteBlock(cli::Command& root) { root.AddCommand(*deleteBlockCmd); }

// The subcommands set no needs of their own, so they must hang under debugCmd, not directly under
// the root, to get the host connection their requests use.
void registerDebug(cli::Command& root) {
  debugCmd->AddCommand(*debugBlockIdsCmd);
  debugCmd->AddCommand(*debugSendTelemetryCmd);
  root.AddCommand(*debugCmd);
}

}  // namespace cmd
