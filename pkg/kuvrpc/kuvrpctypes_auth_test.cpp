/*
 * Pins the exact JSON text of the authentication, badge, notification and AI context records, and
 * the errors their decoding gives. The first test builds records, some filled, some left at their
 * defaults, and hands each to CheckGolden with a label and the expected text, so key order and
 * omitted keys count as much as values. The second feeds malformed JSON to DecodeError and looks
 * at the message. Several records are brace-initialised by position, so reordering their members
 * changes what these cases mean.
 */
#include "pkg/kuvrpc/kuvrpctypes_auth.h"

#include <gtest/gtest.h>

#include "pkg/testutil/golden.h"


namespace kuvrpc {
namespace {

using ::testutil::CheckGolden;
using ::testutil::DecodeError;
using ::testutil::G;

constexpr std::string_view kTabUuid = "0b5b5c6e-5e7a-4a3c-9f1d-2a8e6b1c3d4f";

TEST(AuthRecordsTest, GoldenJson) {
  CommandAuthenticateRtnData swap;  // a swap-token reply fills every field
  swap.RouteId = "proc:1";
  swap.Env = {{"VORNTERM_BLOCKID", "b"}};
  swap.InitScriptText = "echo hi\n";
  swap.RpcContext = RpcContext{};
  swap.RpcContext->BlockId = "b";

  // RpcContext is present here but holds only defaults. Presence decides whether the key is
  // written: this gives "rpccontext":{"routeid":""}, while the reply built with std::nullopt has
  // no such key.
  CommandAuthenticateRtnData emptyContext;
  emptyContext.RpcContext = RpcContext{};

  CommandVornAIAddContextData ctx;
  ctx.Files = {AIAttachedFile{"/tmp/a.txt", "text/plain", 2, "aGk="}};
  ctx.Text = "look";
  ctx.Submit = true;
  CommandVornAIAddContextData newChat;
  newChat.NewChat = true;

  // std::map iterates in key order, and "getmeta" sorts before the longer "getmeta#error", so the
  // expected text is stable.
  std::map<std::string, int64_t> usage{{"getmeta", 1}, {"getmeta#error", 1}};

  CheckGolden({
      G("token", CommandAuthenticateTokenData{"tok"}, R"({"token":"tok"})"),
      G("authenticate reply", CommandAuthenticateRtnData{"proc:1", {}, "", std::nullopt}, R"({"routeid":"proc:1"})"),
      G("swap token reply", swap,
        R"({"routeid":"proc:1","env":{"VORNTERM_BLOCKID":"b"},"initscripttext":"echo hi\n",)"
        R"("rpccontext":{"routeid":"","blockid":"b"}})"),
      G("present but empty context", emptyContext, R"({"routeid":"","rpccontext":{"routeid":""}})"),
      G("watch pid", CommandBadgeWatchPidData{42, vornobj::ORef{"tab", std::string(kTabUuid)}, "b1"},
        R"({"pid":42,"oref":"tab:0b5b5c6e-5e7a-4a3c-9f1d-2a8e6b1c3d4f","badgeid":"b1"})"),
      G("empty watch pid", CommandBadgeWatchPidData{}, R"({"pid":0,"oref":"","badgeid":""})"),
      G("empty notification", VornNotificationOptions{}, "{}"),
      G("notification", VornNotificationOptions{"T", "B", true}, R"({"title":"T","body":"B","silent":true})"),
      G("new chat only", newChat, R"({"newchat":true})"),
      G("ai context", ctx,
        R"({"files":[{"name":"/tmp/a.txt","type":"text/plain","size":2,"data64":"aGk="}],"text":"look","submit":true})"),
      G("empty attachment", AIAttachedFile{}, R"({"name":"","type":"","size":0,"data64":""})"),
  });
  EXPECT_EQ(json::Marshal(usage), R"({"getmeta":1,"getmeta#error":1})");
}

TEST(AuthRecordsTest, BadInputIsRefusedWithTheFieldNamed) {
  // The whole message is compared, including the rejected text in quotes.
  EXPECT_EQ(DecodeError<CommandBadgeWatchPidData>(R"({"pid":1,"oref":"nope"})"),
            R"(invalid object reference: "nope")");
  EXPECT_NE(DecodeError<CommandAuthenticateRtnData>(R"({"rpccontext":{"procroute":"yes"}})").find("rpccontext.procroute"),
            std::string::npos);
  // 1.5e0 is 1.5, which no integer size can hold. The expected path joins the list's key and the
  // element's key with a dot and carries no element index.
  EXPECT_NE(DecodeError<CommandVornAIAddContextData>(R"({"files":[{"size":1.5e0}]})").find("files.size"),
            std::string::npos);
}

}  // namespace
}  // namespace kuvrpc
