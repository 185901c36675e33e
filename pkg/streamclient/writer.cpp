#include "pkg/streamclient/writer.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace streamclient {

const base::Error& ErrStreamCancelled() {
  static const base::Error* err = new base::Error("stream cancelled");
  return *err;
}

Writer::Writer(Key, std::string id, std::weak_ptr<DataSender> dataSender, int64_t readWindow)
    : id_(std::move(id)),
      dataSender_(std::move(dataSender)),
      // The window comes from the peer: a negative one only means no room.
      readWindow_(std::clamp<int64_t>(readWindow, 0, kMaxWriterWindow)),
      canceledChan_(rt::MakeChan<bool>(1)) {
  std::tie(canceledCtx_, cancelCanceledCtx_) = rt::WithCancel(rt::Background());
}

std::shared_ptr<Writer> NewWriter(std::string id, std::weak_ptr<DataSender> dataSender, int64_t readWindow) {
  return std::make_shared<Writer>(Writer::Key(), std::move(id), std::move(dataSender), readWindow);
}

base::Result<size_t> Writer::Write(std::string_view data) {
  base::MutexLock lock(lock_);
  if (closed_) return ErrClosedPipe();
  if (err_) return *err_;
  if (bufferOff_ == buffer_.size()) {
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
    buffer_.append(data);
  }
  for (;;) {
    if (bufferOff_ == buffer_.size()) return data.size();
    if (closed_) return ErrClosedPipe();
    if (err_) return *err_;
    if (!trySendData_withLock()) cond_.Wait(lock_);
  }
}

size_t Writer::send_withLock(std::string_view pending) {
  const int64_t free = readWindow_ - sentNotAcked_;
  if (free <= 0) return 0;
  const int64_t n = std::min({free, static_cast<int64_t>(pending.size()), kMaxPacketPayload});
  if (n <= 0) return 0;
  if (std::shared_ptr<DataSender> sender = dataSender_.lock()) {
    sender->SendDataBytes(id_, nextSeq_, pending.substr(0, static_cast<size_t>(n)));
  }
  nextSeq_ += n;
  sentNotAcked_ += n;
  return static_cast<size_t>(n);
}

bool Writer::trySendData_withLock() {
  const size_t n = send_withLock(std::string_view(buffer_).substr(bufferOff_));
  bufferOff_ += n;
  if (bufferOff_ == buffer_.size()) {
    buffer_.clear();
    bufferOff_ = 0;
  }
  return n > 0;
}

bool Writer::RecvAck(const kuvrpc::CommandStreamAckData& ack) {
  if (ack.Id != id_) return false;
  bool firstCancel = false;
  bool wake = true;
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
      firstCancel = true;
      if (closed_) {
        wake = false;
      } else {
        err_ = ErrStreamCancelled();
      }
    } else {
      if (ack.Seq < maxAckedSeq_ || (ack.Seq == maxAckedSeq_ && ack.RWnd <= maxAckedRwnd_)) return false;
      maxAckedSeq_ = ack.Seq;
      maxAckedRwnd_ = ack.RWnd;
      if (closed_) return false;
      // Every accepted acknowledgement brings the window, also one that only
      // grants more room at the same offset; without it a window used up once
      // would never open again.
      if (nextSeq_ - sentNotAcked_ < ack.Seq) sentNotAcked_ = std::max<int64_t>(0, nextSeq_ - ack.Seq);
      readWindow_ = std::clamp<int64_t>(ack.RWnd, 0, kMaxWriterWindow);
      // A Write woken while the window has no room would only wait again.
      if (readWindow_ - sentNotAcked_ <= 0) return false;
    }
  }
  // After the lock is released, so that the woken Write does not wait for it,
  // and the context's callbacks run without it.
  if (wake) cond_.NotifyAll();
  if (firstCancel) cancelCanceledCtx_();
  return false;
}

base::Result<> Writer::CloseWithError(const std::optional<base::Error>& err) {
  base::MutexLock lock(lock_);
  if (closed_) return {};
  closed_ = true;
  if (!err_) err_ = ErrClosedPipe();
  cond_.NotifyAll();
  kuvrpc::CommandStreamData pk;
  pk.Id = id_;
  pk.Seq = nextSeq_;
  if (!err || err->SameAs(base::ErrEOF())) {
    pk.Eof = true;
  } else {
    pk.Error = err->message();
  }
  if (std::shared_ptr<DataSender> sender = dataSender_.lock()) sender->SendData(std::move(pk));
  return {};
}

Writer::AckState Writer::GetAckState() {
  base::MutexLock lock(lock_);
  return AckState{maxAckedSeq_, finAcked_, canceled_};
}

}  // namespace streamclient
