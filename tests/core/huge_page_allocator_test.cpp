// An array in whole large pages keeps its contents as it grows past a large
// page and shrinks below one again, each block handed back the way it came.
#include "core/huge_page_allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace bm {
namespace {

TEST(HugePageAllocator, ArraysGrowAndShrinkAcrossTheLargePageSize) {
  std::vector<uint32_t, HugePageAllocator<uint32_t>> values;
  const size_t large = 3 * kHugePageBytes / sizeof(uint32_t) + 7;
  for (uint32_t i = 0; i < large; ++i) values.push_back(i * 2654435761u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(values.data()) % kHugePageBytes, 0u);
  for (uint32_t i = 0; i < large; i += 4099) ASSERT_EQ(values[i], i * 2654435761u) << i;
  values.resize(1000);
  values.shrink_to_fit();
  for (uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(values[i], i * 2654435761u) << i;
  values.clear();
  values.shrink_to_fit();
  EXPECT_EQ(values.capacity(), 0u);
}

}  // namespace
}  // namespace bm
