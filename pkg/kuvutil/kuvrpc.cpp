#include "pkg/kuvutil/kuvrpc.h"

#include <algorithm>
#include <vector>

#include "pkg/base/log.h"
#include "pkg/base/scopeexit.h"
#include "pkg/base/uuid.h"
#include "pkg/kuvrpc/commands.h"
#include "pkg/kuvutil/serverimpl.h"
#include "pkg/panichandler/panichandler.h"
#include "pkg/rt/task.h"
#include "pkg/util/ds/expmap.h"
#include "pkg/util/utilfn/utilfn.h"
#include "pkg/vps/vps.h"

namespace kuvutil {
namespace {

constexpr std::string_view kErrServerDone = "server is no longer running, cannot send new requests";
constexpr std::string_view kErrTimeoutWaiting = "EC-TIME: timeout waiting for response";

const rt::ContextKey<std::shared_ptr<KuvRpc>> kuvRpcContextKey{"kuvRpcContextKey"};
// Weak: the handle holds its context, so a strong reference would be a cycle.
const rt::ContextKey<std::weak_ptr<RpcResponseHandler>> kuvRpcRespHandlerContextKey{"kuvRpcRespHandlerContextKey"};

// One "blocking on response" line per response id per second, across all
// endpoints.
ds::ExpMap<bool>& blockedRespLogMap() {
  static auto* m = ds::MakeExpMap<bool>().release();  // lives for the process
  return *m;
}

base::Mutex& FactoryLock() {
  static auto* mu = new base::Mutex();
  return *mu;
}

StreamBrokerFactory& Factory() {
  static auto* f = new StreamBrokerFactory();
  return *f;
}

int64_t EffectiveTimeoutMs(int64_t timeoutMs) { return timeoutMs > 0 ? timeoutMs : kuvrpc::kDefaultRpcTimeoutMs; }

// Beyond any time a process lives, and far enough inside the range of a time
// point that waits measured up to it cannot overflow.
constexpr int64_t kFarthestTimeoutMs = int64_t{100} * 365 * 24 * 3600 * 1000;

// A request context ending ms after now; a time-out a peer could pick to
// overflow the arithmetic ends at the farthest deadline instead of at once.
std::pair<rt::Context, rt::CancelFunc> RequestContext(rt::Timers& timers, int64_t ms) {
  const rt::TimePoint deadline = timers.clock().Now() + std::chrono::milliseconds(std::min(ms, kFarthestTimeoutMs));
  return rt::WithDeadline(rt::Background(), deadline, &timers);
}

}  // namespace

void SetStreamBrokerFactory(StreamBrokerFactory factory) {
  base::MutexLock lock(FactoryLock());
  Factory() = std::move(factory);
}

// ---------------------------------------------------------------------------
// KuvRpc: construction and state

KuvRpc::KuvRpc(Key, rt::ChanPtr<baseds::RpcInputChType> inputCh, rt::ChanPtr<std::string> outputCh,
               const kuvrpc::RpcContext& rpcCtx, std::shared_ptr<ServerImpl> serverImpl, std::string debugName,
               rt::TimerService& timers)
    : InputCh(inputCh ? std::move(inputCh) : rt::MakeChan<baseds::RpcInputChType>(kRpcChSize)),
      OutputCh(outputCh ? std::move(outputCh) : rt::MakeChan<std::string>(kRpcChSize)),
      CtxDoneCh(rt::MakeChan<std::string>(kCtxDoneChSize)),
      DebugName(std::move(debugName)),
      rpcCtx_(std::make_shared<const kuvrpc::RpcContext>(rpcCtx)),
      serverImpl_(std::move(serverImpl)),
      sharedTimers_(timers),
      timerWakeCh_(rt::MakeChan<char>(1)),
      loopWake_(std::make_shared<LoopWake>(timerWakeCh_)),
      timers_(rt::LoopTimers::Make(timers,
                                   [w = loopWake_] {
                                     (void)w->Ch->TrySend('t');
                                     if (!w->OnDemand.load(std::memory_order_acquire)) return;
                                     if (auto rpc = w->Rpc.lock()) rpc->ensureLoop();
                                   })),
      eventListener_(MakeEventListener()) {}

KuvRpc::~KuvRpc() = default;

std::shared_ptr<KuvRpc> MakeKuvRpcWithChannels(rt::ChanPtr<baseds::RpcInputChType> inputCh,
                                               rt::ChanPtr<std::string> outputCh, const kuvrpc::RpcContext& rpcCtx,
                                               std::shared_ptr<ServerImpl> serverImpl, std::string debugName,
                                               rt::TimerService* timers) {
  auto rpc = std::make_shared<KuvRpc>(KuvRpc::Key(), std::move(inputCh), std::move(outputCh), rpcCtx,
                                      std::move(serverImpl), std::move(debugName),
                                      timers != nullptr ? *timers : rt::TimerService::Default());
  rpc->loopWake_->Rpc = rpc;
  StreamBrokerFactory factory;
  {
    base::MutexLock lock(FactoryLock());
    factory = Factory();
  }
  if (factory) {
    rpc->streamBroker_ = factory(AdaptKuvRpc(rpc));
  } else {
    rpc->streamClientBroker_ = streamclient::NewBroker(AdaptKuvRpc(rpc));
    rpc->streamBroker_ = rpc->streamClientBroker_;
  }
  rt::Go("kuvrpc.runServer", [rpc] { rpc->runServer(); });
  return rpc;
}

std::shared_ptr<KuvRpc> MakeKuvRpc(const kuvrpc::RpcContext& rpcCtx, std::shared_ptr<ServerImpl> serverImpl,
                                   std::string debugName, rt::TimerService* timers) {
  return MakeKuvRpcWithChannels(nullptr, nullptr, rpcCtx, std::move(serverImpl), std::move(debugName), timers);
}

kuvrpc::RpcContext KuvRpc::GetRpcContext() const {
  base::MutexLock lock(rpcCtxLock_);
  return *rpcCtx_;
}

void KuvRpc::SetRpcContext(const kuvrpc::RpcContext& rpcCtx) {
  auto next = std::make_shared<const kuvrpc::RpcContext>(rpcCtx);
  base::MutexLock lock(rpcCtxLock_);
  rpcCtx_.swap(next);
}

void KuvRpc::SetServerImpl(std::shared_ptr<ServerImpl> impl) {
  base::MutexLock lock(Lock);
  serverImpl_.swap(impl);
}

void KuvRpc::SetDirectOutput(std::shared_ptr<DirectOutput> out) {
  base::MutexLock lock(Lock);
  if (directOutputOwner_) base::Panic("KuvRpc::SetDirectOutput: the endpoint has a direct output already");
  directOutputOwner_ = std::move(out);
  directOutput_.store(directOutputOwner_.get(), std::memory_order_release);
}

void KuvRpc::RunLoopOnDemand() {
  loopWake_->OnDemand.store(true, std::memory_order_release);
  (void)timerWakeCh_->TrySend('t');  // a loop waiting with nothing to do ends now
}

void KuvRpc::ensureLoop() {
  {
    base::MutexLock idle(idleLock_);
    if (loopRunning_) return;
    loopRunning_ = true;
  }
  rt::Go("kuvrpc.runServer", [self = shared_from_this()] { self->runServer(); });
}

bool KuvRpc::stopLoopIfIdle() {
  base::MutexLock idle(idleLock_);
  // Whoever brings work puts it in place before looking at loopRunning_, so
  // work found missing here starts a new loop.
  if (InputCh->Len() != 0 || InputCh->IsClosed() || CtxDoneCh->Len() != 0 || timers_->Pending() != 0) return false;
  loopRunning_ = false;
  return true;
}

void KuvRpc::CloseLinkOutput() {
  InputCh->Close();
  if (!loopWake_->OnDemand.load(std::memory_order_acquire)) return;
  // A loop waiting for a deadline does not watch InputCh: it is woken.
  (void)timerWakeCh_->TrySend('c');
  ensureLoop();
}

void KuvRpc::FlushOutput() {
  if (!loopWake_->OnDemand.load(std::memory_order_acquire)) {
    return;  // a running loop watches InputCh
  }
  // Whoever holds the loop's lock looks at inputWanted_ again after letting
  // go of it, so input queued while another took its turn is never left
  // behind.
  inputWanted_.store(true);
  while (inputWanted_.load()) {
    if (!loopLock_.TryLock()) return;
    size_t taken = 0;
    bool loopNeeded = false;
    {
      base::MutexLock loop(loopLock_, base::kAdoptLock);
      inputWanted_.store(false);
      // The loop is waiting for room for a message, outside its lock: it
      // takes what follows once it has handed that message over.
      if (loopWaiting_.load(std::memory_order_acquire)) return;
      (void)panichandler::Guard("kuvrpc.handleInput", [&] {
        loopLock_.AssertHeld();
        loopNeeded = takeInput_withLoopLock(&taken, SIZE_MAX);
      });
    }
    afterInputTaken(taken);
    if (loopNeeded) {
      (void)timerWakeCh_->TrySend('i');
      ensureLoop();
      return;
    }
  }
}

bool KuvRpc::takeInput_withLoopLock(size_t* taken, size_t max) {
  for (size_t i = 0; i < max; ++i) {
    rt::RecvResult<baseds::RpcInputChType> r = InputCh->TryRecv();
    // A closed InputCh is the loop's to act on.
    if (!r.ok()) return r.status == rt::ChanStatus::kClosed;
    *taken += r.value->MsgBytes.size();
    if (!handleInput(*r.value, /*mayWait=*/false)) {
      // Only the loop waits for room, and never holding its lock.
      waitingInput_ = std::move(*r.value);
      loopWaiting_.store(true, std::memory_order_release);
      return true;
    }
  }
  return false;
}

bool KuvRpc::IsServerDone() {
  base::MutexLock lock(Lock);
  return ServerDone;
}

std::optional<std::string> KuvRpc::RecvRpcMessage() { return OutputCh->Recv(); }

std::optional<std::string> KuvRpc::TryRecvRpcMessage() {
  rt::RecvResult<std::string> r = OutputCh->TryRecv();
  if (!r.ok()) return std::nullopt;
  return std::move(*r.value);
}

bool KuvRpc::SendRpcMessage(std::string&& msg, baseds::LinkId ingressLinkId, std::string_view) {
  const size_t size = msg.size();
  // Bytes bound the channel too: 32 large messages would be a hidden queue.
  if (inputBytes_.load(std::memory_order_relaxed) >= kMaxInputBytes && InputCh->Len() > 0) {
    wantRoom_.store(true);
    if (inputBytes_.load() >= kMaxInputBytes && InputCh->Len() > 0) return false;
  }
  // An on-demand endpoint's input is taken by FlushOutput, which the router
  // calls once it has let go of its lock.
  baseds::RpcInputChType in{std::move(msg), ingressLinkId};
  inputBytes_.fetch_add(size);
  if (InputCh->TrySend(std::move(in))) return true;
  inputBytes_.fetch_sub(size);
  // Asking for a wake-up before the second try closes the window in which
  // the loop empties the channel between a refusal and the request.
  wantRoom_.store(true);
  inputBytes_.fetch_add(size);
  if (InputCh->TrySend(std::move(in))) return true;
  inputBytes_.fetch_sub(size);
  msg = std::move(in.MsgBytes);
  return false;
}

void KuvRpc::SetRoomCallback(std::function<void()> fn) {
  auto p = std::make_shared<std::function<void()>>(std::move(fn));
  base::MutexLock lock(Lock);
  roomFn_ = std::move(p);
}

void KuvRpc::afterInputTaken(size_t bytes) {
  size_t held = inputBytes_.load(std::memory_order_relaxed);
  while (held > 0 && !inputBytes_.compare_exchange_weak(held, held - std::min(held, bytes))) {
  }
  if (!wantRoom_.load(std::memory_order_relaxed)) return;
  // Woken once half of both bounds is free, so the router's refill moves a
  // batch rather than one message per take.
  if (InputCh->Len() > InputCh->Cap() / 2 || inputBytes_.load() > kMaxInputBytes / 2) return;
  if (!wantRoom_.exchange(false)) return;
  std::shared_ptr<std::function<void()>> fn;
  {
    base::MutexLock lock(Lock);
    fn = roomFn_;
  }
  if (fn && *fn) (*fn)();
}

// ---------------------------------------------------------------------------
// KuvRpc: sending

base::Result<std::shared_ptr<RpcRequestHandler>> KuvRpc::SendComplexRequest(std::string_view command,
                                                                             json::RawMessage data,
                                                                             const kuvrpc::RpcOpts* opts) {
  const kuvrpc::RpcOpts none;
  const kuvrpc::RpcOpts& o = opts != nullptr ? *opts : none;
  return sendRequestInternal(command, std::move(data),
                             {.TimeoutMs = o.Timeout, .Route = o.Route, .NoResponse = o.NoResponse});
}

base::Result<json::RawMessage> KuvRpc::SendRpcRequest(std::string_view command, json::RawMessage data,
                                                      const kuvrpc::RpcOpts* opts) {
  const kuvrpc::RpcOpts none;
  const kuvrpc::RpcOpts& o = opts != nullptr ? *opts : none;
  auto handler =
      sendRequestInternal(command, std::move(data), {.Way = SendWay::kOneShot, .TimeoutMs = o.Timeout, .Route = o.Route});
  if (!handler) return handler.error();
  base::Result<json::RawMessage> resp = (*handler)->NextResponse();
  (*handler)->finalize();
  return resp;
}

void KuvRpc::SendRpcRequestAsync(std::string_view command, json::RawMessage data, const kuvrpc::RpcOpts* opts,
                                 std::function<void(base::Result<json::RawMessage>)> done) {
  const kuvrpc::RpcOpts none;
  const kuvrpc::RpcOpts& o = opts != nullptr ? *opts : none;
  // Whichever comes first reports: the answer, the request's end, or a
  // failure to send it at all.
  auto reported = std::make_shared<std::atomic<bool>>(false);
  auto report = [reported, done = std::move(done)](base::Result<json::RawMessage> r) {
    if (!reported->exchange(true)) done(std::move(r));
  };
  SendOptions so{.Way = SendWay::kOneShot, .TimeoutMs = o.Timeout, .Route = o.Route, .NeverWait = true};
  so.OnComplete = [report](std::optional<RpcMessage> resp) {
    if (!resp) return report(ErrResponseChannelClosed());
    if (!resp->Error.empty()) return report(base::Error(std::move(resp->Error)));
    report(std::move(resp->Data));
  };
  auto handler = sendRequestInternal(command, std::move(data), so);
  if (!handler) report(handler.error());
}

base::Result<> KuvRpc::SendCommand(std::string_view command, json::RawMessage data, const kuvrpc::RpcOpts* opts) {
  auto r = sendRequestInternal(command, std::move(data), commandOptions(SendWay::kCommand, opts));
  if (!r) return r.error();
  return {};
}

base::Result<> KuvRpc::SendCommandNoWait(std::string_view command, json::RawMessage data,
                                         const kuvrpc::RpcOpts* opts) {
  auto r = sendRequestInternal(command, std::move(data), commandOptions(SendWay::kCommandNoWait, opts));
  if (!r) return r.error();
  return {};
}

KuvRpc::SendOptions KuvRpc::commandOptions(SendWay way, const kuvrpc::RpcOpts* opts) {
  SendOptions o{.Way = way, .NoResponse = true};
  if (opts != nullptr) {
    o.Route = opts->Route;
    o.OnBehalfOf = opts->OnBehalfOf;
  }
  return o;
}

// One write left waiting for room by a send that never waits. Its line and
// its bound are fixed when it joins the line; the fields below them are
// guarded by unsentLock_.
struct KuvRpc::PendingWrite {
  std::string Bytes;
  baseds::LinkId OnBehalfOf = baseds::NoLinkId;
  baseds::LinkId Key = baseds::NoLinkId;  // its line
  rt::Context Ctx;
  rt::CancelFunc Release;  // ends Ctx when it is the write's own, freeing its timer
  // The served request whose final response this is, while the report that
  // it is over is claimed (claimLast); cleared once the output took it as such.
  std::shared_ptr<RpcResponseHandler> LastOf;

  std::list<std::shared_ptr<PendingWrite>>::iterator Pos{};  // in its line, while Queued
  rt::DoneRegistration Expiry;
  bool Queued = false;   // in its line
  bool Offered = false;  // its bytes are with its line's offerer
  bool Expired = false;  // its bound ended, or it was dropped, while offered
  bool RoomDue = false;  // a call back of the output's is due for it
};

baseds::LinkId KuvRpc::unsentKey(baseds::LinkId onBehalfOf) const {
  DirectOutput* out = directOutput_.load(std::memory_order_acquire);
  return out != nullptr && out->PacesSenders() ? onBehalfOf : baseds::NoLinkId;
}

bool KuvRpc::hasUnsent(baseds::LinkId key) {
  // The common case, with nothing waiting anywhere, takes no lock.
  if (unsentWrites_.load(std::memory_order_acquire) == 0) return false;
  base::MutexLock lock(unsentLock_);
  auto it = unsent_.find(key);
  return it != unsent_.end() && !it->second.Writes.empty();
}

rt::ChanStatus KuvRpc::sendWhenRoom(std::string&& bytes, const WhenRoomBound& bound, baseds::LinkId onBehalfOf,
                                    std::shared_ptr<RpcResponseHandler> lastOf) {
  if (serverDoneHint_.load(std::memory_order_acquire)) return rt::ChanStatus::kClosed;
  PendingWrite now;
  now.Bytes = std::move(bytes);
  now.OnBehalfOf = onBehalfOf;
  now.Key = unsentKey(onBehalfOf);
  if (lastOf && claimLast(*lastOf)) now.LastOf = std::move(lastOf);
  // Behind writes that still wait, this one waits too: what one sender
  // sends this way keeps its order.
  const bool behind = hasUnsent(now.Key);
  if (!behind) {
    const rt::ChanStatus st = offerNow(now);
    if (st != rt::ChanStatus::kTimedOut) {
      if (now.LastOf) releaseLast(*now.LastOf);  // not taken as the last: reported as over here
      return st;
    }
  }
  auto w = std::make_shared<PendingWrite>(std::move(now));
  // Only a write that waits needs a bound of its own, and so a timer.
  if (bound.Ctx != nullptr) {
    w->Ctx = *bound.Ctx;
  } else {
    auto [ctx, cancel] = RequestContext(*timers_, EffectiveTimeoutMs(bound.TimeoutMs));
    w->Ctx = std::move(ctx);
    w->Release = std::move(cancel);
  }
  // Behind others towards a pacing output, it only asks to be called back:
  // the first of its line has just been refused, and is offered first.
  DirectOutput* out = directOutput_.load(std::memory_order_acquire);
  const bool askRoom = behind && out != nullptr && out->PacesSenders();
  {
    base::MutexLock lock(unsentLock_);
    UnsentQueue& q = unsent_[w->Key];
    w->Pos = q.Writes.insert(q.Writes.end(), w);
    w->Queued = true;
    w->RoomDue = askRoom;
    unsentWrites_.fetch_add(1, std::memory_order_release);
  }
  // Outside the lock: a bound that has ended already drops it right here.
  rt::DoneRegistration expiry = w->Ctx.OnDone([weak = weak_from_this(), w] {
    if (auto self = weak.lock()) self->expireUnsent(w);
  });
  {
    base::MutexLock lock(unsentLock_);
    if (w->Queued) std::swap(w->Expiry, expiry);
  }
  expiry.Stop();  // written or dropped meanwhile
  if (askRoom) {
    // Should its line have emptied meanwhile, the call back offers it.
    askRoomFor(*out, w);
  } else {
    offerWhenRoom(w->Key);
  }
  return rt::ChanStatus::kOk;
}

void KuvRpc::askRoomFor(DirectOutput& out, const std::shared_ptr<PendingWrite>& w) {
  out.WhenRoom(w->OnBehalfOf, [weak = weak_from_this(), w] {
    if (auto self = weak.lock()) self->roomFor(w);
  });
}

rt::ChanStatus KuvRpc::offerNow(PendingWrite& w) {
  if (serverDoneHint_.load(std::memory_order_acquire)) return rt::ChanStatus::kClosed;
  DirectOutput* out = directOutput_.load(std::memory_order_acquire);
  if (out != nullptr) {
    if (w.LastOf ? writeLast(*out, *w.LastOf, w.Bytes) : out->TryWriteNowFor(w.Bytes, w.OnBehalfOf)) {
      w.LastOf.reset();  // reported with the write
      return rt::ChanStatus::kOk;
    }
    if (out->PacesSenders()) return rt::ChanStatus::kTimedOut;
  }
  return OutputCh->Send(std::move(w.Bytes), rt::Duration::zero());
}

void KuvRpc::offerWhenRoom(baseds::LinkId key) {
  {
    base::MutexLock lock(unsentLock_);
    auto it = unsent_.find(key);
    if (it == unsent_.end()) return;
    if (it->second.Offering) {
      it->second.Again = true;
      return;
    }
    it->second.Offering = true;
  }
  DirectOutput* out = directOutput_.load(std::memory_order_acquire);
  if (out != nullptr && out->PacesSenders()) {
    runUnsent(key, /*mayWait=*/false);
    return;
  }
  // OutputCh calls nobody back when it has room: one task waits for it, for
  // the whole line, however many writes wait there.
  rt::Go("KuvRpc:sendWhenRoom", [self = shared_from_this(), key] { self->runUnsent(key, /*mayWait=*/true); });
}

void KuvRpc::runUnsent(baseds::LinkId key, bool mayWait) {
  for (;;) {
    std::shared_ptr<PendingWrite> w;
    {
      base::MutexLock lock(unsentLock_);
      auto it = unsent_.find(key);  // there while it is offered: only its offerer erases it then
      it->second.Again = false;
      if (it->second.Writes.empty()) {
        unsent_.erase(it);
        return;
      }
      w = it->second.Writes.front();
      w->Offered = true;
    }
    rt::ChanStatus st = offerNow(*w);
    if (st == rt::ChanStatus::kTimedOut && mayWait) {
      // Within its bound, unless it is dropped first (dropUnsent).
      auto [waitCtx, stopWait] = rt::WithCancel(w->Ctx);
      bool dropped = false;
      {
        base::MutexLock lock(unsentLock_);
        unsent_.find(key)->second.StopWait = stopWait;
        dropped = w->Expired;
      }
      if (!dropped) st = sendOutput(std::move(w->Bytes), waitCtx, w->OnBehalfOf);
      {
        base::MutexLock lock(unsentLock_);
        unsent_.find(key)->second.StopWait = nullptr;
      }
      stopWait();
    }
    std::vector<std::shared_ptr<PendingWrite>> due;  // the call backs to ask for
    bool finished = st != rt::ChanStatus::kTimedOut;
    {
      base::MutexLock lock(unsentLock_);
      w->Offered = false;
      UnsentQueue& q = unsent_.find(key)->second;
      finished = finished || w->Expired;
      if (finished) {
        q.Writes.erase(w->Pos);
        w->Queued = false;
        unsentWrites_.fetch_sub(1, std::memory_order_relaxed);
      } else {
        // Each write that waits is one the output is told of, as a sender
        // waiting for room would be; the first goes first once there is.
        for (const auto& n : q.Writes) {
          if (n->RoomDue) continue;
          n->RoomDue = true;
          due.push_back(n);
        }
      }
    }
    if (finished) {
      finishUnsent(*w);
      continue;
    }
    // A call back that comes at once (room came meanwhile) makes this loop
    // look again rather than offer deeper on the stack.
    DirectOutput* out = directOutput_.load(std::memory_order_acquire);
    for (const auto& n : due) askRoomFor(*out, n);
    {
      base::MutexLock lock(unsentLock_);
      auto it = unsent_.find(key);
      if (it->second.Again) continue;
      it->second.Offering = false;
      if (it->second.Writes.empty()) unsent_.erase(it);
      return;
    }
  }
}

void KuvRpc::roomFor(const std::shared_ptr<PendingWrite>& w) {
  {
    base::MutexLock lock(unsentLock_);
    w->RoomDue = false;
  }
  offerWhenRoom(w->Key);
}

void KuvRpc::expireUnsent(const std::shared_ptr<PendingWrite>& w) {
  {
    base::MutexLock lock(unsentLock_);
    if (!w->Queued) return;
    if (w->Offered) {
      w->Expired = true;  // its offerer drops it unless the output took it
      return;
    }
    auto it = unsent_.find(w->Key);
    it->second.Writes.erase(w->Pos);
    w->Queued = false;
    unsentWrites_.fetch_sub(1, std::memory_order_relaxed);
    if (it->second.Writes.empty() && !it->second.Offering) unsent_.erase(it);
  }
  finishUnsent(*w);
}

void KuvRpc::dropUnsent() {
  std::vector<std::shared_ptr<PendingWrite>> dropped;
  std::vector<rt::CancelFunc> waits;
  {
    base::MutexLock lock(unsentLock_);
    for (auto it = unsent_.begin(); it != unsent_.end();) {
      UnsentQueue& q = it->second;
      if (q.StopWait) waits.push_back(q.StopWait);
      for (auto wit = q.Writes.begin(); wit != q.Writes.end();) {
        std::shared_ptr<PendingWrite> w = *wit;
        if (w->Offered) {
          w->Expired = true;
          ++wit;
          continue;
        }
        w->Queued = false;
        wit = q.Writes.erase(wit);
        unsentWrites_.fetch_sub(1, std::memory_order_relaxed);
        dropped.push_back(std::move(w));
      }
      if (q.Writes.empty() && !q.Offering) {
        it = unsent_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Outside the lock: ending a context runs its callbacks.
  for (const auto& stop : waits) stop();
  for (const auto& w : dropped) finishUnsent(*w);
}

void KuvRpc::finishUnsent(PendingWrite& w) {
  rt::DoneRegistration expiry;
  {
    base::MutexLock lock(unsentLock_);
    std::swap(expiry, w.Expiry);
  }
  expiry.Stop();
  if (w.Release) {
    w.Release();
    w.Release = nullptr;
  }
  std::string().swap(w.Bytes);
  if (w.LastOf) {
    releaseLast(*w.LastOf);
    w.LastOf.reset();
  }
}

base::Result<std::shared_ptr<RpcRequestHandler>> KuvRpc::sendRequestInternal(std::string_view command,
                                                                              json::RawMessage&& data,
                                                                              const SendOptions& o) {
  base::Result<std::shared_ptr<RpcRequestHandler>> result{std::shared_ptr<RpcRequestHandler>()};
  auto panicErr = panichandler::Guard("SendComplexRequest", [&] {
    if (serverDoneHint_.load(std::memory_order_acquire)) {
      result = base::Error(std::string(kErrServerDone));
      return;
    }
    if (command.empty()) {
      result = base::Error("command cannot be empty");
      return;
    }
    if (peerEndedHint_.load(std::memory_order_acquire)) {
      result = base::Error(std::string(o.NoResponse ? kErrHostClosedSending : kErrHostClosedWaiting));
      return;
    }
    const int64_t ms = EffectiveTimeoutMs(o.TimeoutMs);
    RpcMessage msg;
    msg.Command = std::string(command);
    if (!o.NoResponse) msg.ReqId = base::UUID::NewV4().String();
    msg.Data = std::move(data);
    msg.Timeout = ms;
    msg.Route = std::string(o.Route);
    std::string bytes = EncodeRpcMessage(msg);

    if (o.Way == SendWay::kCommandNoWait) {
      if (sendWhenRoom(std::move(bytes), {.TimeoutMs = ms}, o.OnBehalfOf) == rt::ChanStatus::kClosed) {
        result = base::Error(std::string(kErrServerDone));
      }
      return;
    }
    if (o.Way == SendWay::kCommand) {
      // A command without response needs no request context when the output
      // channel has room, which is the common case.
      rt::ChanStatus st = sendOutput(std::move(bytes), rt::Duration::zero(), o.OnBehalfOf);
      if (st == rt::ChanStatus::kTimedOut) {
        auto [ctx, cancel] = RequestContext(*timers_, ms);
        st = sendOutput(std::move(bytes), ctx, o.OnBehalfOf);
        cancel();
      }
      if (st == rt::ChanStatus::kClosed) result = base::Error(std::string(kErrServerDone));
      if (st == rt::ChanStatus::kCanceled) result = base::Error("timeout sending request");
      return;
    }

    auto [ctx, cancel] = RequestContext(*timers_, ms);
    rt::ChanPtr<RpcMessage> respCh;
    const bool oneShot = o.Way == SendWay::kOneShot;
    if (!msg.ReqId.empty() && !oneShot) respCh = rt::MakeChan<RpcMessage>(kRespChSize);
    auto handler =
        std::make_shared<RpcRequestHandler>(RpcRequestHandler::Key(), shared_from_this(), ctx, cancel, msg.ReqId, respCh);
    handler->oneShot_ = oneShot && !msg.ReqId.empty();
    handler->onComplete_ = o.OnComplete;
    if (!msg.ReqId.empty()) {
      bool peerGone = false;
      {
        base::MutexLock lock(Lock);
        // Looked at again where the peer's end is handled: a request
        // registered after that sweep would wait for nothing.
        peerGone = peerEnded_;
        if (!peerGone) RpcMap.emplace(msg.ReqId, rpcData{msg.Command, msg.Route, respCh, handler});
      }
      if (peerGone) {
        handler->finalize();
        result = base::Error(std::string(kErrHostClosedWaiting));
        return;
      }
      // The request's timer: its context's end reports the id to the loop.
      std::weak_ptr<KuvRpc> weak = weak_from_this();
      ctx.OnDone([weak, reqId = msg.ReqId] {
        if (auto self = weak.lock()) {
          (void)panichandler::Guard("registerRpc:timeout", [&] { self->retrySendTimeout(reqId); });
        }
      });
    }
    rt::ChanStatus st = rt::ChanStatus::kOk;
    if (o.NeverWait) {
      // Should it never get room, the request's own timer ends it.
      st = sendWhenRoom(std::move(bytes), {.Ctx = &ctx}, o.OnBehalfOf);
    } else {
      st = sendOutput(std::move(bytes), ctx, o.OnBehalfOf);
    }
    if (st == rt::ChanStatus::kOk) {
      result = std::move(handler);
      return;
    }
    base::Error err(st == rt::ChanStatus::kClosed ? std::string(kErrServerDone) : "timeout sending request");
    // A completion callback hears why, not just that the request ended.
    if (handler->onComplete_) unregisterRpc(msg.ReqId, err);
    handler->finalize();
    result = std::move(err);
  });
  if (panicErr) return *panicErr;
  return result;
}

void KuvRpc::retrySendTimeout(const std::string& reqId) {
  bool reported = false;
  {
    base::MutexLock lock(Lock);
    if (ServerDone) {
      lock.Unlock();
      unregisterRpc(reqId, base::Error(std::string(kErrTimeoutWaiting)));
      return;
    }
    // A request that already finished needs no report.
    if (RpcMap.find(reqId) == RpcMap.end()) return;
    reported = CtxDoneCh->TrySend(reqId);
  }
  if (reported) {
    if (loopWake_->OnDemand.load(std::memory_order_acquire)) ensureLoop();
    return;
  }
  std::weak_ptr<KuvRpc> weak = weak_from_this();
  timers_->Schedule(kCtxDoneRetryInterval, [weak, reqId] {
    if (auto self = weak.lock()) {
      (void)panichandler::Guard("registerRpc:timeout", [&] { self->retrySendTimeout(reqId); });
    }
  });
}

void KuvRpc::unregisterRpc(const std::string& reqId, const std::optional<base::Error>& err) {
  if (reqId.empty()) return;
  std::shared_ptr<RpcRequestHandler> handler;
  {
    base::MutexLock lock(Lock);
    auto it = RpcMap.find(reqId);
    if (it == RpcMap.end()) return;
    std::optional<RpcMessage> resp;
    if (err) {
      resp.emplace();
      resp->ResId = reqId;
      resp->Error = err->message();
    }
    if (it->second.ResCh) {
      if (resp) (void)it->second.ResCh->TrySend(std::move(*resp));
      it->second.ResCh->Close();
      resp.reset();
    }
    handler = std::move(it->second.Handler);
    RpcMap.erase(it);
    // A completion callback runs outside the lock (it may send); the slot's
    // lock is a leaf.
    if (handler->oneShot_ && !handler->onComplete_) handler->complete(std::move(resp));
    if (!handler->onComplete_) resp.reset();
    lock.Unlock();
    if (handler->onComplete_) handler->complete(std::move(resp));
  }
  // Outside the lock: ending the context runs its callbacks, which take it.
  handler->endContext();
}

// ---------------------------------------------------------------------------
// KuvRpc: the receive loop

bool KuvRpc::TryHandleInputNow(baseds::RpcInputChType& in) {
  if (!loopLock_.TryLock()) return false;
  base::MutexLock loop(loopLock_, base::kAdoptLock);
  // Holding the loop's lock with InputCh empty, nothing received before in
  // is still unhandled.
  if (loopWaiting_.load(std::memory_order_acquire) || InputCh->Len() != 0 || InputCh->IsClosed()) return false;
  bool handled = true;
  (void)panichandler::Guard("kuvrpc.handleInput", [&] { handled = handleInput(in, /*mayWait=*/false); });
  return handled;
}

void KuvRpc::runServer() {
  bool idled = false;  // an on-demand loop with nothing to do: the endpoint goes on
  auto panicErr = panichandler::Guard("kuvrpc.runServer", [&] {
    bool inputClosed = false;
    // An on-demand endpoint's input is taken by its feeders (FlushOutput),
    // so it wakes no loop; the loop takes what they leave to it.
    const bool onDemand = loopWake_->OnDemand.load(std::memory_order_acquire);
    rt::Selector sel;
    // Input is taken below, under the loop's lock, never by the selector: a
    // message taken outside it could be overtaken by one a feeder handles
    // in TryHandleInputNow meanwhile.
    if (!onDemand) sel.OnReady(InputCh);
    sel.OnRecv(CtxDoneCh, [&](std::optional<std::string> reqId) {
      if (!reqId) return;  // closed only by this loop
      if (Debug.load()) base::Logf("[{}] received request timeout: {}", DebugName, *reqId);
      base::MutexLock loop(loopLock_);
      unregisterRpc(*reqId, base::Error(std::string(kErrTimeoutWaiting)));
    });
    sel.OnRecv(timerWakeCh_, [](std::optional<char>) {});  // a deadline earlier than planned, or the clock moved
    while (!inputClosed) {
      // Up to 16 ready messages at a time; then the selector, which rotates
      // between its cases, so timeouts are not held back by a busy input.
      size_t taken = 0;
      std::optional<baseds::RpcInputChType> waiting;  // a response that waits for its queue's room
      {
        base::MutexLock loop(loopLock_);
        if (waitingInput_) {
          // A feeder's, left for the loop to wait for (loopWaiting_ is set).
          waiting = std::move(waitingInput_);
          waitingInput_.reset();
        } else {
          for (int i = 0; i < 16; ++i) {
            rt::RecvResult<baseds::RpcInputChType> r = InputCh->TryRecv();
            if (r.ok()) {
              taken += r.value->MsgBytes.size();
              if (!handleInput(*r.value, /*mayWait=*/false)) {
                waiting = std::move(*r.value);
                loopWaiting_.store(true, std::memory_order_release);
                break;
              }
            } else {
              inputClosed = r.status == rt::ChanStatus::kClosed;
              break;
            }
          }
        }
      }
      if (waiting) {
        // Feeders keep out while loopWaiting_ is set, so this is still the
        // only message being handled, and the next ones wait in InputCh.
        (void)handleInput(*waiting, /*mayWait=*/true);
        loopWaiting_.store(false, std::memory_order_release);
      }
      // Outside the loop's lock: the wake-up refills from the router, which
      // may hand this endpoint more input.
      if (taken > 0 || wantRoom_.load(std::memory_order_relaxed)) afterInputTaken(taken);
      if (inputClosed) break;
      // The request deadlines due by now; then a wait until the next.
      const rt::TimePoint next = timers_->RunDue();
      // What a feeder could not take (the loop held its lock) is the loop's.
      if (onDemand && InputCh->Len() != 0) continue;
      if (next == rt::TimePoint::max()) {
        if (loopWake_->OnDemand.load(std::memory_order_acquire) && stopLoopIfIdle()) {
          idled = true;
          return;
        }
        sel.Wait();
      } else {
        sel.Wait(next - timers_->clock().Now());
      }
    }
  });
  (void)panicErr;  // logged by the guard; nothing else to report
  if (!idled) setServerDone();
}

void KuvRpc::setServerDone() {
  // The deadlines still pending (requests being served, sent requests that
  // still wait) run on the shared service from now on.
  timers_->Detach();
  // Marked done before OutputCh closes, so whoever sees the end of the output
  // also finds the endpoint done.
  {
    base::MutexLock lock(Lock);
    ServerDone = true;
    serverDoneHint_.store(true, std::memory_order_release);
    CtxDoneCh->Close();
  }
  // Nothing is written any more: what waits for room goes now, with its timer.
  dropUnsent();
  // Requests whose time ran out while the loop was busy are still queued
  // here; nothing else would end them now.
  while (std::optional<std::string> reqId = CtxDoneCh->Recv()) {
    unregisterRpc(*reqId, base::Error(std::string(kErrTimeoutWaiting)));
  }
  OutputCh->Close();
  if (DirectOutput* out = directOutput_.load(std::memory_order_acquire)) out->OutputEnded();
  // After OutputCh: a send the broker is stalled in ends at once.
  if (streamClientBroker_) streamClientBroker_->Stop();
  utilfn::DrainChannelSafe(InputCh, "kuvrpc.setServerDone");
}

void KuvRpc::peerEnded() {
  std::vector<std::string> waiting;
  {
    base::MutexLock lock(Lock);
    if (peerEnded_) return;
    peerEnded_ = true;
    peerEndedHint_.store(true, std::memory_order_release);
    waiting.reserve(RpcMap.size());
    for (const auto& [reqId, data] : RpcMap) waiting.push_back(reqId);
  }
  const base::Error closed{std::string(kErrHostClosedWaiting)};
  for (const std::string& reqId : waiting) unregisterRpc(reqId, closed);
  // After the packets received before the end, which the broker takes in
  // order: a stream that ended before the close still ends as it did.
  if (streamBroker_) streamBroker_->PeerGone(std::string(kErrHostClosedSending));
  // What waits for room would only go to a peer that reads no more.
  dropUnsent();
}

bool KuvRpc::handleInput(baseds::RpcInputChType& in, bool mayWait) {
  if (in.PeerEnded) {
    peerEnded();
    return true;
  }
  // Messages carry tokens (authenticate, swap-token replies): log their size, never their bytes.
  if (Debug.load()) base::Logf("[{}] received message: {} bytes", DebugName, in.MsgBytes.size());
  auto decoded = DecodeRpcMessage(in.MsgBytes);
  if (!decoded) {
    base::Logf("kuvrpc received bad message: {}", decoded.error());
    return true;
  }
  RpcMessage& msg = *decoded;
  if (msg.Cancel) {
    if (!msg.ReqId.empty()) cancelRequest(msg.ReqId);
    return true;
  }
  if (msg.IsRpcRequest()) {
    if (msg.Command == kuvrpc::StreamDataCommand::kCommand) return handleStreamData(msg, mayWait);
    if (msg.Command == kuvrpc::StreamDataAckCommand::kCommand) return handleStreamAck(msg, mayWait);
    bool getter = false;
    std::shared_ptr<ServerImpl> impl = implFor(msg.Command, &getter);
    if (getter) {
      handleRequestInternal(std::move(msg), in.IngressLinkId, std::move(impl), true);
      return true;
    }
    requestRunner_->Post([self = shared_from_this(), msg = std::move(msg), link = in.IngressLinkId,
                          impl = std::move(impl)]() mutable {
      self->handleRequestInternal(std::move(msg), link, std::move(impl), false);
    });
    return true;
  }
  return sendRespWithBlockMessage(std::move(msg), mayWait);
}

bool KuvRpc::sendRespWithBlockMessage(RpcMessage&& msg, bool mayWait) {
  if (msg.ResId.empty()) return true;
  const bool final = !msg.Cont;
  rt::ChanPtr<RpcMessage> ch;
  std::shared_ptr<RpcRequestHandler> handler;
  std::string command;
  std::string route;
  {
    base::MutexLock lock(Lock);
    auto it = RpcMap.find(msg.ResId);
    if (it == RpcMap.end()) return true;
    if (it->second.Handler->oneShot_) {
      // The first response ends a one-shot request, final or not.
      handler = std::move(it->second.Handler);
      RpcMap.erase(it);
      if (!handler->onComplete_) handler->complete(std::move(msg));  // its lock is a leaf
    } else {
      ch = it->second.ResCh;
      if (final && ch->TrySendAndClose(std::move(msg))) {
        // The common end of a call, in one step: the last response is queued
        // with the end of the queue, and the request is forgotten.
        handler = std::move(it->second.Handler);
        RpcMap.erase(it);
      }
    }
  }
  if (handler) {
    // Outside the lock: a completion callback may send, and the context's
    // end runs its callbacks.
    if (handler->onComplete_) handler->complete(std::move(msg));
    handler->endContext();
    return true;
  }
  const std::string resId = msg.ResId;
  // A closed queue (the request finished meanwhile) refuses the response,
  // which is then dropped like one for an unknown id.
  rt::ChanStatus st = ch->Send(std::move(msg), rt::Duration::zero());
  if (st == rt::ChanStatus::kTimedOut && !mayWait) return false;  // nothing done yet
  base::ScopeExit finishOnExit([this, final, &resId] {
    if (final) unregisterRpc(resId, std::nullopt);
  });
  if (st != rt::ChanStatus::kTimedOut) return true;
  {
    base::MutexLock lock(Lock);
    auto it = RpcMap.find(resId);
    if (it == RpcMap.end()) return true;
    command = it->second.Command;
    route = it->second.Route;
  }
  // The wait's time starts before the line is logged: whoever sees the line
  // knows the second is already running.
  // On the shared service: the loop's own timers wait for the loop.
  auto [waitCtx, stopWait] = rt::WithTimeout(rt::Background(), kRespChFullWait, &sharedTimers_);
  ds::ExpMap<bool>& logMap = blockedRespLogMap();
  if (!logMap.Get(resId).second) {
    base::Logf("[rpc:{}] blocking on response command:{} route:{} resid:{}", DebugName, command, route, resId);
    logMap.Set(resId, true, logMap.Now() + std::chrono::seconds(1));
  }
  st = ch->Send(std::move(msg), waitCtx);
  stopWait();
  if (st != rt::ChanStatus::kCanceled) return true;
  base::Logf("[rpc:{}] failed to clear response channel (waited 1s), will fail RPC command:{} route:{} resid:{}",
             DebugName, command, route, resId);
  if (!final) unregisterRpc(resId, std::nullopt);  // a final response's request is finished on exit anyway
  return true;
}

void KuvRpc::cancelRequest(const std::string& reqId) {
  base::MutexLock lock(Lock);
  auto it = ResponseHandlerMap.find(reqId);
  if (it != ResponseHandlerMap.end()) it->second->canceled_.store(true);
}

bool KuvRpc::handleStreamData(const RpcMessage& msg, bool mayWait) {
  if (!streamBroker_ || msg.Data.empty()) return true;
  kuvrpc::CommandStreamData pk;
  if (!DecodeRpcData(msg.Data, &pk)) return true;
  if (!mayWait) return streamBroker_->TryRecvData(pk);
  if (streamClientBroker_) {
    streamClientBroker_->RecvData(std::move(pk));  // spares a copy of the payload
    return true;
  }
  streamBroker_->RecvData(pk);
  return true;
}

bool KuvRpc::handleStreamAck(const RpcMessage& msg, bool mayWait) {
  if (!streamBroker_ || msg.Data.empty()) return true;
  kuvrpc::CommandStreamAckData pk;
  if (!DecodeRpcData(msg.Data, &pk)) return true;
  if (!mayWait) return streamBroker_->TryRecvAck(pk);
  streamBroker_->RecvAck(pk);
  return true;
}

// ---------------------------------------------------------------------------
// KuvRpc: serving

void KuvRpc::handleEventRecv(const RpcMessage& msg) {
  if (msg.Data.empty()) return;
  vps::VornEvent event;
  if (!DecodeRpcData(msg.Data, &event)) return;
  eventListener_->RecvEvent(event);
}

std::shared_ptr<ServerImpl> KuvRpc::implFor(std::string_view command, bool* getter) {
  std::shared_ptr<ServerImpl> impl;
  {
    base::MutexLock lock(Lock);
    impl = serverImpl_;
  }
  *getter = false;
  if (impl && command != kuvrpc::EventRecvCommand::kCommand) {
    const ServerMethod* m = impl->KuvMethodTable().Find(command);
    *getter = m != nullptr && m->Getter;
  }
  return impl;
}

void KuvRpc::handleRequestInternal(RpcMessage&& msg, baseds::LinkId ingressLinkId, std::shared_ptr<ServerImpl> impl,
                                   bool getter) {
  if (msg.Command == kuvrpc::EventRecvCommand::kCommand) {
    handleEventRecv(msg);
    if (DirectOutput* out = directOutput_.load(std::memory_order_acquire)) out->RequestDone(ingressLinkId);
    return;
  }
  const int64_t timeoutMs = msg.Timeout;
  // A getter answers before any deadline could matter: it needs no timer.
  auto [baseCtx, cancel] =
      getter ? rt::WithCancel(rt::Background()) : RequestContext(*timers_, EffectiveTimeoutMs(timeoutMs));
  rt::Context ctx = rt::WithValue(baseCtx, kuvRpcContextKey, shared_from_this());
  std::shared_ptr<const kuvrpc::RpcContext> rpcCtx;
  {
    base::MutexLock lock(rpcCtxLock_);
    rpcCtx = rpcCtx_;
  }
  ctx = rt::WithValue(ctx, kuvrpc::RequestRpcContextKey, rpcCtx);
  auto handler = std::make_shared<RpcResponseHandler>(RpcResponseHandler::Key(), shared_from_this(), cancel,
                                                      std::move(msg), std::move(rpcCtx), ingressLinkId);
  handler->ctx_ = rt::WithValue(ctx, kuvRpcRespHandlerContextKey, std::weak_ptr<RpcResponseHandler>(handler));
  handler->getter_ = getter;
  handler->timeoutMs_ = timeoutMs;
  // A getter is over before the loop could take a cancel for it.
  if (handler->NeedsResponse() && !getter) registerResponseHandler(handler);
  bool finished = true;
  auto panicErr = panichandler::Guard("handleRequest", [&] { finished = serverImplAdapter(impl.get(), handler); });
  if (panicErr) handler->SendResponseError(*panicErr);
  if (finished || panicErr) {
    handler->Finalize();
    handler->close();
    return;
  }
  // A running response stream: finalize when its time is up or its final
  // response has been sent, whichever comes first.
  handler->ctx_.OnDone([handler] { (void)panichandler::Guard("handleRequest:finalize", [&] { handler->Finalize(); }); });
}

void KuvRpc::requestDone(RpcResponseHandler& handler) {
  int state = handler.doneState_.load();
  int next;
  do {
    if (state == RpcResponseHandler::kDoneReported || state == RpcResponseHandler::kDoneWritingLastReportWanted) return;
    // While its final response is being offered, the writer reports it if
    // the offer is refused.
    next = state == RpcResponseHandler::kDoneOpen ? RpcResponseHandler::kDoneReported
                                                  : RpcResponseHandler::kDoneWritingLastReportWanted;
  } while (!handler.doneState_.compare_exchange_weak(state, next));
  if (next != RpcResponseHandler::kDoneReported) return;
  if (DirectOutput* out = directOutput_.load(std::memory_order_acquire)) out->RequestDone(handler.GetIngressLinkId());
}

bool KuvRpc::claimLast(RpcResponseHandler& handler) {
  int state = RpcResponseHandler::kDoneOpen;
  return handler.doneState_.compare_exchange_strong(state, RpcResponseHandler::kDoneWritingLast);
}

void KuvRpc::releaseLast(RpcResponseHandler& handler) {
  if (handler.doneState_.exchange(RpcResponseHandler::kDoneOpen) == RpcResponseHandler::kDoneWritingLastReportWanted) {
    requestDone(handler);
  }
}

bool KuvRpc::writeLast(DirectOutput& out, RpcResponseHandler& handler, std::string& bytes) {
  if (!out.TryWriteLastFor(bytes, handler.GetIngressLinkId())) return false;
  handler.doneState_.store(RpcResponseHandler::kDoneReported);
  return true;
}

bool KuvRpc::tryWriteLast(RpcResponseHandler& handler, std::string& bytes) {
  DirectOutput* out = directOutput_.load(std::memory_order_acquire);
  if (out == nullptr || !claimLast(handler)) return false;
  if (writeLast(*out, handler, bytes)) return true;
  releaseLast(handler);
  return false;
}

bool KuvRpc::OutputHasRoom(baseds::LinkId onBehalfOf) {
  DirectOutput* out = directOutput_.load(std::memory_order_acquire);
  return out == nullptr || out->HasRoom(onBehalfOf);
}

void KuvRpc::WhenOutputRoom(baseds::LinkId onBehalfOf, std::function<void()> fn) {
  DirectOutput* out = directOutput_.load(std::memory_order_acquire);
  if (out == nullptr) {
    fn();
    return;
  }
  out->WhenRoom(onBehalfOf, std::move(fn));
}

void KuvRpc::RouteUnbound(const std::string& routeId) {
  if (streamBroker_) streamBroker_->ReaderRouteGone(routeId);
}

void KuvRpc::LinkGone(baseds::LinkId linkId, bool cancelServed) {
  if (streamBroker_) streamBroker_->LinkGone(linkId);
  if (!cancelServed || linkId == baseds::NoLinkId) return;
  std::vector<std::shared_ptr<RpcResponseHandler>> gone;
  std::shared_ptr<ServerImpl> impl;
  {
    base::MutexLock lock(Lock);
    impl = serverImpl_;
    goneLinks_.push_back(linkId);
    if (goneLinks_.size() > kRememberedGoneLinks) goneLinks_.pop_front();
    for (const auto& [reqId, handler] : ResponseHandlerMap) {
      if (handler->GetIngressLinkId() == linkId) gone.push_back(handler);
    }
  }
  // Outside the lock: ending a context runs its callbacks.
  if (impl) impl->LinkGone(linkId);
  for (const auto& handler : gone) handler->cancelContext();
}

namespace {

// What a sender waiting for room in a pacing output sleeps on.
struct RoomWaiter {
  base::Mutex mu;
  base::CondVar cv;
  bool woken GUARDED_BY(mu) = false;

  void Wake() EXCLUDES(mu) {
    {
      base::MutexLock lock(mu);
      woken = true;
    }
    cv.NotifyAll();
  }
};

}  // namespace

rt::ChanStatus KuvRpc::waitForRoomAndWrite(DirectOutput& out, std::string& bytes, baseds::LinkId onBehalfOf,
                                           const rt::Context& ctx) {
  return waitForRoomAndWriteUntil(out, bytes, onBehalfOf, &ctx, rt::Duration::max());
}

rt::ChanStatus KuvRpc::waitForRoomAndWrite(DirectOutput& out, std::string& bytes, baseds::LinkId onBehalfOf,
                                           rt::Duration timeout) {
  if (timeout <= rt::Duration::zero()) return rt::ChanStatus::kTimedOut;
  return waitForRoomAndWriteUntil(out, bytes, onBehalfOf, nullptr, timeout);
}

rt::ChanStatus KuvRpc::waitForRoomAndWriteUntil(DirectOutput& out, std::string& bytes, baseds::LinkId onBehalfOf,
                                                const rt::Context* ctx, rt::Duration timeout) {
  const auto start = base::CondVar::Clock::now();
  const bool timed = timeout != rt::Duration::max();
  for (;;) {
    if (serverDoneHint_.load(std::memory_order_acquire)) return rt::ChanStatus::kClosed;
    if (ctx != nullptr && ctx->Done()) return rt::ChanStatus::kCanceled;
    auto waiter = std::make_shared<RoomWaiter>();
    rt::DoneRegistration reg;
    if (ctx != nullptr) reg = ctx->OnDone([waiter] { waiter->Wake(); });
    out.WhenRoom(onBehalfOf, [waiter] { waiter->Wake(); });
    {
      base::MutexLock lock(waiter->mu);
      while (!waiter->woken) {
        if (timed) {
          const rt::Duration left = timeout - (base::CondVar::Clock::now() - start);
          if (left <= rt::Duration::zero()) break;
          (void)waiter->cv.WaitFor(waiter->mu, left);
        } else {
          waiter->cv.Wait(waiter->mu);
        }
      }
    }
    reg.Stop();
    if (out.TryWriteNowFor(bytes, onBehalfOf)) return rt::ChanStatus::kOk;
    if (timed && base::CondVar::Clock::now() - start >= timeout) return rt::ChanStatus::kTimedOut;
  }
}

void KuvRpc::registerResponseHandler(const std::shared_ptr<RpcResponseHandler>& handler) {
  bool gone = false;
  {
    base::MutexLock lock(Lock);
    ResponseHandlerMap.insert_or_assign(handler->GetReqId(), handler);
    gone = std::find(goneLinks_.begin(), goneLinks_.end(), handler->GetIngressLinkId()) != goneLinks_.end();
  }
  // A request whose link went while it waited for its turn is cancelled as
  // the link's others were.
  if (gone) handler->cancelContext();
}

void KuvRpc::unregisterResponseHandler(const std::string& reqId, const RpcResponseHandler* handler) {
  std::shared_ptr<RpcResponseHandler> dropped;  // released outside the lock
  base::MutexLock lock(Lock);
  auto it = ResponseHandlerMap.find(reqId);
  if (it == ResponseHandlerMap.end() || it->second.get() != handler) return;
  dropped = std::move(it->second);
  ResponseHandlerMap.erase(it);
}

// ---------------------------------------------------------------------------
// Context readers and the stream adapter

std::shared_ptr<KuvRpc> GetKuvRpcFromContext(const rt::Context& ctx) {
  const std::shared_ptr<KuvRpc>* rpc = ctx.Value(kuvRpcContextKey);
  return rpc != nullptr ? *rpc : nullptr;
}

std::shared_ptr<RpcResponseHandler> GetRpcResponseHandlerFromContext(const rt::Context& ctx) {
  const std::weak_ptr<RpcResponseHandler>* h = ctx.Value(kuvRpcRespHandlerContextKey);
  return h != nullptr ? h->lock() : nullptr;
}

std::string GetRpcSourceFromContext(const rt::Context& ctx) {
  std::shared_ptr<RpcResponseHandler> h = GetRpcResponseHandlerFromContext(ctx);
  return h ? h->GetSource() : std::string();
}

base::Result<> KuvRpcStreamClientAdapter::StreamDataAckCommand(const kuvrpc::CommandStreamAckData& ack,
                                                               const kuvrpc::RpcOpts& opts) {
  std::shared_ptr<KuvRpc> rpc = rpc_.lock();
  if (!rpc) return base::Error(std::string(kErrServerDone));
  return rpc->SendCommand(kuvrpc::StreamDataAckCommand::kCommand, MarshalRpcData(ack), &opts);
}

base::Result<> KuvRpcStreamClientAdapter::StreamDataCommand(const kuvrpc::CommandStreamData& data,
                                                            const kuvrpc::RpcOpts& opts) {
  std::shared_ptr<KuvRpc> rpc = rpc_.lock();
  if (!rpc) return base::Error(std::string(kErrServerDone));
  return rpc->SendCommand(kuvrpc::StreamDataCommand::kCommand, MarshalRpcData(data), &opts);
}

bool KuvRpcStreamClientAdapter::HasRoom(int32_t onBehalfOf) {
  std::shared_ptr<KuvRpc> rpc = rpc_.lock();
  return !rpc || rpc->OutputHasRoom(onBehalfOf);
}

void KuvRpcStreamClientAdapter::WhenRoom(int32_t onBehalfOf, std::function<void()> fn) {
  std::shared_ptr<KuvRpc> rpc = rpc_.lock();
  if (!rpc) {
    fn();
    return;
  }
  rpc->WhenOutputRoom(onBehalfOf, std::move(fn));
}

std::shared_ptr<KuvRpcStreamClientAdapter> AdaptKuvRpc(const std::shared_ptr<KuvRpc>& rpc) {
  return std::make_shared<KuvRpcStreamClientAdapter>(rpc);
}

}  // namespace kuvutil
