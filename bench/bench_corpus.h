// Where a benchmark keeps its generated archive: under BM_BENCH_CORPUS when
// that is set, so a large corpus is built once and reused by later runs, or
// in a fresh temporary folder removed at the end. Also the library corpus
// the list, count and per-document benchmarks share.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "bench_check.h"
#include "store/archive_db.h"

namespace bm::bench {

class CorpusDir {
 public:
  explicit CorpusDir(std::string_view name) {
    namespace fs = std::filesystem;
    if (const char* kept = std::getenv("BM_BENCH_CORPUS"); kept && *kept) {
      keep_ = true;
      path_ = fs::path(kept) / name;
      fs::create_directories(path_);
    } else {
      std::string tmpl = (fs::temp_directory_path() / "bm-bench-XXXXXX").string();
      if (!::mkdtemp(tmpl.data())) std::abort();
      path_ = tmpl;
    }
  }
  ~CorpusDir() {
    std::error_code ec;
    if (!keep_) std::filesystem::remove_all(path_, ec);
  }
  CorpusDir(const CorpusDir&) = delete;
  CorpusDir& operator=(const CorpusDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool keep_ = false;
};

// The library corpus: nine device and app sources plus two watched folders;
// notes spread over the eleven sources in turn; every tenth also lies under a
// folder, every twentieth is tagged, every fiftieth is in the Trash, every
// eleventh is starred, every thirteenth is still processing and every
// seventh has no lines yet.
struct LibraryCorpusShape {
  int documents = 100'000;
  int lines_per_document = 20;
  // Ink notes get ten pages each, their first and last dated 40 days apart
  // (every third notebook also dates a middle page, read two ways).
  bool notebooks = false;
  // Every fourth note has a processing ledger naming one of four vendors.
  bool ledgers = false;
  // Every note captured at one time, as files restored from a backup keep
  // one modification time; otherwise a minute apart.
  bool one_capture_time = false;
};

// Writes the corpus into a fresh archive with set-based inserts in one
// transaction, then ANALYZE. Stops the program on any failure.
inline void build_library_corpus(store::Connection& c, const LibraryCorpusShape& shape) {
  check(c.exec("BEGIN"));
  check(c.exec(
      "INSERT INTO sources (id, kind, display_name, config, created_at) VALUES "
      "('plaud','plaud','',  '{}',0), ('hi-dock','hi-dock','','{}',0), "
      "('hi-dock-usb','hi-dock-usb','','{}',0), ('re-markable','re-markable','','{}',0), "
      "('re-markable-usb','re-markable-usb','','{}',0), ('inq','inq','','{}',0), "
      "('recorder','recorder','','{}',0), ('authored','authored','','{}',0), "
      "('sample','sample','','{}',0), "
      "('local-folder:a','local-folder','','{\"path\":\"/home/me/Notes\"}',0), "
      "('local-folder:b','local-folder','','{\"path\":\"/home/me/Work/\"}',0)"));
  const char* numbers = "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + {1} FROM n WHERE i < {0} - {1}) ";
  check(c.exec(fmt::format(
      fmt::runtime(std::string(numbers) +
      "INSERT INTO documents (id, source_id, title, modality, status, captured_at, duration_ms, "
      "starred, created_at, updated_at, deleted_at, processed_by) "
      "SELECT printf('doc-%06d', i), src.id, printf('Note %d about the harbour', (i * 7919) % {0}), "
      "CASE WHEN src.id LIKE 're-%' OR src.id = 'inq' THEN 'ink' "
      "WHEN src.id = 'authored' THEN 'text' ELSE 'audio' END, "
      "CASE WHEN i % 13 = 0 THEN 'processing' ELSE 'ready' END, "
      "1600000000000 + i * 60000 * {3}, CASE WHEN i % 3 = 0 THEN NULL ELSE (i % 3600) * 1000 END, "
      "i % 11 = 0, 1600000000000 + i * 60000, 1600000000000 + i * 60000, "
      "CASE WHEN i % 50 = 0 THEN 1700000000000 END, "
      "CASE WHEN {2} AND i % 4 = 0 THEN printf('[{{\"vendor\":\"%s\",\"payload\":\"audio\",'"
      "'\"purpose\":\"transcribe\",\"at\":1,\"model\":null,\"units\":%d,'"
      "'\"unitKind\":\"audio-seconds\"}}]', "
      "CASE (i / 4) % 4 WHEN 0 THEN 'openai' WHEN 1 THEN 'groq' WHEN 2 THEN 'deepgram' "
      "ELSE 'my_server' END, i % 600) ELSE '[]' END "
      "FROM n JOIN (SELECT column1 AS k, column2 AS id FROM (VALUES (0,'plaud'),(1,'hi-dock'),"
      "(2,'hi-dock-usb'),(3,'re-markable'),(4,'re-markable-usb'),(5,'inq'),(6,'recorder'),"
      "(7,'authored'),(8,'local-folder:a'),(9,'local-folder:b'),(10,'sample'))) src "
      "ON src.k = i % 11"),
      shape.documents, 1, shape.ledgers ? 1 : 0, shape.one_capture_time ? 0 : 1)));
  const int lines = shape.lines_per_document;
  check(c.exec(fmt::format(
      fmt::runtime(std::string(numbers) +
      "INSERT INTO segments (doc_id, ord, t_start_ms, t_end_ms, text, origin) "
      "SELECT printf('doc-%06d', i / {2}), i % {2}, (i % {2}) * 4000, (i % {2}) * 4000 + 3900, "
      "printf('line %d of the recording about the harbour, the ferry and the tide', i % {2}), "
      "'whisper-local' FROM n WHERE (i / {2}) % 7 <> 0"),
      shape.documents * lines, 1, lines)));
  check(c.exec(fmt::format(
      fmt::runtime(std::string(numbers) +
      "INSERT INTO document_locations (path, doc_id, source_id, seen_at) "
      "SELECT printf('/home/me/Notes/%d/rec-%06d.m4a', i % 40, i), printf('doc-%06d', i), "
      "'local-folder:a', i FROM n"),
      shape.documents, 10)));
  check(c.exec("INSERT INTO tags (name, created_at) VALUES ('work', 0), ('home', 0)"));
  check(c.exec(fmt::format(
      fmt::runtime(std::string(numbers) +
      "INSERT INTO document_tags (doc_id, tag) SELECT printf('doc-%06d', i), "
      "CASE WHEN i % 40 = 0 THEN 'work' ELSE 'home' END FROM n"),
      shape.documents, 20)));
  if (shape.notebooks) {
    check(c.exec(
        "WITH RECURSIVE p(no) AS (SELECT 1 UNION ALL SELECT no + 1 FROM p WHERE no < 10) "
        "INSERT INTO pages (doc_id, page_no, image_sha, image_ext, width, height) "
        "SELECT d.id, p.no, 'ab', 'png', 1404, 1872 FROM documents d JOIN sources s "
        "ON s.id = d.source_id, p WHERE s.kind IN ('re-markable', 're-markable-usb', 'inq')"));
    // Page 1 and page 10 dated; the day moves with the note so queries hit
    // windows all over the years the corpus spans.
    check(c.exec(
        "INSERT INTO page_dates (doc_id, page_no, seg_ord, text, norm, epoch_day, month, day, "
        "year_inferred, ambiguous, preferred, confidence) "
        "SELECT d.id, p.page_no, 0, 'dated', printf('%d', p.page_no), "
        "18500 + (CAST(substr(d.id, 5) AS INTEGER) % 2000) + CASE p.page_no WHEN 1 THEN 0 ELSE 40 END, "
        "1, 1, 0, 0, 1, 0 FROM documents d JOIN pages p ON p.doc_id = d.id "
        "WHERE p.page_no IN (1, 10)"));
    check(c.exec(
        "INSERT INTO page_dates (doc_id, page_no, seg_ord, text, norm, epoch_day, month, day, "
        "year_inferred, ambiguous, preferred, confidence) "
        "SELECT d.id, 5, 0, 'maybe', v.n, "
        "18520 + (CAST(substr(d.id, 5) AS INTEGER) % 2000) + v.shift, 1, 1, 0, 1, v.pref, 0 "
        "FROM documents d JOIN pages p ON p.doc_id = d.id AND p.page_no = 5, "
        "(SELECT 'a' AS n, 0 AS shift, 1 AS pref UNION ALL SELECT 'b', 3, 0) v "
        "WHERE CAST(substr(d.id, 5) AS INTEGER) % 3 = 0"));
  }
  check(c.exec("COMMIT"));
  check(c.exec("ANALYZE"));
}

}  // namespace bm::bench
