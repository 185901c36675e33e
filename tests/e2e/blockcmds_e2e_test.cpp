// The real kuv program against the test host: the block-creation, editor,
// connection, badge, AI, block-deletion, debug and blocks-listing commands.
// Per command: what the host received (command, route, data, time-out) and
// what the user saw (output, exit code).

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/base64.h"
#include "pkg/base/scopeexit.h"
#include "pkg/base/strings.h"
#include "pkg/json/json.h"
#include "pkg/kuvutil/rpcmessage.h"
#include "pkg/testutil/linesocket.h"
#include "pkg/util/shellutil/shelltest.h"
#include "tests/e2e/clientfixture.h"
#include "tests/testhost/testhost.h"

namespace {

using ::clientfixture::CommandRequests;
using ::clientfixture::Env;
using ::clientfixture::Names;
using ::clientfixture::Output;
using ::kuv::programtest::RunProgram;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the program as a child process against a test host with scripted replies, then compares two
// records: what the user saw (both output streams and the exit code) and which requests the host
// logged. The base fixture builds the caller's environment and keeps a cursor into the host's log,
// so each row of a case table has to collect its requests before the next row runs. A reply stays
// in force until it is replaced, which makes the order of the SetReply calls within a test matter.
// Derived fixtures add a background run for the editor, which blocks until its block closes, and a
// listing per workspace for the blocks commands; both share state with the host's reply handler
// under a mutex.
constexpr std::string_view kBlockOid = "f3b1c7a2-5a4e-4c1b-9d2e-0c8b9a7d6e5f";
constexpr std::string_view kNewOid = "0d6c2b1a-9e8f-4a7b-8c6d-5e4f3a2b1c0d";
constexpr std::string_view kTabOid = "7a6b5c4d-3e2f-4a1b-9c8d-7e6f5a4b3c2d";
// The bare oid and the full reference are kept apart because the commands convert between them:
// the host names a block as "block:<oid>", while "created block ..." and the deleteblock request
// carry the oid alone.
const std::string kBlockRef = "block:" + std::string(kBlockOid);
const std::string kNewRef = "block:" + std::string(kNewOid);
const std::string kTabRef = "tab:" + std::string(kTabOid);

// Text that does not parse is recorded as a non-fatal failure and a default value comes back, so
// the calling test goes on. A caller that looks inside the result has to check its kind first, as
// PublishedBadge and JsonIds do.
json::Value ParseJson(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(*v) : json::Value();
}

class BlockCmdsE2ETest : public clientfixture::ClientTest {
 protected:
  // A caller in a block of the tab kTabOid; conn is the block's connection.
  Env Caller(std::string_view blockId = "b-1", std::string_view conn = "") const {
    // The tab variable holds the short text "tab-1", not kTabOid. The expected requests therefore
    // say "tabid":"tab-1" and the AI panel's route is "tab:tab-1".
    Env e = TokenEnv(blockId, conn, {{"VORNTERM_TABID", "tab-1"}});
    // An empty blockId leaves the variable out instead of setting it to an empty text. The cases
    // that expect "no VORNTERM_BLOCKID env var set", and the connect request without a logblockid,
    // rest on that.
    if (!blockId.empty()) e["VORNTERM_BLOCKID"] = std::string(blockId);
    return e;
  }

  using ClientTest::Kuv;
  // The using-declaration above is needed for this call: without it, this one-argument overload
  // would hide the base class's Kuv and the two-argument call would not compile.
  Output Kuv(std::vector<std::string> args) { return Kuv(std::move(args), Caller()); }

  // Runs script with sh, "$K" being the program, in the work directory.
  Output Sh(const std::string& script, Env env) {
    // The program's path goes in through the environment, so a script can write "$K" in quotes
    // whatever characters the path holds.
    env["K"] = binary_;
    // With sh -c the argument after the script becomes $0, which is how the work directory gets in
    // without being quoted into the script. A failed cd stops the run because of the &&. A pipe
    // binds tighter than &&, so "yes | ..." also runs after the cd, in the work directory.
    return RunProgram({"/bin/sh", "-c", "cd \"$0\" && " + script, work_}, env, dir_.path());
  }

  // Tests use the returned text to build their expected errors, since a usage mistake prints the
  // command's help, an empty line and then the "Error: " line. The cursor is not moved here, so a
  // request sent by the help run would turn up in the next NewRequests; the cases that follow a
  // Help call also prove that it sends none.
  std::string Help(const std::vector<std::string>& command) {
    std::vector<std::string> args = command;
    args.push_back("--help");
    Output o = Kuv(args, Caller());
    EXPECT_EQ(o.code, 0);
    return o.out;
  }

  // Requests since the last call.
  std::vector<kuvutil::RpcMessage> NewRequests() {
    // The whole log is fetched and cut at seen_, which relies on the log only growing. If a first
    // run sent two requests, seen_ becomes 2, and after a second run with three more the call
    // returns the entries at index 2, 3 and 4.
    std::vector<kuvutil::RpcMessage> all = CommandRequests(*host_);
    std::vector<kuvutil::RpcMessage> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }

  void WriteFile(const std::string& name, const std::string& content) {
    shellutil::shelltest::WriteFile(work_ + "/" + name, content);
  }

  size_t seen_ = 0;
};

// --- createblock, editconfig ------------------------------------------------

TEST_F(BlockCmdsE2ETest, BlockCreationSendsTheBlockForTheCallingTab) {
  // The reply's data is JSON, so the reference has to be marshalled into a quoted string. The
  // command prints it without the "block:" prefix.
  host_->SetReply("createblock", {.Data = json::Marshal(kNewRef)});
  struct Case {
    std::vector<std::string> args;
    std::string data;
    int64_t timeout;
    std::string out;
    std::vector<std::string> after;  // what follows "createblock"
  };
  // The data is compared byte for byte, so key order counts: the request's own fields keep a fixed
  // order, while the keys in "meta" come out sorted, whatever the order of the arguments.
  // "magnified" is left out unless -m is given. In the second row "url", "view", "n" and "a/b"
  // arrive as a, n, url, view.
  const Case kCases[] = {
      {{"createblock", "term"},
       R"({"tabid":"tab-1","blockdef":{"meta":{"view":"term"}},"focused":true})",
       5000,
       "created block " + std::string(kNewOid) + "\n",
       {}},
      // The view named first wins; values are typed; keys nest at "/".
      {{"createblock", "-m", "web", "url=x", "view=term", "n=2", "a/b=true"},
       R"({"tabid":"tab-1","blockdef":{"meta":{"a":{"b":true},"n":2,"url":"x","view":"web"}},"magnified":true,)"
       R"("focused":true})",
       5000,
       "created block " + std::string(kNewOid) + "\n",
       {}},
      {{"editconfig"},
       R"({"tabid":"tab-1","blockdef":{"meta":{"file":"settings.json","view":"vornconfig"}},"focused":true})",
       2000,
       "",
       {"kuvactivity"}},
      {{"editconfig", "-m", "widgets.json"},
       R"({"tabid":"tab-1","blockdef":{"meta":{"file":"widgets.json","view":"vornconfig"}},"magnified":true,)"
       R"("focused":true})",
       2000,
       "",
       {"kuvactivity"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    Output o = Kuv(c.args);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
    std::vector<kuvutil::RpcMessage> reqs = NewRequests();
    std::vector<std::string> want = {"createblock"};
    want.insert(want.end(), c.after.begin(), c.after.end());
    // This has to be an ASSERT: the lines below index reqs[0], which must not happen when the run
    // sent nothing.
    ASSERT_EQ(Names(reqs), want);
    EXPECT_EQ(reqs[0].Data.bytes, c.data);
    EXPECT_EQ(reqs[0].Timeout, c.timeout);
    EXPECT_EQ(reqs[0].Route, "");
  }
  // The count is 1 although editconfig ran twice in the table, because each run is a process of
  // its own and reports just its own use.
  EXPECT_EQ(host_->Received("kuvactivity").back().Data.bytes, R"({"editconfig":1})");
}

TEST_F(BlockCmdsE2ETest, BlockCreationFailures) {
  Env noTab = Caller();
  noTab.erase("VORNTERM_TABID");
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string reply;  // error reply of "createblock", "" for none sent
    std::string err;
  };
  const Case kCases[] = {
      {{"createblock", "term", "novalue"}, Caller(), "", "Error: invalid meta set: \"novalue\"\n"},
      {{"createblock", "term", "x={bad"}, Caller(), "", "Error: invalid json value: "},
      {{"createblock", "term"}, noTab, "", "Error: no VORNTERM_TABID env var set\n"},
      {{"editconfig"}, noTab, "", "Error: no VORNTERM_TABID env var set\n"},
      {{"createblock", "term"}, Caller(), "no tab", "Error: create block failed: no tab\n"},
      {{"editconfig"}, Caller(), "no tab", "Error: opening config file: no tab\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back() + " " + c.reply);
    // In the rows with an empty reply the command fails before it sends anything, so what is set
    // here for them is not used.
    host_->SetReply("createblock", {.Error = c.reply});
    Output o = Kuv(c.args, c.env);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    // Compared as a prefix because of the "x={bad" row, whose message ends in the JSON parser's
    // own words; the test does not pin those down.
    EXPECT_THAT(o.err, StartsWith(c.err));
    std::vector<std::string> names = Names(NewRequests());
    std::erase(names, "kuvactivity");
    // The counter was dropped first because editconfig sends one and createblock does not. What is
    // left shows whether the failure came before the request (no names) or from the host's answer
    // (one "createblock").
    EXPECT_EQ(names, c.reply.empty() ? std::vector<std::string>{} : std::vector<std::string>{"createblock"});
  }
  // The last row is an editconfig run that failed. A failed run reports the command's name and the
  // name with "#error", both as 1.
  EXPECT_EQ(host_->Received("kuvactivity").back().Data.bytes, R"({"editconfig":1,"editconfig#error":1})");
}

// A reply that names no block is a failure, not a block without a name:
// createblock printed "created block " and exited 0, and the editor waited
// for ever for the close of no block.
TEST_F(BlockCmdsE2ETest, AReplyThatNamesNoBlockFailsTheCommand) {
  // "null" is a successful answer with valid JSON in it, so the command has to look at the value
  // itself to notice that no block was named.
  host_->SetReply("createblock", {.Data = "null"});
  WriteFile("notes.txt", "hello\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case kCases[] = {
      {{"createblock", "term"}, "Error: create block failed: the host named no block\n"},
      {{"editconfig"}, "Error: opening config file: the host named no block\n"},
      {{"editor", "notes.txt"}, "Error: running view command: the host named no block\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args[0]);
    // Run through Sh so that notes.txt is looked up in the work directory. The arguments are
    // joined without quotes, which holds as long as none of them contains a blank or another
    // character special to the shell.
    std::string script = "\"$K\"";
    for (const std::string& a : c.args) script += " " + a;
    Output o = Sh(script, Caller());
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
    std::vector<std::string> names = Names(NewRequests());
    std::erase(names, "kuvactivity");
    // For the editor this also proves that it stops here: an "eventsub" in the list would mean
    // that it had begun to wait for a block it cannot name.
    EXPECT_EQ(names, std::vector<std::string>{"createblock"});
  }
}

// JSON has no number for nan or an infinity. A flag refuses them as a bad
// value before anything is sent (badge sent "resolveids" and then failed to
// write its event); a meta value keeps such a word as text.
TEST_F(BlockCmdsE2ETest, NumbersJsonCannotCarryAreBadFlagValuesOrWords) {
  struct Flag {
    std::vector<std::string> args;
    std::string err;
  };
  const Flag kBadFlags[] = {
      {{"badge", "--priority", "nan"}, "Error: invalid argument \"nan\" for \"--priority\" flag: not a finite number\n"},
      {{"badge", "--priority=-inf"}, "Error: invalid argument \"-inf\" for \"--priority\" flag: not a finite number\n"},
      {{"tabindicator", "--priority", "Infinity"},
       "Error: invalid argument \"Infinity\" for \"--priority\" flag: not a finite number\n"},
  };
  for (const Flag& f : kBadFlags) {
    SCOPED_TRACE(base::Join(f.args, " "));
    Output o = Kuv(f.args);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, f.err);
    // Not even the usage counter is sent: a bad flag value ends the run before the command itself
    // starts.
    EXPECT_TRUE(NewRequests().empty());
  }
  // A finite priority still goes out as a number.
  host_->SetReply("resolveids", {.Data = R"({"resolvedids":{"this":")" + kBlockRef + R"("}})"});
  // No -b is given, so the program asks the host to resolve "this" first, which is why
  // "resolveids" leads the list. The text 1e2 reaches the event as the number 100.
  Output o = Kuv({"badge", "--priority", "1e2"});
  EXPECT_EQ(o.code, 0) << o.err;
  std::vector<kuvutil::RpcMessage> reqs = NewRequests();
  ASSERT_EQ(Names(reqs), (std::vector<std::string>{"resolveids", "eventpublish", "kuvactivity"}));
  EXPECT_THAT(reqs[1].Data.bytes, HasSubstr(R"("priority":100)"));

  host_->SetReply("createblock", {.Data = json::Marshal(kNewRef)});
  o = Kuv({"createblock", "term", "title=Infinity", "n=nan", "x=-Inf"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "created block " + std::string(kNewOid) + "\n");
  reqs = NewRequests();
  ASSERT_EQ(Names(reqs), std::vector<std::string>{"createblock"});
  // The quotes around nan, Infinity and -Inf are the point here: as bare words they would make the
  // request invalid JSON. An ordinary number such as n=2 goes out unquoted, as the first test
  // shows.
  EXPECT_EQ(reqs[0].Data.bytes,
            R"({"tabid":"tab-1","blockdef":{"meta":{"n":"nan","title":"Infinity","view":"term","x":"-Inf"}},)"
            R"("focused":true})");
}

// --- editor -----------------------------------------------------------------

class EditorE2ETest : public BlockCmdsE2ETest {
 protected:
  void SetUp() override {
    BlockCmdsE2ETest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so without this check the
    // lines below would use a host that may not have been made.
    if (HasFatalFailure()) return;
    host_->SetReply("createblock", {.Data = json::Marshal(kNewRef)});
    // The router puts the sender's route on what reaches the host.
    host_->SetReplyHandler([this](const kuvutil::RpcMessage& req) -> std::optional<testhost::Reply> {
      // The handler only watches. It returns nullopt for each request, which leaves the answer to
      // the replies set with SetReply; FailedSubscriptionFailsTheCommand relies on that to make
      // "eventsub" fail while this handler is in place.
      if (req.Command == "eventsub") {
        {
          // The route is written under the mutex because the test's thread reads it in
          // ClientRoute. The inner block ends the lock before notify_all, so the thread that wakes
          // does not run straight into a held mutex.
          std::lock_guard<std::mutex> g(mu_);
          clientRoute_ = req.Source;
        }
        routeSeen_.notify_all();
      }
      return std::nullopt;
    });
    WriteFile("notes.txt", "hello\n");
  }
  void TearDown() override {
    // Covers a test that left early through a fatal assertion without calling Finish. Destroying a
    // std::thread that is still joinable ends the whole test process, and the thread still writes
    // to result_.
    if (runner_.joinable()) runner_.join();
  }

  // Starts `editor` in the work directory; Finish() waits for it.
  void Start(std::vector<std::string> args, Env env) {
    // With exec the program takes the shell's place, so no shell stays between the test and the
    // editor. Arguments go in single quotes, so an argument that holds a single quote itself would
    // break the script.
    std::string script = "exec \"$K\" editor";
    for (const std::string& a : args) script += " '" + a + "'";
    // The script and the environment are captured by value because Start returns while the thread
    // still needs them. A second Start must wait for Finish: assigning to a thread that is still
    // joinable would end the process.
    runner_ = std::thread([this, script, env] { result_ = Sh(script, env); });
  }
  Output Finish() {
    // The join is also what makes result_ readable without the mutex: the thread has written it
    // and ended by then. Afterwards runner_ is no longer joinable, so TearDown has nothing to do
    // and Start may be used again.
    runner_.join();
    return result_;
  }
  // The client's route, once its subscription has reached the host.
  std::string ClientRoute() {
    std::unique_lock<std::mutex> g(mu_);
    // After kWait the wait gives up and an empty text is returned, so the caller has to check for
    // that. The route is not cleared between runs; a test with two runs would get the first one's
    // route back at once.
    routeSeen_.wait_for(g, testhost::kWait, [&] { return !clientRoute_.empty(); });
    return clientRoute_;
  }
  vps::VornEvent BlockClose(const std::string& ref) { return vps::VornEvent{.Event = "blockclose", .Scopes = {ref}}; }

  std::thread runner_;
  Output result_;
  std::mutex mu_;
  std::condition_variable routeSeen_;
  std::string clientRoute_;
};

TEST_F(EditorE2ETest, OpensTheFileAndReturnsOnceItsBlockIsClosed) {
  Start({"notes.txt"}, Caller("b-1", "server1"));
  auto sub = host_->WaitForCommand("eventsub");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->Data.bytes, R"({"event":"blockclose","scopes":[")" + kNewRef + R"("]})");
  EXPECT_EQ(sub->Timeout, 5000);
  // Events are sent to a route, so the test has to learn the client's own before it can deliver a
  // close. The log entry found above does not replace this wait, since the route is stored by the
  // reply handler.
  const std::string route = ClientRoute();
  ASSERT_FALSE(route.empty());
  // Another block's close is not this one; two closes of this block at once
  // end the wait once.
  host_->SendEvent(route, BlockClose(kBlockRef));
  host_->SendEvent(route, BlockClose(kNewRef));
  host_->SendEvent(route, BlockClose(kNewRef));
  Output o = Finish();
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");

  std::vector<kuvutil::RpcMessage> reqs = NewRequests();
  // The counter comes last: it goes out once the wait is over, not when the block is opened.
  ASSERT_EQ(Names(reqs), (std::vector<std::string>{"createblock", "eventsub", "kuvactivity"}));
  // The file is named by its absolute path on the caller's machine, the
  // block by the caller's connection.
  const std::string file = std::filesystem::canonical(work_).string() + "/notes.txt";
  // "connection":"server1" comes from the environment built by Caller and tells the host on which
  // machine the file lies. The work directory is made canonical for the comparison because the
  // program reports the path with symbolic links resolved.
  EXPECT_EQ(reqs[0].Data.bytes, R"({"tabid":"tab-1","blockdef":{"meta":{"connection":"server1","edit":true,"file":")" +
                                    file + R"(","view":"preview"}},"focused":true})");
  EXPECT_EQ(reqs[0].Timeout, 2000);
  EXPECT_EQ(reqs[2].Data.bytes, R"({"editor":1})");
}

TEST_F(EditorE2ETest, CloseDeliveredWithTheSubscriptionIsNotMissed) {
  // The host answers the subscription with the close already on its way.
  host_->SetReplyHandler([this](const kuvutil::RpcMessage& req) -> std::optional<testhost::Reply> {
    // The event is sent from inside the handler, so before the subscription's own answer is given.
    // A client that began to listen for events only after that answer would miss this close and
    // wait without end.
    if (req.Command == "eventsub") host_->SendEvent(req.Source, BlockClose(kNewRef));
    return std::nullopt;
  });
  Start({"notes.txt"}, Caller());
  Output o = Finish();
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
}

TEST_F(EditorE2ETest, HostThatGoesAwayEndsTheWaitWithAnError) {
  Start({"notes.txt"}, Caller());
  // Without this wait the host might stop before the block exists, and the run would end with an
  // error about something other than the wait for the close.
  ASSERT_TRUE(host_->WaitForCommand("eventsub"));
  host_->Stop();
  Output o = Finish();
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  // The usage counter is not sent into the closed connection, where it
  // would fail to be written (and logged) and then wait out its 5000 ms.
  EXPECT_EQ(o.err, "Error: host connection closed while waiting for the editor to close\n");
}

// A host that answers the block's creation and closes the connection at
// once: the editor's subscription, already on its way, then meets a socket
// the client has shut down itself on seeing the close. The command's error
// says what happened; nothing after it may speak of the connection. Where
// the subscription goes out is a matter of threads, so a few rounds.
TEST_F(EditorE2ETest, HostThatClosesAfterCreatingTheBlockLeavesOneErrorLine) {
  // Answers every request of one connection with success, "createblock" with
  // the new block, and closes right after that answer.
  auto serveOne = [](int listener) {
    // The accept fails when the listener is shut down at the end of the round, which lets this
    // thread end even if the program never connected.
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    testutil::LineSocket peer(fd, testhost::kWait);
    while (std::optional<std::string> line = peer.Next()) {
      auto req = kuvutil::DecodeRpcMessage(*line);
      // A line that does not decode, or a message without a request id, expects no answer and is
      // passed over.
      if (!req || req->ReqId.empty()) continue;
      kuvutil::RpcMessage answer;
      answer.ResId = req->ReqId;
      // The client authenticates before its first command, so this answer has to give it a route;
      // the other requests are content with an empty success.
      if (req->Command == "authenticate") answer.Data = json::RawMessage{R"({"routeid":"proc:editor"})"};
      if (req->Command == "createblock") answer.Data = json::RawMessage{json::Marshal(kNewRef)};
      peer.Send(kuvutil::EncodeRpcMessage(answer));
      // Returning ends the life of peer and with it the connection, right behind the answer that
      // names the block. The subscription that the editor sends next is what meets the closed
      // socket.
      if (req->Command == "createblock") return;
    }
  };
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    // A path of its own for each round: the socket file of the round before is still there, and
    // binding to the same path again would fail.
    const std::string sock = dir_.path() + "/closing" + std::to_string(round) + ".sock";
    base::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener.valid());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly less, so that one byte stays free for the terminating zero. The copy below does not
    // write that zero; it is there because addr was zeroed when it was declared.
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock.data(), sock.size());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    // The order of declarations matters here. Going out of scope runs backwards: the guard below
    // joins the thread first, then the thread object goes, and the listener is closed last, so the
    // thread does not use a descriptor that is already closed.
    std::thread served(serveOne, listener.get());
    // Wakes a host still waiting to accept when the run never connected.
    base::ScopeExit join([&] {
      ::shutdown(listener.get(), SHUT_RD);
      served.join();
    });
    Env env = Caller();
    // The token names the socket to connect to, so replacing it sends the program to this round's
    // listener instead of the fixture's host.
    env["VORNTERM_JWT"] = host_->SignToken({.Sock = sock, .ProcRoute = true, .BlockId = "b-1"});
    Output o = Sh("exec \"$K\" editor notes.txt", env);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    // An ASSERT, so that the first bad round ends the test instead of repeating the same failure
    // up to thirty times; the guard still joins the round's thread.
    ASSERT_EQ(o.err, "Error: host connection closed while waiting for the editor to close\n");
  }
}

TEST_F(EditorE2ETest, FailedSubscriptionFailsTheCommand) {
  // Set beside the fixture's reply handler, which returns nullopt for "eventsub" and so lets this
  // error through. The block has been created by then, which makes this a failure halfway through
  // the command.
  host_->SetReply("eventsub", {.Error = "no events today"});
  Start({"notes.txt"}, Caller());
  Output o = Finish();
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "Error: subscribing to the block's close: no events today\n");
  EXPECT_EQ(host_->Received("kuvactivity").back().Data.bytes, R"({"editor":1,"editor#error":1})");
}

TEST_F(EditorE2ETest, ArgumentsAndTheFileAreCheckedBeforeAnyRequest) {
  const std::string help = Help({"editor"});
  // The help text is part of two expected errors below. This check makes sure that it really is
  // the editor's, so that a wrong or empty help does not make those comparisons agree by accident.
  ASSERT_THAT(help, HasSubstr("edit a file (blocks until editor is closed)"));
  Env noTab = Caller();
  noTab.erase("VORNTERM_TABID");
  // Only the directory is made canonical: std::filesystem::canonical fails for a path that does
  // not exist, and this file must not.
  const std::string missing = std::filesystem::canonical(work_).string() + "/missing.txt";
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string err;
  };
  const Case kCases[] = {
      {{}, Caller(), help + "\nError: no arguments.  kuv editor requires a file or URL as an argument argument\n"},
      {{"a", "b"}, Caller(), help + "\nError: too many arguments.  kuv editor requires exactly one argument\n"},
      {{"missing.txt"}, Caller(), "Error: file does not exist: \"" + missing + "\"\n"},
      // The file is checked before the tab.
      {{"missing.txt"}, noTab, "Error: file does not exist: \"" + missing + "\"\n"},
      {{"notes.txt"}, noTab, "Error: no VORNTERM_TABID env var set\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args.empty() ? "no args" : c.args[0]);
    Start(c.args, c.env);
    Output o = Finish();
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
    // The counter is still sent, as the command itself had started, but there is no "createblock":
    // a bad call leaves no empty editor block behind in the tab.
    EXPECT_EQ(Names(NewRequests()), std::vector<std::string>{"kuvactivity"});
  }
}

// --- conn -------------------------------------------------------------------

TEST_F(BlockCmdsE2ETest, ConnStatusListsSshThenWslConnections) {
  host_->SetReply("connstatus", {.Data = R"([{"status":"connected","connection":"server1","error":"boom"},)"
                                         R"({"status":"disconnected","connection":"user@server2:2222"}])"});
  host_->SetReply("wslstatus", {.Data = R"([{"status":"connecting","connection":"wsl://Ubuntu"}])"});
  Output o = Kuv({"conn", "status"});
  EXPECT_EQ(o.code, 0) << o.err;
  // The name is padded to 30 characters and the status to 12, with one blank after the name and,
  // where there is an error, one before its parentheses. "disconnected" fills its 12 exactly,
  // while "connecting" has 10 and ends in two blanks.
  EXPECT_EQ(o.out,
            "connection                     status      \n"
            "----------------------------------------------\n"
            "server1                        connected    (boom)\n"
            "user@server2:2222              disconnected\n"
            "wsl://Ubuntu                   connecting  \n");
  std::vector<kuvutil::RpcMessage> reqs = NewRequests();
  ASSERT_EQ(Names(reqs), (std::vector<std::string>{"connstatus", "wslstatus"}));  // no usage counter
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Timeout, 5000);
    EXPECT_EQ(r.Route, "");
    // The request carries no data at all, not the JSON word null.
    EXPECT_TRUE(r.Data.bytes.empty()) << r.Data.bytes;
  }

  // Cells as in `blocks list`: padded by characters, whatever their width
  // on screen, and with tab and line feed escaped, so no row breaks.
  host_->SetReply("connstatus", {.Data = R"([{"status":"up\tnow","connection":"\u670d\u52a1\u5668","error":"a\nb"}])"});
  host_->SetReply("wslstatus", {.Data = "[]"});
  o = Kuv({"conn", "status"});
  EXPECT_EQ(o.code, 0) << o.err;
  // The name has 3 characters in 9 bytes, so 27 blanks fill its 30; counted in bytes it would get
  // 21 and the next column would shift. The status is escaped before it is padded: with its tab
  // written as two characters it has 7, so 5 blanks follow and one more before the error.
  EXPECT_EQ(o.out,
            "connection                     status      \n"
            "----------------------------------------------\n"
            "\u670d\u52a1\u5668" + std::string(27, ' ') + " up\\tnow      (a\\nb)\n");

  host_->SetReply("connstatus", {.Data = "[]"});
  // "null" and "[]" both count as an empty list. "no connections" is printed when the two lists
  // together hold nothing.
  host_->SetReply("wslstatus", {.Data = "null"});
  o = Kuv({"conn", "status"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "no connections\n");

  // One failed list fails the whole command: the answer about the ssh connections had come in, yet
  // standard output stays empty.
  host_->SetReply("wslstatus", {.Error = "no wsl here"});
  o = Kuv({"conn", "status"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: getting wsl connection status: no wsl here\n");
  // Both requests would now fail, and the ssh error is the one reported, since that list is
  // fetched first.
  host_->SetReply("connstatus", {.Error = "no ssh here"});
  o = Kuv({"conn", "status"});
  EXPECT_EQ(o.err, "Error: getting ssh connection status: no ssh here\n");
}

TEST_F(BlockCmdsE2ETest, ConnCommandsSendTheirRequest) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string command;
    std::string data;
    int64_t timeout;
    std::string out;
  };
  // Three forms of data are pinned down here: disconnect sends the bare name as a JSON string,
  // connect an object with "host" and an empty "keywords", and ensure and reinstall an object with
  // "connname". "logblockid" is the caller's block and is left out when there is none. A name
  // given to reinstall wins over the caller's connection: server3 is sent although the caller is
  // on server2.
  const Case kCases[] = {
      {{"conn", "disconnect", "user@host:22"}, Caller(), "conndisconnect", R"("user@host:22")", 10000,
       "disconnected \"user@host:22\"\n"},
      {{"conn", "disconnect", "wsl://Ubuntu 22.04"}, Caller(), "conndisconnect", R"("wsl://Ubuntu 22.04")", 10000,
       "disconnected \"wsl://Ubuntu 22.04\"\n"},
      {{"conn", "connect", "server1"}, Caller(), "connconnect",
       R"({"host":"server1","keywords":{},"logblockid":"b-1"})", 60000, "connected connection \"server1\"\n"},
      {{"conn", "connect", "server1"}, Caller(""), "connconnect", R"({"host":"server1","keywords":{}})", 60000,
       "connected connection \"server1\"\n"},
      {{"conn", "ensure", "me@server1"}, Caller(), "connensure", R"({"connname":"me@server1","logblockid":"b-1"})",
       60000, "kuv ensured on connection \"me@server1\"\n"},
      {{"conn", "reinstall", "server3"}, Caller("b-1", "server2"), "connreinstallkuv",
       R"({"connname":"server3","logblockid":"b-1"})", 60000, "kuv reinstalled on connection \"server3\"\n"},
      // No name: the caller's own connection.
      {{"conn", "reinstall"}, Caller("b-1", "server2"), "connreinstallkuv",
       R"({"connname":"server2","logblockid":"b-1"})", 60000, "kuv reinstalled on connection \"server2\"\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args[1] + " " + c.args.back());
    Output o = Kuv(c.args, c.env);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
    std::vector<kuvutil::RpcMessage> reqs = NewRequests();
    // The exact list also shows that the conn commands send no usage counter.
    ASSERT_EQ(Names(reqs), std::vector<std::string>{c.command});
    EXPECT_EQ(reqs[0].Data.bytes, c.data);
    EXPECT_EQ(reqs[0].Timeout, c.timeout);
    EXPECT_EQ(reqs[0].Route, "");
  }
}

TEST_F(BlockCmdsE2ETest, ConnCommandFailures) {
  host_->SetReply("conndisconnect", {.Error = "not connected"});
  host_->SetReply("connconnect", {.Error = "auth failed"});
  host_->SetReply("connensure", {.Error = "no disk"});
  host_->SetReply("connreinstallkuv", {.Error = "no disk"});
  const std::string help = Help({"conn", "reinstall"});
  constexpr std::string_view kBadName = "Error: cannot parse connection name: invalid format of user@host argument\n";
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string err;
    bool sent;
  };
  // All four commands have an error waiting at the host, so a row marked as not sent would show
  // that error instead of its own if the name were checked too late. The last column tells the two
  // kinds apart.
  const Case kCases[] = {
      {{"conn", "disconnect", "bad name"}, Caller(), std::string(kBadName), false},
      {{"conn", "connect", "_host"}, Caller(), std::string(kBadName), false},
      {{"conn", "ensure", "a:b:c"}, Caller(), std::string(kBadName), false},
      {{"conn", "reinstall", "bad name"}, Caller(), std::string(kBadName), false},
      {{"conn", "reinstall"}, Caller("b-1", ""), "Error: no connection specified\n", false},
      // Two names never fall back to the caller's own connection.
      {{"conn", "reinstall", "server1", "server3"}, Caller("b-1", "server2"),
       help + "\nError: too many arguments.  kuv conn reinstall takes at most one connection name\n", false},
      {{"conn", "disconnect", "server1"}, Caller(), "Error: disconnecting \"server1\" error: not connected\n", true},
      {{"conn", "connect", "server1"}, Caller(), "Error: connecting connection: auth failed\n", true},
      {{"conn", "ensure", "server1"}, Caller(), "Error: ensuring connection: no disk\n", true},
      {{"conn", "reinstall", "server1"}, Caller(), "Error: reinstalling connection: no disk\n", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args[1] + " " + c.args.back());
    Output o = Kuv(c.args, c.env);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
    // The bare number is enough because the conn commands add no counter: one request is the
    // command itself, none means that it was refused locally.
    EXPECT_EQ(NewRequests().size(), c.sent ? 1u : 0u);
  }
}

TEST_F(BlockCmdsE2ETest, DisconnectAllGoesOnPastAFailureAndSucceeds) {
  host_->SetReply("connstatus", {.Data = R"([{"status":"connected","connection":"server1"},)"
                                         R"({"status":"disconnected","connection":"server2"},)"
                                         R"({"status":"connected","connection":"server3"}])"});
  host_->SetReply("wslstatus", {.Data = R"([{"status":"connected","connection":"wsl://Ubuntu"}])"});
  host_->SetReplyHandler([](const kuvutil::RpcMessage& req) -> std::optional<testhost::Reply> {
    // Only the request for server3 is refused; its data is the quoted JSON string, so the quotes
    // belong to the comparison. The other disconnects get the default success.
    if (req.Command == "conndisconnect" && req.Data.bytes == R"("server3")") return testhost::Reply{.Error = "busy"};
    return std::nullopt;
  });
  Output o = Kuv({"conn", "disconnectall"});
  EXPECT_EQ(o.code, 0) << o.err;
  // A failure to disconnect is a line of the normal output and not an error: standard error stays
  // empty and the exit code is 0. The connection after the failed one is still handled.
  EXPECT_EQ(o.out,
            "disconnected \"server1\"\n"
            "error disconnecting \"server3\": busy\n"
            "disconnected \"wsl://Ubuntu\"\n");
  EXPECT_EQ(o.err, "");
  std::vector<kuvutil::RpcMessage> reqs = NewRequests();
  // Four connections are listed but three requests follow, because server2 is already
  // disconnected. The requests go out in the order of the lists, ssh before wsl.
  ASSERT_EQ(Names(reqs),
            (std::vector<std::string>{"connstatus", "wslstatus", "conndisconnect", "conndisconnect", "conndisconnect"}));
  EXPECT_EQ(reqs[2].Data.bytes, R"("server1")");
  EXPECT_EQ(reqs[2].Timeout, 10000);
  EXPECT_EQ(reqs[4].Data.bytes, R"("wsl://Ubuntu")");

  // With nothing connected the command has nothing to do: it prints no line and still succeeds.
  host_->SetReply("connstatus", {.Data = R"([{"status":"disconnected","connection":"server2"}])"});
  host_->SetReply("wslstatus", {.Data = "[]"});
  o = Kuv({"conn", "disconnectall"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "");
}

// A host text that would set the window title, write the clipboard (OSC 52),
// clear the screen and start an 8-bit CSI, and how the user sees it.
constexpr std::string_view kHostileText = "x\x1b]0;owned\a\x1b]52;c;QQ==\a\x1b[2J\xc2\x9b\r\tt\nn\x7fz";
constexpr std::string_view kHostileShown = "x\\x1b]0;owned\\a\\x1b]52;c;QQ==\\a\\x1b[2J\\u009b\\r\tt\nn\\x7fz";
// The same in a table's cell, where a tab or a line feed would break the row.
constexpr std::string_view kHostileCell = "x\\x1b]0;owned\\a\\x1b]52;c;QQ==\\a\\x1b[2J\\u009b\\r\\tt\\nn\\x7fz";

TEST_F(BlockCmdsE2ETest, HostTextsReachTheTerminalWithTheirControlsEscaped) {
  // Marshalled so that the control characters travel as JSON escapes and reach the program
  // unchanged after it has parsed the reply.
  const std::string hostile = json::Marshal(std::string(kHostileText));
  host_->SetReply("connstatus", {.Data = R"([{"status":"connected\u001b[8m","connection":"s1\u001b[2J","error":)" +
                                         hostile + "}]"});
  host_->SetReply("wslstatus", {.Data = "[]"});
  Output o = Kuv({"conn", "status"});
  EXPECT_EQ(o.code, 0) << o.err;
  // The name escapes to 9 characters ("s1", 4 for the escape byte, 3 for the rest), hence 30 - 9
  // blanks. The status escapes to 16, more than its column's 12, so it gets no padding and just
  // the one blank before the error.
  EXPECT_EQ(o.out, "connection                     status      \n"
                   "----------------------------------------------\n"
                   "s1\\x1b[2J" + std::string(30 - 9, ' ') + " connected\\x1b[8m (" + std::string(kHostileCell) +
                       ")\n");

  host_->SetReply("connstatus", {.Data = R"([{"status":"connected","connection":"s1\u001b[2J"}])"});
  host_->SetReply("conndisconnect", {.Error = std::string(kHostileText)});
  o = Kuv({"conn", "disconnectall"});
  EXPECT_EQ(o.code, 0) << o.err;
  // This is a sentence and not a table row, so the tab and the line feed in the host's error stay
  // as they are, unlike in the status table above.
  EXPECT_EQ(o.out, "error disconnecting \"s1\\x1b[2J\": " + std::string(kHostileShown) + "\n");

  // The "Error: " line of every command, whatever the host's text holds.
  host_->SetReply("connconnect", {.Error = std::string(kHostileText)});
  o = Kuv({"conn", "connect", "server1"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "Error: connecting connection: " + std::string(kHostileShown) + "\n");
}

// --- badge ------------------------------------------------------------------

// The badge event a request published, and its data.
struct Published {
  json::Value event;
  json::Value badge;  // null when the event clears
};

Published PublishedBadge(const kuvutil::RpcMessage& m) {
  Published p;
  p.event = ParseJson(m.Data.bytes);
  if (!p.event.IsObject()) return p;
  // Each level is tested before the next is entered, so an event without "data", or one that
  // clears, leaves the badge at its default and the caller's IsObject check decides.
  if (const json::Value* d = p.event.Find("data"); d != nullptr && d->IsObject()) {
    if (const json::Value* b = d->Find("badge")) p.badge = *b;
  }
  return p;
}

TEST_F(BlockCmdsE2ETest, BadgeIsPublishedAndAWatchedPidIsHandedToThisMachinesServer) {
  // The watch request is addressed to the route of the caller's machine, so both routes have to
  // exist before a row with --pid can succeed.
  ASSERT_TRUE(host_->AddRoute("conn:local"));
  ASSERT_TRUE(host_->AddRoute("conn:server1"));
  struct Case {
    std::vector<std::string> args;
    std::string conn;
    std::string icon;         // "" for a clearing event
    double priority;
    std::string color;
    bool pidLinked;
    std::vector<std::string> after;  // requests after "eventpublish", the counter left out
    std::string out;
  };
  // The rules behind the rows: the priority is 10 by default and 5 for a badge tied to a process,
  // and a priority given by the user wins over both. A pid of 0 or below counts as none, so the
  // priority stays 10 and nothing is watched. --clear drops the pid as well, while --beep still
  // rings.
  const Case kCases[] = {
      {{"badge"}, "", "circle-small", 10, "", false, {}, "badge set\n"},
      {{"badge", "bell", "--color", "red", "--priority", "2.5"}, "", "bell", 2.5, "red", false, {}, "badge set\n"},
      {{"badge", "--pid", "1234"}, "", "circle-small", 5, "", true, {"badgewatchpid"}, "badge set\n"},
      {{"badge", "--pid", "1234", "--priority", "10"}, "server1", "circle-small", 10, "", true, {"badgewatchpid"},
       "badge set\n"},
      {{"badge", "--pid", "0"}, "", "circle-small", 10, "", false, {}, "badge set\n"},
      {{"badge", "--pid", "-3"}, "", "circle-small", 10, "", false, {}, "badge set\n"},
      {{"badge", "--clear", "--pid", "1234"}, "", "", 0, "", false, {}, "badge cleared\n"},
      {{"badge", "--clear", "--beep"}, "", "", 0, "", false, {"electronsystembell"}, "badge cleared\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    // The full reference spares the program the lookup, so "eventpublish" is the first request and
    // the rows need no reply for "resolveids".
    std::vector<std::string> args = {"-b", kBlockRef};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Output o = Kuv(args, Caller("b-1", c.conn));
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
    std::vector<kuvutil::RpcMessage> reqs = NewRequests();
    // Each successful badge run ends with the counter; it is taken out here and checked once after
    // the table.
    std::erase_if(reqs, [](const kuvutil::RpcMessage& m) { return m.Command == "kuvactivity"; });
    std::vector<std::string> want = {"eventpublish"};
    want.insert(want.end(), c.after.begin(), c.after.end());
    ASSERT_EQ(Names(reqs), want);

    EXPECT_EQ(reqs[0].ReqId, "");  // no response awaited
    Published p = PublishedBadge(reqs[0]);
    ASSERT_TRUE(p.event.IsObject()) << reqs[0].Data.bytes;
    EXPECT_EQ(json::Write(*p.event.Find("event")), R"("badge")");
    EXPECT_EQ(json::Write(*p.event.Find("scopes")), "[\"" + kBlockRef + "\"]");
    const json::Value& data = *p.event.Find("data");
    EXPECT_EQ(json::Write(*data.Find("oref")), "\"" + kBlockRef + "\"");
    // The records go out as they are, keys in their declaration order.
    const std::string eventStart = R"({"event":"badge","scopes":[")" + kBlockRef + R"("],"data":{"oref":")" + kBlockRef;
    if (c.icon.empty()) {
      // The first comparison is about content, since both sides pass through the same parser and
      // writer. The second is about the bytes as sent, where "oref" has to stand before "clear".
      EXPECT_EQ(json::Write(data), json::Write(ParseJson(R"({"oref":")" + kBlockRef + R"(","clear":true})")));
      EXPECT_EQ(reqs[0].Data.bytes, eventStart + R"(","clear":true}})");
      continue;
    }
    ASSERT_TRUE(p.badge.IsObject()) << reqs[0].Data.bytes;
    // The id is new in each run, so it cannot be written into the table. It is read from the event
    // and then used to build the expected event and the expected watch request.
    const std::string badgeId = p.badge.Find("badgeid")->AsString();
    EXPECT_EQ(badgeId.size(), 36u);
    // In the text form of a UUID, with groups of 8, 4, 4, 4 and 12 digits, index 14 is the first
    // digit of the third group (8 + 1 + 4 + 1) and holds the version. Version 7 begins with a time
    // stamp.
    EXPECT_EQ(badgeId[14], '7') << "a time-ordered id: " << badgeId;
    json::Object wantBadge;
    wantBadge.emplace("badgeid", badgeId);
    wantBadge.emplace("icon", c.icon);
    if (!c.color.empty()) wantBadge.emplace("color", c.color);
    wantBadge.emplace("priority", c.priority);
    if (c.pidLinked) wantBadge.emplace("pidlinked", true);
    EXPECT_EQ(json::Write(p.badge), json::Write(json::Value(wantBadge)));
    // The optional pieces are cut so that each one starts with the quote that closes the text
    // before it. "pidlinked" starts with a comma instead, because it follows a number. Color and
    // pidlinked have to be absent when not asked for, not sent as empty or false.
    EXPECT_EQ(reqs[0].Data.bytes, eventStart + R"(","badge":{"badgeid":")" + badgeId + R"(","icon":")" + c.icon +
                                      (c.color.empty() ? "" : R"(","color":")" + c.color) +
                                      R"(","priority":)" + json::Write(json::Value(c.priority)) +
                                      (c.pidLinked ? R"(,"pidlinked":true)" : "") + "}}}");
    if (!c.after.empty() && c.after[0] == "badgewatchpid") {
      // A caller without a connection is on the host's own machine, so the watch goes to
      // "conn:local"; a caller on server1 sends it to "conn:server1", where the process runs. The
      // watch carries the badge's id, which ties it to the badge just published.
      EXPECT_EQ(reqs[1].Route, c.conn.empty() ? "conn:local" : "conn:" + c.conn);
      EXPECT_EQ(reqs[1].Timeout, 5000);
      EXPECT_EQ(reqs[1].Data.bytes, R"({"pid":1234,"oref":")" + kBlockRef + R"(","badgeid":")" + badgeId + R"("})");
    }
  }
  // Received looks at the whole log and not just the last run, so a size of 1 means that none of
  // the other rows rang the bell.
  auto bell = host_->Received("electronsystembell");
  ASSERT_EQ(bell.size(), 1u);
  EXPECT_EQ(bell[0].Route, "electron");
  EXPECT_EQ(bell[0].Timeout, 5000);
  EXPECT_EQ(host_->Received("kuvactivity").back().Data.bytes, R"({"badge":1})");
}

TEST_F(BlockCmdsE2ETest, BadgeFailures) {
  ASSERT_TRUE(host_->AddRoute("conn:local"));
  host_->SetReply("electronsystembell", {.Error = "no speaker"});
  host_->SetReply("badgewatchpid", {.Error = "no such process"});
  // The host resolves just one name, "ws", and that to a workspace. So "ws" fails because of its
  // kind and "nothere" because it is missing from the answer, although the request itself
  // succeeded in both cases.
  host_->SetReply("resolveids", {.Data = R"({"resolvedids":{"ws":"workspace:)" + std::string(kTabOid) + R"("}})"});
  struct Case {
    std::vector<std::string> args;
    std::string err;
    std::vector<std::string> sent;
  };
  const Case kCases[] = {
      {{"-b", "ws", "badge"}, "Error: badge oref must be a block or tab (got \"workspace\")\n", {"resolveids"}},
      {{"-b", "nothere", "badge"}, "Error: resolving block: resolving blockid: id not found: \"nothere\"\n",
       {"resolveids"}},
      // The badge stays published when the bell fails.
      {{"-b", kTabRef, "badge", "--beep"}, "Error: playing system bell: no speaker\n",
       {"eventpublish", "electronsystembell"}},
      {{"-b", kTabRef, "badge", "--pid", "99"}, "Error: watching pid: no such process\n",
       {"eventpublish", "badgewatchpid"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    Output o = Kuv(c.args);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
    std::vector<kuvutil::RpcMessage> reqs = NewRequests();
    ASSERT_FALSE(reqs.empty());
    // A failing badge run also ends with its counter. It is checked and removed here, so the table
    // lists just the requests that did the work before the failure.
    EXPECT_EQ(reqs.back().Data.bytes, R"({"badge":1,"badge#error":1})");
    reqs.pop_back();
    EXPECT_EQ(Names(reqs), c.sent);
  }
}

// --- ai ---------------------------------------------------------------------

// The AI panel's requests: route, time-out and data.
void ExpectAiRequests(const std::vector<kuvutil::RpcMessage>& reqs, const std::vector<std::string>& data) {
  std::vector<kuvutil::RpcMessage> ai = reqs;
  std::erase_if(ai, [](const kuvutil::RpcMessage& m) { return m.Command == "kuvactivity"; });
  // An ASSERT inside a helper returns from the helper only: it keeps the loop from reading past
  // the shorter list, and the calling test goes on with its next row.
  ASSERT_EQ(ai.size(), data.size());
  for (size_t i = 0; i < ai.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ai[i].Command, "vornaiaddcontext");
    EXPECT_EQ(ai[i].Route, "tab:tab-1");
    EXPECT_EQ(ai[i].Timeout, 30000);
    EXPECT_EQ(ai[i].Data.bytes, data[i]);
  }
}

std::string FileItem(const std::string& name, const std::string& type, const std::string& content) {
  // "size" counts the bytes of the content before encoding. A file holding "a" gives "size":1 and
  // "data64":"YQ==". The name is marshalled because a path may hold characters that JSON has to
  // escape.
  return R"({"files":[{"name":)" + json::Marshal(name) + R"(,"type":)" + json::Marshal(type) +
         R"(,"size":)" + std::to_string(content.size()) + R"(,"data64":)" + json::Marshal(base::Base64Encode(content)) +
         "}]}";
}

TEST_F(BlockCmdsE2ETest, AiSendsEachItemThenTheMessage) {
  ASSERT_TRUE(host_->AddRoute("tab:tab-1"));
  const std::string work = std::filesystem::canonical(work_).string();
  // Bytes above 0x7f in valid UTF-8 must not make the file count as binary.
  const std::string utf8 = "caf\xc3\xa9 \xe2\x9c\x93\n";
  WriteFile("notes.txt", utf8);
  WriteFile("conf.json", "{\"a\": [1, 2]}\n");
  WriteFile("page.html", "<html><body>hi</body></html>\n");
  WriteFile("input.txt", "log line\r\n");
  std::filesystem::create_directories(work_ + "/dir/sub");
  WriteFile("dir/a.txt", "a");
  struct Case {
    std::string script;
    std::vector<std::string> data;
  };
  // One request goes out for each item, in a fixed order: the new chat first, then the files as
  // they were named, then the message together with the submit flag. With -s and no message the
  // last request is just {"submit":true}. A relative name such as ./page.html is sent as its
  // absolute path, and standard input is called "stdin".
  const Case kCases[] = {
      {"\"$K\" ai -m hi", {R"({"text":"hi"})"}},
      {"\"$K\" ai -s -m review - < input.txt",
       {FileItem("stdin", "text/plain", "log line\r\n"), R"({"text":"review","submit":true})"}},
      {"\"$K\" ai -n notes.txt", {R"({"newchat":true})", FileItem(work + "/notes.txt", "text/plain", utf8)}},
      // Sniffed as JSON or HTML, sent as the text it is.
      {"\"$K\" ai conf.json ./page.html -s",
       {FileItem(work + "/conf.json", "text/plain", "{\"a\": [1, 2]}\n"),
        FileItem(work + "/page.html", "text/plain", "<html><body>hi</body></html>\n"), R"({"submit":true})"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.script);
    Output o = Sh(c.script, Caller());
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    ExpectAiRequests(NewRequests(), c.data);
  }

  // A directory is sent as its listing.
  Output o = Sh("\"$K\" ai dir", Caller());
  EXPECT_EQ(o.code, 0) << o.err;
  std::vector<kuvutil::RpcMessage> reqs = NewRequests();
  ASSERT_EQ(Names(reqs), (std::vector<std::string>{"vornaiaddcontext", "kuvactivity"}));
  json::Value item = (*ParseJson(reqs[0].Data.bytes).Find("files")).AsArray().at(0);
  EXPECT_EQ(item.Find("name")->AsString(), work + "/dir");
  EXPECT_EQ(item.Find("type")->AsString(), "directory");
  auto listing = base::Base64Decode(item.Find("data64")->AsString());
  ASSERT_TRUE(listing);
  json::Value l = ParseJson(*listing);
  // The directory holds "sub" and "a.txt". "sub" is expected first although "a.txt" sorts before
  // it by name, so directories are listed ahead of files.
  EXPECT_EQ(l.Find("entry_count")->AsNumber(), 2);
  EXPECT_EQ(l.Find("entries")->AsArray().at(0).Find("name")->AsString(), "sub");
  EXPECT_EQ(reqs[1].Data.bytes, R"({"ai":1})");
}

// A program started with a standard stream closed must not take the host
// connection for it: the connection would get that descriptor's number, so
// reading "stdin" would read the host's messages and printing would write
// onto the connection. The closed streams are the null device instead; the
// output the command could not print still fails it.
TEST_F(BlockCmdsE2ETest, ClosedStandardStreamsNeverBecomeTheHostConnection) {
  ASSERT_TRUE(host_->AddRoute("tab:tab-1"));
  host_->SetReply("createblock", {.Data = json::Marshal(kNewRef)});
  const std::string lost = "Error: writing output: write fd 1: bad file descriptor\n";
  struct Case {
    std::string script;
    std::vector<std::string> names;  // the requests the host gets
    std::string data;                // the first one's data
    int code = 0;
    std::string err;
  };
  // A new descriptor gets the lowest free number, so with standard input closed the first thing
  // the program opens would become descriptor 0. The three rows close input, output, and output
  // together with error. In the last one the message about the lost output has nowhere to go, so
  // the exit code alone tells of the failure.
  const Case kCases[] = {
      {"\"$K\" createblock term 0<&- >/dev/null", {"createblock"},
       R"({"tabid":"tab-1","blockdef":{"meta":{"view":"term"}},"focused":true})"},
      {"\"$K\" createblock term >&-", {"createblock"},
       R"({"tabid":"tab-1","blockdef":{"meta":{"view":"term"}},"focused":true})", 1, lost},
      {"\"$K\" createblock term 2>&- >&-", {"createblock"},
       R"({"tabid":"tab-1","blockdef":{"meta":{"view":"term"}},"focused":true})", 1, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.script);
    // A cursor like the one in NewRequests, but into the raw transcript: text that is no message
    // at all would not show up among the decoded requests.
    const size_t from = host_->Transcript().size();
    Output o = Sh(c.script, Caller());
    EXPECT_EQ(o.code, c.code) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
    std::vector<kuvutil::RpcMessage> reqs = NewRequests();
    ASSERT_EQ(Names(reqs), c.names);
    EXPECT_EQ(reqs[0].Data.bytes, c.data);
    // Every line on the connection is the client's own RPC messages.
    std::vector<testhost::TranscriptEntry> t = host_->Transcript();
    for (size_t i = from; i < t.size(); ++i) {
      // Output printed onto the connection would appear here as a line that does not decode, or as
      // a message without a command.
      auto m = kuvutil::DecodeRpcMessage(t[i].Msg);
      EXPECT_TRUE(m && !m->Command.empty()) << t[i].Msg;
    }
  }

  // A command that fails writes its error to standard error: closed, it
  // must not be the connection, where the error would arrive as a line.
  host_->SetReply("createblock", {.Error = "no room"});
  for (const std::string script : {"\"$K\" createblock term 2>&-", "\"$K\" createblock term 2>&- >&-"}) {
    SCOPED_TRACE(script);
    const size_t from = host_->Transcript().size();
    Output o = Sh(script, Caller());
    // With standard error closed the exit code is the only sign left for the user that the command
    // failed.
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(Names(NewRequests()), std::vector<std::string>{"createblock"});
    std::vector<testhost::TranscriptEntry> t = host_->Transcript();
    for (size_t i = from; i < t.size(); ++i) {
      auto m = kuvutil::DecodeRpcMessage(t[i].Msg);
      EXPECT_TRUE(m && !m->Command.empty()) << t[i].Msg;
    }
  }
}

// A closed standard input is no input, not an empty one: a command that
// would take it as its data (a file's new content, an attachment, a JSON
// document) fails before it sends anything, so `file write keep.txt <&-`
// cannot empty the file. The null device is still empty input.
TEST_F(BlockCmdsE2ETest, ClosedStandardInputIsNotEmptyInput) {
  ASSERT_TRUE(host_->AddRoute("tab:tab-1"));
  ASSERT_TRUE(host_->AddRoute("conn:local"));
  // Describes keep.txt as an existing file of 13 bytes. The rows with closed input are expected to
  // fail before they ask for this.
  host_->SetReply("fileinfo", {.Data = R"({"name":"keep.txt","size":13})"});
  const std::string closed = "reading input: read fd 0: bad file descriptor";
  struct Case {
    std::string script;
    int code;
    std::string err;
    std::vector<std::string> names;  // the requests the host gets
    std::string counter;             // the usage counter's data, "" for none
  };
  const Case kCases[] = {
      {"\"$K\" file write keep.txt 0<&-", 1, "Error: " + closed + "\n", {"kuvactivity"},
       R"({"file":1,"file#error":1})"},
      {"\"$K\" file append keep.txt 0<&-", 1, "Error: " + closed + "\n", {"kuvactivity"},
       R"({"file":1,"file#error":1})"},
      {"\"$K\" ai - 0<&-", 1, "Error: reading from stdin: " + closed + "\n", {"kuvactivity"},
       R"({"ai":1,"ai#error":1})"},
      {"\"$K\" setmeta --json - 0<&-", 1, "Error: reading from stdin: " + closed + "\n", {"kuvactivity"},
       R"({"setmeta":1,"setmeta#error":1})"},
      // Saved output needs no host: nothing to count on.
      {"\"$K\" debugterm --stdin 0<&-", 1, "Error: reading stdin: " + closed + "\n", {}, ""},
      // The null device is empty input, on purpose.
      {"\"$K\" file write keep.txt </dev/null", 0, "", {"filewrite", "kuvactivity"}, R"({"file":1})"},
      {"\"$K\" ai - </dev/null", 0, "", {"vornaiaddcontext", "kuvactivity"}, R"({"ai":1})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.script);
    Output o = Sh(c.script, Caller());
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
    std::vector<kuvutil::RpcMessage> reqs = NewRequests();
    EXPECT_EQ(Names(reqs), c.names);
    // The check of the names above does not stop the test, so an empty list can get this far and
    // back() must not be called on it.
    if (!c.counter.empty() && !reqs.empty()) {
      EXPECT_EQ(reqs.back().Data.bytes, c.counter);
    }
  }
}

TEST_F(BlockCmdsE2ETest, AiChecksEveryItemBeforeSendingAnything) {
  ASSERT_TRUE(host_->AddRoute("tab:tab-1"));
  const std::string work = std::filesystem::canonical(work_).string();
  WriteFile("ok.txt", "fine\n");
  // The length is given because a plain C string would end at the zero byte, and the file would
  // hold just "a".
  WriteFile("nul.bin", std::string("a\0b", 3));
  WriteFile("esc.txt", "colour \x1b[31m\n");
  const std::string png = "\x89PNG\r\n\x1a\n" + std::string(16, '\0');
  // The header counts towards the size, so it is taken off the filler: max.png has exactly 7 *
  // 1024 * 1024 = 7340032 bytes and is accepted at the end of this test, while big.png has one
  // byte more and is refused.
  WriteFile("max.png", png + std::string(7340032 - png.size(), 'x'));
  WriteFile("big.png", png + std::string(7340033 - png.size(), 'x'));
  // The limit for text is 200 * 1024 = 204800 bytes. This file is one byte over it and max.txt
  // lies exactly on it, so the pair pins down that the limit itself is still allowed.
  WriteFile("big.txt", std::string(204801, 'a'));
  WriteFile("max.txt", std::string(204800, 'a'));
  const std::string help = Help({"ai"});
  ASSERT_THAT(help, HasSubstr("Usage:\n  kuv ai [options] [files...]\n"));
  Env noTab = Caller();
  noTab.erase("VORNTERM_TABID");
  // Sixteen names, none of which exists. The expected error speaks of the number of files, which
  // proves that the count is checked before the first file is looked at.
  std::string sixteen = "\"$K\" ai";
  for (int i = 0; i < 16; ++i) sixteen += " nofile" + std::to_string(i);
  struct Case {
    std::string script;
    Env env;
    std::string err;
  };
  // In the rows that mix good and bad items, ok.txt comes first and passes, yet it must not be
  // sent. The flags -s and -n alone do not count as something to send. The type named in a size
  // message differs by source: /dev/zero opened as a file is application/octet-stream, the same
  // bytes on standard input are text/plain.
  const Case kCases[] = {
      {"\"$K\" ai", Caller(), help + "\nError: no files or message provided\n"},
      {"\"$K\" ai -s -n", Caller(), help + "\nError: no files or message provided\n"},
      {sixteen, Caller(), "Error: too many files (maximum 15 files allowed)\n"},
      {"\"$K\" ai ok.txt nofile", Caller(), "Error: accessing file nofile: stat nofile: no such file or directory\n"},
      {"\"$K\" ai - ok.txt - < ok.txt", Caller(), "Error: stdin (-) can only be used once\n"},
      {"\"$K\" ai nul.bin", Caller(),
       "Error: file " + work + "/nul.bin contains binary data and cannot be uploaded as text\n"},
      {"\"$K\" ai esc.txt", Caller(),
       "Error: file " + work + "/esc.txt contains binary data and cannot be uploaded as text\n"},
      {"\"$K\" ai - < nul.bin", Caller(), "Error: file stdin contains binary data and cannot be uploaded as text\n"},
      {"\"$K\" ai big.png", Caller(), "Error: file " + work + "/big.png exceeds maximum size of 7MB for image/png files\n"},
      {"\"$K\" ai big.txt", Caller(),
       "Error: file " + work + "/big.txt exceeds maximum size of 200KB for text/plain files\n"},
      {"\"$K\" ai - < big.txt", Caller(), "Error: file stdin exceeds maximum size of 200KB for text/plain files\n"},
      // Nothing past what could be accepted is read: endless input ends
      // with the size message.
      {"\"$K\" ai /dev/zero", Caller(),
       "Error: file /dev/zero exceeds maximum size of 200KB for application/octet-stream files\n"},
      {"\"$K\" ai - < /dev/zero", Caller(), "Error: file stdin exceeds maximum size of 200KB for text/plain files\n"},
      {"yes | \"$K\" ai -", Caller(), "Error: file stdin exceeds maximum size of 200KB for text/plain files\n"},
      // The tab is looked at only after every item passed.
      {"\"$K\" ai nul.bin", noTab,
       "Error: file " + work + "/nul.bin contains binary data and cannot be uploaded as text\n"},
      {"\"$K\" ai -m hi ok.txt", noTab, "Error: VORNTERM_TABID environment variable not set\n"},
  };
  for (const Case& c : kCases) {
    // Shortened because the script with sixteen names is long; the start is enough to tell the
    // rows apart.
    SCOPED_TRACE(c.script.substr(0, 60));
    Output o = Sh(c.script, c.env);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
    std::vector<kuvutil::RpcMessage> reqs = NewRequests();
    // Just the counter: no new chat, file or message may have gone out before the bad item was
    // found, since the panel would then hold half of what the user asked for.
    ASSERT_EQ(Names(reqs), std::vector<std::string>{"kuvactivity"});
    EXPECT_EQ(reqs[0].Data.bytes, R"({"ai":1,"ai#error":1})");
  }

  // At the limits: accepted.
  for (const std::string& name : {std::string("max.png"), std::string("max.txt")}) {
    SCOPED_TRACE(name);
    Output o = Sh("\"$K\" ai " + name, Caller());
    EXPECT_EQ(o.code, 0) << o.err;
    std::vector<kuvutil::RpcMessage> reqs = NewRequests();
    ASSERT_EQ(Names(reqs), (std::vector<std::string>{"vornaiaddcontext", "kuvactivity"}));
    json::Value item = (*ParseJson(reqs[0].Data.bytes).Find("files")).AsArray().at(0);
    EXPECT_EQ(item.Find("type")->AsString(), name == "max.png" ? "image/png" : "text/plain");
    EXPECT_EQ(item.Find("size")->AsNumber(), name == "max.png" ? 7340032 : 204800);
  }
}

TEST_F(BlockCmdsE2ETest, AiReportsTheFirstFailedRequestAndSendsNoMore) {
  ASSERT_TRUE(host_->AddRoute("tab:tab-1"));
  WriteFile("a.txt", "a\n");
  WriteFile("b.txt", "b\n");
  const std::string work = std::filesystem::canonical(work_).string();
  host_->SetReplyHandler([](const kuvutil::RpcMessage& req) -> std::optional<testhost::Reply> {
    // The path sits in the request's data as plain text, so a search for the name picks out this
    // one file. The requests for b.txt and for the message do not match and would succeed if they
    // were sent.
    if (req.Command == "vornaiaddcontext" && req.Data.bytes.find("a.txt") != std::string::npos) {
      return testhost::Reply{.Error = "panel closed"};
    }
    return std::nullopt;
  });
  Output o = Sh("\"$K\" ai -m q a.txt b.txt", Caller());
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "Error: adding file " + work + "/a.txt: panel closed\n");
  // A single "vornaiaddcontext" means that neither b.txt nor the message followed the failed file.
  EXPECT_EQ(Names(NewRequests()), (std::vector<std::string>{"vornaiaddcontext", "kuvactivity"}));

  host_->SetReplyHandler([](const kuvutil::RpcMessage& req) -> std::optional<testhost::Reply> {
    if (req.Command == "vornaiaddcontext") return testhost::Reply{.Error = "no panel"};
    return std::nullopt;
  });
  o = Sh("\"$K\" ai -n b.txt", Caller());
  // The same host error is reported under the step that met it: the new chat is the first request
  // here, so the file's turn does not come. The run after this one has just a message and fails as
  // "adding context".
  EXPECT_EQ(o.err, "Error: creating new chat: no panel\n");
  o = Sh("\"$K\" ai -m q", Caller());
  EXPECT_EQ(o.err, "Error: adding context: no panel\n");
}

// --- deleteblock, debug -----------------------------------------------------

TEST_F(BlockCmdsE2ETest, DeleteBlockAndDebugCommands) {
  host_->SetReply("resolveids", {.Data = R"({"resolvedids":{"this":")" + kBlockRef + R"("}})"});
  // The reply has its keys out of order, one the command does not know and no "block". The
  // expected output shows what is made of that: a fixed order, "extra" dropped and the absent
  // "block" printed as null.
  host_->SetReply("blockinfo", {.Data = R"({"files":null,"extra":1,"tabid":"t-1","blockid":")" +
                                        std::string(kBlockOid) + R"(","workspaceid":"w-1"})"});
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> sent;  // after any "resolveids"
    std::string data;
    int64_t timeout;
    std::string out;
  };
  // Without -b the block is found through "resolveids"; with a full reference that step falls
  // away. The surplus argument of deleteblock is ignored. "debug block" accepts a tab's reference
  // as well, while deleteblock refuses one, as the failures below show.
  const Case kCases[] = {
      {{"deleteblock"},
       {"resolveids", "deleteblock", "kuvactivity"},
       R"({"blockid":")" + std::string(kBlockOid) + R"("})",
       2000,
       "block deleted\n"},
      {{"-b", kBlockRef, "deleteblock", "extra"},
       {"deleteblock", "kuvactivity"},
       R"({"blockid":")" + std::string(kBlockOid) + R"("})",
       2000,
       "block deleted\n"},
      // Any reference: only its oid is sent.
      {{"debug", "block", "-b", kTabRef},
       {"blockinfo"},
       "\"" + std::string(kTabOid) + "\"",
       5000,
       "{\n  \"blockid\": \"" + std::string(kBlockOid) +
           "\",\n  \"tabid\": \"t-1\",\n  \"workspaceid\": \"w-1\",\n  \"block\": null,\n  \"files\": null\n}\n"},
      {{"debug", "send-telemetry"}, {"sendtelemetry"}, "", 5000, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    Output o = Kuv(c.args);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
    std::vector<kuvutil::RpcMessage> reqs = NewRequests();
    ASSERT_EQ(Names(reqs), c.sent);
    // Skips the lookup where the row has one, so that the checks below look at the command's own
    // request.
    const kuvutil::RpcMessage& req = reqs[c.sent[0] == "resolveids" ? 1 : 0];
    EXPECT_EQ(req.Data.bytes, c.data);
    EXPECT_EQ(req.Timeout, c.timeout);
    EXPECT_EQ(req.Route, "");
  }
  // The two debug rows come last in the table, yet the last counter is still the one of
  // deleteblock, so the debug commands send none.
  EXPECT_EQ(host_->Received("kuvactivity").back().Data.bytes, R"({"deleteblock":1})");
}

TEST_F(BlockCmdsE2ETest, DeleteBlockAndDebugFailures) {
  host_->SetReply("deleteblock", {.Error = "gone"});
  host_->SetReply("blockinfo", {.Error = "no such block"});
  host_->SetReply("sendtelemetry", {.Error = "telemetry off"});
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string err;
    std::vector<std::string> sent;
  };
  Env noBlock = Caller("");
  // A tab's reference is refused by deleteblock before anything but the counter is sent. Errors
  // from the debug commands carry no text in front of the host's own, unlike those of deleteblock.
  const Case kCases[] = {
      {{"-b", kTabRef, "deleteblock"}, Caller(), "Error: object reference is not a block\n", {"kuvactivity"}},
      {{"deleteblock"}, noBlock, "Error: resolving blockid: no VORNTERM_BLOCKID env var set\n", {"kuvactivity"}},
      {{"-b", kBlockRef, "deleteblock"}, Caller(), "Error: delete block failed: gone\n", {"deleteblock", "kuvactivity"}},
      {{"-b", kBlockRef, "debug", "block"}, Caller(), "Error: no such block\n", {"blockinfo"}},
      {{"debug", "block"}, noBlock, "Error: resolving blockid: no VORNTERM_BLOCKID env var set\n", {}},
      {{"debug", "send-telemetry"}, Caller(), "Error: telemetry off\n", {"sendtelemetry"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    Output o = Kuv(c.args, c.env);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
    std::vector<kuvutil::RpcMessage> reqs = NewRequests();
    EXPECT_EQ(Names(reqs), c.sent);
    // Only the deleteblock rows end with a counter; the debug rows end with their own request or
    // with none at all.
    if (!reqs.empty() && reqs.back().Command == "kuvactivity") {
      EXPECT_EQ(reqs.back().Data.bytes, R"({"deleteblock":1,"deleteblock#error":1})");
    }
  }
}

// --- blocks list ------------------------------------------------------------

class BlocksListE2ETest : public BlockCmdsE2ETest {
 protected:
  void SetUp() override {
    BlockCmdsE2ETest::SetUp();
    if (HasFatalFailure()) return;
    // The host names ws-b before ws-a, and the blocks of ws-b are given as b2 before b1. Both are
    // the reverse of the sorted order, so a listing that merely kept the order of arrival would
    // fail the tests.
    host_->SetReply("workspacelist", {.Data = R"([{"windowid":"win-1","workspacedata":{"oid":"ws-b"}},)"
                                              R"({"windowid":"win-2","workspacedata":{"oid":"ws-a"}}])"});
    SetBlocks("ws-b", R"([{"windowid":"win-1","workspaceid":"ws-b","tabid":"t1","blockid":"b2",)"
                      R"("meta":{"view":"term","cmd:cwd":"/home/u"}},)"
                      R"({"windowid":"win-1","workspaceid":"ws-b","tabid":"t1","blockid":"b1",)"
                      R"("meta":{"view":"Web","url":"https://x\u001b[31m\tred"}}])");
    SetBlocks("ws-a", "[{\"workspaceid\":\"ws-a\",\"tabid\":\"t9\",\"blockid\":\"" + kLongId +
                          "\",\"meta\":{\"view\":\"preview\"}},"
                          "{\"workspaceid\":\"ws-a\",\"tabid\":\"t9\",\"blockid\":\"" + kWideId +
                          "\",\"meta\":{\"view\":\"web\",\"url\":\"\"}},"
                          "{\"workspaceid\":\"ws-a\",\"tabid\":\"t8\",\"blockid\":\"b0\",\"meta\":null}]");
    // One fixed reply would not do, because each workspace has its own answer. The handler picks
    // it by the "workspaceid" in the request and leaves the other commands to SetReply.
    host_->SetReplyHandler([this](const kuvutil::RpcMessage& req) -> std::optional<testhost::Reply> {
      if (req.Command != "blockslist") return std::nullopt;
      json::Value d = ParseJson(req.Data.bytes);
      const json::Value* ws = d.IsObject() ? d.Find("workspaceid") : nullptr;
      std::lock_guard<std::mutex> g(mu_);
      auto it = ws != nullptr ? blocks_.find(ws->AsString()) : blocks_.end();
      // A workspace that has no entry, or a request without the id, gets this error. The tests for
      // unknown workspaces rely on its text.
      if (it == blocks_.end()) return testhost::Reply{.Error = "no such workspace"};
      return it->second;
    });
  }
  // Replaces what the workspace held before, so a test can change single workspaces after SetUp.
  // The lock is needed because the host's handler reads the same map.
  void SetBlocks(const std::string& ws, std::string data) {
    std::lock_guard<std::mutex> g(mu_);
    blocks_[ws] = testhost::Reply{.Data = std::move(data)};
  }
  void FailBlocks(const std::string& ws) {
    std::lock_guard<std::mutex> g(mu_);
    blocks_[ws] = testhost::Reply{.Error = "workspace locked"};
  }
  // The block ids a --json listing printed, in order.
  static std::vector<std::string> JsonIds(const std::string& out) {
    // Blocks come back in the order printed, so comparing the list checks the sorting too. Output
    // that is not a JSON array yields an empty list and, if it does not parse, a recorded failure
    // as well.
    std::vector<std::string> ids;
    json::Value v = ParseJson(out);
    if (!v.IsArray()) return ids;
    for (const json::Value& b : v.AsArray()) ids.push_back(b.Find("blockid")->AsString());
    return ids;
  }

  const std::string kLongId = "0123456789012345678901234567890123456789";  // 40 bytes
  // The same 40 bytes as kLongId but half the characters. It tells a limit counted in bytes from
  // one counted in characters: 20 characters would fit a column of 36, yet the table shows this id
  // shortened.
  const std::string kWideId = [] {
    std::string s;
    for (int i = 0; i < 20; ++i) s += "\xc3\xa9";  // 40 bytes, 20 characters
    return s;
  }();
  std::mutex mu_;
  std::map<std::string, testhost::Reply> blocks_;
};

// cell, then blanks to a column of `width` characters; `chars` is the cell's
// length in characters.
std::string Cell(const std::string& cell, size_t chars, size_t width) { return cell + std::string(width - chars, ' '); }

TEST_F(BlocksListE2ETest, TableIsSortedShortenedEscapedAndAligned) {
  Output o = Kuv({"blocks", "list", "extra", "args"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  // The id is cut to 36 bytes, 34 of its own and the two dots. For kLongId that is 34 digits; for
  // kWideId it is 17 characters of two bytes, so no character is split. The padding counts
  // characters instead, which is why the row passes 19 (17 + 2) as this cell's length.
  std::string e17;
  for (int i = 0; i < 17; ++i) e17 += "\xc3\xa9";
  // Column widths: 36 + 2, 9 + 2, 6 + 2, 9 + 2 characters.
  auto row = [](const std::string& id, size_t idChars, const std::string& ws, const std::string& tab,
                const std::string& view, const std::string& content) {
    return Cell(id, idChars, 38) + Cell(ws, ws.size(), 11) + Cell(tab, tab.size(), 8) + Cell(view, view.size(), 11) +
           content + "\n";
  };
  // Rows are sorted by workspace, then tab, then block id. The view is lower-cased ("Web" shows as
  // "web"), and a block without meta has the view "<unknown>" and no content. What stands for
  // missing content depends on the view: a preview without a file says "<no file>", a web block
  // with an empty address shows nothing.
  EXPECT_EQ(o.out, row("BLOCK ID", 8, "WORKSPACE", "TAB ID", "VIEW", "CONTENT") +
                       row("b0", 2, "ws-a", "t8", "<unknown>", "") +
                       row("0123456789012345678901234567890123..", 36, "ws-a", "t9", "preview", "<no file>") +
                       row(e17 + "..", 19, "ws-a", "t9", "web", "") +
                       row("b1", 2, "ws-b", "t1", "web", "https://x\\x1b[31m\\tred") +
                       row("b2", 2, "ws-b", "t1", "term", "/home/u"));

  std::vector<kuvutil::RpcMessage> reqs = NewRequests();
  ASSERT_EQ(Names(reqs), (std::vector<std::string>{"workspacelist", "blockslist", "blockslist"}));  // no counter
  EXPECT_TRUE(reqs[0].Data.bytes.empty());
  // The requests follow the order of the workspace list, ws-b first; the sorting is done on the
  // collected blocks.
  EXPECT_EQ(reqs[1].Data.bytes, R"({"workspaceid":"ws-b"})");
  EXPECT_EQ(reqs[2].Data.bytes, R"({"workspaceid":"ws-a"})");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Timeout, 5000);
    EXPECT_EQ(r.Route, "");
  }
}

// Every cell is escaped, and the columns are as wide as the escaped cells:
// a control character in a padded cell neither reaches the terminal nor
// shifts the columns after it.
TEST_F(BlocksListE2ETest, ControlCharactersInEveryCellAreEscapedBeforeTheColumnsAreMeasured) {
  host_->SetReply("workspacelist", {.Data = R"([{"windowid":"win-1","workspacedata":{"oid":"ws\u0007x"}}])"});
  // The key holds the control character itself, because the handler looks the workspace up by the
  // parsed value and not by its JSON escape.
  SetBlocks("ws\x07x", R"([{"workspaceid":"ws\u0007x","tabid":"t2","blockid":"b9","meta":{"view":"web","url":"u"}},)"
                       R"({"workspaceid":"ws\u0007x","tabid":"t\tab","blockid":"id\u001b[2J\u009b",)"
                       R"("meta":{"view":"te\u007fx"}}])");
  Output o = Kuv({"blocks", "list"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  // Escaped, the id is 15 characters and the view 7, wider than their
  // headings; each column is its widest cell and 2 more.
  auto row = [](const std::string& id, const std::string& ws, const std::string& tab, const std::string& view,
                const std::string& content) {
    // size() may stand for the number of characters here, since the cells are plain ASCII once
    // escaped. The workspace and tab columns keep the width of their headings, 9 and 6, and 2
    // more.
    return Cell(id, id.size(), 17) + Cell(ws, ws.size(), 11) + Cell(tab, tab.size(), 8) +
           Cell(view, view.size(), 9) + content + "\n";
  };
  // The tab holding a tab character comes before "t2", so the rows are sorted by the raw values:
  // 0x09 is below the digit 2, whereas the backslash of the escaped form is above it.
  EXPECT_EQ(o.out, row("BLOCK ID", "WORKSPACE", "TAB ID", "VIEW", "CONTENT") +
                       row("id\\x1b[2J\\u009b", "ws\\ax", "t\\tab", "te\\x7fx", "") +
                       row("b9", "ws\\ax", "t2", "web", "u"));
}

TEST_F(BlocksListE2ETest, JsonKeepsTheHostsValues) {
  SetBlocks("ws-b", R"([{"workspaceid":"ws-b","tabid":"t1","blockid":"b2","meta":{"view":"Web","z":1,"a":"<&>"}}])");
  SetBlocks("ws-a", R"([{"workspaceid":"ws-a","tabid":"t9","blockid":")" + kLongId + R"(","meta":null}])");
  Output o = Kuv({"blocks", "ls", "--json"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "[\n"
                   "  {\n"
                   "    \"blockid\": \"" + kLongId + "\",\n"
                   "    \"workspaceid\": \"ws-a\",\n"
                   "    \"tabid\": \"t9\",\n"
                   "    \"view\": \"\",\n"
                   "    \"meta\": null\n"
                   "  },\n"
                   "  {\n"
                   "    \"blockid\": \"b2\",\n"
                   "    \"workspaceid\": \"ws-b\",\n"
                   "    \"tabid\": \"t1\",\n"
                   "    \"view\": \"Web\",\n"
                   "    \"meta\": {\n"
                   "      \"a\": \"\\u003c\\u0026\\u003e\",\n"
                   "      \"view\": \"Web\",\n"
                   "      \"z\": 1\n"
                   "    }\n"
                   "  }\n"
                   "]\n");
}

TEST_F(BlocksListE2ETest, FiltersChooseWorkspacesTabsAndViews) {
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> ids;
    std::vector<std::string> requests;  // the "blockslist" data
  };
  // The filters for view and tab are applied to the blocks that come back, so both workspaces are
  // asked even when one cannot match. --workspace and --window narrow the requests themselves.
  const std::vector<std::string> kAll = {R"({"workspaceid":"ws-b"})", R"({"workspaceid":"ws-a"})"};
  // A view is trimmed and compared without regard to case, and it has other names: terminal and
  // shell mean term, browser means web, and edit finds preview blocks. Two filters together must
  // both match: "web" with tab t1 leaves b1 and drops kWideId, which is on t9.
  const Case kCases[] = {
      {{"--view", " Term "}, {"b2"}, kAll},
      {{"--view", "TERMINAL"}, {"b2"}, kAll},
      {{"--view=shell"}, {"b2"}, kAll},
      {{"--view", "browser"}, {kWideId, "b1"}, kAll},
      {{"--view", "edit"}, {kLongId}, kAll},
      {{"--view", "web", "--tab", "t1"}, {"b1"}, kAll},
      {{"--tab", "t9"}, {kLongId, kWideId}, kAll},
      {{"--workspace", "ws-b"}, {"b1", "b2"}, {R"({"workspaceid":"ws-b"})"}},
      // The window's workspace, with the window sent along.
      {{"--window", "win-2"}, {"b0", kLongId, kWideId}, {R"({"windowid":"win-2","workspaceid":"ws-a"})"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(base::Join(c.flags, " "));
    std::vector<std::string> args = {"blocks", "list", "--json"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Output o = Kuv(args);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(JsonIds(o.out), c.ids);
    std::vector<std::string> sent;
    for (const auto& r : NewRequests()) {
      // The "workspacelist" request that comes first in each run is left out, since it does not
      // depend on the filter.
      if (r.Command == "blockslist") sent.push_back(r.Data.bytes);
    }
    EXPECT_EQ(sent, c.requests);
  }
}

TEST_F(BlocksListE2ETest, Failures) {
  struct Case {
    std::vector<std::string> flags;
    std::string err;
    std::vector<std::string> sent;
  };
  // The requests show when each check is made. An unknown view is refused before the host is
  // asked; the other rows fail only after the workspaces were listed. An unknown window is noticed
  // in that list, while an unknown workspace is asked for its blocks all the same and fails there.
  const Case kCases[] = {
      {{"--view", "help"}, "Error: unknown --view \"help\"; try one of: term, web, preview, edit, sysinfo, vornai\n", {}},
      {{"--view", "a\tb"}, "Error: unknown --view \"a\\tb\"; try one of: term, web, preview, edit, sysinfo, vornai\n",
       {}},
      {{"--workspace", "ws-a", "--window", "win-1"},
       "Error: --workspace and --window are mutually exclusive; specify only one\n",
       {"workspacelist"}},
      {{"--window", "win-9"}, "Error: window win-9 not found\n", {"workspacelist"}},
      {{"--workspace", "ws-x"},
       "Warning: couldn't list blocks for workspace ws-x: no such workspace\n"
       "Error: failed to list blocks from all 1 workspace(s)\n",
       {"workspacelist", "blockslist"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(base::Join(c.flags, " "));
    std::vector<std::string> args = {"blocks", "list"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Output o = Kuv(args);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(Names(NewRequests()), c.sent);
  }

  FailBlocks("ws-a");
  FailBlocks("ws-b");
  Output o = Kuv({"blocks", "list"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  // One warning for each workspace, in the order in which they were asked, and then the error,
  // because not one of them answered.
  EXPECT_EQ(o.err,
            "Warning: couldn't list blocks for workspace ws-b: workspace locked\n"
            "Warning: couldn't list blocks for workspace ws-a: workspace locked\n"
            "Error: failed to list blocks from all 2 workspace(s)\n");

  // One failing, one with nothing that matches: a warning, and no blocks.
  SetBlocks("ws-a", "[]");
  // One workspace that answers is enough for success, even with an empty list. The sentence "No
  // blocks found" is printed with --json too, in place of an empty array.
  o = Kuv({"blocks", "list", "--json"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "No blocks found\n");
  EXPECT_EQ(o.err, "Warning: couldn't list blocks for workspace ws-b: workspace locked\n");

  host_->SetReply("workspacelist", {.Data = "[]"});
  // Both flags together are a mistake in themselves, but the empty workspace list is reported
  // first: the flags are compared only once there are workspaces to choose from. The failed list
  // below shows the same.
  o = Kuv({"blocks", "list", "--workspace", "ws-a", "--window", "win-1"});
  EXPECT_EQ(o.err, "Error: no workspaces found\n");
  host_->SetReply("workspacelist", {.Error = "host busy"});
  o = Kuv({"blocks", "list", "--workspace", "ws-a", "--window", "win-1"});
  EXPECT_EQ(o.err, "Error: failed to list workspaces: host busy\n");
}

TEST_F(BlocksListE2ETest, WarningAndErrorLinesEscapeControls) {
  {
    // Written to the map directly because SetBlocks stores data and FailBlocks a fixed text, while
    // this test needs an error text of its own.
    std::lock_guard<std::mutex> g(mu_);
    blocks_["ws-h"] = testhost::Reply{.Error = std::string(kHostileText)};
  }
  Output o = Kuv({"blocks", "list", "--workspace", "ws-h"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "Warning: couldn't list blocks for workspace ws-h: " + std::string(kHostileShown) +
                       "\nError: failed to list blocks from all 1 workspace(s)\n");
  // A lone byte 0x9b is a CSI to many terminals: it shows as \x9b.
  o = Kuv({"blocks", "list", "--workspace", "ws\x9b\x1b[2J"});
  EXPECT_EQ(o.err, "Warning: couldn't list blocks for workspace ws\\x9b\\x1b[2J: no such workspace\n"
                   "Error: failed to list blocks from all 1 workspace(s)\n");
  // The byte 0xff comes out as it went in: it is not valid UTF-8, but it is no control code
  // either. Only the bytes that a terminal could act on are spelled out.
  o = Kuv({"blocks", "list", "--window", "w\x9b\x1b[2J\xff"});
  EXPECT_EQ(o.err, "Error: window w\\x9b\\x1b[2J\xff not found\n");
}

TEST_F(BlocksListE2ETest, TimeOutAppliesToBothCallsAndZeroMeansTheDefault) {
  struct Case {
    std::string flag;
    int64_t want;
  };
  // Zero and negative values do not mean "no limit" or "at once": both fall back to the 5000 ms
  // that are sent when the flag is absent.
  const Case kCases[] = {{"--timeout=1500", 1500}, {"--timeout=0", 5000}, {"--timeout=-1", 5000}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.flag);
    Output o = Kuv({"blocks", "list", "--workspace", "ws-a", c.flag});
    EXPECT_EQ(o.code, 0) << o.err;
    std::vector<kuvutil::RpcMessage> reqs = NewRequests();
    // The list of workspaces is fetched although --workspace names one, so the time-out has two
    // requests to show up in.
    ASSERT_EQ(Names(reqs), (std::vector<std::string>{"workspacelist", "blockslist"}));
    EXPECT_EQ(reqs[0].Timeout, c.want);
    EXPECT_EQ(reqs[1].Timeout, c.want);
  }
}

}  // namespace
