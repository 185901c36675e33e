// A small command tree shaped like the kuv client's, for the cli tests and
// for the demo program that the shell-completion tests drive.
//
// Every hook writes one line to the command's output: "prerun <path>",
// "persistent-prerun <owner> for <path>", "ran <path> [arg,arg]".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/cli/command.h"

namespace cli::demo {

struct DemoTree {
  cli::Command root;
  cli::Command conn, connStatus, connDisconnect;
  cli::Command file, fileLs, fileCat, fileCp;
  cli::Command jobdebug, jobStart, jobList;
  cli::Command term, badge, setbg, ssh, run, connserver, notify;

  // Bound flag values.
  std::string block;
  int64_t timeoutMs = 0;
  bool lsLong = false, lsOne = false;
  std::string jobConn;
  double priority = 0;
  int64_t pid = 0;
  double opacity = 0;
  std::vector<std::string> identityFiles;
  std::string command;
  int64_t delayMs = 0;
  std::string title;
};

std::unique_ptr<DemoTree> MakeDemoTree();

}  // namespace cli::demo
