/*
 * Tables of inputs and expected results drive the meta parser, the key filter, the merge,
 * KEY=VALUE splitting, JSON file loading, the wire number check and two lookup tables. Most map
 * results are written out and compared as JSON text, so key order and the spelling of numbers are
 * part of what is expected. Where a loop walks a table, SCOPED_TRACE names the failing row by its
 * input. ASSERT guards come before a Result is dereferenced, and a failed one ends that whole
 * test, so later rows do not run. The file loader works on real files in a temporary directory.
 */
#include "cmd/kuv/cmd/kuvcmd-meta.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cmd/kuv/cmd/kuvcmd-tables.h"
#include "pkg/base/strings.h"
#include "pkg/json/json.h"
#include "pkg/util/shellutil/shelltest.h"

namespace cmd {
namespace {

// The writer puts keys in byte order, whatever order they were set in: t, f and T come out as T,
// f, t. Expected strings must be written in that order.
std::string Wire(const vornobj::MetaMapType& m) { return json::Write(json::Value(json::Object(m))); }

// Each row ends in a different rule of parseMetaValue, tried in this order: null, booleans, JSON
// by first character, integer, finite float, plain text. Moving a rule changes which rows hold.
TEST(ParseMetaSetsTest, TypesValuesAndNestsKeys) {
  // The map as it goes on the wire; a double and an integer of the same
  // value are the same JSON, so integers that a double cannot hold show
  // which rule took the text.
  struct Case {
    // Order matters within a row, since sets are applied left to right to one map: "a=1" then
    // "a/b=2" leaves only the object, while the reverse leaves only the 1.
    std::vector<std::string> sets;
    std::string_view wire;
  };
  // 9007199254740993 is 2^53 + 1, which a double would round to ...992, so its exact digits prove
  // the integer rule. 12345678901234567891 is above the int64 limit of 9223372036854775807, falls
  // to the float rule and loses its last digits. The same size of number inside [ ] keeps them
  // all, because the JSON rule stores number text.
  const Case kCases[] = {
      {{}, "{}"},
      {{"foo="}, R"({"foo":null})"},
      {{"foo=null"}, R"({"foo":null})"},
      {{"t=true", "f=false", "T=TRUE"}, R"({"T":"TRUE","f":false,"t":true})"},
      {{"n=010"}, R"({"n":8})"},
      {{"n=0x1F"}, R"({"n":31})"},
      {{"n=0b101"}, R"({"n":5})"},
      {{"n=0o17"}, R"({"n":15})"},
      {{"n=1_000"}, R"({"n":1000})"},
      {{"n=-42"}, R"({"n":-42})"},
      {{"n=9007199254740993"}, R"({"n":9007199254740993})"},    // exact: an integer
      {{"n=12345678901234567891"}, R"({"n":12345678901234567000})"},  // too big: a double
      {{"n=08"}, R"({"n":8})"},                                 // not octal: a double
      {{"n=1e3"}, R"({"n":1000})"},
      {{"n=1.5"}, R"({"n":1.5})"},
      {{"n=.5"}, R"({"n":0.5})"},
      {{"n=0x1p-2"}, R"({"n":0.25})"},
      {{"n=1_0.5"}, R"({"n":10.5})"},
      {{"s=yes"}, R"({"s":"yes"})"},
      {{"s=1e400"}, R"({"s":"1e400"})"},  // out of float range: text
      {{"s=1__0"}, R"({"s":"1__0"})"},
      {{"s=_1"}, R"({"s":"_1"})"},
      {{"s=0x"}, R"({"s":"0x"})"},
      {{"s=0x1.8"}, R"({"s":"0x1.8"})"},  // a hex mantissa needs its exponent
      {{"s=1e"}, R"({"s":"1e"})"},
      {{"s=+nan"}, R"({"s":"+nan"})"},
      {{"s= 1"}, R"({"s":" 1"})"},
      {{"k=a=b"}, R"({"k":"a=b"})"},
      {{"j=\"quoted\""}, R"({"j":"quoted"})"},
      {{"j=[1,\"x\",null]"}, R"({"j":[1,"x",null]})"},
      {{"j={\"b\":{\"c\":2}}"}, R"({"j":{"b":{"c":2}}})"},
      // Numbers inside JSON keep their text, digit for digit.
      {{"x=[12345678901234567890]"}, R"({"x":[12345678901234567890]})"},
      {{"x={\"n\":1.50,\"e\":1E+2,\"z\":-0}"}, R"({"x":{"e":1E+2,"n":1.50,"z":-0}})"},
      {{"a/b/c=1"}, R"({"a":{"b":{"c":1}}})"},
      {{"a/b=1", "a/c=2"}, R"({"a":{"b":1,"c":2}})"},
      {{"a=1", "a/b=2"}, R"({"a":{"b":2}})"},  // a value on the way is replaced
      {{"a/b=2", "a=1"}, R"({"a":1})"},
      {{"x=1", "x=2"}, R"({"x":2})"},
      {{"=1"}, R"({"":1})"},
      {{"a//b=1"}, R"({"a":{"":{"b":1}}})"},
      {{"view=term", "cmd:cwd=/tmp"}, R"({"cmd:cwd":"/tmp","view":"term"})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(base::Join(c.sets, " "));
    auto m = parseMetaSets(c.sets);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(Wire(*m), c.wire);
  }
}

// There are two ways to fail: a set without '=', which is quoted back whole, and a value that
// starts like JSON but does not parse. The latter must not fall through to the plain text rule.
TEST(ParseMetaSetsTest, RefusesMalformedSets) {
  struct Case {
    std::vector<std::string> sets;
    // Only a prefix, because the JSON parser's own message follows "invalid json value: ".
    std::string_view err;
  };
  // In the second row "ok=1" parses first, yet the call still returns just the error. The raw
  // string holds a backslash and a t, so it also checks that the tab is escaped in the message.
  const Case kCases[] = {
      {{"foo"}, R"(invalid meta set: "foo")"},
      {{"ok=1", "bad\tkey"}, R"(invalid meta set: "bad\tkey")"},
      {{"j={"}, "invalid json value: "},
      {{"j=[1,]"}, "invalid json value: "},
      {{"j=\"open"}, "invalid json value: "},
      {{"j={} x"}, "invalid json value: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(base::Join(c.sets, " "));
    auto m = parseMetaSets(c.sets);
    ASSERT_FALSE(m.ok());
    EXPECT_TRUE(m.error().message().starts_with(c.err)) << m.error().message();
  }
}

// JSON has no number for them: they stay the words they are.
TEST(ParseMetaSetsTest, SpecialFloatWordsAreText) {
  // Infinity and NaN fail the isfinite test in parseMetaValue and go on to the text rule, which
  // keeps sign and case: "+Inf" comes back with its plus.
  for (std::string_view word : {"inf", "+Inf", "-infinity", "NaN"}) {
    SCOPED_TRACE(word);
    auto v = parseMetaValue(word);
    ASSERT_TRUE(v.ok());
    ASSERT_TRUE(v->IsString());
    EXPECT_EQ(v->AsString(), word);
  }
}

TEST(FilterMetaKeysTest, ExactKeysAndPrefixQueries) {
  // "bgx" shares the letters of "bg" but has no colon after them, so it shows that "bg:*" matches
  // on the colon too.
  const json::Object meta = {{"bg", json::Value("red")},        {"bg:opacity", json::Value(0.5)},
                             {"bg:x:y", json::Value(true)},     {"bgx", json::Value(1)},
                             {"view", json::Value("term")},     {"cmd", json::Value("ls")}};
  struct Case {
    std::vector<std::string> keys;
    bool clearPrefix;
    std::string_view wire;
  };
  // An exact key that is absent is answered with null, but a prefix query adds no null for its
  // absent base key. With clearPrefix the query itself becomes a key set to true, even when
  // nothing matched it.
  const Case kCases[] = {
      {{"view", "missing"}, false, R"({"missing":null,"view":"term"})"},
      {{"bg:*"}, false, R"({"bg":"red","bg:opacity":0.5,"bg:x:y":true})"},
      {{"bg:*"}, true, R"({"bg":"red","bg:*":true,"bg:opacity":0.5,"bg:x:y":true})"},
      {{"nothing:*"}, true, R"({"nothing:*":true})"},
      {{"nothing:*"}, false, R"({})"},
      {{"view", "bg:x:*"}, false, R"({"bg:x:y":true,"view":"term"})"},  // an absent base key is left out
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(base::Join(c.keys, " "));
    EXPECT_EQ(json::Write(json::Value(filterMetaKeys(meta, c.keys, c.clearPrefix))), c.wire);
  }
}

// Merging goes one level deep: nested {"a":1} becomes {"b":2}, not a union of the two. A null
// deletes x, and "keep", which args does not mention, survives.
TEST(SimpleMergeMetaTest, NullRemovesOtherValuesReplaceWhole) {
  json::Object file = {{"x", json::Value(1)}, {"keep", json::Value("k")},
                       {"nested", json::Value(json::Object{{"a", json::Value(1)}})}};
  json::Object args = {{"x", json::Value()}, {"nested", json::Value(json::Object{{"b", json::Value(2)}})},
                       {"new", json::Value(false)}};
  EXPECT_EQ(json::Write(json::Value(simpleMergeMeta(file, args))), R"({"keep":"k","nested":{"b":2},"new":false})");
}

TEST(ParseKeyValueTest, SplitsAtTheFirstEquals) {
  struct Case {
    std::string arg;
    bool remove;
    // An empty err marks a row that must succeed; key and val are compared only then.
    std::string key, val, err;
  };
  // With remove set, the argument is the key as it stands, so "A=1" is not split and the value
  // stays empty.
  const Case kCases[] = {
      {"A=1", false, "A", "1", ""},
      {"A=", false, "A", "", ""},
      {"A=b=c", false, "A", "b=c", ""},
      {"B", false, "", "", "invalid KEY=VALUE format \"B\" (= sign required)"},
      {"=1", false, "", "", "empty key not allowed"},
      {"A=1", true, "A=1", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.arg);
    auto kv = parseKeyValue(c.arg, c.remove);
    if (!c.err.empty()) {
      ASSERT_FALSE(kv.ok());
      EXPECT_EQ(kv.error().message(), c.err);
      // kv holds an error here, so the dereferences below must not be reached.
      continue;
    }
    ASSERT_TRUE(kv.ok()) << kv.error().message();
    EXPECT_EQ(kv->first, c.key);
    EXPECT_EQ(kv->second, c.val);
  }
}

// GoogleTest builds a new fixture for each test, so directory and file numbering start afresh
// every time.
class LoadJsonFileTest : public ::testing::Test {
 protected:
  // The counter gives every call its own path, f1.json, f2.json and so on, so one table can hold
  // several files at once.
  std::string File(std::string_view content) {
    const std::string p = dir_ + "/f" + std::to_string(++n_) + ".json";
    shellutil::shelltest::WriteFile(p, content);
    return p;
  }
  // Must stay declared before dir_, which is initialised from it: members are initialised in
  // declaration order.
  shellutil::shelltest::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  int n_ = 0;
};

TEST_F(LoadJsonFileTest, ObjectsOnlyWithTheirNumbersAsWritten) {
  auto m = loadJSONFile(File(R"({"big": 12345678901234567890, "f": 1.50, "s": "x"})"));
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(json::Write(json::Value(*m)), R"({"big":12345678901234567890,"f":1.50,"s":"x"})");

  struct Case {
    std::string path;
    std::string errPrefix;
  };
  // The File calls run while the array is built, so those four files exist before the loop starts.
  // The last path is never written and gives the open error.
  const Case kCases[] = {
      {File("null"), "JSON file must contain an object, not null"},
      {File("[1]"), "parsing JSON file: json: cannot unmarshal array"},
      {File("{"), "parsing JSON file: "},
      {File(""), "parsing JSON file: "},
      {dir_ + "/missing.json", "reading JSON file: open " + dir_ + "/missing.json: no such file or directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    auto r = loadJSONFile(c.path);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message().starts_with(c.errPrefix)) << r.error().message();
  }
}

// The check has to look inside containers: NaN sits in an array, +Inf in an object, and -Inf is
// the top value itself.
TEST(CheckWireNumbersTest, NonFiniteNumbersCannotBeWritten) {
  EXPECT_TRUE(checkWireNumbers(json::Value(json::Object{{"a", json::Value(0.5)}})).ok());
  EXPECT_EQ(checkWireNumbers(json::Value(json::Array{json::Value(std::nan(""))})).error().message(),
            "json: unsupported value: NaN");
  EXPECT_EQ(checkWireNumbers(json::Value(json::Object{{"a", json::Value(HUGE_VAL)}})).error().message(),
            "json: unsupported value: +Inf");
  EXPECT_EQ(checkWireNumbers(json::Value(-HUGE_VAL)).error().message(), "json: unsupported value: -Inf");
}

TEST(TablesTest, ColourNamesUseTheGraySpellingsOnly) {
  // CSS defines 148 colour names; without the seven "grey" spellings and rebeccapurple, 140
  // remain.
  EXPECT_EQ(cssColorNames().size(), 140u);
  for (std::string_view in : {"gray", "lightslategray", "aliceblue", "yellowgreen", "forestgreen"}) {
    EXPECT_EQ(cssColorNames().count(in), 1u) << in;
  }
  // "Blue" is here because the lookup is case-sensitive.
  for (std::string_view out : {"grey", "lightslategrey", "rebeccapurple", "transparent", "Blue"}) {
    EXPECT_EQ(cssColorNames().count(out), 0u) << out;
  }
}

TEST(TablesTest, SecretNamesStartWithALetter) {
  struct Case {
    std::string_view name;
    bool ok;
  };
  // '@', '[', '`' and '{' are the ASCII neighbours of A, Z, a and z, so a character range that is
  // one too wide fails here. "key\n" shows that a final newline is not skipped at the end of the
  // match. The NUL row gives its length, since a plain literal would stop at the NUL and test just
  // "a".
  const Case kCases[] = {
      {"a", true},       {"API_KEY_2", true}, {"x_", true}, {"", false},      {"2fa", false},
      {"my-key", false}, {"my.key", false},   {"_x", false}, {"key\n", false}, {"ké", false},
      {"Z", true},       {"zA09_", true},     {"a b", false}, {"@a", false},   {"a[", false},
      {"\xff", false},  {"a`", false},       {"\na", false}, {"a$", false},   {"a{", false},
      {std::string_view("a\0", 2), false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(secretNameRe().FullMatch(c.name), c.ok) << c.name;
  }
}

}  // namespace
}  // namespace cmd
