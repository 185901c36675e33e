#include "pkg/kuvrpc/kuvremote/readypoller.h"

#include <utility>

#include "pkg/kuvrpc/kuvremote/connserver.h"
#include "pkg/rt/task.h"

namespace kuvremote {

const base::Error& ErrNotPollable() { return unixutil::ErrNotPollable(); }

ReadyPoller& ReadyPoller::Default() {
  static auto* p = new ReadyPoller(LocalLinkLoop);
  return *p;
}

base::Result<unixutil::EventLoop*> ReadyPoller::events() {
  bool start = false;
  unixutil::EventLoop* ev;
  {
    base::MutexLock lock(mu_);
    if (!events_) {
      auto made = unixutil::EventLoop::Make();
      if (!made) return made.error();
      events_ = std::move(*made);
      start = true;
    }
    ev = events_.get();  // never destroyed once made
  }
  if (start) {
    // On the loop that carries the process's sockets when there is one: the
    // watches cost no task of their own.
    if (std::shared_ptr<kuvutil::LinkLoop> loop = loop_ ? loop_() : nullptr) {
      loop->WatchReadable(ev->fd(), [ev] { ev->RunOnce(rt::Duration::zero()); });
    } else {
      rt::Go("ReadyPoller", [ev] { ev->Run(); });
    }
  }
  return ev;
}

base::Result<ReadyPoller::WatchId> ReadyPoller::Watch(int fd, std::function<void()> fn) {
  auto ev = events();
  if (!ev) return ev.error();
  return (*ev)->WatchReadable(fd, std::move(fn));
}

void ReadyPoller::Unwatch(WatchId id) {
  if (unixutil::EventLoop* ev = made()) ev->Unwatch(id);
}

size_t ReadyPoller::Watching() {
  unixutil::EventLoop* ev = made();
  return ev ? ev->Watching() : 0;
}

unixutil::EventLoop* ReadyPoller::made() {
  base::MutexLock lock(mu_);
  return events_.get();
}

}  // namespace kuvremote
