// The host "current" of a URI a served request names resolves to the serving
// endpoint's connection: the endpoint hands its RpcContext to the request's
// context, which is all connparse reads.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "pkg/kuvrpc/commanddecl.h"
#include "pkg/kuvrpc/rpccontext.h"
#include "pkg/kuvutil/declmap.h"
#include "pkg/kuvutil/kuvrpc.h"
#include "pkg/kuvutil/rpcmessage.h"
#include "pkg/kuvutil/serverimpl.h"
#include "pkg/remote/connparse/connparse.h"

namespace kuvremote {
namespace {

// A served request: the server method parses the URI it is sent with the
// request's context and answers "scheme|host|path".
KUVRPC_DECLARE_COMMAND(TestConnUri, "testconnuri", Call, (std::string), (std::string))
const bool kDeclsRegistered = kuvutil::RegisterCommandDecls<TestConnUriCommand>();

class ConnUriServer : public kuvutil::ServerImpl {
 public:
  base::Result<std::string> TestConnUriCommand(const rt::Context& ctx, const std::string& uri) {
    auto conn = connparse::ParseURIAndReplaceCurrentHost(ctx, uri);
    if (!conn) return conn.error();
    return conn->Scheme + "|" + conn->Host + "|" + conn->Path;
  }
  const kuvutil::ServerMethodTable& KuvMethodTable() const override {
    static const kuvutil::ServerMethodTable table{
        KUV_SERVER_METHOD_NS(::kuvremote, ConnUriServer, TestConnUri),
    };
    return table;
  }
};

// Serves one "testconnuri" request on an endpoint whose connection is conn
// and returns the answer (or the error text).
std::string ServeConnUri(std::string_view conn, std::string_view uri) {
  kuvrpc::RpcContext rpcCtx;
  rpcCtx.Conn = std::string(conn);
  auto rpc = kuvutil::MakeKuvRpcWithChannels(nullptr, nullptr, rpcCtx, std::make_shared<ConnUriServer>(),
                                             "connparse-test");
  kuvutil::RpcMessage req;
  req.Command = "testconnuri";
  req.ReqId = "req-1";
  req.Data = json::RawMessage{json::Marshal(std::string(uri))};
  EXPECT_EQ(rpc->InputCh->Send(baseds::RpcInputChType{kuvutil::EncodeRpcMessage(req)}), rt::ChanStatus::kOk);
  std::string answer = "no response";
  for (;;) {
    auto out = rpc->OutputCh->Recv(std::chrono::seconds(20));
    if (!out) break;
    auto msg = kuvutil::DecodeRpcMessage(*out);
    if (!msg || msg->ResId != "req-1") continue;
    if (!msg->Error.empty()) {
      answer = "error: " + msg->Error;
    } else {
      answer = json::Unmarshal<std::string>(msg->Data.bytes).value_or("undecodable: " + msg->Data.bytes);
    }
    break;
  }
  rpc->InputCh->Close();
  return answer;
}

TEST(CurrentHostTest, ResolvesToTheServingEndpointsConnection) {
  ASSERT_TRUE(kDeclsRegistered);
  EXPECT_EQ(ServeConnUri("user@host:2222", "/etc/hosts"), "kuv|user@host:2222|/etc/hosts");
  EXPECT_EQ(ServeConnUri("wsl://distro1", "kuv://current/tmp/x"), "kuv|wsl://distro1|/tmp/x");
  // An endpoint without a connection name is the host's own machine.
  EXPECT_EQ(ServeConnUri("", "/etc/hosts"), "kuv|local|/etc/hosts");
  // A written host needs no connection.
  EXPECT_EQ(ServeConnUri("user@host", "//srv/x"), "kuv|srv|x");
}

}  // namespace
}  // namespace kuvremote
