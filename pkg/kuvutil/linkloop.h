// LinkLoop: one thread that carries many line-framed sockets as links of a
// KuvRouter (pushed links: the loop hands the router what each peer sends,
// KuvRouter::DeliverInput), so that links cost no thread of their own, idle
// or busy; the router's upstream may be one of them (ConnOptions::Upstream),
// carried by the same rules. The thread runs a unixutil::EventLoop (Events()), which carries
// the process's other descriptors beside the links.
//
// Each socket is read while its router wants more: when DeliverInput says
// stop (the link is paced), the loop reads the socket no further, so its
// kernel buffer fills and its sender waits, until the router resumes it. A
// line longer than utilfn::kMaxLineLength is dropped whole, as the line
// framing does; an empty line is dropped; bytes after the last newline are
// dropped at the end of input.
//
// What the router sends is queued in order and written by the thread that
// routed it once that thread has let go of the router lock (FlushOutput,
// which never waits: the socket is non-blocking); one thread writes at a
// time, and one that finds another writing leaves what it queued to that
// one, so a write carries what many senders queued meanwhile. What the
// socket does not take is written by the loop as the socket drains.
// SendRpcMessage refuses while kMaxLinkQueuedBytes wait (one message of any
// size is taken when nothing waits) and wakes the router (its room
// callback) once half of it has gone out. A failed write ends the
// connection as unixutil::WriteQueue says (shut down both ways; logged
// unless the peer has gone).
//
// Until its link is trusted, a connection may send at most
// MaxUntrustedBytes; past that it is closed and logged ("local link <name>
// sent more than <n> bytes without authenticating, closing it"). When the
// peer's input ends, the
// router is told (EndInput) and lets the link go once it has routed what the
// peer sent; the socket is closed once the router has closed the link's
// output and what was queued has gone out (or could not).
//
// Thread safety: every operation may be called from any thread. Each link has
// a leaf lock of its own, taken under the router lock by SendRpcMessage, and
// a writer's turn taken before it, never under the router lock; the loop
// never calls the router with either held. Descriptors are closed on the
// loop's thread only, never while a write is under way.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "pkg/base/io.h"
#include "pkg/base/result.h"
#include "pkg/baseds/baseds.h"
#include "pkg/rt/timer.h"
#include "pkg/util/unixutil/eventloop.h"

namespace kuvutil {

class KuvRouter;

// What a socket link lets wait for its peer at most, in bytes.
inline constexpr size_t kMaxLinkQueuedBytes = 1 << 20;

// One connection of a LinkLoop, as its owner sees it (admission of
// connections not yet trusted, say).
class LoopConn {
 public:
  virtual ~LoopConn() = default;
  virtual baseds::LinkId Id() const = 0;
  // "<link id>#[<peer info>]", as the router names the link.
  virtual std::string Name() = 0;
  // Whether the peer has sent anything yet (bytes read, or waiting to be).
  virtual bool UnderWay() = 0;
  // Whether nothing has been read from the peer yet while bytes wait in its
  // socket: the loop reads it before its next accept pass.
  virtual bool Unread() { return false; }
  // Whether the peer has closed its side having sent nothing (or the
  // connection is closed).
  virtual bool HungUp() { return false; }
  // Whether the router's control plane is authenticating the link now.
  virtual bool Authenticating() const = 0;
  virtual bool Trusted() const = 0;
  // Ends the connection (as the peer going would).
  virtual void Close() = 0;
};

class LinkLoop {
 public:
  struct ConnOptions {
    std::string PeerInfo;
    // A local client's: the router may let it go for what it holds (its
    // account is a local one).
    bool Disconnectable = false;
    // A job manager's: only the host and this process reach it (see
    // AbstractRpcClient::HostOnly).
    bool HostOnly = false;
    // What the peer may send until the link is trusted (0: no bound).
    size_t MaxUntrustedBytes = 0;
    // Runs once, on the loop's thread, when the link is trusted.
    std::function<void()> OnTrusted;
    // Runs once, on the loop's thread, when the connection has been closed.
    std::function<void()> OnClosed;
    // The router's upstream (KuvRouter::RegisterPushedUpstream: trusted as
    // a router, never paced) instead of an untrusted link; Disconnectable,
    // HostOnly and MaxUntrustedBytes are left off for it.
    bool Upstream = false;
    // What the log line of a failed write calls the socket
    // (unixutil::FailWrite).
    std::string What = "domain socket";
    // Runs once, on the loop's thread, when the peer's input ends or the
    // connection is closed, whichever comes first, before the router is
    // told (a shutdown it starts comes before what the link's end fails).
    std::function<void()> OnInputEnd;
  };

  // Starts the loop's thread ("LinkLoop:" + name), its timers on timers'
  // clock. Error: the system's (epoll, eventfd).
  static base::Result<std::shared_ptr<LinkLoop>> Start(std::string name,
                                                       rt::TimerService& timers = rt::TimerService::Default());
  ~LinkLoop();
  LinkLoop(const LinkLoop&) = delete;
  LinkLoop& operator=(const LinkLoop&) = delete;

  // Registers sock (a connected stream socket, made non-blocking here) as an
  // untrusted pushed link of router (or its upstream), runs beforeStart (when given) with its
  // connection (the link id set, nothing read yet), then starts carrying it;
  // returns the connection. Owns sock from then on.
  std::shared_ptr<LoopConn> Add(base::UniqueFd sock, const std::shared_ptr<KuvRouter>& router, ConnOptions opts,
                                const std::function<void(const std::shared_ptr<LoopConn>&)>& beforeStart = nullptr);

  // Accepts connections on listenFd (non-blocking from then on; not owned)
  // on the loop's thread by unixutil::Acceptor's discipline: a pass of
  // accepts after each read of the connections that are readable, so that
  // newcomers wait in the listen queue and never hold up those carried.
  // Hands each to onAccept there; onAccept must not wait. Ends when the
  // listener fails, is closed or shut down, or the loop stops, then runs
  // onListenEnd on the loop's thread. A second Listen ends the first.
  void Listen(int listenFd, std::function<void(base::UniqueFd)> onAccept, std::function<void()> onListenEnd);

  // The event loop the connections are carried on, for the process's other
  // descriptors (its WatchReadable), its timers (on the clock given to
  // Start) and work handed to its thread. It lives as long as this
  // LinkLoop, and runs until Stop.
  unixutil::EventLoop& Events();

  // Connections carried now.
  size_t Conns();

  // Closes every connection and ends the thread, waiting for it. Idempotent.
  void Stop();

  class Impl;

 private:
  explicit LinkLoop(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kuvutil
