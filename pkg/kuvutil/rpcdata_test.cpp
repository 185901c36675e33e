/*
 * Pins down how RPC data and whole messages turn into JSON text and back. The data tests decode
 * the same kinds of literal into generic values, which round to a double, and into integer fields,
 * which do not, then check what commands encode to for zero, one and several arguments. The
 * message test checks classification, the field order on the wire, a full round trip and the texts
 * that must be refused.
 */
#include "pkg/kuvutil/rpcdata.h"

#include <gtest/gtest.h>

#include "pkg/kuvrpc/commands.h"
#include "pkg/kuvutil/rpcmessage.h"

namespace kuvutil {
namespace {

// Generic values hold their numbers as doubles: written back, each is the
// shortest text of that double, kept literals (MetaSettingsType) included.
TEST(RpcDataTest, GenericNumbersGoThroughADouble) {
  struct Case {
    std::string_view in;
    std::string_view want;  // "" when written back unchanged
  };
  // Number text inside a string stays untouched, even after an escaped quote, as in the last row.
  // 9007199254740993 is 2^53 + 1, which no double holds, so it comes back as 2^53.
  // 18446744073709551615 rounds to 2^64, whose shortest digits are padded with zeros; from 1e21 on
  // the exponent form is used.
  const Case cases[] = {
      {R"({"a":1,"b":-20,"c":"1.0"})", ""},
      {"123456789012345", ""},
      {"1.0", "1"},
      {"-0", ""},
      {"1e3", "1000"},
      {"1.5", ""},
      {"1E+2", "100"},
      {"1e21", "1e+21"},
      {"0.0000001", "1e-7"},
      {"9007199254740993", "9007199254740992"},
      {"18446744073709551615", "18446744073709552000"},
      {R"([1.0,"x\"1.0",{"k":2.50}])", R"([1,"x\"1.0",{"k":2.5}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    json::Value v;
    ASSERT_TRUE(DecodeRpcData(json::RawMessage{std::string(c.in)}, &v));
    EXPECT_EQ(json::Write(v), c.want.empty() ? c.in : c.want);
  }
  json::Value v;
  // 1e400 is beyond the range of a double, so decoding fails instead of storing an infinity.
  EXPECT_FALSE(DecodeRpcData(json::RawMessage{"[1e400]"}, &v));
  kuvrpc::MetaSettingsType settings;
  ASSERT_TRUE(DecodeRpcData(json::RawMessage{R"({"term:fontsize":12.0,"x":1e2,"big":9007199254740993})"}, &settings));
  // The keys come out sorted, not in the order of the input.
  EXPECT_EQ(json::Marshal(settings), R"({"big":9007199254740992,"term:fontsize":12,"x":100})");
  EXPECT_FALSE(DecodeRpcData(json::RawMessage{R"({"x":1e400})"}, &settings));
}

// Integer fields take the literal's exact value, which a double would round.
TEST(RpcDataTest, IntegersDecodeExactly) {
  int64_t n = 0;
  // An exponent or fraction is fine as long as the value is whole: 4.2e1 is exactly 42.
  ASSERT_TRUE(DecodeRpcData(json::RawMessage{"4.2e1"}, &n));
  EXPECT_EQ(n, 42);
  ASSERT_TRUE(DecodeRpcData(json::RawMessage{"9007199254740993"}, &n));
  EXPECT_EQ(n, 9007199254740993);
  uint64_t big = 0;
  ASSERT_TRUE(DecodeRpcData(json::RawMessage{"18446744073709551615"}, &big));
  EXPECT_EQ(big, 18446744073709551615u);
  auto bad = DecodeRpcData(json::RawMessage{"1.5"}, &n);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "json: cannot unmarshal number 1.5 into value of type int64");
  int64_t untouched = 5;
  // Empty data succeeds without writing, so the 5 must survive.
  ASSERT_TRUE(DecodeRpcData(json::RawMessage{}, &untouched));
  EXPECT_EQ(untouched, 5);
  // A command of several arguments: each decoded by its own type.
  kuvrpc::MultiArg multi;
  ASSERT_TRUE(DecodeRpcData(json::RawMessage{R"({"args":["a",9007199254740993,1.0]})"}, &multi));
  ASSERT_EQ(multi.Args.size(), 3u);
  ASSERT_TRUE(DecodeRpcData(multi.Args[1], &n));
  EXPECT_EQ(n, 9007199254740993);
  json::Value generic;
  // The same argument bytes that gave the exact integer above round here: the target type decides,
  // since MultiArg keeps its elements as raw text.
  ASSERT_TRUE(DecodeRpcData(multi.Args[1], &generic));
  EXPECT_EQ(json::Write(generic), "9007199254740992");
}

TEST(RpcDataTest, CommandDataByArgumentCount) {
  EXPECT_EQ(EncodeCommandData<kuvrpc::StreamTestCommand>().bytes, "");
  EXPECT_EQ(EncodeCommandData<kuvrpc::MessageCommand>(kuvrpc::CommandMessageData{"hi"}).bytes, R"({"message":"hi"})");
  // The literal is converted to the command's declared argument type before it is written.
  EXPECT_EQ(EncodeCommandData<kuvrpc::TestMultiArgCommand>("testarg", 42, true).bytes,
            R"({"args":["testarg",42,true]})");
  // A null json::Value as the sole argument means no data, whereas a null pointer, below, is
  // present data written as null.
  EXPECT_EQ(EncodeCommandData<kuvrpc::EventUnsubCommand>(json::Value()).bytes, "");
  EXPECT_EQ(MarshalRpcData(std::shared_ptr<kuvrpc::StreamMeta>()).bytes, "null");
}

TEST(RpcMessageTest, KindsAndWireForm) {
  struct Case {
    std::string_view in;
    bool cancel;
    bool request;
  };
  // Either a command or a reqid makes a message a request; a resid alone marks a response, and the
  // empty object is neither.
  const Case cases[] = {
      {R"({"cancel":true,"command":"x","reqid":"r"})", true, true},
      {R"({"reqid":"r"})", false, true},
      {R"({"command":"x"})", false, true},
      {R"({"resid":"r","timeout":5})", false, false},
      {"{}", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto m = DecodeRpcMessage(c.in);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Cancel, c.cancel);
    EXPECT_EQ(m->IsRpcRequest(), c.request);
  }
  // Every field is set to a non-zero value because zero ones are left out of the text. The space
  // inside [1, 2] shows that data is passed on byte for byte.
  RpcMessage all{"c", "q", "s", 5, "r", "src", true, true, "e", "dt", json::RawMessage{R"({"k":[1, 2]})"}};
  EXPECT_EQ(EncodeRpcMessage(all),
            R"({"command":"c","reqid":"q","resid":"s","timeout":5,"route":"r","source":"src","cont":true,)"
            R"("cancel":true,"error":"e","datatype":"dt","data":{"k":[1, 2]}})");
  EXPECT_EQ(DecodeRpcMessage(EncodeRpcMessage(all)).value(), all);
  EXPECT_EQ(DecodeRpcMessage(R"({"resid":"r","data":null})")->Data.bytes, "");
  EXPECT_EQ(DecodeRpcMessage(R"({"resid":"r","extra":[1],"data":{ "a" : 1 }})")->Data.bytes, R"({ "a" : 1 })");
  // In turn: no value at all, not an object, a fractional integer field, a truncated object, and a
  // second value after the first.
  for (std::string_view bad : {"", "[1]", R"({"timeout":1.5})", R"({"data":)", "{} {}"}) {
    EXPECT_FALSE(DecodeRpcMessage(bad)) << bad;
  }
}

}  // namespace
}  // namespace kuvutil
