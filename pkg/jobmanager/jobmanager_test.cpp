// The job manager's logic in process: the token line, the socket directory,
// a connection's run-once close, the token checks and what each command
// answers in each state of the job. The connection's peer (router and
// reader in one) is played on the endpoint's channels; the real program over
// its socket is tested in tests/e2e_jobmanager.
#include "pkg/jobmanager/jobmanager.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "pkg/base/base64.h"
#include "pkg/base/uuid.h"
#include "pkg/jobmanager/jobloop.h"
#include "pkg/jobmanager/streamtest.h"
#include "pkg/kuvutil/rpcmessage.h"
#include "pkg/vornjwt/jwttest.h"
#include "pkg/vornjwt/vornjwt.h"

namespace jobmanager {
namespace {

using nlohmann::json;
using streamtest::WaitUntil;

// --- the token line ------------------------------------------------------------

class PipeReader final : public base::Reader {
 public:
  explicit PipeReader(int fd) : r_(fd) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return r_.Read(buf, n); }

 private:
  base::FdReader r_;
};

TEST(ReadJobAuthToken, TheLineRules) {
  struct Case {
    std::string name, input;
    std::string want, wantErr;
  };
  const Case kCases[] = {
      {"plain", "Vorn-JobAccessToken:secret-tok\nrest", "secret-tok", ""},
      {"blanks everywhere", " \t Vorn-JobAccessToken: \t secret-tok  \r\nrest", "secret-tok", ""},
      {"no newline", "Vorn-JobAccessToken:secret-tok", "", "error reading from stdin: EOF"},
      {"other case", "vorn-jobaccesstoken:secret-tok\n", "", "invalid token format: expected 'Vorn-JobAccessToken:'"},
      {"other prefix", "Vorn-JobToken:secret-tok\n", "", "invalid token format: expected 'Vorn-JobAccessToken:'"},
      {"blank before the colon", "Vorn-JobAccessToken :secret-tok\n", "",
       "invalid token format: expected 'Vorn-JobAccessToken:'"},
      {"prefix only", "Vorn-JobAccessToken:   \n", "", "empty job auth token"},
      {"empty line", "\n", "", "invalid token format: expected 'Vorn-JobAccessToken:'"},
      {"too long", "Vorn-JobAccessToken:" + std::string(70000, 'x') + "\n", "", "error reading from stdin: line too long"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    base::UniqueFd rd(p[0]);
    std::thread writer([&] {
      (void)!::write(p[1], c.input.data(), c.input.size());
      ::close(p[1]);
    });
    auto got = readJobAuthToken(rt::Background(), std::make_shared<PipeReader>(rd.get()));
    writer.join();
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
      // Nothing past the line was taken.
      char rest[8] = {};
      EXPECT_EQ(::read(rd.get(), rest, sizeof rest), 4);
      EXPECT_EQ(std::string(rest, 4), "rest");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.wantErr);
      EXPECT_EQ(got.error().message().find("secret"), std::string::npos) << "the line leaked into the error";
    }
  }
}

TEST(ReadJobAuthToken, TheContextEndsTheWait) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  cancel();
  auto got = readJobAuthToken(ctx, std::make_shared<PipeReader>(p[0]));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "context canceled");
  // The abandoned reader ends with the pipe.
  ::close(p[1]);
}

// --- the socket directory ----------------------------------------------------------

TEST(EnsurePrivateDir, OnlyARealDirectoryOfOursWithoutGroupOrOtherAccess) {
  char tmpl[] = "/tmp/jmdirtestXXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  const uid_t me = ::getuid();
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;  // what is there before
    uid_t owner;                                    // whom it must belong to
    bool ok;
  };
  const Case kCases[] = {
      {"missing", [](const std::string&) {}, me, true},
      {"ours and private", [](const std::string& d) { ::mkdir(d.c_str(), 0700); }, me, true},
      {"ours and open to all", [](const std::string& d) { ::mkdir(d.c_str(), 0777), ::chmod(d.c_str(), 0777); }, me,
       true},
      {"someone else's", [](const std::string& d) { ::mkdir(d.c_str(), 0700); }, me + 1, false},
      {"a link to a private directory",
       [&](const std::string& d) {
         ::mkdir((d + ".real").c_str(), 0700);
         ::symlink((d + ".real").c_str(), d.c_str());
       },
       me, false},
      {"a file", [](const std::string& d) { ::close(::open(d.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)); }, me,
       false},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string dir = root + "/d" + std::to_string(++n);
    c.make(dir);
    auto r = ensurePrivateDir(dir, c.owner);
    struct stat st {};
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "\"" + dir + "\" is not a private directory of this user");
      if (c.name == "a link to a private directory") {
        ASSERT_EQ(::stat((dir + ".real").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
      }
    }
  }
  std::filesystem::remove_all(root);
}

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

// A job manager of the test's own. Never destroyed: its command's exit
// notice may still run when the test ends.
JobManager* NewJobManager() {
  auto* jm = new JobManager();
  jm->JobId = base::UUID::NewV4().String();
  jm->JobAuthToken = "job-token";
  jm->StreamManager = MakeStreamManager();
  jm->InputQueue =
      utilds::MakeQuickReorderQueue<kuvrpc::CommandJobInputData>(kInputQueueCap, std::chrono::milliseconds(100));
  rt::Go("test:processInputQueue", [jm] { jm->processInputQueue(); });
  return jm;
}

// A MainServerConn over one end of a socket pair and its endpoint's
// channels, with the peer on the channels: it answers "authenticatejobmanager"
// (with routerError when set) and "jobcmdexited", and reads the output stream,
// acknowledging each packet at once (the end with fin only while finAck).
class TestConn {
 public:
  explicit TestConn(JobManager* jm) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    peerFd_ = base::UniqueFd(sv[1]);
    inputCh_ = rt::MakeChan<baseds::RpcInputChType>(kConnQueueSize);
    outputCh_ = rt::MakeChan<std::string>(kConnQueueSize);
    conn = std::make_shared<MainServerConn>(std::make_shared<kuvutil::SocketConn>(base::UniqueFd(sv[0])), inputCh_, jm);
    conn->KuvRpc = kuvutil::MakeKuvRpcWithChannels(inputCh_, outputCh_, kuvrpc::RpcContext{}, conn, "job-domain");
    peer_ = std::thread([this] { PeerLoop(); });
  }
  ~TestConn() {
    conn->Close();
    peer_.join();
    conn->KuvRpc->SetServerImpl(nullptr);
  }
  // Whether the connection's socket was closed (the pair's other end sees EOF).
  bool SocketClosed() {
    char c;
    return ::recv(peerFd_.get(), &c, 1, MSG_DONTWAIT) == 0;
  }
  std::string Output() {
    std::lock_guard lk(mu_);
    return out_;
  }
  bool Eof() {
    std::lock_guard lk(mu_);
    return eof_;
  }
  std::optional<json> Exited() {
    std::lock_guard lk(mu_);
    return exited_;
  }

  // How many streams' first packet came while no writer for the stream was
  // registered on the connection (an acknowledgement of it would be lost).
  int UnregisteredFirstPackets() {
    std::lock_guard lk(mu_);
    return unregisteredFirst_;
  }
  bool SawStream(const std::string& id) {
    std::lock_guard lk(mu_);
    return seen_.count(id) > 0;
  }

  std::shared_ptr<MainServerConn> conn;
  std::string routerError;  // set before authenticating
  std::atomic<bool> finAck{true};

 private:
  // As the job loop hands a line on: acknowledgements straight to the
  // stream's writer, the rest to the endpoint.
  void Reply(const json& m) {
    baseds::RpcInputChType in{m.dump(), baseds::NoLinkId};
    if (!conn->HandleInputLine(in)) (void)inputCh_->Send(std::move(in));
  }
  void PeerLoop() {
    while (auto raw = outputCh_->Recv()) {
      json m = json::parse(*raw, nullptr, false);
      if (m.is_discarded()) continue;
      std::string cmd = m.value("command", "");
      if (cmd == "authenticatejobmanager") {
        EXPECT_EQ(m.value("route", ""), "$control");
        EXPECT_EQ(m["data"].value("jobauthtoken", ""), "job-token");
        json r = {{"resid", m["reqid"]}};
        if (!routerError.empty()) r["error"] = routerError;
        Reply(r);
      } else if (cmd == "jobcmdexited") {
        {
          std::lock_guard lk(mu_);
          exited_ = m["data"];
        }
        Reply({{"resid", m["reqid"]}});
      } else if (cmd == "streamdata") {
        const json& d = m["data"];
        const std::string id = d.value("id", "");
        if (!SawStream(id)) ProbeRegistration(id);
        int64_t seq = d.value("seq", int64_t{0});
        std::string bytes = d.contains("data64") ? *base::Base64Decode(d["data64"].get<std::string>()) : "";
        bool end = d.value("eof", false) || d.contains("error");
        int64_t have;
        {
          std::lock_guard lk(mu_);
          if (seq == static_cast<int64_t>(out_.size())) out_ += bytes;
          have = static_cast<int64_t>(out_.size());
          if (end) eof_ = true;
        }
        json ack = {{"id", d["id"]}, {"seq", have}, {"rwnd", 65536}};
        if (end && finAck) ack["fin"] = true;
        Reply({{"command", "streamdataack"}, {"data", ack}});
      }
    }
  }

  // A probe writer is taken only for an id nobody has registered.
  // The stream counts as seen only after the probe: the test prepares the
  // next stream once it has seen this one, which unregisters this one, and
  // a probe after that would find the id free.
  void ProbeRegistration(const std::string& id) {
    static const auto probe = MakeLoopStreamManager();
    const bool unregistered = conn->AttachStreamWriter({.Id = id}, probe).ok();
    if (unregistered) conn->DetachStreamWriter(id);
    std::lock_guard lk(mu_);
    if (unregistered) ++unregisteredFirst_;
    seen_.insert(id);
  }

  std::set<std::string> seen_;  // guarded by mu_
  int unregisteredFirst_ = 0;   // guarded by mu_
  base::UniqueFd peerFd_;
  rt::ChanPtr<baseds::RpcInputChType> inputCh_;
  rt::ChanPtr<std::string> outputCh_;
  std::thread peer_;
  std::mutex mu_;
  std::string out_;
  bool eof_ = false;
  std::optional<json> exited_;
};

std::string ErrText(const base::Result<>& r) { return r.ok() ? "" : r.error().message(); }
template <typename T>
std::string ErrText(const base::Result<T>& r) {
  return r.ok() ? "" : r.error().message();
}

TEST(MainServerConn, CloseActsOnceFromManyTasks) {
  JobManager* jm = NewJobManager();
  TestConn c(jm);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { c.conn->Close(); });
  for (auto& t : ts) t.join();
  EXPECT_TRUE(c.SocketClosed());
  // The endpoint stopped: a request through it fails at once.
  EXPECT_FALSE(c.conn->AuthenticateToJobManagerCommand(rt::Background(), {HostToken(jm->JobId)}).ok());
  c.conn->Close();
}

TEST(MainServerConn, RefusedTokensLeaveTheConnectionUnauthenticated) {
  JobManager* jm = NewJobManager();
  vornjwt::VornJwtClaims claims;
  claims.MainServer = true;
  claims.JobId = jm->JobId;
  struct Case {
    std::string name, token, routerError, want;
  };
  const Case kCases[] = {
      {"no mainserver claim", HostToken(jm->JobId, false), "", "MainServer claim not set"},
      {"another job", HostToken(base::UUID::NewV4().String()), "", "JobId mismatch"},
      {"not a token", "a.b.c", "", "failed to validate token: "},
      {"another key", vornjwt::jwttest::SignClaims(claims, vornjwt::jwttest::OtherFixedKey()), "",
       "failed to validate token: "},
      {"the router refuses the job token", HostToken(jm->JobId), "invalid jobauthtoken",
       "failed to authenticate to server: invalid jobauthtoken"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    TestConn c(jm);
    c.routerError = k.routerError;
    std::string err = ErrText(c.conn->AuthenticateToJobManagerCommand(rt::Background(), {k.token}));
    EXPECT_EQ(err.substr(0, k.want.size()), k.want) << err;
    EXPECT_FALSE(c.conn->PeerAuthenticated);
    EXPECT_FALSE(c.conn->SelfAuthenticated);
    EXPECT_FALSE(c.SocketClosed());
  }
}

TEST(MainServerConn, ANewAuthenticationClosesTheAttachedConnectionEvenItself) {
  JobManager* jm = NewJobManager();
  TestConn a(jm), b(jm);
  ASSERT_EQ(ErrText(a.conn->AuthenticateToJobManagerCommand(rt::Background(), {HostToken(jm->JobId)})), "");
  EXPECT_TRUE(a.conn->PeerAuthenticated && a.conn->SelfAuthenticated);
  ASSERT_EQ(ErrText(b.conn->AuthenticateToJobManagerCommand(rt::Background(), {HostToken(jm->JobId)})), "");
  EXPECT_TRUE(WaitUntil([&] { return a.SocketClosed(); }));
  EXPECT_FALSE(b.SocketClosed());
  ASSERT_EQ(ErrText(b.conn->AuthenticateToJobManagerCommand(rt::Background(), {HostToken(jm->JobId)})), "");
  EXPECT_TRUE(WaitUntil([&] { return b.SocketClosed(); }));
}

kuvrpc::CommandJobPrepareConnectData Prepare(const std::string& id, int64_t seq, int64_t rwnd = 65536) {
  return {.StreamMeta = {.Id = id, .RWnd = rwnd, .ReaderRouteId = "reader"}, .Seq = seq, .TermSize = {24, 80}};
}

// The job walks from not started to stream done; at each step every command
// answers as that state demands.
TEST(JobManagerStates, EachCommandAnswersAsTheStateDemands) {
  JobManager* jm = NewJobManager();
  const rt::Context ctx = rt::Background();
  const kuvrpc::CommandStartJobData start{.Cmd = "/bin/sh",
                                          .Args = std::vector<std::string>{"-c", "read x; echo bye"},
                                          .TermSize = {24, 80}};
  auto input = [&](int64_t seq, const std::string& text) {
    return kuvrpc::CommandJobInputData{
        .JobId = jm->JobId, .InputSessionId = "s", .SeqNum = seq, .InputData64 = base::Base64Encode(text)};
  };

  // A connection that has not authenticated.
  TestConn stranger(jm);
  EXPECT_EQ(ErrText(stranger.conn->StartJobCommand(ctx, start)), "not authenticated");
  EXPECT_EQ(ErrText(stranger.conn->JobPrepareConnectCommand(ctx, Prepare("p0", 0))), "peer not authenticated");
  EXPECT_EQ(ErrText(stranger.conn->JobStartStreamCommand(ctx, {})), "not authenticated");
  EXPECT_EQ(ErrText(stranger.conn->JobInputCommand(ctx, input(1, "x\n"))), "not authenticated");
  stranger.conn->PeerAuthenticated = true;  // as while its own authentication is still waiting
  EXPECT_EQ(ErrText(stranger.conn->JobPrepareConnectCommand(ctx, Prepare("p0", 0))), "not authenticated to server");

  // Not started.
  TestConn c(jm);
  ASSERT_EQ(ErrText(c.conn->AuthenticateToJobManagerCommand(ctx, {HostToken(jm->JobId)})), "");
  EXPECT_EQ(ErrText(c.conn->JobPrepareConnectCommand(ctx, Prepare("p0", 0))), "job not started");
  EXPECT_EQ(ErrText(c.conn->JobStartStreamCommand(ctx, {})), "job not started");
  EXPECT_EQ(ErrText(c.conn->JobInputCommand(ctx, input(1, "x\n"))), "job not started");

  // Running, no reader yet.
  auto started = c.conn->StartJobCommand(ctx, start);
  ASSERT_EQ(ErrText(started), "");
  ASSERT_TRUE(started->has_value());
  EXPECT_GT((*started)->CmdPid, 0);
  EXPECT_GT((*started)->CmdStartTs, 0);
  EXPECT_EQ((*started)->JobManagerPid, ::getpid());
  EXPECT_GT((*started)->JobManagerStartTs, 0);
  EXPECT_EQ(ErrText(c.conn->StartJobCommand(ctx, start)), "job already started");
  EXPECT_EQ(ErrText(c.conn->JobStartStreamCommand(ctx, {})), "no pending stream (call PrepareConnect first)");
  EXPECT_EQ(ErrText(c.conn->JobPrepareConnectCommand(ctx, Prepare("p1", 0, -1))), "invalid rwnd size: -1");
  std::string beyond = ErrText(c.conn->JobPrepareConnectCommand(ctx, Prepare("p1", 99)));
  EXPECT_EQ(beyond.rfind("failed to connect client: client seq 99 is beyond our stream end", 0), 0u) << beyond;

  // Running, reader connected.
  auto prep = c.conn->JobPrepareConnectCommand(ctx, Prepare("p1", 0));
  ASSERT_EQ(ErrText(prep), "");
  EXPECT_EQ((*prep)->Seq, 0);
  EXPECT_FALSE((*prep)->StreamDone);
  EXPECT_FALSE((*prep)->HasExited);
  EXPECT_EQ(ErrText(c.conn->JobStartStreamCommand(ctx, {})), "");
  EXPECT_EQ(ErrText(c.conn->JobStartStreamCommand(ctx, {})), "no pending stream (call PrepareConnect first)");

  // Exited: the input reaches the command through the queue and its pump.
  c.finAck = false;
  EXPECT_EQ(ErrText(c.conn->JobInputCommand(ctx, input(1, "x\n"))), "");
  ASSERT_TRUE(jm->Cmd->WaitForExit(std::chrono::seconds(30)));
  ASSERT_TRUE(WaitUntil([&] { return c.Eof() && c.Exited().has_value(); }));
  EXPECT_TRUE(c.Output().ends_with("bye\r\n")) << c.Output();
  EXPECT_EQ((*c.Exited())["exitcode"], 0);
  EXPECT_EQ((*c.Exited())["jobid"], jm->JobId);
  const int64_t end = static_cast<int64_t>(c.Output().size());
  c.finAck = true;  // this time the end is acknowledged
  prep = c.conn->JobPrepareConnectCommand(ctx, Prepare("p2", end));
  ASSERT_EQ(ErrText(prep), "");
  EXPECT_EQ((*prep)->Seq, end);
  EXPECT_FALSE((*prep)->StreamDone);
  EXPECT_TRUE((*prep)->HasExited);
  EXPECT_EQ((*prep)->ExitCode, std::optional<int64_t>(0));
  EXPECT_EQ(ErrText(c.conn->JobStartStreamCommand(ctx, {})), "");
  EXPECT_EQ(ErrText(c.conn->JobInputCommand(ctx, input(2, "more\n"))), "");

  // Stream done.
  ASSERT_TRUE(WaitUntil([&] { return jm->StreamManager->GetStreamDoneInfo().first; }));
  prep = c.conn->JobPrepareConnectCommand(ctx, Prepare("p3", 3));
  ASSERT_EQ(ErrText(prep), "");
  EXPECT_EQ((*prep)->Seq, 3);
  EXPECT_TRUE((*prep)->StreamDone);
  EXPECT_EQ((*prep)->StreamError, "");
  EXPECT_TRUE((*prep)->HasExited);
  EXPECT_EQ(ErrText(c.conn->JobStartStreamCommand(ctx, {})), "no pending stream (call PrepareConnect first)");
  EXPECT_EQ(ErrText(c.conn->JobInputCommand(ctx, input(3, "more\n"))), "");
  EXPECT_EQ(static_cast<int64_t>(c.Output().size()), end);
}

// A reader re-attached with "jobprepareconnect" gets data at once; its
// acknowledgements must find the stream's writer already registered, or
// the first of them are lost and a small window stalls for good.
TEST(JobManagerStates, APreparedStreamIsRegisteredBeforeItsFirstPacket) {
  JobManager* jm = NewJobManager();
  const rt::Context ctx = rt::Background();
  TestConn c(jm);
  ASSERT_EQ(ErrText(c.conn->AuthenticateToJobManagerCommand(ctx, {HostToken(jm->JobId)})), "");
  const kuvrpc::CommandStartJobData start{.Cmd = "/bin/sh",
                                          .Args = std::vector<std::string>{"-c", "stty raw -echo; exec seq 1 3000000"},
                                          .TermSize = {24, 80}};
  ASSERT_EQ(ErrText(c.conn->StartJobCommand(ctx, start)), "");
  ASSERT_TRUE(WaitUntil([&] { return jm->StreamManager->GetState().size > 4096; }));
  for (int round = 0; round < 50; ++round) {
    const int64_t have = static_cast<int64_t>(c.Output().size());
    auto prep = c.conn->JobPrepareConnectCommand(ctx, Prepare("r" + std::to_string(round), have, 4096));
    ASSERT_EQ(ErrText(prep), "");
    // Acknowledgements still in flight may have freed bytes past `have`.
    ASSERT_GE((*prep)->Seq, have);
    ASSERT_TRUE(WaitUntil([&] { return c.SawStream("r" + std::to_string(round)); }));
  }
  EXPECT_EQ(c.UnregisteredFirstPackets(), 0);
  // Registered on a prepare that fails is undone: the same id can come again.
  EXPECT_NE(ErrText(c.conn->JobPrepareConnectCommand(ctx, Prepare("again", 1 << 30))), "");
  EXPECT_EQ(ErrText(c.conn->JobPrepareConnectCommand(ctx, Prepare("again", static_cast<int64_t>(c.Output().size())))),
            "");
  EXPECT_EQ(ErrText(c.conn->JobStartStreamCommand(ctx, {})), "");
  EXPECT_EQ(ErrText(c.conn->JobInputCommand(ctx, {.JobId = jm->JobId, .SeqNum = 1, .SigName = "SIGKILL"})), "");
  EXPECT_TRUE(jm->Cmd->WaitForExit(std::chrono::seconds(30)));
}

// The packets the loop writes in one batch are, byte for byte, the
// messages the endpoint would write for them, one line each.
TEST(RoutedDataSender, ABatchIsTheEndpointsMessagesInOneWrite) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
  base::UniqueFd ours(sv[0]), peer(sv[1]);
  auto out = std::make_shared<connOutput>(ours.get(), [] {});
  routedDataSender sender({}, "proc:reader \"x\"", out);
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

}  // namespace
}  // namespace jobmanager
