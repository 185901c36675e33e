/*
 * Runs a server binary as a child process, talks to it over its standard streams, local sockets or
 * a loopback ssh session, and watches it through /proc. PacketHost plays the far end of the packet
 * link: a reader thread cuts the child's output into lines and sorts packets into answers, route
 * changes and requests, while a writer thread drains a queue. Its calls, routes and counts share
 * one mutex and one condition variable, on which callers wait. LoadProbe measures a server by
 * calling through such a host, and StdioBridge instead joins the child to a test host's router.
 */
#include "tests/connharness/connharness.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/base/base64.h"
#include "pkg/base/io.h"
#include "pkg/base/uuid.h"
#include "pkg/json/json.h"
#include "pkg/kuvrpc/streamtypes.h"
#include "pkg/kuvutil/rpcmessage.h"
#include "pkg/rt/process.h"
#include "pkg/rt/task.h"
#include "pkg/testutil/linesocket.h"
#include "pkg/testutil/waituntil.h"
#include "pkg/util/packetparser/packetparser.h"
#include "pkg/vornjwt/jwttest.h"

namespace connharness {

// An unset variable and an empty one both give "", so callers need only test for empty.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The key includes its colon. stoul skips the blanks after it and stops at a unit, so "VmRSS:
// 5120 kB" gives 5120. The result is 0 when the process is gone or has no such line.
size_t ProcStatusNumber(pid_t pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::stoul(line.substr(key.size()));
  }
  return 0;
}

// A missing binary skips the test and does not fail it; dir and home are then left unset.
void ServerTest::SetUp() {
  kuv = Env("KUV_BINARY");
  if (kuv.empty() || !std::filesystem::exists(kuv)) GTEST_SKIP() << "KUV_BINARY not set or missing";
  ASSERT_FALSE(tmp_.path().empty());
  dir = tmp_.path();
  home = dir + "/home";
  std::filesystem::create_directories(home);
}

// The host is returned through a pointer because ASSERT_TRUE needs a function returning void.
// After a failure *host is untouched, so callers must check for a fatal failure before using it.
void ServerTest::StartTestHost(std::unique_ptr<testhost::TestHost>* host) {
  auto h = testhost::TestHost::Start({.SocketPath = dir + "/host.sock"});
  ASSERT_TRUE(h) << h.error().message();
  *host = std::move(*h);
}

// Readiness comes in stages: the child has started, its route has been announced over stdout, and
// its local socket accepts a connection. The last is polled separately, so that a test may connect
// as soon as this returns.
void ServerTest::StartRouterServer(std::unique_ptr<PacketHost>* host) {
  *host = std::make_unique<PacketHost>(std::vector<std::string>{kuv, "connserver", "--router", "--conn", "c1"},
                                       ServerEnv());
  ASSERT_TRUE((*host)->child().ok());
  ASSERT_TRUE((*host)->WaitForRoute("conn:c1")) << (*host)->child().Stderr();
  ASSERT_TRUE(testutil::WaitUntil([&] { return testutil::ConnectUnix(LocalSock()).valid(); },
                                  kWait, "the local listener"));
}

// The child gets this fixed environment in place of the test's own, which keeps runs alike on
// different machines. A name repeated in extra is appended, not merged.
std::vector<std::string> ServerTest::ServerEnv(std::vector<std::string> extra) const {
  std::vector<std::string> env = {"HOME=" + home, "PATH=/usr/bin:/bin", "SHELL=/bin/sh"};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The temporary from ConnectUnix lasts only for the condition, so a thread holds no connection
// across rounds. The threads use this object's members and must be joined through Stop before
// those go away.
ConnectCloseChurn::ConnectCloseChurn(std::string socketPath, int threads) : path_(std::move(socketPath)) {
  for (int t = 0; t < threads; ++t) {
    threads_.emplace_back([this] {
      while (!stop_.load()) {
        if (testutil::ConnectUnix(path_).valid()) ++connections_;
      }
    });
  }
}

// The threshold is summed over all threads: success needs at least 101 connections.
testing::AssertionResult ConnectCloseChurn::WaitBegun() {
  return testutil::WaitUntil([this] { return connections_.load() > 100; },
                             std::chrono::duration_cast<std::chrono::milliseconds>(kWait), "the churn to begin");
}

// The joinable check lets Stop be called more than once.
void ConnectCloseChurn::Stop() {
  stop_.store(true);
  for (std::thread& th : threads_) {
    if (th.joinable()) th.join();
  }
}

size_t ProcThreads(pid_t pid) { return ProcStatusNumber(pid, "Threads:"); }

// User plus system time in clock ticks, for the whole process; -1 when the stat file cannot be
// read.
long ProcCpuTicks(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses: the fields follow its last ")".
  size_t rp = stat.rfind(')');
  if (rp == std::string::npos) return -1;
  std::istringstream rest(stat.substr(rp + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Fields are numbered from 1 as in proc(5). For "12 (a b) S 1 ..." the text after the last ")"
  // begins with the state, which is field 3, so counting starts there; 14 and 15 are utime and
  // stime.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// One thread in another state, such as running or in disk wait, makes this false. A process that
// has gone yields a listing error or no threads, so it does not pass for an idle one.
bool ProcThreadsAllAsleep(pid_t pid) {
  std::error_code ec;
  size_t threads = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(task.path() / "stat");
    std::string line;
    std::getline(f, line);
    // The thread's name may hold blanks and parentheses: the state follows its last ")".
    const size_t rp = line.rfind(')');
    if (rp == std::string::npos || rp + 2 >= line.size()) continue;  // gone since the listing
    if (line[rp + 2] != 'S') return false;
    ++threads;
  }
  return !ec && threads > 0;
}

// A single look may fall between two steps of work, so ten sleeping looks in a row are required,
// which span at least nine pauses of 15 ms, or 135 ms. peakThreads may be null; it is only ever
// raised, so the caller sets its starting value.
testing::AssertionResult WaitForServerIdle(pid_t pid, std::chrono::milliseconds wait, size_t* peakThreads) {
  constexpr int kLooks = 10;
  constexpr auto kLookInterval = std::chrono::milliseconds(15);
  int asleep = 0;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (peakThreads != nullptr) *peakThreads = std::max(*peakThreads, ProcThreads(pid));
    // One busy look discards the run: after seven sleeping looks and a busy one, ten more are
    // needed.
    asleep = ProcThreadsAllAsleep(pid) ? asleep + 1 : 0;
    if (asleep == kLooks) return testing::AssertionSuccess();
    std::this_thread::sleep_for(kLookInterval);
  }
  return testing::AssertionFailure() << "the server's threads were still at work after " << wait.count() << " ms";
}

// Increment with an error code ends the walk quietly if the process exits meanwhile, where ++
// would throw. A process that cannot be listed counts as 0.
size_t ProcFds(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Entries under fd are links to the open files, so path must be absolute and spelled as the kernel
// reports it. A file opened twice counts twice; one already unlinked shows a changed name and is
// not counted.
int OpenCount(pid_t pid, const std::string& path) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    if (std::filesystem::read_symlink(e.path(), lec) == path) ++n;
  }
  return n;
}

// Looks at the directory's own entries and not below them; a directory that cannot be read gives
// an empty list.
std::vector<std::string> Leftovers(const std::string& d) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(d, ec)) {
    std::string name = e.path().filename();
    if (name.ends_with(".kuvtmp")) out.push_back(name);
  }
  return out;
}

// The helper becomes the program and the given command its arguments. An empty result means the
// helper is not available, so callers must check before starting anything.
std::vector<std::string> WithoutUnnamedFiles(std::vector<std::string> argv) {
  const std::string build = Env("KUV_BUILD_DIR");
  const std::string helper = build + "/tests/connharness/notmpfile";
  if (build.empty() || ::access(helper.c_str(), X_OK) != 0) return {};
  argv.insert(argv.begin(), helper);
  return argv;
}

// A missing file reads as "", the same as an empty one.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// --- StdioBridge ---------------------------------------------------------------

StdioBridge::StdioBridge(testhost::TestHost& host, Child& child)
    : proxy_(kuvutil::MakeRpcProxy()),
      writer_(std::make_shared<kuvremote::LockedWriter>(child.StdinWriter())),
      rawCh_(rt::MakeChan<std::string>(1024)),
      router_(host.Router()) {
  proxy_->SetPeerInfo("e2e-stdio");
  linkId_ = host.Router()->RegisterTrustedRouter(proxy_);
  // Both tasks capture shared handles and not the bridge itself, because the destructor does not
  // join them and they may still be running after it.
  rt::Go("e2e:writePackets", [p = proxy_, w = writer_] { (void)kuvutil::WriteProxyPackets(*p, *w); });
  rt::Go("e2e:parse", [p = proxy_, reader = child.StdoutReader(), raw = rawCh_] {
    // The newest raw lines are kept: a server that logs a lot (hundreds of
    // reconnects) must never stop the packets behind lines nobody waits for.
    packetparser::LineHandlers h;
    h.Packet = [&p](std::string packet) {
      (void)p->FromRemoteCh->Send(baseds::RpcInputChType{std::move(packet), baseds::NoLinkId});
    };
    // When 1024 lines are waiting, TrySend fails, the oldest line is taken out and the send is
    // tried again. The check for a closed channel keeps this from looping forever.
    h.Raw = [&raw](std::string line) {
      while (!raw->TrySend(line) && !raw->IsClosed()) (void)raw->TryRecv();
    };
    (void)packetparser::ParseLines(*reader, h);
    // Once the child's output ends, closing the channel lets WaitForRawLine give up without
    // sitting out its full wait.
    raw->Close();
    p->FromRemoteCh->Close();
  });
}

StdioBridge::~StdioBridge() {
  proxy_->Close();
  router_->UnregisterLink(linkId_);
}

// The text goes out exactly as given: the caller supplies any newline.
void StdioBridge::WriteJunk(std::string_view line) { (void)writer_->Write(line); }

// Lines that do not match are consumed, so successive waits must follow the order in which the
// server logs. kWait limits the wait for each line and not the whole search, so a talkative server
// can prolong it.
bool StdioBridge::WaitForRawLine(std::string_view needle, std::string* found) {
  for (;;) {
    auto line = rawCh_->Recv(kWait);
    if (!line.ok()) return false;
    if (line->find(needle) != std::string::npos) {
      if (found != nullptr) *found = *line;
      return true;
    }
  }
}

// --- PacketHost --------------------------------------------------------------

PacketHost::PacketHost(std::vector<std::string> argv, std::vector<std::string> env) {
  // A write to a child that has gone must fail, not end the test.
  rt::IgnoreSigpipe();
  // The child must exist before the threads that use it. If it did not start, no thread is made,
  // and the destructor's joinable checks allow for that.
  child_ = std::make_unique<Child>(std::move(argv), std::move(env));
  if (!child_->ok()) return;
  reader_ = std::thread([this] { readLoop(); });
  writer_ = std::thread([this] { writeLoop(); });
}

// Callbacks go first: SetTap and SetHandler wait for one in progress, so afterwards no callback
// can touch a test's locals. Killing the child then frees a loop blocked on a pipe, and child_ is
// released only after both loops, which use it, are joined.
PacketHost::~PacketHost() {
  SetTap(nullptr);
  SetHandler(nullptr);
  stop_ = true;
  {
    // Taking mu_ after setting stop_ means that a loop which tested its condition too early is
    // already waiting when notify_all comes, so the wake-up is not lost.
    std::lock_guard<std::mutex> lock(mu_);
    paused_ = false;
  }
  cv_.notify_all();
  if (child_->ok()) {
    ::kill(child_->pid(), SIGKILL);
    child_->Wait();
  }
  if (reader_.joinable()) reader_.join();
  if (writer_.joinable()) writer_.join();
  child_.reset();
}

// Signs with the fixed test key whose public half handle() gives out for "getjwtpublickey", so a
// server that asked this host for the key can verify the token.
std::string PacketHost::Token(const vornjwt::VornJwtClaims& claims) {
  return vornjwt::jwttest::SignClaims(claims, vornjwt::jwttest::FixedKey());
}

std::string PacketHost::ClientToken(std::string_view conn, std::string_view sock) {
  vornjwt::VornJwtClaims c;
  c.ProcRoute = true;
  c.Conn = std::string(conn);
  c.Sock = std::string(sock);
  return Token(c);
}

std::string PacketHost::RouterToken(std::string_view conn) {
  vornjwt::VornJwtClaims c;
  c.Router = true;
  c.Conn = std::string(conn);
  return Token(c);
}

// callbackMu_ is held while a tap or handler runs, so neither may call SetTap or SetHandler, which
// would deadlock. Nor may they use Call: they run on the reader thread, which has to deliver the
// answer.
void PacketHost::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(callbackMu_);
  handler_ = std::move(handler);
}

void PacketHost::SetTap(Tap tap) {
  std::lock_guard<std::mutex> lock(callbackMu_);
  tap_ = std::move(tap);
}

// Takes effect before the reader's next round; a read under way is still handled. The child's
// output then backs up in the pipe, and a Call made meanwhile may time out.
void PacketHost::Pause() {
  std::lock_guard<std::mutex> lock(mu_);
  paused_ = true;
}

void PacketHost::Resume() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    paused_ = false;
  }
  cv_.notify_all();
}

// Callers only append, and the writer thread does the writing, so a child that does not read its
// input cannot block them.
void PacketHost::queue(std::string line) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    out_.push_back(std::move(line));
  }
  cv_.notify_all();
}

// The leading newline ends whatever partial line came before, so the marker opens a line.
void PacketHost::Send(const kuvutil::RpcMessage& msg) {
  queue("\n" + std::string(packetparser::kPacketMarker) + kuvutil::EncodeRpcMessage(msg) + "\n");
}

// A message with ResId and no Command is an answer, the same test handle() applies to incoming
// ones.
void PacketHost::Respond(std::string_view reqId, std::string data, std::string error) {
  kuvutil::RpcMessage resp;
  resp.ResId = std::string(reqId);
  resp.Data.bytes = std::move(data);
  resp.Error = std::move(error);
  Send(resp);
}

// The empty slot is entered before the request is sent, since handle() drops an answer whose id
// has no slot. The same timeout goes into the request and limits the local wait. An error in the
// answer becomes the error of the result.
base::Result<kuvutil::RpcMessage> PacketHost::Call(std::string_view route, std::string_view command, std::string data,
                                                   std::chrono::milliseconds timeout) {
  kuvutil::RpcMessage req;
  req.Command = std::string(command);
  req.ReqId = "host-" + std::to_string(++nextReqId_);
  req.Timeout = timeout.count();
  req.Route = std::string(route);
  req.Source = "vornsrv";
  req.Data.bytes = std::move(data);
  {
    std::lock_guard<std::mutex> lock(mu_);
    calls_[req.ReqId] = std::nullopt;
  }
  Send(req);
  std::unique_lock<std::mutex> lock(mu_);
  const bool answered = cv_.wait_for(lock, timeout, [&] { return calls_[req.ReqId].has_value(); });
  // The slot is removed on success and timeout alike, so a late answer finds none and is dropped.
  auto node = calls_.extract(req.ReqId);
  if (!answered) return base::Errorf("no answer within {} ms", timeout.count());
  kuvutil::RpcMessage resp = std::move(*node.mapped());
  if (!resp.Error.empty()) return base::Error(resp.Error);
  return resp;
}

// With bound false this waits for the route to be gone, which also holds at once for a route not
// yet announced.
bool PacketHost::WaitForRoute(std::string_view route, bool bound, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, wait, [&] { return routes_.contains(route) == bound; });
}

bool PacketHost::HasRoute(std::string_view route) {
  std::lock_guard<std::mutex> lock(mu_);
  return routes_.contains(route);
}

// Counts requests since the start; answers and messages swallowed by the tap are not included.
size_t PacketHost::Received(std::string_view command) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = received_.find(command);
  return it == received_.end() ? 0 : it->second;
}

void PacketHost::readLoop() {
  const int fd = child_->StdoutFd();
  std::string buf;
  size_t scanned = 0;  // bytes of buf known to hold no newline
  std::vector<char> chunk(1 << 16);
  while (!stop_) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return !paused_ || stop_; });
    }
    // The 100 ms limit brings the loop back to check stop_ and paused_ even when the child is
    // silent.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) == 0) continue;
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n <= 0) break;
    buf.append(chunk.data(), static_cast<size_t>(n));
    size_t start = 0;
    // With "ab\ncd" in buf, the first pass finds the newline at 2, yields "ab" and sets start and
    // scanned to 3. No other newline follows, so "cd" stays and scanned becomes 2: the next search
    // begins at the new bytes and does not rescan a long partial packet.
    for (size_t nl; (nl = buf.find('\n', scanned)) != std::string::npos; scanned = start) {
      std::string_view line(buf.data() + start, nl - start);
      start = nl + 1;
      if (line.starts_with(packetparser::kPacketMarker) && line.size() > 4 && line.ends_with('}')) {
        // The view points into buf, which must stay unchanged until every line of this round is
        // handled.
        handle(line.substr(packetparser::kPacketMarker.size()));
      }
    }
    buf.erase(0, start);
    scanned = buf.size();
  }
}

void PacketHost::handle(std::string_view packet) {
  auto decoded = kuvutil::DecodeRpcMessage(packet);
  if (!decoded) return;
  kuvutil::RpcMessage& msg = *decoded;
  std::unique_lock<std::mutex> callbacks(callbackMu_);
  // A tap that returns true swallows the message: it is not counted, changes no route, completes
  // no call and gets no reply.
  if (tap_ && tap_(msg)) return;
  if (msg.Command.empty()) {
    if (msg.ResId.empty()) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = calls_.find(msg.ResId);
      // Only a call still waiting takes an answer; a second one for the same id is ignored.
      if (it == calls_.end() || it->second) return;
      it->second = std::move(msg);
    }
    cv_.notify_all();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Counting comes before the handler, so a test that sees the new count may find the handler
    // still at work.
    ++received_[msg.Command];
    if (msg.Command == "routeannounce") routes_.insert(msg.Source);
    if (msg.Command == "routeunannounce") routes_.erase(msg.Source);
  }
  cv_.notify_all();
  if (msg.ReqId.empty()) return;
  std::optional<Answer> answer = handler_ ? handler_(msg) : std::nullopt;
  callbacks.unlock();
  // Without a handler, or when it returns nothing, the request succeeds with empty data, except
  // that the key request gets the public key as a base64 JSON string.
  if (!answer) {
    answer = Answer{};
    if (msg.Command == "getjwtpublickey") {
      answer->Data = json::Marshal(base::Base64Encode(vornjwt::jwttest::FixedKey().PublicKey));
    }
  }
  // Hold leaves the request open; a test can answer it later through Respond with the same ReqId.
  if (!answer->Hold) Respond(msg.ReqId, std::move(answer->Data), std::move(answer->Error));
}

// The line is moved out under the lock but written without it, so a full pipe stalls this thread
// alone. Stopping discards what is still queued.
void PacketHost::writeLoop() {
  for (;;) {
    std::string line;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return !out_.empty() || stop_; });
      if (stop_) return;
      line = std::move(out_.front());
      out_.pop_front();
    }
    if (!child_->WriteStdin(line)) return;
  }
}

// --- LoadProbe -----------------------------------------------------------------

LoadProbe::LoadProbe(PacketHost& host, std::string route, std::chrono::milliseconds callTimeout)
    : host_(host), route_(std::move(route)), timeout_(callTimeout) {
  caller_ = std::thread([this] {
    for (;;) {
      {
        // A pause between calls, so the probe itself is no load.
        std::unique_lock<std::mutex> lock(mu_);
        // The wait serves as both pause and stop signal. A call already under way is not cut
        // short, so Stop may take up to the call timeout.
        if (cv_.wait_for(lock, std::chrono::milliseconds(20), [&] { return stop_; })) return;
      }
      const auto t0 = std::chrono::steady_clock::now();
      auto r = host_.Call(route_, "remotegetinfo", "", timeout_);
      const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
      std::lock_guard<std::mutex> lock(mu_);
      ++calls;
      slowest = std::max(slowest, took);
      if (r) {
        // A failed call counts in calls and slowest but adds no latency, and only the first
        // failure's message is kept.
        latenciesUs.push_back(static_cast<double>(took.count()));
      } else if (failures++ == 0) {
        firstFailure = r.error().message();
      }
    }
  });
  sampler_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
      // The lock is dropped while /proc is read, so sampling does not hold up the caller thread's
      // bookkeeping.
      lock.unlock();
      const size_t threads = ProcThreads(host_.pid());
      const size_t rss = ProcStatusNumber(host_.pid(), "VmRSS:");
      lock.lock();
      maxThreads = std::max(maxThreads, threads);
      maxRssKiB = std::max(maxRssKiB, rss);
      cv_.wait_for(lock, std::chrono::milliseconds(10), [&] { return stop_; });
    }
  });
}

// Results are written under mu_ by both threads, so read them after Stop has joined them. The
// probed host must outlive the probe's threads.
void LoadProbe::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (caller_.joinable()) caller_.join();
  if (sampler_.joinable()) sampler_.join();
}

// --- lines a local client sends ---------------------------------------------------

bool SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    // send may take just part of the text, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return in place of a SIGPIPE.
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The server's route appears twice, as the destination and as the stream's writer. Values are
// inserted without JSON escaping, so they must hold no quotes or backslashes; the caller adds the
// newline.
std::string FileStreamRequest(std::string_view reqId, std::string_view serverRoute, std::string_view path,
                              std::string_view streamId, int64_t rwnd, std::string_view readerRoute) {
  return fmt::format(
      R"({{"command":"remotefilestream","reqid":"{}","route":"{}","data":{{"path":"{}","streammeta":{{"id":"{}","rwnd":{},"readerrouteid":"{}","writerrouteid":"{}"}}}}}})",
      reqId, serverRoute, path, streamId, rwnd, readerRoute, serverRoute);
}

// Each packet has a fresh UUID, so it belongs to no stream the receiver has opened.
std::string StrayStreamPacket(std::string_view route) {
  return fmt::format(R"({{"command":"streamdata","route":"{}","data":{{"id":"{}","seq":0,"data64":"eA=="}}}})", route,
                     base::UUID::NewV4().String());
}

// Returns "" on success, otherwise what went wrong. Streams go in whole batches: n = 10 with
// window = 4 opens 12. The window must be positive, or the loop makes no progress.
std::string EndStreams(kuvutil::sockettest::LinePeer& reader, kuvutil::sockettest::LinePeer& acks,
                       std::string_view readerRoute, std::string_view serverRoute, std::string_view reqPrefix, int n,
                       int window) {
  for (int i = 0; i < n; i += window) {
    std::string reqs;
    for (int j = 0; j < window; ++j) {
      reqs += FileStreamRequest(fmt::format("{}{}", reqPrefix, i + j), serverRoute, "~/missing",
                                base::UUID::NewV4().String(), 65536, readerRoute) +
              "\n";
    }
    if (!SendAll(reader.fd(), reqs)) return fmt::format("the reader's link failed after {} streams", i);
    // Answers and stream ends may arrive interleaved, so they are counted apart, and the batch is
    // over when both reach window.
    for (int answers = 0, ends = 0; answers < window || ends < window;) {
      auto m = reader.NextMsg();
      if (!m) return fmt::format("the reader's link ended after {} streams", i);
      if (m->ResId.starts_with(reqPrefix)) ++answers;
      if (m->Command != "streamdata") continue;
      auto pk = json::Unmarshal<kuvrpc::CommandStreamData>(m->Data.bytes);
      if (!pk || !pk->Eof) return "a stream did not end at once: " + m->Data.bytes;
      // The acknowledgement repeats the packet's own id and seq and sets fin; it travels over the
      // second link, not the one the data came on.
      const std::string fin = fmt::format(
          R"({{"command":"streamdataack","route":"{}","data":{{"id":"{}","seq":{},"rwnd":0,"fin":true}}}})" "\n",
          serverRoute, pk->Id, pk->Seq);
      if (!SendAll(acks.fd(), fin)) return "the acknowledging link failed";
      ++ends;
    }
  }
  return "";
}

// Each batch ends with a request on the same link, and its answer is awaited before the next
// batch, which limits how far the sender runs ahead. As in EndStreams, n is rounded up to whole
// batches.
std::string SendStrayStreamIds(kuvutil::sockettest::LinePeer& c, std::string_view serverRoute,
                               std::string_view reqPrefix, int n, int window) {
  for (int i = 0; i < n; i += window) {
    std::string packets;
    for (int j = 0; j < window; ++j) packets += StrayStreamPacket(serverRoute) + "\n";
    const std::string sync = fmt::format("{}{}", reqPrefix, i);
    packets += fmt::format(R"({{"command":"remotegetinfo","reqid":"{}","route":"{}"}})", sync, serverRoute) + "\n";
    if (!SendAll(c.fd(), packets) || !c.Response(sync)) return fmt::format("no answer after {} stray ids", i);
  }
  return "";
}

// --- SshLoopback -----------------------------------------------------------------

namespace {

std::string FindSshd() {
  for (const char* p : {"/usr/sbin/sshd", "/usr/bin/sshd"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

// The command goes through the shell, so paths joined into it must hold no blanks or shell
// characters. Callers take 0 as success.
int RunShell(const std::string& cmd) { return std::system(cmd.c_str()); }

}  // namespace

// An empty string means that all three programs were found; otherwise the text can serve as a skip
// reason.
std::string SshLoopback::Unavailable() {
  if (FindSshd().empty() || ::access("/usr/bin/ssh", X_OK) != 0 || ::access("/usr/bin/ssh-keygen", X_OK) != 0) {
    return "openssh-server / openssh-client not installed";
  }
  return "";
}

SshLoopback::SshLoopback(const std::string& dir) : sshDir_(dir + "/ssh") {
  // sshd refuses to start without its privilege-separation directory, which
  // its service would make.
  (void)::mkdir("/run/sshd", 0755);
  std::filesystem::create_directories(sshDir_);
  ok_ = ::chmod(dir.c_str(), 0700) == 0 &&
        RunShell("ssh-keygen -q -t ed25519 -N '' -f " + sshDir_ + "/hostkey >/dev/null") == 0 &&
        RunShell("ssh-keygen -q -t ed25519 -N '' -f " + sshDir_ + "/userkey >/dev/null") == 0;
  if (!ok_) return;
  // The one user key made above is the one accepted for login. copy_file throws if the target
  // exists, so dir must not have been used for an earlier loopback.
  std::filesystem::copy_file(sshDir_ + "/userkey.pub", sshDir_ + "/authorized_keys");
  std::ofstream cfg(sshDir_ + "/sshd_config");
  cfg << "HostKey " << sshDir_ << "/hostkey\n"
      << "AuthorizedKeysFile " << sshDir_ << "/authorized_keys\n"
      << "PasswordAuthentication no\nKbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
      << "PermitRootLogin yes\nStrictModes no\nUsePAM no\nPidFile none\n";
}

// No port is opened: ssh starts sshd in inetd mode as its proxy command and speaks to it over
// pipes, so "loopback" is just a label. The host key is new for each directory, hence no host
// checking, and BatchMode makes ssh fail where it would prompt.
std::vector<std::string> SshLoopback::Argv(const std::string& remoteCmd) const {
  std::string user = Env("USER").empty() ? "root" : Env("USER");
  return {"/usr/bin/ssh", "-T", "-F", "/dev/null", "-i", sshDir_ + "/userkey", "-o",
          "ProxyCommand=" + FindSshd() + " -i -f " + sshDir_ + "/sshd_config", "-o", "StrictHostKeyChecking=no", "-o",
          "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR", user + "@loopback",
          remoteCmd};
}

// USER is set to the same name Argv logs in with, root when the test's environment has none.
std::unique_ptr<Child> SshLoopback::Start(const std::string& remoteCmd, const std::vector<std::string>& env) const {
  std::string user = Env("USER").empty() ? "root" : Env("USER");
  std::vector<std::string> childEnv = env;
  childEnv.push_back("USER=" + user);
  return std::make_unique<Child>(Argv(remoteCmd), childEnv);
}

// Matches two sshd complaints about its surroundings, so a test can tell an unsuitable machine
// from a failing server.
bool SshLoopback::CannotRunHere(const std::string& stderrText) {
  return stderrText.find("Privilege separation") != std::string::npos ||
         stderrText.find("must be owned by root") != std::string::npos;
}

}  // namespace connharness
