#include "pkg/kuvutil/rpcsetup.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "pkg/base/log.h"
#include "pkg/base/scopeexit.h"
#include "pkg/kuvutil/rpcio.h"
#include "pkg/vornbase/vornbase.h"
#include "pkg/vornjwt/vornjwt.h"

namespace kuvutil {

namespace {

// Reads and writes the connection's descriptor while the connection lives;
// reads and writes after Close() fail, because the socket is shut down.
class ConnReader final : public base::Reader {
 public:
  explicit ConnReader(std::shared_ptr<SocketConn> conn) : conn_(std::move(conn)), r_(conn_->fd()) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return r_.Read(buf, n); }

 private:
  std::shared_ptr<SocketConn> conn_;
  base::FdReader r_;
};

// A numeric port, 0 to 65535.
std::optional<uint16_t> ParsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

base::Result<base::UniqueFd> ConnectSockaddr(int family, const sockaddr* addr, socklen_t len, std::string_view op) {
  base::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::ErrnoError(fmt::format("{}: socket", op), errno);
  for (;;) {
    if (::connect(fd.get(), addr, len) == 0) return fd;
    if (errno != EINTR) break;
  }
  // An interrupted connect goes on in the background; EISCONN then means done.
  return base::ErrnoError(fmt::format("{}: connect", op), errno);
}

}  // namespace

// The writer reports its end on WriterDoneCh, and does what is needed at a
// write error on its own task instead of leaving it to a watcher task of its
// own; the reader tells the endpoint, after the last line, that the host can
// send nothing more.
ConnRpcClient SetupConnRpcClient(std::shared_ptr<SocketConn> conn, std::shared_ptr<ServerImpl> serverImpl,
                                 std::string debugName) {
  auto outputCh = rt::MakeChan<std::string>(kRpcChSize);
  auto writeErrCh = rt::MakeChan<base::Error>(1);
  auto writerDoneCh = rt::MakeChan<bool>(1);
  auto readerDoneCh = rt::MakeChan<bool>(1);
  auto rpc = MakeKuvRpcWithChannels(rt::MakeChan<baseds::RpcInputChType>(kRpcChSize), outputCh,
                                    kuvrpc::RpcContext{}, std::move(serverImpl), std::move(debugName));
  // Senders write to the socket themselves while nothing is queued; the
  // writer task takes what is.
  auto out = std::make_shared<LineOutput>(conn->fd(), outputCh);
  rpc->SetDirectOutput(out);
  rt::Go("SetupConnRpcClient:LineOutput", [conn, out, writeErrCh, writerDoneCh] {
    base::Result<> r = out->Run();
    if (!r) {
      // A write after the reader has met the connection's end (and shut the
      // socket down), or one the peer's close made fail, fails for that
      // known reason: the calls waiting on the connection say so.
      if (!r.error().Is(base::ErrEOF()) && SocketWriteFailureIsNews(r.error()) && !conn->IsClosed()) {
        base::Logf("error in domain socket connection: {}\n", r.error());
      }
      conn->Close();
      (void)writeErrCh->TrySend(r.error());
      writeErrCh->Close();
    }
    (void)writerDoneCh->TrySendAndClose(r.ok());
  });
  rt::Go("SetupConnRpcClient:AdaptStreamToRpc", [conn, rpc, readerDoneCh] {
    {
      base::ScopeExit closeOnExit([&conn, &readerDoneCh] {
        conn->Close();
        readerDoneCh->Close();
      });
      ConnReader r(conn);
      (void)AdaptStreamToRpc(r, rpc);
    }
    // ReaderDoneCh is closed first, so whoever sees a call end for the
    // host's close also finds the connection closed.
    // Behind every line read before, so an answer that came just before the
    // close still counts. A stopped endpoint takes nothing (the send fails
    // at once).
    baseds::RpcInputChType end{.PeerEnded = true};
    if (!rpc->TryHandleInputNow(end)) (void)rpc->InputCh->Send(std::move(end));
  });
  return ConnRpcClient{std::move(rpc), std::move(writeErrCh), std::move(writerDoneCh), std::move(readerDoneCh)};
}


base::Result<base::UniqueFd> tryTcpSocket(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return base::Errorf("address {}: missing port in address", address);
  std::string_view host = address.substr(0, colon);
  const std::string_view portText = address.substr(colon + 1);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  if (!bracketed && host.find(':') != std::string_view::npos)
    return base::Errorf("address {}: too many colons in address", address);
  auto port = ParsePort(portText);
  if (!port) return base::Errorf("address {}: invalid port", address);
  const std::string hostText(host.empty() ? "127.0.0.1" : host);
  const std::string op = fmt::format("dial tcp {}", address);
  sockaddr_in v4{};
  if (!bracketed && ::inet_pton(AF_INET, hostText.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(*port);
    return ConnectSockaddr(AF_INET, reinterpret_cast<const sockaddr*>(&v4), sizeof v4, op);
  }
  sockaddr_in6 v6{};
  if (bracketed && ::inet_pton(AF_INET6, hostText.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(*port);
    return ConnectSockaddr(AF_INET6, reinterpret_cast<const sockaddr*>(&v6), sizeof v6, op);
  }
  // Names are not resolved: the static program has no resolver it can trust.
  return base::Errorf("address {}: host is not a numeric IP address", address);
}

base::Result<base::UniqueFd> connectUnixSocket(std::string_view path) {
  sockaddr_un addr{};
  const std::string op = fmt::format("dial unix {}", path);
  if (path.empty() || path.size() >= sizeof addr.sun_path || path.find('\0') != std::string_view::npos)
    return base::ErrnoError(fmt::format("{}: connect", op), EINVAL);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  auto fd = ConnectSockaddr(AF_UNIX, reinterpret_cast<const sockaddr*>(&addr), sizeof addr, op);
  if (!fd) return fd;
  // A token goes over this socket next: a socket someone else put at the
  // path must never see it, whoever may write where it lies.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd->get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return base::ErrnoError(fmt::format("{}: peer credentials", op), errno);
  if (cred.uid != ::geteuid() && cred.uid != 0)
    return base::Errorf("{}: the socket's peer is uid {}, not this user or root", op, cred.uid);
  return fd;
}

base::Result<base::UniqueFd> ConnectDomainSocket(std::string_view sockName) {
  std::string path = vornbase::ExpandHomeDirSafe(sockName);
  // Only an absolute path is resolved: resolving a relative one would make it
  // absolute against whatever the working directory happens to be.
  if (!path.empty() && path[0] == '/') {
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
      path = resolved;
      ::free(resolved);
    }
  }
  if (path.empty() || path[0] != '/') return base::Errorf("socket path must be absolute: {}", path);
  auto fd = tryTcpSocket(path);
  if (fd) return fd;
  const base::Error tcpErr = fd.error();
  fd = connectUnixSocket(path);
  if (fd) return fd;
  return base::Error(fmt::format("failed to connect to tcp or unix domain socket: tcp err:{}: unix socket err: {}",
                                 tcpErr, fd.error()),
                     tcpErr);
}

base::Result<ConnRpcClient> SetupDomainSocketConnRpcClient(std::string_view sockName,
                                                           std::shared_ptr<ServerImpl> serverImpl,
                                                           std::string debugName) {
  auto fd = ConnectDomainSocket(sockName);
  if (!fd) return fd.error();
  return SetupConnRpcClient(std::make_shared<SocketConn>(std::move(*fd)), std::move(serverImpl), std::move(debugName));
}

base::Result<std::shared_ptr<KuvRpc>> SetupDomainSocketRpcClient(std::string_view sockName,
                                                                 std::shared_ptr<ServerImpl> serverImpl,
                                                                 std::string debugName) {
  auto client = SetupDomainSocketConnRpcClient(sockName, std::move(serverImpl), std::move(debugName));
  if (!client) return client.error();
  return std::move(client->Rpc);
}

base::Result<kuvrpc::RpcContext> ValidateAndExtractRpcContextFromToken(std::string_view token, std::string* identity) {
  return ValidateAndExtractRpcContextFromToken(token, vornjwt::ProcessKeySource(), identity);
}

base::Result<kuvrpc::RpcContext> ValidateAndExtractRpcContextFromToken(std::string_view token,
                                                                        const vornjwt::KeySource& keys,
                                                                        std::string* identity) {
  auto verified = vornjwt::ValidateAndIdentify(token, keys);
  if (!verified) return verified.error();
  if (identity != nullptr) *identity = std::move(verified->Identity);
  return vornjwt::claimsToRpcCtx(verified->Claims);
}

base::Result<kuvrpc::RpcContext> ExtractUnverifiedRpcContext(std::string_view token) {
  auto claims = vornjwt::ParseUnverified(token);
  if (!claims) return base::Wrap(claims.error(), "error parsing token");
  return vornjwt::claimsToRpcCtx(*claims);
}

base::Result<std::string> ExtractUnverifiedSocketName(std::string_view token) {
  auto claims = vornjwt::ParseUnverified(token);
  if (!claims) return base::Wrap(claims.error(), "error parsing token");
  if (claims->Sock.empty()) return base::Error("sock claim is missing or invalid");
  return vornbase::ExpandHomeDirSafe(claims->Sock);
}

}  // namespace kuvutil
