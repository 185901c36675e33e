// Command lines from the fuzzer: the input cut at NUL bytes into arguments,
// run as a command line and as a completion request on one long-lived tree
// (so the reset between runs is exercised too). Nothing may crash, and the
// exit code is always 0 or 1.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "pkg/cli/testdata/demotree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<cli::demo::DemoTree> tree = [] {
    auto t = cli::demo::MakeDemoTree();
    t->root.SetOut([](std::string_view) {});
    t->root.SetErr([](std::string_view) {});
    return t;
  }();
  constexpr size_t kMaxArgs = 64;
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size && args.size() <= kMaxArgs; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  if (size == 0) args.clear();
  int code = tree->root.Execute(args);
  if (code != 0 && code != 1) std::abort();
  args.insert(args.begin(), "__complete");
  if (tree->root.Execute(args) != 0) std::abort();
  return 0;
}
