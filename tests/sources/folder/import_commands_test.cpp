// Dropped paths on real files, links and folders into a real archive: the
// reports for empty, missing, linked, unreadable and repeated drops, content
// the user excluded, a mixed drop of a folder and files with their tags, a
// folder whose sync cannot be queued, and the two failures that end a drop.
#include "sources/folder/import_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ingest/import_classify.h"
#include "jobs/job_helpers.h"
#include "library/exclusions.h"
#include "tests/ingest/import_fixture.h"
#include "tests/ingest/ingest_fixture.h"

namespace bm::settings {
namespace {

namespace fs = std::filesystem;

// Missing parent folders are made first, so a test can name "Lectures/week1.mp3" straight away.
// The stream is a temporary that closes at the end of its statement, so the bytes are in the file
// before the next line runs.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string report_json(const ingest::ImportReport& r) { return ingest::serialize_import_report(r).dump(); }

// Each skipped path with its own reason; the first reason is also the
// report's problem.
using Skipped = std::vector<ingest::PathProblem>;

// Builds the expected report and sends it through the same serializer as the real one, so tests
// compare whole strings. The skipped count and the report's problem both come from the list, so
// they cannot disagree with it. A null folder_problem leaves that field unset, which serializes as
// null.
std::string report(uint64_t imported, uint64_t watched, uint64_t queued, const char* folder_problem,
                   uint64_t already, const Skipped& skipped = {}) {
  // The fields are filled by position and several are plain counts, so reordering them in
  // ImportReport would swap numbers here without a compile error.
  ingest::ImportReport r{imported, watched, queued, {}, already, skipped.size(), {}, skipped};
  if (folder_problem) r.folder_sync_problem = folder_problem;
  if (!skipped.empty()) r.problem = skipped.front().problem;
  return report_json(r);
}

class DroppedPaths : public testing::SeededArchive {
 protected:
  ImportPlaces places() const { return ImportPlaces{db_, media_, {}}; }
  // Folds both outcomes into one string, the report's JSON or "error: " and the message, so a
  // single EXPECT_EQ can check a drop that finished and one that was cut short.
  std::string drop(const std::vector<std::string>& paths) {
    auto got = import_paths(places(), paths);
    if (!got) return "error: " + got.error().message();
    return report_json(*got);
  }
  std::string p(const std::string& name) const { return (files_ / name).string(); }

  fs::path files_ = tmp_.path() / "files";
};

// The cases share one archive and run in turn. That works because none of them may leave anything
// behind, which the two counts at the end check for all of them together.
TEST_F(DroppedPaths, ReportsOfDropsThatImportNothing) {
  write(files_ / "notes.xyz", "x");
  write(files_ / "README", "plain words, no known header");
  write(files_ / "Clip.XYZ", "x");
  write(files_ / "empty.mp3", "");
  write(files_ / "real.md", "# Real\n");
  // The target is a readable .md file, so the refusal can only come from the path being a link.
  fs::create_symlink(files_ / "real.md", files_ / "link.md");
  // Also the expected text for "Clip.XYZ": the message gives the extension in lower case however
  // the file spells it. README has no extension to name and gets the general wording.
  const char* unsupported_xyz = "Brindlemoor does not read .xyz files";
  struct Case {
    std::vector<std::string> paths;
    std::string want;
  } cases[] = {
      {{}, R"({"imported":0,"watchedFolders":0,"folderSyncQueued":0,"folderSyncProblem":null,"alreadyHad":0,"skipped":0,"problem":null,"problems":[]})"},
      {{p("absent.m4a")}, report(0, 0, 0, nullptr, 0, {{p("absent.m4a"), p("absent.m4a") + " is no longer there."}})},
      {{p("link.md")}, report(0, 0, 0, nullptr, 0, {{p("link.md"), "that is a link, not a file"}})},
      {{p("README")}, report(0, 0, 0, nullptr, 0, {{p("README"), "Brindlemoor does not read those files"}})},
      {{p("Clip.XYZ")}, report(0, 0, 0, nullptr, 0, {{p("Clip.XYZ"), unsupported_xyz}})},
      {{p("empty.mp3")}, report(0, 0, 0, nullptr, 0, {{p("empty.mp3"), "the file is empty"}})},
      // Each refused file keeps its own reason.
      {{p("notes.xyz"), p("empty.mp3"), p("README"), p("link.md")},
       report(0, 0, 0, nullptr, 0,
              {{p("notes.xyz"), unsupported_xyz},
               {p("empty.mp3"), "the file is empty"},
               {p("README"), "Brindlemoor does not read those files"},
               {p("link.md"), "that is a link, not a file"}})},
  };
  // The first case drops no paths, and calling front() on an empty vector is undefined, hence the
  // check before the label is printed.
  for (const Case& c : cases) EXPECT_EQ(drop(c.paths), c.want) << (c.paths.empty() ? "" : c.paths.front());
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sources WHERE id LIKE 'local-folder:%'"), 0);
}

TEST_F(DroppedPaths, APathWithAControlCharacterIsRefusedAndTheRestImported) {
  // The system would read "nul.txt"; the name would say audio.
  write(files_ / "nul.txt", "a text file\n");
  write(files_ / "real.md", "# Real\n");
  // The length is passed because a constructor taking only the pointer would stop at the NUL and
  // add nothing. Five bytes are the NUL and the four of ".mp3".
  const std::string nul = p("nul.txt") + std::string("\0.mp3", 5);
  // The bytes EF BF BD are U+FFFD, which stands in for the control character in the message. The
  // report's path field still carries the name exactly as it was dropped.
  const std::string refused = "“" + p("nul.txt") + "\xEF\xBF\xBD.mp3” has a control or formatting character in it, so it was not imported";
  // The literal is split before "break" because b is a hex digit and would be read as part of the
  // \xBD escape. This file is never written, yet the expected reason is its name and not that it
  // is gone, so the name is checked before the disk.
  const std::string broken_line = "“" + p("line") + "\xEF\xBF\xBD" + "break.md” has a control or formatting character in it, so it was not imported";
  EXPECT_EQ(drop({nul, p("real.md"), p("line\nbreak.md")}),
            report(1, 0, 0, nullptr, 0, {{nul, refused}, {p("line\nbreak.md"), broken_line}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 1);
  // The title comes from the file name without its extension; the heading inside would have given
  // "Real".
  EXPECT_EQ(text("SELECT title || '|' || modality FROM documents"), "real|text");
}

TEST_F(DroppedPaths, RepeatsAndCopiesAreOneNoteTaggedOnce) {
  write(files_ / "talk.m4a", "same audio bytes");
  write(files_ / "copy of talk.m4a", "same audio bytes");
  // The second file has the same bytes under another name, so it counts as already had and adds no
  // row. The title stays "talk", from the first one.
  EXPECT_EQ(drop({p("talk.m4a"), p("copy of talk.m4a")}), report(1, 0, 0, nullptr, 1));
  EXPECT_EQ(drop({p("talk.m4a")}), report(0, 0, 0, nullptr, 1));
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 1);
  EXPECT_EQ(text("SELECT source_id || '|' || title || '|' || status FROM documents"), "local-folder|talk|queued");
  EXPECT_EQ(text("SELECT group_concat(tag) FROM document_tags"), "Audio");
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE kind = 'transcribe'"), 1);
}

// A file's note keeps the earliest time any copy of its bytes gave: a copy
// made today does not re-date it, a copy older than that dates it back.
TEST_F(DroppedPaths, ACopyKeepsTheEarliestCaptureTime) {
  const int64_t may = ingest::parse_leading_date("2023-05-01")->unix_ms;
  // The int64_t is needed: 365 * 86,400,000 is 31,536,000,000, far beyond a 32-bit int.
  const int64_t year_before = may - int64_t{365} * 86'400'000;
  struct Step {
    std::string name;
    std::optional<int64_t> modified;  // absent: now
    int64_t captured;
  };
  // The steps build on each other, all landing on one document. The date in the first name gives
  // May; an undated copy modified now is later and changes nothing; the old copy moves the time
  // back a year; the last name says May again, which is now the later time and loses.
  const Step steps[] = {
      {"2023-05-01 Notes.md", std::nullopt, may},
      {"Notes (copy).md", std::nullopt, may},
      {"Notes old.md", year_before, year_before},
      {"2023-05-01 Notes again.md", std::nullopt, year_before},
  };
  for (const Step& s : steps) {
    write(files_ / s.name, "# Notes\n\nthe ferry budget\n");
    // Must follow the write, which would set the modification time back to now.
    if (s.modified) ingest::testing::set_mtime(files_ / s.name, *s.modified);
    drop({p(s.name)});
    EXPECT_EQ(text("SELECT title || '|' || captured_at FROM documents"), "Notes|" + std::to_string(s.captured))
        << s.name;
  }
}

TEST_F(DroppedPaths, ExcludedContentCountsAsHadAndIsNotTagged) {
  write(files_ / "private.md", "# Not for the archive\n");
  ASSERT_EQ(drop({p("private.md")}), report(1, 0, 0, nullptr, 0));
  // Read before the exclusion, which removes the row and with it the only place to look the id up.
  const std::string doc = text("SELECT id FROM documents");
  const std::vector<std::string> ids{doc};
  ASSERT_TRUE(library::document_exclude(*db_, media_, ids));
  ASSERT_EQ(count("SELECT COUNT(*) FROM documents"), 0);

  // The exclusion outlives the document row: the same file is counted as had, and neither a
  // document nor a tag comes back.
  EXPECT_EQ(drop({p("private.md")}), report(0, 0, 0, nullptr, 1));
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM document_tags"), 0);
}

TEST_F(DroppedPaths, MixedDropWatchesTheFolderAndTagsEachFileByKind) {
  write(files_ / "Lectures" / "week1.mp3", "lecture");
  fs::create_directory_symlink(files_ / "Lectures", files_ / "lectures-link");
  write(files_ / "a.m4a", "first audio");
  write(files_ / "b.wav", "second audio");
  write(files_ / "scan.PDF", "%PDF-1.4 not really");
  write(files_ / "plan.md", "# Plan\n\nStep one.\n");
  // Four imported are the four loose files. The lecture inside the folder is not among them, since
  // the folder is only recorded and its sync queued. The upper-case ".PDF" is accepted and tagged
  // like any other PDF.
  EXPECT_EQ(drop({p("Lectures"), p("a.m4a"), p("b.wav"), p("scan.PDF"), p("plan.md")}),
            report(4, 1, 1, nullptr, 0));
  EXPECT_EQ(text("SELECT group_concat(d.title || '=' || t.tag, ',') FROM "
                 "(SELECT * FROM documents ORDER BY title) d JOIN document_tags t ON t.doc_id = d.id"),
            "a=Audio,b=Audio,plan=Text,scan=Documents");
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE source_id <> 'local-folder'"), 0);
  // Compared with the canonical path because that is what the source stores, and the temporary
  // folder may itself lie behind a link.
  EXPECT_EQ(text("SELECT json_extract(config, '$.path') FROM sources WHERE id LIKE 'local-folder:%' AND enabled = 1"),
            fs::canonical(files_ / "Lectures").string());
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE kind = 'sync' AND source_id LIKE 'local-folder:%'"), 1);

  // A link to the folder is the same watched folder, with another sync.
  EXPECT_EQ(drop({p("lectures-link")}), report(0, 1, 1, nullptr, 0));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sources WHERE id LIKE 'local-folder:%'"), 1);
}

TEST_F(DroppedPaths, FolderWhoseSyncCannotBeQueuedIsStillWatched) {
  write(files_ / "Inbox" / "x.md", "x");
  write(files_ / "y.md", "y");
  // Only sync jobs are blocked. ABORT undoes just the failing insert, so the source row written
  // before it can stay. The report then shows one watched folder with no sync queued, and the file
  // after it is still imported.
  exec("CREATE TRIGGER no_jobs BEFORE INSERT ON jobs WHEN NEW.kind = 'sync' "
       "BEGIN SELECT RAISE(ABORT, 'the queue is closed'); END");
  EXPECT_EQ(drop({p("Inbox"), p("y.md")}),
            report(1, 1, 0, "database: the queue is closed", 0));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sources WHERE id LIKE 'local-folder:%' AND enabled = 1"), 1);
}

// A dropped file that makes no note leaves nothing in the media store: a
// text too large to read is not copied at all, and the copy of one whose
// note could not be written goes again.
TEST_F(DroppedPaths, AFileThatMakesNoNoteLeavesNoMedia) {
  // Adds up file sizes only, so empty folders left in the store do not count. The existence check
  // is needed because the iterator throws on a missing folder.
  const auto media_bytes = [&] {
    uintmax_t bytes = 0;
    if (fs::exists(media_))
      for (const auto& e : fs::recursive_directory_iterator(media_))
        if (e.is_regular_file()) bytes += e.file_size();
    return bytes;
  };
  write(files_ / "Huge log.txt", "words");
  // Grows the file to 73,400,320 bytes, past the 67,108,864 of 64 MiB, without the test having to
  // write them.
  fs::resize_file(files_ / "Huge log.txt", 70u << 20);
  EXPECT_EQ(drop({p("Huge log.txt")}),
            report(0, 0, 0, nullptr, 0,
                   {{p("Huge log.txt"), "that file is larger than 64 MiB, so its text was not read"}}));
  EXPECT_EQ(media_bytes(), 0u);

  write(files_ / "minutes.md", "# Minutes\n");
  // The message is SQLite's own wording for a full disk. It is expected to come out as
  // kArchiveDiskFull for this one file, not as a "database: ..." text.
  exec("CREATE TRIGGER full BEFORE INSERT ON documents "
       "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  EXPECT_EQ(drop({p("minutes.md")}),
            report(0, 0, 0, nullptr, 0, {{p("minutes.md"), std::string(jobs::kArchiveDiskFull)}}));
  EXPECT_EQ(media_bytes(), 0u);
  exec("DROP TRIGGER full");
  // Counting as imported and not as already had shows that the failed try left no trace of the
  // file. The check after it proves that media_bytes does see a stored copy.
  EXPECT_EQ(drop({p("minutes.md")}), report(1, 0, 0, nullptr, 0));
  EXPECT_GT(media_bytes(), 0u);
}

TEST_F(DroppedPaths, FailuresThatEndTheDrop) {
  write(files_ / "one.md", "one");
  write(files_ / "two.md", "two");
  exec("DELETE FROM sources WHERE id = 'local-folder'");
  EXPECT_EQ(drop({p("one.md")}), "error: not found: source local-folder");
  {
    auto lock = db_->lock();
    // Puts the deleted local-folder source back; the next drop depends on it to get as far as
    // tagging. The braces give the lock back before that drop uses the archive.
    ASSERT_TRUE(store::upkeep_sources(*lock));
  }

  // The document row is written before its tag, so this failure strikes with the first note
  // already stored. Unlike a file that cannot be read, it ends the whole drop with an error
  // instead of adding a skipped entry.
  exec("CREATE TRIGGER no_tags BEFORE INSERT ON document_tags "
       "BEGIN SELECT RAISE(ABORT, 'tags are frozen'); END");
  EXPECT_EQ(drop({p("one.md"), p("two.md")}), "error: database: tags are frozen");
  // What was recorded before the failure stays; the next path was not handled.
  EXPECT_EQ(text("SELECT group_concat(title) FROM documents"), "one");
}

}  // namespace
}  // namespace bm::settings
