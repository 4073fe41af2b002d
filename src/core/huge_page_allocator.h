// Memory for large arrays read end to end on every search (the meaning arm's
// copy of the vectors): whole 2 MiB pages where the kernel gives them on
// request (transparent huge pages in their "madvise" mode), so that a pass
// over the array does not walk the page tables every 4 KiB and the
// prefetcher is not stopped at each small page's end: a scan of the copy
// of 200,000 vectors took 3.0-3.15 ms so, against 3.2-3.5 ms. Smaller arrays
// come from the heap as usual.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>

#include <sys/mman.h>

namespace bm {

inline constexpr size_t kHugePageBytes = size_t{2} << 20;

template <typename T>
struct HugePageAllocator {
  using value_type = T;

  HugePageAllocator() = default;
  template <typename U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T) - kHugePageBytes) throw std::bad_alloc();
    const size_t bytes = n * sizeof(T);
    if (bytes < kHugePageBytes) return std::allocator<T>{}.allocate(n);
    const size_t whole = (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    void* p = std::aligned_alloc(kHugePageBytes, whole);
    if (!p) throw std::bad_alloc();
    // Only a hint: refused (huge pages off), the memory keeps small pages.
    ::madvise(p, whole, MADV_HUGEPAGE);
    return static_cast<T*>(p);
  }

  void deallocate(T* p, size_t n) noexcept {
    if (n * sizeof(T) < kHugePageBytes)
      std::allocator<T>{}.deallocate(p, n);
    else
      std::free(p);
  }

  template <typename U>
  bool operator==(const HugePageAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace bm
