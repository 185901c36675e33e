// Client set-up over sockets, and the token readers the roles share.
//
//   auto rpcCtx = kuvutil::ExtractUnverifiedRpcContext(jwt);     // claims, signature not checked
//   auto sock = kuvutil::ExtractUnverifiedSocketName(jwt);       // "sock" claim, "~" expanded
//   auto rpc = kuvutil::SetupDomainSocketRpcClient(*sock, nullptr, "kuvcmd");
//   auto rtn = kuvclient::AuthenticateCommand(*rpc, jwt, &opts);  // to "$control"
//
// A socket client is an endpoint (KuvRpc) over one connected stream socket
// with the line framing (rpcio.h): a reader task turns each line into an
// input record and a writer task writes each outgoing message as one line.
// Every socket client is a connection to the host: the first write error
// is also logged ("error in domain socket connection: <error>"; not the end
// of input, a write that fails after the reader has met the peer's close,
// nor one the peer's close made fail: rpcio's SocketWriteFailureIsNews) and
// closes the connection.
// When the peer goes away the reader ends and closes the connection but
// leaves the endpoint's input channel open: the endpoint keeps running. The
// reader then hands the endpoint the host's end (kuvrpc.h): pending requests
// and later ones fail at once, "connection to the host closed before the
// response", and the streams being read end with "connection to the host
// closed". The endpoint's channels hold 32 messages each.
//
// Tokens are credentials: nothing here logs a token or puts one in an error.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/io.h"
#include "pkg/base/result.h"
#include "pkg/kuvrpc/rpccontext.h"
#include "pkg/kuvutil/kuvrpc.h"
#include "pkg/kuvutil/serverimpl.h"
#include "pkg/kuvutil/socketconn.h"
#include "pkg/rt/chan.h"

namespace vornjwt {
class KeySource;
}  // namespace vornjwt

namespace kuvutil {

struct ConnRpcClient {
  std::shared_ptr<KuvRpc> Rpc;
  // Receives the writer's error once (then closed); stays open and empty when
  // the writer ended because the endpoint stopped.
  rt::ChanPtr<base::Error> WriteErrCh;
  // Receives one value when the writer task has ended, then is closed: true
  // when it ended because the endpoint stopped, after writing every message
  // queued before; false after a write error (which WriteErrCh carries). So
  // an owner stops the endpoint (Rpc->InputCh->Close()) and waits here, with
  // a time-out of its own, to know what it queued has left.
  rt::ChanPtr<bool> WriterDoneCh;
  // Closed, without a value, when the reader task has ended: the peer closed
  // the connection or reading failed. The endpoint itself keeps running, so
  // an owner waiting for something only the peer can send watches this.
  rt::ChanPtr<bool> ReaderDoneCh;
};

// Joins a new endpoint (empty RpcContext, serverImpl may be null) to a
// connected socket to the host, with a reader and a writer task (see the
// top). Never fails.
ConnRpcClient SetupConnRpcClient(std::shared_ptr<SocketConn> conn, std::shared_ptr<ServerImpl> serverImpl,
                                 std::string debugName);

// Connects to a numeric TCP address "host:port" (IPv4, or IPv6 in brackets;
// an empty host is the loopback address), with no time limit. Host names are
// refused without any name lookup, so a socket path fails at once.
base::Result<base::UniqueFd> tryTcpSocket(std::string_view address);

// Connects to a Unix-domain stream socket at path, whose peer must be a
// process of this user (the effective uid) or of root: otherwise the
// connection is closed at once, nothing sent, with "dial unix <path>: the
// socket's peer is uid <n>, not this user or root".
base::Result<base::UniqueFd> connectUnixSocket(std::string_view path);

// Expands a leading "~" (vornbase::ExpandHomeDirSafe), resolves symbolic links
// of an absolute path (keeping the path when that fails), then connects: as a
// TCP address first, then as a Unix-domain socket (connectUnixSocket, whose
// peer check holds). Errors:
//   "socket path must be absolute: <path>"
//   "failed to connect to tcp or unix domain socket: tcp err:<tcp error>: unix socket err: <unix error>"
// (the TCP error stays testable with Error::Is).
base::Result<base::UniqueFd> ConnectDomainSocket(std::string_view sockName);

// ConnectDomainSocket, then SetupConnRpcClient over the connection; the first
// write error is logged and closes the connection (see the top). Errors are
// ConnectDomainSocket's.
base::Result<ConnRpcClient> SetupDomainSocketConnRpcClient(std::string_view sockName,
                                                           std::shared_ptr<ServerImpl> serverImpl,
                                                           std::string debugName);

// SetupDomainSocketConnRpcClient when only the endpoint is wanted.
base::Result<std::shared_ptr<KuvRpc>> SetupDomainSocketRpcClient(std::string_view sockName,
                                                                 std::shared_ptr<ServerImpl> serverImpl,
                                                                 std::string debugName);

// The RpcContext of a token verified against keys (the program's when not
// given; vornjwt::ValidateAndIdentify, whose error is returned unchanged);
// with identity given, also the token's identity (vornjwt::VerifiedToken).
base::Result<kuvrpc::RpcContext> ValidateAndExtractRpcContextFromToken(std::string_view token,
                                                                        std::string* identity = nullptr);
base::Result<kuvrpc::RpcContext> ValidateAndExtractRpcContextFromToken(std::string_view token,
                                                                        const vornjwt::KeySource& keys,
                                                                        std::string* identity = nullptr);

// The RpcContext of a token's claims, signature and time claims not checked.
// Error: "error parsing token: <cause>".
base::Result<kuvrpc::RpcContext> ExtractUnverifiedRpcContext(std::string_view token);

// The "sock" claim, signature not checked, with a leading "~" expanded;
// symbolic links are not resolved. Errors: "error parsing token: <cause>",
// "sock claim is missing or invalid".
base::Result<std::string> ExtractUnverifiedSocketName(std::string_view token);

}  // namespace kuvutil
