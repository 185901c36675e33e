// RpcMessage: the one message of the RPC protocol.
//
// On the wire it is one compact JSON object whose keys, in this order, are
// each left out when empty: command, reqid, resid, timeout, route, source,
// cont, cancel, error, datatype, data. Its kind is decided in this order:
//   1. Cancel set: a cancel (of the request named by ReqId), whatever else it carries;
//   2. Command or ReqId set (IsRpcRequest): a request; one without ReqId wants no response;
//   3. anything else: a response (to ResId).
// Nothing else is validated.
//
// Data stays undecoded (the exact bytes of one JSON value); it is decoded
// into its declared type only where it is used (kuvutil::DecodeRpcData). An
// empty Data is absent; a JSON null read from the wire counts as absent too,
// while a present null written by a sender stays "data":null.
//
// Thread safety: a plain value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/result.h"
#include "pkg/json/json.h"

namespace kuvutil {

struct RpcMessage {
  std::string Command;    // command name of a request
  std::string ReqId;      // request id; empty when no response is wanted
  std::string ResId;      // on a response: the reqid it answers
  int64_t Timeout = 0;    // milliseconds
  std::string Route;      // destination route id
  std::string Source;     // sender's route id; set by routers only
  bool Cont = false;      // on a response: more responses follow
  bool Cancel = false;    // cancels the request named by ReqId
  std::string Error;      // on a response: the error text; the response is final
  std::string DataType;   // never set or read by this system
  json::RawMessage Data;  // a request's argument or a response's value

  bool IsRpcRequest() const { return !Command.empty() || !ReqId.empty(); }

  static constexpr std::string_view kJsonTypeName = "kuvutil.RpcMessage";
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("command", &RpcMessage::Command, json::kOmitEmpty),
                        json::Field("reqid", &RpcMessage::ReqId, json::kOmitEmpty),
                        json::Field("resid", &RpcMessage::ResId, json::kOmitEmpty),
                        json::Field("timeout", &RpcMessage::Timeout, json::kOmitEmpty),
                        json::Field("route", &RpcMessage::Route, json::kOmitEmpty),
                        json::Field("source", &RpcMessage::Source, json::kOmitEmpty),
                        json::Field("cont", &RpcMessage::Cont, json::kOmitEmpty),
                        json::Field("cancel", &RpcMessage::Cancel, json::kOmitEmpty),
                        json::Field("error", &RpcMessage::Error, json::kOmitEmpty),
                        json::Field("datatype", &RpcMessage::DataType, json::kOmitEmpty),
                        json::Field("data", &RpcMessage::Data, json::kOmitEmpty));
  }
  friend bool operator==(const RpcMessage&, const RpcMessage&) = default;
};

// Decodes one message; the error is the JSON layer's.
base::Result<RpcMessage> DecodeRpcMessage(std::string_view bytes);

// The compact JSON text of a message (never contains a line break).
std::string EncodeRpcMessage(const RpcMessage& msg);

}  // namespace kuvutil
