#include "pkg/kuvrpc/kuvremote/readypoller.h"

#include <errno.h>
#include <sys/epoll.h>

#include <utility>
#include <vector>

#include "pkg/kuvrpc/kuvremote/connserver.h"
#include "pkg/rt/task.h"

namespace kuvremote {

const base::Error& ErrNotPollable() {
  static const base::Error* err = new base::Error("descriptor cannot be polled");
  return *err;
}

ReadyPoller& ReadyPoller::Default() {
  static auto* p = new ReadyPoller(LocalLinkLoop);
  return *p;
}

base::Result<ReadyPoller::WatchId> ReadyPoller::Watch(int fd, std::function<void()> fn) {
  bool start = false;
  WatchId id;
  {
    base::MutexLock lock(mu_);
    if (!epoll_.valid()) {
      epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
      if (!epoll_.valid()) return base::ErrnoError("epoll_create1", errno);
    }
    id = nextId_++;
    struct epoll_event ev {};
    // One-shot: a watch ends with its first event, and the next read of the
    // caller's decides whether it needs another.
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = id;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
      if (errno == EPERM) return ErrNotPollable();
      return base::ErrnoError("epoll_ctl", errno);
    }
    watches_.emplace(id, watch{fd, std::move(fn)});
    start = !started_;
    started_ = true;
  }
  if (start) startPolling();
  return id;
}

void ReadyPoller::startPolling() {
  int epfd;
  {
    base::MutexLock lock(mu_);
    epfd = epoll_.get();  // never closed once made
  }
  // On the loop that carries the process's sockets when there is one: the
  // watches cost no task of their own.
  if (std::shared_ptr<kuvutil::LinkLoop> loop = loop_ ? loop_() : nullptr) {
    loop->WatchReadable(epfd, [this, epfd] { dispatch(epfd, 0); });
    return;
  }
  rt::Go("ReadyPoller", [this, epfd] {
    for (;;) dispatch(epfd, -1);
  });
}

void ReadyPoller::Unwatch(WatchId id) {
  base::MutexLock lock(mu_);
  auto it = watches_.find(id);
  if (it == watches_.end()) return;
  (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->second.fd, nullptr);
  watches_.erase(it);
}

size_t ReadyPoller::Watching() {
  base::MutexLock lock(mu_);
  return watches_.size();
}

void ReadyPoller::dispatch(int epfd, int timeoutMs) {
  struct epoll_event events[64];
  int n = ::epoll_wait(epfd, events, 64, timeoutMs);
  if (n < 0) {
    if (errno == EINTR) return;
    base::Panic("ReadyPoller: epoll_wait: " + base::ErrnoError("epoll_wait", errno).message());
  }
  std::vector<std::function<void()>> due;
  {
    base::MutexLock lock(mu_);
    for (int i = 0; i < n; ++i) {
      auto it = watches_.find(events[i].data.u64);
      if (it == watches_.end()) continue;  // given up meanwhile
      // Removed while the owner cannot have closed the descriptor: it
      // needs Unwatch, and so this lock, first.
      (void)::epoll_ctl(epfd, EPOLL_CTL_DEL, it->second.fd, nullptr);
      due.push_back(std::move(it->second.fn));
      watches_.erase(it);
    }
  }
  for (std::function<void()>& fn : due) fn();
}

}  // namespace kuvremote
