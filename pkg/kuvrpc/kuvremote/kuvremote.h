// The connection server's server implementation: the record every request
// of the host reaches, its log operation and the small commands it serves
// ("message", "streamtest", "remotegetinfo", "remoteinstallrcfiles",
// "connserverinit", "badgewatchpid"). The process-list, file, suggestion and
// job commands join the same record in files of their own.
//
// One record per process, made by the run mode before its serving endpoint
// takes requests and kept until the process ends. Command methods run
// concurrently, one request task each. Only JobManagerMap changes after
// construction, and only under Lock, which guards nothing else and is never
// held together with another lock or across a send.
//
// Badge watches (badgewatch.h) share one pass a second on the server
// endpoint's loop timers: each accepted "badgewatchpid" looks at its pid one
// second after the request and then in that pass, which tests each distinct
// pid once, and once the pid is gone publishes its own "badge" event from a
// task named "BadgeWatchPidCommand". No de-duplication and no cancelling; a
// local client's watches are bounded by its token.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/io.h"
#include "pkg/base/mutex.h"
#include "pkg/base/result.h"
#include "pkg/kuvrpc/commands.h"
#include "pkg/kuvrpc/kuvrpctypes_auth.h"
#include "pkg/kuvrpc/kuvrpctypes_conn.h"
#include "pkg/kuvrpc/kuvrpctypes_file.h"
#include "pkg/kuvrpc/kuvrpctypes_job.h"
#include "pkg/kuvrpc/kuvremote/badgewatch.h"
#include "pkg/kuvrpc/kuvremote/fileenv.h"
#include "pkg/kuvrpc/kuvremote/streamcap.h"
#include "pkg/kuvrpc/rpctypes.h"
#include "pkg/kuvutil/kuvrouter.h"
#include "pkg/kuvutil/kuvrpc.h"
#include "pkg/kuvutil/serverimpl.h"
#include "pkg/rt/chan.h"
#include "pkg/rt/context.h"
#include "pkg/rt/timer.h"
#include "pkg/rt/turns.h"
#include "pkg/util/envutil/envutil.h"

namespace kuvremote {

// A live connection to one job manager; defined with the job commands.
struct JobManagerConnection;
// A job manager this server started; defined with the job commands.
class JobManagerProcess;
// The process viewer's sampler (procview.h).
class ProcCache;

// The endpoint through which the server calls other servers and on which its
// stream readers live, and that endpoint's route id. Written once by the run
// mode right after its endpoints are set up, before any task that reads them
// starts; read-only afterwards.
extern std::shared_ptr<kuvutil::KuvRpc> RemoteRpcClient;
extern std::string RemoteRpcClientRouteId;

// A writer shared by many tasks: each Write goes out whole (the underlying
// writer loops over partial writes) under the writer's own leaf lock, so
// packets and log lines on one stream never interleave.
class LockedWriter final : public base::Writer {
 public:
  explicit LockedWriter(std::shared_ptr<base::Writer> dest) : dest_(std::move(dest)) {}
  base::Result<size_t> Write(std::string_view data) override;

 private:
  base::Mutex mu_;
  const std::shared_ptr<base::Writer> dest_;  // written to only with mu_ held
};

// text with every control byte escaped as base::EscapeControls writes it
// (a carriage return and a line feed as the two characters "\r" and "\n",
// ESC as "\x1b"), except one final line feed, which stays. A log line made
// this way is one line, so a reader of the packet framing can never take it
// for a packet, and a text a peer chose can neither start a line of its own
// nor reach a terminal's controls.
std::string EscapeLogText(std::string_view text);

// Writes text to w as ServerImpl::Log does (the process logger when w is null).
void LogToWriter(const std::shared_ptr<base::Writer>& w, std::string_view text);

class ServerImpl : public kuvutil::ServerImpl, public std::enable_shared_from_this<ServerImpl> {
 public:
  // Where Log writes; standard output in every run mode. Null: the process
  // logger. Must be safe for concurrent writers (LockedWriter).
  std::shared_ptr<base::Writer> LogWriter;
  // The router of the router modes; null in plain mode.
  std::shared_ptr<kuvutil::KuvRouter> Router;
  // The endpoint the server sends its own requests through (badge events,
  // calls to job managers); null in plain mode.
  std::shared_ptr<kuvutil::KuvRpc> RpcClient;
  // Always false: no run mode sets it.
  bool IsLocal = false;
  // The inherited environment, pruned: the base environment of job managers.
  envutil::EnvMap InitialEnv;
  // Live connections to job managers, by job id.
  std::map<std::string, std::shared_ptr<JobManagerConnection>> JobManagerMap GUARDED_BY(Lock);
  // The socket path that "connserverinit" links client sockets to.
  std::string SockName;
  base::Mutex Lock;

  // fs is what the file commands ask of the file system (fileenv.h); it
  // must outlive the record.
  explicit ServerImpl(const FileEnv& fs = DefaultFileEnv()) : fs_(fs) {}

  // What the file commands ask of the file system.
  const FileEnv& FileSys() const { return fs_; }

  // Writes the formatted text to LogWriter exactly as formatted (no prefix,
  // no newline added), with its control bytes escaped (EscapeLogText); with
  // no LogWriter, hands it so escaped to the process logger.
  template <typename... Args>
  void Log(fmt::format_string<Args...> format, Args&&... args) {
    LogText(fmt::format(format, std::forward<Args>(args)...));
  }
  void LogText(std::string_view text);

  // The kuv executable job managers run: "~/.vornterm/bin/kuv" expanded.
  // Errors: "cannot expand kuv path: <cause>"; "cannot use kuv path:
  // <cause>" when ~/.vornterm or its bin, where they exist, fails
  // vornbase::CheckDataDir (both wrapping the cause).
  base::Result<std::string> getKuvPath();

  // --- commands -------------------------------------------------------------

  // Logs "[message] <quoted message>\n". Never fails.
  base::Result<> MessageCommand(const rt::Context& ctx, const kuvrpc::CommandMessageData& data);
  // A stream of the integers 0 .. 999, then its end.
  rt::ChanPtr<kuvrpc::RespOrErrorUnion<int64_t>> StreamTestCommand(const rt::Context& ctx);
  // This machine's description. Never fails.
  base::Result<kuvrpc::RemoteInfo> RemoteGetInfoCommand(const rt::Context& ctx);
  // Writes the shell start-up files again; their error is the reply.
  base::Result<> RemoteInstallRcFilesCommand(const rt::Context& ctx);
  // Links ~/.vornterm/client/<clientid>/vornterm.sock to SockName, replacing
  // what is there. Errors: "clientid is required", "invalid clientid <quoted
  // id>" (".", "..", or holding "/" or a NUL byte), "sockname not set in
  // server impl", "cannot expand symlink path: <cause>", "could not create
  // client directory <dir>: <cause>" (also when it, client or ~/.vornterm
  // fails vornbase::CheckDataDir), "could not create symlink <link> ->
  // <target>: <cause>".
  base::Result<> ConnServerInitCommand(const rt::Context& ctx, const kuvrpc::CommandConnServerInitData& data);
  // Accepts a watch (pid above 0, oref and badgeid set; else "invalid pid:
  // <pid>", "oref is required", "badgeid is required", in that order) and
  // replies at once. The event goes through RpcClient, or, where there is
  // none (plain mode), through the endpoint that received the request. A
  // local client's watch is charged to its token (as its streams are) within
  // BadgeWatches' bounds, whose refusal is the reply.
  base::Result<> BadgeWatchPidCommand(const rt::Context& ctx, const kuvrpc::CommandBadgeWatchPidData& data);
  // The live watches charged to the token of link (0 for a link not capped).
  size_t BadgeWatchesOfLink(baseds::LinkId link);

  // A page of the sampled process list (procview.h); nullopt for a keep-alive.
  base::Result<std::optional<kuvrpc::ProcessListResponse>> RemoteProcessListCommand(
      const rt::Context& ctx, const kuvrpc::CommandRemoteProcessListData& data);
  // Sends a signal, by name or number, to one process (pid above 0).
  base::Result<> RemoteProcessSignalCommand(const rt::Context& ctx,
                                            const kuvrpc::CommandRemoteProcessSignalData& data);
  // File and bookmark suggestions (pkg/suggestion), and the dropping of a
  // widget's cached listings, which never fails.
  base::Result<std::optional<kuvrpc::FetchSuggestionsResponse>> FetchSuggestionsCommand(
      const rt::Context& ctx, const kuvrpc::FetchSuggestionsData& data);
  base::Result<> DisposeSuggestionsCommand(const rt::Context& ctx, const std::string& widgetId);

  // --- file commands (remotefile.h states their rules) ----------------------

  base::Result<std::optional<kuvrpc::FileInfo>> RemoteFileInfoCommand(const rt::Context& ctx,
                                                                     const std::string& path);
  base::Result<std::optional<kuvrpc::FileInfo>> RemoteFileJoinCommand(const rt::Context& ctx,
                                                                     const std::vector<std::string>& parts);
  base::Result<std::map<std::string, kuvrpc::FileInfo>> RemoteFileMultiInfoCommand(
      const rt::Context& ctx, const kuvrpc::CommandRemoteFileMultiInfoData& data);
  base::Result<> RemoteFileTouchCommand(const rt::Context& ctx, const std::string& path);
  base::Result<> RemoteMkdirCommand(const rt::Context& ctx, const std::string& path);
  base::Result<> RemoteFileDeleteCommand(const rt::Context& ctx, const kuvrpc::CommandDeleteFileData& data);
  base::Result<> RemoteFileMoveCommand(const rt::Context& ctx, const kuvrpc::CommandFileCopyData& data);
  base::Result<> RemoteWriteFileCommand(const rt::Context& ctx, const kuvrpc::FileData& data);
  rt::ChanPtr<kuvrpc::RespOrErrorUnion<kuvrpc::CommandRemoteListEntriesRtnData>> RemoteListEntriesCommand(
      const rt::Context& ctx, const kuvrpc::CommandRemoteListEntriesData& data);
  base::Result<std::optional<kuvrpc::FileInfo>> RemoteFileStreamCommand(
      const rt::Context& ctx, const kuvrpc::CommandRemoteFileStreamData& data);
  base::Result<bool> RemoteFileCopyCommand(const rt::Context& ctx, const kuvrpc::CommandFileCopyData& data);

  // A place for one more byte stream (a file stream's writer, a copy's
  // reader) of the request's link, held while the returned slot lives: the
  // local links of one token have at most kMaxStreamsPerToken open between
  // them (past them: "too many open streams for this token (at most 16)");
  // other links, and requests of no link, are not capped. A request whose
  // context has ended, or whose link has gone, takes none: its error, or
  // "the connection that asked for the stream has closed".
  base::Result<std::shared_ptr<void>> takeStreamSlot(const rt::Context& ctx);
  // That refusal, for a request that asks for a stream: none while the
  // request is live and its link is there.
  std::optional<base::Error> streamAskerGone(const rt::Context& ctx);
  // The streams open for the token of link (0 for a link that is not capped).
  size_t OpenStreamsOfLink(baseds::LinkId link);
  // A local link has gone: its streams' slots are free at once.
  void LinkGone(baseds::LinkId link) override;

  // --- job commands (remotejob.h states their rules) ------------------------

  base::Result<std::optional<kuvrpc::CommandStartJobRtnData>> RemoteStartJobCommand(
      const rt::Context& ctx, const kuvrpc::CommandRemoteStartJobData& data);
  // Never an RPC error: failures are in the reply.
  base::Result<std::optional<kuvrpc::CommandRemoteReconnectToJobManagerRtnData>> RemoteReconnectToJobManagerCommand(
      const rt::Context& ctx, const kuvrpc::CommandRemoteReconnectToJobManagerData& data);
  // Never fails.
  base::Result<> RemoteDisconnectFromJobManagerCommand(const rt::Context& ctx,
                                                       const kuvrpc::CommandRemoteDisconnectFromJobManagerData& data);
  // Fails only when a live process's start time cannot be read.
  base::Result<> RemoteTerminateJobManagerCommand(const rt::Context& ctx,
                                                  const kuvrpc::CommandRemoteTerminateJobManagerData& data);

  // Connects to the job socket of jobId, authenticates with the host's
  // token and waits for the job route; expectedPid (when above 0) must be
  // the socket's peer. The job route and the new connection's clean-up.
  base::Result<std::pair<std::string, std::function<void()>>> connectToJobManager(const rt::Context& ctx,
                                                                                 const std::string& jobId,
                                                                                 const std::string& mainServerToken,
                                                                                 int64_t expectedPid);
  // The steps of a start once its job manager has said it is ready: the
  // job's turn, the connection to the job manager and the job itself. A job
  // manager left unreachable by a failure here is terminated.
  base::Result<std::optional<kuvrpc::CommandStartJobRtnData>> startJobOnManager(
      const rt::Context& ctx, const kuvrpc::CommandRemoteStartJobData& data, JobManagerProcess& proc);
  void addJobManagerConnection(std::shared_ptr<JobManagerConnection> conn);
  // Removes the record of jobId; with only set, only when that record is the
  // one stored.
  void removeJobManagerConnection(const std::string& jobId, const JobManagerConnection* only = nullptr);
  std::shared_ptr<JobManagerConnection> getJobManagerConnection(const std::string& jobId);
  // No error while the job's route is bound to the link of the connection
  // stored for jobId, and that is not `replaced`.
  base::Result<> checkJobRouteHeld(const std::string& jobId, const JobManagerConnection* replaced);

  const kuvutil::ServerMethodTable& KuvMethodTable() const override;

  // Test seams of the badge watches: the timers they poll on (their clock
  // decides when "one second" has passed) and the liveness test. Set before
  // the first request.
  void SetBadgePollerForTest(rt::Timers* timers, std::function<bool(int64_t pid)> isPidRunning);
  // How many starts and reconnects of jobId wait for the one under way.
  size_t JobConnectsWaitingForTest(const std::string& jobId) { return jobTurns_.Waiting(jobId); }
  // The process viewer the list requests use (null: the process-wide one).
  // Set before the first request; it must outlive the record's use.
  void SetProcCacheForTest(ProcCache* cache);

 private:
  const FileEnv& fs_;
  // Connecting to one job, by job id: a start's or reconnect's at a time.
  rt::Turns jobTurns_;
  // What link's streams (and badge watches) are counted under, none when
  // they are not capped.
  std::optional<std::string> streamIdentity(baseds::LinkId link);
  BadgeWatches& badgeWatches();
  rt::Timers* badgeTimers_ = nullptr;  // null: RpcClient's loop timers, else the default service
  std::function<bool(int64_t)> isPidRunning_;
  std::once_flag badgeWatchesOnce_;
  std::shared_ptr<BadgeWatches> badgeWatches_;
  ProcCache* procCache_ = nullptr;  // null: DefaultProcCache()
  const std::shared_ptr<LinkStreamCap> streamCap_ = std::make_shared<LinkStreamCap>(kMaxStreamsPerToken);
};

inline constexpr size_t kStreamTestChSize = 16;
inline constexpr int64_t kStreamTestCount = 1000;

}  // namespace kuvremote
