// The SIMD scan and vec0's exact ranking of its closest rows. Built with
// -ffp-contract=off: vec0's sum is a multiply and an add per component, and
// a fused multiply-add would round differently.
#include "search/vector_scan.h"

#include <algorithm>
#include <cassert>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <system_error>
#include <limits>

namespace bm::search {

namespace {

// Rows measured per call of the fast pass: their dot products stay in L1.
constexpr size_t kBlockRows = 256;

using V8 = float __attribute__((vector_size(32)));

inline V8 load8(const float* p) {
  V8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// One block's dot products; inlined into each CPU's variant below.
__attribute__((always_inline)) inline void dot_block_body(const float* q, const float* rows, size_t dims,
                                                          size_t count, float* out) {
  for (size_t r = 0; r < count; ++r) {
    const float* v = rows + r * dims;
    V8 a0 = {}, a1 = {}, a2 = {}, a3 = {};
    size_t i = 0;
    for (; i + 32 <= dims; i += 32) {
      a0 += load8(q + i) * load8(v + i);
      a1 += load8(q + i + 8) * load8(v + i + 8);
      a2 += load8(q + i + 16) * load8(v + i + 16);
      a3 += load8(q + i + 24) * load8(v + i + 24);
    }
    for (; i + 8 <= dims; i += 8) a0 += load8(q + i) * load8(v + i);
    V8 s = (a0 + a1) + (a2 + a3);
    float dot = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
    for (; i < dims; ++i) dot += q[i] * v[i];
    out[r] = dot;
  }
}

__attribute__((always_inline)) inline void norm_block_body(const float* rows, size_t dims, size_t count, float* out) {
  for (size_t r = 0; r < count; ++r) {
    const float* v = rows + r * dims;
    dot_block_body(v, v, dims, 1, out + r);
  }
}

__attribute__((target("avx2"))) void norm_block_avx2(const float* rows, size_t dims, size_t count, float* out) {
  norm_block_body(rows, dims, count, out);
}

void norm_block_default(const float* rows, size_t dims, size_t count, float* out) {
  norm_block_body(rows, dims, count, out);
}

__attribute__((target("avx2"))) void dot_block_avx2(const float* q, const float* rows, size_t dims, size_t count,
                                                    float* out) {
  dot_block_body(q, rows, dims, count, out);
}

void dot_block_default(const float* q, const float* rows, size_t dims, size_t count, float* out) {
  dot_block_body(q, rows, dims, count, out);
}

bool cpu_has_avx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

using DotBlock = void (*)(const float*, const float*, size_t, size_t, float*);
using NormBlock = void (*)(const float*, size_t, size_t, float*);

// Picked by what this CPU runs.
DotBlock dot_block() { return cpu_has_avx2() ? &dot_block_avx2 : &dot_block_default; }
NormBlock norm_block() { return cpu_has_avx2() ? &norm_block_avx2 : &norm_block_default; }

}  // namespace

float sequential_squared_l2(const float* a, const float* b, size_t dims) {
  float sum = 0;
  for (size_t i = 0; i < dims; ++i) {
    float d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

float vec0_l2_distance(const float* a, const float* b, size_t dims) {
  return std::sqrt(sequential_squared_l2(a, b, dims));
}

uint64_t vec0_storage_key(int64_t storage_chunk, int64_t offset) {
  return static_cast<uint64_t>(storage_chunk) << 32 |
         (uint64_t{0xFFFFFFFF} - (static_cast<uint64_t>(offset) & 0xFFFFFFFF));
}

void squared_norms(const float* values, size_t rows, size_t dims, float* out) {
  norm_block()(values, dims, rows, out);
}

void dot_all_rows(const ScanRows& rows, std::span<const float> query, float* out) {
  assert(query.size() == rows.dims);
  auto dots = dot_block();
  for (size_t at = 0; at < rows.rows; at += kBlockRows)
    dots(query.data(), rows.values + at * rows.dims, rows.dims, std::min(kBlockRows, rows.rows - at), out + at);
}

namespace {

struct Candidate {
  float fast;
  uint32_t row;
};

// The rows of [begin, end) within `margin` of that range's k-th best fast
// distance: the k best so far in a max-heap, each row past it dropped at
// once, the list thinned now and then as the k-th improves.
std::vector<Candidate> near_rows(const ScanRows& rows, const float* q, float qn, size_t k,
                                 std::span<const uint8_t> allowed, size_t begin, size_t end, float margin) {
  const size_t dims = rows.dims;
  std::vector<float> best;
  best.reserve(k);
  std::vector<Candidate> candidates;
  float limit = std::numeric_limits<float>::infinity();
  auto prune = [&] { std::erase_if(candidates, [&](const Candidate& c) { return c.fast > limit; }); };
  auto dots = dot_block();
  float block[kBlockRows];
  for (size_t at = begin; at < end; at += kBlockRows) {
    const size_t count = std::min(kBlockRows, end - at);
    dots(q, rows.values + at * dims, dims, count, block);
    for (size_t j = 0; j < count; ++j) {
      const size_t row = at + j;
      if (!allowed.empty() && !allowed[row]) continue;
      const float fast = qn + rows.squared_norms[row] - 2.0f * block[j];
      if (fast > limit) continue;
      candidates.push_back({fast, static_cast<uint32_t>(row)});
      if (best.size() < k) {
        best.push_back(fast);
        std::push_heap(best.begin(), best.end());
      } else if (fast < best.front()) {
        std::pop_heap(best.begin(), best.end());
        best.back() = fast;
        std::push_heap(best.begin(), best.end());
      } else {
        continue;
      }
      if (best.size() == k) limit = best.front() + margin;
    }
    if (candidates.size() > 8 * k + 1024) prune();
  }
  prune();
  return candidates;
}

// Rows a thread of the scan takes at least: a scan of 70,000 rows is a pass
// over 100 MiB, which one core reads at a fraction of what the memory gives
// several.
constexpr size_t kRowsPerPart = 16384;

}  // namespace

std::vector<uint32_t> nearest_rows(const ScanRows& rows, std::span<const float> query, size_t k,
                                   std::span<const uint8_t> allowed, size_t threads) {
  std::vector<uint32_t> out;
  if (k == 0 || rows.rows == 0) return out;
  assert(query.size() == rows.dims);
  assert(allowed.empty() || allowed.size() == rows.rows);
  const size_t dims = rows.dims;
  const float* q = query.data();

  // How far the fast distance may lie from vec0's: each sum of `dims` terms
  // is off by at most about dims * epsilon times the sum of the terms'
  // magnitudes, which (|q| + |v|)^2 bounds. Taken several times over: a
  // wider margin costs only a few more rows measured exactly.
  float max_norm = 0;
  for (size_t r = 0; r < rows.rows; ++r) max_norm = std::max(max_norm, rows.squared_norms[r]);
  float qn = 0;
  for (size_t i = 0; i < dims; ++i) qn += q[i] * q[i];
  const float reach = std::sqrt(qn) + std::sqrt(max_norm);
  const float margin = 16.0f * static_cast<float>(dims) * FLT_EPSILON * reach * reach + FLT_MIN;

  // Each part keeps every row within the margin of its own k-th: a row vec0
  // ranks in its k is within the margin of the k-th of any part it is in,
  // and so of the k-th over all the parts' rows, which thins the list.
  const size_t parts = std::clamp<size_t>(rows.rows / kRowsPerPart, 1, std::max<size_t>(threads, 1));
  auto part_end = [&](size_t p) { return rows.rows * (p + 1) / parts; };
  std::vector<std::future<std::vector<Candidate>>> others;
  std::vector<Candidate> candidates;
  for (size_t p = 1; p < parts; ++p) {
    try {
      others.push_back(std::async(std::launch::async, near_rows, std::cref(rows), q, qn, k, allowed,
                                  part_end(p - 1), part_end(p), margin));
    } catch (const std::system_error&) {
      // No thread to be had: this one scans the part.
      auto more = near_rows(rows, q, qn, k, allowed, part_end(p - 1), part_end(p), margin);
      candidates.insert(candidates.end(), more.begin(), more.end());
    }
  }
  auto first = near_rows(rows, q, qn, k, allowed, 0, part_end(0), margin);
  candidates.insert(candidates.end(), first.begin(), first.end());
  for (auto& other : others) {
    auto more = other.get();
    candidates.insert(candidates.end(), more.begin(), more.end());
  }
  if (parts > 1 && candidates.size() > k) {
    std::vector<float> fast;
    fast.reserve(candidates.size());
    for (const auto& c : candidates) fast.push_back(c.fast);
    std::nth_element(fast.begin(), fast.begin() + static_cast<std::ptrdiff_t>(k - 1), fast.end());
    const float limit = fast[k - 1] + margin;
    std::erase_if(candidates, [&](const Candidate& c) { return c.fast > limit; });
  }

  struct Exact {
    float distance;
    uint64_t key;
    uint32_t row;
  };
  std::vector<Exact> exact;
  exact.reserve(candidates.size());
  for (const auto& c : candidates)
    exact.push_back({vec0_l2_distance(q, rows.values + size_t{c.row} * dims, dims), rows.tie_keys[c.row], c.row});
  const size_t keep = std::min(k, exact.size());
  auto before = [](const Exact& a, const Exact& b) {
    return a.distance != b.distance ? a.distance < b.distance : a.key < b.key;
  };
  std::partial_sort(exact.begin(), exact.begin() + static_cast<std::ptrdiff_t>(keep), exact.end(), before);
  out.reserve(keep);
  for (size_t i = 0; i < keep; ++i) out.push_back(exact[i].row);
  return out;
}

}  // namespace bm::search
