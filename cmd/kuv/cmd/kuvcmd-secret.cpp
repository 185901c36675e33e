// The secret commands: the `secret` group and its five subcommands, which
// all count usage under "secret".
//
// Secret values pass between the user and the host only: they are printed
// by `get` alone and never written to a log or into an error text.

#include "cmd/kuv/cmd/kuvcmd-families.h"
#include "cmd/kuv/cmd/kuvcmd-newblock.h"
#include "cmd/kuv/cmd/kuvcmd-root.h"
#include "cmd/kuv/cmd/kuvcmd-tables.h"
#include "pkg/base/quote.h"
#include "pkg/base/utf8.h"
#include "pkg/kuvrpc/kuvclient/kuvclient.h"

namespace cmd {
namespace {

constexpr int64_t kSecretTimeoutMs = 2000;

const kuvrpc::RpcOpts& SecretOpts() {
  static const kuvrpc::RpcOpts opts{.Timeout = kSecretTimeoutMs};
  return opts;
}

base::Result<> checkSecretName(const std::string& name) {
  if (!secretNameRe().FullMatch(name)) {
    return base::Error(
        "invalid secret name: must start with a letter and contain only letters, numbers, and underscores");
  }
  return base::Ok();
}

constinit cli::LazyCommand secretCmd([] {
  return cli::CommandSpec{
      .Use = "secret",
      .Short = "manage secrets",
      .Long = "Manage secrets for Vorn Terminal",
  };
});

base::Result<> secretGetRun(cli::Command&, const std::vector<std::string>& args) {
  const std::string& name = args[0];
  if (auto r = checkSecretName(name); !r) return r;
  auto secrets = kuvclient::GetSecretsCommand(rpcClient, std::vector<std::string>{name}, &SecretOpts());
  if (!secrets) return base::Wrap(secrets.error(), "getting secret");
  auto it = secrets->find(name);
  if (it == secrets->end()) return base::Errorf("secret not found: {}", name);
  WriteStdout("{}\n", it->second);
  return base::Ok();
}

constinit cli::LazyCommand secretGetCmd([] {
  return cli::CommandSpec{
      .Use = "get [name]",
      .Short = "get a secret value",
      .Args = cli::ExactArgs(1),
      .Needs = kNeedsHost,
      .RunE = secretGetRun,
  };
});

base::Result<> secretSetRun(cli::Command&, const std::vector<std::string>& args) {
  const std::string& arg = args[0];
  const size_t eq = arg.find('=');
  // The argument holds the value: no error text may quote it.
  if (eq == std::string::npos) return base::Error("invalid format: expected [name]=[value]");
  std::string name = arg.substr(0, eq);
  std::string value = arg.substr(eq + 1);
  // Every user can read a process's command line while it runs.
  scrubProcessArg(arg, eq + 1);
  if (name.empty()) return base::Error("secret name cannot be empty");
  if (auto r = checkUtf8(name); !r) return r;
  // The value must reach the host as it is; the error names only the secret.
  if (!base::ValidUtf8(value)) return base::Errorf("the value of secret {} is not valid UTF-8", base::Q(name));

  auto backend = kuvclient::GetSecretsLinuxStorageBackendCommand(rpcClient, &SecretOpts());
  if (!backend) return base::Wrap(backend.error(), "checking secret storage backend");
  // A backend that keeps secrets in plain text is no secret store.
  if (*backend == "basic_text" || *backend == "unknown") {
    return base::Error("No appropriate secret manager found, cannot set secrets");
  }
  std::map<std::string, std::optional<std::string>> secrets{{name, std::move(value)}};
  if (auto r = kuvclient::SetSecretsCommand(rpcClient, secrets, &SecretOpts()); !r) {
    return base::Wrap(r.error(), "setting secret");
  }
  WriteStdout("secret set: {}\n", name);
  return base::Ok();
}

constinit cli::LazyCommand secretSetCmd([] {
  return cli::CommandSpec{
      .Use = "set [name]=[value]",
      .Short = "set a secret value",
      .Args = cli::ExactArgs(1),
      .Needs = kNeedsHost,
      .RunE = secretSetRun,
  };
});

base::Result<> secretListRun(cli::Command&, const std::vector<std::string>&) {
  auto names = kuvclient::GetSecretsNamesCommand(rpcClient, &SecretOpts());
  if (!names) return base::Wrap(names.error(), "listing secrets");
  // One name a line, as the host wrote it, except that a control character
  // could forge further lines or drive the terminal.
  for (const std::string& name : *names) WriteStdout("{}\n", base::EscapeControls(name));
  return base::Ok();
}

constinit cli::LazyCommand secretListCmd([] {
  return cli::CommandSpec{
      .Use = "list",
      .Short = "list all secret names",
      .Args = cli::NoArgs(),
      .Needs = kNeedsHost,
      .RunE = secretListRun,
  };
});

base::Result<> secretDeleteRun(cli::Command&, const std::vector<std::string>& args) {
  const std::string& name = args[0];
  if (auto r = checkSecretName(name); !r) return r;
  // A null value deletes the secret.
  std::map<std::string, std::optional<std::string>> secrets{{name, std::nullopt}};
  if (auto r = kuvclient::SetSecretsCommand(rpcClient, secrets, &SecretOpts()); !r) {
    return base::Wrap(r.error(), "deleting secret");
  }
  WriteStdout("secret deleted: {}\n", name);
  return base::Ok();
}

constinit cli::LazyCommand secretDeleteCmd([] {
  return cli::CommandSpec{
      .Use = "delete [name]",
      .Short = "delete a secret",
      .Args = cli::ExactArgs(1),
      .Needs = kNeedsHost,
      .RunE = secretDeleteRun,
  };
});

bool secretUiMagnified = false;

base::Result<> secretUiRun(cli::Command&, const std::vector<std::string>&) {
  auto tabId = getTabIdFromEnv();
  if (!tabId) return tabId.error();
  vornobj::MetaMapType meta{{"view", json::Value("vornconfig")}, {"file", json::Value("secrets")}};
  auto oref = kuvclient::CreateBlockCommand(rpcClient, newBlockRequest(*tabId, std::move(meta), secretUiMagnified),
                                            &SecretOpts());
  if (!oref) return base::Wrap(oref.error(), "opening secrets UI");
  return base::Ok();
}

constinit cli::LazyCommand secretUiCmd([] {
  return cli::CommandSpec{
      .Use = "ui",
      .Short = "open secrets UI",
      .Args = cli::NoArgs(),
      .Needs = kNeedsHost,
      .RunE = secretUiRun,
  };
});

}  // namespace

void registerSecret(cli::Command& root) {
  secretUiCmd->Flags().BoolVar(&secretUiMagnified, "magnified", "m", false, "open secrets UI in magnified mode");
  for (cli::Command* c : {&*secretGetCmd, &*secretSetCmd, &*secretListCmd, &*secretDeleteCmd, &*secretUiCmd}) {
    secretCmd->AddCommand(*c);
  }
  root.AddCommand(*secretCmd);
}

}  // namespace cmd
