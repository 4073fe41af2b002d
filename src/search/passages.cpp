// Passage hydration (one statement for all rows, segment look-ups only where
// a chunk lacks times or boxes) and question retrieval.
#include "search/passages.h"

#include <unordered_map>

#include <fmt/format.h>

#include "search/hybrid_search.h"
#include "store/row_reader.h"
#include "store/sql_params.h"

namespace bm::search {

namespace {

// Turns chunk ids into passages in two stages: one joined statement reads all the rows, then ink
// and audio rows lacking page boxes or times are completed from the document's segments. Question
// retrieval sits on top: it searches, keeps the hits with a good enough rank, and only then takes
// the archive lock to load them. The speaker is that of the first segment in the chunk's range
// that has one, shown by the name in speaker_names when there is one.
constexpr const char* kPassageSelect =
    "SELECT c.id, c.doc_id, c.seg_lo, c.seg_hi, c.t_start_ms, c.t_end_ms, c.page_lo, c.page_hi, "
    "c.bbox_json, c.text, d.title, d.modality, d.captured_at, s.kind, (SELECT COALESCE(sn.name, "
    "sg.speaker) FROM segments sg LEFT JOIN speaker_names sn ON sn.doc_id = sg.doc_id AND sn.label "
    "= sg.speaker WHERE sg.doc_id = c.doc_id AND sg.ord BETWEEN c.seg_lo AND c.seg_hi AND "
    "sg.speaker IS NOT NULL ORDER BY sg.ord LIMIT 1) AS speaker FROM chunks c JOIN documents d ON "
    "d.id = c.doc_id JOIN sources s ON s.id = d.source_id";

// Any other text counts as audio, and so sends the row through complete_audio_times.
store::Modality modality_of(std::string_view text) {
  if (text == "ink") return store::Modality::Ink;
  if (text == "text") return store::Modality::Text;
  return store::Modality::Audio;
}

// Columns are read by name, so a column or alias renamed in kPassageSelect must be renamed here
// too. A failed read fails the whole row.
Result<PassageRow> read_row(const store::RowReader& r) {
  PassageRow row;
  BM_TRY(row.id, r.i64("id"));
  BM_TRY(row.doc_id, r.text("doc_id"));
  BM_TRY(row.seg_lo, r.i64("seg_lo"));
  BM_TRY(row.seg_hi, r.i64("seg_hi"));
  BM_TRY(row.t_start_ms, r.opt_i64("t_start_ms"));
  BM_TRY(row.t_end_ms, r.opt_i64("t_end_ms"));
  BM_TRY(row.page_lo, r.opt_i64("page_lo"));
  BM_TRY(row.page_hi, r.opt_i64("page_hi"));
  BM_TRY(auto boxes, r.opt_text("bbox_json"));
  // Damaged boxes show as none rather than failing the passage.
  if (boxes) row.page_lines = store::deserialize_page_lines(*boxes).value_or(std::vector<store::PageLines>{});
  BM_TRY(row.text, r.text("text"));
  BM_TRY(row.title, r.text("title"));
  BM_TRY(auto modality, r.text("modality"));
  row.modality = modality_of(modality);
  BM_TRY(row.captured_at, r.i64("captured_at"));
  BM_TRY(auto kind, r.text("kind"));
  // An unknown kind falls back to LocalFolder instead of failing the row.
  row.source_kind = store::parse_source_kind(kind).value_or(store::SourceKind::LocalFolder);
  BM_TRY(row.speaker, r.opt_text("speaker"));
  return row;
}

// Fills only the missing end: a chunk with start 5000 and no end keeps 5000 and takes the latest
// end among its segments.
Status complete_audio_times(store::Connection& conn, PassageRow& row) {
  if (row.t_start_ms && row.t_end_ms) return {};
  BM_TRY(auto st, conn.cached("SELECT MIN(t_start_ms), MAX(t_end_ms) FROM segments WHERE doc_id = ?1 "
                              "AND ord BETWEEN ?2 AND ?3"));
  st.bind_all(row.doc_id, row.seg_lo, row.seg_hi);
  BM_TRY(bool got, st.step());
  // An aggregate without GROUP BY gives one row even when no segment matches; its columns are then
  // null and the times stay empty.
  if (!got) return {};
  if (!row.t_start_ms) row.t_start_ms = st.col_opt_i64(0);
  if (!row.t_end_ms) row.t_end_ms = st.col_opt_i64(1);
  return {};
}

// Boxes stored with the chunk win over those of its segments. A missing page_lo makes both page
// ends come from the groups, or leaves both empty when there are none, so page_hi does not stand
// alone. The ends are the first and last group in line order, not the smallest and largest page
// number.
Status complete_ink_pages(store::Connection& conn, PassageRow& row) {
  if (row.page_lines.empty()) {
    BM_TRY(row.page_lines, segment_page_lines(conn, row.doc_id, row.seg_lo, row.seg_hi));
  }
  if (!row.page_lo) {
    if (row.page_lines.empty()) {
      row.page_hi.reset();
    } else {
      row.page_lo = row.page_lines.front().page_no;
      row.page_hi = row.page_lines.back().page_no;
    }
  }
  return {};
}

}  // namespace

Result<std::vector<store::PageLines>> segment_page_lines(store::Connection& conn, std::string_view doc_id,
                                                         int64_t seg_lo, int64_t seg_hi) {
  BM_TRY(auto st, conn.cached("SELECT ord, page_no, bbox FROM segments WHERE doc_id = ?1 AND ord "
                              "BETWEEN ?2 AND ?3 AND page_no IS NOT NULL ORDER BY ord"));
  st.bind_all(doc_id, seg_lo, seg_hi);
  std::vector<store::PageLines> groups;
  while (true) {
    BM_TRY(bool row, st.step());
    if (!row) break;
    int64_t ord = st.col_i64(0);
    int64_t page = st.col_i64(1);
    std::optional<store::BBox> box;
    // A line with a missing or unreadable box still counts towards its group's range; it only adds
    // no box.
    if (auto text = st.col_opt_text(2)) {
      if (auto parsed = store::parse_bbox_json(*text)) box = *parsed;
    }
    if (groups.empty() || groups.back().page_no != page) {
      groups.push_back(store::PageLines{page, ord, ord, {}});
    } else {
      groups.back().seg_hi = ord;
    }
    if (box) groups.back().boxes.push_back(*box);
  }
  return groups;
}

Result<std::vector<PassageRow>> query_passages(store::Connection& conn, const std::vector<int64_t>& ids) {
  if (ids.empty()) return std::vector<PassageRow>{};
  std::string sql = fmt::format("{} WHERE c.id IN ({})", kPassageSelect, store::placeholders(ids.size()));
  // The text varies with the number of ids, so it is prepared for this call and not taken from the
  // statement cache.
  BM_TRY(auto st, conn.prepare(sql));
  int i = 1;
  for (int64_t id : ids) st.bind(i++, id);
  store::RowReader reader(st);
  // The statement has no ORDER BY, so rows are gathered by id and then put in the order of the ids
  // asked for.
  std::unordered_map<int64_t, PassageRow> found;
  while (true) {
    BM_TRY(bool row, st.step());
    if (!row) break;
    BM_TRY(auto passage, read_row(reader));
    int64_t id = passage.id;
    found.emplace(id, std::move(passage));
  }

  std::vector<PassageRow> rows;
  rows.reserve(found.size());
  for (int64_t id : ids) {
    auto it = found.find(id);
    if (it == found.end()) continue;
    // An id asked for twice is answered twice.
    PassageRow row = it->second;
    // Text passages need neither completion.
    if (row.modality == store::Modality::Ink) {
      BM_TRY_STATUS(complete_ink_pages(conn, row));
    } else if (row.modality == store::Modality::Audio) {
      BM_TRY_STATUS(complete_audio_times(conn, row));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Takes the row by value so its strings can be moved out. The segment and page ranges are dropped;
// page numbers live on in page_lines.
Passage to_passage(PassageRow row) {
  Passage p;
  p.id = row.id;
  p.doc_id = std::move(row.doc_id);
  p.title = std::move(row.title);
  p.text = std::move(row.text);
  p.t_start_ms = row.t_start_ms;
  p.t_end_ms = row.t_end_ms;
  p.page_lines = std::move(row.page_lines);
  p.speaker = std::move(row.speaker);
  p.captured_at = row.captured_at;
  p.modality = row.modality;
  p.source_kind = row.source_kind;
  return p;
}

Result<std::vector<Passage>> load_passages(store::Connection& conn, const std::vector<int64_t>& ids) {
  BM_TRY(auto rows, query_passages(conn, ids));
  std::vector<Passage> out;
  out.reserve(rows.size());
  for (auto& row : rows) out.push_back(to_passage(std::move(row)));
  return out;
}

Result<std::vector<Passage>> retrieve_passages(store::ArchiveDb& archive, std::string_view question,
                                               const store::LibraryFilter& filter,
                                               const SearchScope& scope, uint64_t limit,
                                               const EmbedderHandle& embedder) {
  double boost = scope.focus_doc_id ? kFocusBoost : 0.0;
  BM_TRY(auto outcome, hybrid_search(archive, question, filter, scope, embedder, boost, true));
  // Checked after the search, so a failing search is reported even with a limit of zero.
  if (limit == 0 || outcome.hits.empty()) return std::vector<Passage>{};

  // The meaning arm alone never qualifies a hit: it always finds something.
  std::vector<int64_t> ids;
  // The limit counts qualifying hits, not hits looked at. With a limit of 2 and hits ranked 1 by
  // Vector alone, then 20, 21 and 3 by another arm, the second and fourth are kept.
  for (const auto& hit : outcome.hits) {
    if (ids.size() >= limit) break;
    bool relevant = false;
    for (const auto& [arm, rank] : hit.arm_ranks)
      if (arm != SearchArm::Vector && rank <= kRelevanceRankMax) relevant = true;
    if (relevant) ids.push_back(hit.chunk_id);
  }
  if (ids.empty()) return std::vector<Passage>{};

  // Chunks that vanished between the search and this lock are skipped, so fewer passages than ids
  // may come back.
  auto lock = archive.lock();
  return load_passages(*lock, ids);
}

}  // namespace bm::search
