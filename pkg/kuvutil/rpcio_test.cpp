// Line framing, and two endpoints talking through a Unix socket pair and
// through channels.
#include "pkg/kuvutil/rpcio.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <thread>

#include "pkg/kuvutil/rpctest.h"

namespace kuvutil {
namespace {

// Reports the whole buffer as written for the first okWrites calls, then fails each later call
// with the same error text, so a test can pick which write breaks.
struct FailingWriter : base::Writer {
  int okWrites = 0;  // writes that succeed before the failures start
  base::Result<size_t> Write(std::string_view data) override {
    // The count is compared before it drops: with okWrites = 1 the first call sees 1 and succeeds,
    // the second sees 0 and fails. Later calls see negative values and keep failing.
    if (okWrites-- > 0) return data.size();
    return base::Error("disk on fire");
  }
};

TEST(LineFramingTest, ClosedEmptyChannelEndsWithoutError) {
  auto ch = rt::MakeChan<std::string>(1);
  ch->Close();
  base::StringWriter w;
  EXPECT_TRUE(AdaptOutputChToStream(ch, w));
  EXPECT_EQ(w.str(), "");
}

// The message and its newline reach a plain Writer as two separate writes. That is why letting no
// write through fails on the message, and letting one through fails on the newline.
TEST(LineFramingTest, WriteFailuresNameTheFailedPartAndDrainTheChannel) {
  struct Case {
    int okWrites;
    std::string_view want;
  };
  const Case cases[] = {
      {0, "error writing to output (AdaptOutputChToStream): disk on fire"},
      {1, "error writing trailing newline to output (AdaptOutputChToStream): disk on fire"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Room for two is well below the ten sends made after the failure, so those sends can all
    // return kOk only if something goes on receiving once the adapter has returned its error.
    auto ch = rt::MakeChan<std::string>(2);
    ASSERT_TRUE(ch->TrySend("{}"));
    FailingWriter w;
    w.okWrites = c.okWrites;
    auto r = AdaptOutputChToStream(ch, w);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    // Nobody writes any more, but producers are not left blocked.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(ch->Send("{}", rpctest::kWait), rt::ChanStatus::kOk);
    ch->Close();
  }
}

TEST(LineFramingTest, SocketWritesAreLinesAndAClosedPeerIsAnError) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // The messages are queued and the channel closed before the adapter starts, so it can run on
  // this thread: it writes what is buffered, meets the close and returns.
  auto ch = rt::MakeChan<std::string>(8);
  for (const char* m : {R"({"a":1})", R"({"b":2})", R"({"c":3})"}) ASSERT_TRUE(ch->TrySend(m));
  ch->Close();
  base::FdWriter w(fds[0]);
  ASSERT_TRUE(AdaptOutputChToStream(ch, w));
  ::shutdown(fds[0], SHUT_WR);
  // Both ends live in this process, so ReadAll gets its end of input from the shutdown of the
  // write side just before. Without that it would wait forever for more bytes.
  base::FdReader r(fds[1]);
  auto all = base::ReadAll(r, 1 << 20);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "{\"a\":1}\n{\"b\":2}\n{\"c\":3}\n");

  ::close(fds[1]);
  // This channel is still open during the call, so the adapter's return can come only from the
  // failed write and not from the end of the queue.
  auto ch2 = rt::MakeChan<std::string>(8);
  ASSERT_TRUE(ch2->TrySend("{}"));
  auto res = AdaptOutputChToStream(ch2, w);  // the process survives: no SIGPIPE
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            fmt::format("error writing to output (AdaptOutputChToStream): write fd {}: broken pipe", fds[0]));
  // The peer's close, and nothing a socket client logs.
  EXPECT_TRUE(res.error().Is(ErrPeerClosed()));
  EXPECT_FALSE(SocketWriteFailureIsNews(res.error()));
  ch2->Close();
  ::close(fds[0]);
}

TEST(LineFramingTest, OnlyThePeersCloseIsAWriteFailureWithoutNews) {
  struct Case {
    int errnum;
    std::string_view text;
    bool news;
  };
  // No socket is opened here: the 5 merely appears in the message, and the errno is handed in as a
  // value.
  const Case kCases[] = {
      {EPIPE, "write fd 5: broken pipe", false},
      {ECONNRESET, "write fd 5: connection reset by peer", false},
      {EBADF, "write fd 5: bad file descriptor", true},
      {EIO, "write fd 5: input/output error", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const base::Error err = SocketWriteError(5, c.errnum);
    EXPECT_EQ(err.message(), c.text);
    // Wrapping keeps the answer, as the writers report it wrapped.
    EXPECT_EQ(SocketWriteFailureIsNews(base::Wrap(err, "error writing to output (AdaptOutputChToStream)")), c.news);
  }
}

// Blocks until the sending side is shut down or closed. A read error comes back as text, so the
// caller's comparison fails and shows the cause. The 64 << 20 passed on is well above the largest
// stream here, about 12 MB in the sender race.
std::string ReadAllFrom(int fd) {
  base::FdReader r(fd);
  auto all = base::ReadAll(r, 64 << 20);
  return all ? *all : "read failed: " + all.error().message();
}

TEST(LineOutputTest, DirectWritesOnlyWhenNothingIsQueuedAndTheChannelIsOpen) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto ch = rt::MakeChan<std::string>(8);
  LineOutput out(fds[0], ch);
  std::string first = R"({"n":1})";
  EXPECT_TRUE(out.TryWriteNow(first));
  ASSERT_TRUE(ch->TrySend(R"({"n":2})"));
  std::string behind = R"({"n":3})";
  EXPECT_FALSE(out.TryWriteNow(behind));  // {"n":2} is queued before it
  EXPECT_EQ(behind, R"({"n":3})");
  ASSERT_TRUE(ch->TrySend(std::move(behind)));
  // From here a direct write has two reasons to be refused: two messages are still queued, and the
  // channel is closed. Run still writes what was queued before the close, then returns success.
  ch->Close();
  std::string late = R"({"n":4})";
  EXPECT_FALSE(out.TryWriteNow(late));
  ASSERT_TRUE(out.Run());
  ::shutdown(fds[0], SHUT_WR);
  EXPECT_EQ(ReadAllFrom(fds[1]), "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n");
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(LineOutputTest, FullSocketAndNonSocketLeaveTheMessageToTheWriter) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
  const std::string block(4096, 'x');
  // Fills the socket buffer until send reports that it would block. The next direct write then
  // cannot place even one byte, so it must return false with the message untouched, ready to be
  // queued.
  while (::send(fds[0], block.data(), block.size(), MSG_DONTWAIT) > 0) {
  }
  auto ch = rt::MakeChan<std::string>(1);
  LineOutput full(fds[0], ch);
  std::string msg = "{}";
  EXPECT_FALSE(full.TryWriteNow(msg));
  EXPECT_EQ(msg, "{}");
  ::close(fds[0]);
  ::close(fds[1]);

  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  LineOutput pipeOut(p[1], ch);
  EXPECT_FALSE(pipeOut.TryWriteNow(msg));
  // A second try must be refused like the first and leave msg intact. The single "{}\n" read from
  // the pipe at the end shows that neither try wrote anything.
  EXPECT_FALSE(pipeOut.TryWriteNow(msg));
  ASSERT_TRUE(ch->TrySend(std::move(msg)));
  ch->Close();
  ASSERT_TRUE(pipeOut.Run());  // the writer task still serves a pipe
  ::close(p[1]);
  EXPECT_EQ(ReadAllFrom(p[0]), "{}\n");
  ::close(p[0]);
}

TEST(LineOutputTest, PartlyTakenMessageLeavesItsRestToTheWriterAndNeverWaits) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto ch = rt::MakeChan<std::string>(2);
  LineOutput out(fds[0], ch);
  // Far more than the socket holds while nobody reads: returns at once.
  std::string big = R"({"big":")" + std::string(4 << 20, 'b') + R"("})";
  // Kept for the final comparison, because big may be consumed when TryWriteNow returns true; the
  // tests rely on an unchanged argument only after false.
  const std::string want = big;
  // True means the message has been taken over, not that it has all been sent. A sender that
  // queued it again after true would send it twice.
  ASSERT_TRUE(out.TryWriteNow(big));
  ASSERT_EQ(ch->Len(), 1u);  // the rest, for the writer task
  std::string after = R"({"after":1})";
  // A direct write now would land in the middle of the big line, whose remainder is still queued.
  // Refusing it makes the sender queue behind that remainder.
  EXPECT_FALSE(out.TryWriteNow(after));
  ASSERT_TRUE(ch->TrySend(std::move(after)));
  ch->Close();
  // The reader has to run beside Run: the remaining part of the 4 MiB line exceeds what the socket
  // holds, so Run would block forever if this thread were also the one to read.
  auto collected = std::async(std::launch::async, [fd = fds[1]] { return ReadAllFrom(fd); });
  ASSERT_TRUE(out.Run());
  ::shutdown(fds[0], SHUT_WR);
  const std::string all = collected.get();
  // Compared with == inside EXPECT_TRUE so that a mismatch prints a byte count instead of two
  // strings of over 4 MiB.
  EXPECT_TRUE(all == want + "\n{\"after\":1}\n") << "got " << all.size() << " bytes";
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(LineOutputTest, FailedDirectWriteLeavesTheMessageForTheWriterToReport) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ::close(fds[1]);
  auto ch = rt::MakeChan<std::string>(2);
  LineOutput out(fds[0], ch);
  std::string msg = "{}";
  // The direct path gives no error of its own, just false. The message stays whole, so queuing it
  // makes Run meet the same broken pipe and return the error.
  EXPECT_FALSE(out.TryWriteNow(msg));  // the peer is gone
  EXPECT_EQ(msg, "{}");
  ASSERT_TRUE(ch->TrySend(std::move(msg)));
  std::string later = "{}";
  EXPECT_FALSE(out.TryWriteNow(later));  // queued behind, and direct writes are off
  ch->Close();
  auto r = out.Run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("error writing to output (AdaptOutputChToStream): write fd {}: broken pipe", fds[0]));
  ::close(fds[0]);
}

// The writer task may end (its write failed, the channel still open) between
// a sender's first look and its taking the lock; the owner may then have
// closed the descriptor, and its number may name another file already.
TEST(LineOutputTest, DirectWriteAfterTheWriterEndedWritesNothing) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // Non-blocking, so that the read at the end returns EAGAIN when nothing has arrived instead of
  // waiting.
  int other[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, other), 0);
  ::close(fds[1]);
  auto ch = rt::MakeChan<std::string>(2);
  LineOutput out(fds[0], ch);
  // The hook runs inside the TryWriteNow call below, after its first look has found the way clear.
  // What that look saw is stale by the time the lock is held, so the state must be checked again
  // under the lock.
  out.SetBeforeLockForTest([&] {
    ASSERT_TRUE(ch->TrySend("{}"));
    EXPECT_FALSE(out.Run());  // broken pipe; the channel stays open
    // dup3 closes the old socket and gives its number to other[0] in one step. A stray write to
    // fds[0] would then succeed and show up at other[1].
    ASSERT_EQ(::dup3(other[0], fds[0], O_CLOEXEC), fds[0]);  // the owner closed it, another file took the number
  });
  std::string msg = R"({"late":1})";
  EXPECT_FALSE(out.TryWriteNow(msg));
  EXPECT_EQ(msg, R"({"late":1})");
  char buf[64];
  EXPECT_EQ(::read(other[1], buf, sizeof buf), -1);  // nothing came
  EXPECT_EQ(errno, EAGAIN);
  ::close(fds[0]);
  ::close(other[0]);
  ::close(other[1]);
}

// Senders writing directly race the writer task; each sender's lines must
// still arrive whole and in its order.
TEST(LineOutputTest, DirectAndQueuedMessagesKeepEachSendersOrder) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // Four places for four busy senders keep the queue filling up, so messages are pushed through
  // both the direct and the queued path.
  auto ch = rt::MakeChan<std::string>(4);
  LineOutput out(fds[0], ch);
  auto collected = std::async(std::launch::async, [fd = fds[1]] { return ReadAllFrom(fd); });
  auto writer = std::async(std::launch::async, [&] { return out.Run(); });
  constexpr int kSenders = 4;
  constexpr int kEach = 1000;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        // Sizes vary so some lines are split by the socket.
        std::string m = fmt::format(R"({{"s":{},"i":{},"pad":"{}"}})", s, i, std::string(i % 7 * 1000, 'p'));
        // After false the sender queues this message before it tries the next one. That keeps its
        // order: while the message waits in the channel, a direct write of the following one is
        // refused.
        if (!out.TryWriteNow(m)) {
          ASSERT_EQ(ch->Send(std::move(m)), rt::ChanStatus::kOk);
        }
      }
    });
  }
  // Senders must finish before the close, since a Send on a closed channel would not return kOk.
  // The writer then drains the queue and ends, and after that the shutdown ends the collector.
  for (auto& t : senders) t.join();
  ch->Close();
  const base::Result<> wrote = writer.get();
  ::shutdown(fds[0], SHUT_WR);  // before any way out: the collector waits for it
  ASSERT_TRUE(wrote);
  std::string all = collected.get();
  // next[s] is the index expected next from sender s. Lines of different senders may interleave
  // freely; a gap, repeat or swap within one sender fails the comparison.
  std::vector<int> next(kSenders, 0);
  size_t lines = 0;
  for (size_t pos = 0; pos < all.size();) {
    size_t nl = all.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    const std::string line = all.substr(pos, nl - pos);
    int s = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), R"({"s":%d,"i":%d,)", &s, &i), 2) << "line " << lines;
    ASSERT_TRUE(s >= 0 && s < kSenders) << line;
    ASSERT_EQ(i, next[s]) << "sender " << s;
    const size_t padAt = line.find(R"("pad":")");
    // The 9 is the 7 characters of "pad":" plus the closing quote and brace. For i = 3 the padding
    // is 3 % 7 * 1000 = 3000, so the line must be padAt + 3009 characters long.
    ASSERT_EQ(line.size() - padAt - 9, static_cast<size_t>(i % 7 * 1000)) << "a torn line from sender " << s;
    ++next[s];
    ++lines;
    pos = nl + 1;
  }
  // Catches messages lost at the very end of a sender's run, which the index check cannot notice
  // because no later line follows them.
  EXPECT_EQ(lines, static_cast<size_t>(kSenders * kEach));
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(LineFramingTest, ReaderDeliversLinesAndDropsAnUnterminatedTail) {
  base::StringReader r("{\"a\":1}\n\ntail without newline");
  auto ch = rt::MakeChan<baseds::RpcInputChType>(8);
  base::Error end = AdaptStreamToMsgCh(r, ch);
  EXPECT_TRUE(end.Is(base::ErrEOF()));
  // The object and the empty line count as messages; the tail does not, as its newline never came.
  ASSERT_EQ(ch->Len(), 2u);
  EXPECT_EQ(ch->TryRecv()->MsgBytes, "{\"a\":1}");
  auto empty = ch->TryRecv();
  EXPECT_EQ(empty->MsgBytes, "");
  EXPECT_EQ(empty->IngressLinkId, 0);
  // The reader leaves closing to the channel's owner, so the end of input is reported by the
  // return value alone.
  EXPECT_FALSE(ch->IsClosed());
}

// The same conversation over both kinds of joint.
template <typename Pair>
class EndpointPairTest : public ::testing::Test {};
using PairTypes = ::testing::Types<rpctest::ChannelPair, rpctest::SocketPair>;
// Each typed test below runs once per pair type. The fixture is empty; a test builds its own joint
// through TypeParam.
TYPED_TEST_SUITE(EndpointPairTest, PairTypes);

TYPED_TEST(EndpointPairTest, CallsErrorsAndTimeouts) {
  TypeParam pair;
  // The text carries a non-ASCII letter, quotes and a newline. The newline has to travel escaped,
  // or the line framing of the socket pair would cut the message in two.
  auto echo = pair.A->SendRpcRequest("testecho", MarshalRpcData(std::string("über \"quoted\"\n")));
  ASSERT_TRUE(echo) << echo.error().message();
  std::string text;
  ASSERT_TRUE(DecodeRpcData(*echo, &text));
  EXPECT_EQ(text, "über \"quoted\"\n");

  auto multi = pair.A->SendRpcRequest("testmultiarg", EncodeCommandData<kuvrpc::TestMultiArgCommand>("x", 3, false));
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->bytes, R"("x:3:false")");

  auto fail = pair.A->SendRpcRequest("testfail", MarshalRpcData(std::string("no such block")));
  EXPECT_EQ(fail.error().message(), "no such block");
  // B has an implementation that lacks this command, which gives a different text from that of an
  // endpoint with no implementation, checked at the end of this test.
  EXPECT_EQ(pair.A->SendRpcRequest("eventsub", {}).error().message(), "command not implemented \"eventsub\"");

  kuvrpc::RpcOpts quick{100, false, "", nullptr};
  // The limit of 100 in quick runs out well before the 400 asked of testlate, so the caller gives
  // up before the answer comes.
  auto late = pair.A->SendRpcRequest("testlate", MarshalRpcData(int64_t{400}), &quick);
  ASSERT_FALSE(late) << late->bytes;
  EXPECT_EQ(late.error().message(), "EC-TIME: timeout waiting for response");

  // B serves nothing back to A: A has no implementation.
  EXPECT_EQ(pair.B->SendRpcRequest("testecho", MarshalRpcData(std::string("x"))).error().message(),
            "command \"testecho\" not implemented");
}

TYPED_TEST(EndpointPairTest, StreamsAndCancel) {
  TypeParam pair;
  auto h = pair.A->SendComplexRequest("teststream", MarshalRpcData(int64_t{40}));
  ASSERT_TRUE(h);
  std::vector<std::string> items;
  // The final response must be read too: ResponseDone turns true after it has been taken, not
  // after the last item. Hence 41 entries, with "0" to "39" at indexes 0 to 39 and the empty one
  // at 40.
  while (!(*h)->ResponseDone()) {
    auto r = (*h)->NextResponse();
    ASSERT_TRUE(r) << r.error().message() << " after " << items.size() << " items";
    items.push_back(r->bytes);
  }
  ASSERT_EQ(items.size(), 41u);  // 40 items, then the final empty response
  EXPECT_EQ(items.front(), "0");
  EXPECT_EQ(items[39], "39");
  EXPECT_EQ(items.back(), "");

  // A canceled request ends on the caller's side at once; the server sees
  // the flag and answers, and that late answer is dropped.
  kuvrpc::RpcOpts slow{20000, false, "", nullptr};
  auto w = pair.A->SendComplexRequest("testwait", {}, &slow);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->SendCancel(rt::Background()));
  EXPECT_EQ((*w)->NextResponse().error().message(), "response channel closed");
  // A fresh call after the cancel shows that the endpoint still works and that the canceled
  // request's answer is not taken for this one's.
  EXPECT_EQ(pair.A->SendRpcRequest("testecho", MarshalRpcData(std::string("after")))->bytes, R"("after")");
}

TYPED_TEST(EndpointPairTest, ManyConcurrentCallers) {
  TypeParam pair;
  constexpr int kCallers = 8;
  constexpr int kCalls = 50;
  std::vector<std::future<int>> results;
  for (int c = 0; c < kCallers; ++c) {
    // pair is shared by reference, which is sound because results is declared after it: its
    // futures are destroyed first, and a future from std::async waits for its task. c is copied
    // because the loop changes it.
    results.push_back(std::async(std::launch::async, [&pair, c] {
      int ok = 0;
      for (int i = 0; i < kCalls; ++i) {
        // Each text is unique, such as "3-17", so a response handed to the wrong caller fails the
        // comparison and lowers that caller's count below 50.
        std::string want = fmt::format("{}-{}", c, i);
        auto r = pair.A->SendRpcRequest("testecho", MarshalRpcData(want));
        if (r && r->bytes == json::Marshal(want)) ++ok;
      }
      return ok;
    }));
  }
  for (auto& f : results) EXPECT_EQ(f.get(), kCalls);
}

}  // namespace
}  // namespace kuvutil
