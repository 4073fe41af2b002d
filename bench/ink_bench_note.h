// One handwritten note in a benchmark's archive, its media already stored,
// with its ink-convert job queued and claimed as the ink worker would.
#pragma once

#include <string>

#include "bench_check.h"
#include "jobs/queue.h"
#include "temp_archive.h"

namespace bm::bench {

inline jobs::Job claimed_ink_note(TempArchive& archive, const std::string& media_sha, const std::string& ext) {
  auto lock = archive.db->lock();
  check(lock->exec(
      "INSERT INTO documents (id, source_id, title, modality, status, captured_at, created_at, updated_at, "
      "media_sha, media_ext) VALUES ('d1', 'src', 'n', 'ink', 'queued', 0, 0, 0, '" + media_sha + "', '" + ext + "')"));
  check(jobs::enqueue_job(*lock, jobs::NewJob{.kind = jobs::JobKind::InkConvert, .doc_id = "d1"}));
  const jobs::JobKind kinds[] = {jobs::JobKind::InkConvert};
  auto claimed = check(jobs::claim_next_job(*lock, kinds));
  require(claimed.has_value(), "the ink job was not claimed");
  return *claimed;
}

}  // namespace bm::bench
