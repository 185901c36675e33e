#include "pkg/jobmanager/streammanager.h"

#include <errno.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "pkg/base/base64.h"
#include "pkg/base/log.h"
#include "pkg/base/scopeexit.h"

namespace jobmanager {

std::shared_ptr<StreamManager> MakeStreamManager() {
  return MakeStreamManagerWithSizes(kStreamCwndSize, kStreamBufferSize);
}

std::shared_ptr<StreamManager> MakeStreamManagerWithSizes(int64_t cwndSize, int64_t bufferSize) {
  return std::make_shared<StreamManager>(StreamManager::Key(), cwndSize, bufferSize);
}

StreamManager::StreamManager(Key, int64_t cwndSize, int64_t bufferSize)
    : buf_(bufferSize), cwndSize_(cwndSize), rwndSize_(cwndSize), peekBuf_(kMaxPacketSize) {}

StreamManager::~StreamManager() = default;

void StreamManager::recordEnd_withLock(const base::Error& err) {
  const int64_t total = buf_.TotalSize();
  eofPos_ = total;
  if (err.Is(base::ErrEOF())) {
    base::Logf("handleEOF: PTY reached EOF, totalSize={}", total);
    terminalEvent_ = streamTerminalEvent{true, ""};
  } else {
    base::Logf("handleError: PTY error={}, totalSize={}", err.message(), total);
    terminalEvent_ = streamTerminalEvent{false, err.message()};
  }
  notify_withLock();
}

void StreamManager::wake() {
  std::function<void()> hook;
  {
    base::MutexLock lock(lock_);
    if (!wakePending_) return;
    wakePending_ = false;
    if (std::this_thread::get_id() == loopThread_) return;
    hook = wakeHook_;
  }
  if (hook) hook();
}

void StreamManager::SetWakeHook(std::function<void()> hook) {
  base::MutexLock lock(lock_);
  wakeHook_ = std::move(hook);
  loopThread_ = std::this_thread::get_id();
}

base::Result<> StreamManager::AttachReader(int fd, std::shared_ptr<void> keep) {
  base::MutexLock lock(lock_);
  if (ptyFd_ >= 0) return base::Error("reader already attached");
  ptyFd_ = fd;
  ptyKeep_ = std::move(keep);
  readBuf_.resize(kReadSize);
  return base::Ok();
}

int StreamManager::PtyFd() {
  base::MutexLock lock(lock_);
  return ptyFd_;
}

bool StreamManager::WantsRead() {
  base::MutexLock lock(lock_);
  return ptyFd_ >= 0 && !closed_ && !terminalEvent_ && asideLen_ == 0 && buf_.Room() > 0;
}

bool StreamManager::WantsStore() {
  base::MutexLock lock(lock_);
  return !closed_ && asideLen_ > 0 && buf_.Room() > 0;
}

bool StreamManager::storeKeptAside_withLock() {
  if (asideLen_ == 0) return true;
  const int64_t n = buf_.WriteAvailable(
      std::string_view(readBuf_.data() + asideOff_, static_cast<size_t>(asideLen_)));
  if (n > 0) {
    asideOff_ += n;
    asideLen_ -= n;
    notify_withLock();
  }
  return asideLen_ == 0;
}

namespace {

// What the terminal holds ready to read; 0 when it cannot tell.
int64_t readableBytes(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

}  // namespace

void StreamManager::ReadReady() {
  // Read again only while the terminal holds bytes: a read of an empty
  // pseudo-terminal waits for the kernel's worker to move the next ones in
  // (a sleep even without blocking), where the loop could send and take
  // acknowledgements meanwhile. A few reads, then the loop looks at its other
  // descriptors again.
  char chunk[kReadSize];
  for (int i = 0; i < 16; ++i) {
    int64_t room;
    int fd;
    {
      base::MutexLock lock(lock_);
      if (closed_ || ptyFd_ < 0 || !storeKeptAside_withLock() || terminalEvent_) return;
      room = buf_.Room();
      fd = ptyFd_;
    }
    if (room <= 0) return;
    const size_t want = static_cast<size_t>(std::min<int64_t>(room, kReadSize));
    const ssize_t n = ::read(fd, chunk, want);
    if (n > 0) {
      {
        base::MutexLock lock(lock_);
        // The window may have shrunk since the room was looked at (a reader
        // connected): what does not fit now waits aside, never dropped.
        const int64_t stored = buf_.WriteAvailable(std::string_view(chunk, static_cast<size_t>(n)));
        if (stored < n) {
          std::memcpy(readBuf_.data(), chunk + stored, static_cast<size_t>(n - stored));
          asideOff_ = 0;
          asideLen_ = n - stored;
        }
        if (stored > 0) notify_withLock();
        if (asideLen_ > 0) return;
      }
      // A read that found the terminal's buffer full (it holds one byte
      // short of 4 KiB) leaves more behind as a rule; only a shorter one is
      // worth the question, which takes the terminal's settings lock for
      // writing and holds off the worker moving the next bytes in.
      const size_t full = std::min<size_t>(want, kReadSize - 1);
      if (static_cast<size_t>(n) < full && readableBytes(fd) <= 0) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // EIO: the terminal's other side has closed and everything is read.
    base::Error err = n == 0 || errno == EIO ? base::ErrEOF() : base::ErrnoError("read /dev/ptmx", errno);
    base::MutexLock lock(lock_);
    recordEnd_withLock(err);
    return;
  }
}

bool StreamManager::Pump() {
  std::vector<kuvrpc::CommandStreamData> batch;
  std::shared_ptr<DataSender> sender;
  {
    base::MutexLock lk(lock_);
    wakePending_ = false;
    if (finished_withLock()) return false;
    kuvrpc::CommandStreamData pk;
    while (prepareNextPacket_withLock(&pk, &sender)) {
      batch.push_back(std::move(pk));
      pk = {};
    }
  }
  if (!batch.empty() && sender) sender->SendDataBatch(batch);
  return true;
}

bool StreamManager::prepareNextPacket_withLock(kuvrpc::CommandStreamData* pk, std::shared_ptr<DataSender>* sender) {
  if (finished_withLock() || !connected_) return false;
  const int64_t count = buf_.Size();
  if (count > 0) {
    const int64_t allowed = std::min(cwndSize_, rwndSize_) - sentNotAcked_;
    if (allowed <= 0) return false;
    const int64_t n = std::min({allowed, kMaxPacketSize, count});
    const int64_t got = buf_.PeekDataAt(sentNotAcked_, peekBuf_.data(), n);
    if (got <= 0) return false;
    pk->Id = streamId_;
    pk->Seq = buf_.HeadPos() + sentNotAcked_;
    pk->Data64 = base::Base64Encode(std::string_view(peekBuf_.data(), static_cast<size_t>(got)));
    sentNotAcked_ += got;
    *sender = dataSender_;
    return true;
  }
  if (terminalEvent_ && !terminalEventSent_) {
    pk->Id = streamId_;
    pk->Seq = eofPos_;
    if (terminalEvent_->isEof) {
      pk->Eof = true;
    } else {
      pk->Error = terminalEvent_->err;
    }
    terminalEventSent_ = true;
    *sender = dataSender_;
    return true;
  }
  return false;
}

void StreamManager::setWindow_withLock() { buf_.SetEffectiveWindow(true, std::min(rwndSize_, cwndSize_)); }

base::Result<int64_t> StreamManager::ClientConnected(const std::string& streamId, std::shared_ptr<DataSender> sender,
                                                     int64_t rwndSize, int64_t clientSeq) {
  return connect(streamId, std::move(sender), rwndSize, clientSeq, /*replace=*/false);
}

base::Result<int64_t> StreamManager::ReplaceClient(const std::string& streamId, std::shared_ptr<DataSender> sender,
                                                   int64_t rwndSize, int64_t clientSeq) {
  return connect(streamId, std::move(sender), rwndSize, clientSeq, /*replace=*/true);
}

base::Result<int64_t> StreamManager::connect(const std::string& streamId, std::shared_ptr<DataSender> sender,
                                             int64_t rwndSize, int64_t clientSeq, bool replace) {
  base::ScopeExit w([this] { wake(); });
  base::MutexLock lock(lock_);
  if (closed_ || terminalEventAcked_) return base::Error("stream is closed");
  if (connected_ && !replace) return base::Error("client already connected");
  if (!sender) return base::Error("dataSender cannot be nil");
  // A reader replaced goes here and now, its bytes staying in the blocking
  // window: going through the window kept while no reader is connected
  // would let the loop drop what the successor has not read yet.
  const bool replaced = connected_;
  if (replaced) endConnection_withLock();
  // Blocking mode first: a blocking store never moves the head, so the head
  // read after the switch is where the first packet starts, whatever the
  // loop stores meanwhile. The reader's window goes in before any room is
  // freed, so nothing stored after it passes that window.
  const bool oldSync = buf_.SyncMode();
  const int64_t oldWindow = buf_.WindowSize();
  // On failure the buffer is left as it was, or, the reader before being
  // gone, as it is while none is connected.
  auto undo = [&]() REQUIRES(lock_) {
    if (replaced) {
      buf_.SetEffectiveWindow(false, kDisconnectedWindow);
    } else {
      buf_.SetEffectiveWindow(oldSync, oldWindow);
    }
    notify_withLock();
  };
  buf_.SetEffectiveWindow(true, std::min(std::max<int64_t>(rwndSize, 0), cwndSize_));
  int64_t head = buf_.HeadPos();
  const int64_t d = clientSeq > head ? clientSeq - head : 0;
  if (d > 0) {
    const int64_t count = buf_.Size();
    if (d > count) {
      undo();
      return base::Errorf("client seq {} is beyond our stream end (head={}, size={})", clientSeq, head, count);
    }
    if (auto r = buf_.Consume(d); !r) {
      undo();
      return base::Wrap(r.error(), "failed to consume buffer");
    }
    head = buf_.HeadPos();
  }
  streamId_ = streamId;
  dataSender_ = std::move(sender);
  rwndSize_ = std::max<int64_t>(rwndSize, 0);
  connected_ = true;
  sentNotAcked_ = 0;
  notify_withLock();
  return std::max(head, clientSeq);
}

void StreamManager::endConnection_withLock() {
  connected_ = false;
  dataSender_.reset();
  sentNotAcked_ = 0;
  maxAckedSeq_ = 0;
  maxAckedRwnd_ = 0;
  if (!terminalEventAcked_) terminalEventSent_ = false;
  notify_withLock();
}

void StreamManager::ClientDisconnected() {
  base::ScopeExit w([this] { wake(); });
  base::MutexLock lock(lock_);
  if (!connected_) return;
  endConnection_withLock();
  buf_.SetEffectiveWindow(false, kDisconnectedWindow);
}

base::Result<> StreamManager::SetRwndSize(int64_t rwndSize) {
  base::ScopeExit w([this] { wake(); });
  base::MutexLock lock(lock_);
  if (rwndSize < 0) return base::Error("rwndSize cannot be negative");
  if (!connected_) return base::Error("not connected");
  rwndSize_ = rwndSize;
  setWindow_withLock();
  notify_withLock();
  return base::Ok();
}

bool StreamManager::RecvAck(const kuvrpc::CommandStreamAckData& ack) {
  base::ScopeExit w([this] { wake(); });
  base::MutexLock lock(lock_);
  if (!connected_ || ack.Id != streamId_) return false;
  // A fin counts only once this connection has the end: an earlier one would
  // end the stream for good with output still undelivered.
  if (ack.Fin && terminalEventSent_) {
    terminalEventAcked_ = true;
    notify_withLock();
    return true;
  }
  if (ack.Seq < maxAckedSeq_ || (ack.Seq == maxAckedSeq_ && ack.RWnd <= maxAckedRwnd_)) return false;
  // Checked before it is recorded: one acknowledgement of bytes never sent
  // must not make every later genuine one look stale.
  const int64_t head = buf_.HeadPos();
  if (ack.Seq < head || ack.Seq - head > sentNotAcked_) return false;
  const int64_t acked = ack.Seq - head;
  maxAckedSeq_ = ack.Seq;
  maxAckedRwnd_ = ack.RWnd;
  // The new window goes in before the room is freed: a writer woken by the
  // freeing must already see it (a window of 0 stops storing at once).
  const int64_t oldRwnd = rwndSize_;
  rwndSize_ = std::max<int64_t>(ack.RWnd, 0);
  setWindow_withLock();
  bool freed = false;
  if (acked > 0) {
    // Cannot fail: the bytes sent are the oldest held ones.
    if (!buf_.Consume(acked)) return false;
    sentNotAcked_ -= acked;
    freed = true;
  }
  if (freed || rwndSize_ > oldRwnd) notify_withLock();
  return false;
}

std::string StreamManager::GetStreamId() {
  base::MutexLock lock(lock_);
  return streamId_;
}

std::pair<bool, std::string> StreamManager::GetStreamDoneInfo() {
  base::MutexLock lock(lock_);
  if (!terminalEventAcked_) return {false, ""};
  if (terminalEvent_ && !terminalEvent_->isEof) return {true, terminalEvent_->err};
  return {true, ""};
}

void StreamManager::Close() {
  {
    base::MutexLock lock(lock_);
    closed_ = true;
    notify_withLock();
  }
  wake();
}

StreamManager::State StreamManager::GetState() {
  base::MutexLock lock(lock_);
  State s;
  s.headPos = buf_.HeadPos();
  s.size = buf_.Size();
  s.totalSize = buf_.TotalSize();
  s.windowSize = buf_.WindowSize();
  s.syncMode = buf_.SyncMode();
  s.keptAside = asideLen_;
  s.connected = connected_;
  s.sentNotAcked = sentNotAcked_;
  s.rwndSize = rwndSize_;
  s.eofPos = eofPos_;
  s.terminalEventSent = terminalEventSent_;
  s.terminalEventAcked = terminalEventAcked_;
  return s;
}

}  // namespace jobmanager
