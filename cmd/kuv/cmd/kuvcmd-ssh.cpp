// Point the calling terminal block at another connection: ssh and wsl.

#include <charconv>
#include <optional>

#include "cmd/kuv/cmd/kuvcmd-families.h"
#include "cmd/kuv/cmd/kuvcmd-newblock.h"
#include "cmd/kuv/cmd/kuvcmd-root.h"
#include "pkg/base/quote.h"
#include "pkg/base/utf8.h"
#include "pkg/kuvrpc/kuvclient/kuvclient.h"
#include "pkg/remote/sshopts.h"

namespace cmd {
namespace {

constexpr int64_t kConnConnectTimeoutMs = 60000;
constexpr std::string_view kWslPrefix = "wsl://";

// The host hands a connection name to its SSH or WSL command line: a name
// that begins with "-" would be read there as an option, and a blank or a
// control character would split or disguise it. Callers refuse invalid UTF-8
// first, with its own message; here it counts as a control character.
bool IsSafeConnectionName(std::string_view name) {
  if (name.starts_with("-")) return false;
  for (size_t i = 0; i < name.size();) {
    base::DecodedRune r = base::DecodeRune(name.substr(i));
    if (!r.valid || base::IsSpace(r.rune) || r.rune < 0x20 || (r.rune >= 0x7f && r.rune <= 0x9f)) return false;
    i += r.width;
  }
  return true;
}

constexpr std::string_view kUnsafeNameRule = "must not begin with \"-\" or contain blanks or control characters";

// The host splits an SSH target into user, host and port and hands each to
// its ssh command line, so each of them must be safe on its own: the host is
// not empty, none may begin with "-" (nor may a part of the user after an
// "@"), and the port is a decimal number from 1 to 65535. The split reads the target as the host
// does: the user is everything before the last "@"; a host in brackets ends
// at its "]", where ":" and the port may follow; any other host has a port
// only after a single ":" (a bare IPv6 address has several and no port).
base::Result<> checkSshTargetParts(std::string_view target) {
  auto optionLike = [&] {
    return base::Errorf("invalid ssh target {}: its user, host and port must not begin with \"-\"", base::Q(target));
  };
  std::string_view hostPort = target;
  if (const size_t at = target.rfind('@'); at != std::string_view::npos) {
    const std::string_view user = target.substr(0, at);
    if (user.starts_with("-") || user.find("@-") != std::string_view::npos) return optionLike();
    hostPort = target.substr(at + 1);
  }
  std::string_view host = hostPort;
  std::optional<std::string_view> port;
  if (hostPort.starts_with("[")) {
    if (const size_t close = hostPort.find(']'); close != std::string_view::npos) {
      host = hostPort.substr(0, close + 1);
      if (hostPort.substr(close + 1).starts_with(":")) port = hostPort.substr(close + 2);
    }
  } else if (const size_t colon = hostPort.find(':');
             colon != std::string_view::npos && hostPort.find(':', colon + 1) == std::string_view::npos) {
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
  }
  // An empty connection name is the host's own machine: the block would be
  // switched to local, not connected.
  if (host.empty()) return base::Errorf("invalid ssh target {}: it names no host", base::Q(target));
  if (host.starts_with("-")) return optionLike();
  if (port) {
    int value = 0;
    const auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
    if (port->empty() || ec != std::errc() || end != port->data() + port->size() || value < 1 || value > 65535) {
      return base::Errorf("invalid ssh target {}: its port must be a number from 1 to 65535", base::Q(target));
    }
  }
  return base::Ok();
}

std::vector<std::string> sshIdentityFiles;
std::string sshLogin;
std::string sshPort;
bool sshNewBlock = false;

// The target with -l and -p applied; untouched (not even parsed) without them.
base::Result<std::string> applySSHOverrides(const std::string& target, const std::string& login,
                                            const std::string& port) {
  if (login.empty() && port.empty()) return target;
  auto opts = remote::ParseOpts(target);
  if (!opts) return opts.error();
  if (!login.empty()) opts->SSHUser = login;
  if (!port.empty()) opts->SSHPort = port;
  return opts->String();
}

vornobj::ORef CallingBlock() { return vornobj::ORef{.OType = "block", .OID = rpcContext.BlockId}; }

base::Result<> sshRun(cli::Command&, const std::vector<std::string>& args) {
  for (std::string_view given : {std::string_view(args[0]), std::string_view(sshLogin), std::string_view(sshPort)}) {
    if (auto r = checkUtf8(given); !r) return r;
  }
  auto target = applySSHOverrides(args[0], sshLogin, sshPort);
  if (!target) return target.error();
  if (!IsSafeConnectionName(*target)) {
    return base::Errorf("invalid ssh target {}: {}", base::Q(*target), kUnsafeNameRule);
  }
  if (auto r = checkSshTargetParts(*target); !r) return r;
  for (const std::string& file : sshIdentityFiles) {
    if (auto r = checkUtf8(file); !r) return r;
  }
  const std::string& blockId = rpcContext.BlockId;
  if (blockId.empty() && !sshNewBlock) return base::Error("cannot determine blockid (not in JWT)");

  kuvrpc::ConnRequest req{.Host = *target, .LogBlockId = blockId};
  req.Keywords.SshIdentityFile = sshIdentityFiles;
  kuvrpc::RpcOpts connectOpts{.Timeout = kConnConnectTimeoutMs};
  // A failed connection attempt shows in the block itself: the block is
  // switched or created all the same.
  (void)kuvclient::ConnConnectCommand(rpcClient, req, &connectOpts);

  if (sshNewBlock) {
    auto tabId = getTabIdFromEnv();
    if (!tabId) return tabId.error();
    vornobj::MetaMapType meta{{"view", json::Value("term")},
                              {"controller", json::Value("shell")},
                              {"connection", json::Value(*target)}};
    auto oref = kuvclient::CreateBlockCommand(rpcClient, newBlockRequest(*tabId, std::move(meta), false));
    if (!oref) return base::Wrap(oref.error(), "creating new terminal block");
    WriteStdout("new terminal block created with connection to {}: {}\n", base::Q(*target), oref->String());
    return base::Ok();
  }
  kuvrpc::CommandSetMetaData data{
      .ORef = CallingBlock(),
      .Meta = vornobj::MetaMapType{{"cmd:cwd", json::Value()}, {"connection", json::Value(*target)}},
  };
  if (auto r = kuvclient::SetMetaCommand(rpcClient, data); !r) {
    return base::Wrap(r.error(), "setting connection in block");
  }
  WriteStderr("switched connection to {}\n", base::Q(*target));
  return base::Ok();
}

constinit cli::LazyCommand sshCmd([] {
  return cli::CommandSpec{
      .Use = "ssh",
      .Short = "connect this terminal to a remote host",
      .Args = cli::ExactArgs(1),
      .Needs = kNeedsHost,
      .RunE = sshRun,
  };
});

std::string wslDistribution;

base::Result<> wslRun(cli::Command&, const std::vector<std::string>&) {
  std::string distro = wslDistribution;
  if (!distro.empty()) {
    std::string_view bare = distro;
    if (bare.starts_with(kWslPrefix)) bare.remove_prefix(kWslPrefix.size());
    if (auto r = checkUtf8(distro); !r) return r;
    if (!IsSafeConnectionName(bare)) {
      return base::Errorf("invalid distribution name {}: {}", base::Q(distro), kUnsafeNameRule);
    }
  } else {
    auto def = kuvclient::WslDefaultDistroCommand(rpcClient);
    if (!def) return def.error();
    distro = std::move(*def);
  }
  if (!distro.starts_with(kWslPrefix)) distro = std::string(kWslPrefix) + distro;
  if (rpcContext.BlockId.empty()) return base::Error("cannot determine blockid (not in JWT)");

  kuvrpc::CommandSetMetaData data{
      .ORef = CallingBlock(),
      .Meta = vornobj::MetaMapType{{"connection", json::Value(distro)}},
  };
  if (auto r = kuvclient::SetMetaCommand(rpcClient, data); !r) {
    return base::Wrap(r.error(), "setting connection in block");
  }
  WriteStderr("switched connection to {}\n", base::Q(distro));
  return base::Ok();
}

constinit cli::LazyCommand wslCmd([] {
  return cli::CommandSpec{
      .Use = "wsl [-d <distribution-name>]",
      .Short = "connect this terminal to a local wsl connection",
      .Args = cli::NoArgs(),
      .Needs = kNeedsHost,
      .RunE = wslRun,
  };
});

}  // namespace

void registerSsh(cli::Command& root) {
  sshCmd->Flags().StringArrayVar(&sshIdentityFiles, "identityfile", "i", {},
                                "add an identity file for publickey authentication");
  sshCmd->Flags().StringVar(&sshLogin, "login", "l", "", "set the remote login name");
  sshCmd->Flags().StringVar(&sshPort, "port", "p", "", "set the remote port");
  sshCmd->Flags().BoolVar(&sshNewBlock, "new", "n", false, "create a new terminal block with this connection");
  root.AddCommand(*sshCmd);
}

void registerWsl(cli::Command& root) {
  wslCmd->Flags().StringVar(&wslDistribution, "distribution", "d", "", "Run the specified distribution");
  root.AddCommand(*wslCmd);
}

}  // namespace cmd
