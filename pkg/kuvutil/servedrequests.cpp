#include "pkg/kuvutil/servedrequests.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

namespace kuvutil {

using baseds::LinkId;

std::string ServedRequests::keyOf(LinkId link, const std::string& identity) {
  // A link without a credential is an identity of its own; the prefixes keep
  // the two kinds of key apart whatever a credential holds.
  return identity.empty() ? fmt::format("l{}", link) : "t" + identity;
}

size_t ServedRequests::heldBy(const std::string& identity) const {
  auto it = heldBy_.find(identity);
  return it == heldBy_.end() ? 0 : it->second;
}

size_t ServedRequests::capFor(const std::string& key) const {
  // n identities share the places evenly, and the places the division
  // leaves over go one each to the first identities in key order: so the
  // shares add up to the bound, and no place stays idle while each identity
  // waits at its share.
  size_t n = 1;  // the asker's own
  size_t before = 0;  // identities ordered before the asker
  auto count = [&](const std::string& k) {
    ++n;
    before += k < key;
  };
  for (const auto& [k, held] : heldBy_) {
    if (k != key) count(k);
  }
  for (const auto& [k, waiting] : waitingBy_) {
    if (k != key && !heldBy_.contains(k)) count(k);
  }
  const size_t even = kMaxServedLocalLinks / n;
  if (even == 0) return 1;
  return even + (before < kMaxServedLocalLinks % n ? 1 : 0);
}

ServedRequests::Verdict ServedRequests::mayStart(LinkId link, const std::string& identity, bool shared) const {
  auto it = links_.find(link);
  if (it != links_.end() && it->second.served >= kMaxServedPerLocalLink) return Verdict::kLinkFull;
  if (!shared) return Verdict::kStart;
  const std::string key = it != links_.end() ? it->second.identity : keyOf(link, identity);
  if (held_ >= kMaxServedLocalLinks || heldBy(key) >= capFor(key)) return Verdict::kSharedFull;
  return Verdict::kStart;
}

void ServedRequests::rebalance(LinkSlots& slots) {
  const size_t holding = slots.shared - std::min(slots.shared, slots.waitingRoom);
  if (holding == slots.holding) return;
  size_t& by = heldBy_[slots.identity];
  by = by + holding - slots.holding;
  held_ = held_ + holding - slots.holding;
  slots.holding = holding;
  if (by == 0) heldBy_.erase(slots.identity);
}

void ServedRequests::start(LinkId endpoint, LinkId link, const std::string& identity, bool shared) {
  auto [it, inserted] = links_.try_emplace(link);
  LinkSlots& slots = it->second;
  // A link that holds no common place and waits for none is counted under
  // its identity as it is now (it may have authenticated meanwhile).
  if (inserted || (slots.holding == 0 && !slots.waiting)) slots.identity = keyOf(link, identity);
  ++slots.served;
  if (shared) ++slots.shared;
  Count& c = byEndpoint_[{endpoint, link}];
  ++c.served;
  if (shared) ++c.shared;
  rebalance(slots);
}

bool ServedRequests::done(LinkId endpoint, LinkId link) {
  auto bit = byEndpoint_.find({endpoint, link});
  if (bit == byEndpoint_.end()) return false;
  // Which of the pair's requests ended does not matter: those counted in
  // common end first.
  const bool shared = bit->second.shared > 0;
  if (shared) --bit->second.shared;
  if (--bit->second.served == 0) byEndpoint_.erase(bit);
  auto it = links_.find(link);
  if (it == links_.end()) return true;
  LinkSlots& slots = it->second;
  if (slots.served > 0) --slots.served;
  if (shared && slots.shared > 0) --slots.shared;
  rebalance(slots);
  if (slots.served == 0 && slots.waitingRoom == 0 && !slots.waiting) links_.erase(it);
  return true;
}

void ServedRequests::setWaitingForRoom(LinkId link, size_t waiting) {
  auto it = links_.find(link);
  if (it == links_.end()) return;
  it->second.waitingRoom = waiting;
  rebalance(it->second);
}

void ServedRequests::wait(LinkId link, const std::string& identity) {
  LinkSlots& slots = links_[link];
  if (slots.identity.empty()) slots.identity = keyOf(link, identity);
  if (slots.waiting) return;
  slots.waiting = true;
  ++waitingBy_[slots.identity];
  line_.push_back(link);
}

std::vector<LinkId> ServedRequests::takeStartable() {
  std::vector<LinkId> ready;
  if (line_.empty() || held_ >= kMaxServedLocalLinks) return ready;
  std::deque<LinkId> rest;
  size_t granted = 0;
  std::unordered_set<std::string> grantedTo;
  for (LinkId link : line_) {
    auto it = links_.find(link);
    if (it == links_.end()) continue;
    LinkSlots& slots = it->second;
    // Each taken link starts one request at least; no more are handed out
    // than there are places, nor two to one identity in one go (its share
    // is looked at again when it starts).
    if (held_ + granted < kMaxServedLocalLinks && !grantedTo.contains(slots.identity) &&
        heldBy(slots.identity) < capFor(slots.identity)) {
      ++granted;
      grantedTo.insert(slots.identity);
      slots.waiting = false;
      if (auto wit = waitingBy_.find(slots.identity); wit != waitingBy_.end() && --wit->second == 0)
        waitingBy_.erase(wit);
      ready.push_back(link);
    } else {
      rest.push_back(link);
    }
  }
  line_.swap(rest);
  return ready;
}

void ServedRequests::forget(LinkId link) {
  auto it = links_.find(link);
  if (it == links_.end()) return;
  LinkSlots& slots = it->second;
  // What it asked for is cancelled with it: its places are free at once,
  // and the late ends of its requests count for nothing.
  slots.shared = 0;
  slots.waitingRoom = 0;
  rebalance(slots);
  if (slots.waiting) {
    slots.waiting = false;
    if (auto wit = waitingBy_.find(slots.identity); wit != waitingBy_.end() && --wit->second == 0)
      waitingBy_.erase(wit);
    std::erase(line_, link);
  }
  links_.erase(it);
  std::erase_if(byEndpoint_, [link](const auto& entry) { return entry.first.second == link; });
}

size_t ServedRequests::servedOf(LinkId link) const {
  auto it = links_.find(link);
  return it == links_.end() ? 0 : it->second.served;
}

}  // namespace kuvutil
