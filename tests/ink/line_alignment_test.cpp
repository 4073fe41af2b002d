// Alignment of a transcription to recognised lines: normalisation, the
// affine-gap alignment against a brute force, the cell cap (with an
// allocation counter), placement scores, stroke lines and snapping.
#include "ink/line_alignment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Counts every allocation of this test program, so a refused alignment can be
// shown to allocate nothing.
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace bm::ink {
namespace {

using Kind = AlignmentStep::Kind;

std::u32string chars_of(const NormalisedText& t) { return {t.chars.begin(), t.chars.end()}; }

NormalisedText norm(std::vector<std::string> lines) { return normalise_lines_for_alignment(lines); }

TEST(LineAlignment, NormalisationFoldsSpacesDashesQuotesAndCase) {
  EXPECT_EQ(chars_of(norm({"Hello,  World"})), U"hello, world");
  EXPECT_EQ(norm({"Hello,  World"}), norm({" hello, world "}));
  EXPECT_EQ(chars_of(norm({"Don\u2019t \u2013 now"})), U"don't - now");
  EXPECT_EQ(chars_of(norm({"\u201CQ\u201D \u2014 \u02BCx\u2018 \u2212"})), U"\"q\" - 'x' -");
  EXPECT_EQ(chars_of(norm({"\u00C0BC \u0130stanbul \u00DF\u3000\u00A0end"})), U"\u00E0bc istanbul \u00DF end");

  NormalisedText two = norm({"ab", "cd"});
  EXPECT_EQ(chars_of(two), U"abcd");
  EXPECT_EQ(two.line_of, (std::vector<uint32_t>{0, 0, 1, 1}));
  EXPECT_EQ(two.line_counts, (std::vector<uint32_t>{2, 2}));

  NormalisedText blanks = norm({"  ", "x y ", "\t"});
  EXPECT_EQ(chars_of(blanks), U"x y");
  EXPECT_EQ(blanks.line_counts, (std::vector<uint32_t>{0, 3, 0}));
  EXPECT_EQ(blanks.line_of, (std::vector<uint32_t>{1, 1, 1}));
}

int32_t path_score(std::span<const AlignmentStep> path, std::u32string_view a, std::u32string_view t) {
  int32_t s = 0;
  std::optional<Kind> last;
  for (const AlignmentStep& st : path) {
    if (st.kind == Kind::Pair) {
      s += a[st.apple] == t[st.transcription] ? 2 : -1;
    } else {
      s -= (last == st.kind) ? 1 : 7;
    }
    last = st.kind;
  }
  return s;
}

// The best score over every path, gaps charged per run.
int32_t brute_best(std::u32string_view a, std::u32string_view t, size_t i, size_t k, std::optional<Kind> last) {
  if (i == a.size() && k == t.size()) return 0;
  int32_t best = INT32_MIN;
  if (i < a.size() && k < t.size()) {
    best = std::max(best, (a[i] == t[k] ? 2 : -1) + brute_best(a, t, i + 1, k + 1, Kind::Pair));
  }
  if (i < a.size()) {
    best = std::max(best, -(last == Kind::AppleOnly ? 1 : 7) + brute_best(a, t, i + 1, k, Kind::AppleOnly));
  }
  if (k < t.size()) {
    best = std::max(best, -(last == Kind::TranscriptionOnly ? 1 : 7) +
                              brute_best(a, t, i, k + 1, Kind::TranscriptionOnly));
  }
  return best;
}

bool covers_both(std::span<const AlignmentStep> path, size_t n, size_t m) {
  size_t i = 0, k = 0;
  for (const AlignmentStep& s : path) {
    if (s.kind != Kind::TranscriptionOnly && s.apple != i++) return false;
    if (s.kind != Kind::AppleOnly && s.transcription != k++) return false;
  }
  return i == n && k == m;
}

TEST(LineAlignment, SmallCasesAndBruteForceAgreement) {
  auto same = align_texts(std::u32string_view(U"abc"), std::u32string_view(U"abc"));
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, (std::vector<AlignmentStep>{{Kind::Pair, 0, 0}, {Kind::Pair, 1, 1}, {Kind::Pair, 2, 2}}));
  auto alone = align_texts(std::u32string_view(U"abc"), std::u32string_view());
  ASSERT_TRUE(alone);
  EXPECT_EQ(*alone, (std::vector<AlignmentStep>{{Kind::AppleOnly, 0, 0}, {Kind::AppleOnly, 1, 0},
                                                {Kind::AppleOnly, 2, 0}}));
  auto other = align_texts(std::u32string_view(), std::u32string_view(U"ab"));
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, (std::vector<AlignmentStep>{{Kind::TranscriptionOnly, 0, 0}, {Kind::TranscriptionOnly, 0, 1}}));
  // One gap of two beats two gaps of one: "abxycd" against "abcd".
  auto gap = align_texts(std::u32string_view(U"abxycd"), std::u32string_view(U"abcd"));
  ASSERT_TRUE(gap);
  EXPECT_EQ(path_score(*gap, U"abxycd", U"abcd"), 8 - 8);

  std::mt19937 rng(36);
  for (int round = 0; round < 400; ++round) {
    std::u32string a, t;
    size_t na = rng() % 7, nt = rng() % 7;
    for (size_t i = 0; i < na; ++i) a.push_back(U'a' + rng() % 3);
    for (size_t i = 0; i < nt; ++i) t.push_back(U'a' + rng() % 3);
    auto path = align_texts(a, t);
    ASSERT_TRUE(path);
    ASSERT_TRUE(covers_both(*path, na, nt));
    EXPECT_EQ(path_score(*path, a, t), brute_best(a, t, 0, 0, std::nullopt))
        << "round " << round << " sizes " << na << "x" << nt;
  }
}

// The alignment as written out, with whole matrices and every choice made
// again on the way back: the tie rules decide which of the equally good
// paths is the answer, and placement counts depend on it.
std::vector<AlignmentStep> reference_path(std::u32string_view a, std::u32string_view t) {
  const size_t n = a.size(), m = t.size();
  std::vector<AlignmentStep> path;
  if (n == 0 || m == 0) {
    for (uint32_t k = 0; k < m; ++k) path.push_back({Kind::TranscriptionOnly, 0, k});
    for (uint32_t i = 0; i < n; ++i) path.push_back({Kind::AppleOnly, i, 0});
    return path;
  }
  const int64_t none = -536870912;
  using Grid = std::vector<std::vector<int64_t>>;
  Grid M(n + 1, std::vector<int64_t>(m + 1, none)), V = M, H = M;
  M[0][0] = 0;
  for (size_t k = 1; k <= m; ++k) H[0][k] = -6 - static_cast<int64_t>(k);
  for (size_t i = 1; i <= n; ++i) V[i][0] = -6 - static_cast<int64_t>(i);
  // 0: M, 1: V, 2: H, chosen with the tie rules.
  auto diagonal = [&](size_t i, size_t k) {
    int choice = 0;
    int64_t best = M[i - 1][k - 1];
    if (V[i - 1][k - 1] > best) best = V[i - 1][k - 1], choice = 1;
    if (H[i - 1][k - 1] > best) choice = 2;
    return choice;
  };
  auto v_extends = [&](size_t i, size_t k) { return V[i - 1][k] - 1 > M[i - 1][k] - 7; };
  auto h_extends = [&](size_t i, size_t k) { return H[i][k - 1] - 1 > M[i][k - 1] - 7; };
  for (size_t i = 1; i <= n; ++i)
    for (size_t k = 1; k <= m; ++k) {
      const Grid* from[] = {&M, &V, &H};
      int64_t best = (*from[diagonal(i, k)])[i - 1][k - 1];
      M[i][k] = best > none ? best + (a[i - 1] == t[k - 1] ? 2 : -1) : none;
      V[i][k] = v_extends(i, k) ? V[i - 1][k] - 1 : M[i - 1][k] - 7;
      H[i][k] = h_extends(i, k) ? H[i][k - 1] - 1 : M[i][k - 1] - 7;
    }
  int state = 0;
  if (V[n][m] > M[n][m]) state = 1;
  if (H[n][m] > std::max(M[n][m], V[n][m])) state = 2;
  size_t i = n, k = m;
  while (i > 0 && k > 0) {
    if (state == 0) {
      path.push_back({Kind::Pair, static_cast<uint32_t>(i - 1), static_cast<uint32_t>(k - 1)});
      state = diagonal(i, k);
      --i, --k;
    } else if (state == 1) {
      path.push_back({Kind::AppleOnly, static_cast<uint32_t>(i - 1), 0});
      state = v_extends(i, k) ? 1 : 0;
      --i;
    } else {
      path.push_back({Kind::TranscriptionOnly, 0, static_cast<uint32_t>(k - 1)});
      state = h_extends(i, k) ? 2 : 0;
      --k;
    }
  }
  for (; i > 0; --i) path.push_back({Kind::AppleOnly, static_cast<uint32_t>(i - 1), 0});
  for (; k > 0; --k) path.push_back({Kind::TranscriptionOnly, 0, static_cast<uint32_t>(k - 1)});
  std::reverse(path.begin(), path.end());
  return path;
}

// Small alphabets make ties common, so every tie rule is exercised: which
// predecessor of a pair wins, when a gap extends, and where the walk starts.
TEST(LineAlignment, TiesArePickedByTheTieRules) {
  // "aa" against "a" scores -5 either way; the walk starts in M on a tie, so
  // the transcription's a pairs with the second.
  auto tied = align_texts(std::u32string_view(U"aa"), std::u32string_view(U"a"));
  ASSERT_TRUE(tied);
  EXPECT_EQ(*tied, (std::vector<AlignmentStep>{{Kind::AppleOnly, 0, 0}, {Kind::Pair, 1, 0}}));

  std::mt19937 rng(1106);
  for (int round = 0; round < 3000; ++round) {
    std::u32string a, t;
    const unsigned letters = 2 + rng() % 2;
    size_t na = rng() % 13, nt = rng() % 13;
    for (size_t i = 0; i < na; ++i) a.push_back(U'a' + rng() % letters);
    for (size_t i = 0; i < nt; ++i) t.push_back(U'a' + rng() % letters);
    auto path = align_texts(a, t);
    ASSERT_TRUE(path);
    ASSERT_EQ(*path, reference_path(a, t)) << "round " << round << " sizes " << na << "x" << nt;
  }
}

TEST(LineAlignment, CellCapAlignsAtTheLimitAndRefusesPastItWithoutAllocating) {
  EXPECT_EQ(alignment_cells(5999, 5999), std::optional<uint64_t>(36'000'000));
  EXPECT_FALSE(alignment_cells(6000, 5999));
  EXPECT_FALSE(alignment_cells(SIZE_MAX, 2));

  std::u32string a(6000, U'a'), t(6000, U'a');
  for (size_t i = 0; i < a.size(); i += 7) a[i] = U'b';
  std::u32string_view av(a), tv(t);

  uint64_t before = g_allocations.load();
  EXPECT_FALSE(align_texts(av, tv.substr(1)));
  EXPECT_FALSE(align_texts(av.substr(1), tv));
  EXPECT_EQ(g_allocations.load(), before);

  auto path = align_texts(av.substr(1), tv.substr(1));
  ASSERT_TRUE(path);
  EXPECT_TRUE(covers_both(*path, 5999, 5999));
}

NormalisedText text_on_lines(std::vector<uint32_t> counts, char32_t c = U'a') {
  NormalisedText t;
  t.line_counts = counts;
  for (uint32_t li = 0; li < counts.size(); ++li) {
    for (uint32_t j = 0; j < counts[li]; ++j) {
      t.chars.push_back(c);
      t.line_of.push_back(li);
    }
  }
  return t;
}

TEST(LineAlignment, PlacementNeedsEnoughPairsOnOneLine) {
  struct Case {
    uint32_t chars, pairs;
    bool placed;
  };
  for (Case c : {Case{3, 2, true}, {3, 1, false}, {13, 2, true}, {14, 2, false}, {14, 3, true}, {20, 3, true},
                 {21, 3, false}, {100, 15, false}, {100, 16, true}}) {
    // The other characters pair exactly, one per extra Apple line (never
    // enough there), so the score is 1 and only candidacy decides.
    std::vector<uint32_t> apple_counts{c.pairs};
    for (uint32_t j = c.pairs; j < c.chars; ++j) apple_counts.push_back(1);
    NormalisedText apple = text_on_lines(apple_counts);
    NormalisedText tr = text_on_lines({c.chars});
    std::vector<AlignmentStep> path;
    for (uint32_t j = 0; j < c.chars; ++j) path.push_back({Kind::Pair, j, j});
    std::vector<std::string> lines{"line"};
    std::vector<store::BBox> boxes(apple_counts.size(), store::BBox{0.1f, 0.2f, 0.3f, 0.04f});
    auto placed = place_text_lines(path, apple, tr, lines, boxes);
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_EQ(placed[0].boxes.size(), c.placed ? 1u : 0u) << c.chars << "/" << c.pairs;
    EXPECT_FLOAT_EQ(placed[0].score, c.placed ? 1.0f : 0.25f) << c.chars << "/" << c.pairs;
  }
}

TEST(LineAlignment, PlacementScoresSharedAndBackwardLines) {
  // Apple lines: 0 "abcd", 1 "efgh"; transcription lines "abcd", "efgh", "abcd".
  NormalisedText apple = norm({"abcd", "efgh"});
  NormalisedText tr = norm({"abcd", "efgh", "abcd"});
  std::vector<std::string> lines{"abcd", "efgh", "abcd"};
  std::vector<store::BBox> boxes{{0, 0.1f, 1, 0.1f}, {0, 0.3f, 1, 0.1f}};
  std::vector<AlignmentStep> path;
  for (uint32_t j = 0; j < 8; ++j) path.push_back({Kind::Pair, j, j});
  for (uint32_t j = 0; j < 4; ++j) path.push_back({Kind::Pair, j, 8 + j});
  auto placed = place_text_lines(path, apple, tr, lines, boxes);
  ASSERT_EQ(placed.size(), 3u);
  EXPECT_FLOAT_EQ(placed[0].score, 0.75f);  // shares Apple line 0 with the third
  EXPECT_EQ(placed[0].boxes, (std::vector<store::BBox>{boxes[0]}));
  EXPECT_FLOAT_EQ(placed[1].score, 1.0f);
  EXPECT_FLOAT_EQ(placed[2].score, 0.375f);  // shared, and runs back above line 1
  EXPECT_EQ(placed[2].boxes, (std::vector<store::BBox>{boxes[0]}));

  // A line with no pairs is not placed and keeps at most 0.25.
  std::vector<AlignmentStep> none{{Kind::TranscriptionOnly, 0, 0}};
  auto lone = place_text_lines(none, apple, norm({"a"}), std::vector<std::string>{"a"}, boxes);
  EXPECT_TRUE(lone[0].boxes.empty());
  EXPECT_EQ(lone[0].score, 0.0f);

  // Aligned end to end, a transcription that matches lands on its lines.
  NormalisedText t2 = norm({"abcd", "efgh"});
  auto real = align_texts(apple.chars, t2.chars);
  ASSERT_TRUE(real);
  auto both = place_text_lines(*real, apple, t2, std::vector<std::string>{"abcd", "efgh"}, boxes);
  EXPECT_EQ(both[0].boxes, (std::vector<store::BBox>{boxes[0]}));
  EXPECT_EQ(both[1].boxes, (std::vector<store::BBox>{boxes[1]}));
  EXPECT_FLOAT_EQ(both[1].score, 1.0f);
}

InkStroke stroke(std::initializer_list<std::pair<float, float>> pts) {
  InkStroke s;
  for (auto [x, y] : pts) s.points.push_back({x, y});
  return s;
}

TEST(LineAlignment, StrokesGroupIntoLinesAndBoxesSnap) {
  InkPage page;  // 1404 wide: x = 0 is the middle
  page.strokes.push_back(stroke({{-600, 100}, {-560, 130}}));  // line A, left
  page.strokes.push_back(stroke({{-100, 400}, {-60, 430}}));   // line B
  page.strokes.push_back(stroke({{500, 102}, {540, 128}}));    // line A, far right
  page.strokes.push_back(stroke({}));                          // no points: ignored
  page.strokes.push_back(stroke({{0, 405}, {40, 425}}));       // line B again
  auto lines = group_strokes_into_lines(page, 1404, 1872);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].strokes, (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(lines[1].strokes, (std::vector<uint32_t>{1, 4}));
  EXPECT_FLOAT_EQ(lines[0].box.x, 102.0f / 1404);
  EXPECT_FLOAT_EQ(lines[0].box.y, 100.0f / 1872);
  EXPECT_FLOAT_EQ(lines[0].box.w, 1140.0f / 1404);
  EXPECT_FLOAT_EQ(lines[0].box.h, 30.0f / 1872);

  // Snapping: one qualifying line replaces the box; overlapping two by half each does not.
  std::vector<StrokeLine> rows{{{0}, {0.125f, 0.25f, 0.5f, 0.25f}}, {{1}, {0.125f, 0.5f, 0.5f, 0.25f}}};
  std::vector<store::BBox> boxes{{0.25f, 0.3f, 0.25f, 0.15f}, {0.25f, 0.375f, 0.25f, 0.25f}, {0.25f, 0.3f, 0.25f, 0}};
  auto snapped = snap_boxes_to_stroke_lines(boxes, rows);
  EXPECT_EQ(snapped[0], rows[0].box);
  EXPECT_EQ(snapped[1], boxes[1]);
  EXPECT_EQ(snapped[2], boxes[2]);
  EXPECT_EQ(snap_boxes_to_stroke_lines(boxes, {}), boxes);

  store::BBox u = union_of_boxes(std::vector<store::BBox>{{0.25f, 0.5f, 0.25f, 0.25f}, {0.75f, 0.25f, 0.125f, 0.125f}});
  EXPECT_EQ(u, (store::BBox{0.25f, 0.25f, 0.625f, 0.5f}));
}

TEST(LineAlignment, SplitLinesAndBlankLines) {
  EXPECT_EQ(split_lines("a\r\nb\n\nc\r"), (std::vector<std::string>{"a", "b", "", "c\r"}));
  EXPECT_EQ(split_lines(""), (std::vector<std::string>{""}));
  EXPECT_TRUE(is_blank_line(" \t\u3000"));
  EXPECT_FALSE(is_blank_line(" x "));
}

}  // namespace
}  // namespace bm::ink
