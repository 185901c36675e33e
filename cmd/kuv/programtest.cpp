#include "cmd/kuv/programtest.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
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
  std::vector<char*> envp;
  for (std::string& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  const std::string outPath = scratchDir + "/stdout";
  const std::string errPath = scratchDir + "/stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  int pipeFds[2] = {-1, -1};
  if (stdoutReaderGone) {
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      posix_spawn_file_actions_destroy(&actions);
      return o;
    }
    ::close(pipeFds[0]);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (pipeFds[1] >= 0) ::close(pipeFds[1]);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
    return o;
  }

  // A hung program is killed after the limit; the outcome itself is waited
  // for, never timed.
  std::mutex mu;
  std::condition_variable exited;
  bool done = false;
  bool killed = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mu);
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
    std::lock_guard<std::mutex> lock(mu);
    done = true;
  }
  exited.notify_one();
  watchdog.join();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed) ADD_FAILURE() << argv[0] << " hung; killed";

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
