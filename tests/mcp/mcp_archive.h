// A seeded, indexed archive for the tool server tests: shared, unshared and
// nested watched-folder sources, notes that must stay hidden (trashed, of an
// unshared source, a copy inside an unshared folder) and notes that may be
// shown, every one holding the word "harbour". Times are read in a fixed zone.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcp/mcp_json.h"
#include "search/index_writer.h"
#include "store/archive_db.h"
#include "tests/store/store_test_util.h"

namespace bm::mcp::testing {

// UTC+1 without daylight saving; needs no zone database.
inline void use_fixed_zone() {
  ::setenv("TZ", "CET-1", 1);
  ::tzset();
}

// Every seeded line is written by position as {start, end, page, speaker, text}. Three
// neighbouring members share one type, so reordering them would still compile and put times where
// pages belong. Start and end are milliseconds; an unset member means the line has no such value.
struct SeedSegment {
  std::optional<int64_t> start, end, page;
  std::optional<std::string> speaker;
  std::string text;
};

inline void run(store::ArchiveDb& db, const std::string& sql) {
  // The lock lasts for this one call, so tests can run an update between two tool calls.
  auto lock = db.lock();
  store::testing::exec_or_throw(*lock, sql);
}

inline void add_source(store::ArchiveDb& db, const std::string& id, const std::string& kind,
                       const std::string& name, bool shared, bool enabled = true,
                       const std::string& config = "{}") {
  auto lock = db.lock();
  // The shared flag is stored in the cloud_answer column, so a test can withdraw sharing from
  // every source with one UPDATE of that column.
  auto st = lock->prepare(
      "INSERT INTO sources (id, kind, display_name, cloud_answer, enabled, config, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0)");
  st->bind_all(id, kind, name, shared ? 1 : 0, enabled ? 1 : 0, config);
  // ASSERT_TRUE returns from this helper alone. The test that called it goes on with the failure
  // recorded.
  ASSERT_TRUE(st->run()) << lock->errmsg();
}

// A note, its lines, and one chunk per line in the index.
inline void add_note(store::ArchiveDb& db, const std::string& id, const std::string& source,
                     const std::string& title, int64_t captured_at,
                     const std::vector<SeedSegment>& lines, const std::string& modality = "audio",
                     bool trashed = false, std::optional<int64_t> duration = std::nullopt,
                     std::optional<int64_t> pages = std::nullopt) {
  // One lock covers the document, its segments and the index entries of the note.
  auto lock = db.lock();
  // ?5 is bound once and used three times: captured, created and updated time are the same.
  auto st = lock->prepare(
      "INSERT INTO documents (id, source_id, title, modality, status, captured_at, duration_ms, "
      "page_count, created_at, updated_at, deleted_at) VALUES (?1, ?2, ?3, ?4, 'ready', ?5, ?6, ?7, "
      "?5, ?5, ?8)");
  // A trashed note differs only in deleted_at, which takes the capture time. Its lines and chunks
  // are written as for any other note, so a tool that hides it must do so by filtering.
  st->bind_all(id, source, title, modality, captured_at, duration, pages,
               trashed ? std::optional<int64_t>(captured_at) : std::nullopt);
  ASSERT_TRUE(st->run()) << lock->errmsg();
  std::vector<search::Chunk> chunks;
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& l = lines[i];
    auto seg = lock->prepare(
        "INSERT INTO segments (doc_id, ord, t_start_ms, t_end_ms, page_no, speaker, text) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    // ord counts from 0 and is the number the chunk's seg_lo and seg_hi refer to.
    seg->bind_all(id, static_cast<int64_t>(i), l.start, l.end, l.page, l.speaker, l.text);
    ASSERT_TRUE(seg->run()) << lock->errmsg();
    search::Chunk c;
    c.doc_id = id;
    // Low and high bound are equal because each chunk covers exactly one line.
    c.seg_lo = c.seg_hi = static_cast<int64_t>(i);
    c.t_start_ms = l.start;
    c.t_end_ms = l.end;
    // Page range and page_lines are set together or not at all. The line of p1 gives pages 2 to 2,
    // with segment 0 on page 2.
    if (l.page) {
      c.page_lo = c.page_hi = l.page;
      c.page_lines = {store::PageLines{*l.page, c.seg_lo, c.seg_hi, {}}};
    }
    c.text = l.text;
    chunks.push_back(std::move(c));
  }
  // Indexing comes after the loop, once all segments are stored, and gets the chunks of the whole
  // note in one call.
  auto ids = search::index_document(*lock, id, chunks);
  ASSERT_TRUE(ids) << ids.error().message();
}

inline void add_location(store::ArchiveDb& db, const std::string& path, const std::string& doc,
                         const std::string& source) {
  auto lock = db.lock();
  auto st = lock->prepare(
      "INSERT INTO document_locations (path, doc_id, source_id, seen_at) VALUES (?1, ?2, ?3, 0)");
  st->bind_all(path, doc, source);
  ASSERT_TRUE(st->run()) << lock->errmsg();
}

// 2023-11-14 22:13:20 UTC, 23:13 in the fixed zone.
inline constexpr int64_t kT0 = 1'700'000'000'000;

// Visible: r1 (recording), w1 (written), f1 (shared folder), p1 (handwriting).
// Hidden: r2 (trashed), t1 (unshared tablet), f2 (also in the unshared
// folder nested inside the shared one).
inline void seed_sharing_archive(store::ArchiveDb& db) {
  add_source(db, "rec", "recorder", "Recorder", true);
  add_source(db, "tab", "re-markable", "Tablet", false);
  add_source(db, "ink", "inq", "Pen", true);
  // Switched off and without notes: the one source that the tools are expected to leave out of
  // their lists.
  add_source(db, "idle", "hi-dock", "Idle dock", false, false);
  // The empty display name is deliberate; results for w1 must carry it as an empty string.
  add_source(db, "own", "authored", "", true);
  add_source(db, "fa", "local-folder", "Folder A", true, true, R"({"path":"/data/a/"})");
  add_source(db, "fb", "local-folder", "Folder B", false, true, R"({"path":"/data/a/b"})");
  // Times that read well on a clock: 3'723'000 ms is 1:02:03 and the duration of 3'730'000 ms is
  // 1:02:10. Capture times of the notes lie one second apart, so r1 is the oldest and newest-first
  // order is definite.
  add_note(db, "r1", "rec", "Harbour meeting", kT0,
           {{0, 7'000, std::nullopt, "S1", "We met at the harbour <early> & \"late\""},
            {3'723'000, 3'730'000, std::nullopt, "S2", "The harbour master's reply"}},
           "audio", false, 3'730'000);
  // Only S1 gets a name; S2 stays a bare label, so both cases can be checked on one note.
  run(db, "INSERT INTO speaker_names (doc_id, label, name) VALUES ('r1', 'S1', 'Ada')");
  add_note(db, "r2", "rec", "Trashed harbour", kT0 + 1000, {{0, 1000, std::nullopt, std::nullopt, "harbour in the trash"}},
           "audio", true);
  add_note(db, "t1", "tab", "Tablet harbour", kT0 + 2000, {{std::nullopt, std::nullopt, 1, std::nullopt, "harbour on the tablet"}},
           "ink");
  add_note(db, "p1", "ink", "Pen harbour", kT0 + 3000,
           {{std::nullopt, std::nullopt, 2, std::nullopt, "harbour sketch by pen"}}, "ink", false,
           std::nullopt, 2);
  add_note(db, "w1", "own", "Written harbour", kT0 + 4000,
           {{std::nullopt, std::nullopt, std::nullopt, std::nullopt, "First harbour line\r\n\n  \nSecond line\n"}},
           "text");
  add_note(db, "f1", "fa", "Folder harbour", kT0 + 5000, {{std::nullopt, std::nullopt, std::nullopt, std::nullopt, "harbour file in a"}},
           "text");
  add_note(db, "f2", "fa", "Nested harbour", kT0 + 6000, {{std::nullopt, std::nullopt, std::nullopt, std::nullopt, "harbour file in b"}},
           "text");
  add_location(db, "/data/a/x.txt", "f1", "fa");
  // f2 belongs to the shared source fa, and only this path places it in the unshared folder
  // /data/a/b. A check of the source id alone would show it.
  add_location(db, "/data/a/b/y.txt", "f2", "fa");
}

}  // namespace bm::mcp::testing
