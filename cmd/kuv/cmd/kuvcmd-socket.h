// The client's socket connection to the host, inside the command package.
//
// setupClientSocket connects to a socket named in a token as
// kuvutil::SetupDomainSocketConnRpcClient does (its error texts unchanged)
// and makes an endpoint over it with one JSON message per line.
// setupOneShotSocket connects the same way and makes the synchronous
// one-shot client over it (kuvclient/oneshot.h): no thread, and nothing is
// ever left queued, since each call writes its request before it returns.
//
// Unlike a bare endpoint, the connection made here can be drained:
// waitForQueuedWrites waits, up to a limit, until every message the endpoint
// had queued (requests sent without waiting for a reply among them, and the
// packets its stream broker had queued) has been written to the socket,
// stopping the endpoint when something is still queued. The entry calls it
// on every way out of the process; the stream broker takes no more packets
// after it.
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
#include "pkg/kuvrpc/kuvclient/oneshot.h"
#include "pkg/kuvrpc/rpccontext.h"
#include "pkg/kuvutil/kuvrpc.h"
#include "pkg/kuvutil/rpcsetup.h"
#include "pkg/kuvutil/serverimpl.h"
#include "pkg/rt/chan.h"

namespace cmd {

// How long the process waits on its way out for queued writes.
inline constexpr auto kQueuedWritesWait = std::chrono::milliseconds(500);

// Connects as described above. serverImpl may be null. At most one
// connection per process is drained by waitForQueuedWrites: the last one
// made.
base::Result<std::shared_ptr<kuvutil::KuvRpc>> setupClientSocket(std::string_view sockName,
                                                                 std::shared_ptr<kuvutil::ServerImpl> serverImpl,
                                                                 std::string_view debugName);

// Connects as described above (the errors of kuvutil::ConnectDomainSocket).
base::Result<std::shared_ptr<kuvclient::OneShotClient>> setupOneShotSocket(std::string_view sockName);

// Returns at once when nothing is queued; otherwise stops the endpoint of the
// connection and returns once everything it had queued is written, the
// socket has failed, or limit has passed. Nothing happens without a
// connection. True when nothing was left unwritten.
bool waitForQueuedWrites(std::chrono::milliseconds limit = kQueuedWritesWait);

// Closed once the host has closed the connection (or reading from it
// failed); null without a connection. For a command that waits on
// something only the host can send: the endpoint itself keeps running.
rt::ChanPtr<bool> hostConnectionClosedCh();

}  // namespace cmd
