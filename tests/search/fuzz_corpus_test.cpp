// Replays the saved fuzz corpus of identifier extraction and date reading
// through the same check the fuzz target runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/search_text_check.h"

namespace {

TEST(FuzzCorpus, SearchTextInputsKeepTheirInvariants) {
  std::filesystem::path dir = std::filesystem::path(BM_SOURCE_DIR) / "fuzz/corpus/search_text";
  size_t replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto problem = bm::fuzz::check_search_text(bytes.data(), bytes.size());
    EXPECT_FALSE(problem) << entry.path().filename() << ": " << *problem;
    ++replayed;
  }
  EXPECT_GT(replayed, 20u);
}

}  // namespace
