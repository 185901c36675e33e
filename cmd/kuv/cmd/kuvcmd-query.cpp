// Small queries of a block, of the host or of its workspaces: focusblock,
// readfile, termscrollback, version, vornpath and `workspace list`.

#include "cmd/kuv/cmd/kuvcmd-query.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/kuv/cmd/kuvcmd-families.h"
#include "cmd/kuv/cmd/kuvcmd-root.h"
#include "cmd/kuv/cmd/kuvcmd-vornfile.h"
#include "pkg/base/quote.h"
#include "pkg/base/strings.h"
#include "pkg/kuvrpc/kuvclient/kuvclient.h"
#include "pkg/kuvrpc/routes.h"
#include "pkg/kuvutil/kuvrpc.h"
#include "pkg/vornbase/vornbase.h"

namespace cmd {

std::string workspaceJsonText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative, fail the c >= 0x20 test
    // and end up as a control escape.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c >= 0x20) {
      out.push_back(ch);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\u{:04x}", c);
    }
  }
  return out;
}

// Builds the JSON array by hand, with a fixed key order and indentation, so every value must go
// through workspaceJsonText. An empty list gives "[" and "]" on two lines.
std::string workspaceListText(const std::vector<kuvrpc::WorkspaceInfoData>& list) {
  std::string out = "[\n";
  for (size_t i = 0; i < list.size(); ++i) {
    const kuvrpc::WorkspaceInfoData& w = list[i];
    // Stands in for a null WorkspaceData: the entry is still listed with its window id, and the
    // other fields come from a default workspace.
    static const vornobj::Workspace kNone;
    const vornobj::Workspace& ws = w.WorkspaceData ? *w.WorkspaceData : kNone;
    out += "  {\n";
    out += fmt::format("    \"windowId\": \"{}\",\n", workspaceJsonText(w.WindowId));
    out += fmt::format("    \"workspaceId\": \"{}\",\n", workspaceJsonText(ws.OID));
    out += fmt::format("    \"name\": \"{}\",\n", workspaceJsonText(ws.Name));
    out += fmt::format("    \"icon\": \"{}\",\n", workspaceJsonText(ws.Icon));
    out += fmt::format("    \"color\": \"{}\"\n", workspaceJsonText(ws.Color));
    // JSON allows no comma after the last element; comparing i + 1 with the size avoids
    // subtracting from an unsigned zero.
    out += i + 1 < list.size() ? "  },\n" : "  }\n";
  }
  out += "]\n";
  return out;
}

// Keeps the last kTailLines pieces of the text and ends each with a newline. It does no I/O, so
// the cutting can be tested apart from tailLogFile.
std::string tailLogText(std::string_view bytes, bool cutFirstLine) {
  if (cutFirstLine) {
    // Bytes taken from the middle of a file usually start inside a line, and that fragment is
    // dropped. With no newline at all they are kept, so the end of one very long line still shows.
    if (size_t nl = bytes.find('\n'); nl != std::string_view::npos) bytes.remove_prefix(nl + 1);
  }
  std::vector<std::string> lines = base::Split(bytes, "\n");
  // The comparison guards an unsigned subtraction, which would wrap to a huge index for a short
  // log. With five pieces too many, first is 5.
  const size_t first = lines.size() > kTailLines ? lines.size() - kTailLines : 0;
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) {
    out += lines[i];
    out += '\n';
  }
  return out;
}

// Reads at most kTailBytes from the end of the file, so memory use does not grow with the log,
// then leaves the line cutting to tailLogText. Each failure names the step that failed.
base::Result<std::string> tailLogFile(const std::string& path) {
  // Non-blocking, so a FIFO or device in the log's place cannot hold the
  // open; only a regular file is read.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return base::Wrap(base::ErrnoError("open " + path, errno), "opening log file");
  // The check is made on the open descriptor, not on the path, so what is checked is what is read
  // even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Wrap(base::ErrnoError("stat " + path, errno), "getting file stats");
  if (!S_ISREG(st.st_mode)) return base::Errorf("opening log file: {} is not a regular file", base::Q(path));
  const int64_t size = st.st_size;
  // A file 500 bytes longer than kTailBytes starts at offset 500; a shorter one starts at 0 and
  // keeps its first line.
  const int64_t start = size > kTailBytes ? size - kTailBytes : 0;
  if (::lseek(fd.get(), start, SEEK_SET) < 0) {
    return base::Wrap(base::ErrnoError("seek " + path, errno), "seeking file");
  }
  std::string buf(static_cast<size_t>(kTailBytes), '\0');
  ssize_t n;
  // A signal can interrupt the read before any byte arrives; EINTR then means try again, not
  // failure.
  do {
    n = ::read(fd.get(), buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::Wrap(base::ErrnoError("read " + path, errno), "reading file");
  // Cuts the buffer to the bytes really read; otherwise its NUL filling would be printed after the
  // log.
  buf.resize(static_cast<size_t>(n));
  return tailLogText(buf, start != 0);
}

namespace {

constexpr int64_t kQueryTimeoutMs = 2000;
// In milliseconds, like the limit above; fetching scrollback gets 5 seconds where the small
// queries get 2.
constexpr int64_t kScrollbackTimeoutMs = 5000;

// An unset variable and an empty one look the same to the caller.
std::string EnvValue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// The tab id is checked before the block is resolved, so a missing variable is reported without
// looking up the block. The request is routed to that tab, not to the default route.
base::Result<> focusBlockRun(cli::Command&, const std::vector<std::string>&) {
  const std::string tabId = EnvValue("VORNTERM_TABID");
  if (tabId.empty()) return base::Error("no tab id specified (set VORNTERM_TABID environment variable)");
  auto oref = resolveBlockArg();
  if (!oref) return oref.error();
  const kuvrpc::RpcOpts opts{.Timeout = kQueryTimeoutMs, .Route = std::string(kuvrpc::kTabRoutePrefix) + tabId};
  if (auto r = kuvclient::SetBlockFocusCommand(rpcClient, oref->OID, &opts); !r) {
    return base::Errorf("focusing block: {}", r.error());
  }
  return base::Ok();
}

constinit cli::LazyCommand focusBlockCmd([] {
  return cli::CommandSpec{
      .Use = "focusblock [-b {blockid|blocknum|this}]",
      .Short = "focus a block in the current tab",
      .Args = cli::NoArgs(),
      .Needs = kNeedsHost,
      .RunE = focusBlockRun,
  };
});

// Every failure is reported here, on standard error, its controls escaped
// as in any error line; the command itself succeeds, unless standard output
// failed, which the entry reports as for every command.
void readFileInner(const std::string& name) {
  // Checked before the block is resolved, so a name that is not valid UTF-8 is refused without a
  // request for the file.
  if (auto r = checkUtf8(name); !r) {
    WriteStderr("[error] {}\n", r.error());
    return;
  }
  auto oref = resolveBlockArg();
  if (!oref) {
    WriteStderr("[error] {}\n", base::EscapeControlsKeepLines(oref.error().message()));
    return;
  }
  auto r = streamVornFile(oref->OID, name, wrappedStdout, /*nullReplyIsMissing=*/true);
  // When standard output has failed, r is an error too; leaving it out here avoids a second
  // message for the same failure.
  if (!r && !stdoutWriter.Failure()) WriteStderr("[error] {}\n", base::EscapeControlsKeepLines(r.error().message()));
}

base::Result<> runReadFile(cli::Command&, const std::vector<std::string>& args) {
  readFileInner(args.at(0));
  return base::Ok();
}

constinit cli::LazyCommand readFileCmd([] {
  return cli::CommandSpec{
      .Use = "readfile [filename]",
      .Short = "read a blockfile",
      .Hidden = true,
      .Args = cli::ExactArgs(1),
      .Needs = kNeedsEndpoint,  // reads a stream
      .RunE = runReadFile,
  };
});

// Bound to the flags in registerTermScrollback. Both line numbers at 0 stand for the full range.
int64_t termScrollbackStart = 0;
int64_t termScrollbackEnd = 0;
bool termScrollbackLastCommand = false;
std::string termScrollbackOutputFile;

// O_TRUNC empties an existing file at the open, so a write that fails later leaves it empty or
// partial, not with its former content.
base::Result<> writeWholeFile(const std::string& path, std::string_view text) {
  // 0644 before the umask, as any file the user's tools create.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return base::ErrnoError("open " + path, errno);
  base::FdWriter w(fd.get());
  if (auto r = w.Write(text); !r) return base::Errorf("write {}: {}", path, r.error());
  // Some file systems report a failed write only at close, so its result counts. release() gives
  // up ownership first, or the destructor of fd would close the same number again.
  if (::close(fd.release()) != 0) return base::ErrnoError("close " + path, errno);
  return base::Ok();
}

// Works in three steps: resolve the block, confirm from its metadata that it is a terminal, then
// ask the block's own frontend route for the lines. The view check comes first so that another
// kind of block gets a clear error.
base::Result<> termScrollbackRun(cli::Command&, const std::vector<std::string>&) {
  auto oref = resolveBlockArg();
  if (!oref) return oref.error();
  const kuvrpc::RpcOpts metaOpts{.Timeout = kQueryTimeoutMs};
  auto meta = kuvclient::GetMetaCommand(rpcClient, kuvrpc::CommandGetMetaData{*oref}, &metaOpts);
  if (!meta) return base::Wrap(meta.error(), "error getting block metadata");
  // A block without a view key gives an empty string and is refused like any other non-terminal
  // view.
  const std::string view = meta->GetString("view", "");
  if (view != "term") return base::Errorf("block {} is not a terminal block (view type: {})", oref->OID, view);

  kuvrpc::CommandTermGetScrollbackLinesData data{
      .LineStart = termScrollbackStart, .LineEnd = termScrollbackEnd, .LastCommand = termScrollbackLastCommand};
  const kuvrpc::RpcOpts opts{.Timeout = kScrollbackTimeoutMs, .Route = std::string(kuvrpc::kFeBlockRoutePrefix) + oref->OID};
  auto rtn = kuvclient::TermGetScrollbackLinesCommand(rpcClient, data, &opts);
  if (!rtn) return base::Wrap(rtn.error(), "error getting terminal scrollback");
  std::vector<std::string> lines;
  // Both the reply and its Lines may be null; either case counts as no lines.
  if (*rtn && (*rtn)->Lines) lines = *(*rtn)->Lines;
  std::string text = base::Join(lines, "\n");
  // Join puts newlines only between lines, so the last one needs its own: "a" and "b" give
  // "a\nb\n". Without lines the output stays empty instead of being a single blank line.
  if (!lines.empty()) text += "\n";

  if (!termScrollbackOutputFile.empty()) {
    if (auto r = writeWholeFile(termScrollbackOutputFile, text); !r) {
      return base::Wrapf(r.error(), "error writing to file {}", termScrollbackOutputFile);
    }
    // With --output the text goes to the file alone, and standard output gets just this summary.
    WriteStdout("terminal scrollback written to {} ({} lines)\n", termScrollbackOutputFile, lines.size());
    return base::Ok();
  }
  // The text is passed as an argument because braces in terminal output would be read as
  // placeholders in a format string.
  WriteStdout("{}", text);
  return base::Ok();
}

constinit cli::LazyCommand termScrollbackCmd([] {
  return cli::CommandSpec{
      .Use = "termscrollback",
      .Short = "Get terminal scrollback from a terminal block",
      .Long = "Get the terminal scrollback from a terminal block.\n"
              "\n"
              "By default, retrieves all lines. You can specify line ranges or get the \n"
              "output of the last command using the --lastcommand flag.",
      .Needs = kNeedsHost,
      .RunE = termScrollbackRun,
      .DisableFlagsInUseLine = true,
  };
});

bool versionVerbose = false;
bool versionJson = false;

// Plain `version` needs no connection, so it works outside a terminal block;
// -v and --json ask the host and connect here rather than declaring the need.
base::Result<> runVersionCmd(cli::Command&, const std::vector<std::string>&) {
  if (!versionVerbose && !versionJson) {
    WriteStdout("kuv v{}\n", vornbase::VornVersion);
    return base::Ok();
  }
  // Has to come before the calls below, which use rpcClient; versionCmd declares no need that
  // would have connected it.
  if (auto r = connectToHost(ClientKind::kOneShot); !r) return r;
  const kuvrpc::RpcOpts opts{.Timeout = kQueryTimeoutMs};
  auto info = kuvclient::VornInfoCommand(rpcClient, &opts);
  if (!info) return info.error();
  // The update channel comes from Electron, not from the route that answered the version query, so
  // a failure of either request fails the command.
  const kuvrpc::RpcOpts electronOpts{.Timeout = kQueryTimeoutMs, .Route = std::string(kuvrpc::kElectronRoute)};
  auto channel = kuvclient::GetUpdateChannelCommand(rpcClient, &electronOpts);
  if (!channel) return channel.error();
  // An empty reply is treated as default fields, so the command still prints its full layout.
  const kuvrpc::VornInfoData v = info->value_or(kuvrpc::VornInfoData{});
  if (versionJson) {
    // JSON output carries the values as received; just the plain text form below passes them
    // through shownOnTerminal.
    json::Object out{
        {"version", json::Value(v.Version)},     {"clientid", json::Value(v.ClientId)},
        {"buildtime", json::Value(v.BuildTime)}, {"configdir", json::Value(v.ConfigDir)},
        {"datadir", json::Value(v.DataDir)},     {"updatechannel", json::Value(*channel)},
    };
    return WriteJsonStdout(json::Value(std::move(out)));
  }
  const bool tty = getIsTty();
  WriteStdout("v{} ({})\n", shownOnTerminal(v.Version, tty), shownOnTerminal(v.BuildTime, tty));
  WriteStdout("clientid:  {}\n", shownOnTerminal(v.ClientId, tty));
  WriteStdout("configdir: {}\n", shownOnTerminal(v.ConfigDir, tty));
  WriteStdout("datadir:   {}\n", shownOnTerminal(v.DataDir, tty));
  WriteStdout("update-channel: {}\n", shownOnTerminal(*channel, tty));
  return base::Ok();
}

constinit cli::LazyCommand versionCmd([] {
  return cli::CommandSpec{
      .Use = "version [-v] [--json]",
      .Short = "Print the version number of kuv",
      .RunE = runVersionCmd,
  };
});

// Errors in the type argument print the help as well, and are found before the flags and the tab
// id are looked at. Nothing is requested until all of these checks have passed.
base::Result<> vornpathRun(cli::Command& cmd, const std::vector<std::string>& args) {
  if (args.empty()) {
    OutputHelpMessage(cmd);
    return base::Error("no arguments. kuv vornpath requires a type argument (config, data, or log)");
  }
  if (args.size() > 1) {
    OutputHelpMessage(cmd);
    return base::Error("too many arguments. kuv vornpath requires exactly one argument");
  }
  const std::string& pathType = args[0];
  if (pathType != "config" && pathType != "data" && pathType != "log") {
    OutputHelpMessage(cmd);
    return base::Errorf("invalid path type {}. must be one of: config, data, log", base::Q(pathType));
  }
  // These flags have no bound variables and are looked up by name, so the names must match those
  // in registerVornPath.
  auto open = cmd.GetBool("open");
  if (!open) return open.error();
  auto openExternal = cmd.GetBool("open-external");
  if (!openExternal) return openExternal.error();
  auto tail = cmd.GetBool("tail");
  if (!tail) return tail.error();
  if (*tail && pathType != "log") return base::Error("--tail can only be used with the log path type");
  auto tabId = getTabIdFromEnv();
  if (!tabId) return tabId.error();
  kuvrpc::PathCommandData data{.PathType = pathType, .Open = *open, .OpenExternal = *openExternal, .TabId = *tabId};
  // No options are passed, so the kQueryTimeoutMs limit used by the other queries does not apply
  // to this call.
  auto path = kuvclient::PathCommand(rpcClient, data);
  if (!path) return base::Wrap(path.error(), "getting path");
  if (*tail) {
    // The host supplies only the path; the file is opened by this process, so the path must be
    // readable where the command runs.
    auto text = tailLogFile(*path);
    if (!text) return base::Wrap(text.error(), "tailing log file");
    WriteStdout("{}", *text);
    return base::Ok();
  }
  WriteStdout("{}\n", shownOnTerminal(*path, getIsTty()));
  return base::Ok();
}

// The argument is checked by the run function, after the help.
constinit cli::LazyCommand vornPathCmd([] {
  return cli::CommandSpec{
      .Use = "vornpath {config|data|log}",
      .Short = "Get paths to various vornterm files and directories",
      .Needs = kNeedsHost,
      .RunE = vornpathRun,
  };
});

// Has no run function of its own and serves to group its subcommands.
constinit cli::LazyCommand workspaceCmd([] {
  return cli::CommandSpec{
      .Use = "workspace",
      .Short = "Manage workspaces",
  };
});

base::Result<> workspaceListRun(cli::Command&, const std::vector<std::string>&) {
  const kuvrpc::RpcOpts opts{.Timeout = kQueryTimeoutMs};
  auto list = kuvclient::WorkspaceListCommand(rpcClient, &opts);
  if (!list) {
    WriteStderr("Unable to list workspaces: {}\n", base::EscapeControlsKeepLines(list.error().message()));
    return base::Ok();
  }
  WriteStdout("{}", workspaceListText(*list));
  return base::Ok();
}

// Prints its own failure on standard error and exits 0.
constinit cli::LazyCommand workspaceListCmd([] {
  return cli::CommandSpec{
      .Use = "list",
      .Short = "List workspaces",
      .Needs = kNeedsHost,
      .RunE = workspaceListRun,
  };
});

}  // namespace

void registerFocusBlock(cli::Command& root) { root.AddCommand(*focusBlockCmd); }

void registerReadFile(cli::Command& root) { root.AddCommand(*readFileCmd); }

// The flags write into the termScrollback variables, so they must be registered before the command
// line is parsed.
void registerTermScrollback(cli::Command& root) {
  termScrollbackCmd->Flags().IntVar(&termScrollbackStart, "start", "", 0, "starting line number (0 = beginning)");
  termScrollbackCmd->Flags().IntVar(&termScrollbackEnd, "end", "", 0, "ending line number (0 = all lines)");
  termScrollbackCmd->Flags().BoolVar(&termScrollbackLastCommand, "lastcommand", "", false,
                                    "get output of last command (requires shell integration)");
  termScrollbackCmd->Flags().StringVar(&termScrollbackOutputFile, "output", "o", "",
                                      "write output to file instead of stdout");
  root.AddCommand(*termScrollbackCmd);
}

void registerVersion(cli::Command& root) {
  versionCmd->Flags().BoolVar(&versionVerbose, "verbose", "v", false, "Display full version information");
  versionCmd->Flags().BoolVar(&versionJson, "json", "", false, "Output version information in JSON format");
  root.AddCommand(*versionCmd);
}

void registerVornPath(cli::Command& root) {
  vornPathCmd->Flags().Bool("open", "o", false, "Open the path in a new block");
  vornPathCmd->Flags().Bool("open-external", "O", false, "Open the path in the default external application");
  // The 100 in this help text is a literal and does not follow kTailLines; keep the two in step.
  vornPathCmd->Flags().Bool("tail", "t", false, "Tail the last 100 lines of the log");
  root.AddCommand(*vornPathCmd);
}

// `list` hangs under `workspace`, not under the root, which is what makes it a two-word command.
void registerWorkspace(cli::Command& root) {
  workspaceCmd->AddCommand(*workspaceListCmd);
  root.AddCommand(*workspaceCmd);
}

}  // namespace cmd
