/*
 * Checks parsing against one known UUID in each accepted form, the exact error text for malformed
 * input, and the version, variant and uniqueness of generated ids. The version 7 tests read the
 * time back out of the bytes and compare successive values, first from one thread and then from
 * several at once.
 */
#include "pkg/base/uuid.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace base {
namespace {

constexpr std::string_view kCanonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

TEST(UuidTest, ParsesEveryAcceptedForm) {
  const std::string_view kForms[] = {
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
      "6ba7b8109dad11d180b400c04fd430c8",
      "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
      "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "URN:UUID:6Ba7b810-9dad-11d1-80b4-00c04fd430c8",
  };
  for (std::string_view form : kForms) {
    SCOPED_TRACE(form);
    auto u = UUID::Parse(form);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->String(), kCanonical);
    // The version is the first digit of the third group, 11d1.
    EXPECT_EQ(u->Version(), 1);
  }
}

TEST(UuidTest, RejectsMalformedText) {
  struct Case {
    std::string_view in, err;
  };
  // Lengths 35 and 37 fail on size alone. The other non-empty inputs have an accepted length, so
  // they reach the checks of dashes, digits, brackets or prefix; in the fifth case only the first
  // dash is out of place.
  const Case kCases[] = {
      {"", "invalid UUID length: 0"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", "invalid UUID length: 35"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8a", "invalid UUID length: 37"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", "invalid UUID format"},
      {"6ba7b8109-dad-11d1-80b4-00c04fd430c8", "invalid UUID format"},
      {"6ba7b810-9dad-11d1-80b4+00c04fd430c8", "invalid UUID format"},
      {"6ba7b8109dad11d180b400c04fd430cx", "invalid UUID format"},
      {"(6ba7b810-9dad-11d1-80b4-00c04fd430c8)", "invalid UUID format"},
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8]", "invalid UUID format"},
      {"urn:uuix:6ba7b810-9dad-11d1-80b4-00c04fd430c8", R"(invalid urn prefix: "urn:uuix:")"},
      {"urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430cZ", "invalid UUID format"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto u = UUID::Parse(c.in);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message(), c.err);
  }
}

// The mask keeps the top two bits of byte 8, which must be 10; the other six are random.
void ExpectRfcVariant(const UUID& u) { EXPECT_EQ(u.bytes()[8] & 0xC0, 0x80) << u.String(); }

TEST(UuidTest, NewV4IsRandomVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    UUID u = UUID::NewV4();
    EXPECT_EQ(u.Version(), 4);
    ExpectRfcVariant(u);
    const std::string s = u.String();
    // An ASSERT, since the next line indexes into the string.
    ASSERT_EQ(s.size(), 36u);
    EXPECT_EQ(s[14], '4');
    auto back = UUID::Parse(s);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, u);
    EXPECT_TRUE(seen.insert(s).second);
  }
  EXPECT_TRUE(UUID().IsNil());
  EXPECT_EQ(UUID().String(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(fmt::format("{}", *UUID::Parse(kCanonical)), kCanonical);
}

// Reverses the byte order NewV7 writes: the first six bytes, most significant first, are the
// milliseconds.
uint64_t UnixMillis(const UUID& u) {
  uint64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = ms << 8 | u.bytes()[i];
  return ms;
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(UuidTest, NewV7CarriesTheTimeAndIncreasesStrictly) {
  const int64_t before = NowMillis();
  auto first = UUID::NewV7();
  ASSERT_TRUE(first);
  const int64_t after = NowMillis();
  EXPECT_EQ(first->Version(), 7);
  ExpectRfcVariant(*first);
  // The id's clock reading lies between the two taken around it, and all three are cut down to
  // whole milliseconds, so equality is allowed at both ends.
  EXPECT_GE(UnixMillis(*first), static_cast<uint64_t>(before));
  EXPECT_LE(UnixMillis(*first), static_cast<uint64_t>(after));

  UUID prev = *first;
  for (int i = 0; i < 20000; ++i) {
    UUID next = *UUID::NewV7();
    ASSERT_LT(prev, next);
    // Text order agrees with byte order because the dashes are at fixed places and '0' to '9' sort
    // before 'a' to 'f'.
    ASSERT_LT(prev.String(), next.String());
    prev = next;
  }
}

TEST(UuidTest, NewV7FromManyThreadsNeverRepeats) {
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::vector<UUID>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends to its own inner vector, and the outer one has its full size before the
    // threads start, so no lock is needed.
    threads.emplace_back([&got, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(*UUID::NewV7());
    });
  }
  for (auto& th : threads) th.join();
  std::set<UUID> all;
  for (const auto& list : got) {
    // Order is checked within one thread's list only, because the threads interleave freely; the
    // set then checks that no value repeats across all 8000.
    for (size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1], list[i]);
    all.insert(list.begin(), list.end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace base
