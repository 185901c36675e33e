/*
 * Moves stream packets between local readers and writers and an RPC client through two work
 * queues. Outbound packets get a rising stamp, may join the item at the queue's tail, and are
 * given their route and link by the send worker, which then raises sentStamp_. Inbound packets are
 * looked up by stream id and handed to the reader or writer, whose end leads to a cleanup call.
 * Cleanup drops the registry entry at once but leaves the other side's route to a timed sweep,
 * which compares stamps to learn whether earlier packets have left. lock_ guards the maps that
 * both workers, the timer and callers share.
 */
#include "pkg/streamclient/broker.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "pkg/base/base64.h"
#include "pkg/base/uuid.h"

namespace streamclient {
namespace {

constexpr std::string_view kSendAck = "sendack";
constexpr std::string_view kSendData = "senddata";
constexpr std::string_view kRecvData = "recvdata";
constexpr std::string_view kRecvAck = "recvack";
constexpr std::string_view kPeerGone = "peergone";
constexpr std::string_view kErrReaderNotFound = "stream reader not found";
// Joined packets stay well inside a window, so the stream keeps several in
// flight, and their buffers stay small enough for the allocator's heap.
constexpr int64_t kMaxJoinedPayload = 128 << 10;
// What a packet costs in a queue besides its data: its record and id.
constexpr size_t kItemOverhead = 128;
// How many entries one sweep forgets before it lets the timer thread go;
// the rest follow at once in the next turn.
constexpr size_t kSweepBatch = 4096;

}  // namespace

// The queues are still null here: their handlers need a weak pointer to the finished broker, so
// NewBroker adds them afterwards.
Broker::Broker(Key, std::shared_ptr<StreamRpcInterface> rpcClient, rt::Timers& timers)
    : rpcClient_(std::move(rpcClient)), timers_(timers), clock_(timers.clock()) {}

Broker::~Broker() {
  // The queues close and let their workers go; the timer holds the broker
  // only weakly, and is let go too.
  rt::Timers::TimerId timer;
  {
    base::MutexLock lock(lock_);
    timer = sweepTimer_;
  }
  if (timer != 0) (void)timers_.Cancel(timer);
}

// Charges an item its bytes, raw or already in Base64, plus a fixed overhead, so that a flood of
// empty packets also fills a queue. A 1000-byte payload costs 1128.
size_t Broker::itemCost(const workItem& item) {
  return kItemOverhead + item.payload.size() + item.dataPk.Data64.size();
}

// Creates the broker first and its queues second, because the weak pointer the handlers capture
// exists only once a shared_ptr owns the broker. A strong capture would form a cycle of broker,
// queue and handler that is never freed.
std::shared_ptr<Broker> NewBroker(std::shared_ptr<StreamRpcInterface> rpcClient, rt::Timers& timers) {
  auto b = std::make_shared<Broker>(Broker::Key(), std::move(rpcClient), timers);
  // The workers hold the broker only while they handle an item, so the
  // broker goes with its endpoint.
  std::weak_ptr<Broker> weak = b;
  using Queue = utilds::WorkQueue<Broker::workItem>;
  // The send queue is never waited on: its cost tells writers when to hold
  // back.
  b->sendQueue_ = std::make_unique<Queue>(
      "streamclient:sendworker",
      [weak](Broker::workItem&& item) {
        if (std::shared_ptr<Broker> self = weak.lock()) {
          self->processSendWork(std::move(item));
          self->afterSendWork();
        }
      },
      Queue::Bound{std::numeric_limits<size_t>::max(), std::numeric_limits<size_t>::max(), &Broker::itemCost});
  b->recvQueue_ = std::make_unique<Queue>(
      "streamclient:recvworker",
      [weak](Broker::workItem&& item) {
        if (std::shared_ptr<Broker> self = weak.lock()) self->processRecvWork(std::move(item));
      },
      Queue::Bound{kMaxRecvQueueItems, kMaxRecvQueueBytes, &Broker::itemCost});
  return b;
}

// ---------------------------------------------------------------------------
// Registry

std::pair<std::shared_ptr<Reader>, kuvrpc::StreamMeta> Broker::CreateStreamReader(const std::string& readerRoute,
                                                                                 const std::string& writerRoute,
                                                                                 int64_t window, int32_t onBehalfOf) {
  return CreateStreamReaderWithSeq(readerRoute, writerRoute, window, 0, onBehalfOf);
}

std::pair<std::shared_ptr<Reader>, kuvrpc::StreamMeta> Broker::CreateStreamReaderWithSeq(
    const std::string& readerRoute, const std::string& writerRoute, int64_t window, int64_t startSeq,
    int32_t onBehalfOf) {
  std::string id = base::UUID::NewV4().String();
  // The reader gets a weak pointer back: readers_ holds it strongly, and two strong pointers would
  // keep both alive.
  auto reader = NewReader(id, weak_from_this(), window, startSeq);
  {
    base::MutexLock lock(lock_);
    // Registered before the caller gets the StreamMeta, so the first packet finds its reader
    // however soon the writing side starts.
    readers_[id] = reader;
    readerRoutes_[id] = readerRoute;
    readerGone_.erase(id);
    writerRoutes_[id] = writerRoute;
    // No entry is made for link 0; processSendAck then leaves OnBehalfOf as RpcOpts sets it.
    if (onBehalfOf != 0) onBehalfOf_[id].acks = onBehalfOf;
  }
  return {std::move(reader), kuvrpc::StreamMeta{id, window, readerRoute, writerRoute}};
}

base::Result<std::shared_ptr<Writer>> Broker::CreateStreamWriter(const kuvrpc::StreamMeta& meta, int32_t onBehalfOf) {
  auto writer = NewWriter(meta.Id, weak_from_this(), meta.RWnd, onBehalfOf);
  if (auto r = AttachStreamWriter(meta, writer); !r) return r.error();
  // Set after the attach, because AttachStreamWriter clears the data link that an earlier writer
  // of this id may have left.
  if (onBehalfOf != 0) {
    base::MutexLock lock(lock_);
    onBehalfOf_[meta.Id].data = onBehalfOf;
  }
  return writer;
}

base::Result<> Broker::AttachStreamWriter(const kuvrpc::StreamMeta& meta, std::shared_ptr<StreamWriter> writer) {
  base::MutexLock lock(lock_);
  if (writers_.count(meta.Id) != 0) return base::Errorf("writer already registered for stream id {}", meta.Id);
  writers_[meta.Id] = std::move(writer);
  readerRoutes_[meta.Id] = meta.ReaderRouteId;
  // A mark left by ReaderRouteGone under the same id would make processSendData drop the new
  // writer's packets.
  readerGone_.erase(meta.Id);
  writerRoutes_[meta.Id] = meta.WriterRouteId;
  // Only the data link is cleared; the acks link belongs to a reader of the same id.
  if (auto it = onBehalfOf_.find(meta.Id); it != onBehalfOf_.end()) it->second.data = 0;
  return {};
}

void Broker::DetachStreamWriter(const std::string& streamId) { cleanupWriter(streamId); }

void Broker::cleanupReader(const std::string& id) {
  std::shared_ptr<Reader> dropped;  // released outside the lock
  base::MutexLock lock(lock_);
  if (auto it = readers_.find(id); it != readers_.end()) {
    dropped = std::move(it->second);
    readers_.erase(it);
    // Noted only when a reader was really removed, so repeated calls add no further entries to
    // ended_.
    streamEnded_withLock(id);
  }
  readerRoutes_.erase(id);
  readerGone_.erase(id);
  readerErrorSentTime_.erase(id);
}

void Broker::cleanupWriter(const std::string& id) {
  // Declared before the lock, so it is destroyed after it: if this is the last reference, the
  // writer's destructor runs with lock_ free.
  std::shared_ptr<StreamWriter> dropped;
  base::MutexLock lock(lock_);
  if (auto it = writers_.find(id); it != writers_.end()) {
    dropped = std::move(it->second);
    writers_.erase(it);
    streamEnded_withLock(id);
  }
  writerRoutes_.erase(id);
  // A later writer under this id must be able to enter drained_ again, or writerDrained would take
  // it for a repeat.
  drained_.erase(id);
}

// Starts the grace of a drained writer, once. Both workers can report the same writer, the send
// worker after its final packet and the receive worker after an acknowledgement, so the insert
// into drained_ turns away the second report. The pointer check turns away a writer that is no
// longer the registered one.
void Broker::writerDrained(const std::string& id, const std::shared_ptr<StreamWriter>& writer) {
  base::MutexLock lock(lock_);
  auto it = writers_.find(id);
  if (it == writers_.end() || it->second != writer || !drained_.insert(id).second) return;
  const rt::TimePoint now = clock_.Now();
  // The raw pointer is only compared with the registered writer in the sweep, never followed, so
  // the entry does not keep the writer alive.
  ended_.push_back(endedStream{now, lastStamp_.load(), id, writer.get()});
  armSweep_withLock(now);
}

void Broker::ReaderRouteGone(const std::string& routeId) {
  std::vector<std::string> gone;
  {
    base::MutexLock lock(lock_);
    for (const auto& [id, writer] : writers_) {
      auto it = readerRoutes_.find(id);
      if (it != readerRoutes_.end() && it->second == routeId) gone.push_back(id);
    }
    // Marked before the cancels are queued: the send worker drops these streams' data from now on,
    // while the writers stay registered until the receive worker reaches their cancel.
    readerGone_.insert(gone.begin(), gone.end());
  }
  cancelWriters(std::move(gone));
}

void Broker::LinkGone(int32_t linkId) {
  // Zero means no link; without this check it would match writers whose data link is 0.
  if (linkId == 0) return;
  std::vector<std::string> gone;
  {
    base::MutexLock lock(lock_);
    for (const auto& [id, writer] : writers_) {
      auto it = onBehalfOf_.find(id);
      if (it != onBehalfOf_.end() && it->second.data == linkId) gone.push_back(id);
    }
  }
  cancelWriters(std::move(gone));
}

void Broker::PeerGone(const std::string& errText) {
  // Through the receive queue, behind the packets that came before the end.
  (void)recvQueue_->Enqueue(workItem{std::string(kPeerGone), {}, {}, errText});
}

// Copies the readers and the writer ids under the lock and acts on the copies without it.
// processRecvAck takes lock_ itself, and its cleanup erases from writers_, which would upset a
// loop still walking that map.
void Broker::processPeerGone(const std::string& errText) {
  std::vector<std::shared_ptr<Reader>> readers;
  std::vector<std::string> writers;
  {
    base::MutexLock lock(lock_);
    readers.reserve(readers_.size());
    for (const auto& [id, reader] : readers_) readers.push_back(reader);
    writers.reserve(writers_.size());
    for (const auto& [id, writer] : writers_) writers.push_back(id);
  }
  const base::Error err(errText);
  for (const std::shared_ptr<Reader>& reader : readers) reader->Fail(err);
  for (std::string& id : writers) {
    kuvrpc::CommandStreamAckData cancel;
    cancel.Id = std::move(id);
    cancel.Cancel = true;
    // Called directly, not queued, since this already runs on the receive worker in its proper
    // turn.
    processRecvAck(cancel);
  }
}

void Broker::cancelWriters(std::vector<std::string> ids) {
  for (std::string& id : ids) {
    kuvrpc::CommandStreamAckData cancel;
    cancel.Id = std::move(id);
    cancel.Cancel = true;
    // Past the bound: the router calling here must not wait for the worker.
    (void)recvQueue_->Enqueue(workItem{std::string(kRecvAck), std::move(cancel), {}, {}});
  }
}

void Broker::streamEnded_withLock(const std::string& id) {
  const rt::TimePoint now = clock_.Now();
  // The stamp marks the last outbound item made so far. With lastStamp_ at 40 and sentStamp_ at
  // 37, the sweep keeps the routes until the items up to 40 have been handled.
  ended_.push_back(endedStream{now, lastStamp_.load(), id});
  armSweep_withLock(now);
}

// Arms the timer for the earlier of two deadlines: the oldest answer time plus 1 s and the oldest
// ended stream plus 5 s. The fronts are enough, because both deques are filled under lock_ in
// clock order. An answer at 10 s and an end at 7 s give 11 s and 12 s, so the sweep runs at 11 s.
void Broker::armSweep_withLock(rt::TimePoint now) {
  rt::TimePoint next = rt::TimePoint::max();
  if (!errorTimeOrder_.empty()) next = errorTimeOrder_.front().first + kReaderErrorInterval;
  // An ended stream whose packets have not all gone out is looked at again
  // by the send worker once they have.
  if (!ended_.empty() && !sweepWaitsForSends_.load()) next = std::min(next, ended_.front().when + kEndedStreamGrace);
  // Either nothing is waiting, or a sweep armed for the same time or earlier will arm the next one
  // itself. With no timer armed, sweepAt_ is max, so a real deadline passes.
  if (next == rt::TimePoint::max() || next >= sweepAt_) return;
  if (sweepTimer_ != 0 && !timers_.Cancel(sweepTimer_)) return;  // running now: it arms the next itself
  scheduleSweep_withLock(std::max(next, now));
}

// Overwrites sweepTimer_ without cancelling it, so the caller must have cancelled the old timer or
// be running in its callback.
void Broker::scheduleSweep_withLock(rt::TimePoint at) {
  sweepAt_ = at;
  sweepTimer_ = timers_.ScheduleAt(at, [weak = weak_from_this()] {
    if (std::shared_ptr<Broker> self = weak.lock()) self->sweepTimerFired();
  });
}

void Broker::sweepTimerFired() {
  std::vector<std::shared_ptr<StreamWriter>> dropped;  // released outside the lock
  base::MutexLock lock(lock_);
  // Cleared before the sweep, which finds out anew whether it must wait; while the flag is set,
  // armSweep_withLock leaves ended streams out.
  sweepWaitsForSends_.store(false);
  // Both fields go back to "no timer" first, or armSweep_withLock would measure the next deadline
  // against the timer that has just fired.
  sweepTimer_ = 0;
  sweepAt_ = rt::TimePoint::max();
  sweep_withLock(clock_.Now(), dropped);
}

void Broker::sweep_withLock(rt::TimePoint now, std::vector<std::shared_ptr<StreamWriter>>& dropped) {
  size_t budget = kSweepBatch;
  while (budget > 0 && !errorTimeOrder_.empty() && now - errorTimeOrder_.front().first >= kReaderErrorInterval) {
    auto& [when, id] = errorTimeOrder_.front();
    auto it = readerErrorSentTime_.find(id);
    // An id answered at 3 s and again at 4.2 s has two entries in the order but one time in the
    // map. Popping the first must leave the 4.2 s time alone, which the comparison ensures.
    if (it != readerErrorSentTime_.end() && it->second == when) readerErrorSentTime_.erase(it);
    errorTimeOrder_.pop_front();
    --budget;
  }
  while (budget > 0 && !ended_.empty() && now - ended_.front().when >= kEndedStreamGrace) {
    const endedStream& e = ended_.front();
    // A packet queued before the end still needs its route to go out.
    if (sentStamp_.load() < e.stamp) {
      // Set before the second look, which the send worker's look at the
      // flag after its own progress makes sure one of the two sees.
      sweepWaitsForSends_.store(true);
      // Stamps in ended_ never fall, since lastStamp_ is read under lock_, so the entries behind
      // this one would have to wait as well.
      if (sentStamp_.load() < e.stamp) break;
      // The send worker caught up between the two looks, so the sweep goes on without its help.
      sweepWaitsForSends_.store(false);
    }
    if (e.drained != nullptr) {
      auto w = writers_.find(e.id);
      // Another writer may have been attached under the id during the grace; only the one noted as
      // drained goes.
      if (w != writers_.end() && w->second.get() == e.drained) {
        // Moved to the caller's vector, which outlives the lock, so no writer is destroyed while
        // lock_ is held.
        dropped.push_back(std::move(w->second));
        writers_.erase(w);
        drained_.erase(e.id);
      }
    }
    // The routes go only when the id has neither a reader nor a writer. A drained writer removed
    // just above has had its grace, so its routes go in the same pass. For an id in use again they
    // stay, and that stream's own end adds a new entry.
    if (readers_.count(e.id) == 0 && writers_.count(e.id) == 0) {
      readerRoutes_.erase(e.id);
      readerGone_.erase(e.id);
      writerRoutes_.erase(e.id);
      onBehalfOf_.erase(e.id);
    }
    // Popped last, because e refers to the front entry.
    ended_.pop_front();
    --budget;
  }
  // A flood leaves large bucket arrays behind; let them go once emptied.
  for (auto* m : {&readerRoutes_, &writerRoutes_}) {
    // rehash(0) shrinks the table to what its entries need. A table of 8192 buckets shrinks once
    // it holds fewer than 1024 entries; one of 1024 buckets or fewer is left alone.
    if (m->bucket_count() > 1024 && m->size() < m->bucket_count() / 8) m->rehash(0);
  }
  if (readerErrorSentTime_.bucket_count() > 1024 && readerErrorSentTime_.size() < readerErrorSentTime_.bucket_count() / 8) {
    readerErrorSentTime_.rehash(0);
  }
  if (onBehalfOf_.bucket_count() > 1024 && onBehalfOf_.size() < onBehalfOf_.bucket_count() / 8) onBehalfOf_.rehash(0);
  if (drained_.bucket_count() > 1024 && drained_.size() < drained_.bucket_count() / 8) drained_.rehash(0);
  if (errorTimeOrder_.empty()) errorTimeOrder_.shrink_to_fit();
  if (ended_.empty()) ended_.shrink_to_fit();
  if (budget == 0) {
    scheduleSweep_withLock(now);  // more are due: the next turn comes at once
    return;
  }
  armSweep_withLock(now);
}

// Reads the registries under one lock and the queues after it, so the figures are not a snapshot
// of a single moment.
Broker::Counts Broker::GetCounts() {
  Counts c;
  {
    base::MutexLock lock(lock_);
    c.readers = readers_.size();
    c.writers = writers_.size();
    c.readerRoutes = readerRoutes_.size();
    c.writerRoutes = writerRoutes_.size();
    c.onBehalfOf = onBehalfOf_.size();
    c.errorTimes = readerErrorSentTime_.size();
    // Counts entries, not streams: one id can appear in both deques, or several times in one.
    c.expiring = errorTimeOrder_.size() + ended_.size();
  }
  auto recv = recvQueue_->GetStats();
  c.recvQueued = recv.items;
  c.recvQueuedBytes = recv.cost;
  c.recvProducersWaiting = recv.producersWaiting;
  c.sendQueuedBytes = sendQueue_->GetStats().cost;
  return c;
}

// ---------------------------------------------------------------------------
// Queueing

bool Broker::mergeSendWork(workItem& tail, workItem& item) {
  // Each refusal comes before the first change, so false leaves both items as they were, and true
  // means that tail has taken over item's content.
  if (tail.workType != item.workType) return false;
  if (item.workType == kSendData) {
    // Only bytes not yet encoded join, and never a packet that ends the stream.
    const kuvrpc::CommandStreamData& t = tail.dataPk;
    const kuvrpc::CommandStreamData& p = item.dataPk;
    if (tail.payload.empty() || item.payload.empty() || t.Eof || !t.Error.empty() || p.Eof || !p.Error.empty()) {
      return false;
    }
    // The bytes must follow on exactly: a tail at seq 1000 holding 500 bytes takes only a packet
    // at seq 1500. Past a gap or an overlap, the joined bytes would stand at the wrong offsets.
    if (t.Id != p.Id || t.Seq + static_cast<int64_t>(tail.payload.size()) != p.Seq) return false;
    // Exactly 128 KiB still joins: 100 KiB takes another 28 KiB, but not one byte more.
    if (static_cast<int64_t>(tail.payload.size() + item.payload.size()) > kMaxJoinedPayload) return false;
    tail.payload.append(item.payload);
    // With the later stamp, sentStamp_ passes both items' stamps only when the joined packet has
    // been handled.
    tail.stamp = std::max(tail.stamp, item.stamp);
    return true;
  }
  if (item.workType == kSendAck) {
    const kuvrpc::CommandStreamAckData& t = tail.ackPk;
    const kuvrpc::CommandStreamAckData& a = item.ackPk;
    if (t.Id != a.Id || t.Fin || t.Cancel || !t.Error.empty() || a.Fin || a.Cancel || !a.Error.empty()) return false;
    // A tail with seq 500 and window 100 gives way to 500 with 200, or to 600 with 50, but not to
    // 500 with 80.
    if (a.Seq < t.Seq || (a.Seq == t.Seq && a.RWnd < t.RWnd)) return false;
    tail.ackPk = std::move(item.ackPk);
    tail.stamp = std::max(tail.stamp, item.stamp);
    return true;
  }
  return false;
}

bool Broker::enqueueSend(workItem&& item, bool merge) {
  // Stamps start at 1, above the 0 that sentStamp_ starts from. The stamp is taken before the item
  // is queued, so a stream that ends in between still waits for this item.
  item.stamp = lastStamp_.fetch_add(1) + 1;
  if (!merge) return sendQueue_->Enqueue(std::move(item));
  return sendQueue_->EnqueueOrMerge(std::move(item), &Broker::mergeSendWork);
}

void Broker::SendAck(kuvrpc::CommandStreamAckData ack) {
  (void)enqueueSend(workItem{std::string(kSendAck), std::move(ack), {}, {}}, true);
}

// Stays out of joining: its data is already Base64, which may end in padding, so two such texts
// cannot simply be appended.
void Broker::SendData(kuvrpc::CommandStreamData pk) {
  (void)enqueueSend(workItem{std::string(kSendData), {}, std::move(pk), {}}, false);
}

void Broker::SendDataBytes(const std::string& id, int64_t seq, std::string_view bytes) {
  // Nothing is lost by this: an end or an error needs the fields of a packet given to SendData.
  if (bytes.empty()) return;
  workItem item{std::string(kSendData), {}, {}, {}};
  item.dataPk.Id = id;
  item.dataPk.Seq = seq;
  // Copied, because the item waits in the queue after the caller's view may have ended.
  item.payload.assign(bytes);
  (void)enqueueSend(std::move(item), true);
}

bool Broker::HasRoom(int32_t onBehalfOf) {
  if (sendQueue_->GetStats().cost >= kMaxQueuedSendBytes) return false;
  return rpcClient_->HasRoom(onBehalfOf);
}

// Hands fn to the client at once, or parks it in roomWaiters_ until afterSendWork hands it on;
// either way the client decides when fn runs.
void Broker::WhenRoom(int32_t onBehalfOf, std::function<void()> fn) {
  if (sendQueue_->GetStats().cost >= kMaxQueuedSendBytes) {
    base::MutexLock lock(lock_);
    // Looked at again under the lock the send worker takes to call back, so
    // a queue that drained meanwhile is not missed.
    if (sendQueue_->GetStats().cost >= kMaxQueuedSendBytes) {
      roomWaiters_.emplace_back(onBehalfOf, std::move(fn));
      return;
    }
  }
  rpcClient_->WhenRoom(onBehalfOf, std::move(fn));
}

// Follows each outbound item. It first restarts a sweep that was waiting for packets to leave,
// then releases the parked writers if the queue has drained far enough.
void Broker::afterSendWork() {
  if (sweepWaitsForSends_.load()) {
    base::MutexLock lock(lock_);
    // The exchange clears the flag before arming, because armSweep_withLock passes over ended
    // streams while it is set.
    if (!ended_.empty() && sentStamp_.load() >= ended_.front().stamp && sweepWaitsForSends_.exchange(false)) {
      armSweep_withLock(clock_.Now());
    }
  }
  std::vector<std::pair<int32_t, std::function<void()>>> ready;
  {
    base::MutexLock lock(lock_);
    // Writers stop at 2 MiB but are released only at 1 MiB or less, so they do not stop and start
    // with each packet around a single mark.
    if (roomWaiters_.empty() || sendQueue_->GetStats().cost > kMaxQueuedSendBytes / 2) return;
    ready.swap(roomWaiters_);
  }
  // Runs without lock_: should the client call fn at once, fn may come back to WhenRoom, which
  // takes that lock.
  for (auto& [link, fn] : ready) rpcClient_->WhenRoom(link, std::move(fn));
}

void Broker::RecvData(const kuvrpc::CommandStreamData& pk) { RecvData(kuvrpc::CommandStreamData(pk)); }

void Broker::RecvData(kuvrpc::CommandStreamData&& pk) {
  (void)recvQueue_->EnqueueWait(workItem{std::string(kRecvData), {}, std::move(pk), {}});
}

void Broker::RecvAck(const kuvrpc::CommandStreamAckData& ack) {
  (void)recvQueue_->EnqueueWait(workItem{std::string(kRecvAck), ack, {}, {}});
}

bool Broker::TryRecvData(kuvrpc::CommandStreamData& pk) {
  workItem item{std::string(kRecvData), {}, std::move(pk), {}};
  if (recvQueue_->TryEnqueueWait(item)) return true;
  // The packet was moved into the item before it was known whether there is room, so a refusal has
  // to move it back to the caller.
  pk = std::move(item.dataPk);
  return false;
}

bool Broker::TryRecvAck(const kuvrpc::CommandStreamAckData& ack) {
  workItem item{std::string(kRecvAck), ack, {}, {}};
  return recvQueue_->TryEnqueueWait(item);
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

// Both workers share one deadline: if the send worker takes 3 s of a 5 s timeout, the receive
// worker gets the remaining 2 s. The max keeps that rest from going below zero.
bool Broker::WaitFor(rt::Duration timeout) {
  const rt::TimePoint deadline = clock_.Now() + timeout;
  if (!sendQueue_->WaitFor(timeout)) return false;
  return recvQueue_->WaitFor(std::max(rt::Duration::zero(), deadline - clock_.Now()));
}

// ---------------------------------------------------------------------------
// The send worker

void Broker::processSendWork(workItem&& item) {
  if (item.workType == kSendAck) {
    processSendAck(item.ackPk);
  } else if (item.workType == kSendData) {
    processSendData(item.dataPk, item.payload);
  }
  // Monotonic also when two producers' items were stamped in one order and
  // queued in the other.
  uint64_t sent = sentStamp_.load();
  // A failed exchange reloads sent, so the loop also ends when a higher stamp is already there.
  // Packets dropped for want of a route count as handled too, or the sweep would wait for them
  // without end.
  while (sent < item.stamp && !sentStamp_.compare_exchange_weak(sent, item.stamp)) {
  }
}

void Broker::processSendAck(const kuvrpc::CommandStreamAckData& ack) {
  std::string route;
  kuvrpc::RpcOpts opts;
  {
    base::MutexLock lock(lock_);
    auto it = writerRoutes_.find(ack.Id);
    if (it == writerRoutes_.end()) return;
    route = it->second;
    if (auto l = onBehalfOf_.find(ack.Id); l != onBehalfOf_.end()) opts.OnBehalfOf = l->second.acks;
  }
  opts.Route = std::move(route);
  opts.NoResponse = true;
  (void)rpcClient_->StreamDataAckCommand(ack, opts);
  if (ack.Fin || ack.Cancel) cleanupReader(ack.Id);
}

void Broker::processSendData(kuvrpc::CommandStreamData& pk, const std::string& payload) {
  // Encoding waits until here, when nothing more can join, so the whole payload becomes one Base64
  // text.
  if (!payload.empty()) pk.Data64 = base::Base64Encode(payload);
  kuvrpc::RpcOpts opts;
  std::shared_ptr<StreamWriter> writer;  // of a final packet
  const bool final = pk.Eof || !pk.Error.empty();
  {
    base::MutexLock lock(lock_);
    if (auto it = readerRoutes_.find(pk.Id); it != readerRoutes_.end()) opts.Route = it->second;
    if (auto l = onBehalfOf_.find(pk.Id); l != onBehalfOf_.end()) opts.OnBehalfOf = l->second.data;
    // Fetched before the send, because the receive worker may remove the writer from the map
    // meanwhile. writerDrained checks later whether it is still registered.
    if (auto w = writers_.find(pk.Id); final && w != writers_.end()) writer = w->second;
    if (readerGone_.contains(pk.Id)) return;
  }
  opts.NoResponse = true;
  (void)rpcClient_->StreamDataCommand(pk, opts);
  // Every byte may have been acknowledged before the end was sent.
  if (writer && writer->Drained()) writerDrained(pk.Id, writer);
}

// ---------------------------------------------------------------------------
// The receive worker

void Broker::processRecvWork(workItem&& item) {
  if (item.workType == kRecvAck) {
    processRecvAck(item.ackPk);
  } else if (item.workType == kRecvData) {
    processRecvData(std::move(item.dataPk));
  } else if (item.workType == kPeerGone) {
    processPeerGone(item.payload);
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
      auto t = readerErrorSentTime_.find(pk.Id);
      if (t != readerErrorSentTime_.end() && now - t->second < kReaderErrorInterval) return;
      readerErrorSentTime_[pk.Id] = now;
      // The map and the order get the same time, as the sweep recognises a current entry by
      // equality.
      errorTimeOrder_.emplace_back(now, pk.Id);
      armSweep_withLock(now);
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
  // Takes the usual way out, so processSendAck drops the answer when no writer route is known for
  // the id.
  SendAck(std::move(ack));
}

void Broker::processRecvAck(const kuvrpc::CommandStreamAckData& ack) {
  std::shared_ptr<StreamWriter> writer;
  {
    base::MutexLock lock(lock_);
    auto it = writers_.find(ack.Id);
    if (it == writers_.end()) return;
    // This copy keeps the writer alive through the calls below, even if it is detached meanwhile.
    writer = it->second;
  }
  // A fin that comes before the writer's final packet is no end: forgetting
  // the writer then would drop every acknowledgement it still needs.
  const bool ended = writer->RecvAck(ack);
  // A cancel removes the writer whatever RecvAck returned. A writer that is merely drained stays
  // registered until the sweep, so a late acknowledgement can still reach it.
  if (ended || ack.Cancel) {
    cleanupWriter(ack.Id);
  } else if (writer->Drained()) {
    writerDrained(ack.Id, writer);
  }
}

}  // namespace streamclient
