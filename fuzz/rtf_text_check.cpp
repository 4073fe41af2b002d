// Invariants of the helper's RTF reader on any input.
#include <unicode/utf8.h>

#include <string_view>

#include "fuzz_checks.h"
#include "helper/rtf_reader.h"

namespace bm::fuzz {

namespace {

bool valid_utf8(std::string_view s) {
  int32_t i = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> check_rtf_text(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  helper::RtfLimits shallow;
  shallow.max_depth = 4;
  for (const auto& limits : {helper::RtfLimits{}, shallow}) {
    auto text = helper::rtf_plain_text(bytes, limits);
    if (!text) continue;
    if (!valid_utf8(*text)) return "output is not UTF-8";
    // Every output character comes from at least one input byte, and none
    // takes more than four bytes (a \line is three; a \uN escape costs more).
    if (text->size() > 4 * size + 4) return "output larger than the input can produce";
    auto again = helper::rtf_plain_text(bytes, limits);
    if (!again || *again != *text) return "reading is not deterministic";
  }
  return std::nullopt;
}

}  // namespace bm::fuzz
