#include "pkg/testutil/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pkg/base/spawn.h"

namespace testutil {

Child::Child(std::vector<std::string> argv, std::vector<std::string> env) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  base::UniqueFd inR(in[0]), inW(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  base::UniqueFd outR(out[0]), outW(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return;
  base::UniqueFd errR(err[0]), errW(err[1]);
  std::string path = argv.empty() ? std::string() : argv[0];
  auto pid = base::Spawn({.Path = std::move(path),
                          .Argv = std::move(argv),
                          .Envp = std::move(env),
                          .Fds = {inR.get(), outW.get(), errW.get()}});
  if (!pid) {
    startError_ = pid.error().message();
    return;
  }
  pid_ = *pid;
  stdin_ = std::make_shared<base::UniqueFd>(std::move(inW));
  stdout_ = std::make_shared<base::UniqueFd>(std::move(outR));
  stderr_ = errR.release();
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

std::optional<std::string> Child::ReadLine(std::chrono::milliseconds wait) {
  std::string line;
  if (!stdout_) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{stdout_->get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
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

}  // namespace testutil
