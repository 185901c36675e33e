// The job debug commands: the hidden `jobdebug` group, whose persistent
// pre-run hook connects every subcommand. None sends a usage counter.

#include "cmd/kuv/cmd/kuvcmd-families.h"
#include "cmd/kuv/cmd/kuvcmd-root.h"

namespace cmd {
namespace {

cli::Command jobDebugCmd({
    .Use = "jobdebug",
    .Short = "debugging commands for the job system",
    .Hidden = true,
    .PersistentPreRunE = preRunSetupRpcClient,
});

bool jobDebugListJson = false;
cli::Command jobDebugListCmd({.Use = "list", .Short = "list all jobs with debug information"});

std::string jobDebugDeleteJobId;
cli::Command jobDebugDeleteCmd({.Use = "delete", .Short = "delete a job entry by jobid"});

cli::Command jobDebugDeleteAllCmd({.Use = "deleteall", .Short = "delete all jobs"});

cli::Command jobDebugPruneCmd({.Use = "prune", .Short = "remove jobs where the job manager is no longer running"});

std::string jobDebugTerminateJobId;
cli::Command jobDebugTerminateCmd({.Use = "terminate", .Short = "terminate a job manager"});

std::string jobDebugDisconnectJobId;
cli::Command jobDebugDisconnectCmd({.Use = "disconnect", .Short = "disconnect from a job manager"});

std::string jobDebugReconnectJobId;
cli::Command jobDebugReconnectCmd({.Use = "reconnect", .Short = "reconnect to a job manager"});

std::string jobDebugReconnectConnName;
cli::Command jobDebugReconnectConnCmd({.Use = "reconnectconn", .Short = "reconnect all jobs for a connection"});

std::string jobDebugGetOutputJobId;
cli::Command jobDebugGetOutputCmd({.Use = "getoutput", .Short = "get the terminal output for a job"});

std::string jobDebugStartConnName;
cli::Command jobDebugStartCmd({.Use = "start", .Short = "start a new job", .Args = cli::MinimumNArgs(1)});

std::string jobDebugAttachJobId;
std::string jobDebugAttachBlockId;
cli::Command jobDebugAttachJobCmd({.Use = "attachjob", .Short = "attach a job to a block"});

std::string jobDebugDetachJobId;
cli::Command jobDebugDetachJobCmd({.Use = "detachjob", .Short = "detach a job from its block"});

// Takes its block from the persistent --block/-b.
cli::Command jobDebugBlockAttachmentCmd({.Use = "blockattachment", .Short = "show the attached job for a block"});

void RequiredString(cli::Command& cmd, std::string* value, std::string name, std::string usage) {
  cmd.Flags().StringVar(value, std::move(name), "", "", std::move(usage)).MarkRequired();
}

}  // namespace

void registerJobDebug(cli::Command& root) {
  jobDebugListCmd.Flags().BoolVar(&jobDebugListJson, "json", "", false, "output as JSON");
  RequiredString(jobDebugDeleteCmd, &jobDebugDeleteJobId, "jobid", "job id to delete (required)");
  RequiredString(jobDebugTerminateCmd, &jobDebugTerminateJobId, "jobid", "job id to terminate (required)");
  RequiredString(jobDebugDisconnectCmd, &jobDebugDisconnectJobId, "jobid", "job id to disconnect (required)");
  RequiredString(jobDebugReconnectCmd, &jobDebugReconnectJobId, "jobid", "job id to reconnect (required)");
  RequiredString(jobDebugReconnectConnCmd, &jobDebugReconnectConnName, "conn", "connection name (required)");
  RequiredString(jobDebugGetOutputCmd, &jobDebugGetOutputJobId, "jobid", "job id to get output for (required)");
  RequiredString(jobDebugStartCmd, &jobDebugStartConnName, "conn", "connection name (required)");
  RequiredString(jobDebugAttachJobCmd, &jobDebugAttachJobId, "jobid", "job id to attach (required)");
  RequiredString(jobDebugAttachJobCmd, &jobDebugAttachBlockId, "blockid", "block id to attach to (required)");
  RequiredString(jobDebugDetachJobCmd, &jobDebugDetachJobId, "jobid", "job id to detach (required)");

  for (cli::Command* c : {&jobDebugListCmd, &jobDebugDeleteCmd, &jobDebugDeleteAllCmd, &jobDebugPruneCmd,
                          &jobDebugTerminateCmd, &jobDebugDisconnectCmd, &jobDebugReconnectCmd,
                          &jobDebugReconnectConnCmd, &jobDebugGetOutputCmd, &jobDebugStartCmd,
                          &jobDebugAttachJobCmd, &jobDebugDetachJobCmd, &jobDebugBlockAttachmentCmd}) {
    jobDebugCmd.AddCommand(*c);
  }
  root.AddCommand(jobDebugCmd);
}

}  // namespace cmd
