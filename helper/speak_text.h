// Places in the text to speak: espeak counts code points, the caller counts
// UTF-16 code units of the exact text it sent. This maps one to the other.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace bm::helper {

class Utf16Offsets {
 public:
  explicit Utf16Offsets(std::string_view utf8);

  size_t code_points() const { return offsets_.size() - 1; }
  // UTF-16 offset of the code point at `index` (0-based); past the end: the length.
  int64_t at(int64_t index) const;

 private:
  std::vector<int64_t> offsets_;  // one per code point, plus the total length
};

// A spoken word's range in UTF-16 units, from espeak's 1-based code-point
// position and length, clamped to the text.
struct Utf16Range {
  int64_t loc = 0;
  int64_t len = 0;
  bool operator==(const Utf16Range&) const = default;
};
Utf16Range word_range(const Utf16Offsets& offsets, int position, int length);

}  // namespace bm::helper
