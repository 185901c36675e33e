// Test support for the RPC endpoint (tests and benchmarks only): a log
// capture, raw access to an endpoint's channels, endpoint pairs joined by
// channels or by a Unix socket pair with line framing, and a server
// implementation with test-only commands.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/log.h"
#include "pkg/base/mutex.h"
#include "pkg/kuvrpc/commanddecl.h"
#include "pkg/kuvrpc/commands.h"
#include "pkg/kuvutil/kuvrpc.h"
#include "pkg/kuvutil/serverimpl.h"
#include "pkg/rt/task.h"
#include "pkg/testutil/logcapture.h"

namespace kuvutil::rpctest {

// Generous: outcomes are waited on, never timed.
inline constexpr auto kWait = std::chrono::seconds(20);

// clang-format off
#define KUVUTIL_TEST_COMMANDS(X)                                                                       \
  X(TestEcho,       "testecho",       Call,           (std::string),        (std::string))            \
  X(TestNoArg,      "testnoarg",      Call,           (),                   (int64_t))                \
  X(TestInt,        "testint",        Call,           (int64_t),            (int64_t))                \
  X(TestRecord,     "testrecord",     Call,           (kuvrpc::StreamMeta), (kuvrpc::StreamMeta))     \
  X(TestNullPtr,    "testnullptr",    Call,           (),                   (std::shared_ptr<kuvrpc::StreamMeta>)) \
  X(TestFail,       "testfail",       Call,           (std::string),        (void))                   \
  X(TestPanic,      "testpanic",      Call,           (),                   (void))                   \
  X(TestWait,       "testwait",       Call,           (),                   (std::string))            \
  X(TestLate,       "testlate",       Call,           (int64_t),            (std::string))            \
  X(TestTwice,      "testtwice",      Call,           (),                   (std::string))            \
  X(TestWhoAmI,     "testwhoami",     Call,           (),                   (std::string))            \
  X(TestStream,     "teststream",     ResponseStream, (int64_t),            (int64_t))                \
  X(TestStreamErr,  "teststreamerr",  ResponseStream, (int64_t),            (int64_t))                \
  X(TestStreamHold, "teststreamhold", ResponseStream, (),                   (int64_t))
// clang-format on

KUVUTIL_TEST_COMMANDS(KUVRPC_DECLARE_COMMAND)

// Serves the test commands and the real "testmultiarg" and "streamtest";
// every other command is left unimplemented. The calls that answer at once
// (testecho, testnoarg, testint, testrecord, testnullptr, testfail,
// testpanic, testwhoami) are getters, served in the endpoint's loop.
class TestServer : public ServerImpl {
 public:
  base::Result<std::string> TestEchoCommand(const rt::Context& ctx, const std::string& s);
  base::Result<int64_t> TestNoArgCommand(const rt::Context& ctx);
  base::Result<int64_t> TestIntCommand(const rt::Context& ctx, int64_t n);
  base::Result<kuvrpc::StreamMeta> TestRecordCommand(const rt::Context& ctx, kuvrpc::StreamMeta meta);
  base::Result<std::shared_ptr<kuvrpc::StreamMeta>> TestNullPtrCommand(const rt::Context& ctx);
  // Fails with msg, or succeeds when msg is empty.
  base::Result<> TestFailCommand(const rt::Context& ctx, const std::string& msg);
  base::Result<> TestPanicCommand(const rt::Context& ctx);
  // Waits until the request is canceled ("canceled") or its time is up ("deadline").
  base::Result<std::string> TestWaitCommand(const rt::Context& ctx);
  // Answers "late" after ms milliseconds, whatever the request's deadline:
  // a caller's own time-out is then the only outcome that can come first.
  base::Result<std::string> TestLateCommand(const rt::Context& ctx, int64_t ms);
  // Sends "first" as the final response, then tries a second one; the
  // second's error text is kept in secondError.
  base::Result<std::string> TestTwiceCommand(const rt::Context& ctx);
  // "<source>|<endpoint name>|<ingress link id>|<rpc context route id>".
  base::Result<std::string> TestWhoAmICommand(const rt::Context& ctx) const;
  // Items 0 .. n-1; a negative n returns no channel.
  rt::ChanPtr<kuvrpc::RespOrErrorUnion<int64_t>> TestStreamCommand(const rt::Context& ctx, int64_t n);
  // Items 0 .. n-1, then the error "stream broke", then the item 99.
  rt::ChanPtr<kuvrpc::RespOrErrorUnion<int64_t>> TestStreamErrCommand(const rt::Context& ctx, int64_t n);
  // One item, then a channel that is never closed.
  rt::ChanPtr<kuvrpc::RespOrErrorUnion<int64_t>> TestStreamHoldCommand(const rt::Context& ctx);
  base::Result<std::string> TestMultiArgCommand(const rt::Context& ctx, const std::string& s, int64_t n, bool b);
  rt::ChanPtr<kuvrpc::RespOrErrorUnion<int64_t>> StreamTestCommand(const rt::Context& ctx);

  const ServerMethodTable& KuvMethodTable() const override;

  // The reqid of every TestWait request, once it is being served.
  const rt::ChanPtr<std::string> waitStarted = rt::MakeChan<std::string>(64);
  // Once set, every TestWait request under way or to come answers
  // "released": a test ends them when it has seen what it waited for,
  // instead of betting on a deadline outlasting a slow machine.
  std::atomic<bool> releaseWaits{false};
  base::Mutex mu;
  std::optional<std::string> secondError GUARDED_BY(mu);
  std::vector<rt::ChanPtr<kuvrpc::RespOrErrorUnion<int64_t>>> held GUARDED_BY(mu);
};

// Collects the log lines written while it lives.
using testutil::LogCapture;

// The next message an endpoint wrote, decoded; nullopt when the channel was
// closed or nothing came within kWait.
std::optional<RpcMessage> NextOut(const rt::ChanPtr<std::string>& outputCh);
// True when nothing is written within a short grace period.
bool NoMoreOut(const rt::ChanPtr<std::string>& outputCh);

// Puts one raw line into an endpoint's input.
void Inject(KuvRpc& rpc, std::string line);

// Two endpoints, A (no server implementation) and B (a TestServer), joined by
// two pump tasks. Stop() (also on destruction) closes both inputs and waits
// for the pumps.
class ChannelPair {
 public:
  ChannelPair();
  ~ChannelPair();
  void Stop();
  std::shared_ptr<KuvRpc> A;
  std::shared_ptr<KuvRpc> B;
  std::shared_ptr<TestServer> server;

 private:
  rt::WaitGroup wg_;
  bool stopped_ = false;
};

// The same over a Unix socket pair, one JSON message per line.
class SocketPair {
 public:
  SocketPair();
  ~SocketPair();
  void Stop();
  std::shared_ptr<KuvRpc> A;
  std::shared_ptr<KuvRpc> B;
  std::shared_ptr<TestServer> server;

 private:
  void Attach(const std::shared_ptr<KuvRpc>& rpc, int fd);
  int fds_[2] = {-1, -1};
  rt::WaitGroup wg_;
  bool stopped_ = false;
};

}  // namespace kuvutil::rpctest
