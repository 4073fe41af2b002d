// Language tags of text recognition (BCP-47, such as "en-US") mapped to the
// names of Tesseract's recognition data ("eng").
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bm::helper {

// The Tesseract data name for a tag, or empty when there is none.
std::string tesseract_language_for(std::string_view tag);

// The data to load, "+"-joined: each tag's data in order when it is installed
// (tags without installed data are skipped), every installed language on top
// when `auto_detect`, and "eng" when that leaves nothing.
std::string tesseract_language_list(const std::vector<std::string>& tags, bool auto_detect,
                                    const std::vector<std::string>& installed);

}  // namespace bm::helper
