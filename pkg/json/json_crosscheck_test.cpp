// Cross-check against an independent JSON implementation: both read the same
// documents to the same values, and each reads the other's output back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "pkg/json/json.h"

namespace {

// Converts the other library's tree into json::Value, calling itself for each array element and
// object member, so that both parsers' results can be compared with the == of one type. The
// integer kinds share the double path with the floats, so a large integer is compared after
// rounding: 9007199254740993 (2^53 + 1) arrives here as 9007199254740992.
json::Value FromNlohmann(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return json::Value();
    case nlohmann::json::value_t::boolean: return json::Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return json::Value(j.get<double>());
    case nlohmann::json::value_t::string: return json::Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      json::Array a;
      for (const auto& e : j) a.push_back(FromNlohmann(e));
      return json::Value(std::move(a));
    }
    case nlohmann::json::value_t::object: {
      json::Object o;
      // The keys are already unique at this point, because the other parser keeps the last of a
      // repeated key: {"dup":1,"dup":2} arrives with dup as 2, and our parser has to agree.
      for (const auto& [k, v] : j.items()) o.insert_or_assign(k, FromNlohmann(v));
      return json::Value(std::move(o));
    }
    // Covers the library's binary and discarded kinds, which parsing plain JSON text does not
    // yield.
    default: return json::Value();
  }
}

// Each entry must be valid JSON with numbers that fit a double, since nlohmann's parse throws on
// both a syntax error and a number such as 1e400.
constexpr std::string_view kDocs[] = {
    "null",
    "[true,false,null]",
    R"({"command":"getmeta","reqid":"6f1c2a8e-4b7d-4e3a-9c51-2d8f0b7e9a14","timeout":2000,)"
    R"("route":"vornsrv","data":{"oref":"block:0c5b7d2e-8f41-4a36-b9e0-3f27c6d1a85b"}})",
    R"({"a":{"b":{"c":[1,[2,[3,{"d":[]}]]]}},"e":{}})",
    R"([0,-0,1,-1,1.5,-2.25e-3,1e21,1E-7,123456789,9007199254740993,1e308,5e-324,0.1])",
    R"(["", "plain", "esc \" \\ \/ \b \f \n \r \t", "\u0000\u001f\u007f", "\u00e9\u20ac\ud83d\ude00"])",
    "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 <&> \xe2\x80\xa8\"",
    R"({"dup":1,"dup":2})",
    R"({"z":1,"y":2,"x":{"b":1,"a":2},"":0,"Z":3})",
    " \t\n\r[ 1 , { \"k\" : \"v\" } ] \n",
};

TEST(JsonCrossCheck, BothReadTheSameValues) {
  for (std::string_view doc : kDocs) {
    SCOPED_TRACE(doc);
    auto ours = json::Parse(doc);
    // Stops before a failed result is dereferenced. It leaves the whole test, so the documents
    // after a failing one are not tried.
    ASSERT_TRUE(ours.ok()) << ours.error().message();
    nlohmann::json theirs = nlohmann::json::parse(doc);
    EXPECT_TRUE(*ours == FromNlohmann(theirs));

    // Our output is read by the other implementation to the same value...
    const std::string written = json::Write(*ours);
    EXPECT_TRUE(FromNlohmann(nlohmann::json::parse(written)) == *ours) << written;
    // ...and its output is read by ours to the same value.
    auto back = json::Parse(theirs.dump());
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_TRUE(*back == *ours);
    // Indented text is the same value too.
    auto indented = json::Parse(json::Indent(written));
    ASSERT_TRUE(indented.ok());
    EXPECT_TRUE(*indented == *ours);
  }
}

TEST(JsonCrossCheck, BothRejectTheSameMalformedTexts) {
  constexpr std::string_view kBad[] = {
      "", "[", "]", "{\"a\"}", "{\"a\":1,}", "[1,]", "01", "1.", ".1", "-", "+1", "1e",
      "\"\\x\"", "\"\\u12\"", "\"\n\"", "nul", "truex", "[1]x", "{'a':1}", "NaN", "Infinity",
  };
  for (std::string_view bad : kBad) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(json::Parse(bad).ok());
    // accept reports bad text as false, where parse would throw and end the loop.
    EXPECT_FALSE(nlohmann::json::accept(bad));
  }
}

}  // namespace
