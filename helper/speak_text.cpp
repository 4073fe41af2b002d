// Code point to UTF-16 mapping over ICU's UTF-8 iteration.
#include "helper/speak_text.h"

#include <unicode/utf8.h>

#include <algorithm>

namespace bm::helper {

// Tabulates the UTF-16 offset of each code point, then the total length, for word_range to look up
// through at(). A code point from U+10000 up takes two units, so "a😀b" gives 0, 1, 3, 4.
Utf16Offsets::Utf16Offsets(std::string_view utf8) {
  int64_t units = 0;
  int32_t i = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto n = int32_t(utf8.size());
  while (i < n) {
    UChar32 c;
    offsets_.push_back(units);
    U8_NEXT(s, i, n, c);
    units += (c >= 0x10000) ? 2 : 1;
  }
  offsets_.push_back(units);
}

int64_t Utf16Offsets::at(int64_t index) const {
  if (index < 0) return 0;
  if (size_t(index) >= offsets_.size()) return offsets_.back();
  return offsets_[size_t(index)];
}

Utf16Range word_range(const Utf16Offsets& offsets, int position, int length) {
  // Positions below 1 count as 1. In "a😀b", position 2 with length 1 gives loc 1, len 2.
  int64_t first = std::max(position, 1) - 1;
  int64_t begin = offsets.at(first);
  int64_t end = offsets.at(first + std::max(length, 0));
  return {begin, end - begin};
}

}  // namespace bm::helper
