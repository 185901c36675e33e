#include "pkg/kuvutil/linkloop.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/base/log.h"
#include "pkg/base/mutex.h"
#include "pkg/kuvutil/kuvrouter.h"
#include "pkg/panichandler/panichandler.h"
#include "pkg/util/unixutil/acceptor.h"
#include "pkg/util/unixutil/admission.h"
#include "pkg/util/unixutil/eventloop.h"
#include "pkg/util/unixutil/writequeue.h"
#include "pkg/util/utilfn/linesplitter.h"

namespace kuvutil {
namespace {

using baseds::LinkId;
using unixutil::EventLoop;

// What the loop reads from one connection per turn, so that one busy peer
// never keeps the others waiting long.
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kReadPerTurn = 256 * 1024;
// Messages handed to the router at once at most.
constexpr size_t kDeliverBatch = 64;

uint32_t Interest(bool in, bool out) { return (in ? EventLoop::kReadable : 0u) | (out ? EventLoop::kWritable : 0u); }

void SetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

class SocketLink;

class LinkLoop::Impl : public std::enable_shared_from_this<LinkLoop::Impl> {
 public:
  Impl(std::string name, std::unique_ptr<EventLoop> ev) : name_(std::move(name)), ev_(std::move(ev)) {}

  void Wake() { ev_->Wake(); }
  // Asks the loop to look at conn (resume, close, output) on its thread.
  void Kick(std::shared_ptr<SocketLink> conn) EXCLUDES(mu_);
  void AddConn(std::shared_ptr<SocketLink> conn) EXCLUDES(mu_);
  void Run();
  void Stop() EXCLUDES(mu_);
  size_t Conns() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return count_;
  }

  EventLoop& ev() const { return *ev_; }

  // A listener, handed to the loop's thread.
  struct Listener {
    int fd = -1;
    std::function<void(base::UniqueFd)> onAccept;
    std::function<void()> onEnd;
  };
  void SetListener(Listener l) EXCLUDES(mu_);
  // What a connection's descriptor is ready for (its handler in the loop).
  void connEvent(int fd, uint32_t events) EXCLUDES(mu_);

  std::thread thread;

 private:
  // Once a pass, after the handlers of the last wait: what was asked of the
  // loop, then the accepts that wait.
  void beforeWait() EXCLUDES(mu_);
  void handleKicks() EXCLUDES(mu_);
  void startListening(Listener l);
  void acceptPass();
  void resumeListening();
  void endListening();

  const std::string name_;
  const std::unique_ptr<EventLoop> ev_;
  base::Mutex mu_;
  std::vector<std::shared_ptr<SocketLink>> added_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<SocketLink>> kicked_ GUARDED_BY(mu_);
  std::optional<Listener> newListener_ GUARDED_BY(mu_);
  size_t count_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  // The loop thread's own.
  std::unordered_map<int, std::shared_ptr<SocketLink>> conns_;
  Listener listener_;
  std::optional<unixutil::Acceptor> acceptor_;
  rt::Timers::TimerId resumeTimer_ = 0;  // the end of the accept back-off
  bool listenerReadable_ = false;
  bool listenerEnded_ = false;
  friend class SocketLink;
};

// One connection: a router link whose peer's lines the loop delivers.
class SocketLink final : public AbstractRpcClient, public LoopConn, public std::enable_shared_from_this<SocketLink> {
 public:
  SocketLink(int fd, std::weak_ptr<LinkLoop::Impl> loop, std::weak_ptr<KuvRouter> router, LinkLoop::ConnOptions opts)
      : fd_(fd), loop_(std::move(loop)), router_(std::move(router)), opts_(std::move(opts)) {
    peerInfo_ = opts_.PeerInfo;
  }

  // --- AbstractRpcClient (the router's side) --------------------------------

  std::string GetPeerInfo() override EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return peerInfo_;
  }
  bool SetPeerInfo(std::string peerInfo) override EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    peerInfo_ = std::move(peerInfo);
    return true;
  }
  std::optional<std::string> RecvRpcMessage() override { return std::nullopt; }
  bool SendRpcMessage(std::string&& msg, LinkId, std::string_view) override EXCLUDES(mu_);
  bool FlushesAfterUnlock() const override { return true; }
  void FlushOutput() override EXCLUDES(flushMu_, mu_) { flush(); }
  void CloseLinkOutput() override EXCLUDES(mu_) { requestClose(false); }
  void CloseLinkOutputAfterQueued() override EXCLUDES(mu_) { requestClose(true); }
  void SetRoomCallback(std::function<void()> fn) override EXCLUDES(mu_) {
    auto p = std::make_shared<std::function<void()>>(std::move(fn));
    base::MutexLock lock(mu_);
    roomFn_ = std::move(p);
  }
  void NotifyTrusted() override {
    if (trusted_.exchange(true)) return;
    kickFor(kickTrusted_);
  }
  void NotifyAuthenticating(bool begun) override { authenticating_.fetch_add(begun ? 1 : -1); }
  bool Disconnectable() const override { return opts_.Disconnectable; }
  bool HostOnly() const override { return opts_.HostOnly; }

  // --- LoopConn (the owner's side) ------------------------------------------

  baseds::LinkId Id() const override { return linkId_.load(); }
  bool UnderWay() override EXCLUDES(mu_) {
    if (bytesRead_.load() > 0) return true;
    base::MutexLock lock(mu_);
    if (closed_) return false;
    return unixutil::SocketHasInput(fd_);
  }
  bool Unread() override EXCLUDES(mu_) {
    if (bytesRead_.load() > 0) return false;
    base::MutexLock lock(mu_);
    return !closed_ && unixutil::SocketHasInput(fd_);
  }
  bool HungUp() override EXCLUDES(mu_) {
    if (bytesRead_.load() > 0) return false;
    if (inputEnded_.load()) return true;
    base::MutexLock lock(mu_);
    return closed_ || unixutil::SocketHungUp(fd_);
  }
  bool Authenticating() const override { return authenticating_.load() > 0; }
  bool Trusted() const override { return trusted_.load(); }
  void Close() override EXCLUDES(mu_) { requestClose(false); }

  // --- the loop's side ---------------------------------------------------------

  void setLinkId(baseds::LinkId id) { linkId_.store(id); }
  int fd() const { return fd_; }
  std::string Name() override { return fmt::format("{}#[{}]", linkId_.load(), GetPeerInfo()); }
  const LinkLoop::ConnOptions& opts() const { return opts_; }
  // The router wants input again.
  void resume() { kickFor(kickResume_); }

  // Adds the descriptor to the loop; false when it cannot.
  bool attach(LinkLoop::Impl& loop) EXCLUDES(mu_);
  // Reads what the socket has (as the router allows) and delivers it.
  void readSome(LinkLoop::Impl& loop);
  // Writes what waits (after the router has queued, on EPOLLOUT and when
  // kicked), on whichever thread asks: one writer at a time, and a thread
  // that finds another writing leaves what it queued to that one.
  void flush() EXCLUDES(flushMu_, mu_);
  // What was asked of the loop meanwhile; false once the connection is
  // closed (the loop forgets it).
  bool handleKick(LinkLoop::Impl& loop) EXCLUDES(mu_);
  void closeNow(LinkLoop::Impl& loop) EXCLUDES(flushMu_, mu_);
  bool closed() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return closed_;
  }

 private:
  void requestClose(bool afterQueued) EXCLUDES(mu_);
  void kickFor(std::atomic<bool>& flag) {
    flag.store(true);
    if (auto loop = loop_.lock()) loop->Kick(shared_from_this());
  }
  // Brings the loop's interest in fd_ up to the state under mu_: at once on
  // the loop's thread; elsewhere it returns true, and the caller kicks the
  // loop once it has let go of mu_. Reading is wanted while the router takes
  // input and the peer's has not ended, writing while something waits: a
  // paused connection with nothing to write is left out of the wait, so a
  // peer that has gone meanwhile is found when the router resumes it.
  bool syncInterest_withLock(LinkLoop::Impl& loop) REQUIRES(mu_);
  // What one writer's turn leaves to do once it has let go of flushMu_.
  struct AfterWrite {
    std::shared_ptr<std::function<void()>> room;
    bool kick = false;  // closing, or the loop's interest to bring up to date
  };
  AfterWrite writeQueued() REQUIRES(flushMu_) EXCLUDES(mu_);
  void deliver(std::vector<std::string>& msgs);
  void endInput();

  const int fd_;
  const std::weak_ptr<LinkLoop::Impl> loop_;
  const std::weak_ptr<KuvRouter> router_;
  const LinkLoop::ConnOptions opts_;
  std::atomic<baseds::LinkId> linkId_{baseds::NoLinkId};
  std::atomic<bool> trusted_{false};
  std::atomic<int> authenticating_{0};
  std::atomic<size_t> bytesRead_{0};
  std::atomic<bool> kickResume_{false};
  std::atomic<bool> kickTrusted_{false};

  // The writer's turn, held across the write (never under the router
  // lock); taken before mu_. Whoever holds it is the only one to take
  // messages off out_ or to close fd_, so it writes from out_'s buffers
  // without mu_ while senders queue behind them.
  base::Mutex flushMu_;
  std::atomic<bool> flushWanted_{false};  // queued since the writer last looked
  base::Mutex mu_;  // a leaf, taken under the router lock
  std::string peerInfo_ GUARDED_BY(mu_);
  unixutil::WriteQueue out_ GUARDED_BY(mu_);  // each message with its newline
  bool wantRoom_ GUARDED_BY(mu_) = false;
  std::shared_ptr<std::function<void()>> roomFn_ GUARDED_BY(mu_);
  bool reading_ GUARDED_BY(mu_) = true;    // the router takes input
  bool watched_ GUARDED_BY(mu_) = false;   // added to the loop
  uint32_t interest_ GUARDED_BY(mu_) = 0;  // what the loop was last asked to wait for
  bool broken_ GUARDED_BY(mu_) = false;    // a write failed: nothing more goes out
  bool closeAfterQueued_ GUARDED_BY(mu_) = false;
  bool closeRequested_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;

  // The loop thread's own.
  utilfn::LineSplitter lines_;
  std::atomic<bool> inputEnded_{false};
  size_t untrustedBytes_ = 0;
  std::vector<std::string> ready_;  // complete lines not yet delivered
};

// ---------------------------------------------------------------------------
// SocketLink

bool SocketLink::SendRpcMessage(std::string&& msg, LinkId, std::string_view) {
  base::MutexLock lock(mu_);
  // A connection that is going takes everything and drops it: the router
  // lets the link go soon.
  if (closed_ || broken_ || closeRequested_) return true;
  if (!out_.Empty() && out_.Bytes() >= kMaxLinkQueuedBytes) {
    wantRoom_ = true;
    return false;
  }
  // Written by FlushOutput, once the router has let go of its lock.
  msg.push_back('\n');
  out_.Push(std::move(msg));
  return true;
}

bool SocketLink::syncInterest_withLock(LinkLoop::Impl& loop) {
  if (closed_ || !watched_) return false;
  const uint32_t want = Interest(reading_ && !inputEnded_, !out_.Empty() && !broken_);
  if (want == interest_) return false;
  if (!loop.ev().OnLoopThread()) return true;
  loop.ev().Change(fd_, want);
  interest_ = want;
  return false;
}

bool SocketLink::attach(LinkLoop::Impl& loop) {
  base::MutexLock lock(mu_);
  const uint32_t want = Interest(true, !out_.Empty());
  const int fd = fd_;
  if (!loop.ev().Add(fd, want, [&loop, fd](uint32_t events) { loop.connEvent(fd, events); })) return false;
  watched_ = true;
  interest_ = want;
  return true;
}

void SocketLink::requestClose(bool afterQueued) {
  std::shared_ptr<LinkLoop::Impl> loop = loop_.lock();
  {
    base::MutexLock lock(mu_);
    if (closed_) return;
    if (afterQueued) {
      closeAfterQueued_ = true;
      if (!out_.Empty() && !broken_) {
        // What waits still goes out first (the loop closes once it has).
        if (!loop || !syncInterest_withLock(*loop)) return;
      } else {
        closeRequested_ = true;
      }
    } else {
      closeRequested_ = true;
    }
  }
  if (loop) loop->Kick(shared_from_this());
}

void SocketLink::deliver(std::vector<std::string>& msgs) {
  if (msgs.empty()) return;
  std::shared_ptr<KuvRouter> router = router_.lock();
  bool more = router && router->DeliverInput(linkId_.load(), std::move(msgs));
  msgs.clear();
  if (!more) {
    base::MutexLock lock(mu_);
    reading_ = false;
    if (auto loop = loop_.lock()) (void)syncInterest_withLock(*loop);  // the loop's thread
  }
}

void SocketLink::endInput() {
  if (inputEnded_.exchange(true)) return;
  lines_.Reset();
  {
    base::MutexLock lock(mu_);
    if (auto loop = loop_.lock()) (void)syncInterest_withLock(*loop);  // the loop's thread
  }
  if (opts_.OnInputEnd) opts_.OnInputEnd();
  // The router lets the link go once it has routed what the peer sent, and
  // then closes its output, which closes the connection.
  if (std::shared_ptr<KuvRouter> router = router_.lock()) {
    router->EndInput(linkId_.load());
  } else {
    requestClose(false);
  }
}

void SocketLink::readSome(LinkLoop::Impl& loop) {
  (void)loop;
  {
    base::MutexLock lock(mu_);
    if (!reading_ || closed_) return;
  }
  if (inputEnded_) return;
  char buf[kReadChunk];
  size_t turn = 0;
  while (turn < kReadPerTurn) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      deliver(ready_);
      endInput();
      return;
    }
    turn += static_cast<size_t>(n);
    bytesRead_.fetch_add(static_cast<size_t>(n));
    if (!trusted_.load() && opts_.MaxUntrustedBytes > 0) {
      untrustedBytes_ += static_cast<size_t>(n);
      if (untrustedBytes_ > opts_.MaxUntrustedBytes) {
        base::Logf("local link {} sent more than {} bytes without authenticating, closing it", Name(),
                   opts_.MaxUntrustedBytes);
        requestClose(false);
        return;
      }
    }
    lines_.Feed(std::string_view(buf, static_cast<size_t>(n)), [this](std::string line) {
      // An empty line is no message: dropped without a word.
      if (line.empty()) return;
      ready_.push_back(std::move(line));
      if (ready_.size() >= kDeliverBatch) deliver(ready_);
    });
    deliver(ready_);
    base::MutexLock lock(mu_);
    if (!reading_ || closed_) return;
  }
}

void SocketLink::flush() {
  flushWanted_.store(true);
  // A writer looks at flushWanted_ again after letting go of its turn, so
  // what a thread queued while it wrote is never left behind.
  while (flushWanted_.load()) {
    if (!flushMu_.TryLock()) return;
    AfterWrite after;
    {
      base::MutexLock writer(flushMu_, base::kAdoptLock);
      flushWanted_.store(false);
      after = writeQueued();
    }
    if (after.room && *after.room) (*after.room)();
    if (after.kick) {
      if (auto loop = loop_.lock()) loop->Kick(shared_from_this());
    }
  }
}

SocketLink::AfterWrite SocketLink::writeQueued() {
  AfterWrite after;
  for (;;) {
    iovec iov[unixutil::kMaxGather];
    size_t count = 0;
    {
      base::MutexLock lock(mu_);
      if (closed_ || broken_ || out_.Empty()) break;
      // out_'s buffers stay where they are while senders append: only the
      // writer takes them off.
      count = out_.Gather(iov, unixutil::kMaxGather);
    }
    const unixutil::WriteResult w = unixutil::SendGathered(fd_, iov, count);
    base::MutexLock lock(mu_);
    if (w.blocked) break;
    if (w.err != 0) {
      broken_ = true;
      unixutil::FailWrite(fd_, w.err, opts_.What);
      break;
    }
    out_.Consume(w.written);
  }
  base::MutexLock lock(mu_);
  if (closed_) return after;
  if (broken_) out_.Clear();
  if (out_.Empty() && closeAfterQueued_) {
    closeRequested_ = true;
    after.kick = true;
  }
  if (wantRoom_ && out_.Bytes() <= kMaxLinkQueuedBytes / 2) {
    wantRoom_ = false;
    after.room = roomFn_;
  }
  if (auto loop = loop_.lock(); loop && syncInterest_withLock(*loop)) after.kick = true;
  return after;
}

bool SocketLink::handleKick(LinkLoop::Impl& loop) {
  if (kickTrusted_.exchange(false) && opts_.OnTrusted) opts_.OnTrusted();
  bool closeIt = false;
  {
    base::MutexLock lock(mu_);
    if (closed_) return false;
    closeIt = closeRequested_;
    if (!closeIt) {
      if (kickResume_.exchange(false)) reading_ = true;
      // Also what a writer on another thread changed.
      (void)syncInterest_withLock(loop);
    }
  }
  if (closeIt) {
    closeNow(loop);
    return false;
  }
  flush();
  readSome(loop);
  return !closed();
}

void SocketLink::closeNow(LinkLoop::Impl& loop) {
  {
    base::MutexLock writer(flushMu_);  // no write is under way on fd_
    base::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (watched_) loop.ev().Remove(fd_);
    ::close(fd_);
    out_.Clear();
  }
  // The router learns of it as of the peer going (nothing for a link it
  // has let go already).
  if (!inputEnded_.exchange(true)) {
    if (opts_.OnInputEnd) opts_.OnInputEnd();
    if (std::shared_ptr<KuvRouter> router = router_.lock()) router->EndInput(linkId_.load());
  }
  if (opts_.OnClosed) opts_.OnClosed();
}

// ---------------------------------------------------------------------------
// The loop

void LinkLoop::Impl::Kick(std::shared_ptr<SocketLink> conn) {
  {
    base::MutexLock lock(mu_);
    kicked_.push_back(std::move(conn));
  }
  Wake();
}

void LinkLoop::Impl::AddConn(std::shared_ptr<SocketLink> conn) {
  {
    base::MutexLock lock(mu_);
    added_.push_back(std::move(conn));
    ++count_;
  }
  Wake();
}

void LinkLoop::Impl::SetListener(Listener l) {
  // A listener the loop will never take (it stops, or another came before
  // it was taken) is ended here, so whoever waits for its end is told.
  std::optional<Listener> dropped;
  {
    base::MutexLock lock(mu_);
    if (stopping_) {
      dropped = std::move(l);
    } else {
      dropped.swap(newListener_);
      newListener_ = std::move(l);
    }
  }
  if (dropped && dropped->onEnd) dropped->onEnd();
  Wake();
}

void LinkLoop::Impl::Stop() {
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
  }
  ev_->Stop();
}

void LinkLoop::Impl::connEvent(int fd, uint32_t events) {
  auto it = conns_.find(fd);
  if (it == conns_.end()) return;
  std::shared_ptr<SocketLink> conn = it->second;
  if (events & EventLoop::kWritable) conn->flush();
  if (events & (EventLoop::kReadable | EventLoop::kHangUp | EventLoop::kError)) conn->readSome(*this);
  if (conn->closed()) {
    conns_.erase(fd);
    base::MutexLock lock(mu_);
    --count_;
  }
}

void LinkLoop::Impl::beforeWait() {
  handleKicks();
  // Once the readable links have been read: newcomers wait their turn.
  if (listenerReadable_) acceptPass();
  if (listenerEnded_) endListening();
}

void LinkLoop::Impl::handleKicks() {
  std::vector<std::shared_ptr<SocketLink>> added;
  std::vector<std::shared_ptr<SocketLink>> kicked;
  std::optional<Listener> l;
  {
    base::MutexLock lock(mu_);
    added.swap(added_);
    kicked.swap(kicked_);
    l.swap(newListener_);
  }
  if (l) startListening(std::move(*l));
  for (auto& conn : added) {
    if (!conn->attach(*this)) {
      conn->closeNow(*this);
      base::MutexLock lock(mu_);
      --count_;
      continue;
    }
    conns_[conn->fd()] = conn;
  }
  for (auto& conn : kicked) {
    if (!conn->handleKick(*this)) {
      auto it = conns_.find(conn->fd());
      if (it != conns_.end() && it->second == conn) {
        conns_.erase(it);
        base::MutexLock lock(mu_);
        --count_;
      }
    }
  }
}

void LinkLoop::Impl::startListening(Listener l) {
  if (acceptor_) endListening();
  listener_ = std::move(l);
  acceptor_.emplace(listener_.fd, ev_->clock());
  listenerReadable_ = false;
  listenerEnded_ = false;
  auto added = ev_->Add(listener_.fd, EventLoop::kReadable, [this](uint32_t events) {
    listenerReadable_ = true;
    // Shut down: nothing more will be queued.
    if ((events & EventLoop::kError) != 0 || (events & EventLoop::kHangUp) != 0) listenerEnded_ = true;
  });
  if (!added) {
    acceptor_.reset();
    std::function<void()> onEnd = std::move(listener_.onEnd);
    listener_ = Listener{};
    if (onEnd) onEnd();
  }
}

void LinkLoop::Impl::acceptPass() {
  listenerReadable_ = false;
  if (!acceptor_) return;
  const auto outcome = acceptor_->Pass([this](base::UniqueFd conn) {
    (void)panichandler::Guard("handleNewListenerConn", [&] { listener_.onAccept(std::move(conn)); });
  });
  if (outcome == unixutil::Acceptor::Outcome::kEnded) {
    endListening();
  } else if (outcome == unixutil::Acceptor::Outcome::kBacking && resumeTimer_ == 0) {
    // Until the back-off ends: a listener with a connection queued stays
    // readable, and would be reported at once.
    ev_->Change(listener_.fd, 0);
    std::weak_ptr<Impl> weak = weak_from_this();
    resumeTimer_ = ev_->Timers().ScheduleAt(acceptor_->ResumeAt(), [weak] {
      if (auto self = weak.lock()) self->resumeListening();
    });
  }
}

void LinkLoop::Impl::resumeListening() {
  resumeTimer_ = 0;
  if (!acceptor_) return;
  if (!acceptor_->Ready()) {
    std::weak_ptr<Impl> weak = weak_from_this();
    resumeTimer_ = ev_->Timers().ScheduleAt(acceptor_->ResumeAt(), [weak] {
      if (auto self = weak.lock()) self->resumeListening();
    });
    return;
  }
  ev_->Change(listener_.fd, EventLoop::kReadable);
}

void LinkLoop::Impl::endListening() {
  listenerReadable_ = false;
  listenerEnded_ = false;
  if (!acceptor_) return;
  if (resumeTimer_ != 0) (void)ev_->Timers().Cancel(resumeTimer_);
  resumeTimer_ = 0;
  ev_->Remove(listener_.fd);
  acceptor_.reset();
  std::function<void()> onEnd = std::move(listener_.onEnd);
  listener_ = Listener{};
  if (onEnd) onEnd();
}

void LinkLoop::Impl::Run() {
  ev_->SetBeforeWait([this] { beforeWait(); });
  ev_->Run();
  endListening();
  std::optional<Listener> untaken;
  {
    base::MutexLock lock(mu_);
    stopping_ = true;  // a listener given from now on is ended at once
    untaken.swap(newListener_);
  }
  if (untaken && untaken->onEnd) untaken->onEnd();
  // Stopping: every connection goes, as its peer going would.
  std::unordered_map<int, std::shared_ptr<SocketLink>> conns;
  conns.swap(conns_);
  for (auto& [fd, conn] : conns) conn->closeNow(*this);
  {
    base::MutexLock lock(mu_);
    for (auto& conn : added_) conn->closeNow(*this);
    added_.clear();
    kicked_.clear();
    count_ = 0;
  }
}

// ---------------------------------------------------------------------------
// LinkLoop

LinkLoop::LinkLoop(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

LinkLoop::~LinkLoop() { Stop(); }

base::Result<std::shared_ptr<LinkLoop>> LinkLoop::Start(std::string name, rt::TimerService& timers) {
  auto ev = EventLoop::Make(timers);
  if (!ev) return ev.error();
  auto i = std::make_shared<Impl>("LinkLoop:" + name, std::move(*ev));
  i->thread = std::thread([i, name] {
    (void)panichandler::Guard("LinkLoop:" + name, [&] { i->Run(); });
  });
  return std::shared_ptr<LinkLoop>(new LinkLoop(std::move(i)));
}

std::shared_ptr<LoopConn> LinkLoop::Add(base::UniqueFd sock, const std::shared_ptr<KuvRouter>& router,
                                        ConnOptions opts,
                                        const std::function<void(const std::shared_ptr<LoopConn>&)>& beforeStart) {
  const int fd = sock.release();
  SetNonBlocking(fd);
  auto conn = std::make_shared<SocketLink>(fd, impl_, router, std::move(opts));
  std::weak_ptr<SocketLink> weak = conn;
  auto resume = [weak] {
    if (auto c = weak.lock()) c->resume();
  };
  const LinkId id = conn->opts().Upstream ? router->RegisterPushedUpstream(conn, std::move(resume))
                                          : router->RegisterPushedLink(conn, std::move(resume));
  conn->setLinkId(id);
  if (beforeStart) beforeStart(conn);
  impl_->AddConn(conn);
  return conn;
}

void LinkLoop::Listen(int listenFd, std::function<void(base::UniqueFd)> onAccept, std::function<void()> onListenEnd) {
  Impl::Listener l;
  l.fd = listenFd;
  l.onAccept = std::move(onAccept);
  l.onEnd = std::move(onListenEnd);
  impl_->SetListener(std::move(l));
}

unixutil::EventLoop& LinkLoop::Events() { return impl_->ev(); }

size_t LinkLoop::Conns() { return impl_->Conns(); }

void LinkLoop::Stop() {
  if (!impl_) return;
  impl_->Stop();
  if (impl_->thread.joinable()) {
    if (impl_->thread.get_id() == std::this_thread::get_id()) {
      impl_->thread.detach();
    } else {
      impl_->thread.join();
    }
  }
}

}  // namespace kuvutil
