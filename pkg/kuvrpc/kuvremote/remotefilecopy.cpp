// The file copy ("remotefilecopy"): a regular file, from this machine or
// from the connection server of another, put at its target only once whole
// (remotefile.h states its rules).

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "pkg/base/io.h"
#include "pkg/base/quote.h"
#include "pkg/base/scopeexit.h"
#include "pkg/kuvrpc/kuvclient/kuvclient.h"
#include "pkg/kuvrpc/kuvremote/fileenv.h"
#include "pkg/kuvrpc/kuvremote/kuvremote.h"
#include "pkg/kuvrpc/kuvremote/remotefile.h"
#include "pkg/kuvutil/shutdown.h"
#include "pkg/remote/connparse/connparse.h"
#include "pkg/remote/fileshare/fspath/fspath.h"
#include "pkg/rt/clock.h"
#include "pkg/util/fileutil/fileinfo.h"
#include "pkg/util/utilfn/utilfn.h"
#include "pkg/vornbase/filepath.h"
#include "pkg/vornbase/vornbase.h"

namespace kuvremote {

namespace {

using base::Q;

// Reads up to n bytes, retrying interrupted reads; 0 at the end.
base::Result<size_t> ReadSome(int fd, char* buf, size_t n, const std::string& path) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return base::ErrnoError("read " + path, errno);
  }
}

base::Result<> WriteFd(int fd, std::string_view data, const std::string& path) {
  return base::WriteAll(fd, data, "write " + path);
}

base::Error TransferLimitError(std::string_view name, int64_t size) {
  return base::Errorf("file {} size {} exceeds transfer limit of {} bytes", Q(name), size, kFileCopyMaxSize);
}

bool IsCopyableBaseName(std::string_view base) {
  return !base.empty() && base != "." && base != ".." && base != "/";
}

// The kinds a copy refuses in a source: anything but a regular file (the
// set-user-id, set-group-id and sticky bits are no kinds).
constexpr fileutil::FileMode kModeNotRegular = fileutil::kModeType | fileutil::kModeIrregular;

base::Error NotRegularError(std::string_view source) {
  return base::Errorf("source {} is not a regular file", Q(source));
}

base::Error AlreadyExistsError(std::string_view target) {
  return base::Errorf("file already exists at {}, set overwrite flag to delete the existing file", Q(target));
}

// The process's file-mode creation mask, read without changing it (umask(2)
// cannot be read without setting it, which would race with other threads).
mode_t ProcessUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Umask:")) continue;
    char* end = nullptr;
    unsigned long v = std::strtoul(line.c_str() + 6, &end, 8);
    if (end != line.c_str() + 6) return static_cast<mode_t>(v & 0777);
  }
  return 022;
}

// The entry a copy replaces: the destination, or the destination joined
// with the source's base name when it names a directory.
struct CopyTarget {
  std::string path;
  bool exists = false;
  struct stat st {};  // of the entry itself (lstat), when it exists
};

base::Result<CopyTarget> resolveCopyTarget(const std::string& destPath, const std::string& srcBase, bool namesDir) {
  struct stat st {};
  bool destIsDir = false;
  if (::stat(destPath.c_str(), &st) == 0) {
    destIsDir = S_ISDIR(st.st_mode);
  } else if (errno != ENOENT) {
    return base::Wrapf(base::ErrnoError("stat " + destPath, errno), "cannot stat destination {}", Q(destPath));
  }
  CopyTarget t;
  t.path = namesDir || destIsDir ? vornbase::JoinPath(destPath, srcBase) : destPath;
  if (::lstat(t.path.c_str(), &t.st) == 0) {
    t.exists = true;
  } else if (errno != ENOENT) {
    return base::Wrapf(base::ErrnoError("lstat " + t.path, errno), "cannot stat file {}", Q(t.path));
  }
  return t;
}

// The copy's bytes, put at the target only once they are all there: a copy
// that fails leaves the target as it was. Where the file system allows it
// the file has no name until then (O_TMPFILE), so nothing is left behind
// however the process ends; elsewhere it is written under a hidden name
// beside the target, which goes on every way out but Install, and is
// registered so that the process's orderly ends remove it too. What the
// file system may lack, and the closes, go through fs.
class TempCopy {
 public:
  explicit TempCopy(const FileEnv& fs) : fs_(fs) {}
  TempCopy(const TempCopy&) = delete;
  TempCopy& operator=(const TempCopy&) = delete;
  ~TempCopy() { Discard(); }

  // An unnamed file in the target's directory, or else
  // ".<base>.<16 hex digits>.kuvtmp" there, made exclusively and never
  // through a link; readable by the owner only while it is written. Errors
  // name the target.
  base::Result<> Create(const std::string& target) {
    const std::string dir = vornbase::PathDir(target);
    const int fd = fs_.OpenUnnamed(dir, 0600);
    if (fd >= 0) {
      fd_.reset(fd);
      return {};
    }
    // Only a file system that cannot make one falls back to a name.
    if (-fd != EOPNOTSUPP && -fd != EISDIR && -fd != EINVAL) return base::ErrnoError("open " + target, -fd);
    const int err = makeHidden(target, [this](const std::string& path) {
      fd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      return fd_.valid() ? 0 : errno;
    });
    if (err != 0) return base::ErrnoError("open " + target, err);
    return {};
  }
  int fd() const { return fd_.get(); }

  // Gives the file perm less the umask and puts it at target: in place of
  // whatever is there with overwrite (an empty directory is removed first;
  // the old file stays whole until the new one replaces it), else only where
  // nothing is, also when something appeared since the target was looked at.
  base::Result<> Install(const CopyTarget& target, uint32_t perm, bool overwrite) {
    if (::fchmod(fd_.get(), static_cast<mode_t>(perm & 0777) & ~ProcessUmask()) != 0) {
      return base::ErrnoError("chmod " + target.path, errno);
    }
    auto removeFailed = [&](int err) {
      return base::Wrapf(base::ErrnoError("remove " + target.path, err), "cannot remove file {}", Q(target.path));
    };
    if (overwrite && target.exists && S_ISDIR(target.st.st_mode) && ::rmdir(target.path.c_str()) != 0 &&
        errno != ENOENT) {
      return removeFailed(errno);
    }
    if (path_.empty()) {
      // Unnamed: linked to the target, or (with overwrite) to a hidden name
      // that then replaces it.
      if (!overwrite) {
        if (int err = linkFd(target.path); err != 0) {
          if (err == EEXIST) return AlreadyExistsError(target.path);
          return base::ErrnoError("link " + target.path, err);
        }
        // A failed close can mean the data did not all reach the disk: the
        // name linked here, which did not exist before, goes again, so the
        // error leaves nothing half-written and a retry is not refused.
        if (const int err = fs_.Close(fd_.release()); err != 0) {
          (void)::unlink(target.path.c_str());
          return base::ErrnoError("close " + target.path, err);
        }
        return {};
      }
      if (int err = makeHidden(target.path, [this](const std::string& path) { return linkFd(path); }); err != 0) {
        return base::ErrnoError("link " + target.path, err);
      }
    }
    if (const int err = fs_.Close(fd_.release()); err != 0) return base::ErrnoError("close " + target.path, err);
    const int err = overwrite ? (::rename(path_.c_str(), target.path.c_str()) == 0 ? 0 : errno)
                              : RenameNoReplaceErrno(fs_, path_, target.path);
    if (err != 0) {
      if (err == EEXIST) return AlreadyExistsError(target.path);
      return removeFailed(err);
    }
    path_.clear();
    registration_.Release();
    return {};
  }

 private:
  static constexpr int kTempAttempts = 8;
  static constexpr size_t kTempBaseMax = 200;

  // Makes the file's hidden name beside target: make(path) makes it and
  // returns 0 or an errno (EEXIST: another name is tried). The name is
  // registered before it exists. 0 once made (path_ holds it), else the errno.
  template <typename Make>
  int makeHidden(const std::string& target, Make make) {
    const std::string dir = vornbase::PathDir(target);
    // Cut so that the name stays within what a file system takes (255).
    const std::string base = vornbase::PathBase(target).substr(0, kTempBaseMax);
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
      auto digits = utilfn::RandomHexString(16);
      if (!digits) return EIO;
      std::string candidate = vornbase::JoinPath(dir, "." + base + "." + *digits + ".kuvtmp");
      registration_ = kuvutil::TempFileRegistration(candidate);
      const int err = make(candidate);
      if (err == 0) {
        path_ = std::move(candidate);
        return 0;
      }
      registration_.Release();
      if (err != EEXIST) return err;
    }
    return EEXIST;
  }

  // Links the unnamed file to path: 0 or the errno.
  int linkFd(const std::string& path) {
    if (::linkat(fd_.get(), "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return errno;
    // AT_EMPTY_PATH needs a capability; the descriptor's /proc entry does not.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
  }

  void Discard() {
    fd_.reset();
    if (!path_.empty()) (void)::unlink(path_.c_str());
    path_.clear();
    registration_.Release();
  }

  const FileEnv& fs_;
  base::UniqueFd fd_;
  std::string path_;  // the hidden name, while the file has one
  kuvutil::TempFileRegistration registration_;
};

// Copies from fd to the temporary file until the end, counting what
// arrives against the transfer limit; read and write errors as they come.
base::Result<> CopyFdToTemp(int in, const std::string& srcPath, TempCopy& out, const std::string& target) {
  std::string buf(kFileStreamReadSize * 4, '\0');
  int64_t total = 0;
  for (;;) {
    auto got = ReadSome(in, buf.data(), buf.size(), srcPath);
    if (!got) return got.error();
    if (*got == 0) return {};
    total += static_cast<int64_t>(*got);
    // The file may have grown since it was looked at.
    if (total > kFileCopyMaxSize) return TransferLimitError(srcPath, total);
    if (auto w = WriteFd(out.fd(), std::string_view(buf.data(), *got), target); !w) return w.error();
  }
}

struct CopyRequest {
  std::string srcUri, destUri;
  connparse::Connection src;
  std::string destPath;
  bool namesDir = false;
  bool overwrite = false;
  int64_t timeoutMs = 0;
};

base::Result<> remoteCopyFileInternal(const FileEnv& fs, const CopyRequest& req) {
  auto srcPath = ResolveRemotePath(req.src.Path);
  if (!srcPath) return srcPath.error();
  struct stat st {};
  if (::stat(srcPath->c_str(), &st) != 0) {
    return base::Wrapf(base::ErrnoError("stat " + *srcPath, errno), "cannot stat file {}", Q(*srcPath));
  }
  if (S_ISDIR(st.st_mode)) return base::Error("copying directories is not supported");
  // Refused before it is opened: opening a pipe or a device may wait, or
  // mean something to the device.
  if (!S_ISREG(st.st_mode)) return NotRegularError(*srcPath);
  // Opened before anything is done to the target, and without waiting:
  // what is opened is checked again, since the name may have changed.
  base::UniqueFd in(::open(srcPath->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in.valid()) {
    return base::Wrapf(base::ErrnoError("open " + *srcPath, errno), "cannot open file {}", Q(*srcPath));
  }
  if (::fstat(in.get(), &st) != 0) {
    return base::Wrapf(base::ErrnoError("stat " + *srcPath, errno), "cannot stat file {}", Q(*srcPath));
  }
  if (!S_ISREG(st.st_mode)) return NotRegularError(*srcPath);
  if (st.st_size > kFileCopyMaxSize) return TransferLimitError(*srcPath, st.st_size);
  std::string srcBase = vornbase::PathBase(*srcPath);
  if (!IsCopyableBaseName(srcBase)) return base::Errorf("cannot copy {}: not a file name", Q(*srcPath));
  auto target = resolveCopyTarget(req.destPath, srcBase, req.namesDir);
  if (!target) return target.error();
  // The entries themselves, not what links lead to: a link copied onto its
  // own name is the same entry, a link to the source is another one.
  struct stat srcEntry {};
  if (target->exists && ::lstat(srcPath->c_str(), &srcEntry) == 0 && srcEntry.st_dev == target->st.st_dev &&
      srcEntry.st_ino == target->st.st_ino) {
    return base::Errorf("cannot copy file {} onto itself", Q(target->path));
  }
  if (target->exists && !req.overwrite) return AlreadyExistsError(target->path);
  TempCopy out(fs);
  if (auto r = out.Create(target->path); !r) return base::Wrapf(r.error(), "cannot create file {}", Q(target->path));
  if (auto r = CopyFdToTemp(in.get(), *srcPath, out, target->path); !r) {
    return base::Wrapf(r.error(), "cannot copy {} to {}", Q(req.srcUri), Q(req.destUri));
  }
  return out.Install(*target, st.st_mode, req.overwrite);
}

// How long the cancel of a source request ended early may wait for room.
constexpr auto kSourceCancelWait = std::chrono::seconds(1);

// Sends command to the copy's source connection and waits for its first
// answer no longer than ctx lasts: when the copy ends first (its requester
// has gone, or its time is up), the request is given up and the source told
// so, and nothing is waited for on the copy's behalf any more.
template <typename T, typename D>
base::Result<T> callSource(const rt::Context& ctx, const std::shared_ptr<kuvutil::KuvRpc>& rpc,
                           std::string_view command, const D& data, const kuvrpc::RpcOpts& opts) {
  if (!rpc) return base::Error(std::string(kuvclient::kErrNilKuvRpc));
  auto raw = kuvutil::EncodeRpcData(data);
  if (!raw) return raw.error();
  auto sent = rpc->SendComplexRequest(command, std::move(*raw), &opts);
  if (!sent) return sent.error();
  std::shared_ptr<kuvutil::RpcRequestHandler> handler = std::move(*sent);
  rt::DoneRegistration watch = ctx.OnDone([handler] { handler->finalize(); });
  base::Result<json::RawMessage> answer = handler->NextResponse();
  watch.Stop();
  if (auto err = ctx.Err()) {
    auto [cancelCtx, stop] = rt::WithTimeout(rt::Background(), kSourceCancelWait);
    (void)handler->SendCancel(cancelCtx);
    stop();
    return *err;
  }
  handler->finalize();
  if (!answer) return answer.error();
  T out{};
  if (auto r = kuvutil::DecodeRpcData(*answer, &out); !r) return r.error();
  return out;
}

base::Result<> copyFromRemote(ServerImpl& server, const rt::Context& reqCtx, const CopyRequest& req) {
  int64_t timeoutMs = req.timeoutMs > 0 ? std::min(req.timeoutMs, kFileCopyMaxTimeoutMs) : kFileCopyDefaultTimeoutMs;
  // Not a structured binding: the lambdas below use ctx, and clang 14 (the
  // thread-safety build) refuses captured bindings.
  rt::Context ctx;
  rt::CancelFunc cancel;
  std::tie(ctx, cancel) = rt::WithTimeout(reqCtx, std::chrono::milliseconds(timeoutMs));
  base::ScopeExit cancelOnExit([fn = cancel] { fn(); });
  const rt::TimePoint start = rt::SystemClock().Now();
  const std::string srcRoute = kuvutil::MakeConnectionRouteId(req.src.Host);
  std::shared_ptr<kuvutil::KuvRpc> rpc = RemoteRpcClient;

  kuvrpc::RpcOpts infoOpts;
  infoOpts.Timeout = std::clamp<int64_t>(req.timeoutMs, 0, kFileCopyMaxTimeoutMs);
  infoOpts.Route = srcRoute;
  auto info = callSource<std::optional<kuvrpc::FileInfo>>(ctx, rpc, kuvrpc::RemoteFileInfoCommand::kCommand,
                                                          req.src.Path, infoOpts);
  if (!info) return base::Wrapf(info.error(), "cannot get info for source file {}", Q(req.srcUri));
  if (!*info) return base::Errorf("cannot get info for source file {}: no file information", Q(req.srcUri));
  const kuvrpc::FileInfo& srcInfo = **info;
  if (srcInfo.IsDir) return base::Error("copying directories is not supported");
  if (srcInfo.NotFound) return base::Errorf("source file {} not found", Q(req.srcUri));
  if ((srcInfo.Mode & kModeNotRegular) != 0) return NotRegularError(req.srcUri);
  if (srcInfo.Size > kFileCopyMaxSize) return TransferLimitError(req.srcUri, srcInfo.Size);
  std::string srcBase = fspath::Base(req.src.Path);
  if (!IsCopyableBaseName(srcBase)) return base::Errorf("cannot copy {}: not a file name", Q(req.srcUri));
  auto target = resolveCopyTarget(req.destPath, srcBase, req.namesDir);
  if (!target) return target.error();
  if (target->exists && !req.overwrite) return AlreadyExistsError(target->path);
  if (RemoteRpcClientRouteId.empty()) return base::Error("stream broker route id not available for file copy");
  if (!rpc || !rpc->StreamBroker()) return base::Error("no stream broker available for file copy");
  TempCopy out(server.FileSys());
  if (auto r = out.Create(target->path); !r) {
    return base::Wrapf(r.error(), "cannot create destination file {}", Q(target->path));
  }

  auto slot = server.takeStreamSlot(reqCtx);
  if (!slot) return slot.error();
  // Its acknowledgements are charged to the link that asked for the copy.
  auto [reader, meta] =
      rpc->StreamBroker()->CreateStreamReader(RemoteRpcClientRouteId, srcRoute, kFileCopyWindow, RequestLink(reqCtx));
  server.Log("RemoteFileCopyCommand: readroute={} writeroute={}\n", meta.ReaderRouteId, meta.WriterRouteId);
  base::ScopeExit closeReader([r = reader] { (void)r->Close(); });
  // The deadline closes the reader, so a stalled stream fails at its next read.
  rt::DoneRegistration watch = ctx.OnDone([r = reader] { (void)r->Close(); });
  base::ScopeExit stopWatch([&watch] { watch.Stop(); });

  kuvrpc::RpcOpts streamOpts;
  streamOpts.Route = srcRoute;
  auto started = callSource<std::optional<kuvrpc::FileInfo>>(
      ctx, rpc, kuvrpc::RemoteFileStreamCommand::kCommand,
      kuvrpc::CommandRemoteFileStreamData{.Path = req.src.Path, .ByteRange = "", .StreamMeta = meta}, streamOpts);
  if (!started) return base::Wrapf(started.error(), "error starting file stream for {}", Q(req.srcUri));

  auto copyFailed = [&](base::Error err) {
    if (auto ctxErr = ctx.Err()) err = *ctxErr;
    return base::Wrapf(err, "error copying file {} to {}", Q(req.srcUri), Q(req.destUri));
  };
  std::string buf(kFileCopyWindow / 2, '\0');
  int64_t total = 0;
  for (;;) {
    auto got = reader->Read(buf.data(), buf.size());
    if (!got) {
      if (got.error().Is(base::ErrEOF())) break;
      return copyFailed(got.error());
    }
    total += static_cast<int64_t>(*got);
    // What arrives counts, whatever size the peer declared.
    if (total > kFileCopyMaxSize) return copyFailed(TransferLimitError(req.srcUri, total));
    if (auto w = WriteFd(out.fd(), std::string_view(buf.data(), *got), target->path); !w) return copyFailed(w.error());
  }
  if (auto r = out.Install(*target, srcInfo.Mode, req.overwrite); !r) return r;
  double seconds = std::chrono::duration<double>(rt::SystemClock().Now() - start).count();
  double megabytes = static_cast<double>(srcInfo.Size) / 1048576.0;
  double rate = seconds > 0 ? megabytes / seconds : 0;
  server.Log("RemoteFileCopyCommand: done; 1 file copied in {:.3f}s, total of {:.4f} MB, {:.2f} MB/s\n", seconds,
             megabytes, rate);
  return {};
}

}  // namespace

base::Result<bool> ServerImpl::RemoteFileCopyCommand(const rt::Context& ctx, const kuvrpc::CommandFileCopyData& data) {
  Log("RemoteFileCopyCommand: src={}, dest={}\n", base::EscapeControls(data.SrcUri), base::EscapeControls(data.DestUri));
  for (const std::string* uri : {&data.SrcUri, &data.DestUri}) {
    if (auto r = CheckNoNulByte(*uri); !r) return r.error();
  }
  kuvrpc::FileCopyOpts opts = data.Opts.value_or(kuvrpc::FileCopyOpts{});
  if (opts.Overwrite && opts.Merge) return base::Error("cannot specify both overwrite and merge");
  if (opts.Recursive) return base::Error("directory copying is not supported");
  auto src = connparse::ParseURIAndReplaceCurrentHost(ctx, data.SrcUri);
  if (!src) return base::Wrapf(src.error(), "cannot parse source URI {}", Q(data.SrcUri));
  auto dest = connparse::ParseURIAndReplaceCurrentHost(ctx, data.DestUri);
  if (!dest) return base::Wrapf(dest.error(), "cannot parse destination URI {}", Q(data.DestUri));
  auto destPath = ResolveRemotePath(dest->Path);
  if (!destPath) return destPath.error();
  CopyRequest req{.srcUri = data.SrcUri,
                  .destUri = data.DestUri,
                  .src = *src,
                  .destPath = *destPath,
                  .namesDir = data.DestUri.ends_with('/'),
                  .overwrite = opts.Overwrite,
                  .timeoutMs = opts.Timeout};
  auto r = src->Host == dest->Host ? remoteCopyFileInternal(FileSys(), req) : copyFromRemote(*this, ctx, req);
  if (!r) return r.error();
  return false;
}

}  // namespace kuvremote
