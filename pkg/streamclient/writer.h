// Writer: the sending end of a byte stream.
//
// Write hands the bytes to the broker as data packets without ever having
// more unacknowledged bytes outstanding than the window the reader granted
// last; each opening of the window is filled at once, in packets of at most
// kMaxPacketPayload bytes. Write returns once every byte has been handed on
// (not when it is acknowledged), and waits, without a time limit, while the
// window is used up. It fails, returning 0 even when some bytes went out,
// with "stream cancelled" once the reader gave the stream up, and with
// ErrClosedPipe() once the writer is closed.
//
// Close ends the stream normally; CloseWithError(err) ends it with err's text
// (base::ErrEOF() or no error count as a normal end). The first call sends
// the final packet at the offset after the last byte sent, whatever the
// window; bytes a waiting Write had not sent yet are not sent. Later calls do
// nothing. Both always succeed. Close the writer on every way out, also after
// a cancel.
//
// RecvAck takes the stream's acknowledgements (the broker's receive worker
// calls it). An acknowledgement is taken when it acknowledges more than any
// before, or the same offset with more room; the writer then adopts its
// window and wakes a waiting Write. Older or repeated ones are ignored. A fin
// is the end (finAcked, and RecvAck returns true) once the final packet has
// been sent; one that comes earlier counts only as a plain acknowledgement.
//
// Thread safety: Write, Close and RecvAck may run on different threads at
// once; concurrent Writes are sent one after the other in an unspecified
// order. Lock order: the writer's lock, then the broker's queue lock (packets
// are queued with the writer's lock held, so they leave in offset order, the
// final one last).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/io.h"
#include "pkg/base/mutex.h"
#include "pkg/base/result.h"
#include "pkg/kuvrpc/streamtypes.h"
#include "pkg/rt/chan.h"
#include "pkg/rt/context.h"
#include "pkg/streamclient/streamclient.h"

namespace streamclient {

// "stream cancelled".
const base::Error& ErrStreamCancelled();

// The most unacknowledged bytes a writer keeps in flight, whatever window the
// reader grants (at the start or in any acknowledgement): a peer's window
// must not make the sender queue a whole file.
inline constexpr int64_t kMaxWriterWindow = 8 << 20;

class Writer final : public base::Writer, public base::Closer, public StreamWriter {
 public:
  struct Key {
    explicit Key() = default;
  };
  Writer(Key, std::string id, std::weak_ptr<DataSender> dataSender, int64_t readWindow);

  const std::string& Id() const { return id_; }

  base::Result<size_t> Write(std::string_view data) override EXCLUDES(lock_);
  base::Result<> Close() override EXCLUDES(lock_) { return CloseWithError(std::nullopt); }
  base::Result<> CloseWithError(const std::optional<base::Error>& err) EXCLUDES(lock_);

  bool RecvAck(const kuvrpc::CommandStreamAckData& ack) override EXCLUDES(lock_);

  struct AckState {
    int64_t maxAckedSeq = 0;
    bool finAcked = false;  // the reader acknowledged the final packet
    bool canceled = false;
  };
  AckState GetAckState() EXCLUDES(lock_);
  // Closed (never written to) on the first cancel.
  rt::ChanPtr<bool> GetCanceledChan() const { return canceledChan_; }
  // Done (rt::ErrCanceled()) from the first cancel on, so that a task that
  // waits for something else can stop with it (rt::Context::OnDone; the
  // callback runs on the broker's receive worker and must be short).
  const rt::Context& CanceledContext() const { return canceledCtx_; }

 private:
  bool trySendData_withLock() REQUIRES(lock_);
  // Sends as much of the front of pending as the window allows, in one
  // packet; the count sent.
  size_t send_withLock(std::string_view pending) REQUIRES(lock_);

  base::Mutex lock_;
  base::CondVar cond_;
  const std::string id_;
  const std::weak_ptr<DataSender> dataSender_;
  int64_t readWindow_ GUARDED_BY(lock_);
  int64_t nextSeq_ GUARDED_BY(lock_) = 0;
  std::string buffer_ GUARDED_BY(lock_);  // written, not yet sent: the bytes from bufferOff_ on
  size_t bufferOff_ GUARDED_BY(lock_) = 0;
  int64_t sentNotAcked_ GUARDED_BY(lock_) = 0;
  int64_t maxAckedSeq_ GUARDED_BY(lock_) = 0;
  int64_t maxAckedRwnd_ GUARDED_BY(lock_) = 0;
  bool finAcked_ GUARDED_BY(lock_) = false;
  bool canceled_ GUARDED_BY(lock_) = false;
  const rt::ChanPtr<bool> canceledChan_;
  rt::Context canceledCtx_;
  rt::CancelFunc cancelCanceledCtx_;
  std::optional<base::Error> err_ GUARDED_BY(lock_);
  bool closed_ GUARDED_BY(lock_) = false;
};

// A writer that no broker knows of: for tests and other brokers. The
// broker's CreateStreamWriter is the ordinary way to make one.
std::shared_ptr<Writer> NewWriter(std::string id, std::weak_ptr<DataSender> dataSender, int64_t readWindow);

}  // namespace streamclient
