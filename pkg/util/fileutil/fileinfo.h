// What the file system says about a file, in the portable form the system
// passes around: a file mode whose type bits are independent of the
// platform's encoding, the mode's text form, and directory entries.
//
// Thread safety: pure functions apart from the file-system queries.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"

namespace fileutil {

// Type and permission bits. The low nine bits are rwxrwxrwx (owner, group,
// others); the type and the special bits sit high, as on the wire (a regular
// file 0644 is 420, a directory 0755 is 2147484141). Bits 30, 29, 28 and 19
// are never made from a local file but may arrive in a peer's mode word.
using FileMode = uint32_t;
inline constexpr FileMode kModeDir = 1u << 31;
inline constexpr FileMode kModeAppend = 1u << 30;
inline constexpr FileMode kModeExclusive = 1u << 29;
inline constexpr FileMode kModeTemporary = 1u << 28;
inline constexpr FileMode kModeSymlink = 1u << 27;
inline constexpr FileMode kModeDevice = 1u << 26;
inline constexpr FileMode kModeNamedPipe = 1u << 25;
inline constexpr FileMode kModeSocket = 1u << 24;
inline constexpr FileMode kModeSetuid = 1u << 23;
inline constexpr FileMode kModeSetgid = 1u << 22;
inline constexpr FileMode kModeCharDevice = 1u << 21;
inline constexpr FileMode kModeSticky = 1u << 20;
inline constexpr FileMode kModeIrregular = 1u << 19;
inline constexpr FileMode kModeType =
    kModeDir | kModeSymlink | kModeNamedPipe | kModeSocket | kModeDevice | kModeCharDevice;
inline constexpr FileMode kModePerm = 0777;

// The FileMode of a stat(2) st_mode. A character device carries both
// kModeDevice and kModeCharDevice.
FileMode FileModeFromStat(mode_t stMode);

// One letter per set bit among d (directory), a (append-only), l
// (exclusive), T (temporary), L (symbolic link), D (device), p (named pipe),
// S (socket), u (set-user-id), g (set-group-id), c (character device), t
// (sticky), ? (irregular), in that order (bit 31 down to bit 19), or "-" when
// none is set; then the nine permission characters: drwxr-xr-x, -rw-r--r--,
// Dcrw-rw-rw-, dtrwxrwxrwx. The same text for a local file and for a mode
// word that came from a peer.
std::string FileModeString(FileMode mode);

using FileTime = std::chrono::system_clock::time_point;

struct FileInfo {
  std::string Name;  // last element of the path that was queried
  int64_t Size = 0;
  FileMode Mode = 0;
  FileTime ModTime;

  bool IsDir() const { return (Mode & kModeDir) != 0; }
};

FileInfo FileInfoFromStat(std::string_view path, const struct stat& st);

// stat(2) (following symbolic links) and lstat(2). Errors read
// "stat <path>: <reason>" and "lstat <path>: <reason>".
base::Result<FileInfo> Stat(std::string_view path);
base::Result<FileInfo> Lstat(std::string_view path);

// One entry of a directory as the directory itself describes it.
struct DirEntry {
  std::string Name;
  FileMode Type = 0;  // type bits only; 0 for a regular file

  bool IsDir() const { return (Type & kModeDir) != 0; }
};

// The entries of a directory, without "." and "..", in byte order of their
// names. Entries that vanish while being read are left out. Errors read
// "open <dir>: <reason>" and "readdirent <dir>: <reason>".
base::Result<std::vector<DirEntry>> ReadDirEntries(std::string_view dir);

// Calls fn with the name of each entry of dir but "." and "..", in byte
// order, until it returns false, holding the names of at most
// max(kMinSortedNamesChunk, n / kSortedNamesPasses) entries at once: a large
// directory is read again for each next chunk of names. An entry made or
// removed meanwhile is named or not, but no name twice nor out of order.
// Errors as ReadDirEntries'.
inline constexpr size_t kMinSortedNamesChunk = 8192;
inline constexpr size_t kSortedNamesPasses = 8;
base::Result<> ForEachDirNameSorted(std::string_view dir, const std::function<bool(std::string_view)>& fn);

}  // namespace fileutil
