/*
 * Keeps one queue of ids per key, whose front id holds the turn. Take appends a fresh id and
 * sleeps on a condition variable shared by all keys until its id is in front or its context ends.
 * release removes an id and wakes the sleepers when the front has changed, so each looks again at
 * its own queue.
 */
#include "pkg/rt/turns.h"

#include <algorithm>

namespace rt {

Turns::Turn& Turns::Turn::operator=(Turn&& o) noexcept {
  if (this != &o) {
    Release();
    owner_ = o.owner_;
    key_ = std::move(o.key_);
    id_ = o.id_;
    o.owner_ = nullptr;
  }
  return *this;
}

void Turns::Turn::Release() {
  if (owner_ == nullptr) return;
  owner_->release(key_, id_);
  owner_ = nullptr;
}

base::Result<Turns::Turn> Turns::Take(const Context& ctx, std::string key) {
  std::shared_ptr<State> st = state_;
  uint64_t id;
  {
    base::MutexLock lk(st->mu);
    id = ++st->nextId;
    st->queues[key].push_back(id);
  }
  // Under the lock, so the wake cannot fall between a waiter's look at its
  // context and its sleep.
  DoneRegistration reg = ctx.OnDone([st] {
    base::MutexLock lk(st->mu);
    st->cv.NotifyAll();
  });
  bool mine;
  {
    base::MutexLock lk(st->mu);
    std::deque<uint64_t>& q = st->queues.find(key)->second;
    st->cv.Wait(st->mu, [&]() REQUIRES(st->mu) { return q.front() == id || ctx.Done(); });
    // An ended context wins even when the id has just come to the front; release then passes the
    // turn on.
    mine = !ctx.Done();
  }
  reg.Stop();
  if (mine) return Turn(this, std::move(key), id);
  release(key, id);
  return *ctx.Err();
}

size_t Turns::Waiting(std::string_view key) {
  base::MutexLock lk(state_->mu);
  auto it = state_->queues.find(key);
  // The front id is the holder: ids 7, 8 and 9 give 2.
  return it == state_->queues.end() ? 0 : it->second.size() - 1;
}

void Turns::release(const std::string& key, uint64_t id) {
  base::MutexLock lk(state_->mu);
  auto it = state_->queues.find(key);
  if (it == state_->queues.end()) return;
  std::deque<uint64_t>& q = it->second;
  const bool wasFront = !q.empty() && q.front() == id;
  q.erase(std::remove(q.begin(), q.end(), id), q.end());
  if (q.empty()) {
    state_->queues.erase(it);
  } else if (wasFront) {
    state_->cv.NotifyAll();
  }
}

}  // namespace rt
