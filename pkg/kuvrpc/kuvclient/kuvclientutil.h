// The two generic call helpers behind the typed command wrappers
// (kuvclient.h), and KuvServer, the server implementation of endpoints that
// only send requests.
//
// Errors a caller sees:
//   - no endpoint: "nil kuvrpc passed to kuvclient";
//   - the endpoint's sending failures: "server is no longer running, cannot
//     send new requests", "command cannot be empty", "timeout sending request";
//   - no response in time: "EC-TIME: timeout waiting for response";
//   - an error response: its text, exactly as the server gave it;
//   - a reply that does not decode into the reply type: the JSON layer's error.
// A failed call returns only the error (no partly decoded reply).
//
// Options: a null RpcOpts counts as all fields empty (default time-out, no
// route, a response expected). With NoResponse the command is only written
// and the call returns the zero reply at once, failing only when it could not
// be written.
//
// Response streams. sendRpcRequestResponseStreamHelper returns at once a
// channel (room for 32 items) that a task of its own fills, one item per
// partial response, in arrival order; a normal end delivers one more item with
// the zero Response and no Error, then the channel closes. An item with an
// Error is the last one: an error response (the endpoint's time-out, covering
// the whole stream, arrives this way), a reply that does not decode, or a
// failure to send. After a decoding failure the request is finished at once,
// so later responses are dropped by the endpoint instead of piling up in the
// request's queue. A stream canceled through opts->StreamCancelFn closes
// without a further item. The filling task waits for room in the channel:
// read it until it closes (after a cancel too); closing it yourself also
// finishes the request.
//
// Thread safety: the helpers may be called from any task at once;
// StreamCancelFn may be called from any task, more than once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/result.h"
#include "pkg/base/scopeexit.h"
#include "pkg/json/json.h"
#include "pkg/kuvrpc/rpctypes.h"
#include "pkg/kuvutil/kuvrpc.h"
#include "pkg/kuvutil/rpcdata.h"
#include "pkg/kuvutil/serverimpl.h"
#include "pkg/rt/chan.h"
#include "pkg/rt/context.h"
#include "pkg/rt/task.h"

namespace kuvclient {

inline constexpr std::string_view kErrNilKuvRpc = "nil kuvrpc passed to kuvclient";
inline constexpr size_t kRespStreamChSize = 32;

// The server implementation of an endpoint made only to send requests: it
// serves no command, so every request that reaches it is refused with
// "command not implemented %q". The endpoint still receives events.
class KuvServer : public kuvutil::ServerImpl {};

template <typename T>
using RespChan = rt::ChanPtr<kuvrpc::RespOrErrorUnion<T>>;

// Delivers the one item {Error: err} on ch and closes it, from a task of its
// own ("kuvclientutil:rtnErr"), so the caller never waits on ch.
template <typename T>
void rtnErr(RespChan<T> ch, base::Error err) {
  rt::Go("kuvclientutil:rtnErr", [ch = std::move(ch), err = std::move(err)] {
    (void)ch->Send(kuvrpc::RespOrErrorUnion<T>{T{}, err});
    ch->Close();
  });
}

namespace internal {

// True for the error of a response queue that closed without a response:
// the request ended locally (canceled, or given up by the endpoint).
bool IsResponseQueueClosed(const base::Error& err);

template <typename T>
void PumpResponseStream(const std::shared_ptr<kuvutil::RpcRequestHandler>& handler, const RespChan<T>& ch) {
  // The request is finished before the caller sees the close, so nothing
  // more is queued for it once the caller moves on.
  base::ScopeExit finishOnExit([&handler, &ch] {
    handler->finalize();
    ch->Close();
  });
  while (!handler->ResponseDone()) {
    base::Result<json::RawMessage> resp = handler->NextResponse();
    if (!resp) {
      if (IsResponseQueueClosed(resp.error())) return;
      (void)ch->Send(kuvrpc::RespOrErrorUnion<T>{T{}, resp.error()});
      return;
    }
    T value{};
    if (auto r = kuvutil::DecodeRpcData(*resp, &value); !r) {
      (void)ch->Send(kuvrpc::RespOrErrorUnion<T>{T{}, r.error()});
      return;
    }
    if (ch->Send(kuvrpc::RespOrErrorUnion<T>{std::move(value), std::nullopt}) != rt::ChanStatus::kOk) return;
  }
}

}  // namespace internal

// Sends command with data (see kuvutil::EncodeRpcData: a json::RawMessage is
// sent as it is, an empty one as no data; data JSON cannot carry is the
// writer's error, and nothing is sent) and returns the reply decoded into
// T. A response without data gives T's zero value (nullopt for an optional).
//
// W is the endpoint (kuvutil::KuvRpc) or a Caller (caller.h).
template <typename T, typename D = json::RawMessage, typename W = kuvutil::KuvRpc>
base::Result<T> sendRpcRequestCallHelper(const std::shared_ptr<W>& w, std::string_view command, const D& data,
                                         const kuvrpc::RpcOpts* opts = nullptr) {
  const kuvrpc::RpcOpts none;
  const kuvrpc::RpcOpts* o = opts != nullptr ? opts : &none;
  if (!w) return base::Error(std::string(kErrNilKuvRpc));
  base::Result<json::RawMessage> raw = kuvutil::EncodeRpcData(data);
  if (!raw) return raw.error();
  if (o->NoResponse) {
    if (auto r = w->SendCommand(command, std::move(*raw), o); !r) return r.error();
    return T{};
  }
  base::Result<json::RawMessage> resp = w->SendRpcRequest(command, std::move(*raw), o);
  if (!resp) return resp.error();
  T out{};
  if (auto r = kuvutil::DecodeRpcData(*resp, &out); !r) return r.error();
  return out;
}

// Sends the response-stream command with data and returns the channel of its
// items (see above). Sets opts->StreamCancelFn (when opts is given) to a
// function that sends the cancel for this request, waiting for room in the
// endpoint's output until its context ends ("timeout sending cancel"), and
// then finishes the request, which ends the stream.
template <typename T, typename D = json::RawMessage>
RespChan<T> sendRpcRequestResponseStreamHelper(const std::shared_ptr<kuvutil::KuvRpc>& w, std::string_view command,
                                               const D& data, kuvrpc::RpcOpts* opts = nullptr) {
  kuvrpc::RpcOpts own;
  kuvrpc::RpcOpts* o = opts != nullptr ? opts : &own;
  RespChan<T> ch = rt::MakeChan<kuvrpc::RespOrErrorUnion<T>>(kRespStreamChSize);
  if (!w) {
    rtnErr<T>(ch, base::Error(std::string(kErrNilKuvRpc)));
    return ch;
  }
  base::Result<json::RawMessage> raw = kuvutil::EncodeRpcData(data);
  if (!raw) {
    rtnErr<T>(ch, raw.error());
    return ch;
  }
  auto handler = w->SendComplexRequest(command, std::move(*raw), o);
  if (!handler) {
    rtnErr<T>(ch, handler.error());
    return ch;
  }
  std::shared_ptr<kuvutil::RpcRequestHandler> h = std::move(*handler);
  o->StreamCancelFn = [h](const rt::Context& ctx) { return h->SendCancel(ctx); };
  rt::Go("sendRpcRequestResponseStreamHelper", [h, ch] { internal::PumpResponseStream<T>(h, ch); });
  return ch;
}

}  // namespace kuvclient
