/*
 * Tests the shared RPC records and the command declarations. The settings tests decode and encode
 * again to show that number literals survive and that null changes nothing. The record test
 * compares encoded text for zero and filled values, and the last test checks command tags, partly
 * at compile time and partly through the descriptions MakeMethodDecl builds from them.
 */
#include "pkg/kuvrpc/rpctypes.h"

#include <gtest/gtest.h>

#include "pkg/kuvrpc/commands.h"
#include "pkg/kuvrpc/streamtypes.h"

namespace kuvrpc {
namespace {

TEST(MetaSettingsTypeTest, KeepsEveryNumberAsItsLiteral) {
  // Each literal would change if it went through a double: 1.50 would lose its trailing zero, 1e3
  // its exponent form, and the 20-digit number, which is also above the int64 maximum, its last
  // digits. The nested 1e3 shows that objects inside the map are covered too.
  const std::string in = R"({"b":1.50,"a":12345678901234567890,"c":{"d":1e3},"e":"x"})";
  auto v = json::Unmarshal<MetaSettingsType>(in);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(json::Marshal(*v), R"({"a":12345678901234567890,"b":1.50,"c":{"d":1e3},"e":"x"})");
}

TEST(MetaSettingsTypeTest, NullLeavesTheMapAndOtherKindsAreTypeErrors) {
  MetaSettingsType v;
  // The map starts with an entry, so the test can tell "left alone" from "cleared".
  v.MetaMapType["k"] = json::Value("kept");
  ASSERT_TRUE(json::UnmarshalInto("null", &v));
  EXPECT_EQ(json::Marshal(v), R"({"k":"kept"})");

  auto bad = json::Unmarshal<MetaSettingsType>("[1]");
  ASSERT_FALSE(bad);
  // The message must name the C++ type that refused the array, which comes from the codec's
  // TypeName.
  EXPECT_NE(bad.error().message().find("kuvrpc.MetaSettingsType"), std::string::npos) << bad.error().message();
}

TEST(RpcRecordsTest, WireKeysAndOmission) {
  struct Case {
    std::string got;
    std::string_view want;
  };
  // RWnd stays 0 and must still be written: a window of 0 tells the writer there is no room, so it
  // cannot be dropped like an unset flag.
  CommandStreamAckData ack;
  ack.Id = "s";
  ack.Seq = 7;
  CommandStreamAckData fullAck{"s", 7, 9, true, 3, true, "stream reader not found"};
  // An empty MultiArg gives [] and not null. The null passed to RpcOpts is its StreamCancelFn,
  // which never reaches the JSON. The data packet with empty Data64 keeps "seq", since the offset
  // has meaning without bytes.
  const Case cases[] = {
      {json::Marshal(MultiArg{}), R"({"args":[]})"},
      {json::Marshal(RpcOpts{}), R"({})"},
      {json::Marshal(RpcOpts{250, true, "conn:x", nullptr}), R"({"timeout":250,"noresponse":true,"route":"conn:x"})"},
      {json::Marshal(CommandMessageData{}), R"({"message":""})"},
      {json::Marshal(StreamMeta{}), R"({"id":"","rwnd":0,"readerrouteid":"","writerrouteid":""})"},
      {json::Marshal(CommandStreamData{"s", 4, "", false, ""}), R"({"id":"s","seq":4})"},
      {json::Marshal(CommandStreamData{"s", 4, "aGk=", true, "boom"}),
       R"({"id":"s","seq":4,"data64":"aGk=","eof":true,"error":"boom"})"},
      {json::Marshal(ack), R"({"id":"s","seq":7,"rwnd":0})"},
      {json::Marshal(fullAck),
       R"({"id":"s","seq":7,"rwnd":9,"fin":true,"delay":3,"cancel":true,"error":"stream reader not found"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(CommandDeclTest, TagsCarryTheRowOfTheTable) {
  // The static_asserts stop the build, not the test run, when a tag and its table row disagree.
  static_assert(TestMultiArgCommand::kCommand == "testmultiarg");
  static_assert(TestMultiArgCommand::kMethodName == "TestMultiArgCommand");
  static_assert(std::is_same_v<TestMultiArgCommand::Args, std::tuple<std::string, int64_t, bool>>);
  static_assert(std::is_same_v<MethodReturnType<TestMultiArgCommand>, base::Result<std::string>>);
  static_assert(std::is_same_v<MethodReturnType<MessageCommand>, base::Result<>>);
  // A stream command returns a channel of items, while a call returns a Result; both come from the
  // same MethodReturnType.
  static_assert(std::is_same_v<MethodReturnType<StreamTestCommand>, rt::ChanPtr<RespOrErrorUnion<int64_t>>>);
  static_assert(internal::IsLowerCasedStem("GetMeta", "getmeta"));
  // The stem must match in full and in lower case: "GetMeta" fails for its capitals and "getmetax"
  // for the extra letter.
  static_assert(!internal::IsLowerCasedStem("GetMeta", "GetMeta"));
  static_assert(!internal::IsLowerCasedStem("GetMeta", "getmetax"));

  KuvRpcMethodDecl multi = MakeMethodDecl<TestMultiArgCommand>();
  EXPECT_EQ(multi.Command, "testmultiarg");
  EXPECT_EQ(multi.CommandType, "call");
  EXPECT_EQ(multi.MethodName, "TestMultiArgCommand");
  // Three arguments give three types in declaration order; the ASSERT guards the indexing below.
  ASSERT_EQ(multi.GetCommandDataTypes().size(), 3u);
  EXPECT_EQ(multi.CommandDataTypes[0].Name(), "string");
  EXPECT_EQ(multi.CommandDataTypes[1].Name(), "int64");
  EXPECT_EQ(multi.CommandDataTypes[2].Name(), "bool");
  ASSERT_TRUE(multi.DefaultResponseDataType);
  EXPECT_EQ(multi.DefaultResponseDataType->Name(), "string");

  KuvRpcMethodDecl stream = MakeMethodDecl<StreamTestCommand>();
  EXPECT_EQ(stream.CommandType, "responsestream");
  EXPECT_TRUE(stream.CommandDataTypes.empty());
  ASSERT_TRUE(stream.DefaultResponseDataType);
  // The response type is that of one item, int64, not of the channel or the union around it.
  EXPECT_EQ(stream.DefaultResponseDataType->Name(), "int64");

  KuvRpcMethodDecl message = MakeMethodDecl<MessageCommand>();
  // A command returning base::Result<> has no response type at all, so the optional-like field is
  // empty.
  EXPECT_FALSE(message.DefaultResponseDataType);
  ASSERT_EQ(message.CommandDataTypes.size(), 1u);
  EXPECT_EQ(message.CommandDataTypes[0].Name(), "kuvrpc.CommandMessageData");
}

}  // namespace
}  // namespace kuvrpc
