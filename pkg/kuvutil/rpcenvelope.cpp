/*
 * Reads and rewrites the routing fields of a message while its data stays as raw bytes.
 * parseEnvelope makes one pass over the text, filling the fields and noting where the data value
 * lies; encodeEnvelope writes the fields back in a fixed order with the data last. rewriteEnvelope
 * combines the two results, putting a newly encoded head in front of the data already in the
 * buffer, so the offsets in the envelope must belong to that same buffer.
 */
#include "pkg/kuvutil/rpcenvelope.h"

#include "pkg/json/json.h"
#include "pkg/kuvutil/rpcmessage.h"

namespace kuvutil {
namespace {

base::Result<> ReadStringField(json::Reader& r, std::string* dst) {
  auto k = r.Peek();
  if (!k) return k.error();
  // The null has to be consumed for the reader to reach the next key. dst keeps what it had: its
  // default, or the value from an earlier occurrence of the key.
  if (*k == json::Value::Kind::kNull) return r.ReadNull();
  auto s = r.ReadString();
  if (!s) return s.error();
  *dst = std::move(*s);
  return {};
}

base::Result<> ReadBoolField(json::Reader& r, bool* dst) {
  auto k = r.Peek();
  if (!k) return k.error();
  if (*k == json::Value::Kind::kNull) return r.ReadNull();
  auto b = r.ReadBool();
  if (!b) return b.error();
  *dst = *b;
  return {};
}

base::Result<> ReadInt64Field(json::Reader& r, int64_t* dst) {
  auto k = r.Peek();
  if (!k) return k.error();
  if (*k == json::Value::Kind::kNull) return r.ReadNull();
  auto i = r.ReadInt64();
  if (!i) return i.error();
  *dst = *i;
  return {};
}

}  // namespace

base::Result<RpcEnvelope> parseEnvelope(std::string_view msgBytes) {
  json::Reader r(msgBytes);
  auto k = r.Peek();
  if (!k) return k.error();
  if (*k != json::Value::Kind::kObject) return r.TypeError(json::KindName(*k), RpcMessage::kJsonTypeName);
  if (auto b = r.BeginObject(); !b) return b.error();
  RpcEnvelope env;
  std::string key;
  for (;;) {
    auto more = r.NextKey(&key);
    if (!more) return more.error();
    if (!*more) break;
    base::Result<> res;
    if (key == "command") {
      res = ReadStringField(r, &env.command);
    } else if (key == "reqid") {
      res = ReadStringField(r, &env.reqId);
    } else if (key == "resid") {
      res = ReadStringField(r, &env.resId);
    } else if (key == "timeout") {
      res = ReadInt64Field(r, &env.timeout);
    } else if (key == "route") {
      res = ReadStringField(r, &env.route);
    } else if (key == "source") {
      res = ReadStringField(r, &env.source);
    } else if (key == "cont") {
      res = ReadBoolField(r, &env.cont);
    } else if (key == "cancel") {
      res = ReadBoolField(r, &env.cancel);
    } else if (key == "error") {
      res = ReadStringField(r, &env.error);
    } else if (key == "datatype") {
      res = ReadStringField(r, &env.dataType);
    } else if (key == "data") {
      auto raw = r.ReadRaw();
      if (!raw) return raw.error();
      // A null from the wire stands for no data, as DecodeRpcMessage reads it.
      if (*raw == "null") {
        // Resets the position too, so that {"data":1,"data":null} ends up with no data.
        env.dataPos = env.dataLen = 0;
      } else {
        // raw points into msgBytes, which makes the difference an offset: in {"data":7} it is 8,
        // with a length of 1.
        env.dataPos = static_cast<size_t>(raw->data() - msgBytes.data());
        env.dataLen = raw->size();
      }
    } else {
      // The value of an unknown key must still be read past before the next key can be.
      res = r.Skip();
    }
    if (!res) return res.error();
  }
  // Refuses anything but the end after the object, such as a second object.
  if (auto f = r.Finish(); !f) return f.error();
  return env;
}

std::string encodeEnvelope(const RpcEnvelope& env, std::string_view data) {
  std::string out;
  out.reserve(160 + data.size() + env.command.size() + env.route.size() + env.source.size() + env.error.size());
  json::Writer w(&out);
  w.BeginObject();
  auto str = [&w](std::string_view key, const std::string& v) {
    // Empty strings, like zero and false below, are left out, so a default envelope without data
    // encodes as {}.
    if (v.empty()) return;
    w.Key(key);
    w.String(v);
  };
  str("command", env.command);
  str("reqid", env.reqId);
  str("resid", env.resId);
  if (env.timeout != 0) {
    w.Key("timeout");
    w.Int(env.timeout);
  }
  str("route", env.route);
  str("source", env.source);
  if (env.cont) {
    w.Key("cont");
    w.Bool(true);
  }
  if (env.cancel) {
    w.Key("cancel");
    w.Bool(true);
  }
  str("error", env.error);
  str("datatype", env.dataType);
  // Data must remain the last member, because rewriteEnvelope cuts the text right before its
  // value. Raw copies the bytes as they are, so they must already be valid JSON.
  if (!data.empty()) {
    w.Key("data");
    w.Raw(data);
  }
  w.EndObject();
  return out;
}

void rewriteEnvelope(std::string& msgBytes, RpcEnvelope& env) {
  if (env.dataLen == 0) {
    msgBytes = encodeEnvelope(env, {});
    return;
  }
  // Everything before the data value: the encoding with a one-byte value,
  // less that value and the closing brace.
  std::string head = encodeEnvelope(env, "0");
  // For command x alone, {"command":"x","data":0} becomes {"command":"x","data": and the data will
  // start at 22.
  head.resize(head.size() - 2);
  // Cut the tail first, while dataPos still describes the old layout; the replacement then shifts
  // the data. Known fields that stood after the data are already in head.
  msgBytes.resize(env.dataPos + env.dataLen);
  msgBytes.replace(0, env.dataPos, head);
  msgBytes.push_back('}');
  // dataLen still holds, since the data bytes only moved.
  env.dataPos = head.size();
}

}  // namespace kuvutil
