// The file commands that move more than one reply's worth of data: the
// directory listing stream, the file stream and the file copy.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "pkg/base/io.h"
#include "pkg/base/quote.h"
#include "pkg/base/utf8.h"
#include "pkg/base/scopeexit.h"
#include "pkg/kuvrpc/kuvclient/kuvclient.h"
#include "pkg/kuvrpc/kuvremote/kuvremote.h"
#include "pkg/kuvrpc/kuvremote/readypoller.h"
#include "pkg/kuvrpc/kuvremote/remotefile.h"
#include "pkg/kuvutil/shutdown.h"
#include "pkg/remote/connparse/connparse.h"
#include "pkg/remote/fileshare/fspath/fspath.h"
#include "pkg/rt/clock.h"
#include "pkg/rt/task.h"
#include "pkg/streamclient/writer.h"
#include "pkg/util/fileutil/fileinfo.h"
#include "pkg/util/fileutil/fileutil.h"
#include "pkg/util/utilfn/utilfn.h"
#include "pkg/vornbase/filepath.h"
#include "pkg/vornbase/vornbase.h"

namespace kuvremote {

namespace {

using base::Q;
using ListItem = kuvrpc::RespOrErrorUnion<kuvrpc::CommandRemoteListEntriesRtnData>;

// How long a final error item may wait for room once the request has ended
// (its reader may be gone).
constexpr auto kErrorItemWait = std::chrono::seconds(1);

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

// The router link the request came in on (0 when none is known).
int32_t RequestLink(const rt::Context& ctx) {
  std::shared_ptr<kuvutil::RpcResponseHandler> h = kuvutil::GetRpcResponseHandlerFromContext(ctx);
  return h ? h->GetIngressLinkId() : baseds::NoLinkId;
}

base::Error TransferLimitError(std::string_view name, int64_t size) {
  return base::Errorf("file {} size {} exceeds transfer limit of {} bytes", Q(name), size, kFileCopyMaxSize);
}

}  // namespace

// --- open streams per link --------------------------------------------------------

std::optional<std::string> ServerImpl::streamIdentity(baseds::LinkId link) {
  if (!Router || link == baseds::NoLinkId) return std::nullopt;
  std::optional<kuvutil::linkMeta> meta = Router->getLinkMeta(link);
  // Only a local client's link is capped: the upstream carries every stream
  // of the host.
  if (!meta || !meta->client || !meta->client->Disconnectable()) return std::nullopt;
  // Counted by token, so that a client that reconnects gains nothing; a
  // link trusted without one counts alone.
  std::string credential = Router->LinkCredential(link);
  if (credential.empty()) return kuvutil::MakeLinkRouteId(link);
  return "token:" + credential;
}

base::Result<std::shared_ptr<void>> ServerImpl::takeStreamSlot(const rt::Context& ctx) {
  std::optional<std::string> identity = streamIdentity(RequestLink(ctx));
  if (!identity) return std::shared_ptr<void>();
  return streamCap_->Take(*identity, RequestLink(ctx));
}

void ServerImpl::LinkGone(baseds::LinkId link) { streamCap_->LinkGone(link); }

size_t ServerImpl::OpenStreamsOfLink(baseds::LinkId link) {
  std::optional<std::string> identity = streamIdentity(link);
  return identity ? streamCap_->Open(*identity) : 0;
}

// --- "remotelistentries" ----------------------------------------------------------

rt::ChanPtr<ListItem> ServerImpl::RemoteListEntriesCommand(const rt::Context& ctx,
                                                           const kuvrpc::CommandRemoteListEntriesData& data) {
  auto ch = rt::MakeChan<ListItem>(kListEntriesChSize);
  rt::Go("RemoteListEntriesCommand", [this, ctx, data, ch] {
    base::ScopeExit closer([&ch] { ch->Close(); });
    auto fail = [&](base::Error err) { (void)ch->Send(ListItem{{}, std::move(err)}, kErrorItemWait); };
    if (auto r = CheckNoNulByte(data.Path); !r) return fail(r.error());
    auto dir = ResolveRemotePath(data.Path);
    if (!dir) return fail(dir.error());
    if (data.Opts && data.Opts->All) return fail(base::Error("recursive directory listings are not supported"));
    // A few thousand names at a time: listings of a large directory for a
    // host that reads slowly hold little while they wait.
    kuvrpc::CommandRemoteListEntriesRtnData batch;
    std::optional<base::Error> ended;  // the request's context ended
    bool stopped = false;              // the queue took no more
    size_t notUtf8 = 0;
    base::ScopeExit logNotUtf8([&] {
      if (notUtf8 == 0) return;
      Log("remotelistentries: left out {} name(s) that are not valid UTF-8 in {}\n", notUtf8, Q(*dir));
    });
    auto listed = fileutil::ForEachDirNameSorted(*dir, [&](std::string_view name) {
      if (auto err = ctx.Err()) {
        ended = *err;
        return false;
      }
      // The reply's JSON would carry U+FFFD for the bad bytes: a name that
      // leads to another file, or to none.
      if (!base::ValidUtf8(name)) {
        ++notUtf8;
        return true;
      }
      std::string path = vornbase::JoinPath(*dir, name);
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) {
        Log("cannot stat file {}: {}\n", Q(name), base::ErrnoError("lstat " + path, errno).message());
        return true;
      }
      batch.FileInfo.push_back(statToFileInfo(path, st, false));
      if (static_cast<int64_t>(batch.FileInfo.size()) == kListEntriesBatchSize) {
        if (ch->Send(ListItem{std::move(batch), std::nullopt}, ctx) != rt::ChanStatus::kOk) {
          stopped = true;
          return false;
        }
        batch = {};
      }
      return true;
    });
    if (ended) return fail(*ended);
    if (stopped) return;
    if (!listed) return fail(base::Wrapf(listed.error(), "cannot open dir {}", Q(*dir)));
    if (!batch.FileInfo.empty()) (void)ch->Send(ListItem{std::move(batch), std::nullopt}, ctx);
  });
  return ch;
}

// --- "remotefilestream" -----------------------------------------------------------

namespace {

// Sends a file (or its range) into a writer and closes both, holding a
// thread only while there is something to do: the next chunk is read once
// the writer is ready for it (its window has room and its output takes more
// on behalf of the stream's link), on a task; a pipe or a device is read
// once it is readable, which the shared poller tells, never waited on in
// open or read (a pipe nobody writes into may have nothing for ever). A
// cancel of the reader, or its route going away, ends the stream at once.
// While it waits, the pump is kept by what it waits on (the writer's ready
// call-back, the poller's watch), not by a task.
class FileStreamPump : public std::enable_shared_from_this<FileStreamPump> {
 public:
  FileStreamPump(std::shared_ptr<streamclient::Writer> writer, std::string resolved, std::string pathAsSent,
                 fileutil::ByteRangeType range, std::shared_ptr<void> slot)
      : writer_(std::move(writer)),
        resolved_(std::move(resolved)),
        sent_(std::move(pathAsSent)),
        range_(range),
        slot_(std::move(slot)) {}

  void Start() {
    // The cancel is what frees a stream that waits for a pipe.
    cancelReg_ = writer_->CanceledContext().OnDone([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Kick();
    });
    Kick();
  }

  // Runs the next steps on a task, unless a task runs them already; then
  // that task goes on once more.
  void Kick() EXCLUDES(mu_) {
    {
      base::MutexLock lock(mu_);
      if (done_) return;
      if (running_) {
        again_ = true;
        return;
      }
      running_ = true;
    }
    rt::Go("RemoteFileStreamCommand", [self = shared_from_this()] { self->run(); });
  }

 private:
  void run() EXCLUDES(mu_) {
    // Also after a panic inside: the writer and the file are closed.
    base::ScopeExit finishOnPanic([this] {
      if (std::uncaught_exceptions() > 0 && !finished_) finish(std::nullopt);
    });
    for (;;) {
      step();
      base::MutexLock lock(mu_);
      if (done_ || !again_) {
        running_ = false;
        break;
      }
      again_ = false;
    }
  }

  // Opens the file on the first step; then reads and offers chunks until the
  // writer or the descriptor has to be waited for, or the stream ends.
  void step() {
    if (finished_) return;
    if (!opened_ && !open()) return;
    while (remaining_ > 0) {
      if (writer_->CanceledContext().Done()) break;
      if (!writer_->Ready()) {
        // A writer that is cancelled or closed is ready too: the offer
        // below tells.
        // What the stream waits on keeps it: no task does meanwhile.
        if (!readyPending_.exchange(true)) {
          writer_->WhenReady([self = shared_from_this()] {
            self->readyPending_.store(false);
            self->Kick();
          });
        }
        return;
      }
      if (pollFirst_) {
        pollFirst_ = false;
        if (watch()) return;
      }
      const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining_, buf_.size()));
      ssize_t got = ::read(fd_.get(), buf_.data(), want);
      if (got < 0) {
        if (errno == EINTR) continue;
        // Woken with nothing to read after all (another reader of the pipe
        // took it): wait again.
        if (!regular_ && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          if (watch()) return;
          continue;
        }
        return finish(base::Wrapf(base::ErrnoError("read " + resolved_, errno), "error reading file {}", Q(sent_)));
      }
      if (got == 0) break;
      // A failed offer is the reader's cancel: nothing more to send.
      if (!writer_->Offer(std::string_view(buf_.data(), static_cast<size_t>(got)))) break;
      remaining_ -= static_cast<uint64_t>(got);
    }
    // A stream given up ends as such: a reader still there (the link that
    // asked for it went) must not take it for the whole file.
    if (writer_->CanceledContext().Done()) return finish(streamclient::ErrStreamCancelled());
    finish(std::nullopt);
  }

  // False when the stream ended here.
  bool open() {
    opened_ = true;
    // Never waits for a pipe's writer; regular files do not mind the flag.
    fd_.reset(::open(resolved_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd_.valid()) {
      finish(base::Wrapf(base::ErrnoError("open " + resolved_, errno), "cannot open file {}", Q(sent_)));
      return false;
    }
    struct stat st {};
    regular_ = ::fstat(fd_.get(), &st) == 0 && S_ISREG(st.st_mode);
    // A start beyond the end of a regular file is an empty range, however
    // far beyond (the file system may refuse to seek there). A size of 0
    // says nothing (files of /proc have content all the same): there the
    // range is sought and read as for any other file.
    if (!range_.All && regular_ && st.st_size > 0 && range_.Start >= st.st_size) {
      finish(std::nullopt);
      return false;
    }
    if (!range_.All && range_.Start > 0 && ::lseek(fd_.get(), static_cast<off_t>(range_.Start), SEEK_SET) < 0) {
      // Beyond what the file system can hold: beyond the end of an empty file.
      if (regular_ && st.st_size == 0 && errno == EINVAL) {
        finish(std::nullopt);
        return false;
      }
      finish(base::Wrapf(base::ErrnoError("seek " + resolved_, errno), "cannot seek in file {}", Q(sent_)));
      return false;
    }
    // Counted unsigned: a range ending at INT64_MAX holds INT64_MAX + 1 bytes.
    remaining_ = std::numeric_limits<uint64_t>::max();
    if (!range_.All && !range_.OpenEnd) remaining_ = static_cast<uint64_t>(range_.End - range_.Start) + 1;
    // A pipe is read once it has data: a read before could see the end of a
    // pipe whose writer has not come yet.
    pollFirst_ = !regular_;
    buf_.assign(kFileStreamReadSize, '\0');
    return true;
  }

  // Asks the poller for a wake-up once the descriptor is readable: true
  // while that is asked for, false when it is readable as far as anyone can
  // tell (a device that is always ready).
  bool watch() {
    auto id = ReadyPoller::Default().Watch(fd_.get(), [self = shared_from_this()] { self->Kick(); });
    if (!id) {
      if (id.error().SameAs(ErrNotPollable())) return false;
      finish(base::Wrapf(id.error(), "error reading file {}", Q(sent_)));
      return true;
    }
    {
      base::MutexLock lock(mu_);
      watchId_ = *id;
    }
    // A cancel that came before the watch has kicked a step that found
    // nothing to do; this one looks again.
    if (writer_->CanceledContext().Done()) Kick();
    return true;
  }

  void finish(std::optional<base::Error> err) {
    finished_ = true;
    ReadyPoller::WatchId watchId;
    {
      base::MutexLock lock(mu_);
      done_ = true;
      watchId = watchId_;
      watchId_ = 0;
    }
    if (watchId != 0) ReadyPoller::Default().Unwatch(watchId);
    fd_.reset();
    if (err) {
      (void)writer_->CloseWithError(std::move(*err));
    } else {
      (void)writer_->Close();
    }
    cancelReg_.Stop();
    slot_.reset();
  }

  const std::shared_ptr<streamclient::Writer> writer_;
  const std::string resolved_, sent_;
  const fileutil::ByteRangeType range_;
  std::shared_ptr<void> slot_;  // the stream's place under its link's cap
  rt::DoneRegistration cancelReg_;
  // Touched only by the task running the steps (one at a time).
  base::UniqueFd fd_;
  bool opened_ = false, regular_ = false, pollFirst_ = false, finished_ = false;
  uint64_t remaining_ = 0;
  std::string buf_;
  std::atomic<bool> readyPending_{false};
  base::Mutex mu_;
  bool running_ GUARDED_BY(mu_) = false;
  bool again_ GUARDED_BY(mu_) = false;
  bool done_ GUARDED_BY(mu_) = false;
  ReadyPoller::WatchId watchId_ GUARDED_BY(mu_) = 0;
};

}  // namespace

base::Result<std::optional<kuvrpc::FileInfo>> ServerImpl::RemoteFileStreamCommand(
    const rt::Context& ctx, const kuvrpc::CommandRemoteFileStreamData& data) {
  std::shared_ptr<kuvutil::KuvRpc> rpc = kuvutil::GetKuvRpcFromContext(ctx);
  if (!rpc || !rpc->StreamBroker()) return base::Error("no stream broker available");
  auto slot = takeStreamSlot(ctx);
  if (!slot) return slot.error();
  // The stream's data is charged to the link that asked for it.
  auto created = rpc->StreamBroker()->CreateStreamWriter(data.StreamMeta, RequestLink(ctx));
  if (!created) return base::Wrap(created.error(), "error creating stream writer");
  std::shared_ptr<streamclient::Writer> writer = std::move(*created);
  auto fail = [&](base::Error err) -> base::Error {
    (void)writer->CloseWithError(err);
    return err;
  };
  if (auto r = CheckNoNulByte(data.Path); !r) return fail(r.error());
  auto resolved = ResolveRemotePath(data.Path);
  if (!resolved) return fail(resolved.error());
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT) {
      (void)writer->Close();
      kuvrpc::FileInfo info;
      info.Path = vornbase::ReplaceHomeDir(data.Path);
      info.Dir = computeDirPart(data.Path);
      info.NotFound = true;
      return std::optional<kuvrpc::FileInfo>(std::move(info));
    }
    base::Error statErr = base::ErrnoError("stat " + *resolved, err);
    (void)writer->CloseWithError(statErr);
    return base::Wrapf(statErr, "cannot stat file {}", Q(data.Path));
  }
  if (S_ISDIR(st.st_mode)) {
    (void)writer->CloseWithError(base::Error("path is a directory"));
    return base::Errorf("cannot stream directory {}", Q(data.Path));
  }
  auto range = fileutil::ParseByteRange(data.ByteRange);
  if (!range) return fail(range.error());
  kuvrpc::FileInfo info = statToFileInfo(*resolved, st, true);
  info.Path = data.Path;
  std::make_shared<FileStreamPump>(writer, *resolved, data.Path, *range, std::move(*slot))->Start();
  return std::optional<kuvrpc::FileInfo>(std::move(info));
}

// --- "remotefilecopy" -------------------------------------------------------------

namespace {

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
