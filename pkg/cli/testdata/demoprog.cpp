// The demo tree as a program, for tests that drive real shells.
#include "pkg/cli/testdata/demotree.h"

int main(int argc, char** argv) {
  auto tree = cli::demo::MakeDemoTree();
  return tree->root.Execute(argc, argv);
}
