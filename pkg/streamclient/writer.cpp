#include "pkg/streamclient/writer.h"

#include <algorithm>
#include <utility>

#include "pkg/base/base64.h"

namespace streamclient {

const base::Error& ErrStreamCancelled() {
  static const base::Error* err = new base::Error("stream cancelled");
  return *err;
}

Writer::Writer(Key, std::string id, std::weak_ptr<DataSender> dataSender, int64_t readWindow)
    : id_(std::move(id)),
      dataSender_(std::move(dataSender)),
      // The window comes from the peer: a negative one only means no room.
      readWindow_(std::max<int64_t>(0, readWindow)),
      canceledChan_(rt::MakeChan<bool>(1)) {}

std::shared_ptr<Writer> NewWriter(std::string id, std::weak_ptr<DataSender> dataSender, int64_t readWindow) {
  return std::make_shared<Writer>(Writer::Key(), std::move(id), std::move(dataSender), readWindow);
}

base::Result<size_t> Writer::Write(std::string_view data) {
  std::unique_lock<std::mutex> lock(lock_);
  if (closed_) return ErrClosedPipe();
  if (err_) return *err_;
  buffer_.append(data);
  for (;;) {
    if (bufferOff_ == buffer_.size()) return data.size();
    if (closed_) return ErrClosedPipe();
    if (err_) return *err_;
    if (!trySendDataLocked()) cond_.wait(lock);
  }
}

bool Writer::trySendDataLocked() {
  const int64_t free = readWindow_ - sentNotAcked_;
  if (free <= 0) return false;
  const int64_t pending = static_cast<int64_t>(buffer_.size() - bufferOff_);
  const int64_t n = std::min({free, pending, kMaxPacketPayload});
  if (n <= 0) return false;
  kuvrpc::CommandStreamData pk;
  pk.Id = id_;
  pk.Seq = nextSeq_;
  pk.Data64 = base::Base64Encode(std::string_view(buffer_).substr(bufferOff_, static_cast<size_t>(n)));
  if (std::shared_ptr<DataSender> sender = dataSender_.lock()) sender->SendData(std::move(pk));
  nextSeq_ += n;
  sentNotAcked_ += n;
  bufferOff_ += static_cast<size_t>(n);
  if (bufferOff_ == buffer_.size()) {
    buffer_.clear();
    bufferOff_ = 0;
  }
  return true;
}

void Writer::RecvAck(const kuvrpc::CommandStreamAckData& ack) {
  std::lock_guard<std::mutex> lock(lock_);
  if (ack.Id != id_) return;
  if (ack.Fin) {
    finAcked_ = true;
    maxAckedSeq_ = ack.Seq;
    return;
  }
  if (ack.Cancel && !canceled_) {
    canceled_ = true;
    canceledChan_->Close();
    if (!closed_) {
      err_ = ErrStreamCancelled();
      cond_.notify_all();
    }
    return;
  }
  if (ack.Seq < maxAckedSeq_ || (ack.Seq == maxAckedSeq_ && ack.RWnd <= maxAckedRwnd_)) return;
  maxAckedSeq_ = ack.Seq;
  maxAckedRwnd_ = ack.RWnd;
  if (closed_) return;
  // Every accepted acknowledgement brings the window, also one that only
  // grants more room at the same offset; without it a window used up once
  // would never open again.
  if (nextSeq_ - sentNotAcked_ < ack.Seq) sentNotAcked_ = std::max<int64_t>(0, nextSeq_ - ack.Seq);
  readWindow_ = std::max<int64_t>(0, ack.RWnd);
  cond_.notify_all();
}

base::Result<> Writer::CloseWithError(const std::optional<base::Error>& err) {
  std::lock_guard<std::mutex> lock(lock_);
  if (closed_) return {};
  closed_ = true;
  if (!err_) err_ = ErrClosedPipe();
  cond_.notify_all();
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
  std::lock_guard<std::mutex> lock(lock_);
  return AckState{maxAckedSeq_, finAcked_, canceled_};
}

}  // namespace streamclient
