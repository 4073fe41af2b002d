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

#include <immintrin.h>

namespace bm::search {

namespace {

// Rows measured per call of the fast pass: their dot products stay in L1.
constexpr size_t kBlockRows = 256;

using V8 = float __attribute__((vector_size(32)));
using V8i8 = int8_t __attribute__((vector_size(8)));

inline V8 load8(const float* p) {
  V8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline V8 load8(const int8_t* p) {
  V8i8 v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_convertvector(v, V8);
}

// Eight codes widened to floats; the compiler does not find this itself.
__attribute__((target("avx2"))) inline V8 load8_avx2(const int8_t* p) {
  __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  return reinterpret_cast<V8>(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes)));
}

// How a row's components are read: floats as they are, codes widened.
struct PlainLoads {
  template <typename Component>
  static V8 row(const Component* p) {
    return load8(p);
  }
};
struct Avx2CodeLoads {
  __attribute__((target("avx2"))) static V8 row(const int8_t* p) { return load8_avx2(p); }
};

// One block's dot products, of float rows or of coded ones (unscaled);
// inlined into each CPU's variant below.
template <typename Loads = PlainLoads, typename Component>
__attribute__((always_inline)) inline void dot_block_body(const float* q, const Component* rows, size_t dims,
                                                          size_t count, float* out) {
  for (size_t r = 0; r < count; ++r) {
    const Component* v = rows + r * dims;
    V8 a0 = {}, a1 = {}, a2 = {}, a3 = {};
    size_t i = 0;
    for (; i + 32 <= dims; i += 32) {
      a0 += load8(q + i) * Loads::row(v + i);
      a1 += load8(q + i + 8) * Loads::row(v + i + 8);
      a2 += load8(q + i + 16) * Loads::row(v + i + 16);
      a3 += load8(q + i + 24) * Loads::row(v + i + 24);
    }
    for (; i + 8 <= dims; i += 8) a0 += load8(q + i) * Loads::row(v + i);
    V8 s = (a0 + a1) + (a2 + a3);
    float dot = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
    for (; i < dims; ++i) dot += q[i] * static_cast<float>(v[i]);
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

__attribute__((target("avx2"))) void code_dot_block_avx2(const float* q, const int8_t* rows, size_t dims,
                                                         size_t count, float* out) {
  dot_block_body<Avx2CodeLoads>(q, rows, dims, count, out);
}

void code_dot_block_default(const float* q, const int8_t* rows, size_t dims, size_t count, float* out) {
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
using CodeDotBlock = void (*)(const float*, const int8_t*, size_t, size_t, float*);
using NormBlock = void (*)(const float*, size_t, size_t, float*);

// Picked by what this CPU runs.
DotBlock dot_block() { return cpu_has_avx2() ? &dot_block_avx2 : &dot_block_default; }
CodeDotBlock code_dot_block() { return cpu_has_avx2() ? &code_dot_block_avx2 : &code_dot_block_default; }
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

namespace {

// Each component over the row's scale, rounded to the nearest code: off by
// at most half the scale, and by a few units in the last place for the
// scale's own rounding.
void encode_row_default(const float* v, size_t dims, int8_t* codes, float* scale) {
  float largest = 0;
  for (size_t i = 0; i < dims; ++i) largest = std::max(largest, std::fabs(v[i]));
  const float inverse = largest > 0 ? 127.0f / largest : 0.0f;
  *scale = largest / 127.0f;
  for (size_t i = 0; i < dims; ++i)
    codes[i] = static_cast<int8_t>(std::nearbyint(std::clamp(v[i] * inverse, -127.0f, 127.0f)));
}

__attribute__((target("avx2"))) void encode_row_avx2(const float* v, size_t dims, int8_t* codes, float* scale) {
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  __m256 most = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 8 <= dims; i += 8) most = _mm256_max_ps(most, _mm256_and_ps(_mm256_loadu_ps(v + i), magnitude));
  float lanes[8];
  _mm256_storeu_ps(lanes, most);
  float largest = 0;
  for (float lane : lanes) largest = std::max(largest, lane);
  for (size_t j = i; j < dims; ++j) largest = std::max(largest, std::fabs(v[j]));
  const float inverse = largest > 0 ? 127.0f / largest : 0.0f;
  *scale = largest / 127.0f;
  const __m256 times = _mm256_set1_ps(inverse), low = _mm256_set1_ps(-127.0f), high = _mm256_set1_ps(127.0f);
  for (i = 0; i + 8 <= dims; i += 8) {
    const __m256 x = _mm256_min_ps(_mm256_max_ps(_mm256_mul_ps(_mm256_loadu_ps(v + i), times), low), high);
    const __m256i words = _mm256_cvtps_epi32(x);  // to the nearest
    const __m128i halves = _mm_packs_epi32(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(codes + i), _mm_packs_epi16(halves, halves));
  }
  for (; i < dims; ++i) codes[i] = static_cast<int8_t>(std::nearbyint(std::clamp(v[i] * inverse, -127.0f, 127.0f)));
}

}  // namespace

void encode_rows(const float* values, size_t rows, size_t dims, int8_t* codes, float* scales) {
  auto encode = cpu_has_avx2() ? &encode_row_avx2 : &encode_row_default;
  for (size_t r = 0; r < rows; ++r) encode(values + r * dims, dims, codes + r * dims, scales + r);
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

// A row's fast distance and how far vec0's may lie from it either way.
struct Candidate {
  float fast;
  float slack;
  uint32_t row;
};

// The rows of [begin, end) that may be among that range's k nearest: those
// whose least possible distance (fast less slack) is within the k-th
// smallest greatest possible one (fast plus slack). The k smallest so far in
// a max-heap, each row past it dropped at once, the list thinned now and
// then as the k-th improves. `margin` is twice the slack of a float row;
// a coded row adds its codes' own.
std::vector<Candidate> near_rows(const ScanRows& rows, const float* q, float qn, float q_magnitudes, size_t k,
                                 std::span<const uint8_t> allowed, size_t begin, size_t end, float margin) {
  const size_t dims = rows.dims;
  const bool coded = rows.codes != nullptr;
  std::vector<float> best;
  best.reserve(k);
  std::vector<Candidate> candidates;
  float limit = std::numeric_limits<float>::infinity();
  auto prune = [&] { std::erase_if(candidates, [&](const Candidate& c) { return c.fast - c.slack > limit; }); };
  auto dots = dot_block();
  auto code_dots = code_dot_block();
  // Each code is off by at most half its row's scale (a little more for the
  // division's rounding): the dot product by that times the query's
  // magnitudes, the distance by twice as much.
  const float code_slack = 1.02f * q_magnitudes;
  float block[kBlockRows];
  for (size_t at = begin; at < end; at += kBlockRows) {
    const size_t count = std::min(kBlockRows, end - at);
    if (coded)
      code_dots(q, rows.codes + at * dims, dims, count, block);
    else
      dots(q, rows.values + at * dims, dims, count, block);
    for (size_t j = 0; j < count; ++j) {
      const size_t row = at + j;
      if (!allowed.empty() && !allowed[row]) continue;
      const float dot = coded ? block[j] * rows.code_scales[row] : block[j];
      const float slack = coded ? 0.5f * margin + code_slack * rows.code_scales[row] : 0.5f * margin;
      const float fast = qn + rows.squared_norms[row] - 2.0f * dot;
      if (fast - slack > limit) continue;
      candidates.push_back({fast, slack, static_cast<uint32_t>(row)});
      const float upper = fast + slack;
      if (best.size() < k) {
        best.push_back(upper);
        std::push_heap(best.begin(), best.end());
      } else if (upper < best.front()) {
        std::pop_heap(best.begin(), best.end());
        best.back() = upper;
        std::push_heap(best.begin(), best.end());
      } else {
        continue;
      }
      if (best.size() == k) limit = best.front();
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
  float qn = 0, q_magnitudes = 0;
  for (size_t i = 0; i < dims; ++i) {
    qn += q[i] * q[i];
    q_magnitudes += std::fabs(q[i]);
  }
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
      others.push_back(std::async(std::launch::async, near_rows, std::cref(rows), q, qn, q_magnitudes, k,
                                  allowed, part_end(p - 1), part_end(p), margin));
    } catch (const std::system_error&) {
      // No thread to be had: this one scans the part.
      auto more = near_rows(rows, q, qn, q_magnitudes, k, allowed, part_end(p - 1), part_end(p), margin);
      candidates.insert(candidates.end(), more.begin(), more.end());
    }
  }
  auto first = near_rows(rows, q, qn, q_magnitudes, k, allowed, 0, part_end(0), margin);
  candidates.insert(candidates.end(), first.begin(), first.end());
  for (auto& other : others) {
    auto more = other.get();
    candidates.insert(candidates.end(), more.begin(), more.end());
  }
  if (parts > 1 && candidates.size() > k) {
    std::vector<float> upper;
    upper.reserve(candidates.size());
    for (const auto& c : candidates) upper.push_back(c.fast + c.slack);
    std::nth_element(upper.begin(), upper.begin() + static_cast<std::ptrdiff_t>(k - 1), upper.end());
    const float limit = upper[k - 1];
    std::erase_if(candidates, [&](const Candidate& c) { return c.fast - c.slack > limit; });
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
