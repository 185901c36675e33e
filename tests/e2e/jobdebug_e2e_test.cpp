// The real kuv program (KUV_BINARY) against the test host playing the job
// controller: the `jobdebug` subcommands' requests, their table and JSON
// listings, the per-job loops of deleteall and prune, and the stored output
// streamed under the reader's window.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/strings.h"
#include "pkg/json/json.h"
#include "pkg/kuvrpc/kuvrpctypes_file.h"
#include "pkg/kuvutil/rpcmessage.h"
#include "pkg/vornobj/vornobj.h"
#include "tests/e2e/clientfixture.h"
#include "tests/testhost/testhost.h"

namespace {

using ::clientfixture::Env;
using ::clientfixture::Output;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// One block OID serves several checks: RunEnv puts it in the environment, the list test expects
// its first 8 bytes, 5a0c1f6e, in the Attached column, and the blockattachment test has the host
// resolve the current block to it.
constexpr std::string_view kBlockOid = "5a0c1f6e-29b4-4b0e-9d55-0f1e2d3c4b5a";

// Each test scripts replies on host_, runs kuv, then checks the exit code, both outputs and the
// requests the host recorded. Within a test, a reply or reply handler stays in force until it is
// replaced, and recorded requests add up over runs. Later steps therefore have to overwrite
// earlier replies and count from what is already there.
class JobDebugE2ETest : public clientfixture::ClientTest {
 protected:
  Env RunEnv() const { return TokenEnv(kBlockOid, "", {{"VORNTERM_BLOCKID", std::string(kBlockOid)}}); }

  // kuv jobdebug <args>.
  Output JobDebug(std::vector<std::string> args) {
    // The subcommand name goes in front of whatever the test passes, so a list that begins with a
    // flag, such as {"-b", "nothere", "blockattachment"}, runs as kuv jobdebug -b nothere
    // blockattachment. The vector is taken by value, so the caller's copy, reused by some tests
    // for a second run, stays as it was.
    args.insert(args.begin(), "jobdebug");
    return Kuv(std::move(args), RunEnv());
  }

  // The requests with that command, as "<data> <timeout>ms" each.
  std::vector<std::string> Sent(std::string_view command) {
    // Data and timeout are joined so that one string comparison checks both: a delete of j-1 reads
    // "j-1" 5000ms, with the JSON quotes kept. A request without data leaves the data part empty,
    // so its entry begins with the blank, as in " 5000ms". The list covers the whole test so far,
    // in the order of arrival.
    std::vector<std::string> out;
    for (const kuvutil::RpcMessage& m : host_->Received(command)) {
      out.push_back(m.Data.bytes + " " + std::to_string(m.Timeout) + "ms");
    }
    return out;
  }

  // Sets both replies the list command needs, replacing any earlier ones. Leaving out connected
  // gives an empty JSON array, so no job counts as connected and nothing lingers from a former
  // call.
  void ReplyJobs(const std::vector<vornobj::Job>& jobs, std::vector<std::string> connected = {}) {
    host_->SetReply("jobcontrollerlist", {.Data = json::Marshal(jobs)});
    host_->SetReply("jobcontrollerconnectedjobs", {.Data = json::Marshal(connected)});
  }
};

// The defaults describe a live job: status running, no exit time and no done reason, so a test
// only states what differs. The token is set on every job so that the JSON listing test can show
// that it does not get through to the output.
vornobj::Job MakeJob(std::string oid, std::string status = "running") {
  vornobj::Job j;
  j.OID = std::move(oid);
  j.Connection = "ssh:me@box";
  j.Cmd = "make";
  j.JobManagerStatus = std::move(status);
  j.JobAuthToken = "secret-job-token";
  return j;
}

// The table's line for these cells, by the column widths.
std::string Line(std::string_view oid, std::string_view conn, std::string_view connected, std::string_view manager,
                 std::string_view reason, std::string_view cmd, std::string_view exitCode, std::string_view stream,
                 std::string_view attached) {
  // The widths are minimums: a short cell is padded on the right, while a longer one is printed
  // whole and pushes the rest of its line to the right. The last column is padded as well, so an
  // ordinary line ends in blanks before the newline.
  return fmt::format("{:<36} {:<25} {:<9} {:<10} {:<6} {:<30} {:<8} {:<10} {:<8}\n", oid, conn, connected, manager,
                     reason, cmd, exitCode, stream, attached);
}

// Written out as literal text and not built with Line, so that a wrong width in Line cannot hide a
// wrong header.
constexpr std::string_view kHeader =
    "OID                                  Connection                Connected Manager    Reason Cmd          "
    "                  ExitCode Stream     Attached\n";

// All cases go into a single listing, so one run of kuv covers every column rule. The expected
// text is built from the same cases in the same order.
TEST_F(JobDebugE2ETest, ListShowsOneLinePerJobByTheColumnRules) {
  struct Case {
    std::string what;
    vornobj::Job job;
    // Not a field of the job: it decides whether the OID goes into the connected jobs reply, which
    // is where the Connected column gets its yes or no.
    bool connected = false;
    // The cells after OID and Connection, in order.
    std::vector<std::string> cells;
  };
  std::vector<Case> cases;
  // The OID is numbered by the case's position, zero-padded to 12 digits, which makes it exactly
  // as wide as the 36 character column. The case added fourth gets the OID ending in 000000000003.
  // The number is read before the case is pushed, so numbering starts at 0.
  auto add = [&](std::string what, auto edit, bool connected, std::vector<std::string> cells) {
    vornobj::Job j = MakeJob(fmt::format("00000000-0000-4000-8000-{:012}", cases.size()));
    edit(j);
    cases.push_back({std::move(what), std::move(j), connected, std::move(cells)});
  };
  const auto none = [](vornobj::Job&) {};
  // This case has to stay first: the literal line checked at the end of the test relies on its OID
  // ending in zeros and on these cells.
  add("running, connected", none, true, {"yes", "running", "-", "make", "-", "-", "-"});
  // The star marks TerminateOnReconnect and is independent of the connection, so no becomes no*
  // here and yes becomes yes* in the next case.
  add("not connected, terminate on reconnect", [](vornobj::Job& j) { j.TerminateOnReconnect = true; }, false,
      {"no*", "running", "-", "make", "-", "-", "-"});
  add("connected, terminate on reconnect", [](vornobj::Job& j) { j.TerminateOnReconnect = true; }, true,
      {"yes*", "running", "-", "make", "-", "-", "-"});
  // A code of 0 that was set has to show as 0. Only a code that was not set may fall through to
  // the signal or the question mark, so a test for nonzero would not do.
  add("exit code 0",
      [](vornobj::Job& j) {
        j.JobManagerStatus = "done";
        j.CmdExitTs = 1700000000000;
        j.CmdExitCode = 0;
      },
      false, {"no", "done", "-", "make", "0", "-", "-"});
  // With an exit time present the cell takes the code first, then the signal, then a question
  // mark. Code 3 together with SIGTERM therefore shows 3.
  add("exit code wins over a signal",
      [](vornobj::Job& j) {
        j.CmdExitTs = 1;
        j.CmdExitCode = 3;
        j.CmdExitSignal = "SIGTERM";
      },
      false, {"no", "running", "-", "make", "3", "-", "-"});
  add("killed by a signal",
      [](vornobj::Job& j) {
        j.CmdExitTs = 1;
        j.CmdExitSignal = "SIGKILL";
      },
      false, {"no", "running", "-", "make", "SIGKILL", "-", "-"});
  add("exit time but neither", [](vornobj::Job& j) { j.CmdExitTs = 1; }, false,
      {"no", "running", "-", "make", "?", "-", "-"});
  // The exit time decides whether the job counts as exited. While it is 0 the cell stays a dash,
  // even with code 5 set.
  add("no exit time hides the code",
      [](vornobj::Job& j) {
        j.CmdExitTs = 0;
        j.CmdExitCode = 5;
      },
      false, {"no", "running", "-", "make", "-", "-", "-"});
  // The Reason column is 6 wide, and the three known reasons map to short forms: serr, gone and
  // term. Anything else gives a dash.
  add("startuperror", [](vornobj::Job& j) { j.JobManagerDoneReason = "startuperror"; }, false,
      {"no", "running", "serr", "make", "-", "-", "-"});
  add("gone", [](vornobj::Job& j) { j.JobManagerDoneReason = "gone"; }, false,
      {"no", "running", "gone", "make", "-", "-", "-"});
  add("terminated", [](vornobj::Job& j) { j.JobManagerDoneReason = "terminated"; }, false,
      {"no", "running", "term", "make", "-", "-", "-"});
  // The match is case sensitive, so Gone with a capital letter is not taken for gone.
  add("unknown reason", [](vornobj::Job& j) { j.JobManagerDoneReason = "Gone"; }, false,
      {"no", "running", "-", "make", "-", "-", "-"});
  add("stream ended", [](vornobj::Job& j) { j.StreamDone = true; }, false,
      {"no", "running", "-", "make", "-", "EOF", "-"});
  // The quoted form turns the inner quotes and the tab into escapes, so the cell stays on one
  // line. It comes to 27 characters in a column of 10, which shifts the Attached cell to the
  // right.
  add("stream error quoted and not cut",
      [](vornobj::Job& j) {
        j.StreamDone = true;
        j.StreamError = "pipe \"broken\"\tfor good";
      },
      false, {"no", "running", "-", "make", "-", R"("pipe \"broken\"\tfor good")", "-"});
  // StreamDone governs this cell: an error text alone changes nothing until the stream is done.
  add("error kept while the stream is not done", [](vornobj::Job& j) { j.StreamError = "x"; }, false,
      {"no", "running", "-", "make", "-", "-", "-"});
  add("attached block shortened to 8 bytes", [](vornobj::Job& j) { j.AttachedBlockId = std::string(kBlockOid); },
      false, {"no", "running", "-", "make", "-", "-", "5a0c1f6e"});
  // The command has 41 characters for a column of 30 and the status 12 for a column of 10. Both
  // must appear in full, with the later cells moved over.
  add("long command and status not cut",
      [](vornobj::Job& j) {
        j.Cmd = "/usr/local/bin/a-rather-long-command-name";
        j.JobManagerStatus = "initializing";
      },
      false, {"no", "initializing", "-", "/usr/local/bin/a-rather-long-command-name", "-", "-", "-"});
  // The expected cell is a raw string: the escape byte comes out as the four characters \x1b and
  // the bell as \a. Unlike the stream error, the command gets no quotes around it.
  add("control characters cannot reach the terminal", [](vornobj::Job& j) { j.Cmd = "vi\x1b]0;x\a"; }, false,
      {"no", "running", "-", R"(vi\x1b]0;x\a)", "-", "-", "-"});

  std::vector<vornobj::Job> jobs;
  std::vector<std::string> connected;
  std::string want(kHeader);
  for (const Case& c : cases) {
    jobs.push_back(c.job);
    if (c.connected) connected.push_back(c.job.OID);
    // Stops the test before the indexing below could run past a case with too few cells.
    ASSERT_EQ(c.cells.size(), 7u) << c.what;
    want += Line(c.job.OID, c.job.Connection, c.cells[0], c.cells[1], c.cells[2], c.cells[3], c.cells[4],
                 c.cells[5], c.cells[6]);
  }
  // A connected id without a listed job must neither add a line nor make the command fail.
  connected.push_back("not-a-listed-job");
  ReplyJobs(jobs, connected);
  Output o = JobDebug({"list"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  // Line by line, so a failure names its case.
  std::vector<std::string> got = base::Split(o.out, "\n");
  std::vector<std::string> exp = base::Split(want, "\n");
  // The loop indexes both vectors by the length of the first, so unequal lengths have to end the
  // test here.
  ASSERT_EQ(got.size(), exp.size()) << o.out;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], exp[i]) << (i == 0 ? std::string("header") : cases[i - 1].what);
  }
  // One line pinned literally: the widths, the blank between columns, the
  // padded last column.
  EXPECT_THAT(o.out, HasSubstr("00000000-0000-4000-8000-000000000000 ssh:me@box                yes       running"
                               "    -      make                           -        -          -       \n"));
  // One request of each kind is enough for the whole listing, however many jobs it has. Neither
  // carries data, hence the leading blank.
  EXPECT_THAT(Sent("jobcontrollerlist"), ElementsAre(" 5000ms"));
  EXPECT_THAT(Sent("jobcontrollerconnectedjobs"), ElementsAre(" 5000ms"));
}

TEST_F(JobDebugE2ETest, ListWithoutJobsAndAsJson) {
  ReplyJobs({});
  Output o = JobDebug({"list"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, kHeader);

  o = JobDebug({"list", "--json"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "[]\n");

  // A null reply and an empty one are both accepted as no jobs. The JSON listing then prints null,
  // where an empty array above printed [], while the table shows just its header either way.
  for (std::string none : {"null", ""}) {
    SCOPED_TRACE("reply data: " + none);
    host_->SetReply("jobcontrollerlist", {.Data = none});
    o = JobDebug({"list", "--json"});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "null\n");
    o = JobDebug({"list"});
    EXPECT_EQ(o.out, kHeader);
  }

  vornobj::Job a = MakeJob("a");
  a.CmdArgs = {"-j", "4"};
  a.CmdExitTs = 1;
  a.CmdExitCode = 0;
  vornobj::Job b = MakeJob("b", "done");
  ReplyJobs({a, b}, {"a"});
  o = JobDebug({"list", "--json"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, Not(HasSubstr("secret-job-token")));
  // Cleared only after the run, because the host's reply had to contain the tokens for the check
  // above to mean anything. From here on a and b describe the expected output.
  a.JobAuthToken.clear();
  b.JobAuthToken.clear();
  EXPECT_EQ(o.out, json::MarshalIndent(std::vector<vornobj::Job>{a, b}) + "\n");
  // The expected text above comes from MarshalIndent, so these literal fragments pin what it would
  // not show by itself: the indentation, the token key kept with an empty value, and exit code 0
  // printed and not dropped.
  EXPECT_THAT(o.out, HasSubstr("\n  {\n    \"oid\": \"a\",\n"));
  EXPECT_THAT(o.out, HasSubstr("\"jobauthtoken\": \"\""));
  EXPECT_THAT(o.out, HasSubstr("\"cmdexitcode\": 0"));
}

TEST_F(JobDebugE2ETest, ListFailuresNameTheirStep) {
  host_->SetReply("jobcontrollerlist", {.Error = "controller not ready"});
  Output o = JobDebug({"list"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: getting job debug list: controller not ready\n");
  // The job list is fetched first, and its failure ends the command before the connected jobs are
  // asked for.
  EXPECT_TRUE(host_->Received("jobcontrollerconnectedjobs").empty());

  ReplyJobs({MakeJob("a")});
  host_->SetReply("jobcontrollerconnectedjobs", {.Error = "no connections"});
  // The connected jobs are fetched for the JSON listing too, so their failure stops both forms,
  // with nothing printed to standard output beforehand.
  for (std::string json : {"", "--json"}) {
    std::vector<std::string> args = {"list"};
    if (!json.empty()) args.push_back(json);
    o = JobDebug(args);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Error: getting connected job ids: no connections\n");
  }
}

TEST_F(JobDebugE2ETest, SingleRequestCommandsSendTheirValueAndPrintOneLine) {
  struct Case {
    std::vector<std::string> args;
    std::string command;
    std::string data;
    std::string out;
    std::string errPrefix;
  };
  // The data is the exact JSON sent: a bare string for the commands with one value, an object for
  // attachjob. The job id {} in the last case must be sent and printed as it stands, not treated
  // as a placeholder in a format string.
  const Case kCases[] = {
      {{"delete", "--jobid", "j-1"}, "jobcontrollerdeletejob", R"("j-1")", "Job j-1 deleted successfully\n",
       "deleting job"},
      {{"terminate", "--jobid", "j-2"}, "jobcontrollerexitjob", R"("j-2")",
       "Job manager for j-2 terminated successfully\n", "terminating job manager"},
      {{"disconnect", "--jobid", "j-3"}, "jobcontrollerdisconnectjob", R"("j-3")",
       "Disconnected from job manager for j-3 successfully\n", "disconnecting from job manager"},
      {{"reconnect", "--jobid", "j-4"}, "jobcontrollerreconnectjob", R"("j-4")",
       "Reconnected to job manager for j-4 successfully\n", "reconnecting to job manager"},
      {{"reconnectconn", "--conn", "ssh:me@box"}, "jobcontrollerreconnectjobsforconn", R"("ssh:me@box")",
       "Reconnected all jobs for connection ssh:me@box successfully\n", "reconnecting jobs for connection"},
      {{"detachjob", "--jobid", "j-5"}, "jobcontrollerdetachjob", R"("j-5")", "Job j-5 detached successfully\n",
       "detaching job"},
      {{"attachjob", "--blockid", "b-1", "--jobid", "j-6"}, "jobcontrollerattachjob",
       R"({"jobid":"j-6","blockid":"b-1"})", "Job j-6 attached to block b-1 successfully\n", "attaching job"},
      // Positional arguments are ignored.
      {{"delete", "--jobid", "{}", "extra"}, "jobcontrollerdeletejob", R"("{}")", "Job {} deleted successfully\n",
       "deleting job"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args[0]);
    // The delete command appears twice in the table, and each case runs it twice, so the last case
    // starts with two requests already recorded. Counting from there keeps the check right for
    // both.
    const size_t before = host_->Received(c.command).size();
    // An empty reply means success. It also replaces the error that an earlier case with the same
    // command left in place.
    host_->SetReply(c.command, {});
    Output o = JobDebug(c.args);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, c.out);
    std::vector<std::string> sent = Sent(c.command);
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back(), c.data + " 5000ms");

    host_->SetReply(c.command, {.Error = "no such job"});
    o = JobDebug(c.args);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Error: " + c.errPrefix + ": no such job\n");
  }
}

TEST_F(JobDebugE2ETest, DeleteAllGoesOnPastAFailureAndSucceeds) {
  host_->SetReply("jobcontrollerlist", {.Data = "[]"});
  Output o = JobDebug({"deleteall"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "No jobs to delete\n");
  host_->SetReply("jobcontrollerlist", {.Data = "null"});
  o = JobDebug({"deleteall"});
  EXPECT_EQ(o.out, "No jobs to delete\n");
  EXPECT_TRUE(host_->Received("jobcontrollerdeletejob").empty());

  ReplyJobs({MakeJob("a"), MakeJob("b", "done"), MakeJob("c", "")});
  // Singles out the deletion of b by its JSON data. Returning nullopt hands the request back to
  // the normal replies, so the list still comes from ReplyJobs, and the deletions of a and c
  // succeed without a reply of their own.
  host_->SetReplyHandler([](const kuvutil::RpcMessage& req) -> std::optional<testhost::Reply> {
    if (req.Command == "jobcontrollerdeletejob" && req.Data.bytes == R"("b")") return testhost::Reply{.Error = "busy"};
    return std::nullopt;
  });
  o = JobDebug({"deleteall"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  // A failed deletion is reported on standard output and does not affect the exit code. The total
  // counts all jobs tried: a and c succeed, b fails, which gives 2 of 3.
  EXPECT_EQ(o.out, "Error deleting job b: busy\nDeleted 2 of 3 job(s)\n");
  // Deletions go out one at a time in list order, and the status plays no part: the running job a
  // is deleted too, unlike with prune.
  EXPECT_THAT(Sent("jobcontrollerdeletejob"), ElementsAre(R"("a" 5000ms)", R"("b" 5000ms)", R"("c" 5000ms)"));

  host_->SetReply("jobcontrollerlist", {.Error = "down"});
  o = JobDebug({"deleteall"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "Error: getting job debug list: down\n");
}

TEST_F(JobDebugE2ETest, PruneNeverDeletesARunningJobManager) {
  host_->SetReply("jobcontrollerlist", {.Data = "[]"});
  Output o = JobDebug({"prune"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "No jobs to prune\n");

  // Both jobs have the default status running, so there are jobs but none to prune. That has its
  // own message, distinct from the one for an empty list.
  ReplyJobs({MakeJob("r1"), MakeJob("r2")});
  o = JobDebug({"prune"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "No jobs with stopped job managers to prune\n");
  EXPECT_TRUE(host_->Received("jobcontrollerdeletejob").empty());

  // Only the exact text "running" keeps a job.
  ReplyJobs({MakeJob("r1"), MakeJob("empty", ""), MakeJob("done", "done"), MakeJob("upper", "Running"),
             MakeJob("r2"), MakeJob("spaced", "running "), MakeJob("fails", "init")});
  host_->SetReplyHandler([](const kuvutil::RpcMessage& req) -> std::optional<testhost::Reply> {
    if (req.Command == "jobcontrollerdeletejob" && req.Data.bytes == R"("fails")") {
      return testhost::Reply{.Error = "locked"};
    }
    return std::nullopt;
  });
  o = JobDebug({"prune"});
  EXPECT_EQ(o.code, 0) << o.err;
  // Of seven jobs the two running ones are kept and five are tried. One of those fails, so the
  // count is 4: it covers successful deletions only.
  EXPECT_EQ(o.out, "Error deleting job fails: locked\nPruned 4 job(s) with stopped job managers\n");
  EXPECT_THAT(Sent("jobcontrollerdeletejob"),
              ElementsAre(R"("empty" 5000ms)", R"("done" 5000ms)", R"("upper" 5000ms)", R"("spaced" 5000ms)",
                          R"("fails" 5000ms)"));

  // Every deletion failing still succeeds.
  ReplyJobs({MakeJob("fails", "done")});
  o = JobDebug({"prune"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "Error deleting job fails: locked\nNo jobs with stopped job managers to prune\n");
}

TEST_F(JobDebugE2ETest, StartSplitsTheCommandFromItsArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string data;
  };
  // The first positional argument becomes cmd and the rest args, which is an empty array and not
  // null when there are none. In the last case the double dash ends kuv's own flags, so -c reaches
  // bash as an argument.
  const Case kCases[] = {
      {{"start", "--conn", "ssh:me@box", "top"},
       R"({"connname":"ssh:me@box","jobkind":"task","cmd":"top","args":[],"env":{}})"},
      {{"start", "--conn", "local", "sleep", "10"},
       R"({"connname":"local","jobkind":"task","cmd":"sleep","args":["10"],"env":{}})"},
      {{"start", "--conn", "local", "--", "bash", "-c", "echo \"hi there\""},
       R"({"connname":"local","jobkind":"task","cmd":"bash","args":["-c","echo \"hi there\""],"env":{}})"},
  };
  // The reply is a JSON string, and the id is printed without its quotes.
  host_->SetReply("jobcontrollerstartjob", {.Data = R"("job-77")"});
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.data);
    Output o = JobDebug(c.args);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "Job started successfully with ID: job-77\n");
    // Starting a job is given 10000 ms, twice the timeout checked for the other requests here.
    // Requests add up over the loop, so the latest one belongs to this case.
    EXPECT_EQ(Sent("jobcontrollerstartjob").back(), c.data + " 10000ms");
  }

  // A missing command is caught before anything is sent, which the unchanged count shows.
  const size_t sent = host_->Received("jobcontrollerstartjob").size();
  Output o = JobDebug({"start", "--conn", "local"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "Error: requires at least 1 arg(s), only received 0\n");
  EXPECT_EQ(host_->Received("jobcontrollerstartjob").size(), sent);

  host_->SetReply("jobcontrollerstartjob", {.Error = "no such connection"});
  o = JobDebug({"start", "--conn", "nowhere", "ls"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: starting job: no such connection\n");
}

TEST_F(JobDebugE2ETest, BlockAttachmentReportsTheResolvedBlock) {
  const std::string other = "block:0f0e0d0c-0b0a-4909-8807-060504030201";
  // Without -b the command asks the host to resolve the name this. The result carries the block:
  // prefix, which is taken off both for the status request and for the printed line.
  host_->SetReply("resolveids", {.Data = R"({"resolvedids":{"this":"block:)" + std::string(kBlockOid) + R"("}})"});
  // The blockid x in the reply differs from the requested block on purpose of the check: the
  // printed line must name the block that was resolved, not the one in the reply.
  host_->SetReply("blockjobstatus", {.Data = R"({"blockid":"x","jobid":"job-9","versionts":1})"});
  Output o = JobDebug({"blockattachment"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, fmt::format("Block {}: attached to job job-9\n", kBlockOid));
  EXPECT_EQ(host_->Received("resolveids").size(), 1u);

  // An empty job id and a null reply both mean that no job is attached, and neither is an error.
  for (std::string data : {R"({"blockid":"x","jobid":"","versionts":1})", "null"}) {
    host_->SetReply("blockjobstatus", {.Data = data});
    o = JobDebug({"blockattachment", "-b", other});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "Block 0f0e0d0c-0b0a-4909-8807-060504030201: no attached job\n");
  }
  EXPECT_EQ(host_->Received("resolveids").size(), 1u);  // a full reference is not sent
  EXPECT_THAT(Sent("blockjobstatus"),
              ElementsAre(fmt::format(R"("{}" 5000ms)", kBlockOid),
                          R"("0f0e0d0c-0b0a-4909-8807-060504030201" 5000ms)",
                          R"("0f0e0d0c-0b0a-4909-8807-060504030201" 5000ms)"));

  host_->SetReply("blockjobstatus", {.Error = "no such block"});
  o = JobDebug({"blockattachment", "-b", other});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "Error: getting block job status: no such block\n");

  host_->SetReply("resolveids", {.Data = R"({"resolvedids":{}})"});
  // The -b flag also works ahead of the subcommand name. The host answers with no entry for the
  // id, and that absence has to become an error.
  o = JobDebug({"-b", "nothere", "blockattachment"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "Error: resolving blockid: id not found: \"nothere\"\n");
}

TEST_F(JobDebugE2ETest, GetOutputCopiesTheStoredBytesExactly) {
  // Every byte value, escape sequences, and far more than one window.
  std::string content;
  for (int i = 0; i < 256; ++i) content.push_back(static_cast<char>(i));
  content += "\x1b[31mred\x1b[0m\r\n\x1b]0;title\a";
  // Each round adds 10 bytes to the 280 already there, so the content ends at exactly 400000
  // bytes, a little over six windows of 65536.
  for (int i = 0; content.size() < 400000; ++i) content += fmt::format("{:08x}\r\n", i);
  host_->SetReply("vornfilereadstream", {.Data = "null", .StreamWrite = content});
  Output o = JobDebug({"getoutput", "--jobid", "job-1"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  // Compared as a plain condition so that a mismatch reports the two sizes and does not dump
  // 400000 bytes of binary data.
  EXPECT_TRUE(o.out == content) << "got " << o.out.size() << " of " << content.size() << " bytes";
  // The figures are read once the stream has finished. Bytes in flight must not exceed the window
  // the reader asked for, RWnd below, yet everything has to be sent, so the writer can only go on
  // as the reader takes bytes in.
  testhost::ByteStreamStats st = host_->WaitForByteStreamDone();
  EXPECT_TRUE(st.ReaderGone);
  EXPECT_LE(st.MaxInFlight, 65536);
  EXPECT_EQ(st.Sent, static_cast<int64_t>(content.size()));

  auto reqs = host_->Received("vornfilereadstream");
  ASSERT_EQ(reqs.size(), 1u);
  auto data = json::Unmarshal<kuvrpc::CommandVornFileReadStreamData>(reqs[0].Data.bytes);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data->ZoneId, "job-1");
  EXPECT_EQ(data->Name, "term");
  EXPECT_EQ(data->StreamMeta.RWnd, 65536);
  EXPECT_EQ(data->StreamMeta.WriterRouteId, "");
  EXPECT_THAT(data->StreamMeta.ReaderRouteId, ::testing::StartsWith("proc:"));
  EXPECT_EQ(reqs[0].Route, "");
  // Has to be checked before the next getoutput run, since the host's record covers the whole
  // test.
  EXPECT_EQ(host_->Received("controlgetrouteid").size(), 1u);

  host_->SetReply("vornfilereadstream", {.Data = "null", .StreamWrite = ""});
  o = JobDebug({"getoutput", "--jobid", "empty"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "");
}

TEST_F(JobDebugE2ETest, GetOutputFailures) {
  // The stream breaks after some bytes were written. Those bytes must still reach standard output,
  // unaltered, before the command fails.
  host_->SetReply("vornfilereadstream",
                  {.Data = "null", .StreamWrite = "partial \x1b[1mbytes", .StreamWriteError = "file gone"});
  Output o = JobDebug({"getoutput", "--jobid", "job-1"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "partial \x1b[1mbytes");
  EXPECT_EQ(o.err, "Error: reading stream: stream error: file gone\n");

  // Here the request itself is refused, so nothing is printed and the error names the starting
  // step, not the reading step as above.
  host_->SetReply("vornfilereadstream", {.Error = "no such job"});
  o = JobDebug({"getoutput", "--jobid", "job-2"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: starting stream read: no such job\n");
}

}  // namespace
