// The client's command tree, its entry and the conventions every command
// follows.
//
// Entry: Execute runs one command line and ends the process:
//   - exit 0 after a successful command, or exitCode when a command set it;
//   - exit 1 after any returned error (unknown command or flag, argument
//     count, required or exclusive flags, pre-run hook, run function): the
//     command-line library has printed "Error: " and the text on standard
//     error, without the usage text;
//   - exit 1 after a panic (an exception) out of a hook or run function:
//     "[panic] <value>\n" and the stack trace are written to standard error;
//   - standard output, one rule for every command (StdoutWriter): once a
//     write has met a reader that went away (EPIPE), the run ends quietly
//     (nothing more on standard error, the command's own error included)
//     with exit status 141, as a death by SIGPIPE shows to a shell; any
//     other failed write that the command did not fail on fails the run at
//     its end: "Error: writing output: write fd 1: <why>", exit 1. A
//     descriptor 1 closed at start fails the first write so ("bad file
//     descriptor"), though the entry put the null device there.
// RunCommandLine is the same run without ending the process (tests use it).
//
// The tree is built as a run needs it: the persistent --block/-b flag on the
// root, and the family of commands (with their flags, argument rules, hooks,
// help texts and usage-counter wrappers) that the first word of the command
// line names; no family when that word is "completion" (the scripts name
// only the program); the whole tree, in the families' registration order,
// for any other command line (help, "__complete", a flag first, an unknown
// command). Command records are built when their family is registered, none
// before main. What a run prints and does is the same either way. Argument rules, required flags and
// exclusive flag groups are checked by the library before any pre-run hook,
// so a command given the wrong arguments never reads the token, never
// connects and sends no usage counter.
//
// Command conventions:
//   - a run or pre-run hook returns an error or none; output goes through
//     WriteStdout / WriteStderr or the writers under them (wrappedStdout,
//     wrappedStderr), never to the descriptors directly: standard output's
//     rule (a closed descriptor 1 included) lives in its writer;
//   - a usage error that the argument rule does not catch prints the
//     command's help with OutputHelpMessage, then returns the command's own
//     error;
//   - a counting command reports its usage counter on every way out of its
//     run function (activityWrap), also when it fails or panics.
//
// Not thread-safe: the tree is built and run on the main thread.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/kuv/cmd/kuvcmd-state.h"
#include "pkg/base/result.h"
#include "pkg/cli/command.h"
#include "pkg/json/json.h"
#include "pkg/kuvrpc/kuvrpctypes_auth.h"
#include "pkg/kuvutil/serverimpl.h"
#include "pkg/vornobj/oref.h"

namespace cmd {

// The root command record, "kuv". Commands are attached to it at package
// start (the first run).
extern cli::Command rootCmd;

// Builds the whole tree; later calls add nothing. A malformed tree (a command
// listed twice, a table row naming no command, a family adding commands its
// row does not name) is a programming error and panics.
void InitCommandTree();

// Runs one command line (the arguments after the program name) and returns
// the exit code by the rules above. Records processArgs.
int RunCommandLine(const std::vector<std::string>& args, std::string_view programName = "kuv");

// The program entry: RunCommandLine over argv, then ends the process with
// that code. Never returns. argv stays the process's own command line,
// which scrubProcessArg may overwrite.
[[noreturn]] void Execute(int argc, char** argv);

// Overwrites with NUL bytes, from byte `from` on, every argument of the
// process's own command line (what /proc/<pid>/cmdline shows to every user)
// whose text is arg, so a secret given there is no longer readable while the
// command runs. Nothing happens in a run that did not come through Execute.
void scrubProcessArg(std::string_view arg, size_t from);

// What the client's commands need before their run functions, declared in
// their records (cli::CommandSpec::Needs), as a bit set:
//   kNeedsHost: the host connection, with the one-shot client;
//   kNeedsEndpoint: the host connection with the full endpoint, for a command
//     that receives events or reads streams;
//   kNeedsClientBlock: --block/-b, when not given, is "client", or "this"
//     with the command's own --local (which it must have);
//   kNeedsTabBlock: --block/-b, when not given, is "tab".
// A command that declares nothing has its nearest ancestor's needs, so a
// group declares those of its subcommands. The entry makes setUpNeeds the
// pre-run hook of every command that needs something, when its family is
// registered: the set-up runs after the flags, --help, the argument rule and
// the required and exclusive flags are checked, after any persistent pre-run
// hook, just before the run function; never for a group that only prints its
// help, nor for the library's own commands.
inline constexpr uint32_t kNeedsHost = 1u << 0;
inline constexpr uint32_t kNeedsEndpoint = kNeedsHost | 1u << 1;
inline constexpr uint32_t kNeedsClientBlock = 1u << 2;
inline constexpr uint32_t kNeedsTabBlock = 1u << 3;

// cmd's needs: its own, or its nearest ancestor's when it declares none.
uint32_t commandNeeds(const cli::Command& cmd);

// What a command's client is: the synchronous one-shot client (one request
// at a time, each awaited on the main thread), or the full endpoint, for a
// command that receives events or streams (rpcEndpoint).
enum class ClientKind { kOneShot, kEndpoint };

// The set-up of cmd's needs (commandNeeds): connectToHost with the client
// they name, then the default of blockArg when it is empty. The first error
// is returned; the positional arguments are not read.
base::Result<> setUpNeeds(cli::Command& cmd, const std::vector<std::string>& args);

// Connects the client of that kind to the host from VORNTERM_JWT: fails with
// "kuv must be run inside a Vorn-managed SSH session (VORNTERM_JWT not
// found)" when it is unset or empty, else as setupRpcClient(nullptr, token,
// kind). For commands that connect only on some of their paths.
base::Result<> connectToHost(ClientKind kind);

// Connects the client from a token (VORNTERM_JWT, or the connection
// server's own): fills rpcContext from the token's claims (read without
// checking the signature), connects to the socket the "sock" claim names as
// a client of that kind into rpcClient (left empty when the connection
// fails): the endpoint "kuvcmd" with serverImpl (may be null; also into
// rpcEndpoint), or the one-shot client (serverImpl must be null), sends "authenticate" with the token to
// "$control" and keeps the reply's route id in rpcClientRouteId. When
// VORNTERM_BLOCKID is set it also sends "setpeerinfo" ("domain:block:<id>")
// to "$control", whose outcome is ignored. Errors: "error extracting rpc
// context from VORNTERM_JWT: %v", "error extracting socket name from
// VORNTERM_JWT: %v", "error setting up domain socket rpc client: %v",
// "error authenticating: %v".
base::Result<> setupRpcClient(std::shared_ptr<kuvutil::ServerImpl> serverImpl, std::string_view token,
                              ClientKind kind = ClientKind::kOneShot);

// Connects the client with a one-time swap token (the `token` command):
// fills rpcContext from the token's RpcContext, connects the one-shot client
// to its socket,
// sends "authenticatetoken" to "$control" (which spends the token on the
// host) and returns the host's reply, keeping its route id. Sends no
// "setpeerinfo". Errors: "error unpacking token: %w", "no rpccontext in
// token", "no sockname in token", "error setting up domain socket rpc
// client: %w", and the host's error of "authenticatetoken" unchanged.
base::Result<kuvrpc::CommandAuthenticateRtnData> setupRpcClientWithToken(std::string_view swapToken);

// True when id is a full object reference (a known type, ":" and a UUID).
bool isFullORef(std::string_view id);

// One block reference: a full object reference as it stands (nothing sent);
// any other text resolved by the host relative to VORNTERM_BLOCKID with
// "resolveids" (2000 ms). Errors: "no VORNTERM_BLOCKID env var set", "error
// resolving ids: %v", "id not found: %q".
base::Result<vornobj::ORef> resolveSimpleId(std::string_view id);

// resolveSimpleId of blockArg, "this" when it is empty; errors wrapped as
// "resolving blockid: %w".
base::Result<vornobj::ORef> resolveBlockArg();

// Sends one usage counter ("kuvactivity"). Does nothing when rpcClient is
// empty, name is empty or the host has closed the endpoint's connection;
// never fails (the reply and any error are dropped).
void sendActivity(std::string_view name, bool success);

// The data of one usage counter: {name: 1}, plus {name + "#error": 1} when
// success is false.
json::Object activityCounterData(std::string_view name, bool success);

// How a counting command's way out is reported.
using ActivityReporter = std::function<void(std::string_view name, bool success)>;

// What counts as success for a usage counter.
enum class ActivitySuccess {
  kNoError,        // the run function returned no error
  kExitCodeIsZero  // as kNoError, and exitCode is 0 after the run (getvar: a missing key fails it too)
};

// A run hook that calls run and, on every way out, reports the counter
// `name` through report: success by the rule given, and only when nothing
// written to standard output failed; an exception (a panic) counts as a
// failure and is rethrown. run's error is returned unchanged.
cli::Hook activityWrap(std::string name, cli::Hook run, ActivitySuccess rule = ActivitySuccess::kNoError,
                       ActivityReporter report = sendActivity);

// Formats like fmt::format and writes the text to wrappedStdout /
// wrappedStderr; a write failure is not returned (standard output's is kept
// for the end of the run, see the entry's rule above).
template <typename... Args>
void WriteStdout(fmt::format_string<Args...> format, Args&&... args) {
  (void)wrappedStdout.Write(fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void WriteStderr(fmt::format_string<Args...> format, Args&&... args) {
  (void)wrappedStderr.Write(fmt::format(format, std::forward<Args>(args)...));
}

// Writes a JSON text indented by two spaces, then "\n", to wrappedStdout as
// it is produced, in bounded pieces (json::IndentTo), so memory follows the
// size of the text, not of its indented form. A write failure ends the
// output and is returned ("writing output: %w", as the process's standard
// output words it).
base::Result<> WriteIndentedJsonStdout(std::string_view jsonText);

// WriteIndentedJsonStdout of v's JSON; keys of maps appear in sorted byte
// order.
template <typename T>
base::Result<> WriteJsonStdout(const T& v) {
  return WriteIndentedJsonStdout(json::Marshal(v));
}

// Prints the command's generated help on standard error, then "\n".
void OutputHelpMessage(cli::Command& cmd);

// Whether standard output is a terminal (a character device); false when it
// cannot be examined.
bool getIsTty();

// A host's text as a command prints it on standard output: on a terminal
// (tty) its control characters, tab and line feed included, are escaped
// (base::EscapeControls), so none can steer the terminal or forge a line;
// into a pipe or a file it goes as it is.
std::string shownOnTerminal(std::string_view text, bool tty);

// Refuses a text that must reach the host byte for byte: a file's name or
// path (an argument, or one made from the working directory), a secret.
// JSON carries only UTF-8, and the writer puts U+FFFD in place of each
// invalid byte, so such a name would reach the host naming another file.
// Error: "%q is not valid UTF-8".
base::Result<> checkUtf8(std::string_view text);

// The calling tab from VORNTERM_TABID; "no VORNTERM_TABID env var set" when
// unset or empty.
base::Result<std::string> getTabIdFromEnv();

}  // namespace cmd
