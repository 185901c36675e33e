// Typed encoding and decoding of records declared with json::Fields.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/json/json.h"

namespace jsontest {

// The record that Outer holds by value, in an optional and through a shared pointer. Only "small"
// may be left out, when it is zero; "name" is written even when empty, so a default Inner becomes
// {"name":""} and not {}. The defaulted == lets the tests compare whole records.
struct Inner {
  std::string Name;
  int32_t Small = 0;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("name", &Inner::Name),
                        json::Field("small", &Inner::Small, json::kOmitEmpty));
  }
  friend bool operator==(const Inner&, const Inner&) = default;
};

// Has members of many kinds, several of them both with and without kOmitEmpty, so that one Marshal
// call shows how each kind treats its empty state. List and Empty, for instance, are both vectors,
// but an empty List is written as [] while an empty Empty loses its key.
struct Outer {
  std::string Command;
  int64_t Count = 0;
  bool Flag = false;
  double Ratio = 0;
  std::string Text;
  std::vector<std::string> List;
  std::vector<int64_t> Empty;
  std::optional<std::vector<std::string>> OptList;
  std::map<std::string, int64_t> Map;
  std::optional<std::map<std::string, std::string>> OptMap;
  Inner Nested;
  std::optional<Inner> OptNested;
  std::shared_ptr<Inner> Ptr;
  json::Value Any;
  json::RawMessage Raw;
  std::optional<int64_t> OptInt;
  static constexpr auto JsonFields() {
    // The order of this list is the order of the written keys. The expected texts below are
    // compared as whole strings, so moving an entry here breaks them.
    return json::Fields(json::Field("command", &Outer::Command),
                        json::Field("count", &Outer::Count, json::kOmitEmpty),
                        json::Field("flag", &Outer::Flag, json::kOmitEmpty),
                        json::Field("ratio", &Outer::Ratio, json::kOmitEmpty),
                        json::Field("text", &Outer::Text, json::kOmitEmpty),
                        json::Field("list", &Outer::List),
                        json::Field("emptylist", &Outer::Empty, json::kOmitEmpty),
                        json::Field("optlist", &Outer::OptList),
                        json::Field("map", &Outer::Map),
                        json::Field("optmap", &Outer::OptMap, json::kOmitEmpty),
                        json::Field("nested", &Outer::Nested, json::kOmitEmpty),
                        json::Field("optnested", &Outer::OptNested),
                        json::Field("ptr", &Outer::Ptr, json::kOmitEmpty),
                        json::Field("any", &Outer::Any, json::kOmitEmpty),
                        json::Field("raw", &Outer::Raw, json::kOmitEmpty),
                        json::Field("optint", &Outer::OptInt, json::kOmitEmpty));
  }
};

// No field here has kOmitEmpty, so zeros, empty strings and empty lists are all written. The tests
// use it for number ranges and for the wording of mismatch errors.
struct Numbers {
  int32_t I32 = 0;
  uint32_t U32 = 0;
  int64_t I64 = 0;
  uint64_t U64 = 0;
  int8_t I8 = 0;
  double F64 = 0;
  float F32 = 0;
  bool B = false;
  std::string S;
  std::vector<std::string> L;
  // The name that errors give for the record as a whole, as in "value of type jsontest.Numbers"
  // when the text is an array. Inner has no such constant and is reported by its C++ name.
  static constexpr std::string_view kJsonTypeName = "jsontest.Numbers";
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("i32", &Numbers::I32), json::Field("u32", &Numbers::U32),
                        json::Field("i64", &Numbers::I64), json::Field("u64", &Numbers::U64),
                        json::Field("i8", &Numbers::I8), json::Field("f64", &Numbers::F64),
                        json::Field("f32", &Numbers::F32), json::Field("b", &Numbers::B),
                        json::Field("s", &Numbers::S), json::Field("l", &Numbers::L));
  }
};

struct UserProps {
  std::string Arch;
  bool IsDev = false;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("client:arch", &UserProps::Arch, json::kOmitEmpty),
                        json::Field("client:isdev", &UserProps::IsDev, json::kOmitEmpty));
  }
};

// Embed places the keys of User in the same object as "extra" and "count", with no "User" key
// around them. As both keys of UserProps can be omitted, a default Props is written as
// {"extra":""}.
struct Props {
  UserProps User;
  std::string Extra;
  int64_t Count = 0;
  static constexpr auto JsonFields() {
    return json::Fields(json::Embed(&Props::User), json::Field("extra", &Props::Extra),
                        json::Field("count", &Props::Count, json::kOmitEmpty));
  }
};

// A recursive record: a tree of elements.
struct Elem {
  std::string Tag;
  // A vector may name Elem while Elem is still incomplete, which the standard allows since C++17;
  // an Elem held by value would not compile.
  std::vector<Elem> Children;
  static constexpr auto JsonFields() {
    // Leaving out empty children ends the output at the leaves: a leaf is {"tag":"br"}, with no
    // empty list after it.
    return json::Fields(json::Field("tag", &Elem::Tag),
                        json::Field("children", &Elem::Children, json::kOmitEmpty));
  }
};

// A type with its own wire form: written as "kind:id".
struct Ref {
  // Must hold no colon, because reading splits at the first one: Kind "a:b" with Id "c" is written
  // as "a:b:c" and comes back as Kind "a" and Id "b:c". Id may contain colons.
  std::string Kind;
  std::string Id;
};

// Record holding a custom-coded type.
struct Holder {
  // The same custom type as a plain member, in an optional and in a list, to show that its codec
  // is used in all three places.
  Ref R;
  std::optional<Ref> Opt;
  std::vector<Ref> Refs;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("r", &Holder::R, json::kOmitEmpty),
                        json::Field("opt", &Holder::Opt, json::kOmitEmpty),
                        json::Field("refs", &Holder::Refs, json::kOmitEmpty));
  }
};

// The small RPC envelope the router passes on without decoding its data.
struct Envelope {
  std::string Command;
  std::string ReqId;
  int64_t Timeout = 0;
  std::string Route;
  // Keeps the text of the value as it stood in the input, spacing and escapes included, so the
  // envelope can be written again without its payload being reformatted.
  json::RawMessage Data;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("command", &Envelope::Command, json::kOmitEmpty),
                        json::Field("reqid", &Envelope::ReqId, json::kOmitEmpty),
                        json::Field("timeout", &Envelope::Timeout, json::kOmitEmpty),
                        json::Field("route", &Envelope::Route, json::kOmitEmpty),
                        json::Field("data", &Envelope::Data, json::kOmitEmpty));
  }
};

}  // namespace jsontest

// Gives Ref its string form in place of a JsonFields list. The specialization has to be declared
// before the first use that would instantiate the general Codec for Ref, so it stands ahead of the
// tests that marshal a Holder.
template <>
struct json::Codec<jsontest::Ref> {
  static void Write(json::Writer& w, const jsontest::Ref& v) { w.String(v.Kind + ":" + v.Id); }
  // Splits the string at its first colon: "block:1" gives Kind "block" and Id "1". A value that is
  // not a string fails in ReadString, whose error is passed on. Both assignments come after the
  // checks, so a failed read leaves v as it was.
  static base::Result<> Read(json::Reader& r, jsontest::Ref& v) {
    auto s = r.ReadString();
    if (!s) return s.error();
    auto colon = s->find(':');
    if (colon == std::string::npos) return base::Errorf("invalid ref {:?}", *s);
    v.Kind = s->substr(0, colon);
    v.Id = s->substr(colon + 1);
    return {};
  }
  // Decides when kOmitEmpty drops a Ref. Both parts must be empty, as a Ref with only an Id still
  // has something to write: Id "1" alone gives ":1".
  static bool IsEmpty(const jsontest::Ref& v) { return v.Kind.empty() && v.Id.empty(); }
};

namespace {

using namespace jsontest;

TEST(JsonRecord, WritesKeysInDeclarationOrderWithEmptyRules) {
  // Defaults: omitted keys gone, plain lists and maps as [] and {}, absent
  // optionals as null, a nested record by value always written.
  EXPECT_EQ(json::Marshal(Outer{}),
            R"({"command":"","list":[],"optlist":null,"map":{},"nested":{"name":""},)"
            R"("optnested":null})");

  Outer o;
  o.Command = "run";
  o.Count = -7;
  o.Flag = true;
  o.Ratio = 0.25;
  o.Text = "<t>";
  o.List = {"a", "b"};
  // A present but empty list is written as [], while an absent one is null, because "optlist" has
  // no kOmitEmpty. "optmap" has it, and so loses its key in both states.
  o.OptList = std::vector<std::string>{};
  // std::map sorts its keys, so "a" is written before "z" whatever the order here.
  o.Map = {{"z", 1}, {"a", 2}};
  o.OptMap = std::map<std::string, std::string>{};  // present but empty: still omitted
  o.Nested.Small = 3;
  // kOmitEmpty also applies inside the nested record: the zero Small is dropped and only
  // {"name":"in"} remains.
  o.OptNested = Inner{"in", 0};
  o.Ptr = std::make_shared<Inner>(Inner{"p", 1});
  o.Any = json::Object{{"k", json::Array{1, "x"}}};
  // The spaces inside the braces must reach the output unchanged, which shows that raw bytes are
  // copied rather than parsed and written anew.
  o.Raw.bytes = R"({ "kept" : 1 })";
  o.OptInt = 0;  // present zero is written
  EXPECT_EQ(json::Marshal(o),
            R"({"command":"run","count":-7,"flag":true,"ratio":0.25,"text":"\u003ct\u003e",)"
            R"("list":["a","b"],"optlist":[],"map":{"a":2,"z":1},"nested":{"name":"","small":3},)"
            R"("optnested":{"name":"in"},"ptr":{"name":"p","small":1},"any":{"k":[1,"x"]},)"
            R"("raw":{ "kept" : 1 },"optint":0})");
}

TEST(JsonRecord, DecodesWhatItWrites) {
  Outer o;
  o.Command = "c";
  o.List = {"x"};
  o.OptList = std::vector<std::string>{"y"};
  o.Map = {{"k", 5}};
  o.OptMap = std::map<std::string, std::string>{{"m", "n"}};
  o.Nested = {"nn", -2};
  o.OptNested = Inner{"on", 9};
  o.Ptr = std::make_shared<Inner>(Inner{"pp", 4});
  o.Any = json::Array{true, nullptr};
  o.Raw.bytes = "[1, 2]";
  o.OptInt = 42;
  const std::string text = json::Marshal(o);
  auto back = json::Unmarshal<Outer>(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->Command, "c");
  EXPECT_EQ(back->List, o.List);
  EXPECT_EQ(back->OptList, o.OptList);
  EXPECT_EQ(back->Map, o.Map);
  EXPECT_EQ(back->OptMap, o.OptMap);
  EXPECT_EQ(back->Nested, o.Nested);
  EXPECT_EQ(back->OptNested, o.OptNested);
  // Has to stop the test on a null pointer, because the next line dereferences it.
  ASSERT_NE(back->Ptr, nullptr);
  EXPECT_EQ(*back->Ptr, *o.Ptr);
  EXPECT_EQ(back->Any, o.Any);
  EXPECT_EQ(back->Raw.bytes, "[1, 2]");
  EXPECT_EQ(back->OptInt, 42);
  // Comparing the second text with the first also covers the members not compared one by one
  // above, such as Count and Flag: a stray value in them would add a key.
  EXPECT_EQ(json::Marshal(*back), text);
}

TEST(JsonRecord, NullsAbsentKeysUnknownKeysAndDuplicates) {
  // Each member starts with a value that differs from its default, so the checks can tell "left
  // alone" from "reset" after a null.
  Outer o;
  o.Command = "keep";
  o.Count = 5;
  o.List = {"old"};
  o.Map = {{"old", 1}};
  o.OptList = std::vector<std::string>{"x"};
  o.OptNested = Inner{"x", 1};
  o.Ptr = std::make_shared<Inner>();
  o.Any = json::Value(1);
  o.OptInt = 3;
  // Keys match by exact case, so "Command" counts as unknown and does not replace the "keep" in
  // Command. The value of an unknown key is skipped however deep it goes.
  auto res = json::UnmarshalInto(
      R"({"command":null,"count":null,"list":null,"map":{"new":2},"optlist":null,)"
      R"("optnested":null,"ptr":null,"any":null,"raw":null,"optint":null,)"
      R"("unknown":{"deep":[1,{"x":"y"}]},"Command":"other","nested":{"name":"a"},"nested":{"small":2}})",
      &o);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(o.Command, "keep");  // null leaves a plain value unchanged
  EXPECT_EQ(o.Count, 5);
  EXPECT_TRUE(o.List.empty());  // null empties a list
  EXPECT_EQ(o.Map, (std::map<std::string, int64_t>{{"old", 1}, {"new", 2}}));  // maps are added to
  EXPECT_FALSE(o.OptList.has_value());
  EXPECT_FALSE(o.OptNested.has_value());
  EXPECT_EQ(o.Ptr, nullptr);
  EXPECT_TRUE(o.Any.IsNull());
  // A raw field takes null as text like any other value, so its bytes become the four letters and
  // are not cleared.
  EXPECT_EQ(o.Raw.bytes, "null");
  EXPECT_FALSE(o.OptInt.has_value());
  EXPECT_EQ(o.Nested, (Inner{"a", 2}));  // a repeated record key decodes into the same record

  Numbers n;
  // For a plain number, the last of two equal keys wins.
  ASSERT_TRUE(json::UnmarshalInto(R"({"i64":1,"i64":2})", &n).ok());
  EXPECT_EQ(n.I64, 2);
  // A null for the whole document leaves the record unchanged, just as a null does for one plain
  // field.
  ASSERT_TRUE(json::UnmarshalInto("null", &n).ok());
  EXPECT_EQ(n.I64, 2);
}

TEST(JsonRecord, DecodingIntoASharedPointeeLeavesOtherHoldersAlone) {
  Outer o;
  auto shared = std::make_shared<Inner>(Inner{"orig", 1});
  // From here the Inner has two owners, o.Ptr and the local pointer.
  o.Ptr = shared;
  ASSERT_TRUE(json::UnmarshalInto(R"({"ptr":{"small":7}})", &o).ok());
  // Decoding gives o.Ptr an Inner of its own that starts from the old contents: the name "orig"
  // carries over, Small becomes 7, and the other owner still sees 1.
  EXPECT_EQ(*shared, (Inner{"orig", 1}));
  EXPECT_EQ(*o.Ptr, (Inner{"orig", 7}));
}

// An integer field takes the exact value of the literal, whatever its form
// (no detour through a double, which would round past 2^53), when that value
// is an integer in the field's range; else the usual type mismatch.
TEST(JsonRecord, IntegerFieldsTakeTheExactValueOfTheLiteral) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Each literal is tried on a signed and an unsigned 64-bit field, with a separate expected
  // result for each.
  struct Case {
    std::string_view lit;
    std::optional<int64_t> i64;  // nullopt: refused
    std::optional<uint64_t> u64;
  };
  // Exponents shift the decimal digits exactly. 123456789012345678900000000000e-10 only drops ten
  // zeros and gives 12345678901234567890, which is above the int64 maximum but fits uint64. With
  // 1234567890 as the last ten digits a fraction remains, and both fields refuse it. A zero stays
  // 0 under any exponent, while 1 with a huge exponent is either out of range or a fraction.
  const Case kCases[] = {
      {"9007199254740993", 9007199254740993, 9007199254740993u},
      {"9223372036854775807", kMax, uint64_t{kMax}},
      {"-9223372036854775808", kMin, std::nullopt},
      {"9223372036854775808", std::nullopt, uint64_t{kMax} + 1},
      {"18446744073709551615", std::nullopt, std::numeric_limits<uint64_t>::max()},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
      {"1e3", 1000, 1000u},
      {"1.0", 1, 1u},
      {"-0", 0, 0u},
      {"-0.0e5", 0, 0u},
      {"-1", -1, std::nullopt},
      {"1.5E+1", 15, 15u},
      {"100e-2", 1, 1u},
      {"0.1e1", 1, 1u},
      {"1e-1", std::nullopt, std::nullopt},
      {"9.223372036854775807e18", kMax, uint64_t{kMax}},
      {"-9.223372036854775808e18", kMin, std::nullopt},
      {"9007199254740993.000", 9007199254740993, 9007199254740993u},
      {"1e19", std::nullopt, 10000000000000000000u},
      {"1e20", std::nullopt, std::nullopt},
      {"123456789012345678900000000000e-10", std::nullopt, 12345678901234567890u},
      {"123456789012345678901234567890e-10", std::nullopt, std::nullopt},
      {"0e99999999999999999999", 0, 0u},
      {"1e99999999999999999999", std::nullopt, std::nullopt},
      {"1e-99999999999999999999", std::nullopt, std::nullopt},
  };
  // want: nullopt when the literal is refused for the field.
  auto expect = [](std::string_view lit, std::string_view key, std::string_view type, auto want, auto Numbers::*field) {
    // Builds a document with one key, such as {"i64":1e3}, so the literal reaches the parser
    // exactly as spelled in the table.
    auto n = json::Unmarshal<Numbers>("{\"" + std::string(key) + "\":" + std::string(lit) + "}");
    if (want) {
      // An ASSERT inside the lambda returns from the lambda only, so a failing literal does not
      // keep the later ones from being tried.
      ASSERT_TRUE(n.ok()) << n.error().message();
      EXPECT_EQ((*n).*field, *want);
      return;
    }
    ASSERT_FALSE(n.ok());
    // The message repeats the literal as it was written, not its value: 1e20 is reported as 1e20.
    EXPECT_EQ(n.error().message(), "json: cannot unmarshal number " + std::string(lit) + " into field \"" +
                                       std::string(key) + "\" of type " + std::string(type));
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.lit);
    expect(c.lit, "i64", "int64", c.i64, &Numbers::I64);
    expect(c.lit, "u64", "uint64", c.u64, &Numbers::U64);
  }
  // Narrower fields check their own range the same way.
  auto n = json::Unmarshal<Numbers>(R"({"i32":2.147483647e9,"i8":-1.28e2,"u32":4.294967295e9})");
  ASSERT_TRUE(n.ok()) << n.error().message();
  // The three literals are exact limits written with an exponent: 2.147483647e9 is the int32
  // maximum, -1.28e2 the int8 minimum and 4.294967295e9 the uint32 maximum.
  EXPECT_EQ(n->I32, 2147483647);
  EXPECT_EQ(n->I8, -128);
  EXPECT_EQ(n->U32, 4294967295u);
  // The pull reader reads integers by the same rule.
  json::Reader r("[1e3,-9223372036854775808,18446744073709551615,2.5]");
  // Here the reader is driven by hand: BeginArray once, then NextElement ahead of each read, which
  // yields true while another element follows.
  ASSERT_TRUE(r.BeginArray());
  ASSERT_TRUE(r.NextElement().value());
  EXPECT_EQ(r.ReadInt64().value(), 1000);
  ASSERT_TRUE(r.NextElement().value());
  EXPECT_EQ(r.ReadInt64().value(), kMin);
  ASSERT_TRUE(r.NextElement().value());
  // 18446744073709551615 is 2^64 - 1, so it needs the unsigned read; as an int64 it would be
  // refused.
  EXPECT_EQ(r.ReadUint64().value(), std::numeric_limits<uint64_t>::max());
  ASSERT_TRUE(r.NextElement().value());
  auto bad = r.ReadInt64();
  ASSERT_FALSE(bad.ok());
  // With no record around the number there is no field to name, so the message says "value of
  // type" instead of "field".
  EXPECT_EQ(bad.error().message(), "json: cannot unmarshal number 2.5 into value of type int64");
}

TEST(JsonRecord, RefusesMismatchedAndOutOfRangeValues) {
  struct Case {
    std::string_view in;
    std::string_view err;
  };
  // The messages follow two patterns. When a number meets a numeric field that cannot hold it, the
  // literal is quoted, as in "number 128" for int8. When the kinds differ, only the kind is named,
  // as in "number into field "b"". A wrong list element is reported under the key of its list with
  // the element's type, so ["a",2] names "l" and string. Overflow is an error too: 1e39 fits a
  // double but not a float, whose maximum is about 3.4e38.
  const Case kCases[] = {
      {R"({"i32":3000000000})",
       R"(json: cannot unmarshal number 3000000000 into field "i32" of type int32)"},
      {R"({"i32":-2147483649})",
       R"(json: cannot unmarshal number -2147483649 into field "i32" of type int32)"},
      {R"({"u32":4294967296})",
       R"(json: cannot unmarshal number 4294967296 into field "u32" of type uint32)"},
      {R"({"u32":-1})", R"(json: cannot unmarshal number -1 into field "u32" of type uint32)"},
      {R"({"i8":128})", R"(json: cannot unmarshal number 128 into field "i8" of type int8)"},
      {R"({"i64":1.5})", R"(json: cannot unmarshal number 1.5 into field "i64" of type int64)"},
      {R"({"i64":1e-1})", R"(json: cannot unmarshal number 1e-1 into field "i64" of type int64)"},
      {R"({"u32":-1.0})", R"(json: cannot unmarshal number -1.0 into field "u32" of type uint32)"},
      {R"({"i32":2.147483648e9})", R"(json: cannot unmarshal number 2.147483648e9 into field "i32" of type int32)"},
      {R"({"i64":9223372036854775808})",
       R"(json: cannot unmarshal number 9223372036854775808 into field "i64" of type int64)"},
      {R"({"u64":18446744073709551616})",
       R"(json: cannot unmarshal number 18446744073709551616 into field "u64" of type uint64)"},
      {R"({"i64":"5"})", R"(json: cannot unmarshal string into field "i64" of type int64)"},
      {R"({"f64":1e400})", R"(json: cannot unmarshal number 1e400 into field "f64" of type float64)"},
      {R"({"f32":1e39})", R"(json: cannot unmarshal number 1e39 into field "f32" of type float32)"},
      {R"({"f64":"1"})", R"(json: cannot unmarshal string into field "f64" of type float64)"},
      {R"({"b":1})", R"(json: cannot unmarshal number into field "b" of type bool)"},
      {R"({"b":"true"})", R"(json: cannot unmarshal string into field "b" of type bool)"},
      {R"({"s":true})", R"(json: cannot unmarshal bool into field "s" of type string)"},
      {R"({"s":[]})", R"(json: cannot unmarshal array into field "s" of type string)"},
      {R"({"l":{}})", R"(json: cannot unmarshal object into field "l" of type []string)"},
      {R"({"l":["a",2]})", R"(json: cannot unmarshal number into field "l" of type string)"},
      {R"([])", R"(json: cannot unmarshal array into value of type jsontest.Numbers)"},
      {R"("x")", R"(json: cannot unmarshal string into value of type jsontest.Numbers)"},
      // A malformed text reports its syntax error, even after a type mismatch.
      {R"({"i64":"x", bad})", "invalid character 'b' looking for beginning of object key string"},
      {R"({"i64":1} extra)", "invalid character 'e' after top-level value"},
      {R"({"i64":1)", "unexpected end of JSON input"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    // Decodes into a fresh record for each case, so nothing carries over from the case before.
    auto n = json::Unmarshal<Numbers>(c.in);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().message(), c.err);
  }

  // Nested fields name their path; records without a declared name use their C++ name.
  auto o = json::Unmarshal<Outer>(R"({"nested":{"small":1.5}})");
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().message(),
            R"(json: cannot unmarshal number 1.5 into field "nested.small" of type int32)");
  // The error names the type inside the optional, jsontest.Inner, and not the optional itself.
  o = json::Unmarshal<Outer>(R"({"optnested":7})");
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().message(),
            R"(json: cannot unmarshal number into field "optnested" of type jsontest.Inner)");
}

TEST(JsonRecord, AcceptsFullIntegerRangesAndExactValues) {
  auto n = json::Unmarshal<Numbers>(
      R"({"i32":-2147483648,"u32":4294967295,"i64":-9223372036854775808,)"
      R"("u64":18446744073709551615,"i8":-128,"f64":-0.5e-3,"f32":0.1,"b":true,"s":"\u00e9","l":[]})");
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(n->I32, INT32_MIN);
  EXPECT_EQ(n->U32, UINT32_MAX);
  EXPECT_EQ(n->I64, INT64_MIN);
  EXPECT_EQ(n->U64, UINT64_MAX);
  EXPECT_EQ(n->I8, -128);
  // Exact comparison works here, because -0.5e-3 and -0.0005 are the same decimal value and so
  // round to the same double.
  EXPECT_EQ(n->F64, -0.0005);
  EXPECT_EQ(n->F32, 0.1f);
  // The float comes back as 0.1, not as the longer digits it would show once widened to double
  // (0.10000000149...). The é was read from an escape and is written as plain UTF-8.
  EXPECT_EQ(json::Marshal(*n),
            R"({"i32":-2147483648,"u32":4294967295,"i64":-9223372036854775808,)"
            R"("u64":18446744073709551615,"i8":-128,"f64":-0.0005,"f32":0.1,"b":true,"s":"é","l":[]})");
}

TEST(JsonRecord, UnmarshalIntoLeavesTargetUntouchedOnError) {
  Numbers n;
  n.I64 = 11;
  n.S = "before";
  // The order of the keys matters: "s" is valid and comes before the bad "i64", so an unchanged S
  // shows that nothing decoded earlier reaches the target when a later key fails.
  auto res = json::UnmarshalInto(R"({"s":"after","i64":"bad"})", &n);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(n.S, "before");
  EXPECT_EQ(n.I64, 11);
  res = json::UnmarshalInto(R"({"s":"after"})", &n);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(n.S, "after");
  EXPECT_EQ(n.I64, 11);  // absent key keeps its value
}

TEST(JsonRecord, EmbeddedRecordKeysAreFlattened) {
  Props p;
  p.User.Arch = "arm64";
  p.Extra = "e";
  EXPECT_EQ(json::Marshal(p), R"({"client:arch":"arm64","extra":"e"})");
  EXPECT_EQ(json::Marshal(Props{}), R"({"extra":""})");
  // The keys arrive in another order than declared, with the embedded ones between Props' own, and
  // each still finds its member.
  auto back = json::Unmarshal<Props>(R"({"count":3,"client:isdev":true,"client:arch":"x86","extra":"z"})");
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->User.Arch, "x86");
  EXPECT_TRUE(back->User.IsDev);
  EXPECT_EQ(back->Extra, "z");
  EXPECT_EQ(back->Count, 3);
  // The path in the error is the flattened key alone, with no "User." in front, unlike
  // "nested.small" for a record that has a key of its own.
  auto bad = json::Unmarshal<Props>(R"({"client:isdev":"yes"})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            R"(json: cannot unmarshal string into field "client:isdev" of type bool)");
}

TEST(JsonRecord, CustomCodecTypesInRecords) {
  Holder h;
  // Each field is empty in its own way: r by the codec's IsEmpty, opt by holding no value, refs by
  // having no elements.
  EXPECT_EQ(json::Marshal(h), "{}");
  h.R = {"block", "1"};
  h.Opt = Ref{"tab", "2"};
  h.Refs = {{"a", "b"}};
  const std::string text = json::Marshal(h);
  EXPECT_EQ(text, R"({"r":"block:1","opt":"tab:2","refs":["a:b"]})");
  auto back = json::Unmarshal<Holder>(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->R.Id, "1");
  EXPECT_EQ(back->Opt->Kind, "tab");
  // The codec's own message reaches the caller as it is, without the "json: cannot unmarshal"
  // wording.
  auto bad = json::Unmarshal<Holder>(R"({"r":"nocolon"})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), R"(invalid ref "nocolon")");
  // null reaches no custom codec: the value stays as it was.
  Holder keep;
  keep.R = {"k", "v"};
  ASSERT_TRUE(json::UnmarshalInto(R"({"r":null})", &keep).ok());
  EXPECT_EQ(keep.R.Id, "v");
}

TEST(JsonRecord, RecursiveRecordsRespectDepthLimit) {
  Elem e{"div", {Elem{"p", {Elem{"#text", {}}}}, Elem{"br", {}}}};
  const std::string text = json::Marshal(e);
  EXPECT_EQ(text,
            R"({"tag":"div","children":[{"tag":"p","children":[{"tag":"#text"}]},{"tag":"br"}]})");
  auto back = json::Unmarshal<Elem>(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(json::Marshal(*back), text);

  json::ParseOptions shallow;
  // The text nests five levels: the div object, its children array, the p object, its children
  // array and the #text object. A limit of 4 therefore fails at the innermost element.
  shallow.MaxDepth = 4;
  auto deep = json::Unmarshal<Elem>(text, shallow);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message(), "exceeded max depth");
}

TEST(JsonRecord, RawMessagePassesDataThroughUntouched) {
  const std::string text =
      R"({"command":"getmeta","reqid":"r1","timeout":2000,"route":"vornsrv",)"
      R"("data":{"oref" : "block:1", "n":[1.50, "\u00e9"]}})";
  auto env = json::Unmarshal<Envelope>(text);
  ASSERT_TRUE(env.ok()) << env.error().message();
  EXPECT_EQ(env->Data.bytes, R"({"oref" : "block:1", "n":[1.50, "\u00e9"]})");
  // Whole texts can be compared because the rest of the input is already in the writer's form: no
  // spaces, and keys in declared order.
  EXPECT_EQ(json::Marshal(*env), text);
  // Empty bytes count as empty for kOmitEmpty, so the "data" key disappears.
  env->Data = {};
  EXPECT_EQ(json::Marshal(*env), R"({"command":"getmeta","reqid":"r1","timeout":2000,"route":"vornsrv"})");
  // At the top level there is no key to leave out, and empty output would not be JSON, so an empty
  // raw message is written as null.
  EXPECT_EQ(json::Marshal(json::RawMessage{}), "null");

  // Capturing raw text still checks its syntax: the missing value after "oref": is an error of the
  // whole decode.
  auto bad = json::Unmarshal<Envelope>(R"({"data":{"oref":}})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid character '}' looking for beginning of value");
}

TEST(JsonRecord, MarshalIndentFormatsForUsers) {
  Inner in{"x", 2};
  EXPECT_EQ(json::MarshalIndent(in), "{\n  \"name\": \"x\",\n  \"small\": 2\n}");
  Outer o;
  // Empty lists and maps stay closed on one line as [] and {}, while a record with members opens a
  // new level of two spaces.
  EXPECT_EQ(json::MarshalIndent(o),
            "{\n  \"command\": \"\",\n  \"list\": [],\n  \"optlist\": null,\n  \"map\": {},\n"
            "  \"nested\": {\n    \"name\": \"\"\n  },\n  \"optnested\": null\n}");
}

TEST(JsonRecord, ContainersAtTopLevel) {
  // The keys come in as b, a and go out as a, b, since the map holds them sorted.
  auto m = json::Unmarshal<std::map<std::string, std::vector<int32_t>>>(R"({"b":[1,2],"a":[]})");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(json::Marshal(*m), R"({"a":[],"b":[1,2]})");
  // A null element becomes an empty optional that keeps its place in the list, so it is written
  // back as null.
  auto v = json::Unmarshal<std::vector<std::optional<std::string>>>(R"(["a",null])");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(json::Marshal(*v), R"(["a",null])");
  auto bad = json::Unmarshal<std::map<std::string, int32_t>>(R"({"a":"b"})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "json: cannot unmarshal string into value of type int32");
  // A byte list is written as numbers, like a list of any other integers.
  EXPECT_EQ(json::Marshal(std::vector<uint8_t>{1, 2}), "[1,2]");  // no Base64 for byte lists
}


// NaN and the infinities have no JSON form: the checked writers fail with
// the writer's error, the plain ones put null in their place.
TEST(JsonRecord, NumbersJsonCannotCarryAreTheWritersError) {
  struct Case {
    std::string_view name;
    Numbers n;
    std::string_view err;
  };
  // Each of the first three has exactly one number that cannot be written, so the expected message
  // points to that field alone. The finite record is the control that has to succeed.
  Numbers nan, inf, negFloat, finite;
  nan.F64 = std::numeric_limits<double>::quiet_NaN();
  inf.F64 = std::numeric_limits<double>::infinity();
  negFloat.F32 = -std::numeric_limits<float>::infinity();
  finite.F64 = 1.5;
  const Case kCases[] = {
      {"nan", nan, "json: unsupported value: NaN"},
      {"inf", inf, "json: unsupported value: +Inf"},
      {"float -inf", negFloat, "json: unsupported value: -Inf"},
      {"finite", finite, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> got = json::TryMarshal(c.n);
    // An empty err in the table means success, so this one comparison checks both that the call
    // failed when it should and what it said.
    EXPECT_EQ(got ? "" : got.error().message(), c.err);
    if (got) {
      // Where there is nothing to refuse, the checked and the plain writer must produce the same
      // bytes.
      EXPECT_EQ(*got, json::Marshal(c.n));
    }
  }
  // The plain writer has no way to report an error, so it writes null and carries on with the
  // other fields.
  EXPECT_NE(json::Marshal(nan).find(R"("f64":null)"), std::string::npos);

  // Places the NaN inside an array inside an object, to show that the error comes out from nested
  // values too.
  const json::Value nested(json::Object{{"a", json::Array{1, std::numeric_limits<double>::quiet_NaN()}}});
  base::Result<std::string> value = json::TryWrite(nested);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().message(), "json: unsupported value: NaN");
  EXPECT_EQ(json::Write(nested), R"({"a":[1,null]})");
  EXPECT_EQ(json::TryWrite(json::Value(json::Array{2.5})).value(), "[2.5]");
}

}  // namespace
