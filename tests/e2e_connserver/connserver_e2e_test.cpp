// The real static kuv binary as `kuv connserver`, against the test host: the
// router mode over pipes (and over a real SSH session on loopback), the
// domain-socket mode, the plain client mode, and kuv clients on the served
// machine reaching the host through it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "pkg/base/io.h"
#include "pkg/base/scopeexit.h"
#include "pkg/kuvrpc/kuvclient/kuvclient.h"
#include "pkg/kuvrpc/kuvremote/connserver.h"
#include "pkg/kuvrpc/kuvremote/kuvremote.h"
#include "pkg/kuvutil/kuvrpcproxy.h"
#include "pkg/kuvutil/rpcmessage.h"
#include "pkg/kuvutil/sockettest.h"
#include "pkg/testutil/linesocket.h"
#include "pkg/testutil/tempdir.h"
#include "pkg/testutil/waituntil.h"
#include "pkg/vornjwt/vornjwt.h"
#include "pkg/rt/task.h"
#include "pkg/testutil/waituntil.h"
#include "pkg/util/packetparser/packetparser.h"
#include "pkg/util/shellutil/shellquote.h"
#include "tests/connharness/connharness.h"
#include "tests/testhost/testhost.h"

namespace {

using connharness::Child;
using connharness::Env;
using connharness::ProcThreads;
using connharness::SshLoopback;
using connharness::StdioBridge;
using testhost::kWait;

// A kuv client on the served machine, over the connection server's local socket.
class LocalClient : public kuvutil::sockettest::LinePeer {
 public:
  explicit LocalClient(const std::string& path)
      : LinePeer(path, std::chrono::duration_cast<std::chrono::milliseconds>(kWait)) {}
};

class ConnServerE2E : public connharness::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartTestHost(&host));
    host->SetReply("getmeta", {.Data = R"({"view":"term"})"});
    // Every request that reaches the host's own routes, with the source the
    // routers gave it, whatever link it came over.
    host->SetReplyHandler([this](const kuvutil::RpcMessage& req) -> std::optional<testhost::Reply> {
      {
        std::lock_guard<std::mutex> lock(seenMu);
        seen.push_back(req);
      }
      seenCv.notify_all();
      return std::nullopt;
    });
  }
  // The first request with command (after skip earlier ones) for which pred
  // holds, waiting for it.
  std::optional<kuvutil::RpcMessage> WaitSeen(std::string_view command,
                                              const std::function<bool(const kuvutil::RpcMessage&)>& pred = nullptr) {
    std::unique_lock<std::mutex> lock(seenMu);
    std::optional<kuvutil::RpcMessage> found;
    seenCv.wait_for(lock, kWait, [&] {
      for (const auto& m : seen) {
        if (m.Command == command && (!pred || pred(m))) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  void TearDown() override {
    if (host) host->Stop();
  }

  // The server's route reaches the host before its local listener is up (it
  // makes its endpoints first), so a client may have to try more than once.
  std::unique_ptr<LocalClient> ConnectLocalClient() {
    std::unique_ptr<LocalClient> c;
    (void)testutil::WaitUntil(
        [&] {
          c = std::make_unique<LocalClient>(LocalSock());
          return c->ok();
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(kWait), "the local listener");
    return c;
  }

  // A local client's whole road: refused, authenticated, its route announced
  // to the host, a request reaching the host and its reply coming back, and
  // the route withdrawn when it goes.
  void CheckLocalClientRoad() {
    std::unique_ptr<LocalClient> connected = ConnectLocalClient();
    LocalClient& client = *connected;
    ASSERT_TRUE(client.ok()) << "no listener at " << LocalSock();
    client.Send(R"({"command":"getmeta","reqid":"r1","data":{"oref":"block:x"}})");
    auto refused = client.NextMsg();
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->Error.starts_with("link is unauthenticated (")) << refused->Error;

    client.Send(R"({"command":"authenticate","reqid":"a1","route":"$control","data":")" + host->ClientToken() +
                R"("})");
    auto auth = client.NextMsg();
    ASSERT_TRUE(auth);
    ASSERT_EQ(auth->Error, "");
    auto rtn = json::Unmarshal<kuvrpc::CommandAuthenticateRtnData>(auth->Data.bytes);
    ASSERT_TRUE(rtn);
    std::string route = rtn->RouteId;
    ASSERT_TRUE(route.starts_with("proc:")) << route;
    ASSERT_TRUE(host->WaitForRoute(route)) << "the client's route was not announced upstream";

    client.Send(R"({"command":"getmeta","reqid":"r2","data":{"oref":"block:x"}})");
    auto resp = client.NextMsg();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->ResId, "r2");
    EXPECT_EQ(resp->Error, "");
    EXPECT_EQ(resp->Data.bytes, R"({"view":"term"})");
    ASSERT_TRUE(WaitSeen("getmeta", [&](const kuvutil::RpcMessage& m) { return m.Source == route; }))
        << "the request did not reach the host from the client's route";

    client.Close();
    EXPECT_TRUE(testutil::WaitUntil([&] { return host->Router()->GetLinkIdForRoute(route) == baseds::NoLinkId; },
                                    std::chrono::duration_cast<std::chrono::milliseconds>(kWait), "the client's route to be withdrawn after it left"));
  }

  std::unique_ptr<testhost::TestHost> host;
  std::mutex seenMu;
  std::condition_variable seenCv;
  std::vector<kuvutil::RpcMessage> seen;
};

TEST_F(ConnServerE2E, MissingConnFailsBeforeAnythingElse) {
  Child child({kuv, "connserver", "--router-domainsocket"}, ServerEnv());
  ASSERT_TRUE(child.ok());
  child.CloseStdin();
  EXPECT_EQ(child.ReadLine(), std::nullopt) << "wrote a handshake line";
  EXPECT_EQ(child.Wait(), 1);
  EXPECT_EQ(child.Stderr(), "Error: --conn parameter is required\n");
  EXPECT_FALSE(std::filesystem::exists(home + "/.vornterm")) << "start-up files written before the --conn check";
}

TEST_F(ConnServerE2E, RouterModeOverPipesServesHostAndLocalClients) {
  // Job logs two days and an hour old: the cleaner removes the first at its
  // first run, 10 s after start.
  const std::string jobs = home + "/.vornterm/jobs";
  std::filesystem::create_directories(jobs);
  std::ofstream(jobs + "/stale.log") << "x";
  std::ofstream(jobs + "/fresh.log") << "x";
  const time_t twoDaysAgo = ::time(nullptr) - 49 * 3600;
  struct timespec ages[2] = {{twoDaysAgo, 0}, {twoDaysAgo, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (jobs + "/stale.log").c_str(), ages, 0), 0);

  // Both router flags: the standard-stream mode wins, with no handshake.
  Child child({kuv, "connserver", "--router", "--router-domainsocket", "--conn", "e2e"}, ServerEnv());
  ASSERT_TRUE(child.ok());
  StdioBridge bridge(*host, child);
  bridge.WriteJunk("this is not a packet\n##N not json either\n\n");
  ASSERT_TRUE(host->WaitForRoute("conn:e2e")) << child.Stderr();
  bridge.WriteJunk("more junk between packets\n");

  auto info = host->Call("conn:e2e", "remotegetinfo");
  ASSERT_TRUE(info) << info.error().message();
  auto ri = json::Unmarshal<kuvrpc::RemoteInfo>(info->bytes);
  ASSERT_TRUE(ri);
  EXPECT_EQ(ri->HomeDir, home);
  EXPECT_EQ(ri->ClientOs, "linux");
  EXPECT_EQ(ri->ClientVersion, "0.14.5");

  // A log line with a line break stays one raw line, never a packet.
  ASSERT_TRUE(host->Call("conn:e2e", "message", json::RawMessage{R"({"message":"two\n##N{\"x\":1}"})"}));
  std::string line;
  ASSERT_TRUE(bridge.WaitForRawLine("[message]", &line));
  EXPECT_EQ(line, "[message] \"two\\n##N{\\\"x\\\":1}\"\n");

  // The start-up files, the statistics and the local socket.
  EXPECT_TRUE(std::filesystem::exists(home + "/.vornterm/shell/bash/.bashrc"));
  auto ev = WaitSeen("eventpublish");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Source, "conn:e2e");
  EXPECT_EQ(ev->ReqId, "");
  EXPECT_NE(ev->Data.bytes.find("\"sysinfo\""), std::string::npos) << ev->Data.bytes;
  EXPECT_NE(ev->Data.bytes.find("\"scopes\":[\"e2e\"]"), std::string::npos) << ev->Data.bytes;
  struct stat st;
  ASSERT_EQ(::lstat(LocalSock().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  ASSERT_NO_FATAL_FAILURE(CheckLocalClientRoad());

  EXPECT_TRUE(testutil::WaitUntil([&] { return !std::filesystem::exists(jobs + "/stale.log"); },
                                  std::chrono::duration_cast<std::chrono::milliseconds>(
                                      kuvremote::kJobLogFirstCleanup + kWait),
                                  "the job-log cleaner to remove the stale log"));
  EXPECT_TRUE(std::filesystem::exists(jobs + "/fresh.log"));

  // The end of standard input ends the process with code 0.
  child.CloseStdin();
  EXPECT_EQ(child.Wait(), 0) << child.Stderr();
  EXPECT_NE(child.Stderr().find("stdin closed, shutting down"), std::string::npos);
}

TEST_F(ConnServerE2E, DomainSocketModeWithTokenInEnvironmentOrOnStdin) {
  for (bool inEnv : {true, false}) {
    SCOPED_TRACE(inEnv ? "token in VORNTERM_JWT" : "token on standard input");
    std::string conn = inEnv ? "dsenv" : "dsstdin";
    std::string token = host->RouterToken(conn);
    std::vector<std::string> extra;
    if (inEnv) extra.push_back("VORNTERM_JWT=" + token);
    Child child({kuv, "connserver", "--router-domainsocket", "--conn", conn}, ServerEnv(extra));
    ASSERT_TRUE(child.ok());
    EXPECT_EQ(child.ReadLine(), inEnv ? "HAVE-JWT" : "NEED-JWT");
    if (!inEnv) {
      EXPECT_TRUE(child.WriteStdin("  " + token + "  \n"));
    }
    ASSERT_TRUE(host->WaitForRoute("conn:" + conn)) << child.Stderr();
    auto info = host->Call("conn:" + conn, "remotegetinfo");
    ASSERT_TRUE(info) << info.error().message() << "\n" << child.Stderr();
    EXPECT_NE(info->bytes.find("\"homedir\":\"" + home + "\""), std::string::npos) << info->bytes;
    ASSERT_NO_FATAL_FAILURE(CheckLocalClientRoad());
    ::kill(child.pid(), SIGTERM);
    child.Wait();
  }
}

TEST_F(ConnServerE2E, DomainSocketModeEndsWithCodeZeroWhenHostGoes) {
  Child child({kuv, "connserver", "--router-domainsocket", "--conn", "bye"},
              ServerEnv({"VORNTERM_JWT=" + host->RouterToken("bye")}));
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(child.ReadLine(), "HAVE-JWT");
  ASSERT_TRUE(host->WaitForRoute("conn:bye")) << child.Stderr();
  host->Stop();
  EXPECT_EQ(child.Wait(), 0) << child.Stderr();
  EXPECT_NE(child.Stderr().find("upstream domain socket closed, shutting down"), std::string::npos);
}

TEST_F(ConnServerE2E, DomainSocketModeRefusesBadTokenLine) {
  Child child({kuv, "connserver", "--router-domainsocket", "--conn", "x"}, ServerEnv());
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(child.ReadLine(), "NEED-JWT");
  EXPECT_TRUE(child.WriteStdin("\n"));
  EXPECT_EQ(child.Wait(), 1);
  EXPECT_EQ(child.Stderr(), "Error: failed to read JWT token from stdin: unexpected newline\n");
}

TEST_F(ConnServerE2E, PlainModeAnswersOnItsClientConnection) {
  Child child({kuv, "connserver", "--conn", "ignored"},
              ServerEnv({"VORNTERM_JWT=" + host->ClientToken("", "plainconn")}));
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(child.ReadLine(), "HAVE-JWT");
  EXPECT_EQ(child.ReadLine(), "running kuv connserver (plainconn)") << child.Stderr();
  // Its statistics name the token's connection and come from its route.
  auto ev = WaitSeen("eventpublish");
  ASSERT_TRUE(ev);
  EXPECT_NE(ev->Data.bytes.find("\"scopes\":[\"plainconn\"]"), std::string::npos) << ev->Data.bytes;
  ASSERT_TRUE(ev->Source.starts_with("proc:")) << ev->Source;
  auto info = host->Call(ev->Source, "remotegetinfo");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_NE(info->bytes.find("\"homedir\":\"" + home + "\""), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(LocalSock())) << "plain mode has no listener";
  ::kill(child.pid(), SIGTERM);
  child.Wait();
}

std::string DevLogPath(uid_t uid) { return "/tmp/vornterm-connserver-" + std::to_string(uid) + ".log"; }

// The development log's path is fixed for each user. As root, kuv runs as a
// user id of its own, one with no log, so that a log left by a manual run is
// never touched: the setpriv words to put before kuv's argv, and that uid.
// Otherwise kuv runs as the test itself (no words).
std::vector<std::string> DevLogUser(const std::string& dir, const std::string& home, uid_t& uid) {
  uid = ::getuid();
  struct stat st;
  if (uid != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) return {};
  for (uid = 2000000000 + static_cast<uid_t>(::getpid()) % 100000; ::lstat(DevLogPath(uid).c_str(), &st) == 0;) ++uid;
  const std::string id = std::to_string(uid);
  EXPECT_EQ(::chmod(dir.c_str(), 0711), 0);
  EXPECT_EQ(::chown(home.c_str(), uid, uid), 0);
  return {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
}

TEST_F(ConnServerE2E, DevModeLogsWithPidAndMicrosecondsAndNeverFollowsLink) {
  uid_t uid;
  std::vector<std::string> asUser = DevLogUser(dir, home, uid);
  struct stat st;
  const std::string logPath = DevLogPath(uid);
  if (::lstat(logPath.c_str(), &st) == 0) {
    GTEST_SKIP() << logPath << " exists; not touching it (as root the test would use a user id of its own)";
  }
  base::ScopeExit removeOnExit([&logPath] { (void)::unlink(logPath.c_str()); });
  auto argv = [&](std::vector<std::string> args) {
    args.insert(args.begin(), asUser.begin(), asUser.end());
    return args;
  };

  // A link planted at the fixed path is not followed: its target stays empty.
  std::string target = dir + "/target";
  std::ofstream(target).close();
  ASSERT_EQ(::symlink(target.c_str(), logPath.c_str()), 0);
  {
    Child child(argv({kuv, "connserver", "--dev"}), ServerEnv());
    ASSERT_TRUE(child.ok());
    EXPECT_EQ(child.Wait(), 1);
    EXPECT_TRUE(child.Stderr().starts_with("failed to open log file: ")) << child.Stderr();
    EXPECT_NE(child.Stderr().find("Error: --conn parameter is required\n"), std::string::npos);
  }
  EXPECT_EQ(std::filesystem::file_size(target), 0u);
  ASSERT_EQ(::unlink(logPath.c_str()), 0);

  // Nor is a second name of a file of the user's own (which another user
  // can give it there when hard links are not protected): it is not
  // written either.
  {
    std::ofstream(target) << "the user's own\n";
    if (uid != ::getuid()) {
      ASSERT_EQ(::chown(target.c_str(), uid, uid), 0);
    }
    ASSERT_EQ(::link(target.c_str(), logPath.c_str()), 0);
    Child child(argv({kuv, "connserver", "--dev"}), ServerEnv());
    ASSERT_TRUE(child.ok());
    EXPECT_EQ(child.Wait(), 1);
    EXPECT_TRUE(child.Stderr().starts_with("failed to open log file: open " + logPath + ": has 2 links\n"))
        << child.Stderr();
    std::ifstream f(target);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>()), "the user's own\n");
    ASSERT_EQ(::unlink(logPath.c_str()), 0);
  }

  // With no file there: it is made, and lines carry the pid and microseconds.
  Child child(argv({kuv, "connserver", "--dev", "--router", "--conn", "dev"}), ServerEnv());
  ASSERT_TRUE(child.ok());
  child.CloseStdin();
  EXPECT_EQ(child.Wait(), 0);
  std::string err = child.Stderr();
  std::string prefix = "[PID:" + std::to_string(child.pid()) + "] ";
  ASSERT_TRUE(err.starts_with(prefix)) << err;
  // "2006/01/02 15:04:05.000000 starting connserver router"
  std::string first = err.substr(prefix.size(), err.find('\n') - prefix.size());
  ASSERT_GE(first.size(), 27u) << first;
  EXPECT_EQ(first[19], '.') << first;
  EXPECT_EQ(first.substr(27), "starting connserver router");
  std::ifstream f(logPath);
  std::string fileText((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(fileText.find(prefix), std::string::npos);
  EXPECT_NE(fileText.find("starting connserver router"), std::string::npos);
  ASSERT_EQ(::lstat(logPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the log is for its owner only";
}

// Anyone can create a file in /tmp under the log's name first. One that is
// not the user's own, however open its mode, gets none of its log lines.
TEST_F(ConnServerE2E, DevModeNeverWritesALogAnotherUserCreated) {
  uid_t uid;
  std::vector<std::string> asUser = DevLogUser(dir, home, uid);
  if (asUser.empty()) GTEST_SKIP() << "needs root and setpriv, to run kuv as a user other than the file's owner";
  const std::string logPath = DevLogPath(uid);
  base::ScopeExit removeOnExit([&logPath] { (void)::unlink(logPath.c_str()); });
  // Made by root, the owner of /tmp, so the kernel's protected_regular rule
  // (when on) does not refuse the open itself.
  {
    base::UniqueFd fd(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    ASSERT_TRUE(fd.valid()) << logPath << ": " << std::strerror(errno);
    ASSERT_EQ(::fchmod(fd.get(), 0666), 0);
    ASSERT_EQ(::write(fd.get(), "theirs\n", 7), 7);
  }
  std::vector<std::string> args = asUser;
  args.insert(args.end(), {kuv, "connserver", "--dev", "--router", "--conn", "dev"});
  Child child(args, ServerEnv());
  ASSERT_TRUE(child.ok());
  child.CloseStdin();
  EXPECT_EQ(child.Wait(), 0);
  const std::string err = child.Stderr();
  EXPECT_TRUE(err.starts_with("failed to open log file: ")) << err;
  // Logging goes on to standard error alone.
  EXPECT_NE(err.find("starting connserver router"), std::string::npos) << err;
  std::ifstream f(logPath);
  std::string fileText((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(fileText, "theirs\n");
}

// The SIGUSR1 dump goes to one fixed name in /tmp. A hard link there to a
// file of the user's own is not that file's to be overwritten: the dump is
// refused and logged, and once the name is free again a dump is written.
TEST_F(ConnServerE2E, TheStackDumpNeverWritesThroughAHardLink) {
  const std::string dumpPath = "/tmp/vornterm-usr1-dump.log";
  struct stat st;
  if (::lstat(dumpPath.c_str(), &st) == 0) GTEST_SKIP() << dumpPath << " exists; not touching it";
  base::ScopeExit removeOnExit([&dumpPath] { (void)::unlink(dumpPath.c_str()); });
  const std::string precious = dir + "/precious";
  std::ofstream(precious) << "precious\n";
  ASSERT_EQ(::link(precious.c_str(), dumpPath.c_str()), 0);

  Child child({kuv, "connserver", "--router", "--conn", "dump"}, ServerEnv());
  ASSERT_TRUE(child.ok());
  StdioBridge bridge(*host, child);
  ASSERT_TRUE(host->WaitForRoute("conn:dump")) << child.Stderr();
  const std::string refused = "error creating dump file \"" + dumpPath + "\": open " + dumpPath + ": has 2 links";
  ASSERT_EQ(::kill(child.pid(), SIGUSR1), 0);
  EXPECT_TRUE(testutil::WaitUntil([&] { return child.Stderr().find(refused) != std::string::npos; },
                                  std::chrono::duration_cast<std::chrono::milliseconds>(kWait), "the refusal"))
      << child.Stderr();
  std::ifstream f(precious);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>()), "precious\n");

  ASSERT_EQ(::unlink(dumpPath.c_str()), 0);
  ASSERT_EQ(::kill(child.pid(), SIGUSR1), 0);
  EXPECT_TRUE(testutil::WaitUntil([&] { return std::filesystem::exists(dumpPath) && std::filesystem::file_size(dumpPath) > 0; },
                                  std::chrono::duration_cast<std::chrono::milliseconds>(kWait), "a dump"));
  child.CloseStdin();
  EXPECT_EQ(child.Wait(), 0) << child.Stderr();
}

// A data directory that another user owns (and may write to) is not the
// server's to listen in: whoever owns it could swap the socket and take the
// tokens of the clients that connect. The server refuses to start its
// listener, naming the directory; in a directory of its own that others may
// write to, it tightens the directory and listens.
TEST_F(ConnServerE2E, TheListenerRefusesADataDirectoryOfAnotherUser) {
  if (::getuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  const uid_t user = 65531, other = 65532;
  ASSERT_EQ(::chmod(dir.c_str(), 0711), 0);
  struct Case {
    std::string name;
    uid_t owner;
    bool refused;
  };
  const Case kCases[] = {{"another user's", other, true}, {"ours", user, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string data = home + "/.vornterm";
    std::filesystem::remove_all(data);
    std::filesystem::create_directories(data);
    ASSERT_EQ(::chown(home.c_str(), user, user), 0);
    ASSERT_EQ(::chown(data.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(data.c_str(), 0777), 0);
    Child child({"/usr/bin/setpriv", "--reuid=65531", "--regid=65531", "--clear-groups", kuv, "connserver", "--router",
                 "--conn", "dirs"},
                ServerEnv());
    ASSERT_TRUE(child.ok());
    StdioBridge bridge(*host, child);
    struct stat st {};
    if (c.refused) {
      // It ends once it has the host's key and tries to listen.
      EXPECT_EQ(child.Wait(), 1);
      EXPECT_NE(child.Stderr().find("Error: cannot create unix listener: error creating listener at " + LocalSock() +
                                    ": directory \"" + data + "\" is owned by uid 65532, not by this user or root\n"),
                std::string::npos)
          << child.Stderr();
      EXPECT_NE(::lstat(LocalSock().c_str(), &st), 0) << "a socket was made in another user's directory";
      EXPECT_FALSE(std::filesystem::exists(data + "/shell")) << "start-up files were written there";
    } else {
      ASSERT_TRUE(testutil::WaitUntil([&] { return ::lstat(LocalSock().c_str(), &st) == 0; },
                                      std::chrono::duration_cast<std::chrono::milliseconds>(kWait), "the listener"))
          << child.Stderr();
      ASSERT_EQ(::stat(data.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0755u);
      child.CloseStdin();
      EXPECT_EQ(child.Wait(), 0) << child.Stderr();
    }
  }
}

// --- peers that misbehave, under the test host as the root router ------------

// Authenticates a local client with a token of its own; its route, or "".
// Request ids are unique, as a real client's are: the router refuses one
// another link's request holds.
std::string AuthenticateLocal(LocalClient& client, const std::string& token) {
  static std::atomic<int> reqs{0};
  client.Send(fmt::format(R"({{"command":"authenticate","reqid":"auth-{}","route":"$control","data":"{}"}})", ++reqs,
                          token));
  auto auth = client.NextMsg();
  if (!auth || !auth->Error.empty()) {
    ADD_FAILURE() << "authenticate: " << (auth ? auth->Error : std::string("no answer"));
    return "";
  }
  auto rtn = json::Unmarshal<kuvrpc::CommandAuthenticateRtnData>(auth->Data.bytes);
  return rtn ? rtn->RouteId : "";
}

// The connection server in the domain-socket mode under the test host, up
// and with its local listener accepting.
class ConnServerUnderHostE2E : public ConnServerE2E {
 protected:
  std::unique_ptr<Child> StartServer(const std::string& conn) {
    auto child = std::make_unique<Child>(std::vector<std::string>{kuv, "connserver", "--router-domainsocket", "--conn", conn},
                                         ServerEnv({"VORNTERM_JWT=" + host->RouterToken(conn)}));
    EXPECT_EQ(child->ReadLine(), "HAVE-JWT");
    EXPECT_TRUE(host->WaitForRoute("conn:" + conn)) << child->Stderr();
    EXPECT_TRUE(ConnectLocalClient()->ok()) << "no listener at " << LocalSock();
    return child;
  }
  void StopServer(Child& child) {
    ::kill(child.pid(), SIGTERM);
    child.Wait();
  }
};

TEST_F(ConnServerUnderHostE2E, LocalLeafCannotReachTheRootControlPlaneNorRetrustTheServersLink) {
  std::unique_ptr<Child> server = StartServer("guard");
  ASSERT_FALSE(HasFailure());
  Child& child = *server;
  const baseds::LinkId serverLink = host->Router()->GetLinkIdForRoute("conn:guard");
  std::unique_ptr<LocalClient> client = ConnectLocalClient();
  ASSERT_TRUE(client->ok());
  const std::string route = AuthenticateLocal(*client, host->ClientToken());
  ASSERT_TRUE(route.starts_with("proc:")) << route;
  ASSERT_TRUE(host->WaitForRoute(route));

  // Its own token, to the root's control plane through the server's router.
  client->Send(R"({"command":"authenticate","reqid":"a2","route":"$control:root","data":")" + host->ClientToken() +
               R"("})");
  auto refused = client->NextMsg();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->ResId, "a2");
  EXPECT_EQ(refused->Error, R"(no route for "$control:root")");

  // The host still sees the server's link as a router carrying both routes,
  // and still reaches the server.
  auto meta = host->Router()->getLinkMeta(serverLink);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->linkKind, "router");
  EXPECT_EQ(meta->sourceRouteId, "");
  EXPECT_EQ(host->Router()->GetLinkIdForRoute(route), serverLink);
  ASSERT_TRUE(host->Call("conn:guard", "remotegetinfo"));
  StopServer(child);
}

// The number under which the server's router knows its upstream, from its log.
baseds::LinkId UpstreamLinkId(Child& child) {
  static const std::string kTail = "#[connserver-upstream]";
  const std::string err = child.Stderr();
  const size_t end = err.find(kTail);
  if (end == std::string::npos) return baseds::NoLinkId;
  size_t begin = end;
  while (begin > 0 && std::isdigit(static_cast<unsigned char>(err[begin - 1]))) --begin;
  return begin < end ? std::stoi(err.substr(begin, end - begin)) : baseds::NoLinkId;
}

// A local leaf naming the server's upstream by its "link:" number: the
// upstream would read the number as one of its own links, maybe the one back
// to the server, and a message could go round for ever. The server has no
// route for it: nothing reaches the root, and the leaf gets the no-route
// answer, as a notice or as the request's error.
TEST_F(ConnServerUnderHostE2E, LinkRouteNamingTheUpstreamHasNoRoute) {
  std::unique_ptr<Child> server = StartServer("loop");
  ASSERT_FALSE(HasFailure());
  const baseds::LinkId upstream = UpstreamLinkId(*server);
  ASSERT_NE(upstream, baseds::NoLinkId) << server->Stderr();
  std::unique_ptr<LocalClient> client = ConnectLocalClient();
  ASSERT_TRUE(client->ok());
  const std::string route = AuthenticateLocal(*client, host->ClientToken());
  ASSERT_TRUE(host->WaitForRoute(route));
  const std::string linkRoute = "link:" + std::to_string(upstream);
  const std::string noRoute = "no route for \"" + linkRoute + "\"";

  client->Send(R"({"command":"test","route":")" + linkRoute + R"(","data":"x"})");
  auto notice = client->NextMsg();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->Command, "message");
  auto text = json::Unmarshal<kuvrpc::CommandMessageData>(notice->Data.bytes);
  ASSERT_TRUE(text) << notice->Data.bytes;
  EXPECT_EQ(text->Message, noRoute);
  client->Send(R"({"command":"test","reqid":"t1","route":")" + linkRoute + R"(","data":"x"})");
  auto answer = client->NextMsg();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->ResId, "t1");
  EXPECT_EQ(answer->Error, noRoute);

  // The host is served, and by then a loop would have carried copies up.
  ASSERT_TRUE(host->Call("conn:loop", "remotegetinfo"));
  EXPECT_LE(host->Received("test").size(), 1u);
  StopServer(*server);
}

// Each client's announce and unannounce reach the root in order, so once
// all have gone none of their routes is left at the root.
TEST_F(ConnServerUnderHostE2E, ThreeHundredShortLivedClientsLeaveNoStaleRouteAtTheRoot) {
  std::unique_ptr<Child> server = StartServer("many");
  ASSERT_FALSE(HasFailure());
  Child& child = *server;
  constexpr int kThreads = 10, kPerThread = 30;
  std::mutex mu;
  std::vector<std::string> routes;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        LocalClient client(LocalSock());
        if (!client.ok()) ADD_FAILURE() << "connect: " << std::strerror(errno);
        std::string route = client.ok() ? AuthenticateLocal(client, host->ClientToken()) : "";
        if (route.empty()) {
          ++failures;
          continue;
        }
        std::lock_guard<std::mutex> lock(mu);
        routes.push_back(route);
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(failures.load(), 0);
  ASSERT_EQ(routes.size(), size_t{kThreads * kPerThread});
  EXPECT_TRUE(testutil::WaitUntil(
      [&] {
        for (const auto& r : routes) {
          if (host->Router()->GetLinkIdForRoute(r) != baseds::NoLinkId) return false;
        }
        return true;
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(kWait), "no route left at the root after their clients went"));
  StopServer(child);
}

// Clients that leave with answers still on their way to them: the writes
// that meet their closed sockets are their going, not errors, and the
// server's log has no line for them.
TEST_F(ConnServerUnderHostE2E, ClientsThatLeaveWithAnswersInFlightLeaveNoLogLine) {
  std::unique_ptr<Child> server = StartServer("leavers");
  ASSERT_FALSE(HasFailure());
  constexpr int kClients = 8, kRequests = 2000;
  for (int c = 0; c < kClients; ++c) {
    SCOPED_TRACE(c);
    LocalClient client(LocalSock());
    ASSERT_TRUE(client.ok());
    ASSERT_FALSE(AuthenticateLocal(client, host->ClientToken(fmt::format("leaver-{}", c))).empty());
    std::string burst;
    for (int i = 0; i < kRequests; ++i) {
      burst += fmt::format(R"({{"command":"test","reqid":"r{}-{}","route":"proc:nowhere"}})", c, i) + "\n";
    }
    ASSERT_TRUE(connharness::SendAll(client.fd(), burst));
    // The first answer is back, and the rest are queued behind it: more
    // than the socket holds, as the client never reads them.
    ASSERT_TRUE(client.Next());
    client.Close();
  }
  ASSERT_TRUE(host->Call("conn:leavers", "remotegetinfo"));
  // The whole log only once the server has exited.
  StopServer(*server);
  EXPECT_EQ(server->Stderr().find("error writing"), std::string::npos) << server->Stderr();
}

// The upstream socket costs the server no thread of its own (no reader, no
// writer, no receive task of the router): the loop that carries the local
// clients carries it too. Idle, the server keeps the main thread (it waits
// for the listener to end), the SIGUSR1 stack-dump watcher, that loop and
// the server endpoint's loop; the shared pool's idle threads and the timer
// service leave within 10 s of their last work.
TEST_F(ConnServerUnderHostE2E, AnIdleServerKeepsNoThreadForItsUpstream) {
  std::unique_ptr<Child> server = StartServer("quiet");
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(host->Call("conn:quiet", "remotegetinfo"));
  constexpr size_t kIdleThreads = 4;
  EXPECT_TRUE(testutil::WaitUntil([&] { return ProcThreads(server->pid()) <= kIdleThreads; }, std::chrono::seconds(60),
                                  "the server's threads down to their idle figure"))
      << ProcThreads(server->pid()) << " threads";
  // Still carried both ways.
  auto info = host->Call("conn:quiet", "remotegetinfo");
  EXPECT_TRUE(info) << info.error().message();
  StopServer(*server);
}

// Idle and flooding peers that never authenticate cost the server a bounded
// number of threads, and the host is served throughout.
TEST_F(ConnServerUnderHostE2E, UnauthenticatedPeersLeaveThreadsBoundedAndTheHostServed) {
  std::unique_ptr<Child> server = StartServer("idle");
  ASSERT_FALSE(HasFailure());
  Child& child = *server;
  ASSERT_TRUE(host->Call("conn:idle", "remotegetinfo"));
  const size_t threadsBefore = ProcThreads(child.pid());
  ASSERT_GT(threadsBefore, 0u);

  // A peer that sends a megabyte without a line end is closed.
  LocalClient flood(LocalSock());
  ASSERT_TRUE(flood.ok());
  const std::string chunk(64 * 1024, 'x');
  for (int i = 0; i < 16; ++i) {
    if (::send(flood.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
  }
  EXPECT_EQ(flood.Next(), std::nullopt);

  std::vector<std::unique_ptr<LocalClient>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<LocalClient>(LocalSock()));
    ASSERT_TRUE(idle.back()->ok()) << i;
  }
  ASSERT_TRUE(host->Call("conn:idle", "remotegetinfo"));
  // The links cost no thread (one event loop carries them all); slack for
  // the pool.
  EXPECT_LE(ProcThreads(child.pid()), threadsBefore + 8);
  for (int i = 0; i < 5; ++i) {
    auto info = host->Call("conn:idle", "remotegetinfo");
    ASSERT_TRUE(info) << info.error().message();
  }
  idle.clear();
  StopServer(child);
}

// Whether the server closes the peer's connection (within kWait), with
// nothing sent to it.
bool ClosedByServer(LocalClient& c) {
  pollfd p{c.fd(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) <= 0) return false;
  char b;
  return ::read(c.fd(), &b, 1) <= 0;
}

// Peers that hold links open without authenticating cannot keep an honest
// client out: each new link closes the oldest unauthenticated one, so a real
// kuv command is served at once behind 16 idle peers and 200 more, and every
// one of them is closed, at the latest by its handshake deadline.
TEST_F(ConnServerUnderHostE2E, IdlePeersNeverLockARealClientOut) {
  std::unique_ptr<Child> server = StartServer("crowd");
  ASSERT_FALSE(HasFailure());
  host->SetReply("testmultiarg", {.Data = R"("served through the crowd")"});
  std::vector<std::unique_ptr<LocalClient>> idle;
  for (int i = 0; i < 16 + 200; ++i) {
    idle.push_back(std::make_unique<LocalClient>(LocalSock()));
    ASSERT_TRUE(idle.back()->ok()) << i;
  }
  vornjwt::VornJwtClaims claims;
  claims.ProcRoute = true;
  claims.Sock = LocalSock();
  Child kuvCmd({kuv, "test"}, ServerEnv({"VORNTERM_JWT=" + host->SignToken(claims)}));
  ASSERT_TRUE(kuvCmd.ok());
  EXPECT_EQ(kuvCmd.ReadLine(), "served through the crowd");
  EXPECT_EQ(kuvCmd.Wait(), 0) << kuvCmd.Stderr();
  ASSERT_TRUE(host->Call("conn:crowd", "remotegetinfo"));

  size_t closed = 0;
  for (auto& c : idle) closed += ClosedByServer(*c);
  EXPECT_EQ(closed, idle.size());
  idle.clear();
  // The whole log only once the server has exited: a line written just
  // before a close may still be on its way to the test's reader.
  StopServer(*server);
  const std::string log = server->Stderr();
  EXPECT_NE(log.find("[conn] closing unauthenticated link "), std::string::npos);
  EXPECT_NE(log.find(": more than 16 waiting"), std::string::npos);
  EXPECT_NE(log.find("did not authenticate within 10s, closing it"), std::string::npos);
}

// The answer to a local client's "authenticate" with token: its error text,
// "" on success.
std::string AuthenticateError(LocalClient& client, const std::string& token) {
  static std::atomic<int> reqs{0};
  const std::string reqId = fmt::format("lim-{}", ++reqs);
  client.Send(fmt::format(R"({{"command":"authenticate","reqid":"{}","route":"$control","data":"{}"}})", reqId,
                          token));
  auto auth = client.Response(reqId);
  return auth ? auth->Error : std::string("no answer");
}

// Authenticated local links are bounded, per token (a link past it is told
// why and closed) and in all, where a newcomer of a token holding fewer takes
// the place of an idle link of a token holding the most, so no token shuts
// other clients out; the host is served throughout.
TEST_F(ConnServerUnderHostE2E, AuthenticatedLocalLinksAreBoundedPerTokenAndInAll) {
  std::unique_ptr<Child> server = StartServer("many");
  ASSERT_FALSE(HasFailure());
  std::vector<std::unique_ptr<LocalClient>> links;
  auto open = [&](const std::string& token) -> std::string {
    links.push_back(std::make_unique<LocalClient>(LocalSock()));
    if (!links.back()->ok()) return "connect failed";
    return AuthenticateError(*links.back(), token);
  };
  const std::string reused = host->ClientToken();
  for (int i = 0; i < 32; ++i) ASSERT_EQ(open(reused), "") << i;
  EXPECT_EQ(open(reused), "too many links for this token (at most 32)");
  EXPECT_TRUE(ClosedByServer(*links.back()));
  links.pop_back();
  ASSERT_TRUE(host->Call("conn:many", "remotegetinfo"));

  // Other tokens go on to the bound of all local links.
  std::string token;
  for (size_t i = 0; links.size() < 512; ++i) {
    if (i % 32 == 0) token = host->ClientToken("", fmt::format("c{}", i));
    ASSERT_EQ(open(token), "") << links.size();
  }
  ASSERT_TRUE(host->Call("conn:many", "remotegetinfo"));
  EXPECT_EQ(open(host->ClientToken("", "one-more")), "");
  // Exactly one of the others was closed to make room for it.
  std::set<size_t> closed;
  auto lookForClosed = [&] {
    for (size_t i = 0; i + 1 < links.size(); ++i) {
      if (closed.contains(i)) continue;
      pollfd p{links[i]->fd(), POLLIN, 0};
      char b;
      if (::poll(&p, 1, 0) > 0 && ::read(links[i]->fd(), &b, 1) <= 0) closed.insert(i);
    }
    return !closed.empty();
  };
  EXPECT_TRUE(testutil::WaitUntil(lookForClosed, kWait, "an idle link to give way"));
  (void)lookForClosed();
  EXPECT_EQ(closed.size(), 1u);
  auto info = host->Call("conn:many", "remotegetinfo");
  ASSERT_TRUE(info) << info.error().message();
  links.clear();
  StopServer(*server);
}

// A client token of the test host for a process of its own, naming the
// connection server's local socket; jti makes each text its own token.
std::string LocalClientToken(testhost::TestHost& host, const std::string& sock, const std::string& jti = "") {
  vornjwt::VornJwtClaims claims;
  claims.ProcRoute = true;
  claims.Sock = sock;
  claims.ID = jti;
  return host.SignToken(claims);
}

// Many shells starting together each run a kuv command at once: every one
// is served, with one token among them all or each with its own, however
// far past the number of links that may wait unauthenticated.
TEST_F(ConnServerUnderHostE2E, HonestBurstsOfClientsAreAllServed) {
  std::unique_ptr<Child> server = StartServer("burst");
  ASSERT_FALSE(HasFailure());
  host->SetReply("testmultiarg", {.Data = R"("served in the burst")"});
  struct Case {
    std::string name;
    int clients;
    bool oneToken;
  };
  const Case kCases[] = {{"32 at once with one token", 32, true}, {"64 at once with distinct tokens", 64, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string shared = LocalClientToken(*host, LocalSock());
    // Each waits for a line before it becomes `kuv test`, so all of them
    // start at once.
    std::vector<std::unique_ptr<Child>> cmds;
    for (int i = 0; i < c.clients; ++i) {
      const std::string token = c.oneToken ? shared : LocalClientToken(*host, LocalSock(), c.name + std::to_string(i));
      cmds.push_back(std::make_unique<Child>(std::vector<std::string>{"/bin/sh", "-c", "read go; exec \"$0\" test", kuv},
                                             ServerEnv({"VORNTERM_JWT=" + token})));
    }
    for (auto& cmd : cmds) EXPECT_TRUE(cmd->WriteStdin("go\n"));
    int served = 0;
    for (auto& cmd : cmds) {
      const auto line = cmd->ReadLine();
      const int code = cmd->Wait();
      if (code == 0 && line == "served in the burst") {
        ++served;
      } else {
        ADD_FAILURE() << "exit " << code << ": " << cmd->Stderr();
      }
    }
    EXPECT_EQ(served, c.clients);
  }
  ASSERT_TRUE(host->Call("conn:burst", "remotegetinfo"));
  StopServer(*server);
}

// Peers that connect and close as fast as they can, from four threads,
// never cost an honest command its link: twenty in a row are all served.
TEST_F(ConnServerUnderHostE2E, ConnectCloseChurnNeverCostsAnHonestCommandItsLink) {
  std::unique_ptr<Child> server = StartServer("churn");
  ASSERT_FALSE(HasFailure());
  host->SetReply("testmultiarg", {.Data = R"("served beside the churn")"});
  const std::string sock = LocalSock();
  connharness::ConnectCloseChurn churn(sock, 4);
  ASSERT_TRUE(churn.WaitBegun());
  const std::string token = LocalClientToken(*host, sock);
  int served = 0;
  for (int i = 0; i < 20; ++i) {
    Child cmd({kuv, "test"}, ServerEnv({"VORNTERM_JWT=" + token}));
    const auto line = cmd.ReadLine();
    const int code = cmd.Wait();
    if (code == 0 && line == "served beside the churn") {
      ++served;
    } else {
      ADD_FAILURE() << "command " << i << ": exit " << code << ": " << cmd.Stderr();
    }
  }
  EXPECT_EQ(served, 20);
  churn.Stop();
  ASSERT_TRUE(host->Call("conn:churn", "remotegetinfo"));
  StopServer(*server);
}

// The last character of a token's signature can be written 16 ways that
// carry the same bytes. Only the way the host wrote it authenticates, so
// one token cannot pass for 16 in the count of links per token.
TEST_F(ConnServerUnderHostE2E, OnlyTheCanonicalTextOfATokenAuthenticates) {
  std::unique_ptr<Child> server = StartServer("texts");
  ASSERT_FALSE(HasFailure());
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::string token = host->ClientToken();
  const size_t last = kAlphabet.find(token.back());
  ASSERT_EQ(last % 16, 0u);
  std::vector<std::unique_ptr<LocalClient>> links;
  for (size_t spare = 0; spare < 16; ++spare) {
    SCOPED_TRACE(spare);
    std::string text = token;
    text.back() = kAlphabet[last + spare];
    links.push_back(std::make_unique<LocalClient>(LocalSock()));
    ASSERT_TRUE(links.back()->ok());
    EXPECT_EQ(AuthenticateError(*links.back(), text),
              spare == 0 ? ""
                         : "error validating token: failed to parse token: token is malformed: could not base64 "
                           "decode signature: illegal base64 data at input byte 85");
  }
  StopServer(*server);
}

// Texts a peer chose reach the server's log with their control bytes
// escaped: a line break cannot start a line of the peer's own (here one
// that claims a router authenticated) and no escape sequence reaches a
// terminal showing the log. Ordinary values keep their form.
TEST_F(ConnServerUnderHostE2E, APeersTextsCannotForgeALogLine) {
  std::unique_ptr<Child> server = StartServer("forge");
  ASSERT_FALSE(HasFailure());
  const std::string forged = "kuvrouter authenticate success linkid=99 (router)";
  {
    std::unique_ptr<LocalClient> stranger = ConnectLocalClient();
    ASSERT_TRUE(stranger->ok());
    stranger->Send(R"({"command":"controlgetrouteid\n)" + forged + R"(\u001b[2J","reqid":"f1","route":"$control","source":"s\r)" +
                   forged + R"(\u001b]0;title\u0007"})");
    auto answer = stranger->NextMsg();
    ASSERT_TRUE(answer);
  }
  // A job id from a caller, logged before it is checked, on the server's
  // standard output.
  auto rc = host->Call("conn:forge", "remotereconnecttojobmanager",
                       json::RawMessage{R"({"jobid":"x\n)" + forged + R"(\u001b[2J","jobmanagerpid":1})"});
  ASSERT_TRUE(rc) << rc.error().message();
  std::string out;
  for (;;) {
    auto line = server->ReadLine();
    if (!line) break;
    out += *line + "\n";
    if (line->find("RemoteReconnectToJobManagerCommand: reconnecting") != std::string::npos) break;
  }
  StopServer(*server);
  const std::string err = server->Stderr();
  for (const std::string* log : {&err, static_cast<const std::string*>(&out)}) {
    EXPECT_EQ(log->find('\x1b'), std::string::npos) << *log;
    EXPECT_EQ(log->find('\x07'), std::string::npos) << *log;
    std::istringstream lines(*log);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_FALSE(line.starts_with(forged)) << line;
      EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    }
  }
  EXPECT_NE(err.find("command=controlgetrouteid\\n" + forged + "\\x1b[2J source=s\\r" + forged + "\\x1b]0;title\\a"),
            std::string::npos)
      << err;
  EXPECT_NE(out.find("RemoteReconnectToJobManagerCommand: reconnecting, jobid=x\\n" + forged + "\\x1b[2J\n"),
            std::string::npos)
      << out;
}

// The process list comes from the machine itself: a process the test started
// is listed with its pid, parent, command and owner, and a signal sent
// through the server ends it. As root the process runs as another user, so
// its user name must come from its own user id, not the server's.
TEST_F(ConnServerUnderHostE2E, ProcessListShowsAProcessTheTestStartedAndItsSignalEndsIt) {
  std::vector<std::string> argv = {"/bin/sleep", "600"};
  uid_t uid = ::geteuid();
  if (uid == 0 && ::access("/usr/bin/setpriv", X_OK) == 0) {
    uid = 65534;
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  const passwd* pw = ::getpwuid(uid);
  ASSERT_NE(pw, nullptr) << "uid " << uid << " has no user name";
  const std::string userName = pw->pw_name;
  Child sleeper(argv, {"PATH=/usr/bin:/bin"});
  ASSERT_TRUE(sleeper.ok());
  const std::string pid = std::to_string(sleeper.pid());
  // setpriv, if any, has become sleep.
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        std::ifstream f("/proc/" + pid + "/comm");
        std::string comm;
        std::getline(f, comm);
        return comm == "sleep";
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(kWait), "the child to become sleep"));

  std::unique_ptr<Child> server = StartServer("procs");
  ASSERT_FALSE(HasFailure());
  auto list = host->Call("conn:procs", "remoteprocesslist",
                         json::RawMessage{R"({"textsearch":")" + pid + R"(","limit":500})"});
  ASSERT_TRUE(list) << list.error().message();
  auto resp = json::Unmarshal<kuvrpc::ProcessListResponse>(list->bytes);
  ASSERT_TRUE(resp) << list->bytes;
  ASSERT_TRUE(resp->Processes);
  const kuvrpc::ProcessInfo* row = nullptr;
  for (const auto& p : *resp->Processes) {
    if (p.Pid == sleeper.pid()) row = &p;
  }
  ASSERT_NE(row, nullptr) << "pid " << pid << " is not listed: " << list->bytes;
  EXPECT_EQ(row->Ppid, ::getpid());
  EXPECT_EQ(row->Command, "sleep");
  EXPECT_EQ(row->User, userName);
  EXPECT_EQ(row->Status, "sleeping");
  EXPECT_EQ(row->NumThreads, 1);
  EXPECT_GT(row->Mem, 0);
  EXPECT_EQ(resp->Platform, "linux");
  EXPECT_GT(resp->Summary.Total, 1);
  EXPECT_GE(resp->TotalCount, resp->FilteredCount);

  auto signalled = host->Call("conn:procs", "remoteprocesssignal",
                              json::RawMessage{R"({"pid":)" + pid + R"(,"signal":"term"})"});
  ASSERT_TRUE(signalled) << signalled.error().message();
  EXPECT_EQ(sleeper.Wait(), 128 + SIGTERM);
  StopServer(*server);
}

// --- the router mode over a real SSH session on loopback ----------------------

// The command line sshd hands to the remote shell: the program kuv as a
// connection server under --router for conn, with its own home. Each word is quoted, so a checkout or
// a scratch directory whose path holds a blank or a quote still runs.
std::string RemoteServerCommand(const std::string& kuv, const std::string& home, const std::string& conn) {
  return "HOME=" + shellutil::HardQuote(home) + " " + shellutil::HardQuote(kuv) +
         " connserver --router --conn " + shellutil::HardQuote(conn);
}

TEST_F(ConnServerE2E, RouterModeOverRealSshSession) {
  if (std::string why = SshLoopback::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  SshLoopback ssh(dir);
  ASSERT_TRUE(ssh.ok());
  std::unique_ptr<Child> child = ssh.Start(RemoteServerCommand(kuv, home, "sshbox"), ServerEnv());
  ASSERT_TRUE(child->ok());
  StdioBridge bridge(*host, *child);
  if (!host->WaitForRoute("conn:sshbox")) {
    std::string err = child->Stderr();
    if (SshLoopback::CannotRunHere(err)) GTEST_SKIP() << "sshd cannot run here: " << err;
    FAIL() << "no route over SSH: " << err;
  }
  auto info = host->Call("conn:sshbox", "remotegetinfo");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_NE(info->bytes.find("\"homedir\":\"" + home + "\""), std::string::npos) << info->bytes;
  ASSERT_NO_FATAL_FAILURE(CheckLocalClientRoad());
  child->CloseStdin();
  EXPECT_EQ(child->Wait(), 0) << child->Stderr();
}

// --- files between two connection servers, each over its own SSH session -------

// A connection server over SSH with a home of its own (so neither replaces
// the other's local socket), joined to the test host's router.
struct SshConnServer {
  std::string name, home;
  std::unique_ptr<Child> child;
  std::unique_ptr<StdioBridge> bridge;
};

TEST_F(ConnServerE2E, FilesStreamAndCopyBetweenTwoConnectionServersOverSsh) {
  if (std::string why = SshLoopback::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  SshLoopback ssh(dir);
  ASSERT_TRUE(ssh.ok());
  SshConnServer servers[2] = {{"a", dir + "/home-a", nullptr, nullptr}, {"b", dir + "/home-b", nullptr, nullptr}};
  for (SshConnServer& s : servers) {
    std::filesystem::create_directories(s.home);
    s.child = ssh.Start(RemoteServerCommand(kuv, s.home, s.name), ServerEnv());
    ASSERT_TRUE(s.child->ok());
    s.bridge = std::make_unique<StdioBridge>(*host, *s.child);
  }
  for (SshConnServer& s : servers) {
    if (!host->WaitForRoute("conn:" + s.name)) {
      std::string err = s.child->Stderr();
      if (SshLoopback::CannotRunHere(err)) GTEST_SKIP() << "sshd cannot run here: " << err;
      FAIL() << "no route over SSH for " << s.name << ": " << err;
    }
  }
  std::string content(3 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) ^ (i >> 9));
  std::string src = servers[1].home + "/src.bin";
  std::ofstream(src, std::ios::binary) << content;
  ASSERT_EQ(::chmod(src.c_str(), 0640), 0);

  // The host reads a range of b's file through a stream of its own.
  auto reader = kuvutil::MakeKuvRpc(kuvrpc::RpcContext{.RouteId = "proc:e2ereader"}, nullptr, "proc:e2ereader");
  ASSERT_TRUE(host->Router()->RegisterTrustedLeaf(reader, "proc:e2ereader"));
  {
    auto [stream, meta] = reader->StreamBroker()->CreateStreamReader("proc:e2ereader", "conn:b", 1 << 20);
    kuvrpc::RpcOpts opts;
    opts.Route = "conn:b";
    auto info = kuvclient::RemoteFileStreamCommand(
        reader, kuvrpc::CommandRemoteFileStreamData{.Path = "~/src.bin", .ByteRange = "1000-", .StreamMeta = meta},
        &opts);
    ASSERT_TRUE(info) << info.error().message();
    ASSERT_TRUE(*info);
    EXPECT_EQ((*info)->Path, "~/src.bin");
    EXPECT_EQ((*info)->Size, static_cast<int64_t>(content.size()));
    std::string got, buf(1 << 16, '\0');
    for (;;) {
      auto n = stream->Read(buf.data(), buf.size());
      if (!n) {
        EXPECT_EQ(n.error().message(), "EOF");
        break;
      }
      got.append(buf.data(), *n);
    }
    (void)stream->Close();
    EXPECT_TRUE(got == content.substr(1000)) << got.size();
  }
  reader->InputCh->Close();

  // a copies from b, then b copies back from a into a directory.
  auto copied = host->Call("conn:a", "remotefilecopy",
                           json::RawMessage{R"({"srcuri":"kuv://b/~/src.bin","desturi":"kuv://a/~/copy.bin"})"}, 30000);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(copied->bytes, "false");
  std::string dest = servers[0].home + "/copy.bin";
  std::ifstream f(dest, std::ios::binary);
  std::string destText((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(destText == content) << destText.size();
  struct stat st;
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  std::string line;
  ASSERT_TRUE(servers[0].bridge->WaitForRawLine("RemoteFileCopyCommand: done; 1 file copied in ", &line));
  EXPECT_NE(line.find(", total of 3.0000 MB, "), std::string::npos) << line;

  std::filesystem::create_directories(servers[1].home + "/back");
  copied = host->Call("conn:b", "remotefilecopy",
                      json::RawMessage{R"({"srcuri":"kuv://a/~/copy.bin","desturi":"kuv://b/~/back/"})"}, 30000);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_TRUE(std::filesystem::exists(servers[1].home + "/back/copy.bin"));
  EXPECT_EQ(std::filesystem::file_size(servers[1].home + "/back/copy.bin"), content.size());

  // Refusals travel back as the request's error.
  auto refused = host->Call("conn:a", "remotefilecopy",
                            json::RawMessage{R"({"srcuri":"kuv://b/~/src.bin","desturi":"kuv://a/~/copy.bin"})"}, 30000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "file already exists at \"" + dest +
                                           "\", set overwrite flag to delete the existing file");

  for (SshConnServer& s : servers) {
    s.child->CloseStdin();
    EXPECT_EQ(s.child->Wait(), 0) << s.child->Stderr();
  }
}

}  // namespace
