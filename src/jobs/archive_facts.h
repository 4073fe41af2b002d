// The few columns of a document and of a source that the queue's recovery
// reads, on the caller's connection. Missing rows are NotFound errors naming
// "document {id}" or "source {id}".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "store/archive_db.h"

namespace bm::jobs {

struct NoteFacts {
  std::string id;
  std::string source_id;
  std::optional<std::string> external_id;
  std::string title;
  std::string modality;  // "audio", "ink", "text"
  std::string status;    // DocumentStatus text
  std::optional<std::string> media_sha;
  std::optional<std::string> peaks_sha;
  std::optional<int64_t> deleted_at;

  bool has_media() const { return media_sha && !media_sha->empty(); }
  bool has_waveform() const { return peaks_sha && !peaks_sha->empty(); }
};

struct SourceFacts {
  std::string id;
  std::string kind;  // SourceKind text
  bool enabled = false;
  std::string display_name;
};

// Trashed documents are returned too.
Result<NoteFacts> read_note_facts(store::Connection& conn, std::string_view doc_id);
Result<SourceFacts> read_source_facts(store::Connection& conn, std::string_view source_id);

}  // namespace bm::jobs
