#include "pkg/streamclient/reader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "pkg/base/base64.h"

namespace streamclient {
namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

int64_t SaturatingAdd(int64_t a, int64_t b) {
  // Both are non-negative here.
  return a > kInt64Max - b ? kInt64Max : a + b;
}

// Bytes a well-formed data64 text decodes to; what a malformed one claims is
// settled by the decoder when the packet is taken.
int64_t DecodedLen(const std::string& data64) {
  size_t n = data64.size();
  size_t len = n / 4 * 3;
  if (n >= 1 && data64[n - 1] == '=') --len;
  if (n >= 2 && data64[n - 2] == '=') --len;
  return static_cast<int64_t>(len);
}

}  // namespace

Reader::Reader(Key, std::string id, std::weak_ptr<AckSender> ackSender, int64_t readWindow, int64_t startSeq)
    : id_(std::move(id)),
      ackSender_(std::move(ackSender)),
      readWindow_(readWindow),
      nextSeq_(startSeq),
      lastRwndSent_(readWindow) {}

std::shared_ptr<Reader> NewReader(std::string id, std::weak_ptr<AckSender> ackSender, int64_t readWindow,
                                  int64_t startSeq) {
  return std::make_shared<Reader>(Reader::Key(), std::move(id), std::move(ackSender), readWindow, startSeq);
}

void Reader::UpdateNextSeq(int64_t seq) {
  base::MutexLock lock(lock_);
  nextSeq_ = seq;
}

int64_t Reader::freeRoom_withLock() const { return std::max<int64_t>(0, readWindow_ - buffered_); }

void Reader::sendAck_withLock(bool fin, bool cancel, const std::string& errText) {
  const int64_t rwnd = freeRoom_withLock();
  if (std::shared_ptr<AckSender> sender = ackSender_.lock()) {
    kuvrpc::CommandStreamAckData ack;
    ack.Id = id_;
    ack.Seq = nextSeq_;
    ack.RWnd = rwnd;
    ack.Fin = fin;
    ack.Cancel = cancel;
    ack.Error = errText;
    sender->SendAck(std::move(ack));
  }
  lastRwndSent_ = rwnd;
}

void Reader::RecvData(const kuvrpc::CommandStreamData& pk) {
  if (pk.Id != id_) return;
  // Decoded before the lock is taken, so a Read is not held up by it; a
  // packet that turns out not to be next in order is decoded again when its
  // turn comes.
  std::optional<base::Result<std::string>> decoded;
  if (pk.Error.empty() && !pk.Data64.empty()) decoded.emplace(base::Base64Decode(pk.Data64));
  {
    base::MutexLock lock(lock_);
    if (closed_ || eof_ || err_) return;
    if (!pk.Error.empty()) {
      err_ = base::Errorf("stream error: {}", pk.Error);
      sendAck_withLock(true, false, "");
    } else if (pk.Seq < nextSeq_) {
      return;  // a duplicate
    } else if (pk.Seq > nextSeq_) {
      addOOOPacket_withLock(pk);
      return;
    } else {
      recvDataOrdered_withLock(pk, decoded ? &*decoded : nullptr);
      processOOOPackets_withLock();
      sendAck_withLock(eof_, false, "");
    }
  }
  // After the lock is released, so that the woken Read does not wait for it.
  cond_.NotifyAll();
}

void Reader::recvDataOrdered_withLock(const kuvrpc::CommandStreamData& pk, base::Result<std::string>* decoded) {
  if (!pk.Data64.empty()) {
    base::Result<std::string> own{std::string()};
    if (decoded == nullptr) {
      own = base::Base64Decode(pk.Data64);
      decoded = &own;
    }
    base::Result<std::string>& data = *decoded;
    if (!data) {
      err_ = data.error();
      sendAck_withLock(false, true, "base64 decode error");
      return;
    }
    if (!data->empty()) {
      nextSeq_ += static_cast<int64_t>(data->size());
      buffered_ += static_cast<int64_t>(data->size());
      buffer_.push_back(std::move(*data));
    }
  }
  if (pk.Eof) eof_ = true;
}

void Reader::addOOOPacket_withLock(const kuvrpc::CommandStreamData& pk) {
  // A writer that keeps to the window never sends past the offset the
  // application has read plus the window; anything beyond is not kept.
  const int64_t consumed = nextSeq_ - buffered_;
  const int64_t limit = SaturatingAdd(consumed, std::max<int64_t>(0, readWindow_));
  const int64_t len = DecodedLen(pk.Data64);
  if (pk.Seq > limit || len > limit - pk.Seq) return;
  // Packets that keep to the window never overlap, so together they fit in
  // what the window leaves ahead of the next offset; overlapping ones could
  // otherwise hold many windows' worth.
  if (len > limit - nextSeq_ - oooBytes_) return;
  if (oooPackets_.try_emplace(pk.Seq, pk).second) oooBytes_ += len;  // a second packet at one offset is dropped
}

int64_t Reader::HeldEarlyBytes() {
  base::MutexLock lock(lock_);
  return oooBytes_;
}

void Reader::processOOOPackets_withLock() {
  while (!oooPackets_.empty()) {
    if (eof_ || err_) {
      oooPackets_.clear();
      oooBytes_ = 0;
      return;
    }
    auto it = oooPackets_.begin();
    if (it->first > nextSeq_) return;
    oooBytes_ -= DecodedLen(it->second.Data64);
    kuvrpc::CommandStreamData pk = std::move(it->second);
    oooPackets_.erase(it);
    // One the stream has passed without reaching its offset exactly can
    // never be taken: dropped rather than kept in the way of later ones.
    if (pk.Seq == nextSeq_) recvDataOrdered_withLock(pk, nullptr);
  }
}

base::Result<size_t> Reader::Read(char* buf, size_t n) {
  base::MutexLock lock(lock_);
  cond_.Wait(lock_, [&]() REQUIRES(lock_) { return buffered_ > 0 || eof_ || err_ || closed_; });
  if (closed_) return ErrClosedPipe();
  // The bytes that came before the end or a failure are read first: they
  // were acknowledged, and the writer will not send them again.
  if (buffered_ == 0) return err_ ? *err_ : base::ErrEOF();
  size_t copied = 0;
  while (copied < n && !buffer_.empty()) {
    const std::string& front = buffer_.front();
    size_t take = std::min(n - copied, front.size() - frontOff_);
    std::memcpy(buf + copied, front.data() + frontOff_, take);
    copied += take;
    frontOff_ += take;
    if (frontOff_ == front.size()) {
      buffer_.pop_front();
      frontOff_ = 0;
    }
  }
  buffered_ -= static_cast<int64_t>(copied);
  if (copied > 0) {
    const int64_t rwnd = freeRoom_withLock();
    if (buffered_ == 0 || rwnd - lastRwndSent_ >= readWindow_ / 5) sendAck_withLock(false, false, "");
  }
  return copied;
}

void Reader::Fail(const base::Error& err) {
  {
    base::MutexLock lock(lock_);
    if (closed_ || eof_ || err_) return;
    err_ = err;
  }
  cond_.NotifyAll();
}

base::Result<> Reader::Close() {
  base::MutexLock lock(lock_);
  if (closed_) return *err_;
  closed_ = true;
  if (!err_) err_ = ErrClosedPipe();
  cond_.NotifyAll();
  sendAck_withLock(false, true, "");
  return *err_;
}

}  // namespace streamclient
