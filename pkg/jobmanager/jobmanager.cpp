#include "pkg/jobmanager/jobmanager.h"

#include "pkg/jobmanager/jobloop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <tuple>

#include "pkg/base/base64.h"
#include "pkg/base/log.h"
#include "pkg/base/quote.h"
#include "pkg/base/scopeexit.h"
#include "pkg/base/strings.h"
#include "pkg/base/uuid.h"
#include "pkg/kuvrpc/kuvclient/kuvclient.h"
#include "pkg/kuvrpc/routes.h"
#include "pkg/kuvutil/rpcio.h"
#include "pkg/rt/task.h"
#include "pkg/rt/timer.h"
#include "pkg/util/procinfo/procinfo.h"
#include "pkg/vornbase/vornbase.h"
#include "pkg/vornjwt/vornjwt.h"

namespace jobmanager {

JobManager& GlobalJobManager() {
  // Never destroyed: tasks may still use it while the process exits.
  static JobManager* jm = new JobManager();
  return *jm;
}

// --- start-up ---------------------------------------------------------------

base::Result<std::string> readJobAuthToken(const rt::Context& ctx, std::shared_ptr<base::Reader> r) {
  auto ch = rt::MakeChan<base::Result<std::string>>(1);
  rt::Go("readJobAuthToken", [ch, r] {
    std::string line;
    char buf[4096];
    std::optional<base::Error> err;
    // Byte by byte: nothing past the line is taken from standard input.
    for (;;) {
      auto n = r->Read(buf, 1);
      if (!n) {
        err = n.error();
        break;
      }
      if (*n == 0) continue;
      if (buf[0] == '\n') break;
      line.push_back(buf[0]);
      if (line.size() > 64 * 1024) {
        err = base::Error("line too long");
        break;
      }
    }
    if (err) {
      (void)ch->Send(base::Wrapf(*err, "error reading from stdin"));
      return;
    }
    std::string_view l = base::TrimSpace(line);
    if (!l.starts_with(kJobAccessTokenPrefix)) {
      (void)ch->Send(base::Errorf("invalid token format: expected '{}'", kJobAccessTokenPrefix));
      return;
    }
    std::string_view tok = base::TrimSpace(l.substr(kJobAccessTokenPrefix.size()));
    if (tok.empty()) {
      (void)ch->Send(base::Error("empty job auth token"));
      return;
    }
    (void)ch->Send(std::string(tok));
  });
  auto res = ch->Recv(ctx);
  if (!res) return ctx.Err() ? *ctx.Err() : base::Error("token reader ended");
  return std::move(*res);
}

base::Result<> EnsurePrivateDir(const std::string& dir, uid_t uid) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::ErrnoError("mkdir " + dir, errno);
  // The owner, where it is known, tells the user whose entry to remove.
  auto notPrivate = [&](std::optional<uid_t> owner) {
    if (!owner) return base::Errorf("{} is not a private directory of this user", base::Q(dir));
    return base::Errorf("{} is not a private directory of this user (owner uid {})", base::Q(dir), *owner);
  };
  struct stat st;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return notPrivate(::lstat(dir.c_str(), &st) == 0 ? std::optional<uid_t>(st.st_uid) : std::nullopt);
  base::UniqueFd dfd(fd);
  if (::fstat(dfd.get(), &st) != 0) return notPrivate(std::nullopt);
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid) return notPrivate(st.st_uid);
  if ((st.st_mode & 077) != 0 && ::fchmod(dfd.get(), 0700) != 0) return notPrivate(st.st_uid);
  return {};
}

namespace {

// A peer's text in a log line: its control bytes escaped as %q escapes them.
std::string logText(std::string_view text) { return base::EscapeControls(text); }

// Whether a job manager answers on the socket at path. A socket that refuses
// the connection (or no socket at all) is stale.
bool jobSocketAnswers(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return false;
  int rc;
  while ((rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr))) != 0 && errno == EINTR) {
  }
  // EAGAIN: it listens, with its queue full.
  return rc == 0 || errno == EAGAIN;
}

base::Result<base::UniqueFd> listenUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return base::Errorf("socket path too long: {}", path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::ErrnoError("socket", errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return base::ErrnoError("bind " + path, errno);
  }
  // The directory is private, so nobody reaches the socket before this.
  if (::chmod(path.c_str(), 0600) != 0) return base::ErrnoError("chmod " + path, errno);
  if (::listen(fd.get(), unixutil::kListenBacklog) != 0) return base::ErrnoError("listen " + path, errno);
  return fd;
}

// The job socket, listening: refuses to take over one a job manager still
// answers on.
base::Result<base::UniqueFd> MakeJobDomainSocket(const std::string& /*clientId*/, const std::string& jobId) {
  std::string dir = fmt::format("/tmp/vornterm-{}", ::getuid());
  if (auto r = EnsurePrivateDir(dir, ::getuid()); !r) return base::Wrapf(r.error(), "failed to create socket directory");
  std::string path = vornbase::GetRemoteJobSocketPath(jobId);
  if (jobSocketAnswers(path)) return base::Errorf("job manager for job {} is already running", jobId);
  (void)::unlink(path.c_str());
  auto lfd = listenUnix(path);
  if (!lfd) return base::Wrapf(lfd.error(), "failed to listen on domain socket");
  (void)::fcntl(lfd->get(), F_SETFL, ::fcntl(lfd->get(), F_GETFL) | O_NONBLOCK);
  return lfd;
}

base::Result<> daemonize(const std::string& clientId, const std::string& jobId) {
  if (::setsid() < 0) return base::Wrapf(base::ErrnoError("setsid", errno), "failed to setsid");
  int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nullFd < 0) return base::Wrapf(base::ErrnoError("open /dev/null", errno), "failed to open /dev/null");
  if (::dup2(nullFd, 0) < 0) {
    int err = errno;
    ::close(nullFd);
    return base::Wrapf(base::ErrnoError("dup2", err), "failed to dup2 stdin");
  }
  ::close(nullFd);
  std::string logPath = vornbase::GetRemoteJobFilePath(jobId, "log");
  std::string logDir = vornbase::GetRemoteJobLogDir();
  if (auto r = vornbase::EnsureDataDir(vornbase::GetDataDir(), logDir, 0700); !r) {
    return base::Wrapf(r.error(), "failed to create log directory");
  }
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (logFd < 0) return base::Wrapf(base::ErrnoError("open " + logPath, errno), "failed to open log file");
  base::UniqueFd log(logFd);
  if (::dup2(log.get(), 1) < 0) return base::Wrapf(base::ErrnoError("dup2", errno), "failed to dup2 stdout");
  if (::dup2(log.get(), 2) < 0) return base::Wrapf(base::ErrnoError("dup2", errno), "failed to dup2 stderr");
  // The logger writes to standard error, which is now the log.
  base::SetLogSink({});
  base::Logf("job manager daemonized, logging to {}\n", logPath);
  base::Logf("job owner clientid: {}\n", clientId);
  ::signal(SIGHUP, SIG_IGN);
  return {};
}

}  // namespace

bool PeerIsThisUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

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
  timers.Schedule(kAuthDeadline, [w = std::weak_ptr<MainServerConn>(conn)] {
    if (auto c = w.lock()) c->DeadlinePassed();
  });
  return conn;
}

namespace {

std::atomic<JobLoop*> gTerminateLoop{nullptr};

void onTerminateSignal(int) {
  if (JobLoop* loop = gTerminateLoop.load()) loop->RequestTerminate();
}

}  // namespace

std::unique_ptr<utilds::QuickReorderQueue<kuvrpc::CommandJobInputData>> MakeInputQueue() {
  auto q = utilds::MakeQuickReorderQueue<kuvrpc::CommandJobInputData>(kInputQueueCap, std::chrono::milliseconds(100));
  q->SetByteBound(kInputQueueMaxBytes, [](const kuvrpc::CommandJobInputData& r) {
    return static_cast<int64_t>(r.InputData64.size());
  });
  return q;
}

base::Result<> SetupJobManager(const std::string& clientId, const std::string& jobId, const std::string& publicKey,
                               const std::string& jobAuthToken, int readyFd) {
  JobManager& jm = GlobalJobManager();
  jm.ClientId = clientId;
  jm.JobId = jobId;
  jm.JwtPublicKey = publicKey;
  jm.JobAuthToken = jobAuthToken;
  jm.StreamManager = MakeStreamManager();
  jm.InputQueue = MakeInputQueue();
  if (auto r = vornjwt::SetPublicKey(publicKey); !r) return base::Wrapf(r.error(), "failed to set public key");
  auto listener = MakeJobDomainSocket(clientId, jobId);
  if (!listener) return listener.error();
  jm.Loop = new JobLoop(&jm, std::move(*listener), vornbase::GetRemoteJobSocketPath(jobId));
  // SIGTERM ("remoteterminatejobmanager") and SIGINT end the job the way a
  // closed terminal would, and then for sure; the signal's own ending
  // follows once the socket file and the command's group are seen to.
  gTerminateLoop.store(jm.Loop);
  struct sigaction sa {};
  sa.sa_handler = onTerminateSignal;
  ::sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT}) ::sigaction(sig, &sa, nullptr);
  std::string_view line = kJobManagerStartLine;
  base::UniqueFd readyPipe(readyFd);
  (void)!::write(readyPipe.get(), line.data(), line.size());
  readyPipe.reset();
  if (auto r = daemonize(clientId, jobId); !r) {
    // The socket goes while it still listens (see JobLoop).
    (void)::unlink(vornbase::GetRemoteJobSocketPath(jobId).c_str());
    return base::Wrapf(r.error(), "failed to daemonize");
  }
  return {};
}

base::Result<> RunJobManager(const std::string& jobId, const std::string& clientId) {
  // Looked at before anything here opens a descriptor: once one is opened, a
  // missing ready pipe's number 3 belongs to it, and fd 3 would look present.
  struct stat st;
  const int readyErrno = ::fstat(3, &st) == 0 ? 0 : errno;
  if (!base::UUID::Parse(jobId)) return base::Error("invalid jobid: must be a valid UUID");
  if (!base::UUID::Parse(clientId)) return base::Error("invalid clientid: must be a valid UUID");
  const char* keyText = std::getenv("VORNTERM_PUBLICKEY");
  if (keyText == nullptr || *keyText == '\0') return base::Error("VORNTERM_PUBLICKEY environment variable is not set");
  auto key = base::Base64Decode(keyText);
  if (!key) return base::Wrapf(key.error(), "failed to decode VORNTERM_PUBLICKEY");
  auto [ctx, cancel] = rt::WithTimeout(rt::Background(), std::chrono::seconds(5));
  auto token = readJobAuthToken(ctx, std::make_shared<base::FdReader>(0));
  cancel();
  if (!token) return base::Wrapf(token.error(), "failed to read job auth token");
  if (readyErrno != 0) {
    return base::Wrapf(base::ErrnoError("stat ready-pipe", readyErrno), "ready pipe (fd 3) not available");
  }
  (void)::fcntl(3, F_SETFD, FD_CLOEXEC);
  if (auto r = SetupJobManager(clientId, jobId, *key, *token, 3); !r) {
    return base::Wrapf(r.error(), "error setting up job manager");
  }
  GlobalJobManager().Loop->Run();
  ::signal(SIGTERM, SIG_DFL);
  ::raise(SIGTERM);
  return {};
}

// --- JobManager ---------------------------------------------------------------

std::pair<std::string, std::string> JobManager::GetJobAuthInfo() {
  base::MutexLock lk(lock);
  return {JobId, JobAuthToken};
}

bool JobManager::IsJobStarted() {
  base::MutexLock lk(lock);
  return Cmd != nullptr;
}

std::shared_ptr<JobCmd> JobManager::GetCmd() {
  base::MutexLock lk(lock);
  return Cmd;
}

void JobManager::SetAttachedClient(const std::shared_ptr<MainServerConn>& conn) {
  base::MutexLock lk(lock);
  if (attachedClient) {
    base::Logf("SetAttachedClient: kicking out existing client\n");
    attachedClient->Close();
  }
  attachedClient = conn;
}

namespace {

base::Result<> attachWriter(const std::shared_ptr<MainServerConn>& conn, const kuvrpc::StreamMeta& meta,
                            const std::shared_ptr<StreamManager>& sm) {
  return conn->AttachStreamWriter(meta, sm);
}

}  // namespace

base::Result<int64_t> JobManager::connectToStreamHelper_withLock(const std::shared_ptr<MainServerConn>& conn,
                                                                 const kuvrpc::StreamMeta& meta, int64_t readerSeq,
                                                                 bool* registered) {
  if (meta.RWnd < 0) return base::Errorf("invalid rwnd size: {}", meta.RWnd);
  if (connectedStreamClient) {
    base::Logf("connectToStreamHelper: disconnecting existing client\n");
    std::string oldId = StreamManager->GetStreamId();
    StreamManager->ClientDisconnected();
    if (!oldId.empty()) {
      conn->DetachStreamWriter(oldId);
      base::Logf("connectToStreamHelper: detached old stream id={}\n", logText(oldId));
    }
    connectedStreamClient.reset();
  }
  if (registered != nullptr) {
    // Before the connect, which sends at once: the reader's first
    // acknowledgements must find the writer, or they are lost.
    auto r = attachWriter(conn, meta, StreamManager);
    *registered = r.ok();
    if (!r) base::Logf("connectToStreamHelper: writer not registered yet: {}\n", r.error().message());
  }
  auto sender = std::make_shared<routedDataSender>(meta.ReaderRouteId, conn->Output);
  auto from = StreamManager->ClientConnected(meta.Id, sender, meta.RWnd, readerSeq);
  if (!from) {
    if (registered != nullptr && *registered) {
      conn->DetachStreamWriter(meta.Id);
      *registered = false;
    }
    return base::Wrapf(from.error(), "failed to connect client");
  }
  connectedStreamClient = conn;
  return *from;
}

void JobManager::disconnectFromStreamHelper(const MainServerConn* conn) {
  base::MutexLock lk(lock);
  if (connectedStreamClient.get() != conn || conn == nullptr) return;
  StreamManager->ClientDisconnected();
  connectedStreamClient.reset();
}

base::Result<kuvrpc::CommandStartJobRtnData> JobManager::StartJob(const std::shared_ptr<MainServerConn>& conn,
                                                                  const kuvrpc::CommandStartJobData& req) {
  base::MutexLock lk(lock);
  if (Cmd) {
    base::Logf("StartJob: job already started\n");
    return base::Error("job already started");
  }
  base::Logf("StartJob: creating job cmd for jobid={}\n", JobId);
  auto cmd = MakeJobCmd(JobId, req.Cmd, req.Args.value_or(std::vector<std::string>{}),
                        req.Env.value_or(std::map<std::string, std::string>{}), req.TermSize,
                        [this] { sendJobExited(); }, exitWatcher());
  if (!cmd) {
    base::Logf("StartJob: failed to make job cmd: {}\n", cmd.error().message());
    return base::Wrapf(cmd.error(), "failed to start job");
  }
  Cmd = *cmd;
  base::Logf("StartJob: job cmd created successfully\n");
  // The output is read whatever fails below, so the command never blocks on
  // a full terminal nobody drains.
  std::optional<base::Error> streamErr;
  if (req.StreamMeta) {
    auto from = connectToStreamHelper_withLock(conn, *req.StreamMeta, 0);
    if (!from) {
      streamErr = base::Wrapf(from.error(), "failed to connect stream");
    } else if (auto r = attachWriter(conn, *req.StreamMeta, StreamManager); !r) {
      streamErr = base::Wrapf(r.error(), "failed to attach stream writer");
    } else {
      base::Logf("StartJob: connected stream streamid={} serverSeq={}\n", logText(req.StreamMeta->Id), *from);
    }
  }
  JobCmd::CmdInfo info = Cmd->GetCmd();
  base::Logf("StartJob: attaching pty reader to stream manager\n");
  // Read by the loop: it must never wait in a read (writes of input wait
  // for room on their own).
  (void)::fcntl(info.Pty->Fd(), F_SETFL, ::fcntl(info.Pty->Fd(), F_GETFL) | O_NONBLOCK);
  base::Result<> attached = StreamManager->AttachReader(info.Pty->Fd(), info.Pty);
  Loop->Wake();
  if (auto r = attached; !r) {
    base::Logf("StartJob: failed to attach reader: {}\n", r.error().message());
    return base::Wrapf(r.error(), "failed to attach reader to stream manager");
  }
  base::Logf("StartJob: pty reader attached successfully\n");
  if (streamErr) return *streamErr;
  // Read when the command was made: a command that is already gone has no
  // process left to look up.
  base::Result<int64_t> cmdStart = info.StartTs;
  if (info.StartTs == 0) cmdStart = procinfo::GetProcStartTimeMs(info.Pid);
  if (!cmdStart) {
    base::Logf("StartJob: failed to get cmd start time: {}\n", cmdStart.error().message());
    return base::Wrapf(cmdStart.error(), "failed to get cmd start time");
  }
  auto jmStart = procinfo::GetProcStartTimeMs(::getpid());
  if (!jmStart) {
    base::Logf("StartJob: failed to get job manager start time: {}\n", jmStart.error().message());
    return base::Wrapf(jmStart.error(), "failed to get job manager start time");
  }
  kuvrpc::CommandStartJobRtnData rtn{.CmdPid = info.Pid, .CmdStartTs = *cmdStart, .JobManagerPid = ::getpid(),
                                     .JobManagerStartTs = *jmStart};
  base::Logf("StartJob: job started successfully cmdPid={} cmdStartTs={} jobManagerPid={} jobManagerStartTs={}\n",
             rtn.CmdPid, rtn.CmdStartTs, rtn.JobManagerPid, rtn.JobManagerStartTs);
  return rtn;
}

base::Result<kuvrpc::CommandJobConnectRtnData> JobManager::PrepareConnect(
    const std::shared_ptr<MainServerConn>& conn, const kuvrpc::CommandJobPrepareConnectData& req) {
  base::MutexLock lk(lock);
  if (!Cmd) return base::Error("job not started");
  if (auto r = Cmd->SetTermSize(req.TermSize.Rows, req.TermSize.Cols); !r) {
    base::Logf("PrepareConnect: failed to set term size: {}\n", r.error().message());
  }
  kuvrpc::CommandJobConnectRtnData rtn;
  auto [done, streamError] = StreamManager->GetStreamDoneInfo();
  base::Result<int64_t> from = int64_t{0};
  bool registered = false;
  if (!done) {
    from = connectToStreamHelper_withLock(conn, req.StreamMeta, req.Seq, &registered);
    // The reader's fin is handled outside this lock and may end the stream
    // between the look above and the connect: that is the done answer too.
    if (!from) std::tie(done, streamError) = StreamManager->GetStreamDoneInfo();
  }
  if (done) {
    base::Logf("PrepareConnect: stream already done, skipping connection streamError={}\n", base::Q(streamError));
    rtn.Seq = req.Seq;
    rtn.StreamDone = true;
    rtn.StreamError = streamError;
  } else {
    if (!from) return from.error();
    // Registered already, since data flows at once: "jobstartstream" only
    // confirms it (or registers it where this failed).
    if (registered) {
      pendingRegisteredOn = conn;
    } else {
      pendingRegisteredOn.reset();
    }
    pendingStreamMeta = req.StreamMeta;
    rtn.Seq = *from;
  }
  if (auto exit = Cmd->GetExitInfo()) {
    rtn.HasExited = true;
    rtn.ExitCode = exit->ExitCode;
    rtn.ExitSignal = exit->ExitSignal;
    rtn.ExitErr = exit->ExitErr;
  }
  base::Logf(
      "PrepareConnect: streamid={} clientSeq={} serverSeq={} streamDone={} streamError={} hasExited={}\n",
      logText(req.StreamMeta.Id), req.Seq, rtn.Seq, rtn.StreamDone, base::Q(rtn.StreamError), rtn.HasExited);
  return rtn;
}

base::Result<> JobManager::StartStream(const std::shared_ptr<MainServerConn>& conn) {
  base::MutexLock lk(lock);
  if (!Cmd) return base::Error("job not started");
  if (!pendingStreamMeta) return base::Error("no pending stream (call PrepareConnect first)");
  bool registeredHere = false;
  if (pendingRegisteredOn.lock() != conn) {
    if (auto r = attachWriter(conn, *pendingStreamMeta, StreamManager); !r) {
      return base::Wrapf(r.error(), "failed to attach stream writer");
    }
    registeredHere = true;
  }
  if (auto r = StreamManager->SetRwndSize(pendingStreamMeta->RWnd); !r) {
    // Leave no writer behind for a stream that is not connected; a retry
    // registers it again.
    if (registeredHere || pendingRegisteredOn.lock() == conn) {
      conn->DetachStreamWriter(pendingStreamMeta->Id);
    }
    pendingRegisteredOn.reset();
    return base::Wrapf(r.error(), "failed to set rwnd size");
  }
  base::Logf("StartStream: streamid={} rwnd={} streaming started\n", logText(pendingStreamMeta->Id),
             pendingStreamMeta->RWnd);
  pendingStreamMeta.reset();
  pendingRegisteredOn.reset();
  return {};
}

ExitWatcher JobManager::exitWatcher() {
  return [loop = Loop](base::UniqueFd fd, std::function<void()> onExited) {
    loop->WatchReadable(std::move(fd), std::move(onExited));
  };
}

void JobManager::ensureInputPump() {
  if (pumpRunning.exchange(true)) return;
  rt::Go("JobManager:processInputQueue", [this] { processInputQueue(); });
}

void JobManager::processInputQueue() {
  for (;;) {
    auto item = InputQueue->C()->Recv(std::chrono::seconds(2));
    if (item.ok()) {
      applyInput(*item);
      InputQueue->Release(*item);
      continue;
    }
    pumpRunning = false;
    // Idle (or closed); input that came as it stopped starts it again.
    if (item.status == rt::ChanStatus::kClosed || InputQueue->C()->Len() == 0 || pumpRunning.exchange(true)) return;
  }
}

bool JobManager::SignalCommandGroup(int sig) {
  std::shared_ptr<JobCmd> cmd;
  {
    base::MutexLock lk(lock);
    cmd = Cmd;
  }
  return cmd && cmd->SignalGroup(sig);
}

bool JobManager::CommandGroupGone() {
  std::shared_ptr<JobCmd> cmd;
  {
    base::MutexLock lk(lock);
    cmd = Cmd;
  }
  return !cmd || cmd->GroupGone();
}

void JobManager::applyInput(const kuvrpc::CommandJobInputData& item) {
  std::shared_ptr<JobCmd> cmd;
  {
    base::MutexLock lk(lock);
    cmd = Cmd;
  }
  if (!cmd) {
    base::Logf("processInputQueue: skipping input, job not started\n");
    return;
  }
  if (auto r = cmd->HandleInput(item); !r) {
    base::Logf("processInputQueue: error handling input: {}\n", r.error().message());
  }
}

void JobManager::sendJobExited() {
  std::shared_ptr<MainServerConn> conn;
  std::shared_ptr<JobCmd> cmd;
  {
    base::MutexLock lk(lock);
    conn = attachedClient;
    cmd = Cmd;
  }
  if (!conn) {
    base::Logf("sendJobExited: no attached client, exit notification not sent\n");
    return;
  }
  if (!cmd) return;
  auto exit = cmd->GetExitInfo();
  if (!exit) return;
  base::Logf("sendJobExited: sending exit notification to main server exitcode={} signal={}\n",
             exit->ExitCode ? std::to_string(*exit->ExitCode) : std::string("nil"), exit->ExitSignal);
  if (auto r = kuvclient::JobCmdExitedCommand(conn->KuvRpc, *exit); !r) {
    base::Logf("sendJobExited: error sending exit notification: {}\n", r.error().message());
  }
}

// --- MainServerConn ----------------------------------------------------------

MainServerConn::MainServerConn(std::shared_ptr<kuvutil::SocketConn> conn, rt::ChanPtr<baseds::RpcInputChType> inputCh,
                               JobManager* jm)
    : conn_(std::move(conn)), inputCh_(std::move(inputCh)), jm_(jm != nullptr ? jm : &GlobalJobManager()) {}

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
    auto msg = kuvutil::DecodeRpcMessage(in.MsgBytes);
    if (msg && !msg->Cancel && msg->Command == kuvrpc::StreamDataAckCommand::kCommand) {
      kuvrpc::CommandStreamAckData ack;
      if (msg->Data.empty() || !kuvutil::DecodeRpcData(msg->Data, &ack)) return true;
      std::shared_ptr<jobmanager::StreamManager> sm;
      {
        base::MutexLock lk(writersMu_);
        auto it = writers_.find(ack.Id);
        if (it == writers_.end()) return true;
        sm = it->second;
      }
      const bool end = sm->RecvAck(ack);
      if (end || ack.Cancel) {
        base::MutexLock lk(writersMu_);
        auto it = writers_.find(ack.Id);
        if (it != writers_.end() && it->second == sm) writers_.erase(it);
      }
      return true;
    }
  }
  if (KuvRpc->TryHandleInputNow(in)) return true;
  return inputCh_->TrySend(std::move(in)) || inputCh_->IsClosed();
}

base::Result<> MainServerConn::AttachStreamWriter(const kuvrpc::StreamMeta& meta,
                                                  std::shared_ptr<jobmanager::StreamManager> sm) {
  base::MutexLock lk(writersMu_);
  if (writers_.count(meta.Id) > 0) return base::Errorf("writer already registered for stream id {}", meta.Id);
  writers_[meta.Id] = std::move(sm);
  return {};
}

void MainServerConn::DetachStreamWriter(const std::string& streamId) {
  base::MutexLock lk(writersMu_);
  writers_.erase(streamId);
}

bool MainServerConn::CountReceived(size_t n) {
  if (authenticated_.load()) return true;
  const size_t total = receivedBeforeAuth_.fetch_add(n) + n;
  if (total <= kMaxUnauthenticatedBytes || AuthenticationInProgress()) return true;
  CloseUnauthenticated(fmt::format("sent more than {} bytes", kMaxUnauthenticatedBytes));
  return false;
}

void MainServerConn::DeadlinePassed() {
  deadlinePassed_ = true;
  if (!authenticated_.load() && !AuthenticationInProgress()) {
    CloseUnauthenticated(fmt::format("not authenticated within {}s", kAuthDeadline.count()));
  }
}

bool MainServerConn::UnderWay() {
  return receivedBeforeAuth_.load() > 0 || unixutil::SocketHasInput(conn_->fd());
}

bool MainServerConn::HungUp() {
  return receivedBeforeAuth_.load() == 0 && unixutil::SocketHungUp(conn_->fd());
}

void MainServerConn::CloseUnauthenticated(std::string_view why) {
  base::Logf("closing unauthenticated connection: {}\n", why);
  Close();
}

const kuvutil::ServerMethodTable& MainServerConn::KuvMethodTable() const {
  static const kuvutil::ServerMethodTable& table = kuvutil::MakeServerMethodTable({
      KUV_SERVER_METHOD(MainServerConn, AuthenticateToJobManager),
      KUV_SERVER_METHOD(MainServerConn, StartJob),
      KUV_SERVER_METHOD(MainServerConn, JobPrepareConnect),
      KUV_SERVER_METHOD(MainServerConn, JobStartStream),
      KUV_SERVER_METHOD(MainServerConn, JobInput),
  });
  return table;
}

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

base::Result<> MainServerConn::AuthenticateToJobManagerCommand(const rt::Context& ctx,
                                                               kuvrpc::CommandAuthenticateToJobData data) {
  ++authsInProgress_;
  base::ScopeExit done([this] {
    // A peer whose deadline passed while it was authenticating goes when
    // that fails.
    if (--authsInProgress_ == 0 && deadlinePassed_.load() && !authenticated_.load()) {
      CloseUnauthenticated(fmt::format("not authenticated within {}s", kAuthDeadline.count()));
    }
  });
  auto [jobId, jobToken] = jm_->GetJobAuthInfo();
  auto claims = vornjwt::ValidateAndExtract(data.JobAccessToken);
  if (!claims) {
    base::Logf("AuthenticateToJobManager: failed to validate token: {}\n", logText(claims.error().message()));
    return base::Wrapf(claims.error(), "failed to validate token");
  }
  if (!claims->MainServer) {
    base::Logf("AuthenticateToJobManager: MainServer claim not set\n");
    return base::Error("MainServer claim not set");
  }
  if (claims->JobId != jobId) {
    base::Logf("AuthenticateToJobManager: JobId mismatch: expected {}, got {}\n", jobId, logText(claims->JobId));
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
    PeerAuthenticated = false;
    return r;
  }
  authenticated_ = true;
  jm_->Unauthenticated.Leave(this);
  jm_->SetAttachedClient(shared_from_this());
  return {};
}

base::Result<std::optional<kuvrpc::CommandStartJobRtnData>> MainServerConn::StartJobCommand(
    const rt::Context& /*ctx*/, kuvrpc::CommandStartJobData data) {
  // Checked first: what an unauthenticated peer sends never reaches the log.
  if (!PeerAuthenticated) {
    base::Logf("StartJobCommand: not authenticated\n");
    return base::Error("not authenticated");
  }
  std::string args;
  for (const auto& a : data.Args.value_or(std::vector<std::string>{})) args += (args.empty() ? "" : " ") + logText(a);
  base::Logf("StartJobCommand: received command={} args=[{}]\n", logText(data.Cmd), args);
  auto r = jm_->StartJob(shared_from_this(), data);
  if (!r) return r.error();
  return std::optional<kuvrpc::CommandStartJobRtnData>(*r);
}

base::Result<std::optional<kuvrpc::CommandJobConnectRtnData>> MainServerConn::JobPrepareConnectCommand(
    const rt::Context& /*ctx*/, kuvrpc::CommandJobPrepareConnectData data) {
  if (!PeerAuthenticated) return base::Error("peer not authenticated");
  if (!SelfAuthenticated) return base::Error("not authenticated to server");
  auto r = jm_->PrepareConnect(shared_from_this(), data);
  if (!r) return r.error();
  return std::optional<kuvrpc::CommandJobConnectRtnData>(*r);
}

base::Result<> MainServerConn::JobStartStreamCommand(const rt::Context& /*ctx*/,
                                                     kuvrpc::CommandJobStartStreamData /*data*/) {
  if (!PeerAuthenticated) return base::Error("not authenticated");
  return jm_->StartStream(shared_from_this());
}

base::Result<> MainServerConn::JobInputCommand(const rt::Context& /*ctx*/, kuvrpc::CommandJobInputData data) {
  if (!PeerAuthenticated) return base::Error("not authenticated");
  JobManager& jm = *jm_;
  if (!jm.IsJobStarted()) return base::Error("job not started");
  std::string session = data.InputSessionId;
  int64_t seq = data.SeqNum;
  auto r = jm.InputQueue->QueueItem(session, seq, std::move(data));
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
      prefix = "{\"command\":\"streamdata\",";
      if (!route_.empty()) prefix += "\"route\":" + json::Marshal(route_) + ",";
      prefix += "\"data\":{\"id\":" + json::Marshal(pk.Id) + ",\"seq\":";
    }
    std::string line;
    line.reserve(prefix.size() + pk.Data64.size() + 40);
    line += prefix;
    line += std::to_string(pk.Seq);
    line += ",\"data64\":\"";
    line += pk.Data64;
    line += "\"}}";
    lines.push_back(std::move(line));
  }
  out->WriteLines(lines);
}

void routedDataSender::SendData(kuvrpc::CommandStreamData pk) {
  std::vector<kuvrpc::CommandStreamData> one;
  one.push_back(std::move(pk));
  SendDataBatch(one);
}

}  // namespace jobmanager
