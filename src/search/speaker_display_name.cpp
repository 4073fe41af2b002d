// Speaker label to display name.
#include "search/speaker_display_name.h"

namespace bm::search {

std::string speaker_display_name(const SpeakerNames& names, std::optional<std::string_view> label) {
  if (!label) return {};
  if (auto it = names.find(std::string(*label)); it != names.end()) return it->second;
  return std::string(*label);
}

}  // namespace bm::search
