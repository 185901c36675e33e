#include "pkg/util/unixutil/eventloop.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "pkg/base/log.h"
#include "pkg/panichandler/panichandler.h"

namespace unixutil {

namespace {

uint32_t epollEvents(uint32_t interest) {
  uint32_t ev = 0;
  if (interest & EventLoop::kReadable) ev |= EPOLLIN | EPOLLRDHUP;
  if (interest & EventLoop::kWritable) ev |= EPOLLOUT;
  return ev;
}

uint32_t loopEvents(uint32_t ev) {
  uint32_t out = 0;
  if (ev & EPOLLIN) out |= EventLoop::kReadable;
  if (ev & EPOLLOUT) out |= EventLoop::kWritable;
  if (ev & (EPOLLHUP | EPOLLRDHUP)) out |= EventLoop::kHangUp;
  if (ev & EPOLLERR) out |= EventLoop::kError;
  return out;
}

}  // namespace

const base::Error& ErrNotPollable() {
  static const base::Error* err = new base::Error("descriptor cannot be polled");
  return *err;
}

base::Result<std::unique_ptr<EventLoop>> EventLoop::Make(rt::TimerService& timers) {
  base::UniqueFd epfd(::epoll_create1(EPOLL_CLOEXEC));
  if (!epfd.valid()) return base::ErrnoError("epoll_create1", errno);
  base::UniqueFd wakefd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakefd.valid()) return base::ErrnoError("eventfd", errno);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWatchBit;  // watch id 0: the wake-up
  if (::epoll_ctl(epfd.get(), EPOLL_CTL_ADD, wakefd.get(), &ev) != 0) return base::ErrnoError("epoll_ctl", errno);
  return std::unique_ptr<EventLoop>(new EventLoop(std::move(epfd), std::move(wakefd), timers));
}

EventLoop::EventLoop(base::UniqueFd epfd, base::UniqueFd wakefd, rt::TimerService& timers)
    : epfd_(std::move(epfd)),
      wakefd_(std::move(wakefd)),
      timers_(rt::LoopTimers::Make(timers, [this] { Wake(); })) {}

EventLoop::~EventLoop() { timers_->Detach(); }

base::Result<> EventLoop::Add(int fd, uint32_t interest, Handler h) {
  if (fd < 0) return base::Error("EventLoop: no descriptor to add");
  auto [it, fresh] = entries_.try_emplace(fd);
  if (!fresh) return base::Error("EventLoop: descriptor added twice");
  Entry& e = it->second;
  e.handler = std::make_shared<Handler>(std::move(h));
  e.gen = nextGen_++ & 0x7fffffff;  // the top bit of an event's tag marks a watch
  e.interest = interest;
  if (interest != 0) {
    epoll_event ev{};
    ev.events = epollEvents(interest);
    ev.data.u64 = (uint64_t{e.gen} << 32) | static_cast<uint32_t>(fd);
    if (::epoll_ctl(epfd_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
      const int err = errno;
      entries_.erase(it);
      return base::ErrnoError("epoll_ctl", err);
    }
    e.registered = interest;
  }
  return base::Ok();
}

void EventLoop::Change(int fd, uint32_t interest) {
  auto it = entries_.find(fd);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  e.interest = interest;
  if (!e.dirty && e.interest != e.registered) {
    e.dirty = true;
    dirty_.push_back(fd);
  }
}

uint32_t EventLoop::Interest(int fd) const {
  auto it = entries_.find(fd);
  return it == entries_.end() ? 0 : it->second.interest;
}

void EventLoop::Remove(int fd) {
  auto it = entries_.find(fd);
  if (it == entries_.end()) return;
  if (it->second.registered != 0) (void)::epoll_ctl(epfd_.get(), EPOLL_CTL_DEL, fd, nullptr);
  entries_.erase(it);
}

bool EventLoop::applyInterest(int fd, Entry& e) {
  e.dirty = false;
  if (e.interest == e.registered) return true;
  ++interestCalls_;
  if (e.interest == 0) {
    (void)::epoll_ctl(epfd_.get(), EPOLL_CTL_DEL, fd, nullptr);
    e.registered = 0;
    return true;
  }
  epoll_event ev{};
  ev.events = epollEvents(e.interest);
  ev.data.u64 = (uint64_t{e.gen} << 32) | static_cast<uint32_t>(fd);
  if (::epoll_ctl(epfd_.get(), e.registered == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) != 0) {
    // Only a descriptor its owner closed without removing it gets here:
    // the owner's bug, but the loop must not spin on it.
    base::Logf("EventLoop: cannot wait for descriptor {}: {}\n", fd, base::ErrnoError("epoll_ctl", errno).message());
    return false;
  }
  e.registered = e.interest;
  return true;
}

void EventLoop::applyChanges() {
  for (int fd : dirty_) {
    auto it = entries_.find(fd);
    if (it == entries_.end() || !it->second.dirty) continue;
    (void)applyInterest(fd, it->second);
  }
  dirty_.clear();
}

void EventLoop::Post(std::function<void()> fn) {
  {
    base::MutexLock lock(postMu_);
    posted_.push_back(std::move(fn));
  }
  Wake();
}

void EventLoop::Wake() {
  if (wakePending_.exchange(true)) return;
  const uint64_t one = 1;
  (void)!::write(wakefd_.get(), &one, sizeof one);
}

void EventLoop::Stop() {
  stop_.store(true);
  Wake();
}

void EventLoop::runPosted() {
  {
    base::MutexLock lock(postMu_);
    if (posted_.empty()) return;
    running_.swap(posted_);
  }
  for (auto& fn : running_) (void)panichandler::Guard("EventLoop:posted", [&] { fn(); });
  running_.clear();
}

base::Result<EventLoop::WatchId> EventLoop::WatchReadable(int fd, std::function<void()> fn) {
  base::MutexLock lock(watchMu_);
  const WatchId id = nextWatch_++;
  epoll_event ev{};
  // One-shot: a watch ends with its first event, and the owner's next read
  // decides whether it needs another.
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = kWatchBit | id;
  if (::epoll_ctl(epfd_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    if (errno == EPERM) return ErrNotPollable();
    return base::ErrnoError("epoll_ctl", errno);
  }
  watches_.emplace(id, Watch{fd, std::move(fn)});
  return id;
}

void EventLoop::Unwatch(WatchId id) {
  base::MutexLock lock(watchMu_);
  auto it = watches_.find(id);
  if (it == watches_.end()) return;
  (void)::epoll_ctl(epfd_.get(), EPOLL_CTL_DEL, it->second.fd, nullptr);
  watches_.erase(it);
}

size_t EventLoop::Watching() {
  base::MutexLock lock(watchMu_);
  return watches_.size();
}

void EventLoop::runWatch(WatchId id) {
  std::function<void()> fn;
  {
    base::MutexLock lock(watchMu_);
    auto it = watches_.find(id);
    if (it == watches_.end()) return;  // given up meanwhile
    // Removed while the owner cannot have closed the descriptor: that
    // needs Unwatch, and so this lock, first.
    (void)::epoll_ctl(epfd_.get(), EPOLL_CTL_DEL, it->second.fd, nullptr);
    fn = std::move(it->second.fn);
    watches_.erase(it);
  }
  (void)panichandler::Guard("EventLoop:watch", [&] { fn(); });
}

void EventLoop::RunOnce(rt::Duration maxWait) {
  loopThread_.store(std::this_thread::get_id());
  runPosted();
  const rt::TimePoint next = timers_->RunDue();
  if (beforeWait_) beforeWait_();
  applyChanges();
  int timeoutMs = -1;
  const rt::TimePoint now = clock().Now();
  rt::Duration wait = maxWait;
  if (next != rt::TimePoint::max()) wait = std::min(wait, next > now ? next - now : rt::Duration::zero());
  if (wait != rt::Duration::max()) {
    // Rounded up: woken before the deadline the loop would only wait again.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    timeoutMs = static_cast<int>(std::clamp<int64_t>(ms, 0, 3600 * 1000));
  }
  epoll_event events[64];
  const int n = ::epoll_wait(epfd_.get(), events, 64, timeoutMs);
  if (n < 0) {
    if (errno != EINTR) base::Logf("EventLoop: epoll_wait: {}\n", base::ErrnoError("epoll_wait", errno).message());
    return;
  }
  for (int i = 0; i < n; ++i) {
    const uint64_t tag = events[i].data.u64;
    if (tag & kWatchBit) {
      const WatchId id = tag & ~kWatchBit;
      if (id != 0) {
        runWatch(id);
        continue;
      }
      // Drained, then cleared: a wake between the two finds the flag set
      // and writes nothing, its work seen in the next pass (the exchange
      // takes its store); one after the clear writes again. Cleared first,
      // the read could take the write of a wake that came between, leaving
      // the flag set with nothing to read: no wake would write again.
      uint64_t v;
      (void)!::read(wakefd_.get(), &v, sizeof v);
      (void)wakePending_.exchange(false);
      continue;
    }
    const int fd = static_cast<int>(static_cast<uint32_t>(tag));
    auto it = entries_.find(fd);
    // Removed by an earlier handler of this wait (and perhaps added again).
    if (it == entries_.end() || it->second.gen != (tag >> 32) || it->second.registered == 0) continue;
    std::shared_ptr<Handler> h = it->second.handler;  // the handler may remove itself
    (*h)(loopEvents(events[i].events));
  }
}

void EventLoop::Run() {
  while (!stop_.load()) RunOnce();
}

}  // namespace unixutil
