// The job debug commands: the hidden `jobdebug` group, which declares that
// every subcommand needs the host. Each subcommand asks the host's job
// controller for one thing and prints the outcome; none sends a usage
// counter.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/kuv/cmd/kuvcmd-celltext.h"
#include "cmd/kuv/cmd/kuvcmd-families.h"
#include "cmd/kuv/cmd/kuvcmd-root.h"
#include "cmd/kuv/cmd/kuvcmd-vornfile.h"
#include "pkg/base/quote.h"
#include "pkg/json/json.h"
#include "pkg/kuvrpc/kuvclient/kuvclient.h"
#include "pkg/vornobj/vornobj.h"

namespace cmd {
namespace {

// Lists, deletes, starts, attaches and reads jobs by sending requests to the host, one run
// function or generated hook per subcommand. Flag parsing fills the namespace-scope variables, and
// the hooks read them later when the chosen command runs. Commands that carry a single id or
// connection name share the hook built by oneJobCommand, while list, deleteall and prune all start
// from the records fetched by listJobs. The remaining ones build their own request or resolve a
// block first. registerJobDebug must run before parsing, since it binds the flags, sets the hooks
// and hangs the group under the root.
constinit cli::LazyCommand jobDebugCmd([] {
  return cli::CommandSpec{
      .Use = "jobdebug",
      .Short = "debugging commands for the job system",
      .Hidden = true,
      .Needs = kNeedsHost,
  };
});

bool jobDebugListJson = false;
constinit cli::LazyCommand jobDebugListCmd([] { return cli::CommandSpec{.Use = "list", .Short = "list all jobs with debug information"}; });

// Bound twice in registerJobDebug: the flag parser writes here and the hook from oneJobCommand
// keeps a reference. The string therefore needs static storage; a local would dangle by the time
// the command runs. The same holds for the other id and connection strings that are handed to
// oneJobCommand.
std::string jobDebugDeleteJobId;
constinit cli::LazyCommand jobDebugDeleteCmd([] { return cli::CommandSpec{.Use = "delete", .Short = "delete a job entry by jobid"}; });

constinit cli::LazyCommand jobDebugDeleteAllCmd([] { return cli::CommandSpec{.Use = "deleteall", .Short = "delete all jobs"}; });

constinit cli::LazyCommand jobDebugPruneCmd([] { return cli::CommandSpec{.Use = "prune", .Short = "remove jobs where the job manager is no longer running"}; });

std::string jobDebugTerminateJobId;
constinit cli::LazyCommand jobDebugTerminateCmd([] { return cli::CommandSpec{.Use = "terminate", .Short = "terminate a job manager"}; });

std::string jobDebugDisconnectJobId;
constinit cli::LazyCommand jobDebugDisconnectCmd([] { return cli::CommandSpec{.Use = "disconnect", .Short = "disconnect from a job manager"}; });

std::string jobDebugReconnectJobId;
constinit cli::LazyCommand jobDebugReconnectCmd([] { return cli::CommandSpec{.Use = "reconnect", .Short = "reconnect to a job manager"}; });

// Holds a connection name, not a job id: this one command acts on all jobs of the connection, so
// no job has to be named.
std::string jobDebugReconnectConnName;
constinit cli::LazyCommand jobDebugReconnectConnCmd([] { return cli::CommandSpec{.Use = "reconnectconn", .Short = "reconnect all jobs for a connection"}; });

std::string jobDebugGetOutputJobId;
// Reads the output as a stream: the full endpoint.
constinit cli::LazyCommand jobDebugGetOutputCmd([] { return cli::CommandSpec{.Use = "getoutput", .Short = "get the terminal output for a job", .Needs = kNeedsEndpoint}; });

// The connection comes from the flag, while the command to run and its arguments are positional.
// MinimumNArgs(1) below is what lets jobDebugStartRun read the first argument without a check of
// its own.
std::string jobDebugStartConnName;
constinit cli::LazyCommand jobDebugStartCmd([] { return cli::CommandSpec{.Use = "start", .Short = "start a new job", .Args = cli::MinimumNArgs(1)}; });

std::string jobDebugAttachJobId;
std::string jobDebugAttachBlockId;
constinit cli::LazyCommand jobDebugAttachJobCmd([] { return cli::CommandSpec{.Use = "attachjob", .Short = "attach a job to a block"}; });

std::string jobDebugDetachJobId;
constinit cli::LazyCommand jobDebugDetachJobCmd([] { return cli::CommandSpec{.Use = "detachjob", .Short = "detach a job from its block"}; });

// Takes its block from the persistent --block/-b.
constinit cli::LazyCommand jobDebugBlockAttachmentCmd([] { return cli::CommandSpec{.Use = "blockattachment", .Short = "show the attached job for a block"}; });

constexpr int64_t kJobDebugTimeoutMs = 5000;
// Starting a job gets twice the 5000 of the other timed calls in this group.
constexpr int64_t kJobStartTimeoutMs = 10000;
const kuvrpc::RpcOpts kJobDebugOpts{.Timeout = kJobDebugTimeoutMs};

// The host's job records as it sent them: nullopt when its reply carried no
// list at all, which --json shows as null.
base::Result<std::optional<std::vector<vornobj::Job>>> listJobs() {
  // Goes through the generic helper with an optional list as its reply type, so that a reply
  // without a list stays distinct from an empty one. The request carries an empty payload because
  // the list command takes no parameters here.
  auto jobs = kuvclient::sendRpcRequestCallHelper<std::optional<std::vector<vornobj::Job>>>(
      rpcClient, kuvrpc::JobControllerListCommand::kCommand, json::RawMessage{}, &kJobDebugOpts);
  if (!jobs) return base::Wrap(jobs.error(), "getting job debug list");
  return std::move(*jobs);
}

// One cell of a host-supplied text: control characters escaped, so a record
// cannot drive the terminal.
std::string textCell(std::string_view s) { return base::EscapeControls(s); }

// Shortens the known reasons to fit the six-column Reason cell. An empty or unknown reason becomes
// "-", so a new reason sent by the host stays invisible in the table until it is added here,
// though --json still shows it.
std::string reasonCell(std::string_view reason) {
  if (reason == "startuperror") return "serr";
  if (reason == "gone") return "gone";
  if (reason == "terminated") return "term";
  return "-";
}

// The order of the tests decides the cell. Without a positive exit time the command counts as not
// exited, and any code or signal in the record is ignored. After that an exit code wins over a
// signal, so code 0 prints "0" and is not mistaken for a missing one, since the test asks whether
// the code is present. "?" means the command exited but the record names neither.
std::string exitCodeCell(const vornobj::Job& job) {
  if (job.CmdExitTs <= 0) return "-";
  if (job.CmdExitCode) return std::to_string(*job.CmdExitCode);
  if (!job.CmdExitSignal.empty()) return textCell(job.CmdExitSignal);
  return "?";
}

// An error counts only once the stream is done; before that the cell is "-" even if the record
// holds an error text. Quoting the error keeps it apart from the plain "EOF" of a stream that
// ended normally.
std::string streamCell(const vornobj::Job& job) {
  if (!job.StreamDone) return "-";
  return job.StreamError.empty() ? "EOF" : base::Quote(job.StreamError);
}

// Shows the first 8 characters of the block id, so "0123456789ab" gives "01234567"; a shorter id
// is shown whole. The cut comes before the escaping, so it cannot split an escape sequence in two.
std::string attachedCell(std::string_view blockId) { return blockId.empty() ? "-" : textCell(blockId.substr(0, 8)); }

// One line of the table: each cell padded to its column's width, never cut.
std::string jobTableLine(const std::vector<std::string>& cells) {
  // One width per column, in the order of the header in jobTableText. The index is not checked
  // against the array, so a new column needs a width here as well as a header and a row cell. The
  // widths add up to 142, and with 8 separating spaces a line whose cells all fit takes 150
  // columns.
  static constexpr size_t kWidths[] = {36, 25, 9, 10, 6, 30, 8, 10, 8};
  std::string line;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) line += ' ';
    line += padRight(cells[i], kWidths[i]);
  }
  return line + "\n";
}

// The header and the rows go through the same jobTableLine, which keeps the columns aligned as
// long as both lists name them in the same order. With no jobs the result is the header alone.
std::string jobTableText(const std::vector<vornobj::Job>& jobs, const std::set<std::string, std::less<>>& connected) {
  std::string out =
      jobTableLine({"OID", "Connection", "Connected", "Manager", "Reason", "Cmd", "ExitCode", "Stream", "Attached"});
  for (const vornobj::Job& job : jobs) {
    std::string conn = connected.contains(job.OID) ? "yes" : "no";
    // The star marks a job flagged to terminate on reconnect. It is added to either answer, so the
    // cell can read "yes*" or "no*".
    if (job.TerminateOnReconnect) conn += "*";
    out += jobTableLine({textCell(job.OID), textCell(job.Connection), conn, textCell(job.JobManagerStatus),
                         reasonCell(job.JobManagerDoneReason), textCell(job.Cmd), exitCodeCell(job), streamCell(job),
                         attachedCell(job.AttachedBlockId)});
  }
  return out;
}

base::Result<> jobDebugListRun(cli::Command&, const std::vector<std::string>&) {
  // Both requests must succeed before anything is printed, also with --json, so a failure of the
  // second call leaves standard output empty instead of showing a table with a wrong Connected
  // column.
  auto jobs = listJobs();
  if (!jobs) return jobs.error();
  auto connectedIds = kuvclient::JobControllerConnectedJobsCommand(rpcClient, &kJobDebugOpts);
  if (!connectedIds) return base::Wrap(connectedIds.error(), "getting connected job ids");
  if (jobDebugListJson) {
    // The access token is a credential: it never reaches the output.
    if (*jobs) {
      for (vornobj::Job& job : **jobs) job.JobAuthToken.clear();
    }
    auto text = json::TryMarshal(*jobs);
    if (!text) return base::Wrap(text.error(), "marshaling json");
    return WriteIndentedJsonStdout(*text);
  }
  const std::set<std::string, std::less<>> connected(connectedIds->begin(), connectedIds->end());
  // A missing list is treated as an empty one here, so the table shows only its header; the JSON
  // branch above keeps the two apart.
  WriteStdout("{}", jobTableText(jobs->value_or(std::vector<vornobj::Job>{}), connected));
  return base::Ok();
}

// Returns the error without a prefix, because deleteListedJobs puts the job id and its own wording
// in front of it.
base::Result<> deleteJob(const std::string& jobId) {
  return kuvclient::JobControllerDeleteJobCommand(rpcClient, jobId, &kJobDebugOpts);
}

// deleteall, and with keepRunning prune: deletes the listed jobs in list
// order (for prune only those whose job manager is not "running"); a failed
// deletion is reported and the loop goes on, and the command succeeds.
base::Result<> deleteListedJobs(bool keepRunning) {
  auto jobs = listJobs();
  if (!jobs) return jobs.error();
  // The null test has to come first, since the second half dereferences the list.
  if (!*jobs || (*jobs)->empty()) {
    WriteStdout("{}", keepRunning ? "No jobs to prune\n" : "No jobs to delete\n");
    return base::Ok();
  }
  size_t deleted = 0;
  for (const vornobj::Job& job : **jobs) {
    // Only the exact status "running" protects a job from prune. Any other status, an empty one
    // included, leads to deletion.
    if (keepRunning && job.JobManagerStatus == "running") continue;
    if (auto r = deleteJob(job.OID); !r) {
      WriteStdout("Error deleting job {}: {}\n", job.OID, r.error());
      continue;
    }
    ++deleted;
  }
  // The total counts every listed job, failed deletions included: with five jobs and one failure
  // the line reads "Deleted 4 of 5 job(s)".
  if (!keepRunning) {
    WriteStdout("Deleted {} of {} job(s)\n", deleted, (*jobs)->size());
  } else if (deleted > 0) {
    WriteStdout("Pruned {} job(s) with stopped job managers\n", deleted);
  } else {
    WriteStdout("No jobs with stopped job managers to prune\n");
  }
  return base::Ok();
}

// The subcommands that send one command with their flag's value and print
// one line naming that value (doneFormat's "{}").
template <const auto& Wrapper>
cli::Hook oneJobCommand(const std::string& value, const kuvrpc::RpcOpts* opts, std::string_view errPrefix,
                        std::string_view doneFormat) {
  // The value is captured by reference because the hook is built during registration, before the
  // flag has been parsed; a copy would freeze the empty default. The prefix and format are
  // captured as views and opts as a pointer, so callers must pass string literals and options with
  // static storage, or nullptr.
  return [&value, opts, errPrefix, doneFormat](cli::Command&, const std::vector<std::string>&) -> base::Result<> {
    if (auto r = Wrapper(rpcClient, value, opts); !r) return base::Wrap(r.error(), errPrefix);
    // The format arrives as a parameter, so it needs fmt::runtime instead of a compile-time check.
    // The finished text is then passed as an argument to "{}", which keeps braces inside the value
    // from being read as another format.
    WriteStdout("{}", fmt::format(fmt::runtime(doneFormat), value));
    return base::Ok();
  };
}

base::Result<> jobDebugAttachJobRun(cli::Command&, const std::vector<std::string>&) {
  const kuvrpc::CommandJobControllerAttachJobData data{.JobId = jobDebugAttachJobId, .BlockId = jobDebugAttachBlockId};
  if (auto r = kuvclient::JobControllerAttachJobCommand(rpcClient, data, &kJobDebugOpts); !r) {
    return base::Wrap(r.error(), "attaching job");
  }
  WriteStdout("Job {} attached to block {} successfully\n", jobDebugAttachJobId, jobDebugAttachBlockId);
  return base::Ok();
}

base::Result<> jobDebugStartRun(cli::Command&, const std::vector<std::string>& args) {
  // The first positional argument is the program and the rest are its arguments, passed on as
  // separate strings with no shell quoting: "sleep 60" typed as two words gives Cmd "sleep" and
  // Args {"60"}. The environment is sent as an empty map.
  const kuvrpc::CommandJobControllerStartJobData data{
      .ConnName = jobDebugStartConnName,
      .JobKind = "task",
      .Cmd = args.at(0),
      .Args = std::vector<std::string>(args.begin() + 1, args.end()),
      .Env = std::map<std::string, std::string>{},
  };
  const kuvrpc::RpcOpts opts{.Timeout = kJobStartTimeoutMs};
  auto jobId = kuvclient::JobControllerStartJobCommand(rpcClient, data, &opts);
  if (!jobId) return base::Wrap(jobId.error(), "starting job");
  WriteStdout("Job started successfully with ID: {}\n", *jobId);
  return base::Ok();
}

base::Result<> jobDebugBlockAttachmentRun(cli::Command&, const std::vector<std::string>&) {
  auto oref = resolveBlockArg();
  if (!oref) return oref.error();
  auto status = kuvclient::BlockJobStatusCommand(rpcClient, oref->OID, &kJobDebugOpts);
  if (!status) return base::Wrap(status.error(), "getting block job status");
  // A reply without a status and a status with an empty job id both mean that nothing is attached.
  if (*status && !(*status)->JobId.empty()) {
    WriteStdout("Block {}: attached to job {}\n", oref->OID, (*status)->JobId);
  } else {
    WriteStdout("Block {}: no attached job\n", oref->OID);
  }
  return base::Ok();
}

base::Result<> jobDebugGetOutputRun(cli::Command&, const std::vector<std::string>&) {
  return streamVornFile(jobDebugGetOutputJobId, "term", wrappedStdout);
}

// The value pointer is kept by the flag for parsing, so it must outlive this call. No shorthand is
// given, and the empty default is not a usable value, which is why the flag is marked required.
void RequiredString(cli::Command& cmd, std::string* value, std::string name, std::string usage) {
  cmd.Flags().StringVar(value, std::move(name), "", "", std::move(usage)).MarkRequired();
}

}  // namespace

// Flags and hooks are attached here, not in the specs at the top, because the run functions are
// defined after those specs. A new subcommand needs three things in this function: its flags, its
// RunE and an entry in the list at the end.
void registerJobDebug(cli::Command& root) {
  jobDebugListCmd->Flags().BoolVar(&jobDebugListJson, "json", "", false, "output as JSON");
  RequiredString(*jobDebugDeleteCmd, &jobDebugDeleteJobId, "jobid", "job id to delete (required)");
  RequiredString(*jobDebugTerminateCmd, &jobDebugTerminateJobId, "jobid", "job id to terminate (required)");
  RequiredString(*jobDebugDisconnectCmd, &jobDebugDisconnectJobId, "jobid", "job id to disconnect (required)");
  RequiredString(*jobDebugReconnectCmd, &jobDebugReconnectJobId, "jobid", "job id to reconnect (required)");
  RequiredString(*jobDebugReconnectConnCmd, &jobDebugReconnectConnName, "conn", "connection name (required)");
  RequiredString(*jobDebugGetOutputCmd, &jobDebugGetOutputJobId, "jobid", "job id to get output for (required)");
  RequiredString(*jobDebugStartCmd, &jobDebugStartConnName, "conn", "connection name (required)");
  RequiredString(*jobDebugAttachJobCmd, &jobDebugAttachJobId, "jobid", "job id to attach (required)");
  RequiredString(*jobDebugAttachJobCmd, &jobDebugAttachBlockId, "blockid", "block id to attach to (required)");
  RequiredString(*jobDebugDetachJobCmd, &jobDebugDetachJobId, "jobid", "job id to detach (required)");

  jobDebugListCmd->RunE = jobDebugListRun;
  jobDebugDeleteCmd->RunE = oneJobCommand<kuvclient::JobControllerDeleteJobCommand>(
      jobDebugDeleteJobId, &kJobDebugOpts, "deleting job", "Job {} deleted successfully\n");
  // The boolean is keepRunning: false deletes every listed job, true spares the running ones.
  jobDebugDeleteAllCmd->RunE = [](cli::Command&, const std::vector<std::string>&) { return deleteListedJobs(false); };
  jobDebugPruneCmd->RunE = [](cli::Command&, const std::vector<std::string>&) { return deleteListedJobs(true); };
  // nullptr means that no timeout is set from here, unlike delete and detach, which pass the
  // five-second options. The disconnect and both reconnect commands below do the same.
  jobDebugTerminateCmd->RunE = oneJobCommand<kuvclient::JobControllerExitJobCommand>(
      jobDebugTerminateJobId, nullptr, "terminating job manager", "Job manager for {} terminated successfully\n");
  jobDebugDisconnectCmd->RunE = oneJobCommand<kuvclient::JobControllerDisconnectJobCommand>(
      jobDebugDisconnectJobId, nullptr, "disconnecting from job manager",
      "Disconnected from job manager for {} successfully\n");
  jobDebugReconnectCmd->RunE = oneJobCommand<kuvclient::JobControllerReconnectJobCommand>(
      jobDebugReconnectJobId, nullptr, "reconnecting to job manager",
      "Reconnected to job manager for {} successfully\n");
  jobDebugReconnectConnCmd->RunE = oneJobCommand<kuvclient::JobControllerReconnectJobsForConnCommand>(
      jobDebugReconnectConnName, nullptr, "reconnecting jobs for connection",
      "Reconnected all jobs for connection {} successfully\n");
  jobDebugGetOutputCmd->RunE = jobDebugGetOutputRun;
  jobDebugStartCmd->RunE = jobDebugStartRun;
  jobDebugAttachJobCmd->RunE = jobDebugAttachJobRun;
  jobDebugDetachJobCmd->RunE = oneJobCommand<kuvclient::JobControllerDetachJobCommand>(
      jobDebugDetachJobId, &kJobDebugOpts, "detaching job", "Job {} detached successfully\n");
  jobDebugBlockAttachmentCmd->RunE = jobDebugBlockAttachmentRun;

  // A command missing from this list cannot be reached from the command line, even with its flags
  // and hook set above.
  for (cli::Command* c :
       {&*jobDebugListCmd, &*jobDebugDeleteCmd, &*jobDebugDeleteAllCmd, &*jobDebugPruneCmd, &*jobDebugTerminateCmd,
        &*jobDebugDisconnectCmd, &*jobDebugReconnectCmd, &*jobDebugReconnectConnCmd, &*jobDebugGetOutputCmd,
        &*jobDebugStartCmd, &*jobDebugAttachJobCmd, &*jobDebugDetachJobCmd, &*jobDebugBlockAttachmentCmd}) {
    jobDebugCmd->AddCommand(*c);
  }
  root.AddCommand(*jobDebugCmd);
}

}  // namespace cmd
