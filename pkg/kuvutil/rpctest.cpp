/*
 * Implements a test RPC server with predictable answers and two ways to join a pair of endpoints.
 * A pair over channels has one pump task per direction, moving messages from one endpoint's output
 * to the other's input; a pair over sockets gives each endpoint a writer and a reader task on its
 * own descriptor. Stopping either pair closes both inputs and waits for the tasks, so it must
 * happen before the pair's members go. Further helpers read and write a single endpoint's channels
 * directly.
 */
#include "pkg/kuvutil/rpctest.h"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "pkg/base/io.h"
#include "pkg/kuvutil/declmap.h"
#include "pkg/kuvutil/rpcio.h"
#include "pkg/rt/process.h"

namespace kuvutil::rpctest {

namespace {
// Turns each entry of the command list into a constant that exists for its initializer, which
// registers the command as the program starts: TestEcho gives kRegisteredTestEcho. The SIGPIPE
// constant below works the same way, so that a write to a closed socket returns an error instead
// of killing the process.
#define KUVUTIL_REGISTER_TEST_DECL(Stem, ...) const bool kRegistered##Stem = RegisterCommandDecls<Stem##Command>();
KUVUTIL_TEST_COMMANDS(KUVUTIL_REGISTER_TEST_DECL)
#undef KUVUTIL_REGISTER_TEST_DECL
const bool kSigpipeIgnored = (rt::IgnoreSigpipe(), true);
}  // namespace

// ---------------------------------------------------------------------------
// TestServer

const ServerMethodTable& TestServer::KuvMethodTable() const {
  // Built on the first call and shared by all instances. Getters run in the endpoint's loop, so a
  // command that waits, sleeps or streams is listed as a method instead; as a getter it would hold
  // up every other message. The last two entries are commands declared outside this namespace and
  // use the plain macro.
  static const ServerMethodTable& table = MakeServerMethodTable({
      KUV_SERVER_GETTER_NS(::kuvutil::rpctest, TestServer, TestEcho),
      KUV_SERVER_GETTER_NS(::kuvutil::rpctest, TestServer, TestNoArg),
      KUV_SERVER_GETTER_NS(::kuvutil::rpctest, TestServer, TestInt),
      KUV_SERVER_GETTER_NS(::kuvutil::rpctest, TestServer, TestRecord),
      KUV_SERVER_GETTER_NS(::kuvutil::rpctest, TestServer, TestNullPtr),
      KUV_SERVER_GETTER_NS(::kuvutil::rpctest, TestServer, TestFail),
      KUV_SERVER_GETTER_NS(::kuvutil::rpctest, TestServer, TestPanic),
      KUV_SERVER_METHOD_NS(::kuvutil::rpctest, TestServer, TestWait),
      KUV_SERVER_METHOD_NS(::kuvutil::rpctest, TestServer, TestLate),
      KUV_SERVER_METHOD_NS(::kuvutil::rpctest, TestServer, TestTwice),
      KUV_SERVER_GETTER_NS(::kuvutil::rpctest, TestServer, TestWhoAmI),
      KUV_SERVER_METHOD_NS(::kuvutil::rpctest, TestServer, TestStream),
      KUV_SERVER_METHOD_NS(::kuvutil::rpctest, TestServer, TestStreamErr),
      KUV_SERVER_METHOD_NS(::kuvutil::rpctest, TestServer, TestStreamHold),
      KUV_SERVER_METHOD(TestServer, TestMultiArg),
      KUV_SERVER_METHOD(TestServer, StreamTest),
  });
  return table;
}

base::Result<std::string> TestServer::TestEchoCommand(const rt::Context&, const std::string& s) { return s; }
base::Result<int64_t> TestServer::TestNoArgCommand(const rt::Context&) { return int64_t{7}; }
base::Result<int64_t> TestServer::TestIntCommand(const rt::Context&, int64_t n) { return n; }
base::Result<kuvrpc::StreamMeta> TestServer::TestRecordCommand(const rt::Context&, kuvrpc::StreamMeta meta) {
  return meta;
}
base::Result<std::shared_ptr<kuvrpc::StreamMeta>> TestServer::TestNullPtrCommand(const rt::Context&) {
  // A success whose value is null, which is not the same as an error.
  return std::shared_ptr<kuvrpc::StreamMeta>();
}
base::Result<> TestServer::TestFailCommand(const rt::Context&, const std::string& msg) {
  if (msg.empty()) return {};
  return base::Error(msg);
}
base::Result<> TestServer::TestPanicCommand(const rt::Context&) { base::Panic("boom"); }

// Reports its request id on waitStarted, then polls. Cancellation is looked at first in each
// round, then releaseWaits, then the context, so a request both canceled and released normally
// answers "canceled".
base::Result<std::string> TestServer::TestWaitCommand(const rt::Context& ctx) {
  std::shared_ptr<RpcResponseHandler> h = GetRpcResponseHandlerFromContext(ctx);
  if (!h) return base::Error("no response handler");
  (void)waitStarted->TrySend(h->GetReqId());
  // A cancel only sets a flag, so look at it now and then.
  while (!h->IsCanceled()) {
    if (releaseWaits.load()) return std::string("released");
    // Serves as the pause between two looks at the flags as well: it returns true once the context
    // has ended, and otherwise false after 2 ms.
    if (ctx.WaitFor(std::chrono::milliseconds(2))) return std::string("deadline");
  }
  return std::string("canceled");
}

base::Result<std::string> TestServer::TestLateCommand(const rt::Context&, int64_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return std::string("late");
}

// Answers by hand through the response handler, then returns a value too, so there are three
// answers to one request and the first is already marked final.
base::Result<std::string> TestServer::TestTwiceCommand(const rt::Context& ctx) {
  std::shared_ptr<RpcResponseHandler> h = GetRpcResponseHandlerFromContext(ctx);
  (void)h->SendResponse(MarshalRpcData(std::string("first")), true);
  auto second = h->SendResponse(MarshalRpcData(std::string("second")), true);
  // Locked because a test reads secondError from another thread than the one serving the request.
  base::MutexLock lock(mu);
  secondError = second ? "no error" : second.error().message();
  return std::string("third");
}

base::Result<std::string> TestServer::TestWhoAmICommand(const rt::Context& ctx) const {
  std::shared_ptr<KuvRpc> rpc = GetKuvRpcFromContext(ctx);
  std::shared_ptr<RpcResponseHandler> h = GetRpcResponseHandlerFromContext(ctx);
  // Missing parts get placeholders: with neither endpoint nor handler in the context the text is
  // "<source>|-|-1|-".
  return fmt::format("{}|{}|{}|{}", GetRpcSourceFromContext(ctx), rpc ? rpc->DebugName : "-",
                     h ? h->GetIngressLinkId() : -1, h ? h->GetRpcContext().RouteId : "-");
}

rt::ChanPtr<kuvrpc::RespOrErrorUnion<int64_t>> TestServer::TestStreamCommand(const rt::Context&, int64_t n) {
  if (n < 0) return nullptr;
  auto ch = rt::MakeChan<kuvrpc::RespOrErrorUnion<int64_t>>(4);
  // The channel holds 4 items, so with n = 6 the fifth send may wait for a reader. Sending here
  // instead of in a task would block before the channel was returned. With n = 0 the task just
  // closes it.
  rt::Go("TestStream:producer", [ch, n] {
    for (int64_t i = 0; i < n; ++i) (void)ch->Send(kuvrpc::RespOrErrorUnion<int64_t>{i, std::nullopt});
    ch->Close();
  });
  return ch;
}

rt::ChanPtr<kuvrpc::RespOrErrorUnion<int64_t>> TestServer::TestStreamErrCommand(const rt::Context&, int64_t n) {
  // Room for the n items, the error and the item after it, so no send finds the channel full and
  // no task is needed: n = 3 gives 5 slots for 0, 1, 2, the error and 99. n must not be negative,
  // as it is cast to an unsigned size.
  auto ch = rt::MakeChan<kuvrpc::RespOrErrorUnion<int64_t>>(static_cast<size_t>(n) + 2);
  for (int64_t i = 0; i < n; ++i) (void)ch->TrySend(kuvrpc::RespOrErrorUnion<int64_t>{i, std::nullopt});
  (void)ch->TrySend(kuvrpc::RespOrErrorUnion<int64_t>{0, base::Error("stream broke")});
  (void)ch->TrySend(kuvrpc::RespOrErrorUnion<int64_t>{99, std::nullopt});
  ch->Close();
  return ch;
}

rt::ChanPtr<kuvrpc::RespOrErrorUnion<int64_t>> TestServer::TestStreamHoldCommand(const rt::Context&) {
  auto ch = rt::MakeChan<kuvrpc::RespOrErrorUnion<int64_t>>(4);
  (void)ch->TrySend(kuvrpc::RespOrErrorUnion<int64_t>{1, std::nullopt});
  base::MutexLock lock(mu);
  // Keeps a reference after the endpoint drops its own, so a test can still reach the open
  // channel.
  held.push_back(ch);
  return ch;
}

base::Result<std::string> TestServer::TestMultiArgCommand(const rt::Context&, const std::string& s, int64_t n,
                                                          bool b) {
  // "x", 5 and true give "x:5:true".
  return fmt::format("{}:{}:{}", s, n, b);
}

rt::ChanPtr<kuvrpc::RespOrErrorUnion<int64_t>> TestServer::StreamTestCommand(const rt::Context&) {
  // Three slots for three items: all fit before anyone reads, and they stay readable after the
  // close.
  auto ch = rt::MakeChan<kuvrpc::RespOrErrorUnion<int64_t>>(3);
  for (int64_t i = 1; i <= 3; ++i) (void)ch->TrySend(kuvrpc::RespOrErrorUnion<int64_t>{i, std::nullopt});
  ch->Close();
  return ch;
}

// ---------------------------------------------------------------------------
// Channel access

std::optional<RpcMessage> NextOut(const rt::ChanPtr<std::string>& outputCh) {
  // A line that does not decode gives nullopt as well, so the result alone does not tell a bad
  // message from a closed channel or a time-out.
  rt::RecvResult<std::string> r = outputCh->Recv(kWait);
  if (!r.ok()) return std::nullopt;
  auto msg = DecodeRpcMessage(*r);
  if (!msg) return std::nullopt;
  return std::move(*msg);
}

bool NoMoreOut(const rt::ChanPtr<std::string>& outputCh) {
  // Also true when the channel is closed. A message that does arrive is taken off the channel and
  // lost to later reads.
  return !outputCh->Recv(std::chrono::milliseconds(100)).ok();
}

// The line goes in undecoded, so a test can feed malformed input too.
void Inject(KuvRpc& rpc, std::string line) { (void)rpc.InputCh->Send(baseds::RpcInputChType{std::move(line), 0}); }

// ---------------------------------------------------------------------------
// Endpoint pairs

namespace {

void StartPump(rt::WaitGroup& wg, const std::shared_ptr<KuvRpc>& from, const std::shared_ptr<KuvRpc>& to) {
  // Counted before the task starts, so that Wait cannot return before the pump has run. The task
  // refers to wg, which must outlive it.
  wg.Add(1);
  rt::Go("rpctest:pump", [&wg, from, to] {
    // Ends when the sending endpoint's output is closed and drained, or below when the receiving
    // input is closed.
    while (auto msg = from->OutputCh->Recv()) {
      if (to->InputCh->Send(baseds::RpcInputChType{std::move(*msg), 0}) == rt::ChanStatus::kClosed) break;
    }
    wg.Done();
  });
}

}  // namespace

ChannelPair::ChannelPair() : server(std::make_shared<TestServer>()) {
  A = MakeKuvRpc(kuvrpc::RpcContext{.RouteId = "proc:a"}, nullptr, "a");
  B = MakeKuvRpc(kuvrpc::RpcContext{.RouteId = "proc:b"}, server, "b");
  StartPump(wg_, A, B);
  StartPump(wg_, B, A);
}

ChannelPair::~ChannelPair() { Stop(); }

void ChannelPair::Stop() {
  // Makes a second call, such as the destructor's after an explicit Stop, do nothing. The flag has
  // no lock, so Stop belongs to one thread.
  if (stopped_) return;
  stopped_ = true;
  A->InputCh->Close();
  B->InputCh->Close();
  // Both inputs are closed first, because each pump depends on both endpoints.
  wg_.Wait();
}

SocketPair::SocketPair() : server(std::make_shared<TestServer>()) {
  // A constructor has no result to return, so a failure here panics.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) base::Panic("socketpair failed");
  A = MakeKuvRpc(kuvrpc::RpcContext{.RouteId = "proc:a"}, nullptr, "a");
  B = MakeKuvRpc(kuvrpc::RpcContext{.RouteId = "proc:b"}, server, "b");
  Attach(A, fds_[0]);
  Attach(B, fds_[1]);
}

void SocketPair::Attach(const std::shared_ptr<KuvRpc>& rpc, int fd) {
  wg_.Add(2);
  auto out = std::make_shared<LineOutput>(fd, rpc->OutputCh);
  // The endpoint and the writer task share this one LineOutput, which is handed over before either
  // task starts.
  rpc->SetDirectOutput(out);
  // Once the output has ended, the writer shuts down only its sending side: the other end's reader
  // then sees the end of the stream, while this end can still read what is on its way.
  rt::Go("rpctest:writer", [this, out, fd] {
    (void)out->Run();
    ::shutdown(fd, SHUT_WR);
    wg_.Done();
  });
  // Runs until the other end's writer has shut down its side, so each reader's end depends on the
  // opposite endpoint stopping.
  rt::Go("rpctest:reader", [this, rpc, fd] {
    base::FdReader r(fd);
    (void)AdaptStreamToRpc(r, rpc);
    wg_.Done();
  });
}

SocketPair::~SocketPair() { Stop(); }

void SocketPair::Stop() {
  if (stopped_) return;
  stopped_ = true;
  A->InputCh->Close();
  B->InputCh->Close();
  // The descriptors are closed only after all four tasks are done; closed earlier, their numbers
  // could be reused while a task still reads or writes them.
  wg_.Wait();
  ::close(fds_[0]);
  ::close(fds_[1]);
}

}  // namespace kuvutil::rpctest
