#include "cmd/kuv/cmd/kuvcmd-socket.h"

#include <stdlib.h>

#include <condition_variable>
#include <mutex>

#include "pkg/base/io.h"
#include "pkg/base/log.h"
#include "pkg/kuvutil/rpcio.h"
#include "pkg/rt/chan.h"
#include "pkg/rt/task.h"
#include "pkg/vornbase/vornbase.h"

namespace cmd {

namespace {

// The endpoint with the connection under it. The reader and writer tasks
// each hold a reference; the socket is shut down, never closed, while they
// run (kuvutil::SocketConn).
struct ClientConnection {
  std::shared_ptr<kuvutil::SocketConn> sock;
  rt::ChanPtr<baseds::RpcInputChType> inputCh = rt::MakeChan<baseds::RpcInputChType>(kuvutil::kRpcChSize);
  rt::ChanPtr<std::string> outputCh = rt::MakeChan<std::string>(kuvutil::kRpcChSize);
  std::shared_ptr<kuvutil::KuvRpc> rpc;

  std::mutex mu;  // leaf; guards the two fields below
  std::condition_variable writerEnded;
  bool writerDone = false;
  bool writerFailed = false;
};

// The connection waitForQueuedWrites drains.
std::shared_ptr<ClientConnection> currentConnection;

}  // namespace

// kuvutil::SetupDomainSocketRpcClient, except that the writer task tells
// when it has ended, which the way out of the process waits for.
base::Result<std::shared_ptr<kuvutil::KuvRpc>> setupClientSocket(std::string_view sockName,
                                                                 std::shared_ptr<kuvutil::ServerImpl> serverImpl,
                                                                 std::string_view debugName) {
  std::string path = vornbase::ExpandHomeDirSafe(sockName);
  if (!path.empty() && path[0] == '/') {
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
      path = resolved;
      ::free(resolved);
    }
  }
  if (path.empty() || path[0] != '/') return base::Errorf("socket path must be absolute: {}", path);
  auto fd = kuvutil::tryTcpSocket(path);
  if (!fd) {
    const base::Error tcpErr = fd.error();
    fd = kuvutil::connectUnixSocket(path);
    if (!fd) {
      return base::Error(fmt::format("failed to connect to tcp or unix domain socket: tcp err:{}: unix socket err: {}",
                                     tcpErr, fd.error()),
                         tcpErr);
    }
  }
  auto conn = std::make_shared<ClientConnection>();
  conn->sock = std::make_shared<kuvutil::SocketConn>(std::move(*fd));
  conn->rpc = kuvutil::MakeKuvRpcWithChannels(conn->inputCh, conn->outputCh, kuvrpc::RpcContext{},
                                              std::move(serverImpl), std::string(debugName));
  rt::Go("SetupConnRpcClient:AdaptOutputChToStream", [conn] {
    base::FdWriter w(conn->sock->fd());
    base::Result<> r = kuvutil::AdaptOutputChToStream(conn->outputCh, w);
    if (!r && !r.error().Is(base::ErrEOF())) base::Logf("error in domain socket connection: {}\n", r.error());
    if (!r) conn->sock->Close();
    std::lock_guard<std::mutex> lock(conn->mu);
    conn->writerDone = true;
    conn->writerFailed = !r.ok();
    conn->writerEnded.notify_all();
  });
  rt::Go("SetupConnRpcClient:AdaptStreamToMsgCh", [conn] {
    base::FdReader r(conn->sock->fd());
    (void)kuvutil::AdaptStreamToMsgCh(r, conn->inputCh);
    conn->sock->Close();
  });
  currentConnection = conn;
  return conn->rpc;
}

bool waitForQueuedWrites(std::chrono::milliseconds limit) {
  std::shared_ptr<ClientConnection> conn = currentConnection;
  if (conn == nullptr) return true;
  // Stopping the endpoint closes its output channel once its loop has seen
  // the input end, and the writer leaves only after it has written every
  // message that was queued before.
  conn->inputCh->Close();
  std::unique_lock<std::mutex> lock(conn->mu);
  conn->writerEnded.wait_for(lock, limit, [&] { return conn->writerDone; });
  return conn->writerDone && !conn->writerFailed;
}

}  // namespace cmd
