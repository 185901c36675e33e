#include "pkg/vornbase/vornbase.h"

#include <sys/stat.h>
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
  return {"HOME", home ? std::optional<std::string>(home) : std::nullopt};
}

struct ExpandCase {
  std::string_view in;
  std::string_view want;  // "" when the expansion must fail
};

void CheckExpand(const std::vector<ExpandCase>& cases) {
  for (const ExpandCase& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ExpandHomeDir(c.in);
    if (c.want.empty()) {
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

TEST(ExpandHomeDirTest, TildeAloneKeepsHomeAsGiven) {
  testutil::ScopedEnv home = ScopedHome("/home/u/");
  CheckExpand({{"~", "/home/u/"}, {"~/", "/home/u"}, {"~/x", "/home/u/x"}});
}

TEST(ExpandHomeDirTest, RootHomeContainsEveryPath) {
  testutil::ScopedEnv home = ScopedHome("/");
  CheckExpand({{"~/x", "/x"}, {"~/../x", "/x"}, {"~", "/"}});
  EXPECT_EQ(GetRemoteJobLogDir(), "/.vornterm/jobs");
  EXPECT_EQ(GetRemoteJobFilePath("j1", "log"), "/.vornterm/jobs/j1.log");
}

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
    EXPECT_EQ(ExpandHomeDir("~").value(), c.want);
  }
}

TEST(PasswdTest, LooksUpTheEntryOfAUid) {
  TempDir dir;
  std::string passwd = dir.path() + "/passwd";
  std::ofstream(passwd) << "# comment\n"
                           "broken line\n"
                           "root:x:0:0:root:/root:/bin/bash\n"
                           "u:x:1000:1000:U Ser,,,:/home/u:/usr/bin/zsh\n"
                           "dup:x:1000:1000::/home/dup:/bin/sh\n"
                           "nohome:x:1001:1001:::/bin/sh\n"
                           "bad:x:notanumber:1::/home/bad:/bin/sh\n";
  EXPECT_EQ(LookupPasswdUid(1001, passwd).value().Home, "") << "empty home field";
  EXPECT_FALSE(LookupPasswdUid(4242, passwd)) << "no entry";
  EXPECT_FALSE(LookupPasswdUid(0, dir.path() + "/missing"));

  auto e = LookupPasswdUid(1000, passwd);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Name, "u");
  EXPECT_EQ(e->Gid, 1000u);
  EXPECT_EQ(e->Home, "/home/u");
  EXPECT_EQ(e->Shell, "/usr/bin/zsh");
}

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
  EXPECT_EQ(GetRemoteJobSocketPath("3f1c"), "/tmp/vornterm-" + std::to_string(::getuid()) + "/3f1c.sock");
  EXPECT_EQ(GetRemoteJobLogDir(), "/home/u/.vornterm/jobs");
  EXPECT_EQ(GetRemoteJobFilePath("3f1c", "log"), "/home/u/.vornterm/jobs/3f1c.log");
  EXPECT_EQ(GetPersistentRemoteSockName("c1"), "~/.vornterm/client/c1/vornterm.sock");
  EXPECT_EQ(VornVersion, "0.0.0");
  EXPECT_EQ(BuildTime, "0");
}

mode_t PermOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(TryMkdirsTest, MakesMissingParentsAndAcceptsExistingDirectories) {
  TempDir dir;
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
  ASSERT_TRUE(r.error().cause().has_value());
  EXPECT_EQ(r.error().cause()->message(), "mkdir " + link + ": file exists");
}

TEST(CacheEnsureDirTest, MarkedKeySkipsTheDiskAndFailureStaysUnmarked) {
  TempDir dir;
  std::string first = dir.path() + "/one/shell/zsh";
  ASSERT_TRUE(CacheEnsureDir(first, "test/marked", 0755, "shell/zsh").ok());
  EXPECT_TRUE(fs::is_directory(first));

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

TEST(CacheEnsureDirTest, RacingCallersAllSucceed) {
  TempDir dir;
  std::string target = dir.path() + "/x/y/z";
  std::vector<std::thread> threads;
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
