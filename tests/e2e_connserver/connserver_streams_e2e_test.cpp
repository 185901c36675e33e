// Streams and copies of the real static `kuv connserver` that never outlive
// their peers: a stream a local client asked for ends when the client goes,
// wherever it is read, and its file with it; the streams a token holds are
// capped across all its connections; a reader that never sends fin pins
// nothing; a copy the server's end interrupts leaves no temporary file; and
// no listed name stands for another file.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/base64.h"
#include "pkg/base/scopeexit.h"
#include "pkg/base/uuid.h"
#include "pkg/json/json.h"
#include "pkg/kuvrpc/kuvrpctypes_auth.h"
#include "pkg/kuvrpc/kuvrpctypes_conn.h"
#include "pkg/kuvrpc/kuvrpctypes_file.h"
#include "pkg/kuvrpc/streamtypes.h"
#include "pkg/kuvutil/rpcmessage.h"
#include "pkg/kuvutil/sockettest.h"
#include "pkg/testutil/child.h"
#include "pkg/testutil/tempdir.h"
#include "pkg/testutil/waituntil.h"
#include "tests/connharness/connharness.h"
#include "tests/testhost/testhost.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using connharness::Child;
using connharness::Leftovers;
using connharness::OpenCount;
using connharness::Slurp;
using connharness::PacketHost;
using connharness::ProcFds;
using connharness::ProcStatusNumber;
using connharness::SendAll;
using kuvutil::RpcMessage;
using LocalClient = kuvutil::sockettest::LinePeer;
using testhost::kWait;

constexpr size_t kMiB = 1024 * 1024;

std::chrono::milliseconds Ms(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}


void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}


// --- streams, under a host of the test's own ------------------------------------

// What the host saw of the streams the server wrote to it: per stream id,
// the bytes and how the stream ended ("eof" or the error), and, when told
// to, acknowledges everything at once but never sends fin.
class HostStreams {
 public:
  HostStreams(PacketHost& host, bool acknowledge) : host_(host), acknowledge_(acknowledge) {
    host_.SetTap([this](const RpcMessage& m) { return take(m); });
  }
  ~HostStreams() { host_.SetTap(nullptr); }

  struct Stream {
    size_t bytes = 0;
    std::string end;  // "" while it runs
  };
  Stream Get(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu_);
    return streams_[id];
  }
  size_t Ended() {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const auto& [id, s] : streams_) n += s.end.empty() ? 0 : 1;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    streams_.clear();
  }

 private:
  bool take(const RpcMessage& m) {
    if (m.Command != "streamdata") return false;
    auto pk = json::Unmarshal<kuvrpc::CommandStreamData>(m.Data.bytes);
    if (!pk) return true;
    const size_t n = base::Base64Decode(pk->Data64).value_or("").size();
    {
      std::lock_guard<std::mutex> lock(mu_);
      Stream& s = streams_[pk->Id];
      s.bytes += n;
      if (pk->Eof) s.end = "eof";
      if (!pk->Error.empty()) s.end = pk->Error;
    }
    if (acknowledge_) {
      RpcMessage ack;
      ack.Command = "streamdataack";
      ack.Route = "conn:c1";
      ack.Data.bytes = fmt::format(R"({{"id":"{}","seq":{},"rwnd":65536}})", pk->Id, pk->Seq + static_cast<int64_t>(n));
      host_.Send(ack);
    }
    return true;
  }

  PacketHost& host_;
  const bool acknowledge_;
  std::mutex mu_;
  std::map<std::string, Stream> streams_;
};

class ConnServerStreamsE2E : public connharness::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartRouterServer(&host));
    ASSERT_TRUE(host->Call("conn:c1", "remotegetinfo"));
    idleFds = ProcFds(host->pid());
  }
  void TearDown() override { host.reset(); }


  // A local client authenticated with token; *route gets the route it was
  // given.
  std::unique_ptr<LocalClient> Client(const std::string& token, std::string* route = nullptr) {
    auto c = std::make_unique<LocalClient>(LocalSock(), Ms(kWait));
    EXPECT_TRUE(c->ok()) << "no listener at " << LocalSock();
    const std::string reqId = "auth-" + std::to_string(++reqs_);
    c->Send(fmt::format(R"({{"command":"authenticate","reqid":"{}","route":"$control","data":"{}"}})", reqId, token));
    auto answer = c->Response(reqId);
    EXPECT_TRUE(answer && answer->Error.empty()) << (answer ? answer->Error : "no answer");
    if (route != nullptr && answer) {
      auto data = json::Unmarshal<kuvrpc::CommandAuthenticateRtnData>(answer->Data.bytes);
      *route = data ? data->RouteId : "";
    }
    return c;
  }
  // Asks the server, from client c, for a stream of path read upstream
  // ("vornsrv"); the id of the stream, or "" with the refusal in *err.
  std::string OpenUpstreamRead(LocalClient& c, const std::string& path, int64_t rwnd, std::string* err) {
    const std::string reqId = "open-" + std::to_string(++reqs_);
    const std::string id = base::UUID::NewV4().String();
    c.Send(connharness::FileStreamRequest(reqId, "conn:c1", path, id, rwnd, "vornsrv"));
    auto answer = c.Response(reqId);
    *err = answer ? answer->Error : "no answer";
    return err->empty() ? id : "";
  }
  // The host's own stream of path, read by the host.
  base::Result<RpcMessage> HostStream(const std::string& path, const std::string& id, int64_t rwnd) {
    return host->Call("conn:c1", "remotefilestream",
                      fmt::format(R"({{"path":"{}","streammeta":{{"id":"{}","rwnd":{},"readerrouteid":"vornsrv",)"
                                  R"("writerrouteid":"conn:c1"}}}})",
                                  path, id, rwnd));
  }
  std::unique_ptr<PacketHost> host;
  size_t idleFds = 0;
  int reqs_ = 0;
};

// A local client asks for streams read upstream, which the host holds
// unacknowledged, then leaves: each stream ends with "stream cancelled" at
// its reader and the server closes its file.
TEST_F(ConnServerStreamsE2E, StreamsReadUpstreamEndWhenTheClientThatAskedLeaves) {
  constexpr int kStreams = 5;
  const std::string big = home + "/big.bin";
  WriteFile(big, std::string(kMiB, 'b'));
  HostStreams seen(*host, /*acknowledge=*/false);
  auto client = Client(PacketHost::ClientToken("leaver"));
  std::vector<std::string> ids;
  for (int i = 0; i < kStreams; ++i) {
    std::string err;
    ids.push_back(OpenUpstreamRead(*client, big, 5000, &err));
    ASSERT_EQ(err, "");
  }
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        for (const auto& id : ids) {
          if (seen.Get(id).bytes == 0) return false;
        }
        return true;
      },
      Ms(kWait), "the first bytes of every stream at the host"));
  EXPECT_EQ(OpenCount(host->pid(), big), kStreams);

  client.reset();
  EXPECT_TRUE(testutil::WaitUntil([&] { return OpenCount(host->pid(), big) == 0; }, Ms(kWait),
                                  "the server to close the files"))
      << OpenCount(host->pid(), big) << " still open";
  for (const auto& id : ids) {
    EXPECT_TRUE(testutil::WaitUntil([&] { return !seen.Get(id).end.empty(); }, Ms(kWait), "the stream's end"));
    EXPECT_EQ(seen.Get(id).end, "stream cancelled") << id;
    EXPECT_LT(seen.Get(id).bytes, kMiB) << "the stream ran on";
  }
}

// A token holds at most 16 open streams across all its connections, so
// reconnecting gains nothing; rounds of connect, 16 streams and leave, each
// with a token of its own, leave no descriptor behind; and the host's own
// streams, never capped, are served after.
TEST_F(ConnServerStreamsE2E, StreamsAreCappedPerTokenAndRoundsOfLeavingClientsLeaveNoDescriptors) {
  constexpr int kCap = 16, kRounds = 64, kHostStreams = 24;
  const std::string big = home + "/big.bin";
  WriteFile(big, std::string(kMiB, 'b'));
  HostStreams seen(*host, /*acknowledge=*/false);
  const std::string token = PacketHost::ClientToken("capped");
  auto first = Client(token);
  std::string err;
  for (int i = 0; i < kCap; ++i) {
    ASSERT_NE(OpenUpstreamRead(*first, big, 5000, &err), "") << i << ": " << err;
  }
  auto second = Client(token);
  EXPECT_EQ(OpenUpstreamRead(*second, big, 5000, &err), "");
  EXPECT_EQ(err, "too many open streams for this token (at most 16)");
  // Another token is not held back by this one.
  auto other = Client(PacketHost::ClientToken("other"));
  EXPECT_NE(OpenUpstreamRead(*other, big, 5000, &err), "") << err;
  other.reset();
  first.reset();
  ASSERT_TRUE(testutil::WaitUntil([&] { return OpenCount(host->pid(), big) == 0; }, Ms(kWait),
                                  "the first client's streams to end"));
  EXPECT_NE(OpenUpstreamRead(*second, big, 5000, &err), "") << err;
  second.reset();

  for (int round = 0; round < kRounds; ++round) {
    auto c = Client(PacketHost::ClientToken(fmt::format("round{}", round)));
    for (int i = 0; i < kCap; ++i) ASSERT_NE(OpenUpstreamRead(*c, big, 5000, &err), "") << round << ": " << err;
  }
  EXPECT_TRUE(testutil::WaitUntil([&] { return ProcFds(host->pid()) <= idleFds + 4; }, Ms(kWait),
                                  "the server's descriptors back to idle"))
      << ProcFds(host->pid()) << " descriptors, " << idleFds << " when idle";

  seen.Clear();
  std::vector<std::string> hostIds;
  for (int i = 0; i < kHostStreams; ++i) {
    hostIds.push_back(base::UUID::NewV4().String());
    auto r = HostStream(big, hostIds.back(), 5000);
    ASSERT_TRUE(r) << i << ": " << r.error().message();
  }
  const std::string small = home + "/small.txt";
  WriteFile(small, "served after");
  const std::string id = base::UUID::NewV4().String();
  auto r = HostStream(small, id, 65536);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(testutil::WaitUntil([&] { return seen.Get(id).end == "eof"; }, Ms(kWait), "the host's stream"));
  EXPECT_EQ(seen.Get(id).bytes, 12u);
  for (const auto& hid : hostIds) {
    RpcMessage cancel;
    cancel.Command = "streamdataack";
    cancel.Route = "conn:c1";
    cancel.Data.bytes = fmt::format(R"({{"id":"{}","seq":0,"rwnd":0,"cancel":true}})", hid);
    host->Send(cancel);
  }
}

// Clients of one token each send a row of stream requests and close at
// once, so that the server comes to some of them only after the client has
// gone: those open nothing (no stream the token's cap would not count), and
// once every stream of theirs has ended the server holds the file no more.
TEST_F(ConnServerStreamsE2E, StreamRequestsServedAfterTheirClientLeftOpenNothing) {
  constexpr int kClients = 16, kRequests = 48;
  const std::string big = home + "/big.bin";
  WriteFile(big, std::string(kMiB, 'b'));
  HostStreams seen(*host, /*acknowledge=*/false);
  const std::string token = PacketHost::ClientToken("leaves-at-once");
  for (int c = 0; c < kClients; ++c) {
    auto client = Client(token);
    std::string reqs;
    for (int i = 0; i < kRequests; ++i) {
      reqs += connharness::FileStreamRequest(fmt::format("late{}-{}", c, i), "conn:c1", big,
                                             base::UUID::NewV4().String(), 5000, "vornsrv") +
              "\n";
    }
    EXPECT_TRUE(SendAll(client->fd(), reqs));
  }
  ASSERT_TRUE(connharness::WaitForServerIdle(host->pid())) << "the server is still busy";
  EXPECT_TRUE(testutil::WaitUntil([&] { return OpenCount(host->pid(), big) == 0; }, Ms(kWait),
                                  "the server to close the files"))
      << OpenCount(host->pid(), big) << " still open";
}

// A reader on the host's side that acknowledges every byte but never sends
// fin: 2,000 finished streams after 2,000 others leave the server no bigger
// once it has been idle for a while.
TEST_F(ConnServerStreamsE2E, AHostReaderThatNeverSendsFinPinsNothing) {
  constexpr int kStreams = 2000, kPasses = 3;
  constexpr size_t kSlackKiB = 3 * 1024;
  const std::string file = home + "/f.txt";
  WriteFile(file, std::string(100, 'f'));
  HostStreams seen(*host, /*acknowledge=*/true);
  auto pass = [&] {
    seen.Clear();
    for (int i = 0; i < kStreams; ++i) {
      auto r = HostStream(file, base::UUID::NewV4().String(), 65536);
      ASSERT_TRUE(r) << i << ": " << r.error().message();
    }
    ASSERT_TRUE(testutil::WaitUntil([&] { return seen.Ended() == static_cast<size_t>(kStreams); }, Ms(kWait),
                                    "every stream's end"));
    ASSERT_TRUE(connharness::WaitForServerIdle(host->pid()));
  };
  ASSERT_NO_FATAL_FAILURE(pass());
  const size_t afterFirst = ProcStatusNumber(host->pid(), "VmRSS:");
  for (int p = 1; p < kPasses; ++p) ASSERT_NO_FATAL_FAILURE(pass());
  // The server forgets a drained writer 5 s after its end and then gives
  // the memory back: waited for, within a generous deadline.
  EXPECT_TRUE(testutil::WaitUntil(
      [&] { return ProcStatusNumber(host->pid(), "VmRSS:") <= afterFirst + kSlackKiB; }, 40s,
      "the server's memory back to what one pass left"))
      << ProcStatusNumber(host->pid(), "VmRSS:") << " KiB, " << afterFirst << " KiB after the first pass";
}

// A token's streams are free for its other connection as soon as the one
// holding them has gone: each round, one connection holds 16 streams (read
// upstream, never acknowledged) and closes, and once its route has left the
// host the token's other connection, there all along, opens 16 at once,
// none refused; then the two swap.
TEST_F(ConnServerStreamsE2E, AClosedConnectionsStreamsAreFreeForTheTokensOtherOne) {
  constexpr int kCap = 16, kRounds = 40;
  const std::string big = home + "/big.bin";
  WriteFile(big, std::string(kMiB, 'b'));
  HostStreams seen(*host, /*acknowledge=*/false);
  const std::string token = PacketHost::ClientToken("reconnecting");
  // Opens 16 streams at once from c; the refusals.
  auto openAll = [&](LocalClient& c, const std::string& prefix, std::vector<std::string>* refused) {
    for (int i = 0; i < kCap; ++i) {
      c.Send(connharness::FileStreamRequest(prefix + std::to_string(i), "conn:c1", big,
                                            base::UUID::NewV4().String(), 5000, "vornsrv"));
    }
    // The answers come in any order.
    std::set<std::string> answered;
    while (answered.size() < kCap) {
      auto m = c.NextMsg();
      ASSERT_TRUE(m) << "only " << answered.size() << " streams answered";
      if (!m->ResId.starts_with(prefix) || !answered.insert(m->ResId).second) continue;
      if (!m->Error.empty()) refused->push_back(m->Error);
    }
  };
  std::string holderRoute;
  auto holder = Client(token, &holderRoute);
  std::vector<std::string> refused;
  ASSERT_NO_FATAL_FAILURE(openAll(*holder, "first-", &refused));
  ASSERT_EQ(refused, std::vector<std::string>{});
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::string nextRoute;
    auto next = Client(token, &nextRoute);
    ASSERT_NE(nextRoute, holderRoute);
    ASSERT_TRUE(host->WaitForRoute(nextRoute));
    holder.reset();
    ASSERT_TRUE(host->WaitForRoute(holderRoute, /*bound=*/false)) << "the closed connection's route stays";
    ASSERT_NO_FATAL_FAILURE(openAll(*next, fmt::format("r{}-", round), &refused));
    holder = std::move(next);
    holderRoute = nextRoute;
  }
  EXPECT_EQ(refused, std::vector<std::string>{});
}

// A local client reading a stream that another client asked for goes: its
// route is unbound, the stream ends at the server (its file closed), and
// nothing more of it is sent, not even the final "stream cancelled", which
// would go to the host for a route no longer there.
TEST_F(ConnServerStreamsE2E, AReaderThatGoesIsSentNothingMore) {
  const std::string big = home + "/big.bin";
  WriteFile(big, std::string(kMiB, 'b'));
  std::mutex mu;
  std::vector<std::string> strays;  // streamdata the host got for the reader's route
  std::string readerRoute;
  const std::string after = base::UUID::NewV4().String();  // a stream of the host's own
  bool afterEnded = false;
  host->SetTap([&](const RpcMessage& m) {
    if (m.Command != "streamdata") return false;
    auto pk = json::Unmarshal<kuvrpc::CommandStreamData>(m.Data.bytes);
    std::lock_guard<std::mutex> lock(mu);
    if (!readerRoute.empty() && m.Route == readerRoute) strays.push_back(m.Data.bytes);
    if (pk && pk->Id == after && pk->Eof) afterEnded = true;
    return pk && pk->Id == after;
  });
  base::ScopeExit untap([&] { host->SetTap(nullptr); });
  std::string route;
  auto reader = Client(PacketHost::ClientToken("reader"), &route);
  ASSERT_NE(route, "");
  {
    std::lock_guard<std::mutex> lock(mu);
    readerRoute = route;
  }
  auto asker = Client(PacketHost::ClientToken("asker"));
  const std::string id = base::UUID::NewV4().String();
  asker->Send(connharness::FileStreamRequest("s", "conn:c1", big, id, 5000, route));
  auto started = asker->Response("s");
  ASSERT_TRUE(started && started->Error.empty()) << (started ? started->Error : "no answer");
  bool gotData = false;
  while (auto m = reader->NextMsg()) {
    if (m->Command == "streamdata") {
      gotData = true;
      break;
    }
  }
  ASSERT_TRUE(gotData) << "no stream packet at the reader";
  ASSERT_EQ(OpenCount(host->pid(), big), 1);
  reader.reset();
  ASSERT_TRUE(host->WaitForRoute(route, /*bound=*/false));
  ASSERT_TRUE(testutil::WaitUntil([&] { return OpenCount(host->pid(), big) == 0; }, Ms(kWait),
                                  "the server to close the file"));
  // A stream of the host's own, from the same writer's queue, comes after
  // whatever the gone reader's stream still sent.
  const std::string small = home + "/small.txt";
  WriteFile(small, "after");
  ASSERT_TRUE(HostStream(small, after, 65536));
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(mu);
        return afterEnded;
      },
      Ms(kWait), "the end of the host's stream"));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(strays, std::vector<std::string>{});
}

// Copies asked for by clients that then go are cancelled with them: 64
// copies from a connection that takes requests and never answers, with a
// time-out of a day, fill the places the server's endpoints give local
// clients; their two tokens' clients close; the source is told each request
// is cancelled (not the host's own copy's, which goes on), another token's
// request is answered at once, the copies' threads end, and no temporary
// file or target is left.
TEST_F(ConnServerStreamsE2E, CopiesWhoseClientsHaveGoneAreCancelledAndGiveTheirPlacesBack) {
  constexpr int kPerClient = 32;
  // The source connection: a router token's client that announces it and
  // then only counts what comes.
  auto evil = Client(PacketHost::RouterToken("evil"));
  evil->Send(R"({"command":"routeannounce","reqid":"ra","route":"$control","source":"conn:evil"})");
  auto announced = evil->Response("ra");
  ASSERT_TRUE(announced && announced->Error.empty()) << (announced ? announced->Error : "no answer");
  const size_t threadsBefore = connharness::ProcThreads(host->pid());
  // The host's own copy from there, which no local client's end cancels.
  {
    kuvrpc::CommandFileCopyData data{"kuv://evil/~/src.bin", fmt::format("kuv://c1{}/host.bin", home),
                                     kuvrpc::FileCopyOpts{.Overwrite = true, .Timeout = 24LL * 3600 * 1000}};
    RpcMessage copy;
    copy.Command = "remotefilecopy";
    copy.ReqId = "hostcopy";
    copy.Route = "conn:c1";
    copy.Timeout = 24LL * 3600 * 1000;
    copy.Data.bytes = json::Marshal(data);
    host->Send(copy);
  }
  std::string hostRequest;
  while (hostRequest.empty()) {
    auto m = evil->NextMsg();
    ASSERT_TRUE(m) << "the host's copy asks nothing of the source";
    if (m->Command == "remotefileinfo") hostRequest = m->ReqId;
  }
  std::vector<std::unique_ptr<LocalClient>> askers;
  for (const char* conn : {"asker1", "asker2"}) {
    askers.push_back(Client(PacketHost::ClientToken(conn)));
    LocalClient& c = *askers.back();
    for (int i = 0; i < kPerClient; ++i) {
      kuvrpc::CommandFileCopyData data{
          "kuv://evil/~/src.bin", fmt::format("kuv://c1{}/{}-{}.bin", home, conn, i),
          kuvrpc::FileCopyOpts{.Overwrite = true, .Timeout = 24LL * 3600 * 1000}};
      c.Send(fmt::format(R"({{"command":"remotefilecopy","reqid":"{}-{}","route":"conn:c1","timeout":{},"data":{}}})",
                         conn, i, 24LL * 3600 * 1000, json::Marshal(data)));
    }
  }
  std::set<std::string> waiting;  // the source's requests, by id
  while (waiting.size() < 2 * kPerClient) {
    auto m = evil->NextMsg();
    ASSERT_TRUE(m) << "only " << waiting.size() << " requests at the source";
    if (m->Command == "remotefileinfo" && !m->ReqId.empty()) waiting.insert(m->ReqId);
  }
  askers.clear();
  std::set<std::string> cancelled;
  while (cancelled.size() < waiting.size()) {
    auto m = evil->NextMsg();
    ASSERT_TRUE(m) << "only " << cancelled.size() << " cancels at the source";
    EXPECT_FALSE(m->Cancel && m->ReqId == hostRequest) << "the host's copy was cancelled";
    if (m->Cancel && waiting.contains(m->ReqId)) cancelled.insert(m->ReqId);
  }
  auto other = Client(PacketHost::ClientToken("other"));
  other->Send(R"({"command":"remotegetinfo","reqid":"gi","route":"conn:c1"})");
  auto answer = other->Response("gi");
  ASSERT_TRUE(answer) << "another token's request is not answered";
  EXPECT_EQ(answer->Error, "");
  // The host's copy holds its thread until its source answers.
  EXPECT_TRUE(testutil::WaitUntil([&] { return connharness::ProcThreads(host->pid()) <= threadsBefore + 5; },
                                  Ms(kWait), "the copies' threads to end"))
      << connharness::ProcThreads(host->pid()) << " threads, " << threadsBefore << " before the copies";
  EXPECT_EQ(Leftovers(home), std::vector<std::string>{});
  for (const auto& e : fs::directory_iterator(home)) EXPECT_FALSE(e.path().filename().string().starts_with("asker"));
}

// --- copies and listings, under the test host -------------------------------

class ConnServerCopyE2E : public connharness::ServerTest {
 protected:
  // The most bytes pid has in a file of d other than except, named or not
  // (an unnamed one shows as "<d>/#<inode> (deleted)").
  static int64_t BytesBeingWritten(pid_t pid, const std::string& d, const std::string& except) {
    int64_t most = -1;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      std::error_code lec;
      const std::string target = fs::read_symlink(e.path(), lec);
      if (lec || !target.starts_with(d + "/") || target == except) continue;
      struct stat st {};
      if (::stat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) most = std::max<int64_t>(most, st.st_size);
    }
    return most;
  }
};

// A 32 MiB copy from another machine is under way when the server ends in
// one of the ways it normally does: its standard input ends (`--router`,
// SSH gone), its upstream closes (`--router-domainsocket`), or the host, the
// session or the terminal sends SIGTERM, SIGHUP, SIGINT or SIGQUIT, also
// where no file system makes unnamed files and the copy writes a hidden
// one. The target keeps its old content, no temporary file is left beside
// it, and the exit status is the usual one. SIGKILL leaves nothing behind
// either where the file is unnamed; the hidden one of a file system without
// unnamed files is then the one leftover.
TEST_F(ConnServerCopyE2E, ACopyInterruptedByTheServersEndLeavesNoTemporaryFile) {
  enum class End { kStdin, kUpstream, kSignal };
  struct Case {
    const char* name;
    End end;
    int sig;
    bool hidden;  // unnamed files refused: the copy's file has a hidden name
  };
  const Case kCases[] = {
      {"standard input closed", End::kStdin, 0, false},
      {"upstream closed", End::kUpstream, 0, false},
      {"SIGTERM", End::kSignal, SIGTERM, false},
      {"SIGHUP", End::kSignal, SIGHUP, false},
      {"SIGTERM, hidden file", End::kSignal, SIGTERM, true},
      {"SIGINT, hidden file", End::kSignal, SIGINT, true},
      {"SIGQUIT, hidden file", End::kSignal, SIGQUIT, true},
      {"SIGKILL", End::kSignal, SIGKILL, false},
      {"SIGKILL, hidden file", End::kSignal, SIGKILL, true},
  };
  // SIGQUIT's default action writes a core, which the server inherits the
  // limit of: none here.
  const struct rlimit noCore {};
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &noCore), 0);
  constexpr int64_t kSize = 32 * kMiB, kPacket = 64 * 1024, kSent = 4 * kPacket;
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    home = dir + "/home" + std::to_string(++n);
    fs::create_directories(home);
    const std::string target = home + "/target.bin";
    WriteFile(target, "precious");
    auto h = testhost::TestHost::Start({.SocketPath = dir + "/host" + std::to_string(n) + ".sock"});
    ASSERT_TRUE(h) << h.error().message();
    std::unique_ptr<testhost::TestHost> host = std::move(*h);
    // The source is a machine of the host's that sends the first bytes of
    // the stream and then nothing.
    ASSERT_TRUE(host->AddRoute("conn:src"));
    std::mutex mu;
    std::optional<kuvrpc::StreamMeta> meta;
    host->SetReplyHandler([&](const RpcMessage& req) -> std::optional<testhost::Reply> {
      if (req.Command == "remotefileinfo") {
        kuvrpc::FileInfo info{.Path = "~/big.bin", .Name = "big.bin", .Size = kSize, .Mode = 0644};
        return testhost::Reply{.Data = json::Marshal(info)};
      }
      if (req.Command == "remotefilestream") {
        auto data = json::Unmarshal<kuvrpc::CommandRemoteFileStreamData>(req.Data.bytes);
        if (data) {
          std::lock_guard<std::mutex> lock(mu);
          meta = data->StreamMeta;
        }
        return testhost::Reply{.Data = "null"};
      }
      return std::nullopt;
    });

    std::unique_ptr<Child> server;
    std::unique_ptr<connharness::StdioBridge> bridge;
    if (c.end == End::kUpstream) {
      server = std::make_unique<Child>(std::vector<std::string>{kuv, "connserver", "--router-domainsocket", "--conn", "a"},
                                       ServerEnv({"VORNTERM_JWT=" + host->RouterToken("a")}));
    } else {
      std::vector<std::string> argv{kuv, "connserver", "--router", "--conn", "a"};
      if (c.hidden) {
        argv = connharness::WithoutUnnamedFiles(argv);
        if (argv.empty()) GTEST_SKIP() << "no notmpfile helper in this build";
      }
      server = std::make_unique<Child>(argv, ServerEnv());
      bridge = std::make_unique<connharness::StdioBridge>(*host, *server);
    }
    ASSERT_TRUE(server->ok());
    ASSERT_TRUE(host->WaitForRoute("conn:a")) << server->Stderr();

    std::thread copier([&] {
      kuvrpc::CommandFileCopyData data{"kuv://src/~/big.bin", "kuv://a" + target,
                                       kuvrpc::FileCopyOpts{.Overwrite = true, .Timeout = 60000}};
      (void)host->Call("conn:a", "remotefilecopy", json::RawMessage{json::Marshal(data)}, 60000);
    });
    // The call ends when the host stops.
    base::ScopeExit joinCopier([&] {
      host->Stop();
      copier.join();
    });
    ASSERT_TRUE(testutil::WaitUntil(
        [&] {
          std::lock_guard<std::mutex> lock(mu);
          return meta.has_value();
        },
        Ms(kWait), "the copy's stream"));
    for (int64_t seq = 0; seq < kSent; seq += kPacket) {
      kuvrpc::CommandStreamData pk{.Id = meta->Id, .Seq = seq,
                                   .Data64 = base::Base64Encode(std::string(kPacket, 'n'))};
      host->Send(meta->ReaderRouteId, "streamdata", json::RawMessage{json::Marshal(pk)});
    }
    ASSERT_TRUE(testutil::WaitUntil([&] { return BytesBeingWritten(server->pid(), home, target) >= kSent; }, Ms(kWait),
                                    "the copy's first bytes in the server's file"))
        << BytesBeingWritten(server->pid(), home, target);
    EXPECT_EQ(Leftovers(home).size(), c.hidden ? 1u : 0u) << "the copy's file is not as the case wants it";

    switch (c.end) {
      case End::kStdin:
        server->CloseStdin();
        break;
      case End::kUpstream:
        host->Stop();
        break;
      case End::kSignal:
        ::kill(server->pid(), c.sig);
        break;
    }
    EXPECT_EQ(server->Wait(), c.sig == 0 ? 0 : 128 + c.sig) << server->Stderr();
    std::vector<std::string> left = Leftovers(home);
    if (c.sig == SIGKILL && c.hidden) {
      // Nothing ran to remove it: the hidden name, private to its owner.
      ASSERT_EQ(left.size(), 1u);
      const std::string& name = left[0];
      EXPECT_TRUE(name.starts_with(".target.bin.") && name.ends_with(".kuvtmp")) << name;
      EXPECT_EQ(name.size(), std::string(".target.bin.0123456789abcdef.kuvtmp").size()) << name;
      EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 12), 28u) << name;
      struct stat st {};
      EXPECT_EQ(::lstat((home + "/" + name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    } else {
      EXPECT_EQ(left, std::vector<std::string>{});
    }
    // Beside the server's own directory, only the target and what is named above.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(home)) {
      if (e.path().filename() != ".vornterm") names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    left.push_back("target.bin");
    std::sort(left.begin(), left.end());
    EXPECT_EQ(names, left);
    EXPECT_EQ(Slurp(target), "precious");
    bridge.reset();
  }
}

// Two names that differ only where one is not valid UTF-8 and the other
// holds U+FFFD: only the valid one is listed, suggested, and reached by its
// listed name; the server's log names the directory.
TEST_F(ConnServerCopyE2E, NamesThatAreNotValidUtf8AreLeftOutOfListingsAndSuggestions) {
  const std::string look = home + "/look";
  fs::create_directories(look);
  WriteFile(look + "/bad\xff\xfename.txt", "INVALID");
  const std::string valid = "bad\xef\xbf\xbd\xef\xbf\xbdname.txt";
  WriteFile(look + "/" + valid, "VALID");
  std::unique_ptr<testhost::TestHost> host;
  ASSERT_NO_FATAL_FAILURE(StartTestHost(&host));
  Child server({kuv, "connserver", "--router", "--conn", "a"}, ServerEnv());
  ASSERT_TRUE(server.ok());
  connharness::StdioBridge bridge(*host, server);
  ASSERT_TRUE(host->WaitForRoute("conn:a")) << server.Stderr();

  auto listed = host->Call("conn:a", "remotelistentries",
                           json::RawMessage{json::Marshal(kuvrpc::CommandRemoteListEntriesData{.Path = look})}, 15000);
  ASSERT_TRUE(listed) << listed.error().message();
  auto entries = json::Unmarshal<kuvrpc::CommandRemoteListEntriesRtnData>(listed->bytes);
  ASSERT_TRUE(entries) << listed->bytes;
  ASSERT_EQ(entries->FileInfo.size(), 1u) << listed->bytes;
  EXPECT_EQ(entries->FileInfo[0].Name, valid);

  kuvrpc::FetchSuggestionsData query{
      .SuggestionType = "file", .Query = "look/bad", .WidgetId = "w", .ReqNum = 1, .FileCwd = home};
  auto suggested = host->Call("conn:a", "fetchsuggestions", json::RawMessage{json::Marshal(query)}, 15000);
  ASSERT_TRUE(suggested) << suggested.error().message();
  kuvrpc::FetchSuggestionsResponse resp;
  ASSERT_TRUE(json::UnmarshalInto(suggested->bytes, &resp)) << suggested->bytes;
  auto suggestions = resp.Suggestions.value_or(std::vector<kuvrpc::SuggestionType>{});
  ASSERT_EQ(suggestions.size(), 1u) << suggested->bytes;
  EXPECT_EQ(suggestions[0].Display, "look/" + valid);

  // The listed name leads to the valid file.
  auto info = host->Call("conn:a", "remotefileinfo", json::RawMessage{json::Marshal(look + "/" + valid)}, 15000);
  ASSERT_TRUE(info) << info.error().message();
  auto fi = json::Unmarshal<kuvrpc::FileInfo>(info->bytes);
  ASSERT_TRUE(fi) << info->bytes;
  EXPECT_EQ(fi->Size, 5);

  // The server's own log goes between the packets; the suggester's to
  // standard error.
  const std::string line = fmt::format("left out 1 name(s) that are not valid UTF-8 in \"{}\"", look);
  EXPECT_TRUE(bridge.WaitForRawLine("remotelistentries: " + line));
  server.CloseStdin();
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_NE(server.Stderr().find("suggestions: " + line), std::string::npos) << server.Stderr();
  host->Stop();
}

}  // namespace
