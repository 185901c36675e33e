/*
 * Checks MetaMapType's getters, the delete sentinel and the JSON form against one fixture that
 * holds each kind of value under its own key. Each test that needs the fixture parses a fresh
 * copy, so a test that writes into its map does not disturb the others. Expected results mostly
 * turn on the difference between a default, an empty result and none, which are easy to blur when
 * a getter is changed.
 */
#include "pkg/vornobj/metamap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pkg/base/uuid.h"

namespace vornobj {
namespace {

// A parse failure is recorded as a non-fatal failure and an empty map is returned, because the
// ASSERT macros cannot be used in a function that returns a value. Later expectations in the test
// may then fail as well; the first message is the one to read.
MetaMapType Fixture() {
  auto m = json::Unmarshal<MetaMapType>(R"({
    "view": "term",
    "flag": true,
    "textbool": "true",
    "textnum": "5",
    "pos": 2.9,
    "neg": -2.9,
    "huge": 1e300,
    "tiny": -1e300,
    "nullkey": null,
    "mixed": ["a", 1, "b", null],
    "numbers": [1, 2],
    "empty": [],
    "nested": {"s": "x", "n": null, "num": 3},
    "numsonly": {"num": 3},
    "emptymap": {},
    "[myhost]": {"term:fontsize": 12},
    "[textconn]": "not a map"
  })");
  if (!m) ADD_FAILURE() << m.error().message();
  return m ? *m : MetaMapType{};
}

TEST(MetaMapTest, ScalarGettersReadOnlyTheirOwnKind) {
  const MetaMapType m = Fixture();
  EXPECT_EQ(m.GetString("view", "def"), "term");
  EXPECT_EQ(m.GetString("flag", "def"), "def");
  EXPECT_EQ(m.GetString("missing", "def"), "def");

  EXPECT_TRUE(m.GetBool("flag", false));
  EXPECT_FALSE(m.GetBool("textbool", false));  // a text is never a boolean
  EXPECT_TRUE(m.GetBool("missing", true));

  EXPECT_EQ(m.GetInt("pos", 7), 2);
  // Truncation, not flooring: -2.9 gives -2, where rounding down would give -3.
  EXPECT_EQ(m.GetInt("neg", 7), -2);
  EXPECT_EQ(m.GetInt("textnum", 7), 7);  // a text is never a number
  EXPECT_EQ(m.GetInt("nullkey", 7), 7);

  EXPECT_DOUBLE_EQ(m.GetFloat("pos", 0), 2.9);
  EXPECT_DOUBLE_EQ(m.GetFloat("view", 1.5), 1.5);
}

TEST(MetaMapTest, GetIntSaturatesOutOfRangeAndDefaultsForNonFinite) {
  MetaMapType m = Fixture();
  m["nan"] = json::Value(std::nan(""));
  m["inf"] = json::Value(std::numeric_limits<double>::infinity());
  m["ninf"] = json::Value(-std::numeric_limits<double>::infinity());
  // A double holds 2^63 exactly but not 2^63 - 1, so a range check that compares with the maximum
  // converted to double must treat equality as out of range.
  m["edge"] = json::Value(9223372036854775808.0);  // 2^63, one past the maximum
  // This is exactly the int64_t minimum, so it is still in range, and the result is the same
  // whether it is converted or saturated.
  m["lowedge"] = json::Value(-9223372036854775808.0);
  EXPECT_EQ(m.GetInt("huge", 7), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(m.GetInt("tiny", 7), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(m.GetInt("edge", 7), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(m.GetInt("lowedge", 7), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(m.GetInt("nan", 7), 7);
  EXPECT_EQ(m.GetInt("inf", 7), 7);
  EXPECT_EQ(m.GetInt("ninf", 7), 7);
}

TEST(MetaMapTest, HasKeyCountsNullValues) {
  const MetaMapType m = Fixture();
  EXPECT_TRUE(m.HasKey("nullkey"));
  EXPECT_TRUE(m.HasKey("view"));
  EXPECT_FALSE(m.HasKey("missing"));
}

TEST(MetaMapTest, ListGettersTellNoneFromEmpty) {
  const MetaMapType m = Fixture();
  using List = std::optional<std::vector<std::string>>;
  // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(m.GetStringList("mixed"), (List{{"a", "b"}}));
  // The inner vector is spelled out because List{} alone would be std::nullopt, the very result
  // this line must tell apart.
  EXPECT_EQ(m.GetStringList("empty"), List{std::vector<std::string>{}});
  EXPECT_EQ(m.GetStringList("numbers"), List{std::vector<std::string>{}});
  EXPECT_EQ(m.GetStringList("missing"), std::nullopt);
  EXPECT_EQ(m.GetStringList("view"), std::nullopt);

  EXPECT_EQ(m.GetStringArray("mixed"), (List{{"a", "b"}}));
  EXPECT_EQ(m.GetStringArray("empty"), std::nullopt);
  // The stored list has two elements, so it is not empty, although filtering out the numbers
  // leaves nothing. Only a list stored without elements gives none.
  EXPECT_EQ(m.GetStringArray("numbers"), List{std::vector<std::string>{}});
  EXPECT_EQ(m.GetStringArray("missing"), std::nullopt);
}

TEST(MetaMapTest, GetStringMapKeepsTextsAndOptionallyNullsAsSentinel) {
  const MetaMapType m = Fixture();
  using Map = std::map<std::string, std::string>;
  EXPECT_EQ(m.GetStringMap("nested", false), (Map{{"s", "x"}}));
  EXPECT_EQ(m.GetStringMap("nested", true), (Map{{"s", "x"}, {"n", MetaMapDeleteSentinel()}}));
  // Emptiness is judged on the stored map before filtering: one number entry gives an empty
  // result, while the map without entries on the next line gives none.
  EXPECT_EQ(m.GetStringMap("numsonly", true), Map{});
  EXPECT_EQ(m.GetStringMap("emptymap", true), std::nullopt);
  EXPECT_EQ(m.GetStringMap("view", true), std::nullopt);
  EXPECT_EQ(m.GetStringMap("missing", true), std::nullopt);
}

TEST(MetaMapTest, NestedMapsAndListsAreSharedWithTheOuterMap) {
  MetaMapType m = Fixture();
  ASSERT_NE(m.GetMap("nested"), nullptr);
  EXPECT_EQ(m.GetMap("view"), nullptr);
  EXPECT_EQ(m.GetMap("missing"), nullptr);
  EXPECT_EQ(m.GetArray("nested"), nullptr);

  (*m.GetMap("nested"))["added"] = json::Value("y");
  // The write goes through the returned pointer, so the change shows up in m only if the getter
  // hands out the stored list and not a copy.
  m.GetArray("numbers")->push_back(json::Value(3));
  // The key added last is expected first, since the keys are written in sorted order.
  EXPECT_EQ(json::Write(m.at("nested")), R"({"added":"y","n":null,"num":3,"s":"x"})");
  EXPECT_EQ(json::Write(m.at("numbers")), "[1,2,3]");
}

TEST(MetaMapTest, ConnectionOverrideReadsBracketedKey) {
  const MetaMapType m = Fixture();
  const json::Object* o = m.GetConnectionOverride("myhost");
  ASSERT_NE(o, nullptr);
  // The getters belong to MetaMapType, so the plain nested object is copied into one before it can
  // be read with them.
  EXPECT_EQ(MetaMapType(*o).GetInt("term:fontsize", 0), 12);
  EXPECT_EQ(m.GetConnectionOverride("textconn"), nullptr);
  EXPECT_EQ(m.GetConnectionOverride("other"), nullptr);
}

TEST(MetaMapTest, AbsentMapReadsAsEmpty) {
  std::optional<MetaMapType> none;
  EXPECT_EQ(MetaOrEmpty(none).GetString("view", "def"), "def");
  EXPECT_FALSE(MetaOrEmpty(none).HasKey("view"));
  std::optional<MetaMapType> some = MetaMapType{{"view", json::Value("web")}};
  EXPECT_EQ(MetaOrEmpty(some).GetString("view", "def"), "web");
}

TEST(MetaMapTest, DeleteSentinelIsOneCanonicalV4Uuid) {
  const std::string& s = MetaMapDeleteSentinel();
  auto u = base::UUID::Parse(s);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Version(), 4);
  EXPECT_EQ(u->String(), s);  // canonical lower-case
  // Comparing addresses shows that both calls return the same string object, not merely equal
  // text.
  EXPECT_EQ(&MetaMapDeleteSentinel(), &s);
}

TEST(MetaMapTest, JsonFormIsAPlainObjectWithNullsKept) {
  // The entries are given out of order and include a null and angle brackets, so one expected text
  // covers key order, kept nulls and the escaping of < and >.
  MetaMapType m{{"b", json::Value(1)}, {"a", json::Value()}, {"c", json::Value("<x>")}};
  EXPECT_EQ(json::Marshal(m), R"({"a":null,"b":1,"c":"\u003cx\u003e"})");

  auto bad = json::Unmarshal<MetaMapType>("[1]");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("cannot unmarshal array"), std::string::npos)
      << bad.error().message();

  auto null = json::Unmarshal<MetaMapType>("null");
  ASSERT_TRUE(null);
  EXPECT_TRUE(null->empty());
}

}  // namespace
}  // namespace vornobj
