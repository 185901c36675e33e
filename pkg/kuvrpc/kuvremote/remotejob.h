// The connection server's job control: "remotestartjob" starts a job manager
// (`~/.vornterm/bin/kuv jobmanager`), hands it its job token, waits for its
// start line, connects to its job socket as an untrusted router link,
// authenticates it with the host's token and has it start the command;
// "remotereconnecttojobmanager" connects again to one that still runs;
// "remotedisconnectfromjobmanager" drops the connection and leaves the job
// manager running; "remoteterminatejobmanager" sends it SIGTERM. The command
// methods are ServerImpl's (kuvremote.h); this file holds what they share.
//
// A job manager is named by its pid together with its start time
// (procinfo::GetProcStartTimeMs): the same pid with another start time is
// another process, and the job manager counts as gone. A pid of 0 or below
// is always gone.
//
// Processes. A job manager starts with pipes on descriptors 0, 1 and 2, the
// ready pipe's write end as descriptor 3 and nothing above it, with default
// signal dispositions and an empty signal mask, in the server's process
// group. Its environment is the server's own without VORNTERM_JWT (the job
// manager has no use for the server's token), with VORNTERM_PUBLICKEY from
// the request last when the request carries a key. Every pipe end of the
// server is close-on-exec, so concurrent starts never leak one job's pipes
// into another's child. Each started process is reaped by a wait task of its
// own on every path, and is only ever signalled while it is known not to
// have been reaped (a pid it freed cannot be hit). A start that fails before
// the start line kills the process (SIGKILL); one that fails after it
// (connect, authentication, "startjob") terminates it (SIGTERM), since the
// host never learns the pid of a job manager whose start failed and nothing
// could reach it later.
//
// The job socket. Before the host's token goes to a job socket, its peer
// must be a process of this user and, where the pid is known (the process
// just started, or the pid of a reconnect), that process.
//
// Reconnecting. The connection held for the job is replaced only once the
// new one has authenticated and the job's route is bound to its link; a
// reconnect that fails leaves the held connection as it was. Reconnects of
// one job (and its start, from the connect to "startjob") go one at a time
// in the order they came, each waiting no longer than its request's context
// ("waiting for another reconnect of the job: <cause>"); a later one
// replaces the connection an earlier one made. A reconnect replies success
// only if, as it replies, the job's route is bound to the link of the
// connection it stored ("job route job:<id> is no longer bound to the new
// connection" otherwise, after its clean-up).
//
// Connections. At most one JobManagerConnection is stored per job id. Its
// clean-up runs once, from whichever comes first: the socket's end (the job
// manager closed it, exited, or replaced the connection), a failed step of
// connecting, a failed "startjob", a disconnect or a reconnect of the same
// job. It closes the socket, unregisters the link (its job route goes with
// it) and removes the stored record if it is still this connection's.
//
// Refusals before anything starts: a job id that is not a UUID ("invalid
// jobid: must be a valid UUID", also for a reconnect: it names the socket's
// file) and a job token of kMaxJobAuthTokenBytes or more or holding a line
// break ("invalid job auth token: too long or holds a line break").
//
// Thread safety: every command may run concurrently with any other, for the
// same job too (starts and reconnects of one job then wait their turn). ServerImpl::Lock guards only the map, for one operation at a
// time; the registry of started processes has a leaf lock of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/io.h"
#include "pkg/base/mutex.h"
#include "pkg/base/result.h"
#include "pkg/kuvutil/kuvrpcproxy.h"
#include "pkg/kuvutil/linkloop.h"

namespace kuvremote {

inline constexpr auto kJobManagerStartTimeout = std::chrono::seconds(5);
inline constexpr auto kJobRouteRegisterTimeout = std::chrono::milliseconds(500);
// The longest line read from a job manager's output and ready pipes.
inline constexpr size_t kJobPipeMaxLine = 64 * 1024;
// A job token this long or longer is refused: the token line must fit a
// pipe's buffer, so writing it never waits for the child.
inline constexpr size_t kMaxJobAuthTokenBytes = 16 * 1024;
inline constexpr std::string_view kJobAccessTokenPrefix = "Vorn-JobAccessToken:";
inline constexpr std::string_view kJobManagerStartMarker = "Vorn-JobManagerStart";

// One live connection to a job manager.
struct JobManagerConnection {
  std::string JobId;
  // The router link carried over the job socket (by LocalLinkLoop());
  // closing it shuts the socket.
  std::shared_ptr<kuvutil::LoopConn> Conn;
  std::shared_ptr<kuvutil::KuvRpc> KuvRpc;  // never set
  // Runs the clean-up once, however often and from however many tasks.
  std::function<void()> CleanupFn;
};

// A job manager process this server started. Its wait task reaps it once
// it exits; Signal reaches it only until then.
class JobManagerProcess {
 public:
  struct Key {
    explicit Key() = default;
  };
  JobManagerProcess(Key, pid_t pid) : pid_(pid) {}

  pid_t Pid() const { return pid_; }
  // Sends sig unless the process has exited; false when it had (nothing
  // sent, errno ESRCH) or the kill failed (errno then tells why).
  bool Signal(int sig);
  // Whether the wait task has seen the process exit.
  bool Exited();
  // Waits until the process has been reaped (and the start's onReaped has
  // run), at most timeout; whether it was.
  bool WaitReaped(std::chrono::milliseconds timeout);

 private:
  friend struct JobManagerProcessAccess;
  const pid_t pid_;
  base::Mutex mu_;  // a leaf
  base::CondVar cv_;
  bool exited_ GUARDED_BY(mu_) = false;  // observed exited, maybe not yet reaped
  bool reaped_ GUARDED_BY(mu_) = false;
};

// What a started job manager's parent holds: the process and its pipe ends
// (stdin for writing; stdout, stderr and the ready pipe for reading), all
// close-on-exec.
struct StartedJobManager {
  std::shared_ptr<JobManagerProcess> Proc;
  base::UniqueFd Stdin, Stdout, Stderr, Ready;
};

// Starts path with argv (argv[0] included) and envp as described above and
// starts its wait task. Errors: "cannot create ready pipe: <cause>",
// "cannot create stdin pipe: <cause>", "cannot create stdout pipe: <cause>",
// "cannot create stderr pipe: <cause>", "cannot start job manager: <cause>"
// (also when the program cannot be executed; the child is then reaped).
// onReaped runs on the wait task once the process is reaped, with its exit
// status as text ("exit status 1", "signal 9").
base::Result<StartedJobManager> StartJobManagerProcess(const std::string& path,
                                                       const std::vector<std::string>& argv,
                                                       const std::vector<std::string>& envp,
                                                       std::function<void(const std::string&)> onReaped);

// The job manager started by this server with that pid and not yet reaped,
// or null.
std::shared_ptr<JobManagerProcess> FindStartedJobManager(pid_t pid);

// The job manager's environment: env (NAME=value entries) without
// VORNTERM_JWT, then VORNTERM_PUBLICKEY=<publicKeyBase64> last unless the key
// is empty (an inherited VORNTERM_PUBLICKEY then stays as it was).
std::vector<std::string> JobManagerEnv(const std::vector<std::string>& env, const std::string& publicKeyBase64);

// Reads fd in lines of at most kJobPipeMaxLine bytes (line feed excluded)
// and calls lineFn for each, without its line feed (a last line without one
// too); lineFn returning false stops the reading with success. Otherwise the
// error that ended it: base::ErrEOF() at the end of input, "token too long"
// for a longer line, or the read's error.
base::Result<> ReadPipeLines(int fd, const std::function<bool(std::string line)>& lineFn);

// Whether pid with that start time still runs: false for a pid of 0 or
// below or one that no process has, false for a process with another start
// time; the error of reading the start time of a process that exists.
base::Result<bool> isProcessRunning(int64_t pid, int64_t startTs);

}  // namespace kuvremote
