// One connection accepted on the job socket: the server of the job RPC
// commands on its endpoint ("job-domain") for the job manager it serves
// (JobManager, jobmanager.h). The job loop (jobloop.h) reads its socket and
// carries its writing side (ConnOutput).
//
// Contract:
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
// - A job command ("startjob", "jobprepareconnect", "jobstartstream",
//   "jobinput") arriving while an authentication of its connection is under
//   way waits for it, within the request's deadline, and is then served
//   under what it left: the host may send it as soon as the router has bound
//   the job's route here, before this side has seen its own answer.
// - A peer's texts reach the log with control characters escaped as %q
//   writes them (without the quotes), so no peer can forge a log line.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>  // std::once_flag
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/mutex.h"
#include "pkg/base/result.h"
#include "pkg/jobmanager/streammanager.h"
#include "pkg/kuvrpc/kuvrpctypes_job.h"
#include "pkg/kuvrpc/streamtypes.h"
#include "pkg/kuvutil/kuvrpc.h"
#include "pkg/kuvutil/socketconn.h"
#include "pkg/kuvutil/serverimpl.h"
#include "pkg/rt/context.h"
#include "pkg/util/unixutil/admission.h"

namespace jobmanager {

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
  bool Unread() override;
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
  // Returns once no authentication of this connection is under way, or ctx
  // has ended.
  void awaitAuthentication(const rt::Context& ctx);

  std::shared_ptr<kuvutil::SocketConn> conn_;
  rt::ChanPtr<baseds::RpcInputChType> inputCh_;
  JobManager* jm_;
  std::once_flag closeOnce_;
  std::atomic<bool> authenticated_{false};
  std::atomic<int> authsInProgress_{0};
  base::Mutex authMu_;      // a leaf; taken to tell waiters authsInProgress_ changed
  base::CondVar authDone_;  // on authMu_: an authentication ended, or a waiter's context
  std::atomic<bool> deadlinePassed_{false};
  // Its last authentication's token held, and the router refused the job
  // manager's own authentication.
  std::atomic<bool> selfAuthFailed_{false};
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

}  // namespace jobmanager
