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
#include <atomic>
#include <exception>
#include <optional>
#include <system_error>
#include <limits>

#include <immintrin.h>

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

// One block's dot products of float rows; inlined into each CPU's variant
// below.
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

// One block's dot products of coded rows with the query's own codes, in
// integers: exact, and sixteen components a step where floats take eight.
void code_dot_block_default(const int16_t* q, const int8_t* rows, size_t dims, size_t count, int32_t* out) {
  for (size_t r = 0; r < count; ++r) {
    const int8_t* v = rows + r * dims;
    int32_t dot = 0;
    for (size_t i = 0; i < dims; ++i) dot += int32_t{q[i]} * int32_t{v[i]};
    out[r] = dot;
  }
}

__attribute__((target("avx2"))) inline __m256i code_step_avx2(const int16_t* q, const int8_t* v) {
  const __m256i widened = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v)));
  return _mm256_madd_epi16(widened, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q)));
}

__attribute__((target("avx2"))) void code_dot_block_avx2(const int16_t* q, const int8_t* rows, size_t dims,
                                                         size_t count, int32_t* out) {
  for (size_t r = 0; r < count; ++r) {
    const int8_t* v = rows + r * dims;
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    size_t i = 0;
    for (; i + 64 <= dims; i += 64) {
      a0 = _mm256_add_epi32(a0, code_step_avx2(q + i, v + i));
      a1 = _mm256_add_epi32(a1, code_step_avx2(q + i + 16, v + i + 16));
      a2 = _mm256_add_epi32(a2, code_step_avx2(q + i + 32, v + i + 32));
      a3 = _mm256_add_epi32(a3, code_step_avx2(q + i + 48, v + i + 48));
    }
    for (; i + 16 <= dims; i += 16) a0 = _mm256_add_epi32(a0, code_step_avx2(q + i, v + i));
    const __m256i s = _mm256_add_epi32(_mm256_add_epi32(a0, a1), _mm256_add_epi32(a2, a3));
    __m128i h = _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
    h = _mm_add_epi32(h, _mm_shuffle_epi32(h, _MM_SHUFFLE(1, 0, 3, 2)));
    h = _mm_add_epi32(h, _mm_shuffle_epi32(h, _MM_SHUFFLE(2, 3, 0, 1)));
    int32_t dot = _mm_cvtsi128_si32(h);
    for (; i < dims; ++i) dot += int32_t{q[i]} * int32_t{v[i]};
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
using CodeDotBlock = void (*)(const int16_t*, const int8_t*, size_t, size_t, int32_t*);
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

// The query as the fast pass reads it: its floats, or for coded rows its own
// 16-bit codes of one scale, and how far a fast distance may lie from vec0's.
struct FastQuery {
  const float* values = nullptr;
  float squared_norm = 0;
  // Twice the slack of a float row (the sums' rounding).
  float margin = 0;
  std::vector<int16_t> codes;
  float scale = 0;
  // A coded row's further slack: `per_row_scale` times its scale (its own
  // codes' error) plus `fixed` (the query's codes' error).
  float per_row_scale = 0;
  float fixed = 0;
};

// The largest query code that keeps a coded row's sum inside 32 bits.
int32_t query_code_most(size_t dims) {
  return static_cast<int32_t>(std::min<int64_t>(
      32767, std::numeric_limits<int32_t>::max() / (int64_t{127} * static_cast<int64_t>(std::max<size_t>(dims, 1)))));
}

// Codes the query for the integer pass over coded rows. With q = s c + e and a
// row v = t w + f (t its scale, w its codes), q.v = s t (c.w) + t (e.w) + q.f:
// |q.f| is at most half of t, a little more for rounding, times the query's
// magnitudes, as before; |t (e.w)| at most |e| |t w|, and t w lies within
// half a scale a component of v, its scale at most |v| / 127.
void code_query(FastQuery& fq, size_t dims, float max_norm) {
  const float* q = fq.values;
  float largest = 0, magnitudes = 0;
  for (size_t i = 0; i < dims; ++i) {
    largest = std::max(largest, std::fabs(q[i]));
    magnitudes += std::fabs(q[i]);
  }
  fq.codes.assign(dims, 0);
  fq.per_row_scale = 1.02f * magnitudes;
  if (largest == 0) return;
  const double most = query_code_most(dims);
  fq.scale = static_cast<float>(largest / most);
  double error = 0;
  for (size_t i = 0; i < dims; ++i) {
    const double c = std::clamp(std::nearbyint(double{q[i]} / fq.scale), -most, most);
    fq.codes[i] = static_cast<int16_t>(c);
    const double e = double{q[i]} - c * fq.scale;
    error += e * e;
  }
  const double row_reach = std::sqrt(double{max_norm}) * (1.0 + 0.52 * std::sqrt(static_cast<double>(dims)) / 127.0);
  fq.fixed = static_cast<float>(2.02 * std::sqrt(error) * row_reach);
}

// Keeps the k smallest greatest possible distances (fast plus slack) seen
// so far in a max-heap and every row whose least possible one (fast less
// slack) is within the k-th of them: those rows may be among the k nearest
// of the rows seen. Each row past the k-th is dropped at once, and the list
// thinned now and then as the k-th improves.
class NearRows {
 public:
  explicit NearRows(size_t k) : k_(k) { best_.reserve(k); }

  bool beyond(float least) const { return least > limit_; }

  void add(const Candidate& c) {
    candidates_.push_back(c);
    const float upper = c.fast + c.slack;
    if (best_.size() < k_) {
      best_.push_back(upper);
      std::push_heap(best_.begin(), best_.end());
    } else if (upper < best_.front()) {
      std::pop_heap(best_.begin(), best_.end());
      best_.back() = upper;
      std::push_heap(best_.begin(), best_.end());
    } else {
      return;
    }
    if (best_.size() == k_) limit_ = best_.front();
  }

  void thin_now_and_then() {
    if (candidates_.size() > 8 * k_ + 1024) thin();
  }

  // The rows kept, each within the k-th of all kept.
  std::vector<Candidate> take() {
    thin();
    return std::move(candidates_);
  }

 private:
  void thin() {
    std::erase_if(candidates_, [&](const Candidate& c) { return c.fast - c.slack > limit_; });
  }

  size_t k_;
  std::vector<float> best_;
  std::vector<Candidate> candidates_;
  float limit_ = std::numeric_limits<float>::infinity();
};

// The rows of [begin, end) into `near`, measured the fast way.
void scan_rows(const ScanRows& rows, const FastQuery& fq, std::span<const uint8_t> allowed, size_t begin,
               size_t end, NearRows& near) {
  const size_t dims = rows.dims;
  const bool coded = rows.codes != nullptr;
  auto dots = dot_block();
  auto code_dots = code_dot_block();
  float block[kBlockRows];
  int32_t code_block[kBlockRows];
  for (size_t at = begin; at < end; at += kBlockRows) {
    const size_t count = std::min(kBlockRows, end - at);
    if (coded)
      code_dots(fq.codes.data(), rows.codes + at * dims, dims, count, code_block);
    else
      dots(fq.values, rows.values + at * dims, dims, count, block);
    for (size_t j = 0; j < count; ++j) {
      const size_t row = at + j;
      if (!allowed.empty() && !allowed[row]) continue;
      const float dot =
          coded ? static_cast<float>(code_block[j]) * (fq.scale * rows.code_scales[row]) : block[j];
      const float slack = coded ? 0.5f * fq.margin + fq.per_row_scale * rows.code_scales[row] + fq.fixed
                                : 0.5f * fq.margin;
      const float fast = fq.squared_norm + rows.squared_norms[row] - 2.0f * dot;
      if (near.beyond(fast - slack)) continue;
      near.add({fast, slack, static_cast<uint32_t>(row)});
    }
    near.thin_now_and_then();
  }
}

// Rows found by the codes measured again from their floats, the fast way:
// a float row's slack is a small part of a coded one's, so most of them fall
// away before the few left are summed vec0's way, which is several times
// slower a row.
std::vector<Candidate> measure_from_floats(const ScanRows& rows, const FastQuery& fq, size_t k,
                                           std::vector<Candidate> coded) {
  auto dots = dot_block();
  NearRows near(k);
  for (const auto& c : coded) {
    float dot = 0;
    dots(fq.values, rows.values + size_t{c.row} * rows.dims, rows.dims, 1, &dot);
    near.add({fq.squared_norm + rows.squared_norms[c.row] - 2.0f * dot, 0.5f * fq.margin, c.row});
  }
  return near.take();
}

// Rows a thread of the scan takes at least: a scan of 70,000 rows is a pass
// over 100 MiB, which one core reads at a fraction of what the memory gives
// several.
constexpr size_t kRowsPerPart = 16384;
// Rows taken at a time by the scan's threads from what is left: a thread
// slowed by the machine's other work takes fewer of them.
constexpr size_t kRowsPerTake = 8192;

// The largest of the squared norms (which are never negative), eight lanes at a time.
float largest_squared_norm(const float* norms, size_t count) {
  V8 a = {}, b = {};
  size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const V8 x = load8(norms + i), y = load8(norms + i + 8);
    a = a > x ? a : x;
    b = b > y ? b : y;
  }
  a = a > b ? a : b;
  float most = 0;
  for (int lane = 0; lane < 8; ++lane) most = std::max(most, a[lane]);
  for (; i < count; ++i) most = std::max(most, norms[i]);
  return most;
}

}  // namespace

std::vector<uint32_t> nearest_rows(const ScanRows& rows, std::span<const float> query, size_t k,
                                   std::span<const uint8_t> allowed, size_t threads, KeptThreads* workers) {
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
  const float max_norm = rows.squared_norm_bound >= 0 ? rows.squared_norm_bound
                                                      : largest_squared_norm(rows.squared_norms, rows.rows);
  float qn = 0;
  for (size_t i = 0; i < dims; ++i) qn += q[i] * q[i];
  const float reach = std::sqrt(qn) + std::sqrt(max_norm);
  FastQuery fq;
  fq.values = q;
  fq.squared_norm = qn;
  fq.margin = 16.0f * static_cast<float>(dims) * FLT_EPSILON * reach * reach + FLT_MIN;
  if (rows.codes) code_query(fq, dims, max_norm);

  // Each thread keeps every row within the slack of its own k-th among the
  // rows it took: a row vec0 ranks in its k is within that of the k-th of
  // any set of rows it is in, and so of the k-th over all the threads' rows,
  // which thins the list.
  const size_t parts = std::clamp<size_t>(rows.rows / kRowsPerPart, 1, std::max<size_t>(threads, 1));
  const size_t takes = (rows.rows + kRowsPerTake - 1) / kRowsPerTake;
  std::atomic<size_t> next_take{0};
  std::vector<std::vector<Candidate>> found(parts);
  auto scan_part = [&](size_t part) {
    NearRows near(k);
    for (size_t take = next_take++; take < takes; take = next_take++)
      scan_rows(rows, fq, allowed, take * kRowsPerTake, std::min(rows.rows, (take + 1) * kRowsPerTake), near);
    found[part] = rows.codes ? measure_from_floats(rows, fq, k, near.take()) : near.take();
  };
  std::optional<KeptThreads> own;
  if (!workers && parts > 1) workers = &own.emplace();
  if (parts > 1)
    workers->run(parts, scan_part);
  else
    scan_part(0);
  // The threads' rows thinned to the k-th over all of them.
  std::vector<Candidate> candidates;
  if (parts == 1) {
    candidates = std::move(found.front());
  } else {
    NearRows all(k);
    for (const auto& part : found)
      for (const auto& c : part) all.add(c);
    candidates = all.take();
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
