// RPC types shared by every role: call options, multi-argument data,
// response-stream items, the "message" notice and the settings record.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/json/json.h"
#include "pkg/rt/context.h"
#include "pkg/vornobj/metamap.h"

namespace kuvrpc {

// A request's time limit when none (0 or less) is given, on the sending and
// on the serving side.
inline constexpr int64_t kDefaultRpcTimeoutMs = 5000;

// Options of one call, passed by pointer; a null pointer counts as all fields
// empty. Never sent as such, though the record has JSON keys.
struct RpcOpts {
  int64_t Timeout = 0;      // milliseconds; 0 or less means kDefaultRpcTimeoutMs
  bool NoResponse = false;  // send and do not wait for a response
  std::string Route;        // destination route id; empty: the routers use "vornsrv"
  // Set by the response-stream call helper: cancels that stream, waiting for
  // room in the output channel until ctx ends. Not written as JSON.
  std::function<base::Result<>(const rt::Context& ctx)> StreamCancelFn;
  // The router link (a LinkId) of the request on whose behalf the message is
  // sent, 0 for none: a router in this process charges what it holds of the
  // message to that link (a stream's data to the link that asked for the
  // stream). Not written as JSON.
  int32_t OnBehalfOf = 0;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("timeout", &RpcOpts::Timeout, json::kOmitEmpty),
                        json::Field("noresponse", &RpcOpts::NoResponse, json::kOmitEmpty),
                        json::Field("route", &RpcOpts::Route, json::kOmitEmpty));
  }
};

// The data of a command with two or more arguments: one JSON value per
// argument, in declaration order. "args" is always written.
struct MultiArg {
  std::vector<json::RawMessage> Args;

  static constexpr std::string_view kJsonTypeName = "kuvrpc.MultiArg";
  static constexpr auto JsonFields() { return json::Fields(json::Field("args", &MultiArg::Args)); }
};

// One item of a response stream: a value, or an error that ends the stream.
// The item a client reads for the stream's final empty response carries
// neither (a zero Response and no Error). Never travels as such: the server
// side sends Response as a partial response and Error as the final error.
template <typename T>
struct RespOrErrorUnion {
  T Response{};
  std::optional<base::Error> Error;
};

// The argument of "message": a diagnostic text for a peer.
struct CommandMessageData {
  std::string Message;

  static constexpr std::string_view kJsonTypeName = "kuvrpc.CommandMessageData";
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("message", &CommandMessageData::Message));
  }
};

// The argument of "setconfig": a meta map whose JSON form is the map itself.
// Reading keeps every number as its literal text (json::Value::NumberText),
// so writing gives each number back exactly as it was read; a reader made
// with KeptNumbersAsDouble (RPC data) keeps the double's text instead. A JSON null
// leaves the map as it is; any other non-object is a type error.
struct MetaSettingsType {
  vornobj::MetaMapType MetaMapType;
  friend bool operator==(const MetaSettingsType&, const MetaSettingsType&) = default;
};

}  // namespace kuvrpc

template <>
struct json::Codec<kuvrpc::MetaSettingsType, void> {
  static void Write(json::Writer& w, const kuvrpc::MetaSettingsType& v);
  static base::Result<> Read(json::Reader& r, kuvrpc::MetaSettingsType& v);
  static bool IsEmpty(const kuvrpc::MetaSettingsType& v) { return v.MetaMapType.empty(); }
  static std::string TypeName() { return "kuvrpc.MetaSettingsType"; }
};
