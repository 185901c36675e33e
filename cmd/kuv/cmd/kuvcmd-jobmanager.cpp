// The job manager command: the detached per-job process. It declares no
// needs; the library refuses it without both of its flags.

#include "cmd/kuv/cmd/kuvcmd-families.h"
#include "cmd/kuv/cmd/kuvcmd-root.h"
#include "pkg/jobmanager/jobmanagerstart.h"

namespace cmd {
namespace {

std::string jobManagerJobId;
std::string jobManagerClientId;
constinit cli::LazyCommand jobManagerCmd([] {
  return cli::CommandSpec{
      .Use = "jobmanager",
      .Short = "job manager for vorn terminal",
      .Hidden = true,
      .Args = cli::NoArgs(),
      .RunE = [](cli::Command&, const std::vector<std::string>&) -> base::Result<> {
        return jobmanager::RunJobManager(jobManagerJobId, jobManagerClientId);
      },
  };
});

}  // namespace

void registerJobManager(cli::Command& root) {
  jobManagerCmd->Flags().StringVar(&jobManagerJobId, "jobid", "", "", "job ID (UUID, required)").MarkRequired();
  jobManagerCmd->Flags().StringVar(&jobManagerClientId, "clientid", "", "", "client ID (UUID, required)").MarkRequired();
  root.AddCommand(*jobManagerCmd);
}

}  // namespace cmd
