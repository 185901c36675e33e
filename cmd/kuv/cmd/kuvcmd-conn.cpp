// The connection commands: `conn` and its six subcommands. None sends a
// usage counter.

#include <string>

#include "cmd/kuv/cmd/kuvcmd-celltext.h"
#include "cmd/kuv/cmd/kuvcmd-families.h"
#include "cmd/kuv/cmd/kuvcmd-root.h"
#include "pkg/base/quote.h"
#include "pkg/kuvrpc/kuvclient/kuvclient.h"
#include "pkg/remote/sshopts.h"

namespace cmd {
namespace {

// Disconnecting gets ten seconds, while the requests sent through connNamedRequest, which may have
// to connect or install first, get sixty.
constexpr int64_t kDisconnectTimeoutMs = 10000;
constexpr int64_t kInstallTimeoutMs = 60000;

base::Result<> validateConnectionName(std::string_view name) {
  if (name.starts_with("wsl://")) return base::Ok();
  if (auto opts = remote::ParseOpts(name); !opts) return base::Wrap(opts.error(), "cannot parse connection name");
  return base::Ok();
}

// The SSH connections, then the WSL ones, each in the host's order.
base::Result<std::vector<kuvrpc::ConnStatus>> getAllConnStatus() {
  // Both requests must succeed: if either fails, the caller gets an error and no partial list, so
  // `disconnectall` then disconnects nothing.
  auto ssh = kuvclient::ConnStatusCommand(rpcClient);
  if (!ssh) return base::Wrap(ssh.error(), "getting ssh connection status");
  auto wsl = kuvclient::WslStatusCommand(rpcClient);
  if (!wsl) return base::Wrap(wsl.error(), "getting wsl connection status");
  std::vector<kuvrpc::ConnStatus> all = std::move(*ssh);
  all.insert(all.end(), std::make_move_iterator(wsl->begin()), std::make_move_iterator(wsl->end()));
  return all;
}

// Sends the name without checking it. connDisconnectRun validates what the user typed first, while
// connDisconnectAllRun passes names that came from the host.
base::Result<> disconnect(const std::string& name) {
  kuvrpc::RpcOpts opts{.Timeout = kDisconnectTimeoutMs};
  return kuvclient::ConnDisconnectCommand(rpcClient, name, &opts);
}

// The long-running requests on one named connection (connect, ensure,
// reinstall): validate the name, send, and say what was done.
template <typename Call, typename Data>
base::Result<> connNamedRequest(const std::string& name, const Call& call, const Data& data,
                                std::string_view failure, std::string_view doneLine) {
  // Runs before the request, so a name that cannot be parsed never reaches the host.
  if (auto r = validateConnectionName(name); !r) return r.error();
  kuvrpc::RpcOpts opts{.Timeout = kInstallTimeoutMs};
  // failure becomes the context of the error, and doneLine below is printed only if the host
  // reported success.
  if (auto r = call(rpcClient, data, &opts); !r) return base::Wrap(r.error(), failure);
  WriteStdout("{} {}\n", doneLine, base::Q(name));
  return base::Ok();
}

base::Result<> connStatusRun(cli::Command&, const std::vector<std::string>&) {
  auto all = getAllConnStatus();
  if (!all) return all.error();
  if (all->empty()) {
    WriteStdout("no connections\n");
    return base::Ok();
  }
  // The widths 30 and 12 must be the same as in the padRight calls below, or the headings no
  // longer stand over their columns.
  WriteStdout("{:<30} {:<12}\n", "connection", "status");
  WriteStdout("{}\n", std::string(46, '-'));
  // The host's texts are cells, as in `blocks list`: escaped, tab and line
  // feed included, so none can steer the terminal or break the row, and
  // padded by characters.
  for (const kuvrpc::ConnStatus& c : *all) {
    std::string line =
        padRight(base::EscapeControls(c.Connection), 30) + " " + padRight(base::EscapeControls(c.Status), 12);
    // Stands last on the line, where its length cannot disturb a column, and is left out when
    // there is no error.
    if (!c.Error.empty()) line += fmt::format(" ({})", base::EscapeControls(c.Error));
    WriteStdout("{}\n", line);
  }
  return base::Ok();
}

base::Result<> connReinstallRun(cli::Command& cmd, const std::vector<std::string>& args) {
  // More than one name would otherwise fall back to the caller's own
  // connection: a reinstall on a machine the user did not name.
  if (args.size() > 1) {
    OutputHelpMessage(cmd);
    return base::Error("too many arguments.  kuv conn reinstall takes at most one connection name");
  }
  // Without an argument this means the connection the command itself runs on.
  std::string name = args.empty() ? rpcContext.Conn : args[0];
  // Reached when no name was given and the caller's context has none either, or when the argument
  // is an empty string.
  if (name.empty()) return base::Error("no connection specified");
  return connNamedRequest(name, kuvclient::ConnReinstallKuvCommand,
                          kuvrpc::ConnExtData{.ConnName = name, .LogBlockId = rpcContext.BlockId},
                          "reinstalling connection", "kuv reinstalled on connection");
}

base::Result<> connDisconnectRun(cli::Command&, const std::vector<std::string>& args) {
  // ExactArgs(1) in connDisconnectCmd guarantees that the element exists.
  const std::string& name = args[0];
  if (auto r = validateConnectionName(name); !r) return r.error();
  // Calls disconnect and not connNamedRequest, which would apply the longer timeout meant for
  // installing.
  if (auto r = disconnect(name); !r) return base::Wrapf(r.error(), "disconnecting {} error", base::Q(name));
  WriteStdout("disconnected {}\n", base::Q(name));
  return base::Ok();
}

base::Result<> connDisconnectAllRun(cli::Command&, const std::vector<std::string>&) {
  auto all = getAllConnStatus();
  if (!all) return all.error();
  // Each failure is reported and the others still go ahead.
  for (const kuvrpc::ConnStatus& c : *all) {
    // Only this exact status counts; connections in another state, such as one with an error, are
    // skipped without a message.
    if (c.Status != "connected") continue;
    // A failed disconnect is only printed, so the command ends successfully even then. Just a
    // failure to get the list makes it fail.
    if (auto r = disconnect(c.Connection); !r) {
      WriteStdout("error disconnecting {}: {}\n", base::Q(c.Connection),
                  base::EscapeControlsKeepLines(r.error().message()));
    } else {
      WriteStdout("disconnected {}\n", base::Q(c.Connection));
    }
  }
  return base::Ok();
}

base::Result<> connConnectRun(cli::Command&, const std::vector<std::string>& args) {
  // As in connDisconnectRun, the argument rule of the command makes sure there is one name.
  const std::string& name = args[0];
  return connNamedRequest(name, kuvclient::ConnConnectCommand,
                          kuvrpc::ConnRequest{.Host = name, .LogBlockId = rpcContext.BlockId},
                          "connecting connection", "connected connection");
}

base::Result<> connEnsureRun(cli::Command&, const std::vector<std::string>& args) {
  const std::string& name = args[0];
  // Sends the same kind of data as reinstall; what differs is the command that is called and the
  // texts.
  return connNamedRequest(name, kuvclient::ConnEnsureCommand,
                          kuvrpc::ConnExtData{.ConnName = name, .LogBlockId = rpcContext.BlockId},
                          "ensuring connection", "kuv ensured on connection");
}

// Has neither a run function nor a need for the host: it only groups the subcommands, which each
// declare that need themselves.
constinit cli::LazyCommand connCmd([] {
  return cli::CommandSpec{
      .Use = "conn",
      .Short = "manage Vorn Terminal connections",
      .Long = "Commands to manage Vorn Terminal SSH and WSL connections",
  };
});

constinit cli::LazyCommand connStatusCmd([] {
  return cli::CommandSpec{
      .Use = "status",
      .Short = "show status of all connections",
      .Args = cli::NoArgs(),
      .Needs = kNeedsHost,
      .RunE = connStatusRun,
  };
});

// Takes the caller's own connection when given no argument; its run
// function refuses more than one.
constinit cli::LazyCommand connReinstallCmd([] {
  // Has no argument rule, unlike its siblings, so that connReinstallRun can print the help along
  // with its own message.
  return cli::CommandSpec{
      .Use = "reinstall CONNECTION",
      .Short = "reinstall kuv on a connection",
      .Needs = kNeedsHost,
      .RunE = connReinstallRun,
  };
});

constinit cli::LazyCommand connDisconnectCmd([] {
  return cli::CommandSpec{
      .Use = "disconnect CONNECTION",
      .Short = "disconnect a connection",
      .Args = cli::ExactArgs(1),
      .Needs = kNeedsHost,
      .RunE = connDisconnectRun,
  };
});

constinit cli::LazyCommand connDisconnectAllCmd([] {
  return cli::CommandSpec{
      .Use = "disconnectall",
      .Short = "disconnect all connections",
      .Args = cli::NoArgs(),
      .Needs = kNeedsHost,
      .RunE = connDisconnectAllRun,
  };
});

constinit cli::LazyCommand connConnectCmd([] {
  return cli::CommandSpec{
      .Use = "connect CONNECTION",
      .Short = "connect to a connection",
      .Args = cli::ExactArgs(1),
      .Needs = kNeedsHost,
      .RunE = connConnectRun,
  };
});

constinit cli::LazyCommand connEnsureCmd([] {
  return cli::CommandSpec{
      .Use = "ensure CONNECTION",
      .Short = "ensure kuv is installed on a connection",
      .Args = cli::ExactArgs(1),
      .Needs = kNeedsHost,
      .RunE = connEnsureRun,
  };
});

}  // namespace

// Attaches the group to the root and then the subcommands to the group. A new subcommand must be
// added here, or the command line will not find it.
void registerConn(cli::Command& root) {
  root.AddCommand(*connCmd);
  connCmd->AddCommand(*connStatusCmd);
  connCmd->AddCommand(*connReinstallCmd);
  connCmd->AddCommand(*connDisconnectCmd);
  connCmd->AddCommand(*connDisconnectAllCmd);
  connCmd->AddCommand(*connConnectCmd);
  connCmd->AddCommand(*connEnsureCmd);
}

}  // namespace cmd
