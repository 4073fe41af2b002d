// The answer names of the search arms.
#include "search/search_hit.h"

namespace bm::search {

std::string_view arm_answer_name(SearchArm arm) {
  switch (arm) {
    case SearchArm::Text: return "bm25";
    case SearchArm::Trigram: return "trigram";
    case SearchArm::Vector: return "vector";
    case SearchArm::Identifier: return "identifier";
  }
  return "bm25";
}

}  // namespace bm::search
