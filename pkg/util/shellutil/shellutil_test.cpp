/*
 * Installs the start-up files through InitRcFiles into fresh temporary directories and checks what
 * reaches the disk: paths, modes, text, quoting and error messages. The installer's directory
 * cache is keyed by shell name, not by data directory, and lasts as long as the process, so the
 * test that needs it empty runs its call in a child process. The other tests share that cache and
 * keep apart only through their own TempDir.
 */
#include "pkg/util/shellutil/shellutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "pkg/util/shellutil/rcfiles.h"
#include "pkg/util/shellutil/shelltest.h"

namespace shellutil {
namespace {

namespace fs = std::filesystem;
using shelltest::ReadFile;
using shelltest::TempDir;
using ::testing::HasSubstr;

// Listed in the order InitRcFiles writes them. The number of entries is compared with the regular
// files found on disk, so a file added to the installer must be added here too.
const char* const kAllFiles[] = {
    "shell/zsh/.zprofile", "shell/zsh/.zshrc",        "shell/zsh/.zlogin",    "shell/zsh/.zshenv",
    "shell/bash/.bashrc",  "shell/bash/bash_preexec.sh", "shell/fish/vorn.fish", "shell/pwsh/vornpwsh.ps1",
};

// The mask drops the file type but keeps the setuid, setgid and sticky bits: 0100644 gives 0644,
// while 0104644 gives 04644 and fails a comparison with 0644. A failed stat gives 0, which cannot
// pass for 0644 either.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Runs before any other InitRcFiles of the process can have marked the shell
// directories as made: the death-test child is a fresh run of this binary.
TEST(InitRcFilesDeathTest, DirectoryFailureIsReturnedAndNothingIsWritten) {
  // This style runs the binary again for the child instead of only forking, so the child does not
  // inherit directories already marked as made in this process. The lines above EXPECT_EXIT run in
  // the child as well, which therefore has a TempDir and a blocking file of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir tmp;
  const std::string dataDir = tmp.path() + "/data";
  // InitRcFiles skips whatever is not a directory in its first ownership check, so the refusal
  // comes from making the first shell directory, zsh.
  shelltest::WriteFile(dataDir, "a file where the data directory should be");
  // The child exits with 0 whether or not the install failed, so the verdict rests on the pattern:
  // a successful install prints "ok", which does not match.
  EXPECT_EXIT(
      {
        auto r = InitRcFiles(dataDir, "/home/u/.vornterm/bin");
        std::cerr << (r.ok() ? std::string("ok") : r.error().message()) << std::endl;
        std::error_code ec;
        fs::remove_all(tmp.path(), ec);  // exit skips the destructor
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^error trying to stat shell/zsh: ");
}

TEST(InitRcFilesTest, WritesAllFilesWholeWithFixedModes) {
  TempDir tmp;
  const std::string dataDir = tmp.path() + "/data";
  ASSERT_TRUE(InitRcFiles(dataDir, "/home/u/.vornterm/bin").ok());
  for (const char* rel : kAllFiles) {
    SCOPED_TRACE(rel);
    const std::string path = dataDir + "/" + rel;
    EXPECT_EQ(ModeOf(path), 0644u);
    EXPECT_TRUE(fs::is_directory(fs::path(path).parent_path()));
    const std::string content = ReadFile(path);
    EXPECT_FALSE(content.empty());
    // Left-over braces would mean that a placeholder reached the file unexpanded.
    EXPECT_EQ(content.find("{{"), std::string::npos);
    EXPECT_EQ(content.find("<no value>"), std::string::npos) << "a template names an unknown variable";
  }
  // This script goes through the same template writer as the others but must come out byte for
  // byte, so it must hold nothing the writer would expand.
  EXPECT_EQ(ReadFile(dataDir + "/shell/bash/bash_preexec.sh"), kBashPreexecScript);

  // A second install replaces a damaged file whole and leaves no temporary files.
  shelltest::WriteFile(dataDir + "/shell/bash/.bashrc", "garbage");
  // Kept to show that a second install with the same arguments gives the same text.
  const std::string before = ReadFile(dataDir + "/shell/zsh/.zshrc");
  ASSERT_TRUE(InitRcFiles(dataDir, "/home/u/.vornterm/bin").ok());
  EXPECT_NE(ReadFile(dataDir + "/shell/bash/.bashrc").find("bash_preexec.sh"), std::string::npos);
  EXPECT_EQ(ReadFile(dataDir + "/shell/zsh/.zshrc"), before);
  // Directories are not counted; one forgotten temporary file would make nine instead of eight.
  size_t entries = 0;
  for (const auto& e : fs::recursive_directory_iterator(dataDir)) entries += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(entries, std::size(kAllFiles));
}

TEST(InitRcFilesTest, InstallsAgainAfterTheShellDirectoriesWereRemoved) {
  TempDir tmp;
  const std::string dataDir = tmp.path() + "/data";
  ASSERT_TRUE(InitRcFiles(dataDir, "/b").ok());
  // The cache still holds the four directories as made, so the next call depends on WriteRcFile
  // finding each one missing, making it again and repeating the write.
  fs::remove_all(dataDir + "/shell");
  auto r = InitRcFiles(dataDir, "/b");
  ASSERT_TRUE(r.ok()) << r.error().message();
  for (const char* rel : kAllFiles) EXPECT_TRUE(fs::is_regular_file(dataDir + "/" + rel)) << rel;
}

TEST(InitRcFilesTest, WriteFailureNamesTheFileAndStopsThere) {
  struct Case {
    std::string blocked;   // made a directory, so the file cannot replace it
    std::string wantPrefix;
    std::string writtenBefore;
    std::string notWrittenAfter;
  };
  // The rows block the first file, one in the middle and the last. An empty string means there is
  // no neighbour to check on that side.
  const Case kCases[] = {
      {"shell/zsh/.zprofile", "error writing zsh-integration .zprofile: ", "", "shell/zsh/.zshrc"},
      {"shell/bash/bash_preexec.sh", "error writing bash-integration bash_preexec.sh: ", "shell/bash/.bashrc",
       "shell/fish/vorn.fish"},
      {"shell/pwsh/vornpwsh.ps1", "error writing pwsh-integration vornpwsh.ps1: ", "shell/fish/vorn.fish", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.blocked);
    TempDir tmp;
    const std::string dataDir = tmp.path() + "/data";
    // This also makes the parent directory, so WriteRcFile does not take it for missing and
    // returns the error of its first write.
    fs::create_directories(dataDir + "/" + c.blocked + "/inside");
    auto r = InitRcFiles(dataDir, "/b");
    ASSERT_FALSE(r.ok());
    // With a start position of 0, rfind can match only at the beginning, so this is a prefix test
    // that leaves the cause after it open.
    EXPECT_EQ(r.error().message().rfind(c.wantPrefix, 0), 0u) << r.error().message();
    if (!c.writtenBefore.empty()) {
      EXPECT_TRUE(fs::is_regular_file(dataDir + "/" + c.writtenBefore));
    }
    if (!c.notWrittenAfter.empty()) {
      EXPECT_FALSE(fs::exists(dataDir + "/" + c.notWrittenAfter));
    }
  }
}

TEST(InitRcFilesTest, ExecutableDirectoryIsQuotedForEachShell) {
  struct Case {
    std::string binDir;
    std::string bash;  // in .bashrc, and in .zshrc unless zsh is given
    std::string fish;
    std::string pwsh;
    std::string zsh = "";
  };
  // A plain path stays bare except in PowerShell, which quotes in every row. For a backquote and a
  // dollar sign, bash escapes both with a backslash, fish escapes only the dollar, and PowerShell
  // puts a backquote before each.
  const Case kCases[] = {
      {"/home/u/.vornterm/bin",
       "VORNTERM_KUVBINDIR=/home/u/.vornterm/bin\nexport PATH=/home/u/.vornterm/bin:\"$PATH\"\n",
       "set -x PATH /home/u/.vornterm/bin $PATH\n",
       "$env:PATH = \"/home/u/.vornterm/bin\" + \":\" + $env:PATH\n"},
      {"/home/my user/.vornterm/bin",
       "VORNTERM_KUVBINDIR=\"/home/my user/.vornterm/bin\"\nexport PATH=\"/home/my user/.vornterm/bin\":\"$PATH\"\n",
       "set -x PATH \"/home/my user/.vornterm/bin\" $PATH\n",
       "$env:PATH = \"/home/my user/.vornterm/bin\" + \":\" + $env:PATH\n"},
      {"/home/a`b$c/bin",
       "VORNTERM_KUVBINDIR=\"/home/a\\`b\\$c/bin\"\nexport PATH=\"/home/a\\`b\\$c/bin\":\"$PATH\"\n",
       "set -x PATH \"/home/a`b\\$c/bin\" $PATH\n",
       "$env:PATH = \"/home/a``b`$c/bin\" + \":\" + $env:PATH\n"},
      // zsh would take "=word", also after ":", for the path of the command word.
      {"/home/a:=b/bin",
       "VORNTERM_KUVBINDIR=/home/a:=b/bin\nexport PATH=/home/a:=b/bin:\"$PATH\"\n",
       "set -x PATH /home/a:=b/bin $PATH\n",
       "$env:PATH = \"/home/a:=b/bin\" + \":\" + $env:PATH\n",
       "VORNTERM_KUVBINDIR=\"/home/a:=b/bin\"\nexport PATH=\"/home/a:=b/bin\":\"$PATH\"\n"},
      {"=kuvbin",
       "VORNTERM_KUVBINDIR==kuvbin\nexport PATH==kuvbin:\"$PATH\"\n",
       "set -x PATH =kuvbin $PATH\n",
       "$env:PATH = \"=kuvbin\" + \":\" + $env:PATH\n",
       "VORNTERM_KUVBINDIR=\"=kuvbin\"\nexport PATH=\"=kuvbin\":\"$PATH\"\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.binDir);
    TempDir tmp;
    ASSERT_TRUE(InitRcFiles(tmp.path(), c.binDir).ok());
    EXPECT_THAT(ReadFile(tmp.path() + "/shell/bash/.bashrc"), HasSubstr(c.bash));
    // An empty zsh field means zsh expects the bash text; only the rows with "=" at the start or
    // after ":" differ.
    EXPECT_THAT(ReadFile(tmp.path() + "/shell/zsh/.zshrc"), HasSubstr(c.zsh.empty() ? c.bash : c.zsh));
    EXPECT_THAT(ReadFile(tmp.path() + "/shell/fish/vorn.fish"), HasSubstr(c.fish));
    EXPECT_THAT(ReadFile(tmp.path() + "/shell/pwsh/vornpwsh.ps1"), HasSubstr(c.pwsh));
  }
}

// PowerShell is not packaged for this platform, so its file is not run here:
// its text is pinned instead.
TEST(InitRcFilesTest, PowerShellFileMatchesGoldenText) {
  const char* src = std::getenv("KUV_SOURCE_DIR");
  ASSERT_NE(src, nullptr) << "run through ctest, which sets KUV_SOURCE_DIR";
  const std::string golden = ReadFile(std::string(src) + "/pkg/util/shellutil/testdata/vornpwsh.ps1");
  // ReadFile gives "" for a file it cannot open, so this tells a missing golden file from a
  // differing one.
  ASSERT_FALSE(golden.empty());
  TempDir tmp;
  // The directory is written into the file, so it must be the one in the golden text; a change to
  // the template needs the same change there.
  ASSERT_TRUE(InitRcFiles(tmp.path(), "/home/u/.vornterm/bin").ok());
  EXPECT_EQ(ReadFile(tmp.path() + "/shell/pwsh/vornpwsh.ps1"), golden);
}

}  // namespace
}  // namespace shellutil
