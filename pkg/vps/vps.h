// Events: the VornEvent record, subscription requests, and the
// publish/subscribe broker.
//
// The host keeps the subscriptions of the whole network and delivers events;
// endpoints publish with "eventpublish", subscribe with "eventsub" and receive
// "eventrecv" (kuvutil::EventListener). BrokerType is the broker a root router
// would run: subscriptions are lists of route ids, and events are delivered
// through a BrokerClient (the router's SendEvent). No router of this system is
// root, so GlobalBroker() has no client and no subscriptions here; it only
// keeps what Persist asks for.
//
// Thread safety: VornEvent and SubscriptionRequest are plain values. A
// BrokerType may be used from any thread; Lock guards its three other fields,
// is a leaf, and is never held while the client is called.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/mutex.h"
#include "pkg/json/json.h"

namespace vps {

// An event with what it concerns (scopes: usually object references in their
// text form, or a connection name).
struct VornEvent {
  std::string Event;                // "blockclose", "badge", "sysinfo", "route:up", ...
  std::vector<std::string> Scopes;
  std::string Sender;
  int64_t Persist = 0;              // how many past events of this name and scope a broker keeps
  json::Value Data;                 // the payload; null is left out

  // True when scope is one of Scopes, compared exactly.
  bool HasScope(std::string_view scope) const;

  static constexpr std::string_view kJsonTypeName = "vps.VornEvent";
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("event", &VornEvent::Event),
                        json::Field("scopes", &VornEvent::Scopes, json::kOmitEmpty),
                        json::Field("sender", &VornEvent::Sender, json::kOmitEmpty),
                        json::Field("persist", &VornEvent::Persist, json::kOmitEmpty),
                        json::Field("data", &VornEvent::Data, json::kOmitEmpty));
  }
  friend bool operator==(const VornEvent&, const VornEvent&) = default;
};

// The argument of "eventsub".
struct SubscriptionRequest {
  std::string Event;
  std::vector<std::string> Scopes;
  bool AllScopes = false;

  static constexpr std::string_view kJsonTypeName = "vps.SubscriptionRequest";
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("event", &SubscriptionRequest::Event),
                        json::Field("scopes", &SubscriptionRequest::Scopes, json::kOmitEmpty),
                        json::Field("allscopes", &SubscriptionRequest::AllScopes, json::kOmitEmpty));
  }
  friend bool operator==(const SubscriptionRequest&, const SubscriptionRequest&) = default;
};

// Delivers one event to one route; implemented by the router.
class BrokerClient {
 public:
  virtual ~BrokerClient() = default;
  virtual void SendEvent(std::string_view routeId, const VornEvent& event) = 0;
};

// The subscribers of one event name.
struct BrokerSubscription {
  std::vector<std::string> AllSubs;                            // every scope
  std::map<std::string, std::vector<std::string>> ScopeSubs;   // exact scope -> route ids
  std::map<std::string, std::vector<std::string>> StarSubs;    // scope pattern -> route ids

  bool IsEmpty() const { return AllSubs.empty() && ScopeSubs.empty() && StarSubs.empty(); }
};

struct persistKey {
  std::string Event;
  std::string Scope;
  friend auto operator<=>(const persistKey&, const persistKey&) = default;
};

struct persistEventWrap {
  std::deque<std::shared_ptr<const VornEvent>> Events;  // oldest first
};

// At most this many past events are kept per name and scope.
inline constexpr int64_t kMaxPersist = 4096;

class BrokerType {
 public:
  // Guards Client, Subscriptions and PersistedEvents. Callers that fill or
  // read the maps directly (there is no subscribe operation here) hold it.
  base::Mutex Lock;
  std::shared_ptr<BrokerClient> Client GUARDED_BY(Lock);
  std::map<std::string, BrokerSubscription> Subscriptions GUARDED_BY(Lock);
  std::map<persistKey, persistEventWrap> PersistedEvents GUARDED_BY(Lock);

  std::shared_ptr<BrokerClient> GetClient() EXCLUDES(Lock);
  void SetClient(std::shared_ptr<BrokerClient> client) EXCLUDES(Lock);

  // Keeps the event when Persist is above 0, then, when there is a client,
  // sends it to every matching route (in no defined order), outside the lock.
  void Publish(const VornEvent& event) EXCLUDES(Lock);

  // Removes the route from every subscription; scopes, patterns and event
  // names left without routes are removed.
  void UnsubscribeAll(std::string_view routeId) EXCLUDES(Lock);

  // Keeps a copy of the event under (name, scope) for each of its scopes and
  // for the empty scope, at most min(Persist, kMaxPersist) per key, the
  // oldest dropped first. The event's own Persist sets the limit, so a
  // smaller one shrinks the list.
  void persistEvent(const VornEvent& event) EXCLUDES(Lock);

  // The routes subscribed to the event: all-scope routes, routes of each
  // exact scope, and routes of each pattern that matches a scope
  // (utilfn::StarMatchString with ":"), each once, in no defined order.
  std::vector<std::string> getMatchingRouteIds(const VornEvent& event) EXCLUDES(Lock);
};

// The process-wide broker.
BrokerType& GlobalBroker();

}  // namespace vps
