// The connection server's file commands: what they share (path resolution,
// FileInfo records, the read-only probe) and the rules every one of them
// keeps. The commands themselves are methods of ServerImpl (kuvremote.h).
//
// Paths. Every path a peer sends is resolved first: a leading "~" or "~/" is
// the home directory (ExpandHomeDir, which refuses "~/.." escapes and a home
// that is not a clean absolute path; a command then fails with that error),
// anything else is only cleaned. A relative result is taken against the
// server's working directory. Messages quote either the path as sent or the
// resolved path, as each command states.
//
// FileInfo. `mode` is fileutil's portable mode word (a 0644 file is 420, a
// 0755 directory 2147484141) and `modestr` its text; `path` writes the home
// directory as "~"; `dir` is the directory part, home not abbreviated; a
// directory has `size` -1 and `mimetype` "directory".
//
// File-system safety, on every command:
//   - a path or URI holding a NUL byte is refused before anything is
//     touched ("invalid path %q: contains a NUL byte"): the system calls
//     would act on the path cut at that byte, another file;
//   - nothing a command creates ever follows a symbolic link planted at its
//     name (O_CREAT|O_EXCL|O_NOFOLLOW) and nothing it removes is followed:
//     a recursive delete walks by descriptor and removes a link as a link;
//   - a move never replaces a destination, also one that appears after the
//     check (renameat2 RENAME_NOREPLACE; on a file system without it, a hard
//     link then the old name's removal, or for a directory a look and then
//     rename(2), which could replace at most an empty directory made in
//     between);
//   - permission bits from a peer or a source file are masked to 0777;
//   - opening a named pipe for writing never waits for a reader.
//
// Listing and streaming ("remotelistentries", "remotefilestream") are in
// remotefilestream.cpp, copying ("remotefilecopy") in remotefilecopy.cpp:
//   - a listing streams batches of 128 entries in byte order of their names,
//     each described without following links; `all` is refused;
//   - a file stream sends the file, or a byte range "N-" / "N-M", in reads of
//     32 KiB through a stream writer whose window never exceeds 8 MiB, each
//     read made on a task only once the writer is ready for it (window, and
//     room in the output for the link that asked); a pipe or device is
//     opened without waiting and read as its data comes, which the shared
//     poller (readypoller.h) tells, until its end or the reader's cancel (or
//     its route's going), which ends the stream at once. A waiting stream
//     holds no thread. Streams are capped per local link (streamcap.h);
//   - a copy moves one regular file of at most 32 MiB (a limit on the bytes
//     that arrive, not only the declared size), on this machine or from the
//     connection server of another ("conn:<host>", 256 KiB window, 30 s by
//     default). Anything but a regular file is refused ("source %q is not a
//     regular file") before it is opened or the target touched; so is a copy
//     onto the source's own directory entry (device and inode of the entries
//     themselves), and a source whose base name is "", ".", ".." or "/".
//     The bytes go to ".<base>.<16 hex digits>.kuvtmp" beside the target
//     (base cut to 200 bytes; created exclusively, never through a link,
//     0600), which takes the source's permission bits less the umask and is
//     renamed onto the target once complete: without overwrite only where
//     nothing is. A copy that fails removes it and leaves the target as it
//     was.
//
// Thread safety: the commands share no state; two requests on one path meet
// only in the file system.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/kuvrpc/kuvremote/fileenv.h"
#include "pkg/kuvrpc/kuvrpctypes_file.h"
#include "pkg/rt/context.h"

namespace kuvremote {

inline constexpr int64_t kListEntriesBatchSize = 128;
inline constexpr size_t kListEntriesChSize = 16;
inline constexpr size_t kFileStreamReadSize = 32768;
inline constexpr int64_t kFileCopyMaxSize = 33554432;
inline constexpr int64_t kFileCopyWindow = 262144;
inline constexpr int64_t kFileCopyDefaultTimeoutMs = 30000;
// A peer's copy time-out beyond this is taken as this (a day).
inline constexpr int64_t kFileCopyMaxTimeoutMs = 24LL * 3600 * 1000;

// A copy writes its bytes into an unnamed file (O_TMPFILE) in the target's
// directory, linked in place once complete; where the file system has no
// such files, into a hidden ".<name>.<hex>.kuvtmp" beside the target,
// removed on every way out and on the process's orderly ends
// (kuvutil::TempFileRegistration). Both go through the server's FileEnv
// (fileenv.h), as do the no-replace renames below.

// Home expansion, then lexical cleaning; the expansion's error otherwise.
base::Result<std::string> ResolveRemotePath(std::string_view path);

// "invalid path %q: contains a NUL byte" when path (or URI) holds one.
base::Result<> CheckNoNulByte(std::string_view path);

// The directory part of path after home expansion and cleaning: "/" for the
// root, "." for a bare name.
std::string computeDirPart(std::string_view path);

// The FileInfo of a resolved path whose status is known; extended sniffs the
// content for its MIME type. `readonly` is left unset.
kuvrpc::FileInfo statToFileInfo(std::string_view path, const struct stat& st, bool extended);

// Whether path cannot be written. A missing path or a directory: whether a
// probe file ("kuv-tmp-" and 12 random hex digits, created exclusively, never
// through a link, then removed) can be made in its parent directory; a name
// already taken gets new digits. An existing non-directory: whether this
// process may write it (faccessat with the effective ids); it is never
// opened, so a pipe, a device or a file watcher sees nothing.
bool checkIsReadOnly(std::string_view path, bool exists, bool isDir);

// The FileInfo of path (followed through links), or "cannot stat file %q: %w"
// (path as sent). A missing path is a record with `notfound` and the probe's
// `readonly`; extended adds content sniffing and the probe for existing paths.
base::Result<kuvrpc::FileInfo> fileInfoInternal(std::string_view path, bool extended);

// One path from parts: none gives the home directory; each part is
// home-expanded; one beginning with "/" replaces what came before, any other
// is joined with "/" and cleaned.
base::Result<std::string> resolvePaths(const std::vector<std::string>& parts);

// Removes path and everything below it, never following a symbolic link
// (one at the top is removed as a link) and never leaving the tree, however
// it changes meanwhile. A missing path is no error. Errors name the system
// call: "unlinkat <path>: <reason>", "openat <path>: <reason>".
base::Result<> RemoveAllNoFollow(const std::string& path);

// The router link the request came in on (baseds::NoLinkId when none is
// known): the link whose streams a file stream or a copy counts against.
int32_t RequestLink(const rt::Context& ctx);

// rename(2) of from to to that never replaces what is at to: 0, or the errno
// of the failure (EEXIST when something is there). Where env's no-replace
// rename is not supported, a hard link then the old name's removal, or for
// a directory a look and then rename(2).
int RenameNoReplaceErrno(const FileEnv& env, const std::string& from, const std::string& to);

}  // namespace kuvremote
