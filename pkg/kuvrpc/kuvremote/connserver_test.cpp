#include "pkg/kuvrpc/kuvremote/connserver.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "pkg/base/mutex.h"
#include "pkg/base/scopeexit.h"
#include "pkg/kuvutil/linkloop.h"
#include "pkg/kuvutil/routertest.h"
#include "pkg/kuvutil/rpcmessage.h"
#include "pkg/kuvutil/rpctest.h"
#include "pkg/kuvutil/sockettest.h"
#include "pkg/rt/clock.h"
#include "pkg/rt/context.h"
#include "pkg/rt/task.h"
#include "pkg/rt/timer.h"
#include "pkg/testutil/joiningthread.h"
#include "pkg/testutil/linesocket.h"
#include "pkg/testutil/tempdir.h"
#include "pkg/testutil/waituntil.h"
#include "pkg/vornjwt/jwttest.h"
#include "pkg/vornjwt/vornjwt.h"

namespace kuvremote {
namespace {

using kuvutil::rpctest::kWait;

TEST(ReadOneWordLineTest, ReadsExactlyOneWordOfOneLine) {
  struct Case {
    std::string in;
    std::string want;     // the word, when err is empty
    std::string err;
    std::string rest;     // what is left unread
  };
  const Case kCases[] = {
      {"tok\n", "tok", "", ""},
      {"  tok \t\n", "tok", "", ""},
      {"tok\r\n", "tok", "", ""},
      {"tok", "tok", "", ""},
      {"tok\nnext line\n", "tok", "", "next line\n"},
      {"\n", "", "unexpected newline", ""},
      {"   \nmore", "", "unexpected newline", "more"},
      {"", "", "EOF", ""},
      {"  ", "", "EOF", ""},
      {"one two\n", "", "expected newline", ""},
      {std::string(kMaxTokenLineBytes + 2, 'x'), "", "token line too long", "x"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in.substr(0, 40));
    base::StringReader r(c.in);
    auto got = ReadOneWordLine(r);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
    }
    EXPECT_EQ(r.remaining(), c.rest.size());
  }
}

TEST(AskForJwtTokenTest, HandshakeLinesAndErrors) {
  {
    base::StringReader in("unused\n");
    base::StringWriter out;
    auto t = askForJwtToken(in, out, "env.token.here");
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, "env.token.here");
    EXPECT_EQ(out.str(), "HAVE-JWT\n");
    EXPECT_EQ(in.remaining(), 7u) << "read standard input although the token was given";
  }
  {
    base::StringReader in(" a.b.c \n");
    base::StringWriter out;
    auto t = askForJwtToken(in, out, "");
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, "a.b.c");
    EXPECT_EQ(out.str(), "NEED-JWT\n");
  }
  {
    base::StringReader in("\n");
    base::StringWriter out;
    auto t = askForJwtToken(in, out, "");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "failed to read JWT token from stdin: unexpected newline");
  }
  {
    base::StringReader in("");
    base::StringWriter out;
    auto t = askForJwtToken(in, out, "");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "failed to read JWT token from stdin: EOF");
    EXPECT_TRUE(t.error().Is(base::ErrEOF()));
  }
}

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir = tmp_.path();
  }
  void TearDown() override {}
  testutil::TempDir tmp_;
  std::string dir;
};

TEST_F(TempDirTest, ListenerReplacesStaleFileWithPrivateSocket) {
  std::string sub = dir + "/home/.vornterm";
  std::string path = sub + "/vorn-remote.sock";
  std::filesystem::create_directories(sub);
  std::ofstream(path) << "stale";
  ::umask(022);  // a common umask: without care the socket would be 0755

  auto l = MakeRemoteUnixListener(path);
  ASSERT_TRUE(l) << l.error().message();
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Only the socket is left in the directory: no temporary directory stays.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(sub)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"vorn-remote.sock"});

  // And it accepts.
  EXPECT_TRUE(testutil::ConnectUnix(path).valid()) << std::strerror(errno);
}

TEST_F(TempDirTest, ListenerMakesMissingDirectoryAndReportsFailure) {
  std::string path = dir + "/a/b/vorn-remote.sock";
  ASSERT_TRUE(MakeRemoteUnixListener(path));
  struct stat st;
  ASSERT_EQ(::stat((dir + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);

  std::ofstream(dir + "/file") << "x";
  auto bad = MakeRemoteUnixListener(dir + "/file/vorn-remote.sock");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("error creating listener at " + dir + "/file/vorn-remote.sock: "))
      << bad.error().message();
}

// Newcomers the loop has not yet accepted wait in the kernel's queue, which
// holds 64: room for a burst of honest clients, and an honest one waits
// behind that few of a churn, not thousands; past it a client's connect is
// refused at once rather than queued.
TEST_F(TempDirTest, ListenerQueuesSixtyFourNewcomers) {
  const std::string path = dir + "/vorn-remote.sock";
  auto l = MakeRemoteUnixListener(path);
  ASSERT_TRUE(l) << l.error().message();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  std::vector<base::UniqueFd> queued;
  int err = 0;
  while (queued.size() < 1000) {
    base::UniqueFd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ASSERT_TRUE(c.valid()) << std::strerror(errno);
    if (::connect(c.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      err = errno;
      break;
    }
    queued.push_back(std::move(c));
  }
  EXPECT_EQ(err, EAGAIN) << std::strerror(err);
  // The kernel takes one past the figure it was given.
  EXPECT_GE(queued.size(), 64u);
  EXPECT_LE(queued.size(), 65u);
}

// Clients connect to the final name, so that is the one that must fit a
// socket address (107 bytes), not only the temporary name bound first.
TEST_F(TempDirTest, ListenerRefusesAFinalPathTooLongForASocket) {
  const std::string name = "vorn-remote.sock";
  for (size_t want : {size_t{107}, size_t{108}, size_t{109}, size_t{110}}) {
    SCOPED_TRACE(want);
    std::string sub = dir + "/" + std::to_string(want) + "/";
    ASSERT_LT(sub.size() + name.size(), want);
    sub += std::string(want - sub.size() - name.size() - 1, 'd');
    std::filesystem::create_directories(sub);
    const std::string path = sub + "/" + name;
    ASSERT_EQ(path.size(), want);
    auto l = MakeRemoteUnixListener(path);
    if (want <= 107) {
      EXPECT_TRUE(l) << l.error().message();
      continue;
    }
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().message(), fmt::format("error creating listener at {}: socket path too long ({} bytes, at most 107)",
                                               path, want));
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

// What the endpoints need is set up before their routes are announced: the
// host may ask the moment it hears of them.
TEST(ConnServerEndpointsTest, WhatServingNeedsIsInPlaceBeforeTheRoutesAreAnnounced) {
  std::shared_ptr<kuvutil::KuvRouter> router = kuvutil::NewKuvRouter();
  kuvutil::routertest::RouterPeers peers(*router);
  kuvutil::routertest::ProxyPeer& host = peers.Upstream("host");
  bool ranUnannounced = false;
  ConnServerEndpoints ep = setupConnServerRpcClientWithRouter(
      router, "", "early", nullptr, {}, [&](const ConnServerEndpoints& made) {
        ranUnannounced = made.ServerRpc && made.ClientRpc && router->GetLinkIdForRoute("conn:early") == 0 &&
                         host.Empty();
      });
  EXPECT_TRUE(ranUnannounced) << "the step ran after a route was bound or announced";
  EXPECT_NE(router->GetLinkIdForRoute("conn:early"), 0u);
  std::vector<std::string> announced;
  for (int i = 0; i < 2; ++i) {
    auto m = host.Next();
    ASSERT_TRUE(m);
    announced.push_back(m->Command + " " + m->Source);
  }
  EXPECT_EQ(announced[1], "routeannounce conn:early");
  router->Close();
}

TEST(GetRemoteDomainSocketNameTest, IsUnderHome) {
  const char* home = std::getenv("HOME");
  std::string want = std::string(home != nullptr && *home != '\0' ? home : "/");
  if (want.back() != '/') want += "/";
  EXPECT_EQ(getRemoteDomainSocketName(), want + ".vornterm/vorn-remote.sock");
}

TEST_F(TempDirTest, CleanupRemovesOnlyOldLogFilesAndLinksAsLinks) {
  std::string jobs = dir + "/jobs";
  std::filesystem::create_directories(jobs + "/old.log");  // a directory, however old
  auto now = std::chrono::system_clock::now();
  auto setAge = [&](const std::string& path, std::chrono::hours age) {
    auto t = std::chrono::duration_cast<std::chrono::seconds>((now - age).time_since_epoch()).count();
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
  };
  struct Case {
    std::string name;
    int ageHours;
    bool removed;
  };
  const Case kCases[] = {
      {"fresh.log", 47, false}, {"stale.log", 49, true}, {".log", 100, true},
      {"notes.txt", 100, false}, {"x.log.bak", 100, false},
  };
  for (const Case& c : kCases) {
    std::ofstream(jobs + "/" + c.name) << "x";
    setAge(jobs + "/" + c.name, std::chrono::hours(c.ageHours));
  }
  setAge(jobs + "/old.log", std::chrono::hours(100));
  // A link to a file elsewhere: the link goes, its target stays.
  std::string target = dir + "/precious.log";
  std::ofstream(target) << "keep me";
  setAge(target, std::chrono::hours(1000));
  ASSERT_EQ(::symlink(target.c_str(), (jobs + "/link.log").c_str()), 0);
  setAge(jobs + "/link.log", std::chrono::hours(100));

  kuvutil::rpctest::LogCapture capture;
  cleanupOldJobLogs(jobs, now);

  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(jobs + "/" + c.name)), !c.removed);
  }
  EXPECT_TRUE(std::filesystem::is_directory(jobs + "/old.log"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(jobs + "/link.log")));
  EXPECT_TRUE(std::filesystem::exists(target));
  EXPECT_EQ(capture.Count("removed old job log file: " + jobs + "/stale.log"), 1u);

  // A job directory that is itself a link is left alone; a missing one is no error.
  std::string linked = dir + "/linkedjobs";
  ASSERT_EQ(::symlink(jobs.c_str(), linked.c_str()), 0);
  std::ofstream(jobs + "/again.log") << "x";
  setAge(jobs + "/again.log", std::chrono::hours(100));
  cleanupOldJobLogs(linked, now);
  cleanupOldJobLogs(dir + "/missing", now);
  EXPECT_TRUE(std::filesystem::exists(jobs + "/again.log"));
}

// The cleaner's own loop, on a test clock: nothing goes before its first
// run, a stale log goes at it, and a log that grows stale meanwhile goes at
// the next hourly run, judged by the clock's time, not the machine's.
TEST_F(TempDirTest, CleanerLoopRemovesStaleLogsAtItsFirstRunAndThenHourly) {
  rt::ManualClock clock;
  rt::TimerService timers(clock);
  auto setAge = [&](const std::string& name, rt::Duration age) {
    const std::string path = dir + "/" + name;
    std::ofstream(path) << "x";
    auto t = std::chrono::duration_cast<std::chrono::seconds>((clock.WallNow() - age).time_since_epoch()).count();
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
  };
  setAge("stale.log", std::chrono::hours(49));
  setAge("soon.log", std::chrono::hours(47) + std::chrono::minutes(30));
  setAge("fresh.log", std::chrono::hours(1));
  auto exists = [&](const char* name) { return std::filesystem::exists(dir + "/" + name); };
  const auto waitLimit = std::chrono::duration_cast<std::chrono::milliseconds>(kWait);

  const size_t tasksBefore = rt::GetPoolStats().tasks;
  auto [stop, cancel] = rt::WithCancel(rt::Background());
  StartJobLogCleanup(dir, timers, stop);
  ASSERT_TRUE(testutil::WaitUntil([&] { return timers.Pending() == 1; }, waitLimit, "the cleaner to arm its first tick"));
  clock.Advance(kJobLogFirstCleanup - std::chrono::seconds(1));
  EXPECT_TRUE(exists("stale.log")) << "cleaned before its first run";
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(testutil::WaitUntil([&] { return !exists("stale.log"); }, waitLimit, "the first run to remove the stale log"));
  EXPECT_TRUE(exists("soon.log"));

  ASSERT_TRUE(testutil::WaitUntil([&] { return timers.Pending() == 1; }, waitLimit, "the cleaner to arm its next tick"));
  clock.Advance(kJobLogCleanupInterval);
  EXPECT_TRUE(testutil::WaitUntil([&] { return !exists("soon.log"); }, waitLimit,
                                  "the hourly run to remove the log gone stale"));
  EXPECT_TRUE(exists("fresh.log"));

  // The clean-up task arms the next tick and then ends; the timers it uses
  // must outlive it.
  ASSERT_TRUE(testutil::WaitUntil([&] { return timers.Pending() == 1; }, waitLimit, "the cleaner to arm its next tick"));
  cancel();
  EXPECT_TRUE(testutil::WaitUntil([&] { return rt::GetPoolStats().tasks <= tasksBefore; }, waitLimit,
                                  "the clean-up task to end"));
}

// A kuv client on this machine, over the local socket.
class LocalClient : public kuvutil::sockettest::LinePeer {
 public:
  explicit LocalClient(const std::string& path)
      : LinePeer(path, std::chrono::duration_cast<std::chrono::milliseconds>(kWait)) {}
};

// The handshake deadline's clock, moved by the tests. It lives as long as
// the test program: a link's tasks may still cancel their timer after the
// test that made them has ended.
struct TestTimers {
  rt::ManualClock clock;
  rt::TimerService timers{clock};
};
TestTimers& SharedTestTimers() {
  static TestTimers* t = new TestTimers();
  return *t;
}

// The connection server's router with a host played by the test as its
// upstream, and the local listener accepting (at most 4 unauthenticated
// links, 64 KiB each, a 10 s deadline on the test's clock).
class LocalListenerTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    tasksBefore = rt::GetPoolStats().tasks;
    key = vornjwt::jwttest::FixedKey();
    ASSERT_TRUE(vornjwt::SetPublicKey(key.PublicKey));
    router = kuvutil::NewKuvRouter();
    upstream = std::make_unique<kuvutil::routertest::ProxyPeer>("upstream");
    upstream->id = router->RegisterUpstream(upstream->proxy);
    path = dir + "/vorn-remote.sock";
    auto l = MakeRemoteUnixListener(path);
    ASSERT_TRUE(l);
    listener = std::move(*l);
    gate = std::make_shared<LocalLinkGate>(LocalLinkLimits{.MaxUnauthenticatedLinks = 4,
                                                           .MaxUnauthenticatedBytes = 64 * 1024,
                                                           .HandshakeDeadline = std::chrono::seconds(10),
                                                           .Timers = &SharedTestTimers().timers});
    acceptor = std::thread([this] { AcceptLoop(listener.get(), router, gate); });
  }
  void TearDown() override {
    ::shutdown(listener.get(), SHUT_RDWR);
    acceptor.join();
    router->Close();
    // The links' tasks end on their own once the router is closed; a test
    // that returned before they did would leave them running into the next
    // test, or into the program's exit.
    EXPECT_TRUE(testutil::WaitUntil([&] { return rt::GetPoolStats().tasks <= tasksBefore; },
                                    std::chrono::seconds(20), "the listener's link tasks to end"));
    TempDirTest::TearDown();
  }
  // The next message the host got that is not a route announcement of
  // another route, skipping nothing else.
  std::optional<kuvutil::RpcMessage> UpstreamNext() { return upstream->Next(); }

  std::string ClientToken(std::string route) {
    vornjwt::VornJwtClaims claims;
    claims.RouteId = std::move(route);
    claims.Sock = path;
    return vornjwt::jwttest::SignClaims(claims, key);
  }

  vornjwt::jwttest::TestKey key;
  std::shared_ptr<LocalLinkGate> gate;
  std::shared_ptr<kuvutil::KuvRouter> router;
  std::unique_ptr<kuvutil::routertest::ProxyPeer> upstream;
  std::string path;
  base::UniqueFd listener;
  std::thread acceptor;
  size_t tasksBefore = 0;
};

TEST_F(LocalListenerTest, ClientIsRefusedBeforeAuthenticateThenReachesHostAndIsWithdrawnWhenGone) {
  const std::string route = "proc:0b7e8d2c-6f7a-4c1e-9d3b-2a1f0e9c8b7a";
  LocalClient client(path);
  ASSERT_TRUE(client.ok());

  client.Send(R"({"command":"getmeta","reqid":"r1","data":{"oref":"block:x"}})");
  auto refused = client.NextMsg();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->ResId, "r1");
  EXPECT_TRUE(refused->Error.starts_with("link is unauthenticated (")) << refused->Error;
  EXPECT_TRUE(refused->Error.ends_with("), cannot call \"getmeta\"")) << refused->Error;
  EXPECT_NE(refused->Error.find("connserver:"), std::string::npos) << refused->Error;

  client.Send(R"({"command":"authenticate","reqid":"a1","route":"$control","data":")" + ClientToken(route) +
              R"("})");
  auto auth = client.NextMsg();
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->Error, "");
  EXPECT_NE(auth->Data.bytes.find(route), std::string::npos) << auth->Data.bytes;

  auto announce = UpstreamNext();
  ASSERT_TRUE(announce);
  EXPECT_EQ(announce->Command, "routeannounce");
  EXPECT_EQ(announce->Source, route);

  client.Send(R"({"command":"getmeta","reqid":"r2","data":{"oref":"block:x"}})");
  auto req = UpstreamNext();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Command, "getmeta");
  EXPECT_EQ(req->Route, "vornsrv");
  EXPECT_EQ(req->Source, route);
  upstream->Send(R"({"resid":"r2","data":{"view":"term"}})");
  auto resp = client.NextMsg();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->ResId, "r2");
  EXPECT_EQ(resp->Data.bytes, R"({"view":"term"})");

  client.Close();
  auto withdraw = UpstreamNext();
  ASSERT_TRUE(withdraw);
  EXPECT_EQ(withdraw->Command, "routeunannounce");
  EXPECT_EQ(withdraw->Source, route);
  EXPECT_EQ(router->GetLinkIdForRoute(route), baseds::NoLinkId);
}

// A client's last messages (a stream's final acknowledgement, say) are sent
// just before it exits: they still reach the host after its socket has ended.
TEST_F(LocalListenerTest, EverythingAClientSentBeforeItLeftReachesTheHost) {
  const std::string route = "proc:5d9e2a41-7c3b-4f08-a1e6-0b2c4d6e8f10";
  constexpr int kMessages = 300;
  LocalClient client(path);
  ASSERT_TRUE(client.ok());
  client.Send(R"({"command":"authenticate","reqid":"a1","route":"$control","data":")" + ClientToken(route) +
              R"("})");
  auto auth = client.NextMsg();
  ASSERT_TRUE(auth);
  ASSERT_EQ(auth->Error, "");
  auto announce = UpstreamNext();
  ASSERT_TRUE(announce);
  ASSERT_EQ(announce->Command, "routeannounce");

  // One write, so the connection's end follows right behind them.
  std::string burst;
  for (int i = 0; i < kMessages; ++i) {
    if (i > 0) burst += "\n";
    burst += fmt::format(R"({{"command":"streamack","data":{{"seq":{}}}}})", i);
  }
  client.Send(burst);
  client.Close();
  for (int i = 0; i < kMessages; ++i) {
    auto msg = UpstreamNext();
    ASSERT_TRUE(msg) << "message " << i << " of " << kMessages << " never came";
    ASSERT_EQ(msg->Command, "streamack");
    ASSERT_EQ(msg->Data.bytes, fmt::format(R"({{"seq":{}}})", i));
  }
  auto withdraw = UpstreamNext();
  ASSERT_TRUE(withdraw);
  EXPECT_EQ(withdraw->Command, "routeunannounce");
}

size_t ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  }
  return 0;
}

size_t RssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  }
  return 0;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST_F(LocalListenerTest, ThousandConnectDisconnectCyclesLeaveNothingBehind) {
  kuvutil::rpctest::LogCapture capture;
  auto cycle = [&](size_t i) {
    LocalClient client(path);
    ASSERT_TRUE(client.ok());
    // One round trip proves the link is registered and both tasks run.
    client.Send(R"({"command":"controlgetrouteid","reqid":"q","route":"$control"})");
    ASSERT_TRUE(client.NextMsg());
    client.Close();
    // Links 1 and 2 are the control plane and the upstream.
    ASSERT_TRUE(capture.WaitFor(fmt::format("kuvrouter unregister link {}#[connserver:", i + 2)));
  };
  for (size_t i = 1; i <= 50; ++i) ASSERT_NO_FATAL_FAILURE(cycle(i));
  const size_t threadsBefore = ThreadCount();
  const size_t rssBefore = RssKiB();
  for (size_t i = 51; i <= 1000; ++i) ASSERT_NO_FATAL_FAILURE(cycle(i));
  EXPECT_EQ(capture.Count("kuvrouter register link"), 1000u);
  // A leak would leave a thread or two per client; the slack is for pool
  // workers still winding down on a loaded machine.
  EXPECT_LE(ThreadCount(), threadsBefore + 16);
  if (!kSanitized) {
    EXPECT_LT(RssKiB(), rssBefore + 8 * 1024) << "memory grows with each client";
  }
  // Every client task has ended.
  ASSERT_TRUE(testutil::WaitUntil(
      [] { return rt::DescribeTasks().find("handleNewListenerConn") == std::string::npos; },
      std::chrono::seconds(20), "every client task to end"))
      << rt::DescribeTasks();
}

// Peers that never authenticate hold a bounded number of links (and so of
// threads), each for a bounded time and a bounded number of bytes; one that
// authenticates is bound by none of it, and newcomers that send at once are
// served however many silent peers came before them.
TEST_F(LocalListenerTest, UnauthenticatedPeersAreBoundedInNumberTimeAndBytes) {
  kuvutil::rpctest::LogCapture capture;
  auto answered = [](LocalClient& c) {
    c.Send(R"({"command":"controlgetrouteid","reqid":"q","route":"$control"})");
    auto m = c.NextMsg();
    return m && m->ResId == "q";
  };
  // A client that authenticates at once.
  LocalClient good(path);
  ASSERT_TRUE(good.ok());
  good.Send(R"({"command":"authenticate","reqid":"a1","route":"$control","data":")" + ClientToken("proc:good") +
            R"("})");
  ASSERT_EQ(good.NextMsg().value_or(kuvutil::RpcMessage{.Error = "none"}).Error, "");
  ASSERT_EQ(UpstreamNext().value_or(kuvutil::RpcMessage{}).Source, "proc:good");

  // Four peers under way (they sent something) take the places; forty
  // silent ones come after them. Silent ones hold no more than four places
  // whatever their number: each past that closes the oldest of them. Those
  // under way are in their grace and stay, and a newcomer that sends at once
  // is served beside them.
  std::vector<std::unique_ptr<LocalClient>> underWay, silent;
  for (int i = 0; i < 4; ++i) {
    underWay.push_back(std::make_unique<LocalClient>(path));
    ASSERT_TRUE(underWay.back()->ok());
    ASSERT_TRUE(answered(*underWay.back()));
  }
  const size_t threadsBefore = ThreadCount();
  for (int i = 0; i < 40; ++i) {
    silent.push_back(std::make_unique<LocalClient>(path));
    ASSERT_TRUE(silent.back()->ok());
  }
  ASSERT_TRUE(testutil::WaitUntil([&] { return capture.Count(": more than 4 waiting") == 36; },
                                  std::chrono::duration_cast<std::chrono::milliseconds>(kWait),
                                  "the oldest 36 silent peers to be closed"));
  EXPECT_TRUE(capture.WaitFor("[conn] closing unauthenticated link 8: more than 4 waiting"));
  EXPECT_EQ(gate->Unauthenticated(), 8u);
  for (size_t i = 0; i < 36; ++i) EXPECT_EQ(silent[i]->Next(), std::nullopt) << i;
  EXPECT_LE(ThreadCount(), threadsBefore + 4 * 2 + 8);  // slack: pool workers coming and going
  LocalClient newcomer(path);
  ASSERT_TRUE(newcomer.ok());
  ASSERT_TRUE(answered(newcomer));
  for (auto& c : underWay) EXPECT_TRUE(answered(*c));

  // Past their grace, the silent go first and then those under way, oldest
  // first, as the next peer comes.
  SharedTestTimers().clock.Advance(gate->Limits().Grace);
  LocalClient later(path);
  ASSERT_TRUE(later.ok());
  ASSERT_TRUE(answered(later));
  EXPECT_EQ(gate->Unauthenticated(), 4u);
  for (size_t i = 36; i < 40; ++i) EXPECT_EQ(silent[i]->Next(), std::nullopt) << i;
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(underWay[i]->Next(), std::nullopt) << i;
  EXPECT_TRUE(answered(*underWay[2]));
  EXPECT_TRUE(answered(newcomer));
  EXPECT_EQ(capture.Count(": more than 4 waiting"), 42u);

  // The deadline closes the rest (never the authenticated client).
  SharedTestTimers().clock.Advance(std::chrono::seconds(10));
  for (size_t i = 2; i < 4; ++i) EXPECT_EQ(underWay[i]->Next(), std::nullopt) << i;
  EXPECT_EQ(newcomer.Next(), std::nullopt);
  EXPECT_EQ(later.Next(), std::nullopt);
  EXPECT_TRUE(capture.WaitFor("did not authenticate within 10s, closing it"));
  underWay.clear();
  silent.clear();

  // Bytes: a line without end is cut off at the budget, and the peer closed.
  LocalClient flood(path);
  ASSERT_TRUE(flood.ok());
  const std::string chunk(16 * 1024, 'x');
  for (int i = 0; i < 8; ++i) {
    if (::send(flood.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
  }
  EXPECT_EQ(flood.Next(), std::nullopt);
  EXPECT_TRUE(capture.WaitFor("sent more than 65536 bytes without authenticating, closing it"));

  // The authenticated client is still served, with lines past the budget.
  good.Send(fmt::format(R"({{"command":"setmeta","reqid":"r2","data":"{}"}})", std::string(100 * 1024, 'y')));
  auto req = UpstreamNext();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Command, "setmeta");
  EXPECT_EQ(req->Source, "proc:good");
}

// A link whose authentication waits on the host is never the one closed to
// make room; the others go oldest first once past their grace.
TEST_F(LocalListenerTest, ALinkWhoseAuthenticationIsUnderWayIsNeverClosedToMakeRoom) {
  kuvutil::rpctest::LogCapture capture;
  LocalClient authing(path);
  ASSERT_TRUE(authing.ok());
  authing.Send(R"({"command":"authenticatetoken","reqid":"t1","route":"$control","data":{"token":"swap-1"}})");
  auto verify = UpstreamNext();  // held unanswered meanwhile
  ASSERT_TRUE(verify);
  ASSERT_EQ(verify->Command, "authenticatetokenverify");

  std::vector<std::unique_ptr<LocalClient>> others;
  auto addOne = [&] {
    others.push_back(std::make_unique<LocalClient>(path));
    ASSERT_TRUE(others.back()->ok());
    others.back()->Send(R"({"command":"controlgetrouteid","reqid":"q","route":"$control"})");
    auto m = others.back()->NextMsg();
    ASSERT_TRUE(m && m->ResId == "q");
  };
  for (int i = 0; i < 12; ++i) ASSERT_NO_FATAL_FAILURE(addOne());
  EXPECT_EQ(gate->Unauthenticated(), 13u) << "nobody is closed in the grace";
  SharedTestTimers().clock.Advance(gate->Limits().Grace);
  ASSERT_NO_FATAL_FAILURE(addOne());
  // Four places: the authenticating link, then the newest.
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(others[i]->Next(), std::nullopt) << i;
  EXPECT_EQ(gate->Unauthenticated(), 4u);
  EXPECT_EQ(capture.Count(": more than 4 waiting"), 10u);

  upstream->Send(fmt::format(R"({{"resid":"{}","error":"no token entry found"}})", verify->ReqId));
  auto answer = authing.NextMsg();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->ResId, "t1");
  EXPECT_EQ(answer->Error, "failed to verify token: no token entry found");
  authing.Send(R"({"command":"controlgetrouteid","reqid":"q2","route":"$control"})");
  auto m = authing.NextMsg();
  EXPECT_TRUE(m && m->ResId == "q2");
}

// Holds the local link loop's thread in a watch of its own until let go, so
// that what other threads do meanwhile is seen by the loop only afterwards.
// The watch lives as long as the loop, for the life of the program.
class LocalLoopHold {
 public:
  static LocalLoopHold& Get() {
    static LocalLoopHold* h = new LocalLoopHold();
    return *h;
  }
  // True once the loop's thread is held.
  bool Hold() {
    {
      base::MutexLock lock(mu_);
      holding_ = true;
      held_ = false;
    }
    if (::write(pipe_[1], "x", 1) != 1) return false;
    base::MutexLock lock(mu_);
    return cv_.WaitUntil(mu_, base::CondVar::Clock::now() + kWait, [&]() REQUIRES(mu_) { return held_; });
  }
  void Release() {
    base::MutexLock lock(mu_);
    holding_ = false;
    cv_.NotifyAll();
  }

 private:
  LocalLoopHold() {
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // A handler of the loop's own, not a one-shot watch: the hold is taken
    // again by every test that needs it.
    unixutil::EventLoop& events = LocalLinkLoop()->Events();
    events.Post([this, &events] {
      (void)events.Add(pipe_[0], unixutil::EventLoop::kReadable, [this](uint32_t) {
        char c;
        while (::read(pipe_[0], &c, 1) > 0) {
        }
        base::MutexLock lock(mu_);
        held_ = true;
        cv_.NotifyAll();
        (void)cv_.WaitUntil(mu_, base::CondVar::Clock::now() + kWait, [&]() REQUIRES(mu_) { return !holding_; });
      });
    });
  }
  int pipe_[2] = {-1, -1};
  base::Mutex mu_;
  base::CondVar cv_;
  bool holding_ GUARDED_BY(mu_) = false;
  bool held_ GUARDED_BY(mu_) = false;
};

// A client whose authentication has just succeeded stays in the gate until
// the loop carrying it next runs; newcomers admitted meanwhile must not close
// it for their room, as if it were only under way.
TEST_F(LocalListenerTest, AClientJustTrustedIsNotClosedForNewcomersBeforeItsLoopTakesIt) {
  kuvutil::rpctest::LogCapture capture;
  LocalClient authing(path);
  ASSERT_TRUE(authing.ok());
  authing.Send(R"({"command":"authenticatetoken","reqid":"t1","route":"$control","data":{"token":"swap-1"}})");
  auto verify = UpstreamNext();
  ASSERT_TRUE(verify);
  ASSERT_EQ(verify->Command, "authenticatetokenverify");
  // The gate full behind it, every one of them under way.
  std::vector<std::unique_ptr<LocalClient>> others;
  for (int i = 0; i < 3; ++i) {
    others.push_back(std::make_unique<LocalClient>(path));
    ASSERT_TRUE(others.back()->ok());
    others.back()->Send(R"({"command":"controlgetrouteid","reqid":"q","route":"$control"})");
    auto m = others.back()->NextMsg();
    ASSERT_TRUE(m && m->ResId == "q");
  }
  ASSERT_EQ(gate->Unauthenticated(), 4u);
  SharedTestTimers().clock.Advance(gate->Limits().Grace);

  LocalLoopHold& hold = LocalLoopHold::Get();
  base::ScopeExit release([&] { hold.Release(); });
  ASSERT_TRUE(hold.Hold());
  upstream->Send(fmt::format(
      R"({{"resid":"{}","data":{{"routeid":"proc:just","rpccontext":{{"routeid":"proc:just"}}}}}})", verify->ReqId));
  auto answer = authing.Response("t1");
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->Error, "");
  // A newcomer under way, admitted while the loop has not yet run for the
  // trusted client.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  base::UniqueFd newcomer(pair[0]);
  ASSERT_EQ(::write(newcomer.get(), "{}\n", 3), 3);
  ASSERT_NE(handleNewListenerConn(base::UniqueFd(pair[1]), router, gate), baseds::NoLinkId);
  hold.Release();

  // The oldest of the others made room.
  EXPECT_EQ(others[0]->Next(), std::nullopt);
  EXPECT_TRUE(capture.WaitFor(": more than 4 waiting"));
  authing.Send(R"({"command":"controlgetrouteid","reqid":"q2","route":"$control"})");
  auto m = authing.Response("q2");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Data.bytes, R"("proc:just")");
}

// Local clients together hold at most their common share of the backlog of
// an upstream that has stopped reading: past it each is read no further, the
// one holding the most first, and nobody is disconnected. Once the upstream
// reads again, everything every client sent arrives, in order, and they are
// served on.
TEST_F(LocalListenerTest, LocalClientsArePacedWithinTheirShareOfAStalledUpstreamAndNeverDisconnected) {
  kuvutil::rpctest::LogCapture capture;
  const std::string line = fmt::format(R"({{"command":"setmeta","data":"{}"}})", std::string(1 << 20, 'm'));
  constexpr int kClients = 10;
  constexpr int kLines = 12;  // more than a client's share alone
  std::vector<std::unique_ptr<LocalClient>> clients;
  std::vector<baseds::LinkId> ids;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<LocalClient>(path));
    LocalClient& c = *clients.back();
    ASSERT_TRUE(c.ok());
    const std::string reqId = fmt::format("a{}", i);
    const std::string route = fmt::format("proc:c{}", i);
    c.Send(fmt::format(R"({{"command":"authenticate","reqid":"{}","route":"$control","data":"{}"}})", reqId,
                       ClientToken(route)));
    auto auth = c.Response(reqId);
    ASSERT_TRUE(auth && auth->Error.empty()) << i;
    ids.push_back(router->GetLinkIdForRoute(route));
  }
  // A failure on the way shuts the clients' sending side down, so that a
  // sender blocked on the paced socket returns.
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<testutil::JoiningThread>> senders;
  for (int i = 0; i < kClients; ++i) {
    senders.push_back(std::make_unique<testutil::JoiningThread>(
        [&, i] {
          for (int j = 0; j < kLines && !stop.load(); ++j) clients[i]->Send(line);
        },
        [&, i] {
          stop.store(true);
          ::shutdown(clients[i]->fd(), SHUT_WR);
        }));
  }
  // Each is read no further.
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        for (baseds::LinkId id : ids) {
          if (!router->IsParked(id)) return false;
        }
        return true;
      },
      std::chrono::seconds(60), "every client to be paced"));
  size_t charged = 0;
  for (baseds::LinkId id : ids) charged += router->ChargedBytes(id);
  EXPECT_LE(charged, kuvutil::kLocalLinksShareBytes + kClients * line.size());
  EXPECT_EQ(capture.Count("disconnecting"), 0u);
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(router->GetLinkIdForRoute(fmt::format("proc:c{}", i)), ids[i]);

  // The upstream reads again: every line arrives, each client's in order.
  std::map<std::string, int> perSource;
  int total = 0;
  while (total < kClients * kLines) {
    auto m = upstream->Next();
    ASSERT_TRUE(m) << "after " << total << " lines";
    if (m->Command != "setmeta") continue;
    ++perSource[m->Source];
    ++total;
  }
  for (auto& t : senders) t->Join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(perSource[fmt::format("proc:c{}", i)], kLines) << i;
  clients[3]->Send(R"({"command":"getmeta","reqid":"after","data":{"oref":"block:x"}})");
  bool arrived = false;
  while (auto m = upstream->Next()) {
    if (m->ReqId == "after") {
      arrived = true;
      break;
    }
  }
  EXPECT_TRUE(arrived);
}

}  // namespace
}  // namespace kuvremote
