// The search-as-you-type results: the best hits of a strict hybrid search as
// rows with a short highlighted excerpt each. An excerpt is HTML-escaped text
// in which only the matched words are wrapped in <mark> and </mark>.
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

// The token budget of an FTS5 excerpt, and the fallback window in characters.
inline constexpr int kSnippetTokens = 14;
inline constexpr size_t kFallbackLead = 53;
inline constexpr size_t kFallbackChars = 160;

struct SearchRow {
  int64_t chunk_id = 0;
  std::string doc_id;
  std::string title;
  store::SourceKind source_kind = store::SourceKind::LocalFolder;
  store::Modality modality = store::Modality::Audio;
  int64_t captured_at = 0;
  std::string snippet;
  std::optional<std::string> speaker;
  std::optional<int64_t> t_start_ms;
  std::optional<int64_t> page_lo;
  uint64_t rank = 0;
  std::vector<SearchArm> arms;
  bool operator==(const SearchRow&) const = default;
};

// Runs hybrid_search (which takes the lock itself) and, in its last hold of
// the lock, hydrates the first `limit` hits and highlights them.
Result<std::vector<SearchRow>> snippet_search(store::ArchiveDb& archive, std::string_view query,
                                              const store::LibraryFilter& filter, uint64_t limit,
                                              const EmbedderHandle& embedder);

// Quote, ampersand, apostrophe and angle brackets as entities.
std::string html_escape(std::string_view text);
// An excerpt cut around the earliest occurrence of any term, or the text's
// beginning when none occurs. Excerpts show a page's or a typed note's text
// as printed: a word the chunker joined beside its hyphenated pieces is left
// out, and a mark on it goes on the pieces.
std::string fallback_snippet(std::string_view text, const std::vector<std::string>& terms,
                             store::Modality modality = store::Modality::Text);
// The text without the two private-use characters the excerpts use as marks.
std::string strip_mark_chars(std::string_view text);

}  // namespace bm::search
