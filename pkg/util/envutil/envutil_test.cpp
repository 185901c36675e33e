/*
 * Checks the environment helpers against small literal maps, down to the exact bytes of the block.
 */
#include "pkg/util/envutil/envutil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace envutil {
namespace {

using namespace std::string_literals;

TEST(MapToEnvTest, WritesEveryEntryNulTerminated) {
  EXPECT_EQ(MapToEnv({}), "");
  // The s suffix keeps the embedded NULs; read as a C string, the literal would end after "A=1".
  EXPECT_EQ(MapToEnv({{"A", "1"}, {"B", ""}, {"C", "x=y z"}}), "A=1\0B=\0C=x=y z\0"s);
}

TEST(SliceToMapTest, SplitsAtFirstEqualsDropsBareNamesAndKeepsLastDuplicate) {
  // "=novalue" has its first "=" at position 0, so it is kept under an empty name, while "B" has
  // none and is dropped.
  const EnvMap got = SliceToMap({"A=1", "B", "C=x=y", "A=2", "EMPTY=", "=novalue"});
  const EnvMap want = {{"A", "2"}, {"C", "x=y"}, {"EMPTY", ""}, {"", "novalue"}};
  EXPECT_EQ(got, want);
}

TEST(PruneInitialEnvTest, DropsSessionVariablesOnly) {
  // Two near misses must survive: "shlvl" differs in case, and "VORNTERM" lacks the underscore of
  // the prefix.
  const EnvMap in = {
      {"PATH", "/usr/bin"},     {"HOME", "/home/u"},       {"TERM", "xterm"},
      {"SHLVL", "2"},           {"VORNTERM_JWT", "secret"}, {"BASH_FUNC_x%%", "() { :; }"},
      {"shlvl", "kept"},        {"XDG_SESSION_ID", "3"},   {"S_COLORS", "auto"},
      {"SSH_CONNECTION", "a"},  {"SSH_CLIENT", "b"},       {"LESSOPEN", "|lesspipe %s"},
      {"which_declare", "d"},   {"VORNTERM", "no prefix"}, {"SSH_AUTH_SOCK", "/tmp/agent"},
  };
  const EnvMap want = {{"PATH", "/usr/bin"}, {"HOME", "/home/u"},          {"TERM", "xterm"},
                       {"shlvl", "kept"},    {"VORNTERM", "no prefix"},    {"SSH_AUTH_SOCK", "/tmp/agent"}};
  EXPECT_EQ(PruneInitialEnv(in), want);
}

}  // namespace
}  // namespace envutil
