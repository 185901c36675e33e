// Test-only helpers of the command package's tests: an environment variable
// set for a scope, and a fixture that runs one command line in process with
// its output captured. Never included by the program.
//
// Not thread-safe: the environment and the package state are the process's.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "cmd/kuv/cmd/kuvcmd-root.h"
#include "pkg/base/io.h"
#include "pkg/testutil/scopedenv.h"

namespace cmd {

// Sets (or, with nullopt, unsets) one environment variable for a scope.
using testutil::ScopedEnv;

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs command lines on the package's tree as the program does, without a
// token unless a test sets one; each test starts and ends with exit code 0
// and no client connection.
class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitCommandTree();
    savedOut_ = wrappedStdout.dest;
    savedErr_ = wrappedStderr.dest;
    exitCode = 0;
  }
  void TearDown() override {
    wrappedStdout.dest = savedOut_;
    wrappedStderr.dest = savedErr_;
    exitCode = 0;
    rpcClient = nullptr;
  }

  RunResult Run(const std::vector<std::string>& args) {
    base::StringWriter out;
    base::StringWriter err;
    wrappedStdout.dest = &out;
    wrappedStderr.dest = &err;
    RunResult r;
    r.code = RunCommandLine(args);
    wrappedStdout.dest = savedOut_;
    wrappedStderr.dest = savedErr_;
    r.out = out.take();
    r.err = err.take();
    return r;
  }

  ScopedEnv noToken_{"VORNTERM_JWT", std::nullopt};

 private:
  base::Writer* savedOut_ = nullptr;
  base::Writer* savedErr_ = nullptr;
};

}  // namespace cmd
