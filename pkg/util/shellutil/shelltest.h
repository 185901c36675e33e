// Test-only helpers: real shells in a pseudo-terminal, one-shot commands with
// captured output, and the escape notices a shell writes to its terminal.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/base64.h"
#include "pkg/json/json.h"
#include "pkg/testutil/child.h"
#include "pkg/testutil/tempdir.h"

namespace shellutil::shelltest {

inline constexpr auto kWaitTimeout = std::chrono::seconds(30);

// The absolute path of an installed program, or "" when there is none.
inline std::string FindProgram(std::string_view name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    std::string path = std::string(dir) + "/" + std::string(name);
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

inline std::vector<std::string> EnvList(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

struct RunResult {
  int exitCode = -1;  // as testutil::Child::Wait gives it; -1 when it did not start
  std::string out;    // standard output
};

// Runs argv (a path) in cwd ("" for the test's) with exactly env, to its
// end, with nothing on its standard input, capturing standard output;
// standard error goes to the test's once it has ended. Killed after
// kWaitTimeout.
inline RunResult Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                     const std::string& cwd = "") {
  testutil::Child child(argv, EnvList(env), {.Dir = cwd});
  RunResult res;
  if (!child.ok()) {
    ADD_FAILURE() << child.StartError();
    return res;
  }
  child.CloseStdin();
  if (!child.ReadToEnd(&res.out, kWaitTimeout)) ::kill(child.pid(), SIGKILL);
  res.exitCode = child.Wait();
  std::cerr << child.Stderr();
  return res;
}

// A program (a path) in a new pseudo-terminal of its own (a session
// leader), in cwd with exactly env; killed with its process group when the
// session ends.
class PtySession {
 public:
  PtySession(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& cwd)
      : child_(argv, EnvList(env), {.Dir = cwd, .Terminal = true, .Rows = 50, .Cols = 250}),
        master_(child_.StdoutFd()) {
    if (master_ >= 0) ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  bool started() const { return child_.ok(); }

  // Writes text as typed input, reading the echo meanwhile so that a long
  // line cannot fill both directions of the terminal and stall.
  void Send(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitTimeout;
    while (!text.empty() && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master_, POLLIN | POLLOUT, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (p.revents & POLLIN) ReadSome();
      if (p.revents & POLLOUT) {
        const ssize_t n = ::write(master_, text.data(), std::min<size_t>(text.size(), 512));
        if (n > 0) text.remove_prefix(static_cast<size_t>(n));
      }
      if (p.revents & (POLLHUP | POLLERR)) return;
    }
  }

  // Reads until done(output so far) holds; false when the time-out passes or
  // the terminal closes first.
  bool WaitFor(const std::function<bool(const std::string&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitTimeout;
    while (!done(out_)) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{master_, POLLIN, 0};
      // A short tick: some conditions (the terminal's mode) change without output.
      if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 20))) <= 0) continue;
      if (!ReadSome()) return done(out_);
    }
    return true;
  }

  // Waits until the shell's line editor has the terminal (canonical input
  // off). Typed before that, a line would be cut at the kernel's 4095-byte
  // limit for canonical input.
  bool WaitForLineEditor() {
    return WaitFor([this](const std::string&) {
      termios t{};
      return ::tcgetattr(master_, &t) == 0 && (t.c_lflag & ICANON) == 0;
    });
  }

  const std::string& output() const { return out_; }

 private:
  // False once the terminal is closed.
  bool ReadSome() {
    char buf[8192];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n > 0) {
      out_.append(buf, static_cast<size_t>(n));
      return true;
    }
    return n < 0 && (errno == EAGAIN || errno == EINTR);
  }

  testutil::Child child_;
  int master_;  // the terminal's side of the test, child_'s
  std::string out_;
};

// The bodies of the OSC 7 and OSC 16162 sequences in out, in order, each
// turned into a short tag: "M", "A", "C:<decoded command>" (or "C" when sent
// bare), "D:<exitcode>", "I:true"/"I:false", "7:<url>". An M body is also kept
// whole in *metadata when given. Malformed bodies give "?<body>".
inline std::vector<std::string> Notices(std::string_view out, std::vector<std::string>* metadata = nullptr) {
  std::vector<std::string> tags;
  size_t pos = 0;
  while ((pos = out.find("\x1b]", pos)) != std::string_view::npos) {
    const size_t end = out.find('\x07', pos);
    if (end == std::string_view::npos) break;
    const std::string_view body = out.substr(pos + 2, end - pos - 2);
    pos = end + 1;
    if (body.starts_with("7;")) {
      tags.push_back("7:" + std::string(body.substr(2)));
      continue;
    }
    if (!body.starts_with("16162;")) continue;
    const std::string_view rest = body.substr(6);
    const std::string_view cmd = rest.substr(0, 1);
    const std::string_view obj = rest.size() > 2 ? rest.substr(2) : std::string_view();
    auto parsed = json::Parse(obj);
    auto field = [&](std::string_view key) -> const json::Value* {
      return parsed ? parsed->Find(key) : nullptr;
    };
    if (rest == "A" || rest == "C") {
      tags.emplace_back(rest);
    } else if (cmd == "M") {
      if (metadata) metadata->emplace_back(obj);
      tags.emplace_back("M");
    } else if (cmd == "C" && field("cmd64") && field("cmd64")->IsString()) {
      auto decoded = base::Base64Decode(field("cmd64")->AsString());
      tags.push_back(decoded ? "C:" + *decoded : "?" + std::string(body));
    } else if (cmd == "D" && field("exitcode") && field("exitcode")->IsNumber()) {
      tags.push_back("D:" + std::to_string(static_cast<int64_t>(field("exitcode")->AsNumber())));
    } else if (cmd == "I" && field("inputempty") && field("inputempty")->IsBool()) {
      tags.push_back(field("inputempty")->AsBool() ? "I:true" : "I:false");
    } else {
      tags.push_back("?" + std::string(body));
    }
  }
  return tags;
}

inline size_t Count(const std::vector<std::string>& tags, std::string_view tag) {
  size_t n = 0;
  for (const auto& t : tags) n += t == tag ? 1 : 0;
  return n;
}

inline std::vector<std::string> Without(std::vector<std::string> tags, std::string_view prefix) {
  std::erase_if(tags, [&](const std::string& t) { return t.starts_with(prefix); });
  return tags;
}

using TempDir = testutil::TempDir;

inline void WriteFile(const std::string& path, std::string_view content, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace shellutil::shelltest
