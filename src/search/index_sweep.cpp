// The selection of out-of-step documents and the per-document re-index.
#include "search/index_sweep.h"

#include <string>
#include <vector>

#include "core/log.h"
#include "search/reindex.h"

namespace bm::search {

namespace {

// A document is out of step when its chunks reach past its last line (lines
// were removed), fall short of its last line that has any text (lines were
// added or indexing never ran), or exist while no line has text. Comparing
// with the last non-blank line rather than the last line keeps a document
// whose lines are all blank, or end in blank lines, from being picked again
// at every sweep: such lines never yield a chunk. Blank means only White_Space
// characters, as the chunker trims them; the line is looked for from the end
// of the document backwards, so a sweep reads one or two lines per document.
constexpr const char* kOutOfStep = R"(
WITH spans AS (
  SELECT d.id AS id,
         COALESCE((SELECT max(k.seg_hi) FROM chunks k WHERE k.doc_id = d.id), -1) AS hi,
         (SELECT max(s.ord) FROM segments s WHERE s.doc_id = d.id) AS last,
         (SELECT s.ord FROM segments s WHERE s.doc_id = d.id
            AND trim(s.text, char(9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195,
                                  8196, 8197, 8198, 8199, 8200, 8201, 8202, 8232, 8233, 8239,
                                  8287, 12288)) <> ''
            ORDER BY s.ord DESC LIMIT 1) AS last_text
  FROM documents d
  WHERE d.deleted_at IS NULL
    AND EXISTS (SELECT 1 FROM segments s WHERE s.doc_id = d.id)
)
SELECT id FROM spans
WHERE hi > last OR hi < COALESCE(last_text, -1) OR (hi >= 0 AND last_text IS NULL)
LIMIT ?1)";

}  // namespace

Result<bool> run_index_sweep(store::ArchiveDb& archive, const ChunkerSlot& slot) {
  std::vector<std::string> ids;
  {
    auto lock = archive.lock();
    BM_TRY(auto st, lock->cached(kOutOfStep));
    st.bind(1, kIndexSweepSize);
    while (true) {
      BM_TRY(bool row, st.step());
      if (!row) break;
      ids.push_back(st.col_text(0));
    }
  }
  if (ids.empty()) return false;
  auto chunker = slot.installed();
  if (!chunker) return false;

  auto log = bm::log::get("brindlemoor.search");
  for (const auto& id : ids) {
    size_t chunks = 0;
    {
      auto lock = archive.lock();
      // Every statement of one document commits together, so a sweep that
      // stops half-way leaves each document fully re-indexed or untouched.
      BM_TRY(auto tx, lock->begin());
      BM_TRY(chunks, reindex_document_with(*lock, *chunker, id));
      BM_TRY_STATUS(tx.commit());
    }
    log->info("indexed doc={} chunks={}", id, chunks);
  }
  return true;
}

}  // namespace bm::search
