/*
 * Sends a byte stream in packets, within the window the reader grants and the room the output has.
 * Offer passes on what it can at once and keeps the rest in buffer_; acknowledgements (RecvAck)
 * and returning room (roomBack) both resume that rest through pump_withLock. Wake-ups and
 * call-backs are gathered in an After under the lock and run by finish once it is released. After
 * a close or cancel, waiting bytes are discarded.
 */
#include "pkg/streamclient/writer.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace streamclient {

const base::Error& ErrStreamCancelled() {
  static const base::Error* err = new base::Error("stream cancelled");
  return *err;
}

Writer::Writer(Key, std::string id, std::weak_ptr<DataSender> dataSender, int64_t readWindow, int32_t onBehalfOf)
    : id_(std::move(id)),
      dataSender_(std::move(dataSender)),
      // The window comes from the peer: a negative one only means no room.
      readWindow_(std::clamp<int64_t>(readWindow, 0, kMaxWriterWindow)),
      canceledChan_(rt::MakeChan<bool>(1)),
      onBehalfOf_(onBehalfOf) {
  std::tie(canceledCtx_, cancelCanceledCtx_) = rt::WithCancel(rt::Background());
}

std::shared_ptr<Writer> NewWriter(std::string id, std::weak_ptr<DataSender> dataSender, int64_t readWindow,
                                  int32_t onBehalfOf) {
  return std::make_shared<Writer>(Writer::Key(), std::move(id), std::move(dataSender), readWindow, onBehalfOf);
}

base::Result<> Writer::Offer(std::string_view data) {
  After after;
  {
    base::MutexLock lock(lock_);
    // Tested before err_, so a writer that was cancelled and then closed reports the closed pipe.
    if (closed_) return ErrClosedPipe();
    if (err_) return *err_;
    if (!buffered_withLock()) {
      // Nothing older is waiting: what the window takes now goes out straight
      // from data, and only the rest is kept.
      size_t off = 0;
      while (off < data.size()) {
        const size_t n = send_withLock(data.substr(off));
        if (n == 0) break;
        off += n;
      }
      buffer_.assign(data.substr(off));
      bufferOff_ = 0;
    } else {
      // Older bytes still wait, so new ones must queue behind them to keep the stream in order.
      buffer_.append(data);
    }
    pump_withLock(after);
  }
  finish(after);
  return {};
}

base::Result<size_t> Writer::Write(std::string_view data) {
  if (auto r = Offer(data); !r) return r.error();
  base::MutexLock lock(lock_);
  // Acknowledgements and the output's room send the rest; this only waits
  // for it to have gone.
  cond_.Wait(lock_, [&]() REQUIRES(lock_) { return !buffered_withLock() || closed_ || err_; });
  // A close or cancel that comes in before this thread wakes is reported even if all of data had
  // already gone out.
  if (closed_) return ErrClosedPipe();
  if (err_) return *err_;
  return data.size();
}

bool Writer::Ready() {
  After after;
  bool ready;
  {
    base::MutexLock lock(lock_);
    ready = readyNow_withLock();
    // The check above may just have found the output full. roomWaiting_ keeps this to one
    // outstanding registration, however often Ready is asked.
    if (roomBlocked_ && !roomWaiting_) {
      roomWaiting_ = true;
      after.registerRoom = true;
    }
  }
  finish(after);
  return ready;
}

void Writer::WhenReady(std::function<void()> fn) {
  After after;
  {
    base::MutexLock lock(lock_);
    if (readyNow_withLock()) {
      after.ready.push_back(std::move(fn));
    } else {
      readyFns_.push_back(std::move(fn));
    }
    if (roomBlocked_ && !roomWaiting_) {
      roomWaiting_ = true;
      after.registerRoom = true;
    }
  }
  finish(after);
}

size_t Writer::send_withLock(std::string_view pending) {
  const int64_t free = readWindow_ - sentNotAcked_;
  // The reader may shrink its window below what is in flight: 5000 unacknowledged bytes against a
  // new window of 3000 give -2000, so nothing is sent.
  if (free <= 0) return 0;
  const int64_t n = std::min({free, static_cast<int64_t>(pending.size()), kMaxPacketPayload});
  if (n <= 0) return 0;
  if (std::shared_ptr<DataSender> sender = dataSender_.lock()) {
    if (!sender->HasRoom(onBehalfOf_)) {
      roomBlocked_ = true;
      return 0;
    }
    sender->SendDataBytes(id_, nextSeq_, pending.substr(0, static_cast<size_t>(n)));
  }
  // With the sender gone, the bytes are dropped but still counted as sent.
  nextSeq_ += n;
  sentNotAcked_ += n;
  return static_cast<size_t>(n);
}

bool Writer::trySendData_withLock() {
  const size_t n = send_withLock(std::string_view(buffer_).substr(bufferOff_));
  // Advancing the offset spares shifting the remaining bytes after each packet; the buffer is
  // cleared only once all of it has gone.
  bufferOff_ += n;
  if (bufferOff_ == buffer_.size()) {
    buffer_.clear();
    bufferOff_ = 0;
  }
  return n > 0;
}

bool Writer::readyNow_withLock() {
  if (closed_ || err_) return true;
  if (buffered_withLock() || readWindow_ - sentNotAcked_ <= 0) return false;
  std::shared_ptr<DataSender> sender = dataSender_.lock();
  if (sender && !sender->HasRoom(onBehalfOf_)) {
    roomBlocked_ = true;
    return false;
  }
  return true;
}

void Writer::pump_withLock(After& after) {
  if (!closed_ && !err_) {
    // Each round sends one packet: with 3 MiB free and 2.5 MiB waiting, that is 1 MiB, 1 MiB and
    // 0.5 MiB. A round that sends nothing ends the loop.
    while (buffered_withLock() && trySendData_withLock()) {
    }
  }
  if (!buffered_withLock() || closed_ || err_) after.notify = true;
  if (!readyFns_.empty() && readyNow_withLock()) {
    // The swap empties readyFns_, so each callback runs once and must be registered again for the
    // next time.
    after.ready.swap(readyFns_);
  }
  if (roomBlocked_ && !roomWaiting_ && !closed_ && !err_) {
    roomWaiting_ = true;
    after.registerRoom = true;
  }
}

void Writer::finish(After& after) {
  // After the lock is released, so that a woken Write does not wait for it,
  // and call-backs may call the writer again.
  if (after.notify) cond_.NotifyAll();
  if (after.cancelCtx) cancelCanceledCtx_();
  if (after.registerRoom) {
    if (std::shared_ptr<DataSender> sender = dataSender_.lock()) {
      // The weak pointer keeps a pending call-back from prolonging the writer's life.
      sender->WhenRoom(onBehalfOf_, [weak = weak_from_this()] {
        if (std::shared_ptr<Writer> w = weak.lock()) w->roomBack();
      });
    }
  }
  for (std::function<void()>& fn : after.ready) {
    if (fn) fn();
  }
}

void Writer::roomBack() {
  After after;
  {
    base::MutexLock lock(lock_);
    // Both flags must drop before the pump: if the output refuses again, only a cleared
    // roomWaiting_ lets it ask for another call-back.
    roomWaiting_ = false;
    roomBlocked_ = false;
    pump_withLock(after);
  }
  finish(after);
}

bool Writer::RecvAck(const kuvrpc::CommandStreamAckData& ack) {
  if (ack.Id != id_) return false;
  After after;
  {
    base::MutexLock lock(lock_);
    if (ack.Fin && closed_) {
      finAcked_ = true;
      maxAckedSeq_ = ack.Seq;
      return true;
    }
    if (ack.Cancel && !canceled_) {
      canceled_ = true;
      canceledChan_->Close();
      after.cancelCtx = true;
      if (!closed_) {
        err_ = ErrStreamCancelled();
        buffer_.clear();
        bufferOff_ = 0;
        after.notify = true;
        after.ready.swap(readyFns_);
      }
    } else {
      // After offset 100 with window 50, (90, 500) and a repeated (100, 50) are ignored, while
      // (100, 80) and (101, 0) are taken.
      if (ack.Seq < maxAckedSeq_ || (ack.Seq == maxAckedSeq_ && ack.RWnd <= maxAckedRwnd_)) return false;
      maxAckedSeq_ = ack.Seq;
      maxAckedRwnd_ = ack.RWnd;
      // The offset is recorded even when closed, because Drained compares it with nextSeq_.
      if (closed_) return false;
      // Every accepted acknowledgement brings the window, also one that only
      // grants more room at the same offset; without it a window used up once
      // would never open again.
      if (nextSeq_ - sentNotAcked_ < ack.Seq) sentNotAcked_ = std::max<int64_t>(0, nextSeq_ - ack.Seq);
      // With nextSeq_ at 300 and 200 bytes in flight, an acknowledgement of 250 leaves 50; a
      // window of 80 then has 30 free.
      readWindow_ = std::clamp<int64_t>(ack.RWnd, 0, kMaxWriterWindow);
      // Nothing to send and nobody to tell while the window has no room.
      if (readWindow_ - sentNotAcked_ <= 0) return false;
      pump_withLock(after);
    }
  }
  finish(after);
  return false;
}

base::Result<> Writer::CloseWithError(const std::optional<base::Error>& err) {
  After after;
  {
    base::MutexLock lock(lock_);
    if (closed_) return {};
    closed_ = true;
    if (!err_) err_ = ErrClosedPipe();
    buffer_.clear();
    bufferOff_ = 0;
    after.notify = true;
    after.ready.swap(readyFns_);
    kuvrpc::CommandStreamData pk;
    pk.Id = id_;
    // nextSeq_ counts only what was sent, so discarding the buffer leaves no gap: with 500 of 800
    // bytes sent, the stream ends at 500.
    pk.Seq = nextSeq_;
    if (!err || err->SameAs(base::ErrEOF())) {
      pk.Eof = true;
    } else {
      pk.Error = err->message();
    }
    if (std::shared_ptr<DataSender> sender = dataSender_.lock()) sender->SendData(std::move(pk));
  }
  finish(after);
  return {};
}

// A stream closed before sending a byte is drained at once, unless cancelled, as both offsets are
// 0.
bool Writer::Drained() {
  base::MutexLock lock(lock_);
  // The final packet is sent at nextSeq_ when the writer closes.
  return closed_ && !canceled_ && maxAckedSeq_ >= nextSeq_;
}

Writer::AckState Writer::GetAckState() {
  base::MutexLock lock(lock_);
  return AckState{maxAckedSeq_, finAcked_, canceled_};
}

}  // namespace streamclient
