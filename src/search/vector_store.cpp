// Writing, checking and pruning the chunk vectors of both stores.
#include "search/vector_store.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "search/vector_arm.h"
#include "search/vector_mirror.h"
#include "store/document_detail.h"
#include "store/lock_windows.h"

namespace bm::search {

namespace {
constexpr auto kSweepLogEvery = std::chrono::seconds(5);
}  // namespace

Status store_chunk_vector(store::Connection& conn, int64_t chunk_id, std::span<const float> vector,
                          size_t width) {
  BM_TRY(auto blob, vector_to_blob(vector, width));
  BM_TRY_STATUS(delete_chunk_vectors(conn, std::span(&chunk_id, 1)));
  for (const char* sql : {"INSERT INTO vec_chunks(chunk_id, embedding) VALUES(?1, vec_f32(?2))",
                          "INSERT INTO chunk_vec_blob(chunk_id, embedding) VALUES(?1, ?2)"}) {
    BM_TRY(auto st, conn.cached(sql));
    st.bind(1, chunk_id);
    st.bind(2, store::Blob(blob));
    BM_TRY_STATUS(st.run());
  }
  return {};
}

Result<int64_t> delete_chunk_vectors(store::Connection& conn, std::span<const int64_t> chunk_ids) {
  int64_t deleted = 0;
  if (chunk_ids.empty()) return deleted;
  // Noted first, so that a failure part way still has the rows read again
  // (store_chunk_vector's insert comes through here too).
  note_vector_writes(conn, chunk_ids);
  BM_TRY(auto vec, conn.cached("DELETE FROM vec_chunks WHERE chunk_id = ?1"));
  BM_TRY(auto blob, conn.cached("DELETE FROM chunk_vec_blob WHERE chunk_id = ?1"));
  for (int64_t chunk_id : chunk_ids) {
    for (auto* st : {&vec, &blob}) {
      st->bind(1, chunk_id);
      BM_TRY_STATUS(st->run());
      st->reset();
      deleted += conn.changes();
    }
  }
  return deleted;
}

Result<bool> chunk_unchanged(store::Connection& conn, int64_t chunk_id, std::string_view text,
                             std::string_view header) {
  BM_TRY(auto st, conn.cached(
                      "SELECT EXISTS(SELECT 1 FROM chunks WHERE id = ?1 AND text = ?2 AND header = ?3)"));
  st.bind_all(chunk_id, text, header);
  BM_TRY(bool row, st.step());
  return row && st.col_i64(0) == 1;
}

Result<bool> document_embed_consent(store::Connection& conn, std::string_view doc_id, bool cloud) {
  BM_TRY(auto found, store::get_document_with_source(conn, doc_id));
  return cloud ? found.source.cloud_embed : found.source.own_server_embed;
}

Result<int64_t> prune_orphan_vectors(store::Connection& conn) {
  int64_t total = 0;
  for (const char* sql : {"DELETE FROM vec_chunks WHERE chunk_id NOT IN (SELECT id FROM chunks)",
                          "DELETE FROM chunk_vec_blob WHERE chunk_id NOT IN (SELECT id FROM chunks)"}) {
    BM_TRY(auto st, conn.cached(sql));
    auto ran = st.run();
    // Whatever the statement removed before a failure is gone from vec_chunks too.
    if (!ran || conn.changes() > 0) note_vectors_replaced(conn);
    BM_TRY_STATUS(ran);
    total += conn.changes();
  }
  return total;
}

Result<SweepWindow> drop_ineligible_window(store::Connection& conn, const VectorExclusions& exclusions,
                                           int64_t after, int64_t limit, size_t max_drops) {
  SweepWindow window;
  // The window is the next `limit` stored vectors by chunk id; only their
  // chunks are tested against the rule, so one window costs the same
  // whatever the archive holds.
  {
    BM_TRY(auto st, conn.cached("SELECT max(chunk_id) FROM (SELECT chunk_id FROM chunk_vec_blob "
                                "WHERE chunk_id > ?1 ORDER BY chunk_id LIMIT ?2)"));
    st.bind_all(after, limit);
    BM_TRY(bool row, st.step());
    if (!row || st.col_is_null(0)) return window;
    window.last = st.col_i64(0);
  }
  // Asked of each stored vector by its chunk id, and only until the window
  // has as many as it may drop: working the rule out for the whole window
  // first cost 500 look-ups of notes per hold where a withdrawn source's
  // window drops 16.
  std::vector<int64_t> excluded;
  {
    BM_TRY(auto st, conn.cached(fmt::format(
                        "SELECT b.chunk_id FROM chunk_vec_blob b WHERE b.chunk_id > ?3 AND b.chunk_id <= ?4 "
                        "AND EXISTS ({} AND c.id = b.chunk_id) ORDER BY b.chunk_id LIMIT ?5",
                        excluded_chunks_sql())));
    st.bind(1, exclusion_list(exclusions.allowed_source_ids));
    st.bind(2, exclusion_list(exclusions.disallowed_folder_prefixes));
    st.bind(3, after);
    st.bind(4, *window.last);
    st.bind(5, max_drops > 0 ? static_cast<int64_t>(max_drops) : int64_t{-1});
    while (true) {
      BM_TRY(bool row, st.step());
      if (!row) break;
      excluded.push_back(st.col_i64(0));
    }
  }
  // Deleting from the vector index is the slow part of a window (about 0.1 ms
  // a row, and the pages it writes go to the log): a window that drops its
  // most ends after its last drop, and the next window goes on from there.
  if (max_drops > 0 && excluded.size() == max_drops) window.last = excluded.back();
  BM_TRY(window.dropped, delete_chunk_vectors(conn, excluded));
  return window;
}

Result<int64_t> sweep_ineligible_vectors(store::ArchiveDb& archive, const ActiveEmbedder& active,
                                         VectorSweepMemo* memo) {
  const auto* server = std::get_if<ActiveOwnServer>(&active);
  // The local model reads nothing off this machine: nothing to withdraw.
  if (!server) return int64_t{0};
  bool loopback = server->endpoint_class == store::endpoints::EndpointClass::Loopback;
  VectorExclusions exclusions;
  int64_t last_stored = 0;
  store::ArchiveMark began;
  {
    auto lock = archive.lock();
    BM_TRY(exclusions, vector_exclusions_for(*lock, loopback));
    BM_TRY(began, store::archive_mark(*lock));
    if (memo && memo->mark == began && memo->exclusions == exclusions) return int64_t{0};
    // No withheld note has a vector: walking every stored vector, once a
    // minute, only kept searches waiting behind its windows.
    BM_TRY(bool any, holds_excluded_vectors(*lock, exclusions));
    if (!any) {
      if (memo) *memo = VectorSweepMemo{began, std::move(exclusions)};
      return int64_t{0};
    }
    BM_TRY(auto last, lock->query_i64("SELECT max(chunk_id) FROM chunk_vec_blob"));
    last_stored = last.value_or(0);
  }
  // A window per hold of the lock, each in its own transaction. A pass that
  // drops a withdrawn source's vectors from a large archive takes a minute:
  // the log says how far it is every few seconds.
  int64_t total = 0, after = 0;
  bm::log::ProgressPace pace(kSweepLogEvery);
  BM_TRY_STATUS(store::run_in_lock_windows(archive, [&](store::Connection& conn) -> Result<bool> {
    BM_TRY(auto tx, conn.begin());
    BM_TRY(SweepWindow w, drop_ineligible_window(conn, exclusions, after, kVectorSweepWindow));
    BM_TRY_STATUS(tx.commit());
    total += w.dropped;
    if (!w.last) return false;
    after = *w.last;
    if (pace.due()) {
      bm::log::get("brindlemoor.search")->info(
          "dropping vectors of sources that may no longer be read dropped={} at_chunk={} of_chunks_to={}", total,
          after, std::max(after, last_stored));
    }
    return true;
  }));
  // A walk drops what it finds, which moves the mark past the memo's: the
  // next sweep asks again, and finds nothing.
  return total;
}

Result<int64_t> prune_orphan_vectors(store::ArchiveDb& archive) {
  // Both stores walked by chunk id a window at a time: the vector index
  // through its own rowid table (the index itself reads every stored vector
  // to answer NOT IN), the blobs through their key; each id is asked of
  // chunks by key.
  int64_t total = 0;
  for (const char* sql : {"SELECT rowid FROM vec_chunks_rowids WHERE rowid > ?1 ORDER BY rowid LIMIT ?2",
                          "SELECT chunk_id FROM chunk_vec_blob WHERE chunk_id > ?1 ORDER BY chunk_id LIMIT ?2"}) {
    int64_t after = std::numeric_limits<int64_t>::min();
    BM_TRY_STATUS(store::run_in_lock_windows(archive, [&](store::Connection& conn) -> Result<bool> {
      std::vector<int64_t> orphans;
      bool more = false;
      {
        BM_TRY(auto st, conn.cached(sql));
        st.bind_all(after, kVectorSweepWindow);
        BM_TRY(auto known, conn.cached("SELECT 1 FROM chunks WHERE id = ?1"));
        int64_t seen = 0;
        while (true) {
          BM_TRY(bool row, st.step());
          if (!row) break;
          after = st.col_i64(0);
          ++seen;
          known.bind(1, after);
          BM_TRY(bool exists, known.step());
          known.reset();
          if (!exists) orphans.push_back(after);
        }
        more = seen == kVectorSweepWindow;
      }
      if (!orphans.empty()) {
        BM_TRY(auto tx, conn.begin());
        BM_TRY(int64_t n, delete_chunk_vectors(conn, orphans));
        BM_TRY_STATUS(tx.commit());
        total += n;
      }
      return more;
    }));
  }
  return total;
}

void vector_sweep(store::ArchiveDb& archive, VectorSweepMemo* memo) {
  auto log = bm::log::get("brindlemoor.search");
  auto total = sweep_ineligible_vectors(archive, active_embedder(), memo);
  if (!total) {
    log->error("could not sweep ineligible vectors error={}", total.error().message());
    return;
  }
  if (*total > 0) log->info("dropped vectors for sources that may no longer be read vectors={}", *total);
}

}  // namespace bm::search
