// The file commands that stream more than one reply's worth of data: the
// directory listing stream and the file stream.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "pkg/base/io.h"
#include "pkg/base/quote.h"
#include "pkg/base/utf8.h"
#include "pkg/base/scopeexit.h"
#include "pkg/kuvrpc/kuvremote/kuvremote.h"
#include "pkg/kuvrpc/kuvremote/readypoller.h"
#include "pkg/kuvrpc/kuvremote/remotefile.h"
#include "pkg/rt/task.h"
#include "pkg/streamclient/writer.h"
#include "pkg/util/fileutil/fileinfo.h"
#include "pkg/util/fileutil/fileutil.h"
#include "pkg/vornbase/filepath.h"
#include "pkg/vornbase/vornbase.h"

namespace kuvremote {

namespace {

using base::Q;
using ListItem = kuvrpc::RespOrErrorUnion<kuvrpc::CommandRemoteListEntriesRtnData>;

// How long a final error item may wait for room once the request has ended
// (its reader may be gone).
constexpr auto kErrorItemWait = std::chrono::seconds(1);

}  // namespace

int32_t RequestLink(const rt::Context& ctx) {
  std::shared_ptr<kuvutil::RpcResponseHandler> h = kuvutil::GetRpcResponseHandlerFromContext(ctx);
  return h ? h->GetIngressLinkId() : baseds::NoLinkId;
}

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

std::optional<base::Error> ServerImpl::streamAskerGone(const rt::Context& ctx) {
  // A request of a link that has gone is cancelled, or will be once the
  // endpoints are told; the router has let the link go before that, and
  // never numbers another link the same.
  if (auto err = ctx.Err()) return *err;
  const baseds::LinkId link = RequestLink(ctx);
  if (Router && link != baseds::NoLinkId && !Router->getLinkMeta(link))
    return base::Error(std::string(kStreamAskerGoneText));
  return std::nullopt;
}

base::Result<std::shared_ptr<void>> ServerImpl::takeStreamSlot(const rt::Context& ctx) {
  // What it opened would be for nobody, and no link's cap would count it.
  if (auto gone = streamAskerGone(ctx)) return *gone;
  std::optional<std::string> identity = streamIdentity(RequestLink(ctx));
  if (!identity) return std::shared_ptr<void>();
  auto slot = streamCap_->Take(*identity, RequestLink(ctx));
  if (slot || !Router) return slot;
  // A link the router has let go is told so just after, once the router has
  // let go of its lock; meanwhile its going may already be known upstream,
  // and the token's next connection may ask. Its slots are not held against
  // that one.
  bool freed = false;
  for (baseds::LinkId held : streamCap_->Holders(*identity)) {
    if (Router->getLinkMeta(held)) continue;
    streamCap_->LinkGone(held);
    freed = true;
  }
  return freed ? streamCap_->Take(*identity, RequestLink(ctx)) : slot;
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
  // Asked again once the writer is registered: a link that goes from here
  // on has its writers cancelled when the endpoint is told, but one gone
  // meanwhile was told before this writer was there.
  if (auto gone = streamAskerGone(ctx)) return fail(*gone);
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

}  // namespace kuvremote
