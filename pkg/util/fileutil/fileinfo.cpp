/*
 * Translates stat(2) results and directory entries into portable mode bits and reads directories
 * in name order. The path queries pass their struct stat through one conversion, which also serves
 * directory entries whose type the file system leaves open. Both directory readers are built on
 * one loop that opens, reads and closes the directory and hands each entry to a callback. One
 * reader collects and sorts everything; the other limits memory by rereading the directory for
 * each chunk of names.
 */
#include "pkg/util/fileutil/fileinfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "pkg/base/io.h"
#include "pkg/vornbase/filepath.h"

namespace fileutil {

FileMode FileModeFromStat(mode_t stMode) {
  FileMode mode = stMode & 0777;
  // The type field holds a code, not independent bits, so it is compared whole. On Linux S_IFBLK
  // (060000) contains the bits of both S_IFDIR (040000) and S_IFCHR (020000), and single-bit tests
  // would confuse them.
  switch (stMode & S_IFMT) {
    case S_IFBLK: mode |= kModeDevice; break;
    case S_IFCHR: mode |= kModeDevice | kModeCharDevice; break;
    case S_IFDIR: mode |= kModeDir; break;
    case S_IFIFO: mode |= kModeNamedPipe; break;
    case S_IFLNK: mode |= kModeSymlink; break;
    case S_IFSOCK: mode |= kModeSocket; break;
    default: break;
  }
  if (stMode & S_ISUID) mode |= kModeSetuid;
  if (stMode & S_ISGID) mode |= kModeSetgid;
  if (stMode & S_ISVTX) mode |= kModeSticky;
  return mode;
}

std::string FileModeString(FileMode mode) {
  static constexpr std::pair<FileMode, char> kLetters[] = {
      {kModeDir, 'd'},        {kModeAppend, 'a'},    {kModeExclusive, 'l'}, {kModeTemporary, 'T'},
      {kModeSymlink, 'L'},    {kModeDevice, 'D'},    {kModeNamedPipe, 'p'}, {kModeSocket, 'S'},
      {kModeSetuid, 'u'},     {kModeSetgid, 'g'},    {kModeCharDevice, 'c'}, {kModeSticky, 't'},
      {kModeIrregular, '?'},
  };
  std::string out;
  for (const auto& [bit, letter] : kLetters) {
    if (mode & bit) out.push_back(letter);
  }
  if (out.empty()) out.push_back('-');
  static constexpr char kRwx[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    // i = 0 tests bit 8 (owner read) and i = 8 tests bit 0. 0644 has bits 8, 7, 5 and 2 set, which
    // gives rw-r--r--.
    out.push_back((mode & (1u << (8 - i))) ? kRwx[i] : '-');
  }
  return out;
}

FileInfo FileInfoFromStat(std::string_view path, const struct stat& st) {
  FileInfo info;
  info.Name = vornbase::PathBase(path);
  info.Size = static_cast<int64_t>(st.st_size);
  info.Mode = FileModeFromStat(st.st_mode);
  // The sum is formed in nanoseconds and then cast, because the system clock's own duration may be
  // coarser.
  info.ModTime = FileTime(std::chrono::duration_cast<FileTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return info;
}

base::Result<FileInfo> Stat(std::string_view path) {
  std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return base::ErrnoError("stat " + p, errno);
  return FileInfoFromStat(path, st);
}

base::Result<FileInfo> Lstat(std::string_view path) {
  std::string p(path);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return base::ErrnoError("lstat " + p, errno);
  return FileInfoFromStat(path, st);
}

namespace {

// Closing the stream also closes the descriptor that fdopendir took over, on every way out of the
// loop.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Calls fn(d, entry) for each entry of dir but "." and "..", in the
// directory's order.
template <typename Fn>
base::Result<> ForEachDirEntry(const std::string& dir, Fn&& fn) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::ErrnoError("open " + dir, errno);
  std::unique_ptr<DIR, DirCloser> d(::fdopendir(fd));
  if (!d) {
    // After a failed fdopendir the descriptor still belongs to this function. errno is saved first
    // because close may overwrite it.
    int err = errno;
    ::close(fd);
    return base::ErrnoError("open " + dir, err);
  }
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared before every call because fn may have left it set.
    errno = 0;
    struct dirent* de = ::readdir(d.get());
    if (de == nullptr) {
      if (errno != 0) return base::ErrnoError("readdirent " + dir, errno);
      return {};
    }
    std::string_view name = de->d_name;
    if (name == "." || name == "..") continue;
    // The entry may be overwritten by the next readdir, so fn must copy whatever it keeps.
    fn(d.get(), de);
  }
}

}  // namespace

base::Result<std::vector<DirEntry>> ReadDirEntries(std::string_view dirView) {
  std::string dir(dirView);
  std::vector<DirEntry> entries;
  auto r = ForEachDirEntry(dir, [&](DIR* d, const struct dirent* de) {
    std::string_view name = de->d_name;
    DirEntry e;
    e.Name = std::string(name);
    switch (de->d_type) {
      case DT_DIR: e.Type = kModeDir; break;
      case DT_LNK: e.Type = kModeSymlink; break;
      case DT_FIFO: e.Type = kModeNamedPipe; break;
      case DT_SOCK: e.Type = kModeSocket; break;
      case DT_BLK: e.Type = kModeDevice; break;
      case DT_CHR: e.Type = kModeDevice | kModeCharDevice; break;
      case DT_REG: e.Type = 0; break;
      default: {
        // The file system did not say; ask it for this entry alone.
        struct stat st {};
        // The query is relative to the open directory and does not follow links. An entry that has
        // vanished is skipped; after any other error it is kept with Type 0.
        if (::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) return;
        } else {
          e.Type = FileModeFromStat(st.st_mode) & kModeType;
        }
        break;
      }
    }
    entries.push_back(std::move(e));
  });
  if (!r) return r.error();
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
  return entries;
}

base::Result<> ForEachDirNameSorted(std::string_view dirView, const std::function<bool(std::string_view)>& fn) {
  std::string dir(dirView);
  size_t count = 0;
  std::vector<std::string> names;
  auto r = ForEachDirEntry(dir, [&](DIR*, const struct dirent* de) {
    // Every entry is counted, but only the first 8192 names are stored, enough to serve a small
    // directory from this one pass.
    if (++count <= kMinSortedNamesChunk) names.emplace_back(de->d_name);
  });
  if (!r) return r.error();
  if (count > kMinSortedNamesChunk) names.clear();
  // The division rounds up: 100000 entries give chunks of 12500 names, while 20000 would give 2500
  // and are raised to 8192.
  const size_t chunk = std::max(kMinSortedNamesChunk, (count + kSortedNamesPasses - 1) / kSortedNamesPasses);
  std::string last;
  for (bool first = true;; first = false) {
    // Only the first round of a small directory skips this, as its names are already held.
    if (!first || count > kMinSortedNamesChunk) {
      // The chunk smallest names after the last one given: a max-heap of
      // them, whose top a smaller name replaces.
      names.clear();
      auto heapLess = [](const std::string& a, const std::string& b) { return a < b; };
      r = ForEachDirEntry(dir, [&](DIR*, const struct dirent* de) {
        std::string_view name = de->d_name;
        // Strictly greater than the last name given: this keeps a name from being repeated in a
        // later round.
        if (!first && name <= last) return;
        if (names.size() < chunk) {
          names.emplace_back(name);
          std::push_heap(names.begin(), names.end(), heapLess);
        } else if (name < names.front()) {
          // pop_heap moves the largest kept name to the back, where the smaller one overwrites it
          // and is pushed in again.
          std::pop_heap(names.begin(), names.end(), heapLess);
          names.back().assign(name);
          std::push_heap(names.begin(), names.end(), heapLess);
        }
      });
      if (!r) return r.error();
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      if (!fn(name)) return {};
    }
    // A chunk that is not full means no greater names were left. If the last chunk is exactly
    // full, one more pass finds nothing and ends here, so last is only taken from a full chunk.
    if (names.size() < chunk || count <= kMinSortedNamesChunk) return {};
    last = names.back();
  }
}

}  // namespace fileutil
