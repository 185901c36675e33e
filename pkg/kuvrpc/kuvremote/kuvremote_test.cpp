/*
 * Runs the connection server's record behind a real request path. Two endpoints, one for the host
 * and one for the server, are joined by pump tasks that carry each one's output into the other's
 * input, so a request sent on the host endpoint is decoded, dispatched and answered as in use.
 * Published events come back the same way and wait in a channel for the test to read. The badge
 * tests mostly run on a manual clock and an invented set of live pids, so nothing is polled until
 * a test advances the time. Tests that write below the home directory first point HOME at a
 * temporary one.
 */
#include "pkg/kuvrpc/kuvremote/kuvremote.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>

#include "pkg/baseds/badge.h"
#include "pkg/kuvrpc/kuvclient/kuvclient.h"
#include "pkg/kuvutil/rpctest.h"
#include "pkg/rt/clock.h"
#include "pkg/rt/task.h"
#include "pkg/rt/timer.h"
#include "pkg/testutil/child.h"
#include "pkg/testutil/tempdir.h"
#include "pkg/vornobj/oref.h"
#include "pkg/vps/vps.h"

namespace kuvremote {
namespace {

using kuvutil::rpctest::kWait;

// Plays the host: records every published event.
class FakeHost : public kuvutil::ServerImpl {
 public:
  base::Result<> EventPublishCommand(const rt::Context&, const vps::VornEvent& event) {
    (void)events->Send(event);
    return {};
  }
  const kuvutil::ServerMethodTable& KuvMethodTable() const override {
    // Built once, on the first call, and shared by each FakeHost after that.
    static const kuvutil::ServerMethodTable& table =
        kuvutil::MakeServerMethodTable({KUV_SERVER_METHOD(FakeHost, EventPublish)});
    return table;
  }
  const rt::ChanPtr<vps::VornEvent> events = rt::MakeChan<vps::VornEvent>(64);
};

// Collects what the server logs to its LogWriter.
class SafeStringWriter : public base::Writer {
 public:
  base::Result<size_t> Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu);
    text.append(data);
    return data.size();
  }
  // Returns a copy made under the lock, because a request task may still be appending while the
  // test compares.
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

// Moves messages one way until from's output closes or to's input refuses one. The task keeps wg
// by reference, so wg must outlive it: whoever starts a pump has to wait on wg before letting it
// go.
void StartPump(rt::WaitGroup& wg, const std::shared_ptr<kuvutil::KuvRpc>& from,
               const std::shared_ptr<kuvutil::KuvRpc>& to) {
  // Counted before the task starts. Counting inside the task would let a Wait that comes early see
  // zero and return with the pump still running.
  wg.Add(1);
  rt::Go("kuvremote_test:pump", [&wg, from, to] {
    while (auto msg = from->OutputCh->Recv()) {
      if (to->InputCh->Send(baseds::RpcInputChType{std::move(*msg), 0}) == rt::ChanStatus::kClosed) break;
    }
    wg.Done();
  });
}

// The host endpoint and the connection server's endpoint, joined by channels.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    log = std::make_shared<SafeStringWriter>();
    server = std::make_shared<ServerImpl>();
    server->LogWriter = log;
    // The record must have its writer and its poller before the endpoints exist, since the poller
    // may only be set ahead of the first request.
    server->SetBadgePollerForTest(&timers, [this](int64_t pid) {
      bool alive;
      {
        std::lock_guard<std::mutex> lock(liveMu);
        alive = live.count(pid) > 0;
      }
      // The answer is settled before the look is announced. A test that has seen the look on
      // pollCh can therefore change the live set without altering what that look returned. TrySend
      // keeps a full channel from holding up the poll.
      polls.fetch_add(1);
      (void)pollCh->TrySend(pid);
      return alive;
    });
    host = kuvutil::MakeKuvRpc(kuvrpc::RpcContext{.RouteId = "vornsrv"}, fakeHost, "host");
    conn = kuvutil::MakeKuvRpc(kuvrpc::RpcContext{.RouteId = "conn:test", .Conn = "test"}, server, "conn:test");
    StartPump(wg, host, conn);
    StartPump(wg, conn, host);
  }
  void TearDown() override {
    // Closing both inputs lets the endpoints and then the pumps finish. The wait has to follow,
    // because the pumps still use wg, which dies with the fixture.
    host->InputCh->Close();
    conn->InputCh->Close();
    wg.Wait();
  }

  void SetLive(int64_t pid, bool alive) {
    std::lock_guard<std::mutex> lock(liveMu);
    if (alive) {
      live.insert(pid);
    } else {
      live.erase(pid);
    }
  }
  // Waits until the poller has looked n more times.
  bool WaitForPolls(int n) {
    // Looks are queued in pollCh, so one made before this call and not yet received counts too.
    // Each look gets its own kWait, so the longest wait is n times that.
    for (int i = 0; i < n; ++i) {
      if (!pollCh->Recv(kWait).ok()) return false;
    }
    return true;
  }

  // clock comes before timers, which is built on it, and both come before server, which keeps a
  // plain pointer to timers. Members are destroyed in reverse, so the users go first.
  rt::ManualClock clock;
  rt::TimerService timers{clock};
  std::atomic<int> polls{0};
  const rt::ChanPtr<int64_t> pollCh = rt::MakeChan<int64_t>(256);
  std::mutex liveMu;
  std::set<int64_t> live;
  std::shared_ptr<SafeStringWriter> log;
  std::shared_ptr<FakeHost> fakeHost = std::make_shared<FakeHost>();
  std::shared_ptr<ServerImpl> server;
  std::shared_ptr<kuvutil::KuvRpc> host, conn;
  rt::WaitGroup wg;
};

// Each log call stays one line, and a text a peer chose reaches no
// terminal's controls; printable text, quotes and backslashes included, is
// left as it is.
TEST(EscapeLogTextTest, KeepsEveryLogCallOnOneLineWithItsControlsEscaped) {
  struct Case {
    std::string_view in, want;
  };
  const Case kCases[] = {
      {"plain\n", "plain\n"},
      {"no newline", "no newline"},
      {"a\nb\n", "a\\nb\n"},
      {"##N{\"x\":1}\n##N{\"y\":2}\n", "##N{\"x\":1}\\n##N{\"y\":2}\n"},
      {"cr\r\nlf\n\n", "cr\\r\\nlf\\n\n"},
      {"\r", "\\r"},
      {"", ""},
      {"jobid=x\x1b[2J\tbell\x07\n", "jobid=x\\x1b[2J\\tbell\\a\n"},
      {"c1 \xc2\x9b lone \x9b\n", "c1 \\u009b lone \\x9b\n"},
      {"ok \"quoted\" back\\slash \xc3\xa9\n", "ok \"quoted\" back\\slash \xc3\xa9\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeLogText(c.in), c.want);
  }
}

TEST_F(ServerFixture, MessageLogsQuotedTextWithEscapes) {
  ASSERT_TRUE(kuvclient::sendRpcRequestCallHelper<json::RawMessage>(host, "message",
                                                                     kuvrpc::CommandMessageData{"say \"hi\"\nbye\\"}));
  // Quoting has already turned the line feed inside the message into a backslash and an n, so the
  // escaping of the log text finds nothing more to change and keeps just the closing line feed.
  EXPECT_EQ(log->Text(), "[message] \"say \\\"hi\\\"\\nbye\\\\\"\n");
}

TEST_F(ServerFixture, LogWithoutWriterGoesToProcessLoggerEscapedTheSameWay) {
  kuvutil::rpctest::LogCapture capture;
  server->LogWriter = nullptr;
  server->Log("hello {}\n", "7\nforged\x1b[2J");
  EXPECT_TRUE(capture.WaitFor("hello 7\\nforged\\x1b[2J"));
  // The capture must hold the escaped form alone; a single raw ESC byte would mean that the text
  // reached the logger unescaped.
  EXPECT_EQ(capture.Count("\x1b"), 0u);
}

TEST_F(ServerFixture, StreamTestYieldsZeroToNineHundredNinetyNineThenEnds) {
  kuvrpc::RpcOpts opts;
  opts.Timeout = 20000;
  auto ch = kuvclient::sendRpcRequestResponseStreamHelper<int64_t>(host, "streamtest", json::RawMessage{}, &opts);
  std::vector<int64_t> got;
  while (auto item = ch->Recv()) {
    ASSERT_FALSE(item->Error) << item->Error->message();
    got.push_back(item->Response);
  }
  // The helper delivers one zero item for the stream's normal end.
  ASSERT_EQ(got.size(), 1001u);
  // Entries 0 to 999 are the numbers themselves. Entry 1000 is the helper's end item, so the loop
  // stops before it.
  for (int64_t i = 0; i < 1000; ++i) ASSERT_EQ(got[i], i);
}

TEST_F(ServerFixture, GetKuvPathIsUnderHome) {
  auto p = server->getKuvPath();
  ASSERT_TRUE(p) << p.error().message();
  // This fixture leaves HOME as it finds it, so the test can check only the end of the path.
  EXPECT_TRUE(p->ends_with("/.vornterm/bin/kuv")) << *p;
}

// Gives each test an empty home directory. HOME belongs to the whole process, so the server, which
// runs in the same process, sees the change too, and it must be put back afterwards.
class HomeDirFixture : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    ASSERT_FALSE(tmp_.path().empty());
    home = tmp_.path();
    const char* old = std::getenv("HOME");
    // Left empty when HOME was not set at all, so that TearDown can tell "unset it again" from
    // "restore an empty value".
    if (old != nullptr) oldHome = old;
    ::setenv("HOME", home.c_str(), 1);
  }
  void TearDown() override {
    if (oldHome) {
      ::setenv("HOME", oldHome->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    ServerFixture::TearDown();
  }
  base::Result<> Init(std::string clientId) {
    auto r = kuvclient::sendRpcRequestCallHelper<json::RawMessage>(
        host, "connserverinit", kuvrpc::CommandConnServerInitData{std::move(clientId)});
    if (!r) return r.error();
    return {};
  }
  testutil::TempDir tmp_;
  std::string home;
  std::optional<std::string> oldHome;
};

TEST_F(HomeDirFixture, ConnServerInitRefusesBadRequests) {
  struct Case {
    std::string clientId;
    std::string sockName;
    std::string want;
  };
  // The client id is checked before the socket name: with both empty, the id is reported. Joined
  // below ~/.vornterm/client, "../../evil" would name ~/evil, which is why a slash is refused. The
  // id with a NUL byte needs its length of 3 spelled out, or the string would end after "a".
  const Case kCases[] = {
      {"", "", "clientid is required"},
      {"", "/tmp/x.sock", "clientid is required"},
      {"abc", "", "sockname not set in server impl"},
      {".", "/tmp/x.sock", "invalid clientid \".\""},
      {"..", "/tmp/x.sock", "invalid clientid \"..\""},
      {"../../evil", "/tmp/x.sock", "invalid clientid \"../../evil\""},
      {"a/b", "/tmp/x.sock", "invalid clientid \"a/b\""},
      {std::string("a\0b", 3), "/tmp/x.sock", "invalid clientid \"a\\x00b\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.clientId);
    // Written without a lock: the previous Init has had its reply, so no request is reading the
    // name.
    server->SockName = c.sockName;
    auto r = Init(c.clientId);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  // Nothing was made for any of them.
  EXPECT_FALSE(std::filesystem::exists(home + "/.vornterm"));
}

TEST_F(HomeDirFixture, ConnServerInitLinksClientSocketAndReplacesOldOne) {
  server->SockName = "/run/some/vorn-remote.sock";
  std::string dir = home + "/.vornterm/client/c1";
  std::string link = dir + "/vornterm.sock";
  std::filesystem::create_directories(dir);
  // An ordinary file, not an old link, stands in the way, so the command has to replace whatever
  // it finds there.
  std::ofstream(link) << "stale";

  ASSERT_TRUE(Init("c1"));
  ASSERT_TRUE(std::filesystem::is_symlink(link));
  // read_symlink gives the link's own text without following it, so no socket has to exist at the
  // target.
  EXPECT_EQ(std::filesystem::read_symlink(link), server->SockName);
  EXPECT_NE(log->Text().find("created symlink " + link + " -> /run/some/vorn-remote.sock\n"), std::string::npos);

  // Again, for the same client and a fresh one: both succeed.
  server->SockName = "/run/other.sock";
  ASSERT_TRUE(Init("c1"));
  EXPECT_EQ(std::filesystem::read_symlink(link), "/run/other.sock");
  ASSERT_TRUE(Init("c2"));
  struct stat st;
  ASSERT_EQ(::stat((home + "/.vornterm/client/c2").c_str(), &st), 0);
  // The test made c1's directory itself, so only c2's shows the mode the command chooses. The mask
  // 0077 picks the bits of group and others: 0700 gives 0, while 0755 would give 0055.
  EXPECT_EQ(st.st_mode & 0077, 0u) << "client directory open to others";
}

TEST_F(HomeDirFixture, ConnServerInitReportsUncreatableDirectory) {
  server->SockName = "/run/x.sock";
  std::filesystem::create_directories(home + "/.vornterm");
  // A file in place of a parent directory makes the creation fail even for root, which missing
  // permissions would not.
  std::ofstream(home + "/.vornterm/client") << "a file where the directory should be";
  auto r = Init("c1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("could not create client directory " + home + "/.vornterm/client/c1: "))
      << r.error().message();
}

TEST_F(HomeDirFixture, RemoteGetInfoDescribesThisMachine) {
  auto info = kuvclient::sendRpcRequestCallHelper<kuvrpc::RemoteInfo>(host, "remotegetinfo", json::RawMessage{});
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->ClientOs, "linux");
  EXPECT_EQ(info->HomeDir, home);
  EXPECT_FALSE(info->ClientArch.empty());
  EXPECT_FALSE(info->Shell.empty());
}

TEST_F(HomeDirFixture, RemoteInstallRcFilesWritesFilesOrRepliesWithError) {
  auto call = [&] {
    return kuvclient::sendRpcRequestCallHelper<json::RawMessage>(host, "remoteinstallrcfiles", json::RawMessage{});
  };
  ASSERT_TRUE(call());
  EXPECT_TRUE(std::filesystem::exists(home + "/.vornterm/shell/bash/.bashrc"));
  std::filesystem::remove_all(home + "/.vornterm");
  // With a plain file where the data directory belongs, nothing can be written below it, and the
  // second call must pass that failure on to the caller.
  std::ofstream(home + "/.vornterm") << "in the way";
  auto r = call();
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message().empty());
}

vornobj::ORef TestORef() {
  return vornobj::ORef{"block", "5b1c3e8a-2f4d-4c6b-9a7e-1d2c3b4a5f60"};
}

TEST_F(ServerFixture, BadgeWatchPidRefusesBadRequestsInOrder) {
  struct Case {
    int64_t pid;
    vornobj::ORef oref;
    std::string badgeId;
    std::string want;
  };
  // The first case has all three fields wrong and still names the pid, which fixes the order of
  // the checks. An oref with a type but no id counts as missing.
  const Case kCases[] = {
      {0, {}, "", "invalid pid: 0"},
      {-42, TestORef(), "b", "invalid pid: -42"},
      {7, vornobj::ORef{"block", ""}, "b", "oref is required"},
      {7, TestORef(), "", "badgeid is required"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    auto r = kuvclient::BadgeWatchPidCommand(host, kuvrpc::CommandBadgeWatchPidData{c.pid, c.oref, c.badgeId},
                                             nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  // A refused request must leave no timer behind.
  EXPECT_EQ(timers.Pending(), 0u);
}

TEST_F(ServerFixture, BadgeWatchPidPublishesOneClearPerRequestASecondAfterPidIsGone) {
  kuvutil::rpctest::LogCapture capture;
  SetLive(4242, true);
  auto req = kuvrpc::CommandBadgeWatchPidData{4242, TestORef(), "badge-1"};
  ASSERT_TRUE(kuvclient::BadgeWatchPidCommand(host, req, nullptr));
  ASSERT_TRUE(kuvclient::BadgeWatchPidCommand(host, req, nullptr));
  // Replied at once; nothing looked at the pid yet, and both watches wait
  // on one timer.
  EXPECT_EQ(polls.load(), 0);
  EXPECT_EQ(timers.Pending(), 1u);

  clock.Advance(kBadgePollInterval);
  // One look at the pid serves both watches.
  ASSERT_TRUE(WaitForPolls(1));
  EXPECT_FALSE(fakeHost->events->TryRecv().ok()) << "published while the pid runs";

  // The first look has been received by now, so this change can only affect the next one.
  SetLive(4242, false);
  clock.Advance(kBadgePollInterval);
  std::string oref = TestORef().String();
  // Two equal requests were accepted, so two events must arrive: equal watches are not merged.
  for (int i = 0; i < 2; ++i) {
    auto ev = fakeHost->events->Recv(kWait);
    ASSERT_TRUE(ev.ok());
    EXPECT_EQ(ev->Event, "badge");
    EXPECT_EQ(ev->Scopes, std::vector<std::string>{oref});
    EXPECT_EQ(ev->Persist, 0);
    auto badge = json::Unmarshal<baseds::BadgeEvent>(json::Write(ev->Data));
    ASSERT_TRUE(badge);
    EXPECT_EQ(*badge, (baseds::BadgeEvent{.ORef = oref, .ClearById = "badge-1"}));
    // Exactly two keys: fields of the event that are not set must be left out, not sent with empty
    // values.
    EXPECT_EQ(ev->Data.AsObject().size(), 2u) << json::Write(ev->Data);
  }
  EXPECT_TRUE(capture.WaitFor("BadgeWatchPidCommand: pid 4242 gone, cleared badge badge-1 for oref " + oref));
}

TEST_F(ServerFixture, BadgeWatchPidOfExitedProcessWaitsForFirstPoll) {
  // The pid was never put in the live set, so the first look finds it gone; even so, nothing may
  // be published before the interval has passed.
  auto req = kuvrpc::CommandBadgeWatchPidData{999999, TestORef(), "b2"};
  ASSERT_TRUE(kuvclient::BadgeWatchPidCommand(host, req, nullptr));
  EXPECT_EQ(polls.load(), 0);
  EXPECT_FALSE(fakeHost->events->TryRecv().ok());
  clock.Advance(kBadgePollInterval);
  auto ev = fakeHost->events->Recv(kWait);
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(ev->Event, "badge");
}

TEST(BadgeWatchPidRealPoller, ClearsBadgeOfRealChildAfterItExits) {
  // The real liveness test and the process-wide timer service.
  auto fakeHost = std::make_shared<FakeHost>();
  auto server = std::make_shared<ServerImpl>();
  auto host = kuvutil::MakeKuvRpc(kuvrpc::RpcContext{.RouteId = "vornsrv"}, fakeHost, "host");
  auto conn = kuvutil::MakeKuvRpc(kuvrpc::RpcContext{.RouteId = "conn:x"}, server, "conn:x");
  rt::WaitGroup wg;
  StartPump(wg, host, conn);
  StartPump(wg, conn, host);
  testutil::Child exited({"/bin/true"}, {});
  // Wait also reaps the child, so the pid does not linger as a zombie that a liveness test could
  // still find.
  ASSERT_EQ(exited.Wait(), 0) << exited.StartError();
  ASSERT_TRUE(kuvclient::BadgeWatchPidCommand(host, kuvrpc::CommandBadgeWatchPidData{exited.pid(), TestORef(), "b"},
                                              nullptr));
  // This wait runs in real time, so kWait has to be longer than the one second before the first
  // look.
  auto ev = fakeHost->events->Recv(kWait);
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(ev->Event, "badge");
  host->InputCh->Close();
  conn->InputCh->Close();
  wg.Wait();
}

TEST_F(ServerFixture, UnknownCommandIsNotImplemented) {
  // The server has no handler of this name, so its endpoint answers with the error itself, and the
  // error travels back as the reply.
  auto r = host->SendRpcRequest("getmeta", {}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "command not implemented \"getmeta\"");
}

}  // namespace
}  // namespace kuvremote
