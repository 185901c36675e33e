// The user's home directory and the fixed paths every role names under it:
// "~" expansion and contraction, once-per-process directory creation, the
// job manager's socket and files, and the persistent client socket link.
// Also the process-wide build information.
//
// Thread safety: every function may be called from any thread. CacheEnsureDir
// shares one process-wide table behind a lock that is never held during disk
// work. GetHomeDir reads the environment on every call, so the environment
// must not be changed while other threads run (only tests and start-up do).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace vornbase {

// Directory names under the home directory.
inline constexpr std::string_view kVornHomeDirName = ".vornterm";
inline constexpr std::string_view kRemoteJobsDirName = "jobs";

// Program version and build time stamp. The program entry sets both before
// any other thread starts; afterwards they are read-only.
extern std::string VornVersion;  // initially "0.0.0"
extern std::string BuildTime;    // initially "0"

// The home directory: $HOME, or "/" when it is unset or empty. It is
// returned as found, not cleaned.
std::string GetHomeDir();

// One line of a passwd file.
struct PasswdEntry {
  std::string Name;
  uint32_t Uid = 0;
  uint32_t Gid = 0;
  std::string Home;
  std::string Shell;
};

// The first entry for uid in the passwd file at path; nullopt when the file
// cannot be read or has no well-formed entry for uid.
std::optional<PasswdEntry> LookupPasswdUid(uint32_t uid, std::string_view path = "/etc/passwd");

// Expands a leading "~":
//   - "~" alone gives GetHomeDir() exactly;
//   - "~/rest" gives the home directory joined with rest, cleaned; the result
//     must be the home directory or lie below it (both compared in absolute,
//     cleaned form), else the call fails with
//     "potential path traversal detected for path <path as given>";
//   - any other path (~user/x included) is only cleaned; "" gives ".".
base::Result<std::string> ExpandHomeDir(std::string_view path);

// ExpandHomeDir, with "" in place of a failure.
std::string ExpandHomeDirSafe(std::string_view path);

// The home directory itself becomes "~"; a path that begins with the home
// directory and "/" gets "~" in place of the home directory; any other path
// is returned unchanged. Nothing is cleaned.
std::string ReplaceHomeDir(std::string_view path);

// Makes dir (with parents) at most once per process per cacheKey: once a call
// with a key has succeeded, later calls with that key return success without
// touching the disk, whatever dir they name. A failure leaves the key
// unmarked, so the next call tries again. Errors are those of TryMkdirs.
base::Result<> CacheEnsureDir(std::string_view dir, std::string_view cacheKey, mode_t perm,
                              std::string_view description);

// Makes dir and its missing parents with perm (subject to the umask) unless
// it exists. Errors:
//   "cannot make <description> <quoted dir>: <cause>"
//   "error trying to stat <description>: <cause>"
//   "<description> <quoted dir> must be a directory"
base::Result<> TryMkdirs(std::string_view dir, mode_t perm, std::string_view description);

// The data directory: the home directory joined with ".vornterm".
std::string GetDataDir();

// Checks a directory the program keeps its files in (the data directory and
// every directory in it): it must be a directory (a symbolic link to one is
// followed) owned by this user (the effective uid) or root and not writable by
// group or others, so nobody else can replace what is in it. One of ours
// that group or others may write to loses those bits. With missingOk, a
// directory that does not exist passes. Errors, each naming the directory:
//   "directory <quoted dir> is owned by uid <n>, not by this user or root"
//   "directory <quoted dir> is writable by group or others"   (root's)
//   "directory <quoted dir> is not a directory"
//   "cannot check directory <quoted dir>: <cause>"
//   "cannot tighten directory <quoted dir>: <cause>"
base::Result<> CheckDataDir(std::string_view dir, bool missingOk = false);

// Makes dir with perm (subject to the umask) where it is missing, and checks
// it and every directory from top down to it with CheckDataDir, each before
// anything is made in it; dir is top or lies below it (a dir elsewhere is
// refused as "<dir> is not in <top>"). top's own missing parents are made
// unchecked.
base::Result<> EnsureDataDir(std::string_view top, std::string_view dir, mode_t perm);

// mkdir -p: makes path and its missing parents with perm (subject to the
// umask). An existing directory is success; an existing other file fails
// with ENOTDIR. Error: "mkdir <path>: <reason>" for the path that failed.
base::Result<> MkdirAll(const std::string& path, mode_t perm);

// /tmp/vornterm-<real uid>/<jobId>.sock. Creates nothing.
std::string GetRemoteJobSocketPath(std::string_view jobId);

// <home>/.vornterm/jobs. Creates nothing.
std::string GetRemoteJobLogDir();

// <home>/.vornterm/jobs/<jobId>.<ext>. Creates nothing.
std::string GetRemoteJobFilePath(std::string_view jobId, std::string_view ext);

// "~/.vornterm/client/<clientId>/vornterm.sock", with "~" left for the caller
// to expand.
std::string GetPersistentRemoteSockName(std::string_view clientId);

}  // namespace vornbase
