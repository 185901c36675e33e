// The run command: opens a command block in the calling tab. Its flags are
// read by name from the command's flag set; the command words are those
// after the "--" that ended the flags, so a flag's value "--" (-c --,
// --cwd --) is never taken for it.

#include <unistd.h>

#include <optional>

#include "cmd/kuv/cmd/kuvcmd-families.h"
#include "cmd/kuv/cmd/kuvcmd-newblock.h"
#include "cmd/kuv/cmd/kuvcmd-root.h"
#include "pkg/base/quote.h"
#include "pkg/base/utf8.h"
#include "pkg/kuvrpc/kuvclient/kuvclient.h"
#include "pkg/util/envutil/envutil.h"
#include "pkg/vornbase/filepath.h"

extern char** environ;

namespace cmd {
namespace {

template <typename T>
T FlagOr(base::Result<T> v, T def) {
  return v ? std::move(*v) : std::move(def);
}

// The client's whole environment, each "NAME=value" entry split at its
// first "="; entries without one are skipped. An entry that is not valid
// UTF-8 is left out with a warning naming it: the block's env is text, and
// each bad byte would reach the command as U+FFFD, another value than the
// one the user holds.
envutil::EnvMap ProcessEnv() {
  envutil::EnvMap env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, eq);
    if (!base::ValidUtf8(entry)) {
      WriteStderr("Warning: leaving out environment variable {}: not valid UTF-8\n", base::Q(name));
      continue;
    }
    env[std::string(name)] = std::string(entry.substr(eq + 1));
  }
  return env;
}

base::Result<> runRun(cli::Command& cmd, const std::vector<std::string>& args) {
  const bool magnified = FlagOr(cmd.GetBool("magnified"), false);
  const std::string commandText = FlagOr(cmd.GetString("command"), std::string());
  const bool exitFlag = FlagOr(cmd.GetBool("exit"), false);
  const bool forceExit = FlagOr(cmd.GetBool("forceexit"), false);
  const int64_t delayMs = FlagOr(cmd.GetInt("delay"), int64_t{0});
  const bool paused = FlagOr(cmd.GetBool("paused"), false);
  const std::string cwdFlag = FlagOr(cmd.GetString("cwd"), std::string());
  const bool append = FlagOr(cmd.GetBool("append"), false);

  std::string commandWord;
  std::optional<std::vector<std::string>> commandArgs;
  if (const int64_t dash = cmd.ArgsLenAtDash(); dash >= 0) {
    const size_t first = static_cast<size_t>(dash);
    if (first >= args.size()) {
      OutputHelpMessage(cmd);
      return base::Error("no command provided after --");
    }
    commandWord = args[first];
    commandArgs.emplace(args.begin() + static_cast<std::ptrdiff_t>(first) + 1, args.end());
  }
  if (!commandWord.empty() && !commandText.empty()) {
    OutputHelpMessage(cmd);
    return base::Error("cannot specify both -c and command arguments");
  }
  if (commandWord.empty() && commandText.empty()) {
    OutputHelpMessage(cmd);
    return base::Error("command must be specified after -- or with -c");
  }
  const std::string command = !commandText.empty() ? commandText : commandWord;
  // The host would run another name: each bad byte would reach it as U+FFFD.
  if (auto r = checkUtf8(command); !r) return r;
  if (commandArgs) {
    for (const std::string& a : *commandArgs) {
      if (auto r = checkUtf8(a); !r) return r;
    }
  }

  std::string cwd = cwdFlag;
  if (cwd.empty()) {
    auto wd = vornbase::Getwd();
    if (!wd) return base::Wrap(wd.error(), "getting current directory");
    cwd = std::move(*wd);
  }
  auto absCwd = vornbase::AbsPath(cwd);
  if (!absCwd) return base::Wrap(absCwd.error(), "getting absolute path");
  if (auto r = checkUtf8(*absCwd); !r) return r;

  vornobj::MetaMapType meta;
  meta["view"] = json::Value("term");
  meta["cmd:cwd"] = json::Value(*absCwd);
  meta["controller"] = json::Value("cmd");
  meta["cmd:clearonstart"] = json::Value(true);
  meta["cmd"] = json::Value(command);
  json::Value argsValue;  // null: the command came from -c alone
  if (commandArgs) {
    json::Array list;
    for (const std::string& a : *commandArgs) list.emplace_back(a);
    argsValue = json::Value(std::move(list));
  }
  meta["cmd:args"] = std::move(argsValue);
  meta["cmd:shell"] = json::Value(!commandText.empty());
  if (paused) {
    meta["cmd:runonstart"] = json::Value(false);
  } else {
    meta["cmd:runonce"] = json::Value(true);
    meta["cmd:runonstart"] = json::Value(true);
  }
  if (forceExit) {
    meta["cmd:closeonexitforce"] = json::Value(true);
  } else if (exitFlag) {
    meta["cmd:closeonexit"] = json::Value(true);
  }
  meta["cmd:closeonexitdelay"] = json::Value(static_cast<double>(delayMs));
  if (append) meta["cmd:clearonstart"] = json::Value(false);
  addTokenConnection(meta);

  auto tabId = getTabIdFromEnv();
  if (!tabId) return tabId.error();
  vornobj::BlockDef blockDef{.Meta = std::move(meta)};
  blockDef.Files["env"] = vornobj::FileDef{.Content = envutil::MapToEnv(ProcessEnv())};
  auto oref = kuvclient::CreateBlockCommand(rpcClient, newBlockRequest(*tabId, std::move(blockDef), magnified));
  if (!oref) return base::Wrap(oref.error(), "creating new run block");
  WriteStdout("run block created: {}\n", oref->String());
  return base::Ok();
}

constinit cli::LazyCommand runCmd([] {
  return cli::CommandSpec{
      .Use = "run [flags] -- command [args...]",
      .Short = "run a command in a new block",
      .Needs = kNeedsHost,
      .RunE = runRun,
  };
});

}  // namespace

void registerRun(cli::Command& root) {
  cli::FlagSet& f = runCmd->Flags();
  f.Bool("magnified", "m", false, "open view in magnified mode");
  f.String("command", "c", "", "run command string in shell");
  f.Bool("exit", "x", false, "close block if command exits successfully (will stay open if there was an error)");
  f.Bool("forceexit", "X", false, "close block when command exits, regardless of exit status");
  f.Int("delay", "", 2000, "if -x, delay in milliseconds before closing block");
  f.Bool("paused", "p", false, "create block in paused state");
  f.String("cwd", "", "", "set working directory for command");
  f.Bool("append", "a", false, "append output on restart instead of clearing");
  root.AddCommand(*runCmd);
}

}  // namespace cmd
