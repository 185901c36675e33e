// File-name and bookmark suggestions for the host's completion widgets
// ("fetchsuggestions", "disposesuggestions").
//
// A file query is resolved against a working directory (resolveFileQuery)
// into the directory to list, the prefix shown before each entry name and a
// search term. The directory's first 1000 entries (in the order the file
// system yields them, plus a synthetic ".." below the root) are scored with
// the fuzzy matcher and the best 50 returned, best first and, among equal
// scores, shorter names first. Without a search term the first 50 entries
// come in listing order with the scores 50, 49, ...
//
// Listings are cached per widget and directory (key "<widget>|<dir>"): at
// most 20, each for 60 s from the read that filled it (hits do not extend
// it), least recently used evicted first, all of a widget dropped by
// cacheDispose. Concurrent misses on one key share a single read. Nothing is
// cached on failure. An optional cleaner drops expired listings every 60 s.
//
// A request takes its listing item by item from a queue of 50 that a feeder
// task of its own fills in listing order; the request ends the feeder when it
// is done (also early, without a search term), and so does the end of the
// request's context, so a cancelled request stops scoring within the 50
// items already queued.
//
// Bookmarks come from the configuration, are scored on title and URL, and
// carry the favicon the icon lookup gives for their URL.
//
// Thread safety: all members may be called from any task. One lock guards
// the cache; it is a leaf, never held across a directory read.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/base/mutex.h"
#include "pkg/base/result.h"
#include "pkg/kuvrpc/kuvrpctypes_conn.h"
#include "pkg/rt/chan.h"
#include "pkg/rt/clock.h"
#include "pkg/rt/context.h"
#include "pkg/rt/timer.h"
#include "pkg/util/fileutil/fileinfo.h"
#include "pkg/vconfig/vconfig.h"

namespace suggestion {

inline constexpr size_t kMaxSuggestions = 50;
inline constexpr int64_t kMaxDirEntries = 1000;
inline constexpr size_t kDirCacheMax = 20;
inline constexpr auto kDirCacheTtl = std::chrono::seconds(60);
inline constexpr auto kDirCacheCleanInterval = std::chrono::seconds(60);
inline constexpr size_t kListingQueueSize = 50;

struct ResolvedFileQuery {
  std::string baseDir;     // the directory to list
  std::string prefix;      // put before each entry name in the display
  std::string searchTerm;  // "" lists without filtering

  bool operator==(const ResolvedFileQuery&) const = default;
};

// Errors: "error expanding home dir: %w" (the working directory),
// "error expanding query home dir: %w" (a "~" query).
base::Result<ResolvedFileQuery> resolveFileQuery(std::string_view cwd, std::string_view query);

// One listed entry. Err is never set by the directory read itself.
struct DirEntryResult {
  fileutil::DirEntry Entry;
  std::optional<base::Error> Err;
};
using DirListing = std::shared_ptr<const std::vector<DirEntryResult>>;
using DirEntryQueue = rt::ChanPtr<DirEntryResult>;

// At most max entries of dir, unsorted, plus ".." (a directory) unless dir
// is its own parent. Errors: "open <dir>: <reason>", "<dir> is not a
// directory", "readdirent <dir>: <reason>". An empty directory lists as "..".
// Names that are not valid UTF-8 are left out (a reply would name another
// file), with one log line naming the directory.
base::Result<std::vector<DirEntryResult>> ReadDirListing(std::string_view dir, int64_t max);

class Suggester {
 public:
  using DirReader = std::function<base::Result<std::vector<DirEntryResult>>(std::string_view dir, int64_t max)>;
  using IconLookup = std::function<std::string(std::string_view url)>;
  using BookmarkSource = std::function<std::map<std::string, vconfig::WebBookmark>()>;

  struct Options {
    rt::Clock* clock = nullptr;               // null: the system clock
    DirReader reader;                         // null: ReadDirListing
    IconLookup iconLookup;                    // null: no icons
    BookmarkSource bookmarks;                 // null: the configuration watcher's
    rt::TimerService* cleanerTimers = nullptr;  // non-null: run the cleaner there
  };

  explicit Suggester(Options opts);
  ~Suggester();
  Suggester(const Suggester&) = delete;
  Suggester& operator=(const Suggester&) = delete;

  // "file" or "bookmark" (compared exactly); anything else fails with
  // "unsupported suggestion type: %q". File errors: "error resolving base dir:
  // %w", "error listing directory: %w", "error reading directory: %w".
  base::Result<kuvrpc::FetchSuggestionsResponse> FetchSuggestions(const rt::Context& ctx,
                                                                 const kuvrpc::FetchSuggestionsData& data);

  // Drops every listing cached for the widget.
  void cacheDispose(std::string_view widgetId) EXCLUDES(dirCacheLock_);

  // The listing of dir for the widget, from the cache or one shared read, as
  // a queue (kListingQueueSize items) that a feeder task ("suggestion:
  // listingFeeder") fills in listing order and closes once the list is done
  // or ctx has ended. The caller takes items until the queue is closed or
  // ends ctx; a feeder of an abandoned queue under a live ctx waits for ever.
  base::Result<DirEntryQueue> listDirectory(const rt::Context& ctx, std::string_view widgetId, std::string_view dir,
                                            int64_t max);

  std::optional<DirListing> getCache(const std::string& key) EXCLUDES(dirCacheLock_);
  void setCache(const std::string& key, DirListing list) EXCLUDES(dirCacheLock_);
  void cleanCache() EXCLUDES(dirCacheLock_);
  // For tests: listings held; callers waiting for the read of key that
  // another caller is doing.
  size_t CachedListings() EXCLUDES(dirCacheLock_);
  size_t WaitingForRead(const std::string& key) EXCLUDES(dirCacheLock_);

 private:
  struct Flight;
  struct CleanerLink;
  struct CacheEntry {
    DirListing value;
    rt::TimePoint expiration;
    std::list<std::string>::iterator lruElement;
  };

  base::Result<DirListing> readListing(std::string_view widgetId, std::string_view dir, int64_t max)
      EXCLUDES(dirCacheLock_);
  base::Result<kuvrpc::FetchSuggestionsResponse> fetchFileSuggestions(const rt::Context& ctx,
                                                                      const kuvrpc::FetchSuggestionsData& data);
  kuvrpc::FetchSuggestionsResponse fetchBookmarkSuggestions(const kuvrpc::FetchSuggestionsData& data);

  rt::Clock& clock_;
  DirReader reader_;
  IconLookup iconLookup_;
  BookmarkSource bookmarks_;
  rt::TimerService* cleanerTimers_;

  // Lock order: the cleaner link's lock, then dirCacheLock_.
  std::shared_ptr<CleanerLink> cleaner_;
  base::Mutex dirCacheLock_;
  std::unordered_map<std::string, CacheEntry> dirCache_ GUARDED_BY(dirCacheLock_);
  std::list<std::string> dirCacheLru_ GUARDED_BY(dirCacheLock_);  // most recently used first
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_ GUARDED_BY(dirCacheLock_);
};

// The bookmark URLs the search accepts: absolute, with a scheme and a host.
bool IsValidBookmarkUrl(std::string_view url);

}  // namespace suggestion
