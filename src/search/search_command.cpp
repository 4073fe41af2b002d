// The search command's body and its answer items.
#include "search/search_command.h"

namespace bm::search {

Result<std::vector<SearchRow>> search_with_snippets(store::ArchiveDb& archive, std::string_view query,
                                                    const store::LibraryFilter& filter, uint64_t limit) {
  // The local handle keeps this embedder for the whole call, as snippet_search only takes it by
  // reference.
  EmbedderHandle embedder = installed_embedder();
  return snippet_search(archive, query, filter, limit, embedder);
}

// The rank is the hit's place in the fused order, not its index in the array: snippet_search skips
// a hit whose passage was not read, so ranks may have gaps. Arms keep the row's order; Text and
// Vector give ["bm25", "vector"].
Json search_row_to_json(const SearchRow& row) {
  Json o = Json::object();
  o["chunkId"] = row.chunk_id;
  o["docId"] = row.doc_id;
  o["title"] = row.title;
  o["sourceKind"] = store::to_text(row.source_kind);
  o["modality"] = store::to_text(row.modality);
  o["capturedAt"] = row.captured_at;
  o["snippet"] = row.snippet;
  o["speaker"] = json_opt(row.speaker);
  o["tStartMs"] = json_opt(row.t_start_ms);
  o["pageLo"] = json_opt(row.page_lo);
  o["rank"] = row.rank;
  Json arms = Json::array();
  for (auto arm : row.arms) arms.push_back(arm_answer_name(arm));
  o["arms"] = std::move(arms);
  return o;
}

// A failed search returns its error before the array is begun, and no hits give an empty array.
// Only an absent limit becomes the default; an explicit 0 stays 0 and answers no rows.
Result<Json> search_command(store::ArchiveDb& archive, std::string_view query,
                            const std::optional<store::LibraryFilter>& filter,
                            std::optional<uint64_t> limit) {
  BM_TRY(auto rows, search_with_snippets(archive, query, filter.value_or(store::LibraryFilter{}),
                                         limit.value_or(kDefaultSearchLimit)));
  Json out = Json::array();
  for (const auto& row : rows) out.push_back(search_row_to_json(row));
  return out;
}

}  // namespace bm::search
