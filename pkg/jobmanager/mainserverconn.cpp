/*
 * Serves one connection on the job socket, from the moment it is accepted until it closes.
 * Messages from the peer come in through HandleInputLine, which passes stream acknowledgements
 * straight to the stream's writer and everything else to the endpoint, whose tasks call the
 * command methods. Job commands first wait out an authentication under way, then test
 * PeerAuthenticated, and only then reach the JobManager. Stream data leaves by routedDataSender,
 * which writes to the connection's output without going through the endpoint. The authentication
 * state is held in atomics because the deadline timer, the byte count and the commands look at it
 * independently.
 */
#include "pkg/jobmanager/mainserverconn.h"

#include <sys/socket.h>
#include <unistd.h>

#include "pkg/base/log.h"
#include "pkg/base/quote.h"
#include "pkg/base/scopeexit.h"
#include "pkg/jobmanager/jobloop.h"
#include "pkg/jobmanager/jobmanager.h"
#include "pkg/kuvrpc/kuvclient/kuvclient.h"
#include "pkg/kuvrpc/routes.h"
#include "pkg/kuvutil/rpcio.h"
#include "pkg/rt/timer.h"
#include "pkg/vornjwt/vornjwt.h"

namespace jobmanager {

namespace {

// A peer's text in a log line: its control bytes escaped as %q escapes them.
std::string peerText(std::string_view text) { return base::EscapeControls(text); }

}  // namespace

// Compares the user id the kernel recorded for the peer when it connected with this process's real
// user id. A failed lookup counts as another user.
bool PeerIsThisUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

// The connection is made before its endpoint because the endpoint takes it as its server
// implementation. KuvRpc must be set before the first HandleInputLine, which uses it without a
// null check.
std::shared_ptr<MainServerConn> NewMainServerConn(std::shared_ptr<kuvutil::SocketConn> sock, JobManager* jm,
                                                  std::shared_ptr<ConnOutput> out, rt::Timers& timers) {
  auto inputCh = rt::MakeChan<baseds::RpcInputChType>(kConnQueueSize);
  auto outputCh = rt::MakeChan<std::string>(kConnQueueSize);
  auto conn = std::make_shared<MainServerConn>(sock, inputCh, jm);
  conn->Output = out;
  conn->KuvRpc = kuvutil::MakeKuvRpcWithChannels(inputCh, outputCh, kuvrpc::RpcContext{}, conn, "job-domain");
  conn->KuvRpc->BoundRequestTasks(kMaxRequestTasks);
  if (out) conn->KuvRpc->SetDirectOutput(out);
  jm->Unauthenticated.Admit(conn);
  // The weak pointer keeps the timer from holding a closed connection alive. The timer is not
  // cancelled on success; DeadlinePassed finds authenticated_ set and does nothing.
  timers.Schedule(kAuthDeadline, [w = std::weak_ptr<MainServerConn>(conn)] {
    if (auto c = w.lock()) c->DeadlinePassed();
  });
  return conn;
}

// --- MainServerConn ----------------------------------------------------------

MainServerConn::MainServerConn(std::shared_ptr<kuvutil::SocketConn> conn, rt::ChanPtr<baseds::RpcInputChType> inputCh,
                               JobManager* jm)
    : conn_(std::move(conn)), inputCh_(std::move(inputCh)), jm_(jm != nullptr ? jm : &GlobalJobManager()) {}

// A concurrent second caller returns only once the first has finished. Leave also runs here for a
// connection that authenticated and so has already left.
void MainServerConn::Close() {
  std::call_once(closeOnce_, [this] {
    conn_->Close();
    inputCh_->Close();
    jm_->Unauthenticated.Leave(this);
  });
}

bool MainServerConn::HandleInputLine(baseds::RpcInputChType& in) {
  // Acknowledgements, the bulk of what a reader sends, are taken here.
  if (in.MsgBytes.find("\"streamdataack\"") != std::string::npos) {
    // The text search is only a cheap filter. A message that merely contains the text somewhere
    // decodes to another command and goes on to the endpoint below.
    auto msg = kuvutil::DecodeRpcMessage(in.MsgBytes);
    if (msg && !msg->Cancel && msg->Command == kuvrpc::StreamDataAckCommand::kCommand) {
      kuvrpc::CommandStreamAckData ack;
      // A malformed acknowledgement is dropped but reported as taken, so the caller does not try
      // to queue it.
      if (msg->Data.empty() || !kuvutil::DecodeRpcData(msg->Data, &ack)) return true;
      std::shared_ptr<jobmanager::StreamManager> sm;
      {
        // The shared pointer is copied under the lock and RecvAck runs after it is released. That
        // keeps writersMu_ a leaf, and keeps the stream manager alive if the writer is detached
        // meanwhile.
        base::MutexLock lk(writersMu_);
        auto it = writers_.find(ack.Id);
        if (it == writers_.end()) return true;
        sm = it->second;
      }
      const bool end = sm->RecvAck(ack);
      if (end || ack.Cancel) {
        base::MutexLock lk(writersMu_);
        auto it = writers_.find(ack.Id);
        // While the lock was released the id may have been detached and registered again for
        // another stream manager, so only the entry that took this acknowledgement is removed.
        if (it != writers_.end() && it->second == sm) writers_.erase(it);
      }
      return true;
    }
  }
  if (KuvRpc->TryHandleInputNow(in)) return true;
  // A closed channel counts as taken, so the caller does not go on to a waiting Send for a
  // connection that has ended.
  return inputCh_->TrySend(std::move(in)) || inputCh_->IsClosed();
}

base::Result<> MainServerConn::AttachStreamWriter(const kuvrpc::StreamMeta& meta,
                                                  std::shared_ptr<jobmanager::StreamManager> sm) {
  base::MutexLock lk(writersMu_);
  if (writers_.count(meta.Id) > 0) return base::Errorf("writer already registered for stream id {}", meta.Id);
  writers_[meta.Id] = std::move(sm);
  return {};
}

// Erasing an unknown id does nothing, so this may follow an acknowledgement that already removed
// the writer.
void MainServerConn::DetachStreamWriter(const std::string& streamId) {
  base::MutexLock lk(writersMu_);
  writers_.erase(streamId);
}

bool MainServerConn::CountReceived(size_t n) {
  if (authenticated_.load()) return true;
  // fetch_add returns the count before this call, hence the second n. With 262000 bytes counted,
  // 144 more make 262144, exactly the limit, and pass; one further byte closes the connection.
  // During an authentication the count still grows, so if that fails the next bytes received are
  // over the limit.
  const size_t total = receivedBeforeAuth_.fetch_add(n) + n;
  if (total <= kMaxUnauthenticatedBytes || AuthenticationInProgress()) return true;
  CloseUnauthenticated(fmt::format("sent more than {} bytes", kMaxUnauthenticatedBytes));
  return false;
}

void MainServerConn::DeadlinePassed() {
  // Set before looking for an authentication, while AuthenticateToJobManagerCommand lowers its
  // count before looking at this flag. Whichever comes second sees the other, so the connection
  // cannot slip between the two checks; if both see it, Close still acts once.
  deadlinePassed_ = true;
  if (!authenticated_.load() && !AuthenticationInProgress()) {
    CloseUnauthenticated(fmt::format("not authenticated within {}s", kAuthDeadline.count()));
  }
}

// Bytes still waiting in the socket count as well as those already read.
bool MainServerConn::UnderWay() {
  return receivedBeforeAuth_.load() > 0 || unixutil::SocketHasInput(conn_->fd());
}

bool MainServerConn::Unread() {
  return receivedBeforeAuth_.load() == 0 && unixutil::SocketHasInput(conn_->fd());
}

// A peer that sent something before hanging up is not reported, since its bytes have been read.
bool MainServerConn::HungUp() {
  return receivedBeforeAuth_.load() == 0 && unixutil::SocketHungUp(conn_->fd());
}

void MainServerConn::CloseUnauthenticated(std::string_view why) {
  base::Logf("closing unauthenticated connection: {}\n", why);
  Close();
}

const kuvutil::ServerMethodTable& MainServerConn::KuvMethodTable() const {
  // Built on the first call and shared by all connections. Acknowledgements have no entry because
  // HandleInputLine takes them before the endpoint sees them.
  static const kuvutil::ServerMethodTable& table = kuvutil::MakeServerMethodTable({
      KUV_SERVER_METHOD(MainServerConn, AuthenticateToJobManager),
      KUV_SERVER_METHOD(MainServerConn, StartJob),
      KUV_SERVER_METHOD(MainServerConn, JobPrepareConnect),
      KUV_SERVER_METHOD(MainServerConn, JobStartStream),
      KUV_SERVER_METHOD(MainServerConn, JobInput),
  });
  return table;
}

// The request goes out on this same connection and its answer comes back through HandleInputLine,
// so the socket must go on being read while this waits.
base::Result<> MainServerConn::authenticateSelfToServer(const std::string& jobAuthToken) {
  kuvrpc::RpcOpts opts{.Route = std::string(kuvrpc::kControlRoute)};
  auto r = kuvclient::AuthenticateJobManagerCommand(
      KuvRpc, kuvrpc::CommandAuthenticateJobManagerData{.JobId = jm_->JobId, .JobAuthToken = jobAuthToken},
      &opts);
  if (!r) {
    base::Logf("authenticateSelfToServer: failed to authenticate to server: {}\n", r.error().message());
    return base::Wrapf(r.error(), "failed to authenticate to server");
  }
  SelfAuthenticated = true;
  base::Logf("authenticateSelfToServer: successfully authenticated to server\n");
  return {};
}

// Tells the caller nothing about the outcome: each command must test the flags afterwards. A
// connection that has authenticated once does not wait, even while it authenticates again.
void MainServerConn::awaitAuthentication(const rt::Context& ctx) {
  if (authenticated_.load() || !AuthenticationInProgress()) return;
  // Taking the lock before notifying: the waiter is either before its look
  // at the context or waiting.
  rt::DoneRegistration onDone = ctx.OnDone([w = weak_from_this()] {
    if (auto self = w.lock()) {
      { base::MutexLock g(self->authMu_); }
      self->authDone_.NotifyAll();
    }
  });
  {
    base::MutexLock g(authMu_);
    while (!authenticated_.load() && AuthenticationInProgress() && !ctx.Done()) authDone_.Wait(authMu_);
  }
  // authMu_ is released by now; the callback takes it too.
  onDone.Stop();
}

base::Result<> MainServerConn::AuthenticateToJobManagerCommand(const rt::Context& ctx,
                                                               kuvrpc::CommandAuthenticateToJobData data) {
  // A count and not a flag, because requests on one connection may overlap and only the last to
  // end may wake the waiters or close the connection. The turn taken below is declared later than
  // this guard, so it is given back before the guard runs.
  ++authsInProgress_;
  base::ScopeExit done([this] {
    // A peer whose deadline passed while it was authenticating goes when
    // that fails.
    const bool last = --authsInProgress_ == 0;
    if (last) {
      { base::MutexLock g(authMu_); }
      authDone_.NotifyAll();
    }
    if (last && deadlinePassed_.load() && !authenticated_.load()) {
      CloseUnauthenticated(fmt::format("not authenticated within {}s", kAuthDeadline.count()));
    }
  });
  auto [jobId, jobToken] = jm_->GetJobAuthInfo();
  auto claims = vornjwt::ValidateAndExtract(data.JobAccessToken);
  if (!claims) {
    base::Logf("AuthenticateToJobManager: failed to validate token: {}\n", peerText(claims.error().message()));
    return base::Wrapf(claims.error(), "failed to validate token");
  }
  if (!claims->MainServer) {
    base::Logf("AuthenticateToJobManager: MainServer claim not set\n");
    return base::Error("MainServer claim not set");
  }
  if (claims->JobId != jobId) {
    base::Logf("AuthenticateToJobManager: JobId mismatch: expected {}, got {}\n", jobId, peerText(claims->JobId));
    return base::Error("JobId mismatch");
  }
  // Binding the job's route and becoming the attached connection are one
  // step: authentications take it in turn, in the order they came, so the
  // connection attached last is the one whose binding came last and the
  // route never stays on a connection that was let go.
  auto turn = jm_->attachTurns.Take(ctx, "");
  if (!turn) {
    base::Logf("AuthenticateToJobManager: gave up waiting for another authentication: {}\n", turn.error().message());
    return base::Wrapf(turn.error(), "waiting for another authentication to the job manager");
  }
  PeerAuthenticated = true;
  base::Logf("AuthenticateToJobManager: authentication successful for JobId={}\n", jobId);
  if (auto r = authenticateSelfToServer(jobToken); !r) {
    // Records why PeerAuthenticated is taken back, so that JobPrepareConnectCommand can tell a
    // refusal by the router from a bad token.
    selfAuthFailed_ = true;
    PeerAuthenticated = false;
    return r;
  }
  selfAuthFailed_ = false;
  // Lifts the byte limit and the deadline. It must be set before the guard above runs, which would
  // otherwise close a connection whose deadline passed during the authentication.
  authenticated_ = true;
  jm_->Unauthenticated.Leave(this);
  jm_->SetAttachedClient(shared_from_this());
  return {};
}

base::Result<std::optional<kuvrpc::CommandStartJobRtnData>> MainServerConn::StartJobCommand(
    const rt::Context& ctx, kuvrpc::CommandStartJobData data) {
  awaitAuthentication(ctx);
  // Checked first: what an unauthenticated peer sends never reaches the log.
  if (!PeerAuthenticated) {
    base::Logf("StartJobCommand: not authenticated\n");
    return base::Error("not authenticated");
  }
  std::string args;
  // Escaped copies for the log only, joined by spaces: "-l" and "/tmp" give "-l /tmp". StartJob
  // gets the arguments as they came.
  for (const auto& a : data.Args.value_or(std::vector<std::string>{})) args += (args.empty() ? "" : " ") + peerText(a);
  base::Logf("StartJobCommand: received command={} args=[{}]\n", peerText(data.Cmd), args);
  auto r = jm_->StartJob(shared_from_this(), data);
  if (!r) return r.error();
  return std::optional<kuvrpc::CommandStartJobRtnData>(*r);
}

base::Result<std::optional<kuvrpc::CommandJobConnectRtnData>> MainServerConn::JobPrepareConnectCommand(
    const rt::Context& ctx, kuvrpc::CommandJobPrepareConnectData data) {
  awaitAuthentication(ctx);
  // A peer whose token held but whose route the router refused is told so.
  if (!PeerAuthenticated) {
    return base::Error(selfAuthFailed_.load() ? "not authenticated to server" : "peer not authenticated");
  }
  // Both halves are needed here: the host's token held and the router accepted this job manager.
  if (!SelfAuthenticated) return base::Error("not authenticated to server");
  auto r = jm_->PrepareConnect(shared_from_this(), data);
  if (!r) return r.error();
  return std::optional<kuvrpc::CommandJobConnectRtnData>(*r);
}

base::Result<> MainServerConn::JobStartStreamCommand(const rt::Context& ctx,
                                                     kuvrpc::CommandJobStartStreamData /*data*/) {
  awaitAuthentication(ctx);
  if (!PeerAuthenticated) return base::Error("not authenticated");
  // Nothing in the request is used; the job manager learns only which connection asks.
  return jm_->StartStream(shared_from_this());
}

base::Result<> MainServerConn::JobInputCommand(const rt::Context& ctx, kuvrpc::CommandJobInputData data) {
  awaitAuthentication(ctx);
  if (!PeerAuthenticated) return base::Error("not authenticated");
  JobManager& jm = *jm_;
  if (!jm.IsJobStarted()) return base::Error("job not started");
  // Copied out first because data is moved in the same call, and the order in which arguments are
  // evaluated is not fixed.
  std::string session = data.InputSessionId;
  int64_t seq = data.SeqNum;
  auto r = jm.InputQueue->QueueItem(session, seq, std::move(data));
  // The pump is started only after an item was accepted, so it has something to find; a refused
  // item starts nothing.
  if (r) jm.ensureInputPump();
  return r;
}

// --- routedDataSender ----------------------------------------------------------

void routedDataSender::SendDataBatch(std::vector<kuvrpc::CommandStreamData>& pks) {
  auto out = out_.lock();
  if (!out) return;  // the connection has gone
  std::vector<std::string> lines;
  lines.reserve(pks.size());
  std::string prefix;  // what every data packet of the batch begins with
  for (const auto& pk : pks) {
    // Packets with an end, an error or no data take the general encoder, since the short form
    // below writes only id, seq and data64.
    if (pk.Eof || !pk.Error.empty() || pk.Data64.empty()) {
      kuvutil::RpcMessage msg;
      msg.Command = std::string(kuvrpc::StreamDataCommand::kCommand);
      msg.Route = route_;
      msg.Data = json::RawMessage{json::Marshal(pk)};
      lines.push_back(kuvutil::EncodeRpcMessage(msg));
      continue;
    }
    // The same bytes EncodeRpcMessage writes, without copying the payload
    // through a record and an encoder: Base64 needs no escaping.
    if (prefix.empty()) {
      // Made from the first plain data packet and reused for the rest, so all packets of a batch
      // must belong to one stream.
      prefix = "{\"command\":\"streamdata\",";
      if (!route_.empty()) prefix += "\"route\":" + json::Marshal(route_) + ",";
      prefix += "\"data\":{\"id\":" + json::Marshal(pk.Id) + ",\"seq\":";
    }
    std::string line;
    // The 40 spare bytes cover the 11 of the data64 key, up to 20 for the number and 3 to close,
    // 34 in all, so the line is not reallocated as it grows.
    line.reserve(prefix.size() + pk.Data64.size() + 40);
    line += prefix;
    // With no route, id "s1", seq 16 and data64 "aGk=", the line reads
    // {"command":"streamdata","data":{"id":"s1","seq":16,"data64":"aGk="}}.
    line += std::to_string(pk.Seq);
    line += ",\"data64\":\"";
    line += pk.Data64;
    line += "\"}}";
    lines.push_back(std::move(line));
  }
  out->WriteLines(lines);
}

// Goes through a batch of one, so a packet is encoded the same way whichever method sends it.
void routedDataSender::SendData(kuvrpc::CommandStreamData pk) {
  std::vector<kuvrpc::CommandStreamData> one;
  one.push_back(std::move(pk));
  SendDataBatch(one);
}

}  // namespace jobmanager
