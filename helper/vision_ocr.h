// The `vision-ocr` subcommand: the text lines of one image with their boxes
// in top-left unit coordinates, read by Tesseract.
#pragma once

#include <string>
#include <vector>

#include "core/json.h"
#include "helper/entry.h"

namespace bm::helper {

struct VisionSettings {
  bool use_language_correction = false;
  bool automatically_detect_language = false;
  std::vector<std::string> languages{"en-US"};
  float minimum_text_height_fraction = 0;

  // From the whole command line: each option's first occurrence, its value the
  // argument after it. Nothing is refused.
  static VisionSettings from_arguments(const std::vector<std::string>& argv);
  // The settings as four texts for the reply.
  Json echo() const;
};

// The shortest text that reads back as the same 32-bit float, a whole number
// keeping one digit after the point ("0.0").
std::string float_text(float v);

// Images with more pixels than this are refused before they are decoded.
inline constexpr long long kMaxImagePixels = 100'000'000;

int run_vision_ocr(const Invocation& inv);

}  // namespace bm::helper
