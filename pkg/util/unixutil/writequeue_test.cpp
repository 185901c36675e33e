#include "pkg/util/unixutil/writequeue.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pkg/base/io.h"
#include "pkg/testutil/logcapture.h"

namespace unixutil {
namespace {

struct Pair {
  base::UniqueFd ours, peer;
};

// A connected pair; ours non-blocking with a small send buffer, so that
// writes to a peer that does not read soon take only part of what is asked.
Pair MakePair() {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Pair p{base::UniqueFd(sv[0]), base::UniqueFd(sv[1])};
  const int small = 4096;
  EXPECT_EQ(::setsockopt(p.ours.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  EXPECT_EQ(::fcntl(p.ours.get(), F_SETFL, ::fcntl(p.ours.get(), F_GETFL) | O_NONBLOCK), 0);
  return p;
}

// Everything the peer can read now, without waiting.
std::string ReadAvailable(int fd) {
  std::string got;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

// One pass of the loop that owns a queue: gather, write, consume.
WriteResult WriteOnce(WriteQueue& q, int fd) {
  iovec iov[kMaxGather];
  const size_t n = q.Gather(iov, kMaxGather);
  WriteResult w = SendGathered(fd, iov, n);
  if (w.err == 0) q.Consume(w.written);
  return w;
}

// Gather starts where the last write stopped, inside a message, and takes
// no more buffers than it is given; Bytes counts what is left to write.
TEST(WriteQueueTest, GatherStartsWhereTheLastWriteStopped) {
  struct Case {
    const char* name;
    size_t consumed;
    size_t max;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"nothing written", 0, kMaxGather, {"one\n", "two\n", "three\n"}},
      {"inside the first", 2, kMaxGather, {"e\n", "two\n", "three\n"}},
      {"the first whole", 4, kMaxGather, {"two\n", "three\n"}},
      {"across two", 6, kMaxGather, {"o\n", "three\n"}},
      {"fewer buffers than messages", 2, 2, {"e\n", "two\n"}},
      {"all", 14, kMaxGather, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteQueue q;
    q.Push("one\n");
    q.Push("");  // nothing to write: no buffer of its own
    q.Push("two\n");
    q.Push("three\n");
    EXPECT_EQ(q.Bytes(), 14u);
    q.Consume(c.consumed);
    EXPECT_EQ(q.Bytes(), 14u - c.consumed);
    EXPECT_EQ(q.Empty(), c.want.empty());
    iovec iov[kMaxGather];
    const size_t n = q.Gather(iov, c.max);
    std::vector<std::string> got;
    for (size_t i = 0; i < n; ++i) got.emplace_back(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    EXPECT_EQ(got, c.want);
  }
}

// A peer that reads slowly gets every byte, in order, however the writes
// were cut; what waits is what Bytes says, and the buffers a write was
// gathered from stay valid while more is pushed behind them.
TEST(WriteQueueTest, PartialWritesToASlowReaderKeepEveryByteInOrder) {
  Pair p = MakePair();
  WriteQueue q;
  std::string want;
  for (int i = 0; i < 300; ++i) {
    // Lines of many sizes, tagged with their number, some larger than the
    // socket's buffer.
    std::string line = std::to_string(i) + std::string(static_cast<size_t>((i * 7919) % 20000), 'a' + i % 26) + "\n";
    want += line;
    q.Push(std::move(line));
  }
  std::string got;
  size_t partial = 0, blocked = 0, passes = 0;
  while (!q.Empty()) {
    ASSERT_LT(++passes, 1000000u) << "no progress";
    iovec iov[kMaxGather];
    const size_t n = q.Gather(iov, kMaxGather);
    size_t asked = 0;
    for (size_t i = 0; i < n; ++i) asked += iov[i].iov_len;
    if (passes <= 200) {
      // Pushed after the gather, before the write that uses it.
      std::string late = "late " + std::to_string(passes) + "\n";
      want += late;
      q.Push(std::move(late));
    }
    const size_t before = q.Bytes();
    WriteResult w = SendGathered(p.ours.get(), iov, n);
    ASSERT_EQ(w.err, 0) << base::ErrnoText(w.err);
    if (w.blocked) {
      ++blocked;
      EXPECT_EQ(w.written, 0u);
    } else if (w.written < asked) {
      ++partial;
    }
    q.Consume(w.written);
    EXPECT_EQ(q.Bytes(), before - w.written);
    // The reader takes its turn only every third write, so some find the
    // socket full.
    if (passes % 3 == 0) got += ReadAvailable(p.peer.get());
  }
  got += ReadAvailable(p.peer.get());
  EXPECT_EQ(q.Bytes(), 0u);
  EXPECT_GT(partial, 0u);
  EXPECT_GT(blocked, 0u);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the bytes differ from offset "
                           << std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin();
}

// A socket that takes nothing now is not a failure: the write says blocked,
// the queue keeps all of it, and the next write once the peer reads goes on
// from the first byte. The bound on what waits is the owner's, read from Bytes.
TEST(WriteQueueTest, AFullSocketBlocksAndKeepsWhatWaits) {
  Pair p = MakePair();
  WriteQueue q;
  const std::string chunk(65536, 'x');
  size_t pushed = 0;
  WriteResult w;
  for (int i = 0; i < 1000 && !w.blocked; ++i) {
    q.Push(std::string(chunk));
    pushed += chunk.size();
    w = WriteOnce(q, p.ours.get());
  }
  ASSERT_TRUE(w.blocked);
  EXPECT_EQ(w.err, 0);
  EXPECT_EQ(w.written, 0u);
  const size_t waiting = q.Bytes();
  EXPECT_GT(waiting, 0u);
  w = WriteOnce(q, p.ours.get());
  EXPECT_TRUE(w.blocked);
  EXPECT_EQ(q.Bytes(), waiting);
  std::string got;
  while (!q.Empty()) {
    got += ReadAvailable(p.peer.get());
    ASSERT_EQ(WriteOnce(q, p.ours.get()).err, 0);
  }
  got += ReadAvailable(p.peer.get());
  EXPECT_EQ(got.size(), pushed);
  EXPECT_EQ(got.find_first_not_of('x'), std::string::npos);
}

// A peer that has gone fails the write with its error; FailWrite shuts the
// socket down both ways, so what reads it sees the end at once. A peer that
// has gone is the close itself and is not logged; any other failure is.
TEST(WriteQueueTest, AFailedWriteGivesTheErrorAndFailWriteEndsBothWays) {
  {
    Pair p = MakePair();
    p.peer.reset();
    WriteQueue q;
    q.Push("to nobody\n");
    WriteResult w = WriteOnce(q, p.ours.get());
    EXPECT_EQ(w.err, EPIPE);
    EXPECT_TRUE(PeerHasGone(w.err));
    EXPECT_FALSE(w.blocked);
    EXPECT_EQ(q.Bytes(), 10u);  // the owner drops it
  }
  struct Case {
    int err;
    std::string_view what;  // empty: the default
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {EPIPE, "", {}},
      {ECONNRESET, "upstream domain socket", {}},
      {EIO, "", {"error writing to domain socket: write: input/output error"}},
      {ENOBUFS, "", {"error writing to domain socket: write: no buffer space available"}},
      {EIO, "upstream domain socket", {"error writing to upstream domain socket: write: input/output error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    SCOPED_TRACE(c.what);
    Pair p = MakePair();
    testutil::LogCapture log;
    if (c.what.empty()) {
      FailWrite(p.ours.get(), c.err);
    } else {
      FailWrite(p.ours.get(), c.err, c.what);
    }
    char ch;
    EXPECT_EQ(::recv(p.ours.get(), &ch, 1, MSG_DONTWAIT), 0);  // our reader: the end, not EAGAIN
    EXPECT_EQ(::recv(p.peer.get(), &ch, 1, MSG_DONTWAIT), 0);  // the peer's too
    EXPECT_EQ(::send(p.ours.get(), "x", 1, MSG_NOSIGNAL), -1);
    EXPECT_EQ(log.Lines(), c.logged);
  }
}

}  // namespace
}  // namespace unixutil
