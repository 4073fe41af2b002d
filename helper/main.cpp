// Entry of the helper program.
#include <cstdio>

int main(int argc, char** argv) {
  std::fputs("Usage: brindlemoor-helper <subcommand> [options]\n", stderr);
  return argc > 1 ? 1 : 0;
}
