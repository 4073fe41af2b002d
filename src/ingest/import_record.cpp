// One item, one transaction; the podcast tag; the import report's JSON form.
#include "ingest/import_record.h"

#include "ingest/podcast.h"
#include "ingest/record_item.h"
#include "store/tags.h"

namespace bm::ingest {

Result<RecordedItem> record_remote_item_in_transaction(store::ArchiveDb& db,
                                                       const store::Source& source,
                                                       const RemoteItem& item) {
  BM_TRY(ActiveJobKeys keys, active_job_keys(db));
  auto lock = db.lock();
  BM_TRY(auto tx, lock->begin());
  BM_TRY(RecordOutcome outcome, record_remote_item(*lock, source, item, keys));
  if (outcome.doc_id && item.location)
    BM_TRY_STATUS(record_document_location(*lock, *outcome.doc_id, source.id, *item.location));
  BM_TRY_STATUS(tx.commit());
  return RecordedItem{outcome.doc_id, outcome.recorded == 0, item.modality};
}

Status tag_as_podcast(store::ArchiveDb& db, std::string_view doc_id) {
  auto lock = db.lock();
  return store::tag_document(*lock, doc_id, kPodcastTag);
}

Json serialize_import_report(const ImportReport& r) {
  Json o = Json::object();
  o["imported"] = r.imported;
  o["watchedFolders"] = r.watched_folders;
  o["folderSyncQueued"] = r.folder_sync_queued;
  o["folderSyncProblem"] = json_opt(r.folder_sync_problem);
  o["alreadyHad"] = r.already_had;
  o["skipped"] = r.skipped;
  o["problem"] = json_opt(r.problem);
  return o;
}

}  // namespace bm::ingest
