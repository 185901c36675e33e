#include "pkg/kuvutil/linkloop.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/mutex.h"
#include "pkg/base/scopeexit.h"
#include "pkg/kuvutil/kuvrouter.h"
#include "pkg/kuvutil/routertest.h"
#include "pkg/kuvutil/rpcmessage.h"
#include "pkg/kuvutil/rpctest.h"
#include "pkg/kuvutil/sockettest.h"
#include "pkg/testutil/joiningthread.h"
#include "pkg/testutil/linesocket.h"
#include "pkg/testutil/tempdir.h"
#include "pkg/testutil/waituntil.h"

namespace kuvutil {
namespace {

using routertest::kWait;
using routertest::ProxyPeer;

size_t ThreadsOfThisProcess() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

// The test's end of a socket pair whose other end the loop carries.
class SocketPeer : public sockettest::LinePeer {
 public:
  SocketPeer() : SocketPeer(Pair()) {}

  base::UniqueFd theirs;

  bool SendRaw(std::string_view rest) {
    while (!rest.empty()) {
      ssize_t n = ::send(fd(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Writes line and its newline; false when the socket fails.
  bool Write(std::string_view line) {
    std::string framed(line);
    framed += '\n';
    return SendRaw(framed);
  }
  // Sends without waiting: false once the socket would block.
  bool TrySend(std::string_view data) {
    return ::send(fd(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(data.size());
  }
  // True once the loop has closed its end (reads see the end).
  bool Ended() {
    for (;;) {
      pollfd p{fd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) <= 0) return false;
      char tmp[65536];
      ssize_t n = ::read(fd(), tmp, sizeof(tmp));
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }
  void ShutWrite() { (void)::shutdown(fd(), SHUT_WR); }

 private:
  struct pair {
    int mine = -1;
    int theirs = -1;
  };
  static pair Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
    return {fds[0], fds[1]};
  }
  explicit SocketPeer(pair p)
      : LinePeer(p.mine, std::chrono::duration_cast<std::chrono::milliseconds>(kWait)), theirs(p.theirs) {}
};

class LinkLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = LinkLoop::Start("test");
    ASSERT_TRUE(l);
    loop = std::move(*l);
  }
  void TearDown() override {
    router->Close();
    loop->Stop();
  }
  // A connection carried by the loop, trusted as a leaf with route.
  std::shared_ptr<LoopConn> Trusted(SocketPeer& peer, const std::string& route, bool local = true) {
    LinkLoop::ConnOptions opts;
    opts.PeerInfo = "sock";
    opts.Disconnectable = local;
    auto conn = loop->Add(std::move(peer.theirs), router, std::move(opts));
    EXPECT_TRUE(KuvRouterTestPeer(*router).TrustLink(conn->Id(), kLinkKindLeaf, "cred-" + route));
    EXPECT_TRUE(KuvRouterTestPeer(*router).BindRoute(conn->Id(), route, true));
    return conn;
  }

  rpctest::LogCapture logs;
  std::shared_ptr<KuvRouter> router = NewKuvRouter();
  routertest::RouterPeers peers{*router};
  std::shared_ptr<LinkLoop> loop;
};

TEST_F(LinkLoopTest, LinesTravelBothWaysAndManyConnectionsCostNoThreads) {
  SocketPeer a, b;
  ASSERT_TRUE(a.ok() && b.ok());
  Trusted(a, "proc:a");
  Trusted(b, "proc:b");
  // Lines split anywhere, several per write, and empty ones between.
  ASSERT_TRUE(a.SendRaw("{\"command\":\"one\",\"route\":\"proc:b\"}\n\n{\"command\":\"tw"));
  ASSERT_TRUE(a.SendRaw("o\",\"route\":\"proc:b\"}\n"));
  auto m1 = b.Next();
  auto m2 = b.Next();
  ASSERT_TRUE(m1 && m2);
  EXPECT_EQ(DecodeRpcMessage(*m1)->Command, "one");
  EXPECT_EQ(DecodeRpcMessage(*m2)->Command, "two");
  EXPECT_EQ(DecodeRpcMessage(*m2)->Source, "proc:a");

  const size_t threads = ThreadsOfThisProcess();
  std::vector<std::unique_ptr<SocketPeer>> many;
  for (int i = 0; i < 200; ++i) {
    many.push_back(std::make_unique<SocketPeer>());
    ASSERT_TRUE(many.back()->ok());
    Trusted(*many.back(), fmt::format("proc:m{}", i));
  }
  ASSERT_TRUE(many[7]->Write(R"({"command":"hello","route":"proc:b"})"));
  auto hello = b.Next();
  ASSERT_TRUE(hello);
  EXPECT_EQ(DecodeRpcMessage(*hello)->Source, "proc:m7");
  EXPECT_LE(ThreadsOfThisProcess(), threads + 4);  // slack: pool workers coming and going
  EXPECT_EQ(loop->Conns(), 202u);
}

// A write that fails ends the connection both ways, as on every socket the
// loops carry: the peer that can take nothing is read no further either,
// and its link goes. A peer that has gone is the end itself, not news.
TEST_F(LinkLoopTest, AFailedWriteEndsTheConnectionBothWays) {
  SocketPeer a, b;
  ASSERT_TRUE(a.ok() && b.ok());
  Trusted(a, "proc:a");
  Trusted(b, "proc:b");
  // b still sends; what is written to it fails.
  ASSERT_EQ(::shutdown(b.fd(), SHUT_RD), 0);
  ASSERT_TRUE(a.Write(R"({"command":"one","route":"proc:b"})"));
  EXPECT_TRUE(testutil::WaitUntil([&] { return loop->Conns() == 1; }, kWait, "b's connection to go"));
  // Read no further: b's own writes now fail.
  EXPECT_TRUE(testutil::WaitUntil([&] { return !b.TrySend("{}\n"); }, kWait, "b's socket to be shut"));
  EXPECT_EQ(logs.Count("error writing"), 0u) << logs.Text();
}

// Clients that leave with answers still queued for them: the writes that
// meet their closed sockets are their going, and nothing is logged for them.
TEST_F(LinkLoopTest, ClientsThatLeaveWithAnswersInFlightLogNothing) {
  SocketPeer server;
  ASSERT_TRUE(server.ok());
  Trusted(server, "proc:server");
  constexpr int kClients = 8;
  constexpr int kAnswers = 16;  // 256 KiB each: more than the socket holds, less than the bound
  std::vector<std::unique_ptr<SocketPeer>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<SocketPeer>());
    ASSERT_TRUE(clients.back()->ok());
    const int small = 4096;
    ASSERT_EQ(::setsockopt(clients.back()->theirs.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    Trusted(*clients.back(), fmt::format("proc:c{}", i));
  }
  const std::string payload(16 << 10, 'x');
  for (int i = 0; i < kClients; ++i) {
    for (int j = 0; j < kAnswers; ++j) {
      ASSERT_TRUE(server.Write(fmt::format(R"({{"command":"answer","route":"proc:c{}","data":"{}"}})", i, payload)));
    }
  }
  // Each client leaves once its answers have begun to arrive: the rest are
  // queued for it, more than its socket holds.
  for (auto& c : clients) {
    pollfd p{c->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())), 1);
    c->Close();
  }
  EXPECT_TRUE(testutil::WaitUntil([&] { return loop->Conns() == 1; }, kWait, "the clients' connections to go"));
  EXPECT_EQ(logs.Count("error writing"), 0u) << logs.Text();
}

// The checks are made once the sender has finished: it has sent all it
// had, or its socket has stayed full for a while. Checked while it still
// sends, a loop that went on reading would pass.
TEST_F(LinkLoopTest, APacedLinkIsReadNoFurtherUntilItsMessagesHaveGone) {
  ProxyPeer& up = peers.Upstream("host", 1);
  SocketPeer a;
  ASSERT_TRUE(a.ok());
  // The loop's end, as the loop sees it: what waits there is unread.
  base::UniqueFd loopEnd(::fcntl(a.theirs.get(), F_DUPFD_CLOEXEC, 0));
  ASSERT_TRUE(loopEnd.valid());
  auto conn = Trusted(a, "proc:a");
  const std::string big = fmt::format(R"({{"command":"setmeta","data":"{}"}})", std::string(1 << 20, 'm')) + "\n";
  constexpr int kLines = 40;
  // The host reads nothing: past the link's share, the loop stops reading
  // it and the peer's socket fills.
  std::atomic<int> sent{0};
  std::atomic<int> fullPolls{0};  // 100 ms waits in a row the socket stayed full
  testutil::JoiningThread sender([&] {
    for (int i = 0; i < kLines; ++i) {
      for (std::string_view rest = big; !rest.empty();) {
        const ssize_t n = ::send(a.fd(), rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          rest.remove_prefix(static_cast<size_t>(n));
          fullPolls = 0;
          continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
        pollfd p{a.fd(), POLLOUT, 0};
        const int r = ::poll(&p, 1, 100);
        if (r < 0 && errno != EINTR) return;
        if (r == 0) ++fullPolls;
      }
      ++sent;
    }
  }, [&] { ::shutdown(a.fd(), SHUT_RDWR); });  // a failed assertion must not leave the sender waiting
  ASSERT_TRUE(testutil::WaitUntil([&] { return router->IsParked(conn->Id()); }, kWait, "the link to be paced"));
  // Finished: all sent, or half a second without room in the socket.
  ASSERT_TRUE(testutil::WaitUntil([&] { return sent.load() == kLines || fullPolls.load() >= 5; }, kWait,
                                  "the sender to finish"));
  EXPECT_LT(sent.load(), kLines) << "everything was read while the link was told to stop";
  EXPECT_TRUE(router->IsParked(conn->Id()));
  EXPECT_LE(router->ChargedBytes(conn->Id()), kLocalLinkShareBytes + 2 * big.size());
  int waiting = 0;
  ASSERT_EQ(::ioctl(loopEnd.get(), FIONREAD, &waiting), 0);
  EXPECT_GT(waiting, 0) << "the loop read what waited while the link was told to stop";
  // The host reads: everything arrives, in order.
  int got = 0;
  while (got < kLines) {
    auto m = up.Next();
    ASSERT_TRUE(m) << got;
    if (m->Command == "setmeta") ++got;
  }
  sender.Join();
  EXPECT_EQ(sent.load(), kLines);
}

// Many threads route to one socket at once (endpoints of this process, as
// the server's request tasks answer a burst): the writes are made outside
// the router lock, one writer at a time, and every message arrives whole,
// once, and in each sender's order, also once the reader has let the socket
// fill, so that what it could not take waits and goes out as it drains.
TEST_F(LinkLoopTest, ManyThreadsWritingToOneSocketLoseNothingAndKeepTheirOrder) {
  constexpr int kSenders = 8, kEach = 3000;
  SocketPeer b;
  ASSERT_TRUE(b.ok());
  const int loopEnd = b.theirs.get();
  Trusted(b, "proc:b");
  std::vector<std::shared_ptr<KuvRpc>> endpoints;
  for (int e = 0; e < kSenders; ++e) {
    const std::string route = fmt::format("proc:s{}", e);
    endpoints.push_back(MakeKuvRpc(kuvrpc::RpcContext{.RouteId = route}, nullptr, route));
    ASSERT_TRUE(router->RegisterInProcessLeaf(endpoints.back(), route));
  }
  base::ScopeExit closeEndpoints([&] {
    for (const auto& ep : endpoints) ep->CloseLinkOutput();
  });
  std::vector<std::unique_ptr<testutil::JoiningThread>> senders;
  for (int e = 0; e < kSenders; ++e) {
    senders.push_back(std::make_unique<testutil::JoiningThread>(
        [&, e] {
          const kuvrpc::RpcOpts opts{.NoResponse = true, .Route = "proc:b"};
          for (int i = 0; i < kEach; ++i) {
            (void)endpoints[e]->SendCommand("n", json::RawMessage{std::to_string(e * kEach + i)}, &opts);
          }
        },
        // A failed assertion: the reader's end goes, and with it the link,
        // so a sender waiting for room returns.
        [&] { ::shutdown(b.fd(), SHUT_RDWR); }));
  }
  // The reader takes nothing until its socket has refused a write: the
  // loop then waits for it to drain, with the rest queued.
  auto full = [&] {
    auto interest = std::make_shared<std::promise<uint32_t>>();
    loop->Events().Post([&events = loop->Events(), interest, loopEnd] { interest->set_value(events.Interest(loopEnd)); });
    auto f = interest->get_future();
    return f.wait_for(kWait) == std::future_status::ready && (f.get() & unixutil::EventLoop::kWritable) != 0;
  };
  ASSERT_TRUE(testutil::WaitUntil(full, kWait, "the reader's socket to fill"));
  std::vector<int> next(kSenders, 0);
  for (int got = 0; got < kSenders * kEach; ++got) {
    auto line = b.Next();
    ASSERT_TRUE(line) << got;
    auto m = DecodeRpcMessage(*line);
    ASSERT_TRUE(m) << *line;
    const int n = std::stoi(m->Data.bytes), s = n / kEach, i = n % kEach;
    ASSERT_EQ(i, next[s]) << "sender " << s;
    ++next[s];
  }
  for (auto& t : senders) t->Join();
}

TEST_F(LinkLoopTest, APeerThatStopsReadingIsDisconnectedAtItsBound) {
  ProxyPeer& up = peers.Upstream();
  SocketPeer b;
  ASSERT_TRUE(b.ok());
  auto conn = Trusted(b, "proc:b");
  const std::string big = fmt::format(R"({{"command":"x","route":"proc:b","data":"{}"}})", std::string(1 << 20, 'x'));
  // The upstream is never paced, so the reader's bound is what stops it.
  for (int i = 0; i < 40 && router->getLinkMeta(conn->Id()); ++i) up.Send(big);
  EXPECT_TRUE(logs.WaitFor(fmt::format("disconnecting link {}#[sock]", conn->Id())));
  EXPECT_TRUE(testutil::WaitUntil([&] { return loop->Conns() == 0; }, kWait, "the connection to be closed"));
}

TEST_F(LinkLoopTest, UntrustedPeerIsClosedPastItsBudget) {
  SocketPeer p;
  ASSERT_TRUE(p.ok());
  LinkLoop::ConnOptions opts;
  opts.PeerInfo = "u";
  opts.Disconnectable = true;
  opts.MaxUntrustedBytes = 4096;
  auto conn = loop->Add(std::move(p.theirs), router, std::move(opts));
  const std::string junk(8192, 'j');
  (void)p.TrySend(junk);
  EXPECT_TRUE(p.Ended());
  EXPECT_TRUE(logs.WaitFor(fmt::format("local link {}#[u] sent more than 4096 bytes without authenticating", conn->Id())));
  EXPECT_TRUE(testutil::WaitUntil([&] { return !router->getLinkMeta(conn->Id()); }, kWait, "the link to go"));
}

TEST_F(LinkLoopTest, EverythingAPeerSentBeforeItLeftIsRoutedThenTheConnectionCloses) {
  SocketPeer a, b;
  ASSERT_TRUE(a.ok() && b.ok());
  auto ca = Trusted(a, "proc:a");
  Trusted(b, "proc:b");
  std::string burst;
  for (int i = 0; i < 300; ++i) burst += fmt::format(R"({{"command":"n","route":"proc:b","data":{}}})", i) + "\n";
  ASSERT_TRUE(a.SendRaw(burst));
  a.ShutWrite();
  for (int i = 0; i < 300; ++i) {
    auto m = b.Next();
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(DecodeRpcMessage(*m)->Data.bytes, std::to_string(i));
  }
  EXPECT_TRUE(a.Ended());
  EXPECT_TRUE(testutil::WaitUntil([&] { return !router->getLinkMeta(ca->Id()); }, kWait, "the link to go"));
  EXPECT_EQ(router->GetLinkIdForRoute("proc:a"), 0);
}

// A router's upstream on a socket of the loop: trusted as a router (its
// requests reach a leaf, which an untrusted link's could not), carrying both
// ways, and its end told once, whichever side ends it, before the router
// lets the link go.
TEST_F(LinkLoopTest, AnUpstreamSocketCarriesBothWaysAndItsEndIsToldOnceWhicheverSideEnds) {
  for (bool peerCloses : {true, false}) {
    SCOPED_TRACE(peerCloses ? "the peer closes" : "the router lets it go");
    std::shared_ptr<KuvRouter> r = NewKuvRouter();
    base::ScopeExit closeRouter([&] { r->Close(); });
    routertest::RouterPeers local{*r};
    ProxyPeer& leaf = local.Leaf("proc:a");
    SocketPeer up;
    ASSERT_TRUE(up.ok());
    auto ended = std::make_shared<std::atomic<int>>(0);
    auto knownAtEnd = std::make_shared<std::atomic<bool>>(false);
    auto id = std::make_shared<std::atomic<baseds::LinkId>>(baseds::NoLinkId);
    LinkLoop::ConnOptions opts;
    opts.PeerInfo = "up";
    opts.Upstream = true;
    std::weak_ptr<KuvRouter> weak = r;
    opts.OnInputEnd = [ended, knownAtEnd, id, weak] {
      if (auto rr = weak.lock()) knownAtEnd->store(rr->getLinkMeta(id->load()).has_value());
      ended->fetch_add(1);
    };
    auto conn = loop->Add(std::move(up.theirs), r, std::move(opts));
    id->store(conn->Id());
    EXPECT_TRUE(conn->Trusted());

    up.Send(R"({"command":"down","reqid":"u1","route":"proc:a"})");
    auto down = leaf.Next();
    ASSERT_TRUE(down);
    EXPECT_EQ(down->Command, "down");
    // No route: the host's, up the upstream.
    leaf.Send(R"({"command":"up","reqid":"l1"})");
    auto got = up.NextMsg();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Command, "up");
    EXPECT_EQ(got->Route, "vornsrv");

    if (peerCloses) {
      up.Close();
    } else {
      r->UnregisterLink(conn->Id());
      EXPECT_TRUE(up.Ended());
    }
    EXPECT_TRUE(testutil::WaitUntil([&] { return ended->load() == 1 && !r->getLinkMeta(conn->Id()); }, kWait,
                                    "the upstream's end to be told and its link to go"));
    EXPECT_TRUE(testutil::WaitUntil([&] { return loop->Conns() == 0; }, kWait, "the connection to be closed"));
    // Told before the router let the link go, when its peer ended it.
    if (peerCloses) {
      EXPECT_TRUE(knownAtEnd->load());
    }
    EXPECT_EQ(ended->load(), 1);
  }
}

// An upstream that reads nothing for a while: what the router sends it
// stops at the link's bound while the socket is full, the rest waits in the
// router's backlog (never cut for the upstream), and all of it arrives, in
// order, once the upstream reads again.
TEST_F(LinkLoopTest, AnUpstreamThatStopsReadingHoldsItsBoundAndLosesNothing) {
  SocketPeer up;
  ASSERT_TRUE(up.ok());
  const int small = 4096;
  ASSERT_EQ(::setsockopt(up.theirs.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(::setsockopt(up.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  LinkLoop::ConnOptions opts;
  opts.PeerInfo = "up";
  opts.Upstream = true;
  auto conn = loop->Add(std::move(up.theirs), router, std::move(opts));
  ProxyPeer& leaf = peers.Leaf("proc:a");
  constexpr int kMessages = 48;  // 3 MiB
  const std::string payload(64 << 10, 'x');
  for (int i = 0; i < kMessages; ++i) leaf.Send(fmt::format(R"({{"command":"m","data":"{}-{}"}})", i, payload));
  leaf.Fence();
  EXPECT_GE(router->GetBacklogStats(conn->Id()).bytes, kMaxLinkQueuedBytes)
      << "the link took more than its bound while its socket was full";
  for (int i = 0; i < kMessages; ++i) {
    auto m = up.NextMsg();
    // The router's own announcements (the leaf's route) come among them.
    while (m && m->Command != "m") m = up.NextMsg();
    ASSERT_TRUE(m) << i;
    EXPECT_TRUE(m->Data.bytes.starts_with(fmt::format("\"{}-", i))) << i;
  }
  EXPECT_TRUE(router->getLinkMeta(conn->Id()));
  EXPECT_EQ(logs.Count("disconnecting"), 0u) << logs.Text();
}

// A listening Unix socket under a directory of the test's own.
base::UniqueFd ListenUnix(const std::string& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 64) != 0) {
    return base::UniqueFd();
  }
  return fd;
}

// Newcomers wait their turn: a link's line that came with a crowd of them
// is routed before the first of them is accepted, whichever the kernel
// reported first.
TEST_F(LinkLoopTest, ALinksLineIsRoutedBeforeNewcomersThatCameWithItAreAccepted) {
  testutil::TempDir dir;
  const std::string path = dir.path() + "/listen.sock";
  base::UniqueFd listener = ListenUnix(path);
  ASSERT_TRUE(listener.valid());
  SocketPeer a, b;
  ASSERT_TRUE(a.ok() && b.ok());
  Trusted(a, "proc:a");
  Trusted(b, "proc:b");

  base::Mutex mu;
  std::vector<base::UniqueFd> accepted;
  std::optional<bool> routedAtFirstAccept;
  bool listenEnded = false;
  loop->Listen(
      listener.get(),
      [&](base::UniqueFd conn) {
        int waiting = 0;
        const bool routed = ::ioctl(b.fd(), FIONREAD, &waiting) == 0 && waiting > 0;
        base::MutexLock lock(mu);
        if (!routedAtFirstAccept) routedAtFirstAccept = routed;
        accepted.push_back(std::move(conn));
      },
      [&] {
        base::MutexLock lock(mu);
        listenEnded = true;
      });

  // The loop is held in a watch while the newcomers queue up and then the
  // line comes, so it finds them all ready at once, the listener first.
  int hold[2];
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC | O_NONBLOCK), 0);
  base::UniqueFd holdRead(hold[0]), holdWrite(hold[1]);
  std::promise<void> held, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  (void)loop->Events().WatchReadable(holdRead.get(), [&, released] {
    char c;
    while (::read(holdRead.get(), &c, 1) > 0) {
    }
    if (!first.exchange(false)) return;
    held.set_value();
    (void)released.wait_for(kWait);
  });
  // Stopped before what it calls goes, and let go first, so a failed
  // assertion leaves no watch waiting.
  base::ScopeExit stopLoop([&] { loop->Stop(); });
  bool releasing = false;
  auto letGoNow = [&] {
    if (!std::exchange(releasing, true)) release.set_value();
  };
  base::ScopeExit letGo(letGoNow);
  ASSERT_EQ(::write(holdWrite.get(), "x", 1), 1);
  ASSERT_EQ(held.get_future().wait_for(kWait), std::future_status::ready);
  std::vector<base::UniqueFd> newcomers;
  for (int i = 0; i < 16; ++i) {
    newcomers.push_back(testutil::ConnectUnix(path));
    ASSERT_TRUE(newcomers.back().valid()) << i;
  }
  ASSERT_TRUE(a.Write(R"({"command":"first","route":"proc:b"})"));
  letGoNow();

  // b is read only once all are in, so what the first accept found there
  // is what had been routed by then.
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        base::MutexLock lock(mu);
        return accepted.size() == newcomers.size();
      },
      kWait, "every newcomer to be accepted"));
  {
    base::MutexLock lock(mu);
    ASSERT_TRUE(routedAtFirstAccept);
    EXPECT_TRUE(*routedAtFirstAccept) << "a newcomer was accepted before the line that came with it was routed";
  }
  auto m = b.NextMsg();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Command, "first");
}

// Whoever waits for a listener's end is told, also of one the loop never
// took: given after the loop stopped, or replaced before it was taken.
TEST_F(LinkLoopTest, AListenerTheLoopNeverTakesIsEnded) {
  testutil::TempDir dir;
  base::UniqueFd first = ListenUnix(dir.path() + "/first.sock"), second = ListenUnix(dir.path() + "/second.sock");
  ASSERT_TRUE(first.valid() && second.valid());
  std::atomic<int> firstEnded{0}, secondEnded{0};
  // One given right after another: the first ends either way.
  loop->Listen(first.get(), [](base::UniqueFd) {}, [&] { ++firstEnded; });
  loop->Listen(second.get(), [](base::UniqueFd) {}, [&] { ++secondEnded; });
  EXPECT_TRUE(testutil::WaitUntil([&] { return firstEnded.load() == 1; }, kWait, "the first listener to end"));
  loop->Stop();
  EXPECT_EQ(secondEnded.load(), 1);
  // Given to a stopped loop: ended at once.
  std::atomic<int> lateEnded{0};
  loop->Listen(first.get(), [](base::UniqueFd) {}, [&] { ++lateEnded; });
  EXPECT_EQ(lateEnded.load(), 1);
  EXPECT_EQ(firstEnded.load(), 1);
}

}  // namespace
}  // namespace kuvutil
