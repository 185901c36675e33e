/*
 * Runs a program as a child process with a chosen environment and gathers its exit code and output
 * for a test. Both public run functions go through one helper, which differs only in whether
 * standard output is a file or a pipe without a reader. The helper opens the streams, spawns the
 * child, and waits for its end while a watchdog thread enforces the limit. The output files are
 * read only after the child has been reaped.
 */
#include "cmd/kuv/programtest.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "pkg/base/io.h"
#include "pkg/base/spawn.h"
#include "pkg/testutil/child.h"

// POSIX leaves this declaration to the program; it has to stand outside the namespace to name the
// C library's variable.
extern char** environ;

namespace kuv::programtest {

namespace {

std::string ReadWholeFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

Env EnvironWith(const std::map<std::string, std::optional<std::string>>& changes) {
  Env env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // Only the first '=' separates name from value, so "A=b=c" gives A the value "b=c".
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    // When a name occurs twice in the environment, emplace keeps the first entry.
    env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  return env;
}

namespace {

Output Run(const std::vector<std::string>& argv, const Env& env, const std::string& scratchDir,
           std::chrono::seconds limit, bool stdoutReaderGone) {
  Output o;
  if (argv.empty()) {
    ADD_FAILURE() << "RunProgram: no program";
    return o;
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);

  const std::string outPath = scratchDir + "/stdout";
  const std::string errPath = scratchDir + "/stderr";
  // O_TRUNC clears what an earlier run left, so one scratch directory can serve several runs in
  // turn. O_CLOEXEC keeps these descriptors out of programs that other threads start meanwhile.
  constexpr int kFileFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  base::UniqueFd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  base::UniqueFd out, err(::open(errPath.c_str(), kFileFlags, 0600));
  if (stdoutReaderGone) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) == 0) {
      ::close(pipeFds[0]);
      out.reset(pipeFds[1]);
    }
  } else {
    out.reset(::open(outPath.c_str(), kFileFlags, 0600));
  }
  if (!in.valid() || !out.valid() || !err.valid()) {
    ADD_FAILURE() << "cannot set up the standard streams of " << argv[0] << ": " << std::strerror(errno);
    return o;
  }
  auto spawned = base::Spawn({.Path = testutil::LookPath(argv[0]),
                              .Argv = argv,
                              .Envp = std::move(envStrings),
                              .Fds = {in.get(), out.get(), err.get()}});
  out.reset();
  err.reset();
  if (!spawned) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << spawned.error().message();
    return o;
  }
  const pid_t pid = *spawned;

  // A hung program is killed after the limit; the outcome itself is waited
  // for, never timed.
  std::mutex mu;
  std::condition_variable exited;
  bool done = false;
  bool killed = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mu);
    // The predicate is tested before waiting, so a child that ends before this thread gets here is
    // not missed. False means the limit passed with done still unset.
    if (!exited.wait_for(lock, limit, [&] { return done; })) {
      killed = true;
      ::kill(pid, SIGKILL);
    }
  });
  // Waited for without reaping first, so the watchdog can never signal a
  // process number that has been given to another process.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    // Under the lock, the watchdog has either sent its signal already or will see done and send
    // none.
    std::lock_guard<std::mutex> lock(mu);
    done = true;
  }
  exited.notify_one();
  // Joining before the reaping waitpid rules out a late kill, and makes killed readable without
  // the lock.
  watchdog.join();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed) ADD_FAILURE() << argv[0] << " hung; killed";

  // Same convention as a shell: exit status 1 stays 1, while death by SIGKILL (9) gives 137.
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (!stdoutReaderGone) o.out = ReadWholeFile(outPath);
  o.err = ReadWholeFile(errPath);
  return o;
}

}  // namespace

Output RunProgram(const std::vector<std::string>& argv, const Env& env, const std::string& scratchDir,
                  std::chrono::seconds limit) {
  return Run(argv, env, scratchDir, limit, /*stdoutReaderGone=*/false);
}

Output RunProgramIntoGoneReader(const std::vector<std::string>& argv, const Env& env, const std::string& scratchDir,
                                std::chrono::seconds limit) {
  return Run(argv, env, scratchDir, limit, /*stdoutReaderGone=*/true);
}

}  // namespace kuv::programtest
