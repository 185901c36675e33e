/*
 * Starts a child process on pipes or a pseudo-terminal, feeds and reads its streams under
 * deadlines, and reaps it. The constructor opens the descriptors, spawns the program and, with
 * pipes, starts a thread that gathers standard error. Standard input and output are held through
 * shared pointers, so readers and writers given to other threads never have a descriptor closed
 * under them. Wait gives the child a limited time, kills it if need be and keeps its exit code;
 * the destructor does the same for a child nobody waited for, then joins the thread.
 */
#include "pkg/testutil/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include "pkg/base/spawn.h"

namespace testutil {

namespace {

// Both ends of a new pseudo-terminal, the child's end sized and set up as
// opts asks; close-on-exec both.
base::Result<std::pair<base::UniqueFd, base::UniqueFd>> OpenTerminal(const ChildOptions& opts) {
  // O_NOCTTY keeps this process from acquiring the terminal as its own controlling terminal.
  base::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.valid()) return base::ErrnoError("posix_openpt", errno);
  char name[128];
  // The child's end cannot be opened before it has been unlocked, so this comes before the open
  // below.
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0 ||
      ::ptsname_r(master.get(), name, sizeof name) != 0) {
    return base::ErrnoError("pseudo-terminal", errno);
  }
  base::UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave.valid()) return base::ErrnoError(std::string("open ") + name, errno);
  winsize ws{};
  ws.ws_row = opts.Rows;
  ws.ws_col = opts.Cols;
  // Size and mode are set before the child starts, so it never sees the terminal in another state.
  if (::ioctl(slave.get(), TIOCSWINSZ, &ws) != 0) return base::ErrnoError("set terminal size", errno);
  if (opts.RawTerminal) {
    termios t{};
    if (::tcgetattr(slave.get(), &t) != 0) return base::ErrnoError("tcgetattr", errno);
    ::cfmakeraw(&t);
    if (::tcsetattr(slave.get(), TCSANOW, &t) != 0) return base::ErrnoError("tcsetattr", errno);
  }
  return std::make_pair(std::move(master), std::move(slave));
}

// A close-on-exec pipe's reading and writing ends.
bool Pipe(base::UniqueFd* r, base::UniqueFd* w) {
  int fds[2];
  // Without close-on-exec another child could inherit a writing end, and readers would not see the
  // end of the stream until that child was gone too.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  r->reset(fds[0]);
  w->reset(fds[1]);
  return true;
}

}  // namespace

std::string LookPath(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  std::string_view dirs = env != nullptr ? env : "/usr/bin:/bin";
  for (;;) {
    const size_t colon = dirs.find(':');
    // For the last entry colon is npos, and substr takes all that is left. With PATH "/a::/b" and
    // the name sh, the files tried are /a/sh, ./sh and /b/sh.
    const std::string_view dir = dirs.substr(0, colon);
    // An empty entry is the working directory, as for execvp.
    const std::string file = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    struct stat st {};
    // A directory can pass the X_OK test as well, so the file type is checked too.
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0) return file;
    if (colon == std::string_view::npos) return name;
    dirs.remove_prefix(colon + 1);
  }
}

Child::Child(std::vector<std::string> argv, std::vector<std::string> env, ChildOptions opts) {
  // Copied before argv is moved away. Only the path is looked up in PATH; the program still gets
  // argv[0] as the caller wrote it.
  std::string path = argv.empty() ? std::string() : argv[0];
  if (opts.SearchPath) path = LookPath(path);
  base::SpawnOptions spawn{.Path = std::move(path), .Argv = std::move(argv), .Envp = std::move(env), .Dir = opts.Dir};
  // These close whatever they still own on every return. After a successful start that is the
  // child's ends, and it has to be: a writing end left open here would keep reads of the child's
  // output from ever ending.
  base::UniqueFd inR, inW, outR, outW, errR, errW;
  if (opts.Terminal) {
    auto pty = OpenTerminal(opts);
    if (!pty) {
      startError_ = pty.error().message();
      return;
    }
    outR = std::move(pty->first);
    outW = std::move(pty->second);
    // Its own descriptor, so that CloseStdin leaves the output readable.
    inW.reset(::fcntl(outR.get(), F_DUPFD_CLOEXEC, 0));
    if (!inW.valid()) {
      startError_ = base::ErrnoError("dup", errno).message();
      return;
    }
    // All three streams are the terminal's one descriptor, so errR stays invalid and no thread is
    // started for standard error.
    spawn.Fds = {outW.get(), outW.get(), outW.get()};
    spawn.NewSession = true;
    spawn.ControllingTerminal = outW.get();
  } else {
    if (!Pipe(&inR, &inW) || !Pipe(&outR, &outW) || !Pipe(&errR, &errW)) {
      startError_ = base::ErrnoError("pipe", errno).message();
      return;
    }
    spawn.Fds = {inR.get(), outW.get(), errW.get()};
  }
  auto pid = base::Spawn(spawn);
  if (!pid) {
    startError_ = pid.error().message();
    return;
  }
  pid_ = *pid;
  leader_ = opts.Terminal;
  stdin_ = std::make_shared<base::UniqueFd>(std::move(inW));
  stdout_ = std::make_shared<base::UniqueFd>(std::move(outR));
  if (!errR.valid()) return;
  stderr_ = errR.release();
  // Draining in the background keeps the child from blocking on a full pipe. The thread uses mu_
  // and errText_, which are constructed by now, and the destructor joins it before they go.
  errReader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(stderr_, buf, sizeof(buf));
      if (n <= 0) break;
      // Taken only after read returns, so Stderr() does not wait behind a blocked read.
      std::lock_guard<std::mutex> lock(mu_);
      errText_.append(buf, static_cast<size_t>(n));
    }
  });
}

Child::~Child() {
  // pid_ stays -1 when the start failed, and kill with -1 would signal every process this one may
  // signal.
  if (pid_ > 0 && !waited_) {
    // A negative pid addresses the process group, so what the session leader started in its own
    // group dies with it.
    if (leader_) ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    Wait();
  }
  CloseStdin();
  // The join comes before stderr_ is closed, as the thread may still be reading from that
  // descriptor.
  if (errReader_.joinable()) errReader_.join();
  stdout_.reset();
  if (stderr_ >= 0) ::close(stderr_);
}

// Drops only the Child's share; a write in progress holds its own until it is done. A terminal
// child sees no end of input from this, because stdout_ keeps the same side of the terminal open.
void Child::CloseStdin() { stdin_.reset(); }

namespace {

class StdinPipeWriter final : public base::Writer {
 public:
  explicit StdinPipeWriter(std::weak_ptr<base::UniqueFd> fd) : fd_(std::move(fd)) {}
  base::Result<size_t> Write(std::string_view data) override {
    // The lock turns the weak reference into a share for the length of this write. It gives null
    // once CloseStdin has run, and also when the child never started.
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
  // Makes a single write; a short count is reported as false and the rest is not sent.
  return stdin_ && ::write(stdin_->get(), s.data(), s.size()) == static_cast<ssize_t>(s.size());
}

std::optional<std::string> Child::ReadLine(std::chrono::milliseconds wait) {
  std::string line;
  if (!stdout_) return std::nullopt;
  // The deadline covers the whole line, not each byte. A partial line is dropped when the time
  // runs out or the stream ends.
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

bool Child::ReadToEnd(std::string* out, std::chrono::milliseconds wait) {
  if (!stdout_) return true;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  char buf[16384];
  for (;;) {
    // Rounded up, so 0.4 ms left still polls for 1 ms instead of giving up early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Checked in every round, so a child that never stops writing cannot hold the loop past the
    // deadline.
    if (left.count() <= 0) return false;
    pollfd p{stdout_->get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return true;
    if (ready == 0) return false;
    const ssize_t n = ::read(stdout_->get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A terminal's reader gets EIO, not 0, at its end.
    if (n <= 0) return true;
    out->append(buf, static_cast<size_t>(n));
  }
}

// The kernel tells through a pidfd; without one (before Linux 5.3), the
// child's state is looked at every few milliseconds.
bool EndsWithin(pid_t pid, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // A failed call returns -1, which makes pidfd invalid and selects the waitid branch below.
  base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (pidfd.valid()) {
      pollfd p{pidfd.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return false;
    } else {
      siginfo_t info{};
      // WNOWAIT leaves the ended child to be reaped later. While it still runs, the call succeeds
      // with si_pid 0, so info has to start zeroed.
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
      if (info.si_pid == pid) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Tested after the look at the process, so a wait of 0 still checks once.
    if (left.count() <= 0) return false;
  }
}

int Reap(pid_t pid) {
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (r != pid) return -1;
  // An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string DescribeThreads(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  auto read = [](const std::string& path) {
    std::ifstream f(path);
    std::string s((std::istreambuf_iterator<char>(f)), {});
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  };
  std::string out;
  std::error_code ec;
  // With ec a missing directory yields no entries instead of an exception, and the text below then
  // says there are no threads.
  for (const auto& task : std::filesystem::directory_iterator(dir, ec)) {
    const std::string t = task.path().string();
    // stat: "tid (name) S ..."; the name may hold spaces, the state follows its ')'.
    const std::string stat = read(t + "/stat");
    // The last ')' is sought because the name may hold one itself: in "7 (a) b) S 1" the state is
    // two characters after the second. A thread that has gone meanwhile reads as empty text and
    // gets '?'.
    const size_t close = stat.rfind(')');
    const char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
    out += task.path().filename().string() + " " + read(t + "/comm") + " " + state + " " + read(t + "/wchan") + "\n";
  }
  return out.empty() ? "no threads of process " + std::to_string(pid) + "\n" : out;
}

int Child::Wait() {
  // A pid can be reaped only once and its number may then be reused, so later calls return the
  // stored code.
  if (waited_) return code_;
  if (!EndsWithin(pid_, kChildWait)) ::kill(pid_, SIGKILL);
  waited_ = true;
  code_ = Reap(pid_);
  return code_;
}

std::string Child::Stderr() {
  // Joined before mu_ is taken, since the thread needs mu_ to append its last bytes and would
  // otherwise never finish.
  if (waited_ && errReader_.joinable()) errReader_.join();
  std::lock_guard<std::mutex> lock(mu_);
  return errText_;
}

}  // namespace testutil
