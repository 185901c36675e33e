#include "pkg/jobmanager/jobmanager.h"

#include "pkg/jobmanager/jobloop.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <tuple>

#include "pkg/base/log.h"
#include "pkg/base/quote.h"
#include "pkg/kuvrpc/kuvclient/kuvclient.h"
#include "pkg/rt/task.h"
#include "pkg/util/procinfo/procinfo.h"

namespace jobmanager {

JobManager& GlobalJobManager() {
  // Never destroyed: tasks may still use it while the process exits.
  static JobManager* jm = new JobManager();
  return *jm;
}

std::unique_ptr<utilds::QuickReorderQueue<kuvrpc::CommandJobInputData>> MakeInputQueue() {
  auto q = utilds::MakeQuickReorderQueue<kuvrpc::CommandJobInputData>(kInputQueueCap, std::chrono::milliseconds(100));
  q->SetByteBound(kInputQueueMaxBytes, [](const kuvrpc::CommandJobInputData& r) {
    return static_cast<int64_t>(r.InputData64.size());
  });
  return q;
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

// A peer's text in a log line: its control bytes escaped as %q escapes them.
std::string logText(std::string_view text) { return base::EscapeControls(text); }

base::Result<> attachWriter(const std::shared_ptr<MainServerConn>& conn, const kuvrpc::StreamMeta& meta,
                            const std::shared_ptr<StreamManager>& sm) {
  return conn->AttachStreamWriter(meta, sm);
}

}  // namespace

base::Result<int64_t> JobManager::connectToStreamHelper_withLock(const std::shared_ptr<MainServerConn>& conn,
                                                                 const kuvrpc::StreamMeta& meta, int64_t readerSeq,
                                                                 bool* registered) {
  if (meta.RWnd < 0) return base::Errorf("invalid rwnd size: {}", meta.RWnd);
  const bool replacing = connectedStreamClient != nullptr;
  if (replacing) {
    // The stream manager lets the old reader go as it takes the new one
    // (ReplaceClient): a disconnect here would let the loop drop, meanwhile,
    // bytes the new reader has not read yet.
    base::Logf("connectToStreamHelper: disconnecting existing client\n");
    std::string oldId = StreamManager->GetStreamId();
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
  auto from = replacing ? StreamManager->ReplaceClient(meta.Id, sender, meta.RWnd, readerSeq)
                        : StreamManager->ClientConnected(meta.Id, sender, meta.RWnd, readerSeq);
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
    // The descriptor lives until the watch has run.
    const int raw = fd.get();
    auto run = [owned = std::make_shared<base::UniqueFd>(std::move(fd)), onExited = std::move(onExited)] {
      owned->reset();
      if (onExited) onExited();
    };
    if (auto r = loop->Events().WatchReadable(raw, run); !r) {
      // The wait for the exit blocks: it goes on a task of its own, never
      // the loop's thread.
      base::Logf("cannot watch the command's exit: {}\n", r.error().message());
      rt::Go("JobCmd:waitForProcess", std::move(run));
    }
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

}  // namespace jobmanager
