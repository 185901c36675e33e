#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "pkg/base/scopeexit.h"
#include "pkg/kuvrpc/kuvremote/readypoller.h"
#include "pkg/kuvrpc/kuvremote/remotefile.h"
#include "pkg/kuvrpc/kuvremote/streamcap.h"
#include "pkg/kuvutil/kuvrouter.h"
#include "pkg/kuvutil/kuvrpcproxy.h"
#include "pkg/kuvutil/routertest.h"
#include "pkg/kuvutil/shutdown.h"
#include "pkg/kuvrpc/kuvremote/remotefile_testutil.h"
#include "pkg/rt/context.h"
#include "pkg/rt/rttest.h"
#include "pkg/rt/task.h"
#include "pkg/streamclient/writer.h"
#include "pkg/testutil/joiningthread.h"
#include "pkg/testutil/waituntil.h"
#include "pkg/util/fileutil/fileinfo.h"
#include "pkg/vornbase/filepath.h"

namespace kuvremote {
namespace {

namespace fs = std::filesystem;
using filetest::kWait;
using filetest::RemoteFileFixture;

// Every byte a reader yields and how its stream ended ("EOF", or the error).
struct Drained {
  std::string bytes;
  std::string end;
};

// The names in dir that a copy left behind under a temporary name.
std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename();
    if (name.ends_with(".kuvtmp")) out.push_back(name);
  }
  return out;
}

Drained Drain(streamclient::Reader& reader) {
  Drained d;
  std::string buf(65536, '\0');
  for (;;) {
    auto n = reader.Read(buf.data(), buf.size());
    if (!n) {
      d.end = n.error().message();
      return d;
    }
    d.bytes.append(buf.data(), *n);
  }
}

class StreamFixture : public RemoteFileFixture {
 protected:
  struct Listed {
    std::vector<std::vector<kuvrpc::FileInfo>> batches;
    std::string err;
  };
  Listed List(kuvrpc::CommandRemoteListEntriesData req) {
    kuvrpc::RpcOpts opts;
    opts.Timeout = 10000;
    auto ch = kuvclient::sendRpcRequestResponseStreamHelper<kuvrpc::CommandRemoteListEntriesRtnData>(
        host, "remotelistentries", req, &opts);
    Listed out;
    while (auto item = ch->Recv()) {
      if (item->Error) {
        out.err = item->Error->message();
      } else if (!item->Response.FileInfo.empty()) {
        out.batches.push_back(item->Response.FileInfo);
      }
    }
    return out;
  }

  struct Streamed {
    std::string err;
    kuvrpc::FileInfo info;
    std::string raw;
    Drained stream;
  };
  Streamed Stream(std::string path, std::string range, int64_t window = 65536) {
    auto [reader, meta] = host->StreamBroker()->CreateStreamReader("", "", window);
    Streamed s;
    kuvrpc::RpcOpts opts;
    opts.Timeout = 10000;
    auto r = kuvclient::sendRpcRequestCallHelper<json::RawMessage>(
        host, "remotefilestream", kuvrpc::CommandRemoteFileStreamData{path, range, meta}, &opts);
    if (r) {
      s.raw = r->bytes;
      s.info = *json::Unmarshal<kuvrpc::FileInfo>(r->bytes);
    } else {
      s.err = r.error().message();
    }
    s.stream = Drain(*reader);
    (void)reader->Close();
    return s;
  }
};

TEST_F(StreamFixture, ListingComesInSortedBatchesOf128) {
  fs::create_directories(H("big"));
  std::vector<std::string> names;
  for (int i = 0; i < 299; ++i) names.push_back(fmt::format("f{:03}", i));
  names.push_back("\xff\xfe-not-utf8");
  for (const std::string& n : names) Put(H("big/" + n), "x");
  std::sort(names.begin(), names.end());

  // offset and limit are accepted and ignored.
  Listed l = List({.Path = "~/big", .Opts = kuvrpc::FileListOpts{.Offset = 10, .Limit = 5}});
  ASSERT_EQ(l.err, "");
  ASSERT_EQ(l.batches.size(), 3u);
  EXPECT_EQ(l.batches[0].size(), 128u);
  EXPECT_EQ(l.batches[1].size(), 128u);
  EXPECT_EQ(l.batches[2].size(), 43u);
  std::vector<std::string> got;
  for (const auto& b : l.batches) {
    for (const auto& fi : b) got.push_back(fi.Name);
  }
  // The name that is not UTF-8 is left out: its JSON would name another file.
  ASSERT_EQ(got.size(), 299u);
  for (size_t i = 0; i < 299; ++i) EXPECT_EQ(got[i], names[i]);
  EXPECT_NE(log->Text().find("remotelistentries: left out 1 name(s) that are not valid UTF-8 in \"" + H("big") + "\"\n"),
            std::string::npos)
      << log->Text();
  EXPECT_EQ(l.batches[0][0].Path, "~/big/f000");
  EXPECT_EQ(l.batches[0][0].Size, 1);
  EXPECT_FALSE(l.batches[0][0].ReadOnly);
}

TEST_F(StreamFixture, ListingEdgeCases) {
  fs::create_directories(H("empty"));
  fs::create_directories(H("withlink/target"));
  ASSERT_EQ(::symlink("target", H("withlink/link").c_str()), 0);

  Listed empty = List({.Path = "~/empty"});
  EXPECT_EQ(empty.err, "");
  EXPECT_TRUE(empty.batches.empty());

  Listed missing = List({.Path = "~/nope"});
  EXPECT_EQ(missing.err, "cannot open dir \"" + H("nope") + "\": open " + H("nope") + ": no such file or directory");

  Listed all = List({.Path = "~/empty", .Opts = kuvrpc::FileListOpts{.All = true}});
  EXPECT_EQ(all.err, "recursive directory listings are not supported");

  Listed links = List({.Path = "~/withlink"});
  ASSERT_EQ(links.batches.size(), 1u);
  ASSERT_EQ(links.batches[0].size(), 2u);
  const kuvrpc::FileInfo& link = links.batches[0][0];
  EXPECT_EQ(link.Name, "link");
  EXPECT_TRUE(link.Mode & fileutil::kModeSymlink);
  EXPECT_FALSE(link.IsDir);
  EXPECT_EQ(link.Size, 6);  // "target"
  EXPECT_TRUE(links.batches[0][1].IsDir);
}

TEST_F(StreamFixture, StreamOfAHundredByteFileByRange) {
  std::string content;
  for (int i = 0; i < 100; ++i) content.push_back(static_cast<char>('0' + i % 10));
  Put(H("hundred"), content);
  struct Case {
    std::string range;
    std::string want;
  };
  const Case kCases[] = {
      {"", content},
      {"10-19", content.substr(10, 10)},
      {"90-", content.substr(90)},
      {"0-0", content.substr(0, 1)},
      {"99-200", content.substr(99)},
      {"100-", ""},
      {"500-600", ""},
      {"0-9223372036854775807", content},
      {"9223372036854775807-9223372036854775807", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.range);
    Streamed s = Stream("~/hundred", c.range);
    ASSERT_EQ(s.err, "");
    EXPECT_EQ(s.stream.end, "EOF");
    EXPECT_EQ(s.stream.bytes, c.want);
    EXPECT_EQ(s.info.Path, "~/hundred");
    EXPECT_EQ(s.info.Size, 100);
  }
  // A regular file whose size reads 0 may hold bytes all the same (/proc),
  // or none.
  std::ifstream version("/proc/version");
  const std::string proc((std::istreambuf_iterator<char>(version)), std::istreambuf_iterator<char>());
  ASSERT_GT(proc.size(), 20u);
  Put(H("empty"), "");
  struct ZeroSized {
    std::string path, range, want;
  };
  const ZeroSized kZeroSized[] = {
      {"/proc/version", "", proc},
      {"/proc/version", "10-19", proc.substr(10, 10)},
      {"/proc/version", "20-", proc.substr(20)},
      {"~/empty", "10-19", ""},
      {"~/empty", "9223372036854775807-", ""},
  };
  for (const ZeroSized& c : kZeroSized) {
    SCOPED_TRACE(c.path + " " + c.range);
    Streamed s = Stream(c.path, c.range);
    ASSERT_EQ(s.err, "");
    EXPECT_EQ(s.stream.end, "EOF");
    EXPECT_EQ(s.stream.bytes, c.want);
  }

  Streamed bad = Stream("~/hundred", "5-2");
  EXPECT_EQ(bad.err, "invalid byte range");
  EXPECT_EQ(bad.stream.end, "stream error: invalid byte range");
}

TEST_F(StreamFixture, StreamReplyAndItsRefusals) {
  // Sniffed, not guessed from a name.
  Put(H("doc"), "%PDF-1.4\n" + std::string(2000, 'x'));
  Streamed s = Stream(H("doc"), "", 4096);
  ASSERT_EQ(s.err, "");
  EXPECT_EQ(s.info.Path, H("doc")) << "the path exactly as sent";
  EXPECT_EQ(s.info.MimeType, "application/pdf");
  EXPECT_EQ(s.raw.find("readonly"), std::string::npos) << s.raw;
  EXPECT_EQ(s.stream.bytes.size(), 2009u);

  Streamed missing = Stream("~/nope", "");
  EXPECT_EQ(missing.err, "");
  EXPECT_TRUE(missing.info.NotFound);
  EXPECT_EQ(missing.info.Path, "~/nope");
  EXPECT_EQ(missing.info.Dir, home);
  EXPECT_FALSE(missing.info.SupportsMkdir);
  EXPECT_EQ(missing.stream.end, "EOF");
  EXPECT_EQ(missing.stream.bytes, "");

  fs::create_directories(H("d"));
  Streamed dir = Stream("~/d", "");
  EXPECT_EQ(dir.err, "cannot stream directory \"~/d\"");
  EXPECT_EQ(dir.stream.end, "stream error: path is a directory");

  Streamed through = Stream("~/d/x/y", "");
  EXPECT_EQ(through.err, "");
  Put(H("plain"), "x");
  Streamed notDir = Stream("~/plain/x", "");
  EXPECT_EQ(notDir.err, "cannot stat file \"~/plain/x\": stat " + H("plain/x") + ": not a directory");
  EXPECT_EQ(notDir.stream.end, "stream error: stat " + H("plain/x") + ": not a directory");
}

TEST_F(StreamFixture, LargeFileArrivesWholeUnderAnyWindow) {
  std::string content(3 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + i / 7);
  Put(H("big"), content);
  // The writer keeps at most 8 MiB in flight whatever the reader grants.
  for (int64_t window : {int64_t{32768}, int64_t{1} << 20, int64_t{1} << 62}) {
    SCOPED_TRACE(window);
    Streamed s = Stream("~/big", "", window);
    ASSERT_EQ(s.err, "");
    EXPECT_EQ(s.stream.end, "EOF");
    EXPECT_TRUE(s.stream.bytes == content);
  }
}

// Devices are read as they come, never trusting a size.
TEST_F(StreamFixture, DevicesStreamLikeFiles) {
  Streamed zeros = Stream("/dev/zero", "0-99999");
  ASSERT_EQ(zeros.err, "");
  EXPECT_EQ(zeros.stream.end, "EOF");
  EXPECT_TRUE(zeros.stream.bytes == std::string(100000, '\0')) << zeros.stream.bytes.size();
  Streamed none = Stream("/dev/null", "");
  ASSERT_EQ(none.err, "");
  EXPECT_EQ(none.stream.end, "EOF");
  EXPECT_EQ(none.stream.bytes, "");
}

// Whether a task of the file stream runs: a stream that waits holds none.
bool FileStreamTaskRuns() { return rt::DescribeTasks().find("RemoteFileStreamCommand") != std::string::npos; }

// A pipe is read as its data comes: until then the stream waits in the
// shared poller, with no thread of its own.
TEST_F(StreamFixture, PipeIsReadAsItsDataComesWithoutAThreadOfItsOwn) {
  ASSERT_EQ(::mkfifo(H("fifo").c_str(), 0600), 0);
  const size_t watching = ReadyPoller::Default().Watching();
  auto [reader, meta] = host->StreamBroker()->CreateStreamReader("", "", 65536);
  ASSERT_TRUE(Call("remotefilestream", kuvrpc::CommandRemoteFileStreamData{"~/fifo", "", meta}));
  ASSERT_TRUE(testutil::WaitUntil([&] { return ReadyPoller::Default().Watching() > watching; }, kWait,
                                  "the stream to wait for the pipe"));
  EXPECT_TRUE(testutil::WaitUntil([] { return !FileStreamTaskRuns(); }, kWait, "no task of the stream to run"));
  {
    base::UniqueFd w(::open(H("fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(w.valid()) << "the server holds the pipe open for reading";
    ASSERT_TRUE(base::WriteAll(w.get(), "hello ", "fifo"));
    // Read while the pipe is still open: the bytes do not wait for its end.
    std::string first;
    char buf[16];
    while (first.size() < 6) {
      auto n = reader->Read(buf, sizeof buf);
      ASSERT_TRUE(n);
      first.append(buf, *n);
    }
    EXPECT_EQ(first, "hello ");
    ASSERT_TRUE(base::WriteAll(w.get(), "pipe", "fifo"));
  }
  Drained d = Drain(*reader);
  EXPECT_EQ(d.bytes, "pipe");
  EXPECT_EQ(d.end, "EOF");
  (void)reader->Close();
}

// The connection server's output as a router in its process would be: it
// takes every message, noting the link each is sent on behalf of, and has
// no room for the links a test pauses (a router stops there for a link past
// its share); what it takes goes on to the host.
class PacingOutput : public kuvutil::DirectOutput {
 public:
  explicit PacingOutput(std::shared_ptr<kuvutil::KuvRpc> to) : to_(std::move(to)) {}
  bool TryWriteNow(std::string& msg) override { return TryWriteNowFor(msg, baseds::NoLinkId); }
  bool TryWriteNowFor(std::string& msg, baseds::LinkId link) override {
    if (msg.find("\"command\":\"streamdata\"") != std::string::npos) {
      std::lock_guard<std::mutex> lock(mu_);
      ++dataFor_[link];
    }
    // Taken in any case, as a router takes stream packets; a closed host
    // drops it.
    (void)to_->InputCh->Send(baseds::RpcInputChType{std::move(msg), 0});
    return true;
  }
  bool PacesSenders() const override { return true; }
  bool HasRoom(baseds::LinkId link) override {
    std::lock_guard<std::mutex> lock(mu_);
    return paused_.count(link) == 0;
  }
  void WhenRoom(baseds::LinkId link, std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (paused_.count(link) != 0) {
        waiting_.emplace_back(link, std::move(fn));
        return;
      }
    }
    fn();
  }
  void Pause(baseds::LinkId link) {
    std::lock_guard<std::mutex> lock(mu_);
    paused_.insert(link);
  }
  void Resume(baseds::LinkId link) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard<std::mutex> lock(mu_);
      paused_.erase(link);
      for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (it->first != link) {
          ++it;
          continue;
        }
        due.push_back(std::move(it->second));
        it = waiting_.erase(it);
      }
    }
    for (auto& fn : due) fn();
  }
  size_t Waiting() {
    std::lock_guard<std::mutex> lock(mu_);
    return waiting_.size();
  }
  std::map<baseds::LinkId, int> DataFor() {
    std::lock_guard<std::mutex> lock(mu_);
    return dataFor_;
  }

 private:
  const std::shared_ptr<kuvutil::KuvRpc> to_;
  std::mutex mu_;
  std::set<baseds::LinkId> paused_;
  std::vector<std::pair<baseds::LinkId, std::function<void()>>> waiting_;
  std::map<baseds::LinkId, int> dataFor_;
};

// The host's requests reach the connection server on a link of its router:
// a local client's (Disconnectable, as the local listener's are) or another.
class LinkStreamFixture : public StreamFixture {
 protected:
  void SetUp() override {
    StreamFixture::SetUp();
    router = kuvutil::NewKuvRouter();
    auto localLink = std::make_shared<kuvutil::KuvRpcProxy>(kuvutil::kProxyChSize, kuvutil::kProxyChSize);
    localLink->SetDisconnectable(true);
    auto otherLink = std::make_shared<kuvutil::KuvRpcProxy>(kuvutil::kProxyChSize, kuvutil::kProxyChSize);
    auto l = router->RegisterTrustedLeaf(localLink, "proc:local");
    auto o = router->RegisterTrustedLeaf(otherLink, "proc:other");
    ASSERT_TRUE(l && o);
    local = *l;
    other = *o;
    server->Router = router;
    out = std::make_shared<PacingOutput>(host);
    conn->SetDirectOutput(out);
    wire->SetLinkIntoB(local);
  }
  void TearDown() override {
    for (auto& r : readers) (void)r->Close();
    readers.clear();
    EXPECT_TRUE(testutil::WaitUntil([&] { return server->OpenStreamsOfLink(local) == 0; }, kWait,
                                    "every stream of the link to end"));
    StreamFixture::TearDown();
    router->Close();
  }
  // Opens a stream of path whose reader (kept in readers) reads nothing.
  std::string Open(const std::string& path, int64_t window = 65536, const std::string& readerRoute = "") {
    auto [reader, meta] = host->StreamBroker()->CreateStreamReader(readerRoute, "", window);
    readers.push_back(reader);
    return CallErr("remotefilestream", kuvrpc::CommandRemoteFileStreamData{path, "", meta});
  }
  std::shared_ptr<kuvutil::KuvRouter> router;
  baseds::LinkId local = baseds::NoLinkId, other = baseds::NoLinkId;
  std::shared_ptr<PacingOutput> out;
  std::vector<std::shared_ptr<streamclient::Reader>> readers;
};

// A local client holds at most 16 streams open, and none of them a thread
// while its reader does not read; other links are not capped, and a place
// comes free once a stream ends.
TEST_F(LinkStreamFixture, OpenStreamsAreCappedPerLocalLink) {
  for (size_t i = 0; i < kMaxStreamsPerToken; ++i) ASSERT_EQ(Open("/dev/zero"), "") << i;
  EXPECT_EQ(server->OpenStreamsOfLink(local), kMaxStreamsPerToken);
  EXPECT_EQ(Open("/dev/zero"), "too many open streams for this token (at most 16)");
  EXPECT_TRUE(testutil::WaitUntil([] { return !FileStreamTaskRuns(); }, kWait, "no task of the streams to run"));

  // Honest traffic of another link beside it.
  Put(H("small"), "small file");
  wire->SetLinkIntoB(other);
  Streamed s = Stream("~/small", "");
  EXPECT_EQ(s.err, "");
  EXPECT_EQ(s.stream.bytes, "small file");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Open("/dev/zero"), "");  // not capped
  EXPECT_EQ(server->OpenStreamsOfLink(other), 0u);

  wire->SetLinkIntoB(local);
  (void)readers[0]->Close();
  ASSERT_TRUE(testutil::WaitUntil([&] { return server->OpenStreamsOfLink(local) == kMaxStreamsPerToken - 1; },
                                  kWait, "the cancelled stream to end"));
  EXPECT_EQ(Open("/dev/zero"), "");
  EXPECT_EQ(Open("/dev/zero"), "too many open streams for this token (at most 16)");
}

// A link the router has let go holds none of its token's places, even
// before this server has heard of its going (the router tells it once it has
// let go of its lock, and the host may know sooner): the token's next
// connection, which may ask at once, gets all of them.
TEST_F(LinkStreamFixture, ALinkTheRouterHasLetGoHoldsNoneOfItsTokensPlaces) {
  auto linkOfToken = [&] {
    auto proxy = std::make_shared<kuvutil::KuvRpcProxy>(kuvutil::kProxyChSize, kuvutil::kProxyChSize);
    proxy->SetDisconnectable(true);
    const baseds::LinkId id = router->RegisterUntrustedLink(proxy);
    EXPECT_TRUE(kuvutil::KuvRouterTestPeer(*router).TrustLink(id, kuvutil::kLinkKindLeaf, "reconnecting"));
    return id;
  };
  std::vector<std::shared_ptr<streamclient::Reader>> opened;
  // Opens all the token's places from link, and then one more, refused.
  auto fill = [&](baseds::LinkId link) {
    wire->SetLinkIntoB(link);
    for (size_t i = 0; i < kMaxStreamsPerToken; ++i) {
      ASSERT_EQ(Open("/dev/zero"), "") << i;
      opened.push_back(readers.back());
    }
    EXPECT_EQ(Open("/dev/zero"), "too many open streams for this token (at most 16)");
  };
  const baseds::LinkId first = linkOfToken();
  ASSERT_NO_FATAL_FAILURE(fill(first));
  router->UnregisterLink(first);  // this server is no endpoint of the router: it is not told
  const baseds::LinkId second = linkOfToken();
  ASSERT_NO_FATAL_FAILURE(fill(second));

  // The notices come late, and end the streams. One that did not end would
  // be read for ever (its source is /dev/zero): each is read on a thread of
  // its own, and those not ended within kWait are closed.
  conn->LinkGone(first);
  conn->LinkGone(second);
  std::vector<std::string> ends(opened.size());
  std::atomic<size_t> ended{0};
  {
    std::vector<std::unique_ptr<testutil::JoiningThread>> drains;
    for (size_t i = 0; i < opened.size(); ++i) {
      drains.push_back(std::make_unique<testutil::JoiningThread>(
          [&, i] {
            ends[i] = Drain(*opened[i]).end;
            ++ended;
          },
          [&, i] { (void)opened[i]->Close(); }));
    }
    if (testutil::WaitUntil([&] { return ended.load() == opened.size(); }, kWait, "every stream to end")) {
      for (auto& d : drains) d->Join();
    }
  }
  for (const std::string& end : ends) EXPECT_EQ(end, "stream error: stream cancelled");
}

// What the server streams for a link is charged to that link, and waits,
// holding no thread, while the output has no room for it.
TEST_F(LinkStreamFixture, StreamDataIsChargedToItsLinkAndWaitsForItsRoom) {
  std::string content(1 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + i / 1000);
  Put(H("big"), content);
  out->Pause(local);
  auto [reader, meta] = host->StreamBroker()->CreateStreamReader("", "", 1 << 22);
  readers.push_back(reader);
  ASSERT_EQ(CallErr("remotefilestream", kuvrpc::CommandRemoteFileStreamData{"~/big", "", meta}), "");
  ASSERT_TRUE(testutil::WaitUntil([&] { return out->Waiting() > 0; }, kWait, "the writer to wait for room"));
  EXPECT_TRUE(testutil::WaitUntil([] { return !FileStreamTaskRuns(); }, kWait, "no task of the stream to run"));
  EXPECT_EQ(out->DataFor()[local], 0) << "no data before the output had room";
  out->Resume(local);
  Drained d = Drain(*reader);
  EXPECT_EQ(d.end, "EOF");
  EXPECT_TRUE(d.bytes == content) << d.bytes.size();
  std::map<baseds::LinkId, int> charged = out->DataFor();
  EXPECT_GT(charged[local], 0);
  EXPECT_EQ(charged.size(), 1u) << "every packet on behalf of the link that asked";
}

// A reader's route that goes away (its link left the router), or the link
// that asked for the streams going, ends them at once wherever they are
// read, their files and places freed: a reader still there is told "stream
// cancelled", not a whole file. The other streams go on.
TEST_F(LinkStreamFixture, StreamsEndWithTheirReadersRouteOrTheLinkThatAskedForThem) {
  struct Case {
    const char* name;
    std::string readerRoute;
    bool linkGoes;  // else the reader's route does
  };
  for (const Case& c : {Case{"the reader's route unbound", "proc:gone", false}, Case{"the link gone", "", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove(H("fifo"));
    ASSERT_EQ(::mkfifo(H("fifo").c_str(), 0600), 0);
    const size_t watching = ReadyPoller::Default().Watching();
    const size_t first = readers.size();
    ASSERT_EQ(Open("~/fifo", 65536, c.readerRoute), "");
    ASSERT_EQ(Open("/dev/zero", 4096, c.readerRoute), "");
    std::string content(300000, 'k');
    Put(H("kept"), content);
    // The kept stream: of the same link when only the route goes.
    if (c.linkGoes) wire->SetLinkIntoB(other);
    auto [kept, meta] = host->StreamBroker()->CreateStreamReader("proc:kept", "", 65536);
    ASSERT_EQ(CallErr("remotefilestream", kuvrpc::CommandRemoteFileStreamData{"~/kept", "", meta}), "");
    wire->SetLinkIntoB(local);
    ASSERT_TRUE(testutil::WaitUntil([&] { return ReadyPoller::Default().Watching() > watching; }, kWait,
                                    "the pipe's stream to wait"));
    const size_t keptHere = c.linkGoes ? 0 : 1;
    EXPECT_EQ(server->OpenStreamsOfLink(local), 2 + keptHere);

    if (c.linkGoes) {
      conn->LinkGone(local);
    } else {
      conn->RouteUnbound("proc:gone");
    }
    ASSERT_TRUE(testutil::WaitUntil([&] { return server->OpenStreamsOfLink(local) == keptHere; }, kWait,
                                    "the two streams to end"));
    // Their final packets are on their way by now.
    if (c.linkGoes) {
      for (size_t i = first; i < readers.size(); ++i) EXPECT_EQ(Drain(*readers[i]).end, "stream error: stream cancelled");
    }
    EXPECT_EQ(ReadyPoller::Default().Watching(), watching);
    // Nobody holds the pipe open for reading any more.
    errno = 0;
    base::UniqueFd w(::open(H("fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    EXPECT_FALSE(w.valid());
    EXPECT_EQ(errno, ENXIO);

    Drained d = Drain(*kept);
    EXPECT_EQ(d.end, "EOF");
    EXPECT_TRUE(d.bytes == content) << d.bytes.size();
    (void)kept->Close();
  }
}

// --- copies -----------------------------------------------------------------------

class CopyFixture : public StreamFixture {
 protected:
  std::string Copy(std::string src, std::string dest, kuvrpc::FileCopyOpts opts = {}, bool withOpts = true) {
    kuvrpc::CommandFileCopyData d{src, dest, std::nullopt};
    if (withOpts) d.Opts = opts;
    auto r = Call<json::RawMessage>("remotefilecopy", d, 60000);
    if (!r) return r.error().message();
    return r->bytes;  // "false" on success
  }
};

TEST_F(CopyFixture, LocalCopyOutcomesAndMessages) {
  Put(H("a"), "alpha");
  ASSERT_EQ(::chmod(H("a").c_str(), 0640), 0);
  fs::create_directories(H("dir"));
  fs::create_directories(H("srcdir"));
  fs::create_directories(H("emptydir/a"));
  fs::create_directories(H("fulldir/a/x"));
  struct Case {
    std::string src, dest;
    kuvrpc::FileCopyOpts opts;
    std::string want;
    std::string target;  // holds "alpha" afterwards
  };
  const Case kCases[] = {
      {"~/a", "~/b", {}, "false", H("b")},
      {"~/a", "~/b", {}, "file already exists at \"" + H("b") + "\", set overwrite flag to delete the existing file", ""},
      {"~/a", "~/b", {.Overwrite = true}, "false", H("b")},
      {"~/a", "~/dir", {}, "false", H("dir/a")},
      // An empty directory in the way goes with overwrite; a full one stays.
      {"~/a", "~/emptydir", {.Overwrite = true}, "false", H("emptydir/a")},
      {"~/a", "~/fulldir", {.Overwrite = true},
       "cannot remove file \"" + H("fulldir/a") + "\": remove " + H("fulldir/a") + ": directory not empty", ""},
      {"kuv://current/~/a", "kuv://test/~/dir2/", {},
       "cannot create file \"" + H("dir2/a") + "\": open " + H("dir2/a") + ": no such file or directory", ""},
      {"~/a", "~/x", {.Overwrite = true, .Merge = true}, "cannot specify both overwrite and merge", ""},
      {"~/a", "~/x", {.Recursive = true}, "directory copying is not supported", ""},
      {"~/srcdir", "~/x", {}, "copying directories is not supported", ""},
      {"~/none", "~/x", {}, "cannot stat file \"" + H("none") + "\": stat " + H("none") + ": no such file or directory", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.src + " -> " + c.dest);
    EXPECT_EQ(Copy(c.src, c.dest, c.opts), c.want);
    if (!c.target.empty()) {
      EXPECT_EQ(Get(c.target), "alpha");
      EXPECT_EQ(Perm(c.target), 0640u);
    }
  }
  EXPECT_FALSE(fs::exists(H("x")));
  EXPECT_TRUE(fs::exists(H("fulldir/a/x")));
  for (const char* d : {"", "dir", "emptydir", "fulldir"}) EXPECT_TRUE(Leftovers(H(d)).empty()) << d;
  EXPECT_EQ(Copy("~/a", "~/noopts", {}, false), "false");
  // The temporary name of a target with a long name stays a valid name.
  const std::string longName(250, 'n');
  EXPECT_EQ(Copy("~/a", "~/dir/" + longName), "false");
  EXPECT_EQ(Get(H("dir/" + longName)), "alpha");
  EXPECT_TRUE(Leftovers(H("dir")).empty());
  EXPECT_NE(log->Text().find("RemoteFileCopyCommand: src=~/a, dest=~/b\n"), std::string::npos) << log->Text();
}

// The URIs come from a peer: in the log their control characters are
// escaped, so none can forge a line or drive the terminal that shows it.
TEST_F(CopyFixture, CopyLogLineEscapesControlCharactersOfTheUris) {
  Put(H("a"), "alpha");
  EXPECT_NE(Copy("~/a\x1b[2J", "~/b\n[conn] forged\r\xc2\x9b"), "false");
  EXPECT_NE(log->Text().find("RemoteFileCopyCommand: src=~/a\\x1b[2J, dest=~/b\\n[conn] forged\\r\\u009b\n"),
            std::string::npos)
      << log->Text();
  EXPECT_EQ(log->Text().find('\x1b'), std::string::npos) << log->Text();
}

TEST_F(CopyFixture, LocalCopyLimitHoldsOnTheSourcesSize) {
  for (int64_t size : {kFileCopyMaxSize, kFileCopyMaxSize + 1}) {
    SCOPED_TRACE(size);
    Put(H("big"), "");
    fs::resize_file(H("big"), static_cast<uintmax_t>(size));
    std::string got = Copy("~/big", "~/bigcopy", {.Overwrite = true});
    if (size == kFileCopyMaxSize) {
      EXPECT_EQ(got, "false");
      EXPECT_EQ(fs::file_size(H("bigcopy")), static_cast<uintmax_t>(size));
    } else {
      EXPECT_EQ(got, "file \"" + H("big") + "\" size 33554433 exceeds transfer limit of 33554432 bytes");
    }
  }
}

// Pipes and devices have no size to check and may never end, or wait to be
// opened: they are refused before they are opened or the target touched.
TEST_F(CopyFixture, LocalCopyOfAnythingButARegularFileLeavesTheTargetAsItWas) {
  ASSERT_EQ(::mkfifo(H("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", H("zerolink").c_str()), 0);
  struct Case {
    std::string src, shown;
  };
  const Case kCases[] = {
      {"~/fifo", H("fifo")},
      {"/dev/zero", "/dev/zero"},
      {"/dev/null", "/dev/null"},
      {"~/zerolink", H("zerolink")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.src);
    Put(H("t"), "precious");
    EXPECT_EQ(Copy(c.src, "~/t", {.Overwrite = true}), "source \"" + c.shown + "\" is not a regular file");
    EXPECT_EQ(Get(H("t")), "precious");
    EXPECT_TRUE(Leftovers(home).empty());
  }
}

TEST_F(CopyFixture, CopyOntoItselfIsRefusedBeforeAnythingIsRemoved) {
  Put(H("s"), "precious");
  fs::create_directories(H("real"));
  Put(H("real/t"), "also precious");
  ASSERT_EQ(::symlink(H("real").c_str(), H("alias").c_str()), 0);
  ASSERT_EQ(::symlink(H("s").c_str(), H("link").c_str()), 0);
  ASSERT_EQ(::link(H("s").c_str(), H("hard").c_str()), 0);
  struct Case {
    std::string src, dest, target;
  };
  const Case kCases[] = {
      {"~/s", "~/s", H("s")},
      {"~/link", "~/link", H("link")},  // the link itself, not what it leads to
      {"~/s", "~/hard", H("hard")},     // a second name of the same file
      {"~/s", "~/", H("s")},
      {"~/./s", "~/real/../s", H("s")},
      {"~/real/t", "~/alias/t", H("alias/t")},
      {"~/alias/t", "~/real/", H("real/t")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.src + " -> " + c.dest);
    EXPECT_EQ(Copy(c.src, c.dest, {.Overwrite = true}), "cannot copy file \"" + c.target + "\" onto itself");
  }
  EXPECT_EQ(Get(H("s")), "precious");
  EXPECT_EQ(Get(H("real/t")), "also precious");
  EXPECT_TRUE(fs::is_symlink(H("link")));
  EXPECT_EQ(fs::hard_link_count(H("s")), 2u);
  EXPECT_TRUE(Leftovers(home).empty());
}

TEST_F(CopyFixture, LinkTargetsAreReplacedNotWrittenThrough) {
  Put(H("s"), "source");
  Put(H("other"), "other");
  ASSERT_EQ(::link(H("other").c_str(), H("hard").c_str()), 0);
  EXPECT_EQ(Copy("~/s", "~/hard", {.Overwrite = true}), "false");
  EXPECT_EQ(Get(H("hard")), "source");
  EXPECT_EQ(Get(H("other")), "other") << "written through the target's other name";

  Put(root + "/outside", "outside");
  ASSERT_EQ(::symlink((root + "/outside").c_str(), H("soft").c_str()), 0);
  EXPECT_EQ(Copy("~/s", "~/soft"), "file already exists at \"" + H("soft") +
                                       "\", set overwrite flag to delete the existing file");
  EXPECT_EQ(Copy("~/s", "~/soft", {.Overwrite = true}), "false");
  EXPECT_FALSE(fs::is_symlink(H("soft")));
  EXPECT_EQ(Get(H("soft")), "source");
  EXPECT_EQ(Get(root + "/outside"), "outside");

  // Permission bits only, never set-user-id from a source.
  Put(H("suid"), "x");
  ASSERT_EQ(::chmod(H("suid").c_str(), 04755), 0);
  EXPECT_EQ(Copy("~/suid", "~/suidcopy"), "false");
  EXPECT_EQ(Perm(H("suidcopy")), 0755u);
}

// Plays another machine's connection server with scripted answers.
class FakeSource : public kuvutil::ServerImpl {
 public:
  kuvrpc::FileInfo info;
  int64_t sendBytes = 0;
  bool hold = false;  // never end the stream (until the reader gives up)
  std::shared_ptr<rt::rttest::Gate> gate;  // when set, the stream ends once it opens

  base::Result<std::optional<kuvrpc::FileInfo>> RemoteFileInfoCommand(const rt::Context&, const std::string&) {
    return std::optional<kuvrpc::FileInfo>(info);
  }
  base::Result<std::optional<kuvrpc::FileInfo>> RemoteFileStreamCommand(
      const rt::Context& ctx, const kuvrpc::CommandRemoteFileStreamData& data) {
    auto writer = kuvutil::GetKuvRpcFromContext(ctx)->StreamBroker()->CreateStreamWriter(data.StreamMeta);
    if (!writer) return writer.error();
    rt::Go("FakeSource:stream", [w = *writer, n = sendBytes, hold = hold, gate = gate] {
      std::string chunk(65536, 'z');
      for (int64_t sent = 0; sent < n;) {
        size_t k = static_cast<size_t>(std::min<int64_t>(n - sent, static_cast<int64_t>(chunk.size())));
        if (!w->Write(std::string_view(chunk.data(), k))) break;
        sent += static_cast<int64_t>(k);
      }
      if (hold) (void)w->GetCanceledChan()->Recv(kWait);
      if (gate) (void)gate->Pass();
      (void)w->Close();
    });
    return std::optional<kuvrpc::FileInfo>(info);
  }
  const kuvutil::ServerMethodTable& KuvMethodTable() const override {
    static const kuvutil::ServerMethodTable& table = kuvutil::MakeServerMethodTable({
        KUV_SERVER_METHOD(FakeSource, RemoteFileInfo),
        KUV_SERVER_METHOD(FakeSource, RemoteFileStream),
    });
    return table;
  }
};

// The copy's own endpoint (proc:cli) is wired to a second connection
// server, "b" (the real one, over the same file system), and to "fake".
class RemoteCopyFixture : public CopyFixture {
 protected:
  void SetUp() override {
    CopyFixture::SetUp();
    source = std::make_shared<ServerImpl>();
    source->LogWriter = std::make_shared<filetest::LogText>();
    cli = kuvutil::MakeKuvRpc(kuvrpc::RpcContext{.RouteId = "proc:cli"}, nullptr, "proc:cli");
    RemoteRpcClient = cli;
    RemoteRpcClientRouteId = "proc:cli";
  }
  void TearDown() override {
    RemoteRpcClient.reset();
    RemoteRpcClientRouteId.clear();
    srcWire.reset();
    CopyFixture::TearDown();
  }
  void UseSource(std::shared_ptr<kuvutil::ServerImpl> impl, std::string name) {
    srcWire.reset();
    cli = kuvutil::MakeKuvRpc(kuvrpc::RpcContext{.RouteId = "proc:cli"}, nullptr, "proc:cli");
    RemoteRpcClient = cli;
    srcConn = kuvutil::MakeKuvRpc(kuvrpc::RpcContext{.RouteId = "conn:" + name, .Conn = name}, impl, "conn:" + name);
    srcWire = std::make_unique<filetest::Wire>(cli, srcConn);
  }
  std::shared_ptr<ServerImpl> source;
  std::shared_ptr<kuvutil::KuvRpc> cli, srcConn;
  std::unique_ptr<filetest::Wire> srcWire;
};

TEST_F(RemoteCopyFixture, CopyFromAnotherConnectionServer) {
  UseSource(source, "b");
  std::string content(300000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  Put(H("src.bin"), content);
  ASSERT_EQ(::chmod(H("src.bin").c_str(), 04750), 0);
  fs::create_directories(H("out"));
  EXPECT_EQ(Copy("kuv://b/~/src.bin", "kuv://test/~/out/"), "false");
  EXPECT_TRUE(Get(H("out/src.bin")) == content);
  EXPECT_EQ(Perm(H("out/src.bin")), 0750u);
  std::string text = log->Text();
  EXPECT_NE(text.find("RemoteFileCopyCommand: src=kuv://b/~/src.bin, dest=kuv://test/~/out/\n"), std::string::npos);
  EXPECT_NE(text.find("RemoteFileCopyCommand: readroute=proc:cli writeroute=conn:b\n"), std::string::npos) << text;
  EXPECT_NE(text.find("RemoteFileCopyCommand: done; 1 file copied in "), std::string::npos) << text;
  EXPECT_NE(text.find("s, total of 0.2861 MB, "), std::string::npos) << text;

  EXPECT_EQ(Copy("kuv://b/~/src.bin", "kuv://test/~/out/"),
            "file already exists at \"" + H("out/src.bin") + "\", set overwrite flag to delete the existing file");
  EXPECT_EQ(Copy("kuv://b/~/nothing", "~/n"), "source file \"kuv://b/~/nothing\" not found");
  EXPECT_FALSE(fs::exists(H("n")));
  EXPECT_EQ(Copy("kuv://b/~/out", "~/n"), "copying directories is not supported");
}

TEST_F(RemoteCopyFixture, PeerRepliesAreChecked) {
  auto fake = std::make_shared<FakeSource>();
  UseSource(fake, "fake");
  struct Case {
    kuvrpc::FileInfo info;
    std::string src;
    std::string want;
  };
  const Case kCases[] = {
      {{.Size = kFileCopyMaxSize + 1}, "kuv://fake/x",
       "file \"kuv://fake/x\" size 33554433 exceeds transfer limit of 33554432 bytes"},
      {{.IsDir = true}, "kuv://fake/x", "copying directories is not supported"},
      {{.Size = 1}, "kuv://fake/a/..", "cannot copy \"kuv://fake/a/..\": not a file name"},
      {{.Size = 1}, "kuv://fake/", "cannot copy \"kuv://fake/\": not a file name"},
      {{.Mode = fileutil::kModeNamedPipe | 0644}, "kuv://fake/x", "source \"kuv://fake/x\" is not a regular file"},
      {{.Mode = fileutil::kModeDevice | fileutil::kModeCharDevice | 0666}, "kuv://fake/x",
       "source \"kuv://fake/x\" is not a regular file"},
      {{.Mode = fileutil::kModeSocket | 0755}, "kuv://fake/x", "source \"kuv://fake/x\" is not a regular file"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.src);
    fake->info = c.info;
    EXPECT_EQ(Copy(c.src, "~/t"), c.want);
    EXPECT_FALSE(fs::exists(H("t")));
  }
}

TEST_F(RemoteCopyFixture, PeerThatSendsMoreThanItDeclaredIsCutOff) {
  auto fake = std::make_shared<FakeSource>();
  fake->info = kuvrpc::FileInfo{.Size = 10, .Mode = 0644};
  fake->sendBytes = kFileCopyMaxSize + 65536;
  UseSource(fake, "fake");
  std::string got = Copy("kuv://fake/x", "~/t");
  EXPECT_TRUE(got.starts_with("error copying file \"kuv://fake/x\" to \"~/t\": file \"kuv://fake/x\" size ")) << got;
  EXPECT_TRUE(got.ends_with(" exceeds transfer limit of 33554432 bytes")) << got;
  EXPECT_FALSE(fs::exists(H("t")));
  EXPECT_TRUE(Leftovers(home).empty());
}

TEST_F(RemoteCopyFixture, StalledStreamEndsAtTheCopyDeadline) {
  auto fake = std::make_shared<FakeSource>();
  fake->info = kuvrpc::FileInfo{.Size = 10, .Mode = 0644};
  fake->sendBytes = 5;
  fake->hold = true;
  UseSource(fake, "fake");
  EXPECT_EQ(Copy("kuv://fake/x", "~/t", {.Timeout = 200}),
            "error copying file \"kuv://fake/x\" to \"~/t\": " + rt::ErrDeadlineExceeded().message());
  EXPECT_FALSE(fs::exists(H("t")));
  EXPECT_TRUE(Leftovers(home).empty());

  RemoteRpcClientRouteId.clear();
  EXPECT_EQ(Copy("kuv://fake/x", "~/t"), "stream broker route id not available for file copy");
  EXPECT_FALSE(fs::exists(H("t")));
}

// The file's descriptor in this process that is in dir with no name (an
// O_TMPFILE file shows as "<dir>/#<inode> (deleted)"), or "".
std::string UnnamedFileIn(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    const std::string target = fs::read_symlink(e.path(), lec);
    if (!lec && target.starts_with(dir + "/#") && target.ends_with(" (deleted)")) return e.path();
  }
  return "";
}

// The bytes go to a private file in the target's directory, which takes the
// target's place only once they are all there: an unnamed one where the
// file system allows it, else one under a hidden name, which the process's
// orderly end removes.
TEST_F(RemoteCopyFixture, ACopyReplacesTheTargetOnlyWhenItIsWhole) {
  auto fake = std::make_shared<FakeSource>();
  fake->info = kuvrpc::FileInfo{.Size = 5, .Mode = 0640};
  fake->sendBytes = 5;
  UseSource(fake, "fake");
  struct Case {
    std::string name;
    bool unnamed;
    bool overwrite;
    std::string old;          // the target before ("" for none)
    std::string appears;      // made at the target while the bytes come
    bool shutdown;            // the process's orderly end comes meanwhile
    std::string want, after;  // the reply and the target afterwards
  };
  const std::string exists = "file already exists at \"" + H("t") + "\", set overwrite flag to delete the existing file";
  const Case kCases[] = {
      {"over an old file", false, true, "old", "", false, "false", "zzzzz"},
      {"where nothing is", false, false, "", "", false, "false", "zzzzz"},
      {"where a file appears meanwhile", false, false, "", "appeared", false, exists, "appeared"},
      {"over an old file, when the process ends", false, true, "old", "", true, "", "old"},
      {"unnamed, over an old file", true, true, "old", "", false, "false", "zzzzz"},
      {"unnamed, where nothing is", true, false, "", "", false, "false", "zzzzz"},
      {"unnamed, where a file appears meanwhile", true, false, "", "appeared", false, exists, "appeared"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fileEnv.unnamed = c.unnamed;
    fs::remove(H("t"));
    if (!c.old.empty()) Put(H("t"), c.old);
    auto gate = std::make_shared<rt::rttest::Gate>();
    fake->gate = gate;
    auto copied = std::async(std::launch::async, [&] { return Copy("kuv://fake/x", "~/t", {.Overwrite = c.overwrite}); });
    // The copy ends on every way out, so the future's end never waits.
    base::ScopeExit release([&] { gate->Open(); });
    std::string tmp;
    ASSERT_TRUE(testutil::WaitUntil([&] {
      std::error_code ec;
      if (c.unnamed) {
        tmp = UnnamedFileIn(home);
        return !tmp.empty() && fs::file_size(tmp, ec) == 5;
      }
      std::vector<std::string> l = Leftovers(home);
      if (l.size() != 1 || fs::file_size(home + "/" + l[0], ec) != 5) return false;
      tmp = home + "/" + l[0];
      return true;
    }, kWait, "the copy's temporary file holding its first 5 bytes"));
    if (c.unnamed) {
      EXPECT_TRUE(Leftovers(home).empty());
    } else {
      const std::string name = vornbase::PathBase(tmp);
      EXPECT_EQ(name.size(), std::string(".t.0123456789abcdef.kuvtmp").size()) << name;
      EXPECT_TRUE(name.starts_with(".t.")) << name;
      EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 3), 19u) << name;
    }
    struct stat st {};
    EXPECT_EQ(::stat(tmp.c_str(), &st), 0);  // through the descriptor's link, for an unnamed file
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(fs::exists(H("t")), !c.old.empty());
    if (!c.old.empty()) {
      EXPECT_EQ(Get(H("t")), c.old);
    }
    if (!c.appears.empty()) Put(H("t"), c.appears);
    if (c.shutdown) {
      kuvutil::RemoveRegisteredTempFiles();
      EXPECT_TRUE(Leftovers(home).empty());
    }
    gate->Open();
    const std::string got = copied.get();
    if (c.want.empty()) {
      EXPECT_NE(got, "false");
    } else {
      EXPECT_EQ(got, c.want);
    }
    EXPECT_EQ(Get(H("t")), c.after);
    if (c.want == "false") {
      EXPECT_EQ(Perm(H("t")), 0640u);
    }
    EXPECT_TRUE(Leftovers(home).empty());
    EXPECT_EQ(UnnamedFileIn(home), "");
  }
}

// A close that fails may mean the bytes did not all reach the disk: the
// copy reports it and leaves the target as it was, without the name it
// linked in place nor any temporary file, so a retry is not refused.
TEST_F(CopyFixture, ACopyWhoseFileFailsToCloseLeavesTheTargetAsItWas) {
  Put(H("a"), "alpha");
  fileEnv.closeError = EIO;
  struct Case {
    std::string name;
    bool unnamed;
    bool overwrite;
    std::string old;  // the target before ("" for none)
  };
  const Case kCases[] = {
      {"unnamed, where nothing is", true, false, ""},
      {"unnamed, over an old file", true, true, "old"},
      {"hidden, where nothing is", false, false, ""},
      {"hidden, over an old file", false, true, "old"},
  };
  const std::string closeFailed = "close " + H("t") + ": " + base::ErrnoText(EIO);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fileEnv.unnamed = c.unnamed;
    fs::remove(H("t"));
    if (!c.old.empty()) Put(H("t"), c.old);
    EXPECT_EQ(Copy("~/a", "~/t", {.Overwrite = c.overwrite}), closeFailed);
    EXPECT_EQ(fs::exists(H("t")), !c.old.empty());
    if (!c.old.empty()) {
      EXPECT_EQ(Get(H("t")), c.old);
    }
    EXPECT_TRUE(Leftovers(home).empty());
    EXPECT_EQ(UnnamedFileIn(home), "");
  }
  fileEnv.closeError = 0;
  EXPECT_EQ(Copy("~/a", "~/t", {.Overwrite = true}), "false");
  EXPECT_EQ(Get(H("t")), "alpha");
}

}  // namespace
}  // namespace kuvremote
