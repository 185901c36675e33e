/*
 * Tests watched pids on a timer and hands the watches of vanished processes to the publish
 * callback. Add charges a watch to its identity, evicting another when the common limit is
 * reached, and queues it in fresh_. After its first test a surviving watch moves to byPid_, which
 * the recurring pass covers. One timer serves both, and onTimer collects pids under the lock,
 * tests them without it, then locks again to apply the answers.
 */
#include "pkg/kuvrpc/kuvremote/badgewatch.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "pkg/base/log.h"
#include "pkg/rt/task.h"

namespace kuvremote {

BadgeWatches::BadgeWatches(Options opts) : opts_(std::move(opts)) {}

base::Result<> BadgeWatches::Add(const kuvrpc::CommandBadgeWatchPidData& data,
                                 std::shared_ptr<kuvutil::KuvRpc> via, const std::optional<std::string>& identity) {
  base::MutexLock lock(mu_);
  if (identity) {
    auto cit = charged_.find(*identity);
    const size_t held = cit == charged_.end() ? 0 : cit->second;
    if (held >= opts_.PerIdentity)
      return base::Errorf("too many badge watches for this token (at most {})", opts_.PerIdentity);
    // The identity's own bound is checked first, so a full token is refused without costing
    // another its watch.
    if (chargedTotal_ >= opts_.Local) {
      std::optional<WatchId> victim = evictionFor_withLock(*identity);
      if (!victim) return base::Errorf("too many badge watches of local clients (at most {})", opts_.Local);
      Watch gone = take_withLock(watches_.find(*victim));
      base::Logf("BadgeWatchPidCommand: dropped the watch of pid {} (badge {}) for a newer one of another token\n",
                 gone.what.Data.Pid, gone.what.Data.BadgeId);
    }
    ++charged_[*identity];
    ++chargedTotal_;
  }
  const WatchId id = nextId_++;
  watches_.emplace(id, Watch{Ended{data, std::move(via)}, identity});
  // The delay is constant and entries are appended under the lock, so the front of fresh_ is the
  // earliest due.
  fresh_.emplace_back(opts_.Timers->clock().Now() + kBadgePollInterval, id);
  arm_withLock();
  return {};
}

size_t BadgeWatches::Live() const {
  base::MutexLock lock(mu_);
  return watches_.size();
}

size_t BadgeWatches::LiveOf(const std::string& identity) const {
  base::MutexLock lock(mu_);
  auto it = charged_.find(identity);
  return it == charged_.end() ? 0 : it->second;
}

std::optional<BadgeWatches::WatchId> BadgeWatches::evictionFor_withLock(const std::string& identity) {
  const std::string* most = nullptr;
  size_t mostHeld = 0;
  for (const auto& [who, n] : charged_) {
    if (n > mostHeld) {
      most = &who;
      mostHeld = n;
    }
  }
  auto cit = charged_.find(identity);
  const size_t held = cit == charged_.end() ? 0 : cit->second;
  // With a limit of 5 and holdings a=3, b=2, a newcomer c holds 0 and takes a place from a. At
  // a=2, b=2, c=1, b holds as many as the largest and gets nothing.
  if (most == nullptr || held >= mostHeld) return std::nullopt;
  // Ids ascend in the map, so the first match is the oldest.
  for (const auto& [id, w] : watches_) {
    if (w.identity && *w.identity == *most) return id;
  }
  return std::nullopt;
}

BadgeWatches::Watch BadgeWatches::take_withLock(std::map<WatchId, Watch>::iterator it) {
  Watch w = std::move(it->second);
  if (auto pit = byPid_.find(w.what.Data.Pid); pit != byPid_.end()) {
    std::erase(pit->second, it->first);
    if (pit->second.empty()) byPid_.erase(pit);
  }
  // A fresh watch's entry in fresh_ is skipped once its id has gone.
  watches_.erase(it);
  if (w.identity) {
    auto cit = charged_.find(*w.identity);
    // Dropping zero counts keeps charged_ to identities with live watches.
    if (cit != charged_.end() && --cit->second == 0) charged_.erase(cit);
    --chargedTotal_;
  }
  return w;
}

void BadgeWatches::arm_withLock() {
  rt::TimePoint next = byPid_.empty() ? rt::TimePoint::max() : nextPass_;
  if (!fresh_.empty()) next = std::min(next, fresh_.front().first);
  // A timer already set to fire sooner is kept: an early firing finds nothing due and arms again.
  if (next == rt::TimePoint::max() || (timer_ != 0 && timerAt_ <= next)) return;
  if (timer_ != 0) (void)opts_.Timers->Cancel(timer_);
  timerAt_ = next;
  // The weak pointer keeps a pending timer from extending the object's life.
  timer_ = opts_.Timers->ScheduleAt(next, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->onTimer();
  });
}

void BadgeWatches::onTimer() {
  std::unordered_set<int64_t> pids;
  std::vector<WatchId> due;  // fresh watches whose first test is now
  // The moment of this pass; the next one is measured from it, however long
  // the tests take.
  rt::TimePoint now;
  {
    base::MutexLock lock(mu_);
    timer_ = 0;
    timerAt_ = rt::TimePoint::max();
    now = opts_.Timers->clock().Now();
    if (!byPid_.empty() && now >= nextPass_) {
      for (const auto& [pid, ids] : byPid_) pids.insert(pid);
      // A steady beat; after a stall the next pass comes at once rather
      // than in a burst of overdue ones.
      nextPass_ = std::max(nextPass_ + kBadgePollInterval, now);
    }
    while (!fresh_.empty() && fresh_.front().first <= now) {
      const WatchId id = fresh_.front().second;
      fresh_.pop_front();
      auto it = watches_.find(id);
      if (it == watches_.end()) continue;
      due.push_back(id);
      pids.insert(it->second.what.Data.Pid);
    }
  }
  // Each distinct pid once, with no lock held: the pass and the first tests
  // of this moment share the answer.
  std::unordered_set<int64_t> gone;
  for (int64_t pid : pids) {
    if (!opts_.IsPidRunning(pid)) gone.insert(pid);
  }
  std::vector<Ended> ended;
  {
    base::MutexLock lock(mu_);
    for (WatchId id : due) {
      // Add may have evicted this watch while the lock was released for the tests, so the id is
      // looked up again.
      auto it = watches_.find(id);
      if (it == watches_.end() || gone.contains(it->second.what.Data.Pid)) continue;
      // The first watch to join an empty pass sets its beat; later ones take the beat as it is, so
      // their second test can come in under a second.
      if (byPid_.empty()) nextPass_ = now + kBadgePollInterval;
      byPid_[it->second.what.Data.Pid].push_back(id);
    }
    for (int64_t pid : gone) {
      // The pass's watches of pid, and the fresh ones tested now (those not
      // yet due wait for their own first test).
      std::vector<WatchId> ids;
      // Copied because take_withLock edits and may erase this very list.
      if (auto pit = byPid_.find(pid); pit != byPid_.end()) ids = pit->second;
      for (WatchId id : due) {
        auto it = watches_.find(id);
        if (it != watches_.end() && it->second.what.Data.Pid == pid) ids.push_back(id);
      }
      std::sort(ids.begin(), ids.end());
      for (WatchId id : ids) {
        auto it = watches_.find(id);
        if (it != watches_.end()) ended.push_back(take_withLock(it).what);
      }
    }
    arm_withLock();
  }
  if (ended.empty()) return;
  // The task owns copies of what it needs and no pointer to this object, so it can outlive it.
  rt::Go("BadgeWatchPidCommand", [publish = opts_.Publish, ended = std::move(ended)]() mutable {
    publish(std::move(ended));
  });
}

}  // namespace kuvremote
