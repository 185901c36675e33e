// The file commands of the real static `kuv connserver` (router mode over
// pipes, under the test host) when what they are given is hostile: paths
// with NUL bytes, copies from pipes, devices, links and the target itself,
// streams of pipes whose reader goes away, probes of what must not be
// opened; and the file suggestions and badge watch of the same server.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "pkg/base/io.h"
#include "pkg/base/scopeexit.h"
#include "pkg/json/json.h"
#include "pkg/kuvrpc/kuvclient/kuvclient.h"
#include "pkg/kuvrpc/kuvrpctypes_conn.h"
#include "pkg/kuvrpc/kuvrpctypes_file.h"
#include "pkg/kuvutil/kuvrpc.h"
#include "pkg/testutil/child.h"
#include "pkg/testutil/tempdir.h"
#include "pkg/testutil/waituntil.h"
#include "tests/connharness/connharness.h"
#include "tests/testhost/testhost.h"

namespace {

namespace fs = std::filesystem;
using connharness::Child;
using connharness::Env;
using connharness::Leftovers;
using connharness::OpenCount;
using connharness::Slurp;
using connharness::ProcThreads;
using connharness::StdioBridge;
using testhost::kWait;



// Connection servers "a" and "b" on this machine, each with a home of its
// own, both joined to the test host's router over their standard streams.
class ConnServerFilesE2E : public connharness::ServerTest {
 protected:
  struct Server {
    std::string home;
    std::unique_ptr<Child> child;
    std::unique_ptr<StdioBridge> bridge;
  };

  void SetUp() override {
    ServerTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartTestHost(&host));
    for (const char* name : {"a", "b"}) {
      Server& s = servers[name];
      s.home = dir + "/home-" + name;
      fs::create_directories(s.home);
      s.child = std::make_unique<Child>(std::vector<std::string>{kuv, "connserver", "--router", "--conn", name},
                                        std::vector<std::string>{"HOME=" + s.home, "PATH=/usr/bin:/bin", "SHELL=/bin/sh"});
      ASSERT_TRUE(s.child->ok());
      s.bridge = std::make_unique<StdioBridge>(*host, *s.child);
    }
    for (auto& [name, s] : servers) ASSERT_TRUE(host->WaitForRoute("conn:" + name)) << s.child->Stderr();
    home = servers["a"].home;
  }
  void TearDown() override {
    if (reader) reader->InputCh->Close();
    for (auto& [name, s] : servers) {
      if (!s.child) continue;
      s.child->CloseStdin();
      EXPECT_EQ(s.child->Wait(), 0) << name << ": " << s.child->Stderr();
    }
    if (host) host->Stop();
  }

  // The error text of command on server a with data ("" on success).
  template <typename D>
  std::string CallErr(std::string_view command, const D& data, const std::string& conn = "a") {
    auto r = host->Call("conn:" + conn, command, json::RawMessage{json::Marshal(data)}, 15000);
    return r ? "" : r.error().message();
  }
  std::string Copy(const std::string& src, const std::string& dest, bool overwrite = true) {
    return CallErr("remotefilecopy", kuvrpc::CommandFileCopyData{
                                         src, dest, kuvrpc::FileCopyOpts{.Overwrite = overwrite}});
  }
  // A stream reader of the host's own, wired to the host's router.
  std::shared_ptr<kuvutil::KuvRpc>& Reader() {
    if (!reader) {
      reader = kuvutil::MakeKuvRpc(kuvrpc::RpcContext{.RouteId = "proc:e2ereader"}, nullptr, "proc:e2ereader");
      EXPECT_TRUE(host->Router()->RegisterTrustedLeaf(reader, "proc:e2ereader"));
    }
    return reader;
  }
  // Starts "remotefilestream" of path on server a; the reply's error and
  // the open reader.
  std::pair<std::string, std::shared_ptr<streamclient::Reader>> StartStream(const std::string& path,
                                                                            const std::string& range = "") {
    auto [stream, meta] = Reader()->StreamBroker()->CreateStreamReader("proc:e2ereader", "conn:a", 1 << 16);
    kuvrpc::RpcOpts opts{.Timeout = 15000, .Route = "conn:a"};
    auto info = kuvclient::RemoteFileStreamCommand(
        Reader(), kuvrpc::CommandRemoteFileStreamData{.Path = path, .ByteRange = range, .StreamMeta = meta}, &opts);
    return {info ? "" : info.error().message(), stream};
  }
  // Every byte of a stream and how it ended.
  static std::pair<std::string, std::string> Drain(streamclient::Reader& r) {
    std::string got, buf(1 << 16, '\0');
    for (;;) {
      auto n = r.Read(buf.data(), buf.size());
      if (!n) return {got, n.error().message()};
      got.append(buf.data(), *n);
    }
  }

  std::unique_ptr<testhost::TestHost> host;
  std::map<std::string, Server> servers;
  std::shared_ptr<kuvutil::KuvRpc> reader;
};

TEST_F(ConnServerFilesE2E, PathsWithANulByteAreRefusedBeforeAnythingIsTouched) {
  std::ofstream(home + "/victim") << "precious";
  fs::create_directories(home + "/vdir/inner");
  std::ofstream(home + "/vdir/inner/f") << "kept";
  const std::string nul("\0", 1);
  auto refusal = [](const std::string& path) {
    return "invalid path " + fmt::format("{}", base::Q(path)) + ": contains a NUL byte";
  };
  const std::string victimNul = home + "/victim" + nul + ".txt";
  const std::string vdirNul = home + "/vdir" + nul + "zzz";
  const std::string touchNul = home + "/t" + nul + "x";
  const std::string uriNul = "kuv://a" + home + "/victim" + nul + "x";
  EXPECT_EQ(refusal(victimNul), "invalid path \"" + home + "/victim\\x00.txt\": contains a NUL byte");

  kuvrpc::FileData write{.Info = kuvrpc::FileInfo{.Path = victimNul}, .Data64 = "b3duZWQ="};
  EXPECT_EQ(CallErr("remotewritefile", write), refusal(victimNul));
  EXPECT_EQ(CallErr("remotefiledelete", kuvrpc::CommandDeleteFileData{vdirNul, true}), refusal(vdirNul));
  EXPECT_EQ(CallErr("remotefiletouch", touchNul), refusal(touchNul));
  EXPECT_EQ(CallErr("remotemkdir", touchNul), refusal(touchNul));
  EXPECT_EQ(CallErr("remotefileinfo", victimNul), refusal(victimNul));
  EXPECT_EQ(CallErr("remotefilejoin", std::vector<std::string>{home, "victim" + nul}), refusal("victim" + nul));
  EXPECT_EQ(CallErr("remotefilemultiinfo",
                    kuvrpc::CommandRemoteFileMultiInfoData{home, std::vector<std::string>{"victim", victimNul}}),
            refusal(victimNul));
  // The directory the paths are taken in, cut at its NUL, would be another.
  const std::string cwdNul = home + "/vdir" + nul + "/..";
  EXPECT_EQ(CallErr("remotefilemultiinfo",
                    kuvrpc::CommandRemoteFileMultiInfoData{cwdNul, std::vector<std::string>{"victim"}}),
            refusal(cwdNul));
  EXPECT_EQ(CallErr("remotefilemove", kuvrpc::CommandFileCopyData{"kuv://a" + home + "/victim", uriNul, {}}),
            refusal(uriNul));
  EXPECT_EQ(Copy(uriNul, "kuv://a" + home + "/victim"), refusal(uriNul));
  EXPECT_EQ(Copy("kuv://a" + home + "/vdir/inner/f", uriNul), refusal(uriNul));
  auto [streamErr, stream] = StartStream(victimNul);
  EXPECT_EQ(streamErr, refusal(victimNul));
  EXPECT_EQ(Drain(*stream).second, "stream error: " + refusal(victimNul));
  (void)stream->Close();
  {
    kuvrpc::RpcOpts opts{.Timeout = 15000, .Route = "conn:a"};
    auto ch = kuvclient::sendRpcRequestResponseStreamHelper<kuvrpc::CommandRemoteListEntriesRtnData>(
        Reader(), "remotelistentries", kuvrpc::CommandRemoteListEntriesData{.Path = vdirNul}, &opts);
    std::string err;
    while (auto item = ch->Recv()) {
      if (item->Error) err = item->Error->message();
    }
    EXPECT_EQ(err, refusal(vdirNul));
  }

  EXPECT_EQ(Slurp(home + "/victim"), "precious");
  EXPECT_EQ(Slurp(home + "/vdir/inner/f"), "kept");
  EXPECT_FALSE(fs::exists(home + "/t"));
  EXPECT_FALSE(fs::exists(home + "/moved"));
}

TEST_F(ConnServerFilesE2E, ACopyThatCannotBeMadeLeavesTheTargetAsItWas) {
  const std::string target = home + "/target";
  const std::string a = "kuv://a", b = "kuv://b";
  ASSERT_EQ(::mkfifo((home + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(target.c_str(), (home + "/link").c_str()), 0);
  struct Case {
    std::string name, src, dest, want;
  };
  const Case kCases[] = {
      {"a named pipe", a + home + "/fifo", a + target, "source \"" + home + "/fifo\" is not a regular file"},
      {"a device", a + "/dev/zero", a + target, "source \"/dev/zero\" is not a regular file"},
      {"a link onto its own entry", a + home + "/link", a + home + "/link",
       "cannot copy file \"" + home + "/link\" onto itself"},
      {"a named pipe on another machine", b + home + "/fifo", a + target,
       "source \"" + b + home + "/fifo\" is not a regular file"},
      {"a device on another machine", b + "/dev/zero", a + target, "source \"kuv://b/dev/zero\" is not a regular file"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::ofstream(target, std::ios::trunc) << "precious";
    EXPECT_EQ(Copy(c.src, c.dest), c.want);
    EXPECT_TRUE(Slurp(target) == "precious") << "left " << Slurp(target).size() << " bytes";
    EXPECT_TRUE(fs::is_symlink(home + "/link")) << "the link was replaced";
    EXPECT_TRUE(Leftovers(home).empty());
  }

  // One file reached through two connection names is copied onto itself:
  // it keeps its bytes.
  std::string content(300000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
  std::ofstream(target, std::ios::binary | std::ios::trunc) << content;
  EXPECT_EQ(Copy(b + target, a + target), "");
  EXPECT_TRUE(Slurp(target) == content) << "left " << Slurp(target).size() << " bytes";
  EXPECT_TRUE(Leftovers(home).empty());
  // Without overwrite it is refused, and stays as it is.
  EXPECT_EQ(Copy(b + target, a + target, false),
            "file already exists at \"" + target + "\", set overwrite flag to delete the existing file");
  EXPECT_TRUE(Slurp(target) == content);
}

// An offset is taken as written, beyond a double's precision too: a write
// past the end names the offset the peer sent, never a rounded one.
TEST_F(ConnServerFilesE2E, AWriteOffsetArrivesExactWhateverItsForm) {
  struct Case {
    std::string offset;  // the literal on the wire
    std::string err;
    std::string want;  // the file afterwards
  };
  const Case kCases[] = {
      {"9007199254740993", "cannot write at offset 9007199254740993, file size is 10", "0123456789"},
      {"9223372036854775807", "cannot write at offset 9223372036854775807, file size is 10", "0123456789"},
      {"1e1", "", "0123456789ab"},
      {"4.0", "", "0123ab6789"},
      {"1.5",
       "error re-marshalling command data: json: cannot unmarshal number 1.5 into field \"at.offset\" of type int64",
       "0123456789"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.offset);
    std::ofstream(home + "/f", std::ios::trunc) << "0123456789";
    const std::string data = R"({"info":{"path":"~/f"},"data64":"YWI=","at":{"offset":)" + c.offset + "}}";
    auto r = host->Call("conn:a", "remotewritefile", json::RawMessage{data}, 15000);
    EXPECT_EQ(r ? "" : r.error().message(), c.err);
    EXPECT_EQ(Slurp(home + "/f"), c.want);
  }
}

TEST_F(ConnServerFilesE2E, ANamedPipeStreamsWhatIsWrittenAndEndsWhenItsReaderCancels) {
  const std::string fifo = home + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A writer comes, writes and goes: the stream carries its bytes, then ends.
  {
    auto [err, stream] = StartStream(fifo);
    ASSERT_EQ(err, "");
    base::UniqueFd w(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));  // the server holds the reading end
    ASSERT_TRUE(w.valid());
    ASSERT_TRUE(base::FdWriter(w.get()).Write("through the pipe"));
    w.reset();
    EXPECT_EQ(Drain(*stream), std::make_pair(std::string("through the pipe"), std::string("EOF")));
    (void)stream->Close();
  }
  // No writer ever comes: the server waits holding the pipe open, and the
  // reader's cancel frees it, and the thread that waited.
  const pid_t pid = servers["a"].child->pid();
  const size_t threadsBefore = ProcThreads(pid);
  for (int i = 0; i < 20; ++i) {
    auto [err, stream] = StartStream(fifo);
    ASSERT_EQ(err, "");
    ASSERT_TRUE(testutil::WaitUntil([&] { return OpenCount(pid, fifo) == 1; }, kWait, "the server to open the pipe"));
    (void)stream->Close();
    ASSERT_TRUE(testutil::WaitUntil([&] { return OpenCount(pid, fifo) == 0; }, kWait,
                                    "the server to close the pipe once the reader cancelled"));
  }
  EXPECT_LE(ProcThreads(pid), threadsBefore + 8);
  EXPECT_EQ(CallErr("remotefileinfo", fifo), "");
}

TEST_F(ConnServerFilesE2E, AByteRangeOfAFileWhoseSizeReadsZero) {
  const std::string whole = Slurp("/proc/version");
  ASSERT_GT(whole.size(), 30u);
  ASSERT_EQ(fs::file_size("/proc/version"), 0u);
  struct Case {
    std::string range, want;
  };
  const Case kCases[] = {
      {"", whole},
      {"10-19", whole.substr(10, 10)},
      {"20-", whole.substr(20)},
      {std::to_string(whole.size()) + "-", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.range);
    auto [err, stream] = StartStream("/proc/version", c.range);
    ASSERT_EQ(err, "");
    EXPECT_EQ(Drain(*stream), std::make_pair(c.want, std::string("EOF")));
    (void)stream->Close();
  }
}

// Whether a path can be written is asked of the kernel, never found out by
// opening it: opening a named pipe for writing and closing it again ends its
// reader's input, a device may act on being opened, and closing a file
// opened for writing tells every watcher it was written.
TEST_F(ConnServerFilesE2E, TheReadOnlyProbeOpensNothingItLooksAt) {
  const std::string file = home + "/notes.txt";
  std::ofstream(file) << "kept";
  const std::string fifo = home + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The pipe's reader, as a program waiting on it would be: once a writer
  // has come and gone, its input has ended (POLLHUP).
  base::UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  base::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch.valid());
  for (const std::string& path : {file, fifo}) {
    ASSERT_GE(::inotify_add_watch(watch.get(), path.c_str(), IN_CLOSE_WRITE | IN_MODIFY), 0);
  }
  struct Case {
    std::string command;
    std::string data;  // JSON
  };
  const Case kCases[] = {
      {"remotefileinfo", json::Marshal(file)},
      {"remotefileinfo", json::Marshal(fifo)},
      {"remotefilejoin", json::Marshal(std::vector<std::string>{home, "notes.txt"})},
      {"remotefilejoin", json::Marshal(std::vector<std::string>{home, "fifo"})},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.command + " " + c.data);
    auto r = host->Call("conn:a", c.command, json::RawMessage{c.data}, 15000);
    ASSERT_TRUE(r) << r.error().message();
    kuvrpc::FileInfo info;
    ASSERT_TRUE(json::UnmarshalInto(r->bytes, &info));
    EXPECT_FALSE(info.NotFound);
    EXPECT_FALSE(info.ReadOnly);
  }
  char events[4096];
  EXPECT_EQ(::read(watch.get(), events, sizeof events), -1) << "a probe opened a file for writing";
  pollfd p{reader.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "a probe came to the pipe as a writer (revents " << p.revents << ")";
}

// The same-file check of a copy compares the file system as well as the
// inode number: two tmpfs mounted afresh number their first files alike.
// Needs root to mount them.
TEST_F(ConnServerFilesE2E, FilesOfTwoFileSystemsWithOneInodeNumberAreTwoFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting two tmpfs needs root";
  const std::string fs1 = dir + "/fs1", fs2 = dir + "/fs2";
  fs::create_directories(fs1);
  fs::create_directories(fs2);
  for (const std::string& m : {fs1, fs2}) {
    if (::mount("kuvtest", m.c_str(), "tmpfs", 0, "size=1m") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    }
  }
  base::ScopeExit unmount([&] {
    (void)::umount2(fs1.c_str(), MNT_DETACH);
    (void)::umount2(fs2.c_str(), MNT_DETACH);
  });
  std::ofstream(fs1 + "/f") << "the source";
  std::ofstream(fs2 + "/f") << "the old target";
  struct stat s1 {}, s2 {};
  ASSERT_EQ(::stat((fs1 + "/f").c_str(), &s1), 0);
  ASSERT_EQ(::stat((fs2 + "/f").c_str(), &s2), 0);
  ASSERT_NE(s1.st_dev, s2.st_dev);
  if (s1.st_ino != s2.st_ino) GTEST_SKIP() << "this kernel numbers the tmpfs files apart";
  EXPECT_EQ(Copy("kuv://a" + fs1 + "/f", "kuv://a" + fs2 + "/f"), "");
  EXPECT_EQ(Slurp(fs2 + "/f"), "the source");
}

// The event that clears a badge whose process has gone carries its badge
// record as declared: "oref" first.
TEST_F(ConnServerFilesE2E, APidBadgeIsClearedByAnEventInTheRecordsOrder) {
  // A process that has been reaped: its pid runs nothing.
  testutil::Child exited({"/bin/true"}, {});
  ASSERT_EQ(exited.Wait(), 0) << exited.StartError();
  const pid_t gone = exited.pid();
  std::mutex mu;
  std::vector<std::string> published;
  host->SetReplyHandler([&](const kuvutil::RpcMessage& req) -> std::optional<testhost::Reply> {
    // The server publishes its statistics too.
    if (req.Command == "eventpublish" && req.Data.bytes.starts_with(R"({"event":"badge")")) {
      std::lock_guard<std::mutex> g(mu);
      published.push_back(req.Data.bytes);
    }
    return std::nullopt;
  });
  const std::string oref = "block:5d1e8a3c-2b4f-4c6d-8e9a-0b1c2d3e4f50";
  const std::string watch = R"({"pid":)" + std::to_string(gone) + R"(,"oref":")" + oref + R"(","badgeid":"b-7"})";
  auto r = host->Call("conn:a", "badgewatchpid", json::RawMessage{watch}, 15000);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        std::lock_guard<std::mutex> g(mu);
        return !published.empty();
      },
      kWait, "the badge's clear to be published"));
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(published[0],
            R"({"event":"badge","scopes":[")" + oref + R"("],"data":{"oref":")" + oref + R"(","clearbyid":"b-7"}})");
}

// Match positions count the characters of what is shown, a directory
// prefix of other scripts included, and a query typed in decomposed form
// finds the name that holds the composed letter.
TEST_F(ConnServerFilesE2E, FileSuggestionsMatchInCharactersAndComposedLetters) {
  fs::create_directories(home + "/папка");
  std::ofstream(home + "/папка/abc.txt") << "";
  std::ofstream(home + "/Caf\xc3\xa9.txt") << "";
  auto fetch = [&](const std::string& query) {
    kuvrpc::FetchSuggestionsData data{
        .SuggestionType = "file", .Query = query, .WidgetId = "w-" + query, .ReqNum = 1, .FileCwd = home};
    auto r = host->Call("conn:a", "fetchsuggestions", json::RawMessage{json::Marshal(data)}, 15000);
    EXPECT_TRUE(r) << r.error().message();
    kuvrpc::FetchSuggestionsResponse resp;
    if (r) {
      EXPECT_TRUE(json::UnmarshalInto(r->bytes, &resp));
    }
    return resp.Suggestions.value_or(std::vector<kuvrpc::SuggestionType>{});
  };
  auto prefixed = fetch("папка/ab");
  ASSERT_EQ(prefixed.size(), 1u);
  EXPECT_EQ(prefixed[0].Display, "папка/abc.txt");
  EXPECT_EQ(prefixed[0].MatchPos, (std::vector<int64_t>{6, 7}));

  auto decomposed = fetch("cafe\xcc\x81");
  ASSERT_EQ(decomposed.size(), 1u);
  EXPECT_EQ(decomposed[0].Display, "Caf\xc3\xa9.txt");
  EXPECT_EQ(decomposed[0].MatchPos, (std::vector<int64_t>{0, 1, 2, 3}));
}

}  // namespace
