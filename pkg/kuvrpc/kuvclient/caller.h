// Caller: what a one-answer call goes through, so the typed wrappers
// (kuvclient.h) serve an endpoint and the synchronous one-shot client
// (oneshot.h) alike.
//
//   std::shared_ptr<kuvclient::Caller> c = kuvclient::MakeEndpointCaller(rpc);
//   auto meta = kuvclient::GetMetaCommand(c, {.ORef = oref});
//
// Both operations have KuvRpc's contract: SendRpcRequest sends a request and
// returns its first response's data (or its error text as an error, or
// "EC-TIME: timeout waiting for response"); SendCommand sends a request
// without response, its time limit 5000 ms whatever opts says. A null opts
// counts as all fields empty. Response streams are the endpoint's alone. A
// one-shot client also says when the host closed the connection instead of
// waiting for the deadline (oneshot.h).
//
// Thread safety: an EndpointCaller as its endpoint (any thread); a one-shot
// client on one thread only.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "pkg/base/result.h"
#include "pkg/json/json.h"
#include "pkg/kuvrpc/rpctypes.h"
#include "pkg/kuvutil/kuvrpc.h"

namespace kuvclient {

class Caller {
 public:
  virtual ~Caller() = default;
  virtual base::Result<json::RawMessage> SendRpcRequest(std::string_view command, json::RawMessage data,
                                                        const kuvrpc::RpcOpts* opts) = 0;
  virtual base::Result<> SendCommand(std::string_view command, json::RawMessage data,
                                     const kuvrpc::RpcOpts* opts) = 0;
};

// The Caller of an endpoint: every call goes to the endpoint unchanged.
class EndpointCaller final : public Caller {
 public:
  explicit EndpointCaller(std::shared_ptr<kuvutil::KuvRpc> rpc) : rpc_(std::move(rpc)) {}
  const std::shared_ptr<kuvutil::KuvRpc>& Endpoint() const { return rpc_; }

  base::Result<json::RawMessage> SendRpcRequest(std::string_view command, json::RawMessage data,
                                                const kuvrpc::RpcOpts* opts) override {
    return rpc_->SendRpcRequest(command, std::move(data), opts);
  }
  base::Result<> SendCommand(std::string_view command, json::RawMessage data, const kuvrpc::RpcOpts* opts) override {
    return rpc_->SendCommand(command, std::move(data), opts);
  }

 private:
  const std::shared_ptr<kuvutil::KuvRpc> rpc_;
};

// Null for a null endpoint.
inline std::shared_ptr<Caller> MakeEndpointCaller(std::shared_ptr<kuvutil::KuvRpc> rpc) {
  if (!rpc) return nullptr;
  return std::make_shared<EndpointCaller>(std::move(rpc));
}

}  // namespace kuvclient
