// The body of one ask_start request, run on a worker thread of its own: the
// settings and sources read afresh, the back end chosen and checked, then
// run_ask; whatever happens, exactly one closing event reaches the channel.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ask/ask_engine.h"
#include "store/archive_db.h"
#include "store/library_filter.h"
#include "store/secrets.h"

namespace bm::ask {

struct AskRequest {
  std::string request_id;
  std::string question;
  std::optional<store::LibraryFilter> filter;
  std::optional<std::string> doc_id;
  bool note_only = false;
};

// Note(docId) when noteOnly comes with a docId; otherwise the archive under
// the filter, favouring docId.
AskScope ask_scope_of(const AskRequest& request);

void run_ask_request(store::ArchiveDb& archive, const AskRequest& request, const AskChannel& channel,
                     const CancelFlag& cancel, const std::filesystem::path& helper,
                     std::shared_ptr<store::SecretStore> secrets);

}  // namespace bm::ask
