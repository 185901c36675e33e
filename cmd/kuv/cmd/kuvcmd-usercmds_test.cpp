// In process, against the test host: one or two command lines of each command
// that opens a block, switches a connection, signals the user or manages
// secrets, with the request the host received, and the command lines refused
// before any request (a name that is not UTF-8, a closed standard input). (The
// end-to-end tests run the program itself through every case.)

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/kuv/cmd/kuvcmd-testing.h"
#include "pkg/base/io.h"
#include "pkg/base/scopeexit.h"
#include "pkg/util/shellutil/shelltest.h"
#include "tests/testhost/testhost.h"

namespace cmd {
namespace {

constexpr std::string_view kNewBlock = "block:0196a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

class UserCommandsTest : public CommandLineTest {
 protected:
  void SetUp() override {
    CommandLineTest::SetUp();
    auto host = testhost::TestHost::Start({.SocketPath = dir_.path() + "/host.sock"});
    ASSERT_TRUE(host.ok()) << host.error().message();
    host_ = std::move(*host);
    host_->SetReply("createblock", {.Data = "\"" + std::string(kNewBlock) + "\""});
  }

  struct Case {
    std::vector<std::string> args;
    std::string blockId;  // in the token
    std::map<std::string, std::string> env;
    int code = 0;
    std::string out;
    std::string errSuffix;
    std::string command;  // the one request to look at, "" for none of these
    std::string data;
  };

  void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      std::string trace;
      for (const std::string& a : c.args) trace += a + " ";
      SCOPED_TRACE(trace);
      ScopedEnv token("VORNTERM_JWT", host_->ClientToken(c.blockId));
      std::vector<std::unique_ptr<ScopedEnv>> env;
      for (const char* name : {"VORNTERM_TABID", "VORNTERM_BLOCKID"}) {
        auto it = c.env.find(name);
        env.push_back(std::make_unique<ScopedEnv>(
            name, it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second)));
      }
      const size_t before = c.command.empty() ? 0 : host_->Received(c.command).size();
      RunResult r = Run(c.args);
      rpcClient = nullptr;
      EXPECT_EQ(r.code, c.code);
      EXPECT_EQ(r.out, c.out);
      EXPECT_TRUE(r.err.ends_with(c.errSuffix)) << r.err;
      if (c.command.empty()) continue;
      auto got = host_->Received(c.command);
      if (c.data.empty()) {
        EXPECT_EQ(got.size(), before);
      } else {
        ASSERT_EQ(got.size(), before + 1);
        EXPECT_EQ(got.back().Data.bytes, c.data);
      }
    }
  }

  // A command line that fails with an error ending in err.
  struct Row {
    std::vector<std::string> args;
    std::string err;
  };
  // Each row fails (exit 1, nothing printed but its error) having sent the
  // host nothing but the connection's authentication and the usage count.
  template <size_t N>
  void ExpectRefusedBeforeAnyRequest(const Row (&rows)[N]) {
    for (const Row& row : rows) {
      SCOPED_TRACE(::testing::PrintToString(row.args));
      ScopedEnv token("VORNTERM_JWT", host_->ClientToken("b-1"));
      ScopedEnv tab("VORNTERM_TABID", "t-1");
      const size_t before = host_->Transcript().size();
      RunResult r = Run(row.args);
      rpcClient = nullptr;
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(r.err.ends_with(row.err)) << r.err;
      std::vector<std::string> sent;
      const std::vector<testhost::TranscriptEntry> transcript = host_->Transcript();
      for (size_t i = before; i < transcript.size(); ++i) {
        auto m = kuvutil::DecodeRpcMessage(transcript[i].Msg);
        if (m && !m->Command.empty() && m->Command != "authenticate" && m->Command != "kuvactivity") {
          sent.push_back(m->Command);
        }
      }
      EXPECT_THAT(sent, ::testing::IsEmpty());
    }
  }

  shellutil::shelltest::TempDir dir_;
  std::unique_ptr<testhost::TestHost> host_;
};

const std::map<std::string, std::string> kInTab = {{"VORNTERM_TABID", "t-1"}};

TEST_F(UserCommandsTest, BlockCreatingCommandsSendOneFocusedBlockInTheCallingTab) {
  RunCases({
      {{"view", "https://a"}, "", kInTab, 0, "", "", "createblock",
       R"({"tabid":"t-1","blockdef":{"meta":{"url":"https://a","view":"web"}},"focused":true})"},
      {{"edit", "-m", "/tmp/new.txt"}, "", kInTab, 0, "", "", "createblock",
       R"({"tabid":"t-1","blockdef":{"meta":{"edit":true,"file":"/tmp/new.txt","view":"preview"}},"magnified":true,"focused":true})"},
      {{"edit", "/no/such/dir/x"}, "", kInTab, 1, "", "Error: parent directory does not exist: \"/no/such/dir\"\n",
       "createblock", ""},
      {{"term", "/"}, "", kInTab, 0, "terminal block created: " + std::string(kNewBlock) + "\n", "", "createblock",
       R"({"tabid":"t-1","blockdef":{"meta":{"cmd:cwd":"/","controller":"shell","view":"term"}},"focused":true})"},
      {{"secret", "ui"}, "", kInTab, 0, "", "", "createblock",
       R"({"tabid":"t-1","blockdef":{"meta":{"file":"secrets","view":"vornconfig"}},"focused":true})"},
      {{"web", "open", "u"}, "", {}, 1, "", "Error: no VORNTERM_TABID env var set\n", "createblock", ""},
  });
}

TEST_F(UserCommandsTest, SshAndWslRefuseNamesThatWouldBeOptions) {
  RunCases({
      {{"ssh", "-p", "22", "user@host:2200"}, "b-1", {}, 0, "", "switched connection to \"user@host\"\n", "setmeta",
       R"({"oref":"block:b-1","meta":{"cmd:cwd":null,"connection":"user@host"}})"},
      {{"ssh", "-l", "-oProxyCommand=sh", "host"}, "b-1", {}, 1, "",
       "Error: invalid ssh target \"-oProxyCommand=sh@host\": must not begin with \"-\" or contain blanks or control "
       "characters\n",
       "connconnect", ""},
      {{"ssh", "h\nx"}, "b-1", {}, 1, "",
       "Error: invalid ssh target \"h\\nx\": must not begin with \"-\" or contain blanks or control characters\n",
       "connconnect", ""},
      {{"wsl", "-d", "Ubuntu"}, "b-1", {}, 0, "", "switched connection to \"wsl://Ubuntu\"\n", "setmeta",
       R"({"oref":"block:b-1","meta":{"connection":"wsl://Ubuntu"}})"},
      {{"wsl", "-d", "-u root"}, "b-1", {}, 1, "",
       "Error: invalid distribution name \"-u root\": must not begin with \"-\" or contain blanks or control "
       "characters\n",
       "setmeta", ""},
  });
}

TEST_F(UserCommandsTest, NotifySecretsAndRun) {
  host_->SetReply("getsecrets", {.Data = R"({"K":"v"})"});
  RunCases({
      {{"notify", "-s", "hi"}, "", {}, 0, "", "", "notify", R"({"title":"Kuv Notify","body":"hi","silent":true})"},
      {{"tabindicator", "--clear"}, "", kInTab, 0, "tab indicator cleared\n", "", "eventpublish",
       R"({"event":"badge","scopes":["tab:t-1"],"data":{"oref":"tab:t-1","clear":true}})"},
      // JSON cannot carry the priority: a bad flag value, nothing is published.
      {{"tabindicator", "--priority", "nan"}, "", kInTab, 1, "",
       "Error: invalid argument \"nan\" for \"--priority\" flag: not a finite number\n", "eventpublish", ""},
      {{"secret", "get", "K"}, "", {}, 0, "v\n", "", "getsecrets", R"(["K"])"},
      {{"secret", "get", "9K"}, "", {}, 1, "",
       "Error: invalid secret name: must start with a letter and contain only letters, numbers, and underscores\n",
       "getsecrets", ""},
      {{"secret", "set", "K=a=b"}, "", {}, 0, "secret set: K\n", "", "setsecrets", R"({"K":"a=b"})"},
      {{"secret", "delete", "K"}, "", {}, 0, "secret deleted: K\n", "", "setsecrets", R"({"K":null})"},
      {{"run", "-c", "--", "--cwd", "/", "-x"}, "", kInTab, 0, "run block created: " + std::string(kNewBlock) + "\n",
       "", "", ""},
      {{"run", "--cwd", "--", "--", "prog", "-a"}, "", kInTab, 0,
       "run block created: " + std::string(kNewBlock) + "\n", "", "", ""},
      {{"run", "--"}, "", kInTab, 1, "", "\n\nError: no command provided after --\n", "createblock", ""},
  });
  // The two runs: a -c text "--", and a directory "--" with the program after
  // the separator.
  auto runs = host_->Received("createblock");
  ASSERT_EQ(runs.size(), 2u);
  auto first = json::Parse(runs[0].Data.bytes);
  auto second = json::Parse(runs[1].Data.bytes);
  ASSERT_TRUE(first.ok() && second.ok());
  const json::Value* m1 = first->Find("blockdef")->Find("meta");
  const json::Value* m2 = second->Find("blockdef")->Find("meta");
  EXPECT_EQ(json::Marshal(*m1->Find("cmd")), R"("--")");
  EXPECT_EQ(json::Marshal(*m1->Find("cmd:args")), "null");
  EXPECT_EQ(json::Marshal(*m1->Find("cmd:shell")), "true");
  EXPECT_EQ(json::Marshal(*m1->Find("cmd:closeonexit")), "true");
  EXPECT_EQ(json::Marshal(*m2->Find("cmd")), R"("prog")");
  EXPECT_EQ(json::Marshal(*m2->Find("cmd:args")), R"(["-a"])");
  EXPECT_THAT(m2->Find("cmd:cwd")->AsString(), ::testing::EndsWith("/--"));
}

// A name that is not UTF-8 would reach the host with U+FFFD in place of
// each bad byte, naming another file, program or host: it is refused before
// any request is made.
TEST_F(UserCommandsTest, NamesThatAreNotUtf8AreRefusedBeforeAnyRequest) {
  const std::string bad = "caf\xe9.txt";
  const std::string refused = "Error: \"caf\\xe9.txt\" is not valid UTF-8\n";
  const Row kRows[] = {
      {{"file", "rm", bad}, refused},
      {{"view", bad}, refused},
      {{"run", "--", "cat", bad}, refused},
      {{"ssh", "h\xe9"}, "Error: \"h\\xe9\" is not valid UTF-8\n"},
      {{"wsl", "-d", "Deb\xe9"}, "Error: \"Deb\\xe9\" is not valid UTF-8\n"},
      {{"secret", "set", "K\xe9=v"}, "Error: \"K\\xe9\" is not valid UTF-8\n"},
      {{"secret", "set", "K=v\xe9"}, "Error: the value of secret \"K\" is not valid UTF-8\n"},
  };
  ExpectRefusedBeforeAnyRequest(kRows);
}

// A closed standard input is no input, not an empty one: a command that
// takes it as its data fails before it sends anything, so `file write
// keep.txt <&-` cannot empty the file.
TEST_F(UserCommandsTest, ClosedStandardInputIsNotEmptyInput) {
  host_->SetReply("fileinfo", {.Data = R"({"name":"keep.txt","size":13})"});
  // As the entry leaves it: the null device in its place, marked closed.
  base::StringReader empty("");
  base::Reader* const savedReader = stdinReader;
  stdinReader = &empty;
  stdinWasClosed = true;
  base::ScopeExit restore([&] {
    stdinReader = savedReader;
    stdinWasClosed = false;
  });
  const std::string closed = "reading input: read fd 0: bad file descriptor";
  const Row kRows[] = {
      {{"file", "write", "keep.txt"}, "Error: " + closed + "\n"},
      {{"file", "append", "keep.txt"}, "Error: " + closed + "\n"},
      {{"ai", "-"}, "Error: reading from stdin: " + closed + "\n"},
      {{"setmeta", "--json", "-"}, "Error: reading from stdin: " + closed + "\n"},
      {{"debugterm", "--stdin"}, "Error: reading stdin: " + closed + "\n"},
  };
  ExpectRefusedBeforeAnyRequest(kRows);
}

}  // namespace
}  // namespace cmd
