#include "cmd/kuv/cmd/kuvcmd-root.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <optional>
#include <string_view>

#include "cmd/kuv/cmd/kuvcmd-families.h"
#include "cmd/kuv/cmd/kuvcmd-socket.h"
#include "pkg/base/quote.h"
#include "pkg/base/utf8.h"
#include "pkg/kuvrpc/kuvclient/caller.h"
#include "pkg/kuvutil/shutdown.h"
#include "pkg/panichandler/panichandler.h"

namespace cmd {

base::Result<size_t> StdoutWriter::Write(std::string_view data) {
  if (int err = closed_ ? EBADF : base::WriteAllFd(fd_, data.data(), data.size()); err != 0) {
    base::Error failure = base::Wrap(base::ErrnoError(fmt::format("write fd {}", fd_), err), "writing output");
    if (!failure_) {
      failure_ = failure;
      readerGone_ = err == EPIPE;
    }
    return failure;
  }
  return data.size();
}

void StdoutWriter::Reset() {
  failure_.reset();
  readerGone_ = false;
}

StdoutWriter stdoutWriter(STDOUT_FILENO);

namespace {

// The exit status of a run whose standard output's reader went away: what a
// shell shows for a death by SIGPIPE, which conventional tools die of there.
constexpr int kExitReaderGone = 128 + SIGPIPE;

// The process's standard error, silent once standard output's reader has
// gone: a tool that dies of SIGPIPE says nothing more either, and the
// error a command returns then is only that its output could not be written.
class StderrWriter final : public base::Writer {
 public:
  base::Result<size_t> Write(std::string_view data) override {
    if (stdoutWriter.ReaderGone()) return data.size();
    return fd_.Write(data);
  }

 private:
  base::FdWriter fd_{STDERR_FILENO};
};

base::FdReader stdinFdReader(STDIN_FILENO);
StderrWriter stderrWriter;

}  // namespace

std::shared_ptr<kuvclient::Caller> rpcClient;
std::shared_ptr<kuvutil::KuvRpc> rpcEndpoint;
kuvrpc::RpcContext rpcContext;
std::string rpcClientRouteId;
std::string blockArg;
int64_t exitCode = 0;
base::Reader* stdinReader = &stdinFdReader;
bool stdinWasClosed = false;
WrappedWriter wrappedStdout(&stdoutWriter);
WrappedWriter wrappedStderr(&stderrWriter);
std::vector<std::string> processArgs;

cli::Command rootCmd({
    .Use = "kuv",
    .Short = "CLI tool to control Vorn Terminal",
    .Long = "kuv is a small utility that lets you do cool things with Vorn Terminal, right from the command line",
    .SilenceUsage = true,
});

namespace {

// The usage counters: the command (by its path), the counter's name and what
// counts as success. view and edit count under their record's name, also
// when called by an alias. Commands not listed send no counter.
struct ActivityCounter {
  std::string_view path;
  std::string_view name;
  ActivitySuccess rule = ActivitySuccess::kNoError;
};
constexpr ActivityCounter kActivityCounters[] = {
    {"ai", "ai"},
    {"badge", "badge"},
    {"debugterm", "debugterm"},
    {"deleteblock", "deleteblock"},
    {"editconfig", "editconfig"},
    {"editor", "editor"},
    {"file ls", "file"},
    {"file cat", "file"},
    {"file info", "file"},
    {"file rm", "file"},
    {"file write", "file"},
    {"file append", "file"},
    {"file cp", "file"},
    {"file mv", "file"},
    {"focusblock", "focusblock"},
    {"getmeta", "getmeta"},
    {"getvar", "getvar", ActivitySuccess::kExitCodeIsZero},
    {"launch", "launch"},
    {"notify", "notify"},
    {"run", "run"},
    {"secret get", "secret"},
    {"secret set", "secret"},
    {"secret list", "secret"},
    {"secret delete", "secret"},
    {"secret ui", "secret"},
    {"setbg", "setbg"},
    {"setconfig", "setconfig"},
    {"setmeta", "setmeta"},
    {"setvar", "setvar"},
    {"ssh", "ssh"},
    {"tabindicator", "tabindicator"},
    {"term", "term"},
    {"termscrollback", "termscrollback"},
    {"view", "view"},
    {"edit", "edit"},
    {"vornpath", "vornpath"},
    {"web open", "web"},
    {"wsl", "wsl"},
};

cli::Command& CommandAt(std::string_view path) {
  cli::Command* c = &rootCmd;
  for (std::string_view rest = path; !rest.empty();) {
    const size_t space = rest.find(' ');
    const std::string_view word = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    cli::Command* child = c->FindChild(word);
    // Aliases would let a row name the wrong record; rows use names.
    if (child == nullptr || child->Name() != word) base::Panicf("no command \"kuv {}\" in the tree", path);
    c = child;
  }
  return *c;
}

// The command families, in registration order, each with the words its
// top-level commands answer to (names and aliases). A run needs only the
// family its first word names; help, completion and every other command
// line get them all.
struct CommandFamily {
  std::string_view words;  // separated by single spaces
  void (*registerFn)(cli::Command& root);
};
constexpr CommandFamily kCommandFamilies[] = {
    {"ai", registerAi},
    {"badge", registerBadge},
    {"blocks", registerBlocks},
    {"conn", registerConn},
    {"connserver", registerConnServer},
    {"createblock", registerCreateBlock},
    {"debug", registerDebug},
    {"debugterm", registerDebugTerm},
    {"deleteblock", registerDeleteBlock},
    {"editconfig", registerEditConfig},
    {"editor", registerEditor},
    {"file", registerFile},
    {"focusblock", registerFocusBlock},
    {"getmeta", registerGetMeta},
    {"getvar", registerGetVar},
    {"jobdebug", registerJobDebug},
    {"jobmanager", registerJobManager},
    {"launch", registerLaunch},
    {"notify", registerNotify},
    {"rcfiles", registerRcFiles},
    {"readfile", registerReadFile},
    {"run", registerRun},
    {"secret", registerSecret},
    {"setbg", registerSetBg},
    {"setconfig", registerSetConfig},
    {"setmeta", registerSetMeta},
    {"setvar", registerSetVar},
    {"shell", registerShell},
    {"ssh", registerSsh},
    {"tabindicator", registerTabIndicator},
    {"term", registerTerm},
    {"termscrollback", registerTermScrollback},
    {"test", registerTest},
    {"token", registerToken},
    {"version", registerVersion},
    {"view preview open edit", registerView},
    {"vornpath", registerVornPath},
    {"web", registerWeb},
    {"workspace", registerWorkspace},
    {"wsl", registerWsl},
};
constexpr size_t kFamilyCount = std::size(kCommandFamilies);

bool HasWord(std::string_view words, std::string_view word) {
  for (std::string_view rest = words; !rest.empty();) {
    const size_t space = rest.find(' ');
    if (rest.substr(0, space) == word) return true;
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  }
  return false;
}

// The library's command that prints the completion scripts.
constexpr std::string_view kCompletionWord = "completion";

// The families registered so far; the root's own set-up is done with the
// first.
bool familyRegistered[kFamilyCount] = {};
bool rootSetUp = false;

void SetUpRoot() {
  rootSetUp = true;
  // Registered by the entry rather than by a family, so every command of the
  // tree has it, the library's own included; as a persistent flag of the
  // root it is accepted before or after the command words.
  rootCmd.PersistentFlags().StringVar(&blockArg, "block", "b", "", "for commands which require a block id");

  // The library prints help and errors through these, so tests and the
  // process see the same bytes.
  rootCmd.SetOut([](std::string_view text) { (void)wrappedStdout.Write(text); });
  rootCmd.SetErr([](std::string_view text) { (void)wrappedStderr.Write(text); });
}

// Makes setUpNeeds the pre-run hook of cmd and of each of its subcommands
// that needs something. A command declares its needs or has a pre-run hook
// of its own, not both: which would run first is not for the record to guess.
void InstallNeeds(cli::Command& cmd) {
  if (commandNeeds(cmd) != 0) {
    if (cmd.PreRunE) base::Panicf("\"{}\" declares its needs and has a pre-run hook of its own", cmd.CommandPath());
    cmd.PreRunE = setUpNeeds;
  }
  for (cli::Command* child : cmd.Commands()) InstallNeeds(*child);
}

// Registers family i and sets up what its commands declare they need. Its
// new top-level commands must answer to exactly the row's words: a row that
// does not say what its family adds would send a command line to the wrong
// family.
void RegisterFamily(size_t i) {
  familyRegistered[i] = true;
  const CommandFamily& family = kCommandFamilies[i];
  const size_t before = rootCmd.Commands().size();
  family.registerFn(rootCmd);
  size_t words = 0;
  for (size_t c = before; c < rootCmd.Commands().size(); ++c) {
    const cli::Command& added = *rootCmd.Commands()[c];
    bool known = HasWord(family.words, added.Name());
    for (const std::string& alias : added.Aliases) known = known && HasWord(family.words, alias);
    if (!known) base::Panicf("family \"{}\" adds \"kuv {}\", which its row does not name", family.words, added.Name());
    words += 1 + added.Aliases.size();
    InstallNeeds(*rootCmd.Commands()[c]);
  }
  if (words != static_cast<size_t>(std::count(family.words.begin(), family.words.end(), ' ') + 1)) {
    base::Panicf("family \"{}\" names words it does not add", family.words);
  }
}

// Which usage counters wrap their command already.
bool counterWrapped[std::size(kActivityCounters)] = {};

// Wraps the counting commands not wrapped yet: those of family, or (none
// given) all, each of which must be in the tree then.
void WrapCounters(std::optional<size_t> family) {
  for (size_t i = 0; i < std::size(kActivityCounters); ++i) {
    const ActivityCounter& a = kActivityCounters[i];
    if (counterWrapped[i]) continue;
    if (family && !HasWord(kCommandFamilies[*family].words, a.path.substr(0, a.path.find(' ')))) continue;
    counterWrapped[i] = true;
    cli::Command& c = CommandAt(a.path);
    if (!c.RunE) base::Panicf("\"kuv {}\" counts usage but has no run function", a.path);
    c.RunE = activityWrap(std::string(a.name), std::move(c.RunE), a.rule);
  }
}

// The family a command line's first word names, when that is all the line
// can need: a first word that is a flag, the library's own commands (help,
// completion) or no command of the tree needs the whole tree.
std::optional<size_t> FamilyOf(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  for (size_t i = 0; i < kFamilyCount; ++i) {
    if (HasWord(kCommandFamilies[i].words, args[0])) return i;
  }
  return std::nullopt;
}

void BuildTreeFor(const std::vector<std::string>* args) {
  if (!rootSetUp) SetUpRoot();
  if (args != nullptr && !args->empty() && (*args)[0] == kCompletionWord) {
    // The completion scripts and the completion command's help name only the
    // program and the root's flags.
    rootCmd.AddLibraryCommands();
    return;
  }
  if (args != nullptr) {
    if (std::optional<size_t> family = FamilyOf(*args)) {
      if (!familyRegistered[*family]) {
        RegisterFamily(*family);
        WrapCounters(family);
      }
      return;
    }
  }
  // The tables (kuvcmd-tables.h) are built by the commands that use them:
  // most runs need neither.
  for (size_t i = 0; i < kFamilyCount; ++i) {
    if (!familyRegistered[i]) RegisterFamily(i);
  }
  WrapCounters(std::nullopt);
}

// The exit code of a run that ended with code, once its output's fate is
// known: a write to standard output that failed without failing the command
// fails it now.
int outputOutcome(int code) {
  if (stdoutWriter.ReaderGone()) return kExitReaderGone;
  if (code == 0 && stdoutWriter.Failure()) {
    WriteStderr("Error: {}\n", stdoutWriter.Failure()->message());
    return 1;
  }
  return code;
}

}  // namespace

void InitCommandTree() { BuildTreeFor(nullptr); }

int RunCommandLine(const std::vector<std::string>& args, std::string_view programName) {
  processArgs.clear();
  processArgs.emplace_back(programName);
  processArgs.insert(processArgs.end(), args.begin(), args.end());
  stdoutWriter.Reset();
  try {
    BuildTreeFor(&args);
    const int code = rootCmd.Execute(args) != 0 ? 1 : static_cast<int>(exitCode);
    return outputOutcome(code);
  } catch (...) {
    panichandler::PanicValue pv = panichandler::CurrentPanic();
    WriteStderr("[panic] {}\n", pv.text);
    // The stack of the panic itself when it was recorded; after unwinding
    // the current stack shows only how the run was entered.
    WriteStderr("{}", pv.stack.empty() ? panichandler::CurrentStack() : panichandler::FormatStack(pv.stack));
    return 1;
  }
}

namespace {
int processArgc = 0;
char** processArgv = nullptr;
}  // namespace

void scrubProcessArg(std::string_view arg, size_t from) {
  for (int i = 1; i < processArgc && processArgv != nullptr; ++i) {
    char* a = processArgv[i];
    if (a == nullptr || std::string_view(a) != arg || from >= arg.size()) continue;
    std::fill(a + from, a + arg.size(), '\0');
  }
}

void Execute(int argc, char** argv) {
  processArgc = argc;
  processArgv = argv;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  int code = RunCommandLine(args, argc > 0 && argv[0] != nullptr ? argv[0] : "kuv");
  // Requests sent without waiting for a reply are still queued: they leave
  // before the process does, on every way out, at the cost of at most
  // kQueuedWritesWait.
  (void)waitForQueuedWrites();
  // A failed run (error or panic) leaves quietly; the reason is empty either
  // way, so nothing is logged.
  kuvutil::DoShutdown("", code, /*quiet=*/code != exitCode);
}

cli::Hook activityWrap(std::string name, cli::Hook run, ActivitySuccess rule, ActivityReporter report) {
  return [name = std::move(name), run = std::move(run), rule, report = std::move(report)](
             cli::Command& cmd, const std::vector<std::string>& args) -> base::Result<> {
    base::Result<> r;
    try {
      r = run(cmd, args);
    } catch (...) {
      report(name, false);
      throw;
    }
    // Output that could not be written fails the command at its end.
    const bool succeeded = r.ok() && (rule != ActivitySuccess::kExitCodeIsZero || exitCode == 0);
    report(name, succeeded && !stdoutWriter.Failure());
    return r;
  };
}

base::Result<base::Reader*> InputReader() {
  if (stdinWasClosed) return base::Wrap(base::ErrnoError("read fd 0", EBADF), "reading input");
  return stdinReader;
}

base::Result<> WriteIndentedJsonStdout(std::string_view jsonText) {
  if (auto r = json::IndentTo(jsonText, wrappedStdout); !r) return r.error();
  if (auto r = wrappedStdout.Write("\n"); !r) return r.error();
  return base::Ok();
}

void OutputHelpMessage(cli::Command& cmd) {
  WriteStderr("{}", cmd.HelpText());
  WriteStderr("\n");
}

bool getIsTty() {
  struct stat st;
  if (::fstat(STDOUT_FILENO, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

base::Result<> checkUtf8(std::string_view text) {
  if (base::ValidUtf8(text)) return base::Ok();
  return base::Errorf("{} is not valid UTF-8", base::Q(text));
}

std::string shownOnTerminal(std::string_view text, bool tty) {
  return tty ? base::EscapeControls(text) : std::string(text);
}

base::Result<std::string> getTabIdFromEnv() {
  const char* tabId = std::getenv("VORNTERM_TABID");
  if (tabId == nullptr || *tabId == '\0') return base::Error("no VORNTERM_TABID env var set");
  return std::string(tabId);
}

}  // namespace cmd
