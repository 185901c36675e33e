// The real static kuv binary as `kuv connserver --router` under a host of
// the test's own: how its router treats local clients of different tokens
// and clients that are still authenticating. No flood closes a client that
// is authenticating, no token keeps another token's clients out of the
// server's links or its endpoints, no local peer takes the host's routes,
// and what a peer may hold beyond its requests (badge watches, which outlive
// their link) is bounded by its token.

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/scopeexit.h"
#include "pkg/kuvrpc/kuvrpctypes_auth.h"
#include "pkg/kuvutil/rpcmessage.h"
#include "pkg/kuvutil/sockettest.h"
#include "pkg/testutil/linesocket.h"
#include "pkg/testutil/waituntil.h"
#include "pkg/util/shellutil/tokenswap.h"
#include "tests/connharness/connharness.h"

namespace {

using namespace std::chrono_literals;
using connharness::PacketHost;
using kuvutil::RpcMessage;
using LocalClient = kuvutil::sockettest::LinePeer;
using testhost::kWait;

std::chrono::milliseconds Ms(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

std::string AuthenticateLine(std::string_view reqId, std::string_view token) {
  return fmt::format(R"({{"command":"authenticate","reqid":"{}","route":"$control","data":"{}"}})", reqId, token);
}

class ConnServerFairnessE2E : public connharness::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartRouterServer(&host));
  }
  void TearDown() override {
    if (host) host->SetHandler(nullptr);
    host.reset();
  }

  // A local client authenticated with token; the error when it was refused.
  std::unique_ptr<LocalClient> Client(const std::string& token, std::string* error = nullptr) {
    auto c = std::make_unique<LocalClient>(LocalSock(), Ms(kWait));
    if (!c->ok()) {
      ADD_FAILURE() << "no listener at " << LocalSock();
      return c;
    }
    const std::string reqId = fmt::format("auth-{}", ++reqs_);
    c->Send(AuthenticateLine(reqId, token));
    auto answer = c->Response(reqId);
    const std::string err = answer ? answer->Error : "no answer";
    if (error != nullptr) {
      *error = err;
    } else {
      EXPECT_EQ(err, "");
    }
    return c;
  }
  // Whether the client's link still carries a request to the server.
  bool StillServed(LocalClient& c) {
    const std::string reqId = fmt::format("alive-{}", ++reqs_);
    c.Send(fmt::format(R"({{"command":"remotegetinfo","reqid":"{}","route":"conn:c1"}})", reqId));
    auto answer = c.Response(reqId);
    return answer && answer->Error.empty();
  }
  std::unique_ptr<PacketHost> host;

 private:
  int reqs_ = 0;
};

// An "authenticate" with 50 requests behind it in the same write: each
// request is answered (refused while the link is untrusted, served once it
// is) and the link is not closed for them.
TEST_F(ConnServerFairnessE2E, AuthenticatePipelinedWithFiftyRequestsGetsEveryAnswer) {
  constexpr int kPipelined = 50;
  LocalClient c(LocalSock(), Ms(kWait));
  ASSERT_TRUE(c.ok());
  std::string burst = AuthenticateLine("auth", PacketHost::ClientToken()) + "\n";
  for (int i = 0; i < kPipelined; ++i)
    burst += fmt::format(R"({{"command":"remotegetinfo","reqid":"p{}","route":"conn:c1"}})", i) + "\n";
  ASSERT_TRUE(connharness::SendAll(c.fd(), burst));
  std::set<std::string> answered;
  std::string authError = "no answer";
  while (answered.size() < kPipelined + 1) {
    auto m = c.NextMsg();
    ASSERT_TRUE(m) << "the link ended after " << answered.size() << " answers";
    if (m->ResId.empty()) continue;
    answered.insert(m->ResId);
    if (m->ResId == "auth") {
      authError = m->Error;
    } else if (!m->Error.empty()) {
      EXPECT_NE(m->Error.find("link is unauthenticated ("), std::string::npos) << m->Error;
      EXPECT_NE(m->Error.find(R"(cannot call "remotegetinfo")"), std::string::npos) << m->Error;
    }
  }
  EXPECT_EQ(authError, "");
  EXPECT_TRUE(StillServed(c));
}

// A client whose token the host checks slowly ("authenticatetoken", which
// the server has the host verify) is authenticating while the check waits:
// more than 16 silent newcomers come once its grace has passed, and it is
// not the one closed to make room. That its grace has passed, the server
// shows: a silent link that came after it is closed for being past its own
// grace.
TEST_F(ConnServerFairnessE2E, ClientWhoseTokenCheckWaitsIsNotClosedForNewcomers) {
  std::mutex mu;
  std::optional<std::string> verifyReqId;
  host->SetHandler([&](const RpcMessage& req) -> std::optional<PacketHost::Answer> {
    if (req.Command != "authenticatetokenverify") return std::nullopt;
    std::lock_guard<std::mutex> lock(mu);
    verifyReqId = req.ReqId;
    return PacketHost::Answer{.Hold = true};
  });
  LocalClient authing(LocalSock(), Ms(kWait));
  ASSERT_TRUE(authing.ok());
  authing.Send(R"({"command":"authenticatetoken","reqid":"t1","route":"$control","data":{"token":"swap-1"}})");
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(mu);
        return verifyReqId.has_value();
      },
      Ms(kWait), "the host to be asked to verify the token"));
  // The probe and fourteen more say nothing: with the authenticating link
  // and one that asks, 17 wait, at most 16 of them idle, so the server
  // closes one only once one is past its grace, the oldest idle first.
  LocalClient probe(LocalSock(), Ms(kWait));
  ASSERT_TRUE(probe.ok());
  std::vector<std::unique_ptr<LocalClient>> fillers;
  for (int i = 0; i < 14; ++i) {
    fillers.push_back(std::make_unique<LocalClient>(LocalSock(), Ms(kWait)));
    ASSERT_TRUE(fillers.back()->ok());
  }
  auto closedByServer = [](LocalClient& c) {
    pollfd p{c.fd(), POLLIN, 0};
    char byte;
    return ::poll(&p, 1, 0) == 1 && ::recv(c.fd(), &byte, 1, MSG_DONTWAIT) <= 0;
  };
  // Each look, a newcomer that asks something and leaves has the server
  // decide again (it decides as it takes a link, before its answer).
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        LocalClient asker(LocalSock(), Ms(kWait));
        if (!asker.ok()) return false;
        asker.Send(R"({"command":"controlgetrouteid","reqid":"q","route":"$control"})");
        (void)asker.Response("q");
        return closedByServer(probe);
      },
      Ms(kWait), "the link that came after the authenticating one to be closed past its grace"));
  // The authenticating link alone is past its grace now: the newcomers
  // below are in theirs, and the links of the probing are gone.
  fillers.clear();
  auto registered = [&] {
    const std::string log = host->child().Stderr();
    size_t n = 0;
    for (size_t at = log.find("kuvrouter register link "); at != std::string::npos;
         at = log.find("kuvrouter register link ", at + 1))
      ++n;
    return n;
  };
  const size_t registeredBefore = registered();
  std::vector<std::unique_ptr<LocalClient>> silent;
  for (int i = 0; i < 24; ++i) {
    silent.push_back(std::make_unique<LocalClient>(LocalSock(), Ms(kWait)));
    ASSERT_TRUE(silent.back()->ok());
  }
  // Every newcomer has been taken on (and the gate has looked at all).
  ASSERT_TRUE(testutil::WaitUntil([&] { return registered() >= registeredBefore + silent.size(); }, Ms(kWait),
                                  "the newcomers' links"));
  {
    std::lock_guard<std::mutex> lock(mu);
    host->Respond(*verifyReqId, R"({"routeid":"proc:slow","rpccontext":{"routeid":"proc:slow"}})");
  }
  auto answer = authing.Response("t1");
  ASSERT_TRUE(answer) << "the authenticating link was closed";
  EXPECT_EQ(answer->Error, "");
  EXPECT_TRUE(StillServed(authing));
}

// The server full of 16 tokens' links (32 each, 512 in all), every one of
// them busy (a subscription that took, or a request the host holds): a
// client of a 17th token still gets in, and one busy link of a token holding
// the most makes room.
TEST_F(ConnServerFairnessE2E, SixteenTokensBusyLinksKeepNoSeventeenthTokenOut) {
  host->SetHandler([](const RpcMessage& req) -> std::optional<PacketHost::Answer> {
    if (req.Command != "getmeta") return std::nullopt;
    return PacketHost::Answer{.Hold = true};
  });
  std::vector<std::unique_ptr<LocalClient>> links;
  for (int t = 0; t < 16; ++t) {
    const std::string token = PacketHost::ClientToken(fmt::format("busy{}", t));
    for (int i = 0; i < 32; ++i) {
      links.push_back(Client(token));
      LocalClient& c = *links.back();
      if (i % 2 == 0) {
        const std::string sub = fmt::format("sub-{}-{}", t, i);
        c.Send(fmt::format(
            R"({{"command":"eventsub","reqid":"{}","route":"vornsrv","data":{{"event":"lockout","allscopes":true}}}})", sub));
        auto subscribed = c.Response(sub);
        ASSERT_TRUE(subscribed);
        ASSERT_EQ(subscribed->Error, "");
      } else {
        // Request ids are one link's own: each has its own.
        c.Send(fmt::format(
            R"({{"command":"getmeta","reqid":"held-{}-{}","timeout":600000,"route":"vornsrv","data":{{"oref":"block:x"}}}})",
            t, i));
      }
    }
  }
  ASSERT_TRUE(testutil::WaitUntil([&] { return host->Received("getmeta") == 16 * 16; }, Ms(kWait),
                                  "every held request to reach the host"));
  std::string error;
  auto newcomer = Client(PacketHost::ClientToken("seventeenth"), &error);
  EXPECT_EQ(error, "");
  EXPECT_TRUE(StillServed(*newcomer));
}

// Two links of one token fill the server's endpoints with streams they never
// read: a client of another token is still served by the same endpoint.
TEST_F(ConnServerFairnessE2E, OneTokensTwoLinksLeaveAnotherTokenServed) {
  constexpr int kStreams = 400;
  const std::string greedyToken = PacketHost::ClientToken("greedy");
  std::vector<std::unique_ptr<LocalClient>> greedy;
  for (int l = 0; l < 2; ++l) {
    greedy.push_back(Client(greedyToken));
    std::string reqs;
    for (int s = 0; s < kStreams; ++s)
      reqs += fmt::format(R"({{"command":"streamtest","reqid":"g{}-{}","route":"conn:c1","timeout":600000}})", l, s) +
              "\n";
    ASSERT_TRUE(connharness::SendAll(greedy.back()->fd(), reqs));
  }
  // Once their streams wait for them to read, nothing moves any more.
  ASSERT_TRUE(connharness::WaitForServerIdle(host->pid()));
  auto other = Client(PacketHost::ClientToken("other"));
  other->Send(R"({"command":"remotegetinfo","reqid":"info","route":"conn:c1","timeout":20000})");
  auto answer = other->Response("info");
  ASSERT_TRUE(answer) << "no answer to another token's request";
  EXPECT_EQ(answer->Error, "");
  EXPECT_NE(answer->Data.bytes.find("\"homedir\":\"" + home + "\""), std::string::npos) << answer->Data.bytes;
}

// A local peer with a router token cannot take the host's default route: its
// announcement is refused, the host never hears of it, and requests on the
// default route still go to the host.
TEST_F(ConnServerFairnessE2E, RouterTokenCannotAnnounceTheHostsRoutes) {
  auto peer = Client(PacketHost::RouterToken());
  for (const std::string route : {"vornsrv", "tab:t1", "electron"}) {
    SCOPED_TRACE(route);
    peer->Send(fmt::format(R"({{"command":"routeannounce","reqid":"ra-{}","route":"$control","source":"{}"}})",
                           route, route));
    auto answer = peer->Response("ra-" + route);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Error, fmt::format(R"(router cannot register "{}" route (invalid routeid))", route));
  }
  EXPECT_FALSE(host->HasRoute("vornsrv"));
  // A client's request on the default route reaches the host, not the peer.
  auto client = Client(PacketHost::ClientToken());
  const size_t before = host->Received("getmeta");
  client->Send(R"({"command":"getmeta","reqid":"m","data":{"oref":"block:x"}})");
  auto answer = client->Response("m");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Error, "");
  EXPECT_EQ(host->Received("getmeta"), before + 1);
}

std::string BadgeWatchLine(std::string_view reqId, int64_t pid, std::string_view badgeId) {
  return fmt::format(
      R"({{"command":"badgewatchpid","reqid":"{}","route":"conn:c1","data":{{"pid":{},"oref":"block:5b1c3e8a-2f4d-4c6b-9a7e-1d2c3b4a5f60","badgeid":"{}"}}}})",
      reqId, pid, badgeId);
}

// 100,000 watches of pid 1 (which never ends) from one link, each with a
// badge of its own: 256 are taken, the rest refused with the bound's text;
// the server's memory and threads do not follow the requests, and a client
// of another token still gets its watch.
TEST_F(ConnServerFairnessE2E, BadgeWatchesOfOneTokenAreCappedAndAnotherTokenStillWatches) {
  constexpr int kRequests = 100000;
  constexpr int kWindow = 1000;
  auto greedy = Client(PacketHost::ClientToken("greedy"));
  ASSERT_TRUE(greedy->ok());
  const size_t rssBefore = connharness::ProcStatusNumber(host->pid(), "VmRSS:");
  size_t accepted = 0, refused = 0, maxThreads = 0;
  std::string otherError;
  for (int from = 0; from < kRequests; from += kWindow) {
    std::string burst;
    for (int i = from; i < from + kWindow; ++i) burst += BadgeWatchLine(fmt::format("w{}", i), 1, fmt::format("b{}", i)) + "\n";
    ASSERT_TRUE(connharness::SendAll(greedy->fd(), burst));
    for (int got = 0; got < kWindow;) {
      auto m = greedy->NextMsg();
      ASSERT_TRUE(m) << "the link ended after " << accepted + refused << " answers";
      if (m->ResId.empty()) continue;
      ++got;
      if (m->Error.empty()) {
        ++accepted;
      } else {
        ++refused;
        if (otherError.empty()) otherError = m->Error;
      }
    }
    maxThreads = std::max(maxThreads, connharness::ProcThreads(host->pid()));
  }
  EXPECT_EQ(accepted, 256u);
  EXPECT_EQ(refused, kRequests - 256u);
  EXPECT_EQ(otherError, "too many badge watches for this token (at most 256)");
  const size_t rssAfter = connharness::ProcStatusNumber(host->pid(), "VmRSS:");
  EXPECT_LT(rssAfter, rssBefore + 8 * 1024) << "RSS grew from " << rssBefore << " KiB to " << rssAfter << " KiB";
  EXPECT_LT(maxThreads, 40u);

  auto other = Client(PacketHost::ClientToken("other"));
  other->Send(BadgeWatchLine("mine", 1, "theirs"));
  auto answer = other->Response("mine");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Error, "");
}


// Peers of the same user that each keep links open on the local socket,
// every link sending "authenticatetoken" with a swap token of its own and
// again on each answer, and connecting again when closed, on threads of
// their own until Stop (at the latest when it goes).
class TokenCheckFlood {
 public:
  TokenCheckFlood(std::string path, int threads, int linksPerThread) : path_(std::move(path)) {
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([this, t, linksPerThread] { run(t, linksPerThread); });
    }
  }
  ~TokenCheckFlood() { Stop(); }
  void Stop() {
    stop_.store(true);
    for (std::thread& th : threads_) {
      if (th.joinable()) th.join();
    }
  }
  int Sent() const { return sent_.load(); }

 private:
  void run(int t, int links) {
    std::vector<base::UniqueFd> fds;
    int n = 0;
    auto ask = [&](int fd) {
      const std::string line = fmt::format(
          R"({{"command":"authenticatetoken","reqid":"f{}-{}","route":"$control","data":{{"token":"flood-{}-{}"}}}})",
          t, n, t, n) + "\n";
      ++n;
      ++sent_;
      return ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(line.size());
    };
    while (!stop_.load()) {
      while (static_cast<int>(fds.size()) < links && !stop_.load()) {
        base::UniqueFd fd = testutil::ConnectUnix(path_);
        if (!fd.valid()) break;
        if (ask(fd.get())) fds.push_back(std::move(fd));
      }
      std::vector<pollfd> pfds;
      for (const base::UniqueFd& fd : fds) pfds.push_back(pollfd{fd.get(), POLLIN, 0});
      if (::poll(pfds.data(), pfds.size(), 50) <= 0) continue;
      std::vector<base::UniqueFd> kept;
      for (size_t i = 0; i < pfds.size(); ++i) {
        bool keep = true;
        if (pfds[i].revents != 0) {
          char buf[4096];
          const ssize_t got = ::recv(pfds[i].fd, buf, sizeof(buf), MSG_DONTWAIT);
          keep = got > 0 && ask(pfds[i].fd);
        }
        if (keep) kept.push_back(std::move(fds[i]));
      }
      fds = std::move(kept);
    }
  }

  const std::string path_;
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::vector<std::thread> threads_;
};

// 2,000 links without a token keep asking for token checks the host answers
// slowly: the server's threads and descriptors do not follow them, honest
// clients with a token get in within 2 s, and an honest `kuv token` gets its
// answer within its 5 s (or the bound's refusal).
TEST_F(ConnServerFairnessE2E, TokenCheckFloodLeavesThreadsBoundedAndHonestClientsIn) {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> held;
  bool stopAnswering = false;
  std::thread answerer([&] {
    std::unique_lock<std::mutex> lock(mu);
    while (!stopAnswering) {
      if (held.empty() || held.front().first > std::chrono::steady_clock::now()) {
        cv.wait_for(lock, 20ms);
        continue;
      }
      const std::string reqId = held.front().second;
      held.pop_front();
      lock.unlock();
      host->Respond(reqId, "", "no token entry found");
      lock.lock();
    }
  });
  auto stopAnswerer = [&] {
    {
      std::lock_guard<std::mutex> lock(mu);
      stopAnswering = true;
    }
    if (answerer.joinable()) answerer.join();
  };
  base::ScopeExit stopOnExit(stopAnswerer);
  host->SetHandler([&](const RpcMessage& req) -> std::optional<PacketHost::Answer> {
    if (req.Command != "authenticatetokenverify") return std::nullopt;
    if (req.Data.bytes.find("\"honest-") != std::string::npos) {
      auto token = json::Unmarshal<kuvrpc::CommandAuthenticateTokenData>(req.Data.bytes);
      const std::string route = "proc:" + (token ? token->Token : std::string("x"));
      return PacketHost::Answer{
          .Data = fmt::format(R"({{"routeid":"{}","env":{{"KUV_E2E":"1"}},"rpccontext":{{"routeid":"{}"}}}})", route,
                              route)};
    }
    std::lock_guard<std::mutex> lock(mu);
    held.emplace_back(std::chrono::steady_clock::now() + 1500ms, req.ReqId);
    return PacketHost::Answer{.Hold = true};
  });
  // Before the locals it uses go.
  base::ScopeExit clearHandler([&] { host->SetHandler(nullptr); });
  TokenCheckFlood flood(LocalSock(), 4, 500);
  ASSERT_TRUE(testutil::WaitUntil([&] { return flood.Sent() > 2000; }, Ms(kWait), "the flood to begin"));

  size_t maxThreads = 0, maxFds = 0;
  auto sample = [&] {
    maxThreads = std::max(maxThreads, connharness::ProcThreads(host->pid()));
    maxFds = std::max(maxFds, connharness::ProcFds(host->pid()));
  };
  std::vector<std::string> slowAuth, tokenFailures;
  for (int round = 0; round < 10; ++round) {
    sample();
    const auto start = std::chrono::steady_clock::now();
    auto c = Client(PacketHost::ClientToken(fmt::format("honest{}", round)));
    const auto took = std::chrono::steady_clock::now() - start;
    if (took > 2s) slowAuth.push_back(fmt::format("round {}: {} ms", round, Ms(took).count()));
    EXPECT_TRUE(StillServed(*c));

    shellutil::UnpackedTokenType swap{
        .Token = fmt::format("honest-{}", round),
        .RpcContext = kuvrpc::RpcContext{.SockName = LocalSock(), .RouteId = fmt::format("proc:honest-{}", round)}};
    auto packed = swap.Pack();
    ASSERT_TRUE(packed);
    const auto tokenStart = std::chrono::steady_clock::now();
    connharness::Child token({kuv, "token", *packed, "bash"}, ServerEnv());
    const int code = token.Wait();
    const auto tokenTook = std::chrono::steady_clock::now() - tokenStart;
    const std::string err = token.Stderr();
    if (code != 0 && err.find("(at most 16)") == std::string::npos)
      tokenFailures.push_back(fmt::format("round {}: exit {}: {}", round, code, err));
    if (tokenTook > 5500ms) tokenFailures.push_back(fmt::format("round {}: took {} ms", round, Ms(tokenTook).count()));
    sample();
  }
  flood.Stop();
  stopAnswerer();
  EXPECT_TRUE(slowAuth.empty()) << fmt::format("{}", fmt::join(slowAuth, "; "));
  EXPECT_TRUE(tokenFailures.empty()) << fmt::format("{}", fmt::join(tokenFailures, "; "));
  EXPECT_LT(maxThreads, 100u);
  EXPECT_LT(maxFds, 200u);
  // Each refused check's line is not logged one by one.
  const std::string log = host->child().Stderr();
  size_t lines = 0;
  for (size_t at = log.find("failed to verify token"); at != std::string::npos;
       at = log.find("failed to verify token", at + 1))
    ++lines;
  EXPECT_LT(lines, 60u);
}
}  // namespace
