// The handles of one request, through which the endpoint (KuvRpc, kuvrpc.h)
// is used: RpcRequestHandler for a request the endpoint sent, whose
// responses it reads; RpcResponseHandler for a request it serves, through
// which the server method answers. The endpoint makes both; a handle keeps
// its endpoint alive.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/mutex.h"
#include "pkg/base/result.h"
#include "pkg/baseds/baseds.h"
#include "pkg/json/json.h"
#include "pkg/kuvrpc/rpccontext.h"
#include "pkg/kuvutil/rpcmessage.h"
#include "pkg/rt/chan.h"
#include "pkg/rt/context.h"

namespace kuvutil {

class KuvRpc;

// "response channel closed": a request's responses have ended here. Test with
// Is(): a peer's error response of the same text is a different error.
const base::Error& ErrResponseChannelClosed();

// The handle of one sent request. Used by one task at a time.
class RpcRequestHandler {
 public:
  // The request context: fresh (not derived from the caller's), ending at
  // the request's deadline or when the request is finalized.
  const rt::Context& Context() const { return ctx_; }
  const std::string& ReqId() const { return reqId_; }

  // The next response's data (empty for a response without data, such as a
  // stream's final one). Errors: the response's error text as a plain error;
  // ErrResponseChannelClosed() itself once no response can come any more
  // (also at once for a request sent without response).
  base::Result<json::RawMessage> NextResponse();

  // False while a response is waiting (it is kept for NextResponse); true
  // once no response can come any more (at once after a final response has
  // been handed out). Never blocks.
  bool ResponseDone();

  // Sends a cancel for this request, waiting for room in the output channel
  // until ctx ends ("timeout sending cancel"), and then finalizes the request
  // in every case, so later responses are dropped.
  base::Result<> SendCancel(const rt::Context& ctx);

  // Ends the request now: its context ends and later responses are dropped.
  // Idempotent.
  void finalize();

  struct Key {
    explicit Key() = default;
  };
  RpcRequestHandler(Key, std::shared_ptr<KuvRpc> w, rt::Context ctx, rt::CancelFunc cancel, std::string reqId,
                    rt::ChanPtr<RpcMessage> respCh);

 private:
  friend class KuvRpc;
  void endContext();
  // A one-shot request's end: resp (if any) is the one response kept, and
  // the waiter wakes. Later calls do nothing.
  void complete(std::optional<RpcMessage> resp);

  const std::shared_ptr<KuvRpc> w_;
  const rt::Context ctx_;
  const rt::CancelFunc ctxCancelFn_;
  std::atomic<bool> ctxCanceled_{false};
  const std::string reqId_;
  const rt::ChanPtr<RpcMessage> respCh_;  // null for a request without response
  std::optional<RpcMessage> cachedResp_;
  bool finalSeen_ = false;  // a response without "cont" has been handed out

  // A one-shot request (SendRpcRequest) waits for its first response in a
  // completion slot instead of a queue: the loop hands the response over in
  // one step and never waits for room.
  bool oneShot_ = false;  // set before the handle is shared
  // Set before the handle is shared: complete() hands the response to it
  // instead of the slot (called with no lock of the endpoint's held).
  std::function<void(std::optional<RpcMessage>)> onComplete_;
  base::Mutex slotLock_;  // leaf
  base::CondVar slotCv_;
  std::optional<RpcMessage> slot_ GUARDED_BY(slotLock_);
  bool slotDone_ GUARDED_BY(slotLock_) = false;
};

// The handle of one served request, through which a server method answers.
// Safe from several tasks at once (the request task, a stream pump, the
// finalizer).
class RpcResponseHandler : public std::enable_shared_from_this<RpcResponseHandler> {
 public:
  // The request context: ends at the request's time limit or when the final
  // response has been sent; carries the endpoint and this handle.
  const rt::Context& Context() const { return ctx_; }
  const std::string& GetCommand() const { return command_; }
  const json::RawMessage& GetCommandRawData() const { return commandData_; }
  // The endpoint's RpcContext as it was when the request arrived.
  const kuvrpc::RpcContext& GetRpcContext() const { return *rpcCtx_; }
  const std::string& GetSource() const { return source_; }
  baseds::LinkId GetIngressLinkId() const { return ingressLinkId_; }
  const std::string& GetReqId() const { return reqId_; }
  bool NeedsResponse() const { return !reqId_.empty(); }
  bool IsCanceled() const { return canceled_.load(); }
  bool IsDone() const { return done_.load(); }

  // Sends one response: {resid, data, cont: !done}; data empty means no
  // "data" key (a present null is the bytes "null"). With done set the
  // handle is done afterwards, whatever happened. Nothing is sent for a
  // request without reqid, or once the endpoint has stopped (no error).
  // Errors: "request already done, cannot send additional response" (nothing
  // sent); "timeout sending response" (the output channel stayed full until
  // the request context ended).
  base::Result<> SendResponse(json::RawMessage data, bool done);

  // Sends {resid, error: err's text} and makes the handle done; nothing when
  // it is done already or the request has no reqid.
  void SendResponseError(const base::Error& err);

  // Sends the notice {command: "message", data: {message: text}, route: the
  // request's source}, without reqid; the outcome is ignored.
  void SendMessage(std::string_view text);

  // Forgets the request and, unless the handle is done, sends the final
  // empty response {resid}. May run more than once.
  void Finalize();

  struct Key {
    explicit Key() = default;
  };
  RpcResponseHandler(Key, std::shared_ptr<KuvRpc> w, rt::CancelFunc cancel, RpcMessage&& msg,
                     std::shared_ptr<const kuvrpc::RpcContext> rpcCtx, baseds::LinkId ingressLinkId);

 private:
  friend class KuvRpc;
  void close();
  // Its requester has gone: canceled, and its context ends now.
  void cancelContext();
  base::Result<> sendResponseInternal(json::RawMessage data, bool done);
  // Sends bytes within the request context. A getter's never waits: what
  // the output cannot take at once goes once it has room, in order, within
  // the request's time limit (KuvRpc::sendWhenRoom). last: the request's
  // final response.
  rt::ChanStatus send(std::string&& bytes, bool last = false);

  const std::shared_ptr<KuvRpc> w_;
  rt::Context ctx_;  // set once, before the handle is shared
  bool getter_ = false;    // served in the loop; set before the handle is shared
  int64_t timeoutMs_ = 0;  // the request's; set before the handle is shared
  const rt::CancelFunc contextCancelFn_;
  std::atomic<bool> ctxCanceled_{false};
  const std::string reqId_;
  const std::string source_;
  const std::string command_;
  const json::RawMessage commandData_;
  const std::shared_ptr<const kuvrpc::RpcContext> rpcCtx_;
  const baseds::LinkId ingressLinkId_;
  std::atomic<bool> canceled_{false};
  std::atomic<bool> done_{false};
  // Whether the direct output has been told the request is over: a final
  // response it takes tells it in the same step (KuvRpc::tryWriteLast), and
  // a report asked for meanwhile is made if that write is refused.
  enum : int { kDoneOpen, kDoneWritingLast, kDoneWritingLastReportWanted, kDoneReported };
  std::atomic<int> doneState_{kDoneOpen};
};

}  // namespace kuvutil
