// The SIMD scan answers what an exact sort of every row by vec0's distance
// and storage key answers, over the rows' floats and over their 8-bit codes:
// near ties that the fast pass cannot tell apart, exact duplicates, a mask,
// fewer rows than asked for, odd widths, a scan split over threads.
#include "search/vector_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <string>

namespace bm::search {
namespace {

struct Table {
  size_t dims = 0;
  std::vector<float> values, norms;
  std::vector<uint64_t> keys;
  std::vector<int8_t> codes;
  std::vector<float> scales;
  // The floats alone, or with their codes for the fast pass.
  ScanRows rows(bool coded) {
    if (!coded) return {dims, keys.size(), values.data(), norms.data(), keys.data()};
    codes.resize(values.size());
    scales.resize(keys.size());
    encode_rows(values.data(), keys.size(), dims, codes.data(), scales.data());
    return {dims, keys.size(), values.data(), norms.data(), keys.data(), codes.data(), scales.data()};
  }
  const float* row(size_t r) const { return values.data() + r * dims; }
};

std::vector<float> unit(std::mt19937& rng, size_t dims) {
  std::normal_distribution<float> g;
  std::vector<float> v(dims);
  double s = 0;
  for (auto& x : v) {
    x = g(rng);
    s += double{x} * x;
  }
  for (auto& x : v) x = static_cast<float>(x / std::sqrt(s));
  return v;
}

// `rows` unit vectors: some copies of a few shared ones, some a copy of
// another row with one component moved by a few units in the last place, so
// that distances differ below what a SIMD sum can resolve. Storage keys are
// shuffled so that ties do not follow the row order.
Table make_table(size_t rows, size_t dims, uint32_t seed) {
  std::mt19937 rng(seed);
  Table t;
  t.dims = dims;
  std::vector<std::vector<float>> shared;
  for (int i = 0; i < 4; ++i) shared.push_back(unit(rng, dims));
  for (size_t r = 0; r < rows; ++r) {
    std::vector<float> v;
    if (r % 7 == 0) {
      v = shared[r % 4];
    } else if (r % 5 == 0 && r > 0) {
      v.assign(t.row(r - 1), t.row(r - 1) + dims);
      v[r % dims] = std::nextafter(std::nextafter(v[r % dims], 2.0f), 2.0f);
    } else {
      v = unit(rng, dims);
    }
    t.values.insert(t.values.end(), v.begin(), v.end());
    float n = 0;
    for (float x : v) n += x * x;
    t.norms.push_back(n);
  }
  for (size_t r = 0; r < rows; ++r) t.keys.push_back(vec0_storage_key(static_cast<int64_t>(r / 50), r % 50));
  std::shuffle(t.keys.begin(), t.keys.end(), rng);
  return t;
}

std::vector<uint32_t> exact_order(const Table& t, const std::vector<float>& q, size_t k,
                                  const std::vector<uint8_t>& mask) {
  std::vector<uint32_t> all;
  std::vector<float> d(t.keys.size());
  for (uint32_t r = 0; r < t.keys.size(); ++r) {
    d[r] = vec0_l2_distance(q.data(), t.row(r), t.dims);
    if (mask.empty() || mask[r]) all.push_back(r);
  }
  std::sort(all.begin(), all.end(),
            [&](uint32_t a, uint32_t b) { return d[a] != d[b] ? d[a] < d[b] : t.keys[a] < t.keys[b]; });
  if (all.size() > k) all.resize(k);
  return all;
}

TEST(VectorScan, AnswersAsAnExactSortOfEveryRow) {
  struct Case {
    std::string name;
    size_t rows, dims, k;
    bool masked;
    bool query_is_a_row;  // distance 0 to the shared copies: ties at the top
  };
  const std::vector<Case> cases = {
      {"wide", 3000, 384, 100, false, false},
      {"wide, query among the rows", 3000, 384, 100, false, true},
      {"masked", 3000, 384, 100, true, true},
      {"width not a multiple of eight", 700, 13, 50, false, true},
      {"fewer rows than asked", 40, 384, 100, false, false},
      {"fewer allowed than asked", 400, 64, 100, true, false},
      {"one row", 1, 8, 100, false, true},
      {"split over threads", 70000, 24, 100, false, true},
      {"split over threads, masked", 70000, 24, 100, true, false},
  };
  for (const auto& c : cases) {
    Table t = make_table(c.rows, c.dims, static_cast<uint32_t>(c.rows + c.dims));
    std::mt19937 rng(7);
    std::vector<uint8_t> mask;
    if (c.masked)
      for (size_t r = 0; r < c.rows; ++r) mask.push_back(r % 3 != 1);
    KeptThreads kept;  // the same threads from one query to the next, as the held copy uses them
    for (int round = 0; round < 4; ++round) {
      std::vector<float> q = c.query_is_a_row && round % 2 == 0
                                 ? std::vector<float>(t.row(0), t.row(0) + c.dims)
                                 : unit(rng, c.dims);
      auto want = exact_order(t, q, c.k, mask);
      for (bool coded : {false, true}) {
        EXPECT_EQ(nearest_rows(t.rows(coded), q, c.k, mask), want) << c.name << " round " << round << " coded " << coded;
        EXPECT_EQ(nearest_rows(t.rows(coded), q, c.k, mask, kVectorScanThreads, &kept), want)
            << c.name << " round " << round << " coded " << coded << " kept threads";
      }
      EXPECT_EQ(want.size(), std::min(c.k, c.masked ? static_cast<size_t>(std::count(mask.begin(), mask.end(), 1))
                                                   : c.rows))
          << c.name;
    }
  }
}

// Codes hold each component within about half their row's scale.
TEST(VectorScan, CodesStayWithinHalfTheirScale) {
  Table t = make_table(50, 384, 9);
  t.values.push_back(0);  // a row of zeros: scale 0, codes 0
  t.values.resize(51 * 384, 0.0f);
  t.keys.push_back(0);
  t.norms.push_back(0);
  auto rows = t.rows(true);
  for (size_t r = 0; r < 51; ++r) {
    float largest = 0;
    for (size_t i = 0; i < 384; ++i) largest = std::max(largest, std::fabs(t.row(r)[i]));
    EXPECT_FLOAT_EQ(rows.code_scales[r], largest / 127.0f) << r;
    for (size_t i = 0; i < 384; ++i) {
      const float back = static_cast<float>(rows.codes[r * 384 + i]) * rows.code_scales[r];
      EXPECT_LE(std::fabs(back - t.row(r)[i]), 0.501f * rows.code_scales[r]) << r << " " << i;
    }
  }
}

TEST(VectorScan, AFastPassThatMisordersNearTiesIsCorrected) {
  // Rows that differ from the query's nearest row by one unit in the last
  // place of one component: the SIMD dot products cannot order them, the
  // exact sum can, and the answer follows the exact sum.
  const size_t dims = 384;
  std::mt19937 rng(11);
  auto base = unit(rng, dims);
  Table t;
  t.dims = dims;
  for (size_t r = 0; r < 300; ++r) {
    auto v = base;
    for (size_t bump = 0; bump < r % 17; ++bump) v[(r * 31) % dims] = std::nextafter(v[(r * 31) % dims], 1.0f);
    t.values.insert(t.values.end(), v.begin(), v.end());
    float n = 0;
    for (float x : v) n += x * x;
    t.norms.push_back(n);
    t.keys.push_back(vec0_storage_key(1, static_cast<int64_t>(r)));
  }
  auto q = unit(rng, dims);
  for (size_t i = 0; i < dims; ++i) q[i] = 0.5f * q[i] + 0.5f * base[i];
  for (bool coded : {false, true}) EXPECT_EQ(nearest_rows(t.rows(coded), q, 20, {}), exact_order(t, q, 20, {})) << coded;
}

// The coded pass sums codes in 32-bit integers: wide rows whose every
// component is its largest code, against a query of the same, must not
// carry a sum past what 32 bits hold.
TEST(VectorScan, WideRowsOfLargestCodesKeepTheirSumsExact) {
  for (size_t dims : {size_t{384}, size_t{1024}, size_t{1500}}) {
    Table t;
    t.dims = dims;
    for (size_t r = 0; r < 200; ++r) {
      const float level = 0.01f + 0.0002f * static_cast<float>((r * 37) % 200);
      t.values.insert(t.values.end(), dims, level);
      float n = 0;
      for (size_t i = 0; i < dims; ++i) n += level * level;
      t.norms.push_back(n);
      t.keys.push_back(vec0_storage_key(0, static_cast<int64_t>(r)));
    }
    const std::vector<float> q(dims, 0.03f);
    EXPECT_EQ(nearest_rows(t.rows(true), q, 10, {}), exact_order(t, q, 10, {})) << dims;
  }
}

}  // namespace
}  // namespace bm::search
