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

base::Result<size_t> LockedWriter::Write(std::string_view data) {
  base::MutexLock lock(mu_);
  return dest_->Write(data);
}

std::string EscapeLogText(std::string_view text) {
  const bool finalNewline = !text.empty() && text.back() == '\n';
  if (finalNewline) text.remove_suffix(1);
  std::string out = base::EscapeControls(text);
  if (finalNewline) out.push_back('\n');
  return out;
}

void LogToWriter(const std::shared_ptr<base::Writer>& w, std::string_view text) {
  if (w) {
    (void)w->Write(EscapeLogText(text));
    return;
  }
  base::Log(EscapeLogText(text));
}

void ServerImpl::LogText(std::string_view text) { LogToWriter(LogWriter, text); }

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

rt::ChanPtr<kuvrpc::RespOrErrorUnion<int64_t>> ServerImpl::StreamTestCommand(const rt::Context&) {
  auto ch = rt::MakeChan<kuvrpc::RespOrErrorUnion<int64_t>>(kStreamTestChSize);
  rt::Go("StreamTestCommand", [ch] {
    for (int64_t i = 0; i < kStreamTestCount; ++i) {
      if (ch->Send(kuvrpc::RespOrErrorUnion<int64_t>{i, std::nullopt}) != rt::ChanStatus::kOk) break;
    }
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
  if (id == "." || id == "..") return false;
  return id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

}  // namespace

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
  if (::symlink(SockName.c_str(), linkPath->c_str()) != 0) {
    int err = errno;
    return base::Wrapf(base::ErrnoError(fmt::format("symlink {} {}", SockName, *linkPath), err),
                       "could not create symlink {} -> {}", *linkPath, SockName);
  }
  Log("created symlink {} -> {}\n", *linkPath, SockName);
  return {};
}

namespace {

// One accepted watch, carried from poll to poll by the timer service.
struct BadgeWatch {
  kuvrpc::CommandBadgeWatchPidData data;
  std::shared_ptr<kuvutil::KuvRpc> publishVia;
  rt::TimerService* timers = nullptr;
  std::function<bool(int64_t)> isPidRunning;
  rt::TimePoint nextPoll;  // on timers->clock()
};

void PublishBadgeClear(const BadgeWatch& w) {
  std::string oref = w.data.ORef.String();
  const baseds::BadgePublishData event{.Scopes = {oref}, .Data = {.ORef = oref, .ClearById = w.data.BadgeId}};
  (void)kuvclient::sendRpcRequestCallHelper<json::Value>(w.publishVia, kuvrpc::EventPublishCommand::kCommand, event);
  base::Logf("BadgeWatchPidCommand: pid {} gone, cleared badge {} for oref {}\n", w.data.Pid, w.data.BadgeId,
             oref);
}

// Runs on the timer thread: only the liveness test, which sends no signal and
// never blocks; the publish, which waits for its reply, goes to a task.
void PollBadgeWatch(std::shared_ptr<BadgeWatch> w) {
  if (w->isPidRunning(w->data.Pid)) {
    // A steady cadence from the request on; after a stall the next look comes
    // at once rather than in a burst of overdue ones.
    w->nextPoll = std::max(w->nextPoll + kBadgePollInterval, w->timers->clock().Now());
    w->timers->ScheduleAt(w->nextPoll, [w] { PollBadgeWatch(w); });
    return;
  }
  rt::Go("BadgeWatchPidCommand", [w] { PublishBadgeClear(*w); });
}

}  // namespace

base::Result<> ServerImpl::BadgeWatchPidCommand(const rt::Context& ctx,
                                                const kuvrpc::CommandBadgeWatchPidData& data) {
  if (data.Pid <= 0) return base::Errorf("invalid pid: {}", data.Pid);
  if (data.ORef.IsEmpty()) return base::Error("oref is required");
  if (data.BadgeId.empty()) return base::Error("badgeid is required");
  auto w = std::make_shared<BadgeWatch>();
  w->data = data;
  w->publishVia = RpcClient ? RpcClient : kuvutil::GetKuvRpcFromContext(ctx);
  w->timers = badgeTimers_ != nullptr ? badgeTimers_ : &rt::TimerService::Default();
  w->isPidRunning = isPidRunning_ ? isPidRunning_ : [](int64_t pid) { return unixutil::IsPidRunning(pid); };
  w->nextPoll = w->timers->clock().Now() + kBadgePollInterval;
  w->timers->ScheduleAt(w->nextPoll, [w] { PollBadgeWatch(w); });
  return {};
}

void ServerImpl::SetBadgePollerForTest(rt::TimerService* timers, std::function<bool(int64_t)> isPidRunning) {
  badgeTimers_ = timers;
  isPidRunning_ = std::move(isPidRunning);
}

const kuvutil::ServerMethodTable& ServerImpl::KuvMethodTable() const {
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
