// The routing fields of an RpcMessage (its envelope), read and written
// without decoding the message's data.
//
// parseEnvelope reads the fields a router looks at and rewrites: command,
// reqid, resid, timeout, route, source, cont, cancel, error and datatype.
// It accepts and refuses the texts DecodeRpcMessage does (one JSON object
// with nothing after it, each of these keys a value of its type or null, a
// repeated key taking its last value, unknown keys skipped whatever they
// hold), with an error of the JSON layer (a type error names the value's
// kind and type, not the field), but for a bare null: DecodeRpcMessage takes
// it for an empty message, and it is refused here, having nothing to route
// by. The "data" value is checked to be one well-formed JSON value but never
// copied nor decoded: it is located in the message bytes (dataPos, dataLen),
// so a router passes it on as the exact bytes it arrived with. A "data":null
// counts as no data (dataLen 0), as DecodeRpcMessage reads it.
//
// encodeEnvelope writes what EncodeRpcMessage writes for the same fields
// with data as the message's raw data (empty: none), so a message parsed and
// encoded again with its own data bytes is the message DecodeRpcMessage and
// EncodeRpcMessage would make of it.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace kuvutil {

// The fields of an RpcMessage a router reads and may rewrite; "data" stays
// in the message bytes, located by dataPos and dataLen.
struct RpcEnvelope {
  std::string command, reqId, resId, route, source, error, dataType;
  int64_t timeout = 0;
  bool cont = false;
  bool cancel = false;
  size_t dataPos = 0;
  size_t dataLen = 0;  // 0: no data (absent or null)

  bool isRequestOrCancel() const { return !command.empty() || !reqId.empty(); }
};

// Parses a message's envelope, accepting and refusing what DecodeRpcMessage
// does (a bare null aside); the data value is checked, not copied.
base::Result<RpcEnvelope> parseEnvelope(std::string_view msgBytes);
// What EncodeRpcMessage writes for the envelope with data as its raw data.
std::string encodeEnvelope(const RpcEnvelope& env, std::string_view data);
// Makes msgBytes, whose data env locates, encodeEnvelope(env, its data), in
// place (a large message is not copied), and locates the data there.
void rewriteEnvelope(std::string& msgBytes, RpcEnvelope& env);

}  // namespace kuvutil
