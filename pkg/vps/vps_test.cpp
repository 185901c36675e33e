/*
 * Checks the JSON form and scope comparison of events, then drives a broker through publishing,
 * persisting, route matching and unsubscribing. Tests that need subscribers write them into
 * Subscriptions under Lock, and give the lock up at the end of an inner block before calling a
 * method that takes it itself. Results are read back from the broker's maps or from a client that
 * records what it was sent. Each test builds its own BrokerType except the last, which uses the
 * process-wide one.
 */
#include "pkg/vps/vps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vps {
namespace {

using ::testing::UnorderedElementsAre;

// Copies the route id, because a view need not outlive the call. The list is read right after
// Publish, so the test relies on delivery being finished when Publish returns.
struct RecordingClient : BrokerClient {
  std::vector<std::pair<std::string, std::string>> sent;  // route id, event name
  void SendEvent(std::string_view routeId, const VornEvent& event) override {
    sent.emplace_back(std::string(routeId), event.Event);
  }
};

TEST(VornEventTest, WireFormAndExactScopes) {
  // Only the name is set, so the empty scopes and sender, the zero persist and the null data all
  // drop out.
  EXPECT_EQ(json::Marshal(VornEvent{"blockclose"}), R"({"event":"blockclose"})");
  VornEvent full{"badge", {"block:1"}, "me", 3, json::Value(json::Object{{"x", json::Value(1)}})};
  EXPECT_EQ(json::Marshal(full), R"({"event":"badge","scopes":["block:1"],"sender":"me","persist":3,"data":{"x":1}})");
  EXPECT_EQ(json::Unmarshal<VornEvent>(json::Marshal(full)).value(), full);
  EXPECT_EQ(json::Marshal(SubscriptionRequest{"blockclose", {}, true}), R"({"event":"blockclose","allscopes":true})");

  EXPECT_TRUE(full.HasScope("block:1"));
  // "block:10" begins with "block:1", so a prefix comparison would wrongly succeed here.
  EXPECT_FALSE((VornEvent{"e", {"block:10"}}.HasScope("block:1")));
  EXPECT_FALSE(full.HasScope("block:10"));
}

TEST(BrokerTest, PersistKeepsAtMostTheLimitPerNameAndScopeAlsoUnderTheEmptyScope) {
  BrokerType b;
  // Each event asks for 10000, so the cap of 4096 applies: 4100 - 4096 = 4 are dropped, leaving 4
  // to 4099.
  for (int i = 0; i < 4100; ++i) b.Publish(VornEvent{"sysinfo", {"conn:a"}, "", 10000, json::Value(i)});
  base::MutexLock lock(b.Lock);
  for (const char* scope : {"conn:a", ""}) {
    SCOPED_TRACE(scope);
    const auto& events = b.PersistedEvents.at(persistKey{"sysinfo", scope}).Events;
    ASSERT_EQ(events.size(), 4096u);
    EXPECT_EQ(events.front()->Data, json::Value(4));  // the oldest four dropped
    EXPECT_EQ(events.back()->Data, json::Value(4099));
  }
  EXPECT_EQ(b.PersistedEvents.size(), 2u);
}

TEST(BrokerTest, AnEventWithASmallerPersistShrinksItsList) {
  BrokerType b;
  // Without scopes, the events are kept under the empty scope alone.
  for (int i = 0; i < 5; ++i) b.persistEvent(VornEvent{"e", {}, "", 5, json::Value(i)});
  // Adding 5 makes six events; the limit of 2 then leaves 4 and 5.
  b.persistEvent(VornEvent{"e", {}, "", 2, json::Value(5)});
  b.persistEvent(VornEvent{"e", {}, "", 0, json::Value(6)});  // nothing kept
  base::MutexLock lock(b.Lock);
  const auto& events = b.PersistedEvents.at(persistKey{"e", ""}).Events;
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]->Data, json::Value(4));
  EXPECT_EQ(events[1]->Data, json::Value(5));
}

TEST(BrokerTest, MatchingRoutesComeOnceFromAllScopeAndPatternSubscriptions) {
  BrokerType b;
  {
    base::MutexLock lock(b.Lock);
    BrokerSubscription& s = b.Subscriptions["blockclose"];
    s.AllSubs = {"proc:all"};
    s.ScopeSubs["block:1"] = {"proc:x"};
    s.ScopeSubs["block:2"] = {"proc:x", "proc:two"};
    s.StarSubs["block:*"] = {"proc:x"};
    s.StarSubs["tab:*"] = {"proc:tab"};
    // "*" stays within one ":" segment while "**" crosses them: "block:1:sub" below matches only
    // this pattern.
    s.StarSubs["block:**"] = {"proc:deep"};
  }
  // proc:x qualifies through both exact scopes and through "block:*", yet is listed once.
  EXPECT_THAT(b.getMatchingRouteIds(VornEvent{"blockclose", {"block:1", "block:2"}}),
              UnorderedElementsAre("proc:all", "proc:x", "proc:two", "proc:deep"));
  EXPECT_THAT(b.getMatchingRouteIds(VornEvent{"blockclose", {"block:1:sub"}}),
              UnorderedElementsAre("proc:all", "proc:deep"));
  // Subscriptions are looked up by event name first, so even an all-scope route gets nothing for
  // another name.
  EXPECT_TRUE(b.getMatchingRouteIds(VornEvent{"other", {"block:1"}}).empty());

  auto client = std::make_shared<RecordingClient>();
  b.SetClient(client);
  b.Publish(VornEvent{"blockclose", {"tab:9"}});
  EXPECT_THAT(client->sent, UnorderedElementsAre(std::pair<std::string, std::string>("proc:all", "blockclose"),
                                                 std::pair<std::string, std::string>("proc:tab", "blockclose")));
}

TEST(BrokerTest, UnsubscribeAllRemovesEmptiedScopesPatternsAndNames) {
  BrokerType b;
  {
    base::MutexLock lock(b.Lock);
    b.Subscriptions["a"].ScopeSubs["block:1"] = {"proc:1"};
    b.Subscriptions["a"].ScopeSubs["block:2"] = {"proc:1", "proc:2"};
    b.Subscriptions["a"].StarSubs["block:*"] = {"proc:1", "proc:1"};
    // The only route of this name, so the whole entry must go.
    b.Subscriptions["b"].AllSubs = {"proc:1"};
  }
  b.UnsubscribeAll("proc:1");
  base::MutexLock lock(b.Lock);
  ASSERT_EQ(b.Subscriptions.count("b"), 0u);
  const BrokerSubscription& a = b.Subscriptions.at("a");
  EXPECT_EQ(a.ScopeSubs.count("block:1"), 0u);
  EXPECT_EQ(a.ScopeSubs.at("block:2"), std::vector<std::string>{"proc:2"});
  EXPECT_EQ(a.StarSubs.at("block:*"), std::vector<std::string>{"proc:1"});  // only the first occurrence goes
}

TEST(BrokerTest, PublishWithoutClientDeliversNothingAndStillPersists) {
  // Shared by the whole process: what is persisted here outlives the test.
  BrokerType& b = GlobalBroker();
  EXPECT_EQ(b.GetClient(), nullptr);
  b.Publish(VornEvent{"route:up", {"proc:z"}});
  b.Publish(VornEvent{"kept", {"proc:z"}, "", 1});
  base::MutexLock lock(b.Lock);
  EXPECT_EQ(b.PersistedEvents.count(persistKey{"route:up", "proc:z"}), 0u);
  EXPECT_EQ(b.PersistedEvents.count(persistKey{"kept", "proc:z"}), 1u);
}

}  // namespace
}  // namespace vps
