// A peer's message bytes from the fuzzer. The envelope codec must take and
// refuse what the message decoder does (but for a bare null, which that
// takes for an empty message); what it takes, encoded again around
// its own data bytes, must be what the message encoder writes, and parse back
// to the same fields and the same data bytes (the second encoding is then the
// first).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/json/json.h"
#include "pkg/kuvutil/rpcenvelope.h"
#include "pkg/kuvutil/rpcmessage.h"
#include "pkg/testutil/fuzzcheck.h"

namespace {

bool SameFields(const kuvutil::RpcEnvelope& a, const kuvutil::RpcEnvelope& b) {
  return a.command == b.command && a.reqId == b.reqId && a.resId == b.resId && a.route == b.route &&
         a.source == b.source && a.error == b.error && a.dataType == b.dataType && a.timeout == b.timeout &&
         a.cont == b.cont && a.cancel == b.cancel;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto env = kuvutil::parseEnvelope(in);
  auto msg = kuvutil::DecodeRpcMessage(in);
  if (!env.ok()) {
    if (msg.ok()) {
      json::Reader r(in);
      auto kind = r.Peek();
      testutil::FuzzCheck(kind.ok() && *kind == json::Value::Kind::kNull && *msg == kuvutil::RpcMessage{});
    }
    return 0;
  }
  testutil::FuzzCheck(msg.ok());
  testutil::FuzzCheck(env->dataPos + env->dataLen <= in.size());
  const std::string_view dataBytes = in.substr(env->dataPos, env->dataLen);
  testutil::FuzzCheck(dataBytes == msg->Data.bytes);
  testutil::FuzzCheck(env->isRequestOrCancel() == msg->IsRpcRequest());

  const std::string text = kuvutil::encodeEnvelope(*env, dataBytes);
  testutil::FuzzCheck(text == kuvutil::EncodeRpcMessage(*msg));
  auto back = kuvutil::parseEnvelope(text);
  testutil::FuzzCheck(back.ok());
  testutil::FuzzCheck(SameFields(*env, *back));
  const std::string_view backData = std::string_view(text).substr(back->dataPos, back->dataLen);
  testutil::FuzzCheck(backData == dataBytes);
  testutil::FuzzCheck(kuvutil::encodeEnvelope(*back, backData) == text);
  return 0;
}
