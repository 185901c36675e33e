/*
 * Tests parseEnvelope, which reads a JSON message's header fields and only locates its data bytes,
 * together with encodeEnvelope and rewriteEnvelope. One test runs the same texts through
 * DecodeRpcMessage as a reference and requires both to agree; another compares with values written
 * by hand, so a mistake common to both decoders would also show. The data position and length are
 * offsets into the parsed text, so a check that uses them needs that same text at hand.
 */
#include "pkg/kuvutil/rpcenvelope.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "pkg/kuvutil/rpcmessage.h"

namespace kuvutil {
namespace {

// What the envelope of a text holds, written out for comparison.
struct Fields {
  // Declaration order matters: FieldsOf fills the members by position, and the designated
  // initializers in the case tables must name them in this order to compile.
  std::string command, reqId, resId, route, source, error, dataType;
  int64_t timeout = 0;
  bool cont = false;
  bool cancel = false;
  std::string data;  // the located data bytes
  friend bool operator==(const Fields&, const Fields&) = default;
};

// msg must be the text env was parsed from, since dataPos and dataLen index into it. Without data
// both are 0 and the substring is empty.
Fields FieldsOf(const RpcEnvelope& env, std::string_view msg) {
  return Fields{env.command, env.reqId, env.resId,   env.route,
                env.source,  env.error, env.dataType, env.timeout,
                env.cont,    env.cancel, std::string(msg.substr(env.dataPos, env.dataLen))};
}

// GoogleTest finds this by argument-dependent lookup, so a failed comparison prints the fields by
// name.
void PrintTo(const Fields& f, std::ostream* os) {
  *os << "command=" << f.command << " reqid=" << f.reqId << " resid=" << f.resId << " route=" << f.route
      << " source=" << f.source << " error=" << f.error << " datatype=" << f.dataType << " timeout=" << f.timeout
      << " cont=" << f.cont << " cancel=" << f.cancel << " data=" << f.data;
}

TEST(RpcEnvelopeTest, ReadsAndWritesWhatTheMessageRecordDoes) {
  // The integer cases sit on the edges of int64_t: 9223372036854775807 is the maximum and must be
  // accepted, 9223372036854775808 is one too many and must be refused, not wrapped. An exponent is
  // fine as long as the value is whole, so 1e3 passes and 1.5 does not.
  const std::string_view kCases[] = {
      R"({})",
      R"({"command":"x","reqid":"1","resid":"2","timeout":5,"route":"r","source":"s","cont":true,"cancel":true,"error":"e","datatype":"t","data":{"a":[1,2]}})",
      R"({"data":{"a" : 1 },"command":"x"})",
      R"({"data":null,"command":"x"})",
      R"({"command":null,"reqid":null,"timeout":null,"cont":null,"route":"r"})",
      R"({"command":"a","command":"b","data":1,"data":[2]})",
      R"({"unknown":{"deep":[{"x":1}]},"route":"r"})",
      R"({"command":"x\u0041\n<>&"})",
      R"({"timeout":-7,"cont":false,"data":"s"})",
      R"( {"route":"r"} )",
      R"({"timeout":1e3,"data":-0.5e-3})",
      R"({"timeout":9223372036854775807})",
      R"({"timeout":-9223372036854775808})",
      R"({"command":"\ud83d\ude00","route":"\u00e9"})",
      R"({"command":"","reqid":"","data":""})",
      // Refused by both.
      R"({"command":5})",
      R"({"timeout":1.5})",
      R"({"timeout":99999999999999999999})",
      R"({"timeout":9223372036854775808})",
      R"({"timeout":"5"})",
      R"({"cont":"yes"})",
      R"({"cancel":1})",
      R"({"route":["r"]})",
      R"({"source":{}})",
      R"({"data":})",
      R"({"data":[1,})",
      R"({"unknown":tru})",
      R"({"command":"x\q"})",
      R"([])",
      R"("x")",
      R"({"route":"r"} x)",
      R"({"route":"r")",
      R"({"route":"r",})",
      "",
  };
  for (std::string_view c : kCases) {
    SCOPED_TRACE(c);
    auto msg = DecodeRpcMessage(c);
    auto env = parseEnvelope(c);
    // Agreement on acceptance is asserted first, because the lines below dereference both results.
    // A text refused by both has nothing more to compare.
    ASSERT_EQ(static_cast<bool>(env), static_cast<bool>(msg));
    if (!msg) continue;
    const std::string_view data = c.substr(env->dataPos, env->dataLen);
    // The bytes must match exactly, inner spaces included: for {"data":{"a" : 1 },"command":"x"}
    // the data starts at offset 8 and is the 10 bytes {"a" : 1 }.
    EXPECT_EQ(data, msg->Data.bytes);
    EXPECT_EQ(encodeEnvelope(*env, data), EncodeRpcMessage(*msg));
    EXPECT_EQ(env->isRequestOrCancel(), msg->IsRpcRequest());
    // Written again in place, with fields the router changes, it is what
    // encodeEnvelope makes of them, and its data is found where it is.
    std::string inPlace(c);
    RpcEnvelope changed = *env;
    // Replacing "s" by "link:12" makes the text six bytes longer, so the rewrite has to cope with
    // fields that outgrow their old place.
    changed.source = "link:12";
    changed.route = changed.route.empty() ? "vornsrv" : changed.route;
    // Built before the rewrite, from data, which views c and not inPlace, so changing inPlace
    // cannot disturb it.
    const std::string want = encodeEnvelope(changed, data);
    rewriteEnvelope(inPlace, changed);
    EXPECT_EQ(inPlace, want);
    EXPECT_EQ(std::string_view(inPlace).substr(changed.dataPos, changed.dataLen), data);
  }
}

TEST(RpcEnvelopeTest, ReadsEachFieldAndLocatesTheDataBytesUntouched) {
  struct Case {
    std::string_view msg;
    Fields want;
  };
  const Case kCases[] = {
      {R"({})", {}},
      // Missing fields stay empty; a null is a missing field.
      {R"({"resid":"7","data":null,"error":null})", {.resId = "7"}},
      {R"({"command":"getmeta","reqid":"r1","timeout":30000,"route":"proc:a","data":{"oref" : "block:1"}})",
       {.command = "getmeta", .reqId = "r1", .route = "proc:a", .timeout = 30000,
        .data = R"({"oref" : "block:1"})"}},
      {R"({"resid":"r1","cont":true,"source":"s","datatype":"t","data":[ 1, "two" ,{} ]})",
       {.resId = "r1", .source = "s", .dataType = "t", .cont = true, .data = R"([ 1, "two" ,{} ])"}},
      {R"({"reqid":"r1","cancel":true})", {.reqId = "r1", .cancel = true}},
      {R"({"resid":"r1","error":"no route for \"x\""})", {.resId = "r1", .error = R"(no route for "x")"}},
      // Odd values: escapes decoded, limits of the integer kept exactly.
      {R"({"command":"a\tb\u0000c","route":"\ud83d\ude00"})",
       {.command = std::string("a\tb\0c", 5), .route = "\xf0\x9f\x98\x80"}},
      {R"({"timeout":-9223372036854775808})", {.timeout = std::numeric_limits<int64_t>::min()}},
      {R"({"timeout":9223372036854775807})", {.timeout = std::numeric_limits<int64_t>::max()}},
      {R"({"timeout":2e3})", {.timeout = 2000}},
      // The last of a repeated key counts; unknown keys are skipped.
      {R"({"route":"a","x":{"route":"b"},"route":"c","data":1,"data":"d"})", {.route = "c", .data = R"("d")"}},
      {R"({"data":"\u00e9\n"})", {.data = R"("\u00e9\n")"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.msg);
    auto env = parseEnvelope(c.msg);
    ASSERT_TRUE(env) << env.error().message();
    EXPECT_EQ(FieldsOf(*env, c.msg), c.want);
    // The comparison above cannot see a stray position, since an empty substring looks the same at
    // any valid offset; so absent data must also have position 0.
    if (env->dataLen == 0) {
      EXPECT_EQ(env->dataPos, 0u);
    }
  }
}

TEST(RpcEnvelopeTest, RefusesWhatIsNoMessageWithAnErrorOfTheJsonLayer) {
  // The last case is an ordinary literal, so its \n is a real newline byte, which JSON forbids
  // inside a string. The raw literals elsewhere hold the two-character escape, which is allowed.
  const std::string_view kCases[] = {
      "", " ", "[]", "1", R"("text")", R"({"command":true})", R"({"reqid":1})",
      R"({"timeout":"1"})", R"({"timeout":0.5})", R"({"timeout":18446744073709551616})",
      R"({"cont":0})", R"({"data":)", R"({"a":1}{"b":2})", "{\"command\":\"x\n\"}",
  };
  for (std::string_view c : kCases) {
    SCOPED_TRACE(c);
    auto env = parseEnvelope(c);
    ASSERT_FALSE(env);
    auto msg = DecodeRpcMessage(c);
    ASSERT_FALSE(msg);
    EXPECT_FALSE(env.error().message().empty());
  }
}

// Kept apart from the shared cases because the two decoders differ here on purpose: the message
// decoder turns null into a default message, with or without whitespace around it.
TEST(RpcEnvelopeTest, BareNullIsNoEnvelopeThoughTheMessageDecoderTakesIt) {
  for (std::string_view c : {"null", " null\n"}) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(parseEnvelope(c));
    auto msg = DecodeRpcMessage(c);
    ASSERT_TRUE(msg);
    EXPECT_EQ(*msg, RpcMessage{});
  }
}

TEST(RpcEnvelopeTest, EncodedEnvelopeParsesBackToItself) {
  RpcEnvelope full;
  // A quote, a backslash, a newline and a control byte all need escaping in JSON, so this value
  // fails the round trip if any one is mishandled.
  full.command = "x\"\\\n\x01";
  full.reqId = "1";
  full.resId = "2";
  full.route = "proc:\xc3\xa9";
  full.source = "s";
  full.error = "e";
  full.dataType = "t";
  full.timeout = std::numeric_limits<int64_t>::min();
  full.cont = true;
  full.cancel = true;
  RpcEnvelope resp;
  resp.resId = "r";
  resp.timeout = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string_view name;
    RpcEnvelope env;
    std::string_view data;
  };
  const Case kCases[] = {
      {"empty", RpcEnvelope{}, ""},
      {"every field", full, R"({"k" : [1, 2.5e10, null, "\u0041"]})"},
      {"response", resp, "null"},
      {"string data", resp, R"("")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string text = encodeEnvelope(c.env, c.data);
    // Messages travel one per line, so a raw newline in the text would split it in two. The
    // command of the "every field" case holds one, which must come out escaped.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    auto back = parseEnvelope(text);
    ASSERT_TRUE(back) << back.error().message();
    // A null written as data reads back as no data.
    const std::string_view data = c.data == "null" ? "" : c.data;
    // c.env was filled by hand and not parsed, so it has no data position for this text; the
    // expected data is therefore set separately on the next line.
    Fields want = FieldsOf(c.env, data);
    want.data = std::string(data);
    EXPECT_EQ(FieldsOf(*back, text), want);
    // Encoding what was parsed must give the same text again. For the "null" case the comparison
    // is with an envelope without data, as the null is lost in parsing.
    EXPECT_EQ(encodeEnvelope(*back, text.substr(back->dataPos, back->dataLen)), encodeEnvelope(c.env, data));
  }
}

}  // namespace
}  // namespace kuvutil
