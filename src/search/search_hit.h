// The records of one hybrid search: the arms that rank chunks, the optional
// document scope a caller gives, an arm's ranking, and the fused hits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bm::search {

// In fusion order.
enum class SearchArm : uint8_t { Text = 0, Trigram = 1, Vector = 2, Identifier = 3 };

// How the search answer names an arm: "bm25", "trigram", "vector", "identifier".
std::string_view arm_answer_name(SearchArm arm);

struct SearchScope {
  // Every arm keeps to this document's chunks.
  std::optional<std::string> doc_id;
  // This document's chunks are favoured when a positive boost is given.
  std::optional<std::string> focus_doc_id;
};

// One arm's ranking, best first.
struct ArmHits {
  SearchArm arm = SearchArm::Text;
  std::vector<int64_t> chunk_ids;
};

struct SearchHit {
  int64_t chunk_id = 0;
  uint64_t rank = 0;  // 1-based place in the fused order
  // The 1-based rank the chunk held in each arm that found it, in fusion order.
  std::vector<std::pair<SearchArm, uint64_t>> arm_ranks;
  bool operator==(const SearchHit&) const = default;
};

struct SearchOutcome {
  std::vector<SearchHit> hits;
  std::vector<std::string> terms;
  // The MATCH expression the word arm finally ran; none without terms.
  std::optional<std::string> match_query;
};

}  // namespace bm::search
