// The file commands: the `file` group and its eight subcommands, which
// address files by URI on the local machine or on any connection. All eight
// count usage under "file".

#include <string>
#include <string_view>

#include "cmd/kuv/cmd/kuvcmd-families.h"
#include "cmd/kuv/cmd/kuvcmd-root.h"

namespace cmd {
namespace {

// The end of every long help of the group, and of the use lines of cp and mv.
constexpr std::string_view kFileUriHelp =
    "URI format: [profile]:[uri-scheme]://[connection]/[path]\n"
    "\n"
    "Supported URI schemes:\n"
    "  kuv:\n"
    "    Used to access files on remote hosts over SSH via the KUV helper. Allows\n"
    "    for file streaming to Vorn and other remotes.\n"
    "\n"
    "    Profiles are optional for KUV URIs, provided that you have configured the\n"
    "    remote host in your \"connections.json\" or \"~/.ssh/config\" file.\n"
    "\n"
    "    If a profile is provided, it must be defined in \"profiles.json\" in the Vorn\n"
    "    configuration directory.\n"
    "\n"
    "    Format: kuv://[remote]/[path]\n"
    "\n"
    "    Shorthands can be used for the current remote and your local computer:\n"
    "      [path]              a relative or absolute path on the current remote\n"
    "      //[remote]/[path]   a path on a remote\n"
    "      /~/[path]           a path relative to the home directory on your local\n"
    "                          computer";

// A first paragraph, an empty line, and the URI help.
std::string WithUriHelp(std::string_view first) {
  return std::string(first) + "\n\n" + std::string(kFileUriHelp);
}

constexpr const char* kExampleRemoteDir = "kuv://user@example.com/home/user/";
constexpr const char* kExampleRemoteFile = "kuv://user@example.com/home/user/config.txt";

// The time-out of the group's long operations, in milliseconds.
int64_t fileTimeout = 15000;

cli::Command fileCmd({
    .Use = "file",
    .Short = "manage files across local and remote systems",
    .Long = WithUriHelp(
        "Manage files across local and remote systems.\n"
        "    \n"
        "Vorn Terminal is capable of managing files from remote SSH hosts and your local\n"
        "computer. Files are addressed via URIs."),
});

bool fileListLong = false;
bool fileListOne = false;
bool fileListFiles = false;
cli::Command fileListCmd({
    .Use = "ls [uri]",
    .Aliases = {"list"},
    .Short = "list files",
    .Long = WithUriHelp("List files in a directory. By default, lists files in the current directory."),
    .Example = std::string("  kuv file ls ") + kExampleRemoteDir,
    .PreRunE = preRunSetupRpcClient,
});

cli::Command fileCatCmd({
    .Use = "cat [uri]",
    .Short = "display contents of a file",
    .Long = WithUriHelp("Display the contents of a file."),
    .Example = std::string("  kuv file cat ") + kExampleRemoteFile,
    .Args = cli::ExactArgs(1),
    .PreRunE = preRunSetupRpcClient,
});

cli::Command fileInfoCmd({
    .Use = "info [uri]",
    .Short = "show vorn file information",
    .Long = WithUriHelp("Show information about a file."),
    .Example = std::string("  kuv file info ") + kExampleRemoteFile,
    .Args = cli::ExactArgs(1),
    .PreRunE = preRunSetupRpcClient,
});

bool fileRmRecursive = false;
cli::Command fileRmCmd({
    .Use = "rm [uri]",
    .Short = "remove a file",
    .Long = WithUriHelp("Remove a file."),
    .Example = std::string("  kuv file rm ") + kExampleRemoteFile,
    .Args = cli::ExactArgs(1),
    .PreRunE = preRunSetupRpcClient,
});

cli::Command fileWriteCmd({
    .Use = "write [uri]",
    .Short = "write stdin into a file (up to 10MB)",
    .Long = WithUriHelp("Write stdin into a file, buffering input (10MB total file size limit)."),
    .Example = "  echo 'hello' | kuv file write ./greeting.txt",
    .Args = cli::ExactArgs(1),
    .PreRunE = preRunSetupRpcClient,
});

cli::Command fileAppendCmd({
    .Use = "append [uri]",
    .Short = "append stdin to a file",
    .Long = WithUriHelp("Append stdin to a file, buffering input (10MB total file size limit)."),
    .Example = "  tail -f log.txt | kuv file append ./app.log",
    .Args = cli::ExactArgs(1),
    .PreRunE = preRunSetupRpcClient,
});

std::string CopyMoveExample(std::string_view verb) {
  return fmt::format("  kuv file {0} {1} ./local-config.txt\n  kuv file {0} ./local-config.txt {1}", verb,
                     kExampleRemoteFile);
}

bool fileCpMerge = false;
bool fileCpForce = false;
cli::Command fileCpCmd({
    .Use = WithUriHelp("cp [source-uri] [destination-uri]"),
    .Aliases = {"copy"},
    .Short = "copy files between storage systems, recursively if needed",
    .Long = WithUriHelp("Copy files between different storage systems."),
    .Example = CopyMoveExample("cp"),
    .Args = cli::ExactArgs(2),
    .PreRunE = preRunSetupRpcClient,
});

bool fileMvForce = false;
cli::Command fileMvCmd({
    .Use = WithUriHelp("mv [source-uri] [destination-uri]"),
    .Aliases = {"move"},
    .Short = "move files between storage systems",
    .Long = WithUriHelp("Move files between different storage systems. The source file will be deleted once the "
                        "operation completes successfully."),
    .Example = CopyMoveExample("mv"),
    .Args = cli::ExactArgs(2),
    .PreRunE = preRunSetupRpcClient,
});

}  // namespace

void registerFile(cli::Command& root) {
  fileCmd.PersistentFlags().Int64Var(&fileTimeout, "timeout", "t", 15000,
                                     "timeout in milliseconds for long operations");
  fileListCmd.Flags().BoolVar(&fileListLong, "long", "l", false, "use long listing format");
  fileListCmd.Flags().BoolVar(&fileListOne, "one", "1", false, "list one file per line");
  fileListCmd.Flags().BoolVar(&fileListFiles, "files", "f", false, "list files only");
  fileRmCmd.Flags().BoolVar(&fileRmRecursive, "recursive", "r", false, "remove directories recursively");
  fileCpCmd.Flags().BoolVar(&fileCpMerge, "merge", "m", false, "merge directories");
  fileCpCmd.Flags().BoolVar(&fileCpForce, "force", "f", false, "force overwrite of existing files");
  fileMvCmd.Flags().BoolVar(&fileMvForce, "force", "f", false, "force overwrite of existing files");

  root.AddCommand(fileCmd);
  for (cli::Command* c : {&fileListCmd, &fileCatCmd, &fileInfoCmd, &fileRmCmd, &fileWriteCmd, &fileAppendCmd,
                          &fileCpCmd, &fileMvCmd}) {
    fileCmd.AddCommand(*c);
  }
}

}  // namespace cmd
