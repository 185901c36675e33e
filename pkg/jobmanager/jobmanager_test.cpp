// The job manager's logic in process: what each command answers in each
// state of the job. Connections go through a real job loop over a listener
// of the test's own, to a peer (router and reader in one) on the other end
// of the socket; the real program is tested in tests/e2e_jobmanager.
#include "pkg/jobmanager/jobmanager.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "pkg/jobmanager/jobpeertest.h"
#include "pkg/jobmanager/jobtest.h"
#include "pkg/jobmanager/streamtest.h"

namespace jobmanager {
namespace {

using namespace jobtest;  // TestJob, Peer, json, WaitUntil and the requests' helpers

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

}  // namespace
}  // namespace jobmanager
