// The SIMD scan and vec0's exact ranking of its closest rows. Built with
// -ffp-contract=off: vec0's sum is a multiply and an add per component, and
// a fused multiply-add would round differently.
#include "search/vector_scan.h"

#include <algorithm>
#include <cassert>
#include <cfloat>
#include <cmath>
#include <cstring>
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

__attribute__((target("avx2"))) void dot_block_avx2(const float* q, const float* rows, size_t dims, size_t count,
                                                    float* out) {
  dot_block_body(q, rows, dims, count, out);
}

void dot_block_default(const float* q, const float* rows, size_t dims, size_t count, float* out) {
  dot_block_body(q, rows, dims, count, out);
}

using DotBlock = void (*)(const float*, const float*, size_t, size_t, float*);

// Picked once, by what this CPU runs.
DotBlock dot_block() {
  static const DotBlock chosen = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? &dot_block_avx2 : &dot_block_default;
  }();
  return chosen;
}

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

void dot_all_rows(const ScanRows& rows, std::span<const float> query, float* out) {
  assert(query.size() == rows.dims);
  auto dots = dot_block();
  for (size_t at = 0; at < rows.rows; at += kBlockRows)
    dots(query.data(), rows.values + at * rows.dims, rows.dims, std::min(kBlockRows, rows.rows - at), out + at);
}

std::vector<uint32_t> nearest_rows(const ScanRows& rows, std::span<const float> query, size_t k,
                                   std::span<const uint8_t> allowed) {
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

  // The k best fast distances (a max-heap), and every row within the margin
  // of the k-th: a row vec0 ranks in its k is always among them.
  std::vector<float> best;
  best.reserve(k);
  struct Candidate {
    float fast;
    uint32_t row;
  };
  std::vector<Candidate> candidates;
  float limit = std::numeric_limits<float>::infinity();
  auto prune = [&] {
    std::erase_if(candidates, [&](const Candidate& c) { return c.fast > limit; });
  };
  auto dots = dot_block();
  float block[kBlockRows];
  for (size_t at = 0; at < rows.rows; at += kBlockRows) {
    const size_t count = std::min(kBlockRows, rows.rows - at);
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
