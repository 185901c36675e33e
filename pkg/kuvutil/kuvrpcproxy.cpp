/*
 * Carries messages between a router and a pump over two bounded channels, with a byte count beside
 * the outgoing one. A sent message counts in queuedBytes_, moves to takenBytes_ when a pump takes
 * it, and leaves that when the pump waits for its next. A refused send sets wantRoom_, and a later
 * take or return of the pump that finds enough room clears it and runs the room callback. The
 * close and trust hooks are stored under Lock but run after it is released. WriteProxyToStream and
 * WriteProxyPackets are the pumps, and end when the channel is drained or a write fails.
 */
#include "pkg/kuvutil/kuvrpcproxy.h"

#include <algorithm>
#include <vector>

#include "pkg/base/log.h"
#include "pkg/kuvutil/rpcio.h"
#include "pkg/panichandler/panichandler.h"
#include "pkg/util/packetparser/packetparser.h"

namespace kuvutil {
namespace {

constexpr std::string_view kSendGuardName = "KuvRpcProxy.SendRpcMessage";

base::Error LineWriteError(const base::Error& cause) { return base::Wrap(cause, "error writing to proxy output"); }

}  // namespace

KuvRpcProxy::KuvRpcProxy(size_t toRemoteSize, size_t fromRemoteSize)
    : ToRemoteCh(rt::MakeChan<std::string>(toRemoteSize)),
      FromRemoteCh(rt::MakeChan<baseds::RpcInputChType>(fromRemoteSize)) {}

std::string KuvRpcProxy::GetPeerInfo() {
  base::MutexLock lock(Lock);
  return peerInfo_;
}

bool KuvRpcProxy::SetPeerInfo(std::string peerInfo) {
  base::MutexLock lock(Lock);
  peerInfo_ = std::move(peerInfo);
  return true;
}

bool KuvRpcProxy::SendRpcMessage(std::string&& msg, baseds::LinkId, std::string_view debugStr) {
  try {
    // Read before the move, since a failed TrySend must subtract the same number that was added.
    const size_t size = msg.size();
    auto trySend = [&] {
      // An empty channel can leave a count behind when a reader took from ToRemoteCh directly,
      // without afterTake.
      if (ToRemoteCh->Len() == 0) queuedBytes_.store(0);
      // Bytes bound the channel too: 32 large messages would be a queue
      // outside every bound.
      const size_t queued = queuedBytes_.load();
      // Tests what is held already, not the new message: with 1,048,575 bytes queued and none
      // taken, one more of any size passes. With 600,000 queued and 1,600,000 taken, the sum is
      // over 2,097,152 and the send is refused.
      if (queued >= kMaxProxyQueuedBytes || queued + takenBytes_.load() >= 2 * kMaxProxyQueuedBytes) return false;
      // Counted before the send, because a pump can take the message and subtract its size the
      // moment it is in the channel.
      queuedBytes_.fetch_add(size);
      if (ToRemoteCh->TrySend(std::move(msg))) return true;
      queuedBytes_.fetch_sub(size);
      return false;
    };
    if (trySend()) return true;
    // Asking for a wake-up before the second try closes the window in which
    // the pump empties the channel between a refusal and the request.
    wantRoom_.store(true);
    // Success here leaves wantRoom_ set, so the callback may run later although this call returned
    // true.
    return trySend();
  } catch (abi::__forced_unwind&) {
    // Thread cancellation in glibc unwinds with this exception, and the process is aborted if a
    // handler swallows it.
    throw;
  } catch (...) {
    const std::string name =
        debugStr.empty() ? std::string(kSendGuardName) : fmt::format("{}:{}", kSendGuardName, debugStr);
    (void)panichandler::PanicHandler(name, panichandler::CurrentPanic());
    return false;
  }
}

std::optional<std::string> KuvRpcProxy::RecvRpcMessage() {
  std::optional<baseds::RpcInputChType> in = FromRemoteCh->Recv();
  if (!in) return std::nullopt;
  return std::move(in->MsgBytes);
}

std::optional<std::string> KuvRpcProxy::TryRecvRpcMessage() {
  rt::RecvResult<baseds::RpcInputChType> in = FromRemoteCh->TryRecv();
  if (!in.ok()) return std::nullopt;
  return std::move(in->MsgBytes);
}

std::optional<std::string> KuvRpcProxy::NextToRemote() {
  // Must come before Recv, which may block: a router refused because of the taken bytes would
  // otherwise not be woken while the pump waits.
  takenWritten();
  std::optional<std::string> msg = ToRemoteCh->Recv();
  if (msg) afterTake(msg->size());
  return msg;
}

rt::RecvResult<std::string> KuvRpcProxy::NextToRemote(rt::Duration timeout) {
  takenWritten();
  rt::RecvResult<std::string> r = ToRemoteCh->Recv(timeout);
  if (r.ok()) afterTake(r.value->size());
  return r;
}

// Leaves takenBytes_ standing, because a pump calls this while gathering a batch it has not
// written yet.
rt::RecvResult<std::string> KuvRpcProxy::TryNextToRemote() {
  rt::RecvResult<std::string> r = ToRemoteCh->TryRecv();
  if (r.ok()) afterTake(r.value->size());
  return r;
}

void KuvRpcProxy::afterTake(size_t bytes) {
  size_t held = queuedBytes_.load(std::memory_order_relaxed);
  // Subtracts without going below zero, as messages put into the channel directly were not
  // counted: 10 held minus 25 gives 0 instead of wrapping. A failed exchange reloads held.
  while (held > 0 && !queuedBytes_.compare_exchange_weak(held, held - std::min(held, bytes))) {
  }
  takenBytes_.fetch_add(bytes);
  wakeIfRoom();
}

void KuvRpcProxy::takenWritten() {
  // Below this amount the taken bytes cannot have held back a wake-up: wakeIfRoom gets to its sum
  // only with at most 524,288 queued, which stays under 2,097,152.
  if (takenBytes_.exchange(0) >= kMaxProxyQueuedBytes) wakeIfRoom();
}

void KuvRpcProxy::wakeIfRoom() {
  if (!wantRoom_.load(std::memory_order_relaxed)) return;
  // Wake the router once half the channel is free, so its refill moves a
  // batch rather than one message per take.
  const size_t queued = queuedBytes_.load();
  if (ToRemoteCh->Len() > ToRemoteCh->Cap() / 2 || queued > kMaxProxyQueuedBytes / 2) return;
  // The same limit as in SendRpcMessage, so a woken router is not refused at once for bytes still
  // being written.
  if (queued + takenBytes_.load() >= 2 * kMaxProxyQueuedBytes) return;
  // Of several threads that get here, one wins the exchange and runs the callback; a new refusal
  // arms it again.
  if (!wantRoom_.exchange(false)) return;
  std::shared_ptr<std::function<void()>> fn;
  {
    base::MutexLock lock(Lock);
    // The shared copy keeps the function alive if SetRoomCallback replaces it during the call.
    fn = roomFn_;
  }
  if (fn && *fn) (*fn)();
}

void KuvRpcProxy::SetRoomCallback(std::function<void()> fn) {
  auto p = std::make_shared<std::function<void()>>(std::move(fn));
  base::MutexLock lock(Lock);
  roomFn_ = std::move(p);
}

namespace {

// A hook that runs once, when its event happens or at once when it has.
// Both run under the lock that guards fired and slot, and hand back what the
// caller runs once it has released it.
std::function<void()> SetOnceHook(bool fired, std::function<void()>& slot, std::function<void()> fn) {
  if (fired) return fn;
  // A second fn given before the event replaces the first, which then does not run.
  slot = std::move(fn);
  return nullptr;
}

std::function<void()> FireOnceHook(bool& fired, std::function<void()>& slot) {
  if (fired) return nullptr;
  fired = true;
  return std::move(slot);
}

}  // namespace

void KuvRpcProxy::Close() {
  ToRemoteCh->Close();
  FromRemoteCh->Close();
  std::function<void()> fn;
  {
    base::MutexLock lock(Lock);
    // closed_ is separate from the channels' state, so the hook still runs here when
    // CloseLinkOutputAfterQueued has closed ToRemoteCh before.
    fn = FireOnceHook(closed_, closeFn_);
  }
  if (fn) fn();
}

void KuvRpcProxy::OnClose(std::function<void()> fn) {
  {
    base::MutexLock lock(Lock);
    fn = SetOnceHook(closed_, closeFn_, std::move(fn));
  }
  if (fn) fn();
}

void KuvRpcProxy::OnTrusted(std::function<void()> fn) {
  {
    base::MutexLock lock(Lock);
    fn = SetOnceHook(trusted_, trustedFn_, std::move(fn));
  }
  if (fn) fn();
}

void KuvRpcProxy::NotifyTrusted() {
  std::function<void()> fn;
  {
    base::MutexLock lock(Lock);
    fn = FireOnceHook(trusted_, trustedFn_);
  }
  if (fn) fn();
}

std::shared_ptr<KuvRpcProxy> MakeRpcProxyWithSize(size_t toRemoteSize, size_t fromRemoteSize) {
  return std::make_shared<KuvRpcProxy>(toRemoteSize, fromRemoteSize);
}

std::shared_ptr<KuvRpcProxy> MakeRpcProxy() { return MakeRpcProxyWithSize(kProxyChSize, kProxyChSize); }

base::Result<> WriteProxyToStream(KuvRpcProxy& proxy, base::Writer& w) {
  if (auto* fdw = dynamic_cast<base::FdWriter*>(&w)) {
    FdLineBatchWriter batch(fdw->fd());
    std::vector<std::string> msgs;
    for (;;) {
      // Only the first message of a batch is waited for, so a lone message goes out without delay.
      std::optional<std::string> first = proxy.NextToRemote();
      if (!first) return {};
      msgs.clear();
      size_t bytes = first->size();
      msgs.push_back(std::move(*first));
      while (msgs.size() < kMaxLineBatchMessages && bytes < kMaxLineBatchBytes) {
        rt::RecvResult<std::string> more = proxy.TryNextToRemote();
        // Also reached when the channel is closed: the batch is written first, and the next
        // NextToRemote reports the end.
        if (!more.ok()) break;
        bytes += more->size();
        msgs.push_back(std::move(*more.value));
      }
      if (auto r = batch.Write(msgs); !r) return LineWriteError(r.error());
    }
  }
  for (;;) {
    std::optional<std::string> msg = proxy.NextToRemote();
    if (!msg) return {};
    // Appended to the message itself so that text and newline go out in one Write.
    msg->push_back('\n');
    if (auto r = w.Write(*msg); !r) return LineWriteError(r.error());
  }
}

base::Result<> WriteProxyPackets(KuvRpcProxy& proxy, base::Writer& w) {
  for (;;) {
    std::optional<std::string> msg = proxy.NextToRemote();
    if (!msg) return {};
    // Looks at the outer characters only and does not parse. The size test comes first because
    // front() on an empty string is undefined.
    if (msg->size() < 2 || msg->front() != '{' || msg->back() != '}') {
      base::Logf("KuvRpcProxy: dropped a message that is not a JSON object ({} bytes)", msg->size());
      continue;
    }
    if (auto r = packetparser::WritePacket(w, *msg); !r)
      return base::Wrap(r.error(), "error writing packet to proxy output");
  }
}

}  // namespace kuvutil
