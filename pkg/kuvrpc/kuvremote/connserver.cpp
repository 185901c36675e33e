#include "pkg/kuvrpc/kuvremote/connserver.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <future>
#include <thread>

#include "pkg/base/base64.h"
#include "pkg/base/log.h"
#include "pkg/base/quote.h"
#include "pkg/base/scopeexit.h"
#include "pkg/kuvrpc/kuvclient/kuvclient.h"
#include "pkg/kuvutil/rpcio.h"
#include "pkg/kuvutil/rpcsetup.h"
#include "pkg/panichandler/panichandler.h"
#include "pkg/rt/task.h"
#include "pkg/util/packetparser/packetparser.h"
#include "pkg/util/unixutil/acceptor.h"
#include "pkg/util/unixutil/admission.h"
#include "pkg/vornbase/vornbase.h"
#include "pkg/vornjwt/vornjwt.h"

namespace kuvremote {

// --- token handshake ----------------------------------------------------------

namespace {

bool IsLineSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

base::Result<std::string> ReadOneWordLine(base::Reader& in) {
  std::string line;
  bool ended = false;  // the input ended before a newline
  for (;;) {
    char c;
    auto n = in.Read(&c, 1);
    if (!n) {
      if (!n.error().Is(base::ErrEOF())) return n.error();
      ended = true;
      break;
    }
    if (c == '\n') break;
    if (line.size() >= kMaxTokenLineBytes) return base::Error("token line too long");
    line.push_back(c);
  }
  size_t start = 0;
  while (start < line.size() && IsLineSpace(line[start])) ++start;
  size_t end = start;
  while (end < line.size() && !IsLineSpace(line[end])) ++end;
  if (start == end) {
    if (ended) return base::ErrEOF();
    return base::Error("unexpected newline");
  }
  for (size_t i = end; i < line.size(); ++i) {
    if (!IsLineSpace(line[i])) return base::Error("expected newline");
  }
  return line.substr(start, end - start);
}

base::Result<std::string> askForJwtToken(base::Reader& in, base::Writer& out, std::string_view envToken) {
  if (!envToken.empty()) {
    (void)out.Write("HAVE-JWT\n");
    return std::string(envToken);
  }
  (void)out.Write("NEED-JWT\n");
  auto token = ReadOneWordLine(in);
  if (!token) return base::Wrap(token.error(), "failed to read JWT token from stdin");
  return *token;
}

// --- endpoints on the router --------------------------------------------------

ConnServerEndpoints setupConnServerRpcClientWithRouter(
    const std::shared_ptr<kuvutil::KuvRouter>& router, std::string sockName, std::string_view connName,
    std::shared_ptr<base::Writer> logWriter, envutil::EnvMap initialEnv,
    const std::function<void(const ConnServerEndpoints&)>& beforeReachable) {
  ConnServerEndpoints ep;
  ep.RouteId = kuvutil::MakeConnectionRouteId(connName);
  std::string procRoute = kuvutil::MakeRandomProcRouteId();
  ep.ClientRpc = kuvutil::MakeKuvRpc(kuvrpc::RpcContext{}, std::make_shared<kuvclient::KuvServer>(), procRoute);

  ep.Server = std::make_shared<ServerImpl>();
  ep.Server->LogWriter = std::move(logWriter);
  ep.Server->Router = router;
  ep.Server->RpcClient = ep.ClientRpc;
  ep.Server->IsLocal = false;
  ep.Server->InitialEnv = std::move(initialEnv);
  ep.Server->SockName = std::move(sockName);

  ep.ServerRpc = kuvutil::MakeKuvRpc(kuvrpc::RpcContext{.RouteId = ep.RouteId, .Conn = std::string(connName)},
                                     ep.Server, ep.RouteId);
  if (beforeReachable) beforeReachable(ep);
  // Both routes are bindable for any non-empty name, so neither can fail.
  (void)router->RegisterInProcessLeaf(ep.ClientRpc, procRoute);
  (void)router->RegisterInProcessLeaf(ep.ServerRpc, ep.RouteId);
  return ep;
}

base::Result<> FetchJwtPublicKey(const std::shared_ptr<kuvutil::KuvRpc>& rpc, const kuvrpc::RpcOpts* opts) {
  base::Log("trying to get JWT public key");
  auto key64 = kuvclient::GetJwtPublicKeyCommand(rpc, opts);
  if (!key64) return base::Errorf("error getting jwt public key: {}", key64.error().message());
  auto key = base::Base64Decode(*key64);
  if (!key) return base::Errorf("error decoding jwt public key: {}", key.error().message());
  if (auto r = vornjwt::SetPublicKey(*key); !r) {
    return base::Errorf("error setting jwt public key: {}", r.error().message());
  }
  base::Log("got JWT public key");
  return {};
}

// --- upstream -----------------------------------------------------------------

namespace {

// Takes what is left for a writer that can no longer write, so the router
// never keeps it.
void DiscardToRemote(kuvutil::KuvRpcProxy& proxy) {
  while (proxy.NextToRemote()) {
  }
}

}  // namespace

baseds::LinkId StartStdioUpstream(const std::shared_ptr<kuvutil::KuvRouter>& router,
                                  const std::shared_ptr<kuvutil::KuvRpcProxy>& proxy, base::Reader& in,
                                  std::shared_ptr<base::Writer> out, std::function<void()> onInputEnd) {
  // The router never paces its upstream; this only waits while a message
  // is being let go with the link.
  auto resume = rt::MakeChan<char>(1);
  const baseds::LinkId id = router->RegisterPushedUpstream(proxy, [resume] { (void)resume->TrySend('r'); });
  std::weak_ptr<kuvutil::KuvRouter> weak = router;
  rt::Go("serverRunRouter:ParseLines", [weak, id, &in, resume, onInputEnd = std::move(onInputEnd)] {
    base::ScopeExit onExit([&] {
      base::Log("stdin closed, shutting down");
      // The shutdown first: the link's end fails what still waits on the
      // host at once, and a start-up step failing so would exit as an error.
      if (onInputEnd) onInputEnd();
      if (auto r = weak.lock()) r->EndInput(id);
    });
    // The packets of one read go to the router together: one hold of its
    // lock for all of them. Lines that are not packets are dropped.
    std::vector<std::string> batch;
    auto deliver = [&] {
      if (batch.empty()) return;
      std::shared_ptr<kuvutil::KuvRouter> r = weak.lock();
      if (r && !r->DeliverInput(id, std::move(batch)) && r->getLinkMeta(id)) (void)resume->Recv();
      batch.clear();
    };
    packetparser::LineHandlers h;
    h.Packet = [&](std::string packet) {
      batch.push_back(std::move(packet));
      if (batch.size() >= kuvutil::kRecvBatchMessages) deliver();
    };
    h.ReadDone = deliver;
    (void)packetparser::ParseLines(in, h);
    deliver();
  });
  rt::Go("serverRunRouter:WriteProxyPackets", [proxy, out = std::move(out)] {
    if (!kuvutil::WriteProxyPackets(*proxy, *out)) DiscardToRemote(*proxy);
  });
  return id;
}

base::Result<baseds::LinkId> StartSocketUpstream(const std::shared_ptr<kuvutil::KuvRouter>& router,
                                                base::UniqueFd sock, std::function<void()> onInputEnd) {
  std::shared_ptr<kuvutil::LinkLoop> loop = LocalLinkLoop();
  if (!loop) return base::Error("no event loop to carry the upstream");
  kuvutil::LinkLoop::ConnOptions opts;
  opts.PeerInfo = "connserver-upstream";
  opts.Upstream = true;
  opts.What = "upstream domain socket";
  opts.OnInputEnd = [onInputEnd = std::move(onInputEnd)] {
    base::Log("upstream domain socket closed, shutting down");
    if (onInputEnd) onInputEnd();
  };
  return loop->Add(std::move(sock), router, std::move(opts))->Id();
}

// --- local listener -----------------------------------------------------------

std::string getRemoteDomainSocketName() {
  std::string home = vornbase::GetHomeDir();
  if (home.empty()) home = "/";
  if (home.back() != '/') home.push_back('/');
  return home + ".vornterm/vorn-remote.sock";
}

namespace {

base::Error ListenerError(const std::string& path, const base::Error& cause) {
  return base::Errorf("error creating listener at {}: {}", path, cause.message());
}

}  // namespace

base::Result<base::UniqueFd> MakeRemoteUnixListener(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (auto r = vornbase::TryMkdirs(dir, 0700, "socket directory"); !r) return ListenerError(path, r.error());
  // Whoever may write there could put a socket of theirs in place of ours.
  if (auto r = vornbase::CheckDataDir(dir); !r) return ListenerError(path, r.error());

  // The socket is bound inside a directory only we can enter, so it is never
  // reachable by others while its mode is still the umask's; the rename then
  // puts the finished socket in place, replacing a stale one.
  std::string tmpDir = dir + (dir.back() == '/' ? "" : "/") + ".sockXXXXXX";
  if (::mkdtemp(tmpDir.data()) == nullptr) return ListenerError(path, base::ErrnoError("mkdtemp " + tmpDir, errno));
  std::string tmpPath = tmpDir + "/s";
  base::ScopeExit cleanup([&tmpDir, &tmpPath] {
    (void)::unlink(tmpPath.c_str());
    (void)::rmdir(tmpDir.c_str());
  });

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The final name is what clients connect to: a listener they cannot reach
  // must not report success.
  for (const std::string* p : {&path, static_cast<const std::string*>(&tmpPath)}) {
    if (p->size() >= sizeof(addr.sun_path)) {
      return ListenerError(path, base::Errorf("socket path too long ({} bytes, at most {})", p->size(),
                                              sizeof(addr.sun_path) - 1));
    }
  }
  std::memcpy(addr.sun_path, tmpPath.c_str(), tmpPath.size() + 1);
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return ListenerError(path, base::ErrnoError("socket", errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return ListenerError(path, base::ErrnoError("bind " + tmpPath, errno));
  }
  if (::chmod(tmpPath.c_str(), 0700) != 0) return ListenerError(path, base::ErrnoError("chmod " + tmpPath, errno));
  if (::listen(fd.get(), unixutil::kListenBacklog) != 0) return ListenerError(path, base::ErrnoError("listen", errno));
  if (::rename(tmpPath.c_str(), path.c_str()) != 0) {
    return ListenerError(path, base::ErrnoError("rename " + tmpPath + " " + path, errno));
  }
  base::Logf("Server [unix-domain] listening on {}\n", path);
  return fd;
}

base::Result<base::UniqueFd> MakeRemoteUnixListener() { return MakeRemoteUnixListener(getRemoteDomainSocketName()); }

LocalLinkGate::LocalLinkGate(LocalLinkLimits limits)
    : limits_(limits),
      admission_(unixutil::AdmissionLimits{.MaxWaiting = limits.MaxUnauthenticatedLinks,
                                           .MaxWaitingInGrace = limits.MaxUnauthenticatedInGrace,
                                           .Grace = limits.Grace},
                 limits.Timers != nullptr ? &limits.Timers->clock() : nullptr) {}

void AcceptLoop(int listenFd, const std::shared_ptr<kuvutil::KuvRouter>& router,
                std::shared_ptr<LocalLinkGate> gate) {
  if (!gate) gate = std::make_shared<LocalLinkGate>();
  std::shared_ptr<kuvutil::LinkLoop> loop = LocalLinkLoop();
  if (!loop) return;
  // Accepting on the loop that reads the links, a pass between two reads of
  // them: a link's authentication is read before the next newcomers count
  // against it at the gate.
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> done = ended->get_future();
  loop->Listen(
      listenFd, [router, gate](base::UniqueFd conn) { (void)handleNewListenerConn(std::move(conn), router, gate); },
      [ended] { ended->set_value(); });
  done.wait();
}

namespace {

// The peer's address as text, with its control bytes escaped (the peer
// chooses it, and log lines name the link by it); "@" for an unnamed or
// abstract one.
std::string RemoteAddrText(int fd) {
  sockaddr_un addr{};
  socklen_t len = sizeof(addr);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  size_t pathLen = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
  if (pathLen == 0 || addr.sun_path[0] == '\0') return "@";
  return base::EscapeControls(
      std::string_view(addr.sun_path, strnlen(addr.sun_path, std::min(pathLen, sizeof(addr.sun_path)))));
}

}  // namespace

namespace {

// One local link's place in its gate until it is trusted or goes: left
// once, whichever comes first, with the handshake timer cancelled.
class UnauthenticatedSlot final : public unixutil::AdmissionGate::Peer {
 public:
  UnauthenticatedSlot(std::shared_ptr<LocalLinkGate> gate, rt::Timers& timers,
                      std::weak_ptr<kuvutil::KuvRouter> router)
      : gate_(std::move(gate)), timers_(timers), keepTimers_(timers.Retain()), router_(std::move(router)) {}
  ~UnauthenticatedSlot() override { Release(); }
  // Set before the slot is admitted.
  void SetConn(const std::shared_ptr<kuvutil::LoopConn>& conn) {
    linkId_ = conn->Id();
    conn_ = conn;
  }
  void SetTimer(rt::Timers::TimerId id) { timer_.store(id); }
  void Release() {
    if (released_.exchange(true)) return;
    if (auto id = timer_.load(); id != 0) (void)timers_.Cancel(id);
    gate_->Admission().Leave(this);
  }
  bool Released() const { return released_.load(); }

  bool UnderWay() override {
    auto c = conn_.lock();
    return c && c->UnderWay();
  }
  bool Unread() override {
    auto c = conn_.lock();
    return c && c->Unread();
  }
  bool HungUp() override {
    auto c = conn_.lock();
    return !c || c->HungUp();
  }
  // A link trusted already leaves the gate only when its loop next runs
  // OnTrusted; until then it counts as authenticating, so an accept pass in
  // between never closes a client that has just authenticated.
  bool Authenticating() override {
    auto c = conn_.lock();
    return c && (c->Authenticating() || c->Trusted());
  }
  void CloseForCount(std::string_view why) override {
    base::Logf("[conn] closing unauthenticated link {}: {}", linkId_, why);
    // A token check waiting for a place is told why before its link goes.
    if (auto r = router_.lock(); r && r->RefuseWaitingTokenCheck(linkId_)) return;
    // The router learns of it as of the peer going; the slot is freed then.
    if (auto c = conn_.lock()) c->Close();
  }

 private:
  const std::shared_ptr<LocalLinkGate> gate_;
  rt::Timers& timers_;
  const std::shared_ptr<void> keepTimers_;  // the timer is cancelled on them
  const std::weak_ptr<kuvutil::KuvRouter> router_;
  baseds::LinkId linkId_ = baseds::NoLinkId;
  std::weak_ptr<kuvutil::LoopConn> conn_;
  std::atomic<rt::TimerService::TimerId> timer_{0};
  std::atomic<bool> released_{false};
};

}  // namespace

std::shared_ptr<kuvutil::LinkLoop> LocalLinkLoop() {
  static std::shared_ptr<kuvutil::LinkLoop>* loop = [] {
    auto started = kuvutil::LinkLoop::Start("localLinks");
    if (!started) {
      base::Logf("cannot start the local link loop: {}", started.error().message());
      return new std::shared_ptr<kuvutil::LinkLoop>();
    }
    return new std::shared_ptr<kuvutil::LinkLoop>(std::move(*started));  // lives for the process
  }();
  return *loop;
}

baseds::LinkId handleNewListenerConn(base::UniqueFd conn, const std::shared_ptr<kuvutil::KuvRouter>& router,
                                     std::shared_ptr<LocalLinkGate> gate) {
  if (!gate) gate = std::make_shared<LocalLinkGate>();
  std::shared_ptr<kuvutil::LinkLoop> loop = LocalLinkLoop();
  if (!loop) return baseds::NoLinkId;
  const LocalLinkLimits limits = gate->Limits();
  // The handshake's deadline is one of the loop's own timers: it runs on the
  // thread that reads the link.
  rt::Timers& timers = limits.Timers != nullptr ? static_cast<rt::Timers&>(*limits.Timers) : loop->Events().Timers();
  auto slot = std::make_shared<UnauthenticatedSlot>(gate, timers, router);
  kuvutil::LinkLoop::ConnOptions opts;
  opts.PeerInfo = "connserver:" + RemoteAddrText(conn.get());
  opts.Disconnectable = true;
  opts.MaxUntrustedBytes = limits.MaxUnauthenticatedBytes;
  opts.OnTrusted = [slot] { slot->Release(); };
  opts.OnClosed = [slot] { slot->Release(); };
  const auto deadlineS = std::chrono::duration_cast<std::chrono::seconds>(limits.HandshakeDeadline).count();
  std::shared_ptr<kuvutil::LoopConn> added = loop->Add(
      std::move(conn), router, std::move(opts), [&](const std::shared_ptr<kuvutil::LoopConn>& c) {
        slot->SetConn(c);
        // Before anything is read, so the link cannot be trusted (and leave
        // the gate) before it has been admitted.
        gate->Admission().Admit(slot);
        std::weak_ptr<kuvutil::LoopConn> weakConn = c;
        std::weak_ptr<UnauthenticatedSlot> weakSlot = slot;
        slot->SetTimer(timers.Schedule(limits.HandshakeDeadline, [weakConn, weakSlot, deadlineS] {
          auto s = weakSlot.lock();
          auto cc = weakConn.lock();
          if (!s || s->Released() || !cc || cc->Trusted()) return;
          base::Logf("local link {} did not authenticate within {}s, closing it", cc->Name(), deadlineS);
          cc->Close();
        }));
      });
  return added->Id();
}

// --- job logs -----------------------------------------------------------------

void cleanupOldJobLogs(const std::string& dir, rt::WallTime now) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    ::close(dfd);
    return;
  }
  const rt::WallTime cutoff = now - kJobLogMaxAge;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!name.ends_with(".log")) continue;
    struct stat st;
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (mtime >= cutoff) continue;
    std::string path = dir + "/" + std::string(name);
    if (::unlinkat(dfd, e->d_name, 0) != 0) {
      base::Logf("error removing old job log file {}: {}", path, base::ErrnoError("remove " + path, errno).message());
    } else {
      base::Logf("removed old job log file: {}", path);
    }
  }
  ::closedir(d);
}

void cleanupOldJobLogs() { cleanupOldJobLogs(vornbase::GetRemoteJobLogDir(), std::chrono::system_clock::now()); }

namespace {

void ScheduleJobLogCleanup(std::string dir, rt::Timers& timers, rt::Context stop, rt::TimePoint at) {
  timers.ScheduleAt(at, [dir = std::move(dir), &timers, stop = std::move(stop), at]() mutable {
    if (stop.Done()) return;
    // The clean-up reads and removes files: a task of its own, never the
    // timers' thread.
    rt::Go("cleanupOldJobLogs", [dir = std::move(dir), &timers, stop = std::move(stop), at]() mutable {
      if (stop.Done()) return;
      cleanupOldJobLogs(dir, timers.clock().WallNow());
      // Ticks keep their hourly beat however long a clean-up takes.
      ScheduleJobLogCleanup(std::move(dir), timers, std::move(stop), at + kJobLogCleanupInterval);
    });
  });
}

}  // namespace

void StartJobLogCleanup(const std::string& dir, rt::Timers& timers, const rt::Context& stop) {
  ScheduleJobLogCleanup(dir, timers, stop, timers.clock().Now() + kJobLogFirstCleanup);
}

void startJobLogCleanup() {
  // On the server endpoint's loop when there is one: an hourly timer there
  // costs no thread, where the shared service would keep one waiting.
  rt::Timers& timers = RemoteRpcClient ? RemoteRpcClient->LoopTimers() : rt::TimerService::Default();
  StartJobLogCleanup(vornbase::GetRemoteJobLogDir(), timers, rt::Background());
}

}  // namespace kuvremote
