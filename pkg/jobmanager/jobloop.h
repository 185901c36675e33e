// The job manager's event loop: one thread over a unixutil::EventLoop that
// carries the job's output path and every connection's socket.
//
//   JobLoop loop(jm, std::move(listener), socketPath);
//   loop.Run();  // on the job manager's main thread, until told to terminate
//
// Contract:
// - It reads the command's terminal into the stream manager while the
//   buffer has room, sends every packet the window allows to the reader's
//   connection in one non-blocking write, and reads each connection's
//   socket: acknowledgements are applied here, at once; every other message
//   goes to the connection's endpoint, whose own tasks serve the requests.
//   Nothing here waits: a write into the terminal (input) runs on the input
//   pump, a socket that cannot take more is written once it can, and a
//   message the endpoint cannot take yet is handed to a task while that
//   connection's reading pauses.
// - It accepts on the job socket by unixutil::Acceptor's discipline, a pass
//   between two reads of the others, so a stream of connections cannot
//   starve them (see jobmanager.h for the limits on peers that have not
//   authenticated); a connection whose peer has already closed it having
//   sent nothing is closed at accept, and with the short listen queue an
//   honest connection is taken within a few passes.
// - Each connection accepted must authenticate within kAuthDeadline, a timer
//   of the loop on its clock.
// - A pass: the connections that are ready are written and read
//   (acknowledgements are applied as they are read); then, before the loop
//   waits again, the terminal is read into the stream manager, newcomers are
//   accepted, and what the window allows is sent, so the room an
//   acknowledgement frees is filled in the same pass.
// - Wake() may be called from any thread: the loop looks again at once.
// - RequestTerminate() (async-signal-safe: SIGTERM's handler calls it) ends
//   the loop: the socket file is removed at once, while the socket still
//   listens; the command's own process group gets SIGHUP, and SIGKILL 2 s
//   later unless it is known to be empty by then; then the listener closes
//   and Run returns. Whenever the loop stops listening (an accept error
//   too), the socket file goes first, so a job manager started for the same
//   job once this one no longer answers never loses its new socket.
// - ConnOutput is a connection's writing side: the endpoint's messages and
//   the stream's packets, in the order given, whole lines each, through
//   unixutil::WriteQueue (a failed write ends the connection as it says).
//   More than kMaxPendingOutputBytes waiting for a peer that does not read
//   closes the connection.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/io.h"
#include "pkg/base/mutex.h"
#include "pkg/kuvutil/kuvrpc.h"
#include "pkg/kuvutil/socketconn.h"
#include "pkg/rt/clock.h"
#include "pkg/rt/looptimers.h"
#include "pkg/util/unixutil/acceptor.h"
#include "pkg/util/unixutil/eventloop.h"
#include "pkg/util/unixutil/writequeue.h"

namespace jobmanager {

class JobManager;
class MainServerConn;

inline constexpr size_t kMaxPendingOutputBytes = 16 * 1024 * 1024;

class ConnOutput final : public kuvutil::DirectOutput {
 public:
  // fd: the connection's non-blocking socket, which must outlive Close().
  // wake: tells the loop that bytes wait for the socket to take them.
  ConnOutput(int fd, std::function<void()> wake) : fd_(fd), wake_(std::move(wake)) {}

  // Always takes msg: written now, queued, or dropped once closed.
  bool TryWriteNow(std::string& msg) override EXCLUDES(mu_);
  // Lines without their newline, in order; as many as the socket takes now
  // go in one system call.
  void WriteLines(std::vector<std::string>& lines) EXCLUDES(mu_);
  bool Pending() EXCLUDES(mu_);
  // Writes what waits; false once the connection is no good (a write
  // failed, or too much waits).
  bool Flush() EXCLUDES(mu_);
  // Drops what waits and everything later.
  void Close() EXCLUDES(mu_);

 private:
  bool flush_withLock() REQUIRES(mu_);
  void append_withLock(std::string&& line) REQUIRES(mu_);

  base::Mutex mu_;  // a leaf; held while writing, which never waits
  const int fd_;
  const std::function<void()> wake_;
  unixutil::WriteQueue q_ GUARDED_BY(mu_);  // whole lines, "\n" included
  bool failed_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
};

inline constexpr auto kTerminateGrace = std::chrono::seconds(2);

class JobLoop {
 public:
  // timers: the service the loop's own timers fall back to once it has
  // ended; its clock is the loop's (every deadline of the loop, the
  // connections' authentication deadlines among them, is measured on it).
  JobLoop(JobManager* jm, base::UniqueFd listener, std::string socketPath,
          rt::TimerService& timers = rt::TimerService::Default());
  ~JobLoop();

  void Run();
  // One pass of Run's (tests drive the loop step by step with it).
  void RunOnce(rt::Duration maxWait);
  void Wake();
  void RequestTerminate();
  // What the next wait waits for on fd (unixutil::EventLoop's kReadable,
  // kWritable; 0: fd is not waited on). Loop thread only (or before Run).
  uint32_t Waits(int fd) const { return loop_->Interest(fd); }
  // The loop itself: its readable watches (from any thread) and timers.
  unixutil::EventLoop& Events() { return *loop_; }

 private:
  struct Conn;
  void start();
  void beforeWait();
  void acceptPass();
  void addConn(base::UniqueFd fd);
  void onConnReady(Conn& c, uint32_t ev);
  // False when the connection is to go.
  bool readConn(Conn& c);
  void processLines(Conn& c);
  void closeConn(Conn& c);
  void stopListening();
  // Starts the end (once) and says whether it is complete.
  bool terminating();
  // Makes sure the loop looks again by `at`.
  void lookAgainBy(rt::TimePoint at);
  void keepalive();
  void cancelTimers();

  JobManager* const jm_;
  rt::Clock& clock_;
  // The descriptors, the wake-up and the timers (the authentication
  // deadlines among them).
  const std::unique_ptr<unixutil::EventLoop> loop_;
  base::UniqueFd listener_;
  std::optional<unixutil::Acceptor> acceptor_;  // while listening
  const std::string socketPath_;
  std::atomic<bool> terminateRequested_{false};
  bool started_ = false;
  bool done_ = false;
  bool terminateStarted_ = false;
  bool killSent_ = false;
  rt::TimePoint terminateBy_{};
  int ptyFd_ = -1;            // the terminal, once added to the loop
  bool ptyWaited_ = false;    // whether the last wait waited for it
  bool ptyReadable_ = false;  // reported readable since it was last read
  bool listenerReadable_ = false;
  rt::TimePoint lookBy_ = rt::TimePoint::max();  // the earliest look a timer of ours promises
  rt::Timers::TimerId lookTimer_ = 0;
  rt::Timers::TimerId keepaliveTimer_ = 0;
  std::vector<std::unique_ptr<Conn>> conns_;  // the loop's
  std::vector<char> readBuf_;                 // the loop's
};

}  // namespace jobmanager
