// CirBuf: a fixed-size ring of bytes with two modes.
//
//   CirBuf b(2 << 20);                       // blocking mode, window = size
//   auto [n, wake] = b.WriteAvailable(data); // n stored; wake set: wait for room
//   if (wake) wake->Wait();                  // holding no lock
//   b.PeekDataAt(off, dst, len);  b.Consume(k);
//
// Contract:
// - Blocking mode: a write stores bytes while fewer than the window are held;
//   when the window is full and nothing of the call was stored, it returns 0
//   and a one-shot wake-up that fires once room may have come (a Consume, a
//   wider window, a switch to overwrite mode, or WakeWriter). A fire that
//   comes before the writer waits is not lost. Only one writer may wait at a
//   time: a second is a programming error that panics with
//   "CirBuf: multiple concurrent blocked writes not allowed".
// - Overwrite mode: writes never wait; the oldest bytes are dropped so that at
//   most the window is held, the newest bytes kept.
// - Positions are stream offsets: TotalSize counts every byte ever written
//   and never decreases; the held bytes are the offsets HeadPos() up to
//   TotalSize().
// - Windows are capped at the buffer size; a negative window is 0.
// - Thread-safe; the buffer's lock is a leaf and is never held while waiting.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/mutex.h"
#include "pkg/base/result.h"

namespace jobmanager {

// A one-shot wake-up: Fire once, Wait until fired (returns at once when it
// has been fired already). Thread-safe.
class WakeupHandle {
 public:
  void Fire() EXCLUDES(mu_);
  void Wait() EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool fired_ GUARDED_BY(mu_) = false;
};

class CirBuf {
 public:
  // size >= 1. Starts in blocking mode with the window equal to the size.
  explicit CirBuf(int64_t size);
  CirBuf(const CirBuf&) = delete;
  CirBuf& operator=(const CirBuf&) = delete;

  void SetEffectiveWindow(bool syncMode, int64_t windowSize) EXCLUDES(lock_);
  // Stores as many of data's bytes as the mode allows; see the contract.
  std::pair<int64_t, std::shared_ptr<WakeupHandle>> WriteAvailable(std::string_view data) EXCLUDES(lock_);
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
  // Stores data without waiting, for a writer that asked Room() first and is
  // the only writer: in blocking mode it may pass a window that shrank
  // meanwhile (never the size).
  void WriteForce(std::string_view data) EXCLUDES(lock_);
  // Fires a waiting writer's wake-up, if any (for shutting down).
  void WakeWriter() EXCLUDES(lock_);

  int64_t HeadPos() EXCLUDES(lock_);
  int64_t Size() EXCLUDES(lock_);
  int64_t TotalSize() EXCLUDES(lock_);
  int64_t WindowSize() EXCLUDES(lock_);
  bool SyncMode() EXCLUDES(lock_);
  // True while a writer's wake-up is parked.
  bool WriterWaiting() EXCLUDES(lock_);

 private:
  void store_withLock(const char* data, int64_t n) REQUIRES(lock_);

  base::Mutex lock_;
  // Wake-ups leave the buffer by move and fire after its lock is released.
  std::shared_ptr<WakeupHandle> waiterChan_ GUARDED_BY(lock_);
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
