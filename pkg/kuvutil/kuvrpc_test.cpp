// The endpoint seen from its channels: what it writes for each send, and
// what it does with each kind of incoming message.
#include "pkg/kuvutil/kuvrpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <thread>

#include "pkg/base/uuid.h"
#include "pkg/kuvutil/rpctest.h"
#include "pkg/rt/clock.h"
#include "pkg/rt/looptimers.h"
#include "pkg/rt/timer.h"
#include "pkg/testutil/waituntil.h"

namespace kuvutil {
namespace {

using rpctest::Inject;
using rpctest::NextOut;
using rpctest::NoMoreOut;

// Time that moves only when a test moves it, for the endpoints of the tests
// that measure time limits. Never destroyed: an endpoint may outlive its test.
struct ManualTime {
  rt::ManualClock clock;
  rt::TimerService timers{clock};
};
ManualTime& Manual() {
  static auto* t = new ManualTime();
  return *t;
}

// An endpoint that nothing feeds but the test; stopped on destruction.
struct Loose {
  explicit Loose(std::shared_ptr<ServerImpl> impl = nullptr, std::string name = "loose",
                 rt::TimerService* timers = nullptr)
      : rpc(MakeKuvRpc(kuvrpc::RpcContext{.RouteId = "proc:loose"}, std::move(impl), std::move(name), timers)) {}
  ~Loose() { rpc->InputCh->Close(); }
  std::shared_ptr<KuvRpc> rpc;
};

std::string Response(std::string_view resid, std::string_view rest = "") {
  return fmt::format(R"({{"resid":"{}"{}}})", resid, rest);
}

TEST(KuvRpcSendTest, RequestCarriesTheEffectiveTimeoutAndAFreshRequestId) {
  struct Case {
    int64_t timeout;
    int64_t want;
  };
  const Case cases[] = {{0, 5000}, {-3, 5000}, {250, 250}};
  Loose e;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout);
    kuvrpc::RpcOpts opts{c.timeout, false, "conn:x", nullptr};
    auto h = e.rpc->SendComplexRequest("testecho", MarshalRpcData(std::string("hi")), &opts);
    ASSERT_TRUE(h) << h.error().message();
    auto out = NextOut(e.rpc->OutputCh);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->Timeout, c.want);
    EXPECT_EQ(out->ReqId, (*h)->ReqId());
    auto uuid = base::UUID::Parse(out->ReqId);
    ASSERT_TRUE(uuid);
    EXPECT_EQ(uuid->Version(), 4);
    EXPECT_EQ(EncodeRpcMessage(*out),
              fmt::format(R"({{"command":"testecho","reqid":"{}","timeout":{},"route":"conn:x","data":"hi"}})",
                          out->ReqId, c.want));
    (*h)->finalize();
  }
}

TEST(KuvRpcSendTest, SendCommandWritesNoRequestIdAndTheDefaultTimeout) {
  Loose e;
  kuvrpc::RpcOpts opts{20000, false, "", nullptr};
  ASSERT_TRUE(e.rpc->SendCommand("message", MarshalRpcData(kuvrpc::CommandMessageData{"x"}), &opts));
  auto out = NextOut(e.rpc->OutputCh);
  ASSERT_TRUE(out);
  EXPECT_EQ(EncodeRpcMessage(*out), R"({"command":"message","timeout":5000,"data":{"message":"x"}})");

  EXPECT_EQ(e.rpc->SendCommand("", {}).error().message(), "command cannot be empty");
}

TEST(KuvRpcSendTest, UnansweredRequestEndsWithTheTimeoutError) {
  // A service of this test's alone (it outlives the endpoint, which may
  // outlive the test), to see that the deadline never goes through it.
  static auto* shared = new rt::TimerService(Manual().clock);
  Loose e(nullptr, "loose", shared);
  kuvrpc::RpcOpts opts{50, false, "", nullptr};
  auto h = e.rpc->SendComplexRequest("testecho", {}, &opts);
  ASSERT_TRUE(h);
  EXPECT_EQ(shared->Pending(), 0u) << "the request's deadline is the endpoint loop's own";
  Manual().clock.Advance(std::chrono::milliseconds(49));
  EXPECT_FALSE((*h)->Context().Done());
  Manual().clock.Advance(std::chrono::milliseconds(1));
  auto r = (*h)->NextResponse();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "EC-TIME: timeout waiting for response");
}

// An asynchronous request reports once, without a thread waiting: its
// answer (data or error text), or its time-out, whichever comes first; a
// later answer is dropped.
TEST(KuvRpcSendTest, AsyncRequestReportsItsAnswerOrItsTimeoutOnce) {
  static auto* shared = new rt::TimerService(Manual().clock);
  Loose e(nullptr, "loose", shared);
  auto results = rt::MakeChan<std::string>(8);
  auto done = [results](base::Result<json::RawMessage> r) {
    (void)results->Send(r ? "data:" + r->bytes : "error:" + r.error().message());
  };
  struct Case {
    std::string answer;  // "" for none: the time-out
    std::string want;
  };
  const Case cases[] = {
      {R"(,"data":{"ok":1})", R"(data:{"ok":1})"},
      {R"(,"error":"refused")", "error:refused"},
      {"", "error:EC-TIME: timeout waiting for response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    kuvrpc::RpcOpts opts{50, false, "", nullptr};
    e.rpc->SendRpcRequestAsync("testecho", {}, &opts, done);
    auto out = NextOut(e.rpc->OutputCh);
    ASSERT_TRUE(out);
    EXPECT_FALSE(results->TryRecv().ok());
    if (c.answer.empty()) {
      Manual().clock.Advance(std::chrono::milliseconds(50));
    } else {
      Inject(*e.rpc, Response(out->ReqId, c.answer));
    }
    auto got = results->Recv(std::chrono::seconds(20));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
    // Nothing more for it, whatever comes later: the next result is the
    // next request's.
    Inject(*e.rpc, Response(out->ReqId, R"(,"data":2)"));
  }
  e.rpc->SendRpcRequestAsync("testecho", {}, nullptr, done);
  auto last = NextOut(e.rpc->OutputCh);
  ASSERT_TRUE(last);
  Inject(*e.rpc, Response(last->ReqId, R"(,"data":"last")"));
  auto got = results->Recv(std::chrono::seconds(20));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, R"(data:"last")");
}

// A time-out near the int64 limit must not wrap around into the past.
TEST(KuvRpcSendTest, HugeTimeoutsNeverEndARequestEarly) {
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t cases[] = {kMax, kMax / 1000, int64_t{1} << 62, int64_t{200} * 365 * 24 * 3600 * 1000};
  auto server = std::make_shared<rpctest::TestServer>();
  Loose e(server);
  for (int64_t timeout : cases) {
    SCOPED_TRACE(timeout);
    kuvrpc::RpcOpts opts{timeout, false, "", nullptr};
    auto h = e.rpc->SendComplexRequest("testecho", {}, &opts);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(NextOut(e.rpc->OutputCh)->Timeout, timeout);
    EXPECT_FALSE((*h)->Context().Done());
    EXPECT_FALSE((*h)->ResponseDone());
    (*h)->finalize();

    // Served: the method waits for its cancel, not for its deadline.
    Inject(*e.rpc, fmt::format(R"({{"command":"testwait","reqid":"w{}","timeout":{}}})", timeout, timeout));
    ASSERT_EQ(server->waitStarted->Recv(rpctest::kWait).value, fmt::format("w{}", timeout));
    Inject(*e.rpc, fmt::format(R"({{"cancel":true,"reqid":"w{}"}})", timeout));
    EXPECT_EQ(NextOut(e.rpc->OutputCh)->Data.bytes, R"("canceled")");
  }
}

TEST(KuvRpcSendTest, ErrorResponseBecomesAPlainErrorWithExactlyItsText) {
  Loose e;
  auto h = e.rpc->SendComplexRequest("testecho", {});
  ASSERT_TRUE(h);
  auto out = NextOut(e.rpc->OutputCh);
  Inject(*e.rpc, Response(out->ReqId, R"(,"error":"NOTFOUND: no such file","data":1)"));
  auto r = (*h)->NextResponse();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "NOTFOUND: no such file");
  EXPECT_FALSE(r.error().cause());
  EXPECT_TRUE((*h)->ResponseDone());
  EXPECT_EQ((*h)->NextResponse().error().message(), "response channel closed");
}

// Only the endpoint's own end of a queue is the end of a response stream; a
// peer that answers with the same words has sent an error.
TEST(KuvRpcSendTest, PeerErrorWithTheClosedQueueTextIsAnError) {
  Loose e;
  auto h = e.rpc->SendComplexRequest("teststream", {});
  ASSERT_TRUE(h);
  Inject(*e.rpc, Response(NextOut(e.rpc->OutputCh)->ReqId, R"(,"error":"response channel closed")"));
  auto peer = (*h)->NextResponse();
  ASSERT_FALSE(peer);
  EXPECT_EQ(peer.error().message(), "response channel closed");
  EXPECT_FALSE(peer.error().Is(ErrResponseChannelClosed()));
  auto local = (*h)->NextResponse();
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().message(), "response channel closed");
  EXPECT_TRUE(local.error().Is(ErrResponseChannelClosed()));
}

TEST(KuvRpcSendTest, RequestWithoutResponseHasNoQueue) {
  Loose e;
  kuvrpc::RpcOpts opts{0, true, "", nullptr};
  auto h = e.rpc->SendComplexRequest("testecho", {}, &opts);
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)->ReqId(), "");
  EXPECT_TRUE((*h)->ResponseDone());
  EXPECT_EQ((*h)->NextResponse().error().message(), "response channel closed");
}

// Responses that match nothing, or come after the end, change nothing: the
// next request still gets its own answer.
TEST(KuvRpcReceiveTest, StrayAndDuplicateResponsesAreDropped) {
  rpctest::LogCapture logs;
  Loose e;
  auto first = e.rpc->SendComplexRequest("testecho", {});
  ASSERT_TRUE(first);
  std::string id = NextOut(e.rpc->OutputCh)->ReqId;
  Inject(*e.rpc, "{}");
  Inject(*e.rpc, Response("no-such-request", R"(,"data":"stray")"));
  Inject(*e.rpc, Response(id, R"(,"data":"one")"));
  Inject(*e.rpc, Response(id, R"(,"data":"again")"));
  EXPECT_EQ((*first)->NextResponse().value().bytes, R"("one")");
  EXPECT_EQ((*first)->NextResponse().error().message(), "response channel closed");

  auto second = e.rpc->SendComplexRequest("testecho", {});
  std::string id2 = NextOut(e.rpc->OutputCh)->ReqId;
  Inject(*e.rpc, Response(id2, R"(,"data":"two")"));
  EXPECT_EQ((*second)->NextResponse().value().bytes, R"("two")");
  EXPECT_EQ(logs.Count("kuvrpc"), 0u);
}

TEST(KuvRpcReceiveTest, StreamOfResponsesEndsWithTheFinalOne) {
  Loose e;
  auto h = e.rpc->SendComplexRequest("teststream", {});
  std::string id = NextOut(e.rpc->OutputCh)->ReqId;
  Inject(*e.rpc, Response(id, R"(,"cont":true,"data":1)"));
  Inject(*e.rpc, Response(id, R"(,"cont":true,"data":null)"));
  Inject(*e.rpc, Response(id));
  EXPECT_EQ((*h)->NextResponse().value().bytes, "1");
  EXPECT_FALSE((*h)->ResponseDone());
  EXPECT_EQ((*h)->NextResponse().value().bytes, "");  // null data is no data
  EXPECT_FALSE((*h)->ResponseDone());                  // the final response is still queued
  EXPECT_EQ((*h)->NextResponse().value().bytes, "");
  EXPECT_TRUE((*h)->ResponseDone());
}

// A feeder handing messages over itself must never overtake those it queued
// while the loop was busy with earlier ones.
TEST(KuvRpcReceiveTest, FeederHandlingInputItselfKeepsArrivalOrder) {
  Loose e;
  auto h = e.rpc->SendComplexRequest("teststream", {});
  ASSERT_TRUE(h);
  ASSERT_TRUE(NextOut(e.rpc->OutputCh));
  constexpr int kResponses = 2000;
  std::jthread feeder([&] {  // joined on every way out: it uses the test's locals
    for (int i = 0; i < kResponses; ++i) {
      baseds::RpcInputChType in{Response((*h)->ReqId(), fmt::format(R"(,"cont":true,"data":{})", i)), 0};
      if (!e.rpc->TryHandleInputNow(in)) {
        ASSERT_EQ(e.rpc->InputCh->Send(std::move(in)), rt::ChanStatus::kOk);
      }
    }
  });
  std::vector<int> got;
  for (int i = 0; i < kResponses; ++i) {
    auto r = (*h)->NextResponse();
    ASSERT_TRUE(r) << r.error().message();
    got.push_back(std::stoi(r->bytes));
  }
  feeder.join();
  for (int i = 0; i < kResponses; ++i) ASSERT_EQ(got[i], i);
  (*h)->finalize();

  e.rpc->InputCh->Close();
  baseds::RpcInputChType late{Response("x"), 0};
  EXPECT_FALSE(e.rpc->TryHandleInputNow(late));
  EXPECT_EQ(late.MsgBytes, Response("x"));
}

// A feeder is often a loop that carries other sockets too: a response whose
// request's queue is full is left to the endpoint's loop, which waits for
// room alone, and the responses after it keep their order behind it.
TEST(KuvRpcReceiveTest, FeederIsNotHeldByAFullResponseQueue) {
  Loose e;
  auto h = e.rpc->SendComplexRequest("teststream", {});
  ASSERT_TRUE(h);
  ASSERT_TRUE(NextOut(e.rpc->OutputCh));
  const auto response = [&](size_t i) {
    return baseds::RpcInputChType{Response((*h)->ReqId(), fmt::format(R"(,"cont":true,"data":{})", i)), 0};
  };
  // The queue is filled as a feeder would: itself when the loop is idle,
  // through InputCh when it is not.
  size_t i = 0;
  for (; i < kRespChSize; ++i) {
    baseds::RpcInputChType in = response(i);
    if (!e.rpc->TryHandleInputNow(in)) {
      ASSERT_EQ(e.rpc->InputCh->Send(std::move(in)), rt::ChanStatus::kOk);
    }
  }
  ASSERT_TRUE(testutil::WaitUntil([&] { return e.rpc->InputCh->Len() == 0; }, std::chrono::seconds(20),
                                  "the loop to take what was queued"));
  baseds::RpcInputChType full = response(i);
  EXPECT_FALSE(e.rpc->TryHandleInputNow(full));
  EXPECT_EQ(full.MsgBytes, response(i).MsgBytes);  // left as it was, to be queued
  ASSERT_EQ(e.rpc->InputCh->Send(std::move(full)), rt::ChanStatus::kOk);
  for (++i; i < kRespChSize + 4; ++i) {
    baseds::RpcInputChType in = response(i);
    EXPECT_FALSE(e.rpc->TryHandleInputNow(in)) << i;  // behind the waiting one
    ASSERT_EQ(e.rpc->InputCh->Send(std::move(in)), rt::ChanStatus::kOk);
  }
  for (size_t want = 0; want < kRespChSize + 4; ++want) {
    auto r = (*h)->NextResponse();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->bytes, std::to_string(want));
  }
  (*h)->finalize();
}

TEST(KuvRpcReceiveTest, BadLineIsLoggedAndTheNextMessageIsServed) {
  rpctest::LogCapture logs;
  Loose e(std::make_shared<rpctest::TestServer>());
  Inject(*e.rpc, "this is not json");
  Inject(*e.rpc, "");
  Inject(*e.rpc, R"({"command":"testecho","reqid":"r1","data":"ok"})");
  auto out = NextOut(e.rpc->OutputCh);
  ASSERT_TRUE(out);
  EXPECT_EQ(EncodeRpcMessage(*out), R"({"resid":"r1","data":"ok"})");
  EXPECT_TRUE(logs.WaitFor("kuvrpc received bad message: "));
  EXPECT_EQ(logs.Count("kuvrpc received bad message: "), 2u);
}

TEST(KuvRpcReceiveTest, ARequestIdAloneMakesARequestAndCancelWinsOverCommand) {
  Loose e(std::make_shared<rpctest::TestServer>());
  Inject(*e.rpc, R"({"reqid":"r1"})");
  auto out = NextOut(e.rpc->OutputCh);
  ASSERT_TRUE(out);
  EXPECT_EQ(EncodeRpcMessage(*out), R"({"resid":"r1","error":"command \"\" not found"})");

  Inject(*e.rpc, R"({"cancel":true,"command":"testecho","reqid":"r2","data":"x"})");
  Inject(*e.rpc, R"({"cancel":true})");
  EXPECT_TRUE(NoMoreOut(e.rpc->OutputCh));
}

TEST(KuvRpcReceiveTest, CancelMarksTheServedRequestAndItsResponseStillComes) {
  auto server = std::make_shared<rpctest::TestServer>();
  Loose e(server);
  Inject(*e.rpc, R"({"command":"testwait","reqid":"w1","timeout":20000})");
  // A cancel that overtakes the request's task finds nothing to cancel, so
  // wait until the request is being served.
  ASSERT_EQ(server->waitStarted->Recv(rpctest::kWait).value, "w1");
  Inject(*e.rpc, R"({"cancel":true,"reqid":"nobody"})");
  Inject(*e.rpc, R"({"cancel":true,"reqid":"w1"})");
  auto out = NextOut(e.rpc->OutputCh);
  ASSERT_TRUE(out);
  EXPECT_EQ(EncodeRpcMessage(*out), R"({"resid":"w1","data":"canceled"})");
  EXPECT_TRUE(NoMoreOut(e.rpc->OutputCh));
}

TEST(KuvRpcReceiveTest, ServedRequestEndsAtItsOwnTimeout) {
  Loose e(std::make_shared<rpctest::TestServer>());
  Inject(*e.rpc, R"({"command":"testwait","reqid":"w1","timeout":50})");
  auto out = NextOut(e.rpc->OutputCh);
  ASSERT_TRUE(out);
  // The method saw its context end; its answer still goes out when the
  // output channel has room at once.
  EXPECT_EQ(EncodeRpcMessage(*out), R"({"resid":"w1","data":"deadline"})");
  EXPECT_TRUE(NoMoreOut(e.rpc->OutputCh));
}

TEST(KuvRpcReceiveTest, SecondFinalResponseIsRefused) {
  auto server = std::make_shared<rpctest::TestServer>();
  Loose e(server);
  Inject(*e.rpc, R"({"command":"testtwice","reqid":"t1"})");
  auto out = NextOut(e.rpc->OutputCh);
  ASSERT_TRUE(out);
  EXPECT_EQ(EncodeRpcMessage(*out), R"({"resid":"t1","data":"first"})");
  EXPECT_TRUE(NoMoreOut(e.rpc->OutputCh));
  base::MutexLock lock(server->mu);
  EXPECT_EQ(server->secondError, "request already done, cannot send additional response");
}

TEST(KuvRpcReceiveTest, RequestContextCarriesEndpointHandleAndSource) {
  Loose e(std::make_shared<rpctest::TestServer>(), "named");
  e.rpc->SetRpcContext(kuvrpc::RpcContext{.RouteId = "conn:later"});
  ASSERT_TRUE(e.rpc->SendRpcMessage(R"({"command":"testwhoami","reqid":"q","source":"proc:caller"})", 3, ""));
  auto out = NextOut(e.rpc->OutputCh);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Data.bytes, R"("proc:caller|named|3|conn:later")");
  EXPECT_EQ(GetRpcSourceFromContext(rt::Background()), "");
  EXPECT_EQ(GetKuvRpcFromContext(rt::Background()), nullptr);
  EXPECT_EQ(e.rpc->GetPeerInfo(), "named");
}

TEST(KuvRpcReceiveTest, EventsReachTheListenersAndGetNoResponse) {
  Loose e(std::make_shared<rpctest::TestServer>());
  std::promise<vps::VornEvent> got;
  e.rpc->GetEventListener()->On("blockclose", [&](const vps::VornEvent& ev) { got.set_value(ev); });
  Inject(*e.rpc, R"({"command":"eventrecv","reqid":"e0"})");                        // no data: dropped
  Inject(*e.rpc, R"({"command":"eventrecv","reqid":"e1","data":{"event":5}})");     // undecodable: dropped
  Inject(*e.rpc, R"({"command":"eventrecv","reqid":"e2","data":{"event":"blockclose","scopes":["block:1"]}})");
  auto fut = got.get_future();
  ASSERT_EQ(fut.wait_for(rpctest::kWait), std::future_status::ready);
  EXPECT_EQ(fut.get(), (vps::VornEvent{"blockclose", {"block:1"}}));
  EXPECT_TRUE(NoMoreOut(e.rpc->OutputCh));
}

TEST(KuvRpcLifecycleTest, StopHandsOutQueuedMessagesThenRefusesNewRequests) {
  auto rpc = MakeKuvRpc(kuvrpc::RpcContext{}, nullptr, "stopping");
  kuvrpc::RpcOpts slow{20000, false, "", nullptr};
  auto pending = rpc->SendComplexRequest("testecho", {}, &slow);
  ASSERT_TRUE(pending);
  kuvrpc::RpcOpts quick{100, false, "", nullptr};
  auto timed = rpc->SendComplexRequest("testecho", {}, &quick);
  ASSERT_TRUE(rpc->SendCommand("message", {}));
  rpc->InputCh->Close();
  std::vector<std::string> commands;
  while (auto m = rpc->RecvRpcMessage()) commands.push_back(DecodeRpcMessage(*m)->Command);
  EXPECT_THAT(commands, ::testing::ElementsAre("testecho", "testecho", "message"));
  EXPECT_TRUE(rpc->IsServerDone());
  EXPECT_EQ(rpc->SendCommand("message", {}).error().message(), "server is no longer running, cannot send new requests");
  EXPECT_EQ(rpc->SendRpcRequest("testecho", {}).error().message(),
            "server is no longer running, cannot send new requests");
  // A pending request still ends at its deadline.
  EXPECT_EQ((*timed)->NextResponse().error().message(), "EC-TIME: timeout waiting for response");
  // Cancelling after the stop sends nothing and is no error.
  EXPECT_TRUE((*pending)->SendCancel(rt::Background()));
  EXPECT_EQ((*pending)->NextResponse().error().message(), "response channel closed");
  std::string msg = "{}";
  EXPECT_FALSE(rpc->SendRpcMessage(std::move(msg), 0, ""));
  EXPECT_EQ(msg, "{}");  // left to the caller
}

// A request whose time ran out while the loop was held up, and whose report
// was still queued when the input closed, ends at the stop.
TEST(KuvRpcLifecycleTest, StopEndsRequestsWhoseDeadlinePassedWhileTheLoopWasBusy) {
  rpctest::LogCapture logs;
  Loose e(nullptr, "busy", &Manual().timers);
  kuvrpc::RpcOpts slow{60000, false, "", nullptr};
  auto stream = e.rpc->SendComplexRequest("teststream", {}, &slow);
  ASSERT_TRUE(stream);
  std::string streamId = NextOut(e.rpc->OutputCh)->ReqId;
  kuvrpc::RpcOpts quick{50, false, "", nullptr};
  auto expiring = e.rpc->SendComplexRequest("testecho", {}, &quick);
  ASSERT_TRUE(expiring);
  ASSERT_TRUE(NextOut(e.rpc->OutputCh));

  // The 33rd response holds the loop on the stream's full queue.
  for (int i = 0; i < 33; ++i) Inject(*e.rpc, Response(streamId, fmt::format(R"(,"cont":true,"data":{})", i)));
  ASSERT_TRUE(logs.WaitFor("[rpc:busy] blocking on response"));
  e.rpc->InputCh->Close();
  Manual().clock.Advance(std::chrono::milliseconds(50));
  // The expired request's deadline is the loop's to run: it waits for the
  // loop, which is held.
  EXPECT_EQ(e.rpc->CtxDoneCh->Len(), 0u);
  EXPECT_FALSE((*expiring)->ResponseDone());
  // The held response gives up; the loop then finds the input closed.
  Manual().clock.Advance(kRespChFullWait);
  auto next = std::async(std::launch::async, [h = *expiring] { return h->NextResponse(); });
  if (next.wait_for(rpctest::kWait) != std::future_status::ready) {
    (*expiring)->finalize();  // lets the waiter go
    FAIL() << "the expired request never ended";
  }
  EXPECT_EQ(next.get().error().message(), "EC-TIME: timeout waiting for response");
}

TEST(KuvRpcLifecycleTest, FullOutputChannelFailsTheSendAtTheDeadline) {
  auto rpc = MakeKuvRpc(kuvrpc::RpcContext{}, nullptr, "full");
  for (size_t i = 0; i < kRpcChSize; ++i) ASSERT_TRUE(rpc->SendCommand("message", {}));
  kuvrpc::RpcOpts quick{50, false, "", nullptr};
  EXPECT_EQ(rpc->SendRpcRequest("testecho", {}, &quick).error().message(), "timeout sending request");
  auto h = rpc->SendComplexRequest("testecho", {}, &quick);
  EXPECT_EQ(h.error().message(), "timeout sending request");
  rpc->InputCh->Close();
}

// Sends that never wait, into an output channel nobody reads: however many
// there are, one task waits for room for all of them, and they go in the
// order they were sent once the peer reads. Past their time limit, once the
// peer has ended, or when the endpoint stops, they are dropped with their
// timers, and the task is gone.
TEST(KuvRpcBackpressureTest, SendsThatNeverWaitShareOneWaitForAFullOutputUntilTheyAreWrittenOrDropped) {
  constexpr int kWaiting = 40;
  enum class End { kRead, kTimeLimit, kPeerEnded, kStop };
  struct Case {
    std::string_view name;
    End end;
  };
  const Case cases[] = {
      {"the peer reads", End::kRead},
      {"time limit passed", End::kTimeLimit},
      {"peer ended", End::kPeerEnded},
      {"endpoint stopped", End::kStop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loose e(nullptr, "full", &Manual().timers);
    auto& timers = dynamic_cast<rt::LoopTimers&>(e.rpc->LoopTimers());
    const size_t sharedBefore = Manual().timers.Pending();
    for (size_t i = 0; i < kRpcChSize; ++i) ASSERT_TRUE(e.rpc->SendCommand("message", {}));
    for (int i = 0; i < kWaiting; ++i) {
      ASSERT_TRUE(e.rpc->SendCommandNoWait("nowait", json::RawMessage{std::to_string(i)}));
    }
    ASSERT_TRUE(testutil::WaitUntil([&] { return e.rpc->OutputCh->BlockedSenders() >= 1; }, rpctest::kWait,
                                    "a sender waiting for room"));
    EXPECT_FALSE(testutil::WaitUntil([&] { return e.rpc->OutputCh->BlockedSenders() > 1; },
                                     std::chrono::milliseconds(200), "more than one sender waiting"));
    EXPECT_EQ(timers.Pending(), static_cast<size_t>(kWaiting));
    switch (c.end) {
      case End::kRead:
        break;
      case End::kTimeLimit:
        Manual().clock.Advance(std::chrono::milliseconds(kuvrpc::kDefaultRpcTimeoutMs));
        break;
      case End::kPeerEnded:
        (void)e.rpc->InputCh->Send(baseds::RpcInputChType{{}, baseds::NoLinkId, /*PeerEnded=*/true});
        break;
      case End::kStop:
        e.rpc->InputCh->Close();
        break;
    }
    if (c.end != End::kRead) {
      // The stopped endpoint's deadlines have moved to the shared service.
      ASSERT_TRUE(testutil::WaitUntil(
          [&] {
            return timers.Pending() == 0 && Manual().timers.Pending() == sharedBefore &&
                   e.rpc->OutputCh->BlockedSenders() == 0;
          },
          rpctest::kWait, "the waiting sends to be dropped"));
    }
    for (size_t i = 0; i < kRpcChSize; ++i) ASSERT_EQ(NextOut(e.rpc->OutputCh)->Command, "message");
    switch (c.end) {
      case End::kRead:
        for (int i = 0; i < kWaiting; ++i) {
          auto m = NextOut(e.rpc->OutputCh);
          ASSERT_TRUE(m) << i;
          EXPECT_EQ(m->Data.bytes, std::to_string(i));
        }
        // A write that went out has given its timer back.
        EXPECT_TRUE(testutil::WaitUntil([&] { return timers.Pending() == 0; }, rpctest::kWait, "no timer left"));
        break;
      case End::kTimeLimit:
        EXPECT_TRUE(NoMoreOut(e.rpc->OutputCh));
        ASSERT_TRUE(e.rpc->SendCommandNoWait("nowait", json::RawMessage{"99"}));
        EXPECT_EQ(NextOut(e.rpc->OutputCh)->Data.bytes, "99");
        break;
      case End::kPeerEnded:
        EXPECT_TRUE(NoMoreOut(e.rpc->OutputCh));
        break;
      case End::kStop:
        EXPECT_FALSE(NextOut(e.rpc->OutputCh));  // closed, nothing more in it
        break;
    }
  }
}

TEST(KuvRpcLifecycleTest, CancelNotTakenInTimeFails) {
  auto rpc = MakeKuvRpc(kuvrpc::RpcContext{}, nullptr, "full");
  kuvrpc::RpcOpts slow{20000, false, "", nullptr};
  auto h = rpc->SendComplexRequest("testecho", {}, &slow);
  for (size_t i = 1; i < kRpcChSize; ++i) ASSERT_TRUE(rpc->SendCommand("message", {}));
  auto [ctx, cancel] = rt::WithTimeout(rt::Background(), std::chrono::milliseconds(50));
  EXPECT_EQ((*h)->SendCancel(ctx).error().message(), "timeout sending cancel");
  EXPECT_EQ((*h)->NextResponse().error().message(), "response channel closed");
  cancel();
  rpc->InputCh->Close();
}

// 32 responses fill a request's queue; the 33rd holds the loop for up to a
// second, logged once, and is delivered if a slot frees in time.
TEST(KuvRpcBackpressureTest, FullResponseQueueWaitsThenDelivers) {
  rpctest::LogCapture logs;
  Loose e(nullptr, "bp", &Manual().timers);
  auto h = e.rpc->SendComplexRequest("teststream", {});
  std::string id = NextOut(e.rpc->OutputCh)->ReqId;
  for (int i = 0; i < 33; ++i) Inject(*e.rpc, Response(id, fmt::format(R"(,"cont":true,"data":{})", i)));
  ASSERT_TRUE(logs.WaitFor(fmt::format("[rpc:bp] blocking on response command:teststream route: resid:{}", id)));
  for (int i = 0; i < 33; ++i) EXPECT_EQ((*h)->NextResponse().value().bytes, std::to_string(i));
  EXPECT_EQ(logs.Count("blocking on response"), 1u);
  EXPECT_EQ(logs.Count("failed to clear"), 0u);
  (*h)->finalize();
}

TEST(KuvRpcBackpressureTest, FullResponseQueueGivesTheRequestUpAfterASecond) {
  rpctest::LogCapture logs;
  Loose e(nullptr, "bp2", &Manual().timers);
  auto h = e.rpc->SendComplexRequest("teststream", {});
  std::string id = NextOut(e.rpc->OutputCh)->ReqId;
  for (int i = 0; i < 33; ++i) Inject(*e.rpc, Response(id, fmt::format(R"(,"cont":true,"data":{})", i)));
  ASSERT_TRUE(logs.WaitFor(fmt::format("[rpc:bp2] blocking on response command:teststream route: resid:{}", id)));
  Manual().clock.Advance(kRespChFullWait - std::chrono::milliseconds(1));
  EXPECT_EQ(logs.Count("failed to clear"), 0u);
  Manual().clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(logs.WaitFor(fmt::format(
      "[rpc:bp2] failed to clear response channel (waited 1s), will fail RPC command:teststream route: resid:{}", id)));
  for (int i = 0; i < 32; ++i) EXPECT_EQ((*h)->NextResponse().value().bytes, std::to_string(i));
  EXPECT_EQ((*h)->NextResponse().error().message(), "response channel closed");
}

// A stand-in for the streams package's broker: records what it is handed.
struct RecordingBroker : kuvrpc::StreamPacketReceiver {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  std::shared_ptr<kuvrpc::StreamRpcInterface> sender;
  void RecvData(const kuvrpc::CommandStreamData& pk) override { Add("data:" + pk.Id + ":" + std::to_string(pk.Seq)); }
  void RecvAck(const kuvrpc::CommandStreamAckData& pk) override { Add("ack:" + pk.Id + ":" + std::to_string(pk.Seq)); }
  void Add(std::string s) {
    std::lock_guard<std::mutex> lock(mu);
    got.push_back(std::move(s));
    cv.notify_all();
  }
  bool WaitCount(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, rpctest::kWait, [&] { return got.size() >= n; });
  }
};

// A broker whose inbound queue is full until the test empties it.
struct FullBroker : RecordingBroker {
  std::atomic<bool> full{true};
  // Waits for room; a caller that may not wait and is held here anyway
  // shows as "held" once the test gives up.
  void RecvData(const kuvrpc::CommandStreamData& pk) override {
    bool room;
    {
      std::unique_lock<std::mutex> lock(mu);
      room = cv.wait_for(lock, rpctest::kWait, [&] { return !full.load(); });
    }
    RecordingBroker::RecvData(pk);
    if (!room) Add("held");
  }
  bool TryRecvData(kuvrpc::CommandStreamData& pk) override {
    if (full.load()) return false;
    RecordingBroker::RecvData(pk);
    return true;
  }
  void Empty() {
    {
      std::lock_guard<std::mutex> lock(mu);
      full.store(false);
    }
    cv.notify_all();
  }
};

// A feeder is never held by a broker whose inbound queue is full: the packet
// is left to the loop, which waits alone, and what follows keeps its place
// behind it.
TEST(KuvRpcStreamSeamTest, FeederIsNotHeldByAFullBrokerQueue) {
  std::shared_ptr<FullBroker> broker;
  SetStreamBrokerFactory([&](std::shared_ptr<kuvrpc::StreamRpcInterface> sender) {
    auto b = std::make_shared<FullBroker>();
    b->sender = std::move(sender);
    broker = b;
    return b;
  });
  Loose e;
  SetStreamBrokerFactory(nullptr);
  const auto packet = [](int seq) {
    return baseds::RpcInputChType{fmt::format(R"({{"command":"streamdata","data":{{"id":"s1","seq":{}}}}})", seq), 0};
  };
  baseds::RpcInputChType first = packet(0);
  EXPECT_FALSE(e.rpc->TryHandleInputNow(first));
  EXPECT_EQ(first.MsgBytes, packet(0).MsgBytes);  // left as it was, to be queued
  ASSERT_EQ(e.rpc->InputCh->Send(std::move(first)), rt::ChanStatus::kOk);
  for (int seq = 1; seq < 5; ++seq) {
    baseds::RpcInputChType in = packet(seq);
    if (!e.rpc->TryHandleInputNow(in)) {
      ASSERT_EQ(e.rpc->InputCh->Send(std::move(in)), rt::ChanStatus::kOk);
    }
  }
  broker->Empty();
  ASSERT_TRUE(broker->WaitCount(5));
  EXPECT_THAT(broker->got, ::testing::ElementsAre("data:s1:0", "data:s1:1", "data:s1:2", "data:s1:3", "data:s1:4"));
}

TEST(KuvRpcStreamSeamTest, PacketsReachTheBrokerInArrivalOrderAndTheBrokerSendsCommands) {
  std::shared_ptr<RecordingBroker> broker;
  SetStreamBrokerFactory([&](std::shared_ptr<kuvrpc::StreamRpcInterface> sender) {
    auto b = std::make_shared<RecordingBroker>();
    b->sender = std::move(sender);
    broker = b;
    return b;
  });
  Loose e(std::make_shared<rpctest::TestServer>());
  SetStreamBrokerFactory(nullptr);
  ASSERT_EQ(e.rpc->StreamReceiverAs<RecordingBroker>(), broker);

  Inject(*e.rpc, R"({"command":"streamdata","reqid":"x","data":{"id":"s1","seq":0}})");
  Inject(*e.rpc, R"({"command":"streamdata"})");                          // no data
  Inject(*e.rpc, R"({"command":"streamdata","data":{"id":"s1","seq":"x"}})");  // undecodable
  Inject(*e.rpc, R"({"command":"streamdataack","data":{"id":"s1","seq":4,"rwnd":1.0}})");
  Inject(*e.rpc, R"({"command":"streamdata","data":{"id":"s1","seq":4}})");
  ASSERT_TRUE(broker->WaitCount(3));
  EXPECT_THAT(broker->got, ::testing::ElementsAre("data:s1:0", "ack:s1:4", "data:s1:4"));
  EXPECT_TRUE(NoMoreOut(e.rpc->OutputCh));  // never a response

  kuvrpc::RpcOpts opts{0, true, "proc:reader", nullptr};
  ASSERT_TRUE(broker->sender->StreamDataCommand(kuvrpc::CommandStreamData{"s1", 8, "aGk=", true, ""}, opts));
  ASSERT_TRUE(broker->sender->StreamDataAckCommand(kuvrpc::CommandStreamAckData{"s2", 3, 10}, opts));
  EXPECT_EQ(EncodeRpcMessage(*NextOut(e.rpc->OutputCh)),
            R"({"command":"streamdata","timeout":5000,"route":"proc:reader","data":{"id":"s1","seq":8,"data64":"aGk=","eof":true}})");
  EXPECT_EQ(EncodeRpcMessage(*NextOut(e.rpc->OutputCh)),
            R"({"command":"streamdataack","timeout":5000,"route":"proc:reader","data":{"id":"s2","seq":3,"rwnd":10}})");
}

TEST(KuvRpcStreamSeamTest, EveryEndpointOwnsAStreamBrokerAndStillServesRequests) {
  Loose e(std::make_shared<rpctest::TestServer>());
  Loose other;
  ASSERT_NE(e.rpc->StreamBroker(), nullptr);
  EXPECT_EQ(e.rpc->StreamReceiver(), e.rpc->StreamBroker());
  EXPECT_NE(e.rpc->StreamBroker(), other.rpc->StreamBroker());
  Inject(*e.rpc, R"({"command":"streamdata","reqid":"x","data":{"id":"s1","seq":0}})");
  Inject(*e.rpc, R"({"command":"testecho","reqid":"after","data":"still here"})");
  EXPECT_EQ(EncodeRpcMessage(*NextOut(e.rpc->OutputCh)), R"({"resid":"after","data":"still here"})");
}

// Getters are served in the loop, one after the other in arrival order; a
// panic in one is its error response and the loop goes on.
TEST(KuvRpcGetterTest, GettersAnswerInOrderAndAPanicEndsOnlyItsRequest) {
  rpctest::LogCapture quiet;  // the panic logs
  Loose e(std::make_shared<rpctest::TestServer>());
  Inject(*e.rpc, R"({"command":"testecho","reqid":"1","data":"a"})");
  Inject(*e.rpc, R"({"command":"testpanic","reqid":"2"})");
  Inject(*e.rpc, R"({"command":"testint","reqid":"3","data":5})");
  Inject(*e.rpc, R"({"command":"testecho","reqid":"4","data":"b"})");
  EXPECT_EQ(EncodeRpcMessage(*NextOut(e.rpc->OutputCh)), R"({"resid":"1","data":"a"})");
  EXPECT_EQ(EncodeRpcMessage(*NextOut(e.rpc->OutputCh)), R"({"resid":"2","error":"panic in handleRequest: boom"})");
  EXPECT_EQ(EncodeRpcMessage(*NextOut(e.rpc->OutputCh)), R"({"resid":"3","data":5})");
  EXPECT_EQ(EncodeRpcMessage(*NextOut(e.rpc->OutputCh)), R"({"resid":"4","data":"b"})");
}

// A getter's response that does not fit into a full output waits in a task:
// the loop goes on handling input meanwhile, and the response follows what
// was queued before it once the peer reads again.
TEST(KuvRpcGetterTest, ResponseToAFullOutputNeverHoldsTheLoop) {
  Loose e(std::make_shared<rpctest::TestServer>());
  auto pending = e.rpc->SendComplexRequest("testnoarg", {});
  ASSERT_TRUE(pending);
  for (size_t i = 1; i < kRpcChSize; ++i) ASSERT_TRUE(e.rpc->SendCommand("message", {}));
  ASSERT_EQ(e.rpc->OutputCh->Len(), kRpcChSize);
  Inject(*e.rpc, R"({"command":"testecho","reqid":"g","data":"late"})");
  Inject(*e.rpc, Response((*pending)->ReqId(), R"(,"data":1)"));
  auto got = std::async(std::launch::async, [h = *pending] { return h->NextResponse(); });
  if (got.wait_for(rpctest::kWait) != std::future_status::ready) {
    (*pending)->finalize();  // lets the waiter go
    FAIL() << "the loop is held by the getter's response";
  }
  EXPECT_EQ(got.get().value().bytes, "1");
  for (size_t i = 0; i < kRpcChSize; ++i) ASSERT_TRUE(NextOut(e.rpc->OutputCh));
  EXPECT_EQ(EncodeRpcMessage(*NextOut(e.rpc->OutputCh)), R"({"resid":"g","data":"late"})");
}

}  // namespace
}  // namespace kuvutil
