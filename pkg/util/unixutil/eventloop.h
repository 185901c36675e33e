// EventLoop: one thread's descriptors, timers and handed-over work over one
// epoll, as redis's ae.c carries every descriptor of its process.
//
//   auto loop = unixutil::EventLoop::Make(timers);           // timers: the clock's service
//   (*loop)->Add(fd, EventLoop::kReadable, [](uint32_t ev) { ... });
//   (*loop)->SetBeforeWait([] { ... });                      // once a pass, before it waits
//   (*loop)->Post([] { ... });                               // from any thread
//   (*loop)->Run();                                          // until Stop()
//
// A pass (RunOnce) runs, in this order: the work posted since the last
// pass, in the order posted; the loop's timers that are due; the before-wait
// hook; then it waits, at most until the earliest timer (and maxWait), and
// calls the handler of each descriptor that is ready with what it is ready
// for (kReadable, kWritable, kHangUp, kError).
//
// Contract:
// - Add, Change and Remove are for the loop's thread (or before the loop
//   first runs). A descriptor is not owned. Change records the interest the
//   next wait is to have: a descriptor whose interest flips and flips back
//   within a pass costs no system call, and one that keeps its interest
//   costs none. A descriptor with no interest is left out of the wait
//   altogether, so its hang-up or error is not reported either (a paused
//   connection whose peer has gone waits until it is resumed, instead of
//   waking the loop on every pass). Remove takes effect at once: the
//   descriptor may be closed as soon as it returns, and its handler is
//   called no more, even for events of the same wait.
// - A handler runs on the loop's thread and must not block; it may Add,
//   Change and Remove any descriptor, its own among them.
// - Post and Wake are thread-safe; repeated wake-ups before the loop looks
//   again cost one write between them (the loop's eventfd). Wake is
//   async-signal-safe.
// - WatchReadable calls fn once, on the loop's thread, when fd becomes
//   readable, at its end or failed; it is thread-safe and returns at once. A
//   descriptor that cannot be waited on (a regular file, or a device such
//   as /dev/zero that is always ready) fails with ErrNotPollable(): the
//   caller reads it at once. Unwatch forgets a
//   watch whose fn has not run; once it returns the loop no longer looks at
//   the descriptor, which may then be closed; a fn already on its way may
//   still run once. Unknown and spent ids are ignored.
// - Timers() are the loop's own (rt::LoopTimers, on the clock of the service
//   given to Make); they move to that service when the loop is destroyed.
// - Stop (any thread) makes Run return after the pass under way.
// - fd() is the loop's epoll descriptor. A loop is run by Run (or RunOnce
//   in tests), not carried by another loop: work posted during a pass may
//   leave fd() unreadable until the next pass.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/base/io.h"
#include "pkg/base/mutex.h"
#include "pkg/base/result.h"
#include "pkg/rt/clock.h"
#include "pkg/rt/looptimers.h"
#include "pkg/rt/timer.h"

namespace unixutil {

// "descriptor cannot be polled".
const base::Error& ErrNotPollable();

class EventLoop {
 public:
  enum : uint32_t { kReadable = 1, kWritable = 2, kHangUp = 4, kError = 8 };
  using Handler = std::function<void(uint32_t events)>;
  using WatchId = uint64_t;  // never 0

  // Error: the system's (epoll, eventfd).
  static base::Result<std::unique_ptr<EventLoop>> Make(rt::TimerService& timers = rt::TimerService::Default());
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Loop thread only. interest: kReadable and/or kWritable (or 0).
  base::Result<> Add(int fd, uint32_t interest, Handler h);
  void Change(int fd, uint32_t interest);
  void Remove(int fd);
  // The interest recorded for fd (0 for a descriptor not added).
  uint32_t Interest(int fd) const;

  // Any thread.
  void Post(std::function<void()> fn) EXCLUDES(postMu_);
  void Wake();
  base::Result<WatchId> WatchReadable(int fd, std::function<void()> fn) EXCLUDES(watchMu_);
  void Unwatch(WatchId id) EXCLUDES(watchMu_);
  size_t Watching() EXCLUDES(watchMu_);
  void Stop();

  int fd() const { return epfd_.get(); }
  rt::LoopTimers& Timers() { return *timers_; }
  rt::Clock& clock() const { return timers_->clock(); }
  void SetBeforeWait(std::function<void()> fn) { beforeWait_ = std::move(fn); }

  // One pass, waiting at most maxWait (0: only what is ready now).
  void RunOnce(rt::Duration maxWait = rt::Duration::max());
  void Run();
  // Whether the calling thread is the one that runs the loop.
  bool OnLoopThread() const { return std::this_thread::get_id() == loopThread_.load(); }
  // epoll_ctl calls made for interest changes so far (loop thread).
  uint64_t InterestCalls() const { return interestCalls_; }

 private:
  struct Entry {
    std::shared_ptr<Handler> handler;
    uint32_t gen = 0;
    uint32_t interest = 0;    // what the next wait is to have
    uint32_t registered = 0;  // what the epoll set has (0: not in it)
    bool dirty = false;
  };
  struct Watch {
    int fd;
    std::function<void()> fn;
  };
  static constexpr uint64_t kWatchBit = uint64_t{1} << 63;

  EventLoop(base::UniqueFd epfd, base::UniqueFd wakefd, rt::TimerService& timers);
  bool applyInterest(int fd, Entry& e);
  void applyChanges();
  void runPosted() EXCLUDES(postMu_);
  void runWatch(WatchId id) EXCLUDES(watchMu_);

  base::UniqueFd epfd_;
  base::UniqueFd wakefd_;
  std::shared_ptr<rt::LoopTimers> timers_;
  std::atomic<bool> wakePending_{false};
  std::atomic<bool> stop_{false};
  std::atomic<std::thread::id> loopThread_{};
  std::function<void()> beforeWait_;
  std::unordered_map<int, Entry> entries_;  // the loop's
  std::vector<int> dirty_;                  // the loop's
  uint32_t nextGen_ = 1;
  uint64_t interestCalls_ = 0;
  base::Mutex postMu_;  // a leaf
  std::vector<std::function<void()>> posted_ GUARDED_BY(postMu_);
  std::vector<std::function<void()>> running_;  // the loop's
  base::Mutex watchMu_;  // a leaf, never held while a fn runs
  WatchId nextWatch_ GUARDED_BY(watchMu_) = 1;
  std::unordered_map<WatchId, Watch> watches_ GUARDED_BY(watchMu_);
};

}  // namespace unixutil
