// The SQL of every schema step, in order. This is a stored format: once a
// step has shipped its text never changes; a new shape is a new step.
#include "store/migrations.h"

namespace bm::store {

namespace {

constexpr std::string_view kSourceLayer = R"sql(
-- Everything that cannot be recomputed: sources, notes, lines, pages, the
-- user's choices and the job queue.
CREATE TABLE sources (
  id               TEXT PRIMARY KEY,
  kind             TEXT NOT NULL,
  enabled          INT  NOT NULL DEFAULT 0,
  cursor           TEXT,
  last_sync_at     INT,
  display_name     TEXT NOT NULL DEFAULT '',
  config           TEXT NOT NULL DEFAULT '{}',
  cloud_transcribe INT  NOT NULL DEFAULT 0,
  cloud_answer     INT  NOT NULL DEFAULT 0,
  sync_status      TEXT NOT NULL DEFAULT 'never',
  last_error       TEXT,
  created_at       INT  NOT NULL
);

CREATE TABLE documents (
  id           TEXT PRIMARY KEY,
  source_id    TEXT NOT NULL REFERENCES sources(id),
  external_id  TEXT,
  title        TEXT NOT NULL,
  modality     TEXT NOT NULL,
  status       TEXT NOT NULL DEFAULT 'pending',
  captured_at  INT  NOT NULL,
  duration_ms  INT,
  page_count   INT,
  processed_by TEXT NOT NULL DEFAULT '[]',
  media_sha    TEXT,
  media_ext    TEXT,
  peaks_sha    TEXT,
  byte_size    INT,
  lang         TEXT,
  starred      INT  NOT NULL DEFAULT 0,
  error        TEXT,
  created_at   INT  NOT NULL,
  updated_at   INT  NOT NULL,
  deleted_at   INT
);
-- A remote item listed again updates its row; notes without an external id
-- are not constrained.
CREATE UNIQUE INDEX ux_doc_ext ON documents(source_id, external_id) WHERE external_id IS NOT NULL;
CREATE INDEX ix_doc_captured ON documents(deleted_at, captured_at DESC);
CREATE INDEX ix_doc_status ON documents(status) WHERE status <> 'ready';
CREATE INDEX ix_doc_source ON documents(source_id, captured_at DESC);

CREATE TABLE segments (
  id         INTEGER PRIMARY KEY,
  doc_id     TEXT NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
  ord        INT  NOT NULL,
  t_start_ms INT,
  t_end_ms   INT,
  page_no    INT,
  bbox       TEXT,
  speaker    TEXT,
  text       TEXT NOT NULL,
  confidence REAL,
  origin     TEXT NOT NULL DEFAULT 'whisper-local'
);
CREATE UNIQUE INDEX ux_seg_doc_ord ON segments(doc_id, ord);
CREATE INDEX ix_seg_doc_time ON segments(doc_id, t_start_ms);
CREATE INDEX ix_seg_doc_page ON segments(doc_id, page_no, ord);

CREATE TABLE pages (
  doc_id      TEXT NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
  page_no     INT  NOT NULL,
  image_sha   TEXT NOT NULL,
  image_ext   TEXT NOT NULL,
  width       INT  NOT NULL,
  height      INT  NOT NULL,
  strokes_sha TEXT,
  PRIMARY KEY (doc_id, page_no)
);

CREATE TABLE speaker_names (
  doc_id TEXT NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
  label  TEXT NOT NULL,
  name   TEXT NOT NULL,
  PRIMARY KEY (doc_id, label)
);

CREATE TABLE tags (
  name       TEXT PRIMARY KEY,
  created_at INT NOT NULL
);

CREATE TABLE document_tags (
  doc_id TEXT NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
  tag    TEXT NOT NULL REFERENCES tags(name) ON DELETE CASCADE,
  PRIMARY KEY (doc_id, tag)
);
CREATE INDEX ix_doctag_tag ON document_tags(tag);

CREATE TABLE settings (
  k TEXT PRIMARY KEY,
  v TEXT NOT NULL
);

CREATE TABLE jobs (
  id          TEXT PRIMARY KEY,
  kind        TEXT NOT NULL,
  state       TEXT NOT NULL,
  doc_id      TEXT REFERENCES documents(id) ON DELETE CASCADE,
  source_id   TEXT REFERENCES sources(id),
  label       TEXT NOT NULL,
  done        INT  NOT NULL DEFAULT 0,
  total       INT,
  unit        TEXT NOT NULL DEFAULT '',
  priority    INT  NOT NULL DEFAULT 0,
  attempts    INT  NOT NULL DEFAULT 0,
  started_at  INT,
  finished_at INT,
  error       TEXT,
  created_at  INT  NOT NULL
);
CREATE INDEX ix_jobs_pending ON jobs(state, priority DESC, created_at) WHERE state IN ('queued', 'running');

-- First shape: one summary per note (rebuilt by the summaries step).
CREATE TABLE summaries (
  doc_id     TEXT PRIMARY KEY REFERENCES documents(id) ON DELETE CASCADE,
  text       TEXT NOT NULL,
  model      TEXT NOT NULL,
  created_at INT  NOT NULL
);

CREATE TABLE chats (
  id         TEXT PRIMARY KEY,
  doc_id     TEXT REFERENCES documents(id) ON DELETE CASCADE,
  title      TEXT NOT NULL DEFAULT '',
  created_at INT  NOT NULL,
  updated_at INT  NOT NULL
);

CREATE TABLE chat_messages (
  id         INTEGER PRIMARY KEY,
  chat_id    TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
  role       TEXT NOT NULL,
  text       TEXT NOT NULL,
  citations  TEXT NOT NULL DEFAULT '[]',
  created_at INT  NOT NULL
);
CREATE INDEX ix_msg_chat ON chat_messages(chat_id, id);
)sql";

constexpr std::string_view kIndexLayer = R"sql(
-- Derivable from the source layer; may be dropped and rebuilt at any time.
CREATE TABLE chunks (
  id         INTEGER PRIMARY KEY,
  doc_id     TEXT NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
  seg_lo     INT  NOT NULL,
  seg_hi     INT  NOT NULL,
  t_start_ms INT,
  t_end_ms   INT,
  page_lo    INT,
  page_hi    INT,
  bbox_json  TEXT,
  text       TEXT NOT NULL,
  header     TEXT NOT NULL DEFAULT ''
);
CREATE INDEX ix_chunk_doc ON chunks(doc_id, seg_lo);

-- External content: the text is stored once, in chunks; the triggers below
-- are the only writers, and they hand 'delete' exactly what was indexed.
CREATE VIRTUAL TABLE chunks_fts USING fts5(
  text, header,
  content='chunks', content_rowid='id',
  tokenize='unicode61 remove_diacritics 2'
);
CREATE VIRTUAL TABLE chunks_tri USING fts5(
  text,
  content='chunks', content_rowid='id',
  tokenize='trigram'
);

CREATE TRIGGER chunks_ai AFTER INSERT ON chunks BEGIN
  INSERT INTO chunks_fts(rowid, text, header) VALUES (new.id, new.text, new.header);
  INSERT INTO chunks_tri(rowid, text) VALUES (new.id, new.text);
END;

CREATE TRIGGER chunks_ad AFTER DELETE ON chunks BEGIN
  INSERT INTO chunks_fts(chunks_fts, rowid, text, header) VALUES ('delete', old.id, old.text, old.header);
  INSERT INTO chunks_tri(chunks_tri, rowid, text) VALUES ('delete', old.id, old.text);
END;

CREATE TRIGGER chunks_au AFTER UPDATE ON chunks BEGIN
  INSERT INTO chunks_fts(chunks_fts, rowid, text, header) VALUES ('delete', old.id, old.text, old.header);
  INSERT INTO chunks_tri(chunks_tri, rowid, text) VALUES ('delete', old.id, old.text);
  INSERT INTO chunks_fts(rowid, text, header) VALUES (new.id, new.text, new.header);
  INSERT INTO chunks_tri(rowid, text) VALUES (new.id, new.text);
END;

CREATE TABLE meta (
  k TEXT PRIMARY KEY,
  v TEXT
);
)sql";

constexpr std::string_view kVectorIndex = R"sql(
-- One 384-wide float vector per chunk: the width of the local embedding model.
CREATE VIRTUAL TABLE vec_chunks USING vec0(
  chunk_id INTEGER PRIMARY KEY,
  embedding float[384]
);
)sql";

constexpr std::string_view kVectorBlob = R"sql(
-- The same vectors as plain rows, for ranking a pre-filtered candidate set by
-- id. Left empty: the embed job fills it.
CREATE TABLE chunk_vec_blob (
  chunk_id  INTEGER PRIMARY KEY REFERENCES chunks(id) ON DELETE CASCADE,
  embedding BLOB NOT NULL
);
)sql";

constexpr std::string_view kJobPayload = R"sql(
ALTER TABLE jobs ADD COLUMN payload TEXT;
)sql";

// An identifier row's columns after its chunk (and, once rows are keyed,
// their place in the chunk's list): every layout of the table has them.
#define BM_IDENTIFIER_COLUMNS \
  "  kind          TEXT    NOT NULL,\n" \
  "  text          TEXT    NOT NULL,\n" \
  "  norm          TEXT    NOT NULL,\n" \
  "  confidence    INTEGER NOT NULL DEFAULT 0,\n" \
  "  family        TEXT,\n" \
  "  addr_lo       BLOB,\n" \
  "  addr_hi       BLOB,\n" \
  "  epoch_day     INTEGER,\n" \
  "  month         INTEGER,\n" \
  "  day           INTEGER,\n" \
  "  year_inferred INTEGER NOT NULL DEFAULT 0,\n" \
  "  ambiguous     INTEGER NOT NULL DEFAULT 0,\n" \
  "  preferred     INTEGER NOT NULL DEFAULT 1\n"

// An identifier table keyed by chunk and place in the chunk's list.
#define BM_KEYED_IDENTIFIER_TABLE(name) \
  "CREATE TABLE " name " (\n" \
  "  chunk_id      INTEGER NOT NULL REFERENCES chunks(id) ON DELETE CASCADE,\n" \
  "  ord           INTEGER NOT NULL,\n" BM_IDENTIFIER_COLUMNS ",\n" \
  "  PRIMARY KEY (chunk_id, ord)\n" \
  ") WITHOUT ROWID;"

constexpr std::string_view kIdentifiers = R"sql(
CREATE TABLE chunk_identifiers (
  chunk_id      INTEGER NOT NULL REFERENCES chunks(id) ON DELETE CASCADE,
)sql" BM_IDENTIFIER_COLUMNS R"sql();
CREATE INDEX ix_ident_chunk ON chunk_identifiers(chunk_id);
CREATE INDEX ix_ident_norm ON chunk_identifiers(kind, norm);
CREATE INDEX ix_ident_addr ON chunk_identifiers(family, addr_lo, addr_hi);
CREATE INDEX ix_ident_epoch ON chunk_identifiers(epoch_day);
CREATE INDEX ix_ident_md ON chunk_identifiers(month, day);

CREATE TABLE page_dates (
  doc_id        TEXT    NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
  page_no       INTEGER NOT NULL,
  seg_ord       INTEGER NOT NULL,
  text          TEXT    NOT NULL,
  norm          TEXT    NOT NULL,
  epoch_day     INTEGER,
  month         INTEGER NOT NULL,
  day           INTEGER NOT NULL,
  year_inferred INTEGER NOT NULL DEFAULT 0,
  ambiguous     INTEGER NOT NULL DEFAULT 0,
  preferred     INTEGER NOT NULL DEFAULT 1,
  confidence    INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (doc_id, page_no, seg_ord, norm)
);
CREATE INDEX ix_page_date_epoch ON page_dates(epoch_day);
CREATE INDEX ix_page_date_doc ON page_dates(doc_id, page_no, seg_ord);
)sql";

constexpr std::string_view kPrintedAndEdits = R"sql(
-- Lines that existed before this step count as written by the user.
ALTER TABLE segments ADD COLUMN printed INTEGER NOT NULL DEFAULT 0;
CREATE INDEX ix_seg_printed ON segments(doc_id, printed);

-- Corrections live apart from the lines, which are replaced whole.
CREATE TABLE segment_edits (
  doc_id    TEXT    NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
  page_no   INTEGER,
  ord       INTEGER NOT NULL,
  was       TEXT    NOT NULL,
  text      TEXT    NOT NULL,
  edited_at INTEGER NOT NULL,
  PRIMARY KEY (doc_id, ord)
);
)sql";

constexpr std::string_view kExcludedItems = R"sql(
CREATE TABLE excluded_items (
  source_id   TEXT    NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
  external_id TEXT    NOT NULL,
  title       TEXT    NOT NULL,
  excluded_at INTEGER NOT NULL,
  PRIMARY KEY (source_id, external_id)
);
CREATE INDEX ix_excluded_when ON excluded_items(excluded_at DESC);
)sql";

constexpr std::string_view kSummaries = R"sql(
-- The key changes to (note, template), which needs a new table; every old row
-- is carried across as a plain summary.
ALTER TABLE summaries RENAME TO summaries_old;
CREATE TABLE summaries (
  doc_id     TEXT    NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
  template   TEXT    NOT NULL,
  text       TEXT    NOT NULL,
  model      TEXT    NOT NULL,
  vendor     TEXT,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (doc_id, template)
);
INSERT INTO summaries(doc_id, template, text, model, vendor, created_at)
  SELECT doc_id, 'plain', text, model, NULL, created_at FROM summaries_old;
DROP TABLE summaries_old;
CREATE INDEX ix_summaries_doc ON summaries(doc_id, created_at DESC);
)sql";

constexpr std::string_view kNarration = R"sql(
ALTER TABLE documents ADD COLUMN narration_sha TEXT;
ALTER TABLE documents ADD COLUMN narration_ms INT;
ALTER TABLE documents ADD COLUMN narration_voice TEXT;
)sql";

constexpr std::string_view kCloudNarrate = R"sql(
ALTER TABLE sources ADD COLUMN cloud_narrate INTEGER NOT NULL DEFAULT 0;
)sql";

constexpr std::string_view kPeaksFailed = R"sql(
ALTER TABLE documents ADD COLUMN peaks_error TEXT;
)sql";

constexpr std::string_view kAuthoredNotes = R"sql(
CREATE TABLE authored_notes (
  doc_id         TEXT PRIMARY KEY REFERENCES documents(id) ON DELETE CASCADE,
  format_version INT  NOT NULL,
  body_json      TEXT NOT NULL,
  plain_text     TEXT NOT NULL,
  revision       INT  NOT NULL DEFAULT 1,
  saved_at       INT  NOT NULL
);
)sql";

constexpr std::string_view kFolders = R"sql(
CREATE TABLE folders (
  id              TEXT PRIMARY KEY,
  parent_id       TEXT REFERENCES folders(id),
  semantic_key    TEXT,
  name            TEXT NOT NULL,
  normalized_name TEXT NOT NULL,
  created_at      INT  NOT NULL,
  updated_at      INT  NOT NULL,
  deleted_at      INT
);
-- Live siblings never share a name; deleted folders never block one.
CREATE UNIQUE INDEX ux_folders_live_sibling_name ON folders(IFNULL(parent_id, ''), normalized_name) WHERE deleted_at IS NULL;
CREATE UNIQUE INDEX ux_folders_semantic_key ON folders(semantic_key) WHERE semantic_key IS NOT NULL;

CREATE TABLE folder_documents (
  folder_id TEXT NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
  doc_id    TEXT NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
  added_at  INT  NOT NULL,
  PRIMARY KEY (folder_id, doc_id),
  UNIQUE (doc_id)
);
CREATE INDEX ix_folder_documents_folder ON folder_documents(folder_id, added_at DESC);

-- The folder quick capture files its clips into.
INSERT INTO folders(id, parent_id, semantic_key, name, normalized_name, created_at, updated_at, deleted_at)
  VALUES ('system-clips', NULL, 'clips', 'Rizaz', 'clips',
          CAST(strftime('%s', 'now') AS INTEGER) * 1000,
          CAST(strftime('%s', 'now') AS INTEGER) * 1000,
          NULL);
)sql";

constexpr std::string_view kLinkedExcerpts = R"sql(
CREATE TABLE transcript_revisions (
  doc_id      TEXT PRIMARY KEY REFERENCES documents(id) ON DELETE CASCADE,
  revision    INT  NOT NULL,
  fingerprint TEXT NOT NULL,
  updated_at  INT  NOT NULL
);

-- The quoted note has no foreign key: it may be deleted later, and the
-- excerpt then reports it missing.
CREATE TABLE linked_excerpts (
  id                 TEXT PRIMARY KEY,
  destination_doc_id TEXT NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
  source_doc_id      TEXT NOT NULL,
  source_revision    INT  NOT NULL,
  source_fingerprint TEXT NOT NULL,
  segment_ids        TEXT NOT NULL,
  start_ms           INT  NOT NULL,
  end_ms             INT  NOT NULL,
  quoted_text        TEXT NOT NULL,
  source_title       TEXT NOT NULL,
  speaker            TEXT,
  created_at         INT  NOT NULL
);
CREATE INDEX ix_linked_excerpts_destination ON linked_excerpts(destination_doc_id);
CREATE INDEX ix_linked_excerpts_source ON linked_excerpts(source_doc_id);
)sql";

constexpr std::string_view kNoteLinks = R"sql(
CREATE TABLE note_links (
  from_doc_id TEXT NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
  to_doc_id   TEXT NOT NULL,
  created_at  INT  NOT NULL,
  PRIMARY KEY (from_doc_id, to_doc_id)
);
CREATE INDEX ix_note_links_target ON note_links(to_doc_id, created_at DESC);
)sql";

// An earlier feed reader ran the episode's three title elements together:
// full title, title without the show's prefix, full title again.
constexpr std::string_view kRepairLegacyPodcastTitle = R"sql(
UPDATE documents
   SET title = 'Harbour Hours: The Night Ferry'
 WHERE source_id = 'local-folder'
   AND title = 'Harbour Hours: The Night FerryThe Night FerryHarbour Hours: The Night Ferry';
)sql";

constexpr std::string_view kResumePoints = R"sql(
CREATE TABLE IF NOT EXISTS resume_points (
  doc_id      TEXT PRIMARY KEY REFERENCES documents(id) ON DELETE CASCADE,
  opened_at   INT NOT NULL,
  position_ms INT,
  segment_id  INT,
  updated_at  INT NOT NULL
);
CREATE INDEX IF NOT EXISTS ix_resume_points_opened ON resume_points(opened_at DESC);
)sql";

constexpr std::string_view kDocumentLocations = R"sql(
CREATE TABLE IF NOT EXISTS document_locations (
  path      TEXT PRIMARY KEY,
  doc_id    TEXT NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
  source_id TEXT NOT NULL REFERENCES sources(id),
  seen_at   INT  NOT NULL
);
CREATE INDEX IF NOT EXISTS ix_doc_locations_doc ON document_locations(doc_id);
CREATE INDEX IF NOT EXISTS ix_doc_locations_source ON document_locations(source_id);
)sql";

constexpr std::string_view kSyncAttempt = R"sql(
ALTER TABLE sources ADD COLUMN last_sync_attempt_at INT;
-- Retained sync jobs are the only record of earlier attempts; failed and
-- cancelled ones count, never-started ones do not.
UPDATE sources
   SET last_sync_attempt_at = (SELECT MAX(j.started_at) FROM jobs j
                                WHERE j.kind = 'sync' AND j.source_id = sources.id);
)sql";

constexpr std::string_view kOwnServerAnswer = R"sql(
ALTER TABLE sources ADD COLUMN own_server_answer INTEGER NOT NULL DEFAULT 0;
)sql";

constexpr std::string_view kExportRules = R"sql(
-- Scope columns are filters, not relationships: no foreign keys.
CREATE TABLE export_rules (
  id              TEXT PRIMARY KEY,
  kind            TEXT NOT NULL,
  name            TEXT NOT NULL DEFAULT '',
  scope_folder_id TEXT,
  scope_source_id TEXT,
  scope_tag       TEXT,
  dest_dir        TEXT,
  name_template   TEXT NOT NULL DEFAULT '{date} {title}',
  formats         TEXT NOT NULL DEFAULT '[]',
  file_folder_id  TEXT,
  file_tag        TEXT,
  remove_on_leave INT  NOT NULL DEFAULT 0,
  backfilled      INT  NOT NULL DEFAULT 0,
  paused          INT  NOT NULL DEFAULT 0,
  paused_reason   TEXT,
  last_run_at     INT,
  last_sweep_at   INT,
  written_count   INT  NOT NULL DEFAULT 0,
  skipped_count   INT  NOT NULL DEFAULT 0,
  created_at      INT  NOT NULL,
  updated_at      INT  NOT NULL
);
CREATE INDEX ix_export_rules_kind ON export_rules(kind, paused);

-- Every file a rule wrote; it outlives the note so the rule still knows
-- which files on disk are its own.
CREATE TABLE export_ledger (
  rule_id        TEXT NOT NULL REFERENCES export_rules(id) ON DELETE CASCADE,
  doc_id         TEXT NOT NULL,
  format         TEXT NOT NULL,
  path           TEXT NOT NULL,
  content_sha256 TEXT NOT NULL,
  written_at     INT  NOT NULL,
  skipped        INT  NOT NULL DEFAULT 0,
  skipped_reason TEXT,
  PRIMARY KEY (rule_id, doc_id, format)
);
CREATE INDEX ix_export_ledger_doc ON export_ledger(doc_id);
CREATE UNIQUE INDEX ux_export_ledger_path ON export_ledger(path) WHERE skipped = 0;

CREATE TABLE filing_log (
  rule_id    TEXT NOT NULL REFERENCES export_rules(id) ON DELETE CASCADE,
  doc_id     TEXT NOT NULL,
  applied_at INT  NOT NULL,
  PRIMARY KEY (rule_id, doc_id)
);
)sql";

constexpr std::string_view kOwnServerTranscribe = R"sql(
ALTER TABLE sources ADD COLUMN own_server_transcribe INTEGER NOT NULL DEFAULT 0;
)sql";

constexpr std::string_view kEmbedConsent = R"sql(
ALTER TABLE sources ADD COLUMN own_server_embed INTEGER NOT NULL DEFAULT 0;
ALTER TABLE sources ADD COLUMN cloud_embed INTEGER NOT NULL DEFAULT 0;
)sql";

// A purge deletes notes whose jobs and chats go by cascade, and counts each
// blob's references over five columns: without these every deleted note and
// every counted blob was a walk over the whole table.
constexpr std::string_view kPurgeIndexes = R"sql(
CREATE INDEX ix_jobs_doc ON jobs(doc_id) WHERE doc_id IS NOT NULL;
CREATE INDEX ix_chats_doc ON chats(doc_id) WHERE doc_id IS NOT NULL;
CREATE INDEX ix_doc_media_sha ON documents(media_sha) WHERE media_sha IS NOT NULL;
CREATE INDEX ix_doc_peaks_sha ON documents(peaks_sha) WHERE peaks_sha IS NOT NULL;
CREATE INDEX ix_doc_narration_sha ON documents(narration_sha) WHERE narration_sha IS NOT NULL;
CREATE INDEX ix_page_image_sha ON pages(image_sha);
CREATE INDEX ix_page_strokes_sha ON pages(strokes_sha) WHERE strokes_sha IS NOT NULL;
)sql";

// Indexes that keep work off the launch and off each note's indexing.
// The two reads of every start-up that look for audio notes with a waveform:
// the duration repair (few rows: notes still without a duration) and the
// waveform survey (every such note). Each index holds exactly the rows its
// read wants, so neither walks the whole documents table at launch.
constexpr std::string_view kLeanIndexes = R"sql(
CREATE INDEX ix_doc_missing_duration ON documents(id, peaks_sha)
  WHERE modality = 'audio' AND deleted_at IS NULL AND peaks_sha IS NOT NULL
    AND (duration_ms IS NULL OR duration_ms = 0);
CREATE INDEX ix_doc_waveforms ON documents(id, peaks_sha)
  WHERE modality = 'audio' AND deleted_at IS NULL AND media_sha IS NOT NULL
    AND media_ext IS NOT NULL AND peaks_sha IS NOT NULL AND peaks_error IS NULL;

-- Only addresses have a family and only dates a day: the other identifiers
-- no longer write an entry (a page, once per note) into these indexes. Every
-- look-up compares the column, which keeps them usable.
DROP INDEX ix_ident_addr;
DROP INDEX ix_ident_epoch;
DROP INDEX ix_ident_md;
CREATE INDEX ix_ident_addr ON chunk_identifiers(family, addr_lo, addr_hi) WHERE family IS NOT NULL;
CREATE INDEX ix_ident_epoch ON chunk_identifiers(epoch_day) WHERE epoch_day IS NOT NULL;
CREATE INDEX ix_ident_md ON chunk_identifiers(month, day) WHERE month IS NOT NULL;
)sql";

// A date said without its year is looked up by month and day among the dates
// whose year was inferred; with the flag in the index the look-up no longer
// reads the row of every date said on that day in any year.
constexpr std::string_view kInferredDateIndex = R"sql(
DROP INDEX ix_ident_md;
CREATE INDEX ix_ident_md ON chunk_identifiers(month, day, year_inferred) WHERE month IS NOT NULL;
)sql";

// A note's identifier rows are keyed by their chunk and their place in its
// list, so they go in beside each other and the table is also the chunk's
// look-up: one page a note where the table and its chunk index took two.
// Dates are found through month and day alone (a day fixes both), and leave
// the kind-and-norm index, which no date look-up reads. The archive's
// settings are keyed by name alone for the same reason: one page a new key.
// Rows of a chunk that is gone (written with foreign keys off) are left
// behind: they find nothing, and would stop the copy and so the archive.
constexpr std::string_view kKeyedIdentifiers = "\n" BM_KEYED_IDENTIFIER_TABLE("chunk_identifiers_keyed") R"sql(
INSERT INTO chunk_identifiers_keyed
  SELECT chunk_id, row_number() OVER (PARTITION BY chunk_id ORDER BY rowid) - 1, kind, text, norm, confidence,
         family, addr_lo, addr_hi, epoch_day, month, day, year_inferred, ambiguous, preferred
  FROM chunk_identifiers WHERE chunk_id IN (SELECT id FROM chunks);
DROP TABLE chunk_identifiers;
ALTER TABLE chunk_identifiers_keyed RENAME TO chunk_identifiers;
CREATE INDEX ix_ident_norm ON chunk_identifiers(kind, norm) WHERE kind <> 'date';
CREATE INDEX ix_ident_addr ON chunk_identifiers(family, addr_lo, addr_hi) WHERE family IS NOT NULL;
CREATE INDEX ix_ident_md ON chunk_identifiers(month, day, year_inferred, epoch_day) WHERE month IS NOT NULL;

CREATE TABLE meta_keyed (
  k TEXT PRIMARY KEY,
  v TEXT
) WITHOUT ROWID;
INSERT INTO meta_keyed SELECT k, v FROM meta WHERE k IS NOT NULL;
DROP TABLE meta;
ALTER TABLE meta_keyed RENAME TO meta;
)sql";

// A new chunk's identifier rows wait here, beside each other under their
// chunk, until the writer moves a batch of them into chunk_identifiers. With
// a commit per note, each look-up index there costs a page for every value a
// note names; moved together, notes that name one value share its page.
// Searches read both tables; the look-ups scan this one, which stays small.
constexpr std::string_view kRecentIdentifiers = "\n" BM_KEYED_IDENTIFIER_TABLE("chunk_identifiers_recent") "\n";

// The index now keeps no indexed-revision key for a document indexed at its
// first transcript revision: a missing key reads as revision 1. Before, a
// missing key meant the chunk spans alone decide, so a document indexed
// before keys were kept and re-transcribed since is given its current
// revision, which is how it was judged until now.
constexpr std::string_view kFirstRevisionUnrecorded = R"sql(
INSERT INTO meta (k, v)
  SELECT 'indexed_revision:' || r.doc_id, CAST(r.revision AS TEXT) FROM transcript_revisions r
  WHERE r.revision <> 1 AND r.doc_id IN (SELECT id FROM documents)
    AND NOT EXISTS (SELECT 1 FROM meta m WHERE m.k = 'indexed_revision:' || r.doc_id);
)sql";

// The table of new chunks' identifier rows keyed by one number, the chunk id
// times 4096 plus the row's place in the chunk's list, in place of the pair:
// new rows then go on at the end of a table in key order, as new chunks' ids
// do, and a full page is kept whole rather than split. A chunk's rows go with
// it by that key's range; ids from 2^51 up (and places from 4096 up), which
// the key cannot hold, have their rows written to chunk_identifiers at once.
// Rows waiting at the upgrade are moved there first (a row the indexed table
// already holds under the same chunk and place stays as it is there, so a
// stray one cannot stop the upgrade and with it the archive).
constexpr std::string_view kPlacedRecentIdentifiers = R"sql(
INSERT OR IGNORE INTO chunk_identifiers
  SELECT * FROM chunk_identifiers_recent WHERE chunk_id IN (SELECT id FROM chunks);
DROP TABLE chunk_identifiers_recent;
CREATE TABLE chunk_identifiers_recent (
  place         INTEGER PRIMARY KEY,
  chunk_id      INTEGER NOT NULL,
  ord           INTEGER NOT NULL,
)sql" BM_IDENTIFIER_COLUMNS R"sql();
CREATE TRIGGER chunks_ad_recent AFTER DELETE ON chunks WHEN old.id BETWEEN 0 AND 2251799813685247 BEGIN
  DELETE FROM chunk_identifiers_recent WHERE place BETWEEN old.id * 4096 AND old.id * 4096 + 4095;
END;
)sql";

// New chunks' identifier rows are no longer written with their chunk: the
// rows of the chunks above a mark kept in meta ("identifiers_indexed_through")
// are made from the chunks' text when needed, and written to
// chunk_identifiers a few hundred chunks at a time. Rows waiting at the
// upgrade move there first (as in placed_recent_identifiers, a row already
// there under the same chunk and place stays), and the mark starts at the
// largest chunk id, below which every chunk's rows are now there.
constexpr std::string_view kUnindexedIdentifiers = R"sql(
INSERT OR IGNORE INTO chunk_identifiers
  SELECT chunk_id, ord, kind, text, norm, confidence, family, addr_lo, addr_hi, epoch_day, month, day,
         year_inferred, ambiguous, preferred
  FROM chunk_identifiers_recent WHERE chunk_id IN (SELECT id FROM chunks);
DROP TRIGGER chunks_ad_recent;
DROP TABLE chunk_identifiers_recent;
INSERT OR REPLACE INTO meta (k, v)
  SELECT 'identifiers_indexed_through', CAST(coalesce(max(id), 0) AS TEXT) FROM chunks;
)sql";

// A rewrite of an export file is recorded in two steps: the hash of the
// bytes about to replace the file waits here until the file is in place,
// while content_sha256 still names what the file holds. A run killed in
// between leaves a file that holds one of the two, and the next run knows
// either as its own.
constexpr std::string_view kLedgerPendingHash = R"sql(
ALTER TABLE export_ledger ADD COLUMN pending_sha256 TEXT;
)sql";

// The library's counts per source kind read every live note: through this
// index they read the index alone, not each note's row (about 10 times less
// at 100,000 notes).
constexpr std::string_view kLibraryCountIndex = R"sql(
CREATE INDEX ix_doc_live_source ON documents(deleted_at, source_id, starred);
)sql";

// The overview counts the day's arrivals and the notes without a transcript:
// through the first index the day's count reads the index alone, and the
// second holds only the notes that can lack a transcript (ready, not text),
// so neither reads every note's row at 100,000 notes.
constexpr std::string_view kOverviewIndexes = R"sql(
CREATE INDEX ix_doc_live_created ON documents(deleted_at, created_at, modality);
CREATE INDEX ix_doc_untranscribed ON documents(deleted_at, created_at)
  WHERE status = 'ready' AND modality <> 'text';
)sql";

// Every source's notes counted as they change, live and in the trash, with
// the live starred ones: the library's counts and total, the sources list
// and the index's counts read these few rows where they counted 100,000
// notes (20-70 ms a command during an import). Kept by the triggers alone;
// a source's row stays at zero once its notes are gone.
// A note counted in, as its new row stands, and out, as its old row stood.
#define BM_NOTE_COUNTS_ADD \
  "  INSERT INTO source_note_counts(source_id, live, trashed, starred_live)\n" \
  "    VALUES (new.source_id, new.deleted_at IS NULL, new.deleted_at IS NOT NULL,\n" \
  "            new.deleted_at IS NULL AND new.starred = 1)\n" \
  "    ON CONFLICT(source_id) DO UPDATE SET live = live + excluded.live, trashed = trashed + excluded.trashed,\n" \
  "                                         starred_live = starred_live + excluded.starred_live;\n"
#define BM_NOTE_COUNTS_SUB \
  "  UPDATE source_note_counts SET live = live - (old.deleted_at IS NULL),\n" \
  "                                trashed = trashed - (old.deleted_at IS NOT NULL),\n" \
  "                                starred_live = starred_live - (old.deleted_at IS NULL AND old.starred = 1)\n" \
  "   WHERE source_id = old.source_id;\n"

constexpr std::string_view kSourceNoteCounts = R"sql(
CREATE TABLE source_note_counts (
  source_id    TEXT PRIMARY KEY,
  live         INT  NOT NULL DEFAULT 0,
  trashed      INT  NOT NULL DEFAULT 0,
  starred_live INT  NOT NULL DEFAULT 0
) WITHOUT ROWID;
INSERT INTO source_note_counts(source_id, live, trashed, starred_live)
  SELECT source_id, sum(deleted_at IS NULL), sum(deleted_at IS NOT NULL),
         sum(deleted_at IS NULL AND starred = 1)
    FROM documents GROUP BY source_id;
CREATE TRIGGER documents_count_ai AFTER INSERT ON documents BEGIN
)sql" BM_NOTE_COUNTS_ADD R"sql(END;
CREATE TRIGGER documents_count_ad AFTER DELETE ON documents BEGIN
)sql" BM_NOTE_COUNTS_SUB R"sql(END;
CREATE TRIGGER documents_count_au AFTER UPDATE OF source_id, deleted_at, starred ON documents
  WHEN old.source_id IS NOT new.source_id OR (old.deleted_at IS NULL) <> (new.deleted_at IS NULL)
    OR (old.starred = 1) IS NOT (new.starred = 1) BEGIN
)sql" BM_NOTE_COUNTS_SUB BM_NOTE_COUNTS_ADD R"sql(END;
)sql";

// A text note's lines have no time and no page, and few lines anywhere are
// printed: the indexes over those columns hold only the lines that have
// one, so a text note no longer writes an entry into each of them (at
// 100,000 notes, a page of each written to the log and again to the file per
// note, a third of what an import writes). A read by time, page or printed
// line names a value for the column, which lets it use these as before.
constexpr std::string_view kSparseLineIndexes = R"sql(
DROP INDEX ix_seg_doc_time;
CREATE INDEX ix_seg_doc_time ON segments(doc_id, t_start_ms) WHERE t_start_ms IS NOT NULL;
DROP INDEX ix_seg_doc_page;
CREATE INDEX ix_seg_doc_page ON segments(doc_id, page_no, ord) WHERE page_no IS NOT NULL;
DROP INDEX ix_seg_printed;
CREATE INDEX ix_seg_printed ON segments(doc_id, printed) WHERE printed = 1;
)sql";

// The index sweep looks first at the notes whose lines were replaced since
// its last look (a transcript, a page read, a note synced again) rather than
// only at a walk round over every note, which at 100,000 notes it takes only
// every minute or so.
constexpr std::string_view kRevisionTimes = R"sql(
CREATE INDEX ix_revisions_updated ON transcript_revisions(updated_at);
)sql";

// Files the program wrote into folders the user keeps that no export rule
// owns: the files of a one-off export, and those a rule let go of while they
// stay on disk as it wrote them (the rule deleted, its folder changed, a
// format it no longer writes for a note). A folder walk passes over each
// while it holds what was written, as it passes over a rule's own files: it
// is a copy of notes, not a new note. The ledger's triggers move a rule's
// files here as it lets go of them (a rule's deletion cascades to its rows,
// which fires them too) and take a path back out when a rule writes there.
constexpr std::string_view kWrittenFiles = R"sql(
CREATE TABLE written_files (
  path           TEXT PRIMARY KEY,
  content_sha256 TEXT NOT NULL
) WITHOUT ROWID;
CREATE TRIGGER export_ledger_let_go_ad AFTER DELETE ON export_ledger WHEN old.skipped = 0 BEGIN
  INSERT INTO written_files(path, content_sha256) VALUES(old.path, old.content_sha256)
    ON CONFLICT(path) DO UPDATE SET content_sha256 = excluded.content_sha256;
END;
CREATE TRIGGER export_ledger_let_go_au AFTER UPDATE OF path, skipped ON export_ledger
  WHEN old.skipped = 0 AND (new.skipped <> 0 OR new.path <> old.path) BEGIN
  INSERT INTO written_files(path, content_sha256) VALUES(old.path, old.content_sha256)
    ON CONFLICT(path) DO UPDATE SET content_sha256 = excluded.content_sha256;
END;
CREATE TRIGGER export_ledger_owned_ai AFTER INSERT ON export_ledger WHEN new.skipped = 0 BEGIN
  DELETE FROM written_files WHERE path = new.path;
END;
CREATE TRIGGER export_ledger_owned_au AFTER UPDATE OF path, skipped ON export_ledger
  WHEN new.skipped = 0 BEGIN
  DELETE FROM written_files WHERE path = new.path;
END;
)sql";

// Earlier builds moved a folder's cursor past files they passed over while
// the files were still being written, or could not store on a full disk, and
// never listed them again. Every watched folder walks once from the start:
// files recorded from the same place and unchanged are not read again.
constexpr std::string_view kRewalkFolders = R"sql(
UPDATE sources SET cursor = NULL WHERE kind = 'local-folder' AND cursor IS NOT NULL;
)sql";

// The library's default order, newest capture first and equal times by id,
// read in order from one index. The earlier index ordered by capture time
// alone, so notes sharing one time (files restored from a backup or unpacked
// from an archive keep one modification time) went through a temporary
// b-tree, each row's tags and preview made first, for a page of 60: 250-680 ms
// a page at 100,000 notes. The name stays: reads name it with INDEXED BY.
constexpr std::string_view kCapturedOrderIndex = R"sql(
DROP INDEX ix_doc_captured;
CREATE INDEX ix_doc_captured ON documents(deleted_at, captured_at DESC, id DESC);
)sql";

// Each location carries its note's owner, kept by the triggers alone, so a
// watched folder's count of the notes of other sources found under it reads
// only those locations, owner by owner, through one index. It read a row for
// each file under the folder or for each note of the other sources, the
// fewer of the two: 80-190 ms a sources list with two folders of 100,000 and
// 20,000 files. A location is written before or after its note moves to
// another source, so both sides keep the owner.
constexpr std::string_view kLocationOwners = R"sql(
ALTER TABLE document_locations ADD COLUMN owner_id TEXT;
UPDATE document_locations
   SET owner_id = (SELECT d.source_id FROM documents d WHERE d.id = document_locations.doc_id);
CREATE INDEX ix_doc_locations_owner ON document_locations(owner_id, path);
CREATE TRIGGER document_locations_owner_ai AFTER INSERT ON document_locations BEGIN
  UPDATE document_locations SET owner_id = (SELECT d.source_id FROM documents d WHERE d.id = new.doc_id)
   WHERE path = new.path;
END;
CREATE TRIGGER document_locations_owner_au AFTER UPDATE OF doc_id ON document_locations
  WHEN old.doc_id IS NOT new.doc_id BEGIN
  UPDATE document_locations SET owner_id = (SELECT d.source_id FROM documents d WHERE d.id = new.doc_id)
   WHERE path = new.path;
END;
CREATE TRIGGER documents_location_owner_au AFTER UPDATE OF source_id ON documents
  WHEN old.source_id IS NOT new.source_id BEGIN
  UPDATE document_locations SET owner_id = new.source_id WHERE doc_id = new.id;
END;
)sql";

// The library's title and duration orders, each read in order from an index
// of its own: a page sorted either way sorted every note the filter admits,
// each with its tags and preview made first (0.35-1.9 s a page at 120,000
// notes). The title index compares as the order does, without regard to
// ASCII case; the duration index keeps notes without a duration last, as the
// order does. Equal titles or durations come in the index's (rowid) order.
constexpr std::string_view kLibraryOrderIndexes = R"sql(
CREATE INDEX ix_doc_title ON documents(deleted_at, title COLLATE NOCASE);
CREATE INDEX ix_doc_duration ON documents(deleted_at, duration_ms DESC);
)sql";

// Every source's chunks counted as they change, with those of them that have
// no vector yet: what search capabilities reports as waiting read every chunk
// (0.5-0.9 s at 100,000 notes, and half a minute during an import, the count
// going a window at a time behind the import's writes). Kept by the triggers
// alone.
// A chunk counts as embedded when it has its row in chunk_vec_blob: the blob
// and the vector index's row are written and deleted together, so the two
// agree; blobs whose vector-index row is missing are dropped here, which
// makes those chunks wait for a vector as they did.
// A chunk is counted under its note's source while the note is there. A
// note's deletion counts its chunks out before they go (the cascade then
// finds no note), and a chunk's deletion looks at its blob before the
// cascade removes it; a blob removed with its chunk finds no chunk. A note
// moved to another source takes its counts along. Rows of chunks and blobs
// are replaced by a DELETE and an INSERT, never INSERT OR REPLACE, whose
// removed row fires no trigger.
#define BM_CHUNK_PENDING(id) "(NOT EXISTS (SELECT 1 FROM chunk_vec_blob b WHERE b.chunk_id = " id "))"
#define BM_CHUNK_SOURCE(id) \
  "(SELECT d.source_id FROM chunks c JOIN documents d ON d.id = c.doc_id WHERE c.id = " id ")"
#define BM_CHUNK_COUNTS_ADD(doc, id) \
  "  INSERT INTO source_chunk_counts(source_id, chunks, pending)\n" \
  "    SELECT d.source_id, 1, " BM_CHUNK_PENDING(id) " FROM documents d WHERE d.id = " doc "\n" \
  "    ON CONFLICT(source_id) DO UPDATE SET chunks = chunks + 1, pending = pending + excluded.pending;\n"
#define BM_CHUNK_COUNTS_SUB(doc, id) \
  "  UPDATE source_chunk_counts SET chunks = chunks - 1, pending = pending - " BM_CHUNK_PENDING(id) "\n" \
  "   WHERE source_id = (SELECT d.source_id FROM documents d WHERE d.id = " doc ");\n"
// A note's chunks and those of them without a blob.
#define BM_NOTE_CHUNKS(doc) "(SELECT count(*) FROM chunks c WHERE c.doc_id = " doc ")"
#define BM_NOTE_PENDING(doc) \
  "(SELECT count(*) FROM chunks c WHERE c.doc_id = " doc " AND " BM_CHUNK_PENDING("c.id") ")"

constexpr std::string_view kSourceChunkCounts = R"sql(
CREATE TABLE source_chunk_counts (
  source_id TEXT PRIMARY KEY,
  chunks    INT  NOT NULL DEFAULT 0,
  pending   INT  NOT NULL DEFAULT 0
) WITHOUT ROWID;
DELETE FROM chunk_vec_blob WHERE chunk_id NOT IN (SELECT rowid FROM vec_chunks_rowids);
INSERT INTO source_chunk_counts(source_id, chunks, pending)
  SELECT d.source_id, count(*), sum()sql" BM_CHUNK_PENDING("c.id") R"sql()
    FROM chunks c JOIN documents d ON d.id = c.doc_id GROUP BY d.source_id;
CREATE TRIGGER chunks_count_ai AFTER INSERT ON chunks BEGIN
)sql" BM_CHUNK_COUNTS_ADD("new.doc_id", "new.id") R"sql(END;
CREATE TRIGGER chunks_count_bd BEFORE DELETE ON chunks BEGIN
)sql" BM_CHUNK_COUNTS_SUB("old.doc_id", "old.id") R"sql(END;
CREATE TRIGGER chunks_count_au AFTER UPDATE OF id, doc_id ON chunks
  WHEN old.id IS NOT new.id OR old.doc_id IS NOT new.doc_id BEGIN
)sql" BM_CHUNK_COUNTS_SUB("old.doc_id", "old.id") BM_CHUNK_COUNTS_ADD("new.doc_id", "new.id") R"sql(END;
CREATE TRIGGER chunk_vec_blob_count_ai AFTER INSERT ON chunk_vec_blob BEGIN
  UPDATE source_chunk_counts SET pending = pending - 1 WHERE source_id = )sql" BM_CHUNK_SOURCE("new.chunk_id") R"sql(;
END;
CREATE TRIGGER chunk_vec_blob_count_ad AFTER DELETE ON chunk_vec_blob BEGIN
  UPDATE source_chunk_counts SET pending = pending + 1 WHERE source_id = )sql" BM_CHUNK_SOURCE("old.chunk_id") R"sql(;
END;
CREATE TRIGGER chunk_vec_blob_count_au AFTER UPDATE OF chunk_id ON chunk_vec_blob
  WHEN old.chunk_id IS NOT new.chunk_id BEGIN
  UPDATE source_chunk_counts SET pending = pending + 1 WHERE source_id = )sql" BM_CHUNK_SOURCE("old.chunk_id") R"sql(;
  UPDATE source_chunk_counts SET pending = pending - 1 WHERE source_id = )sql" BM_CHUNK_SOURCE("new.chunk_id") R"sql(;
END;
CREATE TRIGGER documents_chunk_count_bd BEFORE DELETE ON documents BEGIN
  UPDATE source_chunk_counts SET chunks = chunks - )sql" BM_NOTE_CHUNKS("old.id") R"sql(,
                                 pending = pending - )sql" BM_NOTE_PENDING("old.id") R"sql(
   WHERE source_id = old.source_id;
END;
CREATE TRIGGER documents_chunk_count_au AFTER UPDATE OF source_id ON documents
  WHEN old.source_id IS NOT new.source_id BEGIN
  UPDATE source_chunk_counts SET chunks = chunks - )sql" BM_NOTE_CHUNKS("new.id") R"sql(,
                                 pending = pending - )sql" BM_NOTE_PENDING("new.id") R"sql(
   WHERE source_id = old.source_id;
  INSERT INTO source_chunk_counts(source_id, chunks, pending)
    SELECT new.source_id, )sql" BM_NOTE_CHUNKS("new.id") ", " BM_NOTE_PENDING("new.id") R"sql( WHERE true
    ON CONFLICT(source_id) DO UPDATE SET chunks = chunks + excluded.chunks, pending = pending + excluded.pending;
END;
)sql";

#undef BM_CHUNK_PENDING
#undef BM_CHUNK_SOURCE
#undef BM_CHUNK_COUNTS_ADD
#undef BM_CHUNK_COUNTS_SUB
#undef BM_NOTE_CHUNKS
#undef BM_NOTE_PENDING

// Kept rankings of the phrases most chunks hold, in the word and the fragment
// tables (see search/phrase_impacts.h):
// per phrase its rows by weighted frequency, then by length, so a search
// reads the best rows of a word such as "the" without scoring every row that
// holds it. A phrase's list counts once `complete` is set; until then it is
// filled in steps up to `filled_through`. A written or changed chunk waits in
// impact_pending until its rows are listed: searches score those chunks
// themselves, so the lists never need to be current to give the right order.
constexpr std::string_view kPhraseImpacts = R"sql(
CREATE TABLE impact_phrases (
  id             INTEGER PRIMARY KEY,
  tbl            TEXT NOT NULL,
  phrase         TEXT NOT NULL,
  filled_through INT  NOT NULL DEFAULT 0,
  complete       INT  NOT NULL DEFAULT 0,
  UNIQUE (tbl, phrase)
);
CREATE TABLE phrase_impacts (
  phrase_id INT  NOT NULL,
  freq      REAL NOT NULL,
  tokens    INT  NOT NULL,
  chunk_id  INT  NOT NULL,
  PRIMARY KEY (phrase_id, freq, tokens, chunk_id)
) WITHOUT ROWID;
CREATE INDEX ix_phrase_impacts_chunk ON phrase_impacts(chunk_id, phrase_id);
CREATE TABLE impact_pending (chunk_id INTEGER PRIMARY KEY);
CREATE TRIGGER chunks_impacts_ai AFTER INSERT ON chunks WHEN EXISTS (SELECT 1 FROM impact_phrases) BEGIN
  INSERT OR IGNORE INTO impact_pending(chunk_id) VALUES (new.id);
END;
CREATE TRIGGER chunks_impacts_ad AFTER DELETE ON chunks BEGIN
  DELETE FROM phrase_impacts WHERE chunk_id = old.id;
  DELETE FROM impact_pending WHERE chunk_id = old.id;
END;
CREATE TRIGGER chunks_impacts_au AFTER UPDATE OF id, text, header ON chunks BEGIN
  DELETE FROM phrase_impacts WHERE chunk_id = old.id;
  DELETE FROM impact_pending WHERE chunk_id = old.id;
  INSERT OR IGNORE INTO impact_pending(chunk_id) SELECT new.id WHERE EXISTS (SELECT 1 FROM impact_phrases);
END;
)sql";

// The starred notes, newest capture first: a page of them, or of a few of
// them under any order, read the whole capture index for the few it found
// (40-60 ms at 120,000 notes with a hundred starred). Only starred notes
// have an entry, so it costs nothing to keep for the others.
// Capture times alone, for the notes an offset passes over in the capture
// order: an entry of the order's own index holds the note's id too, so an
// offset of 50,000 read 1,300 pages of it, all of them again after any
// commit elsewhere had emptied the reader's cache (11 ms quiet, 17-33 ms
// during writes at 120,000 notes); this one holds a fifth of that.
// And every tag's notes counted as they change, in and out of the Trash: the
// library's total of a tag read each tagged note's row (50 ms for a tag on
// 4,800 of 120,000 notes). Kept by the triggers alone. A note's deletion
// counts its tags out before they go (the cascade then finds no note); a tag
// row removed otherwise looks at its note. Tag rows are added with INSERT OR
// IGNORE and removed with DELETE, never replaced.
constexpr std::string_view kLibraryKeptIndexes = R"sql(
CREATE INDEX ix_doc_starred ON documents(deleted_at, captured_at DESC, id DESC) WHERE starred = 1;
CREATE INDEX ix_doc_captured_time ON documents(deleted_at, captured_at);
CREATE TABLE tag_note_counts (
  tag     TEXT PRIMARY KEY,
  live    INT  NOT NULL DEFAULT 0,
  trashed INT  NOT NULL DEFAULT 0
) WITHOUT ROWID;
INSERT INTO tag_note_counts(tag, live, trashed)
  SELECT dt.tag, sum(d.deleted_at IS NULL), sum(d.deleted_at IS NOT NULL)
    FROM document_tags dt JOIN documents d ON d.id = dt.doc_id GROUP BY dt.tag;
CREATE TRIGGER document_tags_count_ai AFTER INSERT ON document_tags BEGIN
  INSERT INTO tag_note_counts(tag, live, trashed)
    SELECT new.tag, d.deleted_at IS NULL, d.deleted_at IS NOT NULL FROM documents d WHERE d.id = new.doc_id
    ON CONFLICT(tag) DO UPDATE SET live = live + excluded.live, trashed = trashed + excluded.trashed;
END;
CREATE TRIGGER document_tags_count_ad AFTER DELETE ON document_tags BEGIN
  UPDATE tag_note_counts
     SET live = live - (SELECT count(*) FROM documents d WHERE d.id = old.doc_id AND d.deleted_at IS NULL),
         trashed = trashed - (SELECT count(*) FROM documents d WHERE d.id = old.doc_id AND d.deleted_at IS NOT NULL)
   WHERE tag = old.tag;
END;
CREATE TRIGGER document_tags_count_au AFTER UPDATE OF doc_id, tag ON document_tags BEGIN
  UPDATE tag_note_counts
     SET live = live - (SELECT count(*) FROM documents d WHERE d.id = old.doc_id AND d.deleted_at IS NULL),
         trashed = trashed - (SELECT count(*) FROM documents d WHERE d.id = old.doc_id AND d.deleted_at IS NOT NULL)
   WHERE tag = old.tag;
  INSERT INTO tag_note_counts(tag, live, trashed)
    SELECT new.tag, d.deleted_at IS NULL, d.deleted_at IS NOT NULL FROM documents d WHERE d.id = new.doc_id
    ON CONFLICT(tag) DO UPDATE SET live = live + excluded.live, trashed = trashed + excluded.trashed;
END;
CREATE TRIGGER documents_tag_count_bd BEFORE DELETE ON documents BEGIN
  UPDATE tag_note_counts SET live = live - (old.deleted_at IS NULL), trashed = trashed - (old.deleted_at IS NOT NULL)
   WHERE tag IN (SELECT dt.tag FROM document_tags dt WHERE dt.doc_id = old.id);
END;
CREATE TRIGGER documents_tag_count_au AFTER UPDATE OF deleted_at ON documents
  WHEN (old.deleted_at IS NULL) <> (new.deleted_at IS NULL) BEGIN
  UPDATE tag_note_counts SET live = live + (new.deleted_at IS NULL) - (old.deleted_at IS NULL),
                             trashed = trashed + (new.deleted_at IS NOT NULL) - (old.deleted_at IS NOT NULL)
   WHERE tag IN (SELECT dt.tag FROM document_tags dt WHERE dt.doc_id = new.id);
END;
)sql";

#undef BM_NOTE_COUNTS_ADD
#undef BM_NOTE_COUNTS_SUB

// Every source's notes counted per modality as they change, live, in the
// Trash and starred and live, and indexes of modalities: a page of the text
// notes counted its total by reading every note (60 ms at 120,000 notes), and
// a page of the audio or handwritten ones, one note among them, also walked
// the whole order's index to find it (150 ms). The totals of a modality now
// come from these rows and the pages of a rare one from the first index.
// Far into a modality most notes have, a page read the row of every note it
// passed over to ask its modality (50-70 ms at an offset of 50,000): the
// index of capture times carries the modality, so the capture orders find
// their first note from it alone, and the title and duration orders of one
// modality each have an index of their own. Kept by the triggers alone; a
// row of counts stays at zero once its notes are gone.
#define BM_MODALITY_COUNTS_ADD \
  "  INSERT INTO modality_note_counts(source_id, modality, live, trashed, starred_live)\n" \
  "    VALUES (new.source_id, new.modality, new.deleted_at IS NULL, new.deleted_at IS NOT NULL,\n" \
  "            new.deleted_at IS NULL AND new.starred = 1)\n" \
  "    ON CONFLICT(source_id, modality) DO UPDATE SET live = live + excluded.live,\n" \
  "      trashed = trashed + excluded.trashed, starred_live = starred_live + excluded.starred_live;\n"
#define BM_MODALITY_COUNTS_SUB \
  "  UPDATE modality_note_counts SET live = live - (old.deleted_at IS NULL),\n" \
  "                                  trashed = trashed - (old.deleted_at IS NOT NULL),\n" \
  "                                  starred_live = starred_live - (old.deleted_at IS NULL AND old.starred = 1)\n" \
  "   WHERE source_id = old.source_id AND modality = old.modality;\n"

constexpr std::string_view kModalityNoteCounts = R"sql(
CREATE TABLE modality_note_counts (
  source_id    TEXT NOT NULL,
  modality     TEXT NOT NULL,
  live         INT  NOT NULL DEFAULT 0,
  trashed      INT  NOT NULL DEFAULT 0,
  starred_live INT  NOT NULL DEFAULT 0,
  PRIMARY KEY (source_id, modality)
) WITHOUT ROWID;
INSERT INTO modality_note_counts(source_id, modality, live, trashed, starred_live)
  SELECT source_id, modality, sum(deleted_at IS NULL), sum(deleted_at IS NOT NULL),
         sum(deleted_at IS NULL AND starred = 1)
    FROM documents GROUP BY source_id, modality;
CREATE TRIGGER documents_modality_count_ai AFTER INSERT ON documents BEGIN
)sql" BM_MODALITY_COUNTS_ADD R"sql(END;
CREATE TRIGGER documents_modality_count_ad AFTER DELETE ON documents BEGIN
)sql" BM_MODALITY_COUNTS_SUB R"sql(END;
CREATE TRIGGER documents_modality_count_au AFTER UPDATE OF source_id, modality, deleted_at, starred ON documents
  WHEN old.source_id IS NOT new.source_id OR old.modality IS NOT new.modality
    OR (old.deleted_at IS NULL) <> (new.deleted_at IS NULL) OR (old.starred = 1) IS NOT (new.starred = 1) BEGIN
)sql" BM_MODALITY_COUNTS_SUB BM_MODALITY_COUNTS_ADD R"sql(END;
CREATE INDEX ix_doc_modality ON documents(modality, deleted_at);
DROP INDEX ix_doc_captured_time;
CREATE INDEX ix_doc_captured_time ON documents(deleted_at, captured_at, modality);
CREATE INDEX ix_doc_modality_title ON documents(deleted_at, modality, title COLLATE NOCASE);
CREATE INDEX ix_doc_modality_duration ON documents(deleted_at, modality, duration_ms DESC);
)sql";

#undef BM_MODALITY_COUNTS_ADD
#undef BM_MODALITY_COUNTS_SUB

// Each order of the library within one source, read from an index of its
// own: a page of one source far from its start (the largest, which holds
// most notes) walked the order's index over every note and read the row of
// each note it passed over to ask its source (14-34 ms at an offset of
// 50,000 of 120,000 notes); a source's notes in the Trash or outside it are
// now one range of each of these.
constexpr std::string_view kSourceOrderIndexes = R"sql(
CREATE INDEX ix_doc_source_captured ON documents(source_id, deleted_at, captured_at DESC, id DESC);
CREATE INDEX ix_doc_source_title ON documents(source_id, deleted_at, title COLLATE NOCASE);
CREATE INDEX ix_doc_source_duration ON documents(source_id, deleted_at, duration_ms DESC);
)sql";

#undef BM_KEYED_IDENTIFIER_TABLE
#undef BM_IDENTIFIER_COLUMNS

constexpr Migration kMigrations[] = {
    {"source_layer", kSourceLayer, 1, false},
    {"index_layer", kIndexLayer, 2, true},
    {"vector_index", kVectorIndex, 3, true},
    {"vector_blob", kVectorBlob, 4, true},
    {"job_payload", kJobPayload, 5, false},
    {"identifiers", kIdentifiers, 6, true},
    {"printed_and_edits", kPrintedAndEdits, 7, false},
    {"excluded_items", kExcludedItems, 8, false},
    {"summaries", kSummaries, 9, false},
    {"narration", kNarration, 10, false},
    {"cloud_narrate", kCloudNarrate, 11, false},
    {"peaks_failed", kPeaksFailed, 12, false},
    {"authored_notes", kAuthoredNotes, 13, false},
    {"folders", kFolders, 14, false},
    {"linked_excerpts", kLinkedExcerpts, 15, false},
    {"note_links", kNoteLinks, 16, false},
    {"repair_legacy_podcast_title", kRepairLegacyPodcastTitle, 17, false},
    {"resume_points", kResumePoints, 18, false},
    {"document_locations", kDocumentLocations, 19, false},
    {"sync_attempt", kSyncAttempt, 20, false},
    {"own_server_answer", kOwnServerAnswer, 21, false},
    {"export_rules", kExportRules, 22, false},
    {"own_server_transcribe", kOwnServerTranscribe, 23, false},
    {"embed_consent", kEmbedConsent, 24, false},
    {"purge_indexes", kPurgeIndexes, 25, false},
    {"lean_indexes", kLeanIndexes, 26, false},
    {"inferred_date_index", kInferredDateIndex, 27, true},
    {"keyed_identifiers", kKeyedIdentifiers, 28, false},
    {"recent_identifiers", kRecentIdentifiers, 29, true},
    {"first_revision_unrecorded", kFirstRevisionUnrecorded, 30, true},
    {"placed_recent_identifiers", kPlacedRecentIdentifiers, 31, true},
    {"unindexed_identifiers", kUnindexedIdentifiers, 32, true},
    {"ledger_pending_hash", kLedgerPendingHash, 33, false},
    {"library_count_index", kLibraryCountIndex, 34, false},
    {"overview_indexes", kOverviewIndexes, 35, false},
    {"source_note_counts", kSourceNoteCounts, 36, true},
    {"sparse_line_indexes", kSparseLineIndexes, 37, false},
    {"revision_times", kRevisionTimes, 38, false},
    {"written_files", kWrittenFiles, 39, false},
    {"rewalk_folders", kRewalkFolders, 40, false},
    {"captured_order_index", kCapturedOrderIndex, 41, false},
    {"location_owners", kLocationOwners, 42, false},
    {"library_order_indexes", kLibraryOrderIndexes, 43, false},
    {"source_chunk_counts", kSourceChunkCounts, 44, true},
    {"phrase_impacts", kPhraseImpacts, 45, true},
    {"library_kept_indexes", kLibraryKeptIndexes, 46, false},
    {"modality_note_counts", kModalityNoteCounts, 47, true},
    {"source_order_indexes", kSourceOrderIndexes, 48, false},
};

}  // namespace

std::span<const Migration> archive_migrations() { return kMigrations; }

int64_t current_schema_version() { return kMigrations[std::size(kMigrations) - 1].version; }

}  // namespace bm::store
