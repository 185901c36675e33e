// KuvRpcProxy: a router link that is only a pair of bounded channels, pumped
// by its owner to a socket or to standard streams.
//
//   ToRemoteCh    message bytes from the router towards the peer (32 by default)
//   FromRemoteCh  {message bytes, link 0} from the peer towards the router
//
// SendRpcMessage never blocks and takes no lock: it returns false when
// ToRemoteCh is full or closed, or holds kMaxProxyQueuedBytes or more, or
// when that and what the pump took last and is still writing make twice as
// much (one message of any size is taken when nothing is held: a huge
// message being written keeps the next one in the router's bounds, not
// here), and the router keeps the
// message in that link's backlog, which is bounded (BacklogBounded). RecvRpcMessage waits for the next message from the peer and
// reports the end once FromRemoteCh is closed and drained; the ingress link id
// is not carried in either direction. Close() ends both directions; a router
// closes every proxy link it lets go (UnregisterLink), so the owner's pumps
// finish.
//
// Pump ToRemoteCh through NextToRemote (as WriteProxyToStream and
// WriteProxyPackets do): a router with a backlog for
// this link is then told as soon as the channel has room again, instead of
// waiting for its next backlog pass. Reading ToRemoteCh directly works too,
// with refills only at the backlog pass.
//
// Thread safety: every operation may be called from any thread. Lock guards
// the peer info and the room callback only; it is a leaf taken after the
// router lock (GetPeerInfo is called while a router names the link) and never
// held while calling out.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/io.h"
#include "pkg/base/mutex.h"
#include "pkg/base/result.h"
#include "pkg/baseds/baseds.h"
#include "pkg/kuvrpc/rpccontext.h"
#include "pkg/kuvutil/kuvrpc.h"
#include "pkg/rt/chan.h"

namespace kuvutil {

inline constexpr size_t kProxyChSize = 32;
// What SendRpcMessage lets wait in ToRemoteCh at most, in bytes.
inline constexpr size_t kMaxProxyQueuedBytes = 1 << 20;

class KuvRpcProxy final : public AbstractRpcClient {
 public:
  // Lock order: taken after the router lock (kuvrouter.h), never before it.
  base::Mutex Lock;
  // Not read or set by this system's code; for owners that keep the peer's identity.
  std::shared_ptr<kuvrpc::RpcContext> RpcContext;
  const rt::ChanPtr<std::string> ToRemoteCh;
  const rt::ChanPtr<baseds::RpcInputChType> FromRemoteCh;

  KuvRpcProxy(size_t toRemoteSize, size_t fromRemoteSize);

  std::string GetPeerInfo() override EXCLUDES(Lock);
  // Always true: a proxy's peer description is its owner's to set.
  bool SetPeerInfo(std::string peerInfo) override EXCLUDES(Lock);

  bool SendRpcMessage(std::string&& msg, baseds::LinkId ingressLinkId, std::string_view debugStr) override;
  std::optional<std::string> RecvRpcMessage() override;
  // The next message from the peer if one is there now; nullopt otherwise
  // (also once closed and drained). Never waits.
  std::optional<std::string> TryRecvRpcMessage() override;

  // The next message for the peer, waiting for one; nullopt once ToRemoteCh
  // is closed and drained. TryNextToRemote does not wait (kWouldBlock when
  // empty). Each tells a waiting router when room has come back. What they
  // hand out counts as held until the pump waits for the next message
  // (either NextToRemote form), which says it has written what it took.
  std::optional<std::string> NextToRemote();
  rt::RecvResult<std::string> TryNextToRemote();
  // Waits at most timeout: kOk, kTimedOut or kClosed.
  rt::RecvResult<std::string> NextToRemote(rt::Duration timeout);

  // Closes both channels and then runs the close hook, once. Idempotent.
  void Close() EXCLUDES(Lock);
  // Runs fn (no lock held) when Close() is first called, or at once when it
  // has been; an owner whose pump may be blocked in a write uses it to
  // abort that write.
  void OnClose(std::function<void()> fn) EXCLUDES(Lock);
  // A router's way to let the link go: Close().
  void CloseLinkOutput() override { Close(); }
  // Closes ToRemoteCh only: what is queued is still handed out, then the
  // pump sees the end (and its owner closes the connection).
  void CloseLinkOutputAfterQueued() override { ToRemoteCh->Close(); }

  // The router's wake-up: called (on the pumping thread, no lock held) when
  // a send was refused and the channel has drained to half its capacity.
  // Set by the router that registers the proxy; a later call replaces it.
  void SetRoomCallback(std::function<void()> fn) override EXCLUDES(Lock);

  // A link its router may let go for the traffic it causes towards the
  // upstream (a local client's link). Set by the owner before the proxy is
  // registered; off by default.
  void SetDisconnectable(bool on) { disconnectable_.store(on); }
  bool Disconnectable() const override { return disconnectable_.load(); }
  // A link only the host and this process may reach (see
  // AbstractRpcClient::HostOnly). Set before the proxy is registered.
  void SetHostOnly(bool on) { hostOnly_.store(on); }
  bool HostOnly() const override { return hostOnly_.load(); }

  // Runs fn (no lock held) once the router has trusted this link, or at once
  // when it already has. NotifyTrusted is the router's call; it runs the hook
  // once.
  void OnTrusted(std::function<void()> fn) EXCLUDES(Lock);
  void NotifyTrusted() override EXCLUDES(Lock);

  // Whether an authentication of this link is under way in its router's
  // control plane.
  bool Authenticating() const { return authenticating_.load() > 0; }
  void NotifyAuthenticating(bool begun) override { authenticating_.fetch_add(begun ? 1 : -1); }

 private:
  void afterTake(size_t bytes) EXCLUDES(Lock);
  // The pump is back for more: what it took has been written.
  void takenWritten() EXCLUDES(Lock);
  void wakeIfRoom() EXCLUDES(Lock);
  // Bytes in ToRemoteCh put there by SendRpcMessage; taken down by the
  // NextToRemote forms (a reader of the channel itself: once it is empty).
  std::atomic<size_t> queuedBytes_{0};
  // Bytes the pump took and has not come back from writing.
  std::atomic<size_t> takenBytes_{0};

  std::string peerInfo_ GUARDED_BY(Lock);
  std::shared_ptr<std::function<void()>> roomFn_ GUARDED_BY(Lock);
  std::atomic<bool> wantRoom_{false};  // a send was refused since the last wake-up
  bool closed_ GUARDED_BY(Lock) = false;
  std::function<void()> closeFn_ GUARDED_BY(Lock);
  std::atomic<bool> disconnectable_{false};
  std::atomic<bool> hostOnly_{false};
  bool trusted_ GUARDED_BY(Lock) = false;
  std::function<void()> trustedFn_ GUARDED_BY(Lock);
  std::atomic<int> authenticating_{0};
};

// A proxy whose two channels hold 32 messages each; the only kind this
// system makes.
std::shared_ptr<KuvRpcProxy> MakeRpcProxy();
std::shared_ptr<KuvRpcProxy> MakeRpcProxyWithSize(size_t toRemoteSize, size_t fromRemoteSize);

// Writes each message for the peer as one line ("\n"-terminated) until
// ToRemoteCh is closed and drained (no error), or a write fails: "error
// writing to proxy output: <cause>". Messages waiting together leave in one
// system call when w is a base::FdWriter. Writes to a closed socket fail with
// "broken pipe" and never raise SIGPIPE.
base::Result<> WriteProxyToStream(KuvRpcProxy& proxy, base::Writer& w);

// The same with the packet framing (packetparser::WritePacket), one write
// per message. A message that is not a JSON object text is skipped and
// logged; a failed write ends it with "error writing packet to proxy output:
// <cause>".
base::Result<> WriteProxyPackets(KuvRpcProxy& proxy, base::Writer& w);

}  // namespace kuvutil
