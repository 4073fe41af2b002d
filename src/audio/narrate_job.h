// The narrate job and the command that queues it: a note read aloud on this
// machine (the helper's voices) or by a Deepgram voice (when the note's
// source allows it and a key is stored), stored as the note's narration with
// the moment each line starts.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/word_timing.h"
#include "core/app_error.h"
#include "core/json.h"
#include "jobs/worker_loops.h"
#include "net/http_client.h"
#include "store/archive_db.h"
#include "store/secrets.h"
#include "store/sources.h"

namespace bm::audio {

struct NarrateServices {
  std::function<std::filesystem::path()> helper;
  std::shared_ptr<store::SecretStore> secrets;
  std::string deepgram_base = "https://api.deepgram.com";
  net::ClientOptions client = {};  // filled by narrate_services()
};
// The program's: the helper beside it, the keyring, Deepgram's address.
NarrateServices narrate_services(std::shared_ptr<store::SecretStore> secrets);

// The job body, registered as the narrate worker's.
jobs::ClaimBody narrate_job_body(NarrateServices services);

// Reads one job to its end; its own errors are the job's error text.
Status run_narrate_job(const NarrateServices& services, const jobs::Job& job, const jobs::WorkerEnv& env);

// Consent for a cloud reading: ConsentRequired(Deepgram, source name) unless
// the source's cloud_narrate switch is on.
Status permit_cloud_narrate(const store::Source& source);

// Writes each start into its segment's t_start_ms; answers rows changed.
Result<int64_t> set_segment_starts(store::Connection& conn, std::string_view doc_id, std::span<const LineStart> starts);
Status set_document_narration(store::Connection& conn, std::string_view doc_id, std::string_view sha, int64_t ms,
                              std::string_view voice);

// Queues a reading of the note (the Job as JSON), or null when one is
// already queued or running for it.
Result<Json> document_narrate(store::ArchiveDb& db, std::string_view doc_id, bool replace);

// The reading lines: segments in order whose text is not blank.
std::vector<ReadingLine> reading_lines(store::Connection& conn, std::string_view doc_id, Status* error = nullptr);

}  // namespace bm::audio
