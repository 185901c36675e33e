#include "pkg/streamclient/broker.h"

#include <utility>

#include "pkg/base/base64.h"
#include "pkg/base/uuid.h"

namespace streamclient {
namespace {

constexpr std::string_view kSendAck = "sendack";
constexpr std::string_view kSendData = "senddata";
constexpr std::string_view kRecvData = "recvdata";
constexpr std::string_view kRecvAck = "recvack";
constexpr std::string_view kErrReaderNotFound = "stream reader not found";
// Joined packets stay well inside a window, so the stream keeps several in
// flight, and their buffers stay small enough for the allocator's heap.
constexpr int64_t kMaxJoinedPayload = 128 << 10;

}  // namespace

Broker::Broker(Key, std::shared_ptr<StreamRpcInterface> rpcClient, rt::Clock& clock)
    : rpcClient_(std::move(rpcClient)), clock_(clock) {}

Broker::~Broker() = default;  // the queues close and let their workers go

std::shared_ptr<Broker> NewBroker(std::shared_ptr<StreamRpcInterface> rpcClient, rt::Clock& clock) {
  auto b = std::make_shared<Broker>(Broker::Key(), std::move(rpcClient), clock);
  // The workers hold the broker only while they handle an item, so the
  // broker goes with its endpoint.
  std::weak_ptr<Broker> weak = b;
  b->sendQueue_ = utilds::NewWorkQueue<Broker::workItem>("streamclient:sendworker", [weak](Broker::workItem&& item) {
    if (std::shared_ptr<Broker> self = weak.lock()) self->processSendWork(std::move(item));
  });
  b->recvQueue_ = utilds::NewWorkQueue<Broker::workItem>("streamclient:recvworker", [weak](Broker::workItem&& item) {
    if (std::shared_ptr<Broker> self = weak.lock()) self->processRecvWork(std::move(item));
  });
  return b;
}

// ---------------------------------------------------------------------------
// Registry

std::pair<std::shared_ptr<Reader>, kuvrpc::StreamMeta> Broker::CreateStreamReader(const std::string& readerRoute,
                                                                                 const std::string& writerRoute,
                                                                                 int64_t window) {
  return CreateStreamReaderWithSeq(readerRoute, writerRoute, window, 0);
}

std::pair<std::shared_ptr<Reader>, kuvrpc::StreamMeta> Broker::CreateStreamReaderWithSeq(
    const std::string& readerRoute, const std::string& writerRoute, int64_t window, int64_t startSeq) {
  std::string id = base::UUID::NewV4().String();
  auto reader = NewReader(id, weak_from_this(), window, startSeq);
  {
    base::MutexLock lock(lock_);
    readers_[id] = reader;
    readerRoutes_[id] = readerRoute;
    writerRoutes_[id] = writerRoute;
  }
  return {std::move(reader), kuvrpc::StreamMeta{id, window, readerRoute, writerRoute}};
}

base::Result<std::shared_ptr<Writer>> Broker::CreateStreamWriter(const kuvrpc::StreamMeta& meta) {
  auto writer = NewWriter(meta.Id, weak_from_this(), meta.RWnd);
  if (auto r = AttachStreamWriter(meta, writer); !r) return r.error();
  return writer;
}

base::Result<> Broker::AttachStreamWriter(const kuvrpc::StreamMeta& meta, std::shared_ptr<StreamWriter> writer) {
  base::MutexLock lock(lock_);
  if (writers_.count(meta.Id) != 0) return base::Errorf("writer already registered for stream id {}", meta.Id);
  writers_[meta.Id] = std::move(writer);
  readerRoutes_[meta.Id] = meta.ReaderRouteId;
  writerRoutes_[meta.Id] = meta.WriterRouteId;
  return {};
}

void Broker::DetachStreamWriter(const std::string& streamId) { cleanupWriter(streamId); }

void Broker::cleanupReader(const std::string& id) {
  std::shared_ptr<Reader> dropped;  // released outside the lock
  base::MutexLock lock(lock_);
  if (auto it = readers_.find(id); it != readers_.end()) {
    dropped = std::move(it->second);
    readers_.erase(it);
  }
  readerRoutes_.erase(id);
  readerErrorSentTime_.erase(id);
}

void Broker::cleanupWriter(const std::string& id) {
  std::shared_ptr<StreamWriter> dropped;
  base::MutexLock lock(lock_);
  if (auto it = writers_.find(id); it != writers_.end()) {
    dropped = std::move(it->second);
    writers_.erase(it);
  }
  writerRoutes_.erase(id);
}

void Broker::sweepErrorTimes_withLock(rt::TimePoint now) {
  while (!errorTimeOrder_.empty() && now - errorTimeOrder_.front().first >= kReaderErrorInterval) {
    auto& [when, id] = errorTimeOrder_.front();
    auto it = readerErrorSentTime_.find(id);
    if (it != readerErrorSentTime_.end() && it->second == when) readerErrorSentTime_.erase(it);
    errorTimeOrder_.pop_front();
  }
}

// ---------------------------------------------------------------------------
// Queueing

bool Broker::mergeSendWork(workItem& tail, workItem& item) {
  if (tail.workType != item.workType) return false;
  if (item.workType == kSendData) {
    // Only bytes not yet encoded join, and never a packet that ends the stream.
    const kuvrpc::CommandStreamData& t = tail.dataPk;
    const kuvrpc::CommandStreamData& p = item.dataPk;
    if (tail.payload.empty() || item.payload.empty() || t.Eof || !t.Error.empty() || p.Eof || !p.Error.empty()) {
      return false;
    }
    if (t.Id != p.Id || t.Seq + static_cast<int64_t>(tail.payload.size()) != p.Seq) return false;
    if (static_cast<int64_t>(tail.payload.size() + item.payload.size()) > kMaxJoinedPayload) return false;
    tail.payload.append(item.payload);
    return true;
  }
  if (item.workType == kSendAck) {
    const kuvrpc::CommandStreamAckData& t = tail.ackPk;
    const kuvrpc::CommandStreamAckData& a = item.ackPk;
    if (t.Id != a.Id || t.Fin || t.Cancel || !t.Error.empty() || a.Fin || a.Cancel || !a.Error.empty()) return false;
    if (a.Seq < t.Seq || (a.Seq == t.Seq && a.RWnd < t.RWnd)) return false;
    tail.ackPk = std::move(item.ackPk);
    return true;
  }
  return false;
}

void Broker::SendAck(kuvrpc::CommandStreamAckData ack) {
  (void)sendQueue_->EnqueueOrMerge(workItem{std::string(kSendAck), std::move(ack), {}, {}}, &Broker::mergeSendWork);
}

void Broker::SendData(kuvrpc::CommandStreamData pk) {
  (void)sendQueue_->Enqueue(workItem{std::string(kSendData), {}, std::move(pk), {}});
}

void Broker::SendDataBytes(const std::string& id, int64_t seq, std::string_view bytes) {
  if (bytes.empty()) return;
  workItem item{std::string(kSendData), {}, {}, {}};
  item.dataPk.Id = id;
  item.dataPk.Seq = seq;
  item.payload.assign(bytes);
  (void)sendQueue_->EnqueueOrMerge(std::move(item), &Broker::mergeSendWork);
}

void Broker::RecvData(const kuvrpc::CommandStreamData& pk) { RecvData(kuvrpc::CommandStreamData(pk)); }

void Broker::RecvData(kuvrpc::CommandStreamData&& pk) {
  (void)recvQueue_->Enqueue(workItem{std::string(kRecvData), {}, std::move(pk), {}});
}

void Broker::RecvAck(const kuvrpc::CommandStreamAckData& ack) {
  (void)recvQueue_->Enqueue(workItem{std::string(kRecvAck), ack, {}, {}});
}

void Broker::Stop() {
  sendQueue_->Close(false);
  recvQueue_->Close(false);
}

void Broker::Close() {
  Stop();
  sendQueue_->Wait();
  recvQueue_->Wait();
}

bool Broker::WaitFor(rt::Duration timeout) {
  const rt::TimePoint deadline = std::chrono::steady_clock::now() + timeout;
  if (!sendQueue_->WaitFor(timeout)) return false;
  return recvQueue_->WaitFor(std::max(rt::Duration::zero(), deadline - std::chrono::steady_clock::now()));
}

// ---------------------------------------------------------------------------
// The send worker

void Broker::processSendWork(workItem&& item) {
  if (item.workType == kSendAck) {
    processSendAck(item.ackPk);
  } else if (item.workType == kSendData) {
    processSendData(item.dataPk, item.payload);
  }
}

void Broker::processSendAck(const kuvrpc::CommandStreamAckData& ack) {
  std::string route;
  {
    base::MutexLock lock(lock_);
    auto it = writerRoutes_.find(ack.Id);
    if (it == writerRoutes_.end()) return;
    route = it->second;
  }
  kuvrpc::RpcOpts opts;
  opts.Route = std::move(route);
  opts.NoResponse = true;
  (void)rpcClient_->StreamDataAckCommand(ack, opts);
  if (ack.Fin || ack.Cancel) cleanupReader(ack.Id);
}

void Broker::processSendData(kuvrpc::CommandStreamData& pk, const std::string& payload) {
  if (!payload.empty()) pk.Data64 = base::Base64Encode(payload);
  kuvrpc::RpcOpts opts;
  {
    base::MutexLock lock(lock_);
    if (auto it = readerRoutes_.find(pk.Id); it != readerRoutes_.end()) opts.Route = it->second;
  }
  opts.NoResponse = true;
  (void)rpcClient_->StreamDataCommand(pk, opts);
}

// ---------------------------------------------------------------------------
// The receive worker

void Broker::processRecvWork(workItem&& item) {
  if (item.workType == kRecvAck) {
    processRecvAck(item.ackPk);
  } else if (item.workType == kRecvData) {
    processRecvData(std::move(item.dataPk));
  }
}

void Broker::processRecvData(kuvrpc::CommandStreamData&& pk) {
  std::shared_ptr<Reader> reader;
  {
    base::MutexLock lock(lock_);
    if (auto it = readers_.find(pk.Id); it != readers_.end()) {
      reader = it->second;
    } else {
      const rt::TimePoint now = clock_.Now();
      sweepErrorTimes_withLock(now);
      auto t = readerErrorSentTime_.find(pk.Id);
      if (t != readerErrorSentTime_.end() && now - t->second < kReaderErrorInterval) return;
      readerErrorSentTime_[pk.Id] = now;
      errorTimeOrder_.emplace_back(now, pk.Id);
    }
  }
  if (reader) {
    reader->RecvData(pk);
    return;
  }
  kuvrpc::CommandStreamAckData ack;
  ack.Id = std::move(pk.Id);
  ack.Seq = pk.Seq;
  ack.RWnd = 0;
  ack.Cancel = true;
  ack.Error = std::string(kErrReaderNotFound);
  SendAck(std::move(ack));
}

void Broker::processRecvAck(const kuvrpc::CommandStreamAckData& ack) {
  std::shared_ptr<StreamWriter> writer;
  {
    base::MutexLock lock(lock_);
    auto it = writers_.find(ack.Id);
    if (it == writers_.end()) return;
    writer = it->second;
  }
  // A fin that comes before the writer's final packet is no end: forgetting
  // the writer then would drop every acknowledgement it still needs.
  const bool ended = writer->RecvAck(ack);
  if (ended || ack.Cancel) cleanupWriter(ack.Id);
}

}  // namespace streamclient
