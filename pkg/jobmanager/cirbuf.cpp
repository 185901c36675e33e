/*
 * The held bytes form one span of the ring: it starts at readPos_, runs for count_ bytes and ends
 * at writePos_, modulo the capacity. Writers go through WriteAvailable, which trims the data to
 * what the mode allows and passes it to store_withLock. Readers copy with PeekDataAt and release
 * with Consume. Each public method takes lock_ for its own body alone, so in overwrite mode a
 * store between a peek and its consume can move the head.
 */
#include "pkg/jobmanager/cirbuf.h"

#include <algorithm>
#include <cstring>

namespace jobmanager {

// Left uninitialised: only written bytes are ever read, and the pages are
// not touched before output arrives (a job manager starts faster).
CirBuf::CirBuf(int64_t size)
    : cap_(std::max<int64_t>(size, 1)), buf_(new char[static_cast<size_t>(cap_)]), windowSize_(cap_) {}

void CirBuf::SetEffectiveWindow(bool syncMode, int64_t windowSize) {
  base::MutexLock lock(lock_);
  const int64_t len = cap_;
  windowSize = std::clamp<int64_t>(windowSize, 0, len);
  syncMode_ = syncMode;
  windowSize_ = windowSize;
  // With 6 bytes held and a new window of 2, readPos_ moves 4 on and HeadPos rises by 4, since
  // totalSize_ stays. Blocking mode keeps the excess until it is consumed.
  if (!syncMode_ && count_ > windowSize_) {
    const int64_t drop = count_ - windowSize_;
    readPos_ = (readPos_ + drop) % len;
    count_ = windowSize_;
  }
}

int64_t CirBuf::WriteAvailable(std::string_view data) {
  base::MutexLock lock(lock_);
  int64_t n = static_cast<int64_t>(data.size());
  // The window may have shrunk below what is held: window 4 with 5 held gives 0 here, not -1.
  if (syncMode_) n = std::min(n, std::max<int64_t>(0, windowSize_ - count_));
  if (n > 0) store_withLock(data.data(), n);
  return n;
}

int64_t CirBuf::Room() {
  base::MutexLock lock(lock_);
  if (!syncMode_) return cap_;
  return std::max<int64_t>(0, windowSize_ - count_);
}

void CirBuf::store_withLock(const char* data, int64_t n) {
  const int64_t len = cap_;
  // Only the last `len` bytes of a longer write can still be held; they end
  // where the write ends.
  const int64_t newWrite = static_cast<int64_t>((static_cast<uint64_t>(writePos_) + static_cast<uint64_t>(n)) %
                                                static_cast<uint64_t>(len));
  const int64_t keep = std::min(n, len);
  const char* src = data + (n - keep);
  // In C++ % keeps the sign of its left side, so len is added back. For 10 bytes written at 0 with
  // len 8, newWrite is 2, and (2 - 8) % 8 + 8 gives 2.
  int64_t at = ((newWrite - keep) % len + len) % len;
  int64_t left = keep;
  while (left > 0) {
    const int64_t chunk = std::min(left, len - at);
    std::memcpy(buf_.get() + at, src, static_cast<size_t>(chunk));
    src += chunk;
    left -= chunk;
    at = (at + chunk) % len;
  }
  writePos_ = newWrite;
  count_ = std::min(count_ + n, syncMode_ ? len : windowSize_);
  // Deriving the head from the end drops the oldest bytes: writePos_ 2 with 6 held in 8 puts
  // readPos_ at 4.
  readPos_ = ((writePos_ - count_) % len + len) % len;
  totalSize_ += n;
}

int64_t CirBuf::PeekDataAt(int64_t offset, char* dst, int64_t n) {
  base::MutexLock lock(lock_);
  if (count_ == 0 || offset < 0 || offset >= count_ || n <= 0) return 0;
  const int64_t len = cap_;
  const int64_t total = std::min(n, count_ - offset);
  int64_t at = (readPos_ + offset) % len;
  int64_t left = total;
  while (left > 0) {
    const int64_t chunk = std::min(left, len - at);
    std::memcpy(dst, buf_.get() + at, static_cast<size_t>(chunk));
    dst += chunk;
    left -= chunk;
    at = (at + chunk) % len;
  }
  return total;
}

base::Result<> CirBuf::Consume(int64_t n) {
  base::MutexLock lock(lock_);
  if (n < 0 || n > count_) return base::Errorf("cannot consume {} bytes, only {} available", n, count_);
  readPos_ = (readPos_ + n) % cap_;
  count_ -= n;
  return base::Ok();
}

int64_t CirBuf::HeadPos() {
  base::MutexLock lock(lock_);
  return totalSize_ - count_;
}
int64_t CirBuf::Size() {
  base::MutexLock lock(lock_);
  return count_;
}
int64_t CirBuf::TotalSize() {
  base::MutexLock lock(lock_);
  return totalSize_;
}
int64_t CirBuf::WindowSize() {
  base::MutexLock lock(lock_);
  return windowSize_;
}
bool CirBuf::SyncMode() {
  base::MutexLock lock(lock_);
  return syncMode_;
}

}  // namespace jobmanager
