/*
 * Exercises home-directory expansion, passwd lookup, directory creation and ownership checks, and
 * the lexical path functions, using real files in a temporary directory of each test's own. Most
 * tests walk a table of cases, with SCOPED_TRACE naming the case that failed. HOME, the umask and
 * the table behind CacheEnsureDir belong to the whole process, so a test that depends on HOME or
 * the umask sets it before its first call, and the cache tests use keys of their own. Cases that
 * need a directory of another owner run as root and are passed over otherwise.
 */
#include "pkg/vornbase/vornbase.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "pkg/testutil/scopedenv.h"
#include "pkg/testutil/tempdir.h"
#include "pkg/vornbase/filepath.h"

namespace vornbase {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

// HOME set for one test (unset for nullptr) and restored afterwards.
testutil::ScopedEnv ScopedHome(const char* home) {
  // The null check comes first because a std::string must not be built from a null pointer; ""
  // stays distinct from nullptr and sets HOME to an empty value.
  return {"HOME", home ? std::optional<std::string>(home) : std::nullopt};
}

// "" is free to mean failure because a successful expansion is never empty: even the input ""
// expands to ".".
struct ExpandCase {
  std::string_view in;
  std::string_view want;  // "" when the expansion must fail
};

// HOME must already be set by the caller, since the expansion reads it on each call. A failed
// ASSERT leaves this helper and skips the remaining cases, but the calling test carries on.
void CheckExpand(const std::vector<ExpandCase>& cases) {
  for (const ExpandCase& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ExpandHomeDir(c.in);
    if (c.want.empty()) {
      // The streamed *r is evaluated on assertion failure, which is when r does hold a value.
      ASSERT_FALSE(r.ok()) << *r;
      EXPECT_EQ(r.error().message(),
                "potential path traversal detected for path " + std::string(c.in));
      EXPECT_EQ(ExpandHomeDirSafe(c.in), "");
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.want);
      EXPECT_EQ(ExpandHomeDirSafe(c.in), c.want);
    }
  }
}

// Containment is judged on the cleaned result and by whole path elements. "~/a/../../u2" cleans to
// /home/u2, which begins with the characters "/home/u" yet lies beside the home directory, so it
// fails; "~/../u/x" steps out and back in to /home/u/x, so it passes.
TEST(ExpandHomeDirTest, ExpandsTildeAndCleansEverythingElse) {
  testutil::ScopedEnv home = ScopedHome("/home/u");
  CheckExpand({
      {"~", "/home/u"},
      {"~/", "/home/u"},
      {"~/a/../b", "/home/u/b"},
      {"~/a//b/./c/", "/home/u/a/b/c"},
      {"~/..", ""},
      {"~/../x", ""},
      {"~/a/../../u2", ""},
      {"~/../u/x", "/home/u/x"},
      {"~x", "~x"},
      {"~\\x", "~\\x"},
      {"~user/x/../y", "~user/y"},
      {"a//b/", "a/b"},
      {"", "."},
      {"../a/./b", "../a/b"},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
  });
}

// "~" returns HOME untouched, slash included, while "~/" goes through joining and cleaning and so
// loses the slash.
TEST(ExpandHomeDirTest, TildeAloneKeepsHomeAsGiven) {
  testutil::ScopedEnv home = ScopedHome("/home/u/");
  CheckExpand({{"~", "/home/u/"}, {"~/", "/home/u"}, {"~/x", "/home/u/x"}});
}

// With "/" as home, a check for the home directory followed by "/" would look for "//" and refuse
// "/x". ".." at the root stays at the root, so "~/../x" cleans to "/x" and is still inside.
TEST(ExpandHomeDirTest, RootHomeContainsEveryPath) {
  testutil::ScopedEnv home = ScopedHome("/");
  CheckExpand({{"~/x", "/x"}, {"~/../x", "/x"}, {"~", "/"}});
  EXPECT_EQ(GetRemoteJobLogDir(), "/.vornterm/jobs");
  EXPECT_EQ(GetRemoteJobFilePath("j1", "log"), "/.vornterm/jobs/j1.log");
}

// "~/../x" becomes rel/x, which in absolute form is <cwd>/rel/x and not below <cwd>/rel/home. An
// accepted result stays relative, as "rel/home/x" shows.
TEST(ExpandHomeDirTest, RelativeHomeIsComparedAgainstTheWorkingDirectory) {
  testutil::ScopedEnv home = ScopedHome("rel/home");
  CheckExpand({{"~/x", "rel/home/x"}, {"~/../x", ""}, {"~/../../../x", ""}});
}

TEST(HomeDirTest, IsHomeOrRootWhenUnsetOrEmpty) {
  struct Case {
    const char* home;  // null: unset
    std::string want;
  };
  const Case kCases[] = {{"/env/home", "/env/home"}, {"rel/x/", "rel/x/"}, {"", "/"}, {nullptr, "/"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.home == nullptr ? "unset" : c.home);
    testutil::ScopedEnv home = ScopedHome(c.home);
    EXPECT_EQ(GetHomeDir(), c.want);
    // "~" alone must match GetHomeDir byte for byte, so "rel/x/" keeps its slash here too.
    EXPECT_EQ(ExpandHomeDir("~").value(), c.want);
  }
}

TEST(PasswdTest, LooksUpTheEntryOfAUid) {
  TempDir dir;
  std::string passwd = dir.path() + "/passwd";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the lookups read it.
  std::ofstream(passwd) << "# comment\n"
                           "broken line\n"
                           "root:x:0:0:root:/root:/bin/bash\n"
                           "u:x:1000:1000:U Ser,,,:/home/u:/usr/bin/zsh\n"
                           "dup:x:1000:1000::/home/dup:/bin/sh\n"
                           "nohome:x:1001:1001:::/bin/sh\n"
                           "bad:x:notanumber:1::/home/bad:/bin/sh\n";
  // An entry with an empty home field still counts as found; value() would throw on nullopt.
  EXPECT_EQ(LookupPasswdUid(1001, passwd).value().Home, "") << "empty home field";
  // Searching for an absent uid passes over all the lines, so the broken line and the non-numeric
  // uid must be skipped without ending in a match.
  EXPECT_FALSE(LookupPasswdUid(4242, passwd)) << "no entry";
  EXPECT_FALSE(LookupPasswdUid(0, dir.path() + "/missing"));

  // Two lines carry uid 1000; the name "u" rather than "dup" shows that the first one wins.
  auto e = LookupPasswdUid(1000, passwd);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Name, "u");
  EXPECT_EQ(e->Gid, 1000u);
  EXPECT_EQ(e->Home, "/home/u");
  EXPECT_EQ(e->Shell, "/usr/bin/zsh");
}

// "/home/ux" is left alone because the character after the home prefix is "x", not "/". In
// "/home/u//a/../b" the rest is kept as written, double slash and ".." included.
TEST(HomeDirTest, ReplaceHomeDirAbbreviatesOnlyWholeElements) {
  testutil::ScopedEnv home = ScopedHome("/home/u");
  struct Case {
    std::string_view in, want;
  };
  const Case kCases[] = {
      {"/home/u", "~"},          {"/home/u/x", "~/x"},       {"/home/ux", "/home/ux"},
      {"/home/u/", "~/"},        {"/home/u//a/../b", "~//a/../b"},
      {"/etc/hosts", "/etc/hosts"}, {"home/u", "home/u"},   {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ReplaceHomeDir(c.in), c.want);
  }
}

TEST(JobPathsTest, FixedPathsUnderTmpAndHome) {
  testutil::ScopedEnv home = ScopedHome("/home/u");
  // The directory name carries the real uid, so the expectation uses getuid, whereas the ownership
  // checks go by the effective uid.
  EXPECT_EQ(GetRemoteJobSocketPath("3f1c"), "/tmp/vornterm-" + std::to_string(::getuid()) + "/3f1c.sock");
  EXPECT_EQ(GetRemoteJobLogDir(), "/home/u/.vornterm/jobs");
  EXPECT_EQ(GetRemoteJobFilePath("3f1c", "log"), "/home/u/.vornterm/jobs/3f1c.log");
  EXPECT_EQ(GetPersistentRemoteSockName("c1"), "~/.vornterm/client/c1/vornterm.sock");
  EXPECT_EQ(VornVersion, "0.0.0");
  EXPECT_EQ(BuildTime, "0");
}

// The mask drops the file type but keeps the sticky bit along with the permissions, which the
// 01777 case relies on. stat follows links, so a link reports its target's mode.
mode_t PermOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(TryMkdirsTest, MakesMissingParentsAndAcceptsExistingDirectories) {
  TempDir dir;
  // New directories get perm & ~umask. 022 leaves 0755 whole, while an inherited 077 would turn it
  // into 0700 and break the expected modes.
  mode_t old = ::umask(022);
  std::string deep = dir.path() + "/a/b/c";
  ASSERT_TRUE(TryMkdirs(deep, 0755, "shell/zsh").ok());
  EXPECT_EQ(PermOf(dir.path() + "/a"), 0755u);
  EXPECT_EQ(PermOf(deep), 0755u);
  EXPECT_TRUE(TryMkdirs(deep, 0700, "shell/zsh").ok()) << "an existing directory is kept";
  EXPECT_EQ(PermOf(deep), 0755u);
  EXPECT_TRUE(TryMkdirs(deep + "/", 0755, "shell/zsh").ok());
  ::umask(old);
}

TEST(TryMkdirsTest, ReportsWhatStandsInTheWay) {
  TempDir dir;
  std::string file = dir.path() + "/f";
  std::ofstream(file) << "x";
  std::string link = dir.path() + "/dangling";
  ASSERT_EQ(::symlink((dir.path() + "/nowhere/deeper").c_str(), link.c_str()), 0);

  auto r = TryMkdirs(file, 0755, "shell/bash");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "shell/bash \"" + file + "\" must be a directory");

  // A path below a regular file makes stat fail with "not a directory" rather than "no such file",
  // so it is reported as a stat error and not as a missing directory to be made.
  r = TryMkdirs(file + "/sub", 0755, "shell/bash");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "error trying to stat shell/bash: stat " + file + "/sub: not a directory");

  // The link's target does not exist, so the path is missing, yet mkdir finds
  // the link in the way.
  r = TryMkdirs(link, 0755, "shell/fish");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "cannot make shell/fish \"" + link + "\": mkdir " + link + ": file exists");
  // The mkdir error is kept as the cause as well as being written into the outer message.
  ASSERT_TRUE(r.error().cause().has_value());
  EXPECT_EQ(r.error().cause()->message(), "mkdir " + link + ": file exists");
}

// A user id that is neither the test's nor root's, for directories of
// another owner (made by root only).
constexpr uid_t kOtherUid = 54321;

// Tightening clears just the 022 bits: 0777 becomes 0755, 0770 becomes 0750, and 01777 becomes
// 01755 with its sticky bit kept. For a foreign directory the owner is reported even when the mode
// is also too open, and the mode stays as it was.
TEST(CheckDataDirTest, OursIsTightenedAnotherOwnersIsRefused) {
  TempDir dir;
  struct Case {
    std::string name;
    mode_t mode;
    bool otherOwner;  // chowned to kOtherUid (as root only)
    std::string wantErr;  // "%s" stands for the quoted path
    mode_t wantMode;
  };
  const Case cases[] = {
      {"ours", 0755, false, "", 0755},
      {"ours, private", 0700, false, "", 0700},
      {"ours, writable by all", 0777, false, "", 0755},
      {"ours, writable by the group", 0770, false, "", 0750},
      {"ours, sticky and writable by all", 01777, false, "", 01755},
      {"another user's", 0755, true, "directory %s is owned by uid 54321, not by this user or root", 0755},
      {"another user's, writable by all", 0777, true, "directory %s is owned by uid 54321, not by this user or root",
       0777},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.otherOwner && ::geteuid() != 0) continue;
    // c is a reference into the array, so the subtraction gives the case's index as directory
    // name; directory "0" is used again below as the link's target.
    const std::string path = dir.path() + "/" + std::to_string(&c - cases);
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    // mkdir's mode is cut by the umask, so chmod sets the exact bits of the case.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    if (c.otherOwner) {
      ASSERT_EQ(::chown(path.c_str(), kOtherUid, kOtherUid), 0);
    }
    auto r = CheckDataDir(path);
    std::string want = c.wantErr;
    if (size_t at = want.find("%s"); at != std::string::npos) want.replace(at, 2, "\"" + path + "\"");
    EXPECT_EQ(r ? "" : r.error().message(), want);
    EXPECT_EQ(PermOf(path), c.wantMode);
  }

  // Through a link to a directory of ours; a file or a missing name is none.
  const std::string link = dir.path() + "/link";
  ASSERT_EQ(::symlink((dir.path() + "/0").c_str(), link.c_str()), 0);
  EXPECT_TRUE(CheckDataDir(link));
  const std::string file = dir.path() + "/file";
  std::ofstream(file) << "x";
  auto r = CheckDataDir(file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "directory \"" + file + "\" is not a directory");
  const std::string missing = dir.path() + "/missing";
  EXPECT_TRUE(CheckDataDir(missing, /*missingOk=*/true));
  r = CheckDataDir(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "cannot check directory \"" + missing + "\": open " + missing + ": no such file or directory");
}

// Root's own directory that others may write to is not ours to tighten: a
// user other than root is refused it. As root, the check runs in a child
// that has become another user.
TEST(CheckDataDirTest, RootsDirectoryWritableByOthersIsRefusedToAnotherUser) {
  TempDir dir;
  const std::string path = dir.path() + "/roots";
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to make a directory of root's";
  }
  // The child is no longer root and needs search permission on the temporary directory to reach
  // the path inside it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // Giving up all three uids cannot be undone, so a child does it and the parent stays root. The
  // child leaves through _exit, which runs no destructors and so leaves the temporary directory to
  // the parent. Exit code 2 means the uid change failed, 1 a wrong result.
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0) ::_exit(2);
    auto r = CheckDataDir(path);
    const bool want = !r && r.error().message() == "directory \"" + path + "\" is writable by group or others";
    ::_exit(want ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(PermOf(path), 0777u);
}

TEST(EnsureDataDirTest, MakesWhatIsMissingAndChecksEachDirectoryFromTheTopDown) {
  TempDir dir;
  mode_t old = ::umask(022);
  const std::string top = dir.path() + "/home/.vornterm";
  const std::string deep = top + "/client/abc";
  // The "home" part is a missing parent of top, so it is made without a check.
  ASSERT_TRUE(EnsureDataDir(top, deep, 0700));
  EXPECT_EQ(PermOf(top), 0700u);
  EXPECT_EQ(PermOf(top + "/client"), 0700u);
  EXPECT_EQ(PermOf(deep), 0700u);

  // One of ours between them that others may write to is tightened.
  ASSERT_EQ(::chmod((top + "/client").c_str(), 0777), 0);
  ASSERT_TRUE(EnsureDataDir(top, deep + "/", 0700));
  // The existing directory loses its 022 bits, 0777 to 0755; the 0700 argument applies to
  // directories being made.
  EXPECT_EQ(PermOf(top + "/client"), 0755u);
  EXPECT_TRUE(EnsureDataDir(top, top, 0700));

  auto r = EnsureDataDir(top, dir.path() + "/home/elsewhere", 0700);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), dir.path() + "/home/elsewhere is not in " + top);

  // A top of another owner's: refused before anything is made in it.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(top.c_str(), kOtherUid, kOtherUid), 0);
    ASSERT_EQ(::chmod(top.c_str(), 0777), 0);
    r = EnsureDataDir(top, top + "/jobs", 0700);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "directory \"" + top + "\" is owned by uid 54321, not by this user or root");
    // The refusal must come before mkdir, or something would already have been created in a
    // foreign directory.
    EXPECT_FALSE(fs::exists(top + "/jobs"));
  }
  ::umask(old);
}

// A mark lasts as long as the process, so a key shared with another test would make the first call
// here skip its work.
TEST(CacheEnsureDirTest, MarkedKeySkipsTheDiskAndFailureStaysUnmarked) {
  TempDir dir;
  std::string first = dir.path() + "/one/shell/zsh";
  ASSERT_TRUE(CacheEnsureDir(first, "test/marked", 0755, "shell/zsh").ok());
  EXPECT_TRUE(fs::is_directory(first));

  // Removing the tree is the probe: if a later call did touch the disk, the directory would be
  // back.
  fs::remove_all(dir.path() + "/one");
  ASSERT_TRUE(CacheEnsureDir(first, "test/marked", 0755, "shell/zsh").ok());
  EXPECT_FALSE(fs::exists(first)) << "a marked key must not touch the disk";
  std::string other = dir.path() + "/two/shell/zsh";
  ASSERT_TRUE(CacheEnsureDir(other, "test/marked", 0755, "shell/zsh").ok());
  EXPECT_FALSE(fs::exists(other)) << "the key decides, not the directory";

  std::string blocker = dir.path() + "/blocker";
  std::ofstream(blocker) << "x";
  auto r = CacheEnsureDir(blocker, "test/failing", 0755, "shell/pwsh");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "shell/pwsh \"" + blocker + "\" must be a directory");
  fs::remove(blocker);
  ASSERT_TRUE(CacheEnsureDir(blocker, "test/failing", 0755, "shell/pwsh").ok());
  EXPECT_TRUE(fs::is_directory(blocker)) << "a failed key is tried again";
}

// Several callers may find the key unmarked at once and make the same parents, so losing the race
// to another mkdir has to count as success.
TEST(CacheEnsureDirTest, RacingCallersAllSucceed) {
  TempDir dir;
  std::string target = dir.path() + "/x/y/z";
  std::vector<std::thread> threads;
  // Each thread writes its own int. A vector<bool> packs its elements into shared words, and
  // concurrent writes to neighbours would be a data race.
  std::vector<int> ok(8, 0);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { ok[i] = CacheEnsureDir(target, "test/race", 0755, "race").ok(); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(ok[i], 1) << "caller " << i;
  EXPECT_TRUE(fs::is_directory(target));
}

TEST(FilePathTest, LexicalOperations) {
  struct Case {
    std::string_view in, clean, dir, base, ext;
  };
  // PathDir cleans what precedes the last slash, so "//a//b//" gives "/a/b", while PathBase drops
  // trailing slashes first and gives "b". PathExt runs from the last dot of the final element,
  // hence "." for ".." and "" for "/a.b/c".
  const Case kCases[] = {
      {"", ".", ".", ".", ""},
      {"/", "/", "/", "/", ""},
      {"a/b/../../..", "..", ".", "..", "."},
      {"//a//b//", "/a/b", "/a/b", "b", ""},
      {"./x.tar.gz", "x.tar.gz", ".", "x.tar.gz", ".gz"},
      {"/a.b/c", "/a.b/c", "/a.b", "c", ""},
      {"../../a/..", "../..", "../../a", "..", "."},
      {"/x/.bashrc", "/x/.bashrc", "/x", ".bashrc", ".bashrc"},
      {"file.", "file.", ".", "file.", "."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.clean);
    EXPECT_EQ(PathDir(c.in), c.dir);
    EXPECT_EQ(PathBase(c.in), c.base);
    EXPECT_EQ(PathExt(c.in), c.ext);
  }
  // Empty elements are skipped and the rest is cleaned as one path: /tmp/a/../b becomes /tmp/b.
  // With nothing but empty elements the result is "", not the "." that CleanPath gives.
  EXPECT_EQ(JoinPath("/tmp", "", "a/", "../b"), "/tmp/b");
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinPath("a", "/b"), "a/b");

  auto wd = Getwd();
  ASSERT_TRUE(wd.ok());
  EXPECT_EQ(*AbsPath("x/./y/"), JoinPath(*wd, "x/y"));
  EXPECT_EQ(*AbsPath("/p/../q"), "/q");
}

}  // namespace
}  // namespace vornbase
