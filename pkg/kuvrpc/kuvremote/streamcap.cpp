#include "pkg/kuvrpc/kuvremote/streamcap.h"

namespace kuvremote {

LinkStreamCap::LinkStreamCap(size_t perToken) : perToken_(perToken), state_(std::make_shared<State>()) {}

base::Result<std::shared_ptr<void>> LinkStreamCap::Take(const std::string& identity) {
  {
    base::MutexLock lock(state_->mu);
    size_t& n = state_->open[identity];
    if (n >= perToken_) return base::Errorf("too many open streams for this token (at most {})", perToken_);
    ++n;
  }
  // The slot's deleter keeps the state, so it may go after the cap.
  return std::shared_ptr<void>(static_cast<void*>(nullptr), [state = state_, identity](void*) {
    base::MutexLock lock(state->mu);
    auto it = state->open.find(identity);
    if (it != state->open.end() && --it->second == 0) state->open.erase(it);
  });
}

size_t LinkStreamCap::Open(const std::string& identity) {
  base::MutexLock lock(state_->mu);
  auto it = state_->open.find(identity);
  return it == state_->open.end() ? 0 : it->second;
}

}  // namespace kuvremote
