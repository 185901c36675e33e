// The real kuv program (KUV_BINARY) against the test host over a real Unix
// socket: what the user sees (output, exit code) and what the host received.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/io.h"
#include "pkg/base/scopeexit.h"
#include "pkg/json/json.h"
#include "pkg/kuvutil/rpcmessage.h"
#include "pkg/vps/vps.h"
#include "pkg/util/shellutil/shelltest.h"
#include "pkg/vornjwt/jwttest.h"
#include "tests/e2e/clientfixture.h"
#include "tests/testhost/testhost.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kNoToken =
    "Error: kuv must be run inside a Vorn-managed SSH session (VORNTERM_JWT not found)\n";
constexpr std::string_view kBlockRef = "block:f3b1c7a2-5a4e-4c1b-9d2e-0c8b9a7d6e5f";

using ::clientfixture::Env;
using ::clientfixture::Output;
using ::kuv::programtest::RunProgram;

vornjwt::VornJwtClaims ClaimsWithSock(std::string sock) {
  vornjwt::VornJwtClaims c;
  c.Sock = std::move(sock);
  c.ProcRoute = true;
  return c;
}

// The commands of a transcript, in order of arrival, the set-up included.
std::vector<std::string> Commands(testhost::TestHost& host) {
  return clientfixture::Names(clientfixture::AllRequests(host));
}

// The shell's program; "" after a failure that says how to install it.
std::string RequireShell(const std::string& shell) {
  std::string program = shellutil::shelltest::FindProgram(shell);
  if (program.empty()) ADD_FAILURE() << shell << " is not installed (scripts/install-deps installs it)";
  return program;
}

class ClientE2ETest : public clientfixture::ClientTest {
 protected:
  // The program in a plain environment, plus env.
  Output Kuv(std::vector<std::string> args, const Env& env = {}) {
    return ClientTest::Kuv(std::move(args), PlainEnv(env));
  }

  // A client token signed by the host, for the block given.
  Env WithToken(std::string_view blockId = "") const {
    return {{"VORNTERM_JWT", host_->ClientToken(blockId)}};
  }

  // A swap token for a new shell with its own route id.
  std::string Swap(const Env& env, std::string script = "") {
    return host_->AddSwapToken({.RouteId = "proc:shell-" + std::to_string(++swaps_)}, env, std::move(script));
  }

  int swaps_ = 0;
};

TEST_F(ClientE2ETest, ClientCommandsNeedTheTokenAndSendNothingWithout) {
  for (const Env& env : {Env{}, Env{{"VORNTERM_JWT", ""}}}) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"test"}, {"getmeta"}}) {
      SCOPED_TRACE(args[0] + (env.empty() ? " (unset)" : " (empty)"));
      Output o = Kuv(args, env);
      EXPECT_EQ(o.code, 1);
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.err, kNoToken);
    }
  }
  EXPECT_TRUE(host_->Transcript().empty());
}

TEST_F(ClientE2ETest, SetUpFailuresNameTheirStep) {
  vornjwt::VornJwtClaims noSock;
  noSock.RouteId = "proc:x";
  const std::string missing = dir_.path() + "/missing.sock";
  struct Case {
    std::string name;
    std::string token;
    std::string wantPrefix;
  };
  const Case kCases[] = {
      {"malformed token", "a.b.c", "Error: error extracting rpc context from VORNTERM_JWT: error parsing token: "},
      {"no sock claim", vornjwt::jwttest::SignClaims(noSock, vornjwt::jwttest::FixedKey()),
       "Error: error extracting socket name from VORNTERM_JWT: sock claim is missing or invalid\n"},
      {"relative socket", host_->SignToken(ClaimsWithSock("rel/host.sock")),
       "Error: error setting up domain socket rpc client: socket path must be absolute: rel/host.sock\n"},
      {"nothing listening", host_->SignToken(ClaimsWithSock(missing)),
       "Error: error setting up domain socket rpc client: failed to connect to tcp or unix domain socket: tcp err:"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Output o = Kuv({"test"}, {{"VORNTERM_JWT", c.token}});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, StartsWith(c.wantPrefix));
    EXPECT_TRUE(o.err.ends_with("\n"));
  }
  Output o = Kuv({"test"}, {{"VORNTERM_JWT", host_->SignToken(ClaimsWithSock(missing))}});
  EXPECT_THAT(o.err, HasSubstr(": unix socket err: dial unix " + missing + ": connect: "));
  EXPECT_TRUE(host_->Transcript().empty());
}

// A socket another user put at the token's path (having renamed the real
// one away, say) never sees the token: the client looks at the socket's
// peer before it sends anything. A socket of this user's in the same place
// gets it, so the listener below would have seen it.
TEST_F(ClientE2ETest, ASocketOfAnotherUserNeverReceivesTheToken) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to listen as another user";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  struct Case {
    std::string name;
    uid_t uid;
    bool receives;
  };
  const Case kCases[] = {{"another user's", 65533, false}, {"this user's", ::geteuid(), true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string sockDir = dir_.path() + "/planted-" + std::to_string(c.uid);
    ASSERT_EQ(::mkdir(sockDir.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(sockDir.c_str(), 0777), 0);
    const std::string sock = sockDir + "/vorn.sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(sock.size(), sizeof(addr.sun_path));
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    int ready[2], report[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const uid_t uid = c.uid;
    // The listener, a child that has become that user: it reports what the
    // first connection sent before its first line end, or its end.
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
      const int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (l < 0 || ::bind(l, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l, 4) != 0) {
        ::_exit(3);
      }
      if (::write(ready[1], "r", 1) != 1) ::_exit(4);
      pollfd p{l, POLLIN, 0};
      if (::poll(&p, 1, 20000) != 1) ::_exit(5);
      const int a = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
      if (a < 0) ::_exit(6);
      static char buf[1 << 16];
      size_t got = 0;
      while (got < sizeof buf) {
        pollfd q{a, POLLIN, 0};
        if (::poll(&q, 1, 20000) != 1) break;
        const ssize_t n = ::read(a, buf + got, sizeof buf - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        if (std::memchr(buf, '\n', got) != nullptr) break;
      }
      (void)!::write(report[1], buf, got);
      ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    ::close(ready[1]);
    ::close(report[1]);
    char r;
    EXPECT_EQ(::read(ready[0], &r, 1), 1) << "the listener did not start";
    ::close(ready[0]);

    const std::string token = host_->SignToken(ClaimsWithSock(sock));
    Output o = Kuv({"test"}, {{"VORNTERM_JWT", token}});
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(o.code, 1);
    if (c.receives) {
      EXPECT_THAT(got, HasSubstr(token));
    } else {
      EXPECT_EQ(got, "") << "the token reached another user's socket";
      EXPECT_THAT(o.err, HasSubstr("dial unix " + sock + ": the socket's peer is uid 65533, not this user or root\n"));
    }
  }
}

TEST_F(ClientE2ETest, RefusedAuthenticationStopsTheCommand) {
  vornjwt::VornJwtClaims claims = ClaimsWithSock(host_->SocketPath());
  vornjwt::VornJwtClaims expired = claims;
  expired.ExpiresAt = vornjwt::NumericDate{1};
  struct Case {
    std::string name;
    std::string token;
  };
  const Case kCases[] = {
      {"signed by another key", vornjwt::jwttest::SignClaims(claims, vornjwt::jwttest::OtherFixedKey())},
      {"expired", host_->SignToken(expired)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Output o = Kuv({"getmeta"}, {{"VORNTERM_JWT", c.token}});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, StartsWith("Error: error authenticating: "));
  }
  // Neither the command nor its usage counter went out.
  EXPECT_EQ(Commands(*host_), (std::vector<std::string>{"authenticate", "authenticate"}));
}

TEST_F(ClientE2ETest, ClientAuthenticatesThenSendsItsRequest) {
  host_->SetReply("testmultiarg", {.Data = R"("hello from the host")"});
  struct Case {
    std::string blockId;
    std::vector<std::string> commands;
  };
  const Case kCases[] = {
      {"", {"authenticate", "testmultiarg"}},
      {"b-1", {"authenticate", "setpeerinfo", "testmultiarg"}},
  };
  size_t seen = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.blockId.empty() ? "no block" : "in a block");
    const std::string token = host_->ClientToken(c.blockId);
    Env env = {{"VORNTERM_JWT", token}};
    if (!c.blockId.empty()) env["VORNTERM_BLOCKID"] = c.blockId;
    Output o = Kuv({"test", "ignored", "words"}, env);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "hello from the host\n");
    EXPECT_EQ(o.err, "");

    std::vector<std::string> commands = Commands(*host_);
    commands.erase(commands.begin(), commands.begin() + static_cast<std::ptrdiff_t>(seen));
    seen += commands.size();
    EXPECT_EQ(commands, c.commands);

    auto auth = host_->Received("authenticate");
    ASSERT_FALSE(auth.empty());
    EXPECT_EQ(auth.back().Route, "$control");
    EXPECT_EQ(auth.back().Data.bytes, json::Marshal(token));
    auto req = host_->Received("testmultiarg");
    ASSERT_FALSE(req.empty());
    EXPECT_EQ(req.back().Data.bytes, R"({"args":["testarg",42,true]})");
    EXPECT_EQ(req.back().Route, "");  // the host's main server by default
  }
  auto peer = host_->Received("setpeerinfo");
  ASSERT_EQ(peer.size(), 1u);
  EXPECT_EQ(peer[0].Route, "$control");
  EXPECT_EQ(peer[0].Data.bytes, R"("domain:block:b-1")");
}

// While kuv waits for its answer on the main thread, the host sends it an
// event, then a request of its own, which kuv refuses at once as a client
// with no server does; only then does the answer come.
TEST_F(ClientE2ETest, WhileWaitingTheClientTakesEventsAndRefusesTheHostsRequests) {
  base::Result<json::RawMessage> hostCall = json::RawMessage{};
  host_->SetReply("testmultiarg", {.Data = R"("answered")", .Before = [&](const kuvutil::RpcMessage& req) {
                                     host_->SendEvent(req.Source, vps::VornEvent{.Event = "blockclose"});
                                     hostCall = host_->Call(req.Source, "getmeta", json::RawMessage{"{}"});
                                   }});
  Output o = Kuv({"test"}, WithToken("b-1"));
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "answered\n");
  EXPECT_EQ(o.err, "");
  ASSERT_FALSE(hostCall.ok());
  EXPECT_EQ(hostCall.error().message(), "command \"getmeta\" not implemented");
  // Nothing answers the event; the refusal is the only response kuv sent.
  size_t responses = 0;
  for (const testhost::TranscriptEntry& e : host_->Transcript()) {
    auto msg = kuvutil::DecodeRpcMessage(e.Msg);
    if (msg.ok() && !msg->ResId.empty()) ++responses;
  }
  EXPECT_EQ(responses, 1u);
}

// A host that takes the request and never answers: the call's own deadline
// (2000 ms for resolving a block) ends the wait with the endpoint's text, and
// the usage counter still goes out and is answered.
TEST_F(ClientE2ETest, HostThatNeverAnswersEndsTheWaitAtTheDeadline) {
  host_->SetReply("resolveids", {.Data = "{}", .DelayMs = 10 * 60 * 1000});
  Env env = WithToken("b-1");
  env["VORNTERM_BLOCKID"] = "b-1";
  Output o = Kuv({"getmeta"}, env);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: resolving blockid: error resolving ids: EC-TIME: timeout waiting for response\n");
  auto counter = host_->Received("kuvactivity");
  ASSERT_EQ(counter.size(), 1u);
  EXPECT_EQ(counter[0].Data.bytes, R"({"getmeta":1,"getmeta#error":1})");
  EXPECT_EQ(counter[0].Timeout, 5000);
}

// A host that closes the connection: what was waited for says so at once,
// with no time-out text, and what waits for no answer is no delivery
// either. A counter cannot go out on the closed connection.
TEST_F(ClientE2ETest, HostThatClosesTheConnectionIsNoTimeOutAndNoSuccess) {
  struct Case {
    std::string closeOn;
    std::vector<std::string> args;
    std::string err;
  };
  const Case kCases[] = {
      {"resolveids", {"getmeta"}, "Error: resolving blockid: error resolving ids: connection to the host closed before the response\n"},
      {"getmeta", {"-b", std::string(kBlockRef), "getmeta"}, "Error: getting metadata: connection to the host closed before the response\n"},
      // "setpeerinfo" fails without failing the set-up; the badge's event,
      // which waits for no answer, can no longer be delivered.
      {"setpeerinfo", {"badge", "-b", std::string(kBlockRef)}, "Error: publishing badge event: connection to the host closed\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.closeOn);
    auto h = testhost::TestHost::Start({.SocketPath = dir_.path() + "/closing-" + c.closeOn + ".sock"});
    ASSERT_TRUE(h.ok()) << h.error().message();
    testhost::TestHost& host = **h;
    host.CloseOn(c.closeOn);
    Env env = {{"VORNTERM_JWT", host.ClientToken("b-1")}, {"VORNTERM_BLOCKID", "b-1"}};
    Output o = Kuv(c.args, env);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
    const std::vector<std::string> sent = Commands(host);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), c.closeOn);
  }
}

// --- when the host goes -------------------------------------------------------

// Accepts connections on a socket of its own and closes each at once, before
// reading anything: a host that goes at accept. Stops on destruction.
class ClosingListener {
 public:
  explicit ClosingListener(std::string path) : path_(std::move(path)) {
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (!fd_.valid() || path_.size() >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_.get(), 8) != 0) {
      fd_.reset();
      return;
    }
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        ::close(c);
      }
    });
  }
  ~ClosingListener() {
    if (thread_.joinable()) {
      ::shutdown(fd_.get(), SHUT_RDWR);
      thread_.join();
    }
  }
  bool ok() const { return thread_.joinable(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  base::UniqueFd fd_;
  std::thread thread_;
};

// The commands on the full endpoint (the stream readers and the editor)
// against a host that closes the connection before their answer: each wait
// ends at once with the close, as on the one-shot client, not with the time-out
// of the request ("EC-TIME: ...", after 2 or 5 s).
TEST_F(ClientE2ETest, FullEndpointCallsEndWhenTheHostCloses) {
  std::ofstream(work_ + "/notes.txt") << "hello\n";
  const std::string notes = work_ + "/notes.txt";
  constexpr std::string_view kAuth = "Error: error authenticating: connection to the host closed before the response\n";
  struct Command {
    std::string name;
    std::vector<std::string> args;
    std::string afterSetUpErr;  // when the host closes once the set-up is through
    int afterSetUpCode;
  };
  const Command kCommands[] = {
      {"file cat", {"file", "cat", "/x"},
       "Error: reading file: starting file stream: connection to the host closed before the response\n", 1},
      {"readfile", {"readfile", "-b", std::string(kBlockRef), "x"},
       "[error] getting route id: connection to the host closed before the response\n", 0},
      {"editor", {"editor", notes}, "Error: running view command: connection to the host closed before the response\n",
       1},
  };
  ClosingListener atAccept(dir_.path() + "/at-accept.sock");
  ASSERT_TRUE(atAccept.ok());
  for (const std::string closeOn : {"accept", "authenticate", "setpeerinfo"}) {
    std::unique_ptr<testhost::TestHost> host;
    std::string sock = atAccept.path();
    if (closeOn != "accept") {
      auto h = testhost::TestHost::Start({.SocketPath = dir_.path() + "/closing-" + closeOn + ".sock"});
      ASSERT_TRUE(h.ok()) << h.error().message();
      host = std::move(*h);
      host->CloseOn(closeOn);
      sock = host->SocketPath();
    }
    for (const Command& c : kCommands) {
      SCOPED_TRACE(c.name + ", closed at " + closeOn);
      Env env = {{"VORNTERM_JWT", host_->SignToken({.Sock = sock, .ProcRoute = true, .BlockId = "b-1"})},
                 {"VORNTERM_BLOCKID", "b-1"},
                 {"VORNTERM_TABID", "tab-1"}};
      Output o = Kuv(c.args, env);
      EXPECT_EQ(o.out, "");
      if (closeOn == "setpeerinfo") {
        EXPECT_EQ(o.code, c.afterSetUpCode);
        EXPECT_EQ(o.err, c.afterSetUpErr);
      } else {
        EXPECT_EQ(o.code, 1);
        EXPECT_EQ(o.err, kAuth);
      }
    }
  }
}

// A stream read that waits, with nothing in flight, when the host goes away:
// the host's end wakes it. What was read stays on standard output.
TEST_F(ClientE2ETest, StreamReadWaitingWhenTheHostGoesEndsWithTheClose) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string command;  // the request that opens the stream
    std::string data;     // its answer
    int code;
    std::string err;
  };
  const Case kCases[] = {
      {"file cat", {"file", "cat", "/x"}, "filestream", "null", 1,
       "Error: reading file: connection to the host closed\n"},
      // readfile reports its failures on standard error and exits 0.
      {"readfile", {"readfile", "-b", std::string(kBlockRef), "x"}, "vornfilereadstream", R"({"name":"x"})", 0,
       "[error] reading stream: connection to the host closed\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto h = testhost::TestHost::Start({.SocketPath = dir_.path() + "/going-" + c.command + ".sock"});
    ASSERT_TRUE(h.ok()) << h.error().message();
    testhost::TestHost& host = **h;
    ASSERT_TRUE(host.AddRoute("conn:local").ok());
    host.SetReply(c.command, {.Data = c.data, .StreamWrite = "first part\n", .StreamWriteOpen = true});
    Env env = {{"VORNTERM_JWT", host.ClientToken("b-1")}};
    Output o;
    std::thread run([&] { o = Kuv(c.args, env); });
    base::ScopeExit join([&] {
      if (run.joinable()) run.join();
    });
    // Every byte sent has been read: the next read waits for more.
    const bool read = host.WaitForByteStreamRead();
    host.Stop();
    run.join();
    ASSERT_TRUE(read);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, "first part\n");
    EXPECT_EQ(o.err, c.err);
  }
}

// A host that answers and closes the connection at once: the client's next
// write meets the close (a broken pipe), which is the close itself and no
// news of its own. The command's error is the only line; a badge written
// before the close is set, one that meets it is not. Where the close falls
// is a matter of timing, so a few rounds.
TEST_F(ClientE2ETest, HostThatClosesAfterAnsweringLeavesNoBrokenPipeLine) {
  host_->SetReply("resolveids", {.Data = R"({"resolvedids":{"this":")" + std::string(kBlockRef) + R"("}})"});
  host_->CloseAfterAnswering("resolveids");
  Env env = WithToken("b-1");
  env["VORNTERM_BLOCKID"] = "b-1";
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Output o = Kuv({"debug", "block"}, env);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Error: connection to the host closed before the response\n");

    o = Kuv({"badge"}, env);
    if (o.code == 0) {
      EXPECT_EQ(o.out, "badge set\n");
      EXPECT_EQ(o.err, "");
    } else {
      EXPECT_EQ(o.code, 1);
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.err, "Error: publishing badge event: connection to the host closed\n");
    }
  }
}

TEST_F(ClientE2ETest, SocketNamedThroughHomeAndALinkIsFound) {
  host_->SetReply("testmultiarg", {.Data = R"("ok")"});
  std::filesystem::create_symlink(host_->SocketPath(), home_ + "/link.sock");
  Output o = Kuv({"test"}, {{"VORNTERM_JWT", host_->SignToken(ClaimsWithSock("~/link.sock"))}});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "ok\n");
}

TEST_F(ClientE2ETest, FailingRequestIsReportedWithTheHostsText) {
  host_->SetReply("testmultiarg", {.Error = "no test today"});
  Output o = Kuv({"test"}, WithToken());
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: no test today\n");
  EXPECT_TRUE(host_->Received("kuvactivity").empty());  // test counts no usage
}

TEST_F(ClientE2ETest, CountedCommandReportsItsFailure) {
  host_->SetReply("getmeta", {.Error = "no such block"});
  Output o = Kuv({"-b", std::string(kBlockRef), "getmeta"}, WithToken());
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, StartsWith("Error: "));
  auto counters = host_->Received("kuvactivity");
  ASSERT_EQ(counters.size(), 1u);
  EXPECT_EQ(counters[0].Data.bytes, R"({"getmeta":1,"getmeta#error":1})");
  EXPECT_EQ(counters[0].Route, "");
  // A full reference needs no resolution.
  EXPECT_TRUE(host_->Received("resolveids").empty());
}

// --- token ------------------------------------------------------------------

const Env kHostEnv = {{"KUV_E2E", "it's here"}};

TEST_F(ClientE2ETest, TokenPrintsTheHostsEnvironmentForEachShell) {
  struct Case {
    std::string shell;
    std::string out;
  };
  const Case kCases[] = {
      {"bash", "export KUV_E2E=\"it's here\"\n\necho init\n"},
      {"zsh", "export KUV_E2E=\"it's here\"\n\necho init\n"},
      {"fish", "set -x KUV_E2E \"it's here\"\n\necho init\n"},
      {"pwsh", "$env:KUV_E2E = \"it's here\"\n\necho init\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.shell);
    const std::string swap = Swap(kHostEnv, "echo init");
    Output o = Kuv({"token", swap, c.shell});  // no VORNTERM_JWT needed
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");

    // The swap token is spent.
    o = Kuv({"token", swap, c.shell});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, StartsWith("Error: error setting up rpc client: "));
  }
  auto auth = host_->Received("authenticatetoken");
  ASSERT_FALSE(auth.empty());
  EXPECT_EQ(auth[0].Route, "$control");
  EXPECT_THAT(auth[0].Data.bytes, StartsWith(R"({"token":)"));
  EXPECT_TRUE(host_->Received("setpeerinfo").empty());
  EXPECT_TRUE(host_->Received("authenticate").empty());
}

TEST_F(ClientE2ETest, TokenWithEmptyEnvironmentStillPrintsBothLines) {
  const std::string swap = Swap({});
  Output o = Kuv({"token", swap, "bash"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "\n\n");
}

TEST_F(ClientE2ETest, TokenRefusesAnUnknownShellAndLeavesTheTokenUnspent) {
  const std::string swap = Swap(kHostEnv);
  Output o = Kuv({"token", swap, "tcsh"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: error encoding env vars: unknown or unsupported shell type for env var encoding: tcsh\n");
  EXPECT_TRUE(host_->Transcript().empty());

  o = Kuv({"token", swap, "bash"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "export KUV_E2E=\"it's here\"\n\n\n");
}

TEST_F(ClientE2ETest, TokenRefusesAHostValueNoVariableCanHoldAndPrintsNothing) {
  for (const std::string shell : {"bash", "zsh", "fish", "pwsh"}) {
    SCOPED_TRACE(shell);
    const std::string swap = Swap({{"KUV_E2E", "fine"}, {"KUV_E2E_NUL", std::string("a\0b", 3)}}, "echo init");
    Output o = Kuv({"token", swap, shell});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err,
              "Error: error encoding env vars: invalid env var value for \"KUV_E2E_NUL\": contains a NUL byte\n");
  }
}

TEST_F(ClientE2ETest, TokenLeavesOutABadVariableNameAndPrintsTheRest) {
  struct Case {
    std::string shell;
    std::string out;
  };
  const Case kCases[] = {
      {"bash", "export KUV_E2E=fine\n\necho init\n"},
      {"fish", "set -x KUV_E2E fine\n\necho init\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.shell);
    const std::string swap = Swap({{"KUV_E2E", "fine"}, {"BAD-NAME", "x"}, {"1ST", "y"}}, "echo init");
    Output o = Kuv({"token", swap, c.shell});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err,
              "Warning: leaving out environment variable \"1ST\": invalid name\n"
              "Warning: leaving out environment variable \"BAD-NAME\": invalid name\n");
  }
}

TEST_F(ClientE2ETest, RealShellsEvaluateWhatTokenPrints) {
  struct Case {
    std::string shell;
    std::string script;  // $1: the program, $2: the swap token
  };
  const Case kCases[] = {
      {"bash", R"sh(eval "$("$1" token "$2" bash)"; printf '[%s]' "$KUV_E2E")sh"},
      {"zsh", R"sh(eval "$("$1" token "$2" zsh)"; printf '[%s]' "$KUV_E2E")sh"},
      {"fish", R"sh($argv[1] token $argv[2] fish | source; printf '[%s]' "$KUV_E2E")sh"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.shell);
    const std::string program = RequireShell(c.shell);
    if (program.empty()) continue;
    const std::string swap = Swap(kHostEnv);
    std::vector<std::string> argv = {program, "-c", c.script};
    if (c.shell != "fish") argv.push_back("sh");
    argv.insert(argv.end(), {binary_, swap});
    Output o = RunProgram(argv, PlainEnv(), dir_.path());
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "[it's here]");
  }
}

// --- rcfiles ----------------------------------------------------------------

// How the host starts a shell with the start-up files below base.
struct ShellStart {
  std::string shell;
  std::vector<std::string> args;
  Env env;
};

std::vector<ShellStart> ShellStarts(const std::string& base) {
  return {
      {"bash", {"--rcfile", base + "/shell/bash/.bashrc", "-i"}, {}},
      {"zsh", {"-i"}, {{"ZDOTDIR", base + "/shell/zsh"}}},
      {"fish", {"--init-command", "source '" + base + "/shell/fish/vorn.fish'"}, {}},
  };
}

class RcFilesE2ETest : public ClientE2ETest {
 protected:
  // `kuv rcfiles` in home, quiet user start-up files as a user's own would
  // be sourced, and the program in the executable directory, from where the
  // start-up files run `kuv token`.
  void Install(const std::string& home) {
    std::filesystem::create_directories(home);
    Output o = Kuv({"rcfiles", "extra"}, {{"HOME", home}});
    ASSERT_EQ(o.code, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    const std::string base = home + "/.vornterm";
    for (const char* f :
         {"/shell/bash/.bashrc", "/shell/zsh/.zshrc", "/shell/fish/vorn.fish", "/shell/pwsh/vornpwsh.ps1"}) {
      EXPECT_TRUE(std::filesystem::exists(base + f)) << f;
    }
    shellutil::shelltest::WriteFile(home + "/.bash_profile", "PS1='$ '\n");
    shellutil::shelltest::WriteFile(home + "/.zshrc", "PROMPT='%# '\n");
    shellutil::shelltest::WriteFile(home + "/.config/fish/config.fish",
                                    "set -g fish_greeting ''\nfunction fish_prompt; echo -n '> '; end\n");
    std::filesystem::create_directories(base + "/bin");
    std::filesystem::create_symlink(binary_, base + "/bin/kuv");
  }

  // The shell on a terminal in home, started as the host starts it, with a
  // swap token for hostEnv; null after a failure.
  std::unique_ptr<shellutil::shelltest::PtySession> Start(const ShellStart& start, const std::string& home,
                                                          const Env& hostEnv, Env env = {}) {
    const std::string program = RequireShell(start.shell);
    if (program.empty()) return nullptr;
    for (const auto& [k, v] : start.env) env[k] = v;
    env = PlainEnv(env);
    env["HOME"] = home;
    env["TERM"] = "xterm";
    env["VORNTERM_SWAPTOKEN"] = Swap(hostEnv);
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), start.args.begin(), start.args.end());
    auto s = std::make_unique<shellutil::shelltest::PtySession>(argv, env, home);
    if (!s->started()) {
      ADD_FAILURE() << "could not start " << program;
      return nullptr;
    }
    if (!s->WaitForLineEditor()) {
      ADD_FAILURE() << "no line editor: " << s->output();
      return nullptr;
    }
    return s;
  }

  // Runs an echo of text in the shell and waits for want in its output.
  static bool Echo(shellutil::shelltest::PtySession& s, const std::string& text, const std::string& want) {
    s.Send("echo \"" + text + "\"\r");
    return s.WaitFor([&](const std::string& out) { return out.find(want) != std::string::npos; });
  }
};

TEST_F(RcFilesE2ETest, RealShellsLoadThemAndExchangeTheSwapToken) {
  Install(home_);
  for (const ShellStart& start : ShellStarts(home_ + "/.vornterm")) {
    SCOPED_TRACE(start.shell);
    const size_t exchanged = host_->Received("authenticatetoken").size();
    auto s = Start(start, home_, {{"KUV_E2E_FROM_HOST", "loaded-" + start.shell}});
    if (s == nullptr) continue;
    // The swap token is gone from the shell's environment; the host's
    // variables are there.
    EXPECT_TRUE(Echo(*s, "got-$KUV_E2E_FROM_HOST-$VORNTERM_SWAPTOKEN-end", "got-loaded-" + start.shell + "--end"))
        << s->output();
    EXPECT_EQ(host_->Received("authenticatetoken").size(), exchanged + 1);
  }
}

TEST_F(RcFilesE2ETest, RealShellsIntegrateInAHomeThatZshWouldExpand) {
  // In a bare word zsh takes "=word", also after ":", for the path of the
  // command word.
  const std::string home = dir_.path() + "/odd:=nosuchcmd";
  Install(home);
  const std::string binDir = home + "/.vornterm/bin";
  for (const ShellStart& start : ShellStarts(home + "/.vornterm")) {
    SCOPED_TRACE(start.shell);
    auto s = Start(start, home, {});
    if (s == nullptr) continue;
    // The start-up file ran to its end: the executable directory heads
    // PATH and the first prompt was announced.
    EXPECT_TRUE(Echo(*s, "path-$PATH", "path-" + binDir + ":")) << s->output();
    const std::vector<std::string> notices = shellutil::shelltest::Notices(s->output());
    EXPECT_EQ(shellutil::shelltest::Count(notices, "M"), 1u) << s->output();
    EXPECT_GE(shellutil::shelltest::Count(notices, "A"), 1u) << s->output();
    EXPECT_THAT(s->output(), Not(HasSubstr("not found")));
  }
}

// A PATH entry holding ":" splits in two, so kuv is never found through it:
// the start-up files call it by its path, for the token and the completion.
TEST_F(RcFilesE2ETest, RealShellsCallKuvByItsPathInAHomeHoldingAColon) {
  const std::string home = dir_.path() + "/a:b c";
  Install(home);
  struct Completion {
    std::string shell;
    std::string userFile, userText;  // what lets the start-up file load the completion
    std::string echo;                // shows "comp-yes" once it is loaded
  };
  const Completion kCompletions[] = {
      {"bash", "/.bash_profile", "PS1='$ '\n_init_completion() { :; }\n",
       "comp-$(complete -p kuv > /dev/null 2>&1 && echo yes)"},
      {"zsh", "/.zshrc", "PROMPT='%# '\nautoload -Uz compinit && compinit -u -D\n",
       "comp-${${+_comps[kuv]}/1/yes}"},
      {"fish", "/.config/fish/config.fish",
       "set -g fish_greeting ''\nfunction fish_prompt; echo -n '> '; end\n",
       "comp-$(complete -c kuv | count | string replace -r '^[1-9].*' yes)"},
  };
  for (const ShellStart& start : ShellStarts(home + "/.vornterm")) {
    SCOPED_TRACE(start.shell);
    const Completion* comp = nullptr;
    for (const Completion& c : kCompletions) {
      if (c.shell == start.shell) comp = &c;
    }
    ASSERT_NE(comp, nullptr);
    shellutil::shelltest::WriteFile(home + comp->userFile, comp->userText);
    const size_t exchanged = host_->Received("authenticatetoken").size();
    auto s = Start(start, home, {{"KUV_E2E_FROM_HOST", "loaded-" + start.shell}});
    if (s == nullptr) continue;
    EXPECT_TRUE(Echo(*s, "got-$KUV_E2E_FROM_HOST-end", "got-loaded-" + start.shell + "-end")) << s->output();
    EXPECT_EQ(host_->Received("authenticatetoken").size(), exchanged + 1);
    EXPECT_TRUE(Echo(*s, comp->echo, "comp-yes")) << s->output();
  }
}

TEST_F(RcFilesE2ETest, HostValueNoVariableCanHoldLeavesTheShellQuietAndWithoutTheHostsEnvironment) {
  Install(home_);
  const Env hostEnv = {{"KUV_E2E_FROM_HOST", "loaded"}, {"KUV_E2E_NUL", std::string("a\0b", 3)}};
  for (const ShellStart& start : ShellStarts(home_ + "/.vornterm")) {
    SCOPED_TRACE(start.shell);
    const size_t exchanged = host_->Received("authenticatetoken").size();
    auto s = Start(start, home_, hostEnv);
    if (s == nullptr) continue;
    EXPECT_TRUE(Echo(*s, "got-$KUV_E2E_FROM_HOST-$KUV_E2E_NUL-end", "got---end")) << s->output();
    EXPECT_EQ(host_->Received("authenticatetoken").size(), exchanged + 1);
    // Neither a shell's complaint about the byte nor about broken quoting.
    EXPECT_THAT(s->output(), Not(HasSubstr("null byte")));
    EXPECT_THAT(s->output(), Not(HasSubstr("quotes are not balanced")));
  }
}

TEST_F(RcFilesE2ETest, DirectoryOfAnotherUserIsRefusedAndAnOpenOneOfOursTightened) {
  if (::getuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv";
  // Two uids nobody else uses here: the one running kuv, and another.
  const uid_t user = 65531;
  const uid_t other = 65532;
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  struct Case {
    std::string dir;  // the data directory itself (""), or one below it, made before kuv runs
    uid_t owner;
    mode_t mode;
    bool refused;
  };
  const Case kCases[] = {
      {"", other, 0777, true},
      {"", other, 0755, true},
      {"bin", other, 0777, true},
      {"shell", other, 0777, true},
      {"shell/bash", other, 0777, true},
      {"shell/pwsh", other, 0755, true},
      {"", user, 0777, false},
      {"bin", user, 0775, false},
      {"shell", user, 0775, false},
      {"shell/zsh", user, 0777, false},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE((c.dir.empty() ? ".vornterm" : c.dir) + (c.owner == user ? " (ours)" : " (another user's)"));
    const std::string home = dir_.path() + "/home-" + std::to_string(++n);
    const std::string data = home + "/.vornterm";
    const std::string target = c.dir.empty() ? data : data + "/" + c.dir;
    std::filesystem::create_directories(target);
    std::filesystem::create_directories(data + "/shell");
    for (const std::string& d : {home, data, data + "/shell"}) {
      ASSERT_EQ(::chown(d.c_str(), user, user), 0);
    }
    ASSERT_EQ(::chown(target.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    auto entries = [&data] {
      std::set<std::string> all;
      for (const auto& e : std::filesystem::recursive_directory_iterator(data)) all.insert(e.path().string());
      return all;
    };
    const std::set<std::string> before = entries();

    Output o = RunProgram({"/usr/bin/setpriv", "--reuid=65531", "--regid=65531", "--clear-groups", binary_, "rcfiles"},
                          PlainEnv({{"HOME", home}}), dir_.path());
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, "");
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(data)) {
      if (e.is_regular_file()) files.push_back(e.path().string());
    }
    // Refused before anything is made: no directory either.
    if (c.refused) {
      EXPECT_EQ(entries(), before);
    }
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    if (c.refused) {
      EXPECT_EQ(o.err, "cannot write shell start-up files: directory \"" + target +
                           "\" is owned by uid 65532, not by this user or root\n");
      EXPECT_EQ(files, std::vector<std::string>{});
      EXPECT_EQ(st.st_mode & 07777, c.mode);
    } else {
      EXPECT_EQ(o.err, "");
      EXPECT_EQ(files.size(), 8u);
      EXPECT_EQ(st.st_mode & 07777, 0755u);
    }
  }
}

// --- debugterm --------------------------------------------------------------

TEST_F(ClientE2ETest, DebugTermShowsTheHostsBytesOfTheBlock) {
  // "\x1b[1mHi" in Base64.
  host_->SetReply("debugterm", {.Data = R"({"offset":40,"data64":"G1sxbUhp"})"});
  Output hex = Kuv({"-b", std::string(kBlockRef), "debugterm", "--size", "64"}, WithToken());
  EXPECT_EQ(hex.code, 0) << hex.err;
  EXPECT_EQ(hex.out, "00000000  1b 5b 31 6d 48 69" + std::string(10 * 3 + 2, ' ') + " |.[1mHi|\n");
  auto req = host_->Received("debugterm");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].Data.bytes, R"({"blockid":"f3b1c7a2-5a4e-4c1b-9d2e-0c8b9a7d6e5f","size":64})");
  EXPECT_EQ(req[0].Timeout, 2000);
  EXPECT_EQ(req[0].Route, "");

  Output decoded = Kuv({"-b", std::string(kBlockRef), "debugterm", "--mode", "decode"}, WithToken());
  EXPECT_EQ(decoded.out, "CSI m 1 // bold\nTXT \"Hi\"\n");
  auto counters = host_->Received("kuvactivity");
  ASSERT_EQ(counters.size(), 2u);
  EXPECT_EQ(counters[1].Data.bytes, R"({"debugterm":1})");
}

TEST_F(ClientE2ETest, DebugTermFailuresNameTheirStep) {
  struct Case {
    std::vector<std::string> args;
    testhost::Reply reply;
    std::string err;
  };
  const Case kCases[] = {
      {{"debugterm", "--size", "0"}, {}, "Error: size must be greater than 0\n"},
      {{"debugterm"}, {.Error = "no such block"}, "Error: reading terminal output: no such block\n"},
      {{"debugterm"}, {.Data = R"({"data64":"!!"})"},
       "Error: decoding terminal output: illegal base64 data at input byte 0\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.err);
    host_->SetReply("debugterm", c.reply);
    std::vector<std::string> args = {"-b", std::string(kBlockRef)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Output o = Kuv(args, WithToken());
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
  }
  // Every way out counts, failures included.
  EXPECT_EQ(host_->Received("kuvactivity").size(), 3u);
}

// Saved output of 4 MiB, each byte a line of its own when decoded: the lines
// are written as they are made, so the command runs in an address space of
// 64 MiB, far less than all its lines would take at once.
TEST_F(ClientE2ETest, DebugTermWritesSavedOutputAsItGoesInBoundedMemory) {
  constexpr size_t kInput = size_t{4} << 20;
  const std::string in = dir_.path() + "/zeros";
  shellutil::shelltest::WriteFile(in, std::string(kInput, '\0'));
  struct Case {
    std::string mode;
    size_t outBytes;
    std::string lastLine;
  };
  const std::string zeros16 = "00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00";
  const Case kCases[] = {
      {"decode", kInput * 9, "CTL 0x00"},
      {"hex", kInput / 16 * 79, "003ffff0  " + zeros16 + "  |................|"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mode);
    const std::string out = dir_.path() + "/out-" + c.mode;
    Output o = RunProgram({"/bin/sh", "-c",
                           "ulimit -v 65536 && \"$0\" debugterm --stdin --mode \"$1\" < \"$2\" > \"$3\"; "
                           "echo \"exit $?\"; wc -c < \"$3\"; tail -n 1 \"$3\"",
                           binary_, c.mode, in, out},
                          PlainEnv(), dir_.path());
    EXPECT_EQ(o.out, "exit 0\n" + std::to_string(c.outBytes) + "\n" + c.lastLine + "\n") << o.err.substr(0, 2000);
  }
}

TEST_F(ClientE2ETest, DebugTermInputThatIsADirectoryIsNamed) {
  Output o = Kuv({"debugterm", "--input", work_});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: reading input file: read " + work_ + ": is a directory\n");
}

}  // namespace
