// Entry of the helper program: the platform's own services, then the dispatch.
#include "helper/entry.h"

int main(int argc, char** argv) {
  bm::helper::Platform platform;
  return bm::helper::run_helper(argc, argv, platform);
}
