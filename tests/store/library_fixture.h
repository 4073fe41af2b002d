// Row builders for the documents, sources, lines and filter tests: they write
// the exact stored values a case needs straight into a real archive.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "store/archive_db.h"

namespace bm::store::testing {

// Runs one statement with bound arguments; a failure throws with its text.
template <typename... A>
void run_sql(Connection& conn, std::string_view sql, const A&... args) {
  // The statement is prepared and run once per call. A failure in prepare and a failure in run
  // both throw with the SQL attached, so a broken fixture names the statement at fault.
  auto st = conn.prepare(sql);
  if (!st) throw std::runtime_error(st.error().message() + " in: " + std::string(sql));
  // Arguments fill ?1, ?2 and so on by position; a placeholder used twice in the SQL takes one
  // argument.
  st->bind_all(args...);
  auto ok = st->run();
  if (!ok) throw std::runtime_error(ok.error().message() + " in: " + std::string(sql));
}

// The id doubles as display_name through the repeated ?1.
inline void add_source(Connection& conn, const std::string& id, const std::string& kind,
                       const std::string& config = "{}", bool enabled = false) {
  run_sql(conn,
          "INSERT INTO sources (id, kind, enabled, display_name, config, created_at) "
          "VALUES (?1, ?2, ?3, ?1, ?4, 0)",
          id, kind, enabled, config);
}

// Defaults describe a ready audio document that is not deleted, so a case names just the fields it
// cares about. Callers use designated initializers, which must follow declaration order: moving
// title below modality would stop them compiling.
struct DocSpec {
  std::string title = "Untitled";
  std::string modality = "audio";
  std::string status = "ready";
  int64_t captured_at = 1000;
  int64_t created_at = 1000;
  std::optional<int64_t> duration_ms;
  bool starred = false;
  // Empty binds NULL; a value puts the document in the Trash.
  std::optional<int64_t> deleted_at;
};

// Ten arguments fill eleven columns, because ?9 writes created_at into updated_at too. A case that
// needs the two times to differ has to update the row afterwards.
inline void add_doc(Connection& conn, const std::string& id, const std::string& source_id,
                    const DocSpec& d = {}) {
  run_sql(conn,
          "INSERT INTO documents (id, source_id, title, modality, status, captured_at, "
          "duration_ms, starred, created_at, updated_at, deleted_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9, ?10)",
          id, source_id, d.title, d.modality, d.status, d.captured_at, d.duration_ms, d.starred,
          d.created_at, d.deleted_at);
}

// Lines with ord 0, 1, 2 ... in the given order.
inline void add_lines(Connection& conn, const std::string& doc_id,
                      const std::vector<std::string>& texts) {
  // Numbering restarts at 0 on each call, so a second call for the same document repeats ord
  // values instead of appending.
  for (size_t i = 0; i < texts.size(); ++i)
    run_sql(conn, "INSERT INTO segments (doc_id, ord, text) VALUES (?1, ?2, ?3)", doc_id,
            static_cast<int64_t>(i), texts[i]);
}

inline void add_location(Connection& conn, const std::string& path, const std::string& doc_id,
                         const std::string& source_id, int64_t seen_at = 1) {
  run_sql(conn,
          "INSERT INTO document_locations (path, doc_id, source_id, seen_at) VALUES (?1, ?2, ?3, ?4)",
          path, doc_id, source_id, seen_at);
}

inline void add_tag(Connection& conn, const std::string& doc_id, const std::string& tag) {
  // Several documents may share a tag, so a name already present is skipped here. The link row
  // below has no such clause.
  run_sql(conn, "INSERT OR IGNORE INTO tags (name, created_at) VALUES (?1, 0)", tag);
  run_sql(conn, "INSERT INTO document_tags (doc_id, tag) VALUES (?1, ?2)", doc_id, tag);
}

}  // namespace bm::store::testing
