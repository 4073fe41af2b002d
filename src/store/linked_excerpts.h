// Linked excerpts: quotes of a transcript range placed inside authored notes.
// Reading one also tells whether the quoted note still exists (available) and
// whether its lines are still the ones quoted (current: same transcript
// revision and fingerprint).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace bm::store {

class Connection;
class Statement;

struct LinkedExcerpt {
  std::string id;
  std::string destination_doc_id;
  std::optional<std::string> destination_title;
  std::string source_doc_id;
  int64_t source_revision = 0;
  std::string source_fingerprint;
  std::vector<int64_t> segment_ids;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  std::string quoted_text;
  std::string source_title;  // as it was when quoted
  std::optional<std::string> speaker;
  int64_t created_at = 0;
  bool source_available = false;
  bool source_current = false;
  bool operator==(const LinkedExcerpt&) const = default;
};

// The statements query_linked_excerpts runs: the excerpts placed in one note,
// oldest first, and the excerpts quoting one note, newest first.
extern const char* const kExcerptsOfDestinationSql;
extern const char* const kExcerptsOfSourceSql;

// Maps the current row of one of the statements above; looks up the quoted
// note's current revision on the same connection (a failed look-up only
// means "not available").
Result<LinkedExcerpt> linked_excerpt_from_row(Connection& conn, const Statement& st);
// Runs `sql` with the id bound as ?1 and maps every row in order.
Result<std::vector<LinkedExcerpt>> query_linked_excerpts(Connection& conn, std::string_view sql,
                                                         std::string_view doc_id);
Result<std::vector<LinkedExcerpt>> linked_excerpts_for_destination(Connection& conn,
                                                                   std::string_view doc_id);
Result<std::vector<LinkedExcerpt>> linked_excerpts_for_source(Connection& conn,
                                                              std::string_view doc_id);

// A stored list of line ids: one JSON array of integers; anything else reads
// as an empty list.
std::vector<int64_t> parse_segment_ids(std::string_view text);

// The object with camelCase keys in field order.
Json linked_excerpt_to_json(const LinkedExcerpt& e);

}  // namespace bm::store
