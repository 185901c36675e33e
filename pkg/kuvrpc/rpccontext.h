// RpcContext: the identity of an RPC endpoint. It travels inside tokens and
// swap tokens and is what each endpoint keeps about itself.
//
// JSON: {"sockname", "routeid", "procroute", "blockid", "conn", "isrouter"},
// in that order; "routeid" is always written, the others are omitted when
// empty.
//
// A served request's context (rt::Context) carries the serving endpoint's
// RpcContext as it was when the request arrived, under RequestRpcContextKey;
// GetRequestRpcContext reads it.
//
// Thread safety: a plain value.
#pragma once

#include <memory>
#include <string>

#include "pkg/json/json.h"
#include "pkg/rt/context.h"

namespace kuvrpc {

struct RpcContext {
  std::string SockName;   // socket path the endpoint connects to
  std::string RouteId;    // fixed route id; empty when the endpoint gets a generated one
  bool ProcRoute = false; // a process endpoint with a generated "proc:" route
  std::string BlockId;    // calling block
  std::string Conn;       // connection name
  bool IsRouter = false;  // the endpoint is a router

  // RouteId when set, else "proc:" and a new random v4 UUID: every call makes
  // a new one, so a caller that needs a stable id keeps the first. A failing
  // random source panics.
  std::string GenerateRouteId() const;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("sockname", &RpcContext::SockName, json::kOmitEmpty),
                        json::Field("routeid", &RpcContext::RouteId),
                        json::Field("procroute", &RpcContext::ProcRoute, json::kOmitEmpty),
                        json::Field("blockid", &RpcContext::BlockId, json::kOmitEmpty),
                        json::Field("conn", &RpcContext::Conn, json::kOmitEmpty),
                        json::Field("isrouter", &RpcContext::IsRouter, json::kOmitEmpty));
  }
  friend bool operator==(const RpcContext&, const RpcContext&) = default;
};

// Set by the endpoint on every request context it serves.
inline const rt::ContextKey<std::shared_ptr<const RpcContext>> RequestRpcContextKey{"requestRpcContext"};

// The RpcContext of the served request ctx belongs to, or null for a context
// that no endpoint made.
std::shared_ptr<const RpcContext> GetRequestRpcContext(const rt::Context& ctx);

}  // namespace kuvrpc
