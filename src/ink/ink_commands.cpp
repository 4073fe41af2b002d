// ink_convert: a note check, the settings' tier for the log, one queued job.
#include "ink/ink_commands.h"

#include <fmt/format.h>

#include "core/log.h"
#include "jobs/job.h"
#include "jobs/queue.h"
#include "store/documents.h"
#include "store/settings_store.h"

namespace bm::ink {

namespace {

// One note asked for by the user goes ahead of bulk work.
constexpr int64_t kSingleNotePriority = 10;

}  // namespace

std::string_view ink_tier_log_name(store::InkTier tier) {
  switch (tier) {
    case store::InkTier::Auto: return "Auto";
    case store::InkTier::VendorOnly: return "VendorOnly";
    case store::InkTier::VisionOnly: return "VisionOnly";
    case store::InkTier::ForceLlm: return "ForceLlm";
  }
  // Reached only by a value outside the enumerators. With no default case, a compiler can still
  // warn when a new tier lacks a name.
  return "Auto";
}

std::string_view not_handwriting_text(store::Modality modality) {
  switch (modality) {
    case store::Modality::Audio: return "That note is a recording, not handwriting.";
    case store::Modality::Text: return "That note is a typed note, not handwriting.";
    // Ink has no refusal, so it gives an empty text. Callers should ask only once they know the
    // note is not ink.
    case store::Modality::Ink: break;
  }
  return {};
}

Result<std::string> ink_convert(store::ArchiveDb& db, std::string_view doc_id, std::optional<store::InkTier> tier) {
  // The lock is held to the end, so the note that was checked, the settings and the queued job all
  // belong to the same state of the archive.
  auto lock = db.lock();
  BM_TRY(store::Document doc, store::get_document(*lock, doc_id));
  if (doc.modality != store::Modality::Ink) return fail(AppError::msg(std::string(not_handwriting_text(doc.modality))));
  BM_TRY(store::Settings settings, store::load_settings(*lock));
  // A tier passed by the caller wins over the settings. It reaches only the log line below, as the
  // job has no tier set on it.
  store::InkTier in_effect = tier.value_or(settings.ink_tier);

  jobs::NewJob job;
  job.kind = jobs::JobKind::InkConvert;
  job.doc_id = doc.id;
  job.source_id = doc.source_id;
  job.label = fmt::format("Converting {}", doc.title);
  job.total = doc.page_count;
  job.unit = "pages";
  job.priority = kSingleNotePriority;
  BM_TRY(std::string id, jobs::enqueue_job(*lock, job));
  log::get("brindlemoor.ink")->info("queued ink conversion doc_id={} tier={}", doc.id, ink_tier_log_name(in_effect));
  return id;
}

}  // namespace bm::ink
