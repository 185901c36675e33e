// The one-step file commands of the connection server, and what the
// streaming commands share with them.

#include "pkg/kuvrpc/kuvremote/remotefile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "pkg/base/base64.h"
#include "pkg/base/io.h"
#include "pkg/base/quote.h"
#include "pkg/kuvrpc/kuvremote/kuvremote.h"
#include "pkg/remote/connparse/connparse.h"
#include "pkg/util/fileutil/fileutil.h"
#include "pkg/util/utilfn/utilfn.h"
#include "pkg/vornbase/filepath.h"
#include "pkg/vornbase/vornbase.h"

namespace kuvremote {

namespace {

using base::Q;

// 0, or the errno of stat(2) / lstat(2).
int StatErrno(const std::string& path, struct stat* st, bool follow) {
  // errno means something only after a failed call, so it is read in that case alone; callers
  // compare the result with ENOENT to tell a missing name from one that could not be looked at.
  int rc = follow ? ::stat(path.c_str(), st) : ::lstat(path.c_str(), st);
  return rc == 0 ? 0 : errno;
}

// With positioned set the data goes to offset. Otherwise offset is ignored and the data goes
// wherever the descriptor stands, which also suits appending and pipes, which have no position.
base::Result<> WriteAll(int fd, std::string_view data, int64_t offset, bool positioned, const std::string& path) {
  return positioned ? base::PWriteAll(fd, data, offset, "write " + path) : base::WriteAll(fd, data, "write " + path);
}

// The names in the directory open at fd, without "." and "..".
base::Result<std::vector<std::string>> ReadNamesAt(int fd, const std::string& display) {
  // closedir closes the descriptor its stream was made from, so the stream gets a duplicate and
  // the caller can go on using fd. A duplicate shares its read position with fd, hence the rewind
  // before reading.
  int dupFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dupFd < 0) return base::ErrnoError("openat " + display, errno);
  DIR* d = ::fdopendir(dupFd);
  if (d == nullptr) {
    int err = errno;
    ::close(dupFd);
    return base::ErrnoError("openat " + display, err);
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end.
    // Clearing it before each call is what tells the two apart.
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (de == nullptr) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return base::ErrnoError("readdirent " + display, err);
      return names;
    }
    std::string_view name = de->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

// How often one entry is tried again when it changes kind, or a directory
// fills again, while it is being removed.
constexpr int kRemoveAttempts = 8;

// Removes name in the directory open at dirFd, and all below it, by
// descriptor only: a directory is entered with O_NOFOLLOW, so a symbolic
// link put in its place is removed as a link and never followed.
base::Result<> RemoveAt(int dirFd, const std::string& name, const std::string& display) {
  // Each pass starts over from the plain unlink, as the entry may have changed since. Passes 0 to
  // 7 may ask for another and pass 8 returns its error, so an entry gets at most nine. A name that
  // is already gone counts as removed.
  for (int attempt = 0;; ++attempt) {
    if (::unlinkat(dirFd, name.c_str(), 0) == 0) return {};
    int err = errno;
    if (err == ENOENT) return {};
    // Linux answers EISDIR for a directory, while POSIX names EPERM. EPERM may also be a real
    // refusal for an ordinary file, so the open below has to find out which it is.
    if (err != EISDIR && err != EPERM) return base::ErrnoError("unlinkat " + display, err);
    base::UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
      int openErr = errno;
      if (openErr == ENOENT) return {};
      // No directory (any more): something else took its place.
      if ((openErr == ENOTDIR || openErr == ELOOP) && attempt < kRemoveAttempts) continue;
      // After EPERM the failed open shows only that no directory could be entered, so the unlink's
      // refusal is reported as the real cause. After EISDIR it is the open's own error that
      // matters.
      return base::ErrnoError(err == EPERM ? "unlinkat " + display : "openat " + display,
                              err == EPERM ? err : openErr);
    }
    auto names = ReadNamesAt(fd.get(), display);
    if (!names) return names.error();
    // The names were collected and their stream closed before anything is removed. Each level of
    // the recursion keeps its directory's descriptor open, so depth costs descriptors as well as
    // stack. The first failure ends the removal, and what was removed before it stays removed.
    for (const std::string& child : *names) {
      if (auto r = RemoveAt(fd.get(), child, display + "/" + child); !r) return r;
    }
    fd.reset();
    if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0) return {};
    err = errno;
    if (err == ENOENT) return {};
    // Something was added after the names were read. POSIX allows either errno for a directory
    // that is not empty; the next pass reads the names afresh.
    if ((err == ENOTEMPTY || err == EEXIST) && attempt < kRemoveAttempts) continue;
    return base::ErrnoError("unlinkat " + display, err);
  }
}

}  // namespace

// Returns 0 or an errno, and reports a taken destination as EEXIST. Only EINVAL and ENOSYS lead to
// the substitutes below; any other result of env's rename is final, so EXDEV, for instance, goes
// back to the caller and nothing is copied.
int RenameNoReplaceErrno(const FileEnv& env, const std::string& from, const std::string& to) {
  int err = env.RenameNoReplace(from, to);
  if (err != EINVAL && err != ENOSYS) return err;
  // A file system that cannot refuse to replace. EINVAL is also a directory
  // moved into itself, which the ways below refuse as well.
  struct stat st {};
  // lstat, so that a symbolic link is moved as a link, whatever it points to, a directory
  // included.
  if (::lstat(from.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) {
    // A hard link refuses any name that is taken, a link included.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    // Between link and unlink the file has both names. If the old one cannot be removed, the new
    // one is taken away again, so a failed move leaves the file where it was; errno is saved first
    // because that second unlink may change it.
    if (::unlink(from.c_str()) == 0) return 0;
    err = errno;
    (void)::unlink(to.c_str());
    return err;
  }
  // A directory cannot be hard-linked. rename(2) puts one only in place of
  // an empty directory, so a name taken after this look loses nothing.
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  // Only ENOENT shows that the name is free. After EACCES, say, something may well be there, so
  // the move stops.
  if (errno != ENOENT) return errno;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

namespace {

base::Result<> RenameNoReplace(const FileEnv& env, const std::string& oldPath, const std::string& newPath) {
  if (int err = RenameNoReplaceErrno(env, oldPath, newPath); err != 0) {
    return base::ErrnoError("rename " + oldPath + " " + newPath, err);
  }
  return {};
}

}  // namespace

// Expands the home directory first and cleans the result. The path need not exist; the only
// failure is that of the expansion.
base::Result<std::string> ResolveRemotePath(std::string_view path) {
  auto expanded = vornbase::ExpandHomeDir(path);
  if (!expanded) return expanded.error();
  return vornbase::CleanPath(*expanded);
}

// Paths reach the system calls through c_str(), where the first NUL ends them: "a", NUL, "b" would
// act on "a". The commands therefore call this on what the peer sent before they resolve it.
base::Result<> CheckNoNulByte(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return {};
  return base::Errorf("invalid path {}: contains a NUL byte", Q(path));
}

// Cannot fail: when the path does not expand, the directory is taken from the path as given, only
// cleaned. The root is its own directory.
std::string computeDirPart(std::string_view path) {
  auto resolved = ResolveRemotePath(path);
  std::string p = resolved ? std::move(*resolved) : vornbase::CleanPath(path);
  if (p == "/") return p;
  return vornbase::PathDir(p);
}

// Leaves ReadOnly unset, since finding it out takes more than st; fileInfoInternal fills it in.
kuvrpc::FileInfo statToFileInfo(std::string_view path, const struct stat& st, bool extended) {
  fileutil::FileInfo fi = fileutil::FileInfoFromStat(path, st);
  kuvrpc::FileInfo info;
  info.MimeType = fileutil::DetectMimeType(path, &fi, extended);
  info.Path = vornbase::ReplaceHomeDir(path);
  info.Dir = computeDirPart(path);
  info.Name = fi.Name;
  info.Size = fi.Size;
  info.Mode = fi.Mode;
  info.ModeStr = fileutil::FileModeString(fi.Mode);
  // Milliseconds since the epoch, rounded down: 12 s and 345678901 ns give 12000 + 345 = 12345.
  // The cast comes before the multiplication so that it is done in 64 bits.
  info.ModTime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  info.IsDir = fi.IsDir();
  info.SupportsMkdir = true;
  if (info.IsDir) info.Size = -1;
  return info;
}

// A path that does not exist has no permissions to ask about, so the answer comes from creating a
// file beside it and removing it again. This touches the disk, and watchers of the parent
// directory may notice it.
bool checkIsReadOnly(std::string_view path, bool exists, bool isDir) {
  if (!exists || isDir) {
    std::string parent = vornbase::PathDir(path);
    // A name somebody else holds (planted or by chance) says nothing about
    // the directory: try other digits.
    for (int attempt = 0; attempt < kRemoveAttempts; ++attempt) {
      auto digits = utilfn::RandomHexString(12);
      if (!digits) return false;
      std::string probe = vornbase::JoinPath(parent, "kuv-tmp-" + *digits);
      // O_EXCL makes a taken name fail with EEXIST, a dangling link included, which separates a
      // clash of names from a refusal. Every other failure counts as read-only, a missing parent
      // directory among them.
      int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        return true;
      }
      ::close(fd);
      (void)::unlink(probe.c_str());
      return false;
    }
    // Reached only when all eight names were taken.
    return true;
  }
  // Asked, never opened: opening a named pipe for writing ends its reader's
  // input, a device may act on being opened, and closing a file opened for
  // writing tells every watcher it was written.
  std::string p(path);
  // AT_EACCESS asks for the effective user and group, which are the ones a later open is judged
  // by; the default would be the real ones.
  return ::faccessat(AT_FDCWD, p.c_str(), W_OK, AT_EACCESS) != 0;
}

// A missing file is a result, not an error: it comes back with NotFound set. Links are followed,
// so a dangling one is reported as missing too. Any other stat failure is returned as an error.
base::Result<kuvrpc::FileInfo> fileInfoInternal(std::string_view path, bool extended) {
  auto resolved = ResolveRemotePath(path);
  if (!resolved) return resolved.error();
  struct stat st {};
  if (int err = StatErrno(*resolved, &st, true); err != 0) {
    if (err != ENOENT) return base::Wrapf(base::ErrnoError("stat " + *resolved, err), "cannot stat file {}", Q(path));
    kuvrpc::FileInfo info;
    info.Path = vornbase::ReplaceHomeDir(path);
    info.Dir = computeDirPart(path);
    info.NotFound = true;
    info.ReadOnly = checkIsReadOnly(*resolved, false, false);
    info.SupportsMkdir = true;
    return info;
  }
  kuvrpc::FileInfo info = statToFileInfo(*resolved, st, extended);
  // For an existing path ReadOnly is worked out only when extended; otherwise it keeps its default
  // and must not be read as an answer.
  if (extended) info.ReadOnly = checkIsReadOnly(*resolved, true, S_ISDIR(st.st_mode));
  return info;
}

// Joins from left to right, and a part that expands to an absolute path discards what came before:
// "/a", "b", "/c", "d" goes through "/a/b" and "/c" to "/c/d". No parts at all mean the home
// directory.
base::Result<std::string> resolvePaths(const std::vector<std::string>& parts) {
  if (parts.empty()) return vornbase::GetHomeDir();
  auto first = vornbase::ExpandHomeDir(parts[0]);
  if (!first) return first.error();
  std::string path = std::move(*first);
  for (size_t i = 1; i < parts.size(); ++i) {
    auto part = vornbase::ExpandHomeDir(parts[i]);
    if (!part) return part.error();
    if (part->starts_with('/')) {
      path = std::move(*part);
    } else {
      path = vornbase::CleanPath(path + "/" + *part);
    }
  }
  return path;
}

// Only the last element and what lies below it are not followed; links in the parent's path are,
// because the parent is opened in the ordinary way.
base::Result<> RemoveAllNoFollow(const std::string& path) {
  std::string base = vornbase::PathBase(path);
  // These are not names of an entry that could be removed from a parent directory.
  if (base == "." || base == ".." || base == "/") return base::ErrnoError("unlinkat " + path, EINVAL);
  std::string parent = vornbase::PathDir(path);
  base::UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parentFd.valid()) {
    if (errno == ENOENT) return {};
    return base::ErrnoError("open " + parent, errno);
  }
  return RemoveAt(parentFd.get(), base, path);
}

// --- commands -------------------------------------------------------------------

base::Result<std::optional<kuvrpc::FileInfo>> ServerImpl::RemoteFileInfoCommand(const rt::Context&,
                                                                               const std::string& path) {
  if (auto r = CheckNoNulByte(path); !r) return r.error();
  auto info = fileInfoInternal(path, true);
  if (!info) return info.error();
  return std::optional<kuvrpc::FileInfo>(std::move(*info));
}

base::Result<std::optional<kuvrpc::FileInfo>> ServerImpl::RemoteFileJoinCommand(
    const rt::Context&, const std::vector<std::string>& parts) {
  for (const std::string& part : parts) {
    if (auto r = CheckNoNulByte(part); !r) return r.error();
  }
  auto path = resolvePaths(parts);
  if (!path) return path.error();
  auto info = fileInfoInternal(*path, true);
  if (!info) return info.error();
  return std::optional<kuvrpc::FileInfo>(std::move(*info));
}

// The result is keyed by the paths as sent, not as resolved, so the caller can match them. A path
// that cannot be looked up gets an entry with StatError and the others go on, but a NUL byte in
// any path, a bad Cwd or a cancelled context fails the whole request.
base::Result<std::map<std::string, kuvrpc::FileInfo>> ServerImpl::RemoteFileMultiInfoCommand(
    const rt::Context& ctx, const kuvrpc::CommandRemoteFileMultiInfoData& data) {
  if (auto r = CheckNoNulByte(data.Cwd); !r) return r.error();
  if (data.Paths) {
    for (const std::string& path : *data.Paths) {
      if (auto r = CheckNoNulByte(path); !r) return r.error();
    }
  }
  auto baseDir = ResolveRemotePath(data.Cwd.empty() ? std::string_view("~") : std::string_view(data.Cwd));
  if (!baseDir) return baseDir.error();
  std::map<std::string, kuvrpc::FileInfo> out;
  if (!data.Paths) return out;
  for (const std::string& path : *data.Paths) {
    if (out.count(path) != 0) continue;
    if (auto err = ctx.Err()) return *err;
    // With Cwd "/srv", "a.txt" is looked up as "/srv/a.txt" and stored under "a.txt". A path that
    // does not expand is passed on unchanged.
    std::string full = path;
    if (auto expanded = vornbase::ExpandHomeDir(path)) {
      full = expanded->starts_with('/') ? std::move(*expanded) : vornbase::JoinPath(*baseDir, *expanded);
    }
    auto info = fileInfoInternal(full, false);
    if (info) {
      out.emplace(path, std::move(*info));
      continue;
    }
    kuvrpc::FileInfo failed;
    failed.Path = vornbase::ReplaceHomeDir(full);
    failed.Dir = computeDirPart(full);
    failed.Name = vornbase::PathBase(full);
    failed.StatError = info.error().message();
    failed.SupportsMkdir = true;
    out.emplace(path, std::move(failed));
  }
  return out;
}

// Creates an empty file, along with any missing parent directories. Unlike touch(1) it refuses a
// name that exists and does not update its times.
base::Result<> ServerImpl::RemoteFileTouchCommand(const rt::Context&, const std::string& path) {
  if (auto r = CheckNoNulByte(path); !r) return r;
  auto resolved = ResolveRemotePath(path);
  if (!resolved) return resolved.error();
  struct stat st {};
  // Without following: a dangling link is something at that name too.
  if (StatErrno(*resolved, &st, false) == 0) return base::Errorf("file {} already exists", Q(path));
  std::string parent = vornbase::PathDir(*resolved);
  if (auto r = vornbase::MkdirAll(parent, 0755); !r) return base::Wrapf(r.error(), "cannot create directory {}", Q(parent));
  // Exclusive: a file or link that appeared since the look is left alone.
  base::UniqueFd fd(::open(resolved->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    return base::Wrapf(base::ErrnoError("open " + *resolved, errno), "cannot create file {}", Q(*resolved));
  }
  return {};
}

base::Result<> ServerImpl::RemoteMkdirCommand(const rt::Context&, const std::string& path) {
  if (auto r = CheckNoNulByte(path); !r) return r;
  auto resolved = ResolveRemotePath(path);
  if (!resolved) return resolved.error();
  struct stat st {};
  // Any stat failure leads to the attempt, not just ENOENT; MkdirAll's error then tells what is
  // wrong. Links are followed, so a link to a directory counts as an existing directory.
  if (StatErrno(*resolved, &st, true) != 0) {
    if (auto r = vornbase::MkdirAll(*resolved, 0755); !r) {
      return base::Wrapf(r.error(), "cannot create directory {}", Q(*resolved));
    }
    return {};
  }
  if (S_ISDIR(st.st_mode)) return base::Errorf("directory {} already exists", Q(path));
  return base::Errorf("cannot create directory {}, file exists at path", Q(path));
}

base::Result<> ServerImpl::RemoteFileDeleteCommand(const rt::Context&, const kuvrpc::CommandDeleteFileData& data) {
  if (auto r = CheckNoNulByte(data.Path); !r) return r;
  auto resolved = ResolveRemotePath(data.Path);
  if (!resolved) return base::Wrapf(resolved.error(), "cannot delete file {}", Q(data.Path));
  if (data.Recursive) {
    if (auto r = RemoveAllNoFollow(*resolved); !r) return base::Wrapf(r.error(), "cannot delete {}", Q(data.Path));
    return {};
  }
  // Tried as a file and then as a directory, with no look beforehand that could be out of date by
  // the time of the removal. An empty directory therefore goes without the recursive flag.
  if (::unlink(resolved->c_str()) == 0) return {};
  int err = errno;
  if (::rmdir(resolved->c_str()) == 0) return {};
  // ENOTDIR from rmdir only says that this is no directory, so unlink's errno is kept as the
  // reason. Otherwise rmdir's is the better one, such as ENOTEMPTY.
  if (errno != ENOTDIR) err = errno;
  struct stat st {};
  if (StatErrno(*resolved, &st, true) == 0 && S_ISDIR(st.st_mode)) {
    return base::Error("recursive flag must be set for directory operations");
  }
  return base::Wrapf(base::ErrnoError("remove " + *resolved, err), "cannot delete file {}", Q(data.Path));
}

base::Result<> ServerImpl::RemoteFileMoveCommand(const rt::Context& ctx, const kuvrpc::CommandFileCopyData& data) {
  for (const std::string* uri : {&data.SrcUri, &data.DestUri}) {
    if (auto r = CheckNoNulByte(*uri); !r) return r;
  }
  auto dest = connparse::ParseURIAndReplaceCurrentHost(ctx, data.DestUri);
  if (!dest) return base::Wrapf(dest.error(), "cannot parse destination URI {}", Q(data.DestUri));
  auto destPath = ResolveRemotePath(dest->Path);
  if (!destPath) return destPath.error();
  struct stat st {};
  // Links are followed here, so a dangling link at the destination passes as missing; the rename
  // below still refuses to replace it.
  if (int err = StatErrno(*destPath, &st, true); err == 0) {
    return base::Errorf("destination {} already exists", Q(data.DestUri));
  } else if (err != ENOENT) {
    return base::Wrapf(base::ErrnoError("stat " + *destPath, err), "cannot stat destination {}", Q(data.DestUri));
  }
  auto src = connparse::ParseURIAndReplaceCurrentHost(ctx, data.SrcUri);
  if (!src) return base::Wrapf(src.error(), "cannot parse source URI {}", Q(data.SrcUri));
  // Both paths are renamed in this machine's file system, which makes sense only if they belong to
  // the same host.
  if (src->Host != dest->Host) {
    return base::Errorf("cannot move file {} to {}: different hosts", Q(data.SrcUri), Q(data.DestUri));
  }
  auto srcPath = ResolveRemotePath(src->Path);
  if (!srcPath) return srcPath.error();
  // The look above is only for the message: a destination that appears
  // after it is still never replaced.
  if (auto r = RenameNoReplace(FileSys(), *srcPath, *destPath); !r) {
    return base::Wrapf(r.error(), "cannot move file {} to {}", Q(*srcPath), Q(*destPath));
  }
  return {};
}

base::Result<> ServerImpl::RemoteWriteFileCommand(const rt::Context&, const kuvrpc::FileData& data) {
  if (data.Info) {
    if (auto r = CheckNoNulByte(data.Info->Path); !r) return r;
  }
  bool append = false, truncate = false;
  if (data.Info && data.Info->Opts) {
    append = data.Info->Opts->Append;
    truncate = data.Info->Opts->Truncate;
  }
  // A missing At and a negative offset both mean the start of the file.
  int64_t offset = data.At ? std::max<int64_t>(0, data.At->Offset) : 0;
  if (truncate && offset > 0) return base::Error("cannot specify non-zero offset with truncate option");
  if (append && offset > 0) return base::Error("cannot specify non-zero offset with append option");
  if (!data.Info) return base::Error("cannot write file: no file info in request");
  auto resolved = ResolveRemotePath(data.Info->Path);
  if (!resolved) return resolved.error();
  // Only permission bits: never set-user-id, set-group-id or sticky from a peer.
  mode_t perm = data.Info->Mode == 0 ? 0644 : static_cast<mode_t>(data.Info->Mode & 0777);
  // Decoded before the file is opened, because the open may already create or empty it; bad data
  // must leave it as it was.
  auto bytes = base::Base64Decode(data.Data64);
  if (!bytes) return base::Wrap(bytes.error(), "cannot decode base64 data");
  struct stat st {};
  int statErr = StatErrno(*resolved, &st, true);
  if (statErr != 0 && statErr != ENOENT) {
    return base::Wrapf(base::ErrnoError("stat " + *resolved, statErr), "cannot stat file {}", Q(*resolved));
  }
  if (statErr == 0 && S_ISDIR(st.st_mode)) {
    return base::Errorf("cannot use write file to overwrite a directory {}", Q(*resolved));
  }
  int64_t size = statErr == 0 ? static_cast<int64_t>(st.st_size) : 0;
  // Writing exactly at the end is allowed and extends the file; beyond it a gap would arise. With
  // size 10, offset 10 passes and 11 fails. A missing file has size 0 and so takes only offset 0.
  if (offset > size) return base::Errorf("cannot write at offset {}, file size is {}", offset, size);
  // O_NONBLOCK: a named pipe without a reader fails instead of holding the
  // request for ever; regular files ignore it.
  int flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // With neither option the data overwrites in place and the rest stays: "XY" written to "abcdef"
  // at offset 0 leaves "XYcdef".
  if (truncate) flags |= O_TRUNC;
  if (append) flags |= O_APPEND;
  // perm counts only if this call creates the file, and the umask still applies to it; an existing
  // file keeps its mode.
  base::UniqueFd fd(::open(resolved->c_str(), flags, perm));
  if (!fd.valid()) return base::Wrapf(base::ErrnoError("open " + *resolved, errno), "cannot open file {}", Q(*resolved));
  if (auto r = WriteAll(fd.get(), *bytes, offset, offset > 0, *resolved); !r) {
    return base::Wrapf(r.error(), "cannot write to file {}", Q(*resolved));
  }
  return {};
}

}  // namespace kuvremote
