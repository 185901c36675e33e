// The client's set-up, block references and the `token`, `rcfiles` and
// `test` commands, in process: a fake host joined to rpcClient by channels,
// and real sockets where the set-up connects.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/kuv/cmd/kuvcmd-root.h"
#include "cmd/kuv/cmd/kuvcmd-socket.h"
#include "cmd/kuv/cmd/kuvcmd-testing.h"
#include "pkg/base/io.h"
#include "pkg/kuvrpc/commands.h"
#include "pkg/kuvutil/kuvrpc.h"
#include "pkg/kuvutil/serverimpl.h"
#include "pkg/rt/task.h"
#include "pkg/testutil/tempdir.h"
#include "pkg/util/shellutil/tokenswap.h"

namespace cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using testutil::TempDir;

// Answers "resolveids" from a table and records each request it served.
class FakeHost : public kuvutil::ServerImpl {
 public:
  std::map<std::string, vornobj::ORef> resolved;
  std::optional<std::string> failWith;

  base::Result<kuvrpc::CommandResolveIdsRtnData> ResolveIdsCommand(const rt::Context&,
                                                                   const kuvrpc::CommandResolveIdsData& data) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(json::Marshal(data));
    }
    if (failWith) return base::Error(*failWith);
    kuvrpc::CommandResolveIdsRtnData rtn;
    rtn.ResolvedIds.emplace();
    for (const std::string& id : data.Ids.value_or(std::vector<std::string>{})) {
      if (auto it = resolved.find(id); it != resolved.end()) rtn.ResolvedIds->emplace(id, it->second);
    }
    return rtn;
  }

  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

  const kuvutil::ServerMethodTable& KuvMethodTable() const override {
    static const kuvutil::ServerMethodTable& table =
        kuvutil::MakeServerMethodTable({KUV_SERVER_METHOD(FakeHost, ResolveIds)});
    return table;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// rpcClient joined by channels to an endpoint served by a FakeHost; rpcClient
// is empty again afterwards.
class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_shared<FakeHost>();
    client_ = kuvutil::MakeKuvRpcWithChannels(nullptr, nullptr, kuvrpc::RpcContext{}, nullptr, "kuvcmd");
    server_ = kuvutil::MakeKuvRpcWithChannels(nullptr, nullptr, kuvrpc::RpcContext{}, host_, "host");
    Pump(client_, server_);
    Pump(server_, client_);
    rpcClient = kuvclient::MakeEndpointCaller(client_);
    blockArg.clear();
  }
  void TearDown() override {
    rpcClient = nullptr;
    blockArg.clear();
    client_->InputCh->Close();
    server_->InputCh->Close();
  }

  static void Pump(std::shared_ptr<kuvutil::KuvRpc> from, std::shared_ptr<kuvutil::KuvRpc> to) {
    rt::Go("test:pump", [from, to] {
      while (auto m = from->OutputCh->Recv()) {
        if (to->InputCh->Send(baseds::RpcInputChType{std::move(*m), baseds::NoLinkId}) != rt::ChanStatus::kOk) return;
      }
    });
  }

  std::shared_ptr<FakeHost> host_;
  std::shared_ptr<kuvutil::KuvRpc> client_;
  std::shared_ptr<kuvutil::KuvRpc> server_;
};

constexpr std::string_view kBlockUuid = "f3b1c7a2-5a4e-4c1b-9d2e-0c8b9a7d6e5f";

TEST_F(ResolveTest, FullReferenceIsUsedWithoutAskingTheHost) {
  ScopedEnv env("VORNTERM_BLOCKID", std::nullopt);
  blockArg = "block:" + std::string(kBlockUuid);
  auto oref = resolveBlockArg();
  ASSERT_TRUE(oref.ok()) << oref.error().message();
  EXPECT_EQ(oref->String(), blockArg);
  EXPECT_TRUE(host_->Requests().empty());
}

TEST_F(ResolveTest, ShortFormsAreResolvedByTheHostRelativeToTheCallingBlock) {
  ScopedEnv env("VORNTERM_BLOCKID", "calling-block");
  host_->resolved["this"] = *vornobj::ParseORef("block:" + std::string(kBlockUuid));
  auto oref = resolveBlockArg();  // empty --block means "this"
  ASSERT_TRUE(oref.ok()) << oref.error().message();
  EXPECT_EQ(oref->String(), "block:" + std::string(kBlockUuid));
  EXPECT_EQ(host_->Requests(), std::vector<std::string>{R"({"blockid":"calling-block","ids":["this"]})"});
}

TEST_F(ResolveTest, FailuresNameTheStep) {
  struct Case {
    std::string_view name;
    std::optional<std::string> blockId;
    std::string blockArg;
    std::optional<std::string> hostError;
    std::string_view want;
  };
  const Case kCases[] = {
      {"no calling block", std::nullopt, "tab", std::nullopt,
       "resolving blockid: no VORNTERM_BLOCKID env var set"},
      {"empty calling block", "", "", std::nullopt, "resolving blockid: no VORNTERM_BLOCKID env var set"},
      {"host refuses", "b1", "tab", "no such tab", "resolving blockid: error resolving ids: no such tab"},
      {"not resolved", "b1", "3", std::nullopt, "resolving blockid: id not found: \"3\""},
      {"quoted with escapes", "b1", "a\"b", std::nullopt, "resolving blockid: id not found: \"a\\\"b\""},
      // Not a full reference: the type is unknown, so the host decides.
      {"unknown type", "b1", "thing:" + std::string(kBlockUuid), std::nullopt,
       "resolving blockid: id not found: \"thing:f3b1c7a2-5a4e-4c1b-9d2e-0c8b9a7d6e5f\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("VORNTERM_BLOCKID", c.blockId);
    host_->failWith = c.hostError;
    blockArg = c.blockArg;
    auto oref = resolveBlockArg();
    ASSERT_FALSE(oref.ok());
    EXPECT_EQ(oref.error().message(), c.want);
  }
  // Called directly, without the prefix.
  ScopedEnv env("VORNTERM_BLOCKID", std::nullopt);
  EXPECT_EQ(resolveSimpleId("tab").error().message(), "no VORNTERM_BLOCKID env var set");
}

// --- commands run in process ----------------------------------------------

using CommandTest = CommandLineTest;

// A listening Unix socket that never accepts: it shows whether anyone
// connected.
class Listener {
 public:
  explicit Listener(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 8) != 0) std::abort();
  }
  ~Listener() { ::close(fd_); }
  bool SomeoneConnected() {
    int c = Accept();
    if (c < 0) return false;
    ::close(c);
    return true;
  }
  // The next connection's descriptor (blocking), or -1 when none is waiting.
  int Accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  std::string path_;
  int fd_ = -1;
};

std::string SwapToken(std::optional<kuvrpc::RpcContext> ctx) {
  shellutil::UnpackedTokenType t{.Token = "one-time", .RpcContext = std::move(ctx)};
  return *t.Pack();
}

// What the peer has received so far, without waiting for more.
std::string ReadAvailable(int fd) {
  std::string got;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

// A client connection to a peer that accepts and reads only when a test
// says so.
class QueuedWritesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = setupClientSocket(sock_, nullptr, "kuvcmd");
    ASSERT_TRUE(r.ok()) << r.error().message();
    rpc_ = *r;
    peer_ = host_.Accept();
    ASSERT_GE(peer_, 0);
  }
  void TearDown() override {
    if (rpc_ != nullptr) rpc_->InputCh->Close();
    if (peer_ >= 0) ::close(peer_);  // a blocked writer fails and ends
  }
  void SendNoResponse(std::string data) {
    kuvrpc::RpcOpts opts{.NoResponse = true};
    ASSERT_TRUE(rpc_->SendCommand("eventpublish", json::RawMessage{std::move(data)}, &opts).ok());
  }

  TempDir dir_;
  const std::string sock_ = dir_.path() + "/host.sock";
  Listener host_{sock_};
  std::shared_ptr<kuvutil::KuvRpc> rpc_;
  int peer_ = -1;
};

TEST_F(QueuedWritesTest, EveryQueuedRequestIsWrittenBeforeTheWaitReturns) {
  constexpr int kCount = 30;
  for (int i = 0; i < kCount; ++i) SendNoResponse(fmt::format(R"({{"event":"e{}"}})", i));
  EXPECT_TRUE(waitForQueuedWrites());
  const std::string got = ReadAvailable(peer_);
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), kCount) << got;
  EXPECT_NE(got.find(R"({"event":"e29"})"), std::string::npos);
}

TEST_F(QueuedWritesTest, WithNothingQueuedTheWaitLeavesTheEndpointRunning) {
  SendNoResponse(R"({"event":"e"})");
  // Written once the peer has it; then nothing is queued any more.
  std::string got;
  char buf[4096];
  while (got.find('\n') == std::string::npos) {
    const ssize_t n = ::read(peer_, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  // The writer may still be on its way back to the empty queue: until then
  // the wait takes the long way, which stops the endpoint.
  while (rpc_->OutputCh->BlockedReceivers() == 0) std::this_thread::yield();
  EXPECT_TRUE(waitForQueuedWrites());
  EXPECT_FALSE(rpc_->InputCh->IsClosed());
}

TEST_F(QueuedWritesTest, WaitEndsWhenThePeerReadsNothing) {
  // More than the socket's buffers hold, less than the endpoint's queue.
  const std::string big = json::Marshal(std::string(256 * 1024, 'x'));
  for (int i = 0; i < 20; ++i) SendNoResponse(big);
  EXPECT_FALSE(waitForQueuedWrites(std::chrono::milliseconds(50)));
}

TEST_F(CommandTest, TokenRefusesAnUnknownShellBeforeSpendingTheToken) {
  TempDir dir;
  const std::string sock = dir.path() + "/host.sock";
  Listener host(sock);
  RunResult r = Run({"token", SwapToken(kuvrpc::RpcContext{.SockName = sock}), "tcsh"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: error encoding env vars: unknown or unsupported shell type for env var encoding: tcsh\n");
  EXPECT_FALSE(host.SomeoneConnected());
}

TEST_F(CommandTest, TokenReportsWhatIsMissingFromTheSwapToken) {
  TempDir dir;
  struct Case {
    std::string_view name;
    std::string token;
    std::string_view err;
  };
  const Case kCases[] = {
      {"not base64", "%%%", "Error: error setting up rpc client: error unpacking token: illegal base64 data at input "
                            "byte 0\n"},
      {"no context", SwapToken(std::nullopt), "Error: error setting up rpc client: no rpccontext in token\n"},
      {"no socket", SwapToken(kuvrpc::RpcContext{.RouteId = "r"}),
       "Error: error setting up rpc client: no sockname in token\n"},
      {"relative socket", SwapToken(kuvrpc::RpcContext{.SockName = "rel/host.sock"}),
       "Error: error setting up rpc client: error setting up domain socket rpc client: socket path must be "
       "absolute: rel/host.sock\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RunResult r = Run({"token", c.token, "bash"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Nothing listens there: both ways of connecting are reported, TCP first.
  RunResult r = Run({"token", SwapToken(kuvrpc::RpcContext{.SockName = dir.path() + "/none.sock"}), "zsh"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, StartsWith("Error: error setting up rpc client: error setting up domain socket rpc client: "
                                "failed to connect to tcp or unix domain socket: tcp err:"));
  EXPECT_THAT(r.err, HasSubstr(": unix socket err: dial unix " + dir.path() + "/none.sock: connect: "));
  EXPECT_EQ(rpcClient, nullptr);
}

TEST_F(CommandTest, RcFilesReportsAnUnwritableHomeAndSucceeds) {
  TempDir dir;
  // A home that is a plain file: no directory can be made below it, whatever
  // rights the test runs with.
  const std::string home = dir.path() + "/home";
  std::ofstream(home) << "not a directory";
  ScopedEnv env("HOME", home);
  RunResult r = Run({"rcfiles", "extra", "words"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr(home + "/.vornterm"));
  EXPECT_TRUE(r.err.ends_with("\n"));
}

TEST_F(CommandTest, TestCommandNeedsTheToken) {
  RunResult r = Run({"test", "extra"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: kuv must be run inside a Vorn-managed SSH session (VORNTERM_JWT not found)\n");
}

}  // namespace
}  // namespace cmd
