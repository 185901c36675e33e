// Line framing, and two endpoints talking through a Unix socket pair and
// through channels.
#include "pkg/kuvutil/rpcio.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include "pkg/kuvutil/rpctest.h"

namespace kuvutil {
namespace {

struct FailingWriter : base::Writer {
  int okWrites = 0;  // writes that succeed before the failures start
  base::Result<size_t> Write(std::string_view data) override {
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
  auto ch = rt::MakeChan<std::string>(8);
  for (const char* m : {R"({"a":1})", R"({"b":2})", R"({"c":3})"}) ASSERT_TRUE(ch->TrySend(m));
  ch->Close();
  base::FdWriter w(fds[0]);
  ASSERT_TRUE(AdaptOutputChToStream(ch, w));
  ::shutdown(fds[0], SHUT_WR);
  base::FdReader r(fds[1]);
  auto all = base::ReadAll(r, 1 << 20);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "{\"a\":1}\n{\"b\":2}\n{\"c\":3}\n");

  ::close(fds[1]);
  auto ch2 = rt::MakeChan<std::string>(8);
  ASSERT_TRUE(ch2->TrySend("{}"));
  auto res = AdaptOutputChToStream(ch2, w);  // the process survives: no SIGPIPE
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            fmt::format("error writing to output (AdaptOutputChToStream): write fd {}: broken pipe", fds[0]));
  ch2->Close();
  ::close(fds[0]);
}

TEST(LineFramingTest, ReaderDeliversLinesAndDropsAnUnterminatedTail) {
  base::StringReader r("{\"a\":1}\n\ntail without newline");
  auto ch = rt::MakeChan<baseds::RpcInputChType>(8);
  base::Error end = AdaptStreamToMsgCh(r, ch);
  EXPECT_TRUE(end.Is(base::ErrEOF()));
  ASSERT_EQ(ch->Len(), 2u);
  EXPECT_EQ(ch->TryRecv()->MsgBytes, "{\"a\":1}");
  auto empty = ch->TryRecv();
  EXPECT_EQ(empty->MsgBytes, "");
  EXPECT_EQ(empty->IngressLinkId, 0);
  EXPECT_FALSE(ch->IsClosed());
}

// The same conversation over both kinds of joint.
template <typename Pair>
class EndpointPairTest : public ::testing::Test {};
using PairTypes = ::testing::Types<rpctest::ChannelPair, rpctest::SocketPair>;
TYPED_TEST_SUITE(EndpointPairTest, PairTypes);

TYPED_TEST(EndpointPairTest, CallsErrorsAndTimeouts) {
  TypeParam pair;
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
  EXPECT_EQ(pair.A->SendRpcRequest("eventsub", {}).error().message(), "command not implemented \"eventsub\"");

  kuvrpc::RpcOpts quick{100, false, "", nullptr};
  EXPECT_EQ(pair.A->SendRpcRequest("testwait", {}, &quick).error().message(), "EC-TIME: timeout waiting for response");

  // B serves nothing back to A: A has no implementation.
  EXPECT_EQ(pair.B->SendRpcRequest("testecho", MarshalRpcData(std::string("x"))).error().message(),
            "command \"testecho\" not implemented");
}

TYPED_TEST(EndpointPairTest, StreamsAndCancel) {
  TypeParam pair;
  auto h = pair.A->SendComplexRequest("teststream", MarshalRpcData(int64_t{40}));
  ASSERT_TRUE(h);
  std::vector<std::string> items;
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
  EXPECT_EQ(pair.A->SendRpcRequest("testecho", MarshalRpcData(std::string("after")))->bytes, R"("after")");
}

TYPED_TEST(EndpointPairTest, ManyConcurrentCallers) {
  TypeParam pair;
  constexpr int kCallers = 8;
  constexpr int kCalls = 50;
  std::vector<std::future<int>> results;
  for (int c = 0; c < kCallers; ++c) {
    results.push_back(std::async(std::launch::async, [&pair, c] {
      int ok = 0;
      for (int i = 0; i < kCalls; ++i) {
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
