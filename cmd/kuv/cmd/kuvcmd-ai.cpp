// The AI context command: hands files, standard input and a message to the
// AI panel of the calling tab.

#include "cmd/kuv/cmd/kuvcmd-families.h"
#include "cmd/kuv/cmd/kuvcmd-root.h"

namespace cmd {
namespace {

std::string aiMessage;
bool aiSubmit = false;
bool aiNewChat = false;
// The number of files is limited by the run function, after the help.
cli::Command aiCmd({
    .Use = "ai [options] [files...]",
    .Short = "Append content to Vorn AI sidebar prompt",
    .Long =
        "Append content to Vorn AI sidebar prompt (does not auto-submit by default)\n"
        "\n"
        "Arguments:\n"
        "  files...               Files to attach (use '-' for stdin)\n"
        "\n"
        "Examples:\n"
        "  git diff | kuv ai -                    # Pipe diff to AI, ask question in UI\n"
        "  kuv ai main.go                         # Attach file, ask question in UI\n"
        "  kuv ai *.go -m \"find bugs\"             # Attach files with message\n"
        "  kuv ai -s - -m \"review\" < log.txt      # Stdin + message, auto-submit\n"
        "  kuv ai -n config.json                  # New chat with file attached",
    .PreRunE = preRunSetupRpcClient,
    .DisableFlagsInUseLine = true,
});

}  // namespace

void registerAi(cli::Command& root) {
  aiCmd.Flags().StringVar(&aiMessage, "message", "m", "", "optional message/question to append after files");
  aiCmd.Flags().BoolVar(&aiSubmit, "submit", "s", false, "submit the prompt immediately after appending");
  aiCmd.Flags().BoolVar(&aiNewChat, "new", "n", false, "create a new AI chat instead of using existing");
  root.AddCommand(aiCmd);
}

}  // namespace cmd
