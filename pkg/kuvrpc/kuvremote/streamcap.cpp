#include "pkg/kuvrpc/kuvremote/streamcap.h"

namespace kuvremote {

LinkStreamCap::LinkStreamCap(size_t perLink) : perLink_(perLink), state_(std::make_shared<State>()) {}

base::Result<std::shared_ptr<void>> LinkStreamCap::Take(baseds::LinkId link) {
  {
    base::MutexLock lock(state_->mu);
    size_t& n = state_->open[link];
    if (n >= perLink_) return base::Errorf("too many open streams for this link (at most {})", perLink_);
    ++n;
  }
  // The slot's deleter keeps the state, so it may go after the cap.
  return std::shared_ptr<void>(static_cast<void*>(nullptr), [state = state_, link](void*) {
    base::MutexLock lock(state->mu);
    auto it = state->open.find(link);
    if (it != state->open.end() && --it->second == 0) state->open.erase(it);
  });
}

size_t LinkStreamCap::Open(baseds::LinkId link) {
  base::MutexLock lock(state_->mu);
  auto it = state_->open.find(link);
  return it == state_->open.end() ? 0 : it->second;
}

}  // namespace kuvremote
