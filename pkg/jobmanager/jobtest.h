// Test support for the job manager's tests: a job manager of the test's own
// served by a real job loop, the host's tokens for it, and the requests'
// parameters.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/base/base64.h"
#include "pkg/base/uuid.h"
#include "pkg/jobmanager/jobloop.h"
#include "pkg/jobmanager/jobmanager.h"
#include "pkg/jobmanager/jobpeertest.h"
#include "pkg/jobmanager/streamtest.h"
#include "pkg/testutil/tempdir.h"
#include "pkg/vornjwt/jwttest.h"
#include "pkg/vornjwt/vornjwt.h"

namespace jobmanager::jobtest {

using jobpeertest::Peer;
using nlohmann::json;
using streamtest::WaitUntil;

inline vornjwt::jwttest::TestKey& Key() {
  static vornjwt::jwttest::TestKey key = [] {
    auto k = vornjwt::jwttest::FixedKey();
    EXPECT_TRUE(vornjwt::SetPublicKey(k.PublicKey).ok());
    return k;
  }();
  return key;
}

inline std::string HostToken(const std::string& jobId, bool mainServer = true) {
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

inline json Prepare(const std::string& id, int64_t seq, int64_t rwnd = 65536) {
  return {{"streammeta", {{"id", id}, {"rwnd", rwnd}, {"readerrouteid", "reader"}}},
          {"seq", seq},
          {"termsize", {{"rows", 24}, {"cols", 80}}}};
}

inline json Input(const std::string& jobId, int64_t seq, const std::string& text) {
  return {{"jobid", jobId}, {"inputsessionid", "s"}, {"seqnum", seq}, {"inputdata64", base::Base64Encode(text)}};
}

inline std::string Err(const std::pair<std::string, json>& r) { return r.first; }

}  // namespace jobmanager::jobtest
