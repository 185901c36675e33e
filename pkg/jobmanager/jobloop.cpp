#include "pkg/jobmanager/jobloop.h"

#include <errno.h>
#include <signal.h>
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
      loop_([&] {
        auto l = unixutil::EventLoop::Make(timers);
        // Without its loop the job manager can do nothing at all.
        if (!l) base::Panic("JobLoop: " + l.error().message());
        return std::move(*l);
      }()),
      listener_(std::move(listener)),
      socketPath_(std::move(socketPath)),
      readBuf_(64 * 1024) {
  if (listener_.valid()) acceptor_.emplace(listener_.get(), clock_);
  loop_->SetBeforeWait([this] { beforeWait(); });
}

JobLoop::~JobLoop() { cancelTimers(); }

void JobLoop::cancelTimers() {
  // Ours touch the loop: none may move to the fallback service and outlive it.
  for (rt::Timers::TimerId* id : {&keepaliveTimer_, &lookTimer_}) {
    if (*id != 0) (void)loop_->Timers().Cancel(*id);
    *id = 0;
  }
  lookBy_ = rt::TimePoint::max();
}

void JobLoop::Wake() {
  // The loop's own thread is in a pass, whose end looks at everything again.
  if (loop_->OnLoopThread()) return;
  loop_->Wake();
}

void JobLoop::RequestTerminate() {
  terminateRequested_.store(true);
  loop_->Wake();
}

void JobLoop::stopListening() {
  // The file first: while it is gone and the socket still listens, a new job
  // manager for this job either finds this one answering or makes its own
  // socket, which nothing here removes any more.
  if (listener_.valid()) {
    (void)::unlink(socketPath_.c_str());
    loop_->Remove(listener_.get());
  }
  acceptor_.reset();
  listener_.reset();
  listenerReadable_ = false;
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

void JobLoop::lookAgainBy(rt::TimePoint at) {
  if (at >= lookBy_) return;
  lookBy_ = at;
  if (lookTimer_ != 0) (void)loop_->Timers().Cancel(lookTimer_);
  lookTimer_ = loop_->Timers().ScheduleAt(at, [this] {
    lookTimer_ = 0;
    lookBy_ = rt::TimePoint::max();
  });
}

void JobLoop::keepalive() {
  base::Logf("keepalive: job manager active\n");
  keepaliveTimer_ = loop_->Timers().Schedule(std::chrono::hours(1), [this] { keepalive(); });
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
  c->Server = NewMainServerConn(c->Sock, jm_, c->Out, loop_->Timers());
  Conn* raw = c.get();
  if (auto r = loop_->Add(c->Sock->fd(), unixutil::EventLoop::kReadable, [this, raw](uint32_t ev) { onConnReady(*raw, ev); });
      !r) {
    base::Logf("JobLoop: cannot wait for a connection: {}\n", r.error().message());
    c->Gone = true;
    c->Server->Close();
    c->Out->Close();
    c->Server->KuvRpc->SetServerImpl(nullptr);
    return;
  }
  conns_.push_back(std::move(c));
}

void JobLoop::onConnReady(Conn& c, uint32_t ev) {
  if (c.Gone) return;
  if (ev & unixutil::EventLoop::kWritable) (void)c.Out->Flush();
  if ((ev & (unixutil::EventLoop::kReadable | unixutil::EventLoop::kHangUp | unixutil::EventLoop::kError)) &&
      !c.Paused->load()) {
    const bool ok = readConn(c);
    processLines(c);
    if (!ok) closeConn(c);
  }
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
  loop_->Remove(c.Sock->fd());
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

void JobLoop::start() {
  if (started_) return;
  started_ = true;
  jm_->StreamManager->SetWakeHook([this] { Wake(); });
  if (listener_.valid()) {
    // Newcomers are taken once the readable connections have been read.
    // A listener shut down or failed is readable too: the accept pass finds
    // out and ends listening.
    if (auto r = loop_->Add(listener_.get(), unixutil::EventLoop::kReadable, [this](uint32_t) { listenerReadable_ = true; });
        !r) {
      base::Logf("JobLoop: cannot wait for the job socket: {}\n", r.error().message());
      stopListening();
    }
  }
  keepaliveTimer_ = loop_->Timers().Schedule(std::chrono::hours(1), [this] { keepalive(); });
}

void JobLoop::beforeWait() {
  if (terminateRequested_.load() && terminating()) {
    done_ = true;
    loop_->Wake();  // the wait ahead ends at once, and Run with it
    return;
  }
  const std::shared_ptr<StreamManager>& sm = jm_->StreamManager;
  for (auto& c : conns_) {
    if (!c->Gone && !c->Paused->load() && !c->Ready.empty()) processLines(*c);  // held while the endpoint was full
  }
  std::erase_if(conns_, [](const std::unique_ptr<Conn>& c) { return c->Gone; });
  // Acknowledgements were taken as the connections were read: the room they
  // freed is filled from the terminal now. A terminal the last wait left out
  // (the ring was full) is read at once when there is room again.
  if (ptyReadable_ || sm->WantsStore() || (!ptyWaited_ && sm->WantsRead())) sm->ReadReady();
  ptyReadable_ = false;
  if (listenerReadable_) {
    listenerReadable_ = false;
    acceptPass();
  }
  if (acceptor_ && acceptor_->Backing() && acceptor_->Ready()) acceptPass();
  (void)sm->Pump();

  // What the next wait waits for.
  if (ptyFd_ < 0) {
    if (const int fd = sm->PtyFd(); fd >= 0) {
      if (auto r = loop_->Add(fd, 0, [this](uint32_t) { ptyReadable_ = true; }); r) {
        ptyFd_ = fd;
      } else {
        base::Logf("JobLoop: cannot wait for the terminal: {}\n", r.error().message());
      }
    }
  }
  ptyWaited_ = ptyFd_ >= 0 && sm->WantsRead();
  if (ptyFd_ >= 0) loop_->Change(ptyFd_, ptyWaited_ ? unixutil::EventLoop::kReadable : 0);
  if (listener_.valid()) {
    const bool listening = acceptor_ && acceptor_->Ready();
    loop_->Change(listener_.get(), listening ? unixutil::EventLoop::kReadable : 0);
    if (acceptor_ && acceptor_->Backing()) lookAgainBy(acceptor_->ResumeAt());
  }
  for (auto& c : conns_) {
    uint32_t ev = 0;
    if (!c->Paused->load()) ev |= unixutil::EventLoop::kReadable;
    if (c->Out->Pending()) ev |= unixutil::EventLoop::kWritable;
    // A paused connection with nothing to write waits for nothing: the loop
    // would still hear its hang-up on every pass until the hand-off resumes
    // it (which reads it again).
    loop_->Change(c->Sock->fd(), ev);
  }
  // While terminating, the command's group is looked at again now and then:
  // nothing tells when its last member goes.
  if (terminateStarted_) lookAgainBy(std::min(terminateBy_, clock_.Now() + std::chrono::milliseconds(20)));
}

void JobLoop::RunOnce(rt::Duration maxWait) {
  start();
  loop_->RunOnce(maxWait);
}

void JobLoop::Run() {
  start();
  while (!done_) loop_->RunOnce();
  stopListening();
  for (auto& c : conns_) {
    if (!c->Gone) closeConn(*c);
  }
  conns_.clear();
  cancelTimers();
  loop_->Timers().Detach();
}

}  // namespace jobmanager
