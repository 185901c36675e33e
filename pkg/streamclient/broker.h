// Broker: the stream broker of one RPC endpoint.
//
// It keeps the endpoint's stream readers and writers by stream id, with the
// route of each stream's reading and writing side, and moves their packets:
//   - outbound packets (writers' data, readers' acknowledgements) leave from
//     one FIFO work queue through the endpoint's StreamRpcInterface, to the
//     reader route and the writer route of their stream;
//   - inbound packets (handed over by the endpoint in arrival order) reach
//     their reader or writer from a second FIFO queue.
// Each queue has one worker task, started by its first packet. A panic while
// one packet is handled is logged ("[panic] in streamclient:sendworker" or
// "...:recvworker") and ends only that packet's handling.
//
// Opening a stream is not the broker's business: the reading side calls
// CreateStreamReader and puts the StreamMeta into a request to the writing
// side, which calls CreateStreamWriter (or AttachStreamWriter with a
// StreamWriter of its own) with it.
//
// Registry rules:
//   - A reader is forgotten once its acknowledgement with fin or cancel has
//     been sent; a writer once an acknowledgement with cancel has been
//     delivered to it, or one with fin that it took as the end (after its
//     final packet), or by DetachStreamWriter, or kEndedStreamGrace after it
//     was drained (StreamWriter::Drained: its final packet sent and every
//     byte acknowledged), fin or not: a reader that never sends fin pins
//     nothing. A writer whose reader gives no sign at all keeps waiting.
//   - An acknowledgement goes out only while the broker knows a writer route
//     for its stream (an empty route is a route: it goes out with no route,
//     which routers deliver by their default); otherwise it is dropped. Data
//     packets always go out, to the reader route or none.
//   - A data packet for a stream without a reader is answered with
//     {seq: the packet's, rwnd: 0, cancel, error: "stream reader not found"},
//     at most once per second and stream id (monotonic time).
//   - The routes a stream leaves behind stay for kEndedStreamGrace after it
//     ended, and at least until every packet queued before its end has gone
//     out: the writer route of a removed reader (late packets still get that
//     answer, and the reader's later acknowledgements still go out), the
//     reader route of a removed writer (its final packet still goes out).
//     Then they go, unless the id has a reader or writer again. The times of
//     "stream reader not found" answers go after kReaderErrorInterval. So
//     neither ended streams nor stray stream ids leave anything behind for
//     long; a timer on the broker's Timers does the sweeping.
//   - Acknowledgements for unknown writers are dropped; failures to send are
//     ignored (the stream stalls until one side closes it).
//   - ReaderRouteGone(route) cancels every writer whose reader route it is,
//     as the reader's own cancel would (through the receive queue, so the
//     writer's earlier acknowledgements come first): that reader can never
//     acknowledge again, and nothing more of the stream goes out, its final
//     packet included (the route, unbound, would lead elsewhere). LinkGone(link) cancels likewise every writer made
//     on behalf of that link (CreateStreamWriter's onBehalfOf), wherever its
//     reader is: nobody wants what the link asked for any more.
//   - PeerGone(text), in its turn after the packets received before it, ends
//     every registered reader with the error text (Reader::Fail: what it
//     holds is still read first) and cancels every writer: the connection
//     the endpoint's peer was on has closed.
//
// Links: a stream made on behalf of a router link (the ingress link of the
// request that opened it; 0 for none) sends its packets with that link as
// RpcOpts::OnBehalfOf: the writer's data, and the reader's acknowledgements.
// The broker tells writers (HasRoom, WhenRoom) that its output has no room
// while its send queue holds kMaxQueuedSendBytes of data or more, or while
// the endpoint's output has none for the writer's link.
//
// Inbound packets wait in a bounded queue: RecvData and RecvAck wait (the
// endpoint's loop that hands them over waits, which its router sees as an
// endpoint with no room) while it holds kMaxRecvQueueItems packets or
// kMaxRecvQueueBytes of data or more; one packet of any size always fits
// into an empty queue, and packets are never dropped or reordered.
// TryRecvData and TryRecvAck, for a caller that must not wait (a feeder
// handling the endpoint's input in place of its loop), refuse instead,
// leaving the packet with the caller.
//
// Life: the owning endpoint calls Stop when it stops: both queues close, the
// workers finish what is queued (sends then fail at once) and end; later
// packets are dropped, and a RecvData waiting for room returns. Close does
// the same and waits for the workers. Destroying the broker stops it.
//
// Thread safety: every operation may be called from any thread. SendAck,
// SendData, ReaderRouteGone and LinkGone only queue and never wait; RecvData and
// RecvAck wait only for room in the receive queue, and must never be called
// by a reader or writer on the receive worker. Lock order: a reader's or
// writer's lock, then a queue's lock or the room check; the broker's own
// lock guards only its registries, is a leaf, and is released before the
// broker calls a reader, a writer or the endpoint.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pkg/base/mutex.h"
#include "pkg/base/result.h"
#include "pkg/kuvrpc/streamtypes.h"
#include "pkg/rt/clock.h"
#include "pkg/rt/timer.h"
#include "pkg/streamclient/reader.h"
#include "pkg/streamclient/streamclient.h"
#include "pkg/streamclient/writer.h"
#include "pkg/utilds/workqueue.h"

namespace streamclient {

inline constexpr auto kReaderErrorInterval = std::chrono::seconds(1);
inline constexpr auto kEndedStreamGrace = std::chrono::seconds(5);
inline constexpr size_t kMaxRecvQueueItems = 4096;
inline constexpr size_t kMaxRecvQueueBytes = 4 << 20;
inline constexpr size_t kMaxQueuedSendBytes = 2 << 20;

class Broker final : public kuvrpc::StreamPacketReceiver,
                     public DataSender,
                     public AckSender,
                     public std::enable_shared_from_this<Broker> {
 public:
  struct Key {
    explicit Key() = default;
  };
  Broker(Key, std::shared_ptr<StreamRpcInterface> rpcClient, rt::Timers& timers);
  ~Broker() override;

  // A new reader for a stream whose bytes start at offset 0 (or startSeq),
  // registered under a random v4 UUID, and the StreamMeta to send to the
  // writing side. window is the receive window in bytes; onBehalfOf the
  // router link its acknowledgements are sent on behalf of.
  std::pair<std::shared_ptr<Reader>, kuvrpc::StreamMeta> CreateStreamReader(const std::string& readerRoute,
                                                                           const std::string& writerRoute,
                                                                           int64_t window, int32_t onBehalfOf = 0);
  std::pair<std::shared_ptr<Reader>, kuvrpc::StreamMeta> CreateStreamReaderWithSeq(const std::string& readerRoute,
                                                                                  const std::string& writerRoute,
                                                                                  int64_t window, int64_t startSeq,
                                                                                  int32_t onBehalfOf = 0);

  // A new writer for the stream meta describes, sending on behalf of router
  // link onBehalfOf. Fails with "writer already registered for stream id
  // <id>" when the stream has one.
  base::Result<std::shared_ptr<Writer>> CreateStreamWriter(const kuvrpc::StreamMeta& meta, int32_t onBehalfOf = 0);

  // Registers writer for meta's stream, with its routes. Fails with "writer
  // already registered for stream id <id>" and changes nothing when the
  // stream has a writer.
  base::Result<> AttachStreamWriter(const kuvrpc::StreamMeta& meta, std::shared_ptr<StreamWriter> writer);
  // Forgets the stream's writer and writer route; nothing when there is none.
  void DetachStreamWriter(const std::string& streamId);

  // AckSender, DataSender: queue one outbound packet. While the send worker
  // is busy, outbound packets are batched at the tail of its queue:
  //   - bytes from SendDataBytes that directly follow those of the same
  //     stream's data packet at the tail join it, up to 128 KiB (they are
  //     Base64-encoded by the send worker);
  //   - a plain acknowledgement (no fin, cancel or error) replaces the same
  //     stream's plain acknowledgement at the tail when it reports as much
  //     or more (a higher seq, or the same seq and as much room or more):
  //     it carries the reader's whole state, so the writer ends up where the
  //     two would have taken it.
  // Packets still leave in the order they were queued.
  void SendAck(kuvrpc::CommandStreamAckData ack) override;
  void SendData(kuvrpc::CommandStreamData pk) override;
  void SendDataBytes(const std::string& id, int64_t seq, std::string_view bytes) override;
  bool HasRoom(int32_t onBehalfOf) override;
  void WhenRoom(int32_t onBehalfOf, std::function<void()> fn) override;
  // StreamPacketReceiver: queue one inbound packet, waiting for room (see
  // above).
  void RecvData(const kuvrpc::CommandStreamData& pk) override;
  void RecvAck(const kuvrpc::CommandStreamAckData& ack) override;
  void RecvData(kuvrpc::CommandStreamData&& pk);
  bool TryRecvData(kuvrpc::CommandStreamData& pk) override;
  bool TryRecvAck(const kuvrpc::CommandStreamAckData& ack) override;
  void ReaderRouteGone(const std::string& routeId) override;
  void LinkGone(int32_t linkId) override;
  void PeerGone(const std::string& errText) override;

  // Diagnostics: what the registries hold, and what the queues hold.
  struct Counts {
    size_t readers = 0, writers = 0, readerRoutes = 0, writerRoutes = 0, onBehalfOf = 0;
    size_t errorTimes = 0;  // "stream reader not found" answers remembered
    size_t expiring = 0;    // ended streams and answer times waiting for their sweep
    size_t recvQueued = 0, recvQueuedBytes = 0, recvProducersWaiting = 0;
    size_t sendQueuedBytes = 0;
  };
  Counts GetCounts();

  void Stop();
  void Close();
  // Waits up to timeout for both workers to end (after Stop); true when they
  // have, or never started.
  bool WaitFor(rt::Duration timeout);

 private:
  struct workItem {
    std::string workType;  // "sendack", "senddata", "recvdata", "recvack" or "peergone"
    kuvrpc::CommandStreamAckData ackPk;
    kuvrpc::CommandStreamData dataPk;
    // "senddata" from SendDataBytes: the packet's bytes, encoded into
    // dataPk.Data64 by the send worker; "peergone": the readers' error text.
    std::string payload;
    // Outbound: the order in which items were made (a merged item keeps the
    // latest), so the sweep knows what has gone out.
    uint64_t stamp = 0;
  };
  static bool mergeSendWork(workItem& tail, workItem& item);
  static size_t itemCost(const workItem& item);
  bool enqueueSend(workItem&& item, bool merge);

  void processSendWork(workItem&& item);
  void processRecvWork(workItem&& item);
  void processSendAck(const kuvrpc::CommandStreamAckData& ack);
  void processSendData(kuvrpc::CommandStreamData& pk, const std::string& payload);
  void processRecvData(kuvrpc::CommandStreamData&& pk);
  void processRecvAck(const kuvrpc::CommandStreamAckData& ack);
  void processPeerGone(const std::string& errText);
  void cleanupReader(const std::string& id);
  void cleanupWriter(const std::string& id);
  // Cancels the writers of these streams, as their readers' cancel would.
  void cancelWriters(std::vector<std::string> ids);
  // The writer of stream id is drained: it goes once the grace is over.
  void writerDrained(const std::string& id, const std::shared_ptr<StreamWriter>& writer);
  // Remembers that stream id ended: its routes go once the grace is over.
  void streamEnded_withLock(const std::string& id) REQUIRES(lock_);
  // Forgets answer times older than kReaderErrorInterval (they no longer
  // hold an answer back) and the routes of streams ended longer than the
  // grace ago; at most a batch at a time. Then arms the timer for the next.
  void sweep_withLock(rt::TimePoint now, std::vector<std::shared_ptr<StreamWriter>>& dropped) REQUIRES(lock_);
  void armSweep_withLock(rt::TimePoint now) REQUIRES(lock_);
  void scheduleSweep_withLock(rt::TimePoint at) REQUIRES(lock_);
  void sweepTimerFired();
  void afterSendWork();
  friend std::shared_ptr<Broker> NewBroker(std::shared_ptr<StreamRpcInterface>, rt::Timers&);

  base::Mutex lock_;
  const std::shared_ptr<StreamRpcInterface> rpcClient_;
  rt::Timers& timers_;
  rt::Clock& clock_;
  std::unordered_map<std::string, std::shared_ptr<Reader>> readers_ GUARDED_BY(lock_);
  std::unordered_map<std::string, std::shared_ptr<StreamWriter>> writers_ GUARDED_BY(lock_);
  std::unordered_map<std::string, std::string> readerRoutes_ GUARDED_BY(lock_);
  // Streams whose reader route went away (ReaderRouteGone): their packets
  // have nobody to go to, not even a final one, and are dropped. Kept as
  // long as the stream's reader route would be.
  std::unordered_set<std::string> readerGone_ GUARDED_BY(lock_);
  std::unordered_map<std::string, std::string> writerRoutes_ GUARDED_BY(lock_);
  // The links a stream's packets are sent on behalf of, where not 0: its
  // data (the writer's) and its acknowledgements (the reader's).
  struct links {
    int32_t data = 0;
    int32_t acks = 0;
  };
  std::unordered_map<std::string, links> onBehalfOf_ GUARDED_BY(lock_);
  std::unordered_map<std::string, rt::TimePoint> readerErrorSentTime_ GUARDED_BY(lock_);
  // The entries of readerErrorSentTime_ in the order they were set.
  std::deque<std::pair<rt::TimePoint, std::string>> errorTimeOrder_ GUARDED_BY(lock_);
  // Ended streams in the order they ended: when, the stamp of the last
  // outbound item made by then, and the id; for a drained writer, the writer
  // that goes then (unless the stream has another one by then).
  struct endedStream {
    rt::TimePoint when;
    uint64_t stamp;
    std::string id;
    const StreamWriter* drained = nullptr;
  };
  std::deque<endedStream> ended_ GUARDED_BY(lock_);
  // The streams whose drained writer waits in ended_.
  std::unordered_set<std::string> drained_ GUARDED_BY(lock_);
  rt::Timers::TimerId sweepTimer_ GUARDED_BY(lock_) = 0;
  rt::TimePoint sweepAt_ GUARDED_BY(lock_) = rt::TimePoint::max();
  std::atomic<uint64_t> lastStamp_{0};  // given to the latest outbound item
  std::atomic<uint64_t> sentStamp_{0};  // of the latest item the send worker handled
  // The oldest ended stream is due but waits for its packets to go out: the
  // send worker arms the sweep once they have.
  std::atomic<bool> sweepWaitsForSends_{false};
  // Writers waiting for the send queue to drain: their link and call-back.
  std::vector<std::pair<int32_t, std::function<void()>>> roomWaiters_ GUARDED_BY(lock_);
  // Set by NewBroker before the broker is shared.
  std::unique_ptr<utilds::WorkQueue<workItem>> sendQueue_;
  std::unique_ptr<utilds::WorkQueue<workItem>> recvQueue_;
};

// The broker of an endpoint that sends through rpcClient. timers (and their
// clock) measure the limit on "stream reader not found" answers and run the
// sweep of ended streams; they must outlive the broker.
std::shared_ptr<Broker> NewBroker(std::shared_ptr<StreamRpcInterface> rpcClient,
                                  rt::Timers& timers = rt::TimerService::Default());

}  // namespace streamclient
