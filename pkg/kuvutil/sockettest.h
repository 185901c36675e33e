// Test support (tests only, header-only): a peer on its own connection to a
// Unix-domain socket that writes and reads raw message lines, as a kuv client
// or another process would, and reads them back as messages.
#pragma once

#include <optional>
#include <string_view>

#include "pkg/kuvutil/rpcmessage.h"
#include "pkg/testutil/linesocket.h"

namespace kuvutil::sockettest {

class LinePeer : public testutil::LineSocket {
 public:
  using LineSocket::LineSocket;

  // The next line as a message; nullopt as for Next(), or when it does not decode.
  std::optional<RpcMessage> NextMsg() {
    auto line = Next();
    if (!line) return std::nullopt;
    auto m = DecodeRpcMessage(*line);
    if (!m) return std::nullopt;
    return *m;
  }

  // The response to reqId, skipping everything before it.
  std::optional<RpcMessage> Response(std::string_view reqId) {
    while (auto line = Next()) {
      auto m = DecodeRpcMessage(*line);
      if (m && m->ResId == reqId) return *m;
    }
    return std::nullopt;
  }
};

}  // namespace kuvutil::sockettest
