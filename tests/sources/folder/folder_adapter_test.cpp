// The folder adapter on real folder trees with set modification times: the
// cursor's forms, the check and fetch refusals, 150 files in three calls with
// the exact cursor states, the watermark, a folder added later, what the walk
// passes over, a file that cannot be imported, names that are not UTF-8
// across a batch boundary, and whole syncs through the real ingest job.
#include "sources/folder/folder_adapter.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/ids.h"
#include "core/json.h"
#include "export/export_commands.h"
#include "export/export_run.h"
#include "jobs/queue.h"
#include "ingest/import_record.h"
#include "sources/folder/watched_folders.h"
#include "sources/source_adapters.h"
#include "store/tags.h"
#include "tests/audio/audio_fixture.h"
#include "tests/fakes/settled_adapters.h"
#include "tests/ingest/ingest_fixture.h"

namespace bm::ingest {
namespace {

namespace fs = std::filesystem;
using audio::testing::ffmpeg;
using audio::testing::write_file;
using store::testing::LogCapture;
using testing::IngestArchive;
using testing::set_mtime;

constexpr int64_t kBase = 1'700'000'000'000;

void make_file(const fs::path& p, const std::string& body, int64_t mtime_ms) {
  fs::create_directories(p.parent_path());
  write_file(p, body);
  set_mtime(p, mtime_ms);
}

std::vector<std::string> titles(const SyncBatch& b) {
  std::vector<std::string> out;
  for (const auto& i : b.items) out.push_back(i.title);
  return out;
}

class FolderSync : public IngestArchive {
 protected:
  store::Source source(std::vector<std::string> folders) {
    store::Source s;
    s.id = "local-folder:test";
    s.kind = store::SourceKind::LocalFolder;
    s.enabled = true;
    s.display_name = "Notes";
    s.config = Json::object();
    if (folders.size() == 1)
      s.config["path"] = folders[0];
    else
      s.config["paths"] = folders;
    return s;
  }
  // One call of sync; the cursor text it leaves replaces `cursor_`.
  SyncBatch call(const store::Source& s) {
    SyncContext ctx{s, media_, std::make_shared<CancelFlag>(false),
                    [this](const SyncProgress& p) { progress_.push_back(p); }};
    auto got = adapter_.sync(ctx, cursor_);
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message());
    if (!got) return {};
    EXPECT_TRUE(got->next_cursor.has_value());
    cursor_ = got->next_cursor;
    return *got;
  }
  FolderCursor cursor() const { return read_folder_cursor(cursor_); }
  // The set modification times are the arrival times here; the change time
  // (now, whenever a file is written) is the job tests' business.
  FolderWalkTimes times() { return FolderWalkTimes{[this] { return now_; }, false}; }

  int64_t now_ = unix_millis_now();
  LocalFolderAdapter adapter_{times()};
  std::optional<std::string> cursor_;
  std::vector<SyncProgress> progress_;
  fs::path root_ = tmp_ / "watched";
};

TEST_F(FolderSync, CursorForms) {
  EXPECT_EQ(write_folder_cursor(FolderCursor{}),
            R"({"done_through_ms":0,"at":null,"pending_through_ms":0,"covered":null})");
  const FolderCursor full{5, "/a/b.mp3", 9, std::vector<std::string>{"/a"}};
  EXPECT_EQ(write_folder_cursor(full),
            R"({"done_through_ms":5,"at":"/a/b.mp3","pending_through_ms":9,"covered":["/a"]})");
  EXPECT_EQ(read_folder_cursor(write_folder_cursor(full)), full);

  struct Case {
    std::optional<std::string> text;
    FolderCursor want;
  } cases[] = {
      {std::nullopt, {}},
      {"{}", {}},
      {"[5, null, 0, null]", {5, std::nullopt, 0, std::nullopt}},
      {R"([1, "/x", 2, ["/x", "/y"]])", {1, "/x", 2, std::vector<std::string>{"/x", "/y"}}},
      {R"({"covered": ["/m"], "other": true})", {0, std::nullopt, 0, std::vector<std::string>{"/m"}}},
      {"not json", {}},
      {R"({"done_through_ms": "5"})", {}},
      {R"({"at": 5, "done_through_ms": 3})", {}},
      {"[1, null]", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(read_folder_cursor(c.text), c.want) << c.text.value_or("<none>");
}

TEST_F(FolderSync, CheckAndFetchRefusals) {
  store::Source none = source({});
  none.config = Json::object();
  EXPECT_EQ(adapter_.check(none).error().message(),
            "No folder has been chosen yet. Add one in Settings → Sources, or drag one onto the window.");
  const std::string gone = (tmp_ / "gone").string();
  auto missing = adapter_.check(source({gone}));
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
  EXPECT_EQ(missing.error().message(), "not found: the folder " + gone + " is not there any more");
  write_file(tmp_ / "plain", "x");
  EXPECT_FALSE(adapter_.check(source({(tmp_ / "plain").string()})));
  // A link to a folder is followed for the configured folder itself.
  fs::create_directories(root_);
  fs::create_directory_symlink(root_, tmp_ / "via-link");
  EXPECT_TRUE(adapter_.check(source({root_.string(), (tmp_ / "via-link").string()})));

  SyncContext ctx{source({root_.string()}), media_};
  auto fetched = adapter_.fetch(ctx, FetchRequest{"d", "sha256:1", "Weekly review", store::Modality::Audio});
  EXPECT_EQ(fetched.error().message(),
            "“Weekly review” came from a folder on this computer; its audio was stored when the folder "
            "was read.");
}

// A report that waits (it writes the job row under the archive lock, which
// may be busy) does not stop the copies: every file of the batch is stored
// while the first report is still held up, and the count then reported is
// the newest.
TEST_F(FolderSync, ASlowProgressReportDoesNotHoldUpTheCopies) {
  for (int i = 0; i < 64; ++i) make_file(root_ / fmt::format("n{:03}.txt", i), fmt::format("note {}", i), kBase + i);
  const auto stored_files = [this] {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(media_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_regular_file() && !it->path().filename().string().starts_with(".")) ++n;
    return n;
  };
  bool first = true;
  size_t stored_while_held = 0;
  SyncContext ctx{source({root_.string()}), media_, std::make_shared<CancelFlag>(false),
                  [&](const SyncProgress& p) {
                    progress_.push_back(p);
                    if (!first) return;
                    first = false;
                    // Held until the other copies are through; a guard ends the
                    // wait should they never be.
                    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                    while (stored_files() < 64 && std::chrono::steady_clock::now() < give_up)
                      std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    stored_while_held = stored_files();
                  }};
  auto got = adapter_.sync(ctx, std::nullopt);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->items.size(), 64u);
  EXPECT_EQ(stored_while_held, 64u);
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_.back().done, 64);
  EXPECT_EQ(progress_.back().label, "Reading " + (root_ / "n063.txt").string());
}

TEST_F(FolderSync, HundredFiftyFilesComeInThreeCalls) {
  // Written in reverse so the system's listing order is not the sorted one;
  // one sits in a sub-folder so ordering is by component ("sub" after "n149").
  for (int i = 0; i < 150; ++i) {
    const fs::path p = i == 7 ? root_ / "sub" / "n007.txt" : root_ / fmt::format("n{:03}.txt", i);
    make_file(p, fmt::format("note {}", i), kBase + (i == 42 ? 500'000 : i));
  }
  const store::Source s = source({root_.string()});
  const int64_t newest = kBase + 500'000;

  SyncBatch first = call(s);
  ASSERT_EQ(first.items.size(), 64u);
  EXPECT_TRUE(first.more);
  EXPECT_EQ(first.total, 150);
  EXPECT_EQ(first.items.front().title, "n000");
  EXPECT_EQ(first.items.back().title, "n064");  // n007 moved into sub/
  EXPECT_EQ(cursor(), (FolderCursor{0, (root_ / "n064.txt").string(), newest, std::nullopt}));
  // Reports may be folded together while one is being written; the counts
  // only rise, and the last names the 64th file.
  ASSERT_FALSE(progress_.empty());
  for (size_t i = 1; i < progress_.size(); ++i) EXPECT_GT(progress_[i].done, progress_[i - 1].done);
  EXPECT_EQ(progress_.back().done, 64);
  EXPECT_EQ(progress_.back().total, 150);
  EXPECT_EQ(progress_.back().label, "Reading " + (root_ / "n064.txt").string());
  EXPECT_EQ(progress_.back().unit, "files");

  SyncBatch second = call(s);
  ASSERT_EQ(second.items.size(), 64u);
  EXPECT_TRUE(second.more);
  EXPECT_EQ(second.total, 86);
  EXPECT_EQ(second.items.front().title, "n065");
  EXPECT_EQ(cursor(), (FolderCursor{0, (root_ / "n128.txt").string(), newest, std::nullopt}));

  SyncBatch third = call(s);
  ASSERT_EQ(third.items.size(), 22u);
  EXPECT_FALSE(third.more);
  EXPECT_EQ(third.total, 22);
  EXPECT_EQ(third.items.back().title, "n007");
  EXPECT_EQ(third.items.back().location, (root_ / "sub" / "n007.txt").string());
  EXPECT_EQ(cursor(), (FolderCursor{newest, std::nullopt, 0, std::vector<std::string>{root_.string()}}));

  // Nothing new: an empty complete walk that leaves the cursor as it was.
  const auto before = cursor();
  SyncBatch idle = call(s);
  EXPECT_TRUE(idle.items.empty());
  EXPECT_FALSE(idle.more);
  EXPECT_EQ(idle.total, 0);
  EXPECT_EQ(cursor(), before);
}

TEST_F(FolderSync, ResumingCallsReuseTheWalkOnlyForTheCursorTheyWereGiven) {
  for (int i = 0; i < 150; ++i) make_file(root_ / fmt::format("n{:03}.txt", i), fmt::format("{}", i), kBase + i);
  const store::Source s = source({root_.string()});
  std::vector<std::vector<std::string>> kept;
  std::vector<std::optional<std::string>> cursors;
  while (true) {
    SyncBatch b = call(s);
    kept.push_back(titles(b));
    cursors.push_back(cursor_);
    if (!b.more) break;
  }
  // A fresh adapter for every call walks each time, and gives the same.
  cursor_.reset();
  for (size_t i = 0; i < kept.size(); ++i) {
    LocalFolderAdapter fresh{times()};
    SyncContext ctx{s, media_};
    auto b = fresh.sync(ctx, cursor_);
    ASSERT_TRUE(b);
    EXPECT_EQ(titles(*b), kept[i]);
    EXPECT_EQ(b->next_cursor, cursors[i]);
    cursor_ = b->next_cursor;
  }

  // Another cursor than the one handed out walks again: back to the start.
  cursor_.reset();
  ASSERT_EQ(titles(call(s)), kept[0]);
  cursor_.reset();
  EXPECT_EQ(titles(call(s)), kept[0]);

  // The kept walk is what the next call works through: a file removed since
  // is still tried (and skipped with the warning), not walked past.
  LogCapture log("brindlemoor.ingest=warn");
  fs::remove(root_ / "n064.txt");
  SyncBatch next = call(s);
  EXPECT_EQ(next.items.size(), 63u);
  EXPECT_NE(log.text().find("skipping a file path=" + (root_ / "n064.txt").string()), std::string::npos);
  // Another folder list walks again (this one sorts after "at").
  make_file(tmp_ / "zzz" / "extra.txt", "extra", kBase);
  SyncBatch widened = call(source({root_.string(), (tmp_ / "zzz").string()}));
  EXPECT_EQ(widened.total, 150 - 64 - 64 + 1);
  EXPECT_EQ(widened.items.back().title, "extra");
}

TEST_F(FolderSync, WatermarkAndFoldersAddedLater) {
  make_file(root_ / "a" / "old.txt", "old", kBase);
  make_file(root_ / "a" / "newest.txt", "newest", kBase + 1000);
  store::Source one = source({(root_ / "a").string()});
  ASSERT_EQ(call(one).items.size(), 2u);
  ASSERT_EQ(cursor().done_through_ms, kBase + 1000);

  // Equal to the watermark is not new; a millisecond newer is.
  make_file(root_ / "a" / "same.txt", "same", kBase + 1000);
  make_file(root_ / "a" / "later.txt", "later", kBase + 1001);
  // An older file in the covered folder stays out; a new folder brings all.
  make_file(root_ / "a" / "backdated.txt", "backdated", kBase - 5000);
  make_file(root_ / "b" / "ancient.txt", "ancient", kBase - 90'000);
  store::Source two = source({(root_ / "a").string(), (root_ / "b").string()});
  SyncBatch next = call(two);
  EXPECT_EQ(titles(next), (std::vector<std::string>{"later", "ancient"}));
  EXPECT_EQ(cursor(), (FolderCursor{kBase + 1001, std::nullopt, 0,
                                    std::vector<std::string>{(root_ / "a").string(), (root_ / "b").string()}}));
  EXPECT_TRUE(call(two).items.empty());
}

TEST_F(FolderSync, AFutureDateNeverRaisesTheWatermarkPastTheWalk) {
  constexpr int64_t k2030 = 1'893'456'000'000;
  now_ = kBase + 100'000;
  make_file(root_ / "a.txt", "a", kBase);
  make_file(root_ / "future.txt", "wrong clock", k2030);
  const store::Source s = source({root_.string()});
  EXPECT_EQ(titles(call(s)), (std::vector<std::string>{"a", "future"}));
  // Capped at the walk's start, less the time a file is left to settle and
  // the margin for the file system's clock.
  EXPECT_EQ(cursor().done_through_ms, now_ - kFolderSettleMs - 1000);

  // A file that came after that walk is taken; the future one is listed
  // again until its date is passed (recording knows it by its content).
  make_file(root_ / "new.txt", "new", now_ + 5000);
  now_ += 10'000;
  EXPECT_EQ(titles(call(s)), (std::vector<std::string>{"future", "new"}));
  EXPECT_EQ(cursor().done_through_ms, now_ - kFolderSettleMs - 1000);

  // A watermark stored in the future before times were capped comes back to
  // the walk's start, so newer files are found again.
  cursor_ = write_folder_cursor(FolderCursor{k2030, std::nullopt, 0, std::vector<std::string>{root_.string()}});
  make_file(root_ / "late.txt", "late", now_ - kFolderSettleMs - 500);
  EXPECT_EQ(titles(call(s)), (std::vector<std::string>{"future", "late"}));
}

TEST_F(FolderSync, WalkPassesOverHiddenLinksEmptyFilesAndDepth) {
  make_file(root_ / "keep.txt", "keep", kBase);
  make_file(root_ / "Talk.MP3", "ID3 not really audio", kBase);
  make_file(root_ / ".hidden.txt", "hidden", kBase);
  make_file(root_ / ".cache" / "inside.txt", "hidden folder", kBase);
  make_file(root_ / "empty.txt", "", kBase);
  make_file(root_ / "notes.odt", "not ours", kBase);
  make_file(tmp_ / "outside" / "far.txt", "far", kBase);
  fs::create_symlink(root_ / "keep.txt", root_ / "link.txt");
  fs::create_directory_symlink(tmp_ / "outside", root_ / "linked-folder");
  ASSERT_EQ(::mkfifo((root_ / "pipe.mp3").c_str(), 0600), 0);
  // Thirty levels, a file on each: only the first 25 levels are looked at.
  fs::path deep = root_;
  for (int level = 1; level <= 30; ++level) {
    if (level > 1) deep /= fmt::format("d{:02}", level);
    make_file(deep / fmt::format("level{:02}.txt", level), fmt::format("level {}", level), kBase);
  }

  std::vector<ImportCandidate> found;
  walk_import_folder(root_, 0, found);
  std::set<std::string> names;
  for (const auto& c : found) names.insert(c.path.filename().string());
  std::set<std::string> want{"keep.txt", "Talk.MP3"};
  for (int level = 1; level <= 25; ++level) want.insert(fmt::format("level{:02}.txt", level));
  EXPECT_EQ(names, want);
  for (const auto& c : found)
    if (c.path.filename() == "Talk.MP3") {
      EXPECT_EQ(c.ext, "mp3");
    }

  // The same through a sync: every candidate becomes an item.
  EXPECT_EQ(call(source({root_.string()})).items.size(), want.size());
}

TEST_F(FolderSync, FileThatCannotBeImportedIsSkippedAndNotRetried) {
  LogCapture log("brindlemoor.ingest=warn");
  make_file(root_ / "a.txt", "first", kBase);
  make_file(root_ / "b.docx", "PK\x03\x04 not a zip", kBase + 10);
  make_file(root_ / "c.txt", "third", kBase);
  const store::Source s = source({root_.string()});
  SyncBatch batch = call(s);
  EXPECT_EQ(titles(batch), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(cursor().done_through_ms, kBase + 10);
  const std::string warned = log.text();
  EXPECT_NE(warned.find("skipping a file path=" + (root_ / "b.docx").string() +
                        " error=that .docx is not a readable zip: "),
            std::string::npos)
      << warned;

  // Not retried while it stays as it is; touched, it is tried again.
  EXPECT_TRUE(call(s).items.empty());
  set_mtime(root_ / "b.docx", kBase + 20);
  write_file(root_ / "b.txt", "fourth");
  set_mtime(root_ / "b.txt", kBase + 20);
  SyncBatch again = call(s);
  EXPECT_EQ(titles(again), std::vector<std::string>{"b"});
  EXPECT_EQ(cursor().done_through_ms, kBase + 20);
  const std::string all = log.text();
  EXPECT_NE(all.find("skipping a file", warned.size()), std::string::npos);
}

TEST_F(FolderSync, CancelledBeforeTheWalkAndBetweenFiles) {
  for (int i = 0; i < 5; ++i) make_file(root_ / fmt::format("f{}.txt", i), fmt::format("{}", i), kBase);
  SyncContext ctx{source({root_.string()}), media_, std::make_shared<CancelFlag>(true)};
  EXPECT_TRUE(adapter_.sync(ctx, std::nullopt).error().is(ErrorKind::Cancelled));

  // Cancelled once two files are in: nothing of the batch is answered.
  auto flag = std::make_shared<CancelFlag>(false);
  SyncContext mid{source({root_.string()}), media_, flag,
                  [flag](const SyncProgress& p) { if (p.done >= 2) flag->store(true); }};
  EXPECT_TRUE(adapter_.sync(mid, std::nullopt).error().is(ErrorKind::Cancelled));
}

TEST_F(FolderSync, FilesStillBeingWrittenWaitForTheNextSync) {
  make_file(root_ / "done.txt", "whole", kBase);
  make_file(root_ / "growing.txt", "part", now_ - 1000);
  const store::Source s = source({root_.string()});
  EXPECT_EQ(titles(call(s)), std::vector<std::string>{"done"});
  // The watermark stays below the file left to settle, so it is not lost.
  EXPECT_LT(cursor().done_through_ms, now_ - 1000);
  write_file(root_ / "growing.txt", "part and the rest");
  set_mtime(root_ / "growing.txt", now_ - 500);
  now_ += kFolderSettleMs + 1000;
  SyncBatch later = call(s);
  ASSERT_EQ(titles(later), std::vector<std::string>{"growing"});
  EXPECT_EQ(later.items[0].lines, std::vector<std::string>{"part and the rest"});

  // By the change time the system stamps, which no writer sets back: a file
  // copied with an old modification time has still only just arrived.
  const fs::path live = tmp_ / "live";
  make_file(live / "fresh.txt", "just written", kBase);
  struct stat st {};
  ASSERT_EQ(::stat((live / "fresh.txt").c_str(), &st), 0);
  const int64_t changed = file_modified_ms(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  const store::Source watched = source({live.string()});
  LocalFolderAdapter at_once{FolderWalkTimes{[changed] { return changed + 1; }}};
  auto first = at_once.sync(SyncContext{watched, media_}, std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->items.empty());
  LocalFolderAdapter settled{FolderWalkTimes{[changed] { return changed + kFolderSettleMs + 1; }}};
  auto second = settled.sync(SyncContext{watched, media_}, first->next_cursor);
  ASSERT_TRUE(second);
  EXPECT_EQ(titles(*second), std::vector<std::string>{"fresh"});
}

TEST_F(FolderSync, FilesTheProgramWroteAreNotNotes) {
  make_file(root_ / "a.txt", "a", kBase);
  make_file(root_ / "exported" / "2024-01-01 a.md", "# a", kBase);
  make_file(root_ / "exported" / "2024-01-01 a (2).md", "# a again", kBase);
  // Files no rule owns: one as it was written, one written into since.
  make_file(root_ / "exported" / "once.md", "# once", kBase);
  make_file(root_ / "exported" / "edited.md", "# edited by hand", kBase);
  // The destination was named through a link: the same files all the same.
  fs::create_directory_symlink(root_ / "exported", tmp_ / "via-link");
  SyncContext ctx{source({root_.string()}), media_};
  ctx.local_files.written_files = [&]() -> Result<std::vector<store::WrittenFile>> {
    return std::vector<store::WrittenFile>{
        {(root_ / "exported" / "2024-01-01 a.md").string(), std::nullopt},
        {(tmp_ / "via-link" / "2024-01-01 a (2).md").string(), std::nullopt},
        {(tmp_ / "nowhere.md").string(), std::nullopt},
        {(tmp_ / "via-link" / "once.md").string(), sha256_hex("# once")},
        {(root_ / "exported" / "edited.md").string(), sha256_hex("# edited")},
    };
  };
  auto batch = adapter_.sync(ctx, std::nullopt);
  ASSERT_TRUE(batch) << batch.error().message();
  EXPECT_EQ(titles(*batch), (std::vector<std::string>{"a", "edited"}));

  // A lookup that fails fails the call; one that finds the job cancelled
  // stops it before any file is read.
  ctx.local_files.written_files = []() -> Result<std::vector<store::WrittenFile>> {
    return fail(AppError::db("locked"));
  };
  EXPECT_EQ(adapter_.sync(ctx, std::nullopt).error().message(), "database: locked");
  ctx.local_files.written_files = [flag = ctx.cancel]() -> Result<std::vector<store::WrittenFile>> {
    flag->store(true);
    return std::vector<store::WrittenFile>{};
  };
  EXPECT_TRUE(adapter_.sync(ctx, std::nullopt).error().is(ErrorKind::Cancelled));
}

TEST_F(FolderSync, NamesThatAreNotUtf8AcrossABatchBoundary) {
  // 63 plain names, then two that differ only in a byte that is not UTF-8
  // (so they share their text form) at places 64 and 65, then more.
  for (int i = 0; i < 63; ++i) make_file(root_ / fmt::format("a{:02}.txt", i), fmt::format("a{}", i), kBase);
  make_file(root_ / "b\xFE.txt", "odd one", kBase);
  make_file(root_ / "b\xFF.txt", "odd two", kBase);
  for (int i = 0; i < 10; ++i) make_file(root_ / fmt::format("c{}.txt", i), fmt::format("c{}", i), kBase);
  const store::Source s = source({root_.string()});

  SyncBatch first = call(s);
  // The batch runs on over the names "at" could not tell apart.
  ASSERT_EQ(first.items.size(), 65u);
  EXPECT_TRUE(first.more);
  // Titled from their names as any file, the stray bytes shown as U+FFFD.
  EXPECT_EQ(first.items[63].title, "b\xEF\xBF\xBD");
  EXPECT_EQ(first.items[64].title, "b\xEF\xBF\xBD");
  EXPECT_NE(first.items[63].external_id, first.items[64].external_id);
  const std::string shown = (root_ / "b\xEF\xBF\xBD.txt").string();
  // Each is found at a text that names it and not its twin: the stray byte
  // 0xFE as U+EFFE, 0xFF as U+EFFF.
  EXPECT_EQ(first.items[63].location, (root_ / "b\xEE\xBF\xBE.txt").string());
  EXPECT_EQ(first.items[64].location, (root_ / "b\xEE\xBF\xBF.txt").string());
  EXPECT_EQ(first.items[62].location, (root_ / "a62.txt").string());
  // The stored cursor is JSON that reads strictly.
  ASSERT_TRUE(parse_json_strict(*cursor_));
  EXPECT_EQ(cursor().at, shown);

  SyncBatch second = call(s);
  ASSERT_EQ(second.items.size(), 10u);
  EXPECT_EQ(second.items.front().title, "c0");
  EXPECT_FALSE(second.more);
}

// Whole syncs through the ingest job with the program's own adapters.
class FolderJob : public IngestArchive {
 protected:
  // The program's adapters, with a folder walk whose clock runs a settle
  // period ahead: every file a test wrote before a sync has settled.
  void SetUp() override {
    IngestArchive::SetUp();
    adapters_ = bm::testing::settled_source_adapters();
  }
  void add_folder_source(const std::string& id, const fs::path& folder) {
    Json config = Json::object();
    config["path"] = folder.string();
    add_source(id, store::SourceKind::LocalFolder, true, json_text(config));
  }
  jobs::Job sync(const std::string& source_id) {
    auto id = enqueue_source_sync(registry(), source_id);
    EXPECT_TRUE(id) << id.error().message();
    auto ran = run_ingest_job(registry());
    EXPECT_TRUE(ran && *ran);
    return job(id.value_or("")).value_or(jobs::Job{});
  }
  fs::path root_ = tmp_ / "watched";
};

TEST_F(FolderJob, SyncRecordsNotesWithTheirWork) {
  fs::create_directories(root_ / "one");
  fs::create_directories(root_ / "two");
  ASSERT_NO_FATAL_FAILURE(ffmpeg({"-f", "lavfi", "-i", "sine=d=3:r=16000", "-c:a", "pcm_s16le",
                                  (root_ / "one" / "Call.wav").string()}));
  fs::copy_file(root_ / "one" / "Call.wav", root_ / "two" / "Call copy.wav");
  // A copy in the same folder lands in the same batch as the original.
  fs::copy_file(root_ / "one" / "Call.wav", root_ / "one" / "Call again.wav");
  for (int i = 0; i < 70; ++i)
    write_file(root_ / "one" / fmt::format("memo{:02}.md", i), fmt::format("# Memo {}\n\nBody {}\n", i, i));
  add_folder_source("local-folder:one", root_ / "one");
  add_folder_source("local-folder:two", root_ / "two");

  jobs::Job first = sync("local-folder:one");
  EXPECT_EQ(first.state, jobs::JobState::Done) << first.error.value_or("");
  EXPECT_EQ(count("SELECT count(*) FROM documents WHERE source_id = 'local-folder:one'"), 71);
  // Text notes are ready with their paragraphs; the recording waits for its
  // transcription, whose total is its length in seconds.
  const std::string memo = text(
      "SELECT id FROM documents WHERE title = 'memo05'");
  EXPECT_EQ(document(memo).status, store::DocumentStatus::Ready);
  EXPECT_EQ(text("SELECT group_concat(text, '|') FROM segments WHERE doc_id = '" + memo + "'"),
            "Memo 5|Body 5");
  // "Call again" sorts first, so the note carries its title.
  const std::string call_id = text("SELECT id FROM documents WHERE title = 'Call again'");
  EXPECT_EQ(document(call_id).status, store::DocumentStatus::Queued);
  EXPECT_EQ(document(call_id).duration_ms, 3000);
  EXPECT_EQ(count("SELECT total FROM jobs WHERE kind = 'transcribe' AND doc_id = '" + call_id + "'"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE kind = 'transcribe'"), 1);
  EXPECT_EQ(text("SELECT sync_status FROM sources WHERE id = 'local-folder:one'"), "ok");
  const FolderCursor stored = read_folder_cursor(text("SELECT cursor FROM sources WHERE id = 'local-folder:one'"));
  EXPECT_FALSE(stored.at);
  EXPECT_EQ(stored.covered, std::vector<std::string>{(root_ / "one").string()});

  // The same recording under a second watched folder: one note, owned by the
  // first folder, found at both paths; one media file.
  jobs::Job second = sync("local-folder:two");
  EXPECT_EQ(second.state, jobs::JobState::Done) << second.error.value_or("");
  EXPECT_EQ(count("SELECT count(*) FROM documents WHERE source_id = 'local-folder:two'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM document_locations WHERE doc_id = '" + call_id + "'"), 3);
  EXPECT_EQ(text("SELECT source_id FROM document_locations WHERE path = '" +
                 (root_ / "two" / "Call copy.wav").string() + "'"),
            "local-folder:two");
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE kind = 'transcribe'"), 1);

  // A second sync of the first folder finds nothing new.
  sync("local-folder:one");
  EXPECT_EQ(count("SELECT count(*) FROM documents"), 71);
}

TEST_F(FolderJob, FutureDatesCopiesKeepingTheirDateAndChmodEachMakeOneNote) {
  fs::create_directories(root_);
  write_file(root_ / "a.txt", "first");
  make_file(root_ / "future.txt", "camera with a wrong clock", 1'893'456'000'000);
  add_folder_source("local-folder:w", root_);
  const auto notes = [&] { return count("SELECT count(*) FROM documents WHERE source_id = 'local-folder:w'"); };
  EXPECT_EQ(sync("local-folder:w").state, jobs::JobState::Done);
  EXPECT_EQ(notes(), 2);

  write_file(root_ / "new.txt", "came later");
  EXPECT_EQ(sync("local-folder:w").state, jobs::JobState::Done);
  EXPECT_EQ(notes(), 3);

  // As cp -p, rsync -a or unzip leave it: an old modification time, but the
  // change time of its arrival.
  make_file(tmp_ / "elsewhere" / "old.txt", "recorded long ago", kBase);
  fs::copy_file(tmp_ / "elsewhere" / "old.txt", root_ / "old.txt");
  set_mtime(root_ / "old.txt", kBase);
  EXPECT_EQ(sync("local-folder:w").state, jobs::JobState::Done);
  EXPECT_EQ(notes(), 4);
  EXPECT_EQ(text("SELECT captured_at FROM documents WHERE title = 'old'"), std::to_string(kBase));

  // Only the change time moves: the file is listed again and known by its
  // content, so no second note.
  fs::permissions(root_ / "a.txt", fs::perms::owner_exec, fs::perm_options::add);
  EXPECT_EQ(sync("local-folder:w").state, jobs::JobState::Done);
  EXPECT_EQ(notes(), 4);
  EXPECT_EQ(count("SELECT count(*) FROM documents WHERE title = 'a'"), 1);
}

TEST_F(FolderJob, ARecordedFileIsNotReadAgainNorItsFailureQueuedAgain) {
  fs::create_directories(root_);
  ASSERT_NO_FATAL_FAILURE(ffmpeg({"-f", "lavfi", "-i", "sine=d=1:r=16000", "-c:a", "pcm_s16le",
                                  (root_ / "Call.wav").string()}));
  set_mtime(root_ / "Call.wav", 1'893'456'000'000);  // 2030: a recorder with a wrong clock
  write_file(root_ / "memo.txt", "a memo");
  add_folder_source("local-folder:w", root_);
  ASSERT_EQ(sync("local-folder:w").state, jobs::JobState::Done);
  const std::string call = text("SELECT id FROM documents WHERE title = 'Call'");
  // Seen well after the files were written, as outside a test.
  sql("UPDATE document_locations SET seen_at = seen_at + 5000");
  const std::string seen = text("SELECT group_concat(seen_at) FROM document_locations ORDER BY path");
  // Its transcription failed.
  sql("UPDATE jobs SET state = 'failed', error = 'no model' WHERE kind = 'transcribe'");
  sql("UPDATE documents SET status = 'failed' WHERE id = '" + call + "'");
  const auto transcriptions = [&] {
    return count("SELECT count(*) FROM jobs WHERE kind = 'transcribe' AND doc_id = '" + call + "'");
  };
  ASSERT_EQ(transcriptions(), 1);

  // Later syncs, one after a new file came and one that starts the walk from
  // scratch, read neither file again and queue nothing for the failed note.
  write_file(root_ / "later.txt", "later");
  ASSERT_EQ(sync("local-folder:w").state, jobs::JobState::Done);
  {
    auto lock = db_->lock();
    ASSERT_TRUE(save_source_cursor(*lock, "local-folder:w", std::nullopt));
  }
  ASSERT_EQ(sync("local-folder:w").state, jobs::JobState::Done);
  EXPECT_EQ(count("SELECT count(*) FROM documents"), 3);
  EXPECT_EQ(transcriptions(), 1);
  EXPECT_EQ(text("SELECT group_concat(seen_at) FROM document_locations WHERE path <> '" +
                 (root_ / "later.txt").string() + "' ORDER BY path"),
            seen);
  EXPECT_EQ(text("SELECT status FROM documents WHERE id = '" + call + "'"), "failed");

  // Its file changed since it was seen: read again, and its transcription
  // queued again.
  sql(fmt::format("UPDATE document_locations SET seen_at = {}", unix_millis_now() - 5000));
  fs::permissions(root_ / "Call.wav", fs::perms::owner_exec, fs::perm_options::add);
  ASSERT_EQ(sync("local-folder:w").state, jobs::JobState::Done);
  EXPECT_EQ(transcriptions(), 2);
}

TEST_F(FolderJob, AnExportRuleWritingIntoItsOwnWatchedFolderDoesNotFeedItself) {
  fs::create_directories(root_);
  write_file(root_ / "a.txt", "alpha");
  write_file(root_ / "b.md", "# Beta\n\nbody\n");
  add_folder_source("local-folder:w", root_);
  ASSERT_EQ(sync("local-folder:w").state, jobs::JobState::Done);
  const auto notes = [&] { return count("SELECT count(*) FROM documents"); };
  ASSERT_EQ(notes(), 2);

  export_::ExportRule rule;
  rule.name = "Back into the folder";
  rule.scope.source_id = "local-folder:w";
  rule.dest_dir = (root_ / "exported").string();
  fs::create_directories(*rule.dest_dir);
  rule.formats = {export_::FormatSpec{export_::ExportFormat::Markdown}, export_::FormatSpec{export_::ExportFormat::Text}};
  rule.backfilled = true;
  auto saved = export_::save_export_rule(*db_, rule);
  ASSERT_TRUE(saved) << saved.error().message();
  const auto files = [&] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(root_ / "exported")) n += e.is_regular_file();
    return n;
  };
  // Each cycle writes the rule's files afresh, as a full re-export does,
  // then syncs the folder.
  jobs::WorkerStop stop;
  for (int cycle = 0; cycle < 3; ++cycle) {
    auto job = export_::export_rule_run(*db_, saved->id, true);
    ASSERT_TRUE(job) << job.error().message();
    const std::string job_id = job->get<std::string>();
    auto ran = export_::run_export_job(export_::RunContext{db_.get(), job_id, &stop});
    ASSERT_TRUE(ran) << ran.error().message();
    {
      auto lock = db_->lock();
      ASSERT_TRUE(jobs::finish_job(*lock, job_id, jobs::JobState::Done, std::nullopt));
    }
    EXPECT_EQ(files(), 4u) << cycle;
    ASSERT_EQ(sync("local-folder:w").state, jobs::JobState::Done);
    EXPECT_EQ(notes(), 2) << cycle;
  }
}

TEST_F(FolderJob, FilesExportedIntoAWatchedFolderStayOutEvenWhenNoRuleOwnsThem) {
  fs::create_directories(root_);
  write_file(root_ / "a.txt", "alpha");
  write_file(root_ / "b.md", "# Beta\n\nbody\n");
  add_folder_source("local-folder:w", root_);
  ASSERT_EQ(sync("local-folder:w").state, jobs::JobState::Done);
  const auto notes = [&] { return count("SELECT count(*) FROM documents"); };
  ASSERT_EQ(notes(), 2);
  const std::vector<std::string> ids = {text("SELECT id FROM documents WHERE title = 'a'"),
                                        text("SELECT id FROM documents WHERE title = 'b'")};

  // A one-off export into the folder, twice over and in two formats.
  std::vector<std::string> exported;
  for (auto format : {export_::ExportFormat::Markdown, export_::ExportFormat::Text, export_::ExportFormat::Markdown}) {
    export_::OneOffExport once;
    once.doc_ids = ids;
    once.format = format;
    once.dest_dir = root_.string();
    auto paths = export_::export_documents(*db_, once);
    ASSERT_TRUE(paths) << paths.error().message();
    for (const auto& p : *paths) exported.push_back(p.get<std::string>());
  }
  ASSERT_EQ(exported.size(), 6u);
  ASSERT_EQ(sync("local-folder:w").state, jobs::JobState::Done);
  EXPECT_EQ(notes(), 2);

  // A rule that wrote into the folder, then was deleted: its files stay on
  // disk, and stay copies.
  export_::ExportRule rule;
  rule.name = "Into the folder";
  rule.scope.source_id = "local-folder:w";
  rule.dest_dir = (root_ / "by rule").string();
  fs::create_directories(*rule.dest_dir);
  rule.formats = {export_::FormatSpec{export_::ExportFormat::Markdown}, export_::FormatSpec{export_::ExportFormat::Json}};
  rule.backfilled = true;
  auto saved = export_::save_export_rule(*db_, rule);
  ASSERT_TRUE(saved) << saved.error().message();
  auto job = export_::export_rule_run(*db_, saved->id, false);
  ASSERT_TRUE(job) << job.error().message();
  jobs::WorkerStop stop;
  auto ran = export_::run_export_job(export_::RunContext{db_.get(), job->get<std::string>(), &stop});
  ASSERT_TRUE(ran) << ran.error().message();
  ASSERT_EQ(count("SELECT count(*) FROM export_ledger"), 4);
  ASSERT_TRUE(export_::export_rule_delete(*db_, saved->id));
  EXPECT_EQ(count("SELECT count(*) FROM export_ledger"), 0);
  size_t by_rule = 0;
  for (const auto& e : fs::directory_iterator(root_ / "by rule")) by_rule += e.is_regular_file();
  ASSERT_EQ(by_rule, 4u);
  // Read from scratch too: the walk passes over them by what they hold.
  {
    auto lock = db_->lock();
    ASSERT_TRUE(save_source_cursor(*lock, "local-folder:w", std::nullopt));
  }
  ASSERT_EQ(sync("local-folder:w").state, jobs::JobState::Done);
  EXPECT_EQ(notes(), 2);

  // A copy written into since is the user's own: it becomes a note.
  write_file(exported[0], "# My own notes on alpha\n");
  ASSERT_EQ(sync("local-folder:w").state, jobs::JobState::Done);
  EXPECT_EQ(notes(), 3);
}

// A copy of a note's file added to the folder is the same note, and keeps
// its date: the copy's own time (today) is later than the one it was given.
TEST_F(FolderJob, ACopyAddedLaterKeepsTheNotesDate) {
  const std::string bytes = "# Notes\n\nthe ferry budget\n";
  fs::create_directories(root_);
  write_file(root_ / "2023-05-01 Notes.md", bytes);
  add_folder_source("local-folder:w", root_);
  ASSERT_EQ(sync("local-folder:w").state, jobs::JobState::Done);
  const int64_t may = parse_leading_date("2023-05-01")->unix_ms;
  EXPECT_EQ(text("SELECT title || '|' || captured_at FROM documents"), "Notes|" + std::to_string(may));

  write_file(root_ / "Notes (copy).md", bytes);
  ASSERT_EQ(sync("local-folder:w").state, jobs::JobState::Done);
  EXPECT_EQ(count("SELECT count(*) FROM document_locations"), 2);
  EXPECT_EQ(text("SELECT title || '|' || captured_at FROM documents"), "Notes|" + std::to_string(may));
}

TEST_F(FolderJob, NamesThatAreNotUtf8AreTitledAndFoundByTheirNames) {
  fs::create_directories(root_);
  write_file(root_ / "r\xE9sum\xE9 notes.txt", "the resume");
  write_file(root_ / "2024-01-15 caf\xE9.md", "# Cafe\n\nnotes\n");
  ASSERT_NO_FATAL_FAILURE(ffmpeg({"-f", "lavfi", "-i", "sine=d=1:r=16000", "-c:a", "libmp3lame",
                                  (root_ / "\xE9t\xE9.mp3").string()}));
  // Twins whose names differ only in a stray byte, and a name that really
  // holds a character of the block that stands for stray bytes.
  write_file(root_ / "twin\xFE.txt", "first twin");
  write_file(root_ / "twin\xFF.txt", "second twin");
  write_file(root_ / "twin\xEE\xBF\xBE.txt", "real private-use name");
  add_folder_source("local-folder:w", root_);
  ASSERT_EQ(sync("local-folder:w").state, jobs::JobState::Done);
  EXPECT_EQ(count("SELECT count(*) FROM documents"), 6);
  EXPECT_EQ(count("SELECT count(*) FROM documents WHERE title = 'r\xEF\xBF\xBDsum\xEF\xBF\xBD notes'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM documents WHERE title = '\xEF\xBF\xBDt\xEF\xBF\xBD'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM documents WHERE title = 'twin\xEF\xBF\xBD'"), 2);
  // The date at the start of the name counts as for any file.
  const std::string cafe = text("SELECT id FROM documents WHERE title = 'caf\xEF\xBF\xBD'");
  ASSERT_FALSE(cafe.empty());
  EXPECT_EQ(document(cafe).captured_at, parse_leading_date("2024-01-15")->unix_ms);
  // Every file has a location of its own.
  EXPECT_EQ(count("SELECT count(DISTINCT path) FROM document_locations"), 6);

  // Where the note was found: the location text, shown with U+FFFD, and the
  // file there found by its real name.
  const std::string home = (tmp_ / "home").string();
  auto where = settings::document_locations(*db_, cafe, home);
  ASSERT_TRUE(where) << where.error().message();
  ASSERT_EQ(where->size(), 1u);
  EXPECT_EQ((*where)[0]["path"], Json((root_ / "2024-01-15 caf\xEE\xBF\xA9.md").string()));
  EXPECT_EQ((*where)[0]["displayPath"], Json((root_ / "2024-01-15 caf\xEF\xBF\xBD.md").string()));
  EXPECT_EQ((*where)[0]["folders"].size(), 1u);
  EXPECT_EQ((*where)[0]["present"], Json(true));

  // A walk from scratch knows every file by its place: nothing new, nothing
  // read again.
  sql("UPDATE document_locations SET seen_at = seen_at + 5000");
  const std::string seen = text("SELECT group_concat(seen_at) FROM document_locations ORDER BY path");
  {
    auto lock = db_->lock();
    ASSERT_TRUE(save_source_cursor(*lock, "local-folder:w", std::nullopt));
  }
  ASSERT_EQ(sync("local-folder:w").state, jobs::JobState::Done);
  EXPECT_EQ(count("SELECT count(*) FROM documents"), 6);
  EXPECT_EQ(text("SELECT group_concat(seen_at) FROM document_locations ORDER BY path"), seen);

  // Forgetting the folder forgets those sightings too.
  auto lock = db_->lock();
  EXPECT_EQ(settings::forget_under(*lock, root_.string(), {}).value_or(-1), 6);
}

TEST_F(FolderJob, ImportOneItemAtATimeAndTagPodcasts) {
  add_source("local-folder", store::SourceKind::LocalFolder, true);
  store::Source dropped;
  {
    auto lock = db_->lock();
    dropped = store::get_source(*lock, "local-folder").value();
  }
  RemoteItem note = testing::item("sha256:abc", "Dropped", store::Modality::Text);
  note.media = ItemMedia{std::nullopt, "abc", "txt", {}, 3};
  note.lines = std::vector<std::string>{"hello"};
  note.location = "/home/me/Dropped.txt";

  auto first = record_remote_item_in_transaction(*db_, dropped, note);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->doc_id, "local-folder:sha256:abc");
  EXPECT_FALSE(first->already_had);
  EXPECT_EQ(first->modality, store::Modality::Text);
  EXPECT_EQ(count("SELECT count(*) FROM document_locations WHERE path = '/home/me/Dropped.txt'"), 1);
  auto again = record_remote_item_in_transaction(*db_, dropped, note);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->already_had);

  // A failing step leaves nothing of the item.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON document_locations BEGIN SELECT RAISE(ABORT, 'no'); END");
  RemoteItem other = note;
  other.external_id = "sha256:def";
  other.location = "/home/me/Other.txt";
  EXPECT_FALSE(record_remote_item_in_transaction(*db_, dropped, other));
  EXPECT_EQ(count("SELECT count(*) FROM documents WHERE external_id = 'sha256:def'"), 0);

  ImportReport report;
  report.imported = 1;
  report.skipped = 2;
  report.problem = "that .docx is not a readable zip: x";
  report.problems = {{"/home/me/A.docx", "that .docx is not a readable zip: x"}, {"/home/me/b.xyz", "Brindlemoor does not read .xyz files"}};
  EXPECT_EQ(json_text(serialize_import_report(report)),
            R"({"imported":1,"watchedFolders":0,"folderSyncQueued":0,"folderSyncProblem":null,)"
            R"("alreadyHad":0,"skipped":2,"problem":"that .docx is not a readable zip: x","problems":[)"
            R"({"path":"/home/me/A.docx","problem":"that .docx is not a readable zip: x"},)"
            R"({"path":"/home/me/b.xyz","problem":"Brindlemoor does not read .xyz files"}]})");
}

}  // namespace
}  // namespace bm::ingest
