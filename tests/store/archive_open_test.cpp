#include "store/archive_open.h"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "store/archive_backup.h"
#include "store/endpoints.h"
#include "store/schema_dump.h"
#include "store/settings_kv.h"
#include "store/settings_store.h"
#include "store/sources.h"
#include "store/vector_extension.h"
#include "tests/store/store_test_util.h"

namespace bm::store {
namespace {

using testing::archive_at_version;
using testing::count_rows;
using testing::exec_or_throw;
using testing::file_mode;
using testing::files_holding;
using testing::LogCapture;
using testing::query_plan;
using testing::read_file;
using testing::TempDir;
namespace fs = std::filesystem;

std::vector<fs::path> backups_in(const fs::path& data_dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(data_dir / kBackupsDirName, ec)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ArchiveOpen, NewArchiveRunsEveryMigrationInOrder) {
  TempDir tmp;
  fs::path dir = tmp / "data";
  LogCapture log;
  auto db = open_archive_in(dir);
  ASSERT_TRUE(db) << db.error().message();

  auto lock = (*db)->lock();
  EXPECT_EQ(*read_schema_version(*lock), 48);
  EXPECT_EQ(current_schema_version(), 48);

  // One event per migration, in version order, each with its name.
  std::string text = log.text();
  EXPECT_EQ(log.count("applying migration"), 48u);
  size_t at = 0;
  for (const Migration& m : archive_migrations()) {
    std::string line = fmt::format("applying migration version={} name={}", m.version, m.name);
    size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << line;
    at = found;
  }

  // A new file takes no copy; its files are private.
  EXPECT_FALSE(fs::exists(dir / kBackupsDirName));
  EXPECT_EQ(file_mode(dir), 0700);
  EXPECT_EQ(file_mode(dir / kArchiveFileName), 0600);
  EXPECT_EQ(file_mode(dir / "archive.sqlite-wal"), 0600);
  EXPECT_EQ(*lock->query_text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(*lock->query_i64("PRAGMA foreign_keys"), 1);

  auto folder = lock->prepare(
      "SELECT semantic_key, name, normalized_name, parent_id IS NULL, deleted_at IS NULL, "
      "created_at = updated_at, created_at % 1000 FROM folders WHERE id = 'system-clips'");
  ASSERT_TRUE(folder);
  ASSERT_TRUE(*folder->step());
  EXPECT_EQ(folder->col_text(0), "clips");
  EXPECT_EQ(folder->col_text(1), "Rizaz");
  EXPECT_EQ(folder->col_text(2), "clips");
  EXPECT_EQ(folder->col_i64(3), 1);
  EXPECT_EQ(folder->col_i64(4), 1);
  EXPECT_EQ(folder->col_i64(5), 1);
  EXPECT_EQ(folder->col_i64(6), 0);  // whole seconds times 1000
}

TEST(ArchiveOpen, SchemaMatchesTheCheckedInDump) {
  TempDir tmp;
  auto db = open_archive_in(tmp / "data");
  ASSERT_TRUE(db) << db.error().message();
  auto dump = describe_schema(*(*db)->lock());
  ASSERT_TRUE(dump) << dump.error().message();

  fs::path golden = fs::path(BM_SOURCE_DIR) / "tests/fixtures/store/archive_schema_v48.txt";
  if (std::getenv("BM_UPDATE_GOLDEN")) {
    std::ofstream(golden, std::ios::binary) << *dump;
  }
  std::string expected = read_file(golden);
  ASSERT_FALSE(expected.empty()) << "missing " << golden;
  EXPECT_EQ(*dump, expected) << "the stored format drifted from " << golden;
  // The dump leaves out the tables FTS5 and vec0 make for themselves.
  EXPECT_EQ(dump->find("chunks_fts_data"), std::string::npos);
  EXPECT_EQ(dump->find("vec_chunks_rowids"), std::string::npos);
}

TEST(ArchiveOpen, StartingVersionDecidesCopyAndSteps) {
  struct Case {
    const char* what;
    int64_t build_to;        // migrations applied by an older build (0: none)
    int64_t set_version;     // then user_version forced to this, when non-zero
    bool expect_backup;
    size_t expect_steps;
  };
  const Case cases[] = {
      {"current", 48, 0, false, 0},
      {"newer build", 48, 49, false, 0},
      {"version 7", 7, 0, true, 41},
      {"negative", 0, -3, false, 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    fs::path dir = tmp / "data";
    {
      Connection conn = archive_at_version(dir, c.build_to);
      if (c.set_version) exec_or_throw(conn, fmt::format("PRAGMA user_version = {}", c.set_version));
    }
    LogCapture log;
    int64_t before_s = std::time(nullptr);
    auto db = open_archive_in(dir);
    ASSERT_TRUE(db) << db.error().message();
    int64_t after_s = std::time(nullptr);
    EXPECT_EQ(log.count("applying migration"), c.expect_steps);
    auto lock = (*db)->lock();
    int64_t want = c.set_version > 48 ? c.set_version : 48;
    EXPECT_EQ(*read_schema_version(*lock), want);

    auto backups = backups_in(dir);
    if (!c.expect_backup) {
      EXPECT_TRUE(backups.empty());
      continue;
    }
    ASSERT_EQ(backups.size(), 1u);
    std::string name = backups[0].filename().string();
    bool named = false;
    for (int64_t s = before_s; s <= after_s; ++s) {
      named = named || name == backup_file_name(c.build_to, s);
    }
    EXPECT_TRUE(named) << name;
    EXPECT_EQ(file_mode(backups[0]), 0600);
  }
}

// An archive written by a build at version 8, with rows shaped as that
// version had them, upgraded to the current version.
TEST(ArchiveOpen, OldArchiveKeepsItsDataThroughTheUpgrade) {
  TempDir tmp;
  fs::path dir = tmp / "data";
  {
    Connection conn = archive_at_version(dir, 8);
    exec_or_throw(conn, R"sql(
      INSERT INTO sources(id, kind, enabled, display_name, cloud_transcribe, created_at)
        VALUES ('local-folder', 'local-folder', 1, 'Folder', 1, 1000),
               ('plaud', 'plaud', 1, 'Plaud', 0, 1000),
               ('inq', 'inq', 0, 'inq', 0, 1000);
      UPDATE sources SET last_sync_at = 555 WHERE id = 'plaud';
      INSERT INTO documents(id, source_id, external_id, title, modality, captured_at, created_at, updated_at)
        VALUES ('d1', 'local-folder', NULL,
                'Harbour Hours: The Night FerryThe Night FerryHarbour Hours: The Night Ferry',
                'audio', 10, 10, 10),
               ('d2', 'local-folder', NULL, 'Harbour Hours: The Night Ferry (edited)', 'audio', 11, 11, 11),
               ('d3', 'plaud', 'p-1',
                'Harbour Hours: The Night FerryThe Night FerryHarbour Hours: The Night Ferry',
                'audio', 12, 12, 12);
      INSERT INTO segments(doc_id, ord, text) VALUES ('d1', 0, 'hello'), ('d1', 1, 'world');
      INSERT INTO summaries(doc_id, text, model, created_at) VALUES ('d1', 'a summary', 'm1', 77);
      INSERT INTO jobs(id, kind, state, source_id, label, started_at, created_at, payload) VALUES
        ('j1', 'sync', 'done',      'plaud', 's', 100, 1, NULL),
        ('j2', 'sync', 'failed',    'plaud', 's', 300, 2, NULL),
        ('j3', 'sync', 'cancelled', 'plaud', 's', 200, 3, NULL),
        ('j4', 'fetch', 'done',     'plaud', 'f', 900, 4, NULL),
        ('j5', 'sync', 'queued',    'inq',   's', NULL, 5, NULL);
      INSERT INTO segment_edits(doc_id, page_no, ord, was, text, edited_at) VALUES ('d1', NULL, 1, 'world', 'World', 5);
    )sql");
  }
  // One more note that lives only in the write-ahead log: a second connection
  // that never checkpoints writes it and stays open through the upgrade.
  auto wal_writer = open_archive_connection(dir / kArchiveFileName);
  ASSERT_TRUE(wal_writer) << wal_writer.error().message();
  exec_or_throw(*wal_writer, R"sql(
    PRAGMA wal_autocheckpoint = 0;
    INSERT INTO documents(id, source_id, external_id, title, modality, captured_at, created_at, updated_at)
      VALUES ('in-wal', 'plaud', 'p-2', 'Only in the log', 'audio', 13, 13, 13);
  )sql");
  {
    fs::copy_file(dir / kArchiveFileName, tmp / "main-file-only.sqlite");
    auto main_only = open_archive_connection(tmp / "main-file-only.sqlite");
    ASSERT_TRUE(main_only) << main_only.error().message();
    ASSERT_EQ(count_rows(*main_only, "SELECT COUNT(*) FROM documents"), 3);
  }
  auto db = open_archive_in(dir);
  ASSERT_TRUE(db) << db.error().message();
  auto lock = (*db)->lock();
  Connection& c = *lock;

  // Rebuilt summaries: the row carried across as a plain summary.
  auto s = c.prepare("SELECT doc_id, template, text, model, vendor IS NULL, created_at FROM summaries");
  ASSERT_TRUE(s);
  ASSERT_TRUE(*s->step());
  EXPECT_EQ(s->col_text(0), "d1");
  EXPECT_EQ(s->col_text(1), "plain");
  EXPECT_EQ(s->col_text(2), "a summary");
  EXPECT_EQ(s->col_text(3), "m1");
  EXPECT_EQ(s->col_i64(4), 1);
  EXPECT_EQ(s->col_i64(5), 77);
  EXPECT_FALSE(*s->step());
  EXPECT_EQ(count_rows(c, "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'summaries_old'"), 0);

  // Sync attempts: latest started sync job of any state; none started: null.
  auto attempt = [&](const char* id) {
    auto st = c.prepare("SELECT last_sync_attempt_at FROM sources WHERE id = ?1");
    st->bind(1, id);
    EXPECT_TRUE(*st->step());
    return st->col_opt_i64(0);
  };
  EXPECT_EQ(attempt("plaud"), 300);
  EXPECT_EQ(attempt("inq"), std::nullopt);
  EXPECT_EQ(attempt("local-folder"), std::nullopt);
  EXPECT_EQ(count_rows(c, "SELECT last_sync_at FROM sources WHERE id = 'plaud'"), 555);

  // No upgrade switches a sending permission on; the old one stays.
  EXPECT_EQ(count_rows(c, "SELECT cloud_transcribe FROM sources WHERE id = 'local-folder'"), 1);
  EXPECT_EQ(count_rows(c,
                       "SELECT SUM(cloud_answer + cloud_narrate + own_server_answer + "
                       "own_server_transcribe + own_server_embed + cloud_embed) FROM sources"),
            0);

  // The corrupted title is repaired only in the folder source and only on an
  // exact match.
  EXPECT_EQ(*c.query_text("SELECT title FROM documents WHERE id = 'd1'"),
            "Harbour Hours: The Night Ferry");
  EXPECT_EQ(*c.query_text("SELECT title FROM documents WHERE id = 'd2'"),
            "Harbour Hours: The Night Ferry (edited)");
  EXPECT_EQ(*c.query_text("SELECT title FROM documents WHERE id = 'd3'"),
            "Harbour Hours: The Night FerryThe Night FerryHarbour Hours: The Night Ferry");

  // Lines and edits kept; old lines count as written.
  EXPECT_EQ(count_rows(c, "SELECT COUNT(*) FROM segments WHERE doc_id = 'd1' AND printed = 0"), 2);
  EXPECT_EQ(count_rows(c, "SELECT COUNT(*) FROM segment_edits"), 1);
  EXPECT_EQ(count_rows(c, "SELECT COUNT(*) FROM jobs"), 5);
  EXPECT_EQ(count_rows(c, "SELECT COUNT(*) FROM folders WHERE semantic_key = 'clips'"), 1);

  // The backup holds the archive as it was at version 8, the note that was
  // only in the write-ahead log included.
  auto backups = backups_in(dir);
  ASSERT_EQ(backups.size(), 1u);
  auto copy = open_archive_connection(backups[0]);
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_EQ(*read_schema_version(*copy), 8);
  EXPECT_EQ(count_rows(*copy, "SELECT COUNT(*) FROM documents"), 4);
  EXPECT_EQ(*copy->query_text("SELECT title FROM documents WHERE id = 'in-wal'"), "Only in the log");
  EXPECT_EQ(count_rows(*copy, "SELECT COUNT(*) FROM summaries"), 1);
}

// Identifier rows and settings written at version 27 come through the move
// to chunk-keyed tables: each chunk's rows in the order they were written,
// every value kept, a row whose chunk is gone left behind, the schema as a new
// archive has it, and the rows still go with their chunk.
TEST(ArchiveOpen, IdentifierRowsAndSettingsKeepTheirOrderThroughTheUpgrade) {
  TempDir tmp;
  fs::path dir = tmp / "data";
  {
    Connection conn = archive_at_version(dir, 27);
    exec_or_throw(conn, R"sql(
      INSERT INTO sources(id, kind, created_at) VALUES ('s', 'recorder', 0);
      INSERT INTO documents(id, source_id, title, modality, captured_at, created_at, updated_at)
        VALUES ('d', 's', 't', 'text', 0, 0, 0);
      INSERT INTO chunks(id, doc_id, seg_lo, seg_hi, text) VALUES (1, 'd', 0, 0, 'a'), (2, 'd', 1, 1, 'b');
      INSERT INTO chunk_identifiers(chunk_id, kind, text, norm, confidence, family, addr_lo, addr_hi)
        VALUES (2, 'ipv4', '10.0.0.9', '10.0.0.9', 1, 'v4', x'0A000009', x'0A000009');
      INSERT INTO chunk_identifiers(chunk_id, kind, text, norm, epoch_day, month, day, year_inferred,
                                    ambiguous, preferred)
        VALUES (1, 'date', '1/28', '2026-01-28', 20481, 1, 28, 1, 1, 0);
      INSERT INTO chunk_identifiers(chunk_id, kind, text, norm) VALUES (2, 'host', 'a.example', 'a.example');
      INSERT INTO chunk_identifiers(chunk_id, kind, text, norm) VALUES (1, 'vlan', 'vlan 20', '20');
      INSERT INTO meta(k, v) VALUES ('indexed_revision:d', '3'), ('doc_count', '1');
      PRAGMA foreign_keys = OFF;
      INSERT INTO chunk_identifiers(chunk_id, kind, text, norm) VALUES (99, 'host', 'gone.example', 'gone.example');
    )sql");
  }
  auto db = open_archive_in(dir);
  ASSERT_TRUE(db) << db.error().message();
  auto lock = (*db)->lock();
  Connection& c = *lock;
  auto rows = [&] {
    std::vector<std::string> out;
    auto st = c.prepare(
        "SELECT chunk_id || ' ' || ord || ' ' || kind || ' ' || text || ' ' || norm || ' ' || confidence || ' ' || "
        "ifnull(family, '-') || ' ' || iif(addr_lo IS NULL, '-', hex(addr_lo)) || ' ' || "
        "iif(addr_hi IS NULL, '-', hex(addr_hi)) || ' ' || "
        "ifnull(epoch_day, '-') || ' ' || ifnull(month, '-') || ' ' || ifnull(day, '-') || ' ' || year_inferred || "
        "' ' || ambiguous || ' ' || preferred FROM chunk_identifiers ORDER BY chunk_id, ord");
    while (*st->step()) out.push_back(st->col_text(0));
    return out;
  };
  EXPECT_EQ(rows(), (std::vector<std::string>{
                        "1 0 date 1/28 2026-01-28 0 - - - 20481 1 28 1 1 0",
                        "1 1 vlan vlan 20 20 0 - - - - - - 0 0 1",
                        "2 0 ipv4 10.0.0.9 10.0.0.9 1 v4 0A000009 0A000009 - - - 0 0 1",
                        "2 1 host a.example a.example 0 - - - - - - 0 0 1",
                    }));
  EXPECT_EQ(*c.query_text("SELECT v FROM meta WHERE k = 'indexed_revision:d'"), "3");
  EXPECT_EQ(*c.query_text("SELECT v FROM meta WHERE k = 'doc_count'"), "1");

  TempDir fresh_dir;
  auto fresh = open_archive_in(fresh_dir / "data");
  ASSERT_TRUE(fresh) << fresh.error().message();
  auto upgraded_schema = describe_schema(c);
  auto fresh_schema = describe_schema(*(*fresh)->lock());
  ASSERT_TRUE(upgraded_schema && fresh_schema);
  EXPECT_EQ(*upgraded_schema, *fresh_schema);

  exec_or_throw(c, "DELETE FROM chunks WHERE id = 2");
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_EQ(count_rows(c, "SELECT COUNT(*) FROM chunk_identifiers WHERE chunk_id = 2"), 0);
}

// An archive from before the index stopped keeping a key for a first
// revision: every document re-transcribed since it was indexed without a key
// gets its current revision, a key already there stays, and a document at its
// first revision gets none.
TEST(ArchiveOpen, UpgradeKeysTheRevisionsOfNotesIndexedWithoutOne) {
  TempDir tmp;
  fs::path dir = tmp / "data";
  {
    Connection conn = archive_at_version(dir, 29);
    exec_or_throw(conn, R"sql(
      INSERT INTO sources(id, kind, created_at) VALUES ('s', 'recorder', 0);
      INSERT INTO documents(id, source_id, title, modality, captured_at, created_at, updated_at)
        VALUES ('first', 's', 't', 'text', 0, 0, 0), ('later', 's', 't', 'text', 0, 0, 0),
               ('stale', 's', 't', 'text', 0, 0, 0), ('none', 's', 't', 'text', 0, 0, 0);
      INSERT INTO transcript_revisions(doc_id, revision, fingerprint, updated_at)
        VALUES ('first', 1, 'f', 0), ('later', 3, 'f', 0), ('stale', 4, 'f', 0);
      INSERT INTO meta(k, v) VALUES ('indexed_revision:stale', '2');
    )sql");
  }
  auto db = open_archive_in(dir);
  ASSERT_TRUE(db) << db.error().message();
  auto lock = (*db)->lock();
  std::vector<std::string> keys;
  auto st = lock->prepare("SELECT k || '=' || v FROM meta WHERE k LIKE 'indexed_revision:%' ORDER BY k");
  while (*st->step()) keys.push_back(st->col_text(0));
  EXPECT_EQ(keys, (std::vector<std::string>{"indexed_revision:later=3", "indexed_revision:stale=2"}));
}

// Watched folders walk once from the start after the upgrade, so files an
// earlier build passed over for good come in; other sources keep their place.
TEST(ArchiveOpen, UpgradeWalksEveryWatchedFolderOnceFromTheStart) {
  TempDir tmp;
  fs::path dir = tmp / "data";
  {
    Connection conn = archive_at_version(dir, 39);
    exec_or_throw(conn, R"sql(
      INSERT INTO sources(id, kind, cursor, created_at) VALUES
        ('w', 'local-folder', '{"done_through_ms":1700000000000,"at":null,"pending_through_ms":0,"covered":null}', 0),
        ('p', 'plaud', '{"page":3}', 0);
    )sql");
  }
  auto db = open_archive_in(dir);
  ASSERT_TRUE(db) << db.error().message();
  auto lock = (*db)->lock();
  auto st = lock->prepare("SELECT id || '=' || coalesce(cursor, 'null') FROM sources WHERE id IN ('w', 'p') ORDER BY id");
  std::vector<std::string> cursors;
  while (*st->step()) cursors.push_back(st->col_text(0));
  EXPECT_EQ(cursors, (std::vector<std::string>{"p={\"page\":3}", "w=null"}));
}

// The locations recorded before the upgrade carry their notes' owners after
// it, so a watched folder counts the other sources' notes under it at once,
// and a note moved since keeps its files' owner in step.
TEST(ArchiveOpen, UpgradeGivesEveryLocationItsNotesOwner) {
  TempDir tmp;
  fs::path dir = tmp / "data";
  {
    Connection conn = archive_at_version(dir, 40);
    exec_or_throw(conn, R"sql(
      INSERT INTO sources(id, kind, config, created_at) VALUES
        ('w', 'local-folder', '{"path":"/w"}', 0), ('v', 'local-folder', '{"path":"/v"}', 0), ('p', 'plaud', '{}', 0);
      INSERT INTO documents(id, source_id, title, modality, captured_at, created_at, updated_at)
        VALUES ('own', 'w', 't', 'text', 1, 1, 1), ('copy', 'v', 't', 'text', 1, 1, 1), ('rec', 'p', 't', 'audio', 1, 1, 1);
      INSERT INTO document_locations(path, doc_id, source_id, seen_at) VALUES
        ('/w/own.txt', 'own', 'w', 1), ('/w/copy.txt', 'copy', 'w', 1), ('/v/copy.txt', 'copy', 'v', 1),
        ('/w/rec.m4a', 'rec', 'w', 1);
    )sql");
  }
  auto db = open_archive_in(dir);
  ASSERT_TRUE(db) << db.error().message();
  auto lock = (*db)->lock();
  auto owners = [&] {
    auto st = lock->prepare("SELECT path || '=' || coalesce(owner_id, 'null') FROM document_locations ORDER BY path");
    std::vector<std::string> out;
    while (*st->step()) out.push_back(st->col_text(0));
    return out;
  };
  EXPECT_EQ(owners(), (std::vector<std::string>{"/v/copy.txt=v", "/w/copy.txt=v", "/w/own.txt=w", "/w/rec.m4a=p"}));
  EXPECT_EQ(get_source(*lock, "w")->document_count, 3);
  EXPECT_EQ(get_source(*lock, "v")->document_count, 1);
  exec_or_throw(*lock, "UPDATE documents SET source_id = 'w' WHERE id = 'copy'");
  EXPECT_EQ(owners(), (std::vector<std::string>{"/v/copy.txt=w", "/w/copy.txt=w", "/w/own.txt=w", "/w/rec.m4a=p"}));
  EXPECT_EQ(get_source(*lock, "v")->document_count, 1);
}

// Identifier rows waiting at the upgrade, under either key the table of new
// chunks' rows had, move to the indexed table, every value kept (a stray row
// the indexed table already holds under the same chunk and place stays as it
// was there); the table and its trigger go, and the identifier mark starts at
// the largest chunk id.
TEST(ArchiveOpen, WaitingIdentifierRowsAreIndexedAtTheUpgrade) {
  struct Case {
    int64_t version;
    const char* waiting;  // the rows waiting there, in that version's layout
  };
  const Case cases[] = {
      {30, R"sql(
        INSERT INTO chunk_identifiers_recent(chunk_id, ord, kind, text, norm, confidence, family, addr_lo, addr_hi)
          VALUES (2, 0, 'ipv4', '10.0.0.9', '10.0.0.9', 1, 'v4', x'0A000009', x'0A000009');
        INSERT INTO chunk_identifiers_recent(chunk_id, ord, kind, text, norm, epoch_day, month, day, year_inferred)
          VALUES (2, 1, 'date', '1/28', '2026-01-28', 20481, 1, 28, 1);
        INSERT INTO chunk_identifiers_recent(chunk_id, ord, kind, text, norm) VALUES (1, 0, 'host', 'b.example', 'b.example');
      )sql"},
      {31, R"sql(
        INSERT INTO chunk_identifiers_recent(place, chunk_id, ord, kind, text, norm, confidence, family, addr_lo,
                                             addr_hi)
          VALUES (8192, 2, 0, 'ipv4', '10.0.0.9', '10.0.0.9', 1, 'v4', x'0A000009', x'0A000009');
        INSERT INTO chunk_identifiers_recent(place, chunk_id, ord, kind, text, norm, epoch_day, month, day,
                                             year_inferred)
          VALUES (8193, 2, 1, 'date', '1/28', '2026-01-28', 20481, 1, 28, 1);
        INSERT INTO chunk_identifiers_recent(place, chunk_id, ord, kind, text, norm)
          VALUES (4096, 1, 0, 'host', 'b.example', 'b.example');
      )sql"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    TempDir tmp;
    fs::path dir = tmp / "data";
    {
      Connection conn = archive_at_version(dir, c.version);
      exec_or_throw(conn, R"sql(
        INSERT INTO sources(id, kind, created_at) VALUES ('s', 'recorder', 0);
        INSERT INTO documents(id, source_id, title, modality, captured_at, created_at, updated_at)
          VALUES ('d', 's', 't', 'text', 0, 0, 0);
        INSERT INTO chunks(id, doc_id, seg_lo, seg_hi, text) VALUES (1, 'd', 0, 0, 'a'), (2, 'd', 1, 1, 'b');
        INSERT INTO chunk_identifiers(chunk_id, ord, kind, text, norm) VALUES (1, 0, 'host', 'a.example', 'a.example');
      )sql");
      exec_or_throw(conn, c.waiting);
    }
    auto db = open_archive_in(dir);
    ASSERT_TRUE(db) << db.error().message();
    auto lock = (*db)->lock();
    Connection& conn = *lock;
    std::vector<std::string> rows;
    auto st = conn.prepare(
        "SELECT chunk_id || ' ' || ord || ' ' || kind || ' ' || norm || ' ' || confidence || ' ' || "
        "ifnull(family, '-') || ' ' || iif(addr_lo IS NULL, '-', hex(addr_lo)) || ' ' || ifnull(epoch_day, '-') || "
        "' ' || year_inferred FROM chunk_identifiers ORDER BY chunk_id, ord");
    while (*st->step()) rows.push_back(st->col_text(0));
    EXPECT_EQ(rows, (std::vector<std::string>{"1 0 host a.example 0 - - - 0",
                                              "2 0 ipv4 10.0.0.9 1 v4 0A000009 - 0",
                                              "2 1 date 2026-01-28 0 - - 20481 1"}));
    EXPECT_EQ(count_rows(conn, "SELECT count(*) FROM sqlite_schema WHERE name IN ('chunk_identifiers_recent', "
                               "'chunks_ad_recent')"),
              0);
    EXPECT_EQ(count_rows(conn, "SELECT v FROM meta WHERE k = 'identifiers_indexed_through'"), 2);
  }
}

// The counts kept per source, and per source and modality, are what
// counting the notes gives, after the upgrades fill them and after every
// kind of change a note goes through.
TEST(ArchiveOpen, SourceNoteCountsFollowEveryChangeOfANote) {
  TempDir tmp;
  fs::path dir = tmp / "data";
  {
    Connection conn = archive_at_version(dir, 35);
    exec_or_throw(conn, R"sql(
      INSERT INTO sources(id, kind, display_name, created_at)
        VALUES ('a', 'plaud', 'A', 1), ('b', 'inq', 'B', 1), ('c', 'recorder', 'C', 1);
      INSERT INTO documents(id, source_id, title, modality, captured_at, created_at, updated_at, starred, deleted_at)
        VALUES ('a1', 'a', 't', 'audio', 1, 1, 1, 0, NULL), ('a2', 'a', 't', 'audio', 2, 2, 2, 1, NULL),
               ('a3', 'a', 't', 'audio', 3, 3, 3, 1, 9), ('b1', 'b', 't', 'ink', 4, 4, 4, 0, 9);
    )sql");
  }
  auto db = open_archive_in(dir);
  ASSERT_TRUE(db) << db.error().message();
  auto lock = (*db)->lock();
  auto rows = [&](const std::string& sql) {
    std::vector<std::string> out;
    auto st = lock->prepare(sql);
    EXPECT_TRUE(st) << sql;
    while (st && *st->step())
      out.push_back(fmt::format("{} {} {} {}", st->col_text(0), st->col_i64(1), st->col_i64(2), st->col_i64(3)));
    return out;
  };
  const std::string kept =
      "SELECT source_id, live, trashed, starred_live FROM source_note_counts "
      "WHERE live + trashed + starred_live > 0 ORDER BY source_id";
  const std::string counted =
      "SELECT source_id, sum(deleted_at IS NULL), sum(deleted_at IS NOT NULL), "
      "sum(deleted_at IS NULL AND starred = 1) FROM documents GROUP BY source_id ORDER BY source_id";
  ASSERT_EQ(rows(kept), (std::vector<std::string>{"a 2 1 1", "b 0 1 0"})) << "filled by the upgrade";
  const std::string kept_by_modality =
      "SELECT source_id || ' ' || modality, live, trashed, starred_live FROM modality_note_counts "
      "WHERE live + trashed + starred_live > 0 ORDER BY source_id, modality";
  const std::string counted_by_modality =
      "SELECT source_id || ' ' || modality, sum(deleted_at IS NULL), sum(deleted_at IS NOT NULL), "
      "sum(deleted_at IS NULL AND starred = 1) FROM documents GROUP BY source_id, modality "
      "ORDER BY source_id, modality";
  ASSERT_EQ(rows(kept_by_modality), (std::vector<std::string>{"a audio 2 1 1", "b ink 0 1 0"}))
      << "filled by the upgrade";
  const std::pair<const char*, const char*> steps[] = {
      {"a new note", "INSERT INTO documents(id, source_id, title, modality, captured_at, created_at, updated_at) "
                     "VALUES ('c1', 'c', 't', 'audio', 5, 5, 5)"},
      {"a new note already starred and trashed",
       "INSERT INTO documents(id, source_id, title, modality, captured_at, created_at, updated_at, starred, deleted_at) "
       "VALUES ('c2', 'c', 't', 'audio', 6, 6, 6, 1, 7)"},
      {"starred", "UPDATE documents SET starred = 1 WHERE id = 'a1'"},
      {"starred again", "UPDATE documents SET starred = 1 WHERE id = 'a1'"},
      {"unstarred", "UPDATE documents SET starred = 0 WHERE id = 'a2'"},
      {"trashed", "UPDATE documents SET deleted_at = 11 WHERE id IN ('a1', 'c1')"},
      {"trashed later again", "UPDATE documents SET deleted_at = 12 WHERE id = 'a1'"},
      {"restored", "UPDATE documents SET deleted_at = NULL WHERE id IN ('a3', 'b1', 'c2')"},
      {"other columns", "UPDATE documents SET title = 'u', status = 'ready', updated_at = 20"},
      {"another modality", "UPDATE documents SET modality = 'text' WHERE id IN ('a1', 'a3', 'c2')"},
      {"moved to another source", "UPDATE documents SET source_id = 'b' WHERE id IN ('a2', 'a3')"},
      {"moved and another modality at once", "UPDATE documents SET source_id = 'c', modality = 'ink' WHERE id = 'a2'"},
      {"purged", "DELETE FROM documents WHERE id IN ('a1', 'c2')"},
      {"every note purged", "DELETE FROM documents"},
  };
  for (const auto& [what, sql] : steps) {
    SCOPED_TRACE(what);
    exec_or_throw(*lock, sql);
    EXPECT_EQ(rows(kept), rows(counted));
    EXPECT_EQ(rows(kept_by_modality), rows(counted_by_modality));
  }
  EXPECT_TRUE(rows(kept).empty());
  EXPECT_TRUE(rows(kept_by_modality).empty());
}

// After the upgrade the indexes over the lines' time, page and printed mark
// hold only the lines that have one (a text note's lines are in none of
// them), and the reads by each still go through its index and answer what
// a read of the whole table answers.
TEST(ArchiveOpen, LineIndexesHoldOnlyTheLinesTheirReadsAskFor) {
  TempDir tmp;
  fs::path dir = tmp / "data";
  {
    Connection conn = archive_at_version(dir, 36);
    exec_or_throw(conn, R"sql(
      INSERT INTO sources(id, kind, display_name, created_at) VALUES ('s', 'local-folder', 'S', 1);
      INSERT INTO documents(id, source_id, title, modality, captured_at, created_at, updated_at)
        VALUES ('talk', 's', 't', 'audio', 1, 1, 1), ('page', 's', 't', 'ink', 1, 1, 1),
               ('text', 's', 't', 'text', 1, 1, 1);
      INSERT INTO segments(doc_id, ord, t_start_ms, t_end_ms, page_no, text, printed) VALUES
        ('talk', 0, 0, 900, NULL, 'first said', 0), ('talk', 1, 1000, 1900, NULL, 'then said', 0),
        ('page', 0, NULL, NULL, 1, 'written', 0), ('page', 1, NULL, NULL, 2, 'printed', 1),
        ('text', 0, NULL, NULL, NULL, 'typed', 0), ('text', 1, NULL, NULL, NULL, 'typed too', 0);
    )sql");
  }
  auto db = open_archive_in(dir);
  ASSERT_TRUE(db) << db.error().message();
  auto lock = (*db)->lock();
  struct Read {
    const char* index;
    int64_t entries;
    const char* where;  // over segments, first line's text
    const char* answer;
  };
  const Read reads[] = {
      {"ix_seg_doc_time", 2, "doc_id = 'talk' AND t_start_ms <= 1500 ORDER BY t_start_ms DESC", "then said"},
      {"ix_seg_doc_page", 2, "doc_id = 'page' AND page_no = 2 ORDER BY ord", "printed"},
      {"ix_seg_printed", 1, "doc_id = 'page' AND printed = 1", "printed"},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(r.index);
    EXPECT_EQ(count_rows(*lock, fmt::format("SELECT sum(ncell) FROM dbstat WHERE name = '{}' AND pagetype = 'leaf'",
                                            r.index)),
              r.entries);
    const std::string sql = fmt::format("SELECT text FROM segments WHERE {} LIMIT 1", r.where);
    const std::string steps = query_plan(*lock, sql);
    EXPECT_NE(steps.find(r.index), std::string::npos) << steps;
    for (const std::string& read : {sql, fmt::format("SELECT text FROM segments NOT INDEXED WHERE {} LIMIT 1", r.where)})
      EXPECT_EQ(lock->query_text(read).value_or(std::nullopt), std::optional<std::string>(r.answer)) << read;
  }
}

// A backup that cannot be written stops the upgrade before its first step.
TEST(ArchiveOpen, FailedBackupLeavesTheArchiveAtItsVersion) {
  TempDir tmp;
  fs::path dir = tmp / "data";
  {
    Connection conn = archive_at_version(dir, 8);
    exec_or_throw(conn, "INSERT INTO sources(id, kind, enabled, display_name, created_at) "
                        "VALUES ('plaud', 'plaud', 1, 'Plaud', 1000)");
  }
  std::ofstream(dir / kBackupsDirName) << "a file where the backups folder belongs";
  LogCapture log;
  auto db = open_archive_in(dir);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind(), ErrorKind::Io);
  EXPECT_EQ(log.count("applying migration"), 0u);

  auto conn = open_archive_connection(dir / kArchiveFileName);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(*read_schema_version(*conn), 8);
  EXPECT_EQ(count_rows(*conn, "SELECT COUNT(*) FROM sources"), 1);
  EXPECT_TRUE(fs::is_regular_file(dir / kBackupsDirName));
}

TEST(ArchiveOpen, FailedMigrationStopsAtLastCommittedVersion) {
  struct Case {
    const char* what;
    std::string_view bad_sql;
    std::string db_message;
  };
  const Case cases[] = {
      {"script error", "ALTER TABLE documents ADD COLUMN peaks_error TEXT; SELEC 1;",
       "near \"SELEC\": syntax error"},
      {"foreign key", "INSERT INTO documents(id, source_id, title, modality, captured_at, "
                      "created_at, updated_at) VALUES ('x', 'nowhere', 't', 'audio', 1, 1, 1);",
       "FOREIGN KEY constraint failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    fs::path dir = tmp / "data";
    {
      Connection conn = archive_at_version(dir, 9);
      std::vector<Migration> list(archive_migrations().begin(),
                                  archive_migrations().begin() + 11);
      list.push_back({"peaks_failed", c.bad_sql, 12, false});

      auto r = migrate_archive(conn, dir, list);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::Msg);
      EXPECT_EQ(r.error().message(),
                "migration 12 (peaks_failed) failed and was rolled back: " + c.db_message);
      EXPECT_EQ(*read_schema_version(conn), 11);
      EXPECT_EQ(count_rows(conn, "SELECT COUNT(*) FROM pragma_table_info('documents') "
                                 "WHERE name = 'peaks_error'"),
                0);
      EXPECT_EQ(count_rows(conn, "SELECT COUNT(*) FROM documents"), 0);
      // No transaction is left open on the connection.
      EXPECT_TRUE(sqlite3_get_autocommit(conn.raw()));
    }
    // The next start resumes from version 11.
    auto db = open_archive_in(dir);
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_EQ(*read_schema_version(*(*db)->lock()), 48);
  }
}

TEST(ArchiveBackup, PruneKeepsThreeNewestArchiveCopies) {
  TempDir tmp;
  fs::path dir = tmp / "data";
  fs::path backups = dir / kBackupsDirName;
  fs::create_directories(backups);
  // Five older copies with distinct times and a file of another name.
  const char* names[] = {"archive-v1-100.sqlite", "archive-v2-200.sqlite", "archive-v3-300.sqlite",
                         "archive-v4-400.sqlite", "archive-v5-500.sqlite"};
  int64_t t = 1'000'000'000;
  for (const char* n : names) {
    std::ofstream(backups / n) << "x";
    struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (backups / n).c_str(), times, 0), 0);
    t += 1000;
  }
  std::ofstream(backups / "notes.txt") << "keep";
  {
    Connection conn = archive_at_version(dir, 7);
  }
  auto db = open_archive_in(dir);
  ASSERT_TRUE(db) << db.error().message();

  std::vector<std::string> left;
  for (const auto& p : backups_in(dir)) left.push_back(p.filename().string());
  ASSERT_EQ(left.size(), 4u);
  EXPECT_EQ(left[0], "archive-v4-400.sqlite");
  EXPECT_EQ(left[1], "archive-v5-500.sqlite");
  EXPECT_EQ(left[2].rfind("archive-v7-", 0), 0u);  // the new copy
  EXPECT_EQ(left[3], "notes.txt");
}

TEST(ArchiveOpen, BadPlacesAndFilesGiveErrors) {
  TempDir tmp;
  // Not an SQLite file: a database error, and the bytes are left as they were.
  fs::path dir = tmp / "data";
  fs::create_directories(dir);
  const std::string junk = "this is a shopping list, not an archive\n" + std::string(5000, 'z');
  std::ofstream(dir / kArchiveFileName, std::ios::binary) << junk;
  auto r = open_archive_in(dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Db);
  EXPECT_EQ(r.error().message(), "database: file is not a database");
  EXPECT_EQ(read_file(dir / kArchiveFileName), junk);
  EXPECT_FALSE(fs::exists(dir / "archive.sqlite-wal"));

  // A data directory that cannot exist (below a regular file, or inside
  // /proc where nothing can be created, even by root).
  std::ofstream(tmp / "plain-file") << "x";
  for (fs::path bad : {tmp / "plain-file" / "data", fs::path("/proc/self/brindlemoor-test")}) {
    SCOPED_TRACE(bad.string());
    auto e = open_archive_in(bad);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), ErrorKind::Io) << e.error().message();
  }
}

// The archive file's mappings in this process, from /proc/self/maps.
size_t mappings_of(const fs::path& file) {
  std::ifstream maps("/proc/self/maps");
  const std::string name = fs::canonical(file).string();
  size_t n = 0;
  for (std::string line; std::getline(maps, line);)
    if (line.size() > name.size() && line.ends_with(" " + name)) ++n;
  return n;
}

// SQLite drops a connection's map of the file whenever another connection
// has committed and maps it again at its next read: the quick reader, which
// reads after nearly every commit of an import, maps none of it, while the
// writer keeps its map (search reads stored vectors through it).
TEST(ArchiveOpen, TheQuickReaderLeavesTheFileUnmapped) {
  TempDir tmp;
  auto db = open_archive_in(tmp / "data");
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE((*db)->has_reader());
  const fs::path file = tmp / "data" / kArchiveFileName;
  const std::string count = "SELECT count(*) FROM meta WHERE k LIKE 'probe%'";
  for (int i = 0; i < 3; ++i) {
    {
      auto lock = (*db)->lock();
      exec_or_throw(*lock, fmt::format("INSERT INTO meta(k, v) VALUES ('probe{}', 'x')", i));
      // The pages in the file itself, where a map would reach them.
      exec_or_throw(*lock, "PRAGMA wal_checkpoint(TRUNCATE)");
      EXPECT_EQ(count_rows(*lock, count), i + 1);
    }
    EXPECT_EQ(count_rows(*(*db)->read(), count), i + 1);
  }
  EXPECT_EQ(mappings_of(file), 1u) << "only the writer's map";
  // A reader as search opens one maps the file.
  auto side = open_archive_reader(file);
  ASSERT_TRUE(side) << side.error().message();
  EXPECT_EQ(count_rows(*side, count), 3);
  EXPECT_EQ(mappings_of(file), 2u);
}

TEST(VectorExtension, AnswersAndExplainsWhenMissing) {
  TempDir tmp;
  auto db = open_archive_in(tmp / "data");
  ASSERT_TRUE(db) << db.error().message();
  auto version = check_vector_extension(**db);
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_EQ(version->rfind("v0.1.", 0), 0u) << *version;

  // The loader's own error names the file it looked for.
  auto missing = register_vector_extension_from({tmp / "nowhere" / "vec0.so"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find((tmp / "nowhere" / "vec0.so").string()),
            std::string::npos);

  // A module whose digest is not the pinned one is never loaded, even when it
  // is a working sqlite-vec: here the real one with one byte appended.
  auto real = vector_extension_candidates().front();
  std::filesystem::create_directories(tmp / "altered");
  std::filesystem::copy_file(real, tmp / "altered" / "vec0.so");
  { std::ofstream(tmp / "altered" / "vec0.so", std::ios::app | std::ios::binary) << '\0'; }
  auto altered = register_vector_extension_from({tmp / "altered" / "vec0.so"});
  ASSERT_FALSE(altered);
  EXPECT_EQ(altered.error().message().rfind((tmp / "altered" / "vec0.so").string() +
                                                " was not loaded: its SHA-256 is ", 0),
            0u)
      << altered.error().message();
  EXPECT_NE(altered.error().message().find(", but this build expects 59237308"), std::string::npos);

  // A connection opened while no extension is registered opens, but the check
  // fails with the database's message.
  sqlite3_reset_auto_extension();
  auto bare = open_archive_connection(tmp / "data" / kArchiveFileName);
  ASSERT_TRUE(register_vector_extension_from(vector_extension_candidates()));
  ASSERT_TRUE(bare) << bare.error().message();
  ArchiveDb bare_db(std::move(*bare));
  auto err = check_vector_extension(bare_db);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind(), ErrorKind::Msg);
  EXPECT_EQ(err.error().message(), "sqlite-vec is not loaded: no such function: vec_version");
}

const std::string kWithPassword = "http://me:pw-5521@127.0.0.1:18301/v1";

// A whole record as a writer stores it, with the password in a server's
// address and in both its checks.
Settings record_with_password() {
  Settings old = default_settings();
  old.hide_fillers = true;
  old.embed_endpoint_id = "box";
  ModelEndpoint box{.id = "box", .name = "Box", .base_url = kWithPassword, .model = "m", .context_tokens = 8192};
  box.speech = SpeechProbe{.supported = true, .base_url = kWithPassword, .checked_at = 5};
  box.embedding = EmbedProbe{.supported = true, .dims = 8, .base_url = kWithPassword, .model = "e", .checked_at = 6};
  old.model_endpoints = {box, ModelEndpoint{.id = "far", .name = "Far", .base_url = "https://models.example/v1",
                                            .model = "m", .context_tokens = 8192}};
  return old;
}

// A password an older build let into a server's address is taken out at the
// next open (before an upgrade's backup copies the archive): afterwards no
// file of the data folder holds it, and every other preference is kept.
TEST(ArchiveOpen, APasswordInAStoredServerAddressLeavesEveryFile) {
  const Settings old = record_with_password();
  for (int64_t version : {int64_t{8}, current_schema_version()}) {
    SCOPED_TRACE(version);
    TempDir tmp;
    fs::path dir = tmp / "data";
    {
      Connection conn = archive_at_version(dir, version);
      ASSERT_TRUE(upsert_setting(conn, kSettingsKey, serialize_settings(old)));
    }
    ASSERT_FALSE(files_holding(dir, "pw-5521").empty());  // the search below can see it

    LogCapture log;
    auto db = open_archive_in(dir);
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_EQ(backups_in(dir).size(), version == 8 ? 1u : 0u);
    EXPECT_EQ(files_holding(dir, "pw-5521"), std::vector<std::string>{});
    EXPECT_EQ(log.count("took the username and password out of stored model server addresses addresses=3"), 1u);
    Settings want = old;
    want.model_endpoints[0].base_url = want.model_endpoints[0].speech->base_url =
        want.model_endpoints[0].embedding->base_url = "http://127.0.0.1:18301/v1";
    {
      auto lock = (*db)->lock();
      auto settings = load_settings(*lock);
      ASSERT_TRUE(settings) << settings.error().message();
      EXPECT_EQ(serialize_settings(*settings), serialize_settings(want));
    }
    db->reset();
    EXPECT_EQ(files_holding(dir, "pw-5521"), std::vector<std::string>{});
    // Nothing left to take out: the next open writes nothing.
    LogCapture again;
    ASSERT_TRUE(open_archive_in(dir));
    EXPECT_EQ(again.count("took the username"), 0u);
  }
}

// A record this build cannot read (another build's theme) is shown as the
// defaults, so no server; the password in its addresses, and in the copy an
// earlier save kept aside, is taken out at the open all the same. The rest of
// each text stays as it was written, and the next save keeps the clean text.
TEST(ArchiveOpen, APasswordInAnUnreadableRecordLeavesEveryFile) {
  const std::string unreadable =
      R"({"theme":"sepia","hideFillers":true,"modelEndpoints":[{"id":"box","name":"Box",)"
      R"("baseUrl":"http://me:pw-5521@127.0.0.1:18301/v1","model":"m","contextTokens":8192,)"
      R"("speech":{"supported":true,"baseUrl":"http:\/\/me:pw-5521\u0040127.0.0.1:18301/v1","checkedAt":5}}]})";
  const std::string clean =
      R"({"theme":"sepia","hideFillers":true,"modelEndpoints":[{"id":"box","name":"Box",)"
      R"("baseUrl":"http://127.0.0.1:18301/v1","model":"m","contextTokens":8192,)"
      R"("speech":{"supported":true,"baseUrl":"http:\/\/127.0.0.1:18301/v1","checkedAt":5}}]})";
  const std::string aside = R"({"theme":"x","modelEndpoints":[{"baseUrl":"https://me:pw-5521@models.example"})";
  TempDir tmp;
  fs::path dir = tmp / "data";
  {
    Connection conn = archive_at_version(dir, current_schema_version());
    ASSERT_TRUE(upsert_setting(conn, kSettingsKey, unreadable));
    ASSERT_TRUE(upsert_setting(conn, kUnreadableSettingsKey, aside));
  }
  ASSERT_FALSE(files_holding(dir, "pw-5521").empty());

  LogCapture log;
  auto db = open_archive_in(dir);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(files_holding(dir, "pw-5521"), std::vector<std::string>{});
  EXPECT_EQ(log.count("took the username and password out of stored model server addresses addresses=3"), 1u);
  {
    auto lock = (*db)->lock();
    EXPECT_EQ(*settings_kv_get(*lock, kSettingsKey), clean);
    EXPECT_EQ(*settings_kv_get(*lock, kUnreadableSettingsKey),
              R"({"theme":"x","modelEndpoints":[{"baseUrl":"https://models.example"})");
    auto shown = load_settings(*lock);
    ASSERT_TRUE(shown) << shown.error().message();
    EXPECT_EQ(*shown, default_settings());
    ASSERT_TRUE(save_settings(*lock, default_settings()));
    EXPECT_EQ(*settings_kv_get(*lock, kUnreadableSettingsKey), clean);
  }
  db->reset();
  EXPECT_EQ(files_holding(dir, "pw-5521"), std::vector<std::string>{});
}

// Records whose shape hid a password from a reader of JSON strings: an
// address as an object key (in a record that reads, and in one that does
// not), a stray quote earlier in the text, a record cut off inside a string
// whose "@" is escaped; and passwords a URL reader finds past a tab or line
// break, across slashes a cut joins, past another scheme's backslash or a
// quote typed into them. The open before an upgrade takes them out, so the
// upgrade's backup never holds them; the save after it keeps the old text
// aside without them; no file of the data folder holds the password at any
// point after the open.
TEST(ArchiveOpen, APasswordInAnyShapeOfRecordLeavesEveryFileAndBackup) {
  struct Shape {
    const char* name;
    std::string text;
    const char* other_half = "pw-5521";  // a part of the password a cut could leave behind
  };
  const Shape shapes[] = {
      {"a key in a record that reads", R"({"hideFillers":true,"sourceCardExpanded":{"http://me:pw-5521@10.0.0.5:11434/v1":true}})"},
      {"a key in valid JSON", R"({"theme":"sepia","http://me:pw-5521@127.0.0.1:18301":{"baseUrl":"x"}})"},
      {"a stray quote", R"({"theme":"sl"ate","modelEndpoints":[{"id":"box","name":"Box","baseUrl":"http://me:pw-5521@127.0.0.1:18301/v1","model":"m","contextTokens":8192}]})"},
      {"cut off after \\u0040", R"({"theme":"x","modelEndpoints":[{"id":"box","baseUrl":"http://me:pw-5521\u0040127.0.0.1:18301/v1)"},
      // Where a URL reader finds a password that a reader of plain strings would not.
      {"a tab after the colon", R"({"modelEndpoints":[{"id":"box","name":"http:\t//me:pw-5521@h","baseUrl":"http://127.0.0.1:18301"}]})"},
      {"a tab between the slashes", R"({"modelEndpoints":[{"id":"box","model":"http:/\t/me:pw-5521@h","baseUrl":"http://127.0.0.1:18301"}]})"},
      {"a line break after the colon", R"({"modelEndpoints":[{"id":"box","embedQueryPrefix":"http:\n//me:pw-5521@h","baseUrl":"http://127.0.0.1:18301"}]})"},
      {"slashes joined by a cut", R"({"theme":"http://a@//me:pw-5521@h"})"},
      {"a backslash in another scheme", R"({"theme":"custom://me\\x:pw-5521@h"})"},
      {"a quote inside the password", R"({"theme":"x","modelEndpoints":[{"baseUrl":"http://me:pw-5521"tail-7731@10.0.0.5/v1"}]})",
       "tail-7731"},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    TempDir tmp;
    fs::path dir = tmp / "data";
    {
      Connection conn = archive_at_version(dir, 8);
      ASSERT_TRUE(upsert_setting(conn, kSettingsKey, shape.text));
    }
    ASSERT_FALSE(files_holding(dir, "pw-5521").empty());
    ASSERT_FALSE(files_holding(dir, shape.other_half).empty());

    auto db = open_archive_in(dir);
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_EQ(backups_in(dir).size(), 1u);
    EXPECT_EQ(files_holding(dir, "pw-5521"), std::vector<std::string>{});
    EXPECT_EQ(files_holding(dir, shape.other_half), std::vector<std::string>{});
    {
      auto lock = (*db)->lock();
      auto kept = settings_kv_get(*lock, kSettingsKey);
      ASSERT_TRUE(kept && *kept);
      EXPECT_EQ(endpoints::without_credentials_in_text(shape.text), **kept) << "only the password went";
      auto shown = load_settings(*lock);
      ASSERT_TRUE(shown) << shown.error().message();
      Settings changed = *shown;
      changed.translucent = true;
      ASSERT_TRUE(save_settings(*lock, changed));
    }
    EXPECT_EQ(files_holding(dir, "pw-5521"), std::vector<std::string>{});
    EXPECT_EQ(files_holding(dir, shape.other_half), std::vector<std::string>{});
    db->reset();
    EXPECT_EQ(files_holding(dir, "pw-5521"), std::vector<std::string>{});
    EXPECT_EQ(files_holding(dir, shape.other_half), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace bm::store
