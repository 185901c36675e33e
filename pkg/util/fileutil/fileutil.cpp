/*
 * Interprets byte-range texts and user-typed paths, decides content types, and builds directory
 * listings. Content types are found by falling through tests from cheap to costly, with opening
 * the file as the last resort. A listing is read and sorted first, then cut to the maximum, and
 * only the surviving entries are queried for size, mode and time. The functions keep no state
 * between calls; what they return depends on their arguments, the file system, the environment and
 * the clock.
 */
#include "pkg/util/fileutil/fileutil.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>

#include "pkg/base/io.h"
#include "pkg/base/strings.h"
#include "pkg/util/fileutil/mimedb.h"
#include "pkg/util/fileutil/mimetable.h"
#include "pkg/util/fileutil/sniff.h"
#include "pkg/util/utilfn/utilfn.h"
#include "pkg/vornbase/filepath.h"
#include "pkg/vornbase/vornbase.h"

namespace fileutil {

namespace {

// Symbolic links ReadDir follows per call to learn whether they lead to a
// directory; a directory full of links to dead mounts stays cheap.
constexpr int kMaxSymlinksFollowed = 1000;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Reads blanks, an optional sign and decimal digits from the front of s, the
// way a scanf-style "%d" into a 64-bit integer does; false when there is no
// number or it does not fit.
bool ScanInt(std::string_view* s, int64_t* value) {
  size_t i = 0;
  while (i < s->size() && IsBlank((*s)[i])) ++i;
  size_t start = i;
  if (i < s->size() && ((*s)[i] == '+' || (*s)[i] == '-')) ++i;
  size_t digits = i;
  while (i < s->size() && (*s)[i] >= '0' && (*s)[i] <= '9') ++i;
  if (i == digits) return false;
  const char* first = s->data() + start;
  // from_chars accepts a minus sign but not a plus sign, so the plus is stepped over.
  if (*first == '+') ++first;
  auto [end, ec] = std::from_chars(first, s->data() + i, *value);
  // A number too large for 64 bits ends here. s is advanced only on success, so a failed scan
  // consumes nothing.
  if (ec != std::errc() || end != s->data() + i) return false;
  s->remove_prefix(i);
  return true;
}

bool ScanDash(std::string_view* s) {
  if (s->empty() || s->front() != '-') return false;
  s->remove_prefix(1);
  return true;
}

std::string KindWord(FileMode mode) {
  if (mode & kModeNamedPipe) return "pipe";
  // This test must precede the next one: a character device carries kModeDevice as well and would
  // be called block-special.
  if (mode & kModeCharDevice) return "character-special";
  if (mode & kModeDevice) return "block-special";
  return {};
}

std::string SniffFile(std::string_view path) {
  // O_NONBLOCK: a named pipe or device that replaced the file since it was
  // queried must not hang the caller; regular files ignore the flag.
  base::UniqueFd fd(::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return {};
  char buf[kSniffLen];
  size_t got = 0;
  // read may return fewer bytes than asked for, so it is repeated until the buffer is full, the
  // file ends or an error occurs. Bytes read before an error are still sniffed.
  while (got < sizeof buf) {
    ssize_t n = ::read(fd.get(), buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0) return {};
  std::string_view sniffed = SniffMimeType(std::string_view(buf, got));
  // The sniffer's catch-all answer decides nothing, so it is reported as no type.
  if (sniffed == "application/octet-stream") return {};
  return std::string(sniffed);
}

std::string FormatRfc3339Utc(FileTime t) {
  // floor rounds toward the earlier second also before 1970: half a second before the epoch
  // becomes -1, that is 23:59:59, where a plain cast would give 0.
  auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::time_t tt = static_cast<std::time_t>(secs);
  struct tm tm {};
  if (::gmtime_r(&tt, &tm) == nullptr) return {};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

base::Result<ByteRangeType> ParseByteRange(std::string_view text) {
  ByteRangeType r;
  if (text.empty()) {
    r.All = true;
    return r;
  }
  std::string_view s = text;
  int64_t start = 0;
  // A final dash selects the open-ended shape, since "5-" has no second number to scan.
  if (text.ends_with('-')) {
    if (ScanInt(&s, &start) && ScanDash(&s) && start >= 0) {
      r.Start = start;
      r.OpenEnd = true;
      return r;
    }
  } else {
    int64_t end = 0;
    // For "5-10" the scans take 5, the dash and 10 in turn. In "5--3" the second number is read as
    // -3 and refused, and "10-5" fails the order test.
    if (ScanInt(&s, &start) && ScanDash(&s) && ScanInt(&s, &end) && start >= 0 && end >= 0 &&
        start <= end) {
      r.Start = start;
      r.End = end;
      return r;
    }
  }
  return base::Error("invalid byte range");
}

base::Result<std::string> FixPath(std::string_view path) {
  std::string out;
  if (path.starts_with('~')) {
    out = vornbase::JoinPath(vornbase::GetHomeDir(), path.substr(1));
  } else if (path.starts_with('/')) {
    out = std::string(path);
  } else {
    auto abs = vornbase::AbsPath(path);
    if (!abs) return abs.error();
    out = std::move(*abs);
  }
  // Cleaning removes a trailing slash, so it is put back here. The second test avoids doubling it
  // when out already ends in one, as a path kept unchanged does.
  if (path.ends_with('/') && !out.ends_with('/')) out.push_back('/');
  return out;
}

bool WinSymlinkDir(std::string_view path, FileMode mode) {
  if ((mode & kModeSymlink) == 0) return false;
  if (mode & (kModeSetuid | kModeSetgid | kModeSticky)) return false;
  size_t slash = path.rfind('/');
  // Dots in parent directories do not matter: a.b/link passes, while a/link.txt and a/.link do
  // not.
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last.find('.') == std::string_view::npos;
}

std::string MimeExtension(std::string_view path) {
  return base::ToLowerAscii(vornbase::PathExt(path));
}

std::string DetectMimeType(std::string_view path, const FileInfo* info, bool extended) {
  FileInfo queried;
  if (info == nullptr) {
    auto st = Stat(path);
    if (!st) return {};
    queried = std::move(*st);
    info = &queried;
  }
  if (info->IsDir()) return "directory";
  // This matters only for an info passed in by the caller: Stat follows links, so a mode queried
  // above never has the symlink bit.
  if (WinSymlinkDir(path, info->Mode)) return "directory";
  if (std::string kind = KindWord(info->Mode); !kind.empty()) return kind;

  std::string ext = MimeExtension(path);
  if (std::string_view t = LookupMimeTypeTable(ext); !t.empty()) return std::string(t);
  if (std::string t = SystemTypeByExtension(ext); !t.empty()) return t;
  // The size is tested after the extension lookups, so an empty file with a known extension keeps
  // that extension's type.
  if (info->Size == 0) return "text/plain";
  if (!extended) return {};
  return SniffFile(path);
}

std::string DetectMimeTypeWithDirEnt(std::string_view path, const DirEntry* entry) {
  if (entry != nullptr) {
    if (entry->IsDir()) return "directory";
    // A symbolic link has no kind word and is not followed here, so it falls through to its
    // extension.
    if (std::string kind = KindWord(entry->Type); !kind.empty()) return kind;
  }
  return std::string(LookupMimeTypeTable(MimeExtension(path)));
}

base::Result<ReadDirResult> ReadDir(std::string_view path, int64_t maxEntries, const rt::Clock& clock) {
  auto expanded = vornbase::ExpandHomeDir(path);
  if (!expanded) return base::Wrap(expanded.error(), "failed to expand path");
  const std::string& dir = *expanded;

  auto st = Stat(dir);
  if (!st) return base::Wrap(st.error(), "failed to stat path");
  if (!st->IsDir()) return base::Error("path is not a directory");

  auto read = ReadDirEntries(dir);
  if (!read) return base::Wrap(read.error(), "failed to read directory");
  const std::vector<DirEntry>& entries = *read;

  // entry points into the vector read above, which must stay alive and unchanged until the listing
  // is built.
  struct Sorted {
    const DirEntry* entry;
    bool isDir;
  };
  std::vector<Sorted> sorted;
  sorted.reserve(entries.size());
  int followed = 0;
  for (const DirEntry& e : entries) {
    bool isDir = e.IsDir();
    // Past the limit, or when the target cannot be queried, a link keeps isDir false and is listed
    // among the files.
    if ((e.Type & kModeSymlink) && followed < kMaxSymlinksFollowed) {
      ++followed;
      if (auto target = Stat(vornbase::JoinPath(dir, e.Name)); target) isDir = target->IsDir();
    }
    sorted.push_back({&e, isDir});
  }
  // The entries arrive in name order; a stable partition keeps it per group.
  std::stable_partition(sorted.begin(), sorted.end(), [](const Sorted& s) { return s.isDir; });

  const int64_t total = static_cast<int64_t>(entries.size());
  const int64_t limit = std::max<int64_t>(maxEntries, 0);
  // Cutting after the partition but before the Lstat calls keeps directories first and spares a
  // query for each dropped entry.
  if (limit < total) sorted.resize(static_cast<size_t>(limit));

  std::vector<DirEntryOut> out;
  out.reserve(sorted.size());
  for (const Sorted& s : sorted) {
    // Lstat describes the entry itself, so a link to a directory shows the link's own mode and
    // time although Dir comes from its target.
    auto info = Lstat(vornbase::JoinPath(dir, s.entry->Name));
    if (!info) continue;  // vanished since it was read
    DirEntryOut o;
    o.Name = s.entry->Name;
    o.Dir = s.isDir;
    o.Symlink = (s.entry->Type & kModeSymlink) != 0;
    if (!s.isDir) o.Size = info->Size;
    o.Mode = FileModeString(info->Mode);
    o.Modified = utilfn::FormatRelativeTime(info->ModTime, clock);
    o.ModifiedTime = FormatRfc3339Utc(info->ModTime);
    out.push_back(std::move(o));
  }

  ReadDirResult result;
  result.Path = std::string(path);
  result.AbsolutePath = dir;
  if (std::string parent = vornbase::PathDir(dir); parent != dir) result.ParentDir = parent;
  result.EntryCount = static_cast<int64_t>(out.size());
  result.TotalEntries = total;
  // The limit is compared with total, not with the entries listed: with 10 entries and a maximum
  // of 10, one that vanishes gives a count of 9 but no truncation.
  result.Truncated = limit < total;
  if (!out.empty()) result.Entries = std::move(out);
  return result;
}

}  // namespace fileutil
