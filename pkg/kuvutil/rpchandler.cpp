/*
 * Carries out both sides of a request on top of KuvRpc. The requesting handle takes responses from
 * a one-shot slot or a channel until a final one, an end or a cancel; the serving handle encodes
 * answers and passes them to the endpoint's output. Atomic flags make each context's cancel
 * function run once and let a single final response through, though several tasks may try. Sending
 * runs inside panichandler::Guard where a result must be reported or state closed even after a
 * panic.
 */
#include "pkg/kuvutil/rpchandler.h"

#include "pkg/base/scopeexit.h"
#include "pkg/kuvrpc/commands.h"
#include "pkg/kuvutil/kuvrpc.h"
#include "pkg/panichandler/panichandler.h"

namespace kuvutil {
namespace {

constexpr std::string_view kErrRespChClosed = "response channel closed";
constexpr std::string_view kErrAlreadyDone = "request already done, cannot send additional response";

}  // namespace

// The local static is initialized once even if several tasks call this first at the same time, and
// as it is never destroyed it stays usable during process exit.
const base::Error& ErrResponseChannelClosed() {
  static const auto* err = new base::Error(std::string(kErrRespChClosed));  // lives for the process
  return *err;
}

// ---------------------------------------------------------------------------
// RpcRequestHandler

RpcRequestHandler::RpcRequestHandler(Key, std::shared_ptr<KuvRpc> w, rt::Context ctx, rt::CancelFunc cancel,
                                     std::string reqId, rt::ChanPtr<RpcMessage> respCh)
    : w_(std::move(w)),
      ctx_(std::move(ctx)),
      ctxCancelFn_(std::move(cancel)),
      reqId_(std::move(reqId)),
      respCh_(std::move(respCh)) {}

// The exchange lets only the first caller run the cancel function, which is what makes finalize()
// repeatable.
void RpcRequestHandler::endContext() {
  if (!ctxCanceled_.exchange(true)) ctxCancelFn_();
}

// A request without an id skips the unregistering, but its context still has to end.
void RpcRequestHandler::finalize() {
  if (!reqId_.empty()) w_->unregisterRpc(reqId_, std::nullopt);
  endContext();
}

// The first call wins, and slotDone_ is claimed under the lock. With onComplete_ set, the slot
// stays empty and no waiter is notified; the callback runs after the lock is released, so it may
// take locks or call back into this handle.
void RpcRequestHandler::complete(std::optional<RpcMessage> resp) {
  if (onComplete_) {
    {
      base::MutexLock lock(slotLock_);
      if (slotDone_) return;
      slotDone_ = true;
    }
    onComplete_(std::move(resp));
    return;
  }
  {
    base::MutexLock lock(slotLock_);
    if (slotDone_) return;
    slot_ = std::move(resp);
    slotDone_ = true;
  }
  slotCv_.NotifyAll();
}

base::Result<json::RawMessage> RpcRequestHandler::NextResponse() {
  RpcMessage resp;
  if (oneShot_) {
    base::MutexLock lock(slotLock_);
    // The predicate is checked before sleeping, so a response that completed the slot earlier is
    // not missed.
    slotCv_.Wait(slotLock_, [this]() REQUIRES(slotLock_) { return slotDone_; });
    // An empty slot means the request ended without a response, or that an earlier call already
    // took it.
    if (!slot_ || finalSeen_) return ErrResponseChannelClosed();
    resp = std::move(*slot_);
    slot_.reset();
    finalSeen_ = true;  // the only response a one-shot request takes
  } else if (cachedResp_) {
    // A response that ResponseDone() pulled from the channel is older than anything still queued,
    // so it must be handed out first.
    resp = std::move(*cachedResp_);
    cachedResp_.reset();
  } else {
    if (!respCh_ || finalSeen_) return ErrResponseChannelClosed();
    std::optional<RpcMessage> got = respCh_->Recv();
    if (!got) return ErrResponseChannelClosed();
    resp = std::move(*got);
  }
  // Nothing follows a response without "cont": the loop finishes the request
  // right after queueing it, and this makes that visible at once.
  if (!resp.Cont) finalSeen_ = true;
  // An error takes precedence over data. Only the missing "cont" ends the reading, so an error
  // response with "cont" set leaves later ones readable.
  if (!resp.Error.empty()) return base::Error(std::move(resp.Error));
  return std::move(resp.Data);
}

bool RpcRequestHandler::ResponseDone() {
  if (oneShot_) {
    base::MutexLock lock(slotLock_);
    // Before completion this is false although nothing is waiting yet; it turns true once the slot
    // is done and empty.
    return slotDone_ && !slot_;
  }
  if (cachedResp_) return false;
  if (!respCh_ || finalSeen_) return true;
  rt::RecvResult<RpcMessage> r = respCh_->TryRecv();
  if (r.ok()) {
    // TryRecv has removed the response from the channel, so it would be lost if it were not kept
    // here.
    cachedResp_ = std::move(r.value);
    return false;
  }
  return r.status == rt::ChanStatus::kClosed;
}

base::Result<> RpcRequestHandler::SendCancel(const rt::Context& ctx) {
  base::Result<> result;
  auto panicErr = panichandler::Guard("SendCancel", [&] {
    RpcMessage msg;
    msg.Cancel = true;
    msg.ReqId = reqId_;
    rt::ChanStatus st = w_->sendOutput(EncodeRpcMessage(msg), ctx);
    // Runs after the send, whatever its status. If the send panics, the call below the guard does
    // it instead; a second run is harmless.
    finalize();
    if (st == rt::ChanStatus::kCanceled) result = base::Error("timeout sending cancel");
  });
  if (panicErr) {
    finalize();
    return *panicErr;
  }
  return result;
}

// ---------------------------------------------------------------------------
// RpcResponseHandler

RpcResponseHandler::RpcResponseHandler(Key, std::shared_ptr<KuvRpc> w, rt::CancelFunc cancel, RpcMessage&& msg,
                                       std::shared_ptr<const kuvrpc::RpcContext> rpcCtx, baseds::LinkId ingressLinkId)
    : w_(std::move(w)),
      contextCancelFn_(std::move(cancel)),
      reqId_(std::move(msg.ReqId)),
      source_(std::move(msg.Source)),
      command_(std::move(msg.Command)),
      commandData_(std::move(msg.Data)),
      rpcCtx_(std::move(rpcCtx)),
      ingressLinkId_(ingressLinkId) {}

void RpcResponseHandler::close() {
  done_.store(true);
  if (!ctxCanceled_.exchange(true)) contextCancelFn_();
}

// canceled_ is set before the context ends, so a method woken by the context already sees
// IsCanceled(). done_ is untouched, so Finalize() still attempts the final response.
void RpcResponseHandler::cancelContext() {
  canceled_.store(true);
  if (!ctxCanceled_.exchange(true)) contextCancelFn_();
}

base::Result<> RpcResponseHandler::SendResponse(json::RawMessage data, bool done) {
  base::Result<> result;
  auto panicErr = panichandler::Guard("SendResponse", [&] { result = sendResponseInternal(std::move(data), done); });
  if (panicErr) {
    if (done) close();
    return *panicErr;
  }
  return result;
}

base::Result<> RpcResponseHandler::sendResponseInternal(json::RawMessage data, bool done) {
  // Claiming "done" before the send keeps two final responses (a stream's
  // pump and its finalizer) from both going out.
  if (done ? done_.exchange(true) : done_.load()) return base::Error(std::string(kErrAlreadyDone));
  // Set up only after the claim succeeded: a refused second final response must not end the
  // context while the first may still be waiting in send() for room.
  base::ScopeExit closeOnExit([this, done] {
    if (done) close();
  });
  if (reqId_.empty()) return {};
  RpcMessage msg;
  msg.ResId = reqId_;
  msg.Data = std::move(data);
  msg.Cont = !done;
  rt::ChanStatus st = send(EncodeRpcMessage(msg), done);
  if (st == rt::ChanStatus::kCanceled) return base::Error("timeout sending response");
  return {};  // kClosed: the endpoint has stopped, and nothing is sent
}

rt::ChanStatus RpcResponseHandler::send(std::string&& bytes, bool last) {
  if (getter_) {
    // The loop never waits for room in the output. Its own context ends as
    // soon as the getter returns, so the wait gets a bound of its own: the
    // request's time limit.
    return w_->sendWhenRoom(std::move(bytes), {.TimeoutMs = timeoutMs_}, ingressLinkId_,
                            last ? shared_from_this() : nullptr);
  }
  // Only the final response tries this path. If it is refused, the same bytes go to the output
  // channel, waiting until ctx_ ends.
  if (last && w_->tryWriteLast(*this, bytes)) return rt::ChanStatus::kOk;
  return w_->sendOutput(std::move(bytes), ctx_, ingressLinkId_);
}

void RpcResponseHandler::SendResponseError(const base::Error& err) {
  (void)panichandler::Guard("SendResponseError", [&] {
    // Uses the same claim as a final SendResponse, so whichever comes first is sent and the other
    // is dropped.
    if (done_.exchange(true)) return;
    base::ScopeExit closeOnExit([this] { close(); });
    if (reqId_.empty()) return;
    RpcMessage msg;
    msg.ResId = reqId_;
    msg.Error = err.message();
    (void)send(EncodeRpcMessage(msg), true);
  });
}

// Checks neither done_ nor reqId_, so a notice can also go out for a request that expects no
// response.
void RpcResponseHandler::SendMessage(std::string_view text) {
  RpcMessage msg;
  msg.Command = "message";
  msg.Data = MarshalRpcData(kuvrpc::CommandMessageData{std::string(text)});
  msg.Route = source_;
  (void)send(EncodeRpcMessage(msg));
}

// The load of done_ only avoids a needless attempt; if another task finishes in between, the
// exchange in sendResponseInternal refuses this one and the error is ignored. requestDone comes
// last, after the final response has been attempted.
void RpcResponseHandler::Finalize() {
  if (!reqId_.empty() && !getter_) w_->unregisterResponseHandler(reqId_, this);
  if (!done_.load()) (void)SendResponse({}, true);
  w_->requestDone(*this);
}

}  // namespace kuvutil
