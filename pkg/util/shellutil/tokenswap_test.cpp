/*
 * Checks the swap token text in both directions and the life of entries in the swap table. The
 * token tests decode the packed text again to pin the exact JSON, and compare errors with those of
 * the Base64 and JSON layers. The table tests move a manual clock, so expiry is exact and nothing
 * sleeps.
 */
#include "pkg/util/shellutil/tokenswap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "pkg/base/base64.h"

namespace shellutil {
namespace {

using namespace std::chrono_literals;

TEST(SwapTokenTest, PackIsBase64OfCompactJsonAndUnpacksToTheSameRecord) {
  UnpackedTokenType tok;
  tok.Token = "tok-123";
  tok.RpcContext = kuvrpc::RpcContext{.SockName = "/tmp/s.sock", .RouteId = "", .ProcRoute = true,
                                      .BlockId = "b1", .Conn = "", .IsRouter = false};
  auto packed = tok.Pack();
  ASSERT_TRUE(packed.ok());
  auto json = base::Base64Decode(*packed);
  ASSERT_TRUE(json.ok());
  // The empty routeid is still written, while the empty Conn and the false IsRouter are left out.
  EXPECT_EQ(*json,
            R"({"token":"tok-123","rpccontext":{"sockname":"/tmp/s.sock","routeid":"","procroute":true,"blockid":"b1"}})");
  auto back = UnpackSwapToken(*packed);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, tok);

  UnpackedTokenType bare;
  bare.Token = "t";
  auto barePacked = bare.Pack();
  ASSERT_TRUE(barePacked.ok());
  EXPECT_EQ(*base::Base64Decode(*barePacked), R"({"token":"t"})");
  auto bareBack = UnpackSwapToken(*barePacked);
  ASSERT_TRUE(bareBack.ok());
  EXPECT_FALSE(bareBack->RpcContext.has_value());
}

TEST(SwapTokenTest, UnpackReportsDecoderErrorsUnchanged) {
  // The 13 bytes of JSON encode to 18 characters, and padding would bring them to 20, a multiple
  // of four.
  const std::string unpadded = "eyJ0b2tlbiI6InQifQ";  // {"token":"t"} without its "=="
  auto noPad = UnpackSwapToken(unpadded);
  ASSERT_FALSE(noPad.ok());
  EXPECT_EQ(noPad.error().message(), base::Base64Decode(unpadded).error().message());

  // Each text is encoded properly first, so the Base64 step passes and the failure comes from
  // JSON: a syntax error, a number for a string, an array for an object.
  for (const char* text : {"not json", R"({"token":5})", R"({"token":"t","rpccontext":[]})"}) {
    SCOPED_TRACE(text);
    auto got = UnpackSwapToken(base::Base64Encode(text));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), json::Unmarshal<UnpackedTokenType>(text).error().message());
  }
}

TEST(TokenSwapMapTest, EntriesAreTakenOnceAndExpiredOnesDropped) {
  rt::ManualClock clock;
  TokenSwapMap table(clock);
  TokenSwapEntry a;
  a.Token = "a";
  a.Env = {{"X", "1"}};
  a.ScriptText = "echo hi";
  a.Exp = clock.Now() + 10s;
  TokenSwapEntry b;
  b.Token = "b";
  b.Exp = clock.Now() + 5s;
  table.Put(a);
  table.Put(b);

  auto got = table.GetAndRemove("a");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Env, a.Env);
  EXPECT_EQ(got->ScriptText, "echo hi");
  EXPECT_FALSE(table.GetAndRemove("a").has_value()) << "an entry must be taken only once";

  clock.Advance(5s);  // expiry equal to now: still valid
  // Put back with its old expiry, start + 10s, because the lookup above took it.
  table.Put(a);
  EXPECT_TRUE(table.GetAndRemove("b").has_value());
  table.Put(b);
  // Now start + 6s: b, due at 5s, is dropped, while a, due at 10s, stays.
  clock.Advance(1s);
  EXPECT_FALSE(table.GetAndRemove("b").has_value()) << "expired entry was handed out";
  EXPECT_TRUE(table.GetAndRemove("a").has_value());
}

// Holds only while no test in this process puts an entry into the shared table.
TEST(TokenSwapMapTest, ProcessTableStartsEmpty) {
  EXPECT_FALSE(GetAndRemoveTokenSwapEntry("anything").has_value());
  EXPECT_FALSE(GetAndRemoveTokenSwapEntry("").has_value());
}

TEST(TokenSwapMapTest, EntryJsonLeavesOutEmptyFieldsAndExpiry) {
  TokenSwapEntry e;
  e.Token = "t";
  EXPECT_EQ(json::Marshal(e), R"({"token":"t"})");
  // The context stays unset, so env follows token directly, in the order of JsonFields.
  e.Env = {{"A", "1"}};
  e.ScriptText = "s";
  EXPECT_EQ(json::Marshal(e), R"({"token":"t","env":{"A":"1"},"scripttext":"s"})");
}

}  // namespace
}  // namespace shellutil
