#include "tests/connharness/connharness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "pkg/base/io.h"
#include "pkg/kuvutil/rpcmessage.h"
#include "pkg/rt/task.h"
#include "pkg/util/packetparser/packetparser.h"

namespace connharness {

using testhost::kWait;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

size_t ProcStatusNumber(pid_t pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::stoul(line.substr(key.size()));
  }
  return 0;
}

size_t ProcThreads(pid_t pid) { return ProcStatusNumber(pid, "Threads:"); }

// --- Child -------------------------------------------------------------------

Child::Child(std::vector<std::string> argv, std::vector<std::string> env) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(av[0], av.data(), ev.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  stdin_ = std::make_shared<base::UniqueFd>(in[1]);
  stdout_ = std::make_shared<base::UniqueFd>(out[0]);
  stderr_ = err[0];
  errReader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(stderr_, buf, sizeof(buf));
      if (n <= 0) break;
      std::lock_guard<std::mutex> lock(mu_);
      errText_.append(buf, static_cast<size_t>(n));
    }
  });
}

Child::~Child() {
  if (pid_ > 0 && !waited_) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
  CloseStdin();
  if (errReader_.joinable()) errReader_.join();
  stdout_.reset();
  if (stderr_ >= 0) ::close(stderr_);
}

void Child::CloseStdin() { stdin_.reset(); }

namespace {

class StdinPipeWriter final : public base::Writer {
 public:
  explicit StdinPipeWriter(std::weak_ptr<base::UniqueFd> fd) : fd_(std::move(fd)) {}
  base::Result<size_t> Write(std::string_view data) override {
    std::shared_ptr<base::UniqueFd> fd = fd_.lock();
    if (!fd) return base::Error("the child's standard input is closed");
    return base::FdWriter(fd->get()).Write(data);
  }

 private:
  std::weak_ptr<base::UniqueFd> fd_;
};

// Shares the descriptor with the Child, so the last of them closes it.
class StdoutPipeReader final : public base::Reader {
 public:
  explicit StdoutPipeReader(std::shared_ptr<base::UniqueFd> fd) : fd_(std::move(fd)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (!fd_) return base::Error("the child never started");
    return base::FdReader(fd_->get()).Read(buf, n);
  }

 private:
  std::shared_ptr<base::UniqueFd> fd_;
};

}  // namespace

std::shared_ptr<base::Writer> Child::StdinWriter() { return std::make_shared<StdinPipeWriter>(stdin_); }

std::shared_ptr<base::Reader> Child::StdoutReader() { return std::make_shared<StdoutPipeReader>(stdout_); }

bool Child::WriteStdin(std::string_view s) {
  return stdin_ && ::write(stdin_->get(), s.data(), s.size()) == static_cast<ssize_t>(s.size());
}

std::optional<std::string> Child::ReadLine() {
  std::string line;
  if (!stdout_) return std::nullopt;
  for (;;) {
    pollfd p{stdout_->get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) <= 0) return std::nullopt;
    char c;
    if (::read(stdout_->get(), &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

int Child::Wait() {
  if (waited_) return code_;
  int status = 0;
  for (int i = 0; i < 200; ++i) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (i == 199) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  waited_ = true;
  code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return code_;
}

std::string Child::Stderr() {
  if (waited_ && errReader_.joinable()) errReader_.join();
  std::lock_guard<std::mutex> lock(mu_);
  return errText_;
}

// --- StdioBridge ---------------------------------------------------------------

StdioBridge::StdioBridge(testhost::TestHost& host, Child& child)
    : proxy_(kuvutil::MakeRpcProxy()),
      writer_(std::make_shared<kuvremote::LockedWriter>(child.StdinWriter())),
      rawCh_(rt::MakeChan<std::string>(1024)),
      router_(host.Router()) {
  proxy_->SetPeerInfo("e2e-stdio");
  linkId_ = host.Router()->RegisterTrustedRouter(proxy_);
  rt::Go("e2e:writePackets", [p = proxy_, w = writer_] { (void)kuvutil::WriteProxyPackets(*p, *w); });
  rt::Go("e2e:parse", [p = proxy_, reader = child.StdoutReader(), raw = rawCh_] {
    (void)packetparser::Parse(*reader, p->FromRemoteCh, raw);
  });
}

StdioBridge::~StdioBridge() {
  proxy_->Close();
  router_->UnregisterLink(linkId_);
}

void StdioBridge::WriteJunk(std::string_view line) { (void)writer_->Write(line); }

bool StdioBridge::WaitForRawLine(std::string_view needle, std::string* found) {
  for (;;) {
    auto line = rawCh_->Recv(kWait);
    if (!line.ok()) return false;
    if (line->find(needle) != std::string::npos) {
      if (found != nullptr) *found = *line;
      return true;
    }
  }
}

// --- SshLoopback -----------------------------------------------------------------

namespace {

std::string FindSshd() {
  for (const char* p : {"/usr/sbin/sshd", "/usr/bin/sshd"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

int RunShell(const std::string& cmd) { return std::system(cmd.c_str()); }

}  // namespace

std::string SshLoopback::Unavailable() {
  if (FindSshd().empty() || ::access("/usr/bin/ssh", X_OK) != 0 || ::access("/usr/bin/ssh-keygen", X_OK) != 0) {
    return "openssh-server / openssh-client not installed";
  }
  return "";
}

SshLoopback::SshLoopback(const std::string& dir) : sshDir_(dir + "/ssh") {
  // sshd refuses to start without its privilege-separation directory, which
  // its service would make.
  (void)::mkdir("/run/sshd", 0755);
  std::filesystem::create_directories(sshDir_);
  ok_ = ::chmod(dir.c_str(), 0700) == 0 &&
        RunShell("ssh-keygen -q -t ed25519 -N '' -f " + sshDir_ + "/hostkey >/dev/null") == 0 &&
        RunShell("ssh-keygen -q -t ed25519 -N '' -f " + sshDir_ + "/userkey >/dev/null") == 0;
  if (!ok_) return;
  std::filesystem::copy_file(sshDir_ + "/userkey.pub", sshDir_ + "/authorized_keys");
  std::ofstream cfg(sshDir_ + "/sshd_config");
  cfg << "HostKey " << sshDir_ << "/hostkey\n"
      << "AuthorizedKeysFile " << sshDir_ << "/authorized_keys\n"
      << "PasswordAuthentication no\nKbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
      << "PermitRootLogin yes\nStrictModes no\nUsePAM no\nPidFile none\n";
}

std::vector<std::string> SshLoopback::Argv(const std::string& remoteCmd) const {
  std::string user = Env("USER").empty() ? "root" : Env("USER");
  return {"/usr/bin/ssh", "-T", "-F", "/dev/null", "-i", sshDir_ + "/userkey", "-o",
          "ProxyCommand=" + FindSshd() + " -i -f " + sshDir_ + "/sshd_config", "-o", "StrictHostKeyChecking=no", "-o",
          "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR", user + "@loopback",
          remoteCmd};
}

std::unique_ptr<Child> SshLoopback::Start(const std::string& remoteCmd, const std::vector<std::string>& env) const {
  std::string user = Env("USER").empty() ? "root" : Env("USER");
  std::vector<std::string> childEnv = env;
  childEnv.push_back("USER=" + user);
  return std::make_unique<Child>(Argv(remoteCmd), childEnv);
}

bool SshLoopback::CannotRunHere(const std::string& stderrText) {
  return stderrText.find("Privilege separation") != std::string::npos ||
         stderrText.find("must be owned by root") != std::string::npos;
}

}  // namespace connharness
