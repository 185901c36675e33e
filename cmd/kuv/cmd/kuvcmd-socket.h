// The client's socket connection to the host, inside the command package.
//
// setupClientSocket connects to a socket named in a token (a leading "~"
// expanded, symbolic links resolved when they resolve; the path must then be
// absolute, "socket path must be absolute: %s"), first as a numeric TCP
// address host:port and then as a Unix-domain stream socket ("failed to
// connect to tcp or unix domain socket: tcp err:%w: unix socket err: %w"),
// and makes an endpoint over it with one JSON message per line.
//
// Unlike a bare endpoint, the connection made here can be drained:
// waitForQueuedWrites stops the endpoint and waits, up to a limit, until
// every message it had queued (requests sent without waiting for a reply
// among them) has been written to the socket. The entry calls it on every
// way out of the process.
//
// Thread safety: main thread only. The connection's reader and writer run as
// tasks of their own and share only the socket, which is shut down (never
// closed) so neither can see a reused descriptor.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/result.h"
#include "pkg/kuvrpc/rpccontext.h"
#include "pkg/kuvutil/kuvrpc.h"
#include "pkg/kuvutil/rpcsetup.h"
#include "pkg/kuvutil/serverimpl.h"

namespace cmd {

// How long the process waits on its way out for queued writes.
inline constexpr auto kQueuedWritesWait = std::chrono::milliseconds(500);

// Connects as described above. serverImpl may be null. At most one
// connection per process is drained by waitForQueuedWrites: the last one
// made.
base::Result<std::shared_ptr<kuvutil::KuvRpc>> setupClientSocket(std::string_view sockName,
                                                                 std::shared_ptr<kuvutil::ServerImpl> serverImpl,
                                                                 std::string_view debugName);

// Stops the endpoint of the connection and returns once everything it had
// queued is written, the socket has failed, or limit has passed. Nothing
// happens without a connection. True when nothing was left unwritten.
bool waitForQueuedWrites(std::chrono::milliseconds limit = kQueuedWritesWait);

}  // namespace cmd
