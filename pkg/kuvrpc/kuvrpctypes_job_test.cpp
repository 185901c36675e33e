/*
 * Pins the JSON text of the job records exchanged between the roles. The first test fills records,
 * pairs each with its expected text and hands the list to CheckGolden; empty records sit beside
 * filled ones, so the table shows which keys are written at zero and which are left out. The
 * second test goes the other way and decodes, checking that an exit code of 0 stays distinct from
 * none and that decoding errors name the failing key.
 */
#include "pkg/kuvrpc/kuvrpctypes_job.h"

#include <gtest/gtest.h>

#include "pkg/testutil/golden.h"


namespace kuvrpc {
namespace {

using ::testutil::CheckGolden;
using ::testutil::DecodeError;
using ::testutil::G;

// Shared by the "remote start" and "prepare connect" cases. It must agree with kJobStreamJson
// field by field, so change the two together.
StreamMeta JobStream() { return StreamMeta{"s1", 65536, "proc:r", ""}; }
// The empty writer route still appears, because StreamMeta leaves out no key.
const std::string kJobStreamJson = R"({"id":"s1","rwnd":65536,"readerrouteid":"proc:r","writerrouteid":""})";

TEST(JobRecordsTest, GoldenJson) {
  CommandRemoteStartJobData remote;
  remote.Cmd = "bash";
  remote.Args = std::vector<std::string>{"-l"};
  // Z is given before A on purpose: std::map iterates in key order, so the expected text has "A"
  // first whatever the insertion order.
  remote.Env = std::map<std::string, std::string>{{"Z", "1"}, {"A", "2"}};
  remote.TermSize = {24, 80};
  // Setting the stream is what brings in the "streammeta" key; the empty record's expected text
  // has none.
  remote.StreamMeta = JobStream();
  remote.JobAuthToken = "jat";
  remote.JobId = "j1";
  remote.MainServerJwtToken = "msj";
  remote.ClientId = "c1";
  remote.PublicKeyBase64 = "cGs=";

  CommandStartJobData start;
  start.Cmd = "bash";
  // An empty list that has been set is written as [], while Env, left unset, is written as null.
  // The two must stay distinguishable.
  start.Args = std::vector<std::string>{};
  start.TermSize = {24, 80};

  // An exit code of 0 that has been set must reach the text as "exitcode":0, although other zero
  // values in this record, such as a false StreamDone, are dropped.
  CommandJobConnectRtnData exited0;
  exited0.Seq = 100;
  exited0.HasExited = true;
  exited0.ExitCode = 0;
  // ExitCode stays unset here, so the text carries the signal and the error but no "exitcode" key.
  CommandJobConnectRtnData killed;
  killed.Seq = 5;
  killed.StreamDone = true;
  killed.StreamError = "gone";
  killed.HasExited = true;
  killed.ExitSignal = "SIGKILL";
  killed.ExitErr = "signal: killed";

  // Every field is set; the "empty input" case shows the opposite end, where only "jobid" remains.
  CommandJobInputData input;
  input.JobId = "j1";
  input.InputSessionId = "sess";
  input.SeqNum = 3;
  input.InputData64 = "bHMK";
  input.SigName = "SIGINT";
  // The size is optional in this record: unset it vanishes, whereas CommandRemoteStartJobData
  // writes rows and cols of 0.
  input.TermSize = vornobj::TermSize{30, 100};

  // The timestamp 1700000000000 does not fit in 32 bits, so this case also guards the width of the
  // field.
  CommandJobCmdExitedData code0{"j1", 0, "", "", 1700000000000};
  // Both the missing exit code and the timestamp 0 are left out, which leaves only "jobid" and
  // "exitsignal".
  CommandJobCmdExitedData bySignal{"j1", std::nullopt, "SIGTERM", "", 0};

  // Args and Env are left unset and so come out as null, as they do in the empty record; only
  // "termsize" is added by being set.
  CommandJobControllerStartJobData ctlStart;
  ctlStart.ConnName = "me@host";
  ctlStart.JobKind = "term";
  ctlStart.Cmd = "top";
  ctlStart.TermSize = vornobj::TermSize{24, 80};

  // DoneReason, the exit time and the exit code appear only because they are set, the code even at
  // 0. An empty status keeps just "blockid", "jobid" and "versionts".
  BlockJobStatusData status;
  status.BlockId = "b";
  status.JobId = "j";
  status.Status = "done";
  status.VersionTs = 9;
  status.DoneReason = "exited";
  status.CmdExitTs = 11;
  status.CmdExitCode = 0;

  // Each entry holds a label, a record and its expected text. Some records are built by position,
  // so reordering their fields changes what these cases mean.
  CheckGolden({
      G("empty remote start", CommandRemoteStartJobData{},
        R"({"cmd":"","args":null,"env":null,"termsize":{"rows":0,"cols":0},"jobauthtoken":"","jobid":"",)"
        R"("mainserverjwttoken":"","clientid":"","publickeybase64":""})"),
      G("remote start", remote,
        R"({"cmd":"bash","args":["-l"],"env":{"A":"2","Z":"1"},"termsize":{"rows":24,"cols":80},"streammeta":)" +
            kJobStreamJson +
            R"(,"jobauthtoken":"jat","jobid":"j1","mainserverjwttoken":"msj","clientid":"c1","publickeybase64":"cGs="})"),
      G("start without stream", start, R"({"cmd":"bash","args":[],"env":null,"termsize":{"rows":24,"cols":80}})"),
      G("start reply", CommandStartJobRtnData{10, 20, 30, 40},
        R"({"cmdpid":10,"cmdstartts":20,"jobmanagerpid":30,"jobmanagerstartts":40})"),
      G("reconnect", CommandRemoteReconnectToJobManagerData{"j", "a", "m", 7, 8},
        R"({"jobid":"j","jobauthtoken":"a","mainserverjwttoken":"m","jobmanagerpid":7,"jobmanagerstartts":8})"),
      G("reconnect reply", CommandRemoteReconnectToJobManagerRtnData{},
        R"({"success":false,"jobmanagergone":false})"),
      G("reconnect reply with error", CommandRemoteReconnectToJobManagerRtnData{false, true, "no process"},
        R"({"success":false,"jobmanagergone":true,"error":"no process"})"),
      G("disconnect", CommandRemoteDisconnectFromJobManagerData{}, R"({"jobid":""})"),
      G("terminate", CommandRemoteTerminateJobManagerData{"j", 7, 8},
        R"({"jobid":"j","jobmanagerpid":7,"jobmanagerstartts":8})"),
      G("authenticate to job", CommandAuthenticateToJobData{}, R"({"jobaccesstoken":""})"),
      G("authenticate job manager", CommandAuthenticateJobManagerData{"j", "t"},
        R"({"jobid":"j","jobauthtoken":"t"})"),
      G("prepare connect", CommandJobPrepareConnectData{JobStream(), 1024, {24, 80}},
        R"({"streammeta":)" + kJobStreamJson + R"(,"seq":1024,"termsize":{"rows":24,"cols":80}})"),
      G("connect reply", CommandJobConnectRtnData{}, R"({"seq":0})"),
      G("connect reply exited 0", exited0, R"({"seq":100,"hasexited":true,"exitcode":0})"),
      G("connect reply killed", killed,
        R"({"seq":5,"streamdone":true,"streamerror":"gone","hasexited":true,"exitsignal":"SIGKILL","exiterr":"signal: killed"})"),
      G("start stream", CommandJobStartStreamData{}, "{}"),
      G("empty input", CommandJobInputData{}, R"({"jobid":""})"),
      G("input", input,
        R"({"jobid":"j1","inputsessionid":"sess","seqnum":3,"inputdata64":"bHMK","signame":"SIGINT",)"
        R"("termsize":{"rows":30,"cols":100}})"),
      G("exited with 0", code0, R"({"jobid":"j1","exitcode":0,"exitts":1700000000000})"),
      G("exited by signal", bySignal, R"({"jobid":"j1","exitsignal":"SIGTERM"})"),
      G("empty controller start", CommandJobControllerStartJobData{},
        R"({"connname":"","jobkind":"","cmd":"","args":null,"env":null})"),
      G("controller start", ctlStart,
        R"({"connname":"me@host","jobkind":"term","cmd":"top","args":null,"env":null,"termsize":{"rows":24,"cols":80}})"),
      G("attach", CommandJobControllerAttachJobData{"j", "b"}, R"({"jobid":"j","blockid":"b"})"),
      G("empty block job status", BlockJobStatusData{}, R"({"blockid":"","jobid":"","versionts":0})"),
      G("block job status", status,
        R"({"blockid":"b","jobid":"j","status":"done","versionts":9,"donereason":"exited","cmdexitts":11,"cmdexitcode":0})"),
  });
}

// A plain integer would turn a missing exit code into 0, which reads as success; the optional
// keeps the two apart. JSON null decodes to no value.
TEST(JobRecordsTest, ExitCodeTellsZeroFromUnknown) {
  auto zero = json::Unmarshal<CommandJobCmdExitedData>(R"({"jobid":"j","exitcode":0})");
  ASSERT_TRUE(zero);
  ASSERT_TRUE(zero->ExitCode.has_value());
  EXPECT_EQ(*zero->ExitCode, 0);
  auto none = json::Unmarshal<CommandJobCmdExitedData>(R"({"jobid":"j","exitcode":null})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->ExitCode.has_value());

  // A fraction is refused for an integer field, not rounded: 1.5 gives an error that names
  // "exitcode".
  EXPECT_NE(DecodeError<CommandJobCmdExitedData>(R"({"exitcode":1.5})").find("exitcode"), std::string::npos);
  // For a nested record the error carries the dotted path, here "termsize.rows", not just the
  // innermost key.
  EXPECT_NE(DecodeError<CommandJobInputData>(R"({"termsize":{"rows":"x"}})").find("termsize.rows"),
            std::string::npos);
}

}  // namespace
}  // namespace kuvrpc
