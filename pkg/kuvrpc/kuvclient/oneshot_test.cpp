// The one-shot client over a real socket pair, the test playing the host on
// the other end: what the client writes, and what it makes of an unkind host.

#include "pkg/kuvrpc/kuvclient/oneshot.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "pkg/kuvrpc/kuvclient/kuvclient.h"
#include "pkg/kuvutil/rpcmessage.h"
#include "pkg/testutil/joiningthread.h"
#include "pkg/testutil/logcapture.h"
#include "pkg/vps/vps.h"

namespace kuvclient {
namespace {

using kuvrpc::RpcOpts;
using kuvutil::RpcMessage;
using ::testing::HasSubstr;

// The host's end of the pair: whole lines read and written with blocking
// calls.
class HostEnd {
 public:
  explicit HostEnd(base::UniqueFd fd) : fd_(std::move(fd)) {}

  // The next line the client wrote; "" at the end of input.
  std::string ReadLine() {
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char chunk[4096];
      const ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
      if (n <= 0) return "";
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  RpcMessage ReadMessage() {
    auto msg = kuvutil::DecodeRpcMessage(ReadLine());
    EXPECT_TRUE(msg.ok());
    return msg.ok() ? *msg : RpcMessage{};
  }
  void Write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  void WriteMessage(const RpcMessage& msg) { Write(kuvutil::EncodeRpcMessage(msg) + "\n"); }
  void Close() { fd_.reset(); }
  // Ends the connection both ways without closing the descriptor, so a read
  // in another thread returns.
  void Shutdown() { ::shutdown(fd_.get(), SHUT_RDWR); }

 private:
  base::UniqueFd fd_;
  std::string buf_;
};

struct Pair {
  std::shared_ptr<OneShotClient> client;
  HostEnd host;
};

Pair MakePair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return Pair{std::make_shared<OneShotClient>(base::UniqueFd(fds[0])), HostEnd(base::UniqueFd(fds[1]))};
}

RpcMessage Response(std::string resId, std::string data, std::string error = "") {
  RpcMessage m;
  m.ResId = std::move(resId);
  m.Data.bytes = std::move(data);
  m.Error = std::move(error);
  return m;
}

TEST(OneShotClientTest, WritesTheEndpointsRequestAndTakesItsAnswer) {
  Pair p = MakePair();
  testutil::JoiningThread host(
      [&] {
        RpcMessage req = p.host.ReadMessage();
        p.host.WriteMessage(Response(req.ReqId, R"("hi")"));
        RpcMessage cmd = p.host.ReadMessage();
        EXPECT_EQ(cmd.Command, "setpeerinfo");
        EXPECT_EQ(cmd.ReqId, "");
        EXPECT_EQ(cmd.Timeout, 5000);  // a command without response is always given 5000
        EXPECT_EQ(cmd.Route, "$control");
      },
      [&] { p.host.Shutdown(); });
  RpcOpts opts{.Timeout = 1500, .Route = "$control"};
  auto reply = TestMultiArgCommand(p.client, "testarg", 42, true, &opts);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(*reply, "hi");
  RpcOpts cmdOpts{.Timeout = 10, .NoResponse = true, .Route = "$control"};
  EXPECT_TRUE(SetPeerInfoCommand(p.client, "domain:block:b-1", &cmdOpts).ok());
  host.Join();
}

TEST(OneShotClientTest, RequestLineIsTheEndpointsEncoding) {
  Pair p = MakePair();
  std::string line;
  std::thread host([&] {
    line = p.host.ReadLine();
    auto req = kuvutil::DecodeRpcMessage(line);
    ASSERT_TRUE(req.ok());
    p.host.WriteMessage(Response(req->ReqId, ""));
  });
  RpcOpts opts{.Route = "vornsrv"};
  EXPECT_TRUE(SetMetaCommand(p.client, {.ORef = vornobj::ORef{"block", "b1"}}, &opts).ok());
  host.join();
  auto req = kuvutil::DecodeRpcMessage(line);
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(req->ReqId.size(), 36u);
  EXPECT_EQ(line, R"({"command":"setmeta","reqid":")" + req->ReqId +
                      R"(","timeout":5000,"route":"vornsrv","data":{"oref":"block:b1","meta":null}})");
}

// While the client waits: an event, a request with a reqid, one without, a
// cancel, a stream packet, a response for another id, a line that is not a
// message, an overlong line; then the answer, and after it a second answer
// to the same request.
TEST(OneShotClientTest, WhatArrivesWhileWaitingIsHandledAsTheEndpointDoes) {
  testutil::LogCapture log;
  Pair p = MakePair();
  std::vector<std::string> events;
  p.client->GetEventListener()->On("blockclose", [&](const vps::VornEvent& ev) {
    events.push_back(ev.Event);
    throw std::runtime_error("a listener that panics");
  });
  p.client->GetEventListener()->On("other", [&](const vps::VornEvent& ev) { events.push_back(ev.Event); });
  RpcMessage answerToHost;
  std::thread host([&] {
    RpcMessage req = p.host.ReadMessage();
    RpcMessage ev;
    ev.Command = "eventrecv";
    ev.Data.bytes = R"({"event":"blockclose","scopes":["block:b1"]})";
    p.host.WriteMessage(ev);
    ev.Data.bytes = R"({"event":"other"})";
    p.host.WriteMessage(ev);
    RpcMessage hostReq;
    hostReq.Command = "getmeta";
    hostReq.ReqId = "h-1";
    p.host.WriteMessage(hostReq);
    hostReq.ReqId = "";
    hostReq.Command = "message";
    p.host.WriteMessage(hostReq);
    RpcMessage cancel;
    cancel.Cancel = true;
    cancel.ReqId = "h-1";
    p.host.WriteMessage(cancel);
    RpcMessage packet;
    packet.Command = "streamdata";
    packet.Data.bytes = R"({"id":"s1","seq":0,"data64":"eA=="})";
    p.host.WriteMessage(packet);
    p.host.WriteMessage(Response("someone-else", R"("not yours")"));
    p.host.Write("this is no message\n");
    // Split across writes, the answer still counts once whole.
    const std::string answer = kuvutil::EncodeRpcMessage(Response(req.ReqId, R"("yours")")) + "\n" +
                               kuvutil::EncodeRpcMessage(Response(req.ReqId, R"("late")")) + "\n";
    p.host.Write(answer.substr(0, 10));
    answerToHost = p.host.ReadMessage();  // the client answered h-1 before its own answer came
    p.host.Write(answer.substr(10));
  });
  auto reply = TestMultiArgCommand(p.client, "a", 1, false);
  host.join();
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(*reply, "yours");
  EXPECT_EQ(events, (std::vector<std::string>{"blockclose", "other"}));
  EXPECT_EQ(answerToHost.ResId, "h-1");
  EXPECT_EQ(answerToHost.Error, "command \"getmeta\" not implemented");
  EXPECT_EQ(answerToHost.Command, "");
  EXPECT_EQ(log.Count("kuvrpc received bad message"), 1u);
  EXPECT_EQ(log.Count("a listener that panics"), 1u);
}

TEST(OneShotClientTest, ErrorsOfTheHostAndOfTheConnection) {
  struct Case {
    std::string name;
    std::function<void(HostEnd&)> host;  // what the host does once it read the request
    std::string error;
  };
  const Case kCases[] = {
      {"error response",
       [](HostEnd& h) {
         RpcMessage req = h.ReadMessage();
         h.WriteMessage(Response(req.ReqId, "", "no such block\n\tsecond line"));
       },
       "no such block\n\tsecond line"},
      {"never answers", [](HostEnd& h) { (void)h.ReadLine(); }, "EC-TIME: timeout waiting for response"},
      {"closes", [](HostEnd& h) { (void)h.ReadLine(), h.Close(); }, "connection to the host closed before the response"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Pair p = MakePair();
    std::thread host([&] { c.host(p.host); });
    RpcOpts opts{.Timeout = 200};
    auto reply = TestMultiArgCommand(p.client, "a", 1, false, &opts);
    host.join();
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message(), c.error);
  }
}

// The write that meets the close (a broken pipe) is the close itself: the
// calls say so, and nothing is logged.
TEST(OneShotClientTest, AGoneHostFailsLaterCallsAtOnceAndLogsNothing) {
  testutil::LogCapture log;
  Pair p = MakePair();
  p.host.Close();
  RpcOpts opts{.Timeout = 60 * 60 * 1000};  // would hang for an hour if it waited
  for (int i = 0; i < 2; ++i) {
    auto reply = TestMultiArgCommand(p.client, "a", 1, false, &opts);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message(), "connection to the host closed before the response");
  }
  // Nothing can deliver a request sent without response either.
  auto sent = p.client->SendCommand("eventpublish", {}, nullptr);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message(), "connection to the host closed");
  EXPECT_EQ(log.Count("error in domain socket connection"), 0u) << log.Text();
}

// A close that arrived after the last answer is taken in before a request
// that waits for none, which then fails instead of reporting a delivery;
// the event that came before the close is still delivered.
TEST(OneShotClientTest, ASendWithoutResponseFailsOnceTheHostHasClosed) {
  Pair p = MakePair();
  int events = 0;
  p.client->GetEventListener()->On("blockclose", [&](const vps::VornEvent&) { ++events; });
  RpcMessage event;
  event.Command = "eventrecv";
  event.Data = json::RawMessage{R"({"event":"blockclose"})"};
  p.host.WriteMessage(event);
  p.host.Close();
  auto sent = p.client->SendCommand("eventpublish", {}, nullptr);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message(), "connection to the host closed");
  EXPECT_EQ(events, 1);

  // A host still there takes it.
  Pair open = MakePair();
  EXPECT_TRUE(open.client->SendCommand("eventpublish", {}, nullptr).ok());
  EXPECT_EQ(open.host.ReadMessage().Command, "eventpublish");
}

TEST(OneShotClientTest, AHostThatStopsReadingEndsTheWriteAtTheDeadline) {
  Pair p = MakePair();
  // Far more than a socket buffers.
  const std::string big(16 << 20, 'x');
  RpcOpts opts{.Timeout = 100};
  auto r = p.client->SendRpcRequest("testmultiarg", json::RawMessage{json::Marshal(big)}, &opts);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "timeout sending request");
  // The torn line leaves the connection unusable: it is closed.
  auto next = TestMultiArgCommand(p.client, "a", 1, false, &opts);
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error().message(), "connection to the host closed before the response");
  EXPECT_EQ(p.client->SendRpcRequest("", {}, nullptr).error().message(), "command cannot be empty");
}

TEST(OneShotClientTest, NullClientIsRefusedByTheWrappers) {
  std::shared_ptr<OneShotClient> none;
  auto r = TestMultiArgCommand(none, "a", 1, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "nil kuvrpc passed to kuvclient");
}

}  // namespace
}  // namespace kuvclient
