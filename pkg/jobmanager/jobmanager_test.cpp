// The job manager's logic in process: a connection's run-once close, the
// token checks, what each command answers in each state of the job, and the
// job loop. Connections go through
// a real job loop over a listener of the test's own, to a peer (router and
// reader in one) on the other end of the socket; the real program is tested
// in tests/e2e_jobmanager.
#include "pkg/jobmanager/jobmanager.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "pkg/base/base64.h"
#include "pkg/base/scopeexit.h"
#include "pkg/base/uuid.h"
#include "pkg/jobmanager/jobloop.h"
#include "pkg/jobmanager/jobpeertest.h"
#include "pkg/jobmanager/streamtest.h"
#include "pkg/kuvutil/rpcmessage.h"
#include "pkg/testutil/logcapture.h"
#include "pkg/testutil/tempdir.h"
#include "pkg/util/utilfn/utilfn.h"
#include "pkg/vornjwt/jwttest.h"
#include "pkg/vornjwt/vornjwt.h"

namespace jobmanager {
namespace {

using jobpeertest::Pattern;
using jobpeertest::Peer;
using nlohmann::json;
using streamtest::WaitUntil;

// --- connections -----------------------------------------------------------------------

vornjwt::jwttest::TestKey& Key() {
  static vornjwt::jwttest::TestKey key = [] {
    auto k = vornjwt::jwttest::FixedKey();
    EXPECT_TRUE(vornjwt::SetPublicKey(k.PublicKey).ok());
    return k;
  }();
  return key;
}

std::string HostToken(const std::string& jobId, bool mainServer = true) {
  vornjwt::VornJwtClaims c;
  c.MainServer = mainServer;
  c.JobId = jobId;
  return vornjwt::jwttest::SignClaims(c, Key());
}

// A job manager of the test's own, served by a real job loop on a thread of
// its own over a listener in a temporary directory. The loop ends as a
// SIGTERM would end it (the command's group hung up, then killed), and the
// input pump with the queue; only then does the test end. The manager
// itself is kept for the whole run: an exit notice's task may still hold it.
class TestJob {
 public:
  // timers: the loop's (the process's service by default). beforeRun runs
  // once the socket listens and before the loop runs: what it connects
  // waits in the listen queue, and the loop's first passes meet it in order.
  explicit TestJob(rt::TimerService& timers = rt::TimerService::Default(),
                   const std::function<void(TestJob&)>& beforeRun = {}) {
    jm = new JobManager();
    static auto* kept = new std::vector<JobManager*>();
    kept->push_back(jm);
    jm->JobId = base::UUID::NewV4().String();
    jm->JobAuthToken = "job-token";
    jm->StreamManager = MakeStreamManager();
    jm->InputQueue = MakeInputQueue();
    dir = tmp_.path();
    path = dir + "/job.sock";
    base::UniqueFd l(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(l.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(l.get(), 64), 0);
    jm->Loop = new JobLoop(jm, std::move(l), path, timers);
    if (beforeRun) beforeRun(*this);
    loop_ = std::thread([this] { jm->Loop->Run(); });
  }
  ~TestJob() {
    jm->Loop->RequestTerminate();
    loop_.join();
    jm->InputQueue->Close();
    EXPECT_TRUE(WaitUntil([&] { return !jm->InputPumpRunning(); }, "the input pump to end"));
  }
  // A peer connected to the job socket, authenticated unless told not to.
  std::unique_ptr<Peer> Connect(bool authenticate = true) {
    auto peer = std::make_unique<Peer>(path);
    EXPECT_TRUE(peer->Ok());
    if (authenticate) {
      EXPECT_EQ(peer->Call("authenticatetojobmanager", {{"jobaccesstoken", HostToken(jm->JobId)}}).first, "");
    }
    return peer;
  }

  JobManager* jm;
  std::string dir, path;

 private:
  testutil::TempDir tmp_;
  std::thread loop_;
};

json Prepare(const std::string& id, int64_t seq, int64_t rwnd = 65536) {
  return {{"streammeta", {{"id", id}, {"rwnd", rwnd}, {"readerrouteid", "reader"}}},
          {"seq", seq},
          {"termsize", {{"rows", 24}, {"cols", 80}}}};
}

json Input(const std::string& jobId, int64_t seq, const std::string& text) {
  return {{"jobid", jobId}, {"inputsessionid", "s"}, {"seqnum", seq}, {"inputdata64", base::Base64Encode(text)}};
}

std::string Err(const std::pair<std::string, json>& r) { return r.first; }

TEST(MainServerConn, CloseActsOnceFromManyTasks) {
  TestJob job;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
  base::UniqueFd peer(sv[1]);
  auto sock = std::make_shared<kuvutil::SocketConn>(base::UniqueFd(sv[0]));
  auto conn = NewMainServerConn(sock, job.jm, std::make_shared<ConnOutput>(sock->fd(), [] {}), rt::TimerService::Default());
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { conn->Close(); });
  for (auto& t : ts) t.join();
  char c;
  EXPECT_EQ(::recv(peer.get(), &c, 1, 0), 0);  // the socket was closed
  // The endpoint stopped: a request through it fails at once.
  EXPECT_FALSE(conn->AuthenticateToJobManagerCommand(rt::Background(), {HostToken(job.jm->JobId)}).ok());
  conn->Close();
  conn->KuvRpc->SetServerImpl(nullptr);
}

TEST(MainServerConn, RefusedTokensLeaveTheConnectionUnauthenticated) {
  TestJob job;
  vornjwt::VornJwtClaims claims;
  claims.MainServer = true;
  claims.JobId = job.jm->JobId;
  struct Case {
    std::string name, token, routerError, want;
  };
  const Case kCases[] = {
      {"no mainserver claim", HostToken(job.jm->JobId, false), "", "MainServer claim not set"},
      {"another job", HostToken(base::UUID::NewV4().String()), "", "JobId mismatch"},
      {"not a token", "a.b.c", "", "failed to validate token: "},
      {"another key", vornjwt::jwttest::SignClaims(claims, vornjwt::jwttest::OtherFixedKey()), "",
       "failed to validate token: "},
      {"the router refuses the job token", HostToken(job.jm->JobId), "invalid jobauthtoken",
       "failed to authenticate to server: invalid jobauthtoken"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    auto c = job.Connect(false);
    c->authError = k.routerError;
    std::string err = Err(c->Call("authenticatetojobmanager", {{"jobaccesstoken", k.token}}));
    EXPECT_EQ(err.substr(0, k.want.size()), k.want) << err;
    EXPECT_EQ(Err(c->Call("startjob", {{"cmd", "true"}})), "not authenticated");
    EXPECT_FALSE(c->Closed());
  }
}

TEST(MainServerConn, ANewAuthenticationClosesTheAttachedConnectionEvenItself) {
  TestJob job;
  auto a = job.Connect();
  auto b = job.Connect();
  EXPECT_TRUE(a->WaitClosed());
  EXPECT_FALSE(b->Closed());
  // Closed before its answer leaves.
  EXPECT_EQ(Err(b->Call("authenticatetojobmanager", {{"jobaccesstoken", HostToken(job.jm->JobId)}})), "eof");
  EXPECT_TRUE(b->WaitClosed());
}

// Two authentications at once: the second binds the job's route only once
// the first has bound it and attached, so however the router's answers are
// ordered the connection whose binding came last is the attached one and
// the route is never left on a connection the job manager let go.
TEST(MainServerConn, ConcurrentAuthenticationsBindAndAttachOneAtATime) {
  TestJob job;
  auto a = job.Connect(false);
  auto b = job.Connect(false);
  a->holdAuth = true;
  b->holdAuth = true;
  const json token = {{"jobaccesstoken", HostToken(job.jm->JobId)}};
  const std::string aReq = a->Post("authenticatetojobmanager", token);
  ASSERT_TRUE(a->WaitAuthHeld());
  const std::string bReq = b->Post("authenticatetojobmanager", token);
  ASSERT_TRUE(WaitUntil([&] { return b->AuthHeld() || job.jm->AuthenticationsWaiting() == 1; },
                        "the second authentication to bind or to wait its turn"));
  // The router answers the later binding first.
  b->ReleaseAuth();
  a->ReleaseAuth();
  EXPECT_EQ(Err(a->Answer(aReq)), "");
  ASSERT_TRUE(b->WaitAuthHeld()) << "the second binding was answered before the first had attached";
  b->ReleaseAuth();
  EXPECT_EQ(Err(b->Answer(bReq)), "");
  EXPECT_TRUE(a->WaitClosed()) << "the first connection stayed attached";
  EXPECT_FALSE(b->Closed()) << "the connection holding the route was let go";
  EXPECT_EQ(Err(b->Call("jobprepareconnect", Prepare("s1", 0))), "job not started");
}

// The job walks from not started to stream done; at each step every command
// answers as that state demands.
TEST(JobManagerStates, EachCommandAnswersAsTheStateDemands) {
  TestJob job;
  const std::string jobId = job.jm->JobId;
  const json start = {{"cmd", "/bin/sh"}, {"args", {"-c", "read x; echo bye"}}, {"termsize", {{"rows", 24}, {"cols", 80}}}};

  // A connection that has not authenticated.
  auto stranger = job.Connect(false);
  EXPECT_EQ(Err(stranger->Call("startjob", start)), "not authenticated");
  EXPECT_EQ(Err(stranger->Call("jobprepareconnect", Prepare("p0", 0))), "peer not authenticated");
  EXPECT_EQ(Err(stranger->Call("jobstartstream", json::object())), "not authenticated");
  EXPECT_EQ(Err(stranger->Call("jobinput", Input(jobId, 1, "x\n"))), "not authenticated");
  // While its own authentication still waits for the router, a command
  // waits for it, and is then served as authenticated.
  stranger->holdAuth = true;
  const std::string held = stranger->Post("authenticatetojobmanager", {{"jobaccesstoken", HostToken(jobId)}});
  ASSERT_TRUE(stranger->WaitAuthHeld());
  const std::string waiting = stranger->Post("jobprepareconnect", Prepare("p0", 0));
  // Answered once a task has taken the prepare (they take requests in order).
  (void)stranger->Call("nosuchcommand", json::object());
  stranger->ReleaseAuth();
  EXPECT_EQ(stranger->Answer(held).first, "");
  EXPECT_EQ(stranger->Answer(waiting).first, "job not started");
  stranger.reset();

  // Not started.
  auto c = job.Connect();
  EXPECT_EQ(Err(c->Call("jobprepareconnect", Prepare("p0", 0))), "job not started");
  EXPECT_EQ(Err(c->Call("jobstartstream", json::object())), "job not started");
  EXPECT_EQ(Err(c->Call("jobinput", Input(jobId, 1, "x\n"))), "job not started");

  // Running, no reader yet.
  auto [err, started] = c->Call("startjob", start);
  ASSERT_EQ(err, "");
  EXPECT_GT(started.value("cmdpid", 0), 0);
  EXPECT_GT(started.value("cmdstartts", int64_t{0}), 0);
  EXPECT_EQ(started.value("jobmanagerpid", 0), ::getpid());
  EXPECT_GT(started.value("jobmanagerstartts", int64_t{0}), 0);
  EXPECT_EQ(Err(c->Call("startjob", start)), "job already started");
  EXPECT_EQ(Err(c->Call("jobstartstream", json::object())), "no pending stream (call PrepareConnect first)");
  EXPECT_EQ(Err(c->Call("jobprepareconnect", Prepare("p1", 0, -1))), "invalid rwnd size: -1");
  std::string beyond = Err(c->Call("jobprepareconnect", Prepare("p1", 99)));
  EXPECT_EQ(beyond.rfind("failed to connect client: client seq 99 is beyond our stream end", 0), 0u) << beyond;

  // Running, reader connected.
  auto [perr, prep] = c->Call("jobprepareconnect", Prepare("p1", 0));
  ASSERT_EQ(perr, "");
  EXPECT_EQ(prep.value("seq", int64_t{-1}), 0);
  EXPECT_FALSE(prep.value("streamdone", false));
  EXPECT_FALSE(prep.value("hasexited", false));
  EXPECT_EQ(Err(c->Call("jobstartstream", json::object())), "");
  EXPECT_EQ(Err(c->Call("jobstartstream", json::object())), "no pending stream (call PrepareConnect first)");

  // Exited: the input reaches the command through the queue and its pump.
  c->finAck = false;
  EXPECT_EQ(Err(c->Call("jobinput", Input(jobId, 1, "x\n"))), "");
  auto exited = c->WaitExited();
  ASSERT_TRUE(exited.has_value());
  ASSERT_TRUE(c->WaitEof());
  EXPECT_TRUE(c->Output().ends_with("bye\r\n")) << c->Output();
  EXPECT_EQ((*exited)["exitcode"], 0);
  EXPECT_EQ((*exited)["jobid"], jobId);
  const int64_t end = static_cast<int64_t>(c->Output().size());
  c->finAck = true;  // this time the end is acknowledged
  c->ResetEof();
  std::tie(perr, prep) = c->Call("jobprepareconnect", Prepare("p2", end));
  ASSERT_EQ(perr, "");
  EXPECT_EQ(prep.value("seq", int64_t{-1}), end);
  EXPECT_FALSE(prep.value("streamdone", false));
  EXPECT_TRUE(prep.value("hasexited", false));
  ASSERT_TRUE(prep.contains("exitcode"));
  EXPECT_EQ(prep["exitcode"], 0);
  EXPECT_EQ(Err(c->Call("jobstartstream", json::object())), "");
  EXPECT_EQ(Err(c->Call("jobinput", Input(jobId, 2, "more\n"))), "");

  // Stream done.
  ASSERT_TRUE(c->WaitEof());
  ASSERT_TRUE(WaitUntil([&] { return job.jm->StreamManager->GetStreamDoneInfo().first; }));
  std::tie(perr, prep) = c->Call("jobprepareconnect", Prepare("p3", 3));
  ASSERT_EQ(perr, "");
  EXPECT_EQ(prep.value("seq", int64_t{-1}), 3);
  EXPECT_TRUE(prep.value("streamdone", false));
  EXPECT_EQ(prep.value("streamerror", ""), "");
  EXPECT_TRUE(prep.value("hasexited", false));
  EXPECT_EQ(Err(c->Call("jobstartstream", json::object())), "no pending stream (call PrepareConnect first)");
  EXPECT_EQ(Err(c->Call("jobinput", Input(jobId, 3, "more\n"))), "");
  EXPECT_EQ(static_cast<int64_t>(c->Output().size()), end);
}

// A reader re-attached with "jobprepareconnect" gets data at once; its
// acknowledgements must find the stream's writer already registered, or
// the first of them are lost and a window of one packet stalls for good
// (nothing here sends "jobstartstream", which would register it late).
TEST(JobManagerStates, APreparedStreamIsRegisteredBeforeItsFirstPacket) {
  TestJob job;
  auto c = job.Connect();
  const json start = {{"cmd", "/bin/sh"},
                      {"args", {"-c", "stty raw -echo; exec seq 1 3000000"}},
                      {"termsize", {{"rows", 24}, {"cols", 80}}}};
  auto [err, started] = c->Call("startjob", start);
  ASSERT_EQ(err, "");
  ASSERT_TRUE(WaitUntil([&] { return job.jm->StreamManager->GetState().size > 3 * 4096; }));
  for (int round = 0; round < 50; ++round) {
    const int64_t have = c->OutputEnd();
    auto [perr, prep] = c->Call("jobprepareconnect", Prepare("r" + std::to_string(round), have, 4096));
    ASSERT_EQ(perr, "");
    // Acknowledgements still in flight may have freed bytes past `have`.
    ASSERT_GE(prep.value("seq", int64_t{-1}), have);
    ASSERT_TRUE(c->WaitBytes(prep.value("seq", int64_t{0}) + 3 * 4096)) << "round " << round << " stalled";
  }
  // Registered on a prepare that fails is undone: the same id can come again.
  EXPECT_NE(Err(c->Call("jobprepareconnect", Prepare("again", int64_t{1} << 40))), "");
  EXPECT_EQ(Err(c->Call("jobprepareconnect", Prepare("again", c->OutputEnd()))), "");
  EXPECT_EQ(Err(c->Call("jobstartstream", json::object())), "");
  EXPECT_EQ(Err(c->Call("jobinput", {{"jobid", job.jm->JobId}, {"seqnum", 1}, {"signame", "SIGKILL"}})), "");
  std::shared_ptr<JobCmd> cmd = job.jm->GetCmd();
  ASSERT_NE(cmd, nullptr);
  EXPECT_TRUE(cmd->WaitForExit(std::chrono::seconds(30)));
}

// A fin that comes before the end was sent is a plain acknowledgement on the
// job connection's own registry too: the writer stays registered, so the
// acknowledgements after it still reach the stream and the output flows to
// its end.
TEST(JobManagerStates, AnEarlyFinLeavesTheStreamRegisteredAndFlowing) {
  TestJob job;
  auto c = job.Connect();
  const int64_t kLines = 100000;  // 588,895 bytes: many windows
  const json start = {{"cmd", "/bin/sh"},
                      {"args", {"-c", "stty raw -echo; seq 1 " + std::to_string(kLines) + "; read x"}},
                      {"termsize", {{"rows", 24}, {"cols", 80}}},
                      {"streammeta", {{"id", "s1"}, {"rwnd", 65536}, {"readerrouteid", "reader"}}}};
  c->ackData = false;
  ASSERT_EQ(Err(c->Call("startjob", start)), "");
  ASSERT_TRUE(c->WaitBytes(65536));
  c->SendAck("s1", 0, 65536, /*fin=*/true);
  c->ackData = true;
  c->SendAck("s1", c->OutputEnd(), 65536);
  std::string want;
  for (int64_t i = 1; i <= kLines; ++i) want += std::to_string(i) + "\n";
  EXPECT_TRUE(c->WaitBytes(static_cast<int64_t>(want.size()))) << "stalled at " << c->OutputEnd();
  EXPECT_TRUE(c->Output() == want);
  EXPECT_FALSE(job.jm->StreamManager->GetStreamDoneInfo().first);
}

// A job manager's loop without a listener, its stream read from a pipe the
// test writes into (w).
struct PipedLoop {
  PipedLoop(int64_t cwnd, int64_t size) : loop(&job, base::UniqueFd(), "/nonexistent/job.sock") {
    job.Loop = &loop;
    job.StreamManager = MakeStreamManagerWithSizes(cwnd, size);
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    src = std::make_shared<base::UniqueFd>(fds[0]);
    w.reset(fds[1]);
    EXPECT_TRUE(job.StreamManager->AttachReader(src->get(), src).ok());
  }
  JobManager job;
  JobLoop loop;
  std::shared_ptr<base::UniqueFd> src;
  base::UniqueFd w;
};

// The loop waits for the terminal only while the buffer has room: with the
// ring full and nothing acknowledged the terminal is not in its poll set
// (else poll would return at once, for ever, and the loop spin a CPU), and
// an acknowledgement puts it back.
TEST(JobLoop, AFullRingTakesTheTerminalOutOfThePollSet) {
  PipedLoop p(65536, 64 * 1024);
  ASSERT_TRUE(p.w.valid());
  JobManager* jm = &p.job;
  JobLoop& loop = p.loop;
  auto& src = p.src;
  base::UniqueFd& w = p.w;
  auto polled = [&] {
    for (const pollfd& p : loop.PollSet()) {
      if (p.fd == src->get()) return true;
    }
    return false;
  };
  EXPECT_TRUE(polled());
  const std::string chunk(32 * 1024, 'x');
  while (jm->StreamManager->WantsRead()) {
    ASSERT_EQ(::write(w.get(), chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    jm->StreamManager->ReadReady();
  }
  EXPECT_EQ(jm->StreamManager->GetState().size, 64 * 1024);
  EXPECT_FALSE(polled());
  auto rec = std::make_shared<streamtest::RecordingSender>();
  ASSERT_TRUE(jm->StreamManager->ClientConnected("s1", rec, 65536, 0).ok());
  (void)jm->StreamManager->Pump();
  EXPECT_FALSE(polled());  // all of it sent, none of it acknowledged
  jm->StreamManager->RecvAck({"s1", 4096, 65536});
  EXPECT_TRUE(polled());
}

// Every wake from another thread makes the loop look again, however many
// came just before it: here each acknowledgement, taken on the test's
// thread while the ring is full and the source out of the poll set, must
// bring the loop back to read and send the next bytes, while another thread
// wakes the loop as fast as it can.
TEST(JobLoop, AWakeAmongManyOthersIsNeverLost) {
  constexpr int64_t kWindow = 512;
  PipedLoop p(kWindow, kWindow);
  ASSERT_TRUE(p.w.valid());
  JobManager* jm = &p.job;
  JobLoop& loop = p.loop;
  base::UniqueFd& w = p.w;
  auto rec = std::make_shared<streamtest::RecordingSender>();
  rec->DropPackets();
  ASSERT_TRUE(jm->StreamManager->ClientConnected("s1", rec, kWindow, 0).ok());
  std::atomic<bool> stop{false};
  std::thread run([&] { loop.Run(); });
  std::thread waker([&] {
    while (!stop.load()) loop.Wake();
  });
  base::ScopeExit joinAll([&] {
    stop = true;
    waker.join();
    loop.RequestTerminate();
    run.join();
  });
  const std::string chunk(static_cast<size_t>(kWindow), 'x');
  for (int64_t round = 1; round <= 500; ++round) {
    ASSERT_EQ(::write(w.get(), chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    ASSERT_TRUE(WaitUntil([&] { return rec->End() == round * kWindow; }, "the next window's bytes to be sent"))
        << "round " << round << ", sent " << rec->End();
    jm->StreamManager->RecvAck({"s1", round * kWindow, kWindow});
  }
  EXPECT_TRUE(rec->Ordered());
}

// The packets the loop writes in one batch are, byte for byte, the
// messages the endpoint would write for them, one line each.
TEST(RoutedDataSender, ABatchIsTheEndpointsMessagesInOneWrite) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
  base::UniqueFd ours(sv[0]), peer(sv[1]);
  auto out = std::make_shared<ConnOutput>(ours.get(), [] {});
  routedDataSender sender("proc:reader \"x\"", out);
  std::vector<kuvrpc::CommandStreamData> pks = {
      {.Id = "s1", .Seq = 0, .Data64 = base::Base64Encode("hello\n")},
      {.Id = "s1", .Seq = 6, .Data64 = base::Base64Encode(std::string(4096, 'x'))},
      {.Id = "s1", .Seq = 4102, .Eof = true},
  };
  std::string want;
  for (const auto& pk : pks) {
    kuvutil::RpcMessage msg;
    msg.Command = "streamdata";
    msg.Route = "proc:reader \"x\"";
    msg.Data = ::json::RawMessage{::json::Marshal(pk)};
    want += kuvutil::EncodeRpcMessage(msg) + "\n";
  }
  sender.SendDataBatch(pks);
  std::string got(want.size() + 16, '\0');
  const ssize_t n = ::read(peer.get(), got.data(), got.size());
  ASSERT_GT(n, 0);
  got.resize(static_cast<size_t>(n));
  EXPECT_EQ(got, want);
  out->Close();
}

// What the socket does not take at once waits, line by line, and goes out
// as the socket takes more: a partial write leaves the rest of its line
// first in line. A small send buffer and a reader taking 1000 bytes at a
// time make nearly every write partial.
TEST(ConnOutput, PartialWritesToASlowReaderKeepEveryByteInOrder) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  base::UniqueFd ours(sv[0]), peer(sv[1]);
  const int small = 4096;
  ASSERT_EQ(::setsockopt(ours.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  (void)::fcntl(ours.get(), F_SETFL, ::fcntl(ours.get(), F_GETFL) | O_NONBLOCK);
  ConnOutput out(ours.get(), [] {});
  std::string want;
  std::vector<std::vector<std::string>> batches(20);
  for (size_t b = 0; b < batches.size(); ++b) {
    for (int i = 0; i < 10; ++i) {
      std::string line = Pattern(static_cast<int64_t>(want.size()), 1 + static_cast<int64_t>((b * 10 + i) * 797 % 20000));
      want += line + "\n";
      batches[b].push_back(std::move(line));
    }
    want += "one more\n";  // what the endpoint writes goes behind
  }
  std::string got;
  std::thread reader([&] {
    char buf[1000];
    while (got.size() < want.size()) {
      const ssize_t n = ::read(peer.get(), buf, sizeof buf);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  for (auto& batch : batches) {
    out.WriteLines(batch);
    std::string single = "one more";
    (void)out.TryWriteNow(single);
  }
  while (out.Pending()) {
    pollfd p{ours.get(), POLLOUT, 0};
    ASSERT_GE(::poll(&p, 1, 10000), 1);
    ASSERT_TRUE(out.Flush());
  }
  reader.join();
  EXPECT_TRUE(got == want) << "the bytes differ from offset " << std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin();
}

// A peer that stops reading may leave up to 16 MiB waiting; past that its
// connection is closed. One that reads late gets everything.
TEST(ConnOutput, MoreThan16MiBWaitingForAPeerThatDoesNotReadClosesIt) {
#if defined(__SANITIZE_THREAD__)
  // 29 MiB through a socket pair takes a minute under ThreadSanitizer; the
  // release and AddressSanitizer runs take this path.
  GTEST_SKIP() << "too slow under ThreadSanitizer";
#endif
  struct Case {
    int64_t bytes;
    bool closed;
  };
  for (const Case c : {Case{12 << 20, false}, Case{17 << 20, true}}) {
    SCOPED_TRACE(c.bytes);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    base::UniqueFd ours(sv[0]), peer(sv[1]);
    (void)::fcntl(ours.get(), F_SETFL, ::fcntl(ours.get(), F_GETFL) | O_NONBLOCK);
    ConnOutput out(ours.get(), [] {});
    std::string want;
    for (int64_t at = 0; at < c.bytes; at += 65536) {
      // Each line tagged with its offset: a lost or reordered one shows.
      std::vector<std::string> lines{std::to_string(at) + std::string(65535 - std::to_string(at).size(), '.')};
      want += lines[0] + "\n";
      out.WriteLines(lines);
    }
    EXPECT_EQ(out.Pending(), !c.closed);
    std::string got;
    std::thread reader([&] {
      char buf[65536];
      for (ssize_t n; (n = ::read(peer.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    });
    while (!c.closed && out.Pending()) {
      pollfd p{ours.get(), POLLOUT, 0};
      ASSERT_GE(::poll(&p, 1, 10000), 1);
      ASSERT_TRUE(out.Flush());
    }
    if (c.closed) {
      EXPECT_FALSE(out.Flush());
    }
    ::shutdown(ours.get(), SHUT_WR);
    reader.join();
    if (c.closed) {
      EXPECT_LT(got.size(), want.size());
    } else {
      EXPECT_TRUE(got == want);
    }
  }
}

// A line longer than the longest an endpoint takes is dropped whole, however
// it arrives, even when all of it would be a request; the next line is read
// as usual.
TEST(JobLoop, AnOverLongLineIsDroppedWholeAndTheNextOneServed) {
#if defined(__SANITIZE_THREAD__)
  // 64 MiB through the loop takes minutes under ThreadSanitizer; the release
  // and AddressSanitizer runs take this path.
  GTEST_SKIP() << "too slow under ThreadSanitizer";
#endif
  TestJob job;
  auto c = job.Connect();
  std::string line = R"({"command":"jobstartstream","reqid":"hidden","data":{},"pad":")";
  line += std::string(utilfn::kMaxLineLength, 'x');
  line += "\"}\n";
  ASSERT_TRUE(c->SendRaw(line));
  EXPECT_EQ(Err(c->Call("jobstartstream", json::object())), "job not started");
  EXPECT_EQ(Err(c->Call("jobstartstream", json::object())), "job not started");
  EXPECT_FALSE(c->HasAnswer("hidden")) << "the over-long line was served";
  EXPECT_FALSE(c->Closed());
}

// Empty lines are no messages: dropped on the job socket without a log
// line, before authentication and after, and what follows them is served.
TEST(JobLoop, EmptyLinesAreDroppedWithoutALogLine) {
  TestJob job;
  testutil::LogCapture logs;
  auto c = job.Connect(false);
  ASSERT_TRUE(c->SendRaw("\n\n\n"));
  EXPECT_EQ(Err(c->Call("authenticatetojobmanager", {{"jobaccesstoken", HostToken(job.jm->JobId)}})), "");
  ASSERT_TRUE(c->SendRaw("\n\n"));
  EXPECT_EQ(Err(c->Call("jobstartstream", json::object())), "job not started");
  EXPECT_EQ(logs.Count("received bad message"), 0u) << logs.Text();
  EXPECT_FALSE(c->Closed());
}

// At the gate: sixteen silent peers wait, four more connect and hang up
// before the loop takes them, a seventeenth silent one and a newcomer with
// its authentication come behind. The hung-up ones are taken on nowhere, so
// the seventeenth closes just the oldest silent one (the gate's 16), and the
// newcomer gets in and authenticates. Were the hung-up ones taken on, each
// would cost a closing, and at the gate a live silent peer its place.
TEST(JobLoop, PeersThatHungUpHoldNoPlaceAtTheGateAndANewcomerGetsIn) {
  testutil::LogCapture logs;
  std::vector<std::unique_ptr<Peer>> silent;
  std::unique_ptr<Peer> newcomer;
  std::string authReq;
  TestJob job(rt::TimerService::Default(), [&](TestJob& j) {
    for (size_t i = 0; i < kMaxUnauthenticatedConns; ++i) silent.push_back(std::make_unique<Peer>(j.path));
    for (int i = 0; i < 4; ++i) {
      Peer gone(j.path);
      ASSERT_TRUE(gone.Ok());
    }
    silent.push_back(std::make_unique<Peer>(j.path));
    newcomer = std::make_unique<Peer>(j.path);
    authReq = newcomer->Post("authenticatetojobmanager", {{"jobaccesstoken", HostToken(j.jm->JobId)}});
  });
  for (auto& p : silent) ASSERT_TRUE(p->Ok());
  ASSERT_TRUE(newcomer->Ok());
  EXPECT_EQ(newcomer->Answer(authReq).first, "");
  EXPECT_EQ(Err(newcomer->Call("jobstartstream", json::object())), "job not started");
  EXPECT_TRUE(silent[0]->WaitClosed()) << "the oldest silent peer stayed past the gate's 16";
  // What the newcomer's answers show done, the gate has decided: the
  // sixteen silent peers it holds.
  EXPECT_EQ(job.jm->Unauthenticated.Waiting(), kMaxUnauthenticatedConns);
  for (size_t i = 1; i < silent.size(); ++i) EXPECT_FALSE(silent[i]->Closed()) << "silent peer " << i;
  EXPECT_EQ(logs.Count("closing unauthenticated connection: more than 16 waiting"), 1u) << logs.Text();
  EXPECT_FALSE(newcomer->Closed());
}

// The authentication deadline is a timer of the job loop, on its clock: a
// silent connection is closed once the loop's clock has passed the
// deadline, not before, and an authenticated one stays.
TEST(JobLoop, TheAuthenticationDeadlineRunsOnTheLoopsClock) {
  rt::ManualClock clock;
  rt::TimerService timers(clock);
  TestJob job(timers);
  testutil::LogCapture logs;
  auto silent = job.Connect(false);
  auto authed = job.Connect(true);
  ASSERT_TRUE(WaitUntil([&] { return job.jm->Unauthenticated.Waiting() == 1; }, "the silent peer to be accepted"));
  clock.Advance(kAuthDeadline - std::chrono::milliseconds(1));
  // What a pass of the loop does after the clock moved, a call shows done.
  EXPECT_EQ(Err(authed->Call("jobstartstream", json::object())), "job not started");
  EXPECT_FALSE(silent->Closed()) << "closed before its deadline";
  clock.Advance(std::chrono::milliseconds(1));
  // Real time: far less than the deadline, which only the loop's clock
  // has passed.
  EXPECT_TRUE(silent->WaitClosed(kAuthDeadline / 2));
  EXPECT_EQ(logs.Count("closing unauthenticated connection: not authenticated within 10s"), 1u) << logs.Text();
  EXPECT_EQ(Err(authed->Call("jobstartstream", json::object())), "job not started");
  EXPECT_FALSE(authed->Closed());
}

}  // namespace
}  // namespace jobmanager
