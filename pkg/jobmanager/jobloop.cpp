#include "pkg/jobmanager/jobloop.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

#include "pkg/base/log.h"
#include "pkg/jobmanager/jobmanager.h"
#include "pkg/rt/task.h"
#include "pkg/rt/timer.h"
#include "pkg/util/unixutil/acceptor.h"
#include "pkg/util/unixutil/admission.h"
#include "pkg/util/utilfn/linesplitter.h"

namespace jobmanager {

// --- ConnOutput -----------------------------------------------------------------

bool ConnOutput::TryWriteNow(std::string& msg) {
  std::string line = std::move(msg);
  line.push_back('\n');
  bool wake = false;
  {
    base::MutexLock lk(mu_);
    if (closed_ || failed_) return true;
    const bool was = !q_.Empty();
    append_withLock(std::move(line));
    // Behind bytes already waiting the loop writes it; else now.
    if (!was && !flush_withLock()) return true;
    wake = !was && !q_.Empty();
  }
  if (wake) wake_();
  return true;
}

void ConnOutput::WriteLines(std::vector<std::string>& lines) {
  bool wake = false;
  {
    base::MutexLock lk(mu_);
    if (closed_ || failed_) return;
    const bool was = !q_.Empty();
    for (auto& l : lines) {
      l.push_back('\n');
      append_withLock(std::move(l));
    }
    if (!was && !flush_withLock()) return;
    wake = !was && !q_.Empty();
  }
  if (wake) wake_();
}

void ConnOutput::append_withLock(std::string&& line) {
  q_.Push(std::move(line));
  if (q_.Bytes() > kMaxPendingOutputBytes && !failed_) {
    base::Logf("closing connection: more than {} bytes wait for a peer that does not read\n", kMaxPendingOutputBytes);
    failed_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }
}

bool ConnOutput::Pending() {
  base::MutexLock lk(mu_);
  return !q_.Empty() && !closed_ && !failed_;
}

bool ConnOutput::Flush() {
  base::MutexLock lk(mu_);
  if (closed_) return true;
  return flush_withLock();
}

bool ConnOutput::flush_withLock() {
  while (!q_.Empty() && !failed_) {
    iovec iov[unixutil::kMaxGather];
    const size_t n = q_.Gather(iov, unixutil::kMaxGather);
    const unixutil::WriteResult w = unixutil::SendGathered(fd_, iov, n);
    if (w.blocked) return true;
    if (w.err != 0) {
      failed_ = true;
      unixutil::FailWrite(fd_, w.err);
      return false;
    }
    q_.Consume(w.written);
  }
  return !failed_;
}

void ConnOutput::Close() {
  base::MutexLock lk(mu_);
  closed_ = true;
  q_.Clear();
}

// --- JobLoop --------------------------------------------------------------------

struct JobLoop::Conn {
  std::shared_ptr<MainServerConn> Server;
  std::shared_ptr<kuvutil::SocketConn> Sock;
  std::shared_ptr<ConnOutput> Out;
  utilfn::LineSplitter Lines;
  std::deque<std::string> Ready;  // whole lines read and not yet handed on
  std::shared_ptr<std::atomic<bool>> Paused = std::make_shared<std::atomic<bool>>(false);
  bool Gone = false;
};

JobLoop::JobLoop(JobManager* jm, base::UniqueFd listener, std::string socketPath, rt::TimerService& timers)
    : jm_(jm),
      clock_(timers.clock()),
      timers_(rt::LoopTimers::Make(timers, [this] { Wake(); })),
      listener_(std::move(listener)),
      acceptor_(std::in_place, listener_.get(), clock_),
      socketPath_(std::move(socketPath)),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      readBuf_(64 * 1024),
      keepaliveAt_(clock_.Now() + std::chrono::hours(1)) {}

JobLoop::~JobLoop() = default;

void JobLoop::Wake() {
  if (std::this_thread::get_id() == loopThread_.load()) return;
  if (wakePending_.exchange(true)) return;
  const uint64_t one = 1;
  (void)!::write(wakeFd_.get(), &one, sizeof one);
}

void JobLoop::WatchReadable(base::UniqueFd fd, std::function<void()> fn) {
  {
    base::MutexLock lk(watchMu_);
    newWatches_.push_back({std::move(fd), std::move(fn)});
  }
  wakePending_ = false;  // a wake from the loop's own thread must still come
  const uint64_t one = 1;
  (void)!::write(wakeFd_.get(), &one, sizeof one);
}

void JobLoop::RequestTerminate() {
  terminateRequested_.store(true);
  const uint64_t one = 1;
  (void)!::write(wakeFd_.get(), &one, sizeof one);
}

void JobLoop::stopListening() {
  // The file first: while it is gone and the socket still listens, a new job
  // manager for this job either finds this one answering or makes its own
  // socket, which nothing here removes any more.
  if (listener_.valid()) (void)::unlink(socketPath_.c_str());
  acceptor_.reset();
  listener_.reset();
}

bool JobLoop::terminating() {
  if (!terminateStarted_) {
    terminateStarted_ = true;
    base::Logf("job manager terminating\n");
    if (listener_.valid()) (void)::unlink(socketPath_.c_str());
    terminateBy_ = clock_.Now() + kTerminateGrace;
    if (!jm_->SignalCommandGroup(SIGHUP)) return true;
  }
  if (jm_->CommandGroupGone()) return true;
  if (clock_.Now() < terminateBy_) return false;
  if (!killSent_) {
    // The group had its chance: what ignores a hang-up goes now. The loop
    // stays a little longer, so the command is seen to go (and reaped).
    killSent_ = true;
    base::Logf("job manager terminating: the command's group outlived SIGHUP, sending SIGKILL\n");
    if (!jm_->SignalCommandGroup(SIGKILL)) return true;
    terminateBy_ = clock_.Now() + std::chrono::seconds(1);
    return false;
  }
  return true;
}

void JobLoop::acceptPass() {
  if (!acceptor_) return;
  if (acceptor_->Pass([this](base::UniqueFd fd) { addConn(std::move(fd)); }) == unixutil::Acceptor::Outcome::kEnded) {
    stopListening();
  }
}

void JobLoop::addConn(base::UniqueFd fd) {
  if (!PeerIsThisUser(fd.get())) {
    base::Logf("refused a connection from another user\n");
    return;
  }
  auto c = std::make_unique<Conn>();
  c->Sock = std::make_shared<kuvutil::SocketConn>(std::move(fd));
  c->Out = std::make_shared<ConnOutput>(c->Sock->fd(), [this] { Wake(); });
  c->Server = NewMainServerConn(c->Sock, jm_, c->Out, *timers_);
  conns_.push_back(std::move(c));
}

bool JobLoop::readConn(Conn& c) {
  for (int i = 0; i < 4; ++i) {
    const ssize_t n = ::read(c.Sock->fd(), readBuf_.data(), readBuf_.size());
    if (n > 0) {
      if (!c.Server->CountReceived(static_cast<size_t>(n))) return false;
      c.Lines.Feed(std::string_view(readBuf_.data(), static_cast<size_t>(n)), [&c](std::string line) {
        // An empty line is no message: dropped without a word.
        if (!line.empty()) c.Ready.push_back(std::move(line));
      });
      if (static_cast<size_t>(n) < readBuf_.size()) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;  // end of file, or the socket failed or was shut down
  }
  return true;
}

void JobLoop::processLines(Conn& c) {
  while (!c.Paused->load() && !c.Ready.empty()) {
    baseds::RpcInputChType msg{std::move(c.Ready.front()), baseds::NoLinkId};
    c.Ready.pop_front();
    if (c.Server->HandleInputLine(msg)) continue;
    // The endpoint's queue is full: a task waits for room, and this
    // connection is read again once it has handed the message over.
    c.Paused->store(true);
    rt::Go("JobLoop:handOff", [ch = c.Server->InputChan(), msg = std::move(msg), paused = c.Paused, this]() mutable {
      (void)ch->Send(std::move(msg));
      paused->store(false);
      Wake();
    });
  }
}

void JobLoop::closeConn(Conn& c) {
  c.Gone = true;
  c.Server->Close();
  c.Out->Close();
  // On a task: releasing the stream takes the job manager's lock, which a
  // request may hold for a while (starting the command).
  rt::Go("JobLoop:connClosed", [jm = jm_, server = c.Server] {
    jm->disconnectFromStreamHelper(server.get());
    // The endpoint holds its server; letting go ends the cycle once the
    // requests in flight are done.
    server->KuvRpc->SetServerImpl(nullptr);
  });
}

std::vector<pollfd> JobLoop::PollSet() {
  std::vector<pollfd> fds;
  fillPollSet(fds);
  return fds;
}

void JobLoop::fillPollSet(std::vector<pollfd>& fds) {
  fds.clear();
  const std::shared_ptr<StreamManager>& sm = jm_->StreamManager;
  fds.push_back({wakeFd_.get(), POLLIN, 0});
  const bool listening = acceptor_ && acceptor_->Ready();
  fds.push_back({listening ? listener_.get() : -1, POLLIN, 0});
  fds.push_back({sm->WantsRead() ? sm->PtyFd() : -1, POLLIN, 0});
  for (auto& c : conns_) {
    short ev = 0;
    if (!c->Paused->load()) ev |= POLLIN;
    if (c->Out->Pending()) ev |= POLLOUT;
    // A paused connection with nothing to write is left out: poll would
    // still report its hang-up at once on every pass, and the loop spin
    // until the hand-off resumes it (which reads it again).
    fds.push_back({ev != 0 ? c->Sock->fd() : -1, ev, 0});
  }
  for (auto& w : watches_) fds.push_back({w.Fd.get(), POLLIN, 0});
}

void JobLoop::Run() {
  loopThread_ = std::this_thread::get_id();
  const std::shared_ptr<StreamManager> sm = jm_->StreamManager;
  sm->SetWakeHook([this] { Wake(); });
  std::vector<pollfd> fds;
  for (;;) {
    if (terminateRequested_.load() && terminating()) break;
    {
      base::MutexLock lk(watchMu_);
      for (auto& w : newWatches_) watches_.push_back(std::move(w));
      newWatches_.clear();
    }
    fillPollSet(fds);
    const int ptyFd = fds[2].fd;
    const size_t watchAt = 3 + conns_.size();
    const rt::TimePoint timerAt = timers_->RunDue();
    const auto now = clock_.Now();
    auto until = std::min(keepaliveAt_, timerAt);
    if (acceptor_ && acceptor_->Backing()) until = std::min(until, acceptor_->ResumeAt());
    // While terminating, the command's group is looked at again now and then:
    // nothing tells when its last member goes.
    if (terminateStarted_) until = std::min(until, std::min(terminateBy_, now + std::chrono::milliseconds(20)));
    const auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    const int rc = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<int64_t>(waitMs + 1, 0, 3600 * 1000)));
    if (rc < 0 && errno != EINTR) {
      base::Logf("JobLoop: poll: {}\n", base::ErrnoError("poll", errno).message());
      continue;
    }
    if (rc < 0) continue;
    if (clock_.Now() >= keepaliveAt_) {
      base::Logf("keepalive: job manager active\n");
      keepaliveAt_ = clock_.Now() + std::chrono::hours(1);
    }
    if (fds[0].revents & POLLIN) {
      // Drained, then cleared: a wake between the two finds the flag set and
      // writes nothing, its change seen in this pass (the exchange takes its
      // store); one after the clear writes again. Cleared first, the read
      // would take the write of a wake that came between, leaving the flag
      // set with nothing to read: no wake would write again.
      uint64_t v;
      (void)!::read(wakeFd_.get(), &v, sizeof v);
      (void)wakePending_.exchange(false);
    }
    // Acknowledgements first: the room they free is filled from the terminal
    // in the same pass.
    for (size_t i = 0; i < conns_.size(); ++i) {
      Conn& c = *conns_[i];
      const short rev = fds[3 + i].revents;
      if (rev & POLLOUT) (void)c.Out->Flush();
      if ((rev & (POLLIN | POLLHUP | POLLERR)) && !c.Paused->load()) {
        const bool ok = readConn(c);
        processLines(c);
        if (!ok) closeConn(c);
      } else if (!c.Paused->load() && !c.Ready.empty()) {
        processLines(c);  // what was held while the endpoint was full
      }
    }
    std::erase_if(conns_, [](const std::unique_ptr<Conn>& c) { return c->Gone; });
    if (fds[2].revents != 0 || sm->WantsStore() || (ptyFd < 0 && sm->WantsRead())) sm->ReadReady();
    for (size_t i = 0; i < watches_.size(); ++i) {
      if (fds[watchAt + i].revents == 0) continue;
      auto fn = std::move(watches_[i].Fn);
      watches_[i].Fd.reset();
      if (fn) fn();
    }
    std::erase_if(watches_, [](const Watch& w) { return !w.Fd.valid(); });
    if (fds[1].fd >= 0 && (fds[1].revents & POLLIN)) acceptPass();
    if (fds[1].fd >= 0 && (fds[1].revents & (POLLERR | POLLNVAL))) stopListening();
    if (acceptor_ && acceptor_->Backing() && acceptor_->Ready()) acceptPass();
    (void)sm->Pump();
  }
  stopListening();
  for (auto& c : conns_) closeConn(*c);
  conns_.clear();
  timers_->Detach();
}

}  // namespace jobmanager
