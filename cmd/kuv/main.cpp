// kuv: the command-line companion of the Vorn terminal.
#include <cstdio>

int main(int argc, char** argv) {
  std::fputs("kuv: the command-line companion of the Vorn terminal\n\nUsage:\n  kuv [command]\n", stdout);
  return 0;
}
