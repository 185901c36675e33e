/*
 * Routes published events to subscribers and keeps recent ones per event name and scope. Publish
 * first records the event if it asks to persist, then gathers the matching routes and sends to
 * each through the current client. One mutex guards the client, the subscriptions and the stored
 * events.
 */
#include "pkg/vps/vps.h"

#include <algorithm>
#include <set>

#include "pkg/util/utilfn/utilfn.h"

namespace vps {

bool VornEvent::HasScope(std::string_view scope) const {
  return std::find(Scopes.begin(), Scopes.end(), scope) != Scopes.end();
}

std::shared_ptr<BrokerClient> BrokerType::GetClient() {
  base::MutexLock lock(Lock);
  return Client;
}

void BrokerType::SetClient(std::shared_ptr<BrokerClient> client) {
  base::MutexLock lock(Lock);
  Client = std::move(client);
}

void BrokerType::Publish(const VornEvent& event) {
  // Runs before the client check, so events are kept even while no client is set.
  if (event.Persist > 0) persistEvent(event);
  // The lock is released on return, so SendEvent runs without it, and the shared pointer keeps the
  // client alive if SetClient replaces it meanwhile.
  std::shared_ptr<BrokerClient> client = GetClient();
  if (!client) return;
  for (const std::string& routeId : getMatchingRouteIds(event)) client->SendEvent(routeId, event);
}

void BrokerType::persistEvent(const VornEvent& event) {
  auto copy = std::make_shared<const VornEvent>(event);
  const int64_t n = std::min(event.Persist, kMaxPersist);
  if (n < 1) return;
  // A set, so a scope listed twice stores the event once.
  std::set<std::string> scopes(event.Scopes.begin(), event.Scopes.end());
  scopes.insert("");
  base::MutexLock lock(Lock);
  for (const std::string& scope : scopes) {
    persistEventWrap& wrap = PersistedEvents[persistKey{event.Event, scope}];
    // The lists share one copy. Each is then cut to this event's own limit: with n = 2, a list of
    // five becomes six and is trimmed to the newest two.
    wrap.Events.push_back(copy);
    while (static_cast<int64_t>(wrap.Events.size()) > n) wrap.Events.pop_front();
  }
}

std::vector<std::string> BrokerType::getMatchingRouteIds(const VornEvent& event) {
  // A route matched in several ways appears once, so it gets the event once.
  std::set<std::string> ids;
  {
    base::MutexLock lock(Lock);
    auto it = Subscriptions.find(event.Event);
    if (it == Subscriptions.end()) return {};
    const BrokerSubscription& sub = it->second;
    ids.insert(sub.AllSubs.begin(), sub.AllSubs.end());
    for (const std::string& scope : event.Scopes) {
      if (auto s = sub.ScopeSubs.find(scope); s != sub.ScopeSubs.end()) ids.insert(s->second.begin(), s->second.end());
      for (const auto& [pattern, routes] : sub.StarSubs) {
        if (utilfn::StarMatchString(pattern, scope, ":")) ids.insert(routes.begin(), routes.end());
      }
    }
  }
  return std::vector<std::string>(ids.begin(), ids.end());
}

namespace {

// Removes the first occurrence of routeId from each list of m, and the lists
// that become empty.
void RemoveFromEach(std::map<std::string, std::vector<std::string>>& m, std::string_view routeId) {
  for (auto it = m.begin(); it != m.end();) {
    it->second = utilfn::RemoveElemFromSlice(it->second, routeId);
    // erase returns the next iterator, which keeps the loop valid after a removal.
    it = it->second.empty() ? m.erase(it) : std::next(it);
  }
}

}  // namespace

void BrokerType::UnsubscribeAll(std::string_view routeId) {
  base::MutexLock lock(Lock);
  for (auto it = Subscriptions.begin(); it != Subscriptions.end();) {
    BrokerSubscription& sub = it->second;
    sub.AllSubs = utilfn::RemoveElemFromSlice(sub.AllSubs, routeId);
    RemoveFromEach(sub.StarSubs, routeId);
    RemoveFromEach(sub.ScopeSubs, routeId);
    it = sub.IsEmpty() ? Subscriptions.erase(it) : std::next(it);
  }
}

BrokerType& GlobalBroker() {
  static BrokerType* broker = new BrokerType();  // lives for the process
  return *broker;
}

}  // namespace vps
