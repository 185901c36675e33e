// Pieces for driving the real `kuv connserver` from tests and benchmarks: a
// child process with piped standard streams, a bridge that joins a router
// child's standard streams to the test host's router, a host of the test's
// own on a router child's standard streams that can be made unkind, a probe
// of the host's service and the server's threads while a load runs, a
// connect-and-close churn on a socket, the fixture the end-to-end tests start
// from, and SSH sessions on loopback through a private sshd.
//
// Test-only; never part of the kuv program.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/base/io.h"
#include "pkg/kuvrpc/kuvremote/kuvremote.h"
#include "pkg/kuvutil/kuvrpcproxy.h"
#include "pkg/kuvutil/sockettest.h"
#include "pkg/rt/chan.h"
#include "pkg/testutil/child.h"
#include "pkg/testutil/tempdir.h"
#include "tests/testhost/testhost.h"

namespace connharness {

using testhost::kWait;

// The environment variable's value, "" when unset.
std::string Env(const char* name);

// The number after key ("VmRSS:", in KiB) in /proc/<pid>/status; 0 when it
// cannot be read.
size_t ProcStatusNumber(pid_t pid, std::string_view key);
// The number of threads of process pid (0 when it cannot be read).
size_t ProcThreads(pid_t pid);
// The number of open descriptors of process pid.
size_t ProcFds(pid_t pid);
// How many of process pid's descriptors are open on path.
int OpenCount(pid_t pid, const std::string& path);
// The whole content of the file at path ("" when it cannot be read).
std::string Slurp(const std::string& path);
// The names in directory d that a copy left behind under a temporary name.
std::vector<std::string> Leftovers(const std::string& d);
// The CPU time process pid has used (user and system), in clock ticks; -1
// when it cannot be read.
long ProcCpuTicks(pid_t pid);
// Whether every thread of process pid is asleep in the kernel (state S of
// its stat line): waiting for a peer, a timer or work. False when its
// threads cannot be read.
bool ProcThreadsAllAsleep(pid_t pid);
// Waits until the server, process pid, has done all it would with what it
// was asked: every one of its threads asleep, at ten looks in a row 15 ms
// apart. The server's own threads tell, so a loaded machine, which only
// slows the work down, makes neither a busy server look idle nor an idle one
// busy. Meanwhile it keeps the most threads it saw in *peakThreads.
testing::AssertionResult WaitForServerIdle(pid_t pid, std::chrono::milliseconds wait = kWait,
                                           size_t* peakThreads = nullptr);
// The command line that runs argv where no file system makes unnamed files
// (O_TMPFILE refused with EOPNOTSUPP, by a seccomp filter installed before
// argv[0] is executed: tests/connharness/notmpfile), or an empty one when
// the build has no such helper.
std::vector<std::string> WithoutUnnamedFiles(std::vector<std::string> argv);

using testutil::Child;

// What every connection-server end-to-end test starts from: the static kuv
// (KUV_BINARY; the test is skipped without it), a temporary directory dir
// and an empty home under it. A fixture's own SetUp calls this one first and
// returns when IsSkipped() or HasFailure().
class PacketHost;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // A `kuv connserver --router --conn c1` into *host, once its route has
  // reached the host and its local listener takes connections (the route
  // comes first); fails the test otherwise.
  void StartRouterServer(std::unique_ptr<PacketHost>* host);
  // The server's local listener.
  std::string LocalSock() const { return home + "/.vornterm/vorn-remote.sock"; }
  // The test host on dir + "/host.sock" into host; fails the test when it
  // cannot start.
  void StartTestHost(std::unique_ptr<testhost::TestHost>* host);
  // A server child's environment: home, a short PATH, /bin/sh, then extra.
  std::vector<std::string> ServerEnv(std::vector<std::string> extra = {}) const;

  testutil::TempDir tmp_;
  std::string kuv, dir, home;
};

// Peers of the same user that connect to a Unix socket and close at once,
// as fast as they can, on threads of their own, until Stop (at the latest
// when it goes).
class ConnectCloseChurn {
 public:
  ConnectCloseChurn(std::string socketPath, int threads);
  ~ConnectCloseChurn() { Stop(); }
  ConnectCloseChurn(const ConnectCloseChurn&) = delete;
  ConnectCloseChurn& operator=(const ConnectCloseChurn&) = delete;
  // Waits (up to kWait) until the churn has made more than 100 connections.
  testing::AssertionResult WaitBegun();
  // Ends the churn and joins its threads; idempotent. Called by the thread
  // that made it.
  void Stop();
  int Connections() const { return connections_.load(); }

 private:
  const std::string path_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::vector<std::thread> threads_;
};

// Joins a --router child's standard streams to the test host's router as a
// trusted router link, as the host does with an SSH session's streams. The
// child's lines that are not packets (its log) are kept for WaitForRawLine.
// Going, it leaves the host's router too: the child's routes go with it.
class StdioBridge {
 public:
  StdioBridge(testhost::TestHost& host, Child& child);
  ~StdioBridge();
  // Writes a line that is not a packet between the packets.
  void WriteJunk(std::string_view line);
  // Waits (up to kWait) for a raw (non-packet) line from the child holding
  // needle, dropping the lines before it. The newest 1,024 raw lines are
  // kept for it.
  bool WaitForRawLine(std::string_view needle, std::string* found = nullptr);

 private:
  std::shared_ptr<kuvutil::KuvRpcProxy> proxy_;
  std::shared_ptr<kuvremote::LockedWriter> writer_;
  rt::ChanPtr<std::string> rawCh_;
  std::shared_ptr<kuvutil::KuvRouter> router_;
  baseds::LinkId linkId_ = baseds::NoLinkId;
};

// A host of the test's own on the standard streams of a `kuv connserver
// --router` child, speaking the packet framing itself, so that a test can
// make it as unkind as a slow SSH link is: it can stop reading the child's
// output (Pause), hold a request's answer (Respond sends it later), or answer
// only some requests. It answers "getjwtpublickey" with the fixed test key
// (vornjwt::jwttest::FixedKey, whose tokens Token signs), keeps the routes
// the child announces, answers every other request to the host with success
// (or what the handler says), and calls the child's routes as the host does.
// Messages to the child are queued and written in order by a writer of the
// host's own, so no handler ever waits on the child.
//
// Thread safety: every method may be called from any thread. Handlers and
// taps run on the host's reading thread and must not wait; once SetHandler
// or SetTap has returned, the one it replaced is no longer running, so a
// test that set one over its own locals clears it before they go.
class PacketHost {
 public:
  // What the host answers to a request: Data (a JSON text, "" for none) or
  // Error; with Hold nothing now (Respond answers later).
  struct Answer {
    std::string Data;
    std::string Error;
    bool Hold = false;
  };
  // The answer to a request, or nullopt for the default one.
  using Handler = std::function<std::optional<Answer>(const kuvutil::RpcMessage& request)>;
  // Sees every message from the child before anything else does; true when
  // it has dealt with it.
  using Tap = std::function<bool(const kuvutil::RpcMessage& msg)>;

  // Starts argv (a --router child, run with exactly env) and serves it.
  PacketHost(std::vector<std::string> argv, std::vector<std::string> env);
  // Stops the child by its pid and waits for the host's threads.
  ~PacketHost();
  PacketHost(const PacketHost&) = delete;
  PacketHost& operator=(const PacketHost&) = delete;

  Child& child() { return *child_; }
  pid_t pid() const { return child_->pid(); }
  // A token signed with the key the host hands out (an empty Sock stays empty).
  static std::string Token(const vornjwt::VornJwtClaims& claims);
  // A client token with a "proc:" route of its own, for a peer on the local
  // socket; distinct conn texts make distinct tokens.
  static std::string ClientToken(std::string_view conn = "", std::string_view sock = "");
  static std::string RouterToken(std::string_view conn = "");

  void SetHandler(Handler handler);
  void SetTap(Tap tap);
  // Stops reading the child's standard output, and reads it again.
  void Pause();
  void Resume();
  // Sends msg to the child.
  void Send(const kuvutil::RpcMessage& msg);
  // Answers a held request.
  void Respond(std::string_view reqId, std::string data, std::string error = "");
  // Sends command from "vornsrv" to route with data (a JSON text, "" for
  // none) and waits up to timeout for its first answer, as the host's own
  // request time-out does. Errors: "no answer within <n> ms", or the
  // answer's error text.
  base::Result<kuvutil::RpcMessage> Call(std::string_view route, std::string_view command, std::string data = "",
                                         std::chrono::milliseconds timeout = kWait);
  // Waits until the child has announced route (or, bound false, has
  // withdrawn it).
  bool WaitForRoute(std::string_view route, bool bound = true, std::chrono::milliseconds wait = kWait);
  bool HasRoute(std::string_view route);
  // How many messages with that command the child sent the host.
  size_t Received(std::string_view command);

 private:
  void readLoop();
  void writeLoop();
  void handle(std::string_view packet);
  void queue(std::string line);

  std::unique_ptr<Child> child_;
  std::thread reader_, writer_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> nextReqId_{0};

  // Held while a handler or tap runs, and to replace them; taken before mu_.
  std::mutex callbackMu_;
  Handler handler_;
  Tap tap_;

  std::mutex mu_;  // guards everything below; a leaf
  std::condition_variable cv_;
  bool paused_ = false;
  std::deque<std::string> out_;
  std::set<std::string, std::less<>> routes_;
  std::map<std::string, size_t, std::less<>> received_;
  std::map<std::string, std::optional<kuvutil::RpcMessage>, std::less<>> calls_;
};

// While a load runs: a task that calls "remotegetinfo" on route from the
// host, one call after the other 20 ms apart, each with the host's
// time-out, and a task that samples the server's threads and resident
// memory. What it saw is read once Stop has returned.
class LoadProbe {
 public:
  LoadProbe(PacketHost& host, std::string route, std::chrono::milliseconds callTimeout);
  ~LoadProbe() { Stop(); }
  void Stop();

  size_t calls = 0;            // answered or not
  size_t failures = 0;         // calls with no answer in time, or an error
  std::string firstFailure;    // its text
  std::chrono::microseconds slowest{0};
  std::vector<double> latenciesUs;  // of every answered call
  size_t maxThreads = 0;
  size_t maxRssKiB = 0;

 private:
  PacketHost& host_;
  const std::string route_;
  const std::chrono::milliseconds timeout_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread caller_, sampler_;
};

// --- lines a local client sends ---------------------------------------------------

// Writes all of s to a socket; false once the peer has gone, the socket was
// shut down or a send time-out passed.
bool SendAll(int fd, std::string_view s);

// A "remotefilestream" request to serverRoute for path, its bytes to go
// through a new stream (its id streamId, window rwnd) to readerRoute.
std::string FileStreamRequest(std::string_view reqId, std::string_view serverRoute, std::string_view path,
                              std::string_view streamId, int64_t rwnd, std::string_view readerRoute);
// A "streamdata" packet to route for a stream id that names no stream.
std::string StrayStreamPacket(std::string_view route);

// Opens n streams from serverRoute to reader (a client whose route is
// readerRoute) for a file that does not exist, window requests at a time:
// each is answered and ends at once, and its end is acknowledged from acks
// (another client), as an honest reader does. "" once all have ended, else
// what went wrong.
std::string EndStreams(kuvutil::sockettest::LinePeer& reader, kuvutil::sockettest::LinePeer& acks,
                       std::string_view readerRoute, std::string_view serverRoute, std::string_view reqPrefix, int n,
                       int window);
// Sends n stray stream packets to serverRoute from c, window at a time,
// each window followed by a request whose answer tells it was handed on. ""
// once all were, else what went wrong.
std::string SendStrayStreamIds(kuvutil::sockettest::LinePeer& c, std::string_view serverRoute,
                               std::string_view reqPrefix, int n, int window);

// sshd in inetd mode behind ProxyCommand: each session gets its own sshd
// with this set's host key and configuration, nothing listens, and the sshd
// ends with its session.
class SshLoopback {
 public:
  // Why SSH sessions cannot be made here, or "" when they can.
  static std::string Unavailable();
  // Keys and configuration under dir/ssh; dir is made private (sshd checks).
  explicit SshLoopback(const std::string& dir);
  bool ok() const { return ok_; }
  // The ssh command line that runs remoteCmd on loopback.
  std::vector<std::string> Argv(const std::string& remoteCmd) const;
  // ssh running remoteCmd on loopback, its standard streams piped; env is
  // the ssh client's environment (USER is added).
  std::unique_ptr<Child> Start(const std::string& remoteCmd, const std::vector<std::string>& env) const;
  // Whether a session's failure says sshd cannot run here at all.
  static bool CannotRunHere(const std::string& stderrText);

 private:
  std::string sshDir_;
  bool ok_ = false;
};

}  // namespace connharness
