// The building blocks of `kuv connserver` that its run modes share: the
// token handshake on the standard streams, the server's two endpoints on a
// router, the upstream over standard input and output or over the host's
// socket, the local listener for kuv clients on this machine with one
// untrusted router link per client, and the job-log cleaner.
//
// Local socket. ~/.vornterm/vorn-remote.sock, mode 0700, never reachable by
// another user, not even for an instant: it is bound inside a fresh 0700
// directory next to it, given its mode, then renamed into place (which
// replaces any stale file). The process-wide umask is never changed.
//
// Local clients. Each accepted connection becomes an untrusted link of the
// router (peer info "connserver:<remote address>", control bytes of the
// address escaped), which passes only its requests to "$control" until the
// client authenticates. Until then a link is bounded (LocalLinkLimits): it
// must authenticate within 10 s and may send at most 256 KiB, else it is
// closed and logged. The accept loop never waits for them: the links not yet
// authenticated wait in a unixutil::AdmissionGate, which closes some of them
// as new ones come once more than 16 wait ("[conn] closing unauthenticated
// link <id>: more than 16 waiting"): the idle (nothing read from the client
// and nothing waiting in its socket), then those whose client has sent
// something, oldest first and only past a grace of 2 s from their accept;
// silent links beyond 16 at once, and any beyond 64, whatever their age;
// never one whose authentication is under way in the router's control plane
// (a forwarded verify may take 5 s). So a burst of honest clients (each
// sends "authenticate" at once) gets in whatever unauthenticated peers do,
// those peers hold a bounded number of connections and bytes, and the host
// stays served. A local client's link is
// disconnectable (its share of the upstream's backlog is bounded,
// kuvrouter.h). When the client disconnects, its link is unregistered (its
// routes withdrawn upstream), its writer ends and its socket is closed;
// nothing of it stays behind. When the router lets the link go, the socket is
// shut down, which ends the same way.
//
// Thread safety: every function may be called from any thread; each task
// named here is guarded by the panic handler under its name.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/io.h"
#include "pkg/base/result.h"
#include "pkg/baseds/baseds.h"
#include "pkg/kuvrpc/kuvremote/kuvremote.h"
#include "pkg/kuvutil/kuvrouter.h"
#include "pkg/kuvutil/kuvrpc.h"
#include "pkg/kuvutil/kuvrpcproxy.h"
#include "pkg/kuvutil/linkloop.h"
#include "pkg/rt/clock.h"
#include "pkg/rt/context.h"
#include "pkg/rt/timer.h"
#include "pkg/util/envutil/envutil.h"
#include "pkg/util/unixutil/admission.h"

namespace kuvremote {

inline constexpr auto kJobLogMaxAge = std::chrono::hours(48);
inline constexpr auto kJobLogFirstCleanup = std::chrono::seconds(10);
inline constexpr auto kJobLogCleanupInterval = std::chrono::hours(1);
// The longest token line accepted on standard input.
inline constexpr size_t kMaxTokenLineBytes = 64 * 1024;

// --- token handshake ----------------------------------------------------------

// Reads one line holding exactly one word (leading and trailing blanks
// skipped; the line may end at the end of input) and returns the word.
// Errors: "unexpected newline" (an empty line), "expected newline" (a second
// word), base::ErrEOF() (the input ended before any word), "token line too
// long", or the reader's own error. Reads byte by byte, so nothing after the
// line is consumed.
base::Result<std::string> ReadOneWordLine(base::Reader& in);

// With envToken not empty: writes "HAVE-JWT\n" to out and returns it.
// Otherwise writes "NEED-JWT\n" and reads the token line from in; failure:
// "failed to read JWT token from stdin: <cause>" (wrapping it).
base::Result<std::string> askForJwtToken(base::Reader& in, base::Writer& out, std::string_view envToken);

// --- endpoints on the router --------------------------------------------------

struct ConnServerEndpoints {
  std::shared_ptr<kuvutil::KuvRpc> ServerRpc;  // serves the record under RouteId
  std::string RouteId;                         // "conn:" + connection name
  std::shared_ptr<kuvutil::KuvRpc> ClientRpc;  // the record's RpcClient, under a random "proc:" route
  std::shared_ptr<ServerImpl> Server;
};

// Makes the server record (LogWriter, the router, InitialEnv, SockName
// sockName), its own client endpoint (no server, empty RpcContext, trusted
// leaf under a random "proc:" route) and the serving endpoint (RpcContext
// {routeid "conn:<connName>", conn connName}, trusted leaf under that route).
// connName must not be empty. beforeReachable, when given, runs once both
// endpoints are made and before either is registered: registering announces
// the routes, and the host may ask at once, so what serving needs (the
// process's RemoteRpcClient, say) is put in place there.
ConnServerEndpoints setupConnServerRpcClientWithRouter(
    const std::shared_ptr<kuvutil::KuvRouter>& router, std::string sockName, std::string_view connName,
    std::shared_ptr<base::Writer> logWriter, envutil::EnvMap initialEnv,
    const std::function<void(const ConnServerEndpoints&)>& beforeReachable = nullptr);

// Asks for the host's token-verification key ("getjwtpublickey" through rpc
// with opts) and stores it. Errors: "error getting jwt public key: <cause>",
// "error decoding jwt public key: <cause>", "error setting jwt public key:
// <cause>". Logs "trying to get JWT public key" and "got JWT public key".
base::Result<> FetchJwtPublicKey(const std::shared_ptr<kuvutil::KuvRpc>& rpc, const kuvrpc::RpcOpts* opts);

// --- upstream over standard input and output -----------------------------------

// Makes proxy the router's upstream, carried over a byte stream pair with
// the packet framing, in two tasks: "serverRunRouter:ParseLines" reads
// packets from in and hands them to the router (a pushed link: no receive task),
// discards the other lines and, once in has ended, logs "stdin closed,
// shutting down", calls onInputEnd and then ends the link's input (in that
// order: what the link's end fails at once, such as a start-up request
// waiting on the host, must not overtake the shutdown onInputEnd starts);
// "serverRunRouter:WriteProxyPackets" writes each message for the host as one
// packet to out (after a failed write the messages are dropped, so the
// router never piles them up). out must be the one writer of its stream (a
// LockedWriter shared with the log). Returns the upstream's link id at once;
// in and out must live as long as the process.
baseds::LinkId StartStdioUpstream(const std::shared_ptr<kuvutil::KuvRouter>& router,
                                  const std::shared_ptr<kuvutil::KuvRpcProxy>& proxy, base::Reader& in,
                                  std::shared_ptr<base::Writer> out, std::function<void()> onInputEnd);

// Makes sock, a connected stream socket, the router's upstream with the line
// framing, carried by LocalLinkLoop() as a socket like the local clients'
// (the loop starts here when it has not yet): read as the router takes it,
// written through the same queue, up to kuvutil::kMaxLinkQueuedBytes waiting
// for the socket before the router keeps the rest in the upstream's
// backlog. A failed write is logged as "error writing to upstream domain
// socket: <error>", unless the upstream has gone, and ends the socket both
// ways. When the socket's input ends (or the router lets the link go), it
// logs "upstream domain socket closed, shutting down" and calls onInputEnd
// on the loop's thread, then ends the link's input. Returns the upstream's
// link id; error: "no event loop to carry the upstream" when the loop
// cannot start.
base::Result<baseds::LinkId> StartSocketUpstream(const std::shared_ptr<kuvutil::KuvRouter>& router,
                                                base::UniqueFd sock, std::function<void()> onInputEnd);

// --- local listener -----------------------------------------------------------

// ~/.vornterm/vorn-remote.sock, the home directory from HOME ("/" when it
// cannot be determined).
std::string getRemoteDomainSocketName();

// Listens at path as described above, making its directory (0700) when
// missing, and logs "Server [unix-domain] listening on <path>". Error: "error
// creating listener at <path>: <cause>", also for a path too long for a
// socket address ("socket path too long (<n> bytes, at most <max>)").
base::Result<base::UniqueFd> MakeRemoteUnixListener(const std::string& path);
base::Result<base::UniqueFd> MakeRemoteUnixListener();

// Bounds on a local link until it authenticates.
struct LocalLinkLimits {
  size_t MaxUnauthenticatedLinks = unixutil::kMaxWaitingPeers;
  size_t MaxUnauthenticatedInGrace = unixutil::kMaxWaitingPeersInGrace;
  rt::Duration Grace = unixutil::kAdmissionGrace;
  size_t MaxUnauthenticatedBytes = 256 * 1024;
  rt::Duration HandshakeDeadline = std::chrono::seconds(10);
  // Measures the deadline and the grace; null: the process's timer service.
  rt::TimerService* Timers = nullptr;
};

// The local links not yet authenticated, shared by an accept loop and its
// links: an admission gate with the limits above. Thread-safe.
class LocalLinkGate {
 public:
  explicit LocalLinkGate(LocalLinkLimits limits = {});
  const LocalLinkLimits& Limits() const { return limits_; }
  unixutil::AdmissionGate& Admission() { return admission_; }
  size_t Unauthenticated() { return admission_.Waiting(); }

 private:
  const LocalLinkLimits limits_;
  unixutil::AdmissionGate admission_;
};

// Accepts connections on LocalLinkLoop(), by unixutil::Acceptor's discipline
// (a bounded pass between two reads of the links carried, the listen queue
// holding the rest; accept errors logged, a shortage of descriptors or
// memory waited out), handing each to handleNewListenerConn with gate (a
// gate of default limits when none is given). Returns once the listener
// fails, is closed or shut down.
void AcceptLoop(int listenFd, const std::shared_ptr<kuvutil::KuvRouter>& router,
                std::shared_ptr<LocalLinkGate> gate = nullptr);

// The loop that carries the local clients' connections (and the job
// managers', and a socket upstream), started on first use for the life of
// the process; null when it cannot be started (the error is logged).
std::shared_ptr<kuvutil::LinkLoop> LocalLinkLoop();

// Registers conn as an untrusted, disconnectable link carried by
// LocalLinkLoop(), and admits it to gate (with no gate: a gate of its own with
// default limits) until it is trusted or goes; returns the link id (0 when
// there is no loop). Until it is trusted, it is closed and logged when it has
// not authenticated within the handshake deadline ("local link <name> did not
// authenticate within <n>s, closing it") or has sent more than
// MaxUnauthenticatedBytes ("local link <name> sent more than <n> bytes
// without authenticating, closing it").
baseds::LinkId handleNewListenerConn(base::UniqueFd conn, const std::shared_ptr<kuvutil::KuvRouter>& router,
                                     std::shared_ptr<LocalLinkGate> gate = nullptr);

// --- job logs -----------------------------------------------------------------

// Removes the files of dir whose names end in ".log" and whose modification
// time is older than 48 hours before now. Directories are skipped; a symbolic
// link is judged and removed as the link itself, never followed, and dir
// itself must not be a link. Logs "removed old job log file: <path>" or
// "error removing old job log file <path>: <error>". A dir that cannot be
// opened is skipped silently.
void cleanupOldJobLogs(const std::string& dir, rt::WallTime now);
void cleanupOldJobLogs();

// The cleaner: cleans dir kJobLogFirstCleanup after it starts and then every
// kJobLogCleanupInterval, each time with timers' wall clock as now, until
// stop is done. Returns at once: between clean-ups it holds a timer, no
// thread; each clean-up is a task ("cleanupOldJobLogs"). Timed on timers'
// clock, so a test clock drives it; timers must outlive it.
void StartJobLogCleanup(const std::string& dir, rt::Timers& timers, const rt::Context& stop);

// StartJobLogCleanup of the job log directory on the process's clock, for
// the life of the process, on RemoteRpcClient's loop timers once it is set
// (the process's TimerService before).
void startJobLogCleanup();

}  // namespace kuvremote
