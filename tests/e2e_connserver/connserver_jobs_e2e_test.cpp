// The connection server's job commands end to end: `kuv connserver --router`
// with the test host on its standard streams, the real static kuv as
// ~/.vornterm/bin/kuv in a temporary home, real job managers, and the job's
// output read through the test host's stream reader.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/base64.h"
#include "pkg/base/scopeexit.h"
#include "pkg/base/spawn.h"
#include "pkg/base/uuid.h"
#include "pkg/json/json.h"
#include "pkg/kuvrpc/kuvrpctypes_job.h"
#include "pkg/kuvutil/kuvrpc.h"
#include "pkg/kuvutil/rpchandler.h"
#include "pkg/kuvutil/rpcmessage.h"
#include "pkg/testutil/child.h"
#include "pkg/testutil/linesocket.h"
#include "pkg/testutil/tempdir.h"
#include "pkg/testutil/waituntil.h"
#include "pkg/util/procinfo/procinfo.h"
#include "tests/connharness/connharness.h"
#include "tests/testhost/testhost.h"

namespace {

using connharness::Child;
using connharness::Env;
using connharness::StdioBridge;
using testhost::kWait;

constexpr int64_t kWindow = 64 * 1024;
constexpr auto kReadLimit = std::chrono::seconds(120);
constexpr std::string_view kReaderRoute = "proc:jobreader";

// The offset of the first byte of text that is not the tagged output of
// `seq -f %08g 0 <lines-1>` ("00000000\n00000001\n...", line k at byte 9k),
// or -1 when text is exactly that: a lost or repeated byte shows at its
// offset.
int64_t FirstUntaggedByte(std::string_view text, int64_t lines) {
  char want[24];
  for (int64_t k = 0; k < lines; ++k) {
    std::snprintf(want, sizeof want, "%08lld\n", static_cast<long long>(k));
    const size_t at = static_cast<size_t>(k) * 9;
    for (size_t j = 0; j < 9; ++j) {
      if (at + j >= text.size() || text[at + j] != want[j]) return static_cast<int64_t>(at + j);
    }
  }
  return text.size() == static_cast<size_t>(lines) * 9 ? -1 : lines * 9;
}

bool ProcessGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Waits until pid has no process entry at all: exited and reaped.
testing::AssertionResult WaitGone(pid_t pid) {
  return testutil::WaitUntil([&] { return ProcessGone(pid); }, kWait,
                             "pid " + std::to_string(pid) + " to exit and be reaped");
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The descriptors a process holds, as numbers.
std::set<int> OpenFds(pid_t pid) {
  std::set<int> fds;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    fds.insert(std::stoi(e.path().filename().string()));
  }
  return fds;
}

// The descriptors a process got across its exec: those without
// close-on-exec (a program's own start-up opens its files with the flag).
std::set<int> InheritedFds(pid_t pid) {
  std::set<int> fds;
  for (int fd : OpenFds(pid)) {
    std::string info = ReadFile("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    const size_t at = info.find("flags:");
    if (at == std::string::npos) continue;  // closed meanwhile
    if ((std::stoul(info.substr(at + 6), nullptr, 8) & O_CLOEXEC) == 0) fds.insert(fd);
  }
  return fds;
}

// NUL-separated entries, as /proc/<pid>/environ holds them.
std::vector<std::string> SplitEnviron(const std::string& raw) {
  std::vector<std::string> out;
  for (size_t start = 0; start < raw.size();) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    out.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// How many pipes and sockets a process holds.
size_t PipesAndSockets(pid_t pid) {
  size_t n = 0;
  for (int fd : OpenFds(pid)) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
    if (!ec && (target.string().starts_with("pipe:") || target.string().starts_with("socket:"))) ++n;
  }
  return n;
}

std::vector<std::string> ProcEnviron(pid_t pid) { return SplitEnviron(ReadFile("/proc/" + std::to_string(pid) + "/environ")); }

// A process of the test's own that has nothing to do with jobs.
struct Bystander {
  pid_t pid = -1;
  Bystander() {
    auto started = base::Spawn({.Path = "/bin/sleep", .Argv = {"sleep", "1000"}});
    EXPECT_TRUE(started.ok()) << (started ? "" : started.error().message());
    pid = started ? *started : -1;
  }
  // Whether it is still running, never signalled.
  bool Untouched() const {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
  }
  // Reaps it once it ended (by a signal of the code under test): its wait
  // status, or -1 when it has not ended within testutil::kChildWait.
  int Reap() {
    if (!testutil::EndsWithin(pid, testutil::kChildWait)) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    pid = -1;
    return status;
  }
  ~Bystander() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

class ConnServerJobsE2E : public connharness::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    std::filesystem::create_directories(home + "/.vornterm/bin");
    std::filesystem::create_symlink(kuv, home + "/.vornterm/bin/kuv");
    ASSERT_NO_FATAL_FAILURE(StartTestHost(&host));
    reader = kuvutil::MakeKuvRpc(kuvrpc::RpcContext{.RouteId = std::string(kReaderRoute)}, nullptr,
                                 std::string(kReaderRoute));
    ASSERT_TRUE(host->Router()->RegisterTrustedLeaf(reader, kReaderRoute));
  }
  void TearDown() override {
    if (server) {
      server->CloseStdin();
      server->Wait();
    }
    bridge.reset();
    if (reader) reader->InputCh->Close();
    if (host) host->Stop();
    for (pid_t pid : jobManagers) {
      if (!ProcessGone(pid)) ::kill(pid, SIGKILL);
    }
    for (const std::string& id : jobIds) std::filesystem::remove(JobSocketPath(id));
  }
  static std::string JobSocketPath(const std::string& jobId) {
    return "/tmp/vornterm-" + std::to_string(::getuid()) + "/" + jobId + ".sock";
  }

  // `kuv connserver --router --conn jobs` joined to the host, with a token of
  // its own in its environment that no job manager may inherit.
  void StartServer() {
    server = std::make_unique<Child>(std::vector<std::string>{kuv, "connserver", "--router", "--conn", "jobs"},
                                     ServerEnv({"VORNTERM_JWT=server-own-token", "E2E_INHERITED=yes"}));
    ASSERT_TRUE(server->ok());
    bridge = std::make_unique<StdioBridge>(*host, *server);
    ASSERT_TRUE(host->WaitForRoute("conn:jobs")) << server->Stderr();
  }

  // Waits until no link serves route at the host (the server withdraws
  // routes after its reply, in order on its upstream).
  testing::AssertionResult WaitRouteGone(const std::string& route) {
    return testutil::WaitUntil([&] { return host->Router()->GetLinkIdForRoute(route) == baseds::NoLinkId; }, kWait,
                               "no link to serve " + route);
  }

  // A new job id whose job token the host confirms.
  std::string NewJob() {
    std::string id = base::UUID::NewV4().String();
    host->AddJob(id, "jobtoken-" + id);
    jobIds.push_back(id);
    return id;
  }

  json::Object StartData(const std::string& jobId, const std::string& script,
                         std::optional<kuvrpc::StreamMeta> meta = std::nullopt) {
    kuvrpc::CommandRemoteStartJobData d;
    d.Cmd = "/bin/sh";
    d.Args = std::vector<std::string>{"-c", script};
    d.Env = std::map<std::string, std::string>{{"E2E_REQUEST", "req"}};
    d.TermSize = {24, 80};
    d.StreamMeta = meta;
    d.JobAuthToken = "jobtoken-" + jobId;
    d.JobId = jobId;
    d.MainServerJwtToken = host->MainServerToken(jobId);
    d.ClientId = base::UUID::NewV4().String();
    d.PublicKeyBase64 = host->PublicKeyBase64();
    auto v = json::Parse(json::Marshal(d));
    return v->AsObject();
  }
  base::Result<json::RawMessage> Call(std::string_view route, std::string_view command, const json::Value& data,
                                      int64_t timeoutMs = 20000) {
    return host->Call(route, command, json::RawMessage{json::Write(data)}, timeoutMs);
  }
  // The start with the request's time-out; the host waits longer for the
  // answer, so the server's own time-out error is what comes back.
  base::Result<kuvrpc::CommandStartJobRtnData> StartJob(const json::Object& data, int64_t timeoutMs = 20000) {
    auto r = host->Call("conn:jobs", "remotestartjob", json::RawMessage{json::Write(json::Value(data))}, timeoutMs,
                        timeoutMs + 20000);
    if (!r) return r.error();
    auto rtn = json::Unmarshal<kuvrpc::CommandStartJobRtnData>(r->bytes);
    if (!rtn) return rtn.error();
    std::lock_guard<std::mutex> g(mu);
    jobManagers.push_back(static_cast<pid_t>(rtn->JobManagerPid));
    return *rtn;
  }
  kuvrpc::CommandRemoteReconnectToJobManagerRtnData Reconnect(const std::string& jobId, int64_t pid, int64_t startTs) {
    kuvrpc::CommandRemoteReconnectToJobManagerData d{.JobId = jobId,
                                                     .MainServerJwtToken = host->MainServerToken(jobId),
                                                     .JobManagerPid = pid,
                                                     .JobManagerStartTs = startTs};
    auto r = host->Call("conn:jobs", "remotereconnecttojobmanager", json::RawMessage{json::Marshal(d)}, 20000);
    EXPECT_TRUE(r) << r.error().message();
    kuvrpc::CommandRemoteReconnectToJobManagerRtnData rtn;
    if (r) {
      EXPECT_NE(r->bytes.find("\"jobmanagergone\":"), std::string::npos) << r->bytes;
      auto u = json::Unmarshal<kuvrpc::CommandRemoteReconnectToJobManagerRtnData>(r->bytes);
      if (u) rtn = *u;
    }
    return rtn;
  }
  base::Result<json::RawMessage> Terminate(const std::string& jobId, int64_t pid, int64_t startTs) {
    kuvrpc::CommandRemoteTerminateJobManagerData d{.JobId = jobId, .JobManagerPid = pid, .JobManagerStartTs = startTs};
    return host->Call("conn:jobs", "remoteterminatejobmanager", json::RawMessage{json::Marshal(d)}, 20000);
  }

  // Reads from r until it holds want bytes or the stream ends.
  // A stream that stops short ends the read (closed after kReadLimit), so
  // the test fails on its count instead of hanging the run.
  static std::string ReadUpTo(streamclient::Reader& r, size_t want, bool* eof = nullptr) {
    std::promise<void> done;
    std::thread watchdog([&r, finished = done.get_future()] {
      if (finished.wait_for(kReadLimit) == std::future_status::timeout) (void)r.Close();
    });
    struct Join {
      std::promise<void>& done;
      std::thread& watchdog;
      ~Join() {
        done.set_value();
        watchdog.join();
      }
    } join{done, watchdog};
    std::string got, buf(64 * 1024, '\0');
    while (got.size() < want) {
      auto n = r.Read(buf.data(), std::min(buf.size(), want - got.size()));
      if (!n) {
        if (eof != nullptr) *eof = n.error().Is(base::ErrEOF());
        break;
      }
      got.append(buf.data(), *n);
    }
    return got;
  }

  // Starts jobId with a reader; its command writes `lines` tagged lines,
  // waits for goFile, then writes as many more. *held gets the first half.
  base::Result<kuvrpc::CommandStartJobRtnData> StartTwoHalves(const std::string& jobId, const std::string& goFile,
                                                              int64_t lines, std::shared_ptr<streamclient::Reader>* first,
                                                              std::string* held) {
    std::string script = "stty raw -echo; seq -f %08g 0 " + std::to_string(lines - 1) + "; while [ ! -e " + goFile +
                         " ]; do sleep 0.02; done; seq -f %08g " + std::to_string(lines) + " " +
                         std::to_string(2 * lines - 1) + "; read x";
    auto [r, meta] = reader->StreamBroker()->CreateStreamReader(std::string(kReaderRoute), "job:" + jobId, kWindow);
    *first = r;
    auto started = StartJob(StartData(jobId, script, meta));
    if (started) *held = ReadUpTo(*r, static_cast<size_t>(lines) * 9);
    return started;
  }

  // Installs a stand-in for the job manager that never writes its start
  // line: it records the environment it was given and its pid, then becomes
  // `sleep` with nothing but what it inherited (Python opens its own files
  // close-on-exec, unlike a shell).
  bool InstallSilentJobManager() {
    if (::access("/usr/bin/python3", X_OK) != 0) return false;
    std::string path = home + "/.vornterm/bin/kuv";
    std::filesystem::remove(path);
    std::ofstream(path) << "#!/usr/bin/python3\n"
                           "import os, sys\n"
                           "base = os.environ['HOME'] + '/silent-' + sys.argv[3]\n"
                           "with open('/proc/self/environ', 'rb') as src, open(base + '.env', 'wb') as dst:\n"
                           "    dst.write(src.read())\n"
                           "with open(base + '.pid', 'w') as f:\n"
                           "    f.write(str(os.getpid()) + '\\n')\n"
                           "os.execve('/bin/sleep', ['sleep', '1000'], {})\n";
    return ::chmod(path.c_str(), 0755) == 0;
  }
  // The environment the stand-in of jobId was started with.
  std::vector<std::string> SilentEnv(const std::string& jobId) {
    return SplitEnviron(ReadFile(home + "/silent-" + jobId + ".env"));
  }
  // The pid the stand-in of jobId recorded, once it runs `sleep`.
  pid_t SilentPid(const std::string& jobId) {
    pid_t pid = -1;
    auto runs = testutil::WaitUntil(
        [&] {
          std::string text = ReadFile(home + "/silent-" + jobId + ".pid");
          if (text.empty() || text.back() != '\n') return false;
          pid = std::stoi(text);
          std::error_code ec;
          auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
          return !ec && exe.filename() == "sleep";
        },
        kWait, "the stand-in of " + jobId + " to run sleep");
    return runs ? pid : -1;
  }

  std::unique_ptr<testhost::TestHost> host;
  std::shared_ptr<kuvutil::KuvRpc> reader;
  std::unique_ptr<Child> server;
  std::unique_ptr<StdioBridge> bridge;
  std::mutex mu;
  std::vector<pid_t> jobManagers;  // guarded by mu
  std::vector<std::string> jobIds;
};

TEST_F(ConnServerJobsE2E, JobSurvivesADroppedConnectionAndReattachesWithNoByteLostOrRepeated) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string jobId = NewJob();
  const std::string goFile = home + "/go";
  // 100,000 tagged lines, then a pause until the test lets it go on, then
  // 100,000 more (1.8 MB in all, less than the job manager keeps).
  const int64_t kHalf = 100000;
  std::string script = "stty raw -echo; printf '%s|%s|' \"$E2E_REQUEST\" \"$E2E_INHERITED\"; seq -f %08g 0 " +
                       std::to_string(kHalf - 1) + "; while [ ! -e " + goFile +
                       " ]; do sleep 0.02; done; seq -f %08g " + std::to_string(kHalf) + " " +
                       std::to_string(2 * kHalf - 1) + "; read x";
  // Once its local listener is up the server's own pipes and sockets are set.
  ASSERT_TRUE(testutil::WaitUntil([&] { return std::filesystem::exists(home + "/.vornterm/vorn-remote.sock"); },
                                  kWait, "the connection server's local listener"));
  const size_t serverFds = PipesAndSockets(server->pid());
  auto [first, meta] = reader->StreamBroker()->CreateStreamReader(std::string(kReaderRoute), "job:" + jobId, kWindow);
  auto started = StartJob(StartData(jobId, script, meta));
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_GT(started->CmdPid, 0);
  EXPECT_GT(started->JobManagerPid, 0);
  EXPECT_EQ(procinfo::GetProcStartTimeMs(static_cast<int32_t>(started->JobManagerPid)).value_or(-1),
            started->JobManagerStartTs);

  // The request's environment over the server's inherited one.
  const std::string head = "req|yes|";
  std::string held = ReadUpTo(*first, head.size() + kHalf * 9);
  ASSERT_EQ(held.size(), head.size() + kHalf * 9);
  ASSERT_EQ(held.substr(0, head.size()), head);
  held.erase(0, head.size());
  const int64_t heldSeq = static_cast<int64_t>(head.size()) + kHalf * 9;

  // The job manager keeps neither the server's token nor anything above
  // descriptor 3 from its start; it got the host's key.
  std::vector<std::string> env = ProcEnviron(static_cast<pid_t>(started->JobManagerPid));
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("VORNTERM_JWT="); }),
            0);
  EXPECT_NE(std::find(env.begin(), env.end(), "VORNTERM_PUBLICKEY=" + host->PublicKeyBase64()), env.end());

  // Drop: the route goes, the job manager and its command stay.
  ASSERT_TRUE(Call("conn:jobs", "remotedisconnectfromjobmanager", json::Value(json::Object{{"jobid", jobId}})));
  EXPECT_TRUE(WaitRouteGone("job:" + jobId));
  (void)first->Close();
  ASSERT_TRUE(Call("conn:jobs", "remotedisconnectfromjobmanager", json::Value(json::Object{{"jobid", jobId}})))
      << "a second disconnect finds nothing and succeeds";
  std::ofstream(goFile).close();
  EXPECT_FALSE(ProcessGone(static_cast<pid_t>(started->CmdPid)));

  auto rc = Reconnect(jobId, started->JobManagerPid, started->JobManagerStartTs);
  ASSERT_TRUE(rc.Success) << rc.Error;
  EXPECT_FALSE(rc.JobManagerGone);
  // A reconnect while connected replaces the connection.
  rc = Reconnect(jobId, started->JobManagerPid, started->JobManagerStartTs);
  ASSERT_TRUE(rc.Success) << rc.Error;

  auto [next, meta2] =
      reader->StreamBroker()->CreateStreamReaderWithSeq(std::string(kReaderRoute), "job:" + jobId, kWindow, heldSeq);
  kuvrpc::CommandJobPrepareConnectData prep{.StreamMeta = meta2, .Seq = heldSeq, .TermSize = {30, 100}};
  auto prepared = host->Call("job:" + jobId, "jobprepareconnect", json::RawMessage{json::Marshal(prep)}, 20000);
  ASSERT_TRUE(prepared) << prepared.error().message();
  auto prepRtn = json::Unmarshal<kuvrpc::CommandJobConnectRtnData>(prepared->bytes);
  ASSERT_TRUE(prepRtn);
  EXPECT_EQ(prepRtn->Seq, heldSeq);
  ASSERT_TRUE(host->Call("job:" + jobId, "jobstartstream", json::RawMessage{"{}"}, 20000));
  std::string rest = ReadUpTo(*next, kHalf * 9);
  (void)next->Close();
  EXPECT_EQ(FirstUntaggedByte(held + rest, 2 * kHalf), -1)
      << "lost or repeated bytes: held " << held.size() << ", then " << rest.size();

  // Terminate: the job manager and its command end, and the server reaps
  // the job manager; its connection goes by itself.
  ASSERT_TRUE(Terminate(jobId, started->JobManagerPid, started->JobManagerStartTs));
  EXPECT_TRUE(WaitGone(static_cast<pid_t>(started->JobManagerPid))) << "job manager left behind (or a zombie)";
  EXPECT_TRUE(WaitGone(static_cast<pid_t>(started->CmdPid))) << "command left behind";
  auto gone = Reconnect(jobId, started->JobManagerPid, started->JobManagerStartTs);
  EXPECT_TRUE(gone.JobManagerGone);
  EXPECT_EQ(gone.Error, "job manager process (pid=" + std::to_string(started->JobManagerPid) + ") is not running");
  EXPECT_TRUE(WaitRouteGone("job:" + jobId)) << "the connection outlived its job manager";
  // Pipes and sockets of the job are all closed again.
  size_t fdsNow = 0;
  EXPECT_TRUE(testutil::WaitUntil([&] { return (fdsNow = PipesAndSockets(server->pid())) == serverFds; }, kWait,
                                  "the job's pipes and sockets to close in the connection server"))
      << fdsNow << " open, " << serverFds << " before the job";
}

// The connection server itself goes (its SSH session dropped) and a new one
// reaches the job manager the first one started.
TEST_F(ConnServerJobsE2E, ANewConnectionServerReattachesToTheJobOfTheOneThatWent) {
  // Orphans come to the test, which can then see that none stays a zombie.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct NoSubreaper {
    ~NoSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } noSubreaper;
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string jobId = NewJob();
  const std::string goFile = home + "/go2";
  const int64_t kLines = 50000;
  std::shared_ptr<streamclient::Reader> first;
  std::string held;
  auto started = StartTwoHalves(jobId, goFile, kLines, &first, &held);
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_EQ(held.size(), static_cast<size_t>(kLines * 9));
  (void)first->Close();

  server->CloseStdin();
  EXPECT_EQ(server->Wait(), 0) << server->Stderr();
  bridge.reset();
  ASSERT_TRUE(WaitRouteGone("conn:jobs"));
  std::ofstream(goFile).close();
  ASSERT_FALSE(ProcessGone(static_cast<pid_t>(started->JobManagerPid))) << "the job manager went with its server";

  ASSERT_NO_FATAL_FAILURE(StartServer());
  auto rc = Reconnect(jobId, started->JobManagerPid, started->JobManagerStartTs);
  ASSERT_TRUE(rc.Success) << rc.Error;
  auto [next, meta2] = reader->StreamBroker()->CreateStreamReaderWithSeq(std::string(kReaderRoute), "job:" + jobId,
                                                                         kWindow, kLines * 9);
  kuvrpc::CommandJobPrepareConnectData prep{.StreamMeta = meta2, .Seq = kLines * 9, .TermSize = {24, 80}};
  auto prepared = host->Call("job:" + jobId, "jobprepareconnect", json::RawMessage{json::Marshal(prep)}, 20000);
  ASSERT_TRUE(prepared) << prepared.error().message();
  ASSERT_TRUE(host->Call("job:" + jobId, "jobstartstream", json::RawMessage{"{}"}, 20000));
  std::string rest = ReadUpTo(*next, kLines * 9);
  (void)next->Close();
  EXPECT_EQ(FirstUntaggedByte(held + rest, 2 * kLines), -1) << "lost or repeated bytes";

  // Not this server's child: signalled by pid, reaped by the test.
  ASSERT_TRUE(Terminate(jobId, started->JobManagerPid, started->JobManagerStartTs));
  const pid_t jobManager = static_cast<pid_t>(started->JobManagerPid);
  if (!testutil::EndsWithin(jobManager, testutil::kChildWait)) {
    ADD_FAILURE() << "the job manager did not end:\n" << testutil::DescribeThreads(jobManager);
    ::kill(jobManager, SIGKILL);
  }
  EXPECT_EQ(testutil::Reap(jobManager), 128 + SIGTERM);
  // Its command ended first: the job manager saw it go and reaped it.
  EXPECT_NE(::kill(static_cast<pid_t>(started->CmdPid), 0), 0) << "the command outlived its job manager";
  EXPECT_EQ(::waitpid(static_cast<pid_t>(started->CmdPid), nullptr, WNOHANG), -1) << "the command was left to reap";
}

// Processes of the same user that connect to the job socket and close at
// once, from sixteen threads, never cost the connection server's reconnect
// its connection: ten in a row all succeed, each within the reconnect's own
// time limit, although the churn keeps the socket's listen queue full; and
// the job manager takes on no more of them at once than its gate of
// unauthenticated peers and one accept pass hold.
TEST_F(ConnServerJobsE2E, ReconnectsSucceedBesideAConnectCloseChurnOnTheJobSocket) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string jobId = NewJob();
  auto started = StartJob(StartData(jobId, "read x"));
  ASSERT_TRUE(started) << started.error().message();
  const pid_t jm = static_cast<pid_t>(started->JobManagerPid);
  const size_t idleFds = connharness::ProcFds(jm);
  connharness::ConnectCloseChurn churn(JobSocketPath(jobId), 16);
  // The connections the job manager holds, sampled while the churn runs.
  std::atomic<size_t> maxFds{0};
  std::atomic<bool> stopSampling{false};
  std::thread sampler([&] {
    while (!stopSampling.load()) {
      const size_t n = connharness::ProcFds(jm);
      if (n > maxFds.load()) maxFds = n;
      pollfd none{-1, 0, 0};
      (void)::poll(&none, 1, 5);  // a sampling pace, not a wait for anything
    }
  });
  base::ScopeExit stopSampler([&] {
    stopSampling = true;
    sampler.join();
  });
  ASSERT_TRUE(churn.WaitBegun());
  int reconnected = 0;
  for (int i = 0; i < 10; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto rc = Reconnect(jobId, started->JobManagerPid, started->JobManagerStartTs);
    // Liveness, not speed: the reconnect's own time limit is 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << "reconnect " << i;
    if (rc.Success) {
      ++reconnected;
    } else {
      ADD_FAILURE() << "reconnect " << i << ": " << rc.Error;
    }
  }
  EXPECT_EQ(reconnected, 10);
  churn.Stop();
  // The gate's 16 unauthenticated, one pass's 16, the reconnect's own and
  // what its endpoint opens.
  EXPECT_LE(maxFds.load(), idleFds + 40) << "descriptors while idle: " << idleFds << "; churned "
                                         << churn.Connections();
  ASSERT_TRUE(Terminate(jobId, started->JobManagerPid, started->JobManagerStartTs));
  EXPECT_TRUE(WaitGone(static_cast<pid_t>(started->JobManagerPid)));
}

// Reconnects of one job at once, two, three and five of them, thirty rounds
// each: every one that says success holds the job's route when it says so,
// a later one replacing an earlier, so after each round the host reaches the
// job on its route and can re-attach its output there.
TEST_F(ConnServerJobsE2E, ConcurrentReconnectsEachLeaveTheJobOnItsRoute) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string jobId = NewJob();
  auto started = StartJob(StartData(jobId, "read x"));
  ASSERT_TRUE(started) << started.error().message();
  const std::string route = "job:" + jobId;
  for (int n : {2, 3, 5}) {
    for (int round = 0; round < 30; ++round) {
      SCOPED_TRACE(std::to_string(n) + " at once, round " + std::to_string(round));
      std::vector<kuvrpc::CommandRemoteReconnectToJobManagerRtnData> rcs(static_cast<size_t>(n));
      std::vector<std::thread> ts;
      base::ScopeExit joinAll([&] {
        for (auto& t : ts) t.join();
      });
      for (int i = 0; i < n; ++i) {
        ts.emplace_back([&, i] {
          rcs[static_cast<size_t>(i)] = Reconnect(jobId, started->JobManagerPid, started->JobManagerStartTs);
        });
      }
      for (auto& t : ts) t.join();
      ts.clear();
      for (const auto& rc : rcs) EXPECT_TRUE(rc.Success) << rc.Error;
      auto [r, meta] = reader->StreamBroker()->CreateStreamReader(std::string(kReaderRoute), route, kWindow);
      kuvrpc::CommandJobPrepareConnectData prep{.StreamMeta = meta, .Seq = 0, .TermSize = {24, 80}};
      auto prepared = host->Call(route, "jobprepareconnect", json::RawMessage{json::Marshal(prep)}, 20000);
      EXPECT_TRUE(prepared) << prepared.error().message();
      if (prepared) {
        auto streaming = host->Call(route, "jobstartstream", json::RawMessage{"{}"}, 20000);
        EXPECT_TRUE(streaming) << streaming.error().message();
      }
      (void)r->Close();
      if (HasFailure()) break;
    }
    if (HasFailure()) break;
  }
  ASSERT_TRUE(Terminate(jobId, started->JobManagerPid, started->JobManagerStartTs));
  EXPECT_TRUE(WaitGone(static_cast<pid_t>(started->JobManagerPid)));
}

TEST_F(ConnServerJobsE2E, ReconnectAndTerminateTreatAnotherProcessAsGone) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Bystander other;
  ASSERT_GT(other.pid, 0);
  auto startTs = procinfo::GetProcStartTimeMs(other.pid);
  ASSERT_TRUE(startTs);
  const std::string jobId = NewJob();
  struct Case {
    std::string name;
    int64_t pid, startTs;
  };
  const Case kCases[] = {
      {"pid 0", 0, *startTs},
      {"negative pid", -5, *startTs},
      {"pid reused by another process", other.pid, *startTs + 1},
      {"pid beyond the range", int64_t{1} << 40, *startTs},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto rc = Reconnect(jobId, c.pid, c.startTs);
    EXPECT_FALSE(rc.Success);
    EXPECT_TRUE(rc.JobManagerGone);
    EXPECT_EQ(rc.Error, "job manager process (pid=" + std::to_string(c.pid) + ") is not running");
    EXPECT_TRUE(Terminate(jobId, c.pid, c.startTs));
  }
  EXPECT_TRUE(other.Untouched()) << "a process that is not the job manager was signalled";
  auto bad = Reconnect("not-a-uuid/../../x", other.pid, *startTs);
  EXPECT_FALSE(bad.Success);
  EXPECT_EQ(bad.Error, "invalid jobid: must be a valid UUID");
}

TEST_F(ConnServerJobsE2E, AJobManagerThatExitsWithoutItsStartLineFailsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string jobId = NewJob();
  // A key the job manager refuses once it has read its token: it exits
  // before its start line.
  json::Object data = StartData(jobId, "true");
  data["publickeybase64"] = json::Value(base::Base64Encode(std::string(31, 'k')));
  auto r = StartJob(data, 60000);
  ASSERT_FALSE(r);
  // The job manager's own error line, not a crash's words.
  EXPECT_EQ(r.error().message(),
            "error setting up job manager: failed to set public key: invalid public key size: expected 32, got 31");
  // Its error is logged, and it is reaped (in either order).
  bool sawError = false, sawReaped = false;
  std::string line;
  while (!(sawError && sawReaped) && bridge->WaitForRawLine("RemoteStartJobCommand: ", &line)) {
    sawError = sawError || line.find("stderr: Error: error setting up job manager: failed to set public key: invalid public key size: "
                                    "expected 32, got 31") != std::string::npos;
    sawReaped = sawReaped || line.find("job manager for jobid=" + jobId + " exited: ") != std::string::npos;
  }
  EXPECT_TRUE(sawError) << "its error was not logged";
  EXPECT_TRUE(sawReaped) << "it was not reaped";
}

TEST_F(ConnServerJobsE2E, ARequestTimeOutKillsAndReapsTheJobManagerWhichHoldsOnlyItsFourDescriptors) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  if (!InstallSilentJobManager()) GTEST_SKIP() << "no /usr/bin/python3 for the stand-in";
  // Two starts at once, each ended by its own request time-out.
  const std::string ids[2] = {NewJob(), NewJob()};
  std::future<base::Result<kuvrpc::CommandStartJobRtnData>> starts[2];
  for (int i = 0; i < 2; ++i) {
    starts[i] = std::async(std::launch::async, [this, id = ids[i]] { return StartJob(StartData(id, "true"), 1500); });
  }
  pid_t pids[2];
  for (int i = 0; i < 2; ++i) {
    pids[i] = SilentPid(ids[i]);
    ASSERT_GT(pids[i], 0) << "the stand-in never ran";
    // Standard streams and the ready pipe, and nothing of the other start.
    EXPECT_EQ(InheritedFds(pids[i]), (std::set<int>{0, 1, 2, 3}));
    std::vector<std::string> env = SilentEnv(ids[i]);
    ASSERT_FALSE(env.empty());
    EXPECT_EQ(env.back(), "VORNTERM_PUBLICKEY=" + host->PublicKeyBase64());
    EXPECT_NE(std::find(env.begin(), env.end(), "E2E_INHERITED=yes"), env.end());
    EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("VORNTERM_JWT="); }),
              0);
  }
  for (int i = 0; i < 2; ++i) {
    auto r = starts[i].get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "timeout waiting for job manager to start");
    EXPECT_TRUE(WaitGone(pids[i])) << "the stand-in was not killed and reaped";
  }
}

// Past its start line a job manager whose start fails is terminated and
// reaped: the host never learnt its pid and could not reach it later.
TEST_F(ConnServerJobsE2E, AStartThatFailsPastTheStartLineTerminatesTheJobManager) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  struct Case {
    std::string name;
    std::function<void(json::Object&, const std::string& jobId)> change;
    bool hostKnowsJob;
    std::string wantPrefix;
  };
  const Case kCases[] = {
      {"the host does not confirm the job token", nullptr, false,
       "authentication to job manager failed: failed to authenticate to server: "},
      {"a host token for another job",
       [this](json::Object& d, const std::string&) {
         d["mainserverjwttoken"] = json::Value(host->MainServerToken(base::UUID::NewV4().String()));
       },
       true, "authentication to job manager failed: JobId mismatch"},
      {"a command that cannot start", [](json::Object& d, const std::string&) { d["cmd"] = json::Value("/nonexistent/cmd"); },
       true, "failed to start job: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string jobId = base::UUID::NewV4().String();
    jobIds.push_back(jobId);
    if (c.hostKnowsJob) host->AddJob(jobId, "jobtoken-" + jobId);
    json::Object data = StartData(jobId, "true");
    if (c.change) c.change(data, jobId);
    auto r = StartJob(data);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.wantPrefix)) << r.error().message();
    std::string line;
    ASSERT_TRUE(bridge->WaitForRawLine("RemoteStartJobCommand: terminated job manager pid=", &line));
    const size_t at = line.find("pid=") + 4;
    const pid_t pid = std::stoi(line.substr(at));
    EXPECT_TRUE(WaitGone(pid)) << "job manager " << pid << " left behind";
    EXPECT_TRUE(WaitRouteGone("job:" + jobId));
  }
}

// The host's token goes only to the job manager itself: a socket at the
// job's path served by another process gets nothing.
TEST_F(ConnServerJobsE2E, AReconnectToASocketOfAnotherProcessSendsNoToken) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Bystander jobManager;  // the pid the host believes is the job manager's
  auto startTs = procinfo::GetProcStartTimeMs(jobManager.pid);
  ASSERT_TRUE(startTs);
  const std::string jobId = NewJob();
  const std::string sockDir = "/tmp/vornterm-" + std::to_string(::getuid());
  ::mkdir(sockDir.c_str(), 0700);
  base::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = JobSocketPath(jobId);
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  auto rc = Reconnect(jobId, jobManager.pid, *startTs);
  EXPECT_FALSE(rc.Success);
  EXPECT_FALSE(rc.JobManagerGone);
  EXPECT_EQ(rc.Error, "cannot connect to job manager socket: job socket peer is uid " + std::to_string(::geteuid()) +
                          " pid " + std::to_string(::getpid()) + ", not this user's job manager");
  base::UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(peer.valid());
  pollfd p{peer.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  char buf[256];
  EXPECT_EQ(::read(peer.get(), buf, sizeof buf), 0) << "the impostor was sent something";
  EXPECT_TRUE(jobManager.Untouched());
}

TEST_F(ConnServerJobsE2E, TwoStartsAtOnceEachGetTheirOwnJob) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string ids[2] = {NewJob(), NewJob()};
  std::shared_ptr<streamclient::Reader> readers[2];
  std::future<base::Result<kuvrpc::CommandStartJobRtnData>> starts[2];
  for (int i = 0; i < 2; ++i) {
    auto [r, meta] = reader->StreamBroker()->CreateStreamReader(std::string(kReaderRoute), "job:" + ids[i], kWindow);
    readers[i] = r;
    starts[i] = std::async(std::launch::async, [this, id = ids[i], meta, i] {
      return StartJob(StartData(id, "stty raw -echo; echo job" + std::to_string(i) + "; read x", meta));
    });
  }
  kuvrpc::CommandStartJobRtnData rtn[2];
  for (int i = 0; i < 2; ++i) {
    auto r = starts[i].get();
    ASSERT_TRUE(r) << r.error().message();
    rtn[i] = *r;
  }
  EXPECT_NE(rtn[0].JobManagerPid, rtn[1].JobManagerPid);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ReadUpTo(*readers[i], 5), "job" + std::to_string(i) + "\n");
    (void)readers[i]->Close();
    // Neither job manager holds a pipe of the other's start.
    for (int fd : OpenFds(static_cast<pid_t>(rtn[i].JobManagerPid))) {
      std::error_code ec;
      auto target = std::filesystem::read_symlink(
          "/proc/" + std::to_string(rtn[i].JobManagerPid) + "/fd/" + std::to_string(fd), ec);
      EXPECT_FALSE(target.string().starts_with("pipe:")) << "fd " << fd << " " << target;
    }
  }
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(Terminate(ids[i], rtn[i].JobManagerPid, rtn[i].JobManagerStartTs));
    EXPECT_TRUE(WaitGone(static_cast<pid_t>(rtn[i].JobManagerPid)));
  }
}

TEST_F(ConnServerJobsE2E, PlainModeRefusesStartAndReconnectYetTerminates) {
  server = std::make_unique<Child>(std::vector<std::string>{kuv, "connserver", "--conn", "ignored"},
                                   std::vector<std::string>{"HOME=" + home, "PATH=/usr/bin:/bin",
                                                            "VORNTERM_JWT=" + host->ClientToken("", "plainjobs")});
  ASSERT_TRUE(server->ok());
  ASSERT_EQ(server->ReadLine(), "HAVE-JWT");
  ASSERT_EQ(server->ReadLine(), "running kuv connserver (plainjobs)") << server->Stderr();
  // Its route: the source of its statistics events.
  std::mutex routeMu;
  std::condition_variable routeCv;
  std::string route;
  host->SetReplyHandler([&](const kuvutil::RpcMessage& req) -> std::optional<testhost::Reply> {
    if (req.Command == "eventpublish" && req.Source.starts_with("proc:")) {
      std::lock_guard<std::mutex> g(routeMu);
      route = req.Source;
      routeCv.notify_all();
    }
    return std::nullopt;
  });
  {
    std::unique_lock<std::mutex> g(routeMu);
    routeCv.wait_for(g, kWait, [&] { return !route.empty(); });
  }
  host->SetReplyHandler(nullptr);
  ASSERT_FALSE(route.empty());
  const std::string jobId = NewJob();
  auto start = host->Call(route, "remotestartjob", json::RawMessage{json::Write(json::Value(StartData(jobId, "true")))});
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().message(), "cannot start remote job: no router available");

  Bystander target;
  auto startTs = procinfo::GetProcStartTimeMs(target.pid);
  ASSERT_TRUE(startTs);
  kuvrpc::CommandRemoteReconnectToJobManagerData rd{.JobId = jobId, .JobManagerPid = target.pid,
                                                    .JobManagerStartTs = *startTs};
  auto rc = host->Call(route, "remotereconnecttojobmanager", json::RawMessage{json::Marshal(rd)});
  ASSERT_TRUE(rc) << rc.error().message();
  EXPECT_EQ(rc->bytes, R"({"success":false,"jobmanagergone":false,"error":"cannot reconnect to job manager: no router available"})");
  ASSERT_TRUE(host->Call(route, "remotedisconnectfromjobmanager", json::RawMessage{R"({"jobid":")" + jobId + "\"}"}));
  kuvrpc::CommandRemoteTerminateJobManagerData td{.JobId = jobId, .JobManagerPid = target.pid,
                                                  .JobManagerStartTs = *startTs};
  ASSERT_TRUE(host->Call(route, "remoteterminatejobmanager", json::RawMessage{json::Marshal(td)}));
  const int status = target.Reap();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  ::kill(server->pid(), SIGTERM);
  server->Wait();
  server.reset();
}

// A reconnect replaces the host's connection to the job only once the new
// one has authenticated: with a token for another job it fails and the
// output goes on flowing to the reader of the connection held; once it
// succeeds the job's route is the new connection's, and the old
// connection's clean-up leaves it bound.
TEST_F(ConnServerJobsE2E, AReconnectReplacesTheConnectionOnlyOnceTheNewOneHasAuthenticated) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string jobId = NewJob();
  const std::string goFile = home + "/go3";
  const int64_t kLines = 50000;
  std::shared_ptr<streamclient::Reader> first;
  std::string held;
  auto started = StartTwoHalves(jobId, goFile, kLines, &first, &held);
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_EQ(held.size(), static_cast<size_t>(kLines * 9));

  kuvrpc::CommandRemoteReconnectToJobManagerData bad{.JobId = jobId,
                                                     .MainServerJwtToken = host->MainServerToken(base::UUID::NewV4().String()),
                                                     .JobManagerPid = started->JobManagerPid,
                                                     .JobManagerStartTs = started->JobManagerStartTs};
  auto r = host->Call("conn:jobs", "remotereconnecttojobmanager", json::RawMessage{json::Marshal(bad)}, 20000);
  ASSERT_TRUE(r) << r.error().message();
  auto rtn = json::Unmarshal<kuvrpc::CommandRemoteReconnectToJobManagerRtnData>(r->bytes);
  ASSERT_TRUE(rtn);
  EXPECT_FALSE(rtn->Success);
  EXPECT_EQ(rtn->Error, "authentication to job manager failed: JobId mismatch");
  // The held connection still carries the output.
  std::ofstream(goFile).close();
  auto rest = std::async(std::launch::async, [&] { return ReadUpTo(*first, kLines * 9); });
  if (rest.wait_for(std::chrono::seconds(20)) != std::future_status::ready) (void)first->Close();
  EXPECT_EQ(FirstUntaggedByte(held + rest.get(), 2 * kLines), -1) << "the output stopped or lost bytes";
  (void)first->Close();

  auto rc = Reconnect(jobId, started->JobManagerPid, started->JobManagerStartTs);
  ASSERT_TRUE(rc.Success) << rc.Error;
  EXPECT_NE(host->Router()->GetLinkIdForRoute("job:" + jobId), baseds::NoLinkId) << "the old clean-up took the route";
  auto [next, meta2] = reader->StreamBroker()->CreateStreamReaderWithSeq(std::string(kReaderRoute), "job:" + jobId,
                                                                         kWindow, 2 * kLines * 9);
  kuvrpc::CommandJobPrepareConnectData prep{.StreamMeta = meta2, .Seq = 2 * kLines * 9, .TermSize = {24, 80}};
  auto prepared = host->Call("job:" + jobId, "jobprepareconnect", json::RawMessage{json::Marshal(prep)}, 20000);
  ASSERT_TRUE(prepared) << prepared.error().message();
  (void)next->Close();
  ASSERT_TRUE(Terminate(jobId, started->JobManagerPid, started->JobManagerStartTs));
  EXPECT_TRUE(WaitGone(static_cast<pid_t>(started->JobManagerPid)));
}

}  // namespace

namespace {

// The link number in a server log line "... linkid=<n> ...".
std::string LinkRouteOf(const std::string& line) {
  const size_t at = line.find("linkid=");
  if (at == std::string::npos) return "";
  return "link:" + std::to_string(std::atoi(line.c_str() + at + 7));
}

}  // namespace

// A client on the local socket holds some leaf token of the user; a job's
// input and output are the host's alone, however the client addresses its
// job manager ("job:<id>", or the job manager's link number), while the
// host's own job traffic beside it goes on.
TEST_F(ConnServerJobsE2E, ALocalLeafIsRefusedTheJobManagerWhileTheHostsJobTrafficPasses) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string jobId = NewJob();
  const std::string typed = home + "/typed";
  auto [stream, meta] = reader->StreamBroker()->CreateStreamReader(std::string(kReaderRoute), "job:" + jobId, kWindow);
  auto started = StartJob(StartData(jobId, "stty raw -echo; cat > " + typed, meta));
  ASSERT_TRUE(started) << started.error().message();
  // The job manager's link number, from the router's log.
  std::string jobLink;
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        const std::string err = server->Stderr();
        const size_t at = err.find("kuvrouter authenticate-jobmanager success linkid=");
        if (at == std::string::npos) return false;
        jobLink = LinkRouteOf(err.substr(at));
        return true;
      },
      kWait, "the job manager's authentication in the server's log"));
  ASSERT_NE(jobLink, "link:0");

  ASSERT_TRUE(testutil::WaitUntil([&] { return std::filesystem::exists(LocalSock()); }, kWait,
                                  "the connection server's local listener"));
  testutil::LineSocket leaf(LocalSock(), kWait);
  ASSERT_TRUE(leaf.ok());
  // The answer to reqId, skipping anything else the leaf is sent.
  auto answerTo = [&](const std::string& reqId) -> std::optional<kuvutil::RpcMessage> {
    while (std::optional<std::string> line = leaf.Next()) {
      auto msg = kuvutil::DecodeRpcMessage(*line);
      if (msg && msg->ResId == reqId) return std::move(*msg);
    }
    return std::nullopt;
  };
  auto send = [&](const std::string& route, const std::string& command, const std::string& reqId,
                  const std::string& data) {
    kuvutil::RpcMessage req;
    req.Command = command;
    req.ReqId = reqId;
    req.Route = route;
    req.Data = json::RawMessage{data};
    leaf.Send(kuvutil::EncodeRpcMessage(req));
  };
  send("$control", "authenticate", "auth", json::Marshal(host->ClientToken()));
  auto authed = answerTo("auth");
  ASSERT_TRUE(authed);
  ASSERT_TRUE(authed->Error.empty()) << authed->Error;
  auto leafRoute = json::Unmarshal<kuvrpc::CommandAuthenticateRtnData>(authed->Data.bytes);
  ASSERT_TRUE(leafRoute);

  kuvrpc::StreamMeta stolen = meta;
  stolen.ReaderRouteId = leafRoute->RouteId;
  const std::pair<std::string, std::string> requests[] = {
      {"jobinput", json::Marshal(kuvrpc::CommandJobInputData{.JobId = jobId, .InputSessionId = "leaf", .SeqNum = 1,
                                                             .InputData64 = base::Base64Encode("INJECTED\r")})},
      {"jobprepareconnect", json::Marshal(kuvrpc::CommandJobPrepareConnectData{.StreamMeta = stolen, .Seq = 0})},
      {"jobstartstream", "{}"},
  };
  int n = 0;
  for (const std::string& route : {"job:" + jobId, jobLink}) {
    SCOPED_TRACE(route);
    for (const auto& [command, data] : requests) {
      const std::string reqId = "leaf-" + std::to_string(++n);
      send(route, command, reqId, data);
      auto answer = answerTo(reqId);
      ASSERT_TRUE(answer) << command;
      EXPECT_EQ(answer->Error, "route \"" + route + "\" is reachable from the host only") << command;
    }
    // Without a request id: dropped.
    send(route, "jobinput", "", requests[0].second);
    send(route, "streamdataack", "", R"({"id":")" + meta.Id + R"(","seq":0,"rwnd":65536})");
  }

  // The host's input reaches the command, and only it.
  kuvrpc::CommandJobInputData in{.JobId = jobId, .InputSessionId = "host", .SeqNum = 1,
                                 .InputData64 = base::Base64Encode("HOST\r")};
  auto typedIn = host->Call("job:" + jobId, "jobinput", json::RawMessage{json::Marshal(in)}, 20000);
  ASSERT_TRUE(typedIn) << typedIn.error().message();
  EXPECT_TRUE(testutil::WaitUntil([&] { return ReadFile(typed).find("HOST") != std::string::npos; }, kWait,
                                  "the host's input to reach the command"))
      << ReadFile(typed);
  EXPECT_EQ(ReadFile(typed).find("INJECTED"), std::string::npos) << ReadFile(typed);
  EXPECT_TRUE(testutil::WaitUntil(
      [&] { return server->Stderr().find("which only the host reaches") != std::string::npos; }, kWait,
      "the refusal in the server's log"));
  (void)stream->Close();
  ASSERT_TRUE(Terminate(jobId, started->JobManagerPid, started->JobManagerStartTs));
  EXPECT_TRUE(WaitGone(static_cast<pid_t>(started->JobManagerPid)));
}

// A request the host sent into a job manager's connection that the server
// then drops is answered at once: it may have been carried out, so it
// neither waits for its time-out nor reads as never delivered.
TEST_F(ConnServerJobsE2E, ARequestIntoAJobConnectionThatIsDroppedIsAnsweredAtOnce) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string jobId = NewJob();
  auto [stream, meta] = reader->StreamBroker()->CreateStreamReader(std::string(kReaderRoute), "job:" + jobId, kWindow);
  auto started = StartJob(StartData(jobId, "stty raw -echo; read x", meta));
  ASSERT_TRUE(started) << started.error().message();
  const pid_t jm = static_cast<pid_t>(started->JobManagerPid);
  // The job manager reads nothing more: the request waits in its socket.
  ASSERT_EQ(::kill(jm, SIGSTOP), 0);
  base::ScopeExit resume([jm] { ::kill(jm, SIGCONT); });
  // Both from one link of the host, so they reach the server in this order.
  kuvrpc::RpcOpts inOpts{.Timeout = 20000, .Route = "job:" + jobId};
  kuvrpc::CommandJobInputData in{.JobId = jobId, .InputSessionId = "host", .SeqNum = 1,
                                 .InputData64 = base::Base64Encode("x")};
  auto pending = reader->SendComplexRequest("jobinput", json::RawMessage{json::Marshal(in)}, &inOpts);
  ASSERT_TRUE(pending) << pending.error().message();
  kuvrpc::RpcOpts dropOpts{.Timeout = 20000, .Route = "conn:jobs"};
  auto dropped = reader->SendRpcRequest("remotedisconnectfromjobmanager",
                                        json::RawMessage{json::Marshal(json::Value(json::Object{{"jobid", jobId}}))},
                                        &dropOpts);
  ASSERT_TRUE(dropped) << dropped.error().message();
  auto answer = (*pending)->NextResponse();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "link closed before the response");
  ::kill(jm, SIGCONT);
  (void)stream->Close();
  ASSERT_TRUE(Terminate(jobId, started->JobManagerPid, started->JobManagerStartTs));
  EXPECT_TRUE(WaitGone(jm));
}

// A second start for a job whose manager still runs is refused by the new
// job manager, and the reply says what it said.
TEST_F(ConnServerJobsE2E, ASecondStartOfARunningJobCarriesTheJobManagersErrorLine) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string jobId = NewJob();
  auto started = StartJob(StartData(jobId, "stty raw -echo; read x"));
  ASSERT_TRUE(started) << started.error().message();
  auto again = StartJob(StartData(jobId, "true"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "error setting up job manager: job manager for job " + jobId + " is already running");
  // The first still answers.
  kuvrpc::CommandJobInputData in{.JobId = jobId, .InputSessionId = "host", .SeqNum = 1,
                                 .InputData64 = base::Base64Encode("x")};
  EXPECT_TRUE(host->Call("job:" + jobId, "jobinput", json::RawMessage{json::Marshal(in)}, 20000));
  ASSERT_TRUE(Terminate(jobId, started->JobManagerPid, started->JobManagerStartTs));
  EXPECT_TRUE(WaitGone(static_cast<pid_t>(started->JobManagerPid)));
}
