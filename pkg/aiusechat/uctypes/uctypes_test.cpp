/*
 * Checks the JSON form of the chat records and the text extraction of a message. The JSON test
 * encodes sample records, compares them with exact strings, then decodes and encodes those strings
 * again, so key order, omitted keys and tolerance of unknown keys are all covered.
 */
#include "pkg/aiusechat/uctypes/uctypes.h"

#include <gtest/gtest.h>

#include <string>

namespace uctypes {
namespace {

TEST(UITypesTest, GoldenJsonAndRoundTrip) {
  UIMessagePart tool;
  tool.Type = "tool-read";
  tool.ToolCallID = "call1";
  tool.Input = json::Value(json::Object{{"path", json::Value("/x")}});
  // An optional holding false counts as present, so the key is still written; only an absent
  // optional is left out.
  tool.ProviderExecuted = false;
  tool.ProviderMetadata = {{"openai", json::Value(json::Object{})}};
  UIMessage msg;
  msg.ID = "m1";
  msg.Role = "assistant";
  msg.Metadata = json::Value(json::Object{{"n", json::Value(1)}});
  // Aggregate initialisation follows declaration order: Type, then Text. Reordering the fields
  // would change these values.
  msg.Parts = {UIMessagePart{"text", "hi"}, tool};
  UIChat chat{"c1", "openai-responses", "gpt", "v1", std::vector<UIMessage>{msg, UIMessage{"m2", "user"}}};

  struct Case {
    std::string name;
    std::string got;
    std::string want;
    std::string (*reencode)(std::string_view);
  };
  // The unary plus turns the captureless lambda into a plain function pointer, the type of
  // Case::reencode.
  auto reChat = +[](std::string_view t) {
    auto r = json::Unmarshal<UIChat>(t);
    // A decoding error comes back as its message, so the comparison fails and shows the reason.
    return r ? json::Marshal(*r) : r.error().message();
  };
  auto reRate = +[](std::string_view t) {
    auto r = json::Unmarshal<RateLimitInfo>(t);
    return r ? json::Marshal(*r) : r.error().message();
  };
  const Case kCases[] = {
      {"empty chat", json::Marshal(UIChat{}),
       R"({"chatid":"","apitype":"","model":"","apiversion":"","messages":null})", reChat},
      {"chat", json::Marshal(chat),
       R"({"chatid":"c1","apitype":"openai-responses","model":"gpt","apiversion":"v1","messages":[)"
       R"({"id":"m1","role":"assistant","metadata":{"n":1},"parts":[{"type":"text","text":"hi"},)"
       R"({"type":"tool-read","toolCallId":"call1","input":{"path":"/x"},"providerExecuted":false,)"
       R"("providerMetadata":{"openai":{}}}]},{"id":"m2","role":"user"}]})",
       reChat},
      {"empty rate limit", json::Marshal(RateLimitInfo{}),
       R"({"req":0,"reqlimit":0,"preq":0,"preqlimit":0,"resetepoch":0})", reRate},
      {"rate limit", json::Marshal(RateLimitInfo{1, 2, 3, 4, 1700000000, true}),
       R"({"req":1,"reqlimit":2,"preq":3,"preqlimit":4,"resetepoch":1700000000,"unknown":true})", reRate},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
    EXPECT_EQ(c.reencode(c.want), c.want);
    // Puts an unknown key in front: substr(1) drops the opening brace, so {"req":0,...} becomes
    // {"zz":[null],"req":0,...}. Decoding must ignore it and give the same record.
    EXPECT_EQ(c.reencode(R"({"zz":[null],)" + c.want.substr(1)), c.want);
  }
}

TEST(UITypesTest, GetContentJoinsTheTextParts) {
  UIMessage m;
  EXPECT_EQ(m.GetContent(), "");
  m.Parts = {UIMessagePart{"text", "one "}, UIMessagePart{"tool", "skipped"}, UIMessagePart{"text", "two"}};
  EXPECT_EQ(m.GetContent(), "one two");
}

}  // namespace
}  // namespace uctypes
