/*
 * Answers completion requests with ranked file names or bookmarks. A file request is turned into a
 * directory, a shown prefix and a search term. The directory's listing comes from the cache or
 * from a read shared by concurrent callers, passes through a queue filled by a separate task, and
 * is cut to the best entries by a bounded heap. Bookmark requests need neither cache nor queue.
 * The cached listings, their recency list and the running reads share one lock, and the cleaner
 * works through a link object that can outlive the suggester.
 */
#include "pkg/suggestion/suggestion.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "pkg/base/log.h"
#include "pkg/base/quote.h"
#include "pkg/base/utf8.h"
#include "pkg/base/scopeexit.h"
#include "pkg/rt/task.h"
#include "pkg/suggestion/fuzzy.h"
#include "pkg/util/fileutil/fileutil.h"
#include "pkg/util/utilfn/utilfn.h"
#include "pkg/vconfig/watcher.h"
#include "pkg/vornbase/filepath.h"
#include "pkg/vornbase/vornbase.h"

namespace suggestion {

namespace {


std::string TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

fileutil::FileMode TypeOfDirent(int dirFd, const struct dirent* de) {
  switch (de->d_type) {
    case DT_DIR: return fileutil::kModeDir;
    case DT_LNK: return fileutil::kModeSymlink;
    case DT_FIFO: return fileutil::kModeNamedPipe;
    case DT_SOCK: return fileutil::kModeSocket;
    case DT_BLK: return fileutil::kModeDevice;
    case DT_CHR: return fileutil::kModeDevice | fileutil::kModeCharDevice;
    case DT_REG: return 0;
    default: break;
  }
  // Reached when the file system leaves d_type unknown. AT_SYMLINK_NOFOLLOW reports a link as a
  // link, as the DT_LNK case does. An entry that has vanished since it was read yields 0, the same
  // as a regular file.
  struct stat st {};
  if (::fstatat(dirFd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return fileutil::FileModeFromStat(st.st_mode) & fileutil::kModeType;
}

struct ScoredEntry {
  fileutil::DirEntry ent;
  int score = 0;
  std::vector<int> positions;
};

// a ranks before b: a higher score, or an equal score and a shorter name.
bool Better(const ScoredEntry& a, const ScoredEntry& b) {
  // Serves as heap order and as sort order. Length is in bytes, and entries equal in score and
  // length are equivalent, so neither displaces the other.
  if (a.score != b.score) return a.score > b.score;
  return a.ent.Name.size() < b.ent.Name.size();
}

// Sends the list's items into a new queue from a task of its own, until the
// list is done or ctx has ended, and then closes the queue.
DirEntryQueue FeedListing(const rt::Context& ctx, DirListing list) {
  DirEntryQueue queue = rt::MakeChan<DirEntryResult>(kListingQueueSize);
  // The task holds its own reference to the listing, so eviction from the cache while it feeds
  // does no harm. Items are copied because other requests may share the vector.
  rt::Go("suggestion:listingFeeder", [ctx, list = std::move(list), queue] {
    base::ScopeExit closeOnExit([&] { queue->Close(); });
    for (const DirEntryResult& item : *list) {
      // A send that could complete at once would do so on an ended context.
      if (ctx.Done() || queue->Send(DirEntryResult(item), ctx) != rt::ChanStatus::kOk) return;
    }
  });
  return queue;
}

}  // namespace

// Splits the query at its last slash: what stands before it picks the directory, what follows is
// the search term. With the working directory /home/u, "src/ma" gives /home/u/src, "src/" and
// "ma".
base::Result<ResolvedFileQuery> resolveFileQuery(std::string_view cwd, std::string_view query) {
  auto base = vornbase::ExpandHomeDir(cwd.empty() ? std::string_view("~") : cwd);
  if (!base) return base::Wrap(base.error(), "error expanding home dir");
  if (query.empty()) return ResolvedFileQuery{*base, "", ""};

  std::string q(query);
  // Only "~" and a leading "~/" mean home; "~user/x" stays relative. Once expanded, "~/doc" goes
  // through the absolute branch below, so its entries are shown with their full path.
  if (q == "~" || q.starts_with("~/")) {
    auto expanded = vornbase::ExpandHomeDir(q);
    if (!expanded) return base::Wrap(expanded.error(), "error expanding query home dir");
    if (q == "~" || q == "~/") return ResolvedFileQuery{*expanded, "~/", ""};
    q = *expanded;
  }

  if (q.starts_with("/")) {
    // Any run of slashes alone is the root; trimming it would leave nothing.
    if (q.find_first_not_of('/') == std::string::npos) return ResolvedFileQuery{"/", "/", ""};
    if (q.back() == '/') return ResolvedFileQuery{TrimTrailingSlashes(q), q, ""};
    std::string parent = vornbase::PathDir(q);
    return ResolvedFileQuery{parent, parent, vornbase::PathBase(q)};
  }

  if (q.back() == '/') return ResolvedFileQuery{TrimTrailingSlashes(vornbase::JoinPath(*base, q)), q, ""};
  size_t slash = q.rfind('/');
  if (slash == std::string::npos) return ResolvedFileQuery{*base, "", q};
  std::string before = q.substr(0, slash);
  std::string prefix = before;
  // For "a//b" the part before the last slash is "a/", which needs no second slash.
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  return ResolvedFileQuery{vornbase::JoinPath(*base, before), prefix, q.substr(slash + 1)};
}

base::Result<std::vector<DirEntryResult>> ReadDirListing(std::string_view dir, int64_t max) {
  std::string path(dir);
  // Non-blocking: a named pipe in the directory's place must not hang the read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::ErrnoError("open " + path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno; the later error paths do the same.
    int err = errno;
    ::close(fd);
    return base::ErrnoError("stat " + path, err);
  }
  if (!S_ISDIR(st.st_mode)) {
    ::close(fd);
    return base::Errorf("{} is not a directory", path);
  }
  // On success the stream owns fd and closedir closes it; on failure fd still has to be closed
  // here.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return base::ErrnoError("open " + path, err);
  }
  std::vector<DirEntryResult> out;
  size_t notUtf8 = 0;
  while (static_cast<int64_t>(out.size()) < max) {
    // readdir returns null both at the end and on failure. Only errno tells them apart, so it must
    // be zero before each call.
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (de == nullptr) {
      if (errno != 0) {
        int err = errno;
        ::closedir(d);
        return base::ErrnoError("readdirent " + path, err);
      }
      break;
    }
    std::string_view name = de->d_name;
    if (name == "." || name == "..") continue;
    // The reply's JSON would carry U+FFFD for the bad bytes: a name that
    // leads to another file, or to none.
    if (!base::ValidUtf8(name)) {
      ++notUtf8;
      continue;
    }
    DirEntryResult r;
    r.Entry.Name = std::string(name);
    r.Entry.Type = TypeOfDirent(::dirfd(d), de);
    out.push_back(std::move(r));
  }
  ::closedir(d);
  if (notUtf8 > 0) {
    base::Logf("suggestions: left out {} name(s) that are not valid UTF-8 in {}", notUtf8, base::Q(path));
  }
  // The parent entry is added after the limit was applied, so a max of 1000 can give 1001 items.
  if (vornbase::PathDir(path) != path) {
    DirEntryResult parent;
    parent.Entry.Name = "..";
    parent.Entry.Type = fileutil::kModeDir;
    out.push_back(std::move(parent));
  }
  return out;
}

bool IsValidBookmarkUrl(std::string_view url) {
  if (url.empty()) return false;
  // Unsigned on purpose: where char is signed, the bytes of non-ASCII characters would be negative
  // and fail the test against 0x20.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!isAlpha(url[0])) return false;
  for (char c : url.substr(0, colon)) {
    if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // An IPv6 host contains colons itself, so it is handled before the port is cut. "[::1]:80" has
  // its bracket at index 4 and passes; "[]" has it at 1 and fails.
  if (host.starts_with("[")) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    return close > 1;
  }
  if (size_t c = host.rfind(':'); c != std::string_view::npos) host = host.substr(0, c);
  return !host.empty();
}

// ---------------------------------------------------------------------------

struct Suggester::Flight {
  // Guards the outcome of one directory read. The caller that created the flight publishes result
  // and done under it, and the others sleep on cv until then.
  base::Mutex mu;
  base::CondVar cv;
  bool done GUARDED_BY(mu) = false;
  size_t joiners = 0;  // under the suggester's dirCacheLock_
  base::Result<DirListing> result GUARDED_BY(mu) = base::Error("listing not read");
};

// Ties the timer callback to the suggester without either keeping the other alive. The callback
// holds mu for the whole cleaning, then arms the next run; the destructor needs mu to clear owner,
// so the suggester cannot go away in the middle of a run.
struct Suggester::CleanerLink {
  base::Mutex mu;
  Suggester* owner GUARDED_BY(mu) = nullptr;  // null once the suggester is going away
  rt::TimerService* timers = nullptr;         // set before the link is shared
  rt::TimerService::TimerId id GUARDED_BY(mu) = 0;

  static void Schedule(const std::shared_ptr<CleanerLink>& link) REQUIRES(link->mu) {
    std::weak_ptr<CleanerLink> weak = link;
    link->id = link->timers->Schedule(kDirCacheCleanInterval, [weak] {
      auto l = weak.lock();
      if (!l) return;
      base::MutexLock lock(l->mu);
      if (l->owner == nullptr) return;
      l->owner->cleanCache();
      Schedule(l);
    });
  }
};

// clock_ is a reference, so a clock passed in must outlive the suggester. So must cleanerTimers,
// which the destructor still uses.
Suggester::Suggester(Options opts)
    : clock_(opts.clock != nullptr ? *opts.clock : rt::SystemClock()),
      reader_(opts.reader ? std::move(opts.reader) : DirReader(ReadDirListing)),
      iconLookup_(std::move(opts.iconLookup)),
      bookmarks_(std::move(opts.bookmarks)) {
  if (!bookmarks_) {
    bookmarks_ = [] {
      auto cfg = vconfig::GetWatcher()->GetFullConfig();
      return cfg.Bookmarks.value_or(std::map<std::string, vconfig::WebBookmark>{});
    };
  }
  if (opts.cleanerTimers != nullptr) {
    cleaner_ = std::make_shared<CleanerLink>();
    cleaner_->timers = opts.cleanerTimers;
    base::MutexLock lock(cleaner_->mu);
    cleaner_->owner = this;
    CleanerLink::Schedule(cleaner_);
  }
}

// Taking the lock waits for a cleaning in progress, and the cleared owner turns a callback that
// fires later into a no-op.
Suggester::~Suggester() {
  if (!cleaner_) return;
  base::MutexLock lock(cleaner_->mu);
  cleaner_->owner = nullptr;
  cleaner_->timers->Cancel(cleaner_->id);
}

// An expired entry is dropped on the way and reported as absent. A hit moves the key to the front
// of the recency list and leaves its expiry alone.
std::optional<DirListing> Suggester::getCache(const std::string& key) {
  base::MutexLock lock(dirCacheLock_);
  auto it = dirCache_.find(key);
  if (it == dirCache_.end()) return std::nullopt;
  // Strictly later: a listing stored at 0 s is still served at exactly 60 s.
  if (clock_.Now() > it->second.expiration) {
    dirCacheLru_.erase(it->second.lruElement);
    dirCache_.erase(it);
    return std::nullopt;
  }
  dirCacheLru_.splice(dirCacheLru_.begin(), dirCacheLru_, it->second.lruElement);
  return it->second.value;
}

// The map and the recency list must hold the same keys, with each lruElement pointing at its own
// node. Storing an existing key replaces the list, restarts its 60 s and evicts nothing.
void Suggester::setCache(const std::string& key, DirListing list) {
  base::MutexLock lock(dirCacheLock_);
  rt::TimePoint expiration = clock_.Now() + kDirCacheTtl;
  if (auto it = dirCache_.find(key); it != dirCache_.end()) {
    it->second.value = std::move(list);
    it->second.expiration = expiration;
    dirCacheLru_.splice(dirCacheLru_.begin(), dirCacheLru_, it->second.lruElement);
    return;
  }
  if (dirCacheLru_.size() >= kDirCacheMax) {
    // The back node supplies the key for this erase, so it can be popped only afterwards.
    dirCache_.erase(dirCacheLru_.back());
    dirCacheLru_.pop_back();
  }
  dirCacheLru_.push_front(key);
  dirCache_.emplace(key, CacheEntry{std::move(list), expiration, dirCacheLru_.begin()});
}

void Suggester::cleanCache() {
  base::MutexLock lock(dirCacheLock_);
  rt::TimePoint now = clock_.Now();
  for (auto it = dirCache_.begin(); it != dirCache_.end();) {
    if (now > it->second.expiration) {
      dirCacheLru_.erase(it->second.lruElement);
      it = dirCache_.erase(it);
    } else {
      ++it;
    }
  }
}

void Suggester::cacheDispose(std::string_view widgetId) {
  // The separator keeps widget "w1" from matching the keys of "w10".
  std::string prefix = std::string(widgetId) + "|";
  base::MutexLock lock(dirCacheLock_);
  for (auto it = dirCache_.begin(); it != dirCache_.end();) {
    if (it->first.starts_with(prefix)) {
      dirCacheLru_.erase(it->second.lruElement);
      it = dirCache_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t Suggester::CachedListings() {
  base::MutexLock lock(dirCacheLock_);
  return dirCache_.size();
}

// The caller doing the read is not counted, so four concurrent misses show 3. Once the read is
// over the flight is gone and this gives 0.
size_t Suggester::WaitingForRead(const std::string& key) {
  base::MutexLock lock(dirCacheLock_);
  auto it = flights_.find(key);
  return it == flights_.end() ? 0 : it->second->joiners;
}

base::Result<DirEntryQueue> Suggester::listDirectory(const rt::Context& ctx, std::string_view widgetId,
                                                     std::string_view dir, int64_t max) {
  auto list = readListing(widgetId, dir, max);
  if (!list) return list.error();
  return FeedListing(ctx, std::move(*list));
}

// The first caller to miss creates the flight and reads; those that miss meanwhile wait on it. max
// is not part of the key, so a cached or shared listing has the length its reader asked for.
base::Result<DirListing> Suggester::readListing(std::string_view widgetId, std::string_view dir, int64_t max) {
  std::string key = std::string(widgetId) + "|" + std::string(dir);
  if (auto hit = getCache(key)) return *hit;

  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    base::MutexLock lock(dirCacheLock_);
    auto& slot = flights_[key];
    if (!slot) {
      slot = std::make_shared<Flight>();
      leader = true;
    } else {
      ++slot->joiners;
    }
    flight = slot;
  }
  if (leader) {
    base::Result<DirListing> result = base::Error("listing not read");
    if (auto read = reader_(dir, max)) {
      result = DirListing(std::make_shared<const std::vector<DirEntryResult>>(std::move(*read)));
    } else {
      result = read.error();
    }
    {
      base::MutexLock lock(dirCacheLock_);
      // The flight leaves the table before its result is published. Callers already holding it
      // still get the result, while a later miss starts a new read, so a failure is not handed on
      // to it.
      flights_.erase(key);
    }
    {
      base::MutexLock lock(flight->mu);
      flight->result = std::move(result);
      flight->done = true;
    }
    flight->cv.NotifyAll();
  }
  base::Result<DirListing> result = base::Error("listing not read");
  {
    base::MutexLock lock(flight->mu);
    // The reading caller passes here too and finds done already set.
    flight->cv.Wait(flight->mu, [&]() REQUIRES(flight->mu) { return flight->done; });
    result = flight->result;
  }
  if (!result) return result.error();
  setCache(key, *result);
  return *result;
}

base::Result<kuvrpc::FetchSuggestionsResponse> Suggester::FetchSuggestions(const rt::Context& ctx,
                                                                           const kuvrpc::FetchSuggestionsData& data) {
  if (data.SuggestionType == "file") return fetchFileSuggestions(ctx, data);
  if (data.SuggestionType == "bookmark") return fetchBookmarkSuggestions(data);
  return base::Errorf("unsupported suggestion type: {}", base::Q(data.SuggestionType));
}

base::Result<kuvrpc::FetchSuggestionsResponse> Suggester::fetchFileSuggestions(
    const rt::Context& ctx, const kuvrpc::FetchSuggestionsData& data) {
  auto rq = resolveFileQuery(data.FileCwd, data.Query);
  if (!rq) return base::Wrap(rq.error(), "error resolving base dir");
  // Ends the feeder on every way out, also while it still has items.
  auto [listCtx, cancelList] = rt::WithCancel(ctx);
  // A copy: clang 14 cannot capture a structured binding.
  base::ScopeExit stopFeeder([cancel = cancelList] { cancel(); });
  auto items = listDirectory(listCtx, data.WidgetId, rq->baseDir, kMaxDirEntries);
  if (!items) return base::Wrap(items.error(), "error listing directory");

  std::u32string pattern;
  if (!rq->searchTerm.empty()) pattern = QueryRunes(rq->searchTerm);
  std::vector<ScoredEntry> heap;
  heap.reserve(kMaxSuggestions);
  int index = 0;
  // Recv yields nothing once the queue is closed and drained, at the end of the list or after the
  // context has ended. A cancelled request therefore returns what it has scored so far, without an
  // error.
  while (std::optional<DirEntryResult> item = (*items)->Recv()) {
    if (item->Err) return base::Wrap(*item->Err, "error reading directory");
    ScoredEntry se;
    se.ent = std::move(item->Entry);
    if (!pattern.empty()) {
      FuzzyResult m = FuzzyMatchText(se.ent.Name, pattern);
      ++index;
      if (m.score <= 0) continue;
      se.score = m.score;
      se.positions = std::move(m.positions);
    } else {
      // Scores count down from 50 to 1, so sorting by score gives back the listing order.
      se.score = static_cast<int>(kMaxSuggestions) - index;
      ++index;
    }
    // The heap's top is its worst entry.
    if (heap.size() < kMaxSuggestions) {
      heap.push_back(std::move(se));
      std::push_heap(heap.begin(), heap.end(), Better);
    } else if (Better(se, heap.front())) {
      std::pop_heap(heap.begin(), heap.end(), Better);
      heap.back() = std::move(se);
      std::push_heap(heap.begin(), heap.end(), Better);
    }
    // Later entries would score 0 or less, below all that are held. With a search term the best
    // match may come last, so the loop then runs to the end.
    if (pattern.empty() && heap.size() >= kMaxSuggestions) break;
  }
  std::sort(heap.begin(), heap.end(), Better);

  kuvrpc::FetchSuggestionsResponse resp;
  resp.ReqNum = data.ReqNum;
  if (heap.empty()) return resp;
  resp.Suggestions.emplace();
  resp.Suggestions->reserve(heap.size());
  for (ScoredEntry& se : heap) {
    const std::string& name = se.ent.Name;
    std::string fullPath = vornbase::JoinPath(rq->baseDir, name);
    std::string display = rq->prefix.empty() ? name : vornbase::JoinPath(rq->prefix, name);
    kuvrpc::SuggestionType s;
    s.Type = "file";
    s.SuggestionId = utilfn::QuickHashString(fullPath);
    // Positions count characters, as the matcher does, not bytes.
    const size_t displayChars = RuneCount(display);
    const size_t nameChars = RuneCount(name);
    // "src/main.cc" has 11 characters and "main.cc" has 7, so positions move by 4. Joining "sub/"
    // and ".." gives ".", shorter than the name, and the shift stays 0 instead of going negative.
    const int shift = displayChars > nameChars ? static_cast<int>(displayChars - nameChars) : 0;
    for (int p : se.positions) s.MatchPos.push_back(p + shift);
    s.Display = display;
    s.FileName = std::move(display);
    s.Score = se.score;
    s.FileMimeType = fileutil::DetectMimeTypeWithDirEnt(fullPath, &se.ent);
    s.FilePath = std::move(fullPath);
    resp.Suggestions->push_back(std::move(s));
  }
  return resp;
}

// The candidates point into the local map "all", which must stay unchanged until the response is
// built.
kuvrpc::FetchSuggestionsResponse Suggester::fetchBookmarkSuggestions(const kuvrpc::FetchSuggestionsData& data) {
  struct Candidate {
    const vconfig::WebBookmark* bm = nullptr;
    int score = 0;
    std::vector<int> matchPos, subMatchPos;
    size_t origIndex = 0;
  };
  std::map<std::string, vconfig::WebBookmark> all = bookmarks_();
  std::vector<std::pair<const std::string*, const vconfig::WebBookmark*>> valid;
  for (const auto& [key, bm] : all) {
    if (IsValidBookmarkUrl(bm.Url)) valid.emplace_back(&key, &bm);
  }
  // The key settles equal display orders, so the sequence is fixed. Its index later breaks ties
  // between equal scores, and orders everything when the query is empty and all scores are 0.
  std::sort(valid.begin(), valid.end(), [](const auto& a, const auto& b) {
    if (a.second->DisplayOrder != b.second->DisplayOrder) return a.second->DisplayOrder < b.second->DisplayOrder;
    return *a.first < *b.first;
  });

  std::vector<Candidate> kept;
  std::u32string pattern = QueryRunes(data.Query);
  for (size_t i = 0; i < valid.size(); ++i) {
    const vconfig::WebBookmark& bm = *valid[i].second;
    Candidate c{&bm, 0, {}, {}, i};
    if (!pattern.empty()) {
      if (!bm.Title.empty()) {
        FuzzyResult t = FuzzyMatchText(bm.Title, pattern);
        FuzzyResult u = FuzzyMatchText(bm.Url, pattern);
        // A match in either text is enough. Title positions belong to Display and URL positions to
        // SubText; without a title the URL is displayed, so its positions go to matchPos.
        c.score = std::max(t.score, u.score);
        if (c.score <= 0) continue;
        c.matchPos = std::move(t.positions);
        c.subMatchPos = std::move(u.positions);
      } else {
        FuzzyResult u = FuzzyMatchText(bm.Url, pattern);
        if (u.score <= 0) continue;
        c.score = u.score;
        c.matchPos = std::move(u.positions);
      }
    }
    kept.push_back(std::move(c));
  }
  std::sort(kept.begin(), kept.end(), [](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.origIndex < b.origIndex;
  });

  kuvrpc::FetchSuggestionsResponse resp;
  resp.ReqNum = data.ReqNum;
  if (kept.empty()) return resp;
  resp.Suggestions.emplace();
  // The cut comes after sorting, so the best 50 remain and icons are looked up only for those.
  for (size_t i = 0; i < kept.size() && i < kMaxSuggestions; ++i) {
    const Candidate& c = kept[i];
    kuvrpc::SuggestionType s;
    s.Type = "url";
    s.SuggestionId = utilfn::QuickHashString(c.bm->Url);
    s.Display = c.bm->Title.empty() ? c.bm->Url : c.bm->Title;
    if (!c.bm->Title.empty()) s.SubText = c.bm->Url;
    s.MatchPos.assign(c.matchPos.begin(), c.matchPos.end());
    s.SubMatchPos.assign(c.subMatchPos.begin(), c.subMatchPos.end());
    s.Score = c.score;
    s.UrlUrl = c.bm->Url;
    if (iconLookup_) s.IconSrc = iconLookup_(c.bm->Url);
    resp.Suggestions->push_back(std::move(s));
  }
  return resp;
}

}  // namespace suggestion
