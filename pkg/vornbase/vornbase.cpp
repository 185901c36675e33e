/*
 * Finds the user's account data and home directory, prepares directories, and builds the paths of
 * remote job files. Home comes from the environment through GetHomeDir, on which tilde expansion
 * and the path builders rest. There are two ways to create directories: TryMkdirs only makes sure
 * that one exists, with CacheEnsureDir remembering successes for the process, whereas
 * EnsureDataDir goes down from a top directory and has CheckDataDir verify owner and mode at each
 * step.
 */
#include "pkg/vornbase/vornbase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <unordered_set>
#include <vector>

#include "pkg/base/io.h"
#include "pkg/base/mutex.h"
#include "pkg/base/quote.h"
#include "pkg/vornbase/filepath.h"

namespace vornbase {

std::string VornVersion = "0.0.0";
std::string BuildTime = "0";

namespace {

// A passwd file larger than this is not one we trust to read into memory.
constexpr size_t kMaxPasswdBytes = 16 << 20;

// Splits into at most n parts, the last one keeping any further separators: "a:b:c" with n = 2
// gives "a" and "b:c". The parts are views into s, and an empty s gives one empty part.
std::vector<std::string_view> SplitN(std::string_view s, char sep, size_t n) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < n) {
    size_t i = s.find(sep);
    if (i == std::string_view::npos) break;
    parts.push_back(s.substr(0, i));
    s.remove_prefix(i + 1);
  }
  parts.push_back(s);
  return parts;
}

std::optional<uint32_t> ParseId(std::string_view s) {
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a decimal number that fits 32 bits; "", "12x", "-1" and overflowing
  // values are refused.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

// Returns the first entry with the uid. An unreadable file and a uid that is not listed look the
// same to the caller: no value.
std::optional<PasswdEntry> LookupPasswdUid(uint32_t uid, std::string_view path) {
  base::UniqueFd fd(::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  base::FdReader reader(fd.get());
  auto text = base::ReadAll(reader, kMaxPasswdBytes);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The last line may lack a newline; then the whole remainder is consumed, which ends the loop.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    // Lines starting with "+" or "-" are NIS compatibility entries, not local accounts.
    if (line.empty() || line[0] == '#' || line[0] == '+' || line[0] == '-') continue;
    auto f = SplitN(line, ':', 7);
    // Name, password, uid, gid, comment and home are required; the shell, a seventh field, may be
    // missing.
    if (f.size() < 6) continue;
    auto lineUid = ParseId(f[2]);
    if (!lineUid || *lineUid != uid) continue;
    PasswdEntry e;
    e.Name = std::string(f[0]);
    e.Uid = *lineUid;
    e.Gid = ParseId(f[3]).value_or(0);
    e.Home = std::string(f[5]);
    if (f.size() > 6) e.Shell = std::string(f[6]);
    return e;
  }
  return std::nullopt;
}

std::string GetHomeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return "/";
  return home;
}

base::Result<std::string> ExpandHomeDir(std::string_view path) {
  // A form such as "~bob/x" is not expanded; it is only cleaned, like an ordinary path.
  if (path != "~" && !path.starts_with("~/")) return CleanPath(path);
  std::string home = GetHomeDir();
  if (path == "~") return home;
  // The join cleans the path, so ".." elements are already resolved when the result is compared
  // with home: with home "/home/u", "~/../x" becomes "/home/x" and is refused below.
  std::string expanded = JoinPath(home, path.substr(2));
  auto traversal = [&] {
    return base::Errorf("potential path traversal detected for path {}", path);
  };
  // HOME may be relative, so both sides are made absolute before comparing; this can fail only
  // when the working directory is unknown.
  auto absHome = AbsPath(home);
  auto absExpanded = AbsPath(expanded);
  if (!absHome || !absExpanded) return traversal();
  std::string prefix = *absHome;
  // The closing slash makes the comparison end at an element, so "/home/u2" does not pass as being
  // inside "/home/u". A home of "/" already ends in one.
  if (!prefix.ends_with('/')) prefix.push_back('/');
  if (*absExpanded != *absHome && !absExpanded->starts_with(prefix)) return traversal();
  return expanded;
}

std::string ExpandHomeDirSafe(std::string_view path) {
  // The error is dropped; callers see a failure only as an empty string.
  auto r = ExpandHomeDir(path);
  return r ? std::move(*r) : std::string();
}

std::string ReplaceHomeDir(std::string_view path) {
  std::string home = GetHomeDir();
  if (path == home) return "~";
  // Home must be followed by a slash: "/home/u/x" becomes "~/x", while "/home/u2" is returned
  // unchanged.
  if (path.size() > home.size() && path.starts_with(home) && path[home.size()] == '/') {
    return "~" + std::string(path.substr(home.size()));
  }
  return std::string(path);
}

namespace {

// Shared by the whole process. It holds the keys of directories made or found successfully and is
// never pruned.
struct DirCache {
  base::Mutex mu;
  std::unordered_set<std::string> created GUARDED_BY(mu);
};

DirCache& EnsureDirCache() {
  static DirCache* cache = new DirCache;  // never destroyed: used until exit
  return *cache;
}

// stat(2), with the errno of a failure kept apart from the error text.
base::Result<struct stat> StatPath(const std::string& path, int* errnum) {
  struct stat st {};
  *errnum = 0;
  if (::stat(path.c_str(), &st) != 0) {
    *errnum = errno;
    return base::ErrnoError("stat " + path, *errnum);
  }
  return st;
}

}  // namespace

// Creates missing parents first by calling itself on the shortened path, and succeeds when the
// directory is already there.
base::Result<> MkdirAll(const std::string& path, mode_t perm) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::ErrnoError("mkdir " + path, ENOTDIR);
  }
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  // For "/a/b/", j ends at 3 and the parent is "/a". For "/a" or "a", j is 1 or 0, so the
  // recursion stops without trying to make the root or an empty path.
  if (j > 1) {
    if (auto r = MkdirAll(path.substr(0, j - 1), perm); !r) return r;
  }
  if (::mkdir(path.c_str(), perm) != 0) {
    // Saved because the lstat below may change errno, and the caller should see why mkdir failed.
    int err = errno;
    // Another process may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::ErrnoError("mkdir " + path, err);
  }
  return {};
}

base::Result<> TryMkdirs(std::string_view dirView, mode_t perm, std::string_view description) {
  std::string dir(dirView);
  int errnum = 0;
  auto st = StatPath(dir, &errnum);
  // Only a missing path leads to creation; other stat errors, such as a denied search permission,
  // are reported as they are.
  if (!st && errnum == ENOENT) {
    if (auto made = MkdirAll(dir, perm); !made) {
      return base::Wrapf(made.error(), "cannot make {} {}", description, base::Q(dir));
    }
    // Look again after creating, so the type check below works on what is there now.
    st = StatPath(dir, &errnum);
  }
  if (!st) return base::Wrapf(st.error(), "error trying to stat {}", description);
  if (!S_ISDIR(st->st_mode)) {
    return base::Errorf("{} {} must be a directory", description, base::Q(dir));
  }
  return {};
}

std::string GetDataDir() { return JoinPath(GetHomeDir(), kVornHomeDirName); }

base::Result<> CheckDataDir(std::string_view dirView, bool missingOk) {
  const std::string dir(dirView);
  // The checks and the chmod go through this one descriptor, so they concern the same directory
  // even if the name is changed meanwhile. O_DIRECTORY makes a non-directory fail with ENOTDIR.
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    if (err == ENOENT && missingOk) return {};
    if (err == ENOTDIR) return base::Errorf("directory {} is not a directory", base::Q(dir));
    return base::Wrapf(base::ErrnoError("open " + dir, err), "cannot check directory {}", base::Q(dir));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return base::Wrapf(base::ErrnoError("stat " + dir, errno), "cannot check directory {}", base::Q(dir));
  }
  const uid_t self = ::geteuid();
  if (st.st_uid != self && st.st_uid != 0) {
    return base::Errorf("directory {} is owned by uid {}, not by this user or root", base::Q(dir), st.st_uid);
  }
  constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;
  // With neither write bit set there is nothing to change, whether this user or root is the owner.
  if ((st.st_mode & kOthersWrite) == 0) return {};
  // A root-owned directory is refused, not adjusted; only the user's own directories are
  // tightened.
  if (st.st_uid != self) return base::Errorf("directory {} is writable by group or others", base::Q(dir));
  // 07777 drops the file type bits but keeps setuid, setgid and sticky. A mode of 0775 becomes
  // 0755, and 01777 becomes 01755.
  if (::fchmod(fd.get(), st.st_mode & 07777 & ~kOthersWrite) != 0) {
    return base::Wrapf(base::ErrnoError("chmod " + dir, errno), "cannot tighten directory {}", base::Q(dir));
  }
  return {};
}

base::Result<> EnsureDataDir(std::string_view topView, std::string_view dirView, mode_t perm) {
  // Both paths are cleaned first, because the containment test below compares text and would be
  // misled by ".." or doubled slashes.
  const std::string top = CleanPath(topView);
  const std::string dir = CleanPath(dirView);
  std::string rest;
  if (dir != top) {
    // The slash keeps "/ab" from counting as inside "/a"; for the root it is already there.
    const std::string prefix = top == "/" ? top : top + "/";
    if (!dir.starts_with(prefix)) return base::Errorf("{} is not in {}", dir, top);
    rest = dir.substr(prefix.size());
  }
  // Missing parents of top are created here as well, but only top and the levels below it are
  // checked.
  if (auto r = TryMkdirs(top, perm, "directory"); !r) return r;
  if (auto r = CheckDataDir(top); !r) return r;
  std::string path = top;
  // One level at a time, so that a directory has passed its check before anything is made inside
  // it. With rest "a/b", "a" is made and checked, then "a/b".
  for (size_t start = 0; start < rest.size();) {
    size_t end = rest.find('/', start);
    if (end == std::string::npos) end = rest.size();
    path = JoinPath(path, rest.substr(start, end - start));
    start = end + 1;
    // An existing name is accepted for now; if it is not a directory, the check that follows
    // reports it.
    if (::mkdir(path.c_str(), perm) != 0 && errno != EEXIST) {
      return base::Wrapf(base::ErrnoError("mkdir " + path, errno), "cannot make directory {}", base::Q(path));
    }
    if (auto r = CheckDataDir(path); !r) return r;
  }
  return {};
}

// The key alone decides whether work is skipped, so a different dir under a known key is not
// created. A directory removed after its first success is not made again.
base::Result<> CacheEnsureDir(std::string_view dir, std::string_view cacheKey, mode_t perm,
                              std::string_view description) {
  DirCache& cache = EnsureDirCache();
  std::string key(cacheKey);
  {
    // The lock is not held during the file system calls. Two threads may both miss and both call
    // TryMkdirs, which accepts an existing directory, and the second insert changes nothing.
    base::MutexLock lock(cache.mu);
    if (cache.created.count(key) != 0) return {};
  }
  // Failures return before the insert, so the next call tries again.
  if (auto r = TryMkdirs(dir, perm, description); !r) return r;
  base::MutexLock lock(cache.mu);
  cache.created.insert(std::move(key));
  return {};
}

std::string GetRemoteJobSocketPath(std::string_view jobId) {
  // The user id in the name keeps users apart under the shared /tmp: uid 1000 and job "j1" give
  // "/tmp/vornterm-1000/j1.sock".
  std::string dir = "vornterm-" + std::to_string(::getuid());
  std::string name = std::string(jobId) + ".sock";
  return JoinPath("/tmp", dir, name);
}

std::string GetRemoteJobLogDir() {
  return JoinPath(GetHomeDir(), kVornHomeDirName, kRemoteJobsDirName);
}

std::string GetRemoteJobFilePath(std::string_view jobId, std::string_view ext) {
  // The dot is added here, so ext is passed without one: "j1" and "log" give "j1.log".
  std::string name = std::string(jobId) + "." + std::string(ext);
  return JoinPath(GetRemoteJobLogDir(), name);
}

std::string GetPersistentRemoteSockName(std::string_view clientId) {
  // The "~" is left unexpanded, so the result must go through something like ExpandHomeDir before
  // it can be opened, and home is then that of the expanding process.
  return "~/.vornterm/client/" + std::string(clientId) + "/vornterm.sock";
}

}  // namespace vornbase
