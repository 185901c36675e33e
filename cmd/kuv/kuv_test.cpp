// The built program itself (KUV_BINARY), run as a user or a shell runs it.

#include <elf.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/kuv/programtest.h"
#include "pkg/util/shellutil/shelltest.h"

namespace {

using ::kuv::programtest::EnvironWith;
using ::kuv::programtest::Output;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Runs argv with the test's environment changed by env (nullopt unsets a
// variable).
Output RunProgram(const std::vector<std::string>& argv, const EnvChanges& env,
                  const shellutil::shelltest::TempDir& dir) {
  return kuv::programtest::RunProgram(argv, EnvironWith(env), dir.path());
}

// Each test gets a fixture of its own, so the scratch directory and the output files in it are
// never shared between tests.
class KuvProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("KUV_BINARY");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an empty
    // binary_, and the null pointer never reaches the string assignment below.
    ASSERT_NE(bin, nullptr) << "KUV_BINARY names the program under test";
    binary_ = bin;
  }

  Output Kuv(std::vector<std::string> args, EnvChanges env = {}) {
    args.insert(args.begin(), binary_);
    // emplace leaves an existing key alone: a token passed by the test wins, and otherwise the
    // variable is unset, so results don't depend on whether the tests themselves run inside the
    // terminal.
    env.emplace("VORNTERM_JWT", std::nullopt);
    return RunProgram(args, env, dir_);
  }

  std::string binary_;
  shellutil::shelltest::TempDir dir_;
};

TEST_F(KuvProgramTest, HelpDescribesTheUserCommands) {
  Output o = Kuv({"--help"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_THAT(o.out, StartsWith("kuv is a small utility that lets you do cool things with Vorn Terminal, right "
                                "from the command line\n\nUsage:\n  kuv [command]\n"));
  EXPECT_THAT(o.out, HasSubstr("\n  getmeta "));
  EXPECT_THAT(o.out, HasSubstr("-b, --block string"));
  EXPECT_THAT(o.out, Not(HasSubstr("connserver")));
}

// The shell whose completion script is checked, and its parse-only command
// (the script's path is appended).
struct CompletionCase {
  std::string shell;
  std::vector<std::string> check;
};

class CompletionTest : public KuvProgramTest, public ::testing::WithParamInterface<CompletionCase> {};

TEST_P(CompletionTest, ScriptParsesInItsShell) {
  const CompletionCase& c = GetParam();
  // `command -v` exits non-zero when the shell isn't in PATH. A missing shell skips the case
  // instead of failing it.
  if (RunProgram({"sh", "-c", "command -v " + c.check[0]}, {}, dir_).code != 0) {
    GTEST_SKIP() << c.check[0] << " is not installed";
  }
  Output o = Kuv({"completion", c.shell});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  // An empty script would also parse without error, so the text must be shown to hold real
  // completion code first.
  ASSERT_THAT(o.out, HasSubstr("__complete"));
  const std::string script = dir_.path() + "/completion." + c.shell;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the shell opens it.
  std::ofstream(script) << o.out;
  std::vector<std::string> check = c.check;
  check.push_back(script);
  Output parsed = RunProgram(check, {}, dir_);
  EXPECT_EQ(parsed.code, 0) << parsed.err;
}

// The last argument names each case after its shell, as in
// Shells/CompletionTest.ScriptParsesInItsShell/bash. GoogleTest needs these names to be unique.
INSTANTIATE_TEST_SUITE_P(Shells, CompletionTest,
                         ::testing::Values(CompletionCase{"bash", {"bash", "-n"}}, CompletionCase{"zsh", {"zsh", "-n"}},
                                           CompletionCase{"fish", {"fish", "--no-execute"}}),
                         [](const ::testing::TestParamInfo<CompletionCase>& info) { return info.param.shell; });

TEST_F(KuvProgramTest, ShellPrintsTheLoginShell) {
  // White space around the value is dropped and one newline is printed after it; with SHELL unset
  // the answer falls back to /bin/bash.
  EXPECT_EQ(Kuv({"shell"}, {{"SHELL", " /usr/bin/fish\n"}}).out, "/usr/bin/fish\n");
  Output o = Kuv({"shell"}, {{"SHELL", std::nullopt}});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "/bin/bash\n");
  EXPECT_EQ(o.err, "");
}

TEST_F(KuvProgramTest, ClientCommandsFailWithoutToken) {
  Output o = Kuv({"getmeta"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: kuv must be run inside a Vorn-managed SSH session (VORNTERM_JWT not found)\n");

  // There is no token here either, yet the error is about the arguments: their count is checked
  // before the token is looked for.
  o = Kuv({"file", "cat"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "Error: accepts 1 arg(s), received 0\n");
}

TEST_F(KuvProgramTest, VersionNeedsNoConnection) {
  Output o = Kuv({"version"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "kuv v0.14.5\n");
}

TEST_F(KuvProgramTest, ProgramIsStaticallyLinked) {
  // A dynamically linked program names its loader in a PT_INTERP header.
  std::ifstream f(binary_, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string image = ss.str();
  ASSERT_GE(image.size(), sizeof(Elf64_Ehdr));
  Elf64_Ehdr eh;
  // Copied out instead of cast in place, because the string's bytes carry no promise of the
  // header's alignment.
  std::memcpy(&eh, image.data(), sizeof eh);
  ASSERT_EQ(std::memcmp(eh.e_ident, ELFMAG, SELFMAG), 0);
  ASSERT_EQ(eh.e_ident[EI_CLASS], ELFCLASS64);
  // The whole program header table must lie inside the image, or the loop's copies would read past
  // its end. With a table at offset 64 and 10 entries of 56 bytes, the image needs at least 624
  // bytes.
  ASSERT_LE(eh.e_phoff + uint64_t{eh.e_phnum} * sizeof(Elf64_Phdr), image.size());
  for (int i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    std::memcpy(&ph, image.data() + eh.e_phoff + i * sizeof(Elf64_Phdr), sizeof ph);
    EXPECT_NE(ph.p_type, static_cast<uint32_t>(PT_INTERP));
  }
}

}  // namespace
