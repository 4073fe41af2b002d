// Kept threads run each part of a run once, run after run, and hand what a
// part throws to the caller once every part has ended.
#include "core/kept_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace bm {
namespace {

TEST(KeptThreads, RunEveryPartOnce) {
  KeptThreads workers;
  for (size_t count : {size_t{1}, size_t{4}, size_t{6}, size_t{3}, size_t{8}}) {
    for (int round = 0; round < 20; ++round) {
      std::vector<std::atomic<int>> ran(count);
      workers.run(count, [&](size_t part) { ran[part]++; });
      for (size_t part = 0; part < count; ++part) EXPECT_EQ(ran[part].load(), 1) << count << " " << part;
    }
  }
  std::vector<std::atomic<int>> ran(5);
  EXPECT_THROW(workers.run(5,
                           [&](size_t part) {
                             ran[part]++;
                             if (part == 3) throw std::runtime_error("part 3");
                           }),
               std::runtime_error);
  for (size_t part = 0; part < 5; ++part) EXPECT_EQ(ran[part].load(), 1) << part;
  std::atomic<int> after{0};
  workers.run(5, [&](size_t) { after++; });
  EXPECT_EQ(after.load(), 5);
}

}  // namespace
}  // namespace bm
