// Reader: the receiving end of a byte stream.
//
// The application reads it like any byte source; the broker's receive worker
// feeds it the stream's data packets (RecvData). The reader puts packets back
// into offset order, holds the bytes until they are read and acknowledges
// through its AckSender: once per packet that advances the stream, and from
// Read when the buffer drains or the free room has grown by a fifth of the
// window since the last acknowledgement.
//
// What Read reports:
//   - the bytes, in stream order; at least 1 per call while any are held;
//   - base::ErrEOF() after the last byte of a stream that ended normally;
//   - "stream error: <text>" after the last byte held when the writer ended
//     the stream with an error;
//   - the Base64 decoder's error, after the last byte held, when a packet's
//     data did not decode (the writer is told "base64 decode error" with a
//     cancel at once);
//   - ErrClosedPipe() after Close, at once: Close drops what is held.
// A Read waits, without a time limit, until one of these is there. A Read
// with an empty destination returns 0 and no error once something is there.
//
// Close marks the reader closed, wakes a waiting Read and cancels the stream
// towards the writer; it returns the reader's error (the stream's own, or
// ErrClosedPipe()), and later calls only return it again. Close the reader on
// every way out: until then the broker keeps it registered.
//
// Untrusted packets: duplicates and packets that start below the next
// expected offset are ignored; packets ahead of it are kept (one per offset)
// only while they lie within the window the reader has granted, and dropped
// beyond it or once the stream has passed them. What they hold together,
// decoded, never exceeds what the window leaves ahead of the next offset:
// packets that overlap may be dropped, packets that keep to the window never
// are. Packets after the end, an error or Close are ignored.
//
// Thread safety: Read, Close and RecvData may run on different threads at
// once. Lock order: the reader's lock, then the broker's queue lock (the
// acknowledgements are queued with the reader's lock held, so they leave in
// the order of the state changes they report).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "pkg/base/io.h"
#include "pkg/base/mutex.h"
#include "pkg/base/result.h"
#include "pkg/kuvrpc/streamtypes.h"
#include "pkg/streamclient/streamclient.h"

namespace streamclient {

class Reader final : public base::Reader, public base::Closer {
 public:
  struct Key {
    explicit Key() = default;
  };
  Reader(Key, std::string id, std::weak_ptr<AckSender> ackSender, int64_t readWindow, int64_t startSeq);

  const std::string& Id() const { return id_; }

  base::Result<size_t> Read(char* buf, size_t n) override EXCLUDES(lock_);
  // Always an error; see above.
  base::Result<> Close() override EXCLUDES(lock_);
  // Ends the stream with err, as a writer's error packet would but without
  // its prefix and without telling the writer (the connection to it has
  // gone): the bytes held are read first, then Read reports err. Nothing
  // after the end, an error or Close.
  void Fail(const base::Error& err) EXCLUDES(lock_);

  // One data packet of the stream; called by the broker's receive worker.
  void RecvData(const kuvrpc::CommandStreamData& pk) EXCLUDES(lock_);

  // Moves the next expected offset; for a stream that resumes elsewhere.
  void UpdateNextSeq(int64_t seq) EXCLUDES(lock_);

  // Decoded bytes of the packets kept ahead of the next offset.
  int64_t HeldEarlyBytes() EXCLUDES(lock_);

 private:
  // decoded: pk's data, decoded already; null to decode it here.
  void recvDataOrdered_withLock(const kuvrpc::CommandStreamData& pk, base::Result<std::string>* decoded)
      REQUIRES(lock_);
  void addOOOPacket_withLock(const kuvrpc::CommandStreamData& pk) REQUIRES(lock_);
  void processOOOPackets_withLock() REQUIRES(lock_);
  void sendAck_withLock(bool fin, bool cancel, const std::string& errText) REQUIRES(lock_);
  int64_t freeRoom_withLock() const REQUIRES(lock_);

  base::Mutex lock_;
  base::CondVar cond_;
  const std::string id_;
  const std::weak_ptr<AckSender> ackSender_;
  const int64_t readWindow_;
  int64_t nextSeq_ GUARDED_BY(lock_);
  // Bytes received in order and not yet read: whole decoded packets, the
  // first one read from frontOff_ on.
  std::deque<std::string> buffer_ GUARDED_BY(lock_);
  size_t frontOff_ GUARDED_BY(lock_) = 0;
  int64_t buffered_ GUARDED_BY(lock_) = 0;
  bool eof_ GUARDED_BY(lock_) = false;
  std::optional<base::Error> err_ GUARDED_BY(lock_);
  bool closed_ GUARDED_BY(lock_) = false;
  int64_t lastRwndSent_ GUARDED_BY(lock_);
  // By Seq, all above nextSeq_ when kept.
  std::map<int64_t, kuvrpc::CommandStreamData> oooPackets_ GUARDED_BY(lock_);
  int64_t oooBytes_ GUARDED_BY(lock_) = 0;  // their decoded lengths
};

// A reader that no broker knows of: for brokers of other kinds and for tests.
// The broker's CreateStreamReader is the ordinary way to make one.
std::shared_ptr<Reader> NewReader(std::string id, std::weak_ptr<AckSender> ackSender, int64_t readWindow,
                                  int64_t startSeq);

}  // namespace streamclient
