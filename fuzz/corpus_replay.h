// Replays one saved fuzz corpus (fuzz/corpus/<name>) through its check in the
// regular test suite, so every input a fuzz run kept stays covered.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace bm::fuzz {

using CheckFn = std::optional<std::string> (*)(const uint8_t*, size_t);

// Runs every file of the corpus; answers how many there were.
inline size_t replay_corpus(const std::string& name, CheckFn check) {
  std::filesystem::path dir = std::filesystem::path(BM_SOURCE_DIR) / "fuzz/corpus" / name;
  size_t replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto problem = check(bytes.data(), bytes.size());
    EXPECT_FALSE(problem) << name << "/" << entry.path().filename().string() << ": " << *problem;
    ++replayed;
  }
  return replayed;
}

}  // namespace bm::fuzz
