// What local files are: their content type (a MIME type or a file-kind word),
// what a directory holds (a sorted, size-limited listing), what a byte range
// text means, and what a user-typed path means.
//
// Content types come from, in order: the kind of file ("directory", "pipe",
// "character-special", "block-special"), the extension table of mimetable.h,
// the system's registry (mimedb.h), the size (an empty file is
// "text/plain"), and on request the first 512 bytes (sniff.h).
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/json/json.h"
#include "pkg/rt/clock.h"
#include "pkg/util/fileutil/fileinfo.h"

namespace fileutil {

// A range of bytes of a file, in exactly one of three shapes: All; Start with
// OpenEnd (Start to the end of the file); or Start and End with
// 0 <= Start <= End.
struct ByteRangeType {
  bool All = false;
  int64_t Start = 0;
  int64_t End = 0;
  bool OpenEnd = false;

  friend bool operator==(const ByteRangeType&, const ByteRangeType&) = default;
};

// "" gives All; "N-" gives Start N with OpenEnd; "N-M" gives Start N, End M.
// The numbers are decimal, may carry a sign and leading blanks, and must not
// be negative; text after what was read is ignored ("5-10x" is 5 to 10).
// Anything else fails with "invalid byte range".
base::Result<ByteRangeType> ParseByteRange(std::string_view text);

// A user-typed path made absolute: a leading "~" is replaced by the home
// directory (~/x and ~x both give <home>/x, cleaned); a path beginning with
// "/" is kept as it is, not cleaned; any other path is made absolute against
// the working directory and cleaned. A trailing "/" of the input is kept.
// Fails only when the working directory cannot be determined.
base::Result<std::string> FixPath(std::string_view path);

// Whether a file counts as a directory from its mode alone: a symbolic link
// without set-user-id, set-group-id or sticky bit whose path has no "." after
// its last "/" (or is empty). Links named with an extension count as files.
bool WinSymlinkDir(std::string_view path, FileMode mode);

// The lower-cased extension of path's last element, the dot included
// (archive.tar.gz gives ".gz"); "" when there is none.
std::string MimeExtension(std::string_view path);

// The content type of the file at path, "" when nothing decides or the file
// cannot be queried; never fails. info, when given, is used instead of
// querying the file system (and may be that of a symbolic link itself). With
// extended, a file that nothing else decided is opened and its first 512
// bytes sniffed; a sniffed "application/octet-stream" gives "". Opening never
// blocks on a named pipe or device that stands in for the file.
std::string DetectMimeType(std::string_view path, const FileInfo* info, bool extended);

// The cheap variant for many directory entries: the entry's kind, else the
// extension table alone; no file-system access.
std::string DetectMimeTypeWithDirEnt(std::string_view path, const DirEntry* entry);

// One entry of a directory listing.
struct DirEntryOut {
  std::string Name;
  bool Dir = false;
  bool Symlink = false;
  int64_t Size = 0;          // never set for directories
  std::string Mode;          // FileModeString of the entry itself
  std::string Modified;      // relative age ("just now", "3 days ago")
  std::string ModifiedTime;  // RFC 3339 in UTC, whole seconds ("...Z")

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("name", &DirEntryOut::Name),
                        json::Field("dir", &DirEntryOut::Dir, json::kOmitEmpty),
                        json::Field("symlink", &DirEntryOut::Symlink, json::kOmitEmpty),
                        json::Field("size", &DirEntryOut::Size, json::kOmitEmpty),
                        json::Field("mode", &DirEntryOut::Mode),
                        json::Field("modified", &DirEntryOut::Modified),
                        json::Field("modified_time", &DirEntryOut::ModifiedTime));
  }
};

struct ReadDirResult {
  std::string Path;          // as the caller gave it
  std::string AbsolutePath;  // home-expanded and cleaned
  std::string ParentDir;     // "" when the path is its own parent ("/")
  // Absent (JSON null) when the list is empty.
  std::optional<std::vector<DirEntryOut>> Entries;
  int64_t EntryCount = 0;    // entries in the list
  int64_t TotalEntries = 0;  // entries the directory holds
  bool Truncated = false;    // the maximum cut the list

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("path", &ReadDirResult::Path),
                        json::Field("absolute_path", &ReadDirResult::AbsolutePath),
                        json::Field("parent_dir", &ReadDirResult::ParentDir, json::kOmitEmpty),
                        json::Field("entries", &ReadDirResult::Entries),
                        json::Field("entry_count", &ReadDirResult::EntryCount),
                        json::Field("total_entries", &ReadDirResult::TotalEntries),
                        json::Field("truncated", &ReadDirResult::Truncated, json::kOmitEmpty));
  }
};

// Lists a directory: directories first (a symbolic link to a directory
// counts as one; at most 1000 links are followed per call), then the rest,
// each group in byte order of the names; at most maxEntries entries (a
// negative maximum counts as 0). Entries that vanish while being listed are
// left out. Errors: "failed to expand path: %w", "failed to stat path: %w",
// "path is not a directory", "failed to read directory: %w". The ages
// ("modified") are measured on clock.
base::Result<ReadDirResult> ReadDir(std::string_view path, int64_t maxEntries,
                                    const rt::Clock& clock = rt::SystemClock());

}  // namespace fileutil
