// Running a program the way a user or a shell runs it, for the tests of the
// built kuv program: exact environment, standard input the null device,
// standard output and error captured. Test-only; never linked into kuv.
//
//   auto o = kuv::programtest::RunProgram({binary, "test"}, env, scratchDir);
//   EXPECT_EQ(o.code, 0);
//   EXPECT_EQ(o.out, "ok\n");
//
// Thread safety: any thread; each call needs a scratch directory of its own.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kuv::programtest {

struct Output {
  int code = -1;  // exit status, 128 + signal number when killed, -1 when it never started
  std::string out;
  std::string err;
};

using Env = std::map<std::string, std::string>;

// This process's environment with changes: a value sets a variable, nullopt
// removes it.
Env EnvironWith(const std::map<std::string, std::optional<std::string>>& changes);

// Runs argv (argv[0] looked up in PATH) with exactly env; the captured output
// passes through files in scratchDir. A program that cannot start, or that
// still runs after limit (it is then killed), fails the calling test.
Output RunProgram(const std::vector<std::string>& argv, const Env& env, const std::string& scratchDir,
                  std::chrono::seconds limit = std::chrono::seconds(60));

// The same with standard output a pipe whose reader has already gone, as
// for `prog | head` once head has exited: every write to it fails with
// EPIPE (or raises SIGPIPE where not ignored). out is always empty.
Output RunProgramIntoGoneReader(const std::vector<std::string>& argv, const Env& env, const std::string& scratchDir,
                                std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace kuv::programtest
