#include "pkg/util/unixutil/admission.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/io.h"

namespace unixutil {
namespace {

using namespace std::chrono_literals;

// A waiting peer over a real socket pair: the gate looks at our end, the
// test plays the client on the other. Closing it, as an owner does, shuts
// the socket down and leaves the gate.
class TestPeer final : public AdmissionGate::Peer {
 public:
  TestPeer(AdmissionGate& gate, std::string name) : gate_(gate), name_(std::move(name)) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours_ = base::UniqueFd(fds[0]);
    theirs_ = base::UniqueFd(fds[1]);
  }
  bool UnderWay() override { return read_.load() || SocketHasInput(ours_.get()); }
  bool Unread() override { return !read_.load() && SocketHasInput(ours_.get()); }
  bool HungUp() override { return SocketHungUp(ours_.get()); }
  bool Authenticating() override { return authenticating_.load(); }
  void CloseForCount(std::string_view why) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      why_ = std::string(why);
    }
    closed_ = true;
    ::shutdown(ours_.get(), SHUT_RDWR);
    gate_.Leave(this);
  }

  // What the client does.
  void Send() { ASSERT_EQ(::write(theirs_.get(), "{", 1), 1); }
  void HangUp() { theirs_.reset(); }
  // What the owner does.
  void MarkRead() { read_ = true; }
  void SetAuthenticating(bool on) { authenticating_ = on; }

  bool Closed() const { return closed_.load(); }
  std::string Why() {
    std::lock_guard<std::mutex> g(mu_);
    return why_;
  }
  const std::string& Name() const { return name_; }

 private:
  AdmissionGate& gate_;
  const std::string name_;
  base::UniqueFd ours_, theirs_;
  std::atomic<bool> read_{false}, authenticating_{false}, closed_{false};
  std::mutex mu_;
  std::string why_;
};

class AdmissionGateTest : public ::testing::Test {
 protected:
  // Four places, twelve in grace, two seconds of grace on the test's clock.
  AdmissionGate gate{AdmissionLimits{.MaxWaiting = 4, .MaxWaitingInGrace = 12, .Grace = 2s}, &clock};

  std::shared_ptr<TestPeer> Admit(const std::string& name, void (*prepare)(TestPeer&) = nullptr) {
    auto p = std::make_shared<TestPeer>(gate, name);
    if (prepare != nullptr) prepare(*p);
    peers.push_back(p);
    gate.Admit(p);
    return p;
  }
  // The names of the peers closed so far, in admission order.
  std::vector<std::string> Closed() const {
    std::vector<std::string> out;
    for (const auto& p : peers) {
      if (p && p->Closed()) out.push_back(p->Name());
    }
    return out;
  }

  rt::ManualClock clock;
  std::vector<std::shared_ptr<TestPeer>> peers;
};

void Sends(TestPeer& p) { p.Send(); }
void HasRead(TestPeer& p) { p.MarkRead(); }
void SendsAndIsRead(TestPeer& p) {
  p.Send();
  p.MarkRead();
}
void Authenticates(TestPeer& p) { p.SetAuthenticating(true); }
void HangsUp(TestPeer& p) { p.HangUp(); }

TEST(SocketHasInputTest, TellsBytesWaitingFromNone) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  base::UniqueFd ours(fds[0]), theirs(fds[1]);
  EXPECT_FALSE(SocketHasInput(ours.get()));
  ASSERT_EQ(::write(theirs.get(), "x", 1), 1);
  EXPECT_TRUE(SocketHasInput(ours.get()));
  // Bytes still to read are seen after the hang-up behind them; the hang-up
  // alone is nothing sent.
  theirs.reset();
  EXPECT_TRUE(SocketHasInput(ours.get()));
  char c;
  ASSERT_EQ(::read(ours.get(), &c, 1), 1);
  EXPECT_FALSE(SocketHasInput(ours.get()));
  EXPECT_FALSE(SocketHasInput(-1));
}

// A burst of clients that each send their authentication at once all get in,
// three times the limit: nobody is closed for the count while in grace, the
// silent newcomer among them neither.
TEST_F(AdmissionGateTest, AnHonestBurstPastTheLimitGetsIn) {
  for (int i = 0; i < 11; ++i) Admit("client" + std::to_string(i), i % 2 ? Sends : HasRead);
  Admit("not yet sent");
  EXPECT_EQ(Closed(), std::vector<std::string>{});
  EXPECT_EQ(gate.Waiting(), 12u);
}

// Past the limit and the grace: the idle go first, oldest first, then those
// under way, oldest first; one authenticating never, however old.
TEST_F(AdmissionGateTest, PastTheGraceTheIdleGoFirstThenThoseUnderWayNeverOneAuthenticating) {
  auto auth = Admit("authenticating", Authenticates);
  Admit("underway1", Sends);
  Admit("idle1");
  Admit("underway2", HasRead);
  clock.Advance(1s);
  Admit("idle2");
  EXPECT_EQ(Closed(), std::vector<std::string>{}) << "closed in grace";
  // The first four are past their grace, idle2 is not.
  clock.Advance(1s);
  Admit("new1", Sends);
  EXPECT_EQ(Closed(), (std::vector<std::string>{"underway1", "idle1"}));
  EXPECT_EQ(peers[2]->Why(), "more than 4 waiting");
  Admit("new2", Sends);
  EXPECT_EQ(Closed(), (std::vector<std::string>{"underway1", "idle1", "underway2"}));
  clock.Advance(1s);
  Admit("new3", Sends);
  EXPECT_EQ(Closed(), (std::vector<std::string>{"underway1", "idle1", "underway2", "idle2"}));
  clock.Advance(10s);
  Admit("new4", Sends);
  EXPECT_EQ(Closed(), (std::vector<std::string>{"underway1", "idle1", "underway2", "idle2", "new1"}));
  EXPECT_EQ(gate.Waiting(), 4u);
  // Once its authentication has failed it is an idle peer like any other.
  auth->SetAuthenticating(false);
  Admit("new5", Sends);
  EXPECT_TRUE(auth->Closed());
}

// A peer whose client hung up having sent nothing goes first past the
// limit, in its grace or not: it is gone anyway.
TEST_F(AdmissionGateTest, APeerThatHungUpSilentGoesFirst) {
  for (int i = 0; i < 4; ++i) Admit("client" + std::to_string(i), Sends);
  clock.Advance(2s);
  Admit("gone", HangsUp);
  EXPECT_EQ(Closed(), std::vector<std::string>{"gone"});
  clock.Advance(2s);
  Admit("client4", Sends);
  EXPECT_EQ(Closed(), (std::vector<std::string>{"client0", "gone"})) << "then the oldest under way, past its grace";
}

// A connect-and-close churn leaves peers that hung up before their owner
// saw it: they are not counted as idle, so an honest newcomer that has not
// sent yet (a slow start, a loaded machine) is never pushed out by them.
TEST_F(AdmissionGateTest, AChurnOfPeersThatHangUpNeverPushesOutASilentNewcomer) {
  auto honest = Admit("honest");
  for (int i = 0; i < 40; ++i) Admit("churn" + std::to_string(i), HangsUp);
  EXPECT_FALSE(honest->Closed());
  EXPECT_EQ(gate.Waiting(), 4u);
}

// Peers that only hold sockets open, however many and however fast, hold
// four places, the newest; a client that sends among them is never one that
// goes.
TEST_F(AdmissionGateTest, ASilentCrowdHoldsNoMoreThanTheLimitBesideHonestClients) {
  std::vector<std::shared_ptr<TestPeer>> silent, honest;
  for (int i = 0; i < 200; ++i) {
    silent.push_back(Admit("silent" + std::to_string(i)));
    if (i % 50 == 25) honest.push_back(Admit("honest" + std::to_string(i), Sends));
  }
  EXPECT_EQ(gate.Waiting(), 4u + honest.size());
  for (const auto& h : honest) EXPECT_FALSE(h->Closed()) << h->Name();
  for (int i = 0; i < 196; ++i) EXPECT_TRUE(silent[i]->Closed()) << i;
  for (int i = 196; i < 200; ++i) EXPECT_FALSE(silent[i]->Closed()) << i;
  EXPECT_EQ(silent[0]->Why(), "more than 4 waiting");
}

// Peers that send and then stall, faster than their grace runs out, are
// bounded too: past twelve the oldest of them goes, never the silent
// newcomer.
TEST_F(AdmissionGateTest, StallingPeersInGraceAreBoundedByTheHardLimit) {
  for (int i = 0; i < 30; ++i) Admit("staller" + std::to_string(i), SendsAndIsRead);
  Admit("newcomer");
  EXPECT_EQ(gate.Waiting(), 12u);
  EXPECT_FALSE(peers.back()->Closed());
  EXPECT_TRUE(peers[18]->Closed());
  EXPECT_FALSE(peers[19]->Closed());
  EXPECT_EQ(peers[0]->Why(), "more than 12 waiting");
}

// A client whose authentication has arrived but not been read yet is not
// taken for the hard limit while stallers come in behind it: its owner reads
// it before it accepts again. Past its grace it counts as under way.
TEST_F(AdmissionGateTest, AnArrivedAuthenticationIsReadBeforeTheHardLimitTakesIt) {
  for (int i = 0; i < 12; ++i) Admit("staller" + std::to_string(i), SendsAndIsRead);
  auto honest = Admit("honest", Sends);
  for (int i = 12; i < 40; ++i) Admit("staller" + std::to_string(i), SendsAndIsRead);
  EXPECT_FALSE(honest->Closed()) << honest->Why();
  EXPECT_EQ(gate.Waiting(), 12u);
  EXPECT_EQ(peers[0]->Why(), "more than 12 waiting");
  clock.Advance(2s);
  Admit("late", SendsAndIsRead);
  EXPECT_TRUE(honest->Closed());
}

TEST_F(AdmissionGateTest, LeavingOrBeingDestroyedFreesThePlace) {
  for (int i = 0; i < 4; ++i) Admit("client" + std::to_string(i), Sends);
  gate.Leave(peers[0].get());
  peers[1].reset();
  EXPECT_EQ(gate.Waiting(), 2u);
  clock.Advance(5s);
  Admit("client4", Sends);
  Admit("client5", Sends);
  EXPECT_EQ(Closed(), std::vector<std::string>{});
  Admit("client6", Sends);
  EXPECT_EQ(Closed(), std::vector<std::string>{"client2"});
  EXPECT_EQ(gate.Waiting(), 4u);
}

// Accepting threads and leaving peers at once: the count ends where the rule
// puts it, and nothing races (a run under ThreadSanitizer).
TEST_F(AdmissionGateTest, ConcurrentAdmitsAndLeavesKeepTheBound) {
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<std::shared_ptr<TestPeer>> kept;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        auto p = std::make_shared<TestPeer>(gate, "t" + std::to_string(t));
        gate.Admit(p);
        if (i % 3 == 0) {
          gate.Leave(p.get());
        } else {
          std::lock_guard<std::mutex> g(mu);
          kept.push_back(p);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(gate.Waiting(), 4u);
  for (int i = 0; i < 4; ++i) Admit("last" + std::to_string(i));
  EXPECT_EQ(gate.Waiting(), 4u);
  EXPECT_EQ(Closed(), std::vector<std::string>{});
  size_t closed = 0;
  for (const auto& p : kept) closed += p->Closed();
  EXPECT_EQ(closed, kept.size());
}

}  // namespace
}  // namespace unixutil
