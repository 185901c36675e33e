// Favicons for bookmark suggestions: a data URL ("data:<type>;base64,...")
// of a web site's /favicon.ico, or "" while none is known.
//
// A lookup never waits for the network. It answers from a per-host cache at
// once and, when the host has no entry or one 24 hours old or older, starts a
// background fetch (at most one per host, at most 5 at once; further ones
// wait for a slot in their own task). A fetch stores its result, or "" after
// a failure, before it releases its slot, so a failing host is asked again
// only after 24 hours. Entries are never evicted.
//
// The fetch is one HTTPS GET (httpsclient.h: TLS 1.2, the chain verified
// against the CA certificates of SSL_CERT_FILE and SSL_CERT_DIR, else the
// distribution's) whose response is read by httpresponse.h. Resolution,
// connection, handshake, request and the whole body share one 5-second
// deadline. Only 200 with an "image/" type (the Content-Type as sent, else
// sniffed from the body) of at most 196608 bytes (262144 Base64 characters)
// is accepted; the body is never read beyond one byte past that limit.
//
// Thread safety: all members may be called from any task. The cache lock and
// the in-flight lock are leaves, never held together or across input or
// output.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/result.h"
#include "pkg/rt/clock.h"

namespace faviconcache {

inline constexpr auto kFreshness = std::chrono::hours(24);
inline constexpr size_t kMaxConcurrentFetches = 5;
inline constexpr auto kFetchTimeout = std::chrono::seconds(5);
inline constexpr size_t kMaxBase64Len = 262144;
inline constexpr size_t kMaxBodyLen = kMaxBase64Len / 4 * 3;  // 196608

struct FaviconCacheItem {
  std::string Data;  // the data URL; "" after a failed fetch
  rt::WallTime LastFetched;
};

// The host name of a URL: without port, user information or IPv6 brackets,
// case kept; "" for a URL without an authority (no scheme, "mailto:x").
// Errors (unparsable URLs): "invalid control character in URL", "missing
// protocol scheme", "missing ']' in host", "invalid port %q after host".
base::Result<std::string> URLHostname(std::string_view url);

// Where a fetch goes: "https://<host>[:<port>]/favicon.ico", an IPv6 host in
// brackets, the port only when it is not 443.
std::string FaviconURL(std::string_view host, int port);

// One HTTPS GET of FaviconURL(host, port) under the deadline; the data URL.
// Errors: "error fetching favicon from %s: %w" (resolution, connection,
// handshake, request, response head), "non-OK HTTP status: %d fetching %s",
// "error reading favicon data from %s: %w", "favicon too large: %d bytes"
// (the Base64 length of the announced or read body), "unexpected MIME type: %s".
base::Result<std::string> fetchFavicon(std::string_view host, int port = 443, rt::Duration timeout = kFetchTimeout);

class FaviconCache {
 public:
  using Fetcher = std::function<base::Result<std::string>(const std::string& host)>;
  struct Options {
    rt::Clock* clock = nullptr;  // null: the system clock; dates the entries
    Fetcher fetch;               // null: fetchFavicon on port 443
  };
  explicit FaviconCache(Options opts);
  // Waits for the fetch tasks still running.
  ~FaviconCache();
  FaviconCache(const FaviconCache&) = delete;
  FaviconCache& operator=(const FaviconCache&) = delete;

  std::string GetFavicon(std::string_view url);
  std::optional<FaviconCacheItem> GetFromCache(std::string_view host);
  void SetInCache(std::string_view host, FaviconCacheItem item);
  void triggerAsyncFetch(const std::string& host);

  // For tests: hosts whose fetch is under way; a wait (bounded by real time)
  // until there are none; true when so.
  size_t InFlight();
  bool WaitIdle(rt::Duration realTimeout);

 private:
  struct Shared;
  std::shared_ptr<Shared> s_;
};

// The process-wide cache.
FaviconCache& Default();
std::string GetFavicon(std::string_view url);

}  // namespace faviconcache
