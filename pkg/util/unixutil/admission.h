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
//   - under way: bytes have been read from its socket, or wait in it;
//   - gone: its peer hung up with nothing left to read;
//   - idle: none of these.
// At accept a newcomer has sent nothing yet, so every peer has a grace
// (Grace, from its admission) before it can be closed for the count.
//
// Admit adds a peer and then, while more than MaxWaiting wait, closes one,
// taken in this order:
//   1. one that is gone;
//   2. the oldest idle one past its grace;
//   3. the oldest under way one past its grace;
//   4. while more than MaxWaiting are idle, the oldest idle one: peers that
//      only hold a socket open hold no more places than that, however fast
//      they come;
//   5. while more than MaxWaitingInGrace wait, the oldest under way one.
// One that is authenticating is never closed. When none qualifies the count
// stays above MaxWaiting until a later Admit; the owner's deadline and byte
// budget still bound each peer. So an honest burst (each client sends its
// authentication at once) gets in whatever its size up to MaxWaitingInGrace,
// and peers that hold places without authenticating give way first.
//
// Closing is the peer's own CloseForCount, with the reason "more than <n>
// waiting" (n: MaxWaiting, or MaxWaitingInGrace under rule 5); the owner logs
// it.
//
// Thread safety: every member may be called from any thread. The gate's lock
// is a leaf: a peer's state is read under it (atomics and non-blocking
// system calls only), and peers are closed after it is let go.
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

// What a peer's socket shows: bytes waiting in it, or its peer's hang-up.
enum class SocketInput { kNothing, kBytes, kHungUp };
// Looks without reading or waiting; a descriptor that cannot be looked at
// reads as kNothing.
SocketInput PeekSocketInput(int fd);

class AdmissionGate {
 public:
  // What the gate asks of a waiting peer.
  class Peer {
   public:
    virtual ~Peer() = default;
    // The peer's connected socket, looked at (never read) while the gate
    // holds the peer; valid as long as the peer object lives.
    virtual int SocketFd() const = 0;
    // Whether anything has been read from the socket.
    virtual bool HasRead() const = 0;
    virtual bool Authenticating() const = 0;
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
