#include "cmd/kuv/cmd/kuvcmd-socket.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "pkg/streamclient/broker.h"

namespace cmd {

namespace {

// The connection waitForQueuedWrites drains, and what its writer said when
// it ended (the signal comes once).
struct ClientConnection {
  kuvutil::ConnRpcClient client;
  std::optional<bool> writerResult;
};
std::optional<ClientConnection> currentConnection;

}  // namespace

base::Result<std::shared_ptr<kuvutil::KuvRpc>> setupClientSocket(std::string_view sockName,
                                                                 std::shared_ptr<kuvutil::ServerImpl> serverImpl,
                                                                 std::string_view debugName) {
  auto client = kuvutil::SetupDomainSocketConnRpcClient(sockName, std::move(serverImpl), std::string(debugName));
  if (!client) return client.error();
  currentConnection = ClientConnection{*client, std::nullopt};
  return client->Rpc;
}

base::Result<std::shared_ptr<kuvclient::OneShotClient>> setupOneShotSocket(std::string_view sockName) {
  auto fd = kuvutil::ConnectDomainSocket(sockName);
  if (!fd) return fd.error();
  return std::make_shared<kuvclient::OneShotClient>(std::move(*fd));
}

bool waitForQueuedWrites(std::chrono::milliseconds limit) {
  if (!currentConnection) return true;
  ClientConnection& conn = *currentConnection;
  if (conn.writerResult) return *conn.writerResult;
  auto writerEnded = [&](rt::RecvResult<bool> done) {
    if (done.status == rt::ChanStatus::kTimedOut || done.status == rt::ChanStatus::kWouldBlock) return false;
    conn.writerResult = done.ok() && *done;
    return true;
  };
  if (writerEnded(conn.client.WriterDoneCh->TryRecv())) return *conn.writerResult;
  // Stream packets (a reader's last acknowledgements, its cancel) wait in the
  // stream broker's own queue until its send worker hands them to the
  // endpoint: that queue is emptied first, while the endpoint still takes
  // them.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (const auto& broker = conn.client.Rpc->StreamBroker(); broker) {
    broker->Stop();
    if (!broker->WaitFor(limit)) return false;
  }
  limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(std::chrono::steady_clock::duration::zero(), deadline - std::chrono::steady_clock::now()));
  // Nearly every way out has nothing left to write: every request waited for
  // its reply. The writer only waits on an empty output channel once it has
  // written all it took from it, so an empty channel (looked at first) with
  // the writer waiting on it means that everything queued before this call
  // has been written, and the process need not stop the endpoint and wait
  // for the hand-offs that follow.
  const auto& outputCh = conn.client.Rpc->OutputCh;
  if (outputCh->Len() == 0 && outputCh->BlockedReceivers() > 0) return true;
  // Stopping the endpoint closes its output channel once its loop has seen
  // the input end, and the writer leaves only after it has written every
  // message that was queued before.
  conn.client.Rpc->InputCh->Close();
  if (writerEnded(conn.client.WriterDoneCh->Recv(limit))) return *conn.writerResult;
  return false;
}

rt::ChanPtr<bool> hostConnectionClosedCh() {
  if (!currentConnection) return nullptr;
  return currentConnection->client.ReaderDoneCh;
}

}  // namespace cmd
