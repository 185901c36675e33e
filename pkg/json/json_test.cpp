/*
 * Checks a JSON library through its public calls: parsing to a value tree, writing text,
 * indenting, and reading value by value with a pull reader. Many tests loop over a table of inputs
 * with the exact expected text, so error messages and number spelling count as fixed behaviour
 * here. Reading and writing are also played against each other: written text is parsed back, and
 * one text is read by decoding, skipping and pulling, which must agree. Pull reads follow a fixed
 * order, with a Next call before each member or element and Finish after the whole value. A few
 * helpers build deep or long inputs and record what the indenter writes.
 */
#include "pkg/json/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using json::Array;
using json::Object;
using json::Value;

// ---------------------------------------------------------------------------
// Generic parse and write.

TEST(JsonParse, WritesCanonicalCompactText) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // Keys come out in byte order, not input order: the empty key, then B (0x42), a (0x61), b
  // (0x62). Numbers pass through a double and are written in shortest form, so 10.0 becomes 10,
  // and 123456789012345678 keeps 17 significant digits and is padded with a zero.
  const Case kCases[] = {
      {"null", "null"},
      {" true ", "true"},
      {"false", "false"},
      {"0", "0"},
      {"-0", "-0"},
      {"10", "10"},
      {"10.0", "10"},
      {"1.50", "1.5"},
      {"-2.5e3", "-2500"},
      {"1E2", "100"},
      {"123456789012345678", "123456789012345680"},
      {"\"\"", "\"\""},
      {"\"a\\/b\"", "\"a/b\""},
      {"[]", "[]"},
      {"[ 1 , [ ] , { } ]", "[1,[],{}]"},
      {"{}", "{}"},
      {"{\"b\":1,\"a\":2,\"B\":3,\"\":4}", "{\"\":4,\"B\":3,\"a\":2,\"b\":1}"},
      {"{\"k\":1,\"k\":2}", "{\"k\":2}"},  // the last of a duplicated key wins
      {"\n\t{\r\"x\" : [true,false,null] }\n", "{\"x\":[true,false,null]}"},
      {"{\"\xc3\xa9\":\"\xe2\x82\xac\"}", "{\"\xc3\xa9\":\"\xe2\x82\xac\"}"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto v = json::Parse(c.in);
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(json::Write(*v), c.want);
  }
}

TEST(JsonParse, RejectsMalformedTextWithClearError) {
  struct Case {
    std::string_view in;
    std::string_view err;
  };
  // The point where scanning stops picks the message. In 01 the number ends after the 0, so the 1
  // is reported as following the top-level value, not as a bad digit. Running out of text gives
  // one message whatever was expected next. The row with a zero byte passes its length, 5, because
  // a string_view made from a plain literal would end at that byte. 1e400 is well formed and fails
  // only because it overflows a double.
  const Case kCases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1", "unexpected end of JSON input"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"-", "unexpected end of JSON input"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.", "unexpected end of JSON input"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"tru", "unexpected end of JSON input"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"\"abc", "unexpected end of JSON input"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {std::string_view("\"a\0b\"", 5), "invalid character '\\x00' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"\\u12", "unexpected end of JSON input"},
      {"\xff", "invalid character '\\xff' looking for beginning of value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"1e400", "json: cannot unmarshal number 1e400 into value of type float64"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto v = json::Parse(c.in);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message(), c.err);
  }
}

// Walks one value with the pull calls only (Peek, Begin*, Next*, Read*), the
// way the record codecs do.
base::Result<> PullWalk(json::Reader& r) {
  // Peek reports the kind without using up the value, so the Read or Begin call picked below still
  // sees it whole.
  auto k = r.Peek();
  if (!k) return k.error();
  switch (*k) {
    case Value::Kind::kNull: return r.ReadNull();
    case Value::Kind::kBool:
      if (auto b = r.ReadBool(); !b) return b.error();
      return {};
    case Value::Kind::kNumber:
      if (auto n = r.ReadNumberText(); !n) return n.error();
      return {};
    case Value::Kind::kString:
      if (auto s = r.ReadString(); !s) return s.error();
      return {};
    case Value::Kind::kArray:
      if (auto b = r.BeginArray(); !b) return b;
      // NextElement comes before each element, the first included. Its false answer stands for the
      // closing bracket, so there is no separate end call, and returning here leaves the reader
      // just after the array.
      for (;;) {
        auto more = r.NextElement();
        if (!more) return more.error();
        if (!*more) return {};
        if (auto e = PullWalk(r); !e) return e;
      }
    case Value::Kind::kObject: {
      if (auto b = r.BeginObject(); !b) return b;
      // The key text is not looked at, but NextKey still has to read it, which is how malformed
      // keys and missing colons turn up as errors. Each nesting level has its own string, as the
      // recursion below runs while this one is in use.
      std::string key;
      for (;;) {
        auto more = r.NextKey(&key);
        if (!more) return more.error();
        if (!*more) return {};
        if (auto e = PullWalk(r); !e) return e;
      }
    }
  }
  // Each listed kind returns inside the switch, so this is reached only if Peek gives a kind
  // without a case.
  return {};
}

// The error of one whole text read by decoding (Parse), by skipping (Skip)
// and by the pull calls; empty when the text is accepted.
struct ThreeWays {
  std::string decode, skip, pull;
};

ThreeWays ReadThreeWays(std::string_view text, const json::ParseOptions& opts) {
  // An empty string stands for success, which lets the three outcomes be compared as plain text.
  auto message = [](const base::Result<>& r) { return r.ok() ? std::string() : r.error().message(); };
  ThreeWays got;
  auto v = json::Parse(text, opts);
  got.decode = v.ok() ? std::string() : v.error().message();
  json::Reader skipper(text, opts);
  base::Result<> s = skipper.Skip();
  // Finish runs only after a successful Skip, so the first error is the one kept. It is needed at
  // all because Skip stops after one value: for {}} the skip succeeds and Finish reports the extra
  // brace.
  if (s) s = skipper.Finish();
  got.skip = message(s);
  json::Reader puller(text, opts);
  base::Result<> p = PullWalk(puller);
  if (p) p = puller.Finish();
  got.pull = message(p);
  return got;
}

TEST(JsonReader, DecodeSkipAndPullFailAlikeOnEveryMalformedText) {
  struct Case {
    std::string_view in;
    std::string_view err;
  };
  // Many rows put the fault inside a nested container or a key, where the three readers could
  // drift apart. In the row with the byte 0xff the reported error is the later x, because
  // malformed UTF-8 in a string is not an error.
  const Case kCases[] = {
      {"", "unexpected end of JSON input"},
      {"[", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"{\"a", "unexpected end of JSON input"},
      {"{\"a\"", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"{\"a\":1, ", "unexpected end of JSON input"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[[1],[2}]", "invalid character '}' after array element"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"[{\"a\":{\"b\" 1}}]", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[{\"a\":1]", "invalid character ']' after object key:value pair"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{\"a\":[],\n 2:3}", "invalid character '2' looking for beginning of object key string"},
      {"[{ 1:2}]", "invalid character '1' looking for beginning of object key string"},
      {"{}}", "invalid character '}' after top-level value"},
      {"[] x", "invalid character 'x' after top-level value"},
      {"[-a]", "invalid character 'a' in numeric literal"},
      {"{\"n\":1.e5}", "invalid character 'e' after decimal point in numeric literal"},
      {"[0,1ex]", "invalid character 'x' in exponent of numeric literal"},
      {"[1e", "unexpected end of JSON input"},
      {"[tru]", "invalid character ']' in literal true (expecting 'e')"},
      {"{\"k\":nul1}", "invalid character '1' in literal null (expecting 'l')"},
      {"[fals", "unexpected end of JSON input"},
      {"[\"a\nb\"]", "invalid character '\\n' in string literal"},
      {"{\"a\x01\":1}", "invalid character '\\x01' in string literal"},
      {"[\"\\x\"]", "invalid character 'x' in string escape code"},
      {"{\"\\x\":1}", "invalid character 'x' in string escape code"},
      {"{\"k\\u12g4\":1}", "invalid character 'g' in \\u hexadecimal character escape"},
      {"[\"\\ud83d\\u12g4\"]", "invalid character 'g' in \\u hexadecimal character escape"},
      {"[\"\\u12", "unexpected end of JSON input"},
      {"\"\\ud83d\\", "unexpected end of JSON input"},
      {"\"\\", "unexpected end of JSON input"},
      {"[\"\xff\", x]", "invalid character 'x' looking for beginning of value"},
      {"[[[[1]]]]", "exceeded max depth"},
      {"{\"a\":{\"b\":{\"c\":{}}}}", "exceeded max depth"},
  };
  json::ParseOptions opts;
  // Three levels are allowed, so the four nested arrays and the four nested objects at the end of
  // the table fail on the fourth opening. The accepted text with an object inside an array inside
  // an object sits exactly at the limit.
  opts.MaxDepth = 3;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    ThreeWays got = ReadThreeWays(c.in, opts);
    EXPECT_EQ(got.decode, c.err);
    EXPECT_EQ(got.skip, c.err);
    EXPECT_EQ(got.pull, c.err);
  }
  // And all three accept the same texts, odd strings included.
  for (std::string_view good : {"[\"\\ud83d\\u0041\", \"\\ude00\", \"\xff\xe2\x82\"]",
                                "{\"\\u00e9\\n\":[{}, [], null, true, -0.5e-3]}", " 7 "}) {
    SCOPED_TRACE(good);
    ThreeWays got = ReadThreeWays(good, opts);
    EXPECT_EQ(got.decode, "");
    EXPECT_EQ(got.skip, "");
    EXPECT_EQ(got.pull, "");
  }
}

TEST(JsonParse, ReplacesMalformedUtf8AndLoneSurrogates) {
  struct Case {
    std::string_view in;    // JSON text
    std::string_view want;  // decoded string
  };
  // Each byte that cannot be part of a valid sequence gives its own U+FFFD (EF BF BD), so an
  // encoded surrogate of three bytes gives three. A high surrogate escape without its partner
  // gives one, and the escape after it is still decoded, hence the A. That expected string is
  // split in two literals because A is a hex digit and would otherwise be taken into the \xbd
  // escape.
  const Case kCases[] = {
      {"\"a\xffz\"", "a\xef\xbf\xbdz"},
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},        // truncated sequence: one per byte
      {"\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},        // overlong
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // encoded surrogate
      {"\"\xf4\x90\x80\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // > U+10FFFF
      {"\"\\u00e9\\u20AC\"", "\xc3\xa9\xe2\x82\xac"},
      {"\"\\ud83d\\ude00\"", "\xf0\x9f\x98\x80"},
      {"\"\\ud83dx\"", "\xef\xbf\xbdx"},
      {"\"\\ude00\"", "\xef\xbf\xbd"},
      {"\"\\ud83d\\u0041\"", "\xef\xbf\xbd" "A"},
      {"\"\\b\\f\\n\\r\\t\\\"\\\\\"", "\b\f\n\r\t\"\\"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto v = json::Parse(c.in);
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(v->AsString(), c.want);
  }
}

TEST(JsonWrite, EscapesStringsForTheWire) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case kCases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string_view("\x00\x01\x08\x0c\x1f\x7f", 6), "\"\\u0000\\u0001\\u0008\\u000c\\u001f\x7f\""},
      {"<a href=\"x\">&amp;</a>", "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026amp;\\u003c/a\\u003e\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", "\"\\u2028|\\u2029\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"bad\xff\xfe!", "\"bad\\ufffd\\ufffd!\""},
      {"\xe2\x82", "\"\\ufffd\\ufffd\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      // long runs go through the bulk path; the special byte sits past 16 bytes
      {"0123456789abcdef0123456789<", "\"0123456789abcdef0123456789\\u003c\""},
      {"0123456789abcdef\xc3\xa9", "\"0123456789abcdef\xc3\xa9\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(json::Write(Value(c.in)), c.want);
    // The written text reads back as the repaired string.
    auto back = json::Parse(json::Write(Value(c.in)));
    ASSERT_TRUE(back.ok());
    // The reference is the expected text decoded, not the input, since an input such as
    // bad\xff\xfe! is changed by the repair and would not compare equal.
    auto again = json::Parse(c.want);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(back->AsString(), again->AsString());
  }
}

TEST(JsonWrite, NumbersInShortestRoundTripForm) {
  struct Case {
    double in;
    std::string_view want;
  };
  // Plain digits are used from 0.000001 up to below 1e21, and an exponent outside that range: 1e20
  // is written in full while 1e21 and 1e-7 are not. Exponents carry a sign when positive and no
  // padding zeros. The literal 9007199254740993.0 is 2^53 + 1, which no double holds, so the
  // compiler already rounds it to the even neighbour ending in 992.
  const Case kCases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {10, "10"},
      {1.5, "1.5"},
      {-3.25, "-3.25"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {2000, "2000"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-9, "1.25e-9"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
      {std::nan(""), "null"},  // json::Write puts null for what JSON cannot carry
      {HUGE_VAL, "null"},
      {-HUGE_VAL, "null"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(json::Write(Value(c.in)), c.want);
    // NaN and the infinities were written as null, which holds no number to compare. For -0 the
    // sign is checked by the text alone, as -0.0 == 0.0.
    if (std::isfinite(c.in)) {
      auto back = json::Parse(c.want);
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(back->AsNumber(), c.in);
    }
  }
}

TEST(JsonWrite, FloatsUseTheirOwnShortestForm) {
  struct Case {
    float in;
    std::string_view want;
  };
  // The digits must be the shortest that identify the float, not its value widened to double: 0.1f
  // widened would print as 0.10000000149011612. The bounds for plain digits are the same as for
  // doubles, so -2.5e-6f is written out and 1e-7f gets an exponent.
  const Case kCases[] = {
      {0.1f, "0.1"},          {16777216.0f, "16777216"}, {3e10f, "30000000000"},
      {1e21f, "1e+21"},       {1e-7f, "1e-7"},           {-2.5e-6f, "-0.0000025"},
      {3.4028235e38f, "3.4028235e+38"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    std::string out;
    json::Writer w(&out);
    w.Float(c.in);
    EXPECT_EQ(out, c.want);
  }
}

// The digits of a number's text before any exponent, without the leading
// and trailing zeros.
std::string SignificantDigits(std::string_view text) {
  std::string digits;
  // Without an e, find returns npos and substr takes the whole text. The sign and the point are
  // dropped by the digit test, so 0.0000025 gives 00000025 and ends as 25, while 2000 and 2e+03
  // both end as 2.
  for (char c : text.substr(0, text.find('e'))) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  digits.erase(0, digits.find_first_not_of('0'));
  // For zero the erase above has emptied the string, so the search returns npos, adding 1 wraps to
  // 0, and erasing from 0 is valid on an empty string.
  digits.erase(digits.find_last_not_of('0') + 1);
  return digits;
}

TEST(JsonWrite, ShortestDigitsAreTheStandardLibrarysForAnyBitPattern) {
  // The standard library's shortest scientific form is the reference: the
  // same digits, the same exponent, across the whole range of both widths.
  std::mt19937_64 rng(7);
  // The generator has a constant seed, so a failing iteration comes up again at the same place on
  // each run.
  for (int i = 0; i < 200000; ++i) {
    // Random bits rather than random reals spread the samples over the exponents, so tiny, huge
    // and subnormal values all have a chance to appear.
    const uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string got;
    json::AppendShortestScientific(&got, d);
    ASSERT_EQ(got, std::string_view(buf, r.ptr - buf)) << "bits " << bits;
    const std::string written = json::Write(Value(d));
    // Write may choose plain digits where the reference has an exponent, so only the significant
    // digits can be compared as text. A misplaced point or a wrong exponent would pass this check
    // and is caught by parsing the text back.
    ASSERT_EQ(SignificantDigits(written), SignificantDigits(got)) << written;
    ASSERT_EQ(json::Parse(written)->AsNumber(), d) << written;

    const uint32_t fbits = static_cast<uint32_t>(bits >> 32);
    float f;
    std::memcpy(&f, &fbits, sizeof f);
    // A finite double does not make its upper half a finite float. Upper bits 0x7f800000 belong to
    // a finite double, whose exponent field has 11 bits, but read as a float they are infinity.
    if (!std::isfinite(f)) continue;
    std::string fout;
    json::Writer w(&fout);
    w.Float(f);
    auto fr = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    // The same significant digits, and the same float back.
    ASSERT_EQ(SignificantDigits(fout), SignificantDigits(std::string_view(buf, fr.ptr - buf))) << fout;
    // strtof rounds the text straight to float; going through a double first could round twice and
    // land on a neighbouring float.
    ASSERT_EQ(std::strtof(fout.c_str(), nullptr), f) << fout;
  }
  struct Case {
    double in;
    std::string_view want;
  };
  // This form pads the exponent to two digits, as in 1e+06, and spells out inf and nan, whereas
  // Write gives 1e-7 without padding and null for non-finite values.
  const Case kCases[] = {
      {0, "0e+00"},      {-0.0, "-0e+00"},   {1e6, "1e+06"},       {-1.5e-5, "-1.5e-05"},
      {1e100, "1e+100"}, {HUGE_VAL, "inf"}, {-HUGE_VAL, "-inf"}, {std::nan(""), "nan"},
  };
  for (const Case& c : kCases) {
    std::string got;
    json::AppendShortestScientific(&got, c.in);
    EXPECT_EQ(got, c.want);
  }
}

TEST(JsonWrite, WriterSeparatesValuesAtEveryLevel) {
  // The writer appends, so text already in the string must survive, and no comma may be put
  // between it and the first value.
  std::string out = "prefix:";
  json::Writer w(&out);
  w.BeginArray();
  w.Int(-1);
  w.Uint(18446744073709551615u);
  w.Raw("{\"r\":1}");
  // An empty raw piece is written as null. Writing nothing would leave two commas in a row and
  // break the array.
  w.Raw("");
  w.WriteValue(Value(Array{1, Object{{"k", "v"}}}));
  w.BeginObject();
  w.Key("a");
  w.WriteValue(Value());
  w.Key("b<");
  w.BeginArray();
  w.EndArray();
  w.Key("c");
  w.Raw("[2]");
  w.EndObject();
  w.Bool(false);
  w.Double(0.5);
  w.EndArray();
  EXPECT_EQ(out,
            "prefix:[-1,18446744073709551615,{\"r\":1},null,[1,{\"k\":\"v\"}],"
            "{\"a\":null,\"b\\u003c\":[],\"c\":[2]},false,0.5]");
}

TEST(JsonValue, IntegersBeyondDoublePrecisionStayExact) {
  EXPECT_EQ(json::Write(Value(int64_t{9007199254740993})), "9007199254740993");
  EXPECT_EQ(json::Write(Value(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(json::Write(Value(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(json::Write(Value(42)), "42");
  // The exact integer is 2^53 + 1. Asking for it as a double rounds it to 2^53, so exactness holds
  // for writing but not for AsNumber.
  EXPECT_EQ(Value(int64_t{9007199254740993}).AsNumber(), 9007199254740992.0);
}

TEST(JsonParse, KeepNumberTextWritesLiteralsBack) {
  json::ParseOptions keep;
  keep.KeepNumberText = true;
  // The members are already in key order and there are no blanks, so Write can reproduce this text
  // byte for byte. 1e400 is accepted here though a plain parse rejects it, because the literal is
  // kept; as a double it reads as infinity.
  const std::string_view text = R"({"a":1.50,"b":1e400,"c":-0.0,"d":12345678901234567890,"e":[1E2]})";
  auto v = json::Parse(text, keep);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(json::Write(*v), text);
  const Value* a = v->Find("a");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(a->NumberTextOrNull(), nullptr);
  EXPECT_EQ(*a->NumberTextOrNull(), "1.50");
  EXPECT_EQ(a->AsNumber(), 1.5);
  EXPECT_EQ(v->Find("b")->AsNumber(), HUGE_VAL);
  // Kept numbers compare by value.
  EXPECT_EQ(*a, Value(1.5));

  auto plain = json::Parse(R"({"a":1.50})");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->Find("a")->NumberTextOrNull(), nullptr);
  EXPECT_EQ(json::Write(*plain), R"({"a":1.5})");

  EXPECT_EQ(json::Write(Value::NumberText("1.0e-5")), "1.0e-5");
  // The text must follow the JSON number grammar in full, because Write copies it out unchanged
  // and would otherwise produce invalid JSON.
  EXPECT_THROW(Value::NumberText("1.0.0"), base::PanicException);
  EXPECT_THROW(Value::NumberText("NaN"), base::PanicException);
}

TEST(JsonParse, UnderflowReadsAsZeroOverflowFails) {
  // The last element has a zero mantissa and an exponent too large for a 32-bit integer, so the
  // exponent must be read without overflowing. Underflow keeps the sign, which is why the second
  // element is written as -0.
  auto tiny = json::Parse("[1e-400,-1e-400,0.0000e-99999999999]");
  ASSERT_TRUE(tiny.ok()) << tiny.error().message();
  EXPECT_EQ(json::Write(*tiny), "[0,-0,0]");
  EXPECT_FALSE(json::Parse("-1e309").ok());
  // A 1 with 400 zeros shows that overflow is judged by value, with no exponent in the text.
  EXPECT_FALSE(json::Parse("1" + std::string(400, '0')).ok());
}

std::string Nested(int depth, std::string_view open, std::string_view close, std::string_view mid) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += mid;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JsonParse, LimitsNestingDepth) {
  // Exactly the allowed depth has to work, and the text one level deeper further down has to fail.
  // The scalar in the middle does not count as a level.
  const std::string ok_arrays = Nested(json::kMaxDepth, "[", "]", "1");
  const std::string ok_objects = Nested(json::kMaxDepth, "{\"k\":", "}", "1");
  for (const std::string* text : {&ok_arrays, &ok_objects}) {
    auto v = json::Parse(*text);
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(json::Write(*v), *text);  // deep values write and free without recursion
    // Copying and comparing have to cope with the full depth too, not only parsing and writing.
    Value copy = *v;
    EXPECT_TRUE(copy == *v);
    json::Reader r(*text);
    EXPECT_TRUE(r.Skip().ok());
  }
  const std::string too_deep = Nested(json::kMaxDepth + 1, "[", "]", "");
  // The unary plus turns each captureless lambda into a plain function pointer. Two lambdas have
  // different types, and the list in the loop needs one common type.
  for (auto parse : {+[](std::string_view t) { return json::Parse(t).ok() ? std::string() : json::Parse(t).error().message(); },
                     +[](std::string_view t) {
                       json::Reader r(t);
                       auto s = r.Skip();
                       return s.ok() ? std::string() : s.error().message();
                     }}) {
    EXPECT_EQ(parse(too_deep), "exceeded max depth");
  }
  json::ParseOptions shallow;
  shallow.MaxDepth = 2;
  EXPECT_TRUE(json::Parse("[[1]]", shallow).ok());
  auto v = json::Parse("[[[1]]]", shallow);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "exceeded max depth");
}

TEST(JsonIndent, TwoSpacesPerLevelOneMemberPerLineEmptyContainersKept) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // Blanks of the input are dropped and the layout is built anew. Commas, colons and brackets
  // inside strings, and a bracket after an escaped quote, must not change the level.
  const Case kCases[] = {
      {"1", "1"},
      {"{}", "{}"},
      {"[ ]", "[]"},
      {R"({"a":1,"b":[1,2],"c":{},"d":[],"e":{"f":"x,y:{z}"}})",
       "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2\n  ],\n  \"c\": {},\n  \"d\": [],\n  \"e\": {\n"
       "    \"f\": \"x,y:{z}\"\n  }\n}"},
      {"[\n{\"q\":\"\\\"]\"}\n]", "[\n  {\n    \"q\": \"\\\"]\"\n  }\n]"},
      {"not json {", "not json {"},  // returned unchanged
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(json::Indent(c.in), c.want);
    base::StringWriter w;
    // Text that is not JSON counts as success here as well: it is passed to the writer as it
    // stands.
    ASSERT_TRUE(json::IndentTo(c.in, w));
    EXPECT_EQ(w.str(), c.want);
  }
}

// Keeps every piece it is given; fails the failAt-th write (1-based, 0:
// never) and counts the writes tried after that.
class PieceRecorder : public base::Writer {
 public:
  explicit PieceRecorder(size_t failAt = 0) : failAt_(failAt) {}
  base::Result<size_t> Write(std::string_view data) override {
    // Once one write has failed, later ones fail too and are counted, which lets a test see
    // whether the caller kept going.
    if (failed_) {
      ++writesAfterFailure;
      return base::Error("disk on fire");
    }
    // The count is raised before the comparison, so the first write is number 1 and a failAt of 0
    // matches none. The failing piece is not added to text, which therefore holds just the pieces
    // that succeeded.
    if (++writes_ == failAt_) {
      failed_ = true;
      return base::Error("disk on fire");
    }
    maxPiece = std::max(maxPiece, data.size());
    text.append(data);
    return data.size();
  }

  std::string text;
  size_t maxPiece = 0;
  size_t writesAfterFailure = 0;

 private:
  size_t failAt_;
  size_t writes_ = 0;
  bool failed_ = false;
};

// The indented form of `levels` nested arrays around inner (one line),
// starting `depth` levels in, written out level by level, as the indenter
// does not work.
std::string NestedIndented(size_t levels, const std::string& inner, size_t depth = 0) {
  std::string out;
  // Two levels around 1 at depth 0 give "[\n  [\n    1\n  ]\n]". The first bracket is not
  // indented, so the result can follow a key on the same line, with depth telling how far in that
  // line is.
  for (size_t i = 0; i < levels; ++i) out += "[\n" + std::string(2 * (depth + i + 1), ' ');
  out += inner;
  // The test runs before the decrement, so i takes levels - 1 down to 0 and the loop ends without
  // using a wrapped unsigned value.
  for (size_t i = levels; i-- > 0;) out += "\n" + std::string(2 * (depth + i), ' ') + "]";
  return out;
}

TEST(JsonIndent, IndentToWritesBoundedPiecesWhateverTheDepthOrStringLength) {
  const size_t deep = 2000;  // about 8 MB indented
  // Strings of a piece and more go out from the text itself, each piece
  // boundary a place to lose or repeat a byte: every byte differs from its
  // neighbours, so a lost or doubled one shows.
  std::string longString;
  // The extra 7 bytes keep the length from being a whole number of pieces, so a shorter last piece
  // has to be handled too.
  for (size_t i = 0; i < 5 * json::kIndentPieceBytes + 7; ++i) longString += static_cast<char>('a' + i % 26);
  const std::string exactPiece = longString.substr(0, json::kIndentPieceBytes - 2);  // with its quotes, one piece
  struct Case {
    std::string text;
    std::string want;
  };
  // An empty innermost array stays on one line as [], so only deep - 1 levels are spread out. In
  // the second row the object takes the first level, leaving deep - 1 arrays that start at depth
  // 1.
  const Case kCases[] = {
      {std::string(deep, '[') + std::string(deep, ']'), NestedIndented(deep - 1, "[]")},
      {"{\"a\":" + std::string(deep - 1, '[') + "1" + std::string(deep - 1, ']') + "}",
       "{\n  \"a\": " + NestedIndented(deep - 1, "1", 1) + "\n}"},
      {"[\"" + longString + "\",\"" + longString + "\"]",
       "[\n  \"" + longString + "\",\n  \"" + longString + "\"\n]"},
      {"\"" + exactPiece + "\"", "\"" + exactPiece + "\""},
      {"not json " + longString, "not json " + longString},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    PieceRecorder w;
    ASSERT_TRUE(json::IndentTo(c.text, w));
    EXPECT_LE(w.maxPiece, json::kIndentPieceBytes);
    EXPECT_EQ(w.text.size(), c.want.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing both texts, which run to
    // megabytes.
    EXPECT_TRUE(w.text == c.want);
  }
  // Two blanks per level: the deep array's text is twice its depth squared.
  EXPECT_GE(kCases[0].want.size(), 2 * deep * deep);
}

TEST(JsonIndent, IndentToStopsAtTheFirstWriteError) {
  const std::string text = std::string(2000, '[') + std::string(2000, ']');  // about 8 MB indented
  PieceRecorder w(/*failAt=*/2);
  auto r = json::IndentTo(text, w);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "disk on fire");
  // The first write succeeded and the second failed, so what was recorded is one piece. It must
  // equal the start of the full result, and it must be a full piece.
  EXPECT_EQ(w.text, json::Indent(text).substr(0, json::kIndentPieceBytes));
  EXPECT_EQ(w.writesAfterFailure, 0u);
}

TEST(JsonValue, CopyMoveAndAccessors) {
  Value obj = Object{{"list", Array{1, "two", nullptr, true}}, {"n", 2.5}};
  Value copy = obj;
  EXPECT_TRUE(copy == obj);
  // The copy owns its own members, so changing n in it must leave the 2.5 in obj alone.
  copy.AsObject()["n"] = Value(3);
  EXPECT_FALSE(copy == obj);
  EXPECT_EQ(obj.Find("n")->AsNumber(), 2.5);
  EXPECT_EQ(obj.Find("missing"), nullptr);
  EXPECT_EQ(Value(1).Find("n"), nullptr);

  // Moving a child over its parent keeps the child.
  Value tree = Array{Array{1, 2}};
  // The source lives inside the destination, so the assignment has to take the child out before
  // the old tree is freed, or it would read freed memory.
  tree = std::move(tree.AsArray()[0]);
  EXPECT_EQ(json::Write(tree), "[1,2]");
  tree = tree;  // self-assignment is harmless
  EXPECT_EQ(json::Write(tree), "[1,2]");

  EXPECT_THROW(Value(1).AsString(), base::PanicException);
  EXPECT_THROW(Value("x").AsNumber(), base::PanicException);
  EXPECT_THROW(Value().AsArray(), base::PanicException);
  // A null C string becomes the JSON null value instead of a string.
  EXPECT_TRUE(Value(static_cast<const char*>(nullptr)).IsNull());
  EXPECT_EQ(sizeof(Value), 16u);
}

// ---------------------------------------------------------------------------
// Pull reader.

TEST(JsonReader, WalksObjectsAndArraysAndKeepsErrorsSticky) {
  json::Reader r(R"( {"a": [1, "x"], "b": {"c": null}, "d": true} )");
  ASSERT_TRUE(r.BeginObject().ok());
  std::string key;
  std::vector<std::string> seen;
  for (;;) {
    // Each value must be read or skipped before the next NextKey. The call that answers false also
    // moves past the closing brace, which is why Finish succeeds after the loop.
    auto more = r.NextKey(&key);
    ASSERT_TRUE(more.ok()) << more.error().message();
    if (!*more) break;
    seen.push_back(key);
    if (key == "a") {
      ASSERT_TRUE(r.BeginArray().ok());
      ASSERT_TRUE(*r.NextElement());
      EXPECT_EQ(*r.ReadInt64(), 1);
      ASSERT_TRUE(*r.NextElement());
      EXPECT_EQ(*r.ReadString(), "x");
      EXPECT_FALSE(*r.NextElement());
    } else if (key == "b") {
      // The raw text is the value exactly as it stands in the input, with the blank after the
      // colon kept.
      auto raw = r.ReadRaw();
      ASSERT_TRUE(raw.ok());
      EXPECT_EQ(*raw, R"({"c": null})");
    } else {
      // Peek leaves the value in place, so ReadBool can still read it.
      EXPECT_EQ(*r.Peek(), Value::Kind::kBool);
      EXPECT_TRUE(*r.ReadBool());
    }
  }
  EXPECT_THAT(seen, testing::ElementsAre("a", "b", "d"));
  EXPECT_TRUE(r.Finish().ok());

  json::Reader bad("[1, @] ");
  ASSERT_TRUE(bad.BeginArray().ok());
  ASSERT_TRUE(*bad.NextElement());
  EXPECT_TRUE(bad.Skip().ok());
  ASSERT_TRUE(*bad.NextElement());
  auto err = bad.Skip();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message(), "invalid character '@' looking for beginning of value");
  // After the first failure the reader repeats the same error from every call tried here, so a
  // caller may check late without losing the original cause.
  EXPECT_EQ(bad.Finish().error().message(), err.error().message());
  EXPECT_EQ(bad.Peek().error().message(), err.error().message());

  json::Reader mismatch("\"5\"");
  auto n = mismatch.ReadInt64();
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "json: cannot unmarshal string into value of type int64");

  json::Reader trailing("{} x");
  // Skip reads one value and does not look beyond it; the stray x is found only by Finish.
  EXPECT_TRUE(trailing.Skip().ok());
  EXPECT_EQ(trailing.Finish().error().message(), "invalid character 'x' after top-level value");
}

TEST(JsonReader, ReadRawCapturesExactBytesOfOneValue) {
  const std::string_view kValues[] = {
      "null", "-1.5e+3", "\"a\\u0041\\\"\"", "[ 1 ,{\"x\" : [] } ]", "{\"deep\":{\"er\":[\"\xff\"]}}",
  };
  for (std::string_view val : kValues) {
    SCOPED_TRACE(val);
    // The blanks on both sides of the value must not end up in the raw text, while blanks inside
    // it must stay. The byte 0xff also stays as it is, since raw capture does not repair strings.
    std::string text = "[ " + std::string(val) + " , 2]";
    json::Reader r(text);
    ASSERT_TRUE(r.BeginArray().ok());
    ASSERT_TRUE(*r.NextElement());
    auto raw = r.ReadRaw();
    ASSERT_TRUE(raw.ok()) << raw.error().message();
    EXPECT_EQ(*raw, val);
    // The capture must stop right after the value, so that the comma and the 2 are still there to
    // read.
    ASSERT_TRUE(*r.NextElement());
    EXPECT_EQ(*r.ReadInt64(), 2);
  }
  json::Reader bad("[1,}");
  // ReadRaw checks the value while finding its end, so malformed text gives the usual syntax error
  // instead of a slice.
  auto raw = bad.ReadRaw();
  ASSERT_FALSE(raw.ok());
  EXPECT_EQ(raw.error().message(), "invalid character '}' looking for beginning of value");
}

}  // namespace
