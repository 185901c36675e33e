/*
 * Keeps a list of peers in admission order and, when an arrival makes it too long, picks which
 * ones to close. Admit works in two phases: under the lock it takes one snapshot of the live
 * peers' states and chooses from that, then it closes the chosen ones after unlocking. Leave and
 * Waiting share the same list and also drop entries whose peer has been destroyed. The two socket
 * helpers look at a descriptor without consuming its data.
 */
#include "pkg/util/unixutil/admission.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <cerrno>
#include <string>
#include <utility>

namespace unixutil {

bool SocketHasInput(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

bool SocketHungUp(int fd) {
  char c;
  ssize_t n;
  do {
    // MSG_PEEK leaves a waiting byte for the real reader. Only end of stream gives 0: an open,
    // silent socket gives -1 and waiting data gives 1, so neither counts as hung up.
    n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n == 0;
}

AdmissionGate::AdmissionGate(AdmissionLimits limits, const rt::Clock* clock)
    : limits_(limits), clock_(clock != nullptr ? *clock : rt::SystemClock()) {}

namespace {

enum class state { kAuthenticating, kUnderWay, kUnread, kHungUp, kIdle };

state stateOf(AdmissionGate::Peer& p) {
  if (p.Authenticating()) return state::kAuthenticating;
  if (p.UnderWay()) return p.Unread() ? state::kUnread : state::kUnderWay;
  return p.HungUp() ? state::kHungUp : state::kIdle;
}

}  // namespace

void AdmissionGate::Admit(const std::shared_ptr<Peer>& peer) {
  std::vector<std::pair<std::shared_ptr<Peer>, std::string>> closing;
  struct seen {
    std::shared_ptr<Peer> peer;
    state st;
    bool pastGrace;
    bool taken = false;
  };
  // Outside the lock: the last hold on a peer may be one of these, and its
  // owner's clean-up may call Leave.
  std::vector<seen> live;  // oldest first, as waiting_
  {
    base::MutexLock lock(mu_);
    const rt::TimePoint now = clock_.Now();
    waiting_.push_back(entry{peer, peer.get(), now});
    if (waiting_.size() > limits_.MaxWaiting) {
      live.reserve(waiting_.size());
      std::erase_if(waiting_, [&](const entry& e) {
        auto p = e.peer.lock();
        // Destroyed peers still counted in the size test above, so after this sweep the passes may
        // find nothing over the limit.
        if (!p) return true;
        const state st = stateOf(*p);
        live.push_back(seen{std::move(p), st, now - e.admitted >= limits_.Grace});
        return false;
      });
      size_t count = live.size();
      size_t idle = 0;
      for (const seen& s : live) idle += s.st == state::kIdle;
      const std::string why = fmt::format("more than {} waiting", limits_.MaxWaiting);
      auto take = [&](seen& s, const std::string& reason) {
        s.taken = true;
        --count;
        if (s.st == state::kIdle) --idle;
        closing.emplace_back(s.peer, reason);
      };
      // Each pass takes the oldest first among those its test admits.
      auto pass = [&](auto admits, auto more, const std::string& reason) {
        for (seen& s : live) {
          if (!more()) return;
          if (!s.taken && s.st != state::kAuthenticating && admits(s)) take(s, reason);
        }
      };
      auto overLimit = [&] { return count > limits_.MaxWaiting; };
      pass([](const seen& s) { return s.st == state::kHungUp; }, overLimit, why);
      pass([](const seen& s) { return s.st == state::kIdle && s.pastGrace; }, overLimit, why);
      pass([](const seen& s) { return (s.st == state::kUnderWay || s.st == state::kUnread) && s.pastGrace; },
           overLimit, why);
      // With the default 16, 17 idle newcomers lose their oldest, but 16 idle and one under way
      // lose none here, since idle is not above 16.
      pass([](const seen& s) { return s.st == state::kIdle; },
           [&] { return overLimit() && idle > limits_.MaxWaiting; }, why);
      pass([](const seen& s) { return s.st == state::kUnderWay; },
           [&] { return count > limits_.MaxWaitingInGrace; },
           fmt::format("more than {} waiting", limits_.MaxWaitingInGrace));
      // Chosen peers leave the list before the lock is released, so a concurrent Admit cannot pick
      // them again.
      if (!closing.empty()) {
        std::erase_if(waiting_, [&](const entry& e) {
          for (const auto& [p, reason] : closing) {
            if (p.get() == e.key) return true;
          }
          return false;
        });
      }
    }
  }
  for (auto& [p, why] : closing) p->CloseForCount(why);
}

void AdmissionGate::Leave(const Peer* peer) {
  base::MutexLock lock(mu_);
  // The raw address is only compared, so a peer can be removed even once its weak pointer has
  // expired.
  std::erase_if(waiting_, [peer](const entry& e) { return e.key == peer || e.peer.expired(); });
}

size_t AdmissionGate::Waiting() {
  base::MutexLock lock(mu_);
  std::erase_if(waiting_, [](const entry& e) { return e.peer.expired(); });
  return waiting_.size();
}

}  // namespace unixutil
