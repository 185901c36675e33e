// CirBuf: a fixed-size ring of bytes with two modes.
//
//   CirBuf b(2 << 20);                       // blocking mode, window = size
//   int64_t n = b.WriteAvailable(data);      // n stored; the rest waits for room
//   b.PeekDataAt(off, dst, len);  b.Consume(k);
//
// Contract:
// - Blocking mode: a write stores bytes while fewer than the window are held
//   and returns how many it stored, 0 when the window is full; the writer
//   keeps the rest and tries again once Room() says there is room (after a
//   Consume, a wider window or a switch to overwrite mode). A blocking store
//   never moves HeadPos.
// - Overwrite mode: writes never wait; the oldest bytes are dropped so that at
//   most the window is held, the newest bytes kept.
// - Positions are stream offsets: TotalSize counts every byte ever written
//   and never decreases; the held bytes are the offsets HeadPos() up to
//   TotalSize().
// - Windows are capped at the buffer size; a negative window is 0.
// - Thread-safe; the buffer's lock is a leaf.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "pkg/base/mutex.h"
#include "pkg/base/result.h"

namespace jobmanager {

class CirBuf {
 public:
  // size >= 1. Starts in blocking mode with the window equal to the size.
  explicit CirBuf(int64_t size);
  CirBuf(const CirBuf&) = delete;
  CirBuf& operator=(const CirBuf&) = delete;

  void SetEffectiveWindow(bool syncMode, int64_t windowSize) EXCLUDES(lock_);
  // Stores as many of data's bytes as the mode allows; see the contract.
  int64_t WriteAvailable(std::string_view data) EXCLUDES(lock_);
  // Copies up to n held bytes starting `offset` bytes past the oldest, without
  // removing them; returns the number copied (0 when offset >= Size()).
  int64_t PeekDataAt(int64_t offset, char* dst, int64_t n) EXCLUDES(lock_);
  int64_t PeekData(char* dst, int64_t n) { return PeekDataAt(0, dst, n); }
  // Removes the n oldest bytes: "cannot consume %d bytes, only %d available"
  // when fewer are held (nothing changes).
  base::Result<> Consume(int64_t n) EXCLUDES(lock_);
  // What a write could store now without waiting: the window less what is
  // held in blocking mode (0 when full), the size in overwrite mode.
  int64_t Room() EXCLUDES(lock_);

  int64_t HeadPos() EXCLUDES(lock_);
  int64_t Size() EXCLUDES(lock_);
  int64_t TotalSize() EXCLUDES(lock_);
  int64_t WindowSize() EXCLUDES(lock_);
  bool SyncMode() EXCLUDES(lock_);

 private:
  void store_withLock(const char* data, int64_t n) REQUIRES(lock_);

  base::Mutex lock_;
  const int64_t cap_;
  const std::unique_ptr<char[]> buf_;  // its bytes under lock_
  int64_t readPos_ GUARDED_BY(lock_) = 0;
  int64_t writePos_ GUARDED_BY(lock_) = 0;
  int64_t count_ GUARDED_BY(lock_) = 0;
  int64_t totalSize_ GUARDED_BY(lock_) = 0;
  bool syncMode_ GUARDED_BY(lock_) = true;
  int64_t windowSize_ GUARDED_BY(lock_) = 0;
};

}  // namespace jobmanager
