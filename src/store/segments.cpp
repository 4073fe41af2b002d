// Reading and replacing rows of `segments`, with the transcript revision and
// fingerprint kept in `transcript_revisions`.
#include "store/segments.h"

#include <fmt/format.h>

#include "core/clock.h"
#include "core/ids.h"
#include "store/archive_db.h"
#include "store/row_reader.h"
#include "store/savepoint.h"
#include "store/sql_params.h"

namespace bm::store {

namespace {

// Reads and replaces the lines of a document and keeps a counted fingerprint of them. Rows become
// Segments through segment_from_row, and the listings come back in ord order. replace_all deletes
// the old rows, inserts the new ones and then calls record_next_revision, which reads the lines
// back and hashes them, so the fingerprint covers the ids as stored. The steps depend on that
// order, and a savepoint holds them together.
Result<std::vector<Segment>> collect_segments(Statement& st) {
  return collect_rows(st, segment_from_row);
}

// Shifting the bytes out, instead of hashing the integer's memory, gives the same hash on machines
// of either byte order. 258 becomes 02 01 and six zero bytes; -1 becomes eight ff bytes.
void put_le64(Sha256& hash, int64_t v) {
  auto u = static_cast<uint64_t>(v);
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(u >> (8 * i));
  hash.update(std::span<const uint8_t>(bytes, 8));
}

}  // namespace

Json segment_to_json(const Segment& s) {
  Json o = Json::object();
  o["id"] = s.id;
  o["docId"] = s.doc_id;
  o["ord"] = s.ord;
  o["tStartMs"] = json_opt(s.t_start_ms);
  o["tEndMs"] = json_opt(s.t_end_ms);
  o["pageNo"] = json_opt(s.page_no);
  // An absent box becomes an explicit null, so the key is there either way; confidence below does
  // the same.
  o["bbox"] = s.bbox ? serialize_bbox(*s.bbox) : Json(nullptr);
  o["speaker"] = json_opt(s.speaker);
  o["text"] = s.text;
  o["confidence"] = s.confidence ? json_f32(*s.confidence) : Json(nullptr);
  o["origin"] = segment_origin_json(s.origin);
  o["printed"] = s.printed;
  return o;
}

Result<Segment> segment_from_row(const Statement& st) {
  RowReader r(st);
  Segment s;
  BM_TRY(s.id, r.i64("id"));
  BM_TRY(s.doc_id, r.text("doc_id"));
  BM_TRY(s.ord, r.i64("ord"));
  BM_TRY(s.t_start_ms, r.opt_i64("t_start_ms"));
  BM_TRY(s.t_end_ms, r.opt_i64("t_end_ms"));
  BM_TRY(s.page_no, r.opt_i64("page_no"));
  BM_TRY(s.speaker, r.opt_text("speaker"));
  BM_TRY(s.text, r.text("text"));
  auto printed = r.opt_i64("printed");
  // Left out of BM_TRY on purpose: a failed read, a NULL and 0 all give false, and other numbers
  // give true.
  s.printed = printed && printed->value_or(0) != 0;
  if (auto box = r.text_or_none("bbox")) {
    auto parsed = parse_bbox_json(*box);
    if (parsed) s.bbox = *parsed;
  }
  // With no readable text the struct's default stays, and an unknown text takes the same value, so
  // an odd origin does not fail the row.
  if (auto origin = r.text_or_none("origin"))
    s.origin = parse_segment_origin(*origin).value_or(SegmentOrigin::WhisperLocal);
  BM_TRY(auto confidence, r.opt_number("confidence"));
  // replace_all widens the float to a double, which is exact, so narrowing it here gives back the
  // value that was written.
  if (confidence) s.confidence = static_cast<float>(*confidence);
  return s;
}

Result<int64_t> count_segments(Connection& conn, std::string_view doc_id) {
  BM_TRY(auto st, conn.cached("SELECT COUNT(*) FROM segments WHERE doc_id = ?1"));
  st.bind(1, doc_id);
  BM_TRY(bool row, st.step());
  return row ? st.col_i64(0) : 0;
}

Result<std::vector<Segment>> list_segments(Connection& conn, std::string_view doc_id) {
  BM_TRY(auto st, conn.cached("SELECT * FROM segments WHERE doc_id = ?1 ORDER BY ord"));
  st.bind(1, doc_id);
  return collect_segments(st);
}

Result<std::vector<Segment>> list_segments_page(Connection& conn, std::string_view doc_id,
                                                uint64_t limit, uint64_t offset) {
  BM_TRY(auto st,
         conn.cached("SELECT * FROM segments WHERE doc_id = ?1 ORDER BY ord LIMIT ?2 OFFSET ?3"));
  // For lines numbered from 0, limit 2 and offset 2 give the lines at 2 and 3. An offset past the
  // end gives an empty list, not an error.
  st.bind_all(doc_id, sql_count(limit), sql_count(offset));
  return collect_segments(st);
}

Result<SpeakerNames> load_speaker_names(Connection& conn, std::string_view doc_id) {
  BM_TRY(auto st, conn.cached("SELECT label, name FROM speaker_names WHERE doc_id = ?1"));
  st.bind(1, doc_id);
  SpeakerNames out;
  while (true) {
    BM_TRY(bool row, st.step());
    if (!row) break;
    RowReader r(st);
    BM_TRY(auto label, r.text("label"));
    BM_TRY(auto name, r.text("name"));
    out[std::move(label)] = std::move(name);
  }
  return out;
}

std::string transcript_fingerprint(const std::vector<Segment>& lines) {
  Sha256 hash;
  for (const auto& s : lines) {
    put_le64(hash, s.id);
    put_le64(hash, s.ord);
    // -1 keeps a line without a start time distinct from one that starts at 0.
    put_le64(hash, s.t_start_ms.value_or(-1));
    put_le64(hash, s.t_end_ms.value_or(-1));
    hash.update(std::string_view(s.text));
    // The length is needed: built from the literal alone, the view would end at the NUL and be
    // empty, and nothing would mark where the text stops.
    hash.update(std::string_view("\0", 1));
  }
  return hash.hex_digest();
}

namespace segments {

// Call it after the lines have changed, since it hashes what the table holds at that moment. The
// first call for a document stores revision 1 and each later one adds 1, even if the lines are the
// same.
Status record_next_revision(Connection& conn, std::string_view doc_id) {
  BM_TRY(auto stored, list_segments(conn, doc_id));
  BM_TRY(auto st, conn.cached(
                      "INSERT INTO transcript_revisions (doc_id, revision, fingerprint, "
                      "updated_at) VALUES (?1, 1, ?2, ?3) ON CONFLICT(doc_id) DO UPDATE SET "
                      "revision = revision + 1, fingerprint = excluded.fingerprint, "
                      "updated_at = excluded.updated_at"));
  st.bind_all(doc_id, transcript_fingerprint(stored), unix_millis_now());
  return st.run();
}

Result<int64_t> replace_all(Connection& conn, std::string_view doc_id,
                            const std::vector<NewSegment>& lines) {
  // Nests inside the caller's transaction; without one it still keeps the
  // delete and the inserts all-or-nothing.
  BM_TRY(auto guard, Savepoint::begin(conn, "bm_replace_segments"));
  {
    BM_TRY(auto st, conn.cached("DELETE FROM segments WHERE doc_id = ?1"));
    st.bind(1, doc_id);
    BM_TRY_STATUS(st.run());
  }
  {
    BM_TRY(auto st, conn.cached(
                        "INSERT INTO segments (doc_id, ord, t_start_ms, t_end_ms, page_no, bbox, "
                        "speaker, text, confidence, origin, printed) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"));
    for (size_t i = 0; i < lines.size(); ++i) {
      const NewSegment& line = lines[i];
      std::optional<std::string> bbox;
      if (line.bbox) bbox = json_text(serialize_bbox(*line.bbox));
      std::optional<double> confidence;
      if (line.confidence) confidence = static_cast<double>(*line.confidence);
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
      // must come before bind_all in each round.
      st.reset();
      st.bind_all(doc_id, static_cast<int64_t>(i), line.t_start_ms, line.t_end_ms, line.page_no,
                  bbox, line.speaker, line.text, confidence,
                  to_text(line.origin.value_or(SegmentOrigin::WhisperLocal)), line.printed);
      BM_TRY_STATUS(st.run());
    }
  }
  // Runs before the release, so a failure to record the revision also undoes the new lines.
  BM_TRY_STATUS(record_next_revision(conn, doc_id));
  BM_TRY_STATUS(guard.release());
  return static_cast<int64_t>(lines.size());
}

}  // namespace segments

}  // namespace bm::store
