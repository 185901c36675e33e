// KuvRpc: the RPC endpoint, both client and server of one peer.
//
// An endpoint reads encoded messages (one RpcMessage each) from InputCh and
// writes encoded messages to OutputCh; what carries the channels (a socket
// with one message per line, the packet framing, a router) is its owner's
// business. It runs one receive loop, started by MakeKuvRpcWithChannels
// (MakeKuvRpc), or only while it has work (see RunLoopOnDemand), over
// InputCh and CtxDoneCh (ids of sent requests whose wait has ended):
//   - a request is served through the endpoint's ServerImpl (serverimpl.h)
//     by the endpoint's request tasks ("KuvRpc:handleRequest", an
//     rt::TaskRunner: a few tasks take the requests in arrival order, and a
//     request held up behind requests that block gets a task within about a
//     millisecond, up to BoundRequestTasks if set); a getter of the
//     implementation (ServerMethod::Getter) is served in the loop instead,
//     since it never waits; an "eventrecv" request goes to the
//     EventListener and never gets a response;
//   - "streamdata" and "streamdataack" are handed to the stream broker in
//     arrival order (one its inbound queue cannot take yet waits in the
//     loop, and so does what follows it), and never get a response;
//   - a response goes to the pending request named by its resid (unknown ids
//     are dropped); when that request's queue (32 responses) is full the loop
//     waits up to one second, then gives the request up;
//   - a cancel marks the served request named by its reqid as canceled;
//   - a line that does not decode is logged as "kuvrpc received bad message:
//     <error>" and dropped.
//
// Life: the owner stops the endpoint by closing InputCh (and puts nothing into
// it afterwards). The loop then marks the endpoint done, ends every pending
// request whose deadline has passed with "EC-TIME: timeout waiting for
// response", closes OutputCh (messages already queued are still handed out by
// RecvRpcMessage) and drains InputCh for at most 5 s. After that, new requests
// fail at once with "server is no longer running, cannot send new requests",
// the other pending ones still end at their deadline with that error, and responses
// of requests still being served are dropped without error. The loop keeps
// the endpoint alive until it stops; handles keep it alive too. An endpoint
// is never restarted.
//
// The peer's end: the feeder of an endpoint over a connection to the host
// hands it, after the last line it read, a record marked PeerEnded
// (baseds::RpcInputChType): the host can send nothing more. Handled in its
// turn after everything received before it, it ends every request still
// waiting for a response with "connection to the host closed before the
// response" (kErrHostClosedWaiting), and the stream broker ends its streams
// (PeerGone: a reader reports "connection to the host closed" after the
// bytes it holds, a writer is cancelled). From then on a request fails at
// once with that text, and one without response with "connection to the
// host closed" (kErrHostClosedSending). The endpoint itself keeps running.
//
// Time limits: a sent request ends after its RpcOpts.Timeout in milliseconds
// (0 or less: 5000), SendCommand after 5000 whatever was asked; a served
// request after the message's timeout (0 or less: 5000). A time-out beyond a
// century counts as a century. Deadlines are kept by the endpoint itself, in
// timers its loop runs between messages (rt::LoopTimers), measured on the
// clock of the endpoint's rt::TimerService: no thread and no lock shared with
// other endpoints per deadline. A deadline is late by as long as the loop is
// busy with one message (at most the second it may wait on a full response
// queue, whose wait is timed by the service). Once the loop has stopped, the
// pending deadlines move to the service.
//
// Errors cross the wire only as text: an error response carries the error's
// message in "error", and the caller gets a plain error with exactly that
// text.
//
// The stream broker: each endpoint owns one streamclient::Broker (StreamBroker()),
// made at construction over the endpoint's KuvRpcStreamClientAdapter. When the
// endpoint stops, its broker stops too: the broker's workers finish what is
// queued (sends fail at once) and end; the stop does not wait for them. A test
// may install a StreamBrokerFactory to put a receiver of its own in the
// broker's place (StreamReceiver(); StreamBroker() is then null).
//
// Thread safety: every operation may be called from any thread. Lock order:
// the loop's own lock (held by whoever handles input, the loop or a feeder;
// the loop's wait of up to a second for room in a full response queue is
// made without it), then Lock, then a one-shot request's slot lock (a
// leaf); the lines of writes waiting for room have a leaf lock of their
// own, held for no call out. Lock is held only for the endpoint's maps
// and flags; nothing waits on a channel, sends into a full channel, or ends
// a context while holding it. The RpcContext has its own leaf lock, and so
// has an on-demand loop's running flag. SendRpcMessage never blocks, so a
// router may call it with its own lock held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/base/mutex.h"
#include "pkg/base/result.h"
#include "pkg/baseds/baseds.h"
#include "pkg/json/json.h"
#include "pkg/kuvrpc/rpccontext.h"
#include "pkg/kuvrpc/rpctypes.h"
#include "pkg/kuvrpc/streamtypes.h"
#include "pkg/kuvutil/eventlistener.h"
#include "pkg/kuvutil/rpcdata.h"
#include "pkg/kuvutil/rpchandler.h"
#include "pkg/kuvutil/rpcmessage.h"
#include "pkg/rt/chan.h"
#include "pkg/rt/context.h"
#include "pkg/rt/looptimers.h"
#include "pkg/rt/task.h"
#include "pkg/rt/taskrunner.h"
#include "pkg/rt/timer.h"
#include "pkg/streamclient/broker.h"

namespace kuvutil {

class KuvRpc;
class ServerImpl;

inline constexpr size_t kRpcChSize = 32;       // InputCh and OutputCh when the endpoint makes them
// What a call on a connection the host has closed fails with: one that waits
// for a response, and one without response (and a stream being read).
inline constexpr std::string_view kErrHostClosedWaiting = "connection to the host closed before the response";
inline constexpr std::string_view kErrHostClosedSending = "connection to the host closed";
// What SendRpcMessage lets wait in InputCh at most, in bytes.
inline constexpr size_t kMaxInputBytes = 1 << 20;
inline constexpr size_t kCtxDoneChSize = 10;
inline constexpr size_t kRespChSize = 32;      // responses buffered per pending request
inline constexpr auto kRespChFullWait = std::chrono::seconds(1);
inline constexpr auto kCtxDoneRetryInterval = std::chrono::milliseconds(100);
// Gone local links an endpoint remembers, for their requests still waiting
// for a task when they went.
inline constexpr size_t kRememberedGoneLinks = 256;


// What a router needs of a link. The first three every link provides; the
// others have defaults for a link that can do no more: one message taken per
// wake-up, nothing to close, refills only at the backlog pass, a bounded
// backlog, never let go for its upstream traffic. A router may call any of
// them with its own lock held, so none may block or call into the router.
class AbstractRpcClient {
 public:
  virtual ~AbstractRpcClient() = default;
  virtual std::string GetPeerInfo() = 0;
  // The next message from the link, waiting for one; nullopt once the link
  // has ended and everything queued before has been handed out.
  virtual std::optional<std::string> RecvRpcMessage() = 0;
  // Offers one message to the link without waiting: true when it was taken;
  // false when the link is full (or gone), and then msg is left untouched.
  virtual bool SendRpcMessage(std::string&& msg, baseds::LinkId ingressLinkId, std::string_view debugStr) = 0;

  // The next message from the link if one is there now, nullopt otherwise;
  // never waits. The router takes what is ready in one batch through it.
  virtual std::optional<std::string> TryRecvRpcMessage() { return std::nullopt; }
  // Ends the link's side towards its peer, once the router has let the link
  // go; what else ends with it is the link kind's business. Idempotent.
  virtual void CloseLinkOutput() {}
  // The same once what was handed to the link before has gone out (a link
  // refused for its number gets its refusal first).
  virtual void CloseLinkOutputAfterQueued() { CloseLinkOutput(); }
  // fn is the router's wake-up, to be called (with no lock of the link held)
  // when a send was refused and the link has room again; a later call
  // replaces it.
  virtual void SetRoomCallback(std::function<void()> fn) { (void)fn; }
  // Called once the router has trusted the link.
  virtual void NotifyTrusted() {}
  // Called by the router when it hands an authentication request of the
  // still untrusted link to its control plane (begun), and when that request
  // ends: its answer is sent, it is cancelled or expires, or the link goes.
  // The calls pair up; an authentication may wait on the root (up to 5 s).
  virtual void NotifyAuthenticating(bool begun) { (void)begun; }
  // Replaces the peer description GetPeerInfo reports from now on (the
  // control plane's "setpeerinfo"); false when the link kind's is fixed.
  virtual bool SetPeerInfo(std::string peerInfo) {
    (void)peerInfo;
    return false;
  }
  // Whether the router may disconnect the link when its backlog there grows
  // past the router's bound (a peer that may stop reading); an upstream link
  // is never disconnected for it.
  virtual bool BacklogBounded() const { return true; }
  // Whether the router may disconnect the link for what it has waiting in
  // the upstream's backlog (a local client's link).
  virtual bool Disconnectable() const { return false; }
  // Whether the link serves the host alone (a job manager's): a router with
  // an upstream hands it only what comes from the upstream or from an
  // endpoint of this process. Fixed for the link's life.
  virtual bool HostOnly() const { return false; }
  // Whether SendRpcMessage only queues what it takes, to be written by
  // FlushOutput (a socket's link, whose write is a system call): the router
  // then calls FlushOutput, with no lock held, after each locked section
  // that handed the link anything, so that no write happens under its lock
  // and one write carries what several senders queued. Fixed for the
  // link's life.
  virtual bool FlushesAfterUnlock() const { return false; }
  virtual void FlushOutput() {}
};

// A way past OutputCh for senders: the socket writer of rpcio.h (LineOutput)
// takes a message directly when it can write it at once, after everything
// queued before it, sparing the writer task a wake-up.
//
// An output may also pace the endpoint's senders (a router in this process,
// which charges what it holds to the link a message is sent on behalf of):
// PacesSenders() true, a refused message is not queued in OutputCh but
// offered again once WhenRoom calls back, for as long as the sender's bound
// allows (its request context, or its time limit).
class DirectOutput {
 public:
  virtual ~DirectOutput() = default;
  // True when msg has been written (and consumed); false leaves it
  // untouched, and the sender queues it in OutputCh as usual (or waits for
  // room, see above).
  virtual bool TryWriteNow(std::string& msg) = 0;
  // TryWriteNow for a message sent on behalf of router link onBehalfOf: the
  // ingress link of the request it answers or serves (RpcOpts::OnBehalfOf),
  // 0 for none.
  virtual bool TryWriteNowFor(std::string& msg, baseds::LinkId onBehalfOf) {
    (void)onBehalfOf;
    return TryWriteNow(msg);
  }
  virtual bool PacesSenders() const { return false; }
  // Whether a message on behalf of onBehalfOf would be taken now; WhenRoom
  // runs fn once it would be (at once when it would now), on any thread,
  // with no lock of the caller's held. An output that never refuses always
  // has room.
  virtual bool HasRoom(baseds::LinkId onBehalfOf) {
    (void)onBehalfOf;
    return true;
  }
  virtual void WhenRoom(baseds::LinkId onBehalfOf, std::function<void()> fn) {
    (void)onBehalfOf;
    fn();
  }
  // A request the endpoint served, which came in on ingressLinkId, is over:
  // its final response has been handed on, or it had none. Once per request
  // (stream packets are no requests here).
  virtual void RequestDone(baseds::LinkId ingressLinkId) { (void)ingressLinkId; }
  // TryWriteNowFor for a served request's final response: once it is
  // taken, the request is over as RequestDone(onBehalfOf) says, in the same
  // step, and RequestDone is not called for it.
  virtual bool TryWriteLastFor(std::string& msg, baseds::LinkId onBehalfOf) {
    if (!TryWriteNowFor(msg, onBehalfOf)) return false;
    RequestDone(onBehalfOf);
    return true;
  }
  // Called once, on the loop's thread, when the endpoint has stopped and
  // OutputCh has closed: nothing is written any more.
  virtual void OutputEnded() {}
};

// Makes a broker for a new endpoint, given what the broker sends through.
using StreamBrokerFactory =
    std::function<std::shared_ptr<kuvrpc::StreamPacketReceiver>(std::shared_ptr<kuvrpc::StreamRpcInterface>)>;

// Installs the factory used by every endpoint made afterwards, in place of
// the endpoint's own broker (tests); an empty function removes it.
void SetStreamBrokerFactory(StreamBrokerFactory factory);

class KuvRpc final : public AbstractRpcClient, public std::enable_shared_from_this<KuvRpc> {
 public:
  // Incoming messages; belongs to the endpoint's owner, who closes it to stop
  // the endpoint.
  const rt::ChanPtr<baseds::RpcInputChType> InputCh;
  // Outgoing encoded messages, without framing; closed when the loop stops.
  const rt::ChanPtr<std::string> OutputCh;
  // Ids of sent requests whose request context has ended (capacity 10).
  const rt::ChanPtr<std::string> CtxDoneCh;
  // The endpoint's name in logs and its peer info on a router.
  const std::string DebugName;
  // Two debug log lines of the loop; set before use.
  std::atomic<bool> Debug{false};

  kuvrpc::RpcContext GetRpcContext() const;
  void SetRpcContext(const kuvrpc::RpcContext& rpcCtx);

  // Replaces the server implementation (null: answer every request with
  // "command %q not implemented"). Requests already being served keep the
  // one they started with.
  void SetServerImpl(std::shared_ptr<ServerImpl> impl);
  bool IsServerDone();

  // Lets senders write through out instead of queueing in OutputCh, which
  // out must be the writer of. At most once per endpoint (a second call
  // panics); may come at any time, as out keeps the order with what is
  // queued already. The endpoint keeps out alive.
  void SetDirectOutput(std::shared_ptr<DirectOutput> out);

  // For an endpoint fed only through SendRpcMessage (a router's link in this
  // process): from now on the loop runs only while it has work (an ended
  // request context, a pending deadline, input its feeders left to it), on
  // a task started by whatever brings the work, and an idle endpoint holds
  // no thread. Its input is handled by whoever delivered it, in FlushOutput
  // (the router calls it once it has let go of its lock), when the loop's
  // work is not under way; the loop takes only what they leave to it, so a
  // message costs no wake-up of the loop. A loop waiting for a deadline ends
  // once that time has come, even when the deadline has been cancelled
  // meanwhile. Such an endpoint is stopped through CloseLinkOutput; a close
  // of InputCh alone goes unseen until the next message. Never undone.
  void RunLoopOnDemand();

  // The timers the endpoint's loop runs (its request deadlines are there):
  // for short periodic work of the endpoint's own, such as a publisher, that
  // needs no thread of its own. Callbacks must not block; once the loop has
  // stopped they run on the endpoint's TimerService.
  rt::Timers& LoopTimers() const { return *timers_; }

  const std::shared_ptr<EventListener>& GetEventListener() const { return eventListener_; }
  // The endpoint's stream broker (null only under a test factory).
  const std::shared_ptr<streamclient::Broker>& StreamBroker() const { return streamClientBroker_; }
  // What the loop hands stream packets to: the broker, or a test factory's.
  const std::shared_ptr<kuvrpc::StreamPacketReceiver>& StreamReceiver() const { return streamBroker_; }
  template <typename B>
  std::shared_ptr<B> StreamReceiverAs() const {
    return std::dynamic_pointer_cast<B>(streamBroker_);
  }

  // Sends a request and returns its handle once the message is in the output
  // channel; read the responses through the handle. data is the request's
  // JSON data (empty: none; see MarshalRpcData and EncodeCommandData). With
  // NoResponse the message has no reqid and nothing is awaited. Errors:
  // "server is no longer running, cannot send new requests", "command cannot
  // be empty", "timeout sending request" (the output channel stayed full
  // until the request's deadline).
  base::Result<std::shared_ptr<RpcRequestHandler>> SendComplexRequest(std::string_view command,
                                                                      json::RawMessage data,
                                                                      const kuvrpc::RpcOpts* opts = nullptr);

  // Sends a request (NoResponse cleared) and returns the first response's
  // data, or its error text as an error, or "EC-TIME: timeout waiting for
  // response". Later responses to the same request are dropped.
  base::Result<json::RawMessage> SendRpcRequest(std::string_view command, json::RawMessage data,
                                                const kuvrpc::RpcOpts* opts = nullptr);

  // SendRpcRequest for a caller that holds no thread while it waits, and
  // never waits itself: a request the output has no room for goes out once
  // it has (within the request's time-out). done runs once, with what
  // SendRpcRequest would return, on whichever thread ends the request (the
  // loop's for an answer, a timer's for the time-out, the caller's when it
  // cannot be sent), with no lock of the endpoint's held. It must be short
  // and never block.
  void SendRpcRequestAsync(std::string_view command, json::RawMessage data, const kuvrpc::RpcOpts* opts,
                           std::function<void(base::Result<json::RawMessage>)> done);

  // Sends a request without response (NoResponse set, time limit 5000 ms
  // whatever opts says) and returns once it is in the output channel.
  base::Result<> SendCommand(std::string_view command, json::RawMessage data, const kuvrpc::RpcOpts* opts = nullptr);
  // The same for a caller that must never wait (a timer callback): what the
  // output cannot take at once goes once it has room, within the same
  // 5000 ms, after the messages sent without waiting before it (see
  // sendWhenRoom); past that it is dropped. Errors: those of SendCommand
  // found at once ("server is no longer running, cannot send new
  // requests", "command cannot be empty").
  base::Result<> SendCommandNoWait(std::string_view command, json::RawMessage data,
                                   const kuvrpc::RpcOpts* opts = nullptr);

  // Whether the output takes a message sent on behalf of router link
  // onBehalfOf now, without waiting; WhenOutputRoom runs fn once it does (at
  // once when it does now), on any thread. Only an output that paces its
  // senders (DirectOutput) ever says no.
  bool OutputHasRoom(baseds::LinkId onBehalfOf);
  void WhenOutputRoom(baseds::LinkId onBehalfOf, std::function<void()> fn);

  // At most n request tasks from now on (rt::TaskRunner::SetMaxTasks): past
  // them a request waits until one being served ends. Only for an endpoint
  // none of whose server methods waits on a request that this same endpoint
  // serves (directly, or through requests of other processes): there a bound
  // could hold the request waited on behind the one waiting.
  void BoundRequestTasks(size_t n) { requestRunner_->SetMaxTasks(n); }

  // The endpoint's router tells it that routeId, which was bound there, is
  // gone: its stream broker gives up the streams whose reader was there.
  void RouteUnbound(const std::string& routeId);
  // The router tells it that link linkId has gone: its stream broker gives
  // up the streams that link asked for, and with cancelServed (a local
  // client's link) every request of that link it serves is canceled, its
  // context ended, so that nothing its requester asked for runs on.
  void LinkGone(baseds::LinkId linkId, bool cancelServed = false);

  // For the one task feeding InputCh from a socket: handles in on the
  // calling thread, as the loop would, when the loop is idle and InputCh
  // empty, so the loop need not be woken for it; true then (in consumed).
  // False leaves in untouched, to be put into InputCh as usual. The loop's
  // guarantees hold: one message at a time, in arrival order.
  bool TryHandleInputNow(baseds::RpcInputChType& in);

  // AbstractRpcClient. As a router's link the endpoint takes from OutputCh;
  // CloseLinkOutput closes InputCh, which stops the endpoint. Its peer info
  // is DebugName, which SetPeerInfo leaves alone. Its backlog is never
  // bounded: an endpoint in this process is let go only by its owner.
  // SendRpcMessage refuses while InputCh holds kMaxInputBytes or more (one
  // message of any size is taken into an empty one), and the room callback
  // runs once the loop has taken InputCh down to half of either bound after a
  // refusal.
  std::string GetPeerInfo() override { return DebugName; }
  std::optional<std::string> RecvRpcMessage() override;
  bool SendRpcMessage(std::string&& msg, baseds::LinkId ingressLinkId, std::string_view debugStr) override;
  std::optional<std::string> TryRecvRpcMessage() override;
  void CloseLinkOutput() override;
  void SetRoomCallback(std::function<void()> fn) override;
  bool BacklogBounded() const override { return false; }
  // An on-demand endpoint's input is handled by FlushOutput on the calling
  // thread, as the loop would (one message at a time, in arrival order),
  // unless the loop's work is under way, whose holder then takes it; a
  // response that has to wait for room is left to the loop. Does nothing
  // for an endpoint whose loop runs for good (it watches InputCh).
  bool FlushesAfterUnlock() const override { return true; }
  void FlushOutput() override;

  struct Key {
    explicit Key() = default;
  };
  KuvRpc(Key, rt::ChanPtr<baseds::RpcInputChType> inputCh, rt::ChanPtr<std::string> outputCh,
         const kuvrpc::RpcContext& rpcCtx, std::shared_ptr<ServerImpl> serverImpl, std::string debugName,
         rt::TimerService& timers);
  ~KuvRpc() override;

 private:
  friend class RpcRequestHandler;
  friend class RpcResponseHandler;
  friend std::shared_ptr<KuvRpc> MakeKuvRpcWithChannels(rt::ChanPtr<baseds::RpcInputChType>,
                                                        rt::ChanPtr<std::string>, const kuvrpc::RpcContext&,
                                                        std::shared_ptr<ServerImpl>, std::string, rt::TimerService*);

  // A request this endpoint sent and still waits on.
  struct rpcData {
    std::string Command;  // for log lines
    std::string Route;    // for log lines
    rt::ChanPtr<RpcMessage> ResCh;  // null for a one-shot request (Handler's slot)
    std::shared_ptr<RpcRequestHandler> Handler;
  };

  // How a request goes out: with a handle for its responses, as a one-shot
  // request whose first response the caller waits for, or as a command
  // without response and handle (waiting within the time limit for room in
  // the output, or, NoWait, leaving what the output cannot take at once to
  // sendWhenRoom).
  enum class SendWay { kHandle, kOneShot, kCommand, kCommandNoWait };
  struct SendOptions {
    SendWay Way = SendWay::kHandle;
    int64_t TimeoutMs = 0;  // 0 or less: kuvrpc::kDefaultRpcTimeoutMs
    std::string_view Route;
    bool NoResponse = false;  // no reqid, nothing awaited (always for a command)
    baseds::LinkId OnBehalfOf = baseds::NoLinkId;
    // Never waits for room in the output: what it cannot take at once is
    // offered again once it has room (SendRpcRequestAsync).
    bool NeverWait = false;
    // A one-shot request's completion callback (SendRpcRequestAsync).
    std::function<void(std::optional<RpcMessage>)> OnComplete;
  };
  static SendOptions commandOptions(SendWay way, const kuvrpc::RpcOpts* opts);
  base::Result<std::shared_ptr<RpcRequestHandler>> sendRequestInternal(std::string_view command,
                                                                       json::RawMessage&& data,
                                                                       const SendOptions& opts);
  // How long a send that never waits may leave its bytes waiting for room:
  // while Ctx lasts (a sent request's own context), or, without one, for
  // TimeoutMs (0 or less: the default) from the refusal, in a context of
  // the write's own whose timer is released once the bytes are out or
  // dropped.
  struct WhenRoomBound {
    const rt::Context* Ctx = nullptr;
    int64_t TimeoutMs = 0;
  };
  // The one way of every send that must never wait (SendRpcRequestAsync,
  // SendCommandNoWait, the responses of requests served in the loop). The
  // bytes are written now when the output takes them and nothing sent this
  // way on behalf of onBehalfOf still waits; otherwise they wait behind
  // those, in order, until bound ends: a pacing direct output is offered
  // the first of them each time it calls back (one call back due per
  // waiting write, so the router counts each), holding no thread; else one
  // task per endpoint waits for room in OutputCh for all of them. When the
  // endpoint stops or its peer ends, what waits is dropped. lastOf: the
  // served request whose final response the bytes are; it is over once
  // they are out or dropped (RequestDone then, not before). kOk: written
  // or waiting; kClosed: the endpoint has stopped (dropped).
  rt::ChanStatus sendWhenRoom(std::string&& bytes, const WhenRoomBound& bound, baseds::LinkId onBehalfOf,
                              std::shared_ptr<RpcResponseHandler> lastOf = nullptr);
  struct PendingWrite;
  struct UnsentQueue {
    std::list<std::shared_ptr<PendingWrite>> Writes;  // in the order they were sent
    bool Offering = false;  // someone offers its writes (offerWhenRoom)
    bool Again = false;     // the offerer is to look again before it stops
    rt::CancelFunc StopWait;  // ends the line's task's wait for room, while it waits
  };
  // Which line a write waits in: its link's for a pacing output (room is
  // that link's), the one line of OutputCh otherwise.
  baseds::LinkId unsentKey(baseds::LinkId onBehalfOf) const;
  bool hasUnsent(baseds::LinkId key) EXCLUDES(unsentLock_);
  // One offer of w's bytes that never waits: kOk taken, kTimedOut refused,
  // kClosed the endpoint has stopped.
  rt::ChanStatus offerNow(PendingWrite& w);
  // Offers the line's writes in order while the output takes them: on the
  // calling thread for a pacing output, else from the line's one task
  // (mayWait). One offerer per line at a time; a call meanwhile makes it
  // look again.
  void offerWhenRoom(baseds::LinkId key) EXCLUDES(unsentLock_);
  void runUnsent(baseds::LinkId key, bool mayWait) EXCLUDES(unsentLock_);
  // Asks a pacing output to call back once w would be taken (RoomDue set).
  void askRoomFor(DirectOutput& out, const std::shared_ptr<PendingWrite>& w);
  // A call back of the output's for w has come.
  void roomFor(const std::shared_ptr<PendingWrite>& w) EXCLUDES(unsentLock_);
  // w's bound has ended: out of its line, dropped (or left to its offerer).
  void expireUnsent(const std::shared_ptr<PendingWrite>& w) EXCLUDES(unsentLock_);
  // Drops every waiting write (the endpoint has stopped, or its peer ended).
  void dropUnsent() EXCLUDES(unsentLock_);
  // w is out of its line, written or dropped: its timer and its bytes are
  // released, and its request is over.
  void finishUnsent(PendingWrite& w) EXCLUDES(unsentLock_);
  // Reports an ended request context to the loop (or finishes the request
  // itself once the loop has stopped).
  void retrySendTimeout(const std::string& reqId);
  // Finishes a pending request: with an error, queues {resid, error} first
  // (dropped when the queue is full); then forgets it, closes its queue and
  // ends its context. Nothing when there is no such request.
  void unregisterRpc(const std::string& reqId, const std::optional<base::Error>& err);

  // Every outgoing message goes through here: the direct output when it
  // takes the message, else OutputCh, waiting within bound (a context or a
  // duration).
  template <typename Bound>
  rt::ChanStatus sendOutput(std::string&& bytes, const Bound& bound, baseds::LinkId onBehalfOf = baseds::NoLinkId) {
    DirectOutput* out = directOutput_.load(std::memory_order_acquire);
    if (out != nullptr) {
      if (out->TryWriteNowFor(bytes, onBehalfOf)) return rt::ChanStatus::kOk;
      if (out->PacesSenders()) return waitForRoomAndWrite(*out, bytes, onBehalfOf, bound);
    }
    return OutputCh->Send(std::move(bytes), bound);
  }
  // Offers bytes to a pacing output each time it has room, until it takes
  // them (kOk), the bound ends (kCanceled for a context, kTimedOut for a
  // time limit) or the endpoint stops (kClosed).
  rt::ChanStatus waitForRoomAndWrite(DirectOutput& out, std::string& bytes, baseds::LinkId onBehalfOf,
                                     const rt::Context& ctx);
  rt::ChanStatus waitForRoomAndWrite(DirectOutput& out, std::string& bytes, baseds::LinkId onBehalfOf,
                                     rt::Duration timeout);
  rt::ChanStatus waitForRoomAndWriteUntil(DirectOutput& out, std::string& bytes, baseds::LinkId onBehalfOf,
                                          const rt::Context* ctx, rt::Duration timeout);
  // Tells the direct output, once per served request, that it is over.
  void requestDone(RpcResponseHandler& handler);
  // The writer of a request's final response claims its report (false:
  // made already, or claimed); releaseLast gives the claim back, making the
  // report asked for meanwhile.
  static bool claimLast(RpcResponseHandler& handler);
  void releaseLast(RpcResponseHandler& handler);
  // Offers a claimed final response to out as its last; true when taken,
  // the request reported over with it.
  static bool writeLast(DirectOutput& out, RpcResponseHandler& handler, std::string& bytes);
  // Offers a request's final response to the direct output as its last
  // (TryWriteLastFor), unless the request has been reported over already;
  // true when taken (bytes consumed).
  bool tryWriteLast(RpcResponseHandler& handler, std::string& bytes);

  void runServer();
  // Starts the loop unless it runs (on-demand endpoints).
  void ensureLoop() EXCLUDES(idleLock_);
  // True, with the loop marked as not running, when an on-demand loop has
  // nothing to do; the loop then ends without stopping the endpoint.
  bool stopLoopIfIdle() EXCLUDES(idleLock_);
  // Handles in. With mayWait false, a response whose request's queue is
  // full, or a stream packet the broker's full inbound queue cannot take,
  // is left alone (false, in untouched): only the loop waits for room, and
  // never holding loopLock_.
  [[nodiscard]] bool handleInput(baseds::RpcInputChType& in, bool mayWait);
  // Handles up to max messages of InputCh; true when the loop must act: on
  // a message left in waitingInput_ to wait for room, or a closed InputCh.
  bool takeInput_withLoopLock(size_t* taken, size_t max) REQUIRES(loopLock_);
  [[nodiscard]] bool sendRespWithBlockMessage(RpcMessage&& msg, bool mayWait);
  void cancelRequest(const std::string& reqId);
  // Hand a stream packet to the broker; with mayWait false, false when its
  // inbound queue has no room (nothing done then).
  [[nodiscard]] bool handleStreamData(const RpcMessage& msg, bool mayWait);
  [[nodiscard]] bool handleStreamAck(const RpcMessage& msg, bool mayWait);
  void handleRequestInternal(RpcMessage&& msg, baseds::LinkId ingressLinkId, std::shared_ptr<ServerImpl> impl,
                             bool getter);
  // The implementation and whether command is one of its getters.
  std::shared_ptr<ServerImpl> implFor(std::string_view command, bool* getter);
  void handleEventRecv(const RpcMessage& msg);
  void registerResponseHandler(const std::shared_ptr<RpcResponseHandler>& handler);
  void unregisterResponseHandler(const std::string& reqId, const RpcResponseHandler* handler);
  void setServerDone();
  // The peer can send nothing more (a PeerEnded record): see the top.
  void peerEnded();

  // Lock, RpcMap, ResponseHandlerMap and ServerDone (and the public
  // fields) keep the names the endpoint's state is known by; the fields of
  // its own are lowerCamel with a trailing underscore, its locks named
  // ...Lock_, and the fields of its records UpperCamel.

  // Held by whoever runs the loop's work: the loop, or a feeder in
  // TryHandleInputNow (which only tries it). Taken before Lock.
  base::Mutex loopLock_;
  // Set by the loop while it waits, without loopLock_, for room for a
  // message (a response's queue, the broker's inbound one): feeders then
  // leave their input to InputCh, keeping its order.
  std::atomic<bool> loopWaiting_{false};
  // A message a feeder took that must wait for room: the loop's to handle.
  std::optional<baseds::RpcInputChType> waitingInput_ GUARDED_BY(loopLock_);
  // Input was queued for FlushOutput since its taker last looked.
  std::atomic<bool> inputWanted_{false};

  mutable base::Mutex rpcCtxLock_;  // leaf
  std::shared_ptr<const kuvrpc::RpcContext> rpcCtx_ GUARDED_BY(rpcCtxLock_);

  base::Mutex Lock;  // taken before a one-shot slot lock only
  std::unordered_map<std::string, rpcData> RpcMap GUARDED_BY(Lock);
  std::shared_ptr<ServerImpl> serverImpl_ GUARDED_BY(Lock);
  std::unordered_map<std::string, std::shared_ptr<RpcResponseHandler>> ResponseHandlerMap GUARDED_BY(Lock);
  // The local links gone last (LinkGone with cancelServed), newest at the
  // back: a request of theirs that starts only now is cancelled at once.
  std::deque<baseds::LinkId> goneLinks_ GUARDED_BY(Lock);
  bool ServerDone GUARDED_BY(Lock) = false;
  bool peerEnded_ GUARDED_BY(Lock) = false;
  std::atomic<bool> peerEndedHint_{false};  // peerEnded_, readable without Lock for a quick refusal
  std::atomic<bool> serverDoneHint_{false};  // ServerDone, readable without Lock for a quick refusal

  std::shared_ptr<DirectOutput> directOutputOwner_ GUARDED_BY(Lock);  // set once
  std::atomic<DirectOutput*> directOutput_{nullptr};

  // What sends that never wait left for the output, by line (unsentKey);
  // the fields of the writes marked so are guarded by it too. A leaf.
  base::Mutex unsentLock_;
  std::unordered_map<baseds::LinkId, UnsentQueue> unsent_ GUARDED_BY(unsentLock_);
  std::atomic<size_t> unsentWrites_{0};  // in all lines; changed under unsentLock_

  // What a deadline earlier than planned wakes: the loop's selector, and
  // an on-demand loop that is not running.
  struct LoopWake {
    explicit LoopWake(rt::ChanPtr<char> ch) : Ch(std::move(ch)) {}
    const rt::ChanPtr<char> Ch;
    std::weak_ptr<KuvRpc> Rpc;  // written once, before OnDemand is first set
    std::atomic<bool> OnDemand{false};
  };

  rt::TimerService& sharedTimers_;  // the clock, and the deadlines once the loop has stopped
  const rt::ChanPtr<char> timerWakeCh_;  // wakes the loop for an earlier deadline
  const std::shared_ptr<LoopWake> loopWake_;
  base::Mutex idleLock_;  // a leaf
  // Started by the maker; stays set once the endpoint has stopped.
  bool loopRunning_ GUARDED_BY(idleLock_) = true;
  const std::shared_ptr<rt::LoopTimers> timers_;  // every deadline of the endpoint, run by the loop
  const std::shared_ptr<EventListener> eventListener_;
  // What SendRpcMessage put into InputCh that the loop has not taken yet,
  // and the router's wake-up once it has taken enough after a refusal.
  std::atomic<size_t> inputBytes_{0};
  std::atomic<bool> wantRoom_{false};
  std::shared_ptr<std::function<void()>> roomFn_ GUARDED_BY(Lock);
  void afterInputTaken(size_t bytes);
  // What serves the requests that are no getters.
  const std::shared_ptr<rt::TaskRunner> requestRunner_ = rt::TaskRunner::Make("KuvRpc:handleRequest");
  // Both set before the loop starts.
  std::shared_ptr<kuvrpc::StreamPacketReceiver> streamBroker_;
  std::shared_ptr<streamclient::Broker> streamClientBroker_;
};

// Makes an endpoint over the given channels (null: a new channel of 32) and
// starts its loop. serverImpl may be null. The endpoint measures its time
// limits on timers (null: rt::TimerService::Default()), which must outlive
// it and every task it starts.
std::shared_ptr<KuvRpc> MakeKuvRpcWithChannels(rt::ChanPtr<baseds::RpcInputChType> inputCh,
                                               rt::ChanPtr<std::string> outputCh, const kuvrpc::RpcContext& rpcCtx,
                                               std::shared_ptr<ServerImpl> serverImpl, std::string debugName,
                                               rt::TimerService* timers = nullptr);

// The same with both channels made by the endpoint: for endpoints that only a
// router feeds.
std::shared_ptr<KuvRpc> MakeKuvRpc(const kuvrpc::RpcContext& rpcCtx, std::shared_ptr<ServerImpl> serverImpl,
                                   std::string debugName, rt::TimerService* timers = nullptr);

// Readers of a served request's context; null / "" for any other context.
std::shared_ptr<KuvRpc> GetKuvRpcFromContext(const rt::Context& ctx);
std::shared_ptr<RpcResponseHandler> GetRpcResponseHandlerFromContext(const rt::Context& ctx);
std::string GetRpcSourceFromContext(const rt::Context& ctx);

// What an endpoint's stream broker sends through: each packet as a command
// without response ("streamdataack", "streamdata") to opts.Route, through
// SendCommand. Holds the endpoint weakly (the endpoint owns its broker, which
// owns the adapter); once the endpoint is gone, sends fail with "server is no
// longer running, cannot send new requests".
class KuvRpcStreamClientAdapter final : public kuvrpc::StreamRpcInterface {
 public:
  explicit KuvRpcStreamClientAdapter(std::weak_ptr<KuvRpc> rpc) : rpc_(std::move(rpc)) {}
  base::Result<> StreamDataAckCommand(const kuvrpc::CommandStreamAckData& ack, const kuvrpc::RpcOpts& opts) override;
  base::Result<> StreamDataCommand(const kuvrpc::CommandStreamData& data, const kuvrpc::RpcOpts& opts) override;
  bool HasRoom(int32_t onBehalfOf) override;
  void WhenRoom(int32_t onBehalfOf, std::function<void()> fn) override;

 private:
  std::weak_ptr<KuvRpc> rpc_;
};

std::shared_ptr<KuvRpcStreamClientAdapter> AdaptKuvRpc(const std::shared_ptr<KuvRpc>& rpc);

}  // namespace kuvutil
