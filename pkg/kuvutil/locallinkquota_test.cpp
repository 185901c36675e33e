#include "pkg/kuvutil/locallinkquota.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kuvutil {
namespace {

using baseds::LinkId;
using baseds::NoLinkId;

// A quota and the links it counts: a link's last activity is its id in
// seconds (lower ids have been idle longer), and a link in busy goes after
// every idle one.
class QuotaFixture {
 public:
  std::set<LinkId> busy;
  LocalLinkQuota quota;

  LocalLinkQuota::Decision Admit(LinkId link, const std::string& credential) {
    return quota.admit(
        link, credential, [this](LinkId l) { return busy.contains(l); },
        [](LinkId l) { return rt::TimePoint{} + std::chrono::seconds(l); });
  }
  // Admits count links under credential, numbered on from the last one;
  // returns the first id.
  LinkId AdmitMany(const std::string& credential, size_t count) {
    const LinkId first = next_;
    for (size_t i = 0; i < count; ++i) {
      EXPECT_TRUE(Admit(next_++, credential).admitted) << credential;
    }
    return first;
  }
  LinkId Next() { return next_++; }

 private:
  LinkId next_ = 1;
};

TEST(LocalLinkQuotaTest, PerCredentialBoundAndTheGreediestGivesWay) {
  LocalLinkQuota quota;
  auto busy = [](baseds::LinkId id) { return id == 1; };
  auto lastActive = [](baseds::LinkId id) { return rt::TimePoint{} + std::chrono::seconds(id); };
  baseds::LinkId next = 1;
  for (size_t i = 0; i < kMaxLinksPerToken; ++i) ASSERT_TRUE(quota.admit(next++, "a", busy, lastActive).admitted);
  auto d = quota.admit(next++, "a", busy, lastActive);
  EXPECT_FALSE(d.admitted);
  EXPECT_EQ(d.refusal, "too many links for this token (at most 32)");
  for (int c = 0; quota.total() < kMaxLocalLinks; ++c) {
    const std::string cred = fmt::format("c{}", c);
    for (size_t i = 0; i < kMaxLinksPerToken - 2 && quota.total() < kMaxLocalLinks; ++i) {
      ASSERT_TRUE(quota.admit(next++, cred, busy, lastActive).admitted);
    }
  }
  // "a" holds the most; its longest idle link is 2 (1 is busy).
  d = quota.admit(next++, "z", busy, lastActive);
  EXPECT_TRUE(d.admitted);
  EXPECT_EQ(d.evicted, 2);
  EXPECT_EQ(quota.countOf("a"), kMaxLinksPerToken - 1);
  EXPECT_EQ(quota.total(), kMaxLocalLinks);
  quota.leave(1);
  EXPECT_EQ(quota.credentialOf(1), nullptr);
}

TEST(LocalLinkQuotaTest, OneCredentialAtItsBoundKeepsNoOtherOut) {
  QuotaFixture f;
  const LinkId firstOfA = f.AdmitMany("greedy", kMaxLinksPerToken);
  auto d = f.Admit(f.Next(), "greedy");
  EXPECT_FALSE(d.admitted);
  EXPECT_EQ(d.refusal, "too many links for this token (at most 32)");
  EXPECT_EQ(d.evicted, NoLinkId);
  // Honest clients of other credentials come in beside it, and none of
  // greedy's links was taken for them.
  f.AdmitMany("honest", 3);
  EXPECT_EQ(f.quota.countOf("greedy"), kMaxLinksPerToken);
  EXPECT_EQ(f.quota.countOf("honest"), 3u);
  // A link that leaves makes room for that credential's next one; leaving
  // twice, or a link never counted, changes nothing.
  f.quota.leave(firstOfA);
  f.quota.leave(firstOfA);
  f.quota.leave(9999);
  EXPECT_EQ(f.quota.total(), kMaxLinksPerToken - 1 + 3);
  EXPECT_TRUE(f.Admit(f.Next(), "greedy").admitted);
  ASSERT_NE(f.quota.credentialOf(firstOfA + 1), nullptr);
  EXPECT_EQ(*f.quota.credentialOf(firstOfA + 1), "greedy");
}

TEST(LocalLinkQuotaTest, WhenAllAreFullTheLongestIdleLinkOfTheGreediestGivesWay) {
  // Each case fills the quota with its credentials, in order (so the first
  // credential's links have been idle longest), and then a newcomer of
  // "new" asks; victim indexes the links of the first credential.
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::string, size_t>> layout;
    std::vector<size_t> busyOfFirst;
    bool admitted;
    size_t victim;
  };
  const auto repeat = [](size_t creds, size_t each, std::vector<std::pair<std::string, size_t>> tail) {
    std::vector<std::pair<std::string, size_t>> v;
    for (size_t k = 0; k < creds; ++k) v.emplace_back(fmt::format("c{}", k), each);
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  std::vector<size_t> allOfFirst;
  for (size_t i = 0; i < kMaxLinksPerToken; ++i) allOfFirst.push_back(i);
  const Case kCases[] = {
      {"the longest idle goes", repeat(16, 32, {}), {}, true, 0},
      {"busy links are passed over, however idle", repeat(16, 32, {}), {0, 1, 2}, true, 3},
      {"a newcomer holding fewer gets in", repeat(15, 32, {{"new", 31}, {"filler", 1}}), {}, true, 0},
      {"the greediest gives way, not the one idle longest",
       [] {
         std::vector<std::pair<std::string, size_t>> v{{"c0", 20}};
         for (size_t k = 1; k < 16; ++k) v.emplace_back(fmt::format("c{}", k), k == 15 ? 32 : 30);
         v.emplace_back("filler-a", 20);
         v.emplace_back("filler-b", 20);
         return v;
       }(),
       {}, true, 20 + 14 * 30},  // the first link of c15, counted from c0's first
      {"a newcomer holding as many is refused", repeat(31, 16, {{"new", 16}}), {}, false, 0},
      {"all of the greediest are busy: the one silent longest goes", repeat(1, 32, {{"a", 30}, {"b", 30}, {"c", 30}, {"d", 30}, {"e", 30},
                                                        {"f", 30}, {"g", 30}, {"h", 30}, {"i", 30}, {"j", 30},
                                                        {"k", 30}, {"l", 30}, {"m", 30}, {"n", 30}, {"o", 30},
                                                        {"p", 30}}),
       allOfFirst, true, 0},
      {"an idle link goes before every busy one, however much longer silent",
       repeat(16, 32, {}), [] {
         std::vector<size_t> v;
         for (size_t i = 0; i + 1 < kMaxLinksPerToken; ++i) v.push_back(i);
         return v;
       }(), true, kMaxLinksPerToken - 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QuotaFixture f;
    const LinkId first = 1;
    for (size_t i : c.busyOfFirst) f.busy.insert(first + i);
    for (const auto& [cred, n] : c.layout) f.AdmitMany(cred, n);
    ASSERT_EQ(f.quota.total(), kMaxLocalLinks);
    const size_t held = f.quota.countOf("new");

    const LinkId newcomer = f.Next();
    auto d = f.Admit(newcomer, "new");
    EXPECT_EQ(d.admitted, c.admitted) << d.refusal;
    EXPECT_EQ(f.quota.total(), kMaxLocalLinks);
    if (c.admitted) {
      EXPECT_EQ(d.evicted, first + c.victim);
      EXPECT_EQ(f.quota.credentialOf(d.evicted), nullptr);
      ASSERT_NE(f.quota.credentialOf(newcomer), nullptr);
      EXPECT_EQ(*f.quota.credentialOf(newcomer), "new");
      EXPECT_EQ(f.quota.countOf("new"), held + 1);
    } else {
      EXPECT_EQ(d.refusal, "too many local links (at most 512)");
      EXPECT_EQ(d.evicted, NoLinkId);
      EXPECT_EQ(f.quota.credentialOf(newcomer), nullptr);
      EXPECT_EQ(f.quota.countOf("new"), held);
    }
  }
}

TEST(LocalLinkQuotaTest, AmongEquallyGreedyCredentialsTheLongestIdleLinkGoesWhicheverHoldsIt) {
  // Sixteen credentials of 32 links fill the quota. In each case every link
  // of all but one credential is busy; whatever order the credentials are
  // kept in, the newcomer gets in and the idle one's oldest link goes.
  for (int idle = 0; idle < 16; ++idle) {
    SCOPED_TRACE(fmt::format("idle credential c{}", idle));
    QuotaFixture f;
    std::vector<LinkId> firstOf;
    for (int k = 0; k < 16; ++k) firstOf.push_back(f.AdmitMany(fmt::format("c{}", k), kMaxLinksPerToken));
    for (int k = 0; k < 16; ++k) {
      if (k == idle) continue;
      for (size_t i = 0; i < kMaxLinksPerToken; ++i) f.busy.insert(firstOf[k] + i);
    }
    auto d = f.Admit(f.Next(), "new");
    EXPECT_TRUE(d.admitted) << d.refusal;
    EXPECT_EQ(d.evicted, firstOf[idle]);
  }
  // With every link idle, the one idle longest of all goes.
  QuotaFixture f;
  for (int k = 0; k < 16; ++k) f.AdmitMany(fmt::format("c{}", k), kMaxLinksPerToken);
  EXPECT_EQ(f.Admit(f.Next(), "new").evicted, 1);
  // And with every link busy, the one silent longest of all: a busy link
  // orders the choice, it never keeps a newcomer out.
  QuotaFixture all;
  for (int k = 0; k < 16; ++k) all.AdmitMany(fmt::format("c{}", k), kMaxLinksPerToken);
  for (LinkId l = 1; l <= static_cast<LinkId>(kMaxLocalLinks); ++l) all.busy.insert(l);
  auto d = all.Admit(all.Next(), "new");
  EXPECT_TRUE(d.admitted) << d.refusal;
  EXPECT_EQ(d.evicted, 1);
}

TEST(LocalLinkQuotaTest, ALinkCountedAgainMovesToItsNewCredential) {
  QuotaFixture f;
  const LinkId link = f.AdmitMany("a", 2);
  ASSERT_TRUE(f.Admit(link, "b").admitted);
  EXPECT_EQ(f.quota.countOf("a"), 1u);
  EXPECT_EQ(f.quota.countOf("b"), 1u);
  EXPECT_EQ(f.quota.total(), 2u);
  f.quota.leave(link);
  EXPECT_EQ(f.quota.countOf("b"), 0u);
  EXPECT_EQ(f.quota.countOf("a"), 1u);
  EXPECT_EQ(f.quota.total(), 1u);
}

}  // namespace
}  // namespace kuvutil
