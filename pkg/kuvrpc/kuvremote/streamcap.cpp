#include "pkg/kuvrpc/kuvremote/streamcap.h"

#include <algorithm>

namespace kuvremote {

LinkStreamCap::LinkStreamCap(size_t perToken) : perToken_(perToken), state_(std::make_shared<State>()) {}

base::Result<std::shared_ptr<void>> LinkStreamCap::Take(const std::string& identity, baseds::LinkId link) {
  {
    base::MutexLock lock(state_->mu);
    // A request that starts only once its link has gone opens nothing.
    if (auto lit = state_->byLink.find(link); lit != state_->byLink.end() && lit->second.gone) {
      return base::Error(std::string(kStreamAskerGoneText));
    }
    size_t& n = state_->open[identity];
    if (n >= perToken_) return base::Errorf("too many open streams for this token (at most {})", perToken_);
    ++n;
    ++state_->byLink[link].held[identity];
  }
  // The slot's deleter keeps the state, so it may go after the cap. It gives
  // the slot back to the token it was taken for: a link counted anew under
  // another token must not move its older slots there.
  return std::shared_ptr<void>(static_cast<void*>(nullptr), [state = state_, link, identity](void*) {
    base::MutexLock lock(state->mu);
    auto lit = state->byLink.find(link);
    if (lit == state->byLink.end()) return;
    LinkSlots& slots = lit->second;
    auto hit = slots.held.find(identity);
    if (hit == slots.held.end()) return;
    if (!slots.gone) {
      auto it = state->open.find(identity);
      if (it != state->open.end() && --it->second == 0) state->open.erase(it);
    }
    if (--hit->second == 0) slots.held.erase(hit);
    if (slots.held.empty()) state->byLink.erase(lit);
  });
}

void LinkStreamCap::LinkGone(baseds::LinkId link) {
  base::MutexLock lock(state_->mu);
  auto lit = state_->byLink.find(link);
  if (lit == state_->byLink.end() || lit->second.gone) return;
  LinkSlots& slots = lit->second;
  slots.gone = true;
  for (const auto& [identity, held] : slots.held) {
    auto it = state_->open.find(identity);
    if (it == state_->open.end()) continue;
    it->second -= std::min(it->second, held);
    if (it->second == 0) state_->open.erase(it);
  }
}

std::vector<baseds::LinkId> LinkStreamCap::Holders(const std::string& identity) {
  base::MutexLock lock(state_->mu);
  std::vector<baseds::LinkId> links;
  for (const auto& [link, slots] : state_->byLink) {
    if (!slots.gone && slots.held.contains(identity)) links.push_back(link);
  }
  return links;
}

size_t LinkStreamCap::Open(const std::string& identity) {
  base::MutexLock lock(state_->mu);
  auto it = state_->open.find(identity);
  return it == state_->open.end() ? 0 : it->second;
}

}  // namespace kuvremote
