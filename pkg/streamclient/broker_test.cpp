#include "pkg/streamclient/broker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/log.h"
#include "pkg/base/scopeexit.h"
#include "pkg/base/uuid.h"
#include "pkg/panichandler/panichandler.h"
#include "pkg/streamclient/streamtest.h"
#include "pkg/testutil/waituntil.h"

namespace streamclient {
namespace {

using streamtest::DataPk;
using streamtest::Gate;

// What the broker sends, as "<command> <route> <packet>" lines.
class FakeRpc : public StreamRpcInterface, public streamtest::Recording<std::string> {
 public:
  base::Result<> StreamDataAckCommand(const kuvrpc::CommandStreamAckData& a, const kuvrpc::RpcOpts& opts) override {
    Hold();
    std::string s = fmt::format("ack {} {} {}/{}", opts.Route.empty() ? "-" : opts.Route, a.Id, a.Seq, a.RWnd);
    if (a.Fin) s += " fin";
    if (a.Cancel) s += " cancel";
    if (!a.Error.empty()) s += " " + a.Error;
    if (!opts.NoResponse) s += " WANTS-RESPONSE";
    if (opts.OnBehalfOf != 0) s += fmt::format(" for={}", opts.OnBehalfOf);
    Add(s);
    return {};
  }
  base::Result<> StreamDataCommand(const kuvrpc::CommandStreamData& pk, const kuvrpc::RpcOpts& opts) override {
    Hold();
    std::string s = fmt::format("data {} {} {}", opts.Route.empty() ? "-" : opts.Route, pk.Id, pk.Seq);
    if (!pk.Data64.empty()) s += " " + *base::Base64Decode(pk.Data64);
    if (pk.Eof) s += " eof";
    if (!pk.Error.empty()) s += " error=" + pk.Error;
    if (!opts.NoResponse) s += " WANTS-RESPONSE";
    if (opts.OnBehalfOf != 0) s += fmt::format(" for={}", opts.OnBehalfOf);
    Add(s);
    return base::Error("the endpoint has stopped");  // send failures change nothing
  }
  // The output's room for each link, as a router that paces the endpoint's
  // senders tells it: none for the links in noRoom, and the call-backs that
  // wait for it.
  bool HasRoom(int32_t link) override {
    base::MutexLock lock(roomMu_);
    ++roomAsks_[link];
    return noRoom_.count(link) == 0;
  }
  void WhenRoom(int32_t link, std::function<void()> fn) override {
    {
      base::MutexLock lock(roomMu_);
      if (noRoom_.count(link) != 0) {
        roomWaiters_.emplace_back(link, std::move(fn));
        return;
      }
    }
    fn();
  }
  void SetRoom(int32_t link, bool room) {
    std::vector<std::function<void()>> due;
    {
      base::MutexLock lock(roomMu_);
      if (!room) {
        noRoom_.insert(link);
        return;
      }
      noRoom_.erase(link);
      for (auto it = roomWaiters_.begin(); it != roomWaiters_.end();) {
        if (it->first == link) {
          due.push_back(std::move(it->second));
          it = roomWaiters_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& fn : due) fn();
  }
  size_t RoomWaiters() {
    base::MutexLock lock(roomMu_);
    return roomWaiters_.size();
  }
  int RoomAsks(int32_t link) {
    base::MutexLock lock(roomMu_);
    return roomAsks_[link];
  }

  // The next send waits until Release; Held() opens once it waits.
  void HoldNext() { hold_ = true; }
  void Release() { release_.Open(); }
  Gate held;

 private:
  void Hold() {
    if (!hold_.exchange(false)) return;
    held.Open();
    release_.Pass();
  }
  std::atomic<bool> hold_{false};
  Gate release_;
  base::Mutex roomMu_;
  std::set<int32_t> noRoom_ GUARDED_BY(roomMu_);
  std::vector<std::pair<int32_t, std::function<void()>>> roomWaiters_ GUARDED_BY(roomMu_);
  std::map<int32_t, int> roomAsks_ GUARDED_BY(roomMu_);
};

// A writer that records what it is handed on the receive worker. It takes
// a fin as the end, as a writer does after its final packet, unless told not to.
class FakeWriter : public StreamWriter, public streamtest::Recording<std::string> {
 public:
  bool RecvAck(const kuvrpc::CommandStreamAckData& a) override {
    if (a.Error == "panic please") base::Panic("writer blew up");
    Add(fmt::format("{}{}{}", a.Seq, a.Fin ? " fin" : "", a.Cancel ? " cancel" : ""));
    return a.Fin && !finIsNoEnd;
  }
  std::atomic<bool> finIsNoEnd{false};
};

// A test clock whose monotonic and wall times move independently; a timer
// service on it runs what is due when it advances.
class SteppingClock : public rt::Clock {
 public:
  rt::TimePoint Now() const override { return mono_.load(); }
  rt::WallTime WallNow() const override { return wall_.load(); }
  void Advance(rt::Duration d) {
    mono_.store(mono_.load() + d);
    std::vector<std::function<void()>> fns;
    {
      base::MutexLock lock(mu_);
      for (auto& [id, fn] : subscribers_) fns.push_back(fn);
    }
    for (auto& fn : fns) fn();
  }
  void StepWall(rt::Duration d) { wall_.store(wall_.load() + d); }
  uint64_t Subscribe(std::function<void()> fn) override {
    base::MutexLock lock(mu_);
    subscribers_[++nextId_] = std::move(fn);
    return nextId_;
  }
  void Unsubscribe(uint64_t id) override {
    base::MutexLock lock(mu_);
    subscribers_.erase(id);
  }

 private:
  std::atomic<rt::TimePoint> mono_{std::chrono::steady_clock::now()};
  std::atomic<rt::WallTime> wall_{std::chrono::system_clock::now()};
  base::Mutex mu_;
  uint64_t nextId_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, std::function<void()>> subscribers_ GUARDED_BY(mu_);
};

struct BrokerFixture {
  BrokerFixture() : rpc(std::make_shared<FakeRpc>()), broker(NewBroker(rpc, timers)) {}
  ~BrokerFixture() { broker->Close(); }
  // Every packet given to the receive worker before this has been handled.
  // The sync stream ends here, not by a fin on the worker: the worker ends a
  // stream only after its writer has taken the fin, so a clock stepped in
  // between would date that end later, and its routes would outlive the
  // grace the test steps over.
  void SyncRecv() {
    const std::string id = "sync-" + std::to_string(++syncs);
    ASSERT_TRUE(broker->AttachStreamWriter(kuvrpc::StreamMeta{id, 0, "", ""}, sync));
    kuvrpc::CommandStreamAckData a;
    a.Id = id;
    broker->RecvAck(a);
    ASSERT_TRUE(sync->WaitCount(static_cast<size_t>(syncs)));
    broker->DetachStreamWriter(id);
  }
  // Everything queued for the send worker before this has been handled, its
  // clean-up after a send included; records one "ack sync <id> 0/0" line.
  void SyncSend() {
    const std::string id = "send-sync-" + std::to_string(++sendSyncs);
    ASSERT_TRUE(broker->AttachStreamWriter(kuvrpc::StreamMeta{id, 0, "", "sync"}, sync));
    kuvrpc::CommandStreamAckData a;
    a.Id = id;
    broker->SendAck(a);
    // Its own line, not a count: a packet queued before it may be recorded
    // while the sync waits, ahead of that packet's clean-up.
    const std::string line = fmt::format("ack sync {} 0/0", id);
    ASSERT_TRUE(rpc->WaitFor([&](const std::string& got) { return got == line; }));
    broker->DetachStreamWriter(id);
  }
  // Every sweep due by now has run; fails when the registries stopped
  // emptying. A sweep of a flood runs in turns, and under a sanitizer on a
  // busy machine all of them may take longer than any one wait: only a wait
  // in which not one entry went fails, so a lost sweep fails and a slow one
  // does not.
  testing::AssertionResult WaitForEmptyRegistries() {
    size_t left = RegistryEntries();
    while (left != 0) {
      const size_t before = left;
      testing::AssertionResult progressed = testutil::WaitUntil(
          [&] {
            left = RegistryEntries();
            return left < before;
          },
          streamtest::kWait, "the broker's registries to shrink");
      if (!progressed) {
        Broker::Counts c = broker->GetCounts();
        return progressed << fmt::format(
                   " ({} entries left: readers {}, writers {}, reader routes {}, writer routes {}, on behalf of {}, "
                   "answer times {}, expiring {})",
                   left, c.readers, c.writers, c.readerRoutes, c.writerRoutes, c.onBehalfOf, c.errorTimes,
                   c.expiring);
      }
    }
    return testing::AssertionSuccess();
  }
  size_t RegistryEntries() {
    Broker::Counts c = broker->GetCounts();
    return c.readers + c.writers + c.readerRoutes + c.writerRoutes + c.onBehalfOf + c.errorTimes + c.expiring;
  }
  SteppingClock clock;
  rt::TimerService timers{clock};
  std::shared_ptr<FakeRpc> rpc;
  std::shared_ptr<Broker> broker;
  std::shared_ptr<FakeWriter> sync = std::make_shared<FakeWriter>();
  int syncs = 0;
  int sendSyncs = 0;
};

TEST(BrokerTest, ReaderAndWriterPacketsGoToTheirRoutesWithoutResponse) {
  BrokerFixture f;
  auto [reader, meta] = f.broker->CreateStreamReader("proc:me", "conn:there", 4096);
  ASSERT_TRUE(base::UUID::Parse(meta.Id));
  EXPECT_EQ(meta, (kuvrpc::StreamMeta{meta.Id, 4096, "proc:me", "conn:there"}));
  EXPECT_EQ(reader->Id(), meta.Id);

  auto writer = f.broker->CreateStreamWriter(kuvrpc::StreamMeta{"w1", 10, "proc:reader", "proc:me"});
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->Write("hello"));
  f.broker->RecvData(DataPk(meta.Id, 0, "abc"));
  ASSERT_TRUE(f.rpc->WaitCount(2));
  ASSERT_TRUE((*writer)->Close());
  ASSERT_TRUE(f.rpc->WaitCount(3));
  EXPECT_THAT(f.rpc->Got(), ::testing::ElementsAre("data proc:reader w1 0 hello",
                                                 fmt::format("ack conn:there {} 3/4093", meta.Id),
                                                 "data proc:reader w1 5 eof"));
  EXPECT_FALSE(f.broker->CreateStreamWriter(kuvrpc::StreamMeta{"w1", 10, "x", "y"}));
}

TEST(BrokerTest, BytesQueuedBehindABusySendJoinTheirStreamsPacketUpTo128KiB) {
  BrokerFixture f;
  auto open = [&](const std::string& id) {
    auto w = f.broker->CreateStreamWriter(kuvrpc::StreamMeta{id, 1 << 20, "proc:reader", "proc:me"});
    EXPECT_TRUE(w);
    return w ? *w : nullptr;
  };
  auto w1 = open("w1"), w2 = open("w2"), w3 = open("w3");
  ASSERT_TRUE(w1 && w2 && w3);
  f.rpc->HoldNext();
  ASSERT_TRUE(w1->Write("first"));
  ASSERT_TRUE(f.rpc->held.Pass());  // the send worker has taken it
  const std::string big((128 << 10) - 2, 'x');
  for (auto [w, bytes] : std::initializer_list<std::pair<Writer*, std::string>>{
           {w1.get(), "ab"}, {w1.get(), "cd"}, {w2.get(), "xy"}, {w1.get(), "ef"},
           {w3.get(), big}, {w3.get(), "yy"}, {w3.get(), "z"}}) {
    ASSERT_TRUE(w->Write(bytes));
  }
  ASSERT_TRUE(w1->Close());
  ASSERT_TRUE(w1->Write("after").error().Is(ErrClosedPipe()));
  f.rpc->Release();
  ASSERT_TRUE(f.rpc->WaitCount(7));
  EXPECT_THAT(f.rpc->Got(), ::testing::ElementsAre("data proc:reader w1 0 first", "data proc:reader w1 5 abcd",
                                                 "data proc:reader w2 0 xy", "data proc:reader w1 9 ef",
                                                 "data proc:reader w3 0 " + big + "yy",
                                                 "data proc:reader w3 131072 z", "data proc:reader w1 11 eof"));
}

TEST(BrokerTest, PlainAckQueuedBehindABusySendReplacesTheOneItReportsMoreThan) {
  BrokerFixture f;
  auto [ra, a] = f.broker->CreateStreamReader("proc:me", "conn:a", 100);
  auto [rb, b] = f.broker->CreateStreamReader("proc:me", "conn:b", 100);
  auto ack = [](const std::string& id, int64_t seq, int64_t rwnd, bool fin = false, bool cancel = false) {
    kuvrpc::CommandStreamAckData k;
    k.Id = id;
    k.Seq = seq;
    k.RWnd = rwnd;
    k.Fin = fin;
    k.Cancel = cancel;
    return k;
  };
  f.rpc->HoldNext();
  f.broker->SendAck(ack(a.Id, 0, 100));
  ASSERT_TRUE(f.rpc->held.Pass());
  for (const kuvrpc::CommandStreamAckData& k : {
           ack(a.Id, 10, 90), ack(a.Id, 20, 80),  // the second replaces the first
           ack(a.Id, 20, 70),                     // less room at the same offset: kept
           ack(a.Id, 20, 75),                     // replaces it
           ack(b.Id, 5, 5),                       // another stream
           ack(a.Id, 30, 60), ack(a.Id, 15, 90),  // an older offset: kept
           ack(a.Id, 40, 90, true), ack(a.Id, 40, 95),  // nothing joins a fin
           ack(b.Id, 6, 0, false, true), ack(b.Id, 7, 0),  // nor a cancel
       }) {
    f.broker->SendAck(k);
  }
  f.rpc->Release();
  ASSERT_TRUE(f.rpc->WaitCount(10));
  auto line = [](const std::string& route, const std::string& id, const char* rest) {
    return fmt::format("ack {} {} {}", route, id, rest);
  };
  EXPECT_THAT(f.rpc->Got(),
              ::testing::ElementsAre(line("conn:a", a.Id, "0/100"), line("conn:a", a.Id, "20/80"),
                                     line("conn:a", a.Id, "20/75"), line("conn:b", b.Id, "5/5"),
                                     line("conn:a", a.Id, "30/60"), line("conn:a", a.Id, "15/90"),
                                     line("conn:a", a.Id, "40/90 fin"), line("conn:a", a.Id, "40/95"),
                                     line("conn:b", b.Id, "6/0 cancel"), line("conn:b", b.Id, "7/0")));
}

TEST(BrokerTest, AttachingASecondWriterFailsAndKeepsTheFirst) {
  BrokerFixture f;
  auto first = std::make_shared<FakeWriter>();
  auto second = std::make_shared<FakeWriter>();
  ASSERT_TRUE(f.broker->AttachStreamWriter(kuvrpc::StreamMeta{"s", 10, "r", "w"}, first));
  base::Result<> again = f.broker->AttachStreamWriter(kuvrpc::StreamMeta{"s", 10, "r2", "w2"}, second);
  EXPECT_EQ(again.error().message(), "writer already registered for stream id s");
  kuvrpc::CommandStreamAckData a;
  a.Id = "s";
  a.Seq = 7;
  f.broker->RecvAck(a);
  f.SyncRecv();
  EXPECT_THAT(first->Got(), ::testing::ElementsAre("7"));
  EXPECT_TRUE(second->Got().empty());
}

TEST(BrokerTest, WriterIsForgottenAfterItsFinOrCancelOrDetach) {
  struct Case {
    std::string name;
    bool fin, cancel, detach;
    std::vector<std::string> want;
    bool finIsNoEnd = false;
  };
  const Case kCases[] = {
      {"fin", true, false, false, {"1", "2 fin"}},
      {"cancel", false, true, false, {"1", "2 cancel"}},
      {"detach", false, false, true, {"1"}},
      {"fin the writer takes as no end", true, false, false, {"1", "2 fin", "3"}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    BrokerFixture f;
    auto w = std::make_shared<FakeWriter>();
    w->finIsNoEnd = c.finIsNoEnd;
    ASSERT_TRUE(f.broker->AttachStreamWriter(kuvrpc::StreamMeta{"s", 10, "r", "w"}, w));
    kuvrpc::CommandStreamAckData a;
    a.Id = "s";
    a.Seq = 1;
    f.broker->RecvAck(a);
    f.SyncRecv();
    if (c.detach) f.broker->DetachStreamWriter("s");
    a.Seq = 2;
    a.Fin = c.fin;
    a.Cancel = c.cancel;
    f.broker->RecvAck(a);
    a = kuvrpc::CommandStreamAckData{"s", 3, 0};
    f.broker->RecvAck(a);  // after the writer is gone
    f.SyncRecv();
    EXPECT_EQ(w->Got(), c.want);
    // A new writer may take the id now.
    EXPECT_EQ(f.broker->AttachStreamWriter(kuvrpc::StreamMeta{"s", 10, "r", "w"}, w).ok(), !c.finIsNoEnd);
  }
}

// A fin is the end only once the writer has sent its final packet: one that
// comes earlier must not cost the writer every later acknowledgement.
TEST(BrokerTest, AFinBeforeTheWritersFinalPacketKeepsItRegistered) {
  BrokerFixture f;
  auto created = f.broker->CreateStreamWriter(kuvrpc::StreamMeta{"s", 10, "proc:reader", "proc:me"});
  ASSERT_TRUE(created);
  std::shared_ptr<Writer> w = *created;
  auto written = std::async(std::launch::async, [&] { return w->Write("0123456789abc"); });
  // Lets a waiting Write go on every way out, so the future's end never waits.
  base::ScopeExit release([&] { (void)w->Close(); });
  ASSERT_TRUE(f.rpc->WaitFor([](const std::string& l) { return l == "data proc:reader s 0 0123456789"; }));
  kuvrpc::CommandStreamAckData a{"s", 10, 0};
  a.Fin = true;
  f.broker->RecvAck(a);  // early: taken as the plain acknowledgement it also is
  f.broker->RecvAck(kuvrpc::CommandStreamAckData{"s", 10, 10});
  if (written.wait_for(streamtest::kWait) != std::future_status::ready) {
    (void)w->Close();  // lets the waiting Write go
    FAIL() << "the window never opened again";
  }
  EXPECT_EQ(written.get().value_or(0), 13u);
  EXPECT_FALSE(w->GetAckState().finAcked);

  ASSERT_TRUE(w->Close());
  f.broker->RecvAck(kuvrpc::CommandStreamAckData{"s", 13, 10, /*Fin=*/true});
  f.SyncRecv();
  EXPECT_TRUE(w->GetAckState().finAcked);
  f.SyncSend();  // the packets go out on the send worker
  EXPECT_THAT(f.rpc->Got(), ::testing::ElementsAre("data proc:reader s 0 0123456789", "data proc:reader s 10 abc",
                                                 "data proc:reader s 13 eof", "ack sync send-sync-1 0/0"));
  EXPECT_TRUE(f.broker->AttachStreamWriter(kuvrpc::StreamMeta{"s", 10, "r", "w"}, f.sync)) << "still registered";
}

TEST(BrokerTest, DataForAClosedReaderIsAnsweredToItsWriterRoute) {
  BrokerFixture f;
  auto [reader, meta] = f.broker->CreateStreamReader("proc:me", "conn:there", 100);
  (void)reader->Close();
  // The cancel goes out and then the reader is forgotten, on the send worker.
  f.SyncSend();
  f.broker->RecvData(DataPk(meta.Id, 40, "late"));
  f.SyncRecv();
  f.SyncSend();
  f.broker->RecvData(DataPk(meta.Id, 44, "later"));
  f.SyncRecv();
  f.SyncSend();
  EXPECT_THAT(f.rpc->Got(), ::testing::ElementsAre(fmt::format("ack conn:there {} 0/100 cancel", meta.Id),
                                                 "ack sync send-sync-1 0/0",
                                                 fmt::format("ack conn:there {} 40/0 cancel stream reader not found", meta.Id),
                                                 "ack sync send-sync-2 0/0",
                                                 fmt::format("ack conn:there {} 44/0 cancel stream reader not found", meta.Id),
                                                 "ack sync send-sync-3 0/0"));
}

TEST(BrokerTest, AcksForStreamsWithoutAWriterRouteAreDroppedButAnEmptyRouteIsARoute) {
  BrokerFixture f;
  // No routes at all: the answer is queued and then dropped.
  f.broker->RecvData(DataPk("stray", 5, "x"));
  // An empty writer route (as a read-only client makes it) still gets its acks.
  auto [reader, meta] = f.broker->CreateStreamReader("proc:me", "", 100);
  f.broker->RecvData(DataPk(meta.Id, 0, "abc"));
  ASSERT_TRUE(f.rpc->WaitCount(1));
  (void)reader->Close();
  ASSERT_TRUE(f.rpc->WaitCount(2));
  EXPECT_THAT(f.rpc->Got(), ::testing::ElementsAre(fmt::format("ack - {} 3/97", meta.Id),
                                                 fmt::format("ack - {} 3/97 cancel", meta.Id)));
}

TEST(BrokerTest, ReaderNotFoundAnswersAreLimitedToOnePerSecondOfMonotonicTime) {
  BrokerFixture f;
  auto [reader, meta] = f.broker->CreateStreamReader("proc:me", "conn:there", 100);
  (void)reader->Close();
  ASSERT_TRUE(f.rpc->WaitCount(1));
  // Stall the send worker, so the answers stay queued while packets arrive.
  f.rpc->HoldNext();
  auto other = f.broker->CreateStreamReader("proc:me", "conn:else", 100).first;
  (void)other->Close();
  ASSERT_TRUE(f.rpc->held.Pass());
  f.broker->RecvData(DataPk(meta.Id, 1, "a"));  // answered
  f.broker->RecvData(DataPk(meta.Id, 2, "b"));  // within the second: not answered
  f.SyncRecv();
  f.clock.StepWall(-std::chrono::hours(1));    // a wall-clock step changes nothing
  f.clock.Advance(std::chrono::milliseconds(999));
  f.broker->RecvData(DataPk(meta.Id, 3, "c"));  // still within the second
  f.SyncRecv();
  f.clock.Advance(std::chrono::milliseconds(1));
  f.broker->RecvData(DataPk(meta.Id, 4, "d"));  // answered
  f.SyncRecv();
  f.rpc->Release();
  ASSERT_TRUE(f.rpc->WaitCount(4));
  std::vector<std::string> got = f.rpc->Got();
  EXPECT_THAT(std::vector<std::string>(got.begin() + 2, got.end()),
              ::testing::ElementsAre(fmt::format("ack conn:there {} 1/0 cancel stream reader not found", meta.Id),
                                     fmt::format("ack conn:there {} 4/0 cancel stream reader not found", meta.Id)));
}

// A writer that waits for its window and for its output's room holds no
// thread and has no time limit: an hour of neither (the broker's timers
// running meanwhile) changes nothing, and the stream goes on when they come,
// every packet charged to the link it was made for.
TEST(BrokerTest, AWriterWaitsAnHourForWindowAndRoomHoldingNoThread) {
  BrokerFixture f;
  constexpr int32_t kLink = 7;
  auto created = f.broker->CreateStreamWriter(kuvrpc::StreamMeta{"s", 10, "proc:reader", "proc:me"}, kLink);
  ASSERT_TRUE(created);
  std::shared_ptr<Writer> w = *created;
  auto [reader, meta] = f.broker->CreateStreamReader("proc:me", "conn:there", 100, 9);
  std::atomic<int> ready{0};
  ASSERT_TRUE(w->Offer("0123456789abcdef"));  // the window takes 10
  EXPECT_FALSE(w->Ready());
  w->WhenReady([&] { ++ready; });
  // Another stream ends, so the hour has a sweep to run.
  (void)f.broker->CreateStreamReader("proc:me", "conn:else", 100).first->Close();
  f.SyncSend();
  f.clock.Advance(std::chrono::hours(1));
  ASSERT_TRUE(testutil::WaitUntil([&] { return f.broker->GetCounts().expiring == 0; }, streamtest::kWait,
                                  "the sweep of the ended stream"));
  EXPECT_EQ(ready.load(), 0);

  // Window without room: the bytes stay in the writer until the output calls back.
  f.rpc->SetRoom(kLink, false);
  f.broker->RecvAck(kuvrpc::CommandStreamAckData{"s", 10, 10});
  f.SyncRecv();
  EXPECT_EQ(f.rpc->RoomWaiters(), 1u);
  f.clock.Advance(std::chrono::hours(1));
  EXPECT_FALSE(w->Ready());
  EXPECT_EQ(ready.load(), 0);
  f.rpc->SetRoom(kLink, true);
  EXPECT_EQ(ready.load(), 1);
  EXPECT_TRUE(w->Ready());
  ASSERT_TRUE(w->Close());
  f.broker->RecvData(DataPk(meta.Id, 0, "ab"));
  f.SyncRecv();
  f.SyncSend();
  EXPECT_THAT(f.rpc->Got(),
              ::testing::IsSupersetOf(std::vector<std::string>{"data proc:reader s 0 0123456789 for=7", "data proc:reader s 10 abcdef for=7",
                                       "data proc:reader s 16 eof for=7",
                                       fmt::format("ack conn:there {} 2/98 for=9", meta.Id)}));
  EXPECT_GT(f.rpc->RoomAsks(kLink), 0);
}

// The route of a reader that is gone (its link left the router) cancels
// the writers whose reader was there, and only those; nothing more of their
// streams goes to that route, their final packets included.
TEST(BrokerTest, ReaderRouteGoneCancelsExactlyTheWritersOfThatRoute) {
  BrokerFixture f;
  auto open = [&](const std::string& id, const std::string& readerRoute) {
    auto w = f.broker->CreateStreamWriter(kuvrpc::StreamMeta{id, 4, readerRoute, "proc:me"});
    EXPECT_TRUE(w);
    return w ? *w : nullptr;
  };
  auto gone1 = open("g1", "proc:gone"), gone2 = open("g2", "proc:gone"), kept = open("k", "proc:kept");
  ASSERT_TRUE(gone1 && gone2 && kept);
  auto attached = std::make_shared<FakeWriter>();
  ASSERT_TRUE(f.broker->AttachStreamWriter(kuvrpc::StreamMeta{"a", 4, "proc:gone", "proc:me"}, attached));
  // A reader here whose writer was at that route is not a writer of it.
  auto [reader, meta] = f.broker->CreateStreamReader("proc:me", "proc:gone", 100);
  // One Write waits for the window, holding its thread as a blocking writer does.
  std::future<base::Result<size_t>> waiting = std::async(std::launch::async, [&] { return gone1->Write("123456"); });
  // Lets the waiting Write go on every way out, so the future's end never waits.
  base::ScopeExit release([&] { (void)gone1->Close(); });
  ASSERT_TRUE(f.rpc->WaitFor([](const std::string& l) { return l == "data proc:gone g1 0 1234"; }));

  f.broker->ReaderRouteGone("proc:gone");
  ASSERT_EQ(waiting.wait_for(streamtest::kWait), std::future_status::ready);
  EXPECT_EQ(waiting.get().error().message(), "stream cancelled");
  f.SyncRecv();
  EXPECT_EQ(gone2->Write("x").error().message(), "stream cancelled");
  EXPECT_TRUE(gone2->GetAckState().canceled);
  EXPECT_THAT(attached->Got(), ::testing::ElementsAre("0 cancel"));
  EXPECT_FALSE(kept->GetAckState().canceled);
  EXPECT_TRUE(kept->Write("ok"));
  // Their ends go nowhere; the kept one's goes to its reader.
  ASSERT_TRUE(gone1->CloseWithError(base::Error("stream cancelled")));
  ASSERT_TRUE(gone2->Close());
  ASSERT_TRUE(kept->Close());
  ASSERT_TRUE(f.rpc->WaitFor([](const std::string& l) { return l == "data proc:kept k 2 eof"; }));
  f.SyncSend();
  std::vector<std::string> toGone;
  for (const std::string& l : f.rpc->Got()) {
    if (l.starts_with("data proc:gone")) toGone.push_back(l);
  }
  EXPECT_THAT(toGone, ::testing::ElementsAre("data proc:gone g1 0 1234"));
  // The cancelled writers are forgotten; the kept one and the reader stay.
  for (const char* id : {"g1", "g2", "a"}) {
    EXPECT_TRUE(f.broker->AttachStreamWriter(kuvrpc::StreamMeta{id, 4, "r", "w"}, std::make_shared<FakeWriter>()))
        << id;
  }
  EXPECT_FALSE(f.broker->AttachStreamWriter(kuvrpc::StreamMeta{"k", 4, "r", "w"}, std::make_shared<FakeWriter>()));
  EXPECT_EQ(f.broker->GetCounts().readers, 1u);
  for (std::shared_ptr<Writer> w : {gone1, gone2, kept}) ASSERT_TRUE(w->Close());
}

// The link a stream was asked for going cancels the writers made on its
// behalf, wherever their readers are (here or upstream), and no others.
TEST(BrokerTest, LinkGoneCancelsTheWritersMadeForThatLinkWhereverTheyAreRead) {
  BrokerFixture f;
  auto open = [&](const std::string& id, const std::string& readerRoute, int32_t link) {
    auto w = f.broker->CreateStreamWriter(kuvrpc::StreamMeta{id, 4, readerRoute, "conn:me"}, link);
    EXPECT_TRUE(w);
    return w ? *w : nullptr;
  };
  auto up = open("up", "vornsrv", 7), here = open("here", "proc:here", 7), other = open("other", "vornsrv", 8),
       none = open("none", "vornsrv", 0);
  ASSERT_TRUE(up && here && other && none);
  auto attached = std::make_shared<FakeWriter>();
  ASSERT_TRUE(f.broker->AttachStreamWriter(kuvrpc::StreamMeta{"a", 4, "vornsrv", "conn:me"}, attached));
  f.broker->LinkGone(0);
  f.broker->LinkGone(7);
  f.SyncRecv();
  for (const auto& w : {up, here}) {
    EXPECT_TRUE(w->GetAckState().canceled) << w->Id();
    EXPECT_EQ(w->Write("x").error().message(), "stream cancelled");
  }
  for (const auto& w : {other, none}) {
    EXPECT_FALSE(w->GetAckState().canceled) << w->Id();
    EXPECT_TRUE(w->Write("ok")) << w->Id();
  }
  EXPECT_TRUE(attached->Got().empty());
  // The cancelled writers are forgotten, the others kept.
  for (const char* id : {"up", "here"}) {
    EXPECT_TRUE(f.broker->AttachStreamWriter(kuvrpc::StreamMeta{id, 4, "r", "w"}, std::make_shared<FakeWriter>()))
        << id;
  }
  for (const char* id : {"other", "none", "a"}) {
    EXPECT_FALSE(f.broker->AttachStreamWriter(kuvrpc::StreamMeta{id, 4, "r", "w"}, std::make_shared<FakeWriter>()))
        << id;
  }
  for (std::shared_ptr<Writer> w : {up, here, other, none}) ASSERT_TRUE(w->Close());
}

// A writer whose final packet has gone and whose every byte is acknowledged
// goes after the grace, whether its reader ever sends fin or not, in either
// order of the two; one with bytes not acknowledged keeps waiting, without
// a time limit, until they are.
TEST(BrokerTest, ADrainedWriterGoesAfterTheGraceWithoutAFin) {
  struct Case {
    const char* name;
    bool ackBeforeClose;
  };
  for (const Case c : {Case{"acknowledged, then closed", true}, Case{"closed, then acknowledged", false}}) {
    SCOPED_TRACE(c.name);
    BrokerFixture f;
    auto created = f.broker->CreateStreamWriter(kuvrpc::StreamMeta{"s", 100, "vornsrv", "conn:me"}, 7);
    ASSERT_TRUE(created);
    std::shared_ptr<Writer> w = *created;
    // Whether the broker still knows the writer (another one cannot be
    // attached then; one that is attached fails the test anyway).
    auto known = [&] {
      return !f.broker->AttachStreamWriter(kuvrpc::StreamMeta{"s", 100, "vornsrv", "conn:me"},
                                           std::make_shared<FakeWriter>()).ok();
    };
    ASSERT_TRUE(w->Write("0123456789"));
    if (c.ackBeforeClose) {
      f.broker->RecvAck(kuvrpc::CommandStreamAckData{"s", 10, 100});
      f.SyncRecv();
    }
    ASSERT_TRUE(w->Close());
    f.SyncSend();
    if (!c.ackBeforeClose) {
      // Bytes in flight: an hour changes nothing.
      f.clock.Advance(std::chrono::hours(1));
      f.SyncRecv();
      EXPECT_TRUE(known());
      f.broker->RecvAck(kuvrpc::CommandStreamAckData{"s", 10, 100});
      f.SyncRecv();
    }
    f.clock.Advance(kEndedStreamGrace - std::chrono::milliseconds(1));
    EXPECT_TRUE(known()) << "gone before the grace";
    f.clock.Advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(f.WaitForEmptyRegistries());
  }
}

// Ended streams keep their routes for a grace, so late packets are still
// answered, and then leave nothing behind; nor do stray stream ids, however
// many: a second flood finds the registries as empty as the first left them.
TEST(BrokerTest, EndedStreamsAndStrayIdsLeaveTheRegistriesEmptyAfterTheGrace) {
  BrokerFixture f;
  auto flood = [&](int round) {
    // Several sweep turns' worth either way; ThreadSanitizer makes each
    // entry many times dearer, so it gets a smaller flood.
#if defined(__SANITIZE_THREAD__)
    constexpr int kEnded = 12000;
    constexpr int kStray = 24000;
#else
    constexpr int kEnded = 50000;
    constexpr int kStray = 100000;
#endif
    std::string lateId;
    for (int i = 0; i < kEnded; ++i) {
      if (i % 2 == 0) {
        auto [reader, meta] = f.broker->CreateStreamReader("proc:me", "conn:there", 100, 3);
        (void)reader->Close();
        lateId = meta.Id;
      } else {
        const std::string id = fmt::format("w{}-{}", round, i);
        auto w = f.broker->CreateStreamWriter(kuvrpc::StreamMeta{id, 10, "proc:reader", "proc:me"}, 5);
        ASSERT_TRUE(w);
        (void)(*w)->Close();
        f.broker->RecvAck(kuvrpc::CommandStreamAckData{id, 0, 10, /*Fin=*/true});
      }
    }
    for (int i = 0; i < kStray; ++i) f.broker->RecvData(DataPk(fmt::format("stray{}-{}", round, i), i, "x"));
    f.SyncRecv();
    f.SyncSend();
    // Within the grace a late packet of an ended reader is still answered.
    f.rpc->Clear();
    f.broker->RecvData(DataPk(lateId, 7, "late"));
    f.SyncRecv();
    f.SyncSend();
    EXPECT_THAT(f.rpc->Got(), ::testing::Contains(fmt::format(
                                  "ack conn:there {} 7/0 cancel stream reader not found for=3", lateId)));
    EXPECT_GT(f.broker->GetCounts().writerRoutes, 0u);
    f.clock.Advance(kEndedStreamGrace);
    ASSERT_TRUE(f.WaitForEmptyRegistries());
    // After it, the stream is unknown: its late packets get no answer.
    f.clock.Advance(kReaderErrorInterval);
    f.rpc->Clear();
    f.broker->RecvData(DataPk(lateId, 11, "later"));
    f.SyncRecv();
    f.SyncSend();
    EXPECT_THAT(f.rpc->Got(), ::testing::ElementsAre(::testing::StartsWith("ack sync ")));
    f.clock.Advance(kEndedStreamGrace);
    ASSERT_TRUE(f.WaitForEmptyRegistries());
  };
  flood(1);
  flood(2);
}

TEST(BrokerTest, PanicWhileHandlingOnePacketLeavesTheWorkerRunning) {
  std::vector<std::string> lines;
  std::mutex mu;
  base::LogSink prev = base::SetLogSink([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(line);
  });
  panichandler::StackSink prevStack = panichandler::SetStackSink([](std::string_view) {});
  {
    BrokerFixture f;
    auto w = std::make_shared<FakeWriter>();
    ASSERT_TRUE(f.broker->AttachStreamWriter(kuvrpc::StreamMeta{"s", 10, "r", "w"}, w));
    kuvrpc::CommandStreamAckData a{"s", 1, 0};
    a.Error = "panic please";
    f.broker->RecvAck(a);
    a.Error.clear();
    a.Seq = 2;
    f.broker->RecvAck(a);
    f.SyncRecv();
    EXPECT_THAT(w->Got(), ::testing::ElementsAre("2"));
  }
  base::SetLogSink(prev);
  panichandler::SetStackSink(prevStack);
  EXPECT_THAT(lines, ::testing::Contains(::testing::HasSubstr("[panic] in streamclient:recvworker: writer blew up")));
}

TEST(BrokerTest, StoppedBrokerDropsNewPacketsAndItsWorkersEnd) {
  BrokerFixture f;
  auto [reader, meta] = f.broker->CreateStreamReader("proc:me", "conn:there", 100);
  f.broker->RecvData(DataPk(meta.Id, 0, "abc"));
  ASSERT_TRUE(f.rpc->WaitCount(1));
  f.broker->Stop();
  ASSERT_TRUE(f.broker->WaitFor(streamtest::kWait));
  (void)reader->Close();
  f.broker->RecvData(DataPk(meta.Id, 3, "def"));
  EXPECT_EQ(f.rpc->Got().size(), 1u);
  char buf[10];
  EXPECT_TRUE(reader->Read(buf, sizeof buf).error().Is(ErrClosedPipe()));
}

}  // namespace
}  // namespace streamclient
