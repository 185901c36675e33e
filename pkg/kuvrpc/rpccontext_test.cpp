/*
 * Checks RpcContext's JSON form, including a round trip, and both ways GenerateRouteId arrives at
 * an id.
 */
#include "pkg/kuvrpc/rpccontext.h"

#include <gtest/gtest.h>

#include "pkg/base/uuid.h"

namespace kuvrpc {
namespace {

TEST(RpcContextTest, WritesRouteIdAlwaysAndTheRestOnlyWhenSet) {
  EXPECT_EQ(json::Marshal(RpcContext{}), R"({"routeid":""})");
  // Filled by position, so it depends on the declaration order of the fields.
  RpcContext full{"/tmp/s.sock", "conn:host", true, "b1", "host", true};
  EXPECT_EQ(json::Marshal(full),
            R"({"sockname":"/tmp/s.sock","routeid":"conn:host","procroute":true,"blockid":"b1",)"
            R"("conn":"host","isrouter":true})");
  auto back = json::Unmarshal<RpcContext>(json::Marshal(full));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);
}

TEST(RpcContextTest, GeneratedRouteIdIsFixedOrAFreshProcRoute) {
  RpcContext fixed;
  fixed.RouteId = "conn:host";
  EXPECT_EQ(fixed.GenerateRouteId(), "conn:host");

  RpcContext proc;
  std::string a = proc.GenerateRouteId();
  std::string b = proc.GenerateRouteId();
  ASSERT_EQ(a.rfind("proc:", 0), 0u) << a;
  // "proc:" is five characters long, so substr(5) is the UUID alone.
  auto id = base::UUID::Parse(a.substr(5));
  ASSERT_TRUE(id) << a;
  EXPECT_EQ(id->Version(), 4);
  EXPECT_EQ(id->String(), a.substr(5));
  EXPECT_NE(a, b);
  // Generating an id does not store it, which is why a and b differ.
  EXPECT_TRUE(proc.RouteId.empty());
}

}  // namespace
}  // namespace kuvrpc
