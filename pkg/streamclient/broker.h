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
//     final packet), or by DetachStreamWriter.
//   - An acknowledgement goes out only while the broker knows a writer route
//     for its stream (an empty route is a route: it goes out with no route,
//     which routers deliver by their default); otherwise it is dropped. Data
//     packets always go out, to the reader route or none.
//   - A data packet for a stream without a reader is answered with
//     {seq: the packet's, rwnd: 0, cancel, error: "stream reader not found"},
//     at most once per second and stream id (monotonic time).
//   - The routes a stream leaves behind stay for the broker's life: the
//     writer route of a removed reader (late packets still get that answer,
//     and the reader's later acknowledgements still go out), the reader
//     route of a removed writer (its final packet still goes out).
//   - Acknowledgements for unknown writers are dropped; failures to send are
//     ignored (the stream stalls until one side closes it).
//
// Life: the owning endpoint calls Stop when it stops: both queues close, the
// workers finish what is queued (sends then fail at once) and end; later
// packets are dropped. Close does the same and waits for the workers.
// Destroying the broker stops it.
//
// Thread safety: every operation may be called from any thread. SendAck,
// SendData, RecvData and RecvAck only queue and never wait. Lock order: a
// reader's or writer's lock, then a queue's lock; the broker's own lock
// guards only its registries, is a leaf, and is released before the broker
// calls a reader, a writer or the endpoint.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "pkg/base/mutex.h"
#include "pkg/base/result.h"
#include "pkg/kuvrpc/streamtypes.h"
#include "pkg/rt/clock.h"
#include "pkg/streamclient/reader.h"
#include "pkg/streamclient/streamclient.h"
#include "pkg/streamclient/writer.h"
#include "pkg/utilds/workqueue.h"

namespace streamclient {

inline constexpr auto kReaderErrorInterval = std::chrono::seconds(1);

class Broker final : public kuvrpc::StreamPacketReceiver,
                     public DataSender,
                     public AckSender,
                     public std::enable_shared_from_this<Broker> {
 public:
  struct Key {
    explicit Key() = default;
  };
  Broker(Key, std::shared_ptr<StreamRpcInterface> rpcClient, rt::Clock& clock);
  ~Broker() override;

  // A new reader for a stream whose bytes start at offset 0 (or startSeq),
  // registered under a random v4 UUID, and the StreamMeta to send to the
  // writing side. window is the receive window in bytes.
  std::pair<std::shared_ptr<Reader>, kuvrpc::StreamMeta> CreateStreamReader(const std::string& readerRoute,
                                                                           const std::string& writerRoute,
                                                                           int64_t window);
  std::pair<std::shared_ptr<Reader>, kuvrpc::StreamMeta> CreateStreamReaderWithSeq(const std::string& readerRoute,
                                                                                  const std::string& writerRoute,
                                                                                  int64_t window, int64_t startSeq);

  // A new writer for the stream meta describes. Fails with "writer already
  // registered for stream id <id>" when the stream has one.
  base::Result<std::shared_ptr<Writer>> CreateStreamWriter(const kuvrpc::StreamMeta& meta);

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
  // StreamPacketReceiver: queue one inbound packet.
  void RecvData(const kuvrpc::CommandStreamData& pk) override;
  void RecvAck(const kuvrpc::CommandStreamAckData& ack) override;
  void RecvData(kuvrpc::CommandStreamData&& pk);

  void Stop();
  void Close();
  // Waits up to timeout for both workers to end (after Stop); true when they
  // have, or never started.
  bool WaitFor(rt::Duration timeout);

 private:
  struct workItem {
    std::string workType;  // "sendack", "senddata", "recvdata" or "recvack"
    kuvrpc::CommandStreamAckData ackPk;
    kuvrpc::CommandStreamData dataPk;
    // "senddata" from SendDataBytes: the packet's bytes, encoded into
    // dataPk.Data64 by the send worker.
    std::string payload;
  };
  static bool mergeSendWork(workItem& tail, workItem& item);

  void processSendWork(workItem&& item);
  void processRecvWork(workItem&& item);
  void processSendAck(const kuvrpc::CommandStreamAckData& ack);
  void processSendData(kuvrpc::CommandStreamData& pk, const std::string& payload);
  void processRecvData(kuvrpc::CommandStreamData&& pk);
  void processRecvAck(const kuvrpc::CommandStreamAckData& ack);
  void cleanupReader(const std::string& id);
  void cleanupWriter(const std::string& id);
  // Forgets answer times older than kReaderErrorInterval: they no longer
  // hold an answer back, and stray stream ids must not pile up.
  void sweepErrorTimes_withLock(rt::TimePoint now) REQUIRES(lock_);
  friend std::shared_ptr<Broker> NewBroker(std::shared_ptr<StreamRpcInterface>, rt::Clock&);

  base::Mutex lock_;
  const std::shared_ptr<StreamRpcInterface> rpcClient_;
  rt::Clock& clock_;
  std::unordered_map<std::string, std::shared_ptr<Reader>> readers_ GUARDED_BY(lock_);
  std::unordered_map<std::string, std::shared_ptr<StreamWriter>> writers_ GUARDED_BY(lock_);
  std::unordered_map<std::string, std::string> readerRoutes_ GUARDED_BY(lock_);
  std::unordered_map<std::string, std::string> writerRoutes_ GUARDED_BY(lock_);
  std::unordered_map<std::string, rt::TimePoint> readerErrorSentTime_ GUARDED_BY(lock_);
  // The entries of readerErrorSentTime_ in the order they were set.
  std::deque<std::pair<rt::TimePoint, std::string>> errorTimeOrder_ GUARDED_BY(lock_);
  // Set by NewBroker before the broker is shared.
  std::unique_ptr<utilds::WorkQueue<workItem>> sendQueue_;
  std::unique_ptr<utilds::WorkQueue<workItem>> recvQueue_;
};

// The broker of an endpoint that sends through rpcClient. clock measures the
// limit on "stream reader not found" answers and route expiry.
std::shared_ptr<Broker> NewBroker(std::shared_ptr<StreamRpcInterface> rpcClient,
                                  rt::Clock& clock = rt::SystemClock());

}  // namespace streamclient
