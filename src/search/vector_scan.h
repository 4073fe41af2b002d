// The exhaustive nearest-neighbour scan over vectors held in one contiguous
// array: every row measured against the query with SIMD, the nearest kept,
// and the answer ranked exactly as vec0's k-nearest query ranks it.
//
// How the answer stays vec0's. vec0 ranks by the square root of the sum, in
// component order, of the squared differences, all in 32-bit floats, and
// among equal distances by where the row is stored (storage chunk ascending,
// then offset inside the chunk descending). A SIMD sum adds in another order
// and rounds differently, so the scan first measures every row the fast way
// (|q|^2 + |v|^2 - 2 q.v, eight lanes at a time) and keeps every row within a
// margin of the k-th fast distance, a margin well above what either way of
// summing can be off by. Only those few rows are then measured vec0's way
// and ranked by that distance and the storage key. Every row of vec0's
// answer lies inside the margin, so the answer is the same rows in the same
// order, at the cost of the fast pass.
//
// The fast pass may read each row as 8-bit codes of a scale of its own in
// place of its floats: a quarter of the memory, which is what a pass over a
// large copy waits on. The query is then coded too, in 16 bits, and each
// row's codes summed against it in integers. A code is off from its
// component by at most half the row's scale, so the row's dot product by at
// most half the scale times the sum of the query's magnitudes, and the
// query's codes add a small bound of their own; those bounds widen the
// row's margin. The rows inside it are measured again from their floats the
// fast way, which leaves few, and those few exactly as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/kept_threads.h"

namespace bm::search {

// The sum, in component order, of (a[i] - b[i])^2 in 32-bit floats.
float sequential_squared_l2(const float* a, const float* b, size_t dims);
// vec0's L2 distance: the square root of sequential_squared_l2.
float vec0_l2_distance(const float* a, const float* b, size_t dims);

// Rows to scan: `rows` vectors of `dims` floats one after the other, each
// row's squared norm, and its place in vec0's storage as a key (smaller
// first among equal distances; see vec0_storage_key).
struct ScanRows {
  size_t dims = 0;
  size_t rows = 0;
  const float* values = nullptr;
  const float* squared_norms = nullptr;
  const uint64_t* tie_keys = nullptr;
  // Optional: `dims` codes a row and each row's scale (see encode_rows),
  // read by the fast pass in place of the floats.
  const int8_t* codes = nullptr;
  const float* code_scales = nullptr;
  // Optional: a number no row's squared norm exceeds, which the scan's
  // margins are taken from; when negative the scan finds the largest.
  float squared_norm_bound = -1;
};

// Each row's components as codes from -127 to 127 of one scale per row (the
// largest magnitude over 127): into codes[0..rows*dims) and scales[0..rows).
void encode_rows(const float* values, size_t rows, size_t dims, int8_t* codes, float* scales);

// The order vec0 gives rows at one distance: storage chunk ascending, then
// offset in the chunk descending.
uint64_t vec0_storage_key(int64_t storage_chunk, int64_t offset);

// Threads a scan uses at most, its caller's among them. At 200,000 rows of
// 384 read as codes, on kept threads, the scan took 4.6 ms of wall time on 4
// threads, 3.6 on 6 and 3.1 on 8, for 16, 18 and 19 ms of CPU (over the
// floats: 10.8, 8.1 and 7.3 ms for 39, 42 and 50): the memory's pace, which
// more threads share with the text arms' own.
inline constexpr size_t kVectorScanThreads = 6;

// The indexes of the `k` rows nearest to `query` (which has `dims`
// components), nearest first, as vec0 ranks them. `allowed`, when not
// empty, holds one byte per row: rows whose byte is 0 are left out. The
// rows are split over up to `threads` threads, those of `workers` when
// given, else started for the call.
std::vector<uint32_t> nearest_rows(const ScanRows& rows, std::span<const float> query, size_t k,
                                   std::span<const uint8_t> allowed = {}, size_t threads = kVectorScanThreads,
                                   KeptThreads* workers = nullptr);

// Each row's squared norm (any order of summing), into out[0..rows).
void squared_norms(const float* values, size_t rows, size_t dims, float* out);

// The dot product of the query with every row, into out[0..rows): the fast
// pass alone, for measuring the scan against its floor.
void dot_all_rows(const ScanRows& rows, std::span<const float> query, float* out);

}  // namespace bm::search
