/*
 * Answers the two suggestion commands of a connection server by passing them to one suggester
 * shared by the whole process, so a dispose acts on the same instance that served the fetches.
 */
#include "pkg/faviconcache/faviconcache.h"
#include "pkg/kuvrpc/kuvremote/kuvremote.h"
#include "pkg/rt/timer.h"
#include "pkg/suggestion/suggestion.h"

namespace kuvremote {

namespace {

// The process-wide suggester; its cache cleaner runs from the first request
// until the process exits.
suggestion::Suggester& DefaultSuggester() {
  // Allocated and never deleted, so no destructor at exit can pull it from under a running
  // request; initialisation of a local static is thread-safe.
  static suggestion::Suggester* s =
      new suggestion::Suggester(suggestion::Suggester::Options{
          .iconLookup = [](std::string_view url) { return faviconcache::GetFavicon(url); },
          .cleanerTimers = &rt::TimerService::Default()});
  return *s;
}

}  // namespace

base::Result<std::optional<kuvrpc::FetchSuggestionsResponse>> ServerImpl::FetchSuggestionsCommand(
    const rt::Context& ctx, const kuvrpc::FetchSuggestionsData& data) {
  auto r = DefaultSuggester().FetchSuggestions(ctx, data);
  if (!r) return r.error();
  // Success carries a value in the optional.
  return std::optional<kuvrpc::FetchSuggestionsResponse>(std::move(*r));
}

base::Result<> ServerImpl::DisposeSuggestionsCommand(const rt::Context&, const std::string& widgetId) {
  DefaultSuggester().cacheDispose(widgetId);
  return {};
}

}  // namespace kuvremote
