// ReadyPoller: the process's watches of descriptors that are to become
// readable (unixutil::EventLoop::WatchReadable), so that streams of pipes
// and devices, which may have nothing to read for a long time, wait without
// a thread each. They are watches of the event loop of the process's
// sockets (LocalLinkLoop()'s Events()), or of a loop on a task of its own
// when there is none.
//
//   auto id = ReadyPoller::Default().Watch(fd, [pump] { pump->Kick(); });
//   ...
//   ReadyPoller::Default().Unwatch(*id);   // before fd is closed
//
// Contract:
// - Watch calls fn once, on the poller's loop, when fd is readable, at its
//   end or failed (a read then tells which). fn must be short and must not
//   block: it starts a task for real work. The descriptor stays the
//   caller's; the poller never reads or closes it.
// - A descriptor that cannot be waited on (a regular file, or a device such
//   as /dev/zero that is always ready) fails with ErrNotPollable(): the
//   caller reads it at once.
// - Unwatch forgets a watch whose fn has not run; once it returns, the
//   poller no longer looks at the descriptor, which may then be closed. A
//   fn already on its way may still run once: fn must tolerate a watch its
//   owner has given up. Unknown and spent ids are ignored.
// - Thread-safe. The poller's lock is a leaf, never held while fn runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "pkg/base/io.h"
#include "pkg/base/mutex.h"
#include "pkg/base/result.h"
#include "pkg/kuvutil/linkloop.h"
#include "pkg/util/unixutil/eventloop.h"

namespace kuvremote {

// "descriptor cannot be polled".
const base::Error& ErrNotPollable();

class ReadyPoller {
 public:
  using WatchId = unixutil::EventLoop::WatchId;  // never 0

  // loop: the event loop to run on, looked up at the first watch (null, or
  // one that gives none: a task of its own).
  explicit ReadyPoller(std::function<std::shared_ptr<kuvutil::LinkLoop>()> loop = nullptr) : loop_(std::move(loop)) {}
  ReadyPoller(const ReadyPoller&) = delete;
  ReadyPoller& operator=(const ReadyPoller&) = delete;

  // The process's poller; its task starts with the first watch and lives
  // for the rest of the process.
  static ReadyPoller& Default();

  base::Result<WatchId> Watch(int fd, std::function<void()> fn) EXCLUDES(mu_);
  void Unwatch(WatchId id) EXCLUDES(mu_);
  // Watches not yet called or given up.
  size_t Watching() EXCLUDES(mu_);

 private:
  // The watches' loop, looked up (or made and started) at the first watch.
  base::Result<unixutil::EventLoop*> events() EXCLUDES(mu_);
  unixutil::EventLoop* made() EXCLUDES(mu_);  // null before the first watch

  const std::function<std::shared_ptr<kuvutil::LinkLoop>()> loop_;

  base::Mutex mu_;  // a leaf
  unixutil::EventLoop* events_ GUARDED_BY(mu_) = nullptr;
  std::shared_ptr<kuvutil::LinkLoop> carrier_ GUARDED_BY(mu_);  // events_'s, when it is one
  std::unique_ptr<unixutil::EventLoop> own_ GUARDED_BY(mu_);    // events_, when there is none
};

}  // namespace kuvremote
