// AdmissionGate: the peers a listener has accepted that have not
// authenticated yet, and the rule that picks which of them to close when too
// many wait. The connection server's local listener and the job socket share
// it.
//
//   unixutil::AdmissionGate gate;                // 16 waiting, the process clock
//   gate.Admit(peer);                            // at accept, before reading
//   gate.Leave(peer.get());                      // authenticated, or gone
//
// A waiting peer is, each time the gate decides:
//   - authenticating: its owner says an authentication of it is under way;
//   - under way: its peer has sent something (bytes read from its socket, or
//     waiting in it); unread when nothing has been read from it yet but bytes
//     wait in its socket;
//   - hung up: its peer has closed its side having sent nothing; its owner
//     has not seen the end yet (a connect-and-close churn leaves many);
//   - idle: none of these.
// At accept a newcomer has sent nothing yet, so every peer has a grace
// (Grace, from its admission) before it can be closed for the count.
//
// Admit adds a peer and then, while more than MaxWaiting wait, closes one,
// taken in this order:
//   0. the oldest hung-up one, in its grace or not (it is gone anyway);
//   1. the oldest idle one past its grace;
//   2. the oldest under way one past its grace;
//   3. while more than MaxWaiting are idle, the oldest idle one: peers that
//      only hold a socket open hold no more places than that, however fast
//      they come;
//   4. while more than MaxWaitingInGrace wait, the oldest under way one that
//      is not unread. Its owner reads every readable peer before it accepts
//      again, so an unread peer is about to show whether it authenticates;
//      a flood of newcomers that each send a byte and stall would otherwise
//      close an honest client whose authentication had only just arrived.
// One that is authenticating is never closed. When none qualifies the count
// stays above MaxWaiting until a later Admit; the owner's deadline and byte
// budget still bound each peer. So an honest burst (each client sends its
// authentication at once) gets in whatever its size up to MaxWaitingInGrace,
// and peers that hold places without authenticating give way first.
//
// Closing is the peer's own CloseForCount, with the reason "more than <n>
// waiting" (n: MaxWaiting, or MaxWaitingInGrace under rule 4); the owner logs
// it.
//
// Thread safety: every member may be called from any thread. The gate's lock
// is a leaf: a peer's state is read under it (so a Peer's UnderWay and
// Authenticating must take no lock but leaves of their own, and never wait),
// and peers are closed after it is let go.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "pkg/base/mutex.h"
#include "pkg/rt/clock.h"

namespace unixutil {

inline constexpr size_t kMaxWaitingPeers = 16;
inline constexpr size_t kMaxWaitingPeersInGrace = 64;
inline constexpr auto kAdmissionGrace = std::chrono::seconds(2);

struct AdmissionLimits {
  size_t MaxWaiting = kMaxWaitingPeers;
  size_t MaxWaitingInGrace = kMaxWaitingPeersInGrace;
  rt::Duration Grace = kAdmissionGrace;
};

// Whether bytes wait to be read in the socket fd (FIONREAD), for a Peer's
// UnderWay; a descriptor that cannot be asked reads as none.
bool SocketHasInput(int fd);
// Whether the peer of socket fd has closed its side with nothing left to
// read, for a Peer's HungUp.
bool SocketHungUp(int fd);

class AdmissionGate {
 public:
  // What the gate asks of a waiting peer.
  class Peer {
   public:
    virtual ~Peer() = default;
    // Whether the peer has sent anything: bytes read from its socket, or
    // waiting in it (SocketHasInput).
    virtual bool UnderWay() = 0;
    // Whether nothing has been read from the peer yet while bytes wait in
    // its socket (SocketHasInput).
    virtual bool Unread() { return false; }
    // Whether the peer has closed its side having sent nothing
    // (SocketHungUp).
    virtual bool HungUp() { return false; }
    virtual bool Authenticating() = 0;
    // Closes the peer (its owner logs why). Runs without the gate's lock, so
    // it may call Leave.
    virtual void CloseForCount(std::string_view why) = 0;
  };

  // clock: measures the grace; null is the process clock. It must outlive
  // the gate.
  explicit AdmissionGate(AdmissionLimits limits = {}, const rt::Clock* clock = nullptr);
  AdmissionGate(const AdmissionGate&) = delete;
  AdmissionGate& operator=(const AdmissionGate&) = delete;

  const AdmissionLimits& Limits() const { return limits_; }
  // Adds peer (held weakly: a peer that is destroyed just leaves) and
  // closes what the rule above picks, the new peer included when it is the
  // one picked.
  void Admit(const std::shared_ptr<Peer>& peer) EXCLUDES(mu_);
  // Forgets peer: trusted, or gone. Unknown peers are ignored.
  void Leave(const Peer* peer) EXCLUDES(mu_);
  // The peers waiting, destroyed ones not counted.
  size_t Waiting() EXCLUDES(mu_);

 private:
  struct entry {
    std::weak_ptr<Peer> peer;
    const Peer* key;
    rt::TimePoint admitted;
  };

  const AdmissionLimits limits_;
  const rt::Clock& clock_;
  base::Mutex mu_;
  std::vector<entry> waiting_ GUARDED_BY(mu_);  // oldest first
};

}  // namespace unixutil
