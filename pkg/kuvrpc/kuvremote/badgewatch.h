// BadgeWatches: the live "badgewatchpid" watches of a connection server. A
// watch outlives the link that asked for it (the command replies at once and
// the badge clears when the process ends), so what a local client may hold
// is bounded by its token, and what the watches cost grows with the distinct
// pids watched, not with the requests.
//
//   BadgeWatches watches({.Timers = &timers, .Publish = publishClear});
//   auto r = watches.Add(req, via, "token:<identity>");  // or nullopt: the host's
//
// Rules:
// - A watch's pid is first tested one second after its request (never at
//   once), then with every watch in one pass a second, which tests each
//   distinct pid once. Once its pid is gone, the watch ends: Publish gets it
//   (each watch its own, no de-duplication), from a task of the watches'
//   own that hands them on one after another.
// - Watches charged to an identity (a local client's token) are bounded:
//   at most PerIdentity live for one identity ("too many badge watches for
//   this token (at most 256)"), and at most Local for all identities
//   together. Past Local, a newcomer whose identity holds fewer than the
//   identity holding the most takes the place of that identity's oldest
//   watch, which ends unpublished with a log line; a newcomer holding as
//   many is refused ("too many badge watches of local clients (at most
//   4096)"). Watches charged to no identity (the host's) are not capped.
//   A watch is charged until it ends.
//
// Thread safety: Add and the counters may be called from any thread. The
// tests and the pass run on Timers (short, never blocking: a liveness test
// sends no signal); the lock is a leaf, never held across a test or a
// publish.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/base/mutex.h"
#include "pkg/base/result.h"
#include "pkg/kuvrpc/kuvrpctypes_auth.h"
#include "pkg/kuvutil/kuvrpc.h"
#include "pkg/rt/timer.h"

namespace kuvremote {

inline constexpr size_t kMaxBadgeWatchesPerToken = 256;
inline constexpr size_t kMaxBadgeWatchesLocal = 4096;
inline constexpr auto kBadgePollInterval = std::chrono::seconds(1);

class BadgeWatches : public std::enable_shared_from_this<BadgeWatches> {
 public:
  // One watch as Publish gets it: the request and the endpoint to publish
  // through.
  struct Ended {
    kuvrpc::CommandBadgeWatchPidData Data;
    std::shared_ptr<kuvutil::KuvRpc> Via;
  };
  struct Options {
    rt::Timers* Timers = nullptr;  // required; must outlive the watches
    std::function<bool(int64_t pid)> IsPidRunning;
    // Publishes the ended watches, in order; runs on a task, may wait.
    std::function<void(std::vector<Ended>)> Publish;
    size_t PerIdentity = kMaxBadgeWatchesPerToken;
    size_t Local = kMaxBadgeWatchesLocal;
  };

  explicit BadgeWatches(Options opts);

  // Starts a watch of data.Pid (already checked), charged to identity
  // (nullopt: not capped), or the refusal above.
  base::Result<> Add(const kuvrpc::CommandBadgeWatchPidData& data, std::shared_ptr<kuvutil::KuvRpc> via,
                     const std::optional<std::string>& identity) EXCLUDES(mu_);

  size_t Live() const EXCLUDES(mu_);
  size_t LiveOf(const std::string& identity) const EXCLUDES(mu_);

 private:
  struct Watch {
    Ended what;
    std::optional<std::string> identity;
  };
  using WatchId = uint64_t;  // grows: a smaller id is an older watch

  void arm_withLock() REQUIRES(mu_);
  void onTimer() EXCLUDES(mu_);
  // Forgets the watch and its charge; the watch itself, moved out.
  Watch take_withLock(std::map<WatchId, Watch>::iterator it) REQUIRES(mu_);
  // The charged watch that gives way to a newcomer of identity, if any.
  std::optional<WatchId> evictionFor_withLock(const std::string& identity) REQUIRES(mu_);

  const Options opts_;
  mutable base::Mutex mu_;
  std::map<WatchId, Watch> watches_ GUARDED_BY(mu_);
  // Watches before their first test, by due time (request order).
  std::deque<std::pair<rt::TimePoint, WatchId>> fresh_ GUARDED_BY(mu_);
  // Watches in the shared pass, by pid.
  std::unordered_map<int64_t, std::vector<WatchId>> byPid_ GUARDED_BY(mu_);
  std::unordered_map<std::string, size_t> charged_ GUARDED_BY(mu_);
  size_t chargedTotal_ GUARDED_BY(mu_) = 0;
  WatchId nextId_ GUARDED_BY(mu_) = 1;
  rt::TimePoint nextPass_ GUARDED_BY(mu_) = rt::TimePoint::max();
  rt::Timers::TimerId timer_ GUARDED_BY(mu_) = 0;
  rt::TimePoint timerAt_ GUARDED_BY(mu_) = rt::TimePoint::max();
};

}  // namespace kuvremote
