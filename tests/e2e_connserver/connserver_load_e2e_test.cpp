// The real static kuv binary as `kuv connserver --router` under load that
// one local client or a few can make (bursts, floods, streams nobody reads,
// huge messages), with a host of the test's own on its standard streams that
// is as unkind as a slow SSH link: it stops reading, pauses, holds answers.
// Throughout, the host's own requests to the server are answered within the
// host's time-out, and the server's threads and memory stay bounded. Then
// the admission cases: a full server makes room for a new token's client,
// and no local peer takes the server's own route.
//
// Figures are scaled down from the loads that showed the faults, to what a
// 2-core CI machine runs in seconds while still showing them.

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/base64.h"
#include "pkg/base/scopeexit.h"
#include "pkg/base/uuid.h"
#include "pkg/kuvrpc/kuvremote/heaptrim.h"
#include "pkg/kuvutil/rpcmessage.h"
#include "pkg/kuvutil/sockettest.h"
#include "pkg/streamclient/broker.h"
#include "pkg/testutil/tempdir.h"
#include "pkg/testutil/waituntil.h"
#include "tests/connharness/connharness.h"

namespace {

using namespace std::chrono_literals;
using connharness::Child;
using connharness::Env;
using connharness::LoadProbe;
using connharness::PacketHost;
using connharness::ProcFds;
using connharness::ProcStatusNumber;
using connharness::ProcThreads;
using connharness::SendAll;
using kuvutil::RpcMessage;
using LocalClient = kuvutil::sockettest::LinePeer;
using testhost::kWait;

// The host's time-out for its own requests to the server: each must be
// answered within it, whatever the load.
constexpr auto kHostTimeout = 2s;
// The most threads the server may hold under any load.
constexpr size_t kMaxThreads = 256;
constexpr size_t kMiB = 1024 * 1024;

std::chrono::milliseconds Ms(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

// Whether the server has closed the client's connection (within wait),
// skipping what it sent before.
bool ClosedByServer(LocalClient& c, std::chrono::milliseconds wait = Ms(kWait)) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  char buf[4096];
  for (;;) {
    const auto left = std::max(Ms(deadline - std::chrono::steady_clock::now()), 0ms);
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    if (::read(c.fd(), buf, sizeof(buf)) <= 0) return true;
  }
}

// A "remotefilestream" request to the server for path, its bytes to be
// streamed to readerRoute.
std::string FileStreamRequest(const std::string& reqId, const std::string& path, int64_t rwnd,
                              const std::string& readerRoute) {
  return connharness::FileStreamRequest(reqId, "conn:c1", path, base::UUID::NewV4().String(), rwnd, readerRoute);
}

// The answer to "authenticate" with a token: the route granted, or the error.
struct AuthAnswer {
  std::string route;
  std::string error;
};

AuthAnswer Authenticate(LocalClient& client, const std::string& token) {
  static std::atomic<int> reqs{0};
  const std::string reqId = fmt::format("auth-{}", ++reqs);
  client.Send(fmt::format(R"({{"command":"authenticate","reqid":"{}","route":"$control","data":"{}"}})", reqId,
                          token));
  auto answer = client.Response(reqId);
  if (!answer) return {"", "no answer"};
  if (!answer->Error.empty()) return {"", answer->Error};
  auto rtn = json::Unmarshal<kuvrpc::CommandAuthenticateRtnData>(answer->Data.bytes);
  return {rtn ? rtn->RouteId : "", ""};
}

class ConnServerLoadE2E : public connharness::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartServer());
  }
  // A new server in place of the one running (stopped by its pid).
  void StartServer() {
    host.reset();
    ASSERT_NO_FATAL_FAILURE(StartRouterServer(&host));
    ASSERT_TRUE(host->Call("conn:c1", "remotegetinfo", "", kHostTimeout));
    idleThreads = ProcThreads(host->pid());
    idleFds = ProcFds(host->pid());
    idleRssKiB = RssKiB();
  }
  void TearDown() override {
    host.reset();
  }

  // The last lines of the server's log, for a failure's message.
  std::string LogTail(size_t lines = 8) {
    const std::string log = host->child().Stderr();
    size_t start = log.size();
    for (size_t n = 0; n <= lines && start > 0; ++n) {
      const size_t nl = log.rfind('\n', start - 1);
      start = nl == std::string::npos ? 0 : nl;
    }
    return "\nthe server's log ends:\n" + log.substr(start);
  }
  size_t LogCount(std::string_view needle) {
    const std::string log = host->child().Stderr();
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }
  size_t RssKiB() { return ProcStatusNumber(host->pid(), "VmRSS:"); }
  // The server's resident memory once it has settled after a load: the
  // lowest seen has not fallen further (by more than 256 KiB) for longer
  // than the server keeps an ended stream and then takes to give back what
  // it held. 0 when it has not settled within two minutes.
  size_t SettledRssKiB() {
    constexpr auto kStill = streamclient::kEndedStreamGrace + kuvremote::kHeapTrimInterval + 1s;
    size_t lowest = RssKiB();
    auto lowestSince = std::chrono::steady_clock::now();
    const bool settled = testutil::WaitUntil(
        [&] {
          const size_t now = RssKiB();
          if (now + 256 < lowest) {
            lowest = now;
            lowestSince = std::chrono::steady_clock::now();
          }
          return std::chrono::steady_clock::now() - lowestSince >= kStill;
        },
        120s, "the server's resident memory to settle");
    return settled ? RssKiB() : 0;
  }
  // The most resident memory the server has had so far.
  size_t PeakRssKiB() { return ProcStatusNumber(host->pid(), "VmHWM:"); }

  // A local client authenticated with token (by default one of its own).
  std::unique_ptr<LocalClient> Client(std::string* route = nullptr, const std::string& token = PacketHost::ClientToken(),
                                      std::chrono::milliseconds wait = Ms(kWait)) {
    auto c = std::make_unique<LocalClient>(LocalSock(), wait);
    if (!c->ok()) {
      ADD_FAILURE() << "no listener at " << LocalSock();
      return c;
    }
    AuthAnswer auth = Authenticate(*c, token);
    EXPECT_EQ(auth.error, "");
    if (route != nullptr) *route = auth.route;
    return c;
  }

  // The paused host stays away until the server has done all it would with
  // what it was asked; by then its memory has stayed within limitKiB. Then
  // the host reads again.
  void ReadAgainOnceSettled(size_t limitKiB) {
    EXPECT_TRUE(connharness::WaitForServerIdle(host->pid())) << "the server is still busy";
    EXPECT_LE(PeakRssKiB(), limitKiB) << PeakRssKiB() / 1024 << " MiB at its peak";
    host->Resume();
  }

  // The host's service while load runs: none of its calls went unanswered.
  void ExpectHostServed(const LoadProbe& probe) {
    EXPECT_GT(probe.calls, 0u);
    EXPECT_EQ(probe.failures, 0u) << "of " << probe.calls << " host requests to conn:c1, first: "
                                  << probe.firstFailure << "; slowest " << probe.slowest.count() / 1000 << " ms";
  }

  std::unique_ptr<PacketHost> host;
  size_t idleThreads = 0, idleFds = 0, idleRssKiB = 0;
};

// --- service under load ---------------------------------------------------------

// One local client sends a burst of requests to the server's own route at
// once. Every one is answered, and the host's requests to the same route are
// served between them, not behind them.
TEST_F(ConnServerLoadE2E, BurstToTheServersRouteLeavesTheHostServed) {
  constexpr int kBurst = 3000;
  auto client = Client();
  LoadProbe probe(*host, "conn:c1", kHostTimeout);
  std::string burst;
  for (int i = 0; i < kBurst; ++i) {
    burst += fmt::format(R"({{"command":"remotegetinfo","reqid":"b{}","route":"conn:c1"}})", i) + "\n";
  }
  std::atomic<int> answered{0}, failed{0};
  std::thread reader([&] {
    while (answered + failed < kBurst) {
      auto m = client->NextMsg();
      if (!m) return;
      if (!m->ResId.starts_with("b")) continue;
      ++(m->Error.empty() ? answered : failed);
    }
  });
  EXPECT_TRUE(SendAll(client->fd(), burst));
  reader.join();
  probe.Stop();
  EXPECT_EQ(answered.load(), kBurst) << failed.load() << " failed";
  ExpectHostServed(probe);
}

// 40 local links each open 100 response streams and close at once: the
// server neither grows a thread per waiting producer nor starves its
// upstream, and the streams of the links that went end.
TEST_F(ConnServerLoadE2E, StreamsOfLinksThatCloseAtOnceKeepThreadsBoundedAndTheHostServed) {
  constexpr int kLinks = 40, kStreams = 100;
  std::vector<std::unique_ptr<LocalClient>> links;
  for (int i = 0; i < kLinks; ++i) links.push_back(Client(nullptr, PacketHost::ClientToken(fmt::format("t{}", i % 4))));
  LoadProbe probe(*host, "conn:c1", kHostTimeout);
  for (int i = 0; i < kLinks; ++i) {
    std::string reqs;
    for (int s = 0; s < kStreams; ++s) {
      reqs += fmt::format(R"({{"command":"streamtest","reqid":"l{}s{}","route":"conn:c1"}})", i, s) + "\n";
    }
    EXPECT_TRUE(SendAll(links[i]->fd(), reqs));
  }
  for (auto& l : links) l->Close();
  // The load is what 4,000 streams of closed links cost until the server
  // has wound them up.
  size_t peak = 0;
  EXPECT_TRUE(connharness::WaitForServerIdle(host->pid(), Ms(kWait), &peak)) << "the server is still busy";
  probe.Stop();
  ExpectHostServed(probe);
  EXPECT_LE(std::max(peak, probe.maxThreads), kMaxThreads) << idleThreads << " when idle";
}

// A few peers flood the control route with requests without ever
// authenticating, reconnecting whenever they are closed. They hold a bounded
// number of threads and bytes, the host is served, and an honest `kuv test`
// started as the flood ends gets its answer within the host's time-out.
TEST_F(ConnServerLoadE2E, UnauthenticatedFloodLeavesAnHonestClientServed) {
  constexpr int kFlooders = 4;
  constexpr auto kFlood = 2s;
  host->SetHandler([](const RpcMessage& req) -> std::optional<PacketHost::Answer> {
    if (req.Command == "testmultiarg") return PacketHost::Answer{R"("served after the flood")"};
    return std::nullopt;
  });
  std::string junk;
  for (int i = 0; i < 64; ++i) {
    junk += fmt::format(R"({{"command":"junk{}","reqid":"j{}","route":"$control","data":"x"}})", i, i) + "\n";
  }
  LoadProbe probe(*host, "conn:c1", kHostTimeout);
  std::atomic<size_t> sent{0};
  const auto end = std::chrono::steady_clock::now() + kFlood;
  std::vector<std::thread> flooders;
  for (int t = 0; t < kFlooders; ++t) {
    flooders.emplace_back([&] {
      while (std::chrono::steady_clock::now() < end) {
        LocalClient c(LocalSock(), 1s);
        // A link the server holds unread must not hold the flood up.
        const timeval sendWait{0, 200 * 1000};
        (void)::setsockopt(c.fd(), SOL_SOCKET, SO_SNDTIMEO, &sendWait, sizeof(sendWait));
        while (c.ok() && std::chrono::steady_clock::now() < end && SendAll(c.fd(), junk)) sent += 64;
      }
    });
  }
  for (auto& t : flooders) t.join();
  Child test({kuv, "test"}, {"HOME=" + home, "PATH=/usr/bin:/bin",
                             "VORNTERM_JWT=" + PacketHost::ClientToken("", LocalSock())});
  ASSERT_TRUE(test.ok());
  EXPECT_EQ(test.ReadLine(kHostTimeout), "served after the flood") << "after " << sent.load() << " junk requests";
  probe.Stop();
  EXPECT_EQ(test.Wait(), 0) << test.Stderr();
  ExpectHostServed(probe);
  EXPECT_LE(probe.maxThreads, kMaxThreads);
  // 16 waiting links of at most 256 KiB each, and their tasks.
  EXPECT_LE(probe.maxRssKiB, idleRssKiB + 32 * 1024) << "idle " << idleRssKiB << " KiB";
}

// Peers without a token connect again and again, send one byte ("{") and
// stall, some of them shutting their write side; each holds a bounded number
// of connections, dropping its oldest. Twenty honest `kuv test` commands run
// one after another beside them, and every one is served: a newcomer waits
// in the listen queue rather than a readable link being closed for the count.
TEST_F(ConnServerLoadE2E, OneByteFloodWithoutATokenLeavesHonestClientsServed) {
  constexpr int kFlooders = 4;
  constexpr size_t kHeldPerFlooder = 250;
  constexpr int kHonest = 20;
  host->SetHandler([](const RpcMessage& req) -> std::optional<PacketHost::Answer> {
    if (req.Command == "testmultiarg") return PacketHost::Answer{R"("served beside the flood")"};
    return std::nullopt;
  });
  std::atomic<bool> stop{false};
  std::atomic<size_t> connects{0};
  std::vector<std::thread> flooders;
  base::ScopeExit joinFlooders([&] {
    stop = true;
    for (auto& t : flooders) t.join();
  });
  for (int t = 0; t < kFlooders; ++t) {
    flooders.emplace_back([&, t] {
      std::deque<base::UniqueFd> held;
      for (size_t n = 0; !stop.load(); ++n) {
        base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd.valid()) return;
        // A connect waits while the listen queue is full: bounded, so the
        // flooder sees the end of the test.
        const timeval connectWait{0, 100 * 1000};
        (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &connectWait, sizeof(connectWait));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = LocalSock();
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) continue;
        ++connects;
        (void)::send(fd.get(), "{", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        if ((n + static_cast<size_t>(t)) % 4 == 0) (void)::shutdown(fd.get(), SHUT_WR);
        held.push_back(std::move(fd));
        if (held.size() > kHeldPerFlooder) held.pop_front();
      }
    });
  }
  ASSERT_TRUE(testutil::WaitUntil([&] { return connects.load() >= 2 * kFlooders * kHeldPerFlooder; }, Ms(kWait),
                                  "the flood to be under way"));
  int served = 0;
  std::string failures;
  for (int i = 0; i < kHonest; ++i) {
    Child test({kuv, "test"}, {"HOME=" + home, "PATH=/usr/bin:/bin",
                               "VORNTERM_JWT=" + PacketHost::ClientToken("", LocalSock())});
    ASSERT_TRUE(test.ok());
    // Generous: a liveness bound, not a measure of speed.
    const std::optional<std::string> line = test.ReadLine(Ms(kWait));
    const int rc = test.Wait();
    if (line == "served beside the flood" && rc == 0) {
      ++served;
    } else {
      failures += fmt::format("command {}: exit {}: {}\n", i, rc, test.Stderr());
    }
  }
  EXPECT_EQ(served, kHonest) << "after " << connects.load() << " flood connections\n" << failures << LogTail();
}

// The host stops reading (a slow SSH link) while 30 streams of /dev/zero
// are opened towards it with 8 MiB windows. What the server's own endpoint
// writes for a local client's request is charged to that client, so the
// server's memory stays bounded; once the host reads again the streams flow.
TEST_F(ConnServerLoadE2E, StreamsToAHostThatDoesNotReadStayWithinMemoryBounds) {
  constexpr int kStreams = 30;
  constexpr size_t kLimitKiB = 160 * 1024;
  std::mutex mu;
  std::set<std::string> flowing;
  host->SetTap([&](const RpcMessage& m) {
    if (m.Command != "streamdata") return false;
    auto pk = json::Unmarshal<kuvrpc::CommandStreamData>(m.Data.bytes);
    if (pk) {
      std::lock_guard<std::mutex> lock(mu);
      // The host has seen the stream flow: it gives it up.
      if (flowing.insert(pk->Id).second) {
        RpcMessage cancel;
        cancel.Command = "streamdataack";
        cancel.Route = "conn:c1";
        cancel.Data.bytes = fmt::format(R"({{"id":"{}","seq":{},"rwnd":0,"cancel":true}})", pk->Id, pk->Seq);
        host->Send(cancel);
      }
    }
    return true;
  });
  base::ScopeExit untap([&] { host->SetTap(nullptr); });
  auto client = Client();
  host->Pause();
  std::string reqs;
  for (int i = 0; i < kStreams; ++i) {
    reqs += FileStreamRequest(fmt::format("z{}", i), "/dev/zero", 8 * kMiB, "vornsrv") + "\n";
  }
  ASSERT_TRUE(SendAll(client->fd(), reqs));
  ReadAgainOnceSettled(kLimitKiB);
  EXPECT_TRUE(testutil::WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(mu);
        return !flowing.empty();
      },
      Ms(kWait), "a stream's data at the host"));
}

// The host stops reading while one local client sends ten messages of 48 MiB
// for it. The server holds at most its bound for what waits for the
// upstream plus the one message it is reading, and the sender waits (or is
// disconnected) instead of being read on.
TEST_F(ConnServerLoadE2E, HugeMessagesForAHostThatDoesNotReadPauseTheirSender) {
  constexpr int kMessages = 10;
  constexpr size_t kMessageBytes = 48 * kMiB;
  // What waits for the upstream (64 MiB), one message being read, copies of
  // it in flight, and the idle server.
  const size_t limitKiB = idleRssKiB + (64 * kMiB + 3 * kMessageBytes) / 1024;
  auto client = Client();
  host->Pause();
  const std::string msg = R"({"command":"setmeta","route":"vornsrv","data":{"oref":"block:x","meta":{"big":")" +
                          std::string(kMessageBytes, 'x') + "\"}}}\n";
  std::atomic<int> sent{0};
  std::atomic<bool> done{false}, refused{false};
  std::thread sender([&] {
    for (int i = 0; i < kMessages && !refused; ++i) {
      if (SendAll(client->fd(), msg)) {
        ++sent;
      } else {
        refused = true;
      }
    }
    done = true;
  });
  // Until the sender is through (read on, or disconnected) or waits on a
  // server that has settled.
  bool settled = false;
  for (auto until = std::chrono::steady_clock::now() + kWait; !done && !settled && std::chrono::steady_clock::now() < until;) {
    settled = static_cast<bool>(connharness::WaitForServerIdle(host->pid(), 1s));
  }
  const size_t peak = PeakRssKiB();
  const bool disconnected = refused;
  const int read = sent;
  ::shutdown(client->fd(), SHUT_RDWR);
  sender.join();
  EXPECT_LE(peak, limitKiB) << "peak " << peak / 1024 << " MiB";
  EXPECT_TRUE(disconnected || read < kMessages) << "all " << kMessages << " messages were read with the host not reading";
  host->Resume();
  EXPECT_TRUE(host->Call("conn:c1", "remotegetinfo", "", Ms(kWait)));
}

// Local readers (a killed `kuv file cat`) that vanish after their stream's
// first packet: the server's writers for them are cancelled when their
// routes go, and its threads and descriptors come back to idle.
TEST_F(ConnServerLoadE2E, WritersOfReadersThatVanishAreCancelled) {
  constexpr int kThreads = 4, kPerThread = 25;
  std::atomic<int> firstPackets{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < kThreads; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string route;
        auto c = Client(&route, PacketHost::ClientToken(fmt::format("r{}", t)));
        c->Send(FileStreamRequest(fmt::format("cat{}-{}", t, i), "/dev/zero", 64 * 1024, route));
        while (auto m = c->NextMsg()) {
          if (m->Command == "streamdata") {
            ++firstPackets;
            break;
          }
        }
      }
    });
  }
  for (auto& t : readers) t.join();
  ASSERT_EQ(firstPackets.load(), kThreads * kPerThread);
  EXPECT_TRUE(testutil::WaitUntil(
      // Slack for workers a first stream starts for good.
      [&] { return ProcThreads(host->pid()) <= idleThreads + 8 && ProcFds(host->pid()) <= idleFds + 4; }, 30s,
      "the server's threads and descriptors back to idle"))
      << ProcThreads(host->pid()) << " threads (" << idleThreads << " idle), " << ProcFds(host->pid())
      << " descriptors (" << idleFds << " idle)";
  EXPECT_TRUE(host->Call("conn:c1", "remotegetinfo", "", kHostTimeout));
}

// The request of a 10 MiB `kuv file write` (the command's own limit, 14 MB
// of Base64) while the host pauses with 2 MB already queued for it: one
// message of any size is admitted once under every bound, so the write
// succeeds once the host reads again.
TEST_F(ConnServerLoadE2E, LargestFileWriteSucceedsWhileTheHostPauses) {
  constexpr size_t kFileBytes = 10 * kMiB;
  std::atomic<size_t> written{0};
  host->SetTap([&](const RpcMessage& m) {
    if (m.Command == "filewrite") {
      auto data = json::Unmarshal<kuvrpc::FileData>(m.Data.bytes);
      written = data ? data->Data64.size() : 0;
    }
    return false;
  });
  base::ScopeExit untap([&] { host->SetTap(nullptr); });
  auto filler = Client();
  auto writer = Client(nullptr, PacketHost::ClientToken("c1"));
  host->Pause();
  const auto pauseEnd = std::chrono::steady_clock::now() + 1500ms;
  const std::string fill = R"({"command":"setmeta","route":"vornsrv","data":{"oref":"block:x","meta":{"k":")" +
                           std::string(32 * 1024, 'f') + "\"}}}\n";
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(SendAll(filler->fd(), fill));
  // As `kuv file write kuv://c1/~/big.bin` sends it, with its time-out.
  ASSERT_TRUE(SendAll(writer->fd(), R"({"command":"filewrite","reqid":"fw","timeout":15000,"data":{"info":{"path":"kuv://c1/~/big.bin"},"data64":")" +
                                        base::Base64Encode(std::string(kFileBytes, 'w')) + "\"}}\n"));
  // The host's pause lasts 1.5 s, and at least until the server has done
  // with the request what it would.
  EXPECT_TRUE(connharness::WaitForServerIdle(host->pid())) << "the server is still busy";
  std::this_thread::sleep_until(pauseEnd);
  host->Resume();
  auto answer = writer->Response("fw");
  ASSERT_TRUE(answer) << "no answer to the write" << LogTail();
  EXPECT_EQ(answer->Error, "");
  EXPECT_EQ(written.load(), base::Base64EncodedLen(kFileBytes));
}

// A reader that pauses while three response streams (~200 KB) are sent to
// it is not disconnected: what a link may have waiting is bounded in
// bytes, not messages. It then reads every item in order.
TEST_F(ConnServerLoadE2E, ReaderThatPausesDuringStreamsIsNotDisconnected) {
  auto client = Client();
  for (int s = 0; s < 3; ++s) {
    client->Send(fmt::format(R"({{"command":"streamtest","reqid":"st{}","route":"conn:c1"}})", s));
  }
  // The reader's pause: a second, and at least until the server has sent all
  // it would.
  const auto pauseEnd = std::chrono::steady_clock::now() + 1s;
  EXPECT_TRUE(connharness::WaitForServerIdle(host->pid())) << "the server is still busy";
  std::this_thread::sleep_until(pauseEnd);
  std::map<std::string, int64_t> next;
  std::map<std::string, std::string> ended;
  while (ended.size() < 3) {
    auto m = client->NextMsg();
    ASSERT_TRUE(m) << "the connection ended after " << ended.size() << " streams" << LogTail();
    if (!m->ResId.starts_with("st")) continue;
    if (!m->Cont) {
      ended[m->ResId] = m->Error;
      continue;
    }
    EXPECT_EQ(m->Data.bytes, std::to_string(next[m->ResId]++)) << m->ResId;
  }
  for (int s = 0; s < 3; ++s) {
    const std::string id = fmt::format("st{}", s);
    EXPECT_EQ(next[id], 1000) << id;
    EXPECT_EQ(ended[id], "") << id;
  }
}

// Streams that ended and stream ids that name no stream, from trusted
// clients and from peers that never authenticate, leave nothing behind for
// long: a second flood of the same size, after a quiet spell, adds no more
// than a few MB to the server (each ended stream cost ~250 bytes for good).
// The trusted clients keep a few messages in flight at a time, as a reader
// with a window does.
TEST_F(ConnServerLoadE2E, EndedStreamsAndStrayStreamIdsLeaveNoLastingGrowth) {
  constexpr int kEnded = 25000, kStray = 20000, kEndedWindow = 15, kStrayWindow = 30;
  constexpr int kUntrustedPeers = 8, kUntrustedPerPeer = 2000;
  // The streams' reader; acks writes its acknowledgements (a link of its
  // own, as a copy's reader and writer are); strays sends stray ids.
  std::string route;
  auto reader = Client(&route);
  auto acks = Client();
  auto strays = Client();
  int round = 0;
  auto flood = [&] {
    ++round;
    EXPECT_EQ(connharness::EndStreams(*reader, *acks, route, "conn:c1", fmt::format("e{}-", round), kEnded, kEndedWindow),
              "")
        << LogTail();
    EXPECT_EQ(connharness::SendStrayStreamIds(*strays, "conn:c1", fmt::format("s{}-", round), kStray, kStrayWindow), "")
        << LogTail();
    // Peers that never authenticate send the same to the control route,
    // each up to its bound.
    std::string untrusted;
    for (int i = 0; i < kUntrustedPerPeer; ++i) untrusted += connharness::StrayStreamPacket("$control") + "\n";
    for (int i = 0; i < kUntrustedPeers; ++i) {
      LocalClient peer(LocalSock(), 1s);
      (void)SendAll(peer.fd(), untrusted);
      EXPECT_TRUE(ClosedByServer(peer));
    }
    EXPECT_TRUE(connharness::WaitForServerIdle(host->pid()));
  };
  // Both floods are measured with what they left for good alone.
  flood();
  ASSERT_FALSE(HasFailure());
  const size_t afterFirst = SettledRssKiB();
  ASSERT_NE(afterFirst, 0u) << LogTail();
  flood();
  ASSERT_FALSE(HasFailure());
  const size_t afterSecond = SettledRssKiB();
  ASSERT_NE(afterSecond, 0u) << LogTail();
  EXPECT_LE(afterSecond, afterFirst + 3 * 1024) << "first flood left " << afterFirst / 1024 << " MiB, the second "
                                                << afterSecond / 1024 << " MiB (idle " << idleRssKiB / 1024 << ")";
}

// The host asks for 20 listings of a large directory at once while it reads
// slowly: the server's listings wait for the host instead of piling up in
// its memory, and each arrives whole once the host reads.
TEST_F(ConnServerLoadE2E, ListingsForASlowHostAreHeldBack) {
  constexpr int kEntries = 50000, kListings = 20;
  constexpr size_t kLimitKiB = 160 * 1024;
  const std::string big = home + "/big";
  std::filesystem::create_directories(big);
  const std::string one = big + "/" + std::string(100, 'a');
  std::ofstream(one).close();
  for (int i = 1; i < kEntries; ++i) {
    ASSERT_EQ(::link(one.c_str(), fmt::format("{}/{:0>100}", big, i).c_str()), 0) << std::strerror(errno);
  }
  std::mutex mu;
  std::map<std::string, int> items;
  std::map<std::string, std::string> ended;
  host->SetTap([&](const RpcMessage& m) {
    if (!m.ResId.starts_with("ls")) return false;
    std::lock_guard<std::mutex> lock(mu);
    if (m.Cont) {
      ++items[m.ResId];
    } else {
      ended[m.ResId] = m.Error;
    }
    return true;
  });
  base::ScopeExit untap([&] { host->SetTap(nullptr); });
  host->Pause();
  for (int i = 0; i < kListings; ++i) {
    RpcMessage req;
    req.Command = "remotelistentries";
    req.ReqId = fmt::format("ls{}", i);
    req.Timeout = 60000;
    req.Route = "conn:c1";
    req.Source = "vornsrv";
    req.Data.bytes = R"({"path":"~/big"})";
    host->Send(req);
  }
  ReadAgainOnceSettled(kLimitKiB);
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(mu);
        return ended.size() == kListings;
      },
      Ms(kWait), "every listing to end"));
  std::lock_guard<std::mutex> lock(mu);
  for (const auto& [id, err] : ended) {
    EXPECT_EQ(err, "") << id;
    EXPECT_EQ(items[id], (kEntries + 127) / 128) << id;
  }
}

// --- admission ----------------------------------------------------------------------

// The server full of authenticated links (512: one token with 32, sixteen
// with 30): a client of a new token still gets in. The link that makes room
// is an idle one of the token holding the most, the one idle longest; never
// one with a request in flight, nor one waiting for an event. The log names
// the link closed.
TEST_F(ConnServerLoadE2E, FullServerMakesRoomForANewTokensClient) {
  host->SetHandler([](const RpcMessage& req) -> std::optional<PacketHost::Answer> {
    if (req.Command != "getmeta") return std::nullopt;
    return PacketHost::Answer{.Hold = true};
  });
  std::vector<std::unique_ptr<LocalClient>> heavy, others;
  std::vector<std::string> heavyRoutes;
  const std::string heavyToken = PacketHost::ClientToken("heavy");
  for (int i = 0; i < 32; ++i) {
    std::string route;
    heavy.push_back(Client(&route, heavyToken));
    heavyRoutes.push_back(route);
    heavy.back()->Send(fmt::format(R"({{"command":"setpeerinfo","reqid":"pi{}","route":"$control","data":"heavy-{}"}})",
                                   i, i));
    ASSERT_TRUE(heavy.back()->Response(fmt::format("pi{}", i)));
    if (i == 0) {
      // In flight for a minute: the host holds its answer.
      heavy[0]->Send(
          R"({"command":"getmeta","reqid":"inflight","timeout":60000,"route":"vornsrv","data":{"oref":"block:x"}})");
      ASSERT_TRUE(testutil::WaitUntil([&] { return host->Received("getmeta") == 1; }, Ms(kWait), "the held request"));
    }
    if (i == 1) {
      heavy[1]->Send(R"({"command":"eventsub","reqid":"sub","route":"vornsrv","data":{"event":"lockout","allscopes":true}})");
      auto subscribed = heavy[1]->Response("sub");
      ASSERT_TRUE(subscribed);
      ASSERT_EQ(subscribed->Error, "");
    }
  }
  for (int t = 0; t < 16; ++t) {
    const std::string token = PacketHost::ClientToken(fmt::format("other{}", t));
    for (int i = 0; i < 30; ++i) others.push_back(Client(nullptr, token));
  }
  ASSERT_FALSE(HasFailure());

  auto newcomer = std::make_unique<LocalClient>(LocalSock(), Ms(kWait));
  EXPECT_EQ(Authenticate(*newcomer, PacketHost::ClientToken("newcomer")).error, "");
  EXPECT_TRUE(ClosedByServer(*heavy[2])) << "the heavy token's longest idle link is still open";
  for (size_t i = 0; i < heavy.size(); ++i) {
    if (i != 2) {
      EXPECT_FALSE(ClosedByServer(*heavy[i], 0ms)) << "heavy-" << i;
    }
  }
  size_t othersClosed = 0;
  for (auto& o : others) othersClosed += ClosedByServer(*o, 0ms);
  EXPECT_EQ(othersClosed, 0u);

  // The link with its request in flight gets its answer, the subscribed one its event.
  host->Respond("inflight", R"({"view":"term"})");
  auto answer = heavy[0]->Response("inflight");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Data.bytes, R"({"view":"term"})");
  RpcMessage event;
  event.Command = "eventrecv";
  event.Route = heavyRoutes[1];
  event.Data.bytes = R"({"event":"lockout"})";
  host->Send(event);
  auto got = heavy[1]->NextMsg();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Command, "eventrecv");

  ::kill(host->pid(), SIGTERM);
  host->child().Wait();
  std::string closingLine;
  std::istringstream log(host->child().Stderr());
  for (std::string line; std::getline(log, line);) {
    if (line.find("clos") == std::string::npos) continue;
    EXPECT_EQ(line.find("#[heavy-0]"), std::string::npos) << line;
    EXPECT_EQ(line.find("#[heavy-1]"), std::string::npos) << line;
    if (line.find("#[heavy-2]") != std::string::npos) closingLine = line;
  }
  EXPECT_NE(closingLine, "") << "no log line names the link closed";
}

// A local peer cannot take the route of the server's own endpoint: neither
// a leaf whose token names that route nor a router that announces it. The
// refusal names both links, is logged, and the host keeps reaching the
// server, also after the peer has gone.
TEST_F(ConnServerLoadE2E, LocalPeersCannotTakeTheServersOwnRoute) {
  const std::regex refusal(R"(cannot bind route "conn:c1" to link \d+ \(route is held by link \d+\))");
  vornjwt::VornJwtClaims leafClaims;
  leafClaims.RouteId = "conn:c1";
  struct Case {
    std::string name;
    std::string token;
    bool announce;  // as a router, announcing the route
  };
  const Case cases[] = {
      {"leaf whose token names the route", PacketHost::Token(leafClaims), false},
      {"router announcing the route", PacketHost::RouterToken(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a server of its own, whatever the one before did to it.
    if (&c != &cases[0]) {
      ASSERT_NO_FATAL_FAILURE(StartServer());
    }
    auto peer = std::make_unique<LocalClient>(LocalSock(), Ms(kWait));
    ASSERT_TRUE(peer->ok());
    AuthAnswer auth = Authenticate(*peer, c.token);
    std::string err = auth.error;
    if (c.announce) {
      ASSERT_EQ(err, "");
      peer->Send(R"({"command":"routeannounce","reqid":"ra","route":"$control","source":"conn:c1"})");
      auto answer = peer->Response("ra");
      ASSERT_TRUE(answer);
      err = answer->Error;
    }
    EXPECT_TRUE(std::regex_search(err, refusal)) << err;
    auto info = host->Call("conn:c1", "remotegetinfo", "", kHostTimeout);
    EXPECT_TRUE(info && info->Data.bytes.find("\"homedir\":\"" + home + "\"") != std::string::npos)
        << (info ? info->Data.bytes : info.error().message());
    const size_t unregistered = LogCount("kuvrouter unregister link ");
    peer.reset();
    ASSERT_TRUE(testutil::WaitUntil([&] { return LogCount("kuvrouter unregister link ") > unregistered; }, Ms(kWait),
                                    "the peer's link to go"));
    info = host->Call("conn:c1", "remotegetinfo", "", kHostTimeout);
    EXPECT_TRUE(info) << info.error().message();
    EXPECT_TRUE(host->HasRoute("conn:c1"));
    // Logged before the link went.
    EXPECT_TRUE(std::regex_search(host->child().Stderr(), refusal)) << "the refusal is not logged" << LogTail();
  }
}

}  // namespace
