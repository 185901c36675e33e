/*
 * Wires the member commands of one DemoTree into a tree and gives them flags, argument rules and
 * hooks. The hooks do no real work; they print the command path, and for a run the arguments, so a
 * test can read from the output what ran and in which order. Commands are linked by reference and
 * many flags write into fields of the same object, so the DemoTree must outlive any use of its
 * commands. The help tests quote the wording and defaults set here.
 */
#include "pkg/cli/testdata/demotree.h"

#include <fmt/format.h>

namespace cli::demo {
namespace {

// Arguments are joined by commas without blanks: {"a", "b"} given to cp prints "ran kuv file cp
// [a,b]", and no arguments print "[]".
base::Result<> Ran(Command& cmd, const std::vector<std::string>& args) {
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) joined += (i > 0 ? "," : "") + args[i];
  cmd.OutOrStdout()(fmt::format("ran {} [{}]\n", cmd.CommandPath(), joined));
  return base::Ok();
}

base::Result<> PreRun(Command& cmd, const std::vector<std::string>&) {
  cmd.OutOrStdout()("prerun " + cmd.CommandPath() + "\n");
  return base::Ok();
}

}  // namespace

std::unique_ptr<DemoTree> MakeDemoTree() {
  // The object lives on the heap because flags keep addresses of its fields; handing the
  // unique_ptr to the caller does not move them.
  auto t = std::make_unique<DemoTree>();
  DemoTree& d = *t;

  d.root.Use = "kuv";
  d.root.Short = "CLI tool to control Vorn Terminal";
  d.root.Long = "kuv is a small utility that lets you do cool things with Vorn Terminal, right from the command line";
  d.root.SilenceUsage = true;

  // conn gets no RunE, so it is a pure group and its help shows only the [command] use line.
  d.conn.Use = "conn";
  d.conn.Short = "manage Vorn Terminal connections";
  d.conn.Long = "Commands to manage Vorn Terminal SSH and WSL connections";
  d.connStatus.Use = "status";
  d.connStatus.Short = "show status of all connections";
  d.connStatus.Args = NoArgs();
  d.connStatus.PreRunE = PreRun;
  d.connStatus.RunE = Ran;
  d.connDisconnect.Use = "disconnect CONNECTION";
  d.connDisconnect.Short = "disconnect a connection";
  d.connDisconnect.Args = ExactArgs(1);
  d.connDisconnect.PreRunE = PreRun;
  d.connDisconnect.RunE = Ran;
  d.conn.AddCommand(d.connStatus);
  d.conn.AddCommand(d.connDisconnect);

  d.file.Use = "file";
  d.file.Short = "manage files across different storage systems";
  // Persistent, so ls, cat and cp below file accept it too. Binding writes the default at once:
  // timeoutMs goes from 0 to 15000 here. notify can use -t for its title because it is not below
  // file.
  d.file.PersistentFlags().Int64Var(&d.timeoutMs, "timeout", "t", 15000, "timeout in milliseconds for long operations");
  d.fileLs.Use = "ls [uri]";
  d.fileLs.Aliases = {"list"};
  d.fileLs.Short = "list files";
  // Help prints the example as it stands, so the two leading blanks are its indentation.
  d.fileLs.Example = "  kuv file ls kuv://user@host/home/user/";
  d.fileLs.PreRunE = PreRun;
  d.fileLs.RunE = Ran;
  d.fileLs.Flags().BoolVar(&d.lsLong, "long", "l", false, "use long listing format");
  d.fileLs.Flags().BoolVar(&d.lsOne, "one", "1", false, "list one file per line");
  d.fileLs.Flags().Bool("files", "f", false, "list files only");
  d.fileCat.Use = "cat [uri]";
  d.fileCat.Short = "display contents of a file";
  d.fileCat.Args = ExactArgs(1);
  d.fileCat.PreRunE = PreRun;
  d.fileCat.RunE = Ran;
  d.fileCp.Use = "cp [source-uri] [destination-uri]";
  d.fileCp.Aliases = {"copy"};
  d.fileCp.Short = "copy files between storage systems, recursively if needed";
  d.fileCp.Args = ExactArgs(2);
  // Unlike ls and cat, cp has no PreRunE, so a run prints only the "ran" line.
  d.fileCp.RunE = Ran;
  d.fileCp.Flags().Bool("merge", "m", false, "merge directories");
  // -f means --files under ls and --force here; both are local flags of sibling commands and do
  // not meet.
  d.fileCp.Flags().Bool("force", "f", false, "force overwrite of existing files");
  d.file.AddCommand(d.fileLs);
  d.file.AddCommand(d.fileCat);
  d.file.AddCommand(d.fileCp);

  d.jobdebug.Use = "jobdebug";
  d.jobdebug.Short = "debugging commands for the job system";
  d.jobdebug.Hidden = true;
  // The owner is written out because `cmd` is the command being run, not the one holding the hook:
  // for start the line ends in "for kuv jobdebug start".
  d.jobdebug.PersistentPreRunE = [](Command& cmd, const std::vector<std::string>&) -> base::Result<> {
    cmd.OutOrStdout()("persistent-prerun kuv jobdebug for " + cmd.CommandPath() + "\n");
    return base::Ok();
  };
  d.jobStart.Use = "start";
  d.jobStart.Short = "start a new job";
  d.jobStart.Args = MinimumNArgs(1);
  d.jobStart.RunE = Ran;
  // "(required)" is only help text; MarkRequired on the returned flag is what sets the rule.
  d.jobStart.Flags().StringVar(&d.jobConn, "conn", "", "", "connection name (required)").MarkRequired();
  d.jobList.Use = "list";
  d.jobList.Short = "list all jobs with debug information";
  d.jobList.RunE = Ran;
  d.jobList.Flags().Bool("json", "", false, "output as JSON");
  d.jobdebug.AddCommand(d.jobStart);
  d.jobdebug.AddCommand(d.jobList);

  d.term.Use = "term";
  d.term.Short = "open a terminal in directory";
  // Accepts none or one, the same range that badge expresses with MaximumNArgs(1), so both forms
  // are in the tree.
  d.term.Args = RangeArgs(0, 1);
  d.term.RunE = Ran;

  d.badge.Use = "badge [icon]";
  d.badge.Short = "set or clear a block badge";
  d.badge.Args = MaximumNArgs(1);
  d.badge.RunE = Ran;
  d.badge.Flags().String("color", "", "", "badge color");
  d.badge.Flags().Float64Var(&d.priority, "priority", "", 10, "badge priority");
  d.badge.Flags().Bool("clear", "", false, "clear the badge");
  d.badge.Flags().IntVar(&d.pid, "pid", "", 0, "watch a pid and automatically clear the badge when it exits (default priority 5)");

  d.setbg.Use = "setbg [--opacity value] [--tile|--center [--size value]] (image-path|\"#color\"|color-name)";
  d.setbg.Short = "set background image or color for a tab";
  d.setbg.RunE = Ran;
  d.setbg.Flags().Float64Var(&d.opacity, "opacity", "", 0.5, "background opacity (0.0-1.0)");
  d.setbg.Flags().Bool("tile", "", false, "tile the background image");
  d.setbg.Flags().Bool("center", "", false, "center the image without scaling");
  d.setbg.Flags().String("size", "", "auto", "size for centered images (px, %, or auto)");
  // Flags are named by their long names, so a rename above must be repeated here.
  d.setbg.MarkFlagsMutuallyExclusive({"tile", "center"});

  d.ssh.Use = "ssh";
  d.ssh.Short = "connect this terminal to a remote host";
  d.ssh.Args = ExactArgs(1);
  d.ssh.RunE = Ran;
  d.ssh.Flags().StringArrayVar(&d.identityFiles, "identityfile", "i", {}, "add an identity file for publickey authentication");
  d.ssh.Flags().String("login", "l", "", "set the remote login name");
  d.ssh.Flags().String("port", "p", "", "set the remote port");
  d.ssh.Flags().Bool("new", "n", false, "create a new terminal block with this connection");

  d.run.Use = "run [flags] -- command [args...]";
  d.run.Short = "run a command in a new block";
  d.run.RunE = Ran;
  d.run.Flags().StringVar(&d.command, "command", "c", "", "run command string in shell");
  d.run.Flags().IntVar(&d.delayMs, "delay", "", 2000, "if -x, delay in milliseconds before closing block");
  d.run.Flags().Bool("exit", "x", false, "close block if command exits successfully (will stay open if there was an error)");

  // A hidden leaf, where jobdebug is a hidden group. By name it would sort between conn and file,
  // and the root's expected help shows that it is left out.
  d.connserver.Use = "connserver";
  d.connserver.Short = "remote server to power vorn blocks";
  d.connserver.Hidden = true;
  d.connserver.Args = NoArgs();
  d.connserver.RunE = Ran;

  d.notify.Use = "notify <message> [-t <title>] [-s]";
  d.notify.Short = "create a notification";
  d.notify.Args = ExactArgs(1);
  d.notify.RunE = Ran;
  d.notify.Flags().StringVar(&d.title, "title", "t", "Kuv Notify", "the notification title");
  d.notify.Flags().Bool("silent", "s", false, "whether or not the notification sound is silenced");

  for (Command* c : {&d.badge, &d.conn, &d.connserver, &d.file, &d.jobdebug, &d.notify, &d.run, &d.setbg,
                     &d.ssh, &d.term}) {
    d.root.AddCommand(*c);
  }
  // Declared after the children are attached, yet it appears in their help as a global flag:
  // inherited flags are looked up through the parents when needed, not copied by AddCommand.
  d.root.PersistentFlags().StringVar(&d.block, "block", "b", "", "for commands which require a block id");
  return t;
}

}  // namespace cli::demo
