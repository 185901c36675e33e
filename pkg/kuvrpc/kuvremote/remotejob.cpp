// The job commands of the connection server (remotejob.h).
#include "pkg/kuvrpc/kuvremote/remotejob.h"

#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "pkg/base/io.h"
#include "pkg/base/uuid.h"
#include "pkg/kuvrpc/kuvclient/kuvclient.h"
#include "pkg/kuvrpc/kuvremote/connserver.h"
#include "pkg/kuvrpc/kuvremote/kuvremote.h"
#include "pkg/kuvutil/kuvrouter.h"
#include "pkg/rt/task.h"
#include "pkg/vornbase/vornbase.h"

extern char** environ;

namespace kuvremote {
namespace {

using Logger = std::function<void(std::string)>;

base::Result<base::UniqueFd> DialJobSocket(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return base::Errorf("dial unix {}: socket path too long", path);
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::ErrnoError("socket", errno);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int rc;
  while ((rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr)) != 0 && errno == EINTR) {
  }
  if (rc != 0) return base::ErrnoError("dial unix " + path, errno);
  return fd;
}

// The host's token goes only to a job manager of this user, and to the one
// expected where its pid is known: a socket planted at the path by anybody
// else never sees it.
base::Result<> CheckJobSocketPeer(int fd, int64_t expectedPid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return base::ErrnoError("peer credentials", errno);
  if (cred.uid != ::geteuid() || (expectedPid > 0 && cred.pid != expectedPid)) {
    return base::Errorf("job socket peer is uid {} pid {}, not this user's job manager", cred.uid, cred.pid);
  }
  return {};
}

// What the job manager's start-up failure reads like on its standard error
// ("Error: " and the error), kept for the reply at most this long.
constexpr std::string_view kExitedWithoutStartSignal = "job manager exited without start signal";
constexpr std::string_view kErrorLinePrefix = "Error: ";
constexpr size_t kMaxStartErrorBytes = 1024;
// How long a start whose ready pipe ended without the start line waits for
// the job manager's standard error to end too, for its error line.
constexpr auto kStartErrorWait = std::chrono::seconds(1);

// One line per read line of a child's pipe, then its end. *errorLine gets
// the last line that reads as the program's error, without its prefix.
void LogPipe(const Logger& log, int fd, std::string_view name, std::string* errorLine = nullptr) {
  auto r = ReadPipeLines(fd, [&](std::string line) {
    log(fmt::format("RemoteStartJobCommand: {}: {}\n", name, line));
    if (errorLine != nullptr && line.starts_with(kErrorLinePrefix)) {
      *errorLine = line.substr(kErrorLinePrefix.size(), kMaxStartErrorBytes);
    }
    return true;
  });
  if (!r && r.error().Is(base::ErrEOF())) {
    log(fmt::format("RemoteStartJobCommand: {} EOF\n", name));
  } else if (!r) {
    log(fmt::format("RemoteStartJobCommand: error reading {}: {}\n", name, r.error().message()));
  }
}

std::vector<std::string> ProcessEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// The fields of a start request that name a file or go down the job
// manager's pipe, in the only forms it accepts.
base::Result<> CheckStartJobData(const kuvrpc::CommandRemoteStartJobData& data) {
  // The job id names the job socket's file: only the form the job manager
  // accepts, so it never names another path.
  if (!base::UUID::Parse(data.JobId)) return base::Error("invalid jobid: must be a valid UUID");
  if (data.JobAuthToken.size() >= kMaxJobAuthTokenBytes || data.JobAuthToken.find_first_of("\r\n") != std::string::npos) {
    return base::Error("invalid job auth token: too long or holds a line break");
  }
  return {};
}

// Starts the job manager of data's job from kuvPath; its end is logged.
base::Result<StartedJobManager> StartJobManager(const Logger& log, const std::string& kuvPath,
                                                const kuvrpc::CommandRemoteStartJobData& data) {
  const std::string jobId = data.JobId;
  auto started = StartJobManagerProcess(
      kuvPath, {kuvPath, "jobmanager", "--jobid", data.JobId, "--clientid", data.ClientId},
      JobManagerEnv(ProcessEnv(), data.PublicKeyBase64), [log, jobId](const std::string& status) {
        log(fmt::format("RemoteStartJobCommand: job manager for jobid={} exited: {}\n", jobId, status));
      });
  if (!started) return started.error();
  log("RemoteStartJobCommand: created pipes\n");
  log("RemoteStartJobCommand: job manager process started\n");
  return started;
}

// Writes the job's token line to the job manager's standard input and
// closes it; a job manager that cannot take it is killed.
base::Result<> HandJobAuthToken(StartedJobManager& started, const std::string& token) {
  const std::string tokenLine = std::string(kJobAccessTokenPrefix) + token + "\n";
  if (auto r = base::WriteAll(started.Stdin.get(), tokenLine, "write"); !r) {
    started.Proc->Signal(SIGKILL);
    return base::Wrap(r.error(), "cannot write job auth token");
  }
  started.Stdin.reset();
  return {};
}

// What a starting job manager's pipes tell, each read on a task of its own:
// the ready pipe's outcome, and the last error line of its standard error
// once that has ended.
struct StartPipes {
  rt::ChanPtr<base::Result<>> ready;
  rt::ChanPtr<std::string> errorLine;
};

// Takes the ready pipe, standard output and standard error from started.
StartPipes WatchStartPipes(const Logger& log, StartedJobManager& started) {
  StartPipes pipes{.ready = rt::MakeChan<base::Result<>>(1), .errorLine = rt::MakeChan<std::string>(1)};
  auto readyFd = std::make_shared<base::UniqueFd>(std::move(started.Ready));
  rt::Go("RemoteStartJobCommand:readyPipe", [log, readyFd, readyCh = pipes.ready] {
    bool seen = false;
    auto r = ReadPipeLines(readyFd->get(), [&](std::string line) {
      log(fmt::format("RemoteStartJobCommand: ready pipe line: {}\n", line));
      seen = line.find(kJobManagerStartMarker) != std::string::npos;
      return !seen;
    });
    readyFd->reset();
    if (seen) {
      (void)readyCh->TrySend(base::Ok());
    } else if (r.error().Is(base::ErrEOF())) {
      log("RemoteStartJobCommand: ready pipe EOF\n");
      (void)readyCh->TrySend(base::Error(std::string(kExitedWithoutStartSignal)));
    } else {
      (void)readyCh->TrySend(base::Wrap(r.error(), "error reading ready pipe"));
    }
  });
  // The job manager's error line once its standard error has ended: a
  // start refused by the job manager (its job already running, say) says
  // why, rather than reading like a crash.
  for (auto [fd, name] : {std::pair{&started.Stderr, "stderr"}, std::pair{&started.Stdout, "stdout"}}) {
    auto owned = std::make_shared<base::UniqueFd>(std::move(*fd));
    const bool isStderr = std::string_view(name) == "stderr";
    rt::Go(std::string("RemoteStartJobCommand:") + name,
           [log, owned, name = std::string(name), isStderr, errorLineCh = pipes.errorLine] {
             std::string errorLine;
             LogPipe(log, owned->get(), name, isStderr ? &errorLine : nullptr);
             owned->reset();
             if (isStderr) (void)errorLineCh->TrySend(std::move(errorLine));
           });
  }
  return pipes;
}

// Waits for the start line; a job manager that does not give it in time, or
// ends without it, is killed, and the error says why.
base::Result<> WaitForStartSignal(const rt::Context& ctx, const Logger& log, const StartPipes& pipes,
                                  JobManagerProcess& proc) {
  auto [waitCtx, cancelWait] = rt::WithTimeout(ctx, kJobManagerStartTimeout);
  log("RemoteStartJobCommand: waiting for start signal\n");
  auto ready = pipes.ready->Recv(waitCtx);
  cancelWait();
  if (!ready.ok()) {
    proc.Signal(SIGKILL);
    log("RemoteStartJobCommand: timeout waiting for start signal\n");
    return base::Error("timeout waiting for job manager to start");
  }
  if (*ready) return {};
  base::Error err = ready->error();
  if (err.message() == kExitedWithoutStartSignal) {
    auto [errCtx, cancelErrWait] = rt::WithTimeout(ctx, kStartErrorWait);
    auto line = pipes.errorLine->Recv(errCtx);
    cancelErrWait();
    if (line.ok() && !line.value->empty()) err = base::Error(std::move(*line.value));
  }
  proc.Signal(SIGKILL);
  log(fmt::format("RemoteStartJobCommand: error from start signal: {}\n", err.message()));
  return err;
}

}  // namespace

// The log lines are written after the lock is let go: a log write may wait
// on a full pipe.
void ServerImpl::addJobManagerConnection(std::shared_ptr<JobManagerConnection> conn) {
  const std::string jobId = conn->JobId;
  {
    base::MutexLock g(Lock);
    JobManagerMap[jobId] = std::move(conn);
  }
  Log("addJobManagerConnection: added job manager connection for jobid={}\n", jobId);
}

void ServerImpl::removeJobManagerConnection(const std::string& jobId, const JobManagerConnection* only) {
  {
    base::MutexLock g(Lock);
    auto it = JobManagerMap.find(jobId);
    if (it == JobManagerMap.end() || (only != nullptr && it->second.get() != only)) return;
    JobManagerMap.erase(it);
  }
  Log("removeJobManagerConnection: removed job manager connection for jobid={}\n", jobId);
}

std::shared_ptr<JobManagerConnection> ServerImpl::getJobManagerConnection(const std::string& jobId) {
  base::MutexLock g(Lock);
  auto it = JobManagerMap.find(jobId);
  return it == JobManagerMap.end() ? nullptr : it->second;
}

base::Result<> ServerImpl::checkJobRouteHeld(const std::string& jobId, const JobManagerConnection* replaced) {
  const std::string route = kuvutil::MakeJobRouteId(jobId);
  auto held = getJobManagerConnection(jobId);
  if (!held || held.get() == replaced || !held->Conn || Router->GetLinkIdForRoute(route) != held->Conn->Id()) {
    return base::Errorf("job route {} is no longer bound to the new connection", route);
  }
  return {};
}

base::Result<std::pair<std::string, std::function<void()>>> ServerImpl::connectToJobManager(
    const rt::Context& ctx, const std::string& jobId, const std::string& mainServerToken, int64_t expectedPid) {
  const std::string sockPath = vornbase::GetRemoteJobSocketPath(jobId);
  Log("connectToJobManager: connecting to socket: {}\n", sockPath);
  auto sock = DialJobSocket(sockPath);
  if (sock) {
    if (auto peer = CheckJobSocketPeer(sock->get(), expectedPid); !peer) sock = peer.error();
  }
  if (!sock) {
    Log("connectToJobManager: error connecting to socket: {}\n", sock.error().message());
    return base::Wrap(sock.error(), "cannot connect to job manager socket");
  }
  Log("connectToJobManager: connected to socket\n");

  std::shared_ptr<kuvutil::KuvRouter> router = Router;
  std::shared_ptr<kuvutil::LinkLoop> loop = LocalLinkLoop();
  if (!loop) return base::Error("cannot connect to job manager socket: no link loop");

  auto conn = std::make_shared<JobManagerConnection>();
  conn->JobId = jobId;
  struct Once {
    std::once_flag flag;
    std::atomic<bool> ran{false};
  };
  auto once = std::make_shared<Once>();
  std::weak_ptr<ServerImpl> weakSelf = weak_from_this();
  std::weak_ptr<kuvutil::KuvRouter> weakRouter = router;
  const JobManagerConnection* self = conn.get();
  // Once the socket has ended the router lets the link go itself, after
  // handing on what the job manager sent last.
  kuvutil::LinkLoop::ConnOptions opts;
  opts.PeerInfo = "jobmanager";
  opts.HostOnly = true;
  opts.OnClosed = [once, weakSelf, jobId, self] {
    // Off the loop's thread: the record's log line may wait on a full pipe.
    rt::Go("connectToJobManager:closed", [once, weakSelf, jobId, self] {
      std::call_once(once->flag, [&] {
        once->ran = true;
        if (auto s = weakSelf.lock()) s->removeJobManagerConnection(jobId, self);
      });
    });
  };
  std::shared_ptr<kuvutil::LoopConn> link = loop->Add(std::move(*sock), router, std::move(opts));
  const baseds::LinkId linkId = link->Id();
  conn->Conn = link;
  // Holds no strong reference to its record, which holds it.
  conn->CleanupFn = [once, link, weakRouter, linkId, weakSelf, jobId, self] {
    std::call_once(once->flag, [&] {
      once->ran = true;
      link->Close();
      if (auto r = weakRouter.lock()) r->UnregisterLink(linkId);
      if (auto s = weakSelf.lock()) s->removeJobManagerConnection(jobId, self);
    });
  };
  std::function<void()> cleanup = conn->CleanupFn;

  kuvrpc::RpcOpts authOpts;
  authOpts.Route = kuvutil::MakeLinkRouteId(linkId);
  if (auto r = kuvclient::AuthenticateToJobManagerCommand(RpcClient, kuvrpc::CommandAuthenticateToJobData{mainServerToken},
                                                          &authOpts);
      !r) {
    cleanup();
    return base::Wrap(r.error(), "authentication to job manager failed");
  }
  const std::string route = kuvutil::MakeJobRouteId(jobId);
  {
    // On this link: while an earlier connection of the job is still open,
    // the route is bound there until this one takes it over.
    auto [waitCtx, cancelWait] = rt::WithTimeout(ctx, kJobRouteRegisterTimeout);
    base::Result<> r = router->WaitForRegister(waitCtx, route, linkId);
    cancelWait();
    if (!r) {
      cleanup();
      return base::Wrap(r.error(), "timeout waiting for job route to register");
    }
  }
  addJobManagerConnection(conn);
  // The socket may have ended meanwhile: its clean-up then found nothing to
  // remove, and the record must not outlive it.
  if (once->ran) removeJobManagerConnection(jobId, self);
  Log("connectToJobManager: successfully connected and authenticated\n");
  return std::make_pair(route, cleanup);
}

base::Result<std::optional<kuvrpc::CommandStartJobRtnData>> ServerImpl::RemoteStartJobCommand(
    const rt::Context& ctx, const kuvrpc::CommandRemoteStartJobData& data) {
  Log("RemoteStartJobCommand: starting, jobid={}, clientid={}\n", data.JobId, data.ClientId);
  if (!Router) return base::Error("cannot start remote job: no router available");
  if (auto r = CheckStartJobData(data); !r) return r.error();
  auto kuvPath = getKuvPath();
  if (!kuvPath) return kuvPath.error();
  Log("RemoteStartJobCommand: kuvPath={}\n", *kuvPath);

  Logger log = [w = LogWriter](std::string text) { LogToWriter(w, text); };
  auto started = StartJobManager(log, *kuvPath, data);
  if (!started) return started.error();
  std::shared_ptr<JobManagerProcess> proc = started->Proc;
  if (auto r = HandJobAuthToken(*started, data.JobAuthToken); !r) return r.error();
  Log("RemoteStartJobCommand: wrote auth token to stdin\n");

  const StartPipes pipes = WatchStartPipes(log, *started);
  if (auto r = WaitForStartSignal(ctx, log, pipes, *proc); !r) return r.error();
  Log("RemoteStartJobCommand: received start signal\n");
  return startJobOnManager(ctx, data, *proc);
}

base::Result<std::optional<kuvrpc::CommandStartJobRtnData>> ServerImpl::startJobOnManager(
    const rt::Context& ctx, const kuvrpc::CommandRemoteStartJobData& data, JobManagerProcess& proc) {
  // Past the start line the host has not learnt the pid yet: a job manager
  // left running after a failure here could never be reached or ended.
  auto terminate = [&] {
    if (proc.Signal(SIGTERM)) Log("RemoteStartJobCommand: terminated job manager pid={} after a failed start\n", proc.Pid());
  };
  auto turn = jobTurns_.Take(ctx, data.JobId);
  if (!turn) {
    terminate();
    return base::Wrap(turn.error(), "waiting for another connection to the job");
  }
  auto conn = connectToJobManager(ctx, data.JobId, data.MainServerJwtToken, proc.Pid());
  if (!conn) {
    terminate();
    return conn.error();
  }
  std::map<std::string, std::string> env(InitialEnv.begin(), InitialEnv.end());
  if (data.Env) {
    for (const auto& [k, v] : *data.Env) env[k] = v;
  }
  kuvrpc::CommandStartJobData start{.Cmd = data.Cmd, .Args = data.Args, .Env = std::move(env),
                                    .TermSize = data.TermSize, .StreamMeta = data.StreamMeta};
  kuvrpc::RpcOpts opts;
  opts.Route = conn->first;
  auto rtn = kuvclient::StartJobCommand(RpcClient, start, &opts);
  if (!rtn) {
    conn->second();
    terminate();
    return base::Wrap(rtn.error(), "failed to start job");
  }
  return *rtn;
}

base::Result<std::optional<kuvrpc::CommandRemoteReconnectToJobManagerRtnData>>
ServerImpl::RemoteReconnectToJobManagerCommand(const rt::Context& ctx,
                                               const kuvrpc::CommandRemoteReconnectToJobManagerData& data) {
  using Rtn = kuvrpc::CommandRemoteReconnectToJobManagerRtnData;
  Log("RemoteReconnectToJobManagerCommand: reconnecting, jobid={}\n", data.JobId);
  if (!Router) return Rtn{.Error = "cannot reconnect to job manager: no router available"};
  if (!base::UUID::Parse(data.JobId)) return Rtn{.Error = "invalid jobid: must be a valid UUID"};
  auto running = isProcessRunning(data.JobManagerPid, data.JobManagerStartTs);
  if (!running) return Rtn{.Error = "error checking job manager process: " + running.error().message()};
  if (!*running) {
    return Rtn{.JobManagerGone = true,
               .Error = fmt::format("job manager process (pid={}) is not running", data.JobManagerPid)};
  }
  // Reconnects of one job go one at a time, in the order they came: each
  // replaces the connection the one before it left, and nothing else moves
  // the job's route meanwhile.
  auto turn = jobTurns_.Take(ctx, data.JobId);
  if (!turn) return Rtn{.Error = "waiting for another reconnect of the job: " + turn.error().message()};
  // The connection held so far is replaced only once the new one has
  // authenticated: a caller without a valid token cannot cut the host off.
  // By then the job's route is on the new link, so the old link's clean-up
  // leaves it there.
  auto old = getJobManagerConnection(data.JobId);
  auto conn = connectToJobManager(ctx, data.JobId, data.MainServerJwtToken, data.JobManagerPid);
  if (!conn) return Rtn{.Error = conn.error().message()};
  if (old && old->CleanupFn) {
    Log("RemoteReconnectToJobManagerCommand: closing existing connection for jobid={}\n", data.JobId);
    old->CleanupFn();
  }
  // Success says the route is the new connection's now: the job manager may
  // have let it go meanwhile.
  if (auto held = checkJobRouteHeld(data.JobId, old.get()); !held) {
    conn->second();
    Log("RemoteReconnectToJobManagerCommand: {}\n", held.error().message());
    return Rtn{.Error = held.error().message()};
  }
  Log("RemoteReconnectToJobManagerCommand: successfully reconnected to job manager\n");
  return Rtn{.Success = true};
}

base::Result<> ServerImpl::RemoteDisconnectFromJobManagerCommand(
    const rt::Context&, const kuvrpc::CommandRemoteDisconnectFromJobManagerData& data) {
  Log("RemoteDisconnectFromJobManagerCommand: disconnecting, jobid={}\n", data.JobId);
  auto conn = getJobManagerConnection(data.JobId);
  if (conn && conn->CleanupFn) {
    conn->CleanupFn();
    Log("RemoteDisconnectFromJobManagerCommand: cleanup completed for jobid={}\n", data.JobId);
  } else if (!conn) {
    Log("RemoteDisconnectFromJobManagerCommand: no connection found for jobid={}\n", data.JobId);
  }
  return {};
}

base::Result<> ServerImpl::RemoteTerminateJobManagerCommand(const rt::Context&,
                                                            const kuvrpc::CommandRemoteTerminateJobManagerData& data) {
  Log("RemoteTerminateJobManagerCommand: terminating job manager, jobid={}, pid={}\n", data.JobId,
      data.JobManagerPid);
  auto running = isProcessRunning(data.JobManagerPid, data.JobManagerStartTs);
  if (!running) return base::Wrap(running.error(), "error checking job manager process");
  if (!*running) {
    Log("RemoteTerminateJobManagerCommand: job manager process not running, jobid={}\n", data.JobId);
    return {};
  }
  // A job manager of ours is signalled through its record, which knows
  // whether it was reaped; any other (one a previous server started) by pid.
  const pid_t pid = static_cast<pid_t>(data.JobManagerPid);
  bool sent;
  if (auto own = FindStartedJobManager(pid)) {
    sent = own->Signal(SIGTERM);
  } else {
    sent = ::kill(pid, SIGTERM) == 0;
  }
  if (sent) {
    Log("RemoteTerminateJobManagerCommand: sent SIGTERM to job manager process, jobid={}, pid={}\n", data.JobId,
        data.JobManagerPid);
  } else {
    Log("failed to send SIGTERM to job manager: {}\n", base::ErrnoError("kill", errno).message());
  }
  return {};
}

}  // namespace kuvremote
