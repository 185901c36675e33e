#include "pkg/kuvutil/rpcmessage.h"

namespace kuvutil {

base::Result<RpcMessage> DecodeRpcMessage(std::string_view bytes) {
  auto msg = json::Unmarshal<RpcMessage>(bytes);
  if (!msg) return msg.error();
  // A peer's "data":null stands for no data, as a decoder into a generic
  // value would see it.
  if (msg->Data.bytes == "null") msg->Data.bytes.clear();
  return msg;
}

std::string EncodeRpcMessage(const RpcMessage& msg) {
  std::string out;
  out.reserve(96 + msg.Data.bytes.size() + msg.Command.size() + msg.Route.size() + msg.Error.size());
  json::Writer w(&out);
  json::WriteTo(w, msg);
  return out;
}

}  // namespace kuvutil
