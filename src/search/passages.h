// Chunk ids turned into passages that can be shown, cited and put into
// prompts: a chunk joined with its document, source kind and first named
// speaker, with missing times and page boxes completed from its lines; and
// the retrieval that question answering relies on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "search/embedder.h"
#include "search/search_hit.h"
#include "store/archive_db.h"
#include "store/library_filter.h"
#include "store/records.h"

namespace bm::search {

// Fused hits qualify for retrieval only when a word, fragment or identifier
// arm ranked them at least this well.
inline constexpr uint64_t kRelevanceRankMax = 20;

struct PassageRow {
  int64_t id = 0;
  std::string doc_id;
  int64_t seg_lo = 0;
  int64_t seg_hi = 0;
  std::optional<int64_t> t_start_ms;
  std::optional<int64_t> t_end_ms;
  std::optional<int64_t> page_lo;
  std::optional<int64_t> page_hi;
  std::vector<store::PageLines> page_lines;
  std::string text;
  std::string title;
  store::Modality modality = store::Modality::Audio;
  int64_t captured_at = 0;
  store::SourceKind source_kind = store::SourceKind::LocalFolder;
  std::optional<std::string> speaker;
  bool operator==(const PassageRow&) const = default;
};

struct Passage {
  int64_t id = 0;
  std::string doc_id;
  std::string title;
  std::string text;
  std::optional<int64_t> t_start_ms;
  std::optional<int64_t> t_end_ms;
  std::vector<store::PageLines> page_lines;
  std::optional<std::string> speaker;
  int64_t captured_at = 0;
  store::Modality modality = store::Modality::Audio;
  store::SourceKind source_kind = store::SourceKind::LocalFolder;
  bool operator==(const Passage&) const = default;
};

// Question retrieval: hybrid_search accepting any term, boosted towards the
// scope's focus document, keeping hits a lexical or identifier arm ranked
// highly, at most `limit`, hydrated in fused order. Takes the lock itself.
Result<std::vector<Passage>> retrieve_passages(store::ArchiveDb& archive, std::string_view question,
                                               const store::LibraryFilter& filter,
                                               const SearchScope& scope, uint64_t limit,
                                               const EmbedderHandle& embedder);

// In the order of the ids; ids without a chunk are left out. The caller holds
// the lock.
Result<std::vector<PassageRow>> query_passages(store::Connection& conn, const std::vector<int64_t>& ids);
Result<std::vector<Passage>> load_passages(store::Connection& conn, const std::vector<int64_t>& ids);

// The page groups of a document's lines seg_lo..seg_hi that lie on pages.
Result<std::vector<store::PageLines>> segment_page_lines(store::Connection& conn, std::string_view doc_id,
                                                         int64_t seg_lo, int64_t seg_hi);

Passage to_passage(PassageRow row);

}  // namespace bm::search
