// Normalisation, affine-gap global alignment (two rows of scores and a
// one-byte traceback per cell), placement by character counts, stroke lines
// and snapping. Scores and tie rules are fixed so results are reproducible.
#include "ink/line_alignment.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <memory>

#include <unicode/uchar.h>

#include "core/utf8.h"
#include "store/text_trim.h"

namespace bm::ink {

namespace {

using store::is_unicode_space;

// Carries text without positions onto recognised lines, and handwriting boxes onto strokes.
// Normalising flattens each text to one character sequence but remembers every character's line,
// so align_texts can ignore lines and place_text_lines can count the resulting pairs back per
// line. Path steps are indexes into those sequences, so both functions must be given the same
// normalised texts. Separately, group_strokes_into_lines turns strokes into boxes in page
// fractions, which snap_boxes_to_stroke_lines puts in place of recognised boxes. Nothing is kept
// between calls.
char32_t fold(char32_t c) {
  switch (c) {
    case 0x2013: case 0x2014: case 0x2212: return U'-';
    case 0x2018: case 0x2019: case 0x02BC: return U'\'';
    case 0x201C: case 0x201D: return U'"';
    default: break;
  }
  // Below U+00C0 only A to Z change case, so ICU is asked only from there on.
  if (c >= U'A' && c <= U'Z') return c + 32;
  if (c < 0xC0) return c;
  // The simple lower-case mapping is the first character of the full one
  // (U+0130 maps to U+0069 either way).
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

// Calls f with each code point; a stray byte is U+FFFD.
template <typename F>
void for_each_code_point(std::string_view s, F&& f) {
  size_t pos = 0;
  while (pos < s.size()) {
    size_t len = utf8_char_bytes(s, pos);
    char32_t c = 0xFFFD;
    if (!utf8_decode_at(s, pos, len, c)) c = 0xFFFD;
    f(c);
    pos += len;
  }
}

// This is -536,870,912. The cell limit keeps either text under 18,000,000 characters, so real gap
// scores stay far above it, and there is still room below it for subtracting costs.
constexpr int32_t kImpossible = static_cast<int32_t>(0xE0000000u);
constexpr int32_t kMatch = 2;
constexpr int32_t kMismatch = -1;
// The first character of a gap costs 7 and each further one 1, so a gap of L costs 6 + L. One gap
// of 6 costs 12 while two gaps of 3 cost 18, which favours whole missing words over scattered
// holes.
constexpr int32_t kGapOpen = 7;
constexpr int32_t kGapExtend = 1;

// a - cost, stopping at the smallest value instead of wrapping.
inline int32_t sub_sat(int32_t a, int32_t cost) { return a < INT32_MIN + cost ? INT32_MIN : a - cost; }

// One byte serves all three scores of a cell: the low two bits name the state before a pair, and
// two separate flags say whether the V and the H gap were extended or newly opened.
constexpr uint8_t kPredMask = 0x3;
constexpr uint8_t kVExtended = 0x4;
constexpr uint8_t kHExtended = 0x20;

// What the alignment last did: kM paired two characters, kV passed over an apple character, kH
// passed over a transcription character. The values are stored under kPredMask, so they must fit
// in two bits.
enum State : uint8_t { kM = 0, kV = 1, kH = 2 };

}  // namespace

bool is_blank_line(std::string_view text) {
  // Empty text counts as blank, since no code point clears the flag.
  bool blank = true;
  for_each_code_point(text, [&](char32_t c) { blank = blank && is_unicode_space(c); });
  return blank;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // There is always at least one line: empty text gives one empty line, and a final line feed
  // gives an empty last line.
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // A carriage return at the very end of the text, with no line feed after it, is kept.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

NormalisedText normalise_lines_for_alignment(std::span<const std::string> lines) {
  NormalisedText out;
  out.line_counts.assign(lines.size(), 0);
  for (uint32_t li = 0; li < lines.size(); ++li) {
    // Starting as if after a space drops the line's leading white space.
    bool after_space = true;
    for_each_code_point(lines[li], [&](char32_t c) {
      if (is_unicode_space(c)) {
        if (after_space) return;
        c = U' ';
        after_space = true;
      } else {
        after_space = false;
        c = fold(c);
      }
      out.chars.push_back(c);
      // chars and line_of must stay the same length, and line_counts must add up to it; the
      // trailing space below is therefore taken out of all three.
      out.line_of.push_back(li);
      ++out.line_counts[li];
    });
    if (!out.chars.empty() && out.chars.back() == U' ') {
      // Only this line's characters can end in a space here: an earlier
      // line's trailing space was removed when it ended.
      out.chars.pop_back();
      out.line_of.pop_back();
      --out.line_counts[li];
    }
  }
  return out;
}

std::optional<uint64_t> alignment_cells(size_t n, size_t m) {
  uint64_t rows = 0, cols = 0, cells = 0;
  // The extra row and column stand for an empty prefix. Two texts of 5,999 characters need exactly
  // 36,000,000 cells and pass; one more character on either side is refused.
  if (__builtin_add_overflow(static_cast<uint64_t>(n), 1u, &rows) ||
      __builtin_add_overflow(static_cast<uint64_t>(m), 1u, &cols) || __builtin_mul_overflow(rows, cols, &cells) ||
      cells > kMaxAlignmentCells) {
    return std::nullopt;
  }
  return cells;
}

// Global alignment with three scores per cell, one for each State: rows follow apple, columns
// follow transcription. Scores need just the previous row, but the traceback needs every cell's
// byte.
std::optional<std::vector<AlignmentStep>> align_texts(std::span<const char32_t> apple,
                                                      std::span<const char32_t> transcription) {
  using Kind = AlignmentStep::Kind;
  const size_t n = apple.size(), m = transcription.size();
  std::vector<AlignmentStep> path;
  // With one side empty the path is gaps alone, so no table is built and the cell limit does not
  // apply.
  if (n == 0 || m == 0) {
    path.reserve(n + m);
    for (size_t k = 0; k < m; ++k) path.push_back({Kind::TranscriptionOnly, 0, static_cast<uint32_t>(k)});
    for (size_t i = 0; i < n; ++i) path.push_back({Kind::AppleOnly, static_cast<uint32_t>(i), 0});
    return path;
  }
  auto cells = alignment_cells(n, m);
  if (!cells) return std::nullopt;

  const size_t cols = m + 1;
  // Left uninitialised to save a pass over up to 36 MB; the edge row, the edge column and the
  // inner loop together write every cell.
  auto trace = std::make_unique_for_overwrite<uint8_t[]>(*cells);
  std::vector<int32_t> m_prev(cols), v_prev(cols), h_prev(cols), m_cur(cols), v_cur(cols), h_cur(cols);

  m_prev[0] = 0;
  v_prev[0] = h_prev[0] = kImpossible;
  trace[0] = 0;
  for (size_t k = 1; k <= m; ++k) {
    m_prev[k] = v_prev[k] = kImpossible;
    // Before any apple character only an H gap is possible, at the usual cost: -7 for one
    // character, -9 for three. The left column does the same for V.
    h_prev[k] = -6 - static_cast<int32_t>(k);
    trace[k] = kHExtended;
  }

  for (size_t i = 1; i <= n; ++i) {
    uint8_t* row = trace.get() + i * cols;
    m_cur[0] = h_cur[0] = kImpossible;
    v_cur[0] = -6 - static_cast<int32_t>(i);
    row[0] = kVExtended;
    const char32_t a = apple[i - 1];
    for (size_t k = 1; k <= m; ++k) {
      uint8_t bits = 0;
      // Diagonal: M unless V is strictly greater, H only when strictly greater still.
      int32_t best = m_prev[k - 1];
      uint8_t pred = kM;
      if (v_prev[k - 1] > best) best = v_prev[k - 1], pred = kV;
      if (h_prev[k - 1] > best) best = h_prev[k - 1], pred = kH;
      // The test keeps an unreachable cell unreachable; adding a match score would lift it above
      // kImpossible.
      m_cur[k] = best > kImpossible ? best + (a == transcription[k - 1] ? kMatch : kMismatch) : kImpossible;
      bits |= pred;

      // V looks at the row above, H at the cell to the left in this row, so columns must run left
      // to right. Both gaps open only from M, so a V gap never turns directly into an H gap.
      int32_t v_open = sub_sat(m_prev[k], kGapOpen), v_ext = sub_sat(v_prev[k], kGapExtend);
      // On a tie the gap counts as newly opened, which sends the traceback to M.
      if (v_ext > v_open) {
        v_cur[k] = v_ext;
        bits |= kVExtended;
      } else {
        v_cur[k] = v_open;
      }
      int32_t h_open = sub_sat(m_cur[k - 1], kGapOpen), h_ext = sub_sat(h_cur[k - 1], kGapExtend);
      if (h_ext > h_open) {
        h_cur[k] = h_ext;
        bits |= kHExtended;
      } else {
        h_cur[k] = h_open;
      }
      row[k] = bits;
    }
    std::swap(m_prev, m_cur);
    std::swap(v_prev, v_cur);
    std::swap(h_prev, h_cur);
  }

  // After the last swap the prev rows hold row n. The end state follows the same tie order as the
  // diagonal: M, then V, then H.
  uint8_t state = kM;
  int32_t best = m_prev[m];
  if (v_prev[m] > best) best = v_prev[m], state = kV;
  if (h_prev[m] > best) state = kH;

  path.reserve(n + m);
  size_t i = n, k = m;
  while (i > 0 && k > 0) {
    // The byte is read before i or k moves, because it tells how the current cell's state was
    // reached.
    uint8_t bits = trace[i * cols + k];
    if (state == kM) {
      path.push_back({Kind::Pair, static_cast<uint32_t>(i - 1), static_cast<uint32_t>(k - 1)});
      --i, --k;
      state = bits & kPredMask;
    } else if (state == kV) {
      path.push_back({Kind::AppleOnly, static_cast<uint32_t>(i - 1), 0});
      --i;
      state = (bits & kVExtended) ? kV : kM;
    } else {
      path.push_back({Kind::TranscriptionOnly, 0, static_cast<uint32_t>(k - 1)});
      --k;
      state = (bits & kHExtended) ? kH : kM;
    }
  }
  // At most one of these two loops runs. It adds the unpaired start of one text, still backwards,
  // before the whole path is reversed.
  for (; i > 0; --i) path.push_back({Kind::AppleOnly, static_cast<uint32_t>(i - 1), 0});
  for (; k > 0; --k) path.push_back({Kind::TranscriptionOnly, 0, static_cast<uint32_t>(k - 1)});
  std::reverse(path.begin(), path.end());
  return path;
}

std::vector<PlacedLine> place_text_lines(std::span<const AlignmentStep> path, const NormalisedText& apple,
                                         const NormalisedText& transcription,
                                         std::span<const std::string> transcription_lines,
                                         std::span<const store::BBox> apple_boxes) {
  const size_t lines = transcription_lines.size();
  // Ordered maps make each candidate list ascending, so its front and back are the lowest and
  // highest recognised line.
  std::vector<std::map<uint32_t, uint32_t>> on_line(lines);
  std::vector<uint32_t> pairs(lines, 0), exact(lines, 0);
  for (const AlignmentStep& s : path) {
    if (s.kind != AlignmentStep::Kind::Pair) continue;
    if (s.transcription >= transcription.line_of.size() || s.apple >= apple.line_of.size()) continue;
    uint32_t t = transcription.line_of[s.transcription];
    uint32_t v = apple.line_of[s.apple];
    if (t >= lines) continue;
    ++on_line[t][v];
    // Mismatched pairs count towards where a line lies; only equal characters count towards its
    // score.
    ++pairs[t];
    if (apple.chars[s.apple] == transcription.chars[s.transcription]) ++exact[t];
  }

  auto count_of = [&](size_t t) -> uint32_t {
    return t < transcription.line_counts.size() ? transcription.line_counts[t] : 0;
  };
  std::vector<std::vector<uint32_t>> candidates(lines);
  std::map<uint32_t, uint32_t> claims;
  for (size_t t = 0; t < lines; ++t) {
    // A recognised line needs 15% of the line's characters, rounded up, and at least 2. A line of
    // 50 needs 8, a line of 5 needs 2, and a line of one character can never be placed.
    const float need_f = std::ceil(0.15f * static_cast<float>(count_of(t)));
    const uint32_t need = std::max<uint32_t>(2, static_cast<uint32_t>(need_f));
    for (const auto& [v, count] : on_line[t]) {
      if (count >= need) {
        candidates[t].push_back(v);
        ++claims[v];
      }
    }
  }

  std::vector<PlacedLine> out;
  out.reserve(lines);
  uint32_t high_water = 0;
  bool seen = false;
  for (size_t t = 0; t < lines; ++t) {
    const auto& cand = candidates[t];
    const uint32_t n_t = count_of(t);
    float score = (pairs[t] == 0 || n_t == 0)
                      ? 0.0f
                      : std::min(1.0f, static_cast<float>(exact[t]) / static_cast<float>(n_t));
    // A recognised line claimed by several transcription lines makes each of them less certain.
    // With 12 of 20 characters exact, 0.6 falls to 0.45; being out of order as well halves it to
    // 0.225, too low to place.
    if (std::any_of(cand.begin(), cand.end(), [&](uint32_t v) { return claims[v] >= 2; })) score *= 0.75f;
    if (!cand.empty()) {
      // Only going back above an earlier line is penalised; landing on the same recognised line
      // again is not. Lines that end up unplaced still raise high_water.
      if (seen && cand.front() < high_water) score *= 0.5f;
      high_water = std::max(high_water, cand.back());
      seen = true;
    }
    PlacedLine p;
    p.text = transcription_lines[t];
    if (!cand.empty() && score >= 0.25f) {
      // A missing box becomes a default one, so empty boxes always mean the line was not placed.
      for (uint32_t v : cand) p.boxes.push_back(v < apple_boxes.size() ? apple_boxes[v] : store::BBox{});
    } else {
      // Caps lines without candidates: a single matching character would otherwise score 1.0.
      score = std::min(score, 0.25f);
    }
    p.score = score;
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<StrokeLine> group_strokes_into_lines(const InkPage& page, int64_t width, int64_t height) {
  struct Box {
    double x0, y0, x1, y1;
    double centre() const { return (y0 + y1) / 2; }
    void grow(const Box& o) {
      x0 = std::min(x0, o.x0), y0 = std::min(y0, o.y0);
      x1 = std::max(x1, o.x1), y1 = std::max(y1, o.y1);
    }
  };
  struct Group {
    Box box;
    std::vector<uint32_t> strokes;
  };
  // Stroke x is measured from the middle of the paper; adding half its width moves the origin to
  // the left edge.
  const double half = static_cast<double>(page.paper_width) / 2;
  std::vector<std::pair<uint32_t, Box>> boxes;
  for (uint32_t s = 0; s < page.strokes.size(); ++s) {
    const auto& pts = page.strokes[s].points;
    if (pts.empty()) continue;
    Box b{pts[0].x + half, pts[0].y, pts[0].x + half, pts[0].y};
    for (const InkPoint& p : pts) b.grow({p.x + half, p.y, p.x + half, p.y});
    boxes.push_back({s, b});
  }
  std::vector<double> heights;
  for (const auto& [s, b] : boxes) {
    // Level strokes have no height and would pull the median down.
    if (b.y1 - b.y0 > 0) heights.push_back(b.y1 - b.y0);
  }
  std::sort(heights.begin(), heights.end());
  double tolerance = 0.004 * static_cast<double>(height);
  // Uses the upper median for an even count. A median height of 40 gives a tolerance of 60, unless
  // 0.4% of the page height is more.
  if (!heights.empty()) tolerance = std::max(1.5 * heights[heights.size() / 2], tolerance);

  std::vector<Group> first;
  for (const auto& [s, b] : boxes) {
    // Compares with the latest group only, in drawing order. A stroke added later to an earlier
    // line starts a new group here, which the second pass joins to its line.
    if (!first.empty() && std::abs(b.centre() - first.back().box.centre()) <= tolerance) {
      first.back().box.grow(b);
      first.back().strokes.push_back(s);
    } else {
      first.push_back({b, {s}});
    }
  }
  std::vector<Group> merged;
  for (Group& g : first) {
    // Takes the first group within reach, not the nearest. Centres shift as boxes grow, so the
    // order of groups matters.
    auto into = std::find_if(merged.begin(), merged.end(), [&](const Group& r) {
      return std::abs(r.box.centre() - g.box.centre()) <= tolerance;
    });
    if (into == merged.end()) {
      merged.push_back(std::move(g));
    } else {
      into->box.grow(g.box);
      into->strokes.insert(into->strokes.end(), g.strokes.begin(), g.strokes.end());
    }
  }
  std::stable_sort(merged.begin(), merged.end(), [](const Group& a, const Group& b) {
    return a.box.y0 != b.box.y0 ? a.box.y0 < b.box.y0 : a.box.x0 < b.box.x0;
  });
  const double w = static_cast<double>(width), h = static_cast<double>(height);
  // Clamps strokes that run off the page. The divisions need a width and height above zero, which
  // the caller must ensure.
  auto unit = [](double v) { return static_cast<float>(std::clamp(v, 0.0, 1.0)); };
  std::vector<StrokeLine> out;
  out.reserve(merged.size());
  for (Group& g : merged) {
    // Merging appends later groups, so drawing order has to be restored.
    std::sort(g.strokes.begin(), g.strokes.end());
    out.push_back({std::move(g.strokes),
                   {unit(g.box.x0 / w), unit(g.box.y0 / h), unit((g.box.x1 - g.box.x0) / w),
                    unit((g.box.y1 - g.box.y0) / h)}});
  }
  return out;
}

std::vector<store::BBox> snap_boxes_to_stroke_lines(std::span<const store::BBox> boxes,
                                                     std::span<const StrokeLine> lines) {
  std::vector<store::BBox> out(boxes.begin(), boxes.end());
  if (lines.empty()) return out;
  for (store::BBox& b : out) {
    // Skips boxes of zero or NaN height, which the division below could not handle.
    if (!(b.h > 0)) continue;
    const StrokeLine* only = nullptr;
    int qualifying = 0;
    for (const StrokeLine& l : lines) {
      float o = std::min(b.y + b.h, l.box.y + l.box.h) - std::max(b.y, l.box.y);
      // Only vertical overlap counts, and it must be half of both heights. A box at 0.10 of height
      // 0.04 and a line at 0.11 of height 0.05 share 0.03, or 75% and 60%, so the line qualifies.
      if (o > 0 && l.box.h > 0 && o / l.box.h >= 0.5f && o / b.h >= 0.5f) {
        ++qualifying;
        only = &l;
      }
    }
    if (qualifying == 1) b = only->box;
  }
  return out;
}

store::BBox union_of_boxes(std::span<const store::BBox> boxes) {
  if (boxes.empty()) return {};
  // Starts from the first box rather than zeros, which would stretch the union to the page corner.
  // Sizes become right and bottom edges here and are turned back at the end.
  float x0 = boxes[0].x, y0 = boxes[0].y, x1 = boxes[0].x + boxes[0].w, y1 = boxes[0].y + boxes[0].h;
  for (const store::BBox& b : boxes) {
    x0 = std::min(x0, b.x), y0 = std::min(y0, b.y);
    x1 = std::max(x1, b.x + b.w), y1 = std::max(y1, b.y + b.h);
  }
  return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace bm::ink
