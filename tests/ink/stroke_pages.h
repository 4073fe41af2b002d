// Whole stroke files for the job tests and benchmarks: block capitals the
// text recogniser can read, and a scribble that reads as nothing.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/ink/rm_writer.h"

namespace bm::ink::testing {

// Strokes spelling a word of H, E, L, T and F in capitals `size` device units
// high, starting at (x, y) (x 0 is the middle of the paper).
inline std::vector<StrokeSpec> block_letters(const std::string& word, float x, float y, float size) {
  using Seg = std::vector<std::pair<float, float>>;
  auto glyph = [](char c) -> std::vector<Seg> {
    switch (c) {
      case 'H': return {{{0, 0}, {0, 1}}, {{1, 0}, {1, 1}}, {{0, .5f}, {1, .5f}}};
      case 'E': return {{{1, 0}, {0, 0}, {0, 1}, {1, 1}}, {{0, .5f}, {.8f, .5f}}};
      case 'L': return {{{0, 0}, {0, 1}, {1, 1}}};
      case 'T': return {{{0, 0}, {1, 0}}, {{.5f, 0}, {.5f, 1}}};
      case 'F': return {{{1, 0}, {0, 0}, {0, 1}}, {{0, .5f}, {.8f, .5f}}};
      default: return {};
    }
  };
  std::vector<StrokeSpec> out;
  float at = x;
  for (char c : word) {
    for (const Seg& seg : glyph(c)) {
      StrokeSpec s;
      for (size_t i = 0; i + 1 < seg.size(); ++i)
        for (int k = 0; k <= 8; ++k) {
          float t = k / 8.0f;
          float px = seg[i].first + (seg[i + 1].first - seg[i].first) * t;
          float py = seg[i].second + (seg[i + 1].second - seg[i].second) * t;
          s.points.push_back(Pt{at + px * size * 0.6f, y + py * size, 0, 40});
        }
      out.push_back(std::move(s));
    }
    at += size * (c == ' ' ? 0.5f : 0.9f);
  }
  return out;
}

// A version 6 stroke file of one layer holding the strokes.
inline std::string stroke_file(const std::vector<StrokeSpec>& strokes, std::optional<std::pair<uint32_t, uint32_t>> paper = {}) {
  const Id layer{0, 11};
  RmFile f;
  if (paper) f.scene_info(paper->first, paper->second);
  f.layer(layer);
  uint64_t n = 100;
  for (const StrokeSpec& s : strokes) f.line(layer, {1, n++}, s);
  return f.bytes();
}

// One short stroke: a page with ink that reads as nothing in particular.
inline std::string scribble_file(std::optional<std::pair<uint32_t, uint32_t>> paper = {}) {
  StrokeSpec s;
  s.points = {Pt{-100, 100, 0, 20}, Pt{-50, 150, 0, 20}};
  return stroke_file({s}, paper);
}

}  // namespace bm::ink::testing
