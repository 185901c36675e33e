#include "pkg/kuvrpc/kuvremote/remotejob.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/uuid.h"
#include "pkg/json/json.h"
#include "pkg/kuvrpc/kuvremote/connserver.h"
#include "pkg/kuvrpc/kuvremote/kuvremote.h"
#include "pkg/kuvutil/kuvrouter.h"
#include "pkg/kuvutil/routertest.h"
#include "pkg/kuvutil/rpcmessage.h"
#include "pkg/rt/task.h"
#include "pkg/testutil/linesocket.h"
#include "pkg/testutil/waituntil.h"
#include "pkg/util/procinfo/procinfo.h"
#include "pkg/vornbase/vornbase.h"

namespace kuvremote {
namespace {

// Writes text into a pipe from a task of its own and returns the read end.
base::UniqueFd PipeWith(std::string text, std::thread* writer) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  *writer = std::thread([fd = fds[1], text = std::move(text)] {
    std::string_view rest = text;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
  });
  return base::UniqueFd(fds[0]);
}

TEST(ReadPipeLinesTest, LinesEndsAndLimits) {
  struct Case {
    std::string name, input;
    std::vector<std::string> want;
    std::string err;  // "" for a stop by the callback
    std::string stopAt;
  };
  const std::string longest(kJobPipeMaxLine, 'z'), longer(kJobPipeMaxLine + 1, 'z');
  const std::string longestThenNext = longest + "\nnext\n", okThenLonger = "ok\n" + longer + "\n";
  const Case kCases[] = {
      {"lines then EOF", "a\nbb\n", {"a", "bb"}, "EOF", ""},
      {"a last line without its feed", "a\nrest", {"a", "rest"}, "EOF", ""},
      {"stop at the marker", "x\nVorn-JobManagerStart\nafter\n", {"x", "Vorn-JobManagerStart"}, "", "Vorn-JobManagerStart"},
      {"the longest line", longestThenNext, {longest, "next"}, "EOF", ""},
      {"a longer line", okThenLonger, {"ok"}, "token too long", ""},
      {"a longer line never ended", longer, {}, "token too long", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::thread writer;
    base::UniqueFd fd = PipeWith(c.input, &writer);
    std::vector<std::string> got;
    auto r = ReadPipeLines(fd.get(), [&](std::string line) {
      got.push_back(line);
      return c.stopAt.empty() || line != c.stopAt;
    });
    fd.reset();
    writer.join();
    EXPECT_EQ(got, c.want);
    if (c.err.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

TEST(JobManagerEnvTest, DropsTheServersTokenAndPutsTheKeyLast) {
  const std::vector<std::string> env = {"VORNTERM_PUBLICKEY=old", "HOME=/h", "VORNTERM_JWT=secret",
                                        "VORNTERM_JWTX=kept", "PATH=/bin"};
  EXPECT_EQ(JobManagerEnv(env, "KEY"), (std::vector<std::string>{"VORNTERM_PUBLICKEY=old", "HOME=/h",
                                                                  "VORNTERM_JWTX=kept", "PATH=/bin",
                                                                  "VORNTERM_PUBLICKEY=KEY"}));
  EXPECT_EQ(JobManagerEnv(env, ""),
            (std::vector<std::string>{"VORNTERM_PUBLICKEY=old", "HOME=/h", "VORNTERM_JWTX=kept", "PATH=/bin"}));
}

TEST(IsProcessRunningTest, PidAndStartTimeTogether) {
  auto self = procinfo::GetProcStartTimeMs(::getpid());
  ASSERT_TRUE(self);
  struct Case {
    std::string name;
    int64_t pid, startTs;
    bool want;
  };
  const Case kCases[] = {
      {"this process", ::getpid(), *self, true},
      {"another start time", ::getpid(), *self - 1, false},
      {"pid 0", 0, *self, false},
      {"negative pid", -1, *self, false},
      {"beyond any pid", int64_t{1} << 40, *self, false},
      {"no such process", 0x7ffffff0, *self, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = isProcessRunning(c.pid, c.startTs);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(StartJobManagerProcessTest, ReapsOnEveryPathAndSignalsOnlyTheLiveProcess) {
  // A program that cannot run: the error names it, and nothing is left.
  auto missing = StartJobManagerProcess("/nonexistent/kuv", {"/nonexistent/kuv"}, {}, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "cannot start job manager: fork/exec /nonexistent/kuv: no such file or directory");

  // A process that reads its token line and answers on descriptor 3.
  std::string reaped;
  std::mutex mu;
  auto started = StartJobManagerProcess(
      "/bin/sh", {"/bin/sh", "-c", "read line; echo \"got:$line\" >&3; echo out; echo err >&2; exec 3>&-; exec sleep 1000"},
      {"PATH=/usr/bin:/bin"}, [&](const std::string& status) {
        std::lock_guard<std::mutex> g(mu);
        reaped = status;
      });
  ASSERT_TRUE(started) << started.error().message();
  auto proc = started->Proc;
  EXPECT_EQ(FindStartedJobManager(proc->Pid()), proc);
  ASSERT_EQ(::write(started->Stdin.get(), "tok\n", 4), 4);
  started->Stdin.reset();
  std::vector<std::string> ready;
  EXPECT_FALSE(ReadPipeLines(started->Ready.get(), [&](std::string l) {
    ready.push_back(l);
    return true;
  }));
  EXPECT_EQ(ready, std::vector<std::string>{"got:tok"});
  EXPECT_FALSE(proc->Exited());
  EXPECT_TRUE(proc->Signal(SIGKILL));
  EXPECT_TRUE(proc->WaitReaped(std::chrono::seconds(20)));
  EXPECT_TRUE(proc->Exited());
  EXPECT_FALSE(proc->Signal(SIGTERM)) << "a reaped process must not be signalled";
  EXPECT_EQ(FindStartedJobManager(proc->Pid()), nullptr);
  int status = 0;
  EXPECT_EQ(::waitpid(proc->Pid(), &status, WNOHANG), -1) << "not reaped by its wait task";
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(reaped, "signal 9");
}

// The server's log, kept whole. A line that starts with the held prefix
// waits in Write until Release, as a write to a full log pipe would: the
// task that logs it stands still there.
class HeldLog final : public base::Writer {
 public:
  base::Result<size_t> Write(std::string_view data) override {
    std::unique_lock<std::mutex> g(mu_);
    text_.append(data);
    if (!hold_.empty() && data.starts_with(hold_)) {
      ++held_;
      cv_.notify_all();
      cv_.wait(g, [&] { return hold_.empty(); });
    }
    cv_.notify_all();
    return data.size();
  }
  void Hold(std::string prefix) {
    std::lock_guard<std::mutex> g(mu_);
    hold_ = std::move(prefix);
  }
  void Release() {
    std::lock_guard<std::mutex> g(mu_);
    hold_.clear();
    cv_.notify_all();
  }
  // Whether a writer stands at the held line (within kWait).
  bool WaitHeld() {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, kuvutil::routertest::kWait, [&] { return held_ > 0; });
  }
  // Whether the log holds what (within kWait).
  bool WaitFor(const std::string& what) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, kuvutil::routertest::kWait, [&] { return text_.find(what) != std::string::npos; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  std::string hold_;
  int held_ = 0;
};

// The connection server's endpoints on its router, the host played by the
// test as the router's upstream, and the job manager played by the test on
// the job's socket: it takes each connection, and binds the job's route and
// answers the server's authentication when the test says so. The job
// manager's pid is this process's (the socket's peer is this process).
class JobConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tasksBefore = rt::GetPoolStats().tasks;
    router = kuvutil::NewKuvRouter();
    peers = std::make_unique<kuvutil::routertest::RouterPeers>(*router);
    host = &peers->Upstream("host");
    log = std::make_shared<HeldLog>();
    ep = setupConnServerRpcClientWithRouter(router, "", "jobs", log, {});
    jobId = base::UUID::NewV4().String();
    path = vornbase::GetRemoteJobSocketPath(jobId);
    ::mkdir(path.substr(0, path.rfind('/')).c_str(), 0700);
    listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(listener.get(), 8), 0);
    auto ts = procinfo::GetProcStartTimeMs(::getpid());
    ASSERT_TRUE(ts);
    startTs = *ts;
  }
  void TearDown() override {
    log->Release();
    listener.reset();
    ::unlink(path.c_str());
    router->Close();
    // The requests' tasks end once their links and the router have gone.
    EXPECT_TRUE(testutil::WaitUntil([&] { return rt::GetPoolStats().tasks <= tasksBefore; },
                                    kuvutil::routertest::kWait, "the server's tasks to end"));
  }

  // The host asks the server to reconnect to the job, as request reqId.
  void SendReconnect(const std::string& reqId) {
    kuvrpc::CommandRemoteReconnectToJobManagerData d{.JobId = jobId,
                                                     .MainServerJwtToken = "host-token",
                                                     .JobManagerPid = ::getpid(),
                                                     .JobManagerStartTs = startTs};
    host->Send(fmt::format(R"({{"command":"remotereconnecttojobmanager","reqid":"{}","route":"conn:jobs","timeout":60000,"data":{}}})",
                           reqId, json::Marshal(d)));
  }
  // The next message to the host that want takes; what it passes over is
  // kept for a later call.
  std::optional<kuvutil::RpcMessage> ToHost(const std::function<bool(const kuvutil::RpcMessage&)>& want) {
    for (auto it = passed.begin(); it != passed.end(); ++it) {
      if (!want(*it)) continue;
      kuvutil::RpcMessage m = *it;
      passed.erase(it);
      return m;
    }
    while (auto m = host->Next()) {
      if (want(*m)) return m;
      passed.push_back(*m);
    }
    return std::nullopt;
  }
  std::optional<kuvrpc::CommandRemoteReconnectToJobManagerRtnData> Reply(const std::string& reqId) {
    auto m = ToHost([&](const kuvutil::RpcMessage& m) { return m.ResId == reqId; });
    if (!m) return std::nullopt;
    EXPECT_EQ(m->Error, "");
    auto rtn = json::Unmarshal<kuvrpc::CommandRemoteReconnectToJobManagerRtnData>(m->Data.bytes);
    if (!rtn) return std::nullopt;
    return *rtn;
  }

  // The server's next connection to the job socket, or null.
  std::unique_ptr<testutil::LineSocket> Accept() {
    pollfd p{listener.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kuvutil::routertest::kWait).count())) != 1) return nullptr;
    const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_unique<testutil::LineSocket>(fd, kuvutil::routertest::kWait);
  }
  // Whether the server closes c (within kWait), having sent nothing more.
  static bool ClosedByServer(testutil::LineSocket& c) {
    pollfd p{c.fd(), POLLIN, 0};
    char byte;
    return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kuvutil::routertest::kWait).count())) == 1 &&
           ::recv(c.fd(), &byte, 1, MSG_DONTWAIT) <= 0;
  }
  bool ConnectionWaits() {
    pollfd p{listener.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  // The request id of the server's authentication on c ("" when none came).
  static std::string AuthRequest(testutil::LineSocket& c) {
    auto line = c.Next();
    if (!line) return "";
    auto m = kuvutil::DecodeRpcMessage(*line);
    if (!m || m->Command != "authenticatetojobmanager") return "";
    return m->ReqId;
  }
  // Binds the job's route to c's link as a job manager does before it
  // answers (the router has the host verify its token).
  bool BindRoute(testutil::LineSocket& c) {
    const std::string reqId = fmt::format("bind-{}", ++binds);
    c.Send(fmt::format(R"({{"command":"authenticatejobmanager","reqid":"{}","route":"$control","data":{{"jobid":"{}","jobauthtoken":"job-token"}}}})",
                       reqId, jobId));
    auto verify = ToHost([](const kuvutil::RpcMessage& m) { return m.Command == "authenticatejobmanagerverify"; });
    if (!verify) return false;
    host->Send(fmt::format(R"({{"resid":"{}"}})", verify->ReqId));
    while (auto line = c.Next()) {
      auto m = kuvutil::DecodeRpcMessage(*line);
      if (m && m->ResId == reqId) return m->Error.empty();
    }
    return false;
  }
  // Binds the route, then answers the server's authentication authReqId.
  bool Authenticate(testutil::LineSocket& c, const std::string& authReqId) {
    if (!BindRoute(c)) return false;
    c.Send(fmt::format(R"({{"resid":"{}"}})", authReqId));
    return true;
  }

  size_t tasksBefore = 0;
  std::shared_ptr<kuvutil::KuvRouter> router;
  std::unique_ptr<kuvutil::routertest::RouterPeers> peers;
  kuvutil::routertest::ProxyPeer* host = nullptr;
  std::deque<kuvutil::RpcMessage> passed;
  std::shared_ptr<HeldLog> log;
  ConnServerEndpoints ep;
  std::string jobId, path;
  base::UniqueFd listener;
  int64_t startTs = 0;
  int binds = 0;
};

// A reconnect says success only while the job's route is bound to the
// connection it made: when that connection drops after the job manager
// answered and before the reply, the reply says so, and nothing of the
// connection is kept.
TEST_F(JobConnectTest, AReconnectWhoseConnectionDropsBeforeItRepliesSaysTheRouteIsNoLongerBound) {
  // The reconnect stands still once it has stored the connection.
  log->Hold("addJobManagerConnection: added");
  SendReconnect("rc1");
  auto c = Accept();
  ASSERT_TRUE(c);
  const std::string auth = AuthRequest(*c);
  ASSERT_FALSE(auth.empty());
  ASSERT_TRUE(Authenticate(*c, auth));
  ASSERT_TRUE(log->WaitHeld());
  c->Close();
  ASSERT_TRUE(log->WaitFor("removeJobManagerConnection: removed job manager connection for jobid=" + jobId));
  log->Release();
  auto rtn = Reply("rc1");
  ASSERT_TRUE(rtn);
  EXPECT_FALSE(rtn->Success);
  EXPECT_FALSE(rtn->JobManagerGone);
  EXPECT_EQ(rtn->Error, "job route job:" + jobId + " is no longer bound to the new connection");
  EXPECT_EQ(router->GetLinkIdForRoute("job:" + jobId), baseds::NoLinkId);
  EXPECT_EQ(ep.Server->getJobManagerConnection(jobId), nullptr);
}

// Two reconnects of one job at once go one at a time, in the order they
// came: the second connects only once the first has replied, and then
// replaces the first's connection, so the job's route ends on the
// connection stored, and the first one is closed.
TEST_F(JobConnectTest, TwoReconnectsOfOneJobAtOnceGoOneAtATime) {
  SendReconnect("rc1");
  auto first = Accept();
  ASSERT_TRUE(first);
  const std::string auth1 = AuthRequest(*first);
  ASSERT_FALSE(auth1.empty());
  // The second comes while the first waits for its answer.
  SendReconnect("rc2");
  ASSERT_TRUE(testutil::WaitUntil([&] { return ep.Server->JobConnectsWaitingForTest(jobId) == 1 || ConnectionWaits(); },
                                  kuvutil::routertest::kWait, "the second reconnect to wait or connect"));
  EXPECT_FALSE(ConnectionWaits()) << "the second reconnect connected while the first was under way";
  ASSERT_TRUE(Authenticate(*first, auth1));
  auto rtn1 = Reply("rc1");
  ASSERT_TRUE(rtn1);
  EXPECT_TRUE(rtn1->Success) << rtn1->Error;

  auto second = Accept();
  ASSERT_TRUE(second);
  const std::string auth2 = AuthRequest(*second);
  ASSERT_FALSE(auth2.empty());
  ASSERT_TRUE(Authenticate(*second, auth2));
  auto rtn2 = Reply("rc2");
  ASSERT_TRUE(rtn2);
  EXPECT_TRUE(rtn2->Success) << rtn2->Error;
  EXPECT_TRUE(ClosedByServer(*first)) << "the first connection was left open";
  auto held = ep.Server->getJobManagerConnection(jobId);
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->Conn);
  EXPECT_EQ(router->GetLinkIdForRoute("job:" + jobId), held->Conn->Id());
}

}  // namespace
}  // namespace kuvremote
