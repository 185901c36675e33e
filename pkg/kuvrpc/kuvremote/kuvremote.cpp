/*
 * Answers requests made to the remote server: it logs messages, streams test numbers, reports on
 * the host, links a client's fixed socket path to the live socket and watches pids on behalf of
 * badges. Requests reach the methods through one method table shared by all instances. Text logged
 * on the way is escaped, then goes to the configured writer or else to the process log. The badge
 * watches are built on first use from the timers, pid check and RPC client set by then; when
 * watched processes end, their clears are published in windows over each watch's own connection.
 */
#include "pkg/kuvrpc/kuvremote/kuvremote.h"

#include <errno.h>
#include <unistd.h>

#include "pkg/base/log.h"
#include "pkg/base/quote.h"
#include "pkg/baseds/badge.h"
#include "pkg/kuvrpc/kuvclient/kuvclient.h"
#include "pkg/kuvutil/shutdown.h"
#include "pkg/rt/task.h"
#include "pkg/util/unixutil/unixutil.h"
#include "pkg/vornbase/vornbase.h"

namespace kuvremote {

std::shared_ptr<kuvutil::KuvRpc> RemoteRpcClient;
std::string RemoteRpcClientRouteId;

// Holds the lock for the whole write, so texts from concurrent requests do not interleave within
// one call.
base::Result<size_t> LockedWriter::Write(std::string_view data) {
  base::MutexLock lock(mu_);
  return dest_->Write(data);
}

// Sets one final newline aside before escaping and puts it back, so a log line still ends as a
// line. Of the two newlines in "a\n\n" only the last is spared.
std::string EscapeLogText(std::string_view text) {
  const bool finalNewline = !text.empty() && text.back() == '\n';
  if (finalNewline) text.remove_suffix(1);
  std::string out = base::EscapeControls(text);
  if (finalNewline) out.push_back('\n');
  return out;
}

// A null writer means the process log. A failed write is ignored, so logging cannot fail the
// request that logs.
void LogToWriter(const std::shared_ptr<base::Writer>& w, std::string_view text) {
  if (w) {
    (void)w->Write(EscapeLogText(text));
    return;
  }
  base::Log(EscapeLogText(text));
}

void ServerImpl::LogText(std::string_view text) { LogToWriter(LogWriter, text); }

// Checks the data directory and the one holding the binary, such as /home/u/.vornterm/bin for
// /home/u/.vornterm/bin/kuv, and returns the path only if both pass.
base::Result<std::string> ServerImpl::getKuvPath() {
  auto path = vornbase::ExpandHomeDir("~/.vornterm/bin/kuv");
  if (!path) return base::Wrap(path.error(), "cannot expand kuv path");
  // Whoever may write in these could have job managers run a program of theirs.
  for (const std::string& dir : {vornbase::GetDataDir(), path->substr(0, path->rfind('/'))}) {
    if (auto r = vornbase::CheckDataDir(dir, true); !r) return base::Wrap(r.error(), "cannot use kuv path");
  }
  return *path;
}

base::Result<> ServerImpl::MessageCommand(const rt::Context&, const kuvrpc::CommandMessageData& data) {
  Log("[message] {}\n", base::Q(data.Message));
  return {};
}

// Returns the channel at once while a task fills it with 0 up to kStreamTestCount - 1. The channel
// is bounded, so a slow reader holds the producer back instead of letting items pile up.
rt::ChanPtr<kuvrpc::RespOrErrorUnion<int64_t>> ServerImpl::StreamTestCommand(const rt::Context& ctx) {
  auto ch = rt::MakeChan<kuvrpc::RespOrErrorUnion<int64_t>>(kStreamTestChSize);
  // The producer ends with its request: a stream cancelled, or whose client
  // has gone, makes no more items for the pump to drop.
  rt::Go("StreamTestCommand", [ch, ctx] {
    for (int64_t i = 0; i < kStreamTestCount; ++i) {
      if (ch->Send(kuvrpc::RespOrErrorUnion<int64_t>{i, std::nullopt}, ctx) != rt::ChanStatus::kOk) break;
    }
    // Reached after a break as well, so a reader is not left waiting for more items.
    ch->Close();
  });
  return ch;
}

base::Result<kuvrpc::RemoteInfo> ServerImpl::RemoteGetInfoCommand(const rt::Context&) {
  return kuvutil::GetInfo();
}

base::Result<> ServerImpl::RemoteInstallRcFilesCommand(const rt::Context&) { return kuvutil::InstallRcFiles(); }

namespace {

// A client id names one directory below ~/.vornterm/client.
bool IsValidClientId(std::string_view id) {
  // These two contain no slash, yet would lead to the client directory itself or its parent.
  if (id == "." || id == "..") return false;
  // A slash would add path levels, and a NUL would cut the path short where it is passed on as a C
  // string. An empty id passes here, so the caller must reject it first.
  return id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

}  // namespace

// Gives the client a path that stays the same across server runs, by pointing a symlink at this
// server's socket. The id is checked before any path is built from it, and the directory must
// exist before the link is made. A repeated call replaces the link.
base::Result<> ServerImpl::ConnServerInitCommand(const rt::Context&,
                                                 const kuvrpc::CommandConnServerInitData& data) {
  if (data.ClientId.empty()) return base::Error("clientid is required");
  if (!IsValidClientId(data.ClientId)) return base::Errorf("invalid clientid {}", base::Q(data.ClientId));
  if (SockName.empty()) return base::Error("sockname not set in server impl");
  auto linkPath = vornbase::ExpandHomeDir(vornbase::GetPersistentRemoteSockName(data.ClientId));
  if (!linkPath) return base::Wrap(linkPath.error(), "cannot expand symlink path");
  std::string dir = linkPath->substr(0, linkPath->rfind('/'));
  if (auto r = vornbase::EnsureDataDir(vornbase::GetDataDir(), dir, 0700); !r) {
    return base::Wrapf(r.error(), "could not create client directory {}", dir);
  }
  (void)::unlink(linkPath->c_str());
  // symlink never replaces an existing name, hence the unlink before it. The result of that unlink
  // can be ignored: usually there was nothing to remove, and a link that could not be removed
  // makes this call fail with EEXIST.
  if (::symlink(SockName.c_str(), linkPath->c_str()) != 0) {
    // Saved first, because formatting the message may change errno.
    int err = errno;
    return base::Wrapf(base::ErrnoError(fmt::format("symlink {} {}", SockName, *linkPath), err),
                       "could not create symlink {} -> {}", *linkPath, SockName);
  }
  Log("created symlink {} -> {}\n", *linkPath, SockName);
  return {};
}

namespace {

// The requests a publish pass keeps in flight at once.
constexpr size_t kBadgePublishWindow = 64;

// Publishes the clear of each ended watch and logs it once answered: a
// window of requests at a time, so a pass of many costs one task and the
// host's round trips overlap.
void PublishBadgeClears(std::vector<BadgeWatches::Ended> ended) {
  // Each window is answered in full before the next is sent: 150 ended watches go out as 0 to 63,
  // 64 to 127 and 128 to 149.
  for (size_t from = 0; from < ended.size(); from += kBadgePublishWindow) {
    const size_t to = std::min(ended.size(), from + kBadgePublishWindow);
    // Slot i - from belongs to ended[i]. It stays null when nothing was sent for that watch, and
    // the second loop then has no reply to wait for.
    std::vector<std::shared_ptr<kuvutil::RpcRequestHandler>> sent(to - from);
    for (size_t i = from; i < to; ++i) {
      const BadgeWatches::Ended& w = ended[i];
      if (!w.Via) continue;
      std::string oref = w.Data.ORef.String();
      const baseds::BadgePublishData event{.Scopes = {oref}, .Data = {.ORef = oref, .ClearById = w.Data.BadgeId}};
      auto data = kuvutil::EncodeRpcData(event);
      if (!data) continue;
      auto h = w.Via->SendComplexRequest(kuvrpc::EventPublishCommand::kCommand, std::move(*data));
      if (h) sent[i - from] = std::move(*h);
    }
    for (size_t i = from; i < to; ++i) {
      // The reply and any error are ignored.
      if (const auto& h = sent[i - from]) {
        (void)h->NextResponse();
        h->finalize();
      }
      const BadgeWatches::Ended& w = ended[i];
      base::Logf("BadgeWatchPidCommand: pid {} gone, cleared badge {} for oref {}\n", w.Data.Pid, w.Data.BadgeId,
                 w.Data.ORef.String());
    }
  }
}

}  // namespace

// Builds the watches on the first call, and call_once makes concurrent first requests share one
// instance. The timers, the pid check and the presence of RpcClient are read only then, so later
// changes to them do not affect the choice.
BadgeWatches& ServerImpl::badgeWatches() {
  std::call_once(badgeWatchesOnce_, [this] {
    rt::Timers* timers = badgeTimers_;
    // On the server endpoint's own loop when there is one: the pass a
    // second then costs no thread of the shared timer service.
    if (timers == nullptr) timers = RpcClient ? &RpcClient->LoopTimers() : &rt::TimerService::Default();
    auto isPidRunning = isPidRunning_ ? isPidRunning_ : [](int64_t pid) { return unixutil::IsPidRunning(pid); };
    badgeWatches_ = std::make_shared<BadgeWatches>(
        BadgeWatches::Options{.Timers = timers, .IsPidRunning = std::move(isPidRunning), .Publish = PublishBadgeClears});
  });
  return *badgeWatches_;
}

// Rejects an incomplete request before anything is registered, then adds the watch. The request is
// answered without waiting for the process to end.
base::Result<> ServerImpl::BadgeWatchPidCommand(const rt::Context& ctx,
                                                const kuvrpc::CommandBadgeWatchPidData& data) {
  if (data.Pid <= 0) return base::Errorf("invalid pid: {}", data.Pid);
  if (data.ORef.IsEmpty()) return base::Error("oref is required");
  if (data.BadgeId.empty()) return base::Error("badgeid is required");
  std::shared_ptr<kuvutil::RpcResponseHandler> h = kuvutil::GetRpcResponseHandlerFromContext(ctx);
  // Charged like a stream: to the token of the local client that asked; the
  // upstream's are not.
  std::optional<std::string> identity = streamIdentity(h ? h->GetIngressLinkId() : baseds::NoLinkId);
  // Prefers the server's own client and falls back to the endpoint that serves this request.
  return badgeWatches().Add(data, RpcClient ? RpcClient : kuvutil::GetKuvRpcFromContext(ctx), identity);
}

// A link without an identity has nothing charged to it and so counts 0. For others the lookup
// creates the watches if no request has done so yet.
size_t ServerImpl::BadgeWatchesOfLink(baseds::LinkId link) {
  std::optional<std::string> identity = streamIdentity(link);
  return identity ? badgeWatches().LiveOf(*identity) : 0;
}

// Must be called before the first use of badgeWatches(), which reads both values once. Null timers
// or an empty function select the normal choice.
void ServerImpl::SetBadgePollerForTest(rt::Timers* timers, std::function<bool(int64_t)> isPidRunning) {
  badgeTimers_ = timers;
  isPidRunning_ = std::move(isPidRunning);
}

const kuvutil::ServerMethodTable& ServerImpl::KuvMethodTable() const {
  // Built once, on the first call, and shared by every ServerImpl, so entries cannot depend on one
  // instance's state. A new command needs an entry here besides its method.
  static const kuvutil::ServerMethodTable& table = kuvutil::MakeServerMethodTable({
      KUV_SERVER_METHOD(ServerImpl, Message),
      KUV_SERVER_METHOD(ServerImpl, StreamTest),
      KUV_SERVER_METHOD(ServerImpl, RemoteGetInfo),
      KUV_SERVER_METHOD(ServerImpl, RemoteInstallRcFiles),
      KUV_SERVER_METHOD(ServerImpl, ConnServerInit),
      KUV_SERVER_METHOD(ServerImpl, BadgeWatchPid),
      KUV_SERVER_METHOD(ServerImpl, RemoteProcessList),
      KUV_SERVER_METHOD(ServerImpl, RemoteProcessSignal),
      KUV_SERVER_METHOD(ServerImpl, FetchSuggestions),
      KUV_SERVER_METHOD(ServerImpl, DisposeSuggestions),
      KUV_SERVER_METHOD(ServerImpl, RemoteFileInfo),
      KUV_SERVER_METHOD(ServerImpl, RemoteFileJoin),
      KUV_SERVER_METHOD(ServerImpl, RemoteFileMultiInfo),
      KUV_SERVER_METHOD(ServerImpl, RemoteFileTouch),
      KUV_SERVER_METHOD(ServerImpl, RemoteMkdir),
      KUV_SERVER_METHOD(ServerImpl, RemoteFileDelete),
      KUV_SERVER_METHOD(ServerImpl, RemoteFileMove),
      KUV_SERVER_METHOD(ServerImpl, RemoteWriteFile),
      KUV_SERVER_METHOD(ServerImpl, RemoteListEntries),
      KUV_SERVER_METHOD(ServerImpl, RemoteFileStream),
      KUV_SERVER_METHOD(ServerImpl, RemoteFileCopy),
      KUV_SERVER_METHOD(ServerImpl, RemoteStartJob),
      KUV_SERVER_METHOD(ServerImpl, RemoteReconnectToJobManager),
      KUV_SERVER_METHOD(ServerImpl, RemoteDisconnectFromJobManager),
      KUV_SERVER_METHOD(ServerImpl, RemoteTerminateJobManager),
  });
  return table;
}

}  // namespace kuvremote
