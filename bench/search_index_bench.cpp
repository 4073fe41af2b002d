// index_document throughput (segments per second) on a one-hour two-speaker
// transcript and on ten thousand short notes, chunking included, against a
// real archive on disk; and the full-text tables' own cost on the same notes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <span>
#include <filesystem>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "search/chunk.h"
#include "search/index_sweep.h"
#include "search/index_writer.h"
#include "search/reindex.h"
#include "store/archive_open.h"
#include "store/documents.h"
#include "store/segments.h"
#include "bench_check.h"
#include "temp_archive.h"

namespace {

using namespace bm;

const char* kWords[] = {"we",      "should", "move",  "the",    "router", "to",      "192.0.2.17",
                        "before",  "friday", "and",   "check",  "vlan",   "20",      "on",
                        "notes.example.com", "because", "Ann", "said", "it", "failed", "2026-03-14."};

std::string sentence(int seed, int words) {
  std::string s;
  for (int i = 0; i < words; ++i) {
    if (i) s += ' ';
    s += kWords[(seed * 7 + i * 3) % (sizeof kWords / sizeof *kWords)];
  }
  return s;
}

// When every note was captured: 2025-03-14 12:00 UTC.
constexpr int64_t kCapturedAt = 1741953600000;

struct Archive : bench::TempArchive {

  void add(const std::string& id, const char* modality, const std::vector<store::NewSegment>& lines) {
    auto lock = db->lock();
    auto st = lock->prepare(
        "INSERT INTO documents (id, source_id, title, modality, captured_at, created_at, updated_at) "
        "VALUES (?1, 'src', 'Weekly sync', ?2, ?3, 0, 0)");
    st->bind_all(id, std::string(modality), kCapturedAt);
    if (!st->run() || !store::segments::replace_all(*lock, id, lines)) std::abort();
  }
};

// Pages the archive's connection has written out since the last call: the
// steadier measure of a commit's cost on a busy machine.
int64_t pages_written(store::ArchiveDb& db) {
  int current = 0, high = 0;
  sqlite3_db_status(db.lock()->raw(), SQLITE_DBSTATUS_CACHE_WRITE, &current, &high, 1);
  return current;
}

// Chunks and indexes each document inside one transaction per document.
void index_all(store::ArchiveDb& db, std::span<const std::string> ids) {
  auto chunker = search::standard_chunker();
  for (const auto& id : ids) {
    auto lock = db.lock();
    auto tx = lock->begin();
    if (!tx || !search::index_document_with(*lock, *chunker, id) || !tx->commit()) std::abort();
  }
}

void BM_IndexHourTranscript(benchmark::State& state) {
  Archive archive;
  // Lines of about four seconds, speakers changing every few lines.
  std::vector<store::NewSegment> lines;
  for (int i = 0; i < 900; ++i) {
    store::NewSegment s;
    s.t_start_ms = i * 4000;
    s.t_end_ms = i * 4000 + 3800;
    s.speaker = (i / 3) % 2 ? "S2" : "S1";
    s.text = sentence(i, 12);
    lines.push_back(std::move(s));
  }
  archive.add("hour", "audio", lines);
  for (auto _ : state) {
    // Indexed afresh each time; re-indexing unchanged chunks writes nothing.
    state.PauseTiming();
    if (!archive.db->lock()->exec("DELETE FROM chunks")) std::abort();
    state.ResumeTiming();
    index_all(*archive.db, std::vector<std::string>{"hour"});
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 900);
}
BENCHMARK(BM_IndexHourTranscript)->Unit(benchmark::kMillisecond);

// An archive of `notes` three-line text notes, laid out for the variant (see
// the list under BM_IndexShortNotes); `ids` receives the note ids.
std::unique_ptr<Archive> short_notes_archive(int notes, int64_t variant, std::vector<std::string>& ids) {
  auto archive = std::make_unique<Archive>();
  ids.clear();
  for (int n = 0; n < notes; ++n) {
    std::vector<store::NewSegment> lines;
    for (int i = 0; i < 3; ++i) {
      store::NewSegment s;
      s.text = sentence(n + i, 8);
      lines.push_back(std::move(s));
    }
    ids.push_back("note" + std::to_string(n));
    archive->add(ids.back(), "text", lines);
  }
  auto lock = archive->db->lock();
  if (variant == 3) {
    // The identifier rows as they were laid out before: a rowid table with an
    // index on its chunk, dates in the kind-and-norm index and in an index of
    // their own by day, the settings keyed through a second index, and every
    // note's rows written with it (no identifier mark).
    if (!lock->exec("DROP TABLE chunk_identifiers;"
                    "CREATE TABLE chunk_identifiers (chunk_id INTEGER NOT NULL REFERENCES chunks(id) ON DELETE "
                    "CASCADE, ord INTEGER NOT NULL, kind TEXT NOT NULL, text TEXT NOT NULL, norm TEXT NOT NULL, "
                    "confidence INTEGER NOT NULL DEFAULT 0, family TEXT, addr_lo BLOB, addr_hi BLOB, epoch_day "
                    "INTEGER, month INTEGER, day INTEGER, year_inferred INTEGER NOT NULL DEFAULT 0, ambiguous "
                    "INTEGER NOT NULL DEFAULT 0, preferred INTEGER NOT NULL DEFAULT 1);"
                    "CREATE INDEX ix_ident_chunk ON chunk_identifiers(chunk_id);"
                    "CREATE INDEX ix_ident_norm ON chunk_identifiers(kind, norm);"
                    "CREATE INDEX ix_ident_addr ON chunk_identifiers(family, addr_lo, addr_hi) WHERE family IS NOT NULL;"
                    "CREATE INDEX ix_ident_epoch ON chunk_identifiers(epoch_day) WHERE epoch_day IS NOT NULL;"
                    "CREATE INDEX ix_ident_md ON chunk_identifiers(month, day, year_inferred) WHERE month IS NOT NULL;"
                    "CREATE TABLE meta_rowid (k TEXT PRIMARY KEY, v TEXT); INSERT INTO meta_rowid SELECT * FROM meta;"
                    "DROP TABLE meta; ALTER TABLE meta_rowid RENAME TO meta;"
                    "DELETE FROM meta WHERE k = 'identifiers_indexed_through';"))
      std::abort();
  }
  if (variant == 4 || variant == 5) {
    // What the full-text tables cost each note: without the trigram table (4),
    // without both (5). Diagnostic only: searches would miss these notes.
    std::string sql = "DROP TRIGGER chunks_ai; DROP TRIGGER chunks_ad; DROP TRIGGER chunks_au;";
    if (variant == 4)
      sql +=
          "CREATE TRIGGER chunks_ai AFTER INSERT ON chunks BEGIN INSERT INTO chunks_fts(rowid, text, "
          "header) VALUES (new.id, new.text, new.header); END;"
          "CREATE TRIGGER chunks_ad AFTER DELETE ON chunks BEGIN INSERT INTO chunks_fts(chunks_fts, "
          "rowid, text, header) VALUES ('delete', old.id, old.text, old.header); END;";
    if (!lock->exec(sql)) std::abort();
  }
  return archive;
}

void BM_IndexShortNotes(benchmark::State& state) {
  const int notes = static_cast<int>(state.range(0));
  const int64_t variant = state.range(1);
  std::vector<std::string> ids;
  search::ChunkerSlot slot;
  slot.install(search::standard_chunker());
  // Made afresh for each iteration but the ones that re-index what is there.
  std::unique_ptr<Archive> archive;
  if (variant == 6 || variant == 7) {
    archive = short_notes_archive(notes, variant, ids);
    index_all(*archive->db, ids);
  }
  int64_t pages = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (variant == 7) {
      if (!archive->db->lock()->exec("DELETE FROM chunks")) std::abort();
    } else if (variant != 6) {
      archive.reset();
      archive = short_notes_archive(notes, variant, ids);
    }
    pages_written(*archive->db);
    state.ResumeTiming();
    if (variant == 1) {
      // Each note indexed and the counts recounted after it, in its hold.
      auto chunker = search::standard_chunker();
      for (const auto& id : ids) {
        auto lock = archive->db->lock();
        auto tx = lock->begin();
        if (!tx || !search::reindex_document_with(*lock, *chunker, id) || !tx->commit()) std::abort();
      }
    } else if (variant == 2) {
      // The index worker's own path: sweeps back to back until none is left.
      search::IndexSweepMemo memo;
      while (true) {
        auto more = search::run_index_sweep(*archive->db, slot, &memo);
        if (!more) std::abort();
        if (!*more) break;
      }
    } else {
      index_all(*archive->db, ids);
    }
    state.PauseTiming();
    pages += pages_written(*archive->db);
    state.ResumeTiming();
  }
  state.counters["pages_per_note"] =
      static_cast<double>(pages) / static_cast<double>(static_cast<int64_t>(state.iterations()) * notes);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * notes * 3);
}
// 0: index_document alone, one commit a note, into a new archive as the
// full-text floor below is; 1: the same with the counts in meta recounted
// after every note; 2: the index sweep as the worker runs it; 3: as 0, with
// the identifier rows and settings laid out as before; 4 and 5: as 0 without
// the trigram table, and without both full-text tables; 6: as 0 over notes
// already indexed and unchanged; 7: as 0 into an archive whose chunks were all
// deleted just before (a whole re-index: pages come from the free list and the
// full-text tables merge over the deleted rows).
// Rates are per second of CPU time; Time is the wall clock of one iteration.
BENCHMARK(BM_IndexShortNotes)
    ->Args({10000, 0})
    ->Args({10000, 7})
    ->Args({10000, 6})
    ->Args({10000, 3})
    ->Args({10000, 4})
    ->Args({10000, 5})
    ->Args({10000, 1})
    ->Args({10000, 2})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// Re-indexing one short note in an archive that holds 200,000 vectors: the
// whole re-index as it runs now (0) beside the former removal of the note's
// vectors alone (1), one statement with an IN list that vec_chunks answers by
// reading every stored vector.
void BM_ReindexBesideVectors(benchmark::State& state) {
  static Archive archive;
  static bool filled = false;
  if (!filled) {
    auto lock = archive.db->lock();
    if (!lock->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000) "
                    "INSERT INTO vec_chunks (chunk_id, embedding) SELECT 1000000 + i, zeroblob(1536) FROM n"))
      std::abort();
    filled = true;
  }
  std::vector<store::NewSegment> lines(3);
  for (int i = 0; i < 3; ++i) lines[static_cast<size_t>(i)].text = sentence(i, 8);
  if (state.range(0) == 0) archive.add("note", "text", lines);
  for (auto _ : state) {
    if (state.range(0) == 0) {
      index_all(*archive.db, std::vector<std::string>{"note"});
      continue;
    }
    auto lock = archive.db->lock();
    auto tx = lock->begin();
    if (!tx || !lock->exec("DELETE FROM vec_chunks WHERE chunk_id IN (SELECT id FROM chunks WHERE doc_id = 'note')"))
      std::abort();
  }
}
BENCHMARK(BM_ReindexBesideVectors)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20);

constexpr int kFloorNotes = 10'000;

// The floor's rows: each note's one chunk as the program makes it from the
// notes short_notes_archive writes (its three lines, and the header of title,
// capture date and source), so both index the same text.
struct FloorRow {
  std::string text;
  std::string header;
};

std::vector<FloorRow> floor_rows() {
  search::ChunkDocument document;
  document.title = "Weekly sync";
  document.captured_at = kCapturedAt;
  document.source_kind = store::SourceKind::Recorder;
  std::vector<FloorRow> rows;
  for (int n = 0; n < kFloorNotes; ++n) {
    std::vector<search::ChunkSegment> lines(3);
    for (int i = 0; i < 3; ++i) {
      lines[i].ord = i;
      lines[i].text = sentence(n + i, 8);
    }
    auto chunks = search::chunk_document(document, lines, {});
    if (chunks.size() != 1) std::abort();
    rows.push_back({std::move(chunks[0].text), std::move(chunks[0].header)});
  }
  return rows;
}

// A new archive holding the floor's bare table of chunk texts and the chosen
// full-text tables (0 none, 1 the word table, 2 the word and trigram tables),
// made as the archive's are, with their insert trigger. Beside the notes, it
// first holds the notes the program indexes (short_notes_archive), written on
// the same connection: each commit's work in SQLite's page cache grows with
// the pages it holds, and the program's cache holds the notes.
std::unique_ptr<Archive> floor_archive(int tables, bool beside_notes = false) {
  std::vector<std::string> note_ids;
  auto archive = beside_notes ? short_notes_archive(kFloorNotes, 0, note_ids) : std::make_unique<Archive>();
  auto lock = archive->db->lock();
  std::string sql = "CREATE TABLE floor_chunks (id INTEGER PRIMARY KEY, doc_id TEXT NOT NULL, text TEXT, header TEXT);"
                    "CREATE INDEX ix_floor_doc ON floor_chunks(doc_id);";
  std::string body;
  if (tables >= 1) {
    sql += "CREATE VIRTUAL TABLE floor_fts USING fts5(text, header, content='floor_chunks', content_rowid='id', "
           "tokenize='unicode61 remove_diacritics 2');";
    body += "INSERT INTO floor_fts(rowid, text, header) VALUES (new.id, new.text, new.header);";
  }
  if (tables >= 2) {
    sql += "CREATE VIRTUAL TABLE floor_tri USING fts5(text, content='floor_chunks', content_rowid='id', "
           "tokenize='trigram');";
    body += "INSERT INTO floor_tri(rowid, text) VALUES (new.id, new.text);";
  }
  if (!body.empty()) sql += "CREATE TRIGGER floor_ai AFTER INSERT ON floor_chunks BEGIN " + body + " END;";
  if (!lock->exec(sql)) std::abort();
  return archive;
}

// Writes rows [from, to) into the floor's table, `per_commit` notes a commit.
void write_floor(store::ArchiveDb& db, const std::vector<FloorRow>& rows, int per_commit, int from = 0,
                 int to = kFloorNotes) {
  for (int n = from; n < to; n += per_commit) {
    auto lock = db.lock();
    auto tx = lock->begin();
    auto st = lock->cached("INSERT INTO floor_chunks (doc_id, text, header) VALUES (?1, ?2, ?3)");
    if (!tx || !st) std::abort();
    for (int k = n; k < std::min(to, n + per_commit); ++k) {
      const FloorRow& row = rows[static_cast<size_t>(k)];
      st->bind_all("note" + std::to_string(k), row.text, row.header);
      if (!st->run()) std::abort();
      st->reset();
    }
    if (!tx->commit()) std::abort();
  }
}

// What the full-text tables cost by themselves: the same ten thousand short
// notes written into a bare table of chunk texts on the archive's connection,
// with full-text tables made as the archive's are, with their insert trigger,
// and no other work. Arguments: the tables (0 none, 1 the word table, 2 the
// word and trigram tables) and notes per commit (1 is how the program commits;
// the larger counts show what no commit policy can go below).
void BM_FullTextFloor(benchmark::State& state) {
  const int tables = static_cast<int>(state.range(0));
  const int per_commit = static_cast<int>(state.range(1));
  const auto rows = floor_rows();
  int64_t pages = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto archive = floor_archive(tables);
    pages_written(*archive->db);
    state.ResumeTiming();
    write_floor(*archive->db, rows, per_commit);
    state.PauseTiming();
    pages += pages_written(*archive->db);
    archive.reset();
    state.ResumeTiming();
  }
  state.counters["pages_per_note"] =
      static_cast<double>(pages) / static_cast<double>(static_cast<int64_t>(state.iterations()) * kFloorNotes);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFloorNotes * 3);
}
BENCHMARK(BM_FullTextFloor)
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({2, 8})
    ->Args({2, 100})
    ->Args({2, 10000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);


double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The floor's rows are the chunks the program wrote, text and header.
void require_floor_rows_match(store::ArchiveDb& db, const std::vector<FloorRow>& rows) {
  auto lock = db.lock();
  auto st = lock->prepare("SELECT text, header FROM chunks ORDER BY id");
  bench::require(st.has_value(), "the chunks can be read");
  size_t n = 0;
  while (true) {
    auto row = st->step();
    bench::require(row.has_value(), "the chunks can be read");
    if (!*row) break;
    bench::require(n < rows.size() && st->col_text(0) == rows[n].text && st->col_text(1) == rows[n].header,
                   "the floor writes the program's chunk texts and headers");
    ++n;
  }
  bench::require(n == rows.size(), "the program wrote a chunk for every note");
}

// The program (as BM_IndexShortNotes/10000/0) and the full-text floor (as
// BM_FullTextFloor/2/1), each into a new archive of the same ten thousand
// notes, in slices of kSliceNotes notes taken in turns (in rotating order), so
// that both meet the same machine: on a shared machine the speed of the same
// code drifts over seconds, more than the gap being measured. share is the
// floor's CPU time over the program's, over all turns, and least_share the
// least of one turn. The floor also runs in an archive that holds the notes,
// as the program's does (notes_share): the part of the gap that is SQLite's
// commit work growing with the pages its cache holds. Rates are lines per
// second of this thread's CPU time.
constexpr int kSliceNotes = 250;

void BM_IndexBesideFloor(benchmark::State& state) {
  const auto rows = floor_rows();
  std::vector<std::string> ids;
  double floor_s = 0, notes_floor_s = 0, program_s = 0, least_share = 1e9;
  for (auto _ : state) {
    state.PauseTiming();
    auto program_archive = short_notes_archive(kFloorNotes, 0, ids);
    auto new_floor_archive = floor_archive(2);
    auto notes_floor_archive = floor_archive(2, true);
    state.ResumeTiming();
    std::array<double, 3> spent{};
    for (int from = 0; from < kFloorNotes; from += kSliceNotes) {
      const int to = std::min(kFloorNotes, from + kSliceNotes);
      for (int k = 0; k < 3; ++k) {
        const int which = (k + from / kSliceNotes) % 3;
        const double t0 = thread_cpu_seconds();
        if (which == 2)
          index_all(*program_archive->db,
                    std::span(ids).subspan(static_cast<size_t>(from), static_cast<size_t>(to - from)));
        else
          write_floor(*(which == 0 ? new_floor_archive : notes_floor_archive)->db, rows, 1, from, to);
        spent[static_cast<size_t>(which)] += thread_cpu_seconds() - t0;
      }
    }
    state.PauseTiming();
    require_floor_rows_match(*program_archive->db, rows);
    state.ResumeTiming();
    floor_s += spent[0];
    notes_floor_s += spent[1];
    program_s += spent[2];
    least_share = std::min(least_share, spent[0] / spent[2]);
  }
  const double lines = static_cast<double>(state.iterations()) * kFloorNotes * 3;
  state.counters["floor_lines_per_s"] = lines / floor_s;
  state.counters["notes_floor_lines_per_s"] = lines / notes_floor_s;
  state.counters["program_lines_per_s"] = lines / program_s;
  state.counters["share"] = floor_s / program_s;
  state.counters["least_share"] = least_share;
  state.counters["notes_share"] = notes_floor_s / program_s;
}
BENCHMARK(BM_IndexBesideFloor)->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace

BENCHMARK_MAIN();
