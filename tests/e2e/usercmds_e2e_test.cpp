// The real kuv program (KUV_BINARY) against the test host: the commands that
// open blocks (view, edit, term, launch, web, run, secret ui), switch a
// block's connection (ssh, wsl), signal the user (notify, tabindicator) and
// manage secrets. Each table row is one command line with what the host
// received and what the user saw.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "pkg/base/quote.h"
#include "pkg/base/strings.h"
#include "pkg/base/uuid.h"
#include "pkg/json/json.h"
#include "pkg/util/shellutil/shelltest.h"
#include "tests/e2e/clientfixture.h"
#include "tests/testhost/testhost.h"

namespace {

using ::clientfixture::Env;
using ::clientfixture::Output;
using ::testing::HasSubstr;

// The object id the host answers with whenever a test lets createblock succeed. It is fixed, so
// the expected output can be written out in the tables.
constexpr std::string_view kNewBlockOid = "0196a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
// The full reference, type and object id joined by a colon. CreateBlockReply sends it, and
// commands that report the new block print it unchanged, as in "created block block:0196...".
const std::string kNewBlock = "block:" + std::string(kNewBlockOid);
// The block that commands are pointed at with -b, -r or --replace. It differs from kNewBlockOid,
// so a request or message that mixes up the target and the created block fails the comparison.
constexpr std::string_view kOtherOid = "f3b1c7a2-5a4e-4c1b-9d2e-0c8b9a7d6e5f";
// The form a user types. A full reference needs no look-up: the rows that pass it expect no
// resolveids request, and requests such as blockinfo carry the bare kOtherOid without the "block:"
// in front.
const std::string kOtherBlock = "block:" + std::string(kOtherOid);

// One command line: the token's block and connection, more environment, the
// host's replies, and what must come of it. `sent` lists the requests after
// the set-up, one line each: the command, "@route" when there is one, the
// time-out ("noreply" for a request sent without waiting), and the data.
// `counter` is the usage counter's data, "" when none may be sent.
struct Case {
  // Shown by SCOPED_TRACE with each failed expectation; it has no influence on the run.
  std::string name;
  // The words after the program name, passed on without a shell, so blanks, quotes and an empty
  // string reach kuv as they stand here.
  std::vector<std::string> args;
  // The block named in the token, which is a different source from the VORNTERM_BLOCKID variable.
  // ssh and wsl take their block from the token, while `web open -r 2` resolves its number
  // relative to the variable, which a row has to put in `env`.
  std::string blockId;
  // The connection in the token. Blocks opened on files, terminals and run blocks repeat it as
  // "connection" in their meta map; a web block does not, as the first row of the view table
  // shows.
  std::string conn;
  // Extra variables for this run. No tab is set by default, so a row without kInTab runs outside a
  // tab, which is how the missing-tab errors are reached.
  Env env;
  // Host replies for this row alone, by command name. RunCases installs them before the run and
  // resets the same commands after it; commands not named here keep whatever reply the test or
  // SetUp gave them.
  std::map<std::string, testhost::Reply> replies;
  int code = 0;
  // Standard output, compared whole, so an empty string means that the command must print nothing.
  std::string out;
  std::string err;
  // Compared whole and in order. Left empty, it demands that no request but the usage counter went
  // out, which is how the tables prove that a check comes before any request.
  std::vector<std::string> sent;
  // Rows where the argument parser itself rejects the line ("accepts 1 arg(s)", "unknown command",
  // "unknown shorthand flag") leave this empty, as the command never starts. Commands that check
  // their arguments themselves, like view and run, do count such a failure, with a second "#error"
  // key beside the plain one.
  std::string counter;
  // The help text is not compared in full: RunCases looks for "Usage:" and then wants err at the
  // very end, after a blank line.
  bool helpFirst = false;  // err is preceded by the command's help
};

// A badge id is fresh on every run: a version-7 UUID reads as "<v7>". The
// environment file of a run block reads as "<env>" (checked on its own).
std::string MaskVolatile(std::string data) {
  // The content is a JSON string, so the pattern steps over a backslash together with the
  // character after it. An escaped quote inside a variable's value therefore does not end the
  // match early, and the whole environment is replaced.
  static const RE2 kEnvContent(R"re("env":\{"content":"(?:[^"\\]|\\.)*"\})re");
  // Without a match, Replace leaves the data as it is, so this is harmless for requests that carry
  // no environment file.
  RE2::Replace(&data, kEnvContent, R"("env":{"content":"<env>"})");
  static const RE2 kBadgeId(R"re("badgeid":"([0-9a-f-]{36})")re");
  std::string id;
  re2::StringPiece in(data);
  if (RE2::PartialMatch(in, kBadgeId, &id)) {
    // Only an id that parses and has version 7 is masked. Any other id stays in the line and makes
    // the comparison with "<v7>" fail, so the masking also checks the kind of id.
    auto uuid = base::UUID::Parse(id);
    if (uuid.ok() && uuid->Version() == 7) RE2::Replace(&data, kBadgeId, R"("badgeid":"<v7>")");
  }
  return data;
}

// Runs kuv against the fixture's host and compares exit code, output and requests with a table.
// The tests give their rows to RunCases; those that need more than a fixed text to compare call
// Kuv and read the host's records themselves.
class UserCommandsE2ETest : public clientfixture::ClientTest {
 protected:
  // The base set-up comes first, since work_ and host_ are used right after it. The directory
  // "sub" gives the edit row for sub/f.txt a parent that exists, and the createblock reply lets
  // rows without a reply of their own succeed.
  void SetUp() override {
    ClientTest::SetUp();
    std::filesystem::create_directories(work_ + "/sub");
    host_->SetReply("createblock", CreateBlockReply());
  }

  // The reply is the reference as a JSON string, with its quotes. It is a function because both
  // SetUp and the clean-up in RunCases have to install the same reply.
  static testhost::Reply CreateBlockReply() { return {.Data = json::Marshal(kNewBlock)}; }

  // The whole environment of a run: a plain one, the token, then extra.
  Env RunEnv(const Case& c) const { return TokenEnv(c.blockId, c.conn, c.env); }

  // Runs kuv in the work directory.
  Output Kuv(const std::vector<std::string>& args, const Env& env) { return KuvIn(work_, args, env); }

  // The requests as lines of text, with the usage counters kept apart. The tables can so state the
  // two independently, and the place of the counter among the other requests is not tested.
  struct Sent {
    std::vector<std::string> requests;
    std::vector<std::string> counters;
  };

  // The requests of the transcript from entry `from` on, set-up left out.
  Sent SentSince(size_t from) {
    Sent s;
    // CommandRequests picks the commands out of the transcript from the given entry on; the rest
    // of the loop turns each one into the line format described at Case.
    for (const kuvutil::RpcMessage& m : clientfixture::CommandRequests(*host_, from)) {
      // The counter is recorded by its data alone; its route and time-out are not compared.
      if (m.Command == "kuvactivity") {
        s.counters.push_back(m.Data.bytes);
        continue;
      }
      std::string line = m.Command;
      if (!m.Route.empty()) line += " @" + m.Route;
      // A message without a request id expects no answer, so its time-out means nothing and
      // "noreply" stands in its place. With an id and a Timeout of 2000 the line goes on with "
      // 2000ms".
      line += m.ReqId.empty() ? " noreply" : " " + std::to_string(m.Timeout) + "ms";
      // A command without data ends after the time-out, as in "getfullconfig 2000ms", with no
      // blank behind it.
      if (!m.Data.bytes.empty()) line += " " + MaskVolatile(m.Data.bytes);
      s.requests.push_back(std::move(line));
    }
    return s;
  }

  // Runs the rows one after another against the same host. The expectations do not stop the loop,
  // so one failing row does not hide the results of the rows after it.
  void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      for (const auto& [command, reply] : c.replies) host_->SetReply(command, reply);
      // The transcript grows over the whole test. Remembering its length before the run limits the
      // comparison below to what this row sent.
      const size_t mark = host_->Transcript().size();
      Output o = Kuv(c.args, RunEnv(c));
      for (const auto& [command, reply] : c.replies) {
        // Undoes the row's replies so that they do not leak into the next row. createblock goes
        // back to its success reply and other commands to an empty one, not to a reply set before
        // RunCases. A table that relies on such a reply must therefore put a row overriding the
        // same command last.
        host_->SetReply(command, command == "createblock" ? CreateBlockReply() : testhost::Reply{});
      }
      EXPECT_EQ(o.code, c.code);
      EXPECT_EQ(o.out, c.out);
      if (c.helpFirst) {
        EXPECT_THAT(o.err, HasSubstr("Usage:"));
        // The two line ends require a blank line between the help and the error. On failure the
        // whole text is printed, as EXPECT_TRUE would show just "false".
        EXPECT_TRUE(o.err.ends_with("\n\n" + c.err)) << o.err;
      } else {
        EXPECT_EQ(o.err, c.err);
      }
      Sent s = SentSince(mark);
      EXPECT_EQ(s.requests, c.sent);
      // An empty counter becomes an empty list and a given one a list of one. A counter that was
      // not expected, a missing one and one sent twice all fail here.
      EXPECT_EQ(s.counters, c.counter.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.counter});
    }
  }

};

// The variable that places a command in a tab. Its value comes back as "tabid":"t-1" in the
// createblock requests and as the scope "tab:t-1" of a badge event.
const Env kInTab = {{"VORNTERM_TABID", "t-1"}};

// Returns s as a JSON string with quotes and escapes, for splicing paths and ids into the expected
// JSON. Q("a") gives three characters: quote, a, quote.
std::string Q(std::string_view s) { return json::Marshal(std::string(s)); }

// --- view, edit, term, launch, web --------------------------------------------

TEST_F(UserCommandsE2ETest, ViewAndEditOpenAPreviewOrAWebBlock) {
  // kuv runs in this directory, so a relative argument is expected back as an absolute path below
  // it.
  const std::string w = work_;
  // view, edit and their aliases check the argument count themselves, which is why these rows
  // expect both the help and an error counter. Called through the alias preview, the message and
  // the counter still say view.
  const std::string noArgs = "Error: no arguments.  kuv view requires a file or URL as an argument argument\n";
  RunCases({
      {.name = "web URL",
       .args = {"view", "https://x.test/a?b=c"},
       .conn = "user@remote",
       .env = kInTab,
       .sent = {R"(createblock 2000ms {"tabid":"t-1","blockdef":{"meta":{"url":"https://x.test/a?b=c","view":"web"}},"focused":true})"},
       .counter = R"({"view":1})"},
      {.name = "edit of a URL is a web block too",
       .args = {"edit", "http://x.test"},
       .env = kInTab,
       .sent = {R"(createblock 2000ms {"tabid":"t-1","blockdef":{"meta":{"url":"http://x.test","view":"web"}},"focused":true})"},
       .counter = R"({"edit":1})"},
      {.name = "a file that does not exist yet, through an alias, on a remote connection",
       .args = {"preview", "new.txt"},
       .conn = "user@remote",
       .env = kInTab,
       .sent = {R"(createblock 2000ms {"tabid":"t-1","blockdef":{"meta":{"connection":"user@remote","file":)" +
                Q(w + "/new.txt") + R"(,"view":"preview"}},"focused":true})"},
       .counter = R"({"view":1})"},
      {.name = "edit magnified",
       .args = {"edit", "-m", "sub/../sub/f.txt"},
       .env = kInTab,
       .sent = {R"(createblock 2000ms {"tabid":"t-1","blockdef":{"meta":{"edit":true,"file":)" + Q(w + "/sub/f.txt") +
                R"(,"view":"preview"}},"magnified":true,"focused":true})"},
       .counter = R"({"edit":1})"},
      {.name = "the working directory",
       .args = {"open", "."},
       .env = kInTab,
       .sent = {R"(createblock 2000ms {"tabid":"t-1","blockdef":{"meta":{"file":)" + Q(w) +
                R"(,"view":"preview"}},"focused":true})"},
       .counter = R"({"view":1})"},
      {.name = "upper-case scheme is a path",
       .args = {"view", "HTTPS://X"},
       .env = kInTab,
       .code = 1,
       .err = "Error: parent directory does not exist: " + Q(w + "/HTTPS:") + "\n",
       .counter = R"({"view":1,"view#error":1})"},
      {.name = "missing parent",
       .args = {"edit", "nodir/x.txt"},
       .env = kInTab,
       .code = 1,
       .err = "Error: parent directory does not exist: " + Q(w + "/nodir") + "\n",
       .counter = R"({"edit":1,"edit#error":1})"},
      {.name = "no argument",
       .args = {"view"},
       .env = kInTab,
       .code = 1,
       .err = noArgs,
       .counter = R"({"view":1,"view#error":1})",
       .helpFirst = true},
      {.name = "two arguments through an alias",
       .args = {"preview", "a", "b"},
       .env = kInTab,
       .code = 1,
       .err = "Error: too many arguments.  kuv view requires exactly one argument\n",
       .counter = R"({"view":1,"view#error":1})",
       .helpFirst = true},
      {.name = "the argument count comes before the tab",
       .args = {"edit"},
       .code = 1,
       .err = "Error: no arguments.  kuv edit requires a file or URL as an argument argument\n",
       .counter = R"({"edit":1,"edit#error":1})",
       .helpFirst = true},
      {.name = "the tab comes before the path",
       .args = {"view", "nodir/x"},
       .code = 1,
       .err = "Error: no VORNTERM_TABID env var set\n",
       .counter = R"({"view":1,"view#error":1})"},
      {.name = "host refuses",
       .args = {"view", "https://x"},
       .env = kInTab,
       .replies = {{"createblock", {.Error = "no such tab"}}},
       .code = 1,
       .err = "Error: running view command: no such tab\n",
       .sent = {R"(createblock 2000ms {"tabid":"t-1","blockdef":{"meta":{"url":"https://x","view":"web"}},"focused":true})"},
       .counter = R"({"view":1,"view#error":1})"},
  });
}

// Unlike view, term does not ask whether its directory exists; it resolves the path against the
// working or home directory and hands it over as "cmd:cwd".
TEST_F(UserCommandsE2ETest, TermOpensAShellInADirectory) {
  // The row with ~/../elsewhere has no tab and still reports the path, so the directory is worked
  // out before the tab is looked up. "~/proj" becomes proj under home_, "later/on" goes below the
  // work directory, and "/" stays as it is. Too many arguments are rejected by the parser, hence
  // no counter in that row.
  RunCases({
      {.name = "working directory",
       .args = {"term"},
       .env = kInTab,
       .out = "terminal block created: " + kNewBlock + "\n",
       .sent = {R"(createblock 5000ms {"tabid":"t-1","blockdef":{"meta":{"cmd:cwd":)" + Q(work_) +
                R"(,"controller":"shell","view":"term"}},"focused":true})"},
       .counter = R"({"term":1})"},
      {.name = "home directory, magnified, remote",
       .args = {"term", "-m", "~/proj"},
       .conn = "box",
       .env = kInTab,
       .out = "terminal block created: " + kNewBlock + "\n",
       .sent = {R"(createblock 5000ms {"tabid":"t-1","blockdef":{"meta":{"cmd:cwd":)" + Q(home_ + "/proj") +
                R"(,"connection":"box","controller":"shell","view":"term"}},"magnified":true,"focused":true})"},
       .counter = R"({"term":1})"},
      {.name = "a relative directory need not exist",
       .args = {"term", "later/on"},
       .env = kInTab,
       .out = "terminal block created: " + kNewBlock + "\n",
       .sent = {R"(createblock 5000ms {"tabid":"t-1","blockdef":{"meta":{"cmd:cwd":)" + Q(work_ + "/later/on") +
                R"(,"controller":"shell","view":"term"}},"focused":true})"},
       .counter = R"({"term":1})"},
      {.name = "the directory is checked before the tab",
       .args = {"term", "~/../elsewhere"},
       .code = 1,
       .err = "Error: potential path traversal detected for path ~/../elsewhere\n",
       .counter = R"({"term":1,"term#error":1})"},
      {.name = "no tab",
       .args = {"term"},
       .code = 1,
       .err = "Error: no VORNTERM_TABID env var set\n",
       .counter = R"({"term":1,"term#error":1})"},
      {.name = "two arguments",
       .args = {"term", "a", "b"},
       .env = kInTab,
       .code = 1,
       .err = "Error: accepts between 0 and 1 arg(s), received 2\n"},
      {.name = "host refuses",
       .args = {"term", "/"},
       .env = kInTab,
       .replies = {{"createblock", {.Error = "tab is gone"}}},
       .code = 1,
       .err = "Error: creating new terminal block: tab is gone\n",
       .sent = {R"(createblock 5000ms {"tabid":"t-1","blockdef":{"meta":{"cmd:cwd":"/","controller":"shell","view":"term"}},"focused":true})"},
       .counter = R"({"term":1,"term#error":1})"},
  });
}

// The configuration is set on the host directly, so it serves all the rows. RunCases empties a
// reply that a row overrides, so the row that makes getfullconfig fail has to stay the last one.
// The widget "both" stands in both maps with different views, and the view in the request tells
// which map was used.
TEST_F(UserCommandsE2ETest, LaunchOpensAConfiguredWidget) {
  // One line: the reply travels inside one message line.
  host_->SetReply("getfullconfig",
                  {.Data = R"({"widgets": {"both": {"blockdef": {"meta": {"view": "fromwidgets"}}},)"
                           R"(            "big": {"magnified": true, "blockdef": {"meta": {"view": "sysinfo"}}}},)"
                           R"( "defaultwidgets": {"both": {"blockdef": {"meta": {"view": "fromdefaults"}}},)"
                           R"(                    "clock": {"display:hidden": true, "blockdef": )"
                           R"({"files": {"f": {"content": "x"}}, "meta": {"view": "clock"}}}}})"});
  // The request has no data. It opens `sent` in every row, even without a tab or with an unknown
  // widget, because the configuration is read before anything else is checked.
  const std::string getConfig = "getfullconfig 2000ms";
  // "big" is magnified by its own configuration and "clock" by the flag; either one is enough. The
  // widget's blockdef is passed on whole, files included. The tab character in the unknown name
  // must come out escaped in the message.
  RunCases({
      {.name = "widgets wins over defaultwidgets",
       .args = {"launch", "both"},
       .env = kInTab,
       .out = "launched widget \"both\": " + kNewBlock + "\n",
       .sent = {getConfig,
                R"(createblock 5000ms {"tabid":"t-1","blockdef":{"meta":{"view":"fromwidgets"}},"focused":true})"},
       .counter = R"({"launch":1})"},
      {.name = "a magnified widget opens magnified",
       .args = {"launch", "big"},
       .env = kInTab,
       .out = "launched widget \"big\": " + kNewBlock + "\n",
       .sent = {getConfig,
                R"(createblock 5000ms {"tabid":"t-1","blockdef":{"meta":{"view":"sysinfo"}},"magnified":true,"focused":true})"},
       .counter = R"({"launch":1})"},
      {.name = "a default widget with its files, hidden or not, magnified by the flag",
       .args = {"launch", "--magnify", "clock"},
       .env = kInTab,
       .out = "launched widget \"clock\": " + kNewBlock + "\n",
       .sent = {getConfig,
                R"(createblock 5000ms {"tabid":"t-1","blockdef":{"files":{"f":{"content":"x"}},"meta":{"view":"clock"}},"magnified":true,"focused":true})"},
       .counter = R"({"launch":1})"},
      {.name = "unknown widget",
       .args = {"launch", "no\tpe"},
       .env = kInTab,
       .code = 1,
       .err = "Error: widget \"no\\tpe\" not found in configuration\n",
       .sent = {getConfig},
       .counter = R"({"launch":1,"launch#error":1})"},
      {.name = "the tab is checked after the configuration",
       .args = {"launch", "both"},
       .code = 1,
       .err = "Error: no VORNTERM_TABID env var set\n",
       .sent = {getConfig},
       .counter = R"({"launch":1,"launch#error":1})"},
      {.name = "no configuration",
       .args = {"launch", "both"},
       .env = kInTab,
       .replies = {{"getfullconfig", {.Error = "config unreadable"}}},
       .code = 1,
       .err = "Error: getting configuration: config unreadable\n",
       .sent = {getConfig},
       .counter = R"({"launch":1,"launch#error":1})"},
  });
}

TEST_F(UserCommandsE2ETest, WebOpenCreatesOrReplacesAWebBlock) {
  // The reply maps the id as it was asked, "2", to a full reference. The createblock request must
  // then hold the object id alone as "targetblockid", without the "block:" in front.
  const std::string resolved = R"({"resolvedids":{"2":)" + Q(kOtherBlock) + "}}";
  // Order of the steps: resolve the block to replace, check the conflict with -m, look up the tab,
  // create. The conflict row has neither tab nor createblock, yet its resolveids request is
  // expected. The first row's literal is delimited with x because its text contains a closing
  // parenthesis followed by a quote, which would end a plain raw string.
  RunCases({
      {.name = "plain, the URL sent as given",
       .args = {"web", "open", "javascript:alert(1)"},
       .env = kInTab,
       .out = "created block " + kNewBlock + "\n",
       .sent = {R"x(createblock 5000ms {"tabid":"t-1","blockdef":{"meta":{"url":"javascript:alert(1)","view":"web"}},"focused":true})x"},
       .counter = R"({"web":1})"},
      {.name = "magnified",
       .args = {"web", "open", "-m", "https://a"},
       .env = kInTab,
       .out = "created block " + kNewBlock + "\n",
       .sent = {R"(createblock 5000ms {"tabid":"t-1","blockdef":{"meta":{"url":"https://a","view":"web"}},"magnified":true,"focused":true})"},
       .counter = R"({"web":1})"},
      {.name = "replace a full reference: nothing resolved, the object id sent",
       .args = {"web", "open", "-r", kOtherBlock, "https://a"},
       .env = kInTab,
       .out = "created block " + kNewBlock + "\n",
       .sent = {R"(createblock 5000ms {"tabid":"t-1","blockdef":{"meta":{"url":"https://a","view":"web"}},"focused":true,"targetblockid":")" +
                std::string(kOtherOid) + R"(","targetaction":"replace"})"},
       .counter = R"({"web":1})"},
      {.name = "replace a block number",
       .args = {"web", "open", "--replace", "2", "https://a"},
       .env = {{"VORNTERM_TABID", "t-1"}, {"VORNTERM_BLOCKID", "b-1"}},
       .replies = {{"resolveids", {.Data = resolved}}},
       .out = "created block " + kNewBlock + "\n",
       .sent = {R"(resolveids 2000ms {"blockid":"b-1","ids":["2"]})",
                R"(createblock 5000ms {"tabid":"t-1","blockdef":{"meta":{"url":"https://a","view":"web"}},"focused":true,"targetblockid":")" +
                    std::string(kOtherOid) + R"(","targetaction":"replace"})"},
       .counter = R"({"web":1})"},
      {.name = "replace and magnified conflict after the resolution, before the tab",
       .args = {"web", "open", "-r", "2", "-m", "https://a"},
       .env = {{"VORNTERM_BLOCKID", "b-1"}},
       .replies = {{"resolveids", {.Data = resolved}}},
       .code = 1,
       .err = "Error: cannot use --replace and --magnified together\n",
       .sent = {R"(resolveids 2000ms {"blockid":"b-1","ids":["2"]})"},
       .counter = R"({"web":1,"web#error":1})"},
      {.name = "replace outside a block",
       .args = {"web", "open", "-r", "2", "https://a"},
       .env = kInTab,
       .code = 1,
       .err = "Error: resolving -r blockid: no VORNTERM_BLOCKID env var set\n",
       .counter = R"({"web":1,"web#error":1})"},
      {.name = "host refuses",
       .args = {"web", "open", "https://a"},
       .env = kInTab,
       .replies = {{"createblock", {.Error = "nope"}}},
       .code = 1,
       .err = "Error: creating block: nope\n",
       .sent = {R"(createblock 5000ms {"tabid":"t-1","blockdef":{"meta":{"url":"https://a","view":"web"}},"focused":true})"},
       .counter = R"({"web":1,"web#error":1})"},
  });
}

// Covers a command of three steps: find the block, ask blockinfo about it, and send webselector to
// the desktop side. These rows expect no usage counter, unlike those of `web open`.
TEST_F(UserCommandsE2ETest, WebGetReadsHtmlOutOfAWebBlock) {
  // A std::string, as the + chains below join it with literals and other strings.
  const std::string oid(kOtherOid);
  // The tab and workspace ids occur nowhere in the command's environment. Their return in the
  // webselector request shows that they were taken from this reply.
  const std::string webInfo = R"({"blockid":")" + oid + R"(","tabid":"t-9","workspaceid":"w-9","block":{"oid":")" + oid +
                              R"(","meta":{"view":"web"}}})";
  // Differs from webInfo in the view alone, which is what decides whether the block is accepted.
  // With this reply no webselector may follow.
  const std::string termInfo = R"({"blockid":")" + oid + R"(","tabid":"t-9","workspaceid":"w-9","block":{"oid":")" +
                               oid + R"(","meta":{"view":"term"}}})";
  const testhost::Reply twoFragments = {.Data = R"(["<a>1</a>","<b>2</b>"])"};
  const std::string blockInfo = "blockinfo 5000ms " + Q(oid);
  // Ends after the comma on purpose: each row adds its own "opts" and closes the object. Without
  // flags the options are an empty object; --inner and --all add a key each. The ">" of the
  // selector is escaped in the request's JSON.
  const std::string selector = R"(webselector @electron 5000ms {"workspaceid":"w-9","blockid":")" + oid +
                               R"(","tabid":"t-9","selector":"div \u003e a",)";
  // The rows give -b before the command as well as after the arguments, and both must work. A null
  // reply with --json is printed as null and is not turned into an empty array.
  RunCases({
      {.name = "lines",
       .args = {"-b", kOtherBlock, "web", "get", "div > a"},
       .replies = {{"blockinfo", {.Data = webInfo}}, {"webselector", twoFragments}},
       .out = "<a>1</a>\n<b>2</b>\n",
       .sent = {blockInfo, selector + R"("opts":{}})"}},
      {.name = "json with both options",
       .args = {"web", "get", "--inner", "--all", "--json", "div > a", "-b", kOtherBlock},
       .replies = {{"blockinfo", {.Data = webInfo}}, {"webselector", twoFragments}},
       .out = "[\n  \"\\u003ca\\u003e1\\u003c/a\\u003e\",\n  \"\\u003cb\\u003e2\\u003c/b\\u003e\"\n]\n",
       .sent = {blockInfo, selector + R"("opts":{"all":true,"inner":true}})"}},
      {.name = "an absent list as json",
       .args = {"web", "get", "--json", "div > a", "-b", kOtherBlock},
       .replies = {{"blockinfo", {.Data = webInfo}}, {"webselector", {.Data = "null"}}},
       .out = "null\n",
       .sent = {blockInfo, selector + R"("opts":{}})"}},
      {.name = "not a web block",
       .args = {"-b", kOtherBlock, "web", "get", "div > a"},
       .replies = {{"blockinfo", {.Data = termInfo}}},
       .code = 1,
       .err = "Error: block " + oid + " is not a web block\n",
       .sent = {blockInfo}},
      {.name = "the selector's error unchanged",
       .args = {"-b", kOtherBlock, "web", "get", "div > a"},
       .replies = {{"blockinfo", {.Data = webInfo}}, {"webselector", {.Error = "bad selector"}}},
       .code = 1,
       .err = "Error: bad selector\n",
       .sent = {blockInfo, selector + R"("opts":{}})"}},
      {.name = "outside a block the prefix stands twice",
       .args = {"web", "get", "a"},
       .code = 1,
       .err = "Error: resolving blockid: resolving blockid: no VORNTERM_BLOCKID env var set\n"},
  });
}

// --- ssh, wsl ---------------------------------------------------------------

TEST_F(UserCommandsE2ETest, SshSwitchesOrOpensATerminalOnTheTarget) {
  // Left open after "connection": so that each row can add the name and the closing braces. The
  // working directory is sent as null in the same request that changes the connection.
  const std::string setMeta = R"(setmeta 5000ms {"oref":"block:b-1","meta":{"cmd:cwd":null,"connection":)";
  // The rule for the target as a whole, checked after -l and -p have been worked in. That is why a
  // login of "-oProxyCommand=sh" with the plain host "host" is refused too.
  const std::string rule = ": must not begin with \"-\" or contain blanks or control characters";
  // For targets that begin harmlessly but have a part with a leading "-", such as the host in
  // "user@-oProxyCommand=sh".
  const std::string partRule = ": its user, host and port must not begin with \"-\"";
  // Both ends of the range are tested: 65535 is accepted in the first table, while 0 and 65536 are
  // refused in kBadParts.
  const std::string portRule = ": its port must be a number from 1 to 65535";
  const std::string hostRule = ": it names no host";
  // A valid target leads to connconnect and then to setmeta, or to createblock with -n. A failed
  // connconnect does not stop the command, but a failed setmeta does. -p replaces the port in the
  // target and drops it when it is 22, so "user@host:2200" with -p 22 becomes "user@host"; without
  // -l and -p the target is left alone and "me@h:22" keeps its port. "logblockid" is absent when
  // the token names no block.
  RunCases({
      {.name = "port 22 is dropped",
       .args = {"ssh", "-p", "22", "user@host:2200"},
       .blockId = "b-1",
       .err = "switched connection to \"user@host\"\n",
       .sent = {R"(connconnect 60000ms {"host":"user@host","keywords":{},"logblockid":"b-1"})",
                setMeta + R"("user@host"}})"},
       .counter = R"({"ssh":1})"},
      {.name = "login added",
       .args = {"ssh", "-l", "root", "host"},
       .blockId = "b-1",
       .err = "switched connection to \"root@host\"\n",
       .sent = {R"(connconnect 60000ms {"host":"root@host","keywords":{},"logblockid":"b-1"})",
                setMeta + R"("root@host"}})"},
       .counter = R"({"ssh":1})"},
      {.name = "identity files, the target untouched",
       .args = {"ssh", "-i", "a", "--identityfile", "b,c", "me@h:22"},
       .blockId = "b-1",
       .err = "switched connection to \"me@h:22\"\n",
       .sent = {R"(connconnect 60000ms {"host":"me@h:22","keywords":{"ssh:identityfile":["a","b,c"]},"logblockid":"b-1"})",
                setMeta + R"("me@h:22"}})"},
       .counter = R"({"ssh":1})"},
      {.name = "a failed connection still switches",
       .args = {"ssh", "h"},
       .blockId = "b-1",
       .replies = {{"connconnect", {.Error = "connection refused"}}},
       .err = "switched connection to \"h\"\n",
       .sent = {R"(connconnect 60000ms {"host":"h","keywords":{},"logblockid":"b-1"})", setMeta + R"("h"}})"},
       .counter = R"({"ssh":1})"},
      {.name = "new block outside any block",
       .args = {"ssh", "--new", "h"},
       .env = kInTab,
       .out = "new terminal block created with connection to \"h\": " + kNewBlock + "\n",
       .sent = {R"(connconnect 60000ms {"host":"h","keywords":{}})",
                R"(createblock 5000ms {"tabid":"t-1","blockdef":{"meta":{"connection":"h","controller":"shell","view":"term"}},"focused":true})"},
       .counter = R"({"ssh":1})"},
      {.name = "new block needs the tab, after connecting",
       .args = {"ssh", "-n", "h"},
       .blockId = "b-1",
       .code = 1,
       .err = "Error: no VORNTERM_TABID env var set\n",
       .sent = {R"(connconnect 60000ms {"host":"h","keywords":{},"logblockid":"b-1"})"},
       .counter = R"({"ssh":1,"ssh#error":1})"},
      {.name = "no block in the token",
       .args = {"ssh", "h"},
       .code = 1,
       .err = "Error: cannot determine blockid (not in JWT)\n",
       .counter = R"({"ssh":1,"ssh#error":1})"},
      {.name = "unparseable target with a login",
       .args = {"ssh", "-l", "root", "bad/host"},
       .blockId = "b-1",
       .code = 1,
       .err = "Error: invalid format of user@host argument\n",
       .counter = R"({"ssh":1,"ssh#error":1})"},
      {.name = "an option for the host's ssh",
       .args = {"ssh", "--", "-oProxyCommand=sh"},
       .blockId = "b-1",
       .code = 1,
       .err = "Error: invalid ssh target \"-oProxyCommand=sh\"" + rule + "\n",
       .counter = R"({"ssh":1,"ssh#error":1})"},
      {.name = "an option made by the login override",
       .args = {"ssh", "-l", "-oProxyCommand=sh", "host"},
       .blockId = "b-1",
       .code = 1,
       .err = "Error: invalid ssh target \"-oProxyCommand=sh@host\"" + rule + "\n",
       .counter = R"({"ssh":1,"ssh#error":1})"},
      {.name = "the largest port",
       .args = {"ssh", "-p", "65535", "-l", "me", "host:2200"},
       .blockId = "b-1",
       .err = "switched connection to \"me@host:65535\"\n",
       .sent = {R"(connconnect 60000ms {"host":"me@host:65535","keywords":{},"logblockid":"b-1"})",
                setMeta + R"("me@host:65535"}})"},
       .counter = R"({"ssh":1})"},
      {.name = "an untouched target with a bracketed address",
       .args = {"ssh", "me@[::1]:2200"},
       .blockId = "b-1",
       .err = "switched connection to \"me@[::1]:2200\"\n",
       .sent = {R"(connconnect 60000ms {"host":"me@[::1]:2200","keywords":{},"logblockid":"b-1"})",
                setMeta + R"("me@[::1]:2200"}})"},
       .counter = R"({"ssh":1})"},
      {.name = "blanks and controls",
       .args = {"ssh", "-n", "h -v"},
       .env = kInTab,
       .code = 1,
       .err = "Error: invalid ssh target \"h -v\"" + rule + "\n",
       .counter = R"({"ssh":1,"ssh#error":1})"},
      {.name = "a control character",
       .args = {"ssh", "h\x1b[2J"},
       .blockId = "b-1",
       .code = 1,
       .err = "Error: invalid ssh target \"h\\x1b[2J\"" + rule + "\n",
       .counter = R"({"ssh":1,"ssh#error":1})"},
      {.name = "the block refuses",
       .args = {"ssh", "h"},
       .blockId = "b-1",
       .replies = {{"setmeta", {.Error = "not a terminal"}}},
       .code = 1,
       .err = "Error: setting connection in block: not a terminal\n",
       .sent = {R"(connconnect 60000ms {"host":"h","keywords":{},"logblockid":"b-1"})", setMeta + R"("h"}})"},
       .counter = R"({"ssh":1,"ssh#error":1})"},
      {.name = "two targets",
       .args = {"ssh", "a", "b"},
       .blockId = "b-1",
       .code = 1,
       .err = "Error: accepts 1 arg(s), received 2\n"},
  });

  // Each part of the target on its own, after -l and -p.
  struct BadPart {
    // The words after "ssh", which the loop below puts in front.
    std::vector<std::string> args;
    // The target as the message quotes it, with -l and -p already applied, so it can differ from
    // what was typed: -p 0 and host give "host:0".
    std::string target;
    // Refers to one of the rule strings above. They are declared before the table in the same test
    // and so outlive it.
    const std::string& rule;
  };
  // Bad ports get the port rule even when they begin with "-". The same target is reached in two
  // ways, through -p and written out as "host:...", and must give the same message both times. In
  // the second row neither the login nor the host argument begins with "-", yet the joined target
  // is refused.
  const BadPart kBadParts[] = {
      {{"user@-oProxyCommand=sh"}, "user@-oProxyCommand=sh", partRule},
      {{"-l", "me@-oProxyCommand=sh", "host"}, "me@-oProxyCommand=sh@host", partRule},
      {{"-p", "-oProxyCommand=sh", "host"}, "host:-oProxyCommand=sh", portRule},
      {{"host:-oProxyCommand=sh"}, "host:-oProxyCommand=sh", portRule},
      {{"[::1]:-oProxyCommand=sh"}, "[::1]:-oProxyCommand=sh", portRule},
      {{"-p", "0", "host"}, "host:0", portRule},
      {{"host:65536"}, "host:65536", portRule},
      // An empty connection name is the host's own machine.
      {{""}, "", hostRule},
      {{"user@"}, "user@", hostRule},
      {{":2200"}, ":2200", hostRule},
  };
  std::vector<Case> cases;
  for (const BadPart& b : kBadParts) {
    std::vector<std::string> args = {"ssh"};
    args.insert(args.end(), b.args.begin(), b.args.end());
    // `sent` stays empty in these rows, so the target has to be refused before connconnect. The
    // block is in the token, which rules out the missing-block error as the reason.
    cases.push_back({.name = b.target,
                     .args = args,
                     .blockId = "b-1",
                     .code = 1,
                     .err = "Error: invalid ssh target " + base::Quote(b.target) + b.rule + "\n",
                     .counter = R"({"ssh":1,"ssh#error":1})"});
  }
  RunCases(cases);
}

TEST_F(UserCommandsE2ETest, WslSwitchesTheBlockToADistribution) {
  const std::string setMeta = R"(setmeta 5000ms {"oref":"block:b-1","meta":{"connection":"wsl://Ubuntu"}})";
  const std::string rule = ": must not begin with \"-\" or contain blanks or control characters";
  RunCases({
      {.name = "bare name",
       .args = {"wsl", "-d", "Ubuntu"},
       .blockId = "b-1",
       .err = "switched connection to \"wsl://Ubuntu\"\n",
       .sent = {setMeta},
       .counter = R"({"wsl":1})"},
      {.name = "full connection name",
       .args = {"wsl", "--distribution", "wsl://Ubuntu"},
       .blockId = "b-1",
       .err = "switched connection to \"wsl://Ubuntu\"\n",
       .sent = {setMeta},
       .counter = R"({"wsl":1})"},
      {.name = "the host's default",
       .args = {"wsl"},
       .blockId = "b-1",
       .replies = {{"wsldefaultdistro", {.Data = R"("Ubuntu")"}}},
       .err = "switched connection to \"wsl://Ubuntu\"\n",
       .sent = {"wsldefaultdistro 5000ms", setMeta},
       .counter = R"({"wsl":1})"},
      {.name = "the default is asked for before the block is checked",
       .args = {"wsl"},
       .replies = {{"wsldefaultdistro", {.Data = R"("Ubuntu")"}}},
       .code = 1,
       .err = "Error: cannot determine blockid (not in JWT)\n",
       .sent = {"wsldefaultdistro 5000ms"},
       .counter = R"({"wsl":1,"wsl#error":1})"},
      {.name = "no default",
       .args = {"wsl"},
       .blockId = "b-1",
       .replies = {{"wsldefaultdistro", {.Error = "wsl is not installed"}}},
       .code = 1,
       .err = "Error: wsl is not installed\n",
       .sent = {"wsldefaultdistro 5000ms"},
       .counter = R"({"wsl":1,"wsl#error":1})"},
      {.name = "an option for the host's wsl",
       .args = {"wsl", "-d", "--exec"},
       .blockId = "b-1",
       .code = 1,
       .err = "Error: invalid distribution name \"--exec\"" + rule + "\n",
       .counter = R"({"wsl":1,"wsl#error":1})"},
      {.name = "an option behind the prefix",
       .args = {"wsl", "-d", "wsl://-u"},
       .blockId = "b-1",
       .code = 1,
       .err = "Error: invalid distribution name \"wsl://-u\"" + rule + "\n",
       .counter = R"({"wsl":1,"wsl#error":1})"},
      {.name = "a blank",
       .args = {"wsl", "-d", "Ubuntu 24"},
       .blockId = "b-1",
       .code = 1,
       .err = "Error: invalid distribution name \"Ubuntu 24\"" + rule + "\n",
       .counter = R"({"wsl":1,"wsl#error":1})"},
      {.name = "a positional argument",
       .args = {"wsl", "Ubuntu"},
       .blockId = "b-1",
       .code = 1,
       .err = "Error: unknown command \"Ubuntu\" for \"kuv wsl\"\n"},
  });
}

// --- notify, tabindicator ---------------------------------------------------

TEST_F(UserCommandsE2ETest, NotifyAsksTheDesktopSide) {
  // The request goes to the desktop side by its route and needs neither a tab nor a block. The
  // title "Kuv Notify" stands in when -t is not given. An empty title given on purpose is
  // respected and its key is left out of the data, just as "silent" is when the flag is absent.
  RunCases({
      {.name = "message only",
       .args = {"notify", "build done"},
       .sent = {R"(notify @electron 2000ms {"title":"Kuv Notify","body":"build done"})"},
       .counter = R"({"notify":1})"},
      {.name = "title and silent",
       .args = {"notify", "-t", "CI", "-s", "green"},
       .sent = {R"(notify @electron 2000ms {"title":"CI","body":"green","silent":true})"},
       .counter = R"({"notify":1})"},
      {.name = "empty title",
       .args = {"notify", "--title", "", "x"},
       .sent = {R"(notify @electron 2000ms {"body":"x"})"},
       .counter = R"({"notify":1})"},
      {.name = "host refuses",
       .args = {"notify", "x"},
       .replies = {{"notify", {.Error = "notifications are off"}}},
       .code = 1,
       .err = "Error: sending notification: notifications are off\n",
       .sent = {R"(notify @electron 2000ms {"title":"Kuv Notify","body":"x"})"},
       .counter = R"({"notify":1,"notify#error":1})"},
      {.name = "no message",
       .args = {"notify"},
       .code = 1,
       .err = "Error: accepts 1 arg(s), received 0\n"},
      {.name = "two messages",
       .args = {"notify", "a", "b"},
       .code = 1,
       .err = "Error: accepts 1 arg(s), received 2\n"},
  });
}

// The command publishes an event without waiting for a reply and then, with --beep, rings the bell
// and does wait for it.
TEST_F(UserCommandsE2ETest, TabIndicatorPublishesABadgeEvent) {
  // Comes before any other text on standard error, also when the command fails later. The row with
  // two icons lacks it, since the argument parser stops that command before it starts.
  const std::string deprecated = "tabindicator is deprecated, use 'kuv badge' instead\n";
  // --tabid wins over the environment: with t-1 set and t-2 given, both the scope and the
  // reference say t-2. A clear event has "clear" where the badge would be. When the bell fails,
  // the event has already gone out, so the row expects both requests together with exit code 1.
  RunCases({
      {.name = "defaults",
       .args = {"tabindicator"},
       .env = kInTab,
       .out = "tab indicator set\n",
       .err = deprecated,
       .sent = {R"(eventpublish noreply {"event":"badge","scopes":["tab:t-1"],"data":{"oref":"tab:t-1","badge":{"badgeid":"<v7>","icon":"bell","priority":10}}})"},
       .counter = R"({"tabindicator":1})"},
      {.name = "icon, colour, priority, tab given",
       .args = {"tabindicator", "star", "--color", "red", "--priority", "2.5", "--tabid", "t-2"},
       .env = kInTab,
       .out = "tab indicator set\n",
       .err = deprecated,
       .sent = {R"(eventpublish noreply {"event":"badge","scopes":["tab:t-2"],"data":{"oref":"tab:t-2","badge":{"badgeid":"<v7>","icon":"star","color":"red","priority":2.5}}})"},
       .counter = R"({"tabindicator":1})"},
      {.name = "clear with the bell",
       .args = {"tabindicator", "--clear", "--beep"},
       .env = kInTab,
       .out = "tab indicator cleared\n",
       .err = deprecated,
       .sent = {R"(eventpublish noreply {"event":"badge","scopes":["tab:t-1"],"data":{"oref":"tab:t-1","clear":true}})",
                "electronsystembell @electron 5000ms"},
       .counter = R"({"tabindicator":1})"},
      {.name = "the bell fails",
       .args = {"tabindicator", "--clear", "--beep"},
       .env = kInTab,
       .replies = {{"electronsystembell", {.Error = "no sound"}}},
       .code = 1,
       .err = deprecated + "Error: playing system bell: no sound\n",
       .sent = {R"(eventpublish noreply {"event":"badge","scopes":["tab:t-1"],"data":{"oref":"tab:t-1","clear":true}})",
                "electronsystembell @electron 5000ms"},
       .counter = R"({"tabindicator":1,"tabindicator#error":1})"},
      {.name = "outside a tab",
       .args = {"tabindicator"},
       .code = 1,
       .err = deprecated + "Error: no tab id specified (use --tabid or set VORNTERM_TABID)\n",
       .counter = R"({"tabindicator":1,"tabindicator#error":1})"},
      {.name = "two icons",
       .args = {"tabindicator", "a", "b"},
       .env = kInTab,
       .code = 1,
       .err = "Error: accepts at most 1 arg(s), received 2\n"},
  });
}

// The tables mask the badge id, so they cannot tell whether two runs share one. This test compares
// the ids themselves.
TEST_F(UserCommandsE2ETest, TabIndicatorMakesAFreshBadgeIdEachRun) {
  Case c{.args = {"tabindicator"}, .env = kInTab};
  std::vector<std::string> ids;
  // Two separate processes, so an id that is fixed or derived from the arguments would come out
  // the same twice.
  for (int i = 0; i < 2; ++i) {
    Output o = Kuv(c.args, RunEnv(c));
    ASSERT_EQ(o.code, 0) << o.err;
  }
  // Received gives the events of both runs, as the host's record is not cleared between them.
  for (const kuvutil::RpcMessage& m : host_->Received("eventpublish")) {
    auto v = json::Parse(m.Data.bytes);
    ASSERT_TRUE(v.ok());
    const json::Value* id = v->Find("data")->Find("badge")->Find("badgeid");
    ASSERT_NE(id, nullptr);
    auto uuid = base::UUID::Parse(id->AsString());
    ASSERT_TRUE(uuid.ok());
    EXPECT_EQ(uuid->Version(), 7);
    ids.push_back(id->AsString());
  }
  // Makes sure that both runs published an event before the two entries are read by index.
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
}

// --- secret -----------------------------------------------------------------

TEST_F(UserCommandsE2ETest, SecretCommandsPassNamesAndValuesToTheHost) {
  // Shared by get and delete, which check the name themselves before they ask the host. set does
  // not apply this rule, as its row with "my-key" shows.
  const std::string invalid =
      "Error: invalid secret name: must start with a letter and contain only letters, numbers, and underscores\n";
  // set asks where the host keeps secrets before it sends one; get, list and delete do not send
  // this request.
  const std::string backend = "getsecretslinuxstoragebackend 2000ms";
  const testhost::Reply keyring = {.Data = R"("gnome_libsecret")"};
  // The usage data of a failure inside the command. The row where the parser rejects `secret list
  // x` has no counter instead.
  const std::string failed = R"({"secret":1,"secret#error":1})";
  // set splits at the first equals sign, so "TOKEN=ab=cd" is the name TOKEN with the value "ab=cd"
  // and "EMPTY=" an empty value. Format and name are checked before anything is sent, then the
  // store, then setsecrets goes out. With "basic_text" as the store the value must not leave the
  // process. list keeps the host's order and escapes control characters, so a name with a line end
  // still takes one line.
  std::vector<Case> cases = {
      {.name = "get",
       .args = {"secret", "get", "API_KEY"},
       .replies = {{"getsecrets", {.Data = R"({"API_KEY":"s3=cr t"})"}}},
       .out = "s3=cr t\n",
       .sent = {R"(getsecrets 2000ms ["API_KEY"])"},
       .counter = R"({"secret":1})"},
      {.name = "get a one-letter name the host does not hold",
       .args = {"secret", "get", "a"},
       .replies = {{"getsecrets", {.Data = "{}"}}},
       .code = 1,
       .err = "Error: secret not found: a\n",
       .sent = {R"(getsecrets 2000ms ["a"])"},
       .counter = failed},
      {.name = "set: the value keeps further equals signs",
       .args = {"secret", "set", "TOKEN=ab=cd"},
       .replies = {{"getsecretslinuxstoragebackend", keyring}},
       .out = "secret set: TOKEN\n",
       .sent = {backend, R"(setsecrets 2000ms {"TOKEN":"ab=cd"})"},
       .counter = R"({"secret":1})"},
      {.name = "set an empty value",
       .args = {"secret", "set", "EMPTY="},
       .out = "secret set: EMPTY\n",
       .sent = {backend, R"(setsecrets 2000ms {"EMPTY":""})"},
       .counter = R"({"secret":1})"},
      {.name = "set sends a name get would refuse",
       .args = {"secret", "set", "my-key=v"},
       .replies = {{"getsecretslinuxstoragebackend", keyring}},
       .out = "secret set: my-key\n",
       .sent = {backend, R"(setsecrets 2000ms {"my-key":"v"})"},
       .counter = R"({"secret":1})"},
      {.name = "set without a store",
       .args = {"secret", "set", "K=hunter2"},
       .replies = {{"getsecretslinuxstoragebackend", {.Data = R"("basic_text")"}}},
       .code = 1,
       .err = "Error: No appropriate secret manager found, cannot set secrets\n",
       .sent = {backend},
       .counter = failed},
      {.name = "set refused by the host",
       .args = {"secret", "set", "K=hunter2"},
       .replies = {{"setsecrets", {.Error = "store locked"}}},
       .code = 1,
       .err = "Error: setting secret: store locked\n",
       .sent = {backend, R"(setsecrets 2000ms {"K":"hunter2"})"},
       .counter = failed},
      {.name = "set without equals sign",
       .args = {"secret", "set", "hunter2"},
       .code = 1,
       .err = "Error: invalid format: expected [name]=[value]\n",
       .counter = failed},
      {.name = "set without a name",
       .args = {"secret", "set", "=hunter2"},
       .code = 1,
       .err = "Error: secret name cannot be empty\n",
       .counter = failed},
      {.name = "list in the host's order",
       .args = {"secret", "list"},
       .replies = {{"getsecretsnames", {.Data = R"(["b","a"])"}}},
       .out = "b\na\n",
       .sent = {"getsecretsnames 2000ms"},
       .counter = R"({"secret":1})"},
      {.name = "list escapes control characters in the host's names",
       .args = {"secret", "list"},
       .replies = {{"getsecretsnames", {.Data = R"(["a\nforged","\u001b[31mred","tab\there","caf\u00e9"])"}}},
       .out = "a\\nforged\n\\x1b[31mred\ntab\\there\ncaf\u00e9\n",
       .sent = {"getsecretsnames 2000ms"},
       .counter = R"({"secret":1})"},
      {.name = "list fails",
       .args = {"secret", "list"},
       .replies = {{"getsecretsnames", {.Error = "locked"}}},
       .code = 1,
       .err = "Error: listing secrets: locked\n",
       .sent = {"getsecretsnames 2000ms"},
       .counter = failed},
      {.name = "delete sends null, without asking for the store",
       .args = {"secret", "delete", "K_2"},
       .out = "secret deleted: K_2\n",
       .sent = {R"(setsecrets 2000ms {"K_2":null})"},
       .counter = R"({"secret":1})"},
      {.name = "ui",
       .args = {"secret", "ui"},
       .env = kInTab,
       .sent = {R"(createblock 2000ms {"tabid":"t-1","blockdef":{"meta":{"file":"secrets","view":"vornconfig"}},"focused":true})"},
       .counter = R"({"secret":1})"},
      {.name = "ui magnified",
       .args = {"secret", "ui", "-m"},
       .env = kInTab,
       .sent = {R"(createblock 2000ms {"tabid":"t-1","blockdef":{"meta":{"file":"secrets","view":"vornconfig"}},"magnified":true,"focused":true})"},
       .counter = R"({"secret":1})"},
      {.name = "ui outside a tab",
       .args = {"secret", "ui"},
       .code = 1,
       .err = "Error: no VORNTERM_TABID env var set\n",
       .counter = failed},
      {.name = "list takes no argument",
       .args = {"secret", "list", "x"},
       .code = 1,
       .err = "Error: unknown command \"x\" for \"kuv secret list\"\n"},
  };
  // Each name breaks the rule in its own way: a leading digit, a dash, a dot, a leading
  // underscore, nothing at all. Crossed with get and delete this adds ten rows, none of which may
  // send a request.
  for (const std::string name : {"1abc", "a-b", "a.b", "_a", ""}) {
    for (const std::string sub : {"get", "delete"}) {
      cases.push_back({.name = sub + " " + name, .args = {"secret", sub, name}, .code = 1, .err = invalid,
                       .counter = failed});
    }
  }
  RunCases(cases);
}

// Every user can read a process's command line while it runs: the value
// given to `secret set` is gone from it once the command has read it, while
// the command still waits for the host.
TEST_F(UserCommandsE2ETest, SecretSetTakesItsValueOutOfTheCommandLine) {
  // A random part in the name keeps the search below from finding kuv processes of another test
  // run on the same machine.
  const std::string name = "KUV_SCRUB_" + base::UUID::NewV4().String().substr(0, 8);
  std::vector<std::string> seen;  // the command lines of kuv processes setting that name
  // The host calls Before when the request arrives, while kuv waits for the answer, so the process
  // is sure to be alive when /proc is read. This is the first request of `secret set`, sent after
  // the arguments were read and before the value goes to the host.
  host_->SetReply("getsecretslinuxstoragebackend",
                  {.Data = R"("gnome_libsecret")", .Before = [&](const kuvutil::RpcMessage&) {
                     // Entries that are not processes have no cmdline file below them. The stream
                     // then fails to open and gives an empty string, which matches nothing.
                     for (const auto& e : std::filesystem::directory_iterator("/proc")) {
                       std::ifstream in(e.path() / "cmdline", std::ios::binary);
                       // The extra parentheses around the first iterator keep this line from being
                       // read as the declaration of a function.
                       std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                       // The kernel separates the arguments with NUL bytes, so "set", a NUL and
                       // the name pin down two neighbouring arguments. The length 4 is given
                       // because a string built from the literal alone would end before its NUL.
                       // The name and the equals sign must still be there; only what follows them
                       // is expected to be gone.
                       if (cmdline.find(std::string("set\0", 4) + name + "=") != std::string::npos) {
                         seen.push_back(cmdline);
                       }
                     }
                   }});
  Output o = Kuv({"secret", "set", name + "=hunter2-value"}, RunEnv(Case{}));
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "secret set: " + name + "\n");
  // Without a match the next check would have nothing to look at, so finding the process exactly
  // once is part of the proof.
  ASSERT_EQ(seen.size(), 1u);
  // Looks for the beginning of the value, so a value that was cut short but not removed fails as
  // well.
  EXPECT_THAT(seen[0], ::testing::Not(HasSubstr("hunter2")));
  // The host still got the value.
  auto set = host_->Received("setsecrets");
  ASSERT_EQ(set.size(), 1u);
  // Removing the value from the command line must not damage the copy that is sent.
  EXPECT_EQ(set[0].Data.bytes, R"({")" + name + R"(":"hunter2-value"})");
}

// A name or path that is not UTF-8 would reach the host with U+FFFD in
// place of each bad byte, naming another file (`file rm` of caf\xe9.txt
// removed caf\uFFFD.txt), program or host: it is refused before anything is
// sent, whether given as an argument or made from the working directory.
// Free text is not a name and keeps its replacement.
TEST_F(UserCommandsE2ETest, NamesThatAreNotUtf8AreRefusedBeforeAnythingIsSent) {
  // The byte 0xE9 starts a three-byte sequence in UTF-8, and the dot after it cannot continue one,
  // so the name is invalid.
  const std::string bad = "caf\xe9.txt";
  const std::string quoted = base::Quote(bad);
  // Symbolic links are resolved here, and the expected absolute names below are built on the
  // result.
  const std::string work = std::filesystem::canonical(work_).string();
  // For commands that make the path absolute before they check it: editor, term, run --cwd and
  // setbg. Their message quotes the whole path, while view, edit and the file commands quote the
  // argument as typed.
  const std::string absQuoted = base::Quote(work + "/" + bad);
  auto refused = [](const std::string& q) { return "Error: " + q + " is not valid UTF-8\n"; };
  struct Row {
    std::vector<std::string> args;
    std::string err;
    std::string counter;  // the counter's name; "" for none (the command exits 0)
  };
  // A row for each way a name can get in: a positional argument, the second of two, the value of
  // an option, or a word of the command to run. For `secret set` a bad name is quoted, but a bad
  // value is only referred to by its name.
  const Row kRows[] = {
      {{"file", "cat", bad}, refused(quoted), "file"},
      {{"file", "rm", bad}, refused(quoted), "file"},
      {{"file", "info", bad}, refused(quoted), "file"},
      {{"file", "write", bad}, refused(quoted), "file"},
      {{"file", "append", bad}, refused(quoted), "file"},
      {{"file", "ls", bad}, refused(quoted), "file"},
      {{"file", "cp", bad, "x.txt"}, refused(quoted), "file"},
      {{"file", "mv", "x.txt", bad}, refused(quoted), "file"},
      {{"view", bad}, refused(quoted), "view"},
      {{"edit", bad}, refused(quoted), "edit"},
      {{"editor", bad}, refused(absQuoted), "editor"},
      {{"editconfig", bad}, refused(quoted), "editconfig"},
      {{"term", bad}, refused(absQuoted), "term"},
      {{"run", "--cwd", bad, "--", "ls"}, refused(absQuoted), "run"},
      // The host would run cat on another file, or another program.
      {{"run", "--", "cat", "a.txt", bad}, refused(quoted), "run"},
      {{"run", "--", bad}, refused(quoted), "run"},
      {{"run", "-c", "cat " + bad}, refused(base::Quote("cat " + bad)), "run"},
      {{"setbg", "-b", kOtherBlock, bad}, refused(absQuoted), "setbg"},
      {{"ssh", "-i", bad, "h"}, refused(quoted), "ssh"},
      {{"ssh", "h\xe9"}, refused(base::Quote("h\xe9")), "ssh"},
      {{"ssh", "-l", "u\xe9", "h"}, refused(base::Quote("u\xe9")), "ssh"},
      {{"wsl", "-d", "Deb\xe9"}, refused(base::Quote("Deb\xe9")), "wsl"},
      {{"secret", "set", "K\xe9=v"}, refused(base::Quote("K\xe9")), "secret"},
      // The value is never shown, not even quoted.
      {{"secret", "set", "K=v\xe9"}, "Error: the value of secret \"K\" is not valid UTF-8\n", "secret"},
      // It prints its own failures and exits 0.
      {{"readfile", "-b", kOtherBlock, bad}, "[error] " + quoted + " is not valid UTF-8\n", ""},
  };
  std::vector<Case> cases;
  for (const Row& r : kRows) {
    // Block and tab are both given, so that a missing one cannot be the reason for the failure.
    // `sent` is left empty, which is the point of the test. A counter name "file" becomes
    // {"file":1,"file#error":1}.
    cases.push_back({.name = base::Join(r.args, " "),
                     .args = r.args,
                     .blockId = "b-1",
                     .env = kInTab,
                     .code = r.counter.empty() ? 0 : 1,
                     .err = r.err,
                     .counter = r.counter.empty() ? "" : "{\"" + r.counter + "\":1,\"" + r.counter + "#error\":1}"});
  }
  RunCases(cases);

  // A relative name in a working directory whose own name is not UTF-8.
  const std::string badDir = work + "/d\xff";
  // The byte 0xFF occurs nowhere in UTF-8, but a Linux file name may hold any byte except the
  // slash and NUL, so such a directory can exist.
  std::filesystem::create_directories(badDir);
  // Both runs below are checked together against this mark.
  const size_t mark = host_->Transcript().size();
  Output o = KuvIn(badDir, {"file", "cat", "notes.txt"}, RunEnv(Case{}));
  EXPECT_EQ(o.code, 1);
  // The argument itself is fine here. The message shows the full address that was made from it and
  // the working directory, since that is where the bad byte is.
  EXPECT_EQ(o.err, refused(base::Quote("kuv://local" + badDir + "/notes.txt")));
  o = KuvIn(badDir, {"term"}, RunEnv(Case{.env = kInTab}));
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, refused(base::Quote(badDir)));
  // Looks at the requests alone; usage counters are collected separately and do not matter here.
  EXPECT_TRUE(SentSince(mark).requests.empty());
}

// The rows go through set with a success, a refusal by the host, a failing or unknown store and
// one argument too many, and through a get that fails. What each run prints is searched for the
// value; exit codes and messages are left to the table above.
TEST_F(UserCommandsE2ETest, SecretValuesAppearOnlyWhereTheUserAskedForThem) {
  // Every failure of set, and its success, leaves the value out of what the
  // user sees; only get prints a value.
  struct SetCase {
    std::vector<std::string> args;
    // Replies for this row alone, emptied again after the run as in RunCases. createblock is not
    // among them, so it needs no special care.
    std::map<std::string, testhost::Reply> replies;
  };
  const SetCase kCases[] = {
      {{"secret", "set", "K=hunter2"}, {}},
      {{"secret", "set", "K=hunter2"}, {{"setsecrets", {.Error = "refused"}}}},
      {{"secret", "set", "K=hunter2"}, {{"getsecretslinuxstoragebackend", {.Error = "no dbus"}}}},
      {{"secret", "set", "K=hunter2"}, {{"getsecretslinuxstoragebackend", {.Data = R"("unknown")"}}}},
      {{"secret", "set", "K=hunter2", "extra"}, {}},
      {{"secret", "get", "K"}, {{"getsecrets", {.Error = "refused"}}}},
  };
  for (const SetCase& c : kCases) {
    SCOPED_TRACE(c.args[2]);
    for (const auto& [command, reply] : c.replies) host_->SetReply(command, reply);
    Output o = Kuv(c.args, RunEnv(Case{}));
    for (const auto& [command, reply] : c.replies) host_->SetReply(command, {});
    // Both streams are joined, so one check covers standard output and standard error.
    EXPECT_THAT(o.out + o.err, ::testing::Not(HasSubstr("hunter2")));
  }
}

// --- run --------------------------------------------------------------------

// The meta keys every run block has, as JSON members without braces, with
// the command's own in front: cmd, args, then the rest.
std::string RunMeta(const std::string& cmd, const std::string& args, const std::string& cwd,
                    const std::string& flags = R"("cmd:runonce":true,"cmd:runonstart":true)",
                    const std::string& shell = "false", const std::string& delay = "2000",
                    const std::string& clear = "true") {
  // Keys in byte order, as a JSON object of the host's meta map is written.
  std::map<std::string, std::string> m = {{"cmd", Q(cmd)},
                                          {"cmd:args", args},
                                          {"cmd:clearonstart", clear},
                                          {"cmd:closeonexitdelay", delay},
                                          {"cmd:cwd", Q(cwd)},
                                          {"cmd:shell", shell},
                                          {"controller", R"("cmd")"},
                                          {"view", R"("term")"}};
  // Flag keys come as "key":value pairs.
  auto parsed = json::Parse("{" + flags + "}");
  // ASSERT_TRUE cannot be used in a function that returns a value, so the failure is recorded here
  // and the condition below keeps a broken object from being read.
  EXPECT_TRUE(parsed.ok()) << flags;
  if (parsed.ok()) {
    // Flags are entered last, so one that repeats a key from above replaces its value. The map
    // sorts them among the others: "connection" ends up between "cmd:shell" and "controller",
    // wherever it stood in `flags`.
    for (const auto& [k, v] : parsed->AsObject()) m[k] = json::Marshal(v);
  }
  std::string out = "{";
  // Each value is JSON already and goes in unchanged; the key is quoted here. While `out` holds
  // just the opening brace its size is 1 and no comma is written, so commas stand between the
  // members alone.
  for (const auto& [k, v] : m) out += (out.size() > 1 ? "," : "") + Q(k) + ":" + v;
  return out + "}";
}

// The line SentSince should give for a run block: the meta map from RunMeta set into a createblock
// request. "magnified" is left out when false, as the command does, and the environment appears as
// the "<env>" that MaskVolatile puts in.
std::string RunRequest(const std::string& meta, bool magnified = false) {
  return R"(createblock 5000ms {"tabid":"t-1","blockdef":{"files":{"env":{"content":"<env>"}},"meta":)" + meta + "}" +
         (magnified ? R"(,"magnified":true)" : "") + R"(,"focused":true})";
}

// Checks how run reads its command line and what block it describes. The rows are short forms that
// are turned into Case rows at the end, as success and failure each share most of their
// expectations.
TEST_F(UserCommandsE2ETest, RunDescribesTheCommandBlock) {
  struct RunCase {
    std::string name;
    std::vector<std::string> args;
    // Also decides which expectations apply: with a meta map the block must be created, with ""
    // the command must fail and send nothing but its counter.
    std::string meta;  // the block's meta map, "" when nothing is created
    bool magnified = false;
    std::string err;   // after the help when help is true
    bool help = false;
    // The connection for the token. One row sets it, and its meta map must then contain
    // "connection".
    std::string conn;
  };
  const std::string w = work_;
  // The same text as the default of RunMeta's flags, named so that rows can add to it or reach the
  // parameters behind it.
  const std::string deflt = R"("cmd:runonce":true,"cmd:runonstart":true)";
  // The first free "--" separates run's options from the program; a second one is the program
  // itself. A "--" taken as the value of -c or --cwd does not separate, so `--cwd -- -- p` runs p
  // in the directory "--". -p leaves out "cmd:runonce" and sets "cmd:runonstart" to false, and -X
  // replaces -x when both are given. An empty program counts as none: with -c the words after it
  // become the arguments, without -c the command is refused.
  const RunCase kCases[] = {
      {"program and words", {"run", "--", "prog", "a", "-b"}, RunMeta("prog", R"(["a","-b"])", w)},
      {"shell text", {"run", "-c", "a b"}, RunMeta("a b", "null", w, deflt, "true")},
      {"nothing after the program", {"run", "--", "prog"}, RunMeta("prog", "[]", w)},
      {"the second -- is the program", {"run", "--", "--"}, RunMeta("--", "[]", w)},
      {"a words before -- is ignored", {"run", "stray", "--", "p"}, RunMeta("p", "[]", w)},
      {"paused", {"run", "-p", "--", "p"}, RunMeta("p", "[]", w, R"("cmd:runonstart":false)")},
      {"exit", {"run", "-x", "--", "p"}, RunMeta("p", "[]", w, deflt + R"(,"cmd:closeonexit":true)")},
      {"force exit wins", {"run", "-x", "-X", "--", "p"},
       RunMeta("p", "[]", w, deflt + R"(,"cmd:closeonexitforce":true)")},
      {"paused and force exit", {"run", "-pX", "--", "p"},
       RunMeta("p", "[]", w, R"("cmd:runonstart":false,"cmd:closeonexitforce":true)")},
      {"delay 0", {"run", "--delay", "0", "-x", "--", "p"},
       RunMeta("p", "[]", w, deflt + R"(,"cmd:closeonexit":true)", "false", "0")},
      {"append, relative cwd, magnified", {"run", "-a", "--cwd", "rel/../dir", "-m", "--", "p"},
       RunMeta("p", "[]", w + "/dir", deflt, "false", "2000", "false"), true},
      {"absolute cwd", {"run", "--cwd", "/nowhere/x", "--", "p"}, RunMeta("p", "[]", "/nowhere/x")},
      {"-c with the value --", {"run", "-c", "--"}, RunMeta("--", "null", w, deflt, "true")},
      {"--cwd with the value --", {"run", "--cwd", "--", "--", "p"}, RunMeta("p", "[]", w + "/--")},
      {"-c and an empty program with words", {"run", "-c", "s", "--", "", "x"},
       RunMeta("s", R"(["x"])", w, deflt, "true")},
      {"remote block", {"run", "--", "p"},
       RunMeta("p", "[]", w, deflt + R"(,"connection":"user@box")"), false, "", false, "user@box"},
      {"-c and a program", {"run", "-c", "x", "--", "y"}, "", false,
       "Error: cannot specify both -c and command arguments\n", true},
      {"-- last", {"run", "-m", "--"}, "", false, "Error: no command provided after --\n", true},
      {"neither", {"run"}, "", false, "Error: command must be specified after -- or with -c\n", true},
      {"a bare program", {"run", "prog"}, "", false, "Error: command must be specified after -- or with -c\n", true},
      {"an empty program", {"run", "--", "", "x"}, "", false,
       "Error: command must be specified after -- or with -c\n", true},
  };
  std::vector<Case> cases;
  for (const RunCase& rc : kCases) {
    Case c{.name = rc.name, .args = rc.args, .conn = rc.conn, .env = kInTab};
    // The tab is set for both kinds of row, so the failures must come from the command line
    // itself.
    if (!rc.meta.empty()) {
      c.out = "run block created: " + kNewBlock + "\n";
      c.counter = R"({"run":1})";
      // The environment file is checked on its own below.
      c.sent = {RunRequest(rc.meta, rc.magnified)};
    } else {
      c.code = 1;
      c.err = rc.err;
      c.helpFirst = rc.help;
      c.counter = R"({"run":1,"run#error":1})";
    }
    // `c` is not used after this, so its strings and lists are moved into the table.
    cases.push_back(std::move(c));
  }
  RunCases(cases);
}

// The environment is masked in the tables above, so its content is compared here. The value of
// BADV is written as two literals because a "b" right after \xff would be read as a further hex
// digit.
TEST_F(UserCommandsE2ETest, RunSendsTheWholeEnvironmentAsTheEnvFile) {
  // Entries that are not UTF-8 would arrive with U+FFFD in place of their
  // bytes: they are left out, each named on standard error.
  const Env notUtf8 = {{"BADV", "a\xff" "b"}, {"BAD\xfeNAME", "ok"}};
  // Values that a careless format would damage: further equals signs, nothing at all, and a blank
  // with a tab.
  Case c{.args = {"run", "--", "p"},
         .env = {{"VORNTERM_TABID", "t-1"}, {"EQUALS", "a=b=c"}, {"EMPTY", ""}, {"SPACED", "x y\tz"}}};
  Env env = RunEnv(c);
  // Copied before the invalid entries are added, so it holds just what must arrive at the host.
  const Env sent = env;
  env.insert(notUtf8.begin(), notUtf8.end());
  Output o = Kuv(c.args, env);
  ASSERT_EQ(o.code, 0) << o.err;
  // The last line ends with a line feed, so Split gives an empty string at the end, which is
  // listed too. The order of the warnings is left open, but a further line would fail.
  EXPECT_THAT(base::Split(o.err, "\n"),
              ::testing::UnorderedElementsAre(
                  "Warning: leaving out environment variable \"BADV\": not valid UTF-8",
                  "Warning: leaving out environment variable \"BAD\\xfeNAME\": not valid UTF-8", ""));
  auto req = host_->Received("createblock");
  ASSERT_EQ(req.size(), 1u);
  auto data = json::Parse(req[0].Data.bytes);
  ASSERT_TRUE(data.ok());
  const json::Value* content = data->Find("blockdef")->Find("files")->Find("env")->Find("content");
  ASSERT_NE(content, nullptr);
  // Every variable once as NAME=value and a NUL byte; the order is not fixed.
  // VORNTERM_JWT among them: the block's command runs with this environment,
  // and nothing gives it a token of its own for the kuv commands it runs.
  std::vector<std::string> got;
  // A reference into `data`, which lives to the end of the test. The text holds real NUL bytes, as
  // parsing has already decoded their JSON escapes.
  const std::string& text = content->AsString();
  // The loop below depends on this: with a NUL at the end, each find succeeds. Without it, end
  // could be npos, end + 1 would wrap to 0, and the loop would start over without end.
  ASSERT_TRUE(text.ends_with(std::string(1, '\0')));
  // Cuts the text at each NUL. For "A=1", NUL, "B=", NUL the first entry runs from 0 to 3, the
  // next from 4 to 6, and start is then 7, the size, which ends the loop.
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\0', start);
    got.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::vector<std::string> want;
  for (const auto& [k, v] : sent) want.push_back(k + "=" + v);
  // Compares the two lists as wholes without regard to order, so a missing variable, an extra one
  // or one sent twice fails.
  EXPECT_THAT(got, ::testing::UnorderedElementsAreArray(want));
}

// Covers the refusals that do not depend on how the command is split into program and words: no
// tab, an option run does not know, and a host that declines.
TEST_F(UserCommandsE2ETest, RunRefusesBeforeCreating) {
  // In the second row -l stands before "--" and is read as an option of run itself, not of ls; the
  // parser rejects it, so nothing is counted. In the last row the default flags are written out,
  // since the shell parameter of RunMeta comes after them.
  RunCases({
      {.name = "outside a tab",
       .args = {"run", "--", "p"},
       .code = 1,
       .err = "Error: no VORNTERM_TABID env var set\n",
       .counter = R"({"run":1,"run#error":1})"},
      {.name = "an option of the program written before --",
       .args = {"run", "-l", "--", "ls"},
       .env = kInTab,
       .code = 1,
       .err = "Error: unknown shorthand flag: 'l' in -l\n"},
      {.name = "host refuses",
       .args = {"run", "-c", "true"},
       .env = kInTab,
       .replies = {{"createblock", {.Error = "tab closed"}}},
       .code = 1,
       .err = "Error: creating new run block: tab closed\n",
       .sent = {RunRequest(RunMeta("true", "null", work_, R"("cmd:runonce":true,"cmd:runonstart":true)", "true"))},
       .counter = R"({"run":1,"run#error":1})"},
  });
}

}  // namespace
