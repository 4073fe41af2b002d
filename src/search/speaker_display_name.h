// The name a chunk header (and every other listing) shows for a speaker label:
// the name the user gave it, else the label itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/segments.h"

namespace bm::search {

// Speaker label -> the name the user gave it (possibly empty).
using SpeakerNames = store::SpeakerNames;

// The given name when the map has the label (an empty text when the user gave
// an empty name), else the label; no label gives an empty text.
std::string speaker_display_name(const SpeakerNames& names, std::optional<std::string_view> label);

}  // namespace bm::search
