/*
 * Takes a process from its ids to a running job loop. RunJobManager checks the ids, the key and
 * the token line in turn; SetupJobManager then fills the process-wide JobManager, claims the job
 * socket, builds the loop on it, writes the readiness line and detaches the process. The order
 * matters: a socket that still answers is noticed before its file is removed, and the socket
 * listens before readiness is announced. Termination signals reach the loop through
 * gTerminateLoop, the one piece of state their handler reads.
 */
#include "pkg/jobmanager/jobmanagerstart.h"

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
#include <optional>

#include "pkg/base/base64.h"
#include "pkg/base/log.h"
#include "pkg/base/quote.h"
#include "pkg/base/strings.h"
#include "pkg/base/uuid.h"
#include "pkg/jobmanager/jobloop.h"
#include "pkg/jobmanager/jobmanager.h"
#include "pkg/rt/task.h"
#include "pkg/vornbase/vornbase.h"
#include "pkg/vornjwt/vornjwt.h"

namespace jobmanager {

// --- start-up ---------------------------------------------------------------

base::Result<std::string> readJobAuthToken(const rt::Context& ctx, std::shared_ptr<base::Reader> r) {
  // The read blocks and cannot see ctx, so it runs in a task of its own. The one-slot channel lets
  // that task leave its result and end even when ctx has ended and nobody receives any more.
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
      // The newline is not counted and the test follows the append: 65,536 bytes still pass, the
      // 65,537th fails. This bounds what a sender that never ends its line can make the process
      // hold.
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
    // A line "  Vorn-JobAccessToken:  tok \r" loses its outer blanks and the "\r" in the first
    // trim and the blanks before "tok" in this one. The view still points into line, so the token
    // is copied when it is sent.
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
  // O_NOFOLLOW refuses a link in the last component. From here on the owner check and the
  // tightening go through this descriptor, so they concern one and the same directory even if the
  // name is given to something else meanwhile.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return notPrivate(::lstat(dir.c_str(), &st) == 0 ? std::optional<uid_t>(st.st_uid) : std::nullopt);
  base::UniqueFd dfd(fd);
  if (::fstat(dfd.get(), &st) != 0) return notPrivate(std::nullopt);
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid) return notPrivate(st.st_uid);
  // 0755 & 077 is 055, so the mode is set to 0700; 0700 & 077 is 0 and nothing is changed.
  if ((st.st_mode & 077) != 0 && ::fchmod(dfd.get(), 0700) != 0) return notPrivate(st.st_uid);
  return {};
}

namespace {

// Whether a job manager answers on the socket at path. A socket that refuses
// the connection (or no socket at all) is stale.
bool jobSocketAnswers(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Non-blocking, so that a listener with a full queue gives EAGAIN at once instead of holding up
  // the start-up.
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return false;
  int rc;
  while ((rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr))) != 0 && errno == EINTR) {
  }
  // EAGAIN: it listens, with its queue full.
  return rc == 0 || errno == EAGAIN;
}

// bind fails on a name that exists, so the caller removes a stale socket first. The mode is set
// between bind and listen, while connections are still refused.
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
  // The probe must come before the unlink: removing the file of a live manager would leave it
  // running where no new connection can find it. The unlink's result is ignored, since a missing
  // file is normal and anything left in the way makes bind fail.
  if (jobSocketAnswers(path)) return base::Errorf("job manager for job {} is already running", jobId);
  (void)::unlink(path.c_str());
  auto lfd = listenUnix(path);
  if (!lfd) return base::Wrapf(lfd.error(), "failed to listen on domain socket");
  (void)::fcntl(lfd->get(), F_SETFL, ::fcntl(lfd->get(), F_GETFL) | O_NONBLOCK);
  return lfd;
}

// There is no fork, so the pid stays. For the same reason setsid fails with EPERM when the process
// already leads its process group: whoever starts it must not make it a group leader.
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
  // O_APPEND keeps what is already in the job's log. dup2 does not copy O_CLOEXEC, so descriptors
  // 1 and 2 stay open across an exec while this one does not.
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

std::atomic<JobLoop*> gTerminateLoop{nullptr};

// Runs in signal context, at whatever point the program has reached, so RequestTerminate must keep
// to what is async-signal-safe: no locks, no allocation, no logging.
void onTerminateSignal(int) {
  if (JobLoop* loop = gTerminateLoop.load()) loop->RequestTerminate();
}

}  // namespace

base::Result<> SetupJobManager(const std::string& clientId, const std::string& jobId, const std::string& publicKey,
                               const std::string& jobAuthToken, int readyFd) {
  JobManager& jm = GlobalJobManager();
  jm.ClientId = clientId;
  jm.JobId = jobId;
  jm.JwtPublicKey = publicKey;
  jm.JobAuthToken = jobAuthToken;
  jm.StreamManager = MakeStreamManager();
  jm.InputQueue = MakeInputQueue();
  // A key that is refused ends the start-up before the socket file exists, so there is nothing to
  // remove.
  if (auto r = vornjwt::SetPublicKey(publicKey); !r) return base::Wrapf(r.error(), "failed to set public key");
  auto listener = MakeJobDomainSocket(clientId, jobId);
  if (!listener) return listener.error();
  jm.Loop = new JobLoop(&jm, std::move(*listener), vornbase::GetRemoteJobSocketPath(jobId));
  // SIGTERM ("remoteterminatejobmanager") and SIGINT end the job the way a
  // closed terminal would, and then for sure; the signal's own ending
  // follows once the socket file and the command's group are seen to.
  gTerminateLoop.store(jm.Loop);
  // The pointer is stored before the handlers are installed, so a signal they catch finds the
  // loop.
  struct sigaction sa {};
  sa.sa_handler = onTerminateSignal;
  ::sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT}) ::sigaction(sig, &sa, nullptr);
  std::string_view line = kJobManagerStartLine;
  // Ownership is taken only here; taken earlier, the error returns above would close the pipe. A
  // starter that connects on reading the line waits in the listen queue until the loop accepts.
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
  // The result taken at the start is used only now, so that errors in the ids, the key and the
  // token are reported first. With descriptor 3 closed, fstat gave EBADF, and the error carries
  // that number.
  if (readyErrno != 0) {
    return base::Wrapf(base::ErrnoError("stat ready-pipe", readyErrno), "ready pipe (fd 3) not available");
  }
  (void)::fcntl(3, F_SETFD, FD_CLOEXEC);
  if (auto r = SetupJobManager(clientId, jobId, *key, *token, 3); !r) {
    return base::Wrapf(r.error(), "error setting up job manager");
  }
  // Blocks until the loop ends. The default action is then restored, because with
  // onTerminateSignal still installed the raise would only call the handler again. The process
  // ends by SIGTERM even when it was SIGINT that stopped the loop.
  GlobalJobManager().Loop->Run();
  ::signal(SIGTERM, SIG_DFL);
  ::raise(SIGTERM);
  return {};
}

}  // namespace jobmanager
