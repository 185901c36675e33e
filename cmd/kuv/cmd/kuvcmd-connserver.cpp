// The connection server command: joins the host's RPC network on the machine
// it serves. It declares no needs: it takes its token itself.
//
// Standard output is shared by the handshake, the server record's log lines
// and, in --router mode, the RPC packets: everything goes through one locked
// writer, so a packet is always written whole and never split by a log line.

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cmd/kuv/cmd/kuvcmd-families.h"
#include "cmd/kuv/cmd/kuvcmd-root.h"
#include "pkg/base/io.h"
#include "pkg/base/log.h"
#include "pkg/kuvrpc/kuvremote/connserver.h"
#include "pkg/kuvrpc/kuvremote/heaptrim.h"
#include "pkg/kuvrpc/kuvremote/kuvremote.h"
#include "pkg/kuvrpc/kuvclient/kuvclient.h"
#include "pkg/kuvrpc/kuvremote/sysinfo.h"
#include "pkg/kuvutil/kuvrouter.h"
#include "pkg/kuvutil/kuvrpcproxy.h"
#include "pkg/kuvutil/rpcsetup.h"
#include "pkg/kuvutil/shutdown.h"
#include "pkg/panichandler/panichandler.h"
#include "pkg/rt/task.h"
#include "pkg/util/envutil/envutil.h"
#include "pkg/util/sigutil/sigutil.h"
#include "pkg/vornbase/vornbase.h"

extern char** environ;

namespace cmd {
namespace {

constexpr auto kListenerExitDelay = std::chrono::milliseconds(500);

bool connServerRouter = false;
bool connServerRouterDomainSocket = false;
std::string connServerConnName;
bool connServerDev = false;

// The development log, -1 when not open. Written whole-line by the logger
// sink and by the start-up steps, which run before any task logs.
int devLogFd = -1;
envutil::EnvMap initialEnv;
std::shared_ptr<kuvremote::LockedWriter> stdoutWriter;

void writeDevLog(std::string_view text) {
  if (devLogFd < 0) return;
  base::FdWriter w(devLogFd);
  (void)w.Write(text);
}

// Opens the development log in append mode without following a symbolic
// link, and only when it is a regular file of this user with one link
// (base::CheckOwnSharedFile), so nothing planted
// at the fixed /tmp path can redirect, stall or read the process's log. It is
// made readable by its owner only: log lines name paths and peers.
base::Result<int> openDevLog(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return base::ErrnoError("open " + path, errno);
  if (auto r = base::CheckOwnSharedFile(fd, path); !r) {
    ::close(fd);
    return r.error();
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// "2006/01/02 15:04:05.000000 " for now, local time.
std::string microTimestamp() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  ::localtime_r(&ts.tv_sec, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000);
}

// The development logger: the process id before the date, microseconds after
// the time, to standard error and then to the development log.
void setupDevLogging() {
  std::string path = fmt::format("/tmp/vornterm-connserver-{}.log", ::getuid());
  auto fd = openDevLog(path);
  if (!fd) {
    WriteStderr("failed to open log file: {}\n", fd.error().message());
  } else {
    devLogFd = *fd;
  }
  std::string prefix = fmt::format("[PID:{}] ", ::getpid());
  base::SetLogPrefix(prefix);
  const size_t stampLen = base::LogTimestamp().size();
  base::SetLogSink([prefix, stampLen](std::string_view line) {
    std::string out;
    if (line.size() >= prefix.size() + stampLen && line.starts_with(prefix)) {
      out = prefix + microTimestamp() + std::string(line.substr(prefix.size() + stampLen));
    } else {
      out = std::string(line);
    }
    base::WriteLogToStderr(out);
    writeDevLog(out);
  });
}

[[noreturn]] void blockForever() {
  for (;;) ::pause();
}

// Serves the listener on the calling thread, the main one, which has nothing
// else to do: a thread fewer than a task of its own. The process ends with it.
[[noreturn]] void runListener(int listenFd, const std::shared_ptr<kuvutil::KuvRouter>& router,
                              std::string_view modeName) {
  // A panic is logged as a task's would be; a server without its listener is
  // useless, so the process ends either way.
  (void)panichandler::Guard(std::string(modeName) + ":runListener", [&] { kuvremote::AcceptLoop(listenFd, router); });
  base::Log("listener closed, exiting\n");
  std::this_thread::sleep_for(kListenerExitDelay);
  kuvutil::DoShutdown("", 1, true);
}

// The router modes' common tail: endpoints, the listener, the publisher and
// the cleaner; the listener's file descriptor is returned, for runListener.
// sockName is the record's SockName.
base::Result<int> startRouterServer(const std::shared_ptr<kuvutil::KuvRouter>& router, const std::string& sockName,
                                    std::string_view modeName, bool fetchKeyThroughServer) {
  // The process's way to other connections is in place before the host can
  // ask anything that takes it (a copy from another machine).
  kuvremote::ConnServerEndpoints ep = kuvremote::setupConnServerRpcClientWithRouter(
      router, sockName, connServerConnName, stdoutWriter, initialEnv, [](const kuvremote::ConnServerEndpoints& made) {
        kuvremote::RemoteRpcClient = made.ServerRpc;
        kuvremote::RemoteRpcClientRouteId = made.RouteId;
      });

  if (fetchKeyThroughServer) {
    if (auto r = kuvremote::FetchJwtPublicKey(ep.ServerRpc, nullptr); !r) return r.error();
  }

  auto listener = kuvremote::MakeRemoteUnixListener();
  if (!listener) return base::Errorf("cannot create unix listener: {}", listener.error().message());
  base::Log("unix listener started");
  // The listener lives as long as the process.
  int listenFd = listener->release();
  rt::Go(std::string(modeName) + ":RunSysInfoLoop",
         [rpc = ep.ServerRpc, conn = connServerConnName] { kuvremote::RunSysInfoLoop(rpc, conn); });
  kuvremote::RunHeapTrimmer(ep.ServerRpc);
  kuvremote::startJobLogCleanup();
  return listenFd;
}

base::Result<> serverRunRouter() {
  base::Log("starting connserver router");
  auto router = kuvutil::NewKuvRouter();
  auto upstream = kuvutil::MakeRpcProxy();
  upstream->SetPeerInfo("connserver-term");
  (void)kuvremote::StartStdioUpstream(router, upstream, *stdinReader, stdoutWriter,
                                      [] { kuvutil::DoShutdown("", 0, true); });
  auto listenFd = startRouterServer(router, kuvremote::getRemoteDomainSocketName(), "serverRunRouter", true);
  if (!listenFd) return listenFd.error();
  base::Log("running server, successfully started");
  runListener(*listenFd, router, "serverRunRouter");
}

base::Result<> serverRunRouterDomainSocket(const std::string& token) {
  base::Log("starting connserver router (domain socket upstream)");
  auto sockName = kuvutil::ExtractUnverifiedSocketName(token);
  if (!sockName) return base::Errorf("error extracting socket name from JWT: {}", sockName.error().message());
  std::string path = vornbase::ExpandHomeDir(*sockName).value_or(*sockName);
  auto sock = kuvutil::connectUnixSocket(path);
  if (!sock) return base::Errorf("error connecting to domain socket {}: {}", path, sock.error().message());

  auto router = kuvutil::NewKuvRouter();
  // On the loop that will carry the local listener and its clients too.
  if (auto up = kuvremote::StartSocketUpstream(router, std::move(*sock), [] { kuvutil::DoShutdown("", 0, true); });
      !up) {
    return up.error();
  }

  kuvrpc::RpcOpts rootOpts{.Route = std::string(kuvutil::kControlRootRoute)};
  if (auto r = kuvclient::AuthenticateCommand(router->GetControlRpc(), token, &rootOpts); !r) {
    return base::Errorf("error authenticating with upstream: {}", r.error().message());
  }
  base::Log("authenticated with upstream router");
  if (auto r = kuvremote::FetchJwtPublicKey(router->GetControlRpc(), nullptr); !r) return r.error();

  auto listenFd = startRouterServer(router, path, "serverRunRouterDomainSocket", false);
  if (!listenFd) return listenFd.error();
  base::Log("running server (router-domainsocket mode), successfully started");
  runListener(*listenFd, router, "serverRunRouterDomainSocket");
}

base::Result<> serverRunNormal(const std::string& token) {
  auto sockName = kuvutil::ExtractUnverifiedSocketName(token);
  if (!sockName) return base::Errorf("error extracting socket name from JWT: {}", sockName.error().message());
  auto server = std::make_shared<kuvremote::ServerImpl>();
  server->LogWriter = stdoutWriter;
  server->IsLocal = false;
  server->InitialEnv = initialEnv;
  server->SockName = *sockName;
  if (auto r = setupRpcClient(server, token, ClientKind::kEndpoint); !r) return r.error();
  kuvremote::RemoteRpcClient = rpcEndpoint;
  kuvremote::RemoteRpcClientRouteId = rpcClientRouteId;
  WriteStdout("running kuv connserver ({})\n", rpcContext.Conn);
  rt::Go("serverRunNormal:RunSysInfoLoop",
         [rpc = rpcEndpoint, conn = rpcContext.Conn] { kuvremote::RunSysInfoLoop(rpc, conn); });
  kuvremote::RunHeapTrimmer(rpcEndpoint);
  kuvremote::startJobLogCleanup();
  blockForever();
}

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

base::Result<> serverRun(cli::Command&, const std::vector<std::string>&) {
  // A long-lived server of few threads: each arena a thread of a burst
  // starts keeps what the burst left in it, so the process keeps one (each
  // thread's cache in front of it) and stays at the memory it uses.
  (void)::mallopt(M_ARENA_MAX, 1);
  std::vector<std::string> envLines;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) envLines.emplace_back(*e);
  initialEnv = envutil::PruneInitialEnv(envutil::SliceToMap(envLines));

  stdoutWriter = std::make_shared<kuvremote::LockedWriter>(std::make_shared<base::FdWriter>(STDOUT_FILENO));
  wrappedStdout.dest = stdoutWriter.get();

  struct CloseDevLog {
    ~CloseDevLog() {
      if (devLogFd >= 0) {
        base::SetLogSink(nullptr);
        ::close(devLogFd);
        devLogFd = -1;
      }
    }
  } closeDevLog;
  if (connServerDev) setupDevLogging();

  if (connServerConnName.empty()) {
    writeDevLog("--conn parameter is required\n");
    return base::Error("--conn parameter is required");
  }
  if (auto r = kuvutil::InstallRcFiles(); !r) {
    writeDevLog(fmt::format("error installing rc files: {}\n", r.error().message()));
    base::Logf("error installing rc files: {}", r.error().message());
  }
  sigutil::InstallSIGUSR1Handler();
  // The host stops a server with SIGTERM, and a dropped SSH session sends
  // SIGHUP: neither leaves a copy's temporary file behind.
  kuvutil::InstallTerminationCleanup();
  kuvremote::PrimeSysInfo();

  if (connServerRouter) {
    auto r = serverRunRouter();
    writeDevLog(fmt::format("serverRunRouter error: {}\n", r.error().message()));
    return r.error();
  }
  auto token = kuvremote::askForJwtToken(*stdinReader, *stdoutWriter, envValue("VORNTERM_JWT"));
  if (!token) {
    writeDevLog(fmt::format("askForJwtToken error: {}\n", token.error().message()));
    return token.error();
  }
  if (connServerRouterDomainSocket) {
    auto r = serverRunRouterDomainSocket(*token);
    writeDevLog(fmt::format("serverRunRouterDomainSocket error: {}\n", r.error().message()));
    return r.error();
  }
  auto r = serverRunNormal(*token);
  writeDevLog(fmt::format("serverRunNormal error: {}\n", r.error().message()));
  return r.error();
}

constinit cli::LazyCommand connServerCmd([] {
  return cli::CommandSpec{
      .Use = "connserver",
      .Short = "remote server to power vorn blocks",
      .Hidden = true,
      .Args = cli::NoArgs(),
      .RunE = serverRun,
  };
});

}  // namespace

void registerConnServer(cli::Command& root) {
  connServerCmd->Flags().BoolVar(&connServerRouter, "router", "", false, "run in local router mode (stdio upstream)");
  connServerCmd->Flags().BoolVar(&connServerRouterDomainSocket, "router-domainsocket", "", false,
                                "run in local router mode (domain socket upstream)");
  connServerCmd->Flags().StringVar(&connServerConnName, "conn", "", "", "connection name");
  connServerCmd->Flags().BoolVar(&connServerDev, "dev", "", false, "enable dev mode with file logging and PID in logs");
  root.AddCommand(*connServerCmd);
}

}  // namespace cmd
