/*
 * Turns a page URL into a data URL with the site's icon, fetched over HTTPS and cached in memory
 * by host. FaviconCache::GetFavicon does not wait for the network: it returns what the cache
 * holds, perhaps stale or empty, and starts a background task if the entry is absent or too old,
 * so a later call sees the result. A host has at most one task at a time, and a channel limits how
 * many fetch at once. Cache and in-flight marks live in a block that the tasks share with the
 * cache object.
 */
#include "pkg/faviconcache/faviconcache.h"

#include <map>
#include <set>

#include "pkg/base/base64.h"
#include "pkg/base/log.h"
#include "pkg/base/mutex.h"
#include "pkg/base/quote.h"
#include "pkg/base/strings.h"
#include "pkg/faviconcache/httpresponse.h"
#include "pkg/faviconcache/httpsclient.h"
#include "pkg/rt/chan.h"
#include "pkg/rt/task.h"
#include "pkg/util/fileutil/sniff.h"

namespace faviconcache {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The one code-hosting site whose /favicon.ico is not its icon.
struct Target {
  std::string host;
  int port = 443;
  std::string path;
  // Used for error messages only; the connection is made from host, port and path.
  std::string url;
};

Target TargetFor(std::string_view host, int port) {
  if (host == "github.com" && port == 443) {
    return {"github.githubassets.com", 443, "/favicons/favicon.png",
            "https://github.githubassets.com/favicons/favicon.png"};
  }
  return {std::string(host), port, "/favicon.ico", FaviconURL(host, port)};
}

}  // namespace

base::Result<std::string> URLHostname(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return base::Error("invalid control character in URL");
  }
  std::string_view rest = url.substr(0, url.find('#'));
  // Looks for a scheme: a letter, then letters, digits, '+', '-' or '.', up to a colon. Any other
  // character ends the search with nothing removed, so "//host/x" stays whole. "localhost:8080"
  // reads as scheme "localhost" and ends with an empty host.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (i > 0 && (base::IsAsciiDigit(c) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return base::Error("missing protocol scheme");
      rest.remove_prefix(i + 1);
    }
    break;
  }
  rest = rest.substr(0, rest.find('?'));
  if (rest.substr(0, 2) != "//") return std::string();
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find('/'));
  // The last '@' counts, so one inside the user info does not cut the host short.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return base::Error("missing ']' in host");
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port.empty() && port.front() != ':') return base::Errorf("invalid port {} after host", base::Q(port));
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  // `port` still has its colon, for the error message; substr(1) skips it. A lone colon, as in
  // "host:", passes because no characters are left to check.
  if (!port.empty()) {
    for (char c : port.substr(1)) {
      if (!base::IsAsciiDigit(c)) return base::Errorf("invalid port {} after host", base::Q(port));
    }
  }
  return std::string(host);
}

std::string FaviconURL(std::string_view host, int port) {
  std::string h = host.find(':') != std::string_view::npos ? fmt::format("[{}]", host) : std::string(host);
  if (port != 443) h += fmt::format(":{}", port);
  return fmt::format("https://{}/favicon.ico", h);
}

base::Result<std::string> fetchFavicon(std::string_view hostIn, int port, rt::Duration timeout) {
  Target t = TargetFor(hostIn, port);
  if (t.host.empty()) return base::Errorf("error creating request for {}: no host", t.url);
  Deadline deadline(timeout);
  auto fetchErr = [&](const base::Error& e) { return base::Wrapf(e, "error fetching favicon from {}", t.url); };

  auto stream = HttpsGet(t.host, t.port, t.path, deadline);
  if (!stream) return fetchErr(stream.error());
  ResponseReader reader(**stream);
  auto head = reader.ReadHead();
  if (!head) return fetchErr(head.error());
  // Only 200 is accepted; a redirect such as 301 ends as an error here.
  if (head->status != 200) return base::Errorf("non-OK HTTP status: {} fetching {}", head->status, t.url);

  auto body = reader.ReadBody(*head, kMaxBodyLen);
  if (!body) return base::Wrapf(body.error(), "error reading favicon data from {}", t.url);
  // The figure reported is the size after base64 encoding, where 3 raw bytes count as 4.
  if (body->tooLarge) return base::Errorf("favicon too large: {} bytes", base::Base64EncodedLen(*body->tooLarge));

  std::string mime;
  if (auto ct = head->headers.find("content-type"); ct != head->headers.end()) mime = ct->second;
  if (mime.empty()) mime = std::string(fileutil::SniffMimeType(std::string_view(body->data).substr(0, fileutil::kSniffLen)));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  if (mime.rfind("image/", 0) != 0) return base::Errorf("unexpected MIME type: {}", mime);
  return fmt::format("data:{};base64,{}", mime, base::Base64Encode(body->data));
}

// Lock order: cacheMu and flightMu are leaves, never held together.
struct FaviconCache::Shared {
  // Not owned: a clock passed in Options must outlive the fetch tasks, which read it when they
  // store a result.
  rt::Clock* clock = nullptr;
  Fetcher fetch;
  base::Mutex cacheMu;
  std::map<std::string, FaviconCacheItem, std::less<>> cache GUARDED_BY(cacheMu);
  base::Mutex flightMu;
  base::CondVar flightDone;
  std::set<std::string, std::less<>> inFlight GUARDED_BY(flightMu);
  // Serves as a counting semaphore: a task sends a value to take a slot, waiting while the channel
  // is full, and receives one to give it back. The values carry no meaning.
  rt::ChanPtr<bool> slots = rt::MakeChan<bool>(kMaxConcurrentFetches);
};

FaviconCache::FaviconCache(Options opts) : s_(std::make_shared<Shared>()) {
  s_->clock = opts.clock != nullptr ? opts.clock : &rt::SystemClock();
  s_->fetch = opts.fetch ? std::move(opts.fetch) : Fetcher([](const std::string& host) { return fetchFavicon(host); });
}

FaviconCache::~FaviconCache() {
  base::MutexLock lock(s_->flightMu);
  // Waits without a time limit. The tasks keep Shared alive by themselves; the wait ensures that
  // the fetcher and clock from Options are no longer in use when the destructor returns.
  s_->flightDone.Wait(s_->flightMu, [&]() REQUIRES(s_->flightMu) { return s_->inFlight.empty(); });
}

std::optional<FaviconCacheItem> FaviconCache::GetFromCache(std::string_view host) {
  base::MutexLock lock(s_->cacheMu);
  auto it = s_->cache.find(host);
  if (it == s_->cache.end()) return std::nullopt;
  return it->second;
}

void FaviconCache::SetInCache(std::string_view host, FaviconCacheItem item) {
  base::MutexLock lock(s_->cacheMu);
  s_->cache.insert_or_assign(std::string(host), std::move(item));
}

void FaviconCache::triggerAsyncFetch(const std::string& host) {
  {
    base::MutexLock lock(s_->flightMu);
    // The mark is set before the task starts, so of two callers asking for the same host at once
    // only one gets past this line.
    if (!s_->inFlight.insert(host).second) return;
  }
  // Captures copies of the shared pointer and the host, not `this`.
  rt::Go("Favicon:triggerAsyncFetch", [s = s_, host] {
    (void)s->slots->Send(true);
    // Also on a panic: the slot and the in-flight mark go; nothing is stored.
    struct Release {
      Shared& s;
      const std::string& host;
      ~Release() {
        (void)s.slots->TryRecv();
        base::MutexLock lock(s.flightMu);
        s.inFlight.erase(host);
        s.flightDone.NotifyAll();
      }
    } release{*s, host};
    auto data = s->fetch(host);
    if (!data) base::Logf("triggerAsyncFetch: error fetching favicon for {}: {}\n", host, data.error().message());
    // A failure is stored too, as empty data with the current time, so a failing host is not tried
    // again until that entry goes stale.
    FaviconCacheItem item{data ? *data : std::string(), s->clock->WallNow()};
    // Locals are destroyed in reverse order: this lock goes first, then `release` takes flightMu,
    // so the two are not held together. It also means the result is in the cache before the host's
    // mark is cleared.
    base::MutexLock lock(s->cacheMu);
    s->cache.insert_or_assign(host, std::move(item));
  });
}

std::string FaviconCache::GetFavicon(std::string_view url) {
  auto host = URLHostname(url);
  if (!host) {
    base::Logf("GetFavicon: invalid URL {}: {}\n", base::Q(url), host.error().message());
    return "";
  }
  if (host->empty()) {
    base::Logf("GetFavicon: no hostname found in URL {}\n", base::Q(url));
    return "";
  }
  auto item = GetFromCache(*host);
  // An entry exactly kFreshness old already counts as stale.
  if (item && s_->clock->WallNow() - item->LastFetched < kFreshness) return item->Data;
  triggerAsyncFetch(*host);
  // Stale data is served while the refresh runs. If that refresh fails, its empty result replaces
  // the old icon and later calls return "".
  return item ? item->Data : std::string();
}

size_t FaviconCache::InFlight() {
  base::MutexLock lock(s_->flightMu);
  return s_->inFlight.size();
}

// The clock from Options plays no part in this wait. Once a host's mark is gone, a normally
// finished fetch has already stored its result.
bool FaviconCache::WaitIdle(rt::Duration realTimeout) {
  base::MutexLock lock(s_->flightMu);
  return s_->flightDone.WaitFor(s_->flightMu, realTimeout,
                                [&]() REQUIRES(s_->flightMu) { return s_->inFlight.empty(); });
}

// The first call builds the instance, and the language guarantees that this happens once even if
// several threads arrive together.
FaviconCache& Default() {
  // Never destroyed: fetch tasks may outlive any owner.
  static FaviconCache* cache = new FaviconCache(FaviconCache::Options{});
  return *cache;
}

std::string GetFavicon(std::string_view url) { return Default().GetFavicon(url); }

}  // namespace faviconcache
