/*
 * Checks the path, byte-range, file-mode, MIME and directory-listing helpers, partly on plain
 * values and partly on real files built in a temporary directory. Many tests walk a local table of
 * cases, and SCOPED_TRACE puts the row's input into a failure message. Tests on disk create their
 * files first and call the helper last, since the expected answers depend on names, sizes, kinds
 * and link targets. The listing tests share a fixture that pins the clock and stamps the files,
 * which keeps relative ages such as "3 days ago" stable between runs.
 */
#include "pkg/util/fileutil/fileutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "pkg/testutil/scopedenv.h"
#include "pkg/testutil/tempdir.h"
#include "pkg/util/utilfn/utilfn.h"
#include "pkg/vornbase/filepath.h"

namespace fileutil {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;
using namespace std::string_literals;

// Takes a view with a length, so content with embedded NUL bytes is written whole.
void WriteFile(const std::string& path, std::string_view content) {
  // The stream is a temporary that closes at the end of this statement, so the bytes are in the
  // file before the next line of a test looks at it.
  std::ofstream(path, std::ios::binary) << content;
}

TEST(ParseByteRangeTest, ReadsTheThreeShapes) {
  struct Case {
    std::string_view in;
    bool ok;
    ByteRangeType want;
  };
  // The rows fix how lenient the parser is. Blanks and a plus sign may precede a number, but a
  // blank before the dash fails. Text after a complete range is ignored, as in "5-10x", yet a
  // further dash opens the end, so "5-10-" drops the 10 and means "from 5 on". 9223372036854775807
  // is the largest int64_t, and one more is rejected instead of wrapping.
  const Case kCases[] = {
      {"", true, {.All = true}},
      {"100-", true, {.Start = 100, .OpenEnd = true}},
      {"0-0", true, {.Start = 0, .End = 0}},
      {"5-10", true, {.Start = 5, .End = 10}},
      {"5-10x", true, {.Start = 5, .End = 10}},
      {"5--", true, {.Start = 5, .OpenEnd = true}},
      {"5-10-", true, {.Start = 5, .OpenEnd = true}},
      {"  5- 7", true, {.Start = 5, .End = 7}},
      {"+5-+7", true, {.Start = 5, .End = 7}},
      {"9223372036854775807-", true, {.Start = 9223372036854775807, .OpenEnd = true}},
      {"10-5", false, {}},
      {"-5", false, {}},
      {"abc", false, {}},
      {"-1-", false, {}},
      {"-1-5", false, {}},
      {"5", false, {}},
      {"5 -7", false, {}},
      {"-", false, {}},
      {"x5-", false, {}},
      {"9223372036854775808-", false, {}},
      {"0-9223372036854775808", false, {}},
      {"\n5-", false, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto r = ParseByteRange(c.in);
    if (!c.ok) {
      // The assertion leaves the test here if parsing succeeded, so error() is read only from a
      // failed result.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "invalid byte range");
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(FixPathTest, MakesUserPathsAbsolute) {
  // Fixes what "~" expands to, so the expected paths do not depend on who runs the test.
  testutil::ScopedEnv home("HOME", "/home/u");
  std::string wd = *vornbase::Getwd();
  struct Case {
    std::string_view in;
    std::string want;
  };
  // Absolute input comes back untouched, even with ".." or a double slash in it. Tilde and
  // relative paths are joined and cleaned, but keep a trailing slash: "~/x/../y/" becomes
  // "/home/u/y/". "~x" is x below the home directory, not the home of a user x, and an empty path
  // is the working directory.
  const Case kCases[] = {
      {"~", "/home/u"},
      {"~/x", "/home/u/x"},
      {"~x", "/home/u/x"},
      {"~/x/../y/", "/home/u/y/"},
      {"/a/../b/", "/a/../b/"},
      {"//a", "//a"},
      {"x/", vornbase::JoinPath(wd, "x") + "/"},
      {"./a/../b", vornbase::JoinPath(wd, "b")},
      {"", wd},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto r = FixPath(c.in);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(WinSymlinkDirTest, DecidesFromModeAndName) {
  struct Case {
    std::string_view path;
    FileMode mode;
    bool want;
  };
  // The answer is true only for a symlink whose last path element has no dot and whose mode has
  // none of the sticky, setuid and setgid bits. A dot in a parent directory, as in "/x.d/link",
  // does not count, while the leading dot of ".hidden" does. None of these paths has to exist,
  // because the mode is passed in.
  const Case kCases[] = {
      {"/x/link", kModeSymlink | 0777, true},
      {"", kModeSymlink | 0777, true},
      {"/x.d/link", kModeSymlink | 0777, true},
      {"/x/link.txt", kModeSymlink | 0777, false},
      {"/x/.hidden", kModeSymlink | 0777, false},
      {"/x/link", kModeSymlink | kModeSticky | 0777, false},
      {"/x/link", kModeSymlink | kModeSetuid | 0777, false},
      {"/x/link", kModeSymlink | kModeSetgid | 0777, false},
      {"/x/file", 0644, false},
      {"/x/dir", kModeDir | 0755, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(WinSymlinkDir(c.path, c.mode), c.want);
  }
}

TEST(FileModeTest, TextAndWireBits) {
  struct Case {
    mode_t st;
    std::string_view text;
  };
  // Kind and special bits are letters in front of the nine permission characters, and a lone dash
  // stands there when there are none. The text therefore varies in length: a character device gets
  // two letters, "Dc", and setuid, setgid and sticky together give "ugt". The x positions are not
  // altered by those bits, unlike in the output of ls.
  const Case kCases[] = {
      {S_IFDIR | 0755, "drwxr-xr-x"},
      {S_IFDIR | S_ISVTX | 0777, "dtrwxrwxrwx"},
      {S_IFREG | 0644, "-rw-r--r--"},
      {S_IFLNK | 0777, "Lrwxrwxrwx"},
      {S_IFCHR | 0666, "Dcrw-rw-rw-"},
      {S_IFBLK | 0660, "Drw-rw----"},
      {S_IFIFO | 0600, "prw-------"},
      {S_IFSOCK | 0755, "Srwxr-xr-x"},
      {S_IFREG | S_ISUID | 0755, "urwxr-xr-x"},
      {S_IFREG | S_ISGID | 0750, "grwxr-x---"},
      {S_IFREG | S_ISUID | S_ISGID | S_ISVTX | 0, "ugt---------"},
      {S_IFREG | 0, "----------"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FileModeString(FileModeFromStat(c.st)), c.text);
  }
  // The numbers are spelled out because the word is also exchanged as a plain integer. 420 is
  // octal 0644, and 2147484141 is 2147483648 (bit 31, the directory bit) plus 493, which is octal
  // 0755.
  EXPECT_EQ(FileModeFromStat(S_IFREG | 0644), 420u);
  EXPECT_EQ(FileModeFromStat(S_IFDIR | 0755), 2147484141u);
}

TEST(FileModeStringTest, KindBitsOfAPeersModeWordInOrder) {
  struct Case {
    FileMode mode;
    std::string_view text;
  };
  // The first row sets bits 31 down to 19, thirteen in all, and gets thirteen letters, which pins
  // the letter of every kind bit and their order from the highest bit down.
  const Case kCases[] = {
      {0xFFF80000u | 0777, "dalTLDpSugct?rwxrwxrwx"},
      {kModeAppend | 0600, "arw-------"},
      {kModeExclusive | kModeTemporary | 0444, "lTr--r--r--"},
      {kModeIrregular | 0640, "?rw-r-----"},
      {420, "-rw-r--r--"},
      {2147484141u, "drwxr-xr-x"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FileModeString(c.mode), c.text);
  }
}

TEST(DetectMimeTypeTest, FilesOnDisk) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  fs::create_directory(dir / "a.b");
  WriteFile(dir / "empty", "");
  WriteFile(dir / "plain", "hello\n");
  // The s suffix makes a std::string that keeps the final NUL, so the file has four bytes. A plain
  // literal would be cut at the NUL when converted to a view.
  WriteFile(dir / "blob", "\x01\x02\x03\x00"s);
  WriteFile(dir / "image", "\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s);
  WriteFile(dir / "NOTES.MD", "# notes");
  WriteFile(dir / "x.TS", "let x = 1;");
  WriteFile(dir / "photo.JPG", "\xFF\xD8\xFF");
  WriteFile(dir / "empty.json", "");
  WriteFile(dir / "a.b/c", "hello");
  WriteFile(dir / ".bashrc", "");
  // A FIFO without a writer: a blocking open for reading would hang here, so its answer has to
  // come from the file kind even in extended mode.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory_symlink(dir / "sub", dir / "dirlink");

  struct Case {
    std::string name;
    bool extended;
    std::string_view want;
  };
  // The extended flag adds a look at the content, which is why "plain" is unknown without it and
  // text with it. A known extension wins over emptiness, as "empty.json" shows, and is matched
  // without regard to case. The dot in "a.b/c" belongs to the directory and gives no extension.
  // Links to directories count as directories, and a missing file gives an empty answer, not an
  // error.
  const Case kCases[] = {
      {"sub", false, "directory"},
      {"dirlink", false, "directory"},
      {"empty", false, "text/plain"},
      {"plain", false, ""},
      {"plain", true, "text/plain; charset=utf-8"},
      {"blob", true, ""},
      {"image", true, "image/png"},
      {"NOTES.MD", false, "text/markdown"},
      {"x.TS", false, "text/typescript"},
      {"photo.JPG", false, "image/jpeg"},
      {"empty.json", false, "application/json"},
      {"a.b/c", false, ""},
      {"a.b/c", true, "text/plain; charset=utf-8"},
      {".bashrc", false, "text/plain"},
      {"fifo", true, "pipe"},
      {"missing", true, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name + (c.extended ? " (extended)" : ""));
    EXPECT_EQ(DetectMimeType(dir / c.name, nullptr, c.extended), c.want);
  }
  EXPECT_EQ(DetectMimeType("/dev/null", nullptr, true), "character-special");
}

TEST(DetectMimeTypeTest, GivenInformationDecides) {
  TempDir dir;
  WriteFile(dir / "notes", "text");
  // This hand-made information takes the place of a stat, so the paths below need not exist. The
  // size is not zero, which keeps the empty-file answer out of the three checks.
  FileInfo link{.Name = "link", .Size = 12, .Mode = kModeSymlink | 0777};
  EXPECT_EQ(DetectMimeType("/x/link", &link, false), "directory");
  EXPECT_EQ(DetectMimeType("/x/link.txt", &link, false), "text/plain");
  EXPECT_EQ(DetectMimeType("/x/link.unknownext", &link, false), "");

  FileInfo block{.Name = "sda", .Mode = kModeDevice | 0660};
  EXPECT_EQ(DetectMimeType("/dev/sda", &block, true), "block-special");
  // A socket has no kind name of its own in the answers. With size 0 it ends up with the same
  // "text/plain" as an empty file.
  FileInfo socket{.Name = "s.sock", .Size = 0, .Mode = kModeSocket | 0755};
  EXPECT_EQ(DetectMimeType("/run/s.sock", &socket, false), "text/plain") << "sockets go on";

  // The information wins over the disk: a claimed empty file is text.
  FileInfo claimedEmpty{.Name = "notes", .Size = 0, .Mode = 0644};
  // The file really holds "text", and looking at that content would add "; charset=utf-8". The
  // bare type shows that the claimed size decided before any sniffing.
  EXPECT_EQ(DetectMimeType(dir / "notes", &claimedEmpty, true), "text/plain");
}

TEST(DetectMimeTypeTest, SniffingNeverBlocksOnAPipeInPlaceOfAFile) {
  TempDir dir;
  std::string fifo = dir / "was-a-file";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Claims a regular file of 100 bytes where a FIFO now stands, as happens when a path is replaced
  // between the stat and the open. No writer ever comes, so a blocking open would make this test
  // hang, not fail.
  FileInfo stale{.Name = "was-a-file", .Size = 100, .Mode = 0644};
  EXPECT_EQ(DetectMimeType(fifo, &stale, true), "");
}

TEST(DetectMimeTypeWithDirEntTest, KindThenTableOnly) {
  struct Case {
    std::string_view path;
    std::optional<DirEntry> entry;
    std::string_view want;
  };
  // Only the entry's kind and the fixed table may answer, as none of these files is created. The
  // kind comes first, so the directory "sub.md" is not markdown. "photo.jpg" stays unknown because
  // the table has no .jpg row, although DetectMimeType finds a type for that extension. A symlink
  // entry is not resolved.
  const Case kCases[] = {
      {"/x/sub", DirEntry{"sub", kModeDir}, "directory"},
      {"/x/sub.md", DirEntry{"sub.md", kModeDir}, "directory"},
      {"/x/p", DirEntry{"p", kModeNamedPipe}, "pipe"},
      {"/x/tty", DirEntry{"tty", kModeDevice | kModeCharDevice}, "character-special"},
      {"/x/sda", DirEntry{"sda", kModeDevice}, "block-special"},
      {"/x/a.TS", DirEntry{"a.TS", 0}, "text/typescript"},
      {"/x/photo.jpg", DirEntry{"photo.jpg", 0}, ""},
      {"/x/link", DirEntry{"link", kModeSymlink}, ""},
      {"/x/README", DirEntry{"README", 0}, ""},
      {"/x/notes.md", std::nullopt, "text/markdown"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    // A row without an entry passes a null pointer, which leaves the path's extension as the only
    // source.
    EXPECT_EQ(DetectMimeTypeWithDirEnt(c.path, c.entry ? &*c.entry : nullptr), c.want);
  }
}

// Fixes the clock of the relative ages and the times of the files.
class ReadDirTest : public ::testing::Test {
 protected:
  static constexpr int64_t kFileTimeSec = 1704164645;  // 2024-01-02T03:04:05Z
  // Three days after the files' time.
  rt::ManualClock clock_{rt::WallTime(std::chrono::seconds(kFileTimeSec) + std::chrono::hours(72))};

  // Stamps access and modification time with the same second. AT_SYMLINK_NOFOLLOW changes the link
  // itself, so a link gets its own time and its target keeps its own. A failed assertion returns
  // from this helper only, not from the calling test.
  static void SetTime(const std::string& path) {
    struct timespec ts[2] = {{kFileTimeSec, 0}, {kFileTimeSec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
};

TEST_F(ReadDirTest, ListsDirectoriesFirstThenByName) {
  TempDir dir;
  WriteFile(dir / "b", "bbbb");
  WriteFile(dir / "A", "");
  fs::create_directory(dir / "c");
  fs::create_directory_symlink(dir / "c", dir / "l");
  // Explicit modes for b and c keep the umask from deciding their expected mode strings.
  fs::permissions(dir / "b", fs::perms(0640));
  fs::permissions(dir / "c", fs::perms(0755));
  // Stamping comes after all writes and links, since a later write would move the modification
  // time back to now.
  for (const char* n : {"b", "A", "c", "l"}) SetTime(dir / n);

  auto r = ReadDir(dir.path(), 10, clock_);
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::string parent = vornbase::PathDir(dir.path());
  std::string linkSize = std::to_string((dir / "c").size());
  // The exact text also pins which fields are left out: a size of zero, a directory's size, and
  // the flags that are false. The link l is followed to c and sorts among the directories, yet
  // keeps the mode string of a link. A precedes b among the files.
  EXPECT_EQ(json::Marshal(*r),
            R"({"path":")" + dir.path() + R"(","absolute_path":")" + dir.path() +
                R"(","parent_dir":")" + parent + R"(","entries":[)" +
                R"({"name":"c","dir":true,"mode":"drwxr-xr-x","modified":"3 days ago","modified_time":"2024-01-02T03:04:05Z"},)" +
                R"({"name":"l","dir":true,"symlink":true,"mode":"Lrwxrwxrwx","modified":"3 days ago","modified_time":"2024-01-02T03:04:05Z"},)" +
                R"({"name":"A","mode":"-rw-r--r--","modified":"3 days ago","modified_time":"2024-01-02T03:04:05Z"},)" +
                R"({"name":"b","size":4,"mode":"-rw-r-----","modified":"3 days ago","modified_time":"2024-01-02T03:04:05Z"})" +
                R"(],"entry_count":4,"total_entries":4})");
}

TEST_F(ReadDirTest, MaximumCutsTheListAndEmptyListIsNull) {
  TempDir dir;
  fs::create_directory(dir / "empty");
  for (const char* n : {"x", "y", "z"}) WriteFile(dir / n, "1");

  auto empty = ReadDir(dir / "empty", 10, clock_);
  ASSERT_TRUE(empty.ok());
  std::string j = json::Marshal(*empty);
  // An empty directory gives null for the entries, not an empty array, and clients of this JSON
  // see that difference.
  EXPECT_NE(j.find(R"("entries":null,"entry_count":0,"total_entries":0})"), std::string::npos) << j;

  struct Case {
    int64_t max;
    int64_t count;
    bool truncated;
  };
  // The directory holds three files. A maximum equal to or above three is not a cut, while 0 and
  // -5 both give no entries and still report truncation, because the total stays 3.
  const Case kCases[] = {{1, 1, true}, {3, 3, false}, {4, 3, false}, {0, 0, true}, {-5, 0, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.max);
    // The subdirectory must go before the count, or the total would be 4. Only the first round
    // removes it; removing a missing path is no error for fs::remove.
    fs::remove(dir / "empty");
    auto r = ReadDir(dir.path(), c.max, clock_);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->EntryCount, c.count);
    EXPECT_EQ(r->TotalEntries, 3);
    EXPECT_EQ(r->Truncated, c.truncated);
    EXPECT_EQ(r->Entries.has_value(), c.count > 0);
    // The single entry left is the first by name, so the list is sorted before it is cut.
    if (c.count == 1) {
      EXPECT_EQ((*r->Entries)[0].Name, "x");
    }
  }
}

TEST_F(ReadDirTest, PathsAndErrors) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  testutil::ScopedEnv home("HOME", dir.path());

  auto root = ReadDir("/", 1, clock_);
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(root->AbsolutePath, "/");
  // The root has no parent: the field is empty in the result and absent from the JSON.
  EXPECT_EQ(root->ParentDir, "");
  EXPECT_EQ(json::Marshal(*root).find("parent_dir"), std::string::npos);

  auto tilde = ReadDir("~", 10, clock_);
  ASSERT_TRUE(tilde.ok());
  // Path echoes the input as given, while AbsolutePath carries the expanded and cleaned form.
  EXPECT_EQ(tilde->Path, "~");
  EXPECT_EQ(tilde->AbsolutePath, dir.path());

  auto cleaned = ReadDir(dir.path() + "//./", 10, clock_);
  ASSERT_TRUE(cleaned.ok());
  EXPECT_EQ(cleaned->AbsolutePath, dir.path());

  struct Case {
    std::string in;
    std::string err;
  };
  // The wording is part of the contract. The stat failure carries the path and the system's
  // reason, and a tilde path that climbs out of the home directory is refused while expanding,
  // before its target matters.
  const Case kCases[] = {
      {dir / "file", "path is not a directory"},
      {dir / "missing", "failed to stat path: stat " + (dir / "missing") + ": no such file or directory"},
      {"~/../elsewhere",
       "failed to expand path: potential path traversal detected for path ~/../elsewhere"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto r = ReadDir(c.in, 10, clock_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.err);
  }
}

TEST_F(ReadDirTest, DanglingLinkIsAFileWithItsOwnSize) {
  TempDir dir;
  std::string target = dir / "nowhere";
  fs::create_symlink(target, dir / "dangling");
  auto r = ReadDir(dir.path(), 10, clock_);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->EntryCount, 1);
  const DirEntryOut& e = (*r->Entries)[0];
  EXPECT_FALSE(e.Dir);
  EXPECT_TRUE(e.Symlink);
  // For a link that cannot be followed the size is that of the link itself, which is the byte
  // length of the target path it stores.
  EXPECT_EQ(e.Size, static_cast<int64_t>(target.size()));
  EXPECT_EQ(e.Mode, "Lrwxrwxrwx");
}

TEST_F(ReadDirTest, FollowsAtMostAThousandLinks) {
  TempDir dir;
  fs::create_directory(dir / "target");
  // The loop makes 1001 links, l0000 to l1000, one more than may be followed. Zero padding makes
  // byte order equal to numeric order, so the link left over is l1000. With the target directory
  // that is 1002 entries.
  for (int i = 0; i <= 1000; ++i) {
    fs::create_directory_symlink(dir / "target", dir / fmt::format("l{:04d}", i));
  }
  // A maximum of 2000 is above the 1002 entries, so only the bound on followed links is at work.
  auto r = ReadDir(dir.path(), 2000, clock_);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->EntryCount, 1002);
  const auto& entries = *r->Entries;
  // 1000 followed links and the real directory come first; the link beyond
  // the bound keeps its own answer and sorts last.
  EXPECT_EQ(entries[999].Name, "l0999");
  EXPECT_TRUE(entries[999].Dir);
  EXPECT_EQ(entries[1000].Name, "target");
  EXPECT_TRUE(entries[1000].Dir);
  EXPECT_EQ(entries[1001].Name, "l1000");
  EXPECT_FALSE(entries[1001].Dir);
  EXPECT_TRUE(entries[1001].Symlink);
}

}  // namespace
}  // namespace fileutil

namespace fileutil {
namespace {

// The sorted names are the entries' names in byte order (bytes above 0x7f
// after ASCII), in one pass or, for a directory larger than a chunk, in
// several; the walk stops when asked, and fails as the entries do.
TEST(ForEachDirNameSortedTest, NamesTheEntriesInByteOrderInChunks) {
  // The sizes cover no names, a few, exactly one chunk, the first size that needs a second chunk,
  // and several chunks with a partly filled last one.
  for (size_t n : {size_t{0}, size_t{7}, kMinSortedNamesChunk, kMinSortedNamesChunk + 1, 3 * kMinSortedNamesChunk + 5}) {
    SCOPED_TRACE(n);
    testutil::TempDir tmp;
    // The first names are the accented prefix with 00000, B07919 and a15838, but sorted they run
    // B, a, accented. 7919 shares no factor with 100000, so the numbers do not repeat for fewer
    // than 100000 files.
    for (size_t i = 0; i < n; ++i) {
      // Names whose creation order is not their byte order.
      const std::string name = fmt::format("{}{:05}", i % 3 == 0 ? "\xc3\xa9" : (i % 3 == 1 ? "B" : "a"), (i * 7919) % 100000);
      std::ofstream(tmp.path() + "/" + name).close();
    }
    auto entries = ReadDirEntries(tmp.path());
    ASSERT_TRUE(entries);
    std::vector<std::string> want;
    for (const DirEntry& e : *entries) want.push_back(e.Name);
    std::vector<std::string> got;
    ASSERT_TRUE(ForEachDirNameSorted(tmp.path(), [&](std::string_view name) {
      got.emplace_back(name);
      return true;
    }));
    EXPECT_EQ(got, want);
    // std::string compares bytes as unsigned, so this puts bytes above 0x7f after ASCII even where
    // char is signed.
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    if (n > 1) {
      size_t calls = 0;
      // The callback returns true for the first name and false for the second, so exactly two
      // calls are expected. Stopping early still counts as success. With fewer than two names the
      // walk would end by itself, hence the guard on n.
      ASSERT_TRUE(ForEachDirNameSorted(tmp.path(), [&](std::string_view) { return ++calls < 2; }));
      EXPECT_EQ(calls, 2u);
    }
  }
  testutil::TempDir tmp;
  EXPECT_EQ(ForEachDirNameSorted(tmp.path() + "/none", [](std::string_view) { return true; }).error().message(),
            ReadDirEntries(tmp.path() + "/none").error().message());
}

}  // namespace
}  // namespace fileutil
