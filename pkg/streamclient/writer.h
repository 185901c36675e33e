// Writer: the sending end of a byte stream.
//
// The writer hands bytes to the broker as data packets without ever having
// more unacknowledged bytes outstanding than the window the reader granted
// last, and paces itself by its output: before each packet it asks the
// sender whether the output takes more on behalf of the writer's link
// (DataSender::HasRoom, the link the writer was made for), and when it does
// not, the bytes wait in the writer until the output calls back
// (DataSender::WhenRoom). Each opening of the window is filled at once, in
// packets of at most kMaxPacketPayload bytes. Nothing in the writer has a
// time limit, and no thread is held while it waits for window or room.
//
// Two ways to feed it:
//   - Write, for callers that may block: it returns once every byte has
//     been handed on (not when it is acknowledged), waiting, without a time
//     limit, while the window is used up or the output has no room.
//   - Offer, Ready and WhenReady, for producers that must not hold a thread
//     while they wait (one per stream would not do): Offer takes all the
//     bytes at once and sends what the window and the output allow; the rest
//     goes out by itself, in order, as acknowledgements open the window and
//     room comes back. Ready tells whether the writer wants more now: nothing
//     offered is still waiting in it, the window has room and the output
//     takes more; WhenReady calls back once it does. A producer that offers
//     only when the writer is ready keeps at most one offer in the writer.
// Both fail, Write returning 0 even when some bytes went out, with "stream
// cancelled" once the reader gave the stream up (or its route went away),
// and with ErrClosedPipe() once the writer is closed.
//
// Close ends the stream normally; CloseWithError(err) ends it with err's text
// (base::ErrEOF() or no error count as a normal end). The first call sends
// the final packet at the offset after the last byte sent, whatever the
// window and the room; bytes still waiting in the writer are not sent. Later
// calls do nothing. Both always succeed. Close the writer on every way out,
// also after a cancel.
//
// RecvAck takes the stream's acknowledgements (the broker's receive worker
// calls it). An acknowledgement is taken when it acknowledges more than any
// before, or the same offset with more room; the writer then adopts its
// window, sends what waits in it and wakes a waiting Write. Older or
// repeated ones are ignored. A fin is the end (finAcked, and RecvAck returns
// true) once the final packet has been sent; one that comes earlier counts
// only as a plain acknowledgement.
//
// Thread safety: Write, Offer, Close and RecvAck may run on different
// threads at once; concurrent Writes and Offers are sent one after the other
// in the order they take the writer's lock. Lock order: the writer's lock,
// then the sender's queue lock and its room check (packets are queued with
// the writer's lock held, so they leave in offset order, the final one
// last). WhenRoom and the WhenReady callbacks are called with no lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

class Writer final : public base::Writer,
                     public base::Closer,
                     public StreamWriter,
                     public std::enable_shared_from_this<Writer> {
 public:
  struct Key {
    explicit Key() = default;
  };
  Writer(Key, std::string id, std::weak_ptr<DataSender> dataSender, int64_t readWindow, int32_t onBehalfOf);

  const std::string& Id() const { return id_; }
  // The router link the writer's packets are sent on behalf of (0: none).
  int32_t OnBehalfOf() const { return onBehalfOf_; }

  base::Result<size_t> Write(std::string_view data) override EXCLUDES(lock_);
  // See above. Offer fails as Write does, and then takes nothing.
  base::Result<> Offer(std::string_view data) EXCLUDES(lock_);
  // True also once the writer is closed or cancelled (an Offer then tells).
  bool Ready() EXCLUDES(lock_);
  // Runs fn once Ready() is true: at once on the calling thread when it is
  // now, else on the thread that makes it so (the broker's receive worker,
  // the output's room call-back, a closing task), with no lock held. fn must
  // be short and must not block: it starts a task for real work.
  void WhenReady(std::function<void()> fn) EXCLUDES(lock_);
  base::Result<> Close() override EXCLUDES(lock_) { return CloseWithError(std::nullopt); }
  base::Result<> CloseWithError(const std::optional<base::Error>& err) EXCLUDES(lock_);

  bool RecvAck(const kuvrpc::CommandStreamAckData& ack) override EXCLUDES(lock_);
  bool Drained() override EXCLUDES(lock_);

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
  // What is done once the writer's lock is given up.
  struct After {
    bool notify = false;        // wake waiting Writes
    bool registerRoom = false;  // ask the sender to call back with room
    bool cancelCtx = false;
    std::vector<std::function<void()>> ready;
  };
  bool trySendData_withLock() REQUIRES(lock_);
  // Sends as much of the front of pending as the window and the output's
  // room allow, in one packet; the count sent.
  size_t send_withLock(std::string_view pending) REQUIRES(lock_);
  // Sends what waits as far as window and room allow, and notes what is to
  // be done after the lock.
  void pump_withLock(After& after) REQUIRES(lock_);
  bool readyNow_withLock() REQUIRES(lock_);
  void finish(After& after) EXCLUDES(lock_);
  void roomBack() EXCLUDES(lock_);
  bool buffered_withLock() const REQUIRES(lock_) { return bufferOff_ < buffer_.size(); }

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
  const int32_t onBehalfOf_;
  bool roomBlocked_ GUARDED_BY(lock_) = false;  // the output said no to a packet
  bool roomWaiting_ GUARDED_BY(lock_) = false;  // and a call-back is asked for
  std::vector<std::function<void()>> readyFns_ GUARDED_BY(lock_);
};

// A writer that no broker knows of: for tests and other brokers. The
// broker's CreateStreamWriter is the ordinary way to make one.
std::shared_ptr<Writer> NewWriter(std::string id, std::weak_ptr<DataSender> dataSender, int64_t readWindow,
                                  int32_t onBehalfOf = 0);

}  // namespace streamclient
