// LocalLinkQuota: how many trusted local links (a KuvRouter's
// Disconnectable() ones) each credential holds, and which link gives way when
// they are too many (kuvrouter.h states the rules).
//
// A credential may hold kMaxLinksPerToken links; past that its next link is
// refused. All credentials together may hold kMaxLocalLinks; past that a
// newcomer whose credential holds fewer links than the credential holding
// the most always takes the place of one of that credential's links: the
// one idle longest, a link the caller calls busy (a request in flight, a
// subscription) only when none is idle, then the one whose last message is
// oldest; among credentials holding equally many, that link of any of them,
// the older link when equally idle. A newcomer whose credential holds as
// many as the most is refused: equals cannot push each other out. So no
// credential can keep another's clients out.
//
// Thread safety: none of its own; its owner's lock (the router's) is held
// for every call.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "pkg/baseds/baseds.h"
#include "pkg/rt/clock.h"

namespace kuvutil {

// Trusted local links one credential may hold, and all of them together.
inline constexpr size_t kMaxLinksPerToken = 32;
inline constexpr size_t kMaxLocalLinks = 512;

class LocalLinkQuota {
 public:
  struct Decision {
    bool admitted = false;
    std::string refusal;                         // why not, when not admitted
    baseds::LinkId evicted = baseds::NoLinkId;   // the link that gives way for it, if any
  };
  // Whether link is busy (it goes after the idle ones), and when it last
  // sent or was sent a message.
  using Busy = std::function<bool(baseds::LinkId)>;
  using LastActive = std::function<rt::TimePoint(baseds::LinkId)>;

  // Counts link under credential, or says why not. An evicted link is no
  // longer counted; the caller closes it. A link counted already is counted
  // anew: under credential, or not at all when refused.
  Decision admit(baseds::LinkId link, const std::string& credential, const Busy& busy,
                 const LastActive& lastActive);
  // Forgets a link that was counted (nothing for another).
  void leave(baseds::LinkId link);
  size_t total() const { return credentialOf_.size(); }
  size_t countOf(const std::string& credential) const;
  const std::string* credentialOf(baseds::LinkId link) const;

 private:
  std::unordered_map<baseds::LinkId, std::string> credentialOf_;
  std::unordered_map<std::string, std::set<baseds::LinkId>> linksOf_;
};

}  // namespace kuvutil
