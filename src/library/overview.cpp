// The day overview's four reads and the resume point writers.
#include "library/overview.h"

#include <fmt/format.h>

#include "core/utf8.h"
#include "store/documents.h"
#include "store/library_filter.h"
#include "store/records.h"
#include "store/sql_params.h"
#include "store/text_trim.h"

namespace bm::library {

using store::Connection;

namespace {

// All four cover live notes created within the day. They overlap and do not add up to count: one
// audio note that came in the morning without a transcript is in every one of them.
struct ArrivalCounts {
  int64_t count = 0, before_noon = 0, audio = 0, no_transcript = 0;
};
// Covers the whole live archive, not just the day. The first three exclude each other, as they are
// split by status; no_transcript is counted separately and may include the same notes.
struct Backlog {
  int64_t arriving = 0, transcribing = 0, failed = 0, no_transcript = 0;
};

// The day is half open: a note created exactly at day_end_ms belongs to the next day. The id
// breaks ties, so notes created in the same millisecond keep a fixed order and the limit cuts at a
// stable place.
Result<std::vector<store::LibraryRow>> arrivals(Connection& conn, const OverviewArgs& a) {
  BM_TRY(auto st, conn.cached(store::library_row_select_sql() +
                              " WHERE d.deleted_at IS NULL AND d.created_at >= ?1 AND "
                              "d.created_at < ?2 ORDER BY d.created_at DESC, d.id DESC LIMIT ?3"));
  st.bind_all(a.day_start_ms, a.day_end_ms,
              store::sql_count(a.limit.value_or(kDefaultArrivalRows)));
  return store::collect_library_rows(st);
}

// The notes without a transcript are counted apart, through the index that
// holds only notes able to lack one, so the day's counts read an index alone.
Result<ArrivalCounts> arrival_counts(Connection& conn, const OverviewArgs& a) {
  // Formatted once, since the inserted condition is the same for every call. The subquery reuses
  // ?1 and ?2, so it covers the same day as the outer count.
  static const std::string sql = fmt::format(
      "SELECT count(*), sum(CASE WHEN created_at < ?3 THEN 1 ELSE 0 END), "
      "sum(CASE WHEN modality = 'audio' THEN 1 ELSE 0 END), "
      "(SELECT count(*) FROM documents d WHERE d.deleted_at IS NULL AND d.created_at >= ?1 "
      "AND d.created_at < ?2 AND {}) FROM documents d "
      "WHERE deleted_at IS NULL AND created_at >= ?1 AND created_at < ?2",
      store::no_transcript_condition());
  BM_TRY(auto st, conn.cached(sql));
  // Noon is bound last because it is ?3, although it stands first in the SQL.
  st.bind_all(a.day_start_ms, a.day_end_ms, a.noon_ms);
  BM_TRY(bool row, st.step());
  ArrivalCounts c;
  // A sum over no rows is NULL, which reads as 0.
  if (row) c = {st.col_i64(0), st.col_i64(1), st.col_i64(2), st.col_i64(3)};
  return c;
}

// Only a note not yet ready can be arriving, transcribing or failed, and the
// partial status index holds just those; the `+` keeps the planner off the
// live-notes index, which would read every note's row.
Result<Backlog> backlog(Connection& conn) {
  // A status that is neither 'ready' nor listed here adds to none of the three sums. The subquery
  // has its own WHERE, so it also counts ready notes that lack a transcript.
  static const std::string sql = fmt::format(
      "SELECT sum(CASE WHEN status IN ('pending','fetching') THEN 1 ELSE 0 END), "
      "sum(CASE WHEN status IN ('queued','processing') THEN 1 ELSE 0 END), "
      "sum(CASE WHEN status = 'failed' THEN 1 ELSE 0 END), "
      "(SELECT count(*) FROM documents d WHERE d.deleted_at IS NULL AND {}) "
      "FROM documents d WHERE +deleted_at IS NULL AND status <> 'ready'",
      store::no_transcript_condition());
  BM_TRY(auto st, conn.cached(sql));
  // An aggregate without GROUP BY gives one row even when every note is ready; the sums are then
  // NULL and read as 0, while the subquery still has its count.
  BM_TRY(bool row, st.step());
  Backlog b;
  if (row) b = {st.col_i64(0), st.col_i64(1), st.col_i64(2), st.col_i64(3)};
  return b;
}

// The line under the playhead, else the stored line while it still belongs
// to the note.
Result<std::optional<std::string>> sentence_line(Connection& conn, const std::string& doc_id,
                                                 std::optional<int64_t> position,
                                                 std::optional<int64_t> segment_id) {
  // Takes the latest line that starts at or before the position: with starts at 0, 4000 and 9000,
  // position 5000 gives the line at 4000. End times are not looked at, so a pause shows the line
  // before it. Lines without a start time never match.
  if (position) {
    BM_TRY(auto st, conn.cached("SELECT text FROM segments WHERE doc_id=?1 AND t_start_ms <= ?2 "
                                "ORDER BY t_start_ms DESC LIMIT 1"));
    st.bind_all(doc_id, *position);
    BM_TRY(bool row, st.step());
    if (row) return std::optional<std::string>(st.col_text(0));
  }
  // Reached without a position, or when no timed line has started by then. Matching doc_id as well
  // keeps out a line that is not this note's.
  if (segment_id) {
    BM_TRY(auto st, conn.cached("SELECT text FROM segments WHERE id = ?1 AND doc_id = ?2"));
    st.bind_all(*segment_id, doc_id);
    BM_TRY(bool row, st.step());
    if (row) return std::optional<std::string>(st.col_text(0));
  }
  return std::optional<std::string>();
}

// CROSS JOIN keeps the resume points as the outer loop: left to itself the
// planner walked every live note and looked each one up among the points.
Result<Json> resume_point(Connection& conn) {
  static const std::string sql = fmt::format(
      "SELECT r.doc_id, r.opened_at, r.position_ms, r.segment_id, d.title, d.modality, "
      "d.duration_ms, s.kind, {} FROM resume_points r CROSS JOIN documents d ON d.id = r.doc_id "
      "JOIN sources s ON s.id = d.source_id WHERE d.deleted_at IS NULL "
      "ORDER BY r.opened_at DESC, r.doc_id DESC LIMIT 1",
      store::kDocumentPreviewSql);
  // The row is copied into these so that the statement's scope closes before sentence_line runs
  // its own queries on the connection.
  std::string doc_id, title, kind_text, modality_text;
  int64_t opened_at = 0;
  std::optional<int64_t> position, segment_id, duration;
  std::optional<std::string> preview;
  {
    BM_TRY(auto st, conn.cached(sql));
    BM_TRY(bool row, st.step());
    // JSON null when no live note has a resume point. Points of trashed notes are skipped by the
    // query, so the next most recent live one is offered instead.
    if (!row) return Json(nullptr);
    doc_id = st.col_text(0);
    opened_at = st.col_i64(1);
    position = st.col_opt_i64(2);
    segment_id = st.col_opt_i64(3);
    title = st.col_text(4);
    modality_text = st.col_text(5);
    duration = st.col_opt_i64(6);
    kind_text = st.col_text(7);
    preview = st.col_opt_text(8);
  }
  BM_TRY(auto line, sentence_line(conn, doc_id, position, segment_id));
  // An unknown modality reads as audio, and an unknown source kind below as a local folder, so one
  // odd value does not fail the whole overview.
  auto modality = store::parse_modality(modality_text).value_or(store::Modality::Audio);
  Json o = Json::object();
  o["docId"] = doc_id;
  o["title"] = title;
  o["preview"] = json_opt(preview);
  store::serialize_source_kind_field(
      o, "sourceKind", store::parse_source_kind(kind_text).value_or(store::SourceKind::LocalFolder));
  store::serialize_modality_field(o, modality);
  o["durationMs"] = json_opt(duration);
  o["positionMs"] = json_opt(position);
  o["segmentId"] = json_opt(segment_id);
  o["sentence"] = line ? Json(resume_sentence(*line)) : Json(nullptr);
  o["openedAt"] = opened_at;
  return o;
}

}  // namespace

// Trims before cutting, so leading white space does not use up max_chars.
std::string resume_sentence(std::string_view line, size_t max_chars) {
  return std::string(truncate_chars(store::trim_unicode_space(line), max_chars));
}

// A failure in any of the four reads fails the whole answer; no partial overview is returned. The
// row limit applies to arrivedToday alone, so arrivedCount can be larger than the list: 80
// arrivals under a limit of 50 give 50 rows and a count of 80.
Result<Json> overview_state(store::ArchiveDb& db, const OverviewArgs& args) {
  auto conn = db.read();
  BM_TRY(auto rows, arrivals(*conn, args));
  BM_TRY(ArrivalCounts arrived, arrival_counts(*conn, args));
  BM_TRY(Backlog work, backlog(*conn));
  BM_TRY(Json resume, resume_point(*conn));
  Json list = Json::array();
  for (const auto& r : rows) list.push_back(store::library_row_to_json(r));
  Json o = Json::object();
  o["arrivedToday"] = std::move(list);
  o["arrivedCount"] = arrived.count;
  o["arrivedBeforeNoon"] = arrived.before_noon;
  o["arrivedAudio"] = arrived.audio;
  o["arrivedNoTranscript"] = arrived.no_transcript;
  o["arriving"] = work.arriving;
  o["transcribing"] = work.transcribing;
  o["failed"] = work.failed;
  o["noTranscript"] = work.no_transcript;
  o["resume"] = std::move(resume);
  return o;
}

// Opening a note again updates only the two times, so the position and line saved earlier survive.
// A first opening stores neither, and resume_point then reports both as null.
Result<Json> resume_mark(store::ArchiveDb& db, std::string_view doc_id, int64_t now_ms) {
  auto conn = db.lock();
  BM_TRY(auto st, conn->cached(
                      "INSERT INTO resume_points(doc_id, opened_at, updated_at) VALUES(?1, ?2, ?2) "
                      "ON CONFLICT(doc_id) DO UPDATE SET opened_at = excluded.opened_at, "
                      "updated_at = excluded.updated_at"));
  st.bind_all(doc_id, now_ms);
  BM_TRY_STATUS(st.run());
  return Json(nullptr);
}

Result<Json> resume_position(store::ArchiveDb& db, std::string_view doc_id,
                             std::optional<int64_t> position_ms,
                             std::optional<int64_t> segment_id, int64_t now_ms) {
  auto conn = db.lock();
  BM_TRY(auto st, conn->cached(
                      "INSERT INTO resume_points(doc_id, opened_at, position_ms, segment_id, "
                      "updated_at) VALUES(?1, ?2, ?3, ?4, ?2) ON CONFLICT(doc_id) DO UPDATE SET "
                      "position_ms = COALESCE(excluded.position_ms, resume_points.position_ms), "
                      "segment_id = COALESCE(excluded.segment_id, resume_points.segment_id), "
                      "updated_at = excluded.updated_at"));
  // now_ms is bound once as ?2 and fills both opened_at and updated_at in the inserted row.
  st.bind_all(doc_id, now_ms, position_ms, segment_id);
  BM_TRY_STATUS(st.run());
  return Json(nullptr);
}

}  // namespace bm::library
