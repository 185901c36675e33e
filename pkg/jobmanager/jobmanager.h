// The job a job manager process serves (its start-up: jobmanagerstart.h):
// its command (JobCmd), its output (StreamManager), its input through a
// reorder queue, and the connections that reach it (MainServerConn,
// mainserverconn.h), for which it carries out the job RPC commands.
// The limits on peers that have not authenticated, and how authentications
// take their turn, are in mainserverconn.h.
//
// Contract:
// - Re-attaching registers the stream's writer already with
//   "jobprepareconnect", before the stream connects, so the reader's
//   acknowledgements of the data that flows at once are never dropped (a
//   prepare that fails, or finds the stream done, leaves no registration);
//   "jobstartstream" confirms it and sets the reader's window.
// - Lock order: JobManager's lock, then the command's locks, then the stream
//   manager's, then a broker's registry; the gate of unauthenticated
//   connections is a leaf. No request is sent under a lock.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/mutex.h"
#include "pkg/base/result.h"
#include "pkg/jobmanager/jobcmd.h"
#include "pkg/jobmanager/mainserverconn.h"
#include "pkg/jobmanager/streammanager.h"
#include "pkg/kuvrpc/kuvrpctypes_job.h"
#include "pkg/kuvrpc/streamtypes.h"
#include "pkg/rt/turns.h"
#include "pkg/util/unixutil/admission.h"
#include "pkg/utilds/quickreorderqueue.h"

namespace jobmanager {

inline constexpr int kInputQueueCap = 1000;
// The input bytes (Base64) that may wait for the command: held out of order,
// or delivered and not yet written.
inline constexpr int64_t kInputQueueMaxBytes = 16 * 1024 * 1024;

class JobLoop;

class JobManager {
 public:
  std::string ClientId;
  std::string JobId;
  std::string JwtPublicKey;
  std::string JobAuthToken;
  std::shared_ptr<jobmanager::StreamManager> StreamManager;
  std::unique_ptr<utilds::QuickReorderQueue<kuvrpc::CommandJobInputData>> InputQueue;

  std::pair<std::string, std::string> GetJobAuthInfo() EXCLUDES(lock);
  bool IsJobStarted() EXCLUDES(lock);
  // The job's command once started; null before.
  std::shared_ptr<JobCmd> GetCmd() EXCLUDES(lock);
  void SetAttachedClient(const std::shared_ptr<MainServerConn>& conn) EXCLUDES(lock);
  void disconnectFromStreamHelper(const MainServerConn* conn) EXCLUDES(lock);

  base::Result<kuvrpc::CommandStartJobRtnData> StartJob(const std::shared_ptr<MainServerConn>& conn,
                                                        const kuvrpc::CommandStartJobData& req) EXCLUDES(lock);
  base::Result<kuvrpc::CommandJobConnectRtnData> PrepareConnect(const std::shared_ptr<MainServerConn>& conn,
                                                                const kuvrpc::CommandJobPrepareConnectData& req)
      EXCLUDES(lock);
  base::Result<> StartStream(const std::shared_ptr<MainServerConn>& conn) EXCLUDES(lock);

  // The connections accepted and not yet authenticated.
  unixutil::AdmissionGate Unauthenticated{unixutil::AdmissionLimits{.MaxWaiting = kMaxUnauthenticatedConns}};
  // The event loop carrying the job's output and sockets; set before the
  // first connection is accepted.
  JobLoop* Loop = nullptr;
  // Whether an input pump runs now; it ends once the queue has been idle a
  // while.
  bool InputPumpRunning() const { return pumpRunning.load(); }
  // sig to the command's own process group; false without a command or once
  // its group is known to be empty (JobCmd::SignalGroup).
  bool SignalCommandGroup(int sig) EXCLUDES(lock);
  // Whether there is no command or its group is empty.
  bool CommandGroupGone() EXCLUDES(lock);
  // How many authenticated peers wait for another's authentication to
  // finish binding the job's route (tests).
  size_t AuthenticationsWaiting() { return attachTurns.Waiting(""); }

 private:
  friend class MainServerConn;
  // Starts the input pump for queued input when none runs; it ends once the
  // queue has been idle a while.
  void ensureInputPump();
  // The input pump: applies delivered input records in order until the
  // queue has been idle a while.
  void processInputQueue();
  void applyInput(const kuvrpc::CommandJobInputData& item) EXCLUDES(lock);
  void sendJobExited() EXCLUDES(lock);
  // The loop watches the command's exit.
  ExitWatcher exitWatcher();
  // With registered given, the stream manager is registered as the writer of
  // meta on conn's broker before the stream connects (*registered tells
  // whether it was), and unregistered again when connecting fails.
  base::Result<int64_t> connectToStreamHelper_withLock(const std::shared_ptr<MainServerConn>& conn,
                                                       const kuvrpc::StreamMeta& meta, int64_t readerSeq,
                                                       bool* registered = nullptr) REQUIRES(lock);

  // One authentication at a time binds the route and attaches.
  rt::Turns attachTurns;
  base::Mutex lock;
  std::shared_ptr<JobCmd> Cmd GUARDED_BY(lock);
  std::shared_ptr<MainServerConn> attachedClient GUARDED_BY(lock);
  std::shared_ptr<MainServerConn> connectedStreamClient GUARDED_BY(lock);
  std::optional<kuvrpc::StreamMeta> pendingStreamMeta GUARDED_BY(lock);
  // The connection whose broker already holds the pending stream's writer.
  std::weak_ptr<MainServerConn> pendingRegisteredOn GUARDED_BY(lock);
  std::atomic<bool> pumpRunning{false};
};

JobManager& GlobalJobManager();

// The job's input queue: kInputQueueCap records, kInputQueueMaxBytes bytes,
// 100 ms for a missing record.
std::unique_ptr<utilds::QuickReorderQueue<kuvrpc::CommandJobInputData>> MakeInputQueue();

}  // namespace jobmanager
