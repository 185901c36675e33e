/*
 * Runs the file commands against real files and compares whole error texts, so the wording and the
 * choice between the path as sent and the resolved path are part of what is held fixed. Commands
 * go from the fixture's host endpoint over its wire to a ServerImpl, and the test then looks at
 * the disk for what was made, changed or left alone. Path resolution, mode words and the read-only
 * probe are also called directly. Fixture tests depend on HOME pointing at a temporary directory
 * and on a umask of 022, both set for the whole process, so they cannot share a process in
 * parallel.
 */
#include "pkg/kuvrpc/kuvremote/remotefile.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "pkg/base/base64.h"
#include "pkg/kuvrpc/kuvremote/remotefile_testutil.h"
#include "pkg/rt/context.h"
#include "pkg/util/fileutil/fileinfo.h"
#include "pkg/vornbase/vornbase.h"

namespace kuvremote {
namespace {

namespace fs = std::filesystem;
using filetest::RemoteFileFixture;

TEST_F(RemoteFileFixture, ModeAndModeStrOfEveryKindOfFile) {
  Put(H("f"), "x");
  // Set explicitly because a created file's mode depends on the umask, and because the set-user-id
  // and sticky bits below only come from a chmod.
  ASSERT_EQ(::chmod(H("f").c_str(), 0644), 0);
  Put(H("suid"), "x");
  ASSERT_EQ(::chmod(H("suid").c_str(), 04755), 0);
  fs::create_directory(H("d"));
  ASSERT_EQ(::chmod(H("d").c_str(), 0755), 0);
  fs::create_directory(H("sticky"));
  ASSERT_EQ(::chmod(H("sticky").c_str(), 01777), 0);
  ASSERT_EQ(::symlink("f", H("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(H("fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    uint32_t mode;
    std::string modestr;
  };
  // Mode words are the type and special flags plus the permission bits: 0644 is 6*64 + 4*8 + 4 =
  // 420, and 2147484141 is 2147483648 (2^31, the directory flag) + 493 (0755). In the text, flag
  // letters stand before the nine permission letters, and "-" stands there only when no flag is
  // set, hence "urwxr-xr-x" but "-rw-r--r--".
  const Case kCases[] = {
      {H("f"), 420, "-rw-r--r--"},
      {H("suid"), fileutil::kModeSetuid | 0755, "urwxr-xr-x"},
      {H("d"), 2147484141u, "drwxr-xr-x"},
      {H("sticky"), fileutil::kModeDir | fileutil::kModeSticky | 0777, "dtrwxrwxrwx"},
      {H("link"), fileutil::kModeSymlink | 0777, "Lrwxrwxrwx"},
      {H("fifo"), fileutil::kModeNamedPipe | 0600, "prw-------"},
      {"/dev/null", fileutil::kModeDevice | fileutil::kModeCharDevice | 0666, "Dcrw-rw-rw-"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    struct stat st {};
    // lstat, not stat: the link must be described as itself. Followed, it would give the mode of
    // "f", 420, instead of the symlink flag with 0777.
    ASSERT_EQ(::lstat(c.path.c_str(), &st), 0);
    // With extended false no content is sniffed, which keeps the FIFO and the device out of any
    // read.
    kuvrpc::FileInfo info = statToFileInfo(c.path, st, false);
    EXPECT_EQ(info.Mode, c.mode);
    EXPECT_EQ(info.ModeStr, c.modestr);
    EXPECT_EQ(info.IsDir, S_ISDIR(st.st_mode));
    EXPECT_TRUE(info.SupportsMkdir);
  }
}

TEST(RemotePathTest, ResolutionJoinAndDirPart) {
  // There is no fixture here, so home is whatever the process has; the expected values are built
  // from it rather than written out.
  std::string home = vornbase::GetHomeDir();
  struct Resolve {
    std::string in, want, err;
  };
  // "~/a//b/../c/" expands first, then cleaning drops the double slash, cancels "b/.." and cuts
  // the trailing slash, leaving home + "/a/c". "~user/x" stays as it is because only "~" and "~/"
  // are expanded. Climbing above the root just stops at "/", whereas climbing out of "~" is an
  // error.
  const Resolve kResolve[] = {
      {"~", home, ""},
      {"~/a//b/../c/", home + "/a/c", ""},
      {"/x//y/./z/", "/x/y/z", ""},
      {"", ".", ""},
      {"rel/../x", "x", ""},
      {"~user/x", "~user/x", ""},
      {"/../..", "/", ""},
      {"~/../etc", "", "potential path traversal detected for path ~/../etc"},
  };
  for (const Resolve& c : kResolve) {
    SCOPED_TRACE(c.in);
    auto r = ResolveRemotePath(c.in);
    // A case with an error text must fail, and its `want` is not looked at; the continue below
    // keeps a failed result from being dereferenced.
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
  struct Join {
    std::vector<std::string> parts;
    std::string want;
  };
  // The second case goes home, home + "/src", then "/etc" discards both and "hosts" is joined to
  // give "/etc/hosts". In the third, "../b" cancels the "a" before it.
  const Join kJoin[] = {
      {{}, home},
      {{"~", "src", "/etc", "hosts"}, "/etc/hosts"},
      {{"~/a", "../b"}, home + "/b"},
      {{"/a", "b/", "./c"}, "/a/b/c"},
  };
  for (const Join& c : kJoin) {
    SCOPED_TRACE(c.want);
    auto r = resolvePaths(c.parts);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
  // Cleaning comes before the split, so "/a/b/" gives "/a" and not "/a/b".
  EXPECT_EQ(computeDirPart("/"), "/");
  EXPECT_EQ(computeDirPart("/a/b/"), "/a");
  EXPECT_EQ(computeDirPart("~/f"), home);
  EXPECT_EQ(computeDirPart("name"), ".");
}

TEST_F(RemoteFileFixture, FileInfoOfFilesDirectoriesAndMissingPaths) {
  Put(H("notes.txt"), "hello");
  Put(H("empty"), "");
  fs::create_directory(H("dir"));
  // Gives the reply's JSON text undecoded, which lets the test see whether a key is present at
  // all.
  auto raw = [&](std::string path) {
    auto r = Call("remotefileinfo", path);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->bytes : "";
  };
  auto info = [&](std::string path) { return *json::Unmarshal<kuvrpc::FileInfo>(raw(path)); };

  kuvrpc::FileInfo f = info("~/notes.txt");
  EXPECT_EQ(f.Path, "~/notes.txt");
  EXPECT_EQ(f.Dir, home);
  EXPECT_EQ(f.Name, "notes.txt");
  EXPECT_EQ(f.Size, 5);
  EXPECT_EQ(f.MimeType, "text/plain");
  EXPECT_FALSE(f.ReadOnly);
  EXPECT_GT(f.ModTime, 1600000000000);

  // A size of zero is left out of the reply, so the check is for the absent key rather than for a
  // value.
  EXPECT_EQ(raw("~/empty").find("\"size\""), std::string::npos) << raw("~/empty");

  kuvrpc::FileInfo d = info(H("dir/"));
  EXPECT_EQ(d.Path, "~/dir");
  EXPECT_EQ(d.Size, -1);
  EXPECT_TRUE(d.IsDir);
  EXPECT_EQ(d.MimeType, "directory");

  EXPECT_EQ(info("~").Path, "~");

  // Missing, below a missing directory: the probe cannot be made there.
  std::string missing = raw("~/new/file");
  // Since "~/new" does not exist either, the probe file cannot be created and the path counts as
  // read-only, although a missing path is itself no error.
  kuvrpc::FileInfo m = *json::Unmarshal<kuvrpc::FileInfo>(missing);
  EXPECT_EQ(m.Path, "~/new/file");
  EXPECT_EQ(m.Dir, home + "/new");
  EXPECT_TRUE(m.NotFound);
  EXPECT_TRUE(m.SupportsMkdir);
  EXPECT_TRUE(m.ReadOnly);
  EXPECT_EQ(missing.find("\"name\""), std::string::npos) << missing;
  // Missing in a writable directory; the probe leaves nothing behind.
  EXPECT_FALSE(info("~/other").ReadOnly);
  // The three entries are notes.txt, empty and dir. A probe file left over, or a file made by
  // merely asking for "~/other", would raise the count.
  EXPECT_EQ(std::distance(fs::directory_iterator(home), fs::directory_iterator{}), 3);

  // "remotefilejoin": no parts is home; an absolute part discards the rest.
  auto joined = Call<std::optional<kuvrpc::FileInfo>>("remotefilejoin", std::vector<std::string>{});
  // Two layers are checked: the call may have failed, and a successful reply may still hold no
  // record.
  ASSERT_TRUE(joined && *joined);
  EXPECT_EQ((*joined)->Path, "~");
  // The parts run home, home + "/dir", then home again as an absolute part, then home +
  // "/notes.txt".
  joined = Call<std::optional<kuvrpc::FileInfo>>("remotefilejoin",
                                                 std::vector<std::string>{"~", "dir", home, "notes.txt"});
  ASSERT_TRUE(joined && *joined);
  EXPECT_EQ((*joined)->Path, "~/notes.txt");
  EXPECT_EQ((*joined)->Size, 5);
}

TEST_F(RemoteFileFixture, MultiInfoKeysEachPathOnceAndKeepsStatErrorsPerPath) {
  Put(H("file"), "abc");
  kuvrpc::CommandRemoteFileMultiInfoData req;
  // Five paths, but "a" comes twice, so the map has four keys. Keys are the paths as sent, while
  // each record's Path is resolved, here against home because no Cwd is given.
  req.Paths = std::vector<std::string>{"a", "a", "/tmp", "file/x", "file"};
  auto r = Call<std::map<std::string, kuvrpc::FileInfo>>("remotefilemultiinfo", req);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ(r->at("a").Path, "~/a");
  EXPECT_TRUE(r->at("a").NotFound);
  EXPECT_TRUE(r->at("/tmp").IsDir);
  EXPECT_FALSE(r->at("/tmp").ReadOnly) << "no probe for existing paths";
  EXPECT_EQ(r->at("file").Size, 3);
  // Going through a regular file gives "not a directory", which is not the same as missing: it is
  // reported in this record's StatError, and the request and its other paths still succeed.
  const kuvrpc::FileInfo& bad = r->at("file/x");
  EXPECT_EQ(bad.StatError, "cannot stat file \"" + H("file/x") + "\": stat " + H("file/x") + ": not a directory");
  EXPECT_EQ(bad.Path, "~/file/x");
  EXPECT_EQ(bad.Name, "x");
  EXPECT_TRUE(bad.SupportsMkdir);

  // A relative path is now taken against Cwd, yet its key stays "hostname".
  req.Cwd = "/etc";
  req.Paths = std::vector<std::string>{"hostname"};
  r = Call<std::map<std::string, kuvrpc::FileInfo>>("remotefilemultiinfo", req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("hostname").Path, "/etc/hostname");

  // An ended request gives no map at all.
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  cancel();
  // Called on the server object instead of over the wire, so that the handler itself receives the
  // canceled context.
  auto ended = server->RemoteFileMultiInfoCommand(ctx, req);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), rt::ErrCanceled().message());
}

TEST_F(RemoteFileFixture, TouchAndMkdirMessagesAndModes) {
  fs::create_directory(H("dir"));
  Put(H("file"), "");
  ASSERT_EQ(::symlink("nowhere", H("dangling").c_str()), 0);
  struct Case {
    std::string command, path, err;
  };
  // The cases share one home and run in order. "Already exists" messages quote the path as sent. A
  // failed parent quotes the resolved directory that was wanted (file/sub), then the component at
  // which mkdir stopped (file).
  const Case kCases[] = {
      {"remotefiletouch", "~/dir", "file \"~/dir\" already exists"},
      {"remotefiletouch", "~/file", "file \"~/file\" already exists"},
      // Nothing is made through a link, also a dangling one.
      {"remotefiletouch", "~/dangling", "file \"~/dangling\" already exists"},
      {"remotefiletouch", "~/file/sub/x",
       "cannot create directory \"" + H("file/sub") + "\": mkdir " + H("file") + ": not a directory"},
      {"remotefiletouch", "~/x/y/z", ""},
      {"remotemkdir", "~/dir", "directory \"~/dir\" already exists"},
      {"remotemkdir", "~/file", "cannot create directory \"~/file\", file exists at path"},
      {"remotemkdir", "~/file/d",
       "cannot create directory \"" + H("file/d") + "\": mkdir " + H("file") + ": not a directory"},
      {"remotemkdir", "~/m/n", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.command + " " + c.path);
    EXPECT_EQ(CallErr(c.command, c.path), c.err);
  }
  // The link's target is still missing, so the touch was refused without creating anything through
  // the link.
  EXPECT_FALSE(fs::exists(home + "/nowhere"));
  // These are the modes under the fixture's umask of 022; parents made on the way get the same
  // 0755 as a directory asked for by name.
  EXPECT_EQ(Perm(H("x")), 0755u);
  EXPECT_EQ(Perm(H("x/y")), 0755u);
  EXPECT_EQ(Perm(H("x/y/z")), 0644u);
  EXPECT_EQ(fs::file_size(H("x/y/z")), 0u);
  EXPECT_EQ(Perm(H("m/n")), 0755u);
}

TEST_F(RemoteFileFixture, DeleteMessagesAndOutcomes) {
  fs::create_directories(H("empty"));
  fs::create_directories(H("full/sub"));
  Put(H("full/sub/f"), "x");
  fs::create_directories(H("tree/a/b"));
  Put(H("tree/a/b/f"), "x");
  Put(H("plain"), "x");
  struct Case {
    std::string path;
    bool recursive;
    std::string err;
    std::string gone;
  };
  // Without the recursive flag an empty directory is still removed, but a filled one is refused. A
  // missing path is an error without the flag and a success with it. An empty `gone` means there
  // is no removal to check.
  const Case kCases[] = {
      {"~/plain", false, "", H("plain")},
      {"~/empty", false, "", H("empty")},
      {"~/full", false, "recursive flag must be set for directory operations", ""},
      {"~/nope", false, "cannot delete file \"~/nope\": remove " + H("nope") + ": no such file or directory", ""},
      {"~/nope", true, "", ""},
      {"~/tree", true, "", H("tree")},
      {"~/../x", false, "cannot delete file \"~/../x\": potential path traversal detected for path ~/../x", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(CallErr("remotefiledelete", kuvrpc::CommandDeleteFileData{c.path, c.recursive}), c.err);
    if (!c.gone.empty()) {
      // symlink_status does not follow links, so a dangling link left at the name would still
      // count as present.
      EXPECT_FALSE(fs::exists(fs::symlink_status(c.gone)));
    }
  }
  EXPECT_TRUE(fs::exists(H("full/sub/f")));
}

TEST_F(RemoteFileFixture, RecursiveDeleteNeverFollowsSymbolicLinks) {
  // Outside the tree: must survive.
  fs::create_directories(root + "/outside/deep");
  Put(root + "/outside/keep", "keep");
  Put(root + "/outside/deep/keep", "keep");
  fs::create_directories(H("tree/sub"));
  Put(H("tree/sub/f"), "x");
  // Links are placed at two depths of the tree, and a third beside it, so both the walk and the
  // top-level removal meet one.
  ASSERT_EQ(::symlink((root + "/outside").c_str(), H("tree/sub/link").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/outside").c_str(), H("tree/link").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/outside").c_str(), H("toplink").c_str()), 0);

  EXPECT_EQ(CallErr("remotefiledelete", kuvrpc::CommandDeleteFileData{"~/tree", true}), "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(H("tree"))));
  // A link at the top is removed as a link.
  EXPECT_EQ(CallErr("remotefiledelete", kuvrpc::CommandDeleteFileData{"~/toplink", true}), "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(H("toplink"))));
  EXPECT_EQ(Get(root + "/outside/keep"), "keep");
  EXPECT_EQ(Get(root + "/outside/deep/keep"), "keep");
}

TEST_F(RemoteFileFixture, RecursiveDeleteRacedByLinkSwapsStaysInItsTree) {
  fs::create_directories(root + "/outside");
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Written afresh each round, so that the check at the end judges this round's delete alone.
    Put(root + "/outside/keep", "keep");
    for (int i = 0; i < 20; ++i) {
      fs::create_directories(H("tree/d" + std::to_string(i) + "/inner"));
      Put(H("tree/d" + std::to_string(i) + "/inner/f"), "x");
    }
    // Swaps directories of the tree for links to the outside while the
    // delete walks it.
    std::atomic<bool> stop{false};
    // Each directory is swapped at most once per round: once moved<i> exists as a directory,
    // renaming the planted link onto it fails, and so does renaming a name already deleted. The
    // loop keeps cycling through the 20 names to hit the delete at varying points.
    std::thread swapper([&] {
      for (int i = 0; !stop.load(); i = (i + 1) % 20) {
        std::string d = H("tree/d" + std::to_string(i));
        std::string moved = H("moved" + std::to_string(i));
        if (::rename(d.c_str(), moved.c_str()) == 0) (void)::symlink((root + "/outside").c_str(), d.c_str());
      }
    });
    (void)Call("remotefiledelete", kuvrpc::CommandDeleteFileData{"~/tree", true});
    // Whether the delete succeeded depends on timing and is not checked. The swapper must be
    // joined before the clean-up, or it could plant new links during it.
    stop = true;
    swapper.join();
    EXPECT_EQ(Get(root + "/outside/keep"), "keep");
    // remove_all removes a link without following it. The moved directories must go too: a
    // non-empty one left behind would make the next round's rename fail, and that round would swap
    // nothing.
    fs::remove_all(H("tree"));
    for (int i = 0; i < 20; ++i) fs::remove_all(H("moved" + std::to_string(i)));
  }
}

TEST_F(RemoteFileFixture, MoveRefusesAnyExistingDestination) {
  Put(H("src"), "data");
  Put(H("taken"), "old");
  ASSERT_EQ(::symlink("nowhere", H("dangling").c_str()), 0);
  auto move = [&](std::string src, std::string dest, bool overwrite = false) {
    kuvrpc::CommandFileCopyData d{src, dest, kuvrpc::FileCopyOpts{.Overwrite = overwrite}};
    return CallErr("remotefilemove", d);
  };
  // Overwrite is set here and the move is refused all the same; the flag does not let a move
  // replace anything.
  EXPECT_EQ(move("kuv://test/~/src", "kuv://test/~/taken", true), "destination \"kuv://test/~/taken\" already exists");
  // The hosts "a" and "b" differ, which alone refuses the move, though "~/src" exists and
  // "~/moved" is free.
  EXPECT_EQ(move("kuv://a/~/src", "kuv://b/~/moved"), "cannot move file \"kuv://a/~/src\" to \"kuv://b/~/moved\": different hosts");
  EXPECT_EQ(move("~/missing", "~/moved"), "cannot move file \"" + H("missing") + "\" to \"" + H("moved") +
                                              "\": rename " + H("missing") + " " + H("moved") +
                                              ": no such file or directory");
  // The look at the destination follows links, so a dangling link passes it
  // as it would a name created right after: the rename still never replaces it.
  EXPECT_EQ(move("~/src", "~/dangling"), "cannot move file \"" + H("src") + "\" to \"" + H("dangling") +
                                             "\": rename " + H("src") + " " + H("dangling") + ": file exists");
  EXPECT_TRUE(fs::is_symlink(H("dangling")));
  // "current" and a path without any host count as the same host, so this move goes through.
  EXPECT_EQ(move("kuv://current/~/src", "~/moved"), "");
  EXPECT_EQ(Get(H("moved")), "data");
  EXPECT_EQ(Get(H("taken")), "old");
}

// On a file system that cannot refuse to replace (renameat2 without
// RENAME_NOREPLACE) a move still never replaces what is there: here a
// dangling link, which the look before the move does not see.
TEST_F(RemoteFileFixture, MoveWithoutNoReplaceRenameStillNeverReplaces) {
  // The test's FileEnv now answers a no-replace rename with EINVAL, which sends every move below
  // down the fallback.
  fileEnv.noReplace = false;
  Put(H("src"), "data");
  fs::create_directories(H("srcdir"));
  Put(H("srcdir/f"), "in dir");
  ASSERT_EQ(::symlink("nowhere", H("dangling").c_str()), 0);
  auto move = [&](const std::string& src, const std::string& dest) {
    return CallErr("remotefilemove", kuvrpc::CommandFileCopyData{src, dest, std::nullopt});
  };
  // The two sources take different fallbacks: a file is hard-linked and its old name removed, a
  // directory gets a look and then rename(2). For the directory, "file exists" has to come from
  // that look, as rename(2) of a directory onto a link would report "not a directory".
  for (const char* src : {"src", "srcdir"}) {
    SCOPED_TRACE(src);
    EXPECT_EQ(move(std::string("~/") + src, "~/dangling"),
              "cannot move file \"" + H(src) + "\" to \"" + H("dangling") + "\": rename " + H(src) + " " +
                  H("dangling") + ": file exists");
    EXPECT_TRUE(fs::is_symlink(H("dangling")));
    EXPECT_EQ(fs::read_symlink(H("dangling")), "nowhere");
  }
  EXPECT_EQ(Get(H("src")), "data");
  EXPECT_EQ(Get(H("srcdir/f")), "in dir");
  // Where nothing is, files and directories move as usual.
  EXPECT_EQ(move("~/src", "~/moved"), "");
  EXPECT_EQ(Get(H("moved")), "data");
  // The hard link alone would leave the file under both names; this shows the old one was removed.
  EXPECT_FALSE(fs::exists(H("src")));
  EXPECT_EQ(move("~/srcdir", "~/moveddir"), "");
  EXPECT_EQ(Get(H("moveddir/f")), "in dir");
  EXPECT_FALSE(fs::exists(H("srcdir")));
}

TEST_F(RemoteFileFixture, WriteFileAtOffsetsWithFlagsAndModes) {
  struct Case {
    std::string name;
    int64_t offset;
    bool truncate, append;
    uint32_t mode;
    std::string data;
    std::string err;
    std::string want;  // content afterwards ("-" when the file must not exist)
  };
  // With a size of 10, offset 10 extends the file and 11 is refused because it would leave a gap.
  // A write at 0 without truncate replaces only the bytes it covers: "abc" gives "abc3456789".
  // With both flags set, the truncate message wins. A negative offset passes with append, and a
  // refused write to a new name does not create the file.
  const Case kCases[] = {
      {"ten", 10, false, false, 0, "ab", "", "0123456789ab"},
      {"ten", 11, false, false, 0, "ab", "cannot write at offset 11, file size is 10", "0123456789"},
      {"ten", 0, false, false, 0, "abc", "", "abc3456789"},
      {"ten", 4, true, true, 0, "abc", "cannot specify non-zero offset with truncate option", "0123456789"},
      {"ten", 4, false, true, 0, "abc", "cannot specify non-zero offset with append option", "0123456789"},
      {"ten", 0, true, false, 0, "", "", ""},
      {"ten", 0, false, true, 0, "xy", "", "0123456789xy"},
      {"ten", -5, false, true, 0, "xy", "", "0123456789xy"},
      {"new", 1, false, false, 0, "a", "cannot write at offset 1, file size is 0", "-"},
      {"new", 0, false, false, 0, "a", "", "a"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name + " at " + std::to_string(c.offset) + " " + c.data);
    // Every case starts from a fresh file, so none depends on the one before; only the last "new"
    // file remains for the mode check below.
    fs::remove(H(c.name));
    if (c.name == "ten") Put(H("ten"), "0123456789");
    kuvrpc::FileData d;
    d.Info = kuvrpc::FileInfo{.Path = "~/" + c.name, .Mode = c.mode};
    d.Info->Opts = kuvrpc::FileOpts{.Truncate = c.truncate, .Append = c.append};
    d.Data64 = base::Base64Encode(c.data);
    d.At = kuvrpc::FileDataAt{.Offset = c.offset};
    EXPECT_EQ(CallErr("remotewritefile", d), c.err);
    if (c.want == "-") {
      EXPECT_FALSE(fs::exists(H(c.name)));
    } else {
      EXPECT_EQ(Get(H(c.name)), c.want);
    }
  }
  // The request's mode was 0, which gives a new file 0644.
  EXPECT_EQ(Perm(H("new")), 0644u);

  // Only permission bits from the peer: no set-user-id, set-group-id or sticky.
  kuvrpc::FileData d;
  d.Info = kuvrpc::FileInfo{.Path = "~/exe", .Mode = fileutil::kModeSetuid | fileutil::kModeSetgid |
                                                    fileutil::kModeSticky | 0750};
  d.Data64 = base::Base64Encode("#!/bin/sh\n");
  EXPECT_EQ(CallErr("remotewritefile", d), "");
  // 0750 has no write bit for group or others, so the umask of 022 takes nothing from it, and any
  // difference would come from the special bits.
  EXPECT_EQ(Perm(H("exe")), 0750u);

  fs::create_directory(H("dir"));
  d.Info = kuvrpc::FileInfo{.Path = "~/dir"};
  EXPECT_EQ(CallErr("remotewritefile", d), "cannot use write file to overwrite a directory \"" + H("dir") + "\"");
  d.Info = kuvrpc::FileInfo{.Path = "~/b64"};
  d.Data64 = "not base64!";
  EXPECT_TRUE(CallErr("remotewritefile", d).starts_with("cannot decode base64 data: ")) << CallErr("remotewritefile", d);
  // The data is decoded before the file is opened, so bad input leaves no empty file behind.
  EXPECT_FALSE(fs::exists(H("b64")));
  d.Info.reset();
  EXPECT_NE(CallErr("remotewritefile", d), "");
  // A named pipe without a reader fails at once instead of holding the request.
  ASSERT_EQ(::mkfifo(H("pipe").c_str(), 0600), 0);
  // "No such device or address" is ENXIO, what a non-blocking open for writing gives on a FIFO
  // that nobody reads. A blocking open would wait here until the call timed out.
  d.Info = kuvrpc::FileInfo{.Path = "~/pipe"};
  d.Data64 = base::Base64Encode("x");
  EXPECT_EQ(CallErr("remotewritefile", d),
            "cannot open file \"" + H("pipe") + "\": open " + H("pipe") + ": no such device or address");
}

// Runs fn in a child process as the unprivileged user 65534 and returns its
// exit code (fn's result), or -1.
int AsNobody(const std::function<int()>& fn) {
  // The ids are given up for good, so this has to happen in a child while the test process stays
  // root. Only the calling thread exists after the fork: fn must do its work directly and not wait
  // for the server or the wire.
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The order matters: groups and group id go first, because after the user id is dropped the
    // process may no longer change them. A failure exits with 100, which matches no expected
    // result.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(100);
    }
    ::_exit(fn());
  }
  int status = 0;
  // A child ended by a signal has no exit code and gives -1, which likewise matches no case.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(RemoteFileFixture, ReadOnlyAndPermissionErrorsForAnUnprivilegedUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  // Owned by root: nobody may read but not write.
  fs::create_directories(H("locked/sub"));
  Put(H("locked/file"), "x");
  ASSERT_EQ(::chmod(H("locked").c_str(), 0755), 0);
  // Other users need search permission on home to reach the paths below. Its lack of write
  // permission for them is also what makes "open" read-only, although that directory itself is
  // 0777.
  ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
  fs::create_directories(H("open"));
  ASSERT_EQ(::chmod(H("open").c_str(), 0777), 0);
  Put(H("open/mine"), "x");
  ASSERT_EQ(::chmod(H("open/mine").c_str(), 0666), 0);
  fs::create_directories(H("secret"));
  ASSERT_EQ(::chmod(H("secret").c_str(), 0700), 0);
  struct Case {
    std::string path;
    int want;  // 1 read-only, 0 writable, 2 an error "cannot stat file"
  };
  // "secret/x" is an error rather than a missing file: without search permission on the directory,
  // stat fails before it can tell whether the name exists.
  const Case kCases[] = {
      {H("locked/file"), 1},   // no append access to the file
      {H("locked/missing"), 1},  // no room for the probe
      {H("locked/sub"), 1},    // a directory: its parent decides
      {H("open"), 1},          // its parent (home) is not writable for nobody
      {H("open/mine"), 0},
      {H("open/missing"), 0},
      {H("secret/x"), 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    // Only the exit code comes back from the child, so the outcome is packed into it; 3 stands for
    // an error with another text and fails every case.
    int got = AsNobody([&] {
      auto info = fileInfoInternal(c.path, true);
      if (!info) return info.error().message().starts_with("cannot stat file \"" + c.path + "\": stat " + c.path +
                                                            ": permission denied")
                            ? 2
                            : 3;
      return info->ReadOnly ? 1 : 0;
    });
    EXPECT_EQ(got, c.want);
  }
  // The probes left nothing behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(H("open")), fs::directory_iterator{}), 1);
}

}  // namespace
}  // namespace kuvremote
