// `kuv jobmanager` end to end: the static binary with a ready pipe on
// descriptor 3, driven over its job socket by a peer that plays both the
// connection server's router (it answers "authenticatejobmanager") and the
// host's reader (it acknowledges "streamdata" at once).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/base/base64.h"
#include "pkg/base/spawn.h"
#include "pkg/base/uuid.h"
#include "pkg/jobmanager/jobpeertest.h"
#include "pkg/testutil/child.h"
#include "pkg/testutil/tempdir.h"
#include "pkg/testutil/waituntil.h"
#include "pkg/vornjwt/jwttest.h"

namespace {

using jobmanager::jobpeertest::Pattern;
using jobmanager::jobpeertest::Peer;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kWait = 10s;
// How long a job manager that is to end may take (a sanitizer's exit is slow).
constexpr auto kExitWait = 30s;
// For work whose pace a loaded machine sets (megabytes through a terminal).
constexpr auto kBulkWait = 120s;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The job manager process: token line on stdin, readiness on descriptor 3.
class JobManagerProc {
 public:
  struct Opts {
    std::string jobId;
    std::string clientId;
    std::string publicKeyB64;
    bool withFd3 = true;
    std::string home;
    std::vector<std::string> prefix;  // e.g. setpriv ...
  };
  explicit JobManagerProc(const Opts& o) {
    int in[2], err[2], ready[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv = o.prefix;
    argv.insert(argv.end(), {Env("KUV_BINARY"), "jobmanager", "--jobid", o.jobId, "--clientid", o.clientId});
    std::vector<std::string> env = {"HOME=" + o.home, "PATH=/usr/bin:/bin"};
    if (!o.publicKeyB64.empty()) env.push_back("VORNTERM_PUBLICKEY=" + o.publicKeyB64);
    // Its input, its output and error output on one pipe, and the ready pipe
    // as 3 unless the test leaves 3 closed.
    std::vector<int> fds = {in[0], err[1], err[1]};
    if (o.withFd3) fds.push_back(ready[1]);
    std::string path = argv[0];
    auto pid = base::Spawn({.Path = std::move(path), .Argv = std::move(argv), .Envp = std::move(env), .Fds = fds});
    EXPECT_TRUE(pid.ok()) << (pid ? "" : pid.error().message());
    pid_ = pid ? *pid : -1;
    ::close(in[0]);
    ::close(err[1]);
    ::close(ready[1]);
    stdin_ = in[1];
    err_ = err[0];
    ready_ = ready[0];
  }
  ~JobManagerProc() {
    Stop();
    for (int fd : {stdin_, err_, ready_})
      if (fd >= 0) ::close(fd);
  }
  void Write(std::string_view s) { (void)!::write(stdin_, s.data(), s.size()); }
  void CloseStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // Everything on fd 3 until it closes.
  std::string ReadReady() { return ReadAll(ready_); }
  // The start-up output until the pipes close (after daemonising or exit).
  std::string ReadErr() { return ReadAll(err_); }
  // The exit code of a failed start, or of an end that Terminate or Kill
  // asked for; -1, with a failure naming what its threads wait in, when it
  // has not ended within kExitWait (it is killed then).
  int Wait() {
    if (pid_ <= 0) return -1;
    const pid_t pid = std::exchange(pid_, -1);
    if (!testutil::EndsWithin(pid, kExitWait)) {
      ADD_FAILURE() << "job manager " << pid << " did not end within " << kExitWait.count() << " s:\n"
                    << testutil::DescribeThreads(pid);
      ::kill(pid, SIGKILL);
      (void)testutil::Reap(pid);
      return -1;
    }
    return testutil::Reap(pid);
  }
  // Ends it as the connection server's terminate does; its exit status.
  int Terminate() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    return Wait();
  }
  void Kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    (void)Wait();
  }
  void Stop() { (void)Terminate(); }
  pid_t pid() const { return pid_; }

 private:
  static std::string ReadAll(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) break;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  pid_t pid_ = -1;
  int stdin_ = -1, err_ = -1, ready_ = -1;
};

// "00000000\n00000001\n...": line k starts at byte 9k, so any lost or
// repeated byte shows at its offset.
std::string Tagged(int64_t from, int64_t to) {
  std::string s;
  char buf[24];
  for (int64_t i = from; i < to; ++i) {
    std::snprintf(buf, sizeof buf, "%08lld\n", static_cast<long long>(i));
    s += buf;
  }
  return s;
}

// The state letter of /proc/<pid>/stat ('S', 'Z', ...), or 0 once the pid is gone.
char ProcState(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  size_t p = s.rfind(')');
  return p == std::string::npos || p + 2 >= s.size() ? 0 : s[p + 2];
}

// The bytes the process has written so far (wchar of /proc/<pid>/io).
int64_t ProcWritten(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  int64_t v = -1;
  while (f >> key >> v)
    if (key == "wchar:") return v;
  return -1;
}

// While it lives, orphans of this process's descendants come to it, so their
// end is seen and they are reaped here.
struct Subreaper {
  bool ok = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

class JobManagerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env("KUV_BINARY").empty() || !std::filesystem::exists(Env("KUV_BINARY"))) GTEST_SKIP() << "no KUV_BINARY";
    key = vornjwt::jwttest::FixedKey();
    home = tmp_.path();
    ASSERT_FALSE(home.empty());
    jobId = base::UUID::NewV4().String();
    clientId = base::UUID::NewV4().String();
  }
  void TearDown() override {
    if (!jobId.empty()) std::filesystem::remove(SocketPath());
  }
  std::string SocketPath(uid_t uid = ::getuid()) { return "/tmp/vornterm-" + std::to_string(uid) + "/" + jobId + ".sock"; }
  JobManagerProc::Opts Opts() {
    return {.jobId = jobId, .clientId = clientId, .publicKeyB64 = base::Base64Encode(key.PublicKey), .home = home};
  }
  std::string HostToken(bool mainServer = true, std::string forJob = "") {
    vornjwt::VornJwtClaims c;
    c.MainServer = mainServer;
    c.JobId = forJob.empty() ? jobId : forJob;
    return vornjwt::jwttest::SignClaims(c, key);
  }
  // Starts a job manager and waits for its readiness line.
  std::unique_ptr<JobManagerProc> Start() {
    auto p = std::make_unique<JobManagerProc>(Opts());
    p->Write("Vorn-JobAccessToken:jobtoken\n");
    EXPECT_NE(p->ReadReady().find("Vorn-JobManagerStart"), std::string::npos);
    return p;
  }
  std::unique_ptr<Peer> Attach() {
    auto peer = std::make_unique<Peer>(SocketPath());
    EXPECT_TRUE(peer->Ok());
    auto [err, data] = peer->Call("authenticatetojobmanager", {{"jobaccesstoken", HostToken()}});
    EXPECT_EQ(err, "");
    return peer;
  }
  std::string ReadLog() {
    std::ifstream f(home + "/.vornterm/jobs/" + jobId + ".log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  static json Meta(const std::string& id, int64_t rwnd = 65536) {
    return {{"id", id}, {"rwnd", rwnd}, {"readerrouteid", "reader"}, {"writerrouteid", "writer"}};
  }
  // The end of the job's output buffer as the job manager reports it to a
  // reader asking beyond it ("... beyond our stream end (head=H, size=S)");
  // -1 when it does not say. beyond must lie past the end; no reader may be
  // connected, as a prepare takes the stream from the one that is.
  static int64_t BufferEnd(Peer& peer, int64_t beyond) {
    auto [err, data] = peer.Call("jobprepareconnect", {{"streammeta", Meta("probe")},
                                                       {"seq", beyond},
                                                       {"termsize", {{"rows", 24}, {"cols", 80}}}});
    long long head = 0, size = 0;
    const size_t at = err.find("(head=");
    if (at == std::string::npos || std::sscanf(err.c_str() + at, "(head=%lld, size=%lld)", &head, &size) != 2) {
      return -1;
    }
    return head + size;
  }

  vornjwt::jwttest::TestKey key;
  testutil::TempDir tmp_;
  std::string home, jobId, clientId;
};

TEST_F(JobManagerE2E, HandshakeFailures) {
  struct Case {
    std::string name;
    std::string line;
    bool closeStdin;
    bool fd3;
    std::string keyB64;  // empty: the right one
    std::string jobId;   // empty: a valid one
    std::string want;
  };
  std::string key31 = base::Base64Encode(std::string(31, 'k'));
  const Case kCases[] = {
      {"no newline", "Vorn-JobAccessToken:tok", true, true, "", "",
       "Error: failed to read job auth token: error reading from stdin: EOF\n"},
      {"other prefix", "Job-Token:tok\n", false, true, "", "",
       "Error: failed to read job auth token: invalid token format: expected 'Vorn-JobAccessToken:'\n"},
      {"other case", "vorn-jobaccesstoken:tok\n", false, true, "", "",
       "Error: failed to read job auth token: invalid token format: expected 'Vorn-JobAccessToken:'\n"},
      {"prefix only", "  Vorn-JobAccessToken:   \n", false, true, "", "",
       "Error: failed to read job auth token: empty job auth token\n"},
      {"no fd 3", "Vorn-JobAccessToken:tok\n", false, false, "", "",
       "Error: ready pipe (fd 3) not available: stat ready-pipe: bad file descriptor\n"},
      {"31-byte key", "Vorn-JobAccessToken:tok\n", false, true, key31, "",
       "Error: error setting up job manager: failed to set public key: invalid public key size: expected 32, got 31\n"},
      {"non-UUID id", "Vorn-JobAccessToken:tok\n", false, true, "", "job-1",
       "Error: invalid jobid: must be a valid UUID\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto o = Opts();
    o.withFd3 = c.fd3;
    if (!c.keyB64.empty()) o.publicKeyB64 = c.keyB64;
    if (!c.jobId.empty()) o.jobId = c.jobId;
    JobManagerProc p(o);
    p.Write(c.line);
    if (c.closeStdin) p.CloseStdin();
    std::string err = p.ReadErr();
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_NE(err.find(c.want), std::string::npos) << err;
    EXPECT_EQ(err.find("tok"), err.find("token"));  // the token itself is never printed
    if (c.fd3) {
      EXPECT_EQ(p.ReadReady(), "");
    }
  }
}

TEST_F(JobManagerE2E, NoTokenLineWithinTheDeadline) {
  JobManagerProc p(Opts());
  std::string err = p.ReadErr();
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(err.find("Error: failed to read job auth token: context deadline exceeded"), std::string::npos) << err;
}

TEST_F(JobManagerE2E, BlanksAroundTheTokenThenDaemonisesAndLogs) {
  JobManagerProc p(Opts());
  p.Write("  Vorn-JobAccessToken:  jobtoken \n");
  EXPECT_EQ(p.ReadReady(), "Vorn-JobManagerStart\n");
  (void)p.ReadErr();  // ends once the process has daemonised
  struct stat st;
  ASSERT_EQ(::stat(SocketPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string dir = "/tmp/vornterm-" + std::to_string(::getuid());
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  Peer peer(SocketPath());
  ASSERT_TRUE(peer.Ok());
  auto [err, data] = peer.Call("authenticatetojobmanager", {{"jobaccesstoken", HostToken()}});
  EXPECT_EQ(err, "");
  std::string log;
  std::ifstream f(home + "/.vornterm/jobs/" + jobId + ".log");
  log.assign(std::istreambuf_iterator<char>(f), {});
  EXPECT_NE(log.find("job manager daemonized, logging to"), std::string::npos) << log;
  EXPECT_NE(log.find("job owner clientid: " + clientId), std::string::npos);
  EXPECT_EQ(log.find("jobtoken"), std::string::npos);
}

TEST_F(JobManagerE2E, TokensThatAreRefusedLeaveTheAttachmentAlone) {
  auto jm = Start();
  auto first = Attach();
  vornjwt::VornJwtClaims c;
  c.MainServer = true;
  c.JobId = jobId;
  vornjwt::VornJwtClaims expired = c;
  expired.ExpiresAt = vornjwt::NumericDate{1};
  vornjwt::VornJwtClaims notYet = c;
  notYet.NotBefore = vornjwt::NumericDate{4102444800};
  std::string claimsJson = "{\"mainserver\":true,\"jobid\":\"" + jobId + "\"}";
  std::string good = HostToken();
  std::string badSig = good.substr(0, good.rfind('.') + 1) + "AAAA" + good.substr(good.rfind('.') + 5);
  struct Case {
    std::string name, token, want;
  };
  const Case kCases[] = {
      {"no mainserver", HostToken(false), "MainServer claim not set"},
      {"other job", HostToken(true, base::UUID::NewV4().String()), "JobId mismatch"},
      {"expired", vornjwt::jwttest::SignClaims(expired, key), "failed to validate token"},
      {"not yet valid", vornjwt::jwttest::SignClaims(notYet, key), "failed to validate token"},
      {"HS256", vornjwt::jwttest::SignHS256("{\"alg\":\"HS256\",\"typ\":\"JWT\"}", claimsJson, key.PublicKey),
       "failed to validate token"},
      {"none", vornjwt::jwttest::SigningInput("{\"alg\":\"none\",\"typ\":\"JWT\"}", claimsJson) + ".",
       "failed to validate token"},
      {"bad signature", badSig, "failed to validate token"},
      {"other key", vornjwt::jwttest::SignClaims(c, vornjwt::jwttest::OtherFixedKey()), "failed to validate token"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    Peer p(SocketPath());
    auto [err, data] = p.Call("authenticatetojobmanager", {{"jobaccesstoken", k.token}});
    EXPECT_NE(err.find(k.want), std::string::npos) << err;
    auto [err2, d2] = p.Call("startjob", {{"cmd", "true"}, {"termsize", {{"rows", 24}, {"cols", 80}}}});
    EXPECT_EQ(err2, "not authenticated");
  }
  // The first connection is still the attached one and works.
  auto [err, data] = first->Call("jobprepareconnect", {{"streammeta", Meta("s0")}, {"seq", 0},
                                                       {"termsize", {{"rows", 24}, {"cols", 80}}}});
  EXPECT_EQ(err, "job not started");
  // A router that refuses the job token leaves the peer unauthenticated.
  Peer refused(SocketPath());
  refused.authError = "invalid jobauthtoken";
  auto [e3, d3] = refused.Call("authenticatetojobmanager", {{"jobaccesstoken", HostToken()}});
  EXPECT_EQ(e3, "failed to authenticate to server: invalid jobauthtoken");
  auto [e4, d4] = refused.Call("jobstartstream", json::object());
  EXPECT_EQ(e4, "not authenticated");
}

TEST_F(JobManagerE2E, StreamsReattachesAtTheHeldOffsetWithAGapBetweenPhases) {
  auto jm = Start();
  auto peer = Attach();
  // Raw mode, so the tagged lines arrive byte for byte.
  const int64_t kLines = 200000;  // 1.8 MB
  std::string script = "stty raw -echo; seq -f %08g 0 " + std::to_string(kLines - 1) + "; read x";
  auto [err, data] = peer->Call("startjob", {{"cmd", "/bin/sh"},
                                             {"args", {"-c", script}},
                                             {"termsize", {{"rows", 24}, {"cols", 80}}},
                                             {"streammeta", Meta("s1")}});
  ASSERT_EQ(err, "");
  EXPECT_GT(data.value("cmdpid", 0), 0);
  EXPECT_GT(data.value("cmdstartts", int64_t{0}), 0);
  EXPECT_EQ(data.value("jobmanagerpid", 0), jm->pid());
  auto [again, d2] = peer->Call("startjob", {{"cmd", "true"}, {"termsize", {{"rows", 24}, {"cols", 80}}}});
  EXPECT_EQ(again, "job already started");

  ASSERT_TRUE(peer->WaitBytes(500000));
  peer->Close();
  ASSERT_TRUE(peer->WaitClosed());
  std::string held = peer->Output();
  peer.reset();

  auto next = Attach();
  next->SetBase(static_cast<int64_t>(held.size()));
  auto [perr, pdata] = next->Call("jobprepareconnect", {{"streammeta", Meta("s2")},
                                                        {"seq", static_cast<int64_t>(held.size())},
                                                        {"termsize", {{"rows", 30}, {"cols", 100}}}});
  ASSERT_EQ(perr, "");
  EXPECT_EQ(pdata.value("seq", int64_t{-1}), static_cast<int64_t>(held.size()));
  // Data flows and is acknowledged before the second phase.
  ASSERT_TRUE(next->WaitBytes(static_cast<int64_t>(held.size()) + 200000));
  auto [serr, sdata] = next->Call("jobstartstream", json::object());
  EXPECT_EQ(serr, "");
  ASSERT_TRUE(next->WaitBytes(kLines * 9));
  EXPECT_EQ(next->Gaps(), 0);
  EXPECT_TRUE(held + next->Output() == Tagged(0, kLines)) << "lost or repeated bytes";

  // Beyond the end.
  auto [berr, bdata] = next->Call("jobprepareconnect", {{"streammeta", Meta("s3")},
                                                        {"seq", kLines * 9 + 100},
                                                        {"termsize", {{"rows", 30}, {"cols", 100}}}});
  EXPECT_NE(berr.find("failed to connect client: client seq"), std::string::npos) << berr;
}

TEST_F(JobManagerE2E, ReattachAfterMoreThanTheBufferResumesAtTheOldestByte) {
  auto jm = Start();
  auto peer = Attach();
  const int64_t kLines = 600000;  // 5.4 MB
  std::string script = "stty raw -echo; seq -f %08g 0 " + std::to_string(kLines - 1) + "; touch " + home + "/done; read x";
  auto [err, data] = peer->Call(
      "startjob", {{"cmd", "/bin/sh"}, {"args", {"-c", script}}, {"termsize", {{"rows", 24}, {"cols", 80}}},
                   {"streammeta", Meta("s1")}});
  ASSERT_EQ(err, "");
  ASSERT_TRUE(peer->WaitBytes(9000));
  peer->Close();
  ASSERT_TRUE(peer->WaitClosed());
  int64_t held = peer->OutputEnd();
  peer.reset();
  // The command marks the end of its output; no reader is attached meanwhile.
  ASSERT_TRUE(testutil::WaitUntil([&] { return std::filesystem::exists(home + "/done"); }, 60s,
                                  "the command to finish its output"));
  auto next = Attach();
  ASSERT_TRUE(testutil::WaitUntil([&] { return BufferEnd(*next, kLines * 9 + 1) == kLines * 9; }, kWait,
                                  "the pty's last bytes to reach the job manager's buffer"));
  next->SetBase(-1);
  auto [perr, pdata] = next->Call("jobprepareconnect", {{"streammeta", Meta("p1")},
                                                        {"seq", held},
                                                        {"termsize", {{"rows", 24}, {"cols", 80}}}});
  ASSERT_EQ(perr, "");
  int64_t from = pdata.value("seq", int64_t{-1});
  EXPECT_GE(from, kLines * 9 - 2 * 1024 * 1024);
  EXPECT_GT(from, held);
  auto [serr, sdata] = next->Call("jobstartstream", json::object());
  ASSERT_EQ(serr, "");
  ASSERT_TRUE(next->WaitBytes(kLines * 9));
  EXPECT_EQ(next->Gaps(), 0);
  std::string all = Tagged(0, kLines);
  EXPECT_TRUE(next->Output() == all.substr(static_cast<size_t>(from))) << "lost or repeated bytes";
}

TEST_F(JobManagerE2E, InputInOrderResizeSignalAndExitNotice) {
  auto jm = Start();
  auto peer = Attach();
  // Echoes each line it reads; the size on request; ends on TERM with code 7.
  std::string script =
      "trap 'exit 7' TERM; while read l; do if [ \"$l\" = size ]; then stty size; else echo \"got:$l\"; fi; done";
  auto [err, data] = peer->Call("startjob", {{"cmd", "/bin/sh"},
                                             {"args", {"-c", script}},
                                             {"termsize", {{"rows", 24}, {"cols", 80}}},
                                             {"streammeta", Meta("s1")}});
  ASSERT_EQ(err, "");
  auto inputData = [&](int seq, const std::string& text) {
    return json{{"jobid", jobId}, {"inputsessionid", "sess"}, {"seqnum", seq},
                {"inputdata64", base::Base64Encode(text)}};
  };
  auto input = [&](int seq, const std::string& text) { return peer->Call("jobinput", inputData(seq, text)).first; };
  // Back to back: the queue waits only a moment (100 ms) for a gap to fill,
  // less than a loaded machine may take to answer the first.
  const std::string second = peer->Post("jobinput", inputData(2, "two\n"));
  EXPECT_EQ(input(1, "one\n"), "");
  EXPECT_EQ(peer->Answer(second).first, "");
  json resize = {{"jobid", jobId}, {"inputsessionid", "sess"}, {"seqnum", 3}, {"termsize", {{"rows", 33}, {"cols", 99}}}};
  EXPECT_EQ(peer->Call("jobinput", resize).first, "");
  EXPECT_EQ(input(4, "size\n"), "");
  EXPECT_TRUE(peer->WaitOutput([](const std::string& out) { return out.find("33 99") != std::string::npos; }));
  std::string out = peer->Output();
  size_t one = out.find("got:one"), two = out.find("got:two");
  ASSERT_NE(one, std::string::npos) << out;
  ASSERT_NE(two, std::string::npos) << out;
  EXPECT_LT(one, two);
  EXPECT_NE(out.find("33 99"), std::string::npos) << out;
  json term = {{"jobid", jobId}, {"inputsessionid", "sess"}, {"seqnum", 5}, {"signame", "SIGTERM"}};
  EXPECT_EQ(peer->Call("jobinput", term).first, "");
  auto exited = peer->WaitExited();
  ASSERT_TRUE(exited);
  EXPECT_EQ((*exited)["exitcode"], 7);
  EXPECT_EQ((*exited)["jobid"], jobId);
  auto [perr, pdata] = peer->Call("jobprepareconnect", {{"streammeta", Meta("s2")}, {"seq", 0},
                                                        {"termsize", {{"rows", 24}, {"cols", 80}}}});
  EXPECT_EQ(perr, "");
  EXPECT_EQ(pdata.value("hasexited", false), true);
  EXPECT_EQ(pdata.value("exitcode", -1), 7);
}

TEST_F(JobManagerE2E, SigtermLeavesNoCommandBehind) {
  auto jm = Start();
  auto peer = Attach();
  auto [err, data] = peer->Call(
      "startjob", {{"cmd", "/bin/sleep"}, {"args", {"1000"}}, {"termsize", {{"rows", 24}, {"cols", 80}}}});
  ASSERT_EQ(err, "");
  pid_t cmdPid = data.value("cmdpid", 0);
  ASSERT_GT(cmdPid, 0);
  jm->Stop();
  EXPECT_TRUE(testutil::WaitUntil([&] { return ::kill(cmdPid, 0) != 0; }, kWait, "the command to end with its job manager"))
      << "the command outlived its job manager";
}

TEST_F(JobManagerE2E, ASecondAuthenticationClosesTheFirstConnection) {
  auto jm = Start();
  auto first = Attach();
  auto second = Attach();
  EXPECT_TRUE(first->WaitClosed());
  auto [err, data] = second->Call("jobstartstream", json::object());
  EXPECT_EQ(err, "job not started");
}

TEST_F(JobManagerE2E, AnOwnDirectoryIsTightenedAndAForeignPeerIsDropped) {
  if (::getuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv";
  const uid_t nobody = 65534;
  std::string dir = "/tmp/vornterm-" + std::to_string(nobody);
  ::mkdir(dir.c_str(), 0777);
  ASSERT_EQ(::chown(dir.c_str(), nobody, nobody), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  ASSERT_EQ(::chown(home.c_str(), nobody, nobody), 0);
  auto o = Opts();
  o.prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  JobManagerProc p(o);
  p.Write("Vorn-JobAccessToken:jobtoken\n");
  ASSERT_EQ(p.ReadReady(), "Vorn-JobManagerStart\n");
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  Peer root(SocketPath(nobody));
  ASSERT_TRUE(root.Ok());
  EXPECT_TRUE(root.WaitClosed());
  std::filesystem::remove(SocketPath(nobody));
}

TEST_F(JobManagerE2E, ADirectoryOfAnotherUserIsRefused) {
  if (::getuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv";
  // A uid nobody else uses here, with its socket directory owned by root.
  const uid_t uid = 65533;
  std::string dir = "/tmp/vornterm-" + std::to_string(uid);
  ::mkdir(dir.c_str(), 0700);
  ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(home.c_str(), uid, uid), 0);
  auto o = Opts();
  o.prefix = {"/usr/bin/setpriv", "--reuid=65533", "--regid=65533", "--clear-groups"};
  JobManagerProc p(o);
  p.Write("Vorn-JobAccessToken:jobtoken\n");
  std::string err = p.ReadErr();
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(err.find("error setting up job manager: failed to create socket directory: \"" + dir +
                     "\" is not a private directory of this user (owner uid 0)"),
            std::string::npos)
      << err;
  ::rmdir(dir.c_str());
}

TEST_F(JobManagerE2E, AStartWithoutAReaderStallsOnceTheBufferIsFullAndResumesForTheFirstReader) {
  auto jm = Start();
  auto peer = Attach();
  const int64_t kLines = 400000;  // 3.6 MB, well past the 2 MiB kept
  const int64_t kBuffer = 2 * 1024 * 1024;
  std::string script = "stty raw -echo; exec seq -f %08g 0 " + std::to_string(kLines - 1);
  auto [err, data] =
      peer->Call("startjob", {{"cmd", "/bin/sh"}, {"args", {"-c", script}}, {"termsize", {{"rows", 24}, {"cols", 80}}}});
  ASSERT_EQ(err, "");
  pid_t cmdPid = data.value("cmdpid", 0);
  ASSERT_GT(cmdPid, 0);
  // Stalled: asleep in a write, with the buffer's worth written and nothing
  // more between two looks. A command that were not held back would finish.
  // The looks are 50 ms apart: a command only waiting for its reader to
  // catch up writes again within that.
  int64_t written = -1;
  bool stalled = false, ended = false;
  auto lastLook = std::chrono::steady_clock::now();
  (void)testutil::WaitUntil(
      [&] {
        if (std::chrono::steady_clock::now() - lastLook < 50ms) return false;
        lastLook = std::chrono::steady_clock::now();
        char st = ProcState(cmdPid);
        ended = st == 0 || st == 'Z';
        int64_t w = ProcWritten(cmdPid);
        stalled = st == 'S' && w >= kBuffer && w == written;
        written = w;
        return stalled || ended;
      },
      30s, "the command to stall");
  ASSERT_TRUE(stalled) << "state " << ProcState(cmdPid) << ", " << written << " bytes written";
  EXPECT_LT(written, kLines * 9);
  // Nothing was dropped while it waited: the first reader gets it from byte 0.
  auto [perr, pdata] = peer->Call("jobprepareconnect", {{"streammeta", Meta("s1")}, {"seq", 0},
                                                        {"termsize", {{"rows", 24}, {"cols", 80}}}});
  ASSERT_EQ(perr, "");
  EXPECT_EQ(pdata.value("seq", int64_t{-1}), 0);
  EXPECT_EQ(peer->Call("jobstartstream", json::object()).first, "");
  ASSERT_TRUE(peer->WaitBytes(kLines * 9));
  EXPECT_EQ(peer->Gaps(), 0);
  EXPECT_TRUE(peer->Output() == Tagged(0, kLines)) << "lost or repeated bytes";
  auto exited = peer->WaitExited();
  ASSERT_TRUE(exited);
  EXPECT_EQ((*exited)["exitcode"], 0);
}

TEST_F(JobManagerE2E, APrepareAndStartPairRepeatedOnOneConnectionKeepsTheStream) {
  auto jm = Start();
  auto peer = Attach();
  const int64_t kLines = 200000;
  std::string script = "stty raw -echo; seq -f %08g 0 " + std::to_string(kLines - 1) + "; read x";
  auto [err, data] =
      peer->Call("startjob", {{"cmd", "/bin/sh"}, {"args", {"-c", script}}, {"termsize", {{"rows", 24}, {"cols", 80}}}});
  ASSERT_EQ(err, "");
  // The same stream id both times: the second prepare takes the first
  // registration off this connection's broker, so the second start succeeds.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Acknowledgements still in flight may free bytes past what the reader
    // said it holds; it resumes there, never past what the reader has.
    int64_t have = peer->OutputEnd();
    auto [perr, pdata] = peer->Call("jobprepareconnect", {{"streammeta", Meta("s1")}, {"seq", have},
                                                          {"termsize", {{"rows", 24}, {"cols", 80}}}});
    ASSERT_EQ(perr, "");
    EXPECT_GE(pdata.value("seq", int64_t{-1}), have);
    EXPECT_LE(pdata.value("seq", int64_t{-1}), peer->OutputEnd());
    EXPECT_EQ(peer->Call("jobstartstream", json::object()).first, "");
    if (round == 0) {
      ASSERT_TRUE(peer->WaitBytes(have + 300000));
    }
  }
  ASSERT_TRUE(peer->WaitBytes(kLines * 9));
  EXPECT_EQ(peer->Gaps(), 0);
  EXPECT_TRUE(peer->Output() == Tagged(0, kLines)) << "lost or repeated bytes";
}

// The host may send a job command as soon as the router has bound the
// job's route to a new connection, before the job manager has its own
// answer from the router: the command waits for that authentication and
// fails only with it.
TEST_F(JobManagerE2E, AJobCommandDuringAnAuthenticationWaitsForItsOutcome) {
  auto jm = Start();
  {
    auto first = Attach();
    auto [err, data] = first->Call("startjob", {{"cmd", "/bin/sh"},
                                                {"args", {"-c", "stty raw -echo; read x"}},
                                                {"termsize", {{"rows", 24}, {"cols", 80}}}});
    ASSERT_EQ(err, "");
  }
  struct Case {
    std::string authError;
    std::string want;
  };
  const Case cases[] = {{"", ""}, {"invalid jobauthtoken", "not authenticated to server"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authError);
    Peer peer(SocketPath());
    ASSERT_TRUE(peer.Ok());
    peer.authError = c.authError;
    peer.holdAuth = true;
    const std::string auth = peer.Post("authenticatetojobmanager", {{"jobaccesstoken", HostToken()}});
    ASSERT_TRUE(peer.WaitAuthHeld());
    const std::string prep = peer.Post("jobprepareconnect", {{"streammeta", Meta("held-" + std::to_string(++n))},
                                                            {"seq", 0},
                                                            {"termsize", {{"rows", 24}, {"cols", 80}}}});
    // Answered once a task has taken the prepare (they take requests in order).
    (void)peer.Call("nosuchcommand", json::object());
    peer.ReleaseAuth();
    (void)peer.Answer(auth);
    EXPECT_EQ(peer.Answer(prep).first, c.want);
  }
}

// How the command ended, as the exit notice and every later prepare report
// it; the job manager has reaped the command before the notice leaves.
TEST_F(JobManagerE2E, TheExitFieldsAndAPrepareOnceTheStreamIsDone) {
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::string signame;  // sent as input once started
    std::optional<int> exitCode;
    std::string exitSignal, exitErr;
  };
  const Case kCases[] = {
      {"exit 0", {"/bin/sh", "-c", "echo bye"}, "", 0, "", ""},
      {"exit 3", {"/bin/sh", "-c", "echo bye; exit 3"}, "", 3, "", "exit status 3"},
      {"SIGKILL", {"/bin/sleep", "1000"}, "SIGKILL", std::nullopt, "SIGKILL", "signal: killed"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    jobId = base::UUID::NewV4().String();
    auto jm = Start();
    auto peer = Attach();
    json args = std::vector<std::string>(c.argv.begin() + 1, c.argv.end());
    auto [err, data] = peer->Call("startjob", {{"cmd", c.argv[0]}, {"args", args},
                                               {"termsize", {{"rows", 24}, {"cols", 80}}}, {"streammeta", Meta("s1")}});
    ASSERT_EQ(err, "");
    pid_t cmdPid = data.value("cmdpid", 0);
    if (!c.signame.empty()) {
      json sig = {{"jobid", jobId}, {"inputsessionid", "sess"}, {"seqnum", 1}, {"signame", c.signame}};
      EXPECT_EQ(peer->Call("jobinput", sig).first, "");
    }
    auto expectFields = [&](const json& d) {
      if (c.exitCode) {
        ASSERT_TRUE(d.contains("exitcode")) << d.dump();  // 0 is written too
        EXPECT_EQ(d["exitcode"], *c.exitCode);
      } else {
        EXPECT_FALSE(d.contains("exitcode")) << d.dump();
      }
      EXPECT_EQ(d.value("exitsignal", ""), c.exitSignal);
      EXPECT_EQ(d.value("exiterr", ""), c.exitErr);
    };
    auto exited = peer->WaitExited();
    ASSERT_TRUE(exited);
    expectFields(*exited);
    EXPECT_GT(exited->value("exitts", int64_t{0}), 0);
    EXPECT_EQ(ProcState(cmdPid), 0) << "the command is still in the process table";

    // The reader has the end once it acknowledged it with fin; that
    // acknowledgement is handled on its own, so a prepare racing it gets
    // connected again (and the end resent, acknowledged again) instead.
    ASSERT_TRUE(peer->WaitEof());
    const int64_t end = peer->OutputEnd();
    json done;
    for (int i = 0; i < 50; ++i) {
      peer->ResetEof();
      auto [perr, pdata] = peer->Call("jobprepareconnect", {{"streammeta", Meta("s1")}, {"seq", end},
                                                            {"termsize", {{"rows", 24}, {"cols", 80}}}});
      ASSERT_EQ(perr, "");
      if (pdata.value("streamdone", false)) {
        done = pdata;
        break;
      }
      EXPECT_EQ(peer->Call("jobstartstream", json::object()).first, "");
      ASSERT_TRUE(peer->WaitEof());
    }
    ASSERT_TRUE(done.is_object()) << "the stream never became done";
    EXPECT_EQ(done.value("seq", int64_t{-1}), end);  // the request's, echoed
    EXPECT_EQ(done.value("streamerror", ""), "");
    EXPECT_EQ(done.value("hasexited", false), true);
    expectFields(done);
    EXPECT_EQ(peer->Call("jobstartstream", json::object()).first, "no pending stream (call PrepareConnect first)");
    jm->Stop();
    std::filesystem::remove(SocketPath());
  }
}

TEST_F(JobManagerE2E, SigtermHangsUpTheCommandAndItsChildrenAndLeavesNoZombie) {
  Subreaper orphansComeHere;
  ASSERT_TRUE(orphansComeHere.ok);
  auto jm = Start();
  auto peer = Attach();
  auto [err, data] = peer->Call("startjob", {{"cmd", "/bin/sh"},
                                             {"args", {"-c", "sleep 1000 & echo bg=$!; wait"}},
                                             {"termsize", {{"rows", 24}, {"cols", 80}}},
                                             {"streammeta", Meta("s1")}});
  ASSERT_EQ(err, "");
  pid_t cmdPid = data.value("cmdpid", 0);
  ASSERT_GT(cmdPid, 0);
  pid_t bgPid = 0;
  (void)peer->WaitOutput([&](const std::string& out) {
    size_t at = out.find("bg="), nl = out.find('\n', at);
    if (at != std::string::npos && nl != std::string::npos) bgPid = std::stoi(out.substr(at + 3, nl - at - 3));
    return bgPid != 0;
  });
  ASSERT_GT(bgPid, 0);
  jm->Stop();
  // The job manager waits for its command's group: it reaps the command, and
  // the command's child comes to this process.
  EXPECT_TRUE(testutil::WaitUntil([&] { return ProcState(cmdPid) == 0; }, kWait, "the command to be reaped"));
  int status = 0;
  pid_t got = 0;
  if (!testutil::WaitUntil([&] { return (got = ::waitpid(bgPid, &status, WNOHANG)) != 0; }, kWait,
                           "the command's child to end with its job manager")) {
    ::kill(bgPid, SIGKILL);
    ::waitpid(bgPid, &status, 0);
    ADD_FAILURE() << "outlived its job manager";
  } else {
    ASSERT_EQ(got, bgPid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << "status " << status;
    EXPECT_EQ(ProcState(bgPid), 0);
  }
}

// Peers that never authenticate hold a bounded share of the job manager:
// silent ones hold at most 16 places (the oldest beyond go as new ones
// come), each goes by its deadline or once it has sent 256 KiB, and neither
// the host's connection nor the connection server's own, while its
// authentication is under way, is ever the one closed.
TEST_F(JobManagerE2E, UnauthenticatedPeersAreBoundedAndNeverShutTheHostOut) {
  auto jm = Start();
  // The connection server's connection, the oldest, waiting for its router.
  Peer server(SocketPath());
  server.holdAuth = true;
  const std::string authReq = server.Post("authenticatetojobmanager", {{"jobaccesstoken", HostToken()}});
  ASSERT_TRUE(server.WaitAuthHeld());
  std::vector<std::unique_ptr<Peer>> idle;
  for (int i = 0; i < 24; ++i) {
    idle.push_back(std::make_unique<Peer>(SocketPath()));
    ASSERT_TRUE(idle.back()->Ok());
  }
  // Sixteen silent peers are left beside the authenticating server: the 8
  // oldest go (a ninth too when the first passed their 2 s of grace before
  // the last came).
  for (size_t i = 0; i < 8; ++i) EXPECT_TRUE(idle[i]->WaitClosed()) << "idle peer " << i;
  // One more connection comes and authenticates: it closes at most the two
  // oldest left, waits its turn behind the authentication under way, and
  // once that has finished replaces it.
  Peer host(SocketPath());
  ASSERT_TRUE(host.Ok());
  const std::string hostReq = host.Post("authenticatetojobmanager", {{"jobaccesstoken", HostToken()}});
  for (size_t i = 10; i < idle.size(); ++i) EXPECT_FALSE(idle[i]->Closed()) << "idle peer " << i << " closed early";
  EXPECT_FALSE(server.Closed());
  server.holdAuth = false;
  server.ReleaseAuth();
  EXPECT_EQ(server.Answer(authReq).first, "");
  EXPECT_EQ(host.Answer(hostReq).first, "");
  EXPECT_TRUE(server.WaitClosed()) << "the later authentication replaces the earlier";
  auto [perr, pdata] = host.Call("jobprepareconnect", {{"streammeta", Meta("s0")}, {"seq", 0},
                                                       {"termsize", {{"rows", 24}, {"cols", 80}}}});
  EXPECT_EQ(perr, "job not started");

  // A peer that sends more than 256 KiB without authenticating goes at once;
  // one that came with it stays until its deadline.
  Peer big(SocketPath()), small(SocketPath());
  (void)big.SendRaw(std::string(300 * 1024, 'x'));
  EXPECT_TRUE(big.WaitClosed());
  EXPECT_FALSE(small.Closed());
  for (size_t i = 10; i < idle.size(); ++i) EXPECT_TRUE(idle[i]->WaitClosed(20s)) << "idle peer " << i << " outlived its deadline";
  EXPECT_TRUE(small.WaitClosed(20s));
  EXPECT_FALSE(host.Closed());
  auto [serr, sdata] = host.Call("jobstartstream", json::object());
  EXPECT_EQ(serr, "job not started");
}

// A request's arguments reach the job's log only once its peer is
// authenticated, and with their control characters escaped, so no peer can
// write a line of its own into the log.
TEST_F(JobManagerE2E, RequestArgumentsAreLoggedOnlyOnceAuthenticatedAndEscaped) {
  auto jm = Start();
  json size = {{"rows", 24}, {"cols", 80}};
  Peer stranger(SocketPath());
  auto [e1, d1] = stranger.Call("startjob", {{"cmd", "/bin/true\nFORGED by a stranger"}, {"args", {"x\nFORGED"}},
                                             {"termsize", size}});
  EXPECT_EQ(e1, "not authenticated");
  auto peer = Attach();
  auto [e2, d2] = peer->Call("startjob", {{"cmd", "/bin/sh"}, {"args", {"-c", "exit 0\nFORGED\ttab\x1b[2J"}}, {"termsize", size}});
  EXPECT_EQ(e2, "");
  // Refused, but logged first: the command's own text is escaped too.
  auto [e3, d3] = peer->Call("startjob", {{"cmd", "/bin/true\nFORGED\x1b[2J"}, {"termsize", size}});
  EXPECT_EQ(e3, "job already started");
  const std::string log = ReadLog();
  EXPECT_EQ(log.find("stranger"), std::string::npos) << log;
  EXPECT_NE(log.find("StartJobCommand: received command=/bin/sh args=[-c exit 0\\nFORGED\\ttab\\x1b[2J]\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("StartJobCommand: received command=/bin/true\\nFORGED\\x1b[2J args=[]\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("\x1b"), std::string::npos) << "an escape reached the log";
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) EXPECT_FALSE(line.starts_with("FORGED")) << line;
}

// The socket of a job manager that runs is never taken over; a socket file
// nobody listens on any more is.
TEST_F(JobManagerE2E, ASecondJobManagerForARunningJobFailsAndTouchesNothing) {
  auto jm = Start();
  JobManagerProc second(Opts());
  second.Write("Vorn-JobAccessToken:jobtoken\n");
  const std::string ready = second.ReadReady();
  const std::string err = second.ReadErr();
  if (!ready.empty()) {
    second.Stop();
    ADD_FAILURE() << "the second job manager took the socket over";
  } else {
    EXPECT_EQ(second.Wait(), 1);
  }
  EXPECT_NE(err.find("Error: error setting up job manager: job manager for job " + jobId + " is already running\n"),
            std::string::npos)
      << err;
  auto peer = Attach();  // the first is still reached at its path
  // A job manager killed outright leaves its socket file; the next one for
  // the job replaces it.
  jm->Kill();
  ASSERT_TRUE(std::filesystem::exists(SocketPath()));
  auto third = Start();
  auto again = Attach();
  // Terminated, it removes its socket file on its way out.
  EXPECT_EQ(third->Terminate(), 128 + SIGTERM);
  EXPECT_FALSE(std::filesystem::exists(SocketPath())) << "a terminated job manager left its socket file";
}

// Running out of descriptors stops accepting only for a while: once there
// are descriptors again, waiting and new peers are served.
TEST_F(JobManagerE2E, AcceptingGoesOnAfterRunningOutOfDescriptors) {
  if (!std::filesystem::exists("/usr/bin/prlimit")) GTEST_SKIP() << "needs prlimit";
  auto jm = Start();
  const std::string pid = std::to_string(jm->pid());
  size_t open = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + pid + "/fd")) {
    (void)e;
    ++open;
  }
  auto prlimit = [&](size_t n) {
    std::string cmd = "/usr/bin/prlimit --pid " + pid + " --nofile=" + std::to_string(n) + ":";
    return std::system(cmd.c_str()) == 0;
  };
  ASSERT_TRUE(prlimit(open + 2));
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 8; ++i) peers.push_back(std::make_unique<Peer>(SocketPath()));
  // The ones past the limit wait in the queue while the job manager retries.
  ASSERT_TRUE(testutil::WaitUntil([&] { return ReadLog().find("error accepting connection") != std::string::npos; },
                                  kWait, "the job manager to run out of descriptors"));
  ASSERT_TRUE(prlimit(1024));
  auto peer = Attach();
  auto [err, data] = peer->Call("jobstartstream", json::object());
  EXPECT_EQ(err, "job not started");
  const std::string log = ReadLog();
  size_t failures = 0;
  for (size_t at = 0; (at = log.find("error accepting connection", at)) != std::string::npos; ++at) ++failures;
  EXPECT_EQ(failures, 1u) << "one line per run of failures\n" << log;
}

// Re-attaching while the command writes at full speed, as a host does after
// a disconnect: the reader takes 1 MiB, lets go, the command writes at least
// 2 MiB more into the ring (which drops the oldest), and the reader comes
// back at the offset it holds. Every 16-byte record names its own offset, so
// a byte lost or repeated anywhere shows; and the reply's seq is where the
// first packet starts (the reader's offsets are shifted otherwise).
TEST_F(JobManagerE2E, ReattachingWhileTheCommandWritesLosesAndRepeatsNothing) {
  auto jm = Start();
  auto peer = Attach();
  const std::string script = "stty raw -echo; exec seq -f %015.0f 0 16 " + std::to_string(int64_t{1} << 40);
  auto [err, data] = peer->Call("startjob", {{"cmd", "/bin/sh"},
                                             {"args", {"-c", script}},
                                             {"termsize", {{"rows", 24}, {"cols", 80}}},
                                             {"streammeta", Meta("s0")}});
  ASSERT_EQ(err, "");
  const pid_t cmdPid = data.value("cmdpid", 0);
  ASSERT_GT(cmdPid, 0);
  int64_t from = 0;  // where the current reader's bytes begin
  int lost = 0, repeated = 0, shifted = 0;
  for (int round = 1; round <= 30; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(peer->WaitBytes(from + (1 << 20)));
    peer->Close();
    ASSERT_TRUE(peer->WaitClosed());
    const std::string got = peer->Output();
    if (got != Pattern(from, static_cast<int64_t>(got.size()))) ++lost;
    repeated += peer->Repeats();
    lost += peer->Gaps();
    const int64_t held = from + static_cast<int64_t>(got.size());
    peer.reset();
    const int64_t written = ProcWritten(cmdPid);
    ASSERT_TRUE(testutil::WaitUntil([&] { return ProcWritten(cmdPid) >= written + (2 << 20); }, kBulkWait,
                                    "the command to write 2 MiB while detached"));
    peer = Attach();
    peer->SetBase(-1);
    const std::string id = "s" + std::to_string(round);
    auto [perr, pdata] = peer->Call("jobprepareconnect", {{"streammeta", Meta(id)},
                                                          {"seq", held},
                                                          {"termsize", {{"rows", 24}, {"cols", 80}}}});
    ASSERT_EQ(perr, "");
    from = pdata.value("seq", int64_t{-1});
    ASSERT_GE(from, held);
    ASSERT_EQ(peer->Call("jobstartstream", json::object()).first, "");
    ASSERT_TRUE(peer->WaitBytes(1)) << "nothing after the re-attach";
    if (peer->FirstSeq(id) != from) ++shifted;
  }
  EXPECT_EQ(lost, 0) << "re-attaches that lost bytes";
  EXPECT_EQ(repeated, 0) << "packets sent twice";
  EXPECT_EQ(shifted, 0) << "replies whose seq was not the first packet's";
}

// "remoteterminatejobmanager" sends SIGTERM. A command that ignores a hang-up
// and TERM still ends: its process group gets SIGHUP and then SIGKILL; a
// background job of its session, in a group of its own, is left alone as a
// closed terminal leaves it. The job manager removes its socket file and
// ends by the signal.
TEST_F(JobManagerE2E, TerminateEndsACommandThatIgnoresHangUpAndLeavesNoSocket) {
  Subreaper orphansComeHere;
  ASSERT_TRUE(orphansComeHere.ok);
  auto jm = Start();
  auto peer = Attach();
  const std::string script =
      "set -m; sleep 600 & echo bg=$!; set +m; trap '' HUP TERM; sleep 600 & echo fg=$!; wait";
  auto [err, data] = peer->Call("startjob", {{"cmd", "/bin/bash"},
                                             {"args", {"-c", script}},
                                             {"termsize", {{"rows", 24}, {"cols", 80}}},
                                             {"streammeta", Meta("s1")}});
  ASSERT_EQ(err, "");
  const pid_t cmdPid = data.value("cmdpid", 0);
  pid_t bgPid = 0, fgPid = 0;
  ASSERT_TRUE(peer->WaitOutput([&](const std::string& out) {
    size_t b = out.find("bg="), f = out.find("fg="), end = out.find('\n', f);
    if (b == std::string::npos || f == std::string::npos || end == std::string::npos) return false;
    bgPid = std::stoi(out.substr(b + 3));
    fgPid = std::stoi(out.substr(f + 3));
    return true;
  }));
  ASSERT_TRUE(std::filesystem::exists(SocketPath()));
  // The socket file goes as the terminate begins, while the job manager
  // still waits for the command that ignores the hang-up: no peer reaches a
  // job manager on its way out.
  const pid_t jmPid = jm->pid();
  ASSERT_EQ(::kill(jmPid, SIGTERM), 0);
  EXPECT_TRUE(testutil::WaitUntil([&] { return !std::filesystem::exists(SocketPath()); }, kWait,
                                  "the socket file to go once the terminate begins"));
  // Its command, which ignores the hang-up, gets SIGKILL only once the
  // grace has passed: alive, it shows the file went at the start.
  const char state = ProcState(jmPid), cmdState = ProcState(cmdPid);
  EXPECT_TRUE(state != 0 && state != 'Z') << "the socket file went only with its job manager";
  EXPECT_TRUE(cmdState != 0 && cmdState != 'Z') << "the socket file went only once the command was killed";
  EXPECT_EQ(jm->Wait(), 128 + SIGTERM);
  EXPECT_FALSE(std::filesystem::exists(SocketPath())) << "the socket file outlived its job manager";
  // The job manager reaped its command before it ended; the command's child,
  // which ignores a hang-up too, went by SIGKILL (and is reaped here, where
  // it came as an orphan).
  EXPECT_EQ(ProcState(cmdPid), 0) << "the command outlived its job manager";
  if (!testutil::WaitUntil(
          [&] {
            (void)::waitpid(fgPid, nullptr, WNOHANG);
            return ProcState(fgPid) == 0;
          },
          kWait, "the command's child to end with its job manager")) {
    ::kill(fgPid, SIGKILL);
    ADD_FAILURE() << "the command's child outlived its job manager";
  }
  // The background job's group was not signalled.
  EXPECT_EQ(::waitpid(bgPid, nullptr, WNOHANG), 0) << "the background job was ended too";
  ::kill(bgPid, SIGKILL);
  ::waitpid(bgPid, nullptr, 0);
}

// Input for a command that does not read it waits in the job manager. Past
// 16 MiB waiting the next record is refused (the text of the full queue),
// one of any size still gets into an empty queue, and once the command reads
// again the queue takes records as before.
TEST_F(JobManagerE2E, InputWaitingForTheCommandIsBoundedInBytes) {
  auto jm = Start();
  auto peer = Attach();
  const std::string go = home + "/go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  // Reads nothing until the test opens the fifo, then everything.
  const std::string script = "stty raw -echo; read x < " + go + "; exec cat > /dev/null";
  auto [err, data] = peer->Call("startjob", {{"cmd", "/bin/sh"}, {"args", {"-c", script}},
                                             {"termsize", {{"rows", 24}, {"cols", 80}}}});
  ASSERT_EQ(err, "");
  const std::string mib(3 << 20, 'x');  // 4 MiB of Base64 each
  auto input = [&](int seq, const std::string& bytes) {
    json in = {{"jobid", jobId}, {"inputsessionid", "sess"}, {"seqnum", seq}, {"inputdata64", base::Base64Encode(bytes)}};
    return peer->Call("jobinput", in).first;
  };
  int seq = 0, taken = 0;
  std::string refused;
  while (refused.empty() && seq < 12) {
    refused = input(++seq, mib);
    if (refused.empty()) ++taken;
  }
  EXPECT_EQ(refused, "queue is full, cannot accept new items, cap: 1000");
  // Four make 16 MiB waiting, which a fifth does not exceed yet.
  EXPECT_EQ(taken, 5);
  // The command reads again: the queue drains and takes records again, even
  // one larger than the bound on its own.
  {
    std::ofstream(go) << "go\n";
  }
  ASSERT_TRUE(testutil::WaitUntil([&] { return input(seq, "small").empty(); }, 30s, "the queue to drain"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return input(seq + 1, "small").empty(); }, 30s, "the queue to drain"));
  EXPECT_TRUE(testutil::WaitUntil([&] { return input(seq + 2, std::string(14 << 20, 'y')).empty(); },
                                  30s, "a record larger than the bound to be taken into an empty queue"));
}

}  // namespace
