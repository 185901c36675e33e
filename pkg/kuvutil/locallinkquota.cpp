#include "pkg/kuvutil/locallinkquota.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <tuple>

namespace kuvutil {

size_t LocalLinkQuota::countOf(const std::string& credential) const {
  auto it = linksOf_.find(credential);
  return it == linksOf_.end() ? 0 : it->second.size();
}

const std::string* LocalLinkQuota::credentialOf(baseds::LinkId link) const {
  auto it = credentialOf_.find(link);
  return it == credentialOf_.end() ? nullptr : &it->second;
}

LocalLinkQuota::Decision LocalLinkQuota::admit(baseds::LinkId link, const std::string& credential, const Busy& busy,
                                               const LastActive& lastActive) {
  Decision d;
  // A link counted already is counted again under its new credential.
  leave(link);
  const size_t own = countOf(credential);
  if (own >= kMaxLinksPerToken) {
    d.refusal = fmt::format("too many links for this token (at most {})", kMaxLinksPerToken);
    return d;
  }
  if (total() >= kMaxLocalLinks) {
    // The credentials holding the most give way, and only to one holding
    // fewer: equals cannot push each other out. Among several holding as
    // many, the first link in the order (idle before busy, then silent
    // longest, then oldest) goes, whichever holds it, so the outcome never
    // depends on the order credentials are kept in.
    size_t most = 0;
    for (const auto& [cred, links] : linksOf_) most = std::max(most, links.size());
    if (most <= own) {
      d.refusal = fmt::format("too many local links (at most {})", kMaxLocalLinks);
      return d;
    }
    using Rank = std::tuple<bool, rt::TimePoint, baseds::LinkId>;
    std::optional<Rank> first;
    for (const auto& [cred, links] : linksOf_) {
      if (links.size() != most) continue;
      for (baseds::LinkId candidate : links) {
        const Rank rank{busy(candidate), lastActive(candidate), candidate};
        if (!first || rank < *first) first = rank;
      }
    }
    const baseds::LinkId victim = std::get<2>(*first);
    leave(victim);
    d.evicted = victim;
  }
  credentialOf_[link] = credential;
  linksOf_[credential].insert(link);
  d.admitted = true;
  return d;
}

void LocalLinkQuota::leave(baseds::LinkId link) {
  auto it = credentialOf_.find(link);
  if (it == credentialOf_.end()) return;
  if (auto lit = linksOf_.find(it->second); lit != linksOf_.end()) {
    lit->second.erase(link);
    if (lit->second.empty()) linksOf_.erase(lit);
  }
  credentialOf_.erase(it);
}

}  // namespace kuvutil
