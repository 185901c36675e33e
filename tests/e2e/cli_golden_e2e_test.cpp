// What the real kuv program prints for help, completion and unknown commands,
// for every command of its tree, against a golden transcript: the tree is
// built only as far as a command line needs it, and none of that may change
// what any command line prints.
//
// The transcript was made by an earlier program, which built the whole tree
// for every run. To make it again (after a deliberate change of a help text):
//   KUV_GOLDEN_UPDATE=1 build/tests/e2e/cli_golden_e2e_test
// with KUV_BINARY naming the program whose output is wanted.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/clientfixture.h"

namespace {

using ::clientfixture::Output;

// Hidden commands are neither listed nor completed: the walk is told of them.
const std::map<std::string, std::vector<std::string>> kHidden = {
    {"", {"connserver", "createblock", "debug", "debugterm", "jobdebug", "jobmanager", "readfile", "rcfiles", "shell",
          "token", "test"}},
    {"debug", {"block", "send-telemetry"}},
    {"web", {"get"}},
};

std::vector<std::string> Words(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(path);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string Join(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    if (!out.empty()) out += ' ';
    out += a.empty() ? "''" : a;
  }
  return out;
}

std::string GoldenPath() {
  const char* src = std::getenv("KUV_SOURCE_DIR");
  return std::string(src != nullptr ? src : ".") + "/tests/e2e/testdata/cli_golden.txt";
}

// The golden transcript's entries by command line.
std::map<std::string, std::string> ReadGolden(const std::string& text) {
  std::map<std::string, std::string> out;
  size_t at = 0;
  while ((at = text.find("=== kuv", at)) != std::string::npos) {
    const size_t eol = text.find('\n', at);
    const size_t next = text.find("\n=== kuv", eol);
    const std::string key = text.substr(at + 4, eol - at - 4);
    out[key] = text.substr(eol + 1, next == std::string::npos ? std::string::npos : next + 1 - eol - 1);
    at = next == std::string::npos ? text.size() : next + 1;
  }
  return out;
}

class CliGoldenE2ETest : public clientfixture::ClientTest {
 protected:
  std::string Entry(const Output& o) {
    return "code " + std::to_string(o.code) + "\n--- stdout\n" + o.out + "\n--- stderr\n" + o.err + "\n";
  }

  // The visible subcommands of path, as completion lists them, and its
  // hidden ones.
  std::vector<std::string> Children(const std::string& path) {
    std::vector<std::string> args = {"__complete"};
    for (const std::string& w : Words(path)) args.push_back(w);
    args.push_back("");
    Output o = Kuv(args, PlainEnv());
    std::set<std::string> names;
    std::istringstream in(o.out);
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == ':') continue;
      names.insert(line.substr(0, line.find('\t')));
    }
    if (auto it = kHidden.find(path); it != kHidden.end()) names.insert(it->second.begin(), it->second.end());
    names.erase("help");
    names.erase("completion");
    return {names.begin(), names.end()};
  }
};

TEST_F(CliGoldenE2ETest, HelpCompletionAndUnknownCommandsPrintWhatTheWholeTreePrinted) {
  // Every command line below, with what it printed, in walk order.
  std::vector<std::pair<std::string, std::string>> seen;
  auto run = [&](std::vector<std::string> args) {
    seen.emplace_back("kuv " + Join(args), Entry(Kuv(args, PlainEnv())));
  };
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) run({"completion", shell});
  run({});
  run({"help"});
  run({"bogus"});
  run({"-b", "x", "bogus"});
  run({"__complete", "-"});
  std::vector<std::string> queue = {""};
  while (!queue.empty()) {
    const std::string path = queue.front();
    queue.erase(queue.begin());
    const std::vector<std::string> children = Children(path);
    std::vector<std::string> words = Words(path);
    if (!path.empty()) {
      std::vector<std::string> a = words;
      a.push_back("--help");
      run(a);
      a = {"help"};
      a.insert(a.end(), words.begin(), words.end());
      run(a);
      a = {"__complete"};
      a.insert(a.end(), words.begin(), words.end());
      a.push_back("-");
      run(a);
      a = {"-b", "x"};
      a.insert(a.end(), words.begin(), words.end());
      a.push_back("--help");
      run(a);
    }
    if (!children.empty() && !path.empty()) {
      // A group: its help, and an unknown word below it. Runnable commands
      // are not run here: they would do their work.
      run(words);
      std::vector<std::string> a = words;
      a.push_back("bogus");
      run(a);
      a = {"__complete"};
      a.insert(a.end(), words.begin(), words.end());
      a.push_back("");
      run(a);
    }
    for (const std::string& c : children) queue.push_back(path.empty() ? c : path + " " + c);
  }
  ASSERT_GT(seen.size(), 300u);  // every command was reached

  if (std::getenv("KUV_GOLDEN_UPDATE") != nullptr) {
    std::ofstream out(GoldenPath(), std::ios::binary | std::ios::trunc);
    for (const auto& [line, entry] : seen) out << "=== " << line << "\n" << entry;
    ASSERT_TRUE(out.good()) << GoldenPath();
    GTEST_SKIP() << "wrote " << GoldenPath();
  }
  std::ifstream in(GoldenPath(), std::ios::binary);
  ASSERT_TRUE(in.good()) << GoldenPath();
  std::stringstream text;
  text << in.rdbuf();
  const std::map<std::string, std::string> golden = ReadGolden(text.str());
  EXPECT_EQ(golden.size(), seen.size()) << "the walk reached other commands than the transcript holds";
  for (const auto& [line, entry] : seen) {
    auto it = golden.find(line.substr(0));
    if (it == golden.end()) {
      ADD_FAILURE() << "not in the transcript: " << line;
      continue;
    }
    EXPECT_EQ(entry, it->second) << line;
  }
}

// Help says each thing once and leaves no section empty.
TEST_F(CliGoldenE2ETest, HelpSaysEachThingOnce) {
  auto count = [](const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  for (const char* verb : {"cp", "mv"}) {
    SCOPED_TRACE(verb);
    Output o = Kuv({"file", verb, "--help"}, PlainEnv());
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(count(o.out, "URI format: [profile]:[uri-scheme]://[connection]/[path]"), 1u) << o.out;
    EXPECT_NE(o.out.find(std::string("Usage:\n  kuv file ") + verb + " [source-uri] [destination-uri] [flags]\n"),
              std::string::npos)
        << o.out;
  }
  // The flag's own text names its default; the library adds none.
  Output o = Kuv({"blocks", "list", "--help"}, PlainEnv());
  EXPECT_NE(o.out.find("timeout in milliseconds for RPC calls (default: 5000)\n"), std::string::npos) << o.out;
  EXPECT_EQ(count(o.out, "(default"), 1u) << o.out;
  // A group whose subcommands are hidden still shows how it is called.
  o = Kuv({"debug", "--help"}, PlainEnv());
  EXPECT_NE(o.out.find("Usage:\n  kuv debug [command]\n"), std::string::npos) << o.out;
}

}  // namespace
