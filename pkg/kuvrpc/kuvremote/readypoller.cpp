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
  if (unixutil::EventLoop* ev = made()) return ev;  // never destroyed once looked up
  // On the loop that carries the process's sockets when there is one: the
  // watches cost no task of their own. Looked up with no lock held.
  std::shared_ptr<kuvutil::LinkLoop> loop = loop_ ? loop_() : nullptr;
  base::MutexLock lock(mu_);
  if (events_ != nullptr) return events_;
  if (loop) {
    carrier_ = std::move(loop);
    events_ = &carrier_->Events();
    return events_;
  }
  auto own = unixutil::EventLoop::Make();
  if (!own) return own.error();
  own_ = std::move(*own);
  events_ = own_.get();
  rt::Go("ReadyPoller", [ev = events_] { ev->Run(); });
  return events_;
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
  return events_;
}

}  // namespace kuvremote
