// StreamManager: a job's output, kept in a CirBuf and streamed to one reader
// at a time under flow control, driven by the job manager's poll loop.
//
//   auto sm = MakeStreamManager();                     // 64 KiB in flight, 2 MiB kept
//   sm->AttachReader(ptyFd, pty);                      // once: the loop reads it
//   auto from = sm->ClientConnected(id, sender, rwnd, readerSeq);
//   conn->AttachStreamWriter(meta, sm);                // acknowledgements reach RecvAck
//   sm->ClientDisconnected();                          // keep the newest 2 MiB meanwhile
//   // the loop, each pass:
//   poll(WantsRead() ? PtyFd() : -1, ...);
//   if (readable || WantsStore()) sm->ReadReady();
//   sm->Pump();
//
// Contract:
// - Offsets count from the command's first byte (int64, never restarting).
//   A data packet's seq is the offset of its first byte; an acknowledgement's
//   seq is the next offset the reader expects.
// - The source is read 4096 bytes at a time. Before any reader has connected
//   the buffer fills to its size and then reading stops (the command stalls);
//   while a reader is connected at most min(cwnd, rwnd) bytes are held and
//   unacknowledged; while none is, the newest 2 MiB are kept and older bytes
//   dropped.
// - A byte read from the source is never dropped: what the buffer cannot
//   take when it arrives (its window shrank while the read was under way,
//   as at a connect) is kept aside and stored, in order, before anything is
//   read again.
// - Packets carry 1 to 4096 bytes (standard Base64). Once the source has
//   ended and every held byte is acknowledged, one terminal packet (eof, or
//   the read error's text) with seq = the end offset follows. A read that
//   ends with EOF (and EIO from a pseudo-terminal whose other side closed) is
//   the normal end.
// - ClientConnected resumes at the reader's offset when the buffer still
//   holds it, at the oldest byte held when the reader is further behind, and
//   fails with "client seq %d is beyond our stream end (head=%d, size=%d)"
//   past the end. Everything held past the resume point is sent again, and
//   the offset it returns is the first packet's seq.
// - An acknowledgement with fin ends the stream for good ("stream is closed"
//   on later connects) only once this connection has been sent the terminal
//   packet; an earlier fin is taken as a plain acknowledgement. An
//   acknowledgement outside the bytes held and sent is ignored without
//   leaving a trace. Stale and duplicate ones are ignored; cancel and error
//   fields are not looked at.
// - The loop drives it: AttachReader hands it a non-blocking descriptor, and
//   the loop calls ReadReady when WantsRead and the descriptor is readable
//   (or WantsStore), and Pump after anything that may have opened the
//   window; SetWakeHook tells the loop (from other threads) when to look
//   again. Pump sends every packet the window allows in one SendDataBatch,
//   outside every lock; the sender must not block.
// - Thread-safe. Lock order: a caller's lock (the job manager's), then the
//   manager's lock, then the buffer's; neither calls back into its caller.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <functional>
#include <thread>
#include <vector>
#include <string>
#include <utility>

#include "pkg/base/io.h"
#include "pkg/base/mutex.h"
#include "pkg/base/result.h"
#include "pkg/jobmanager/cirbuf.h"
#include "pkg/kuvrpc/streamtypes.h"
#include "pkg/streamclient/streamclient.h"

namespace jobmanager {

inline constexpr int64_t kStreamBufferSize = 2 * 1024 * 1024;
inline constexpr int64_t kStreamCwndSize = 64 * 1024;
// The window kept while no reader is connected.
inline constexpr int64_t kDisconnectedWindow = 2 * 1024 * 1024;
inline constexpr int64_t kReadSize = 4096;
inline constexpr int64_t kMaxPacketSize = 4096;

// Where a stream's packets go while a reader is connected.
class DataSender {
 public:
  virtual ~DataSender() = default;
  virtual void SendData(kuvrpc::CommandStreamData pk) = 0;
  // Sends packets in order; a sender that can write them at once (one
  // system call for all) overrides it.
  virtual void SendDataBatch(std::vector<kuvrpc::CommandStreamData>& pks) {
    for (auto& pk : pks) SendData(std::move(pk));
  }
};

struct streamTerminalEvent {
  bool isEof = false;
  std::string err;
};

class StreamManager final : public streamclient::StreamWriter, public std::enable_shared_from_this<StreamManager> {
 public:
  struct Key {
    explicit Key() = default;
  };
  StreamManager(Key, int64_t cwndSize, int64_t bufferSize);
  ~StreamManager() override;

  // The source: fd, non-blocking, owned by keep, read by ReadReady on the
  // loop. "reader already attached" the second time.
  base::Result<> AttachReader(int fd, std::shared_ptr<void> keep) EXCLUDES(lock_);
  // Called (with no lock held) when the loop should look again: the window
  // or the connection changed, or Close. Set before the loop runs; calls
  // made on the loop's own thread skip it.
  void SetWakeHook(std::function<void()> hook) EXCLUDES(lock_);
  // The descriptor attached (-1 before); whether the loop should wait for it
  // to be readable (room in the buffer, nothing kept aside, the source not
  // ended); whether bytes kept aside can be stored now.
  int PtyFd() EXCLUDES(lock_);
  bool WantsRead() EXCLUDES(lock_);
  bool WantsStore() EXCLUDES(lock_);
  // Stores what was kept aside, then reads while there is room: at most a
  // few reads, and only while the source holds more.
  void ReadReady() EXCLUDES(lock_);
  // Prepares every packet the window allows and sends them in one batch.
  // False once the stream is finished.
  bool Pump() EXCLUDES(lock_);
  base::Result<int64_t> ClientConnected(const std::string& streamId, std::shared_ptr<DataSender> sender,
                                        int64_t rwndSize, int64_t clientSeq) EXCLUDES(lock_);
  // ClientConnected for a reader that takes over from the one connected (or
  // the first): in one step, so the bytes the new one resumes at are still
  // held, however much the source writes meanwhile (a disconnect first would
  // keep only the newest 2 MiB). On failure no reader is connected.
  base::Result<int64_t> ReplaceClient(const std::string& streamId, std::shared_ptr<DataSender> sender,
                                      int64_t rwndSize, int64_t clientSeq) EXCLUDES(lock_);
  void ClientDisconnected() EXCLUDES(lock_);
  base::Result<> SetRwndSize(int64_t rwndSize) EXCLUDES(lock_);
  // True when it took the acknowledgement's fin as the end (see above).
  bool RecvAck(const kuvrpc::CommandStreamAckData& ack) override EXCLUDES(lock_);
  std::string GetStreamId() EXCLUDES(lock_);
  // Whether the reader acknowledged the end; the read error's text, if the
  // output ended with one.
  std::pair<bool, std::string> GetStreamDoneInfo() EXCLUDES(lock_);
  // Ends sending and reading; connects fail after it.
  void Close() EXCLUDES(lock_);

  // A snapshot for diagnostics and tests.
  struct State {
    int64_t headPos = 0;
    int64_t size = 0;
    int64_t totalSize = 0;
    int64_t windowSize = 0;
    bool syncMode = true;
    int64_t keptAside = 0;  // read from the source, not stored yet
    bool connected = false;
    int64_t sentNotAcked = 0;
    int64_t rwndSize = 0;
    int64_t eofPos = -1;
    bool terminalEventSent = false;
    bool terminalEventAcked = false;
  };
  State GetState() EXCLUDES(lock_);

 private:
  // Records the source's end (EOF or the read error).
  void recordEnd_withLock(const base::Error& err) REQUIRES(lock_);
  // Stores what was kept aside as far as there is room; true when nothing
  // is left aside.
  bool storeKeptAside_withLock() REQUIRES(lock_);
  void wake() EXCLUDES(lock_);
  void notify_withLock() REQUIRES(lock_) { wakePending_ = true; }
  bool prepareNextPacket_withLock(kuvrpc::CommandStreamData* pk, std::shared_ptr<DataSender>* sender)
      REQUIRES(lock_);
  bool finished_withLock() REQUIRES(lock_) { return closed_ || terminalEventAcked_; }
  void setWindow_withLock() REQUIRES(lock_);
  base::Result<int64_t> connect(const std::string& streamId, std::shared_ptr<DataSender> sender, int64_t rwndSize,
                                int64_t clientSeq, bool replace) EXCLUDES(lock_);
  // Forgets the connected reader (its sender, what it was sent and had
  // acknowledged); the window is the caller's to set.
  void endConnection_withLock() REQUIRES(lock_);

  base::Mutex lock_;
  std::string streamId_ GUARDED_BY(lock_);
  CirBuf buf_;
  std::optional<streamTerminalEvent> terminalEvent_ GUARDED_BY(lock_);
  int64_t eofPos_ GUARDED_BY(lock_) = -1;
  const int64_t cwndSize_;
  int64_t rwndSize_ GUARDED_BY(lock_);
  bool connected_ GUARDED_BY(lock_) = false;
  std::shared_ptr<DataSender> dataSender_ GUARDED_BY(lock_);
  int64_t sentNotAcked_ GUARDED_BY(lock_) = 0;
  bool terminalEventSent_ GUARDED_BY(lock_) = false;
  int64_t maxAckedSeq_ GUARDED_BY(lock_) = 0;
  int64_t maxAckedRwnd_ GUARDED_BY(lock_) = 0;
  bool terminalEventAcked_ GUARDED_BY(lock_) = false;
  bool closed_ GUARDED_BY(lock_) = false;
  std::vector<char> peekBuf_ GUARDED_BY(lock_);
  int ptyFd_ GUARDED_BY(lock_) = -1;
  std::shared_ptr<void> ptyKeep_ GUARDED_BY(lock_);
  std::function<void()> wakeHook_ GUARDED_BY(lock_);
  std::thread::id loopThread_ GUARDED_BY(lock_);
  bool wakePending_ GUARDED_BY(lock_) = false;  // a wake is owed once the lock is let go
  // The last read's bytes: [asideOff_, asideOff_ + asideLen_) of readBuf_
  // are kept aside, the buffer having had no room for them.
  std::vector<char> readBuf_ GUARDED_BY(lock_);
  int64_t asideOff_ GUARDED_BY(lock_) = 0;
  int64_t asideLen_ GUARDED_BY(lock_) = 0;
};

// cwnd 65,536 and a 2 MiB buffer.
std::shared_ptr<StreamManager> MakeStreamManager();
// Blocking mode with the window equal to the buffer size.
std::shared_ptr<StreamManager> MakeStreamManagerWithSizes(int64_t cwndSize, int64_t bufferSize);

}  // namespace jobmanager
