/*
 * Exercises the proxy's refusals, wake-up, framing and ordering through its public methods. All
 * but the last test run on one thread, which works because sends do not wait and each take that
 * could wait finds a message or a closed channel. The last one pumps through a pipe from a second
 * thread.
 */
#include "pkg/kuvutil/kuvrpcproxy.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pkg/kuvutil/rpctest.h"

namespace kuvutil {
namespace {

using namespace std::chrono_literals;

// Fails each write. It is not a base::FdWriter, so WriteProxyToStream takes its line-by-line path.
class FullDiskWriter : public base::Writer {
 public:
  base::Result<size_t> Write(std::string_view) override { return base::Error("disk full"); }
};

// Reads what a descriptor delivers until its end.
std::string ReadToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Zero comes only once the pipe's write end is closed, so the writer thread has to close its
    // descriptor for this to return.
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

TEST(KuvRpcProxyTest, FullChannelRefusesWithoutWaitingAndTheLinkIdIsNotCarried) {
  auto proxy = MakeRpcProxy();
  for (size_t i = 0; i < kProxyChSize; ++i) EXPECT_TRUE(proxy->SendRpcMessage(std::to_string(i), 5, "route"));
  std::string msg = "33rd";
  // std::move only casts here, and a refused send does not move from msg, so its text can still be
  // checked afterwards.
  EXPECT_FALSE(proxy->SendRpcMessage(std::move(msg), 5, "route"));
  EXPECT_EQ(msg, "33rd");  // left for the router's backlog
  EXPECT_EQ(proxy->NextToRemote().value_or(""), "0");

  ASSERT_TRUE(proxy->FromRemoteCh->TrySend(baseds::RpcInputChType{"from peer", 7}));
  EXPECT_EQ(proxy->RecvRpcMessage().value_or(""), "from peer");

  proxy->SetPeerInfo("domain:block:1");
  EXPECT_EQ(proxy->GetPeerInfo(), "domain:block:1");

  ASSERT_TRUE(proxy->FromRemoteCh->TrySend(baseds::RpcInputChType{"queued", 0}));
  proxy->Close();
  EXPECT_EQ(proxy->RecvRpcMessage().value_or(""), "queued");  // handed out, then the end
  EXPECT_FALSE(proxy->RecvRpcMessage());
  EXPECT_FALSE(proxy->SendRpcMessage("after close", 0, ""));
}

TEST(KuvRpcProxyTest, RoomCallbackRunsOnceHalfTheChannelIsFreeAfterARefusal) {
  auto proxy = MakeRpcProxyWithSize(8, 8);
  std::atomic<int> calls{0};
  proxy->SetRoomCallback([&] { ++calls; });
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(proxy->SendRpcMessage("m", 0, ""));
  // Leaves 6 of 8 queued. The two sends below fill the channel again and the third is refused,
  // which arms the wake-up.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(proxy->NextToRemote());
  EXPECT_EQ(calls.load(), 0) << "no refusal yet";
  ASSERT_TRUE(proxy->SendRpcMessage("m", 0, ""));
  ASSERT_TRUE(proxy->SendRpcMessage("m", 0, ""));
  EXPECT_FALSE(proxy->SendRpcMessage("m", 0, ""));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(proxy->NextToRemote());
  EXPECT_EQ(calls.load(), 0) << "5 of 8 still queued";
  // This take leaves 4 of 8, no longer more than half, so the callback runs.
  ASSERT_TRUE(proxy->TryNextToRemote().ok());
  EXPECT_EQ(calls.load(), 1);
  // Draining the rest passes the threshold again and again, but the wake-up was used up and no
  // further send was refused.
  while (proxy->TryNextToRemote().ok()) {
  }
  EXPECT_EQ(calls.load(), 1);
}

TEST(KuvRpcProxyTest, WritersFrameEachMessageAndReportWriteErrors) {
  {
    auto proxy = MakeRpcProxy();
    proxy->SendRpcMessage(R"({"a":1})", 0, "");
    proxy->SendRpcMessage(R"({"b":2})", 0, "");
    // Closed before the writer runs on this same thread; otherwise it would wait forever after the
    // second message.
    proxy->Close();
    base::StringWriter w;
    ASSERT_TRUE(WriteProxyToStream(*proxy, w));
    EXPECT_EQ(w.str(), "{\"a\":1}\n{\"b\":2}\n");
  }
  {
    rpctest::LogCapture logs;
    auto proxy = MakeRpcProxy();
    proxy->SendRpcMessage(R"({"a":1})", 0, "");
    proxy->SendRpcMessage("not an object", 0, "");
    proxy->SendRpcMessage(R"({"b":2})", 0, "");
    proxy->Close();
    base::StringWriter w;
    ASSERT_TRUE(WriteProxyPackets(*proxy, w));
    EXPECT_EQ(w.str(), "\n##N{\"a\":1}\n\n##N{\"b\":2}\n");
    EXPECT_EQ(logs.Count("KuvRpcProxy: dropped a message that is not a JSON object (13 bytes)"), 1u);
  }
  // The proxy stays open here: the failed write alone has to end each loop.
  for (bool packets : {false, true}) {
    auto proxy = MakeRpcProxy();
    proxy->SendRpcMessage("{}", 0, "");
    FullDiskWriter w;
    auto r = packets ? WriteProxyPackets(*proxy, w) : WriteProxyToStream(*proxy, w);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              packets ? "error writing packet to proxy output: disk full" : "error writing to proxy output: disk full");
  }
}

TEST(KuvRpcProxyTest, LinesLeaveThroughADescriptorInOrder) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto proxy = MakeRpcProxy();
  std::string want;
  // Started before the sends, since 500 messages do not fit in 32 places and the sending loop
  // needs a pump that drains them.
  std::thread writer([&] {
    base::FdWriter w(fds[1]);
    EXPECT_TRUE(WriteProxyToStream(*proxy, w));
    ::close(fds[1]);
  });
  for (int i = 0; i < 500; ++i) {
    std::string m = "{\"n\":" + std::to_string(i) + "}";
    want += m + "\n";
    while (!proxy->SendRpcMessage(std::string(m), 0, "")) std::this_thread::yield();
  }
  // Messages still queued are handed out after this, so the full text is expected.
  proxy->Close();
  // Reads before joining, so a writer blocked on a full pipe could still finish.
  EXPECT_EQ(ReadToEnd(fds[0]), want);
  writer.join();
  ::close(fds[0]);
}

}  // namespace
}  // namespace kuvutil
