// The helper program with the scripted language model in place of the
// platform's: built for the tests only, never installed.
#include "helper/entry.h"
#include "tests/helper/scripted_model.h"

int main(int argc, char** argv) {
  bm::helper::Platform platform;
  platform.language_model = bm::helper::make_scripted_model;
  return bm::helper::run_helper(argc, argv, platform);
}
