// The job manager process: one per job, detached from whoever started it. It
// runs the job's command (JobCmd), keeps its output (StreamManager), takes its
// input through a reorder queue and serves the job RPC commands to the
// connections accepted on its job socket.
//
//   return jobmanager::RunJobManager(jobId, clientId);  // the command's run hook; returns only on failure
//
// Contract:
// - Start-up, in order: ids, VORNTERM_PUBLICKEY, the "Vorn-JobAccessToken:"
//   line on standard input (5 s), descriptor 3, then the set-up; the
//   readiness line "Vorn-JobManagerStart" goes to descriptor 3 only once the
//   job socket listens. Then the process daemonises in place (same pid and
//   directory) and serves until a signal ends it.
// - The socket directory must be a real directory of ours without group or
//   other access (tightened when it is ours); the socket is 0600, and a peer
//   of another uid is closed at once.
// - Tokens and the token line never appear in a log or an error text.
// - Re-attaching registers the stream's writer already with
//   "jobprepareconnect", before the stream connects, so the reader's
//   acknowledgements of the data that flows at once are never dropped (a
//   prepare that fails, or finds the stream done, leaves no registration);
//   "jobstartstream" confirms it and sets the reader's window.
// - Peers that have not authenticated are bounded: each must authenticate
//   within kAuthDeadline and may send at most kMaxUnauthenticatedBytes
//   before it does; past kMaxUnauthenticatedConns at once, some are closed as
//   new ones are accepted, by the rule of unixutil::AdmissionGate (the idle,
//   then those that sent something, each only past a short grace from its
//   accept). A connection whose
//   "authenticatetojobmanager" is under way is never the one closed. Each
//   closing is logged ("closing unauthenticated connection: <why>").
// - Authentications whose host token holds go one at a time, in the order
//   they came, each waiting no longer than its request's time-out: each has
//   the router bind the job's route to its connection and becomes the
//   attached connection (closing the one before) as one step, so the route
//   is always on the connection attached last.
// - A job manager for a job whose manager still answers on its socket fails
//   with "job manager for job <id> is already running" and touches nothing.
// - Accepting goes on after running out of descriptors, buffers or memory:
//   the loop waits unixutil::kAcceptBackoffMin, doubling up to
//   unixutil::kAcceptBackoffMax, and
//   logs once per run of failures. Any other accept error ends the loop.
// - A peer's texts reach the log with control characters escaped as %q
//   writes them (without the quotes), so no peer can forge a log line.
// - Lock order: JobManager's lock, then the command's locks, then the stream
//   manager's, then a broker's registry; the gate of unauthenticated
//   connections is a leaf. No request is sent under a lock.
#pragma once

#include <atomic>
#include <map>
#include <chrono>
#include <memory>
#include <mutex>  // std::once_flag
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/io.h"
#include "pkg/base/mutex.h"
#include "pkg/base/result.h"
#include "pkg/jobmanager/jobcmd.h"
#include "pkg/jobmanager/streammanager.h"
#include "pkg/kuvrpc/kuvrpctypes_job.h"
#include "pkg/kuvrpc/streamtypes.h"
#include "pkg/kuvutil/kuvrpc.h"
#include "pkg/kuvutil/socketconn.h"
#include "pkg/kuvutil/serverimpl.h"
#include "pkg/rt/context.h"
#include "pkg/rt/turns.h"
#include "pkg/util/unixutil/admission.h"
#include "pkg/utilds/quickreorderqueue.h"

namespace jobmanager {

inline constexpr std::string_view kJobAccessTokenPrefix = "Vorn-JobAccessToken:";
inline constexpr std::string_view kJobManagerStartLine = "Vorn-JobManagerStart\n";
inline constexpr int kInputQueueCap = 1000;
// The input bytes (Base64) that may wait for the command: held out of order,
// or delivered and not yet written.
inline constexpr int64_t kInputQueueMaxBytes = 16 * 1024 * 1024;
inline constexpr size_t kConnQueueSize = 32;
// The request tasks of a connection's endpoint at most. Sound because no
// request served here waits on another served here: the only request it
// sends (authentication) goes to the connection server's control plane,
// which asks only its own upstream.
inline constexpr size_t kMaxRequestTasks = 8;
inline constexpr size_t kMaxUnauthenticatedConns = 16;
inline constexpr size_t kMaxUnauthenticatedBytes = 256 * 1024;
inline constexpr auto kAuthDeadline = std::chrono::seconds(10);

class JobManager;
class JobLoop;
class ConnOutput;

// One connection accepted on the job socket and the server of its endpoint.
class MainServerConn final : public kuvutil::ServerImpl,
                             public unixutil::AdmissionGate::Peer,
                             public std::enable_shared_from_this<MainServerConn> {
 public:
  std::atomic<bool> PeerAuthenticated{false};
  std::atomic<bool> SelfAuthenticated{false};
  std::shared_ptr<kuvutil::KuvRpc> KuvRpc;

  // jm: the job manager it serves, GlobalJobManager() when null (tests pass
  // their own, which must outlive the connection and any command it starts).
  // NewMainServerConn makes one with its endpoint.
  MainServerConn(std::shared_ptr<kuvutil::SocketConn> conn, rt::ChanPtr<baseds::RpcInputChType> inputCh,
                 JobManager* jm = nullptr);

  // Acts once from any task: closes the socket and the endpoint's input.
  void Close();

  // The connection's writing side: the job loop carries the socket.
  std::shared_ptr<ConnOutput> Output;
  // One message from the peer. An acknowledgement goes to the writer
  // registered for its stream at once, on the caller's thread; anything else
  // to the endpoint. False when the endpoint cannot take it now (in is left
  // untouched, for InputChan()->Send on a task that may wait).
  bool HandleInputLine(baseds::RpcInputChType& in);
  const rt::ChanPtr<baseds::RpcInputChType>& InputChan() const { return inputCh_; }
  // The writers of this connection's streams, by stream id: "writer already
  // registered for stream id %s" when one is. An acknowledgement with
  // cancel, or with a fin the stream took as its end, unregisters it.
  base::Result<> AttachStreamWriter(const kuvrpc::StreamMeta& meta, std::shared_ptr<jobmanager::StreamManager> sm);
  void DetachStreamWriter(const std::string& streamId);

  // Whether the peer has authenticated (the limits on unauthenticated peers
  // no longer apply).
  bool Authenticated() const { return authenticated_.load(); }
  bool AuthenticationInProgress() const { return authsInProgress_.load() > 0; }
  // Counts bytes received; false once an unauthenticated peer has sent more
  // than kMaxUnauthenticatedBytes (the caller closes the connection).
  bool CountReceived(size_t n);
  // The authentication deadline passed: closes the connection unless it has
  // authenticated or is authenticating (then it closes if that fails).
  void DeadlinePassed();
  // Logs "closing unauthenticated connection: <why>" and closes.
  void CloseUnauthenticated(std::string_view why);

  // What the gate of unauthenticated connections looks at.
  bool UnderWay() override;
  bool HungUp() override;
  bool Authenticating() override { return AuthenticationInProgress(); }
  void CloseForCount(std::string_view why) override { CloseUnauthenticated(why); }

  base::Result<> AuthenticateToJobManagerCommand(const rt::Context& ctx, kuvrpc::CommandAuthenticateToJobData data);
  base::Result<std::optional<kuvrpc::CommandStartJobRtnData>> StartJobCommand(const rt::Context& ctx,
                                                                              kuvrpc::CommandStartJobData data);
  base::Result<std::optional<kuvrpc::CommandJobConnectRtnData>> JobPrepareConnectCommand(
      const rt::Context& ctx, kuvrpc::CommandJobPrepareConnectData data);
  base::Result<> JobStartStreamCommand(const rt::Context& ctx, kuvrpc::CommandJobStartStreamData data);
  base::Result<> JobInputCommand(const rt::Context& ctx, kuvrpc::CommandJobInputData data);

  const kuvutil::ServerMethodTable& KuvMethodTable() const override;

 private:
  base::Result<> authenticateSelfToServer(const std::string& jobAuthToken);

  std::shared_ptr<kuvutil::SocketConn> conn_;
  rt::ChanPtr<baseds::RpcInputChType> inputCh_;
  JobManager* jm_;
  std::once_flag closeOnce_;
  std::atomic<bool> authenticated_{false};
  std::atomic<int> authsInProgress_{0};
  std::atomic<bool> deadlinePassed_{false};
  std::atomic<size_t> receivedBeforeAuth_{0};
  base::Mutex writersMu_;  // a leaf
  std::map<std::string, std::shared_ptr<jobmanager::StreamManager>> writers_ GUARDED_BY(writersMu_);
};

// A connection accepted on the job socket: its endpoint ("job-domain") over
// the socket, written through out, admitted among the unauthenticated with
// its deadline (kAuthDeadline, on timers: the job loop's).
std::shared_ptr<MainServerConn> NewMainServerConn(std::shared_ptr<kuvutil::SocketConn> sock, JobManager* jm,
                                                  std::shared_ptr<ConnOutput> out, rt::Timers& timers);

// Whether the socket's peer runs as this process's user.
bool PeerIsThisUser(int fd);

// Sends a stream's packets as "streamdata" requests without response to
// the reader's route, written straight to the connection's output: a batch
// leaves in one write.
class routedDataSender final : public DataSender {
 public:
  routedDataSender(std::string route, std::weak_ptr<ConnOutput> out) : route_(std::move(route)), out_(std::move(out)) {}
  void SendData(kuvrpc::CommandStreamData pk) override;
  void SendDataBatch(std::vector<kuvrpc::CommandStreamData>& pks) override;

 private:
  std::string route_;
  std::weak_ptr<ConnOutput> out_;
};

class JobManager {
 public:
  std::string ClientId;
  std::string JobId;
  std::string JwtPublicKey;
  std::string JobAuthToken;
  std::shared_ptr<jobmanager::StreamManager> StreamManager;
  std::unique_ptr<utilds::QuickReorderQueue<kuvrpc::CommandJobInputData>> InputQueue;

  std::pair<std::string, std::string> GetJobAuthInfo() EXCLUDES(lock);
  bool IsJobStarted() EXCLUDES(lock);
  // The job's command once started; null before.
  std::shared_ptr<JobCmd> GetCmd() EXCLUDES(lock);
  void SetAttachedClient(const std::shared_ptr<MainServerConn>& conn) EXCLUDES(lock);
  void disconnectFromStreamHelper(const MainServerConn* conn) EXCLUDES(lock);

  base::Result<kuvrpc::CommandStartJobRtnData> StartJob(const std::shared_ptr<MainServerConn>& conn,
                                                        const kuvrpc::CommandStartJobData& req) EXCLUDES(lock);
  base::Result<kuvrpc::CommandJobConnectRtnData> PrepareConnect(const std::shared_ptr<MainServerConn>& conn,
                                                                const kuvrpc::CommandJobPrepareConnectData& req)
      EXCLUDES(lock);
  base::Result<> StartStream(const std::shared_ptr<MainServerConn>& conn) EXCLUDES(lock);

  // The connections accepted and not yet authenticated.
  unixutil::AdmissionGate Unauthenticated{unixutil::AdmissionLimits{.MaxWaiting = kMaxUnauthenticatedConns}};
  // The event loop carrying the job's output and sockets; set before the
  // first connection is accepted.
  JobLoop* Loop = nullptr;
  // Whether an input pump runs now; it ends once the queue has been idle a
  // while.
  bool InputPumpRunning() const { return pumpRunning.load(); }
  // sig to the command's own process group; false without a command or once
  // its group is known to be empty (JobCmd::SignalGroup).
  bool SignalCommandGroup(int sig) EXCLUDES(lock);
  // Whether there is no command or its group is empty.
  bool CommandGroupGone() EXCLUDES(lock);
  // How many authenticated peers wait for another's authentication to
  // finish binding the job's route (tests).
  size_t AuthenticationsWaiting() { return attachTurns.Waiting(""); }

 private:
  friend class MainServerConn;
  // Starts the input pump for queued input when none runs; it ends once the
  // queue has been idle a while.
  void ensureInputPump();
  // The input pump: applies delivered input records in order until the
  // queue has been idle a while.
  void processInputQueue();
  void applyInput(const kuvrpc::CommandJobInputData& item) EXCLUDES(lock);
  void sendJobExited() EXCLUDES(lock);
  // The loop watches the command's exit.
  ExitWatcher exitWatcher();
  // With registered given, the stream manager is registered as the writer of
  // meta on conn's broker before the stream connects (*registered tells
  // whether it was), and unregistered again when connecting fails.
  base::Result<int64_t> connectToStreamHelper_withLock(const std::shared_ptr<MainServerConn>& conn,
                                                       const kuvrpc::StreamMeta& meta, int64_t readerSeq,
                                                       bool* registered = nullptr) REQUIRES(lock);

  // One authentication at a time binds the route and attaches.
  rt::Turns attachTurns;
  base::Mutex lock;
  std::shared_ptr<JobCmd> Cmd GUARDED_BY(lock);
  std::shared_ptr<MainServerConn> attachedClient GUARDED_BY(lock);
  std::shared_ptr<MainServerConn> connectedStreamClient GUARDED_BY(lock);
  std::optional<kuvrpc::StreamMeta> pendingStreamMeta GUARDED_BY(lock);
  // The connection whose broker already holds the pending stream's writer.
  std::weak_ptr<MainServerConn> pendingRegisteredOn GUARDED_BY(lock);
  std::atomic<bool> pumpRunning{false};
};

JobManager& GlobalJobManager();

// The job's input queue: kInputQueueCap records, kInputQueueMaxBytes bytes,
// 100 ms for a missing record.
std::unique_ptr<utilds::QuickReorderQueue<kuvrpc::CommandJobInputData>> MakeInputQueue();

// Reads the token line from r within ctx.
base::Result<std::string> readJobAuthToken(const rt::Context& ctx, std::shared_ptr<base::Reader> r);

// Makes dir (0700) or checks the one there: a directory (not a link) owned by
// uid without group/other bits; an own one with them is tightened. Else
// "%q is not a private directory of this user (owner uid %d)", naming the
// owner of what is there (the text ends before the owner when it cannot be
// read).
base::Result<> EnsurePrivateDir(const std::string& dir, uid_t uid);

// Sets up the job and writes the start line to readyFd, which it then
// closes. On a failure readyFd stays open, so the pipe ends only when the
// process does: after its error is on stderr, which the connection server
// reads once the pipe has ended.
base::Result<> SetupJobManager(const std::string& clientId, const std::string& jobId, const std::string& publicKey,
                               const std::string& jobAuthToken, int readyFd);

// The run hook of `kuv jobmanager`; returns only with a start-up failure.
base::Result<> RunJobManager(const std::string& jobId, const std::string& clientId);

}  // namespace jobmanager
