// Watched-folder intake at scale, each figure beside its floor: the first
// sync of 10,000, 20,000 and 100,000 small files through the real ingest job
// against storing 10,000 of the same files bare (the pace must not fall as
// the folder grows); one 64-file call over 100,000 files that walks (against
// the walk alone and a bare readdir+lstat pass) and one that resumes the walk
// its predecessor kept. What a user meets beside it: 10,000 new files synced
// and indexed into an archive that already holds 90,000 indexed notes,
// against the same into an empty archive (the pace must not fall with the
// archive). The machine's load average is reported with each.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_check.h"
#include "bench/bench_env.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/unique_fd.h"
#include "sources/folder/folder_adapter.h"
#include "ingest/ingest_job.h"
#include "ingest/source_registry.h"
#include "search/chunk.h"
#include "search/chunker_slot.h"
#include "search/index_sweep.h"
#include "sources/source_adapters.h"
#include "search/index_writer.h"
#include "store/archive_open.h"
#include "store/media_store.h"

namespace {

namespace fs = std::filesystem;
using namespace bm;

constexpr int64_t kBaseMs = 1'700'000'000'000;

using bench::load_average;
using bench::make_temp;

// `count` text files of about 200 bytes, 100 to a folder, each with its own
// content and modification time.
struct Tree {
  fs::path root;
  Tree(const char* stem, int count) : root(make_temp(stem)) {
    for (int i = 0; i < count; ++i) {
      const fs::path dir = root / fmt::format("f{:04}", i / 100);
      if (i % 100 == 0) fs::create_directories(dir);
      const fs::path p = dir / fmt::format("note {:06}.txt", i);
      std::ofstream(p) << fmt::format("Note {} of the benchmark tree.\n\n", i) << std::string(160, 'w') << '\n';
      struct timespec t[2];
      t[0].tv_sec = (kBaseMs + i) / 1000;
      t[0].tv_nsec = ((kBaseMs + i) % 1000) * 1'000'000;
      t[1] = t[0];
      ::utimensat(AT_FDCWD, p.c_str(), t, 0);
    }
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

store::Source folder_source(const fs::path& root) {
  store::Source s;
  s.id = "local-folder:bench";
  s.kind = store::SourceKind::LocalFolder;
  s.enabled = true;
  s.display_name = "bench";
  s.config = Json::object();
  s.config["path"] = root.string();
  return s;
}

// The trees are made just before they are walked: a clock a settle period
// ahead lets the walk take files it would otherwise leave to settle.
ingest::FolderWalkTimes settled_clock() {
  return ingest::FolderWalkTimes{[] { return unix_millis_now() + ingest::kFolderSettleMs; }};
}

std::vector<ingest::AdapterPtr> settled_adapters() {
  std::vector<ingest::AdapterPtr> out;
  for (auto& a : sources::build_source_adapters())
    if (a->kind() != store::SourceKind::LocalFolder) out.push_back(a);
  out.push_back(std::make_shared<ingest::LocalFolderAdapter>(settled_clock()));
  return out;
}

// Each tree is made once, when a benchmark first needs it.
Tree& tree_of(int count) {
  if (count == 10'000) {
    static Tree tree("bm-folder10k", 10'000);
    return tree;
  }
  if (count == 20'000) {
    static Tree tree("bm-folder20k", 20'000);
    return tree;
  }
  static Tree tree("bm-folder100k", 100'000);
  return tree;
}

void note_load(benchmark::State& state, double before) {
  state.counters["load_before"] = before;
  state.counters["load_after"] = load_average();
}

// Files a second over the iterations, with the load before and after.
void report_files(benchmark::State& state, int64_t files_per_iteration, double load_before) {
  state.counters["files_per_s"] = benchmark::Counter(
      static_cast<double>(files_per_iteration) * state.iterations(), benchmark::Counter::kIsRate);
  note_load(state, load_before);
}

// The tree watched as the source "local-folder:bench" of the archive in
// `dir`, with its sync queued.
std::unique_ptr<ingest::SourceRegistry> watch_tree(const store::ArchiveDbPtr& db, const fs::path& dir,
                                                   const Tree& tree) {
  {
    auto lock = db->lock();
    Json config = Json::object();
    config["path"] = tree.root.string();
    auto st = bench::check(lock->prepare(
        "INSERT INTO sources (id, kind, enabled, display_name, config, created_at) "
        "VALUES ('local-folder:bench', 'local-folder', 1, 'bench', ?1, 0)"));
    st.bind_all(json_text(config));
    bench::check(st.run());
  }
  auto registry = std::make_unique<ingest::SourceRegistry>(db, dir / "data" / "media", settled_adapters());
  bench::check(ingest::enqueue_source_sync(*registry, "local-folder:bench"));
  return registry;
}

// The first sync of n files, whole: walk, copy with a full sync of each
// file, text read, every batch recorded with its cursor.
void BM_FirstSync(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Tree& tree = tree_of(n);
  const double load = load_average();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = make_temp("bm-folder-archive");
    auto db = bench::check(store::open_archive_in(dir / "data"));
    auto registry = watch_tree(db, dir, tree);
    state.ResumeTiming();

    auto job = bench::check(ingest::run_ingest_job(*registry));
    if (!job || job->state == jobs::JobState::Failed) state.SkipWithError("the sync failed");

    state.PauseTiming();
    int64_t notes = 0;
    {
      auto lock = db->lock();
      auto counted = lock->query_i64("SELECT count(*) FROM documents");
      notes = counted && *counted ? **counted : -1;
    }
    if (notes != n) state.SkipWithError("not every file became a note");
    registry.reset();
    db.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
    state.ResumeTiming();
  }
  report_files(state, n, load);
}
BENCHMARK(BM_FirstSync)->Arg(10'000)->Arg(20'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_FirstSync)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The floor of the same work: each file opened and stored by stream into a
// fresh media folder (hash, full sync, rename), nothing walked or recorded.
void BM_StoreOnly10k(benchmark::State& state) {
  Tree& tree = tree_of(10'000);
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(tree.root))
    if (e.is_regular_file()) files.push_back(e.path());
  const double load = load_average();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path media = make_temp("bm-folder-media");
    state.ResumeTiming();
    bench::store_each_bare(files, media);
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(media, ec);
    state.ResumeTiming();
  }
  report_files(state, 10'000, load);
}
BENCHMARK(BM_StoreOnly10k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// An archive already holding `notes` indexed notes the way a watched folder
// leaves them: ids made of the content hash (so new rows land all over every
// index keyed by note), three lines each, one chunk with its full-text rows,
// a transcript revision and a location. Made once per size, copied for each
// run.
const fs::path& seeded_archive(int64_t notes) {
  static std::map<int64_t, fs::path> made;
  auto found = made.find(notes);
  if (found != made.end()) return found->second;
  const fs::path dir = make_temp("bm-folder-seeded");
  if (notes > 0) {
    auto db = bench::check(store::open_archive_in(dir / "data"));
    auto lock = db->lock();
    auto exec = [&](const std::string& sql) {
      auto st = bench::check(lock->prepare(sql));
      bench::check(st.run());
    };
    exec("INSERT INTO sources (id, kind, enabled, display_name, config, created_at) "
         "VALUES ('local-folder:seed', 'local-folder', 1, 'seed', '{\"path\":\"/nowhere\"}', 0)");
    exec("CREATE TEMP TABLE seed AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
         "WHERE i < " + std::to_string(notes) + ") SELECT i, lower(hex(randomblob(32))) AS sha FROM n");
    exec("INSERT INTO documents (id, source_id, external_id, title, modality, status, captured_at, "
         "media_sha, media_ext, byte_size, created_at, updated_at) "
         "SELECT 'local-folder:seed:sha256:' || sha, 'local-folder:seed', 'sha256:' || sha, "
         "'Seeded note ' || i, 'text', 'ready', 1700000000000 + i, sha, 'txt', 200, i, i FROM seed");
    exec("INSERT INTO segments (doc_id, ord, text, origin) SELECT 'local-folder:seed:sha256:' || sha, o, "
         "'Seeded line ' || o || ' of note ' || i || ' about budget review and router uplink', "
         "'document-text' FROM seed, (SELECT 0 AS o UNION ALL SELECT 1 UNION ALL SELECT 2)");
    exec("INSERT INTO transcript_revisions (doc_id, revision, fingerprint, updated_at) "
         "SELECT 'local-folder:seed:sha256:' || sha, 1, sha, i FROM seed");
    exec("INSERT INTO chunks (doc_id, seg_lo, seg_hi, bbox_json, text, header) "
         "SELECT 'local-folder:seed:sha256:' || sha, 0, 2, '[]', 'Seeded note ' || i || "
         "' about budget review and router uplink', 'Seeded note ' || i FROM seed");
    exec("INSERT INTO document_locations (path, doc_id, source_id, seen_at) "
         "SELECT '/nowhere/' || i || '.txt', 'local-folder:seed:sha256:' || sha, 'local-folder:seed', i "
         "FROM seed");
    exec("DROP TABLE seed");
    bench::check(search::index_counts(*lock));
  }
  return made.emplace(notes, dir).first->second;
}

int64_t count_of(store::ArchiveDb& db, const char* sql) {
  auto lock = db.lock();
  auto counted = lock->query_i64(sql);
  return counted && *counted ? **counted : -1;
}

// 10,000 new files synced into an archive of `range(0)` indexed notes, with
// the index sweep running beside the sync as the index worker runs it, timed
// until every new note is indexed.
void BM_SyncAndIndexInto(benchmark::State& state) {
  const int64_t seeded = state.range(0);
  Tree& tree = tree_of(10'000);
  const fs::path& seed = seeded_archive(seeded);
  search::ChunkerSlot slot;
  slot.install(search::standard_chunker());
  const double load = load_average();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = make_temp("bm-folder-archive");
    fs::copy(seed, dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    auto db = bench::check(store::open_archive_in(dir / "data"));
    auto registry = watch_tree(db, dir, tree);
    state.ResumeTiming();

    std::atomic<bool> synced{false};
    std::atomic<bool> sweep_failed{false};
    std::thread sweeper([&] {
      search::IndexSweepMemo memo;
      while (true) {
        auto swept = search::run_index_sweep(*db, slot, &memo);
        if (!swept) {
          sweep_failed = true;
          return;
        }
        if (*swept) continue;
        if (synced.load() && count_of(*db,
                                      "SELECT count(*) FROM documents d WHERE NOT EXISTS "
                                      "(SELECT 1 FROM chunks k WHERE k.doc_id = d.id)") == 0)
          return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    auto job = bench::check(ingest::run_ingest_job(*registry));
    synced = true;
    sweeper.join();

    state.PauseTiming();
    const char* error = nullptr;
    if (!job || job->state == jobs::JobState::Failed)
      error = "the sync failed";
    else if (sweep_failed)
      error = "the sweep failed";
    else if (count_of(*db, "SELECT count(*) FROM documents") != seeded + 10'000)
      error = "not every file became a note";
    registry.reset();
    db.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (error) {
      state.SkipWithError(error);
      break;
    }
    state.ResumeTiming();
  }
  report_files(state, 10'000, load);
}
BENCHMARK(BM_SyncAndIndexInto)->Arg(0)->Arg(90'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

Tree& tree_100k() { return tree_of(100'000); }

// A cursor halfway through a walk of the 100k tree.
std::string halfway_cursor(const Tree& tree) {
  ingest::FolderCursor cursor;
  cursor.at = (tree.root / "f0500" / "note 050000.txt").string();
  cursor.pending_through_ms = kBaseMs + 100'000;
  return ingest::write_folder_cursor(cursor);
}

// One call of an unfinished walk over 100k files: the whole walk, sort and
// filter again, then 64 files stored. The cursor stands halfway.
void BM_OneCallOver100k(benchmark::State& state) {
  Tree& tree = tree_100k();
  const fs::path media = make_temp("bm-folder-media");
  ingest::LocalFolderAdapter adapter{settled_clock()};
  const std::string cursor_text = halfway_cursor(tree);
  ingest::SyncContext ctx{folder_source(tree.root), media};
  const double load = load_average();
  for (auto _ : state) {
    auto batch = bench::check(adapter.sync(ctx, cursor_text));
    if (batch.items.size() != 64 || batch.total != 49'999) state.SkipWithError("unexpected batch");
  }
  note_load(state, load);
  std::error_code ec;
  fs::remove_all(media, ec);
}
BENCHMARK(BM_OneCallOver100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The same call when it resumes the walk the call before it left: the 64
// files are all it does.
void BM_ResumedCallOver100k(benchmark::State& state) {
  Tree& tree = tree_100k();
  const fs::path media = make_temp("bm-folder-media");
  ingest::LocalFolderAdapter adapter{settled_clock()};
  ingest::SyncContext ctx{folder_source(tree.root), media};
  auto primed = bench::check(adapter.sync(ctx, halfway_cursor(tree)));
  std::optional<std::string> next = primed.next_cursor;
  const double load = load_average();
  for (auto _ : state) {
    auto batch = bench::check(adapter.sync(ctx, next));
    if (batch.items.size() != 64) state.SkipWithError("unexpected batch");
    next = batch.next_cursor;
  }
  note_load(state, load);
  std::error_code ec;
  fs::remove_all(media, ec);
}
BENCHMARK(BM_ResumedCallOver100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The walk the call repeats, alone: every entry looked at and classified.
void BM_Walk100k(benchmark::State& state) {
  Tree& tree = tree_100k();
  const double load = load_average();
  for (auto _ : state) {
    std::vector<ingest::ImportCandidate> found;
    ingest::walk_import_folder(tree.root, 0, found);
    if (found.size() != 100'000) state.SkipWithError("the walk missed files");
    benchmark::DoNotOptimize(found.data());
  }
  note_load(state, load);
}
BENCHMARK(BM_Walk100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The floor of any walk: readdir and lstat of every entry, nothing kept.
void BM_ReaddirLstat100k(benchmark::State& state) {
  Tree& tree = tree_100k();
  const double load = load_average();
  for (auto _ : state) {
    size_t files = 0;
    DIR* top = ::opendir(tree.root.c_str());
    while (const dirent* d = ::readdir(top)) {
      if (d->d_name[0] == '.') continue;
      const std::string sub = tree.root.string() + "/" + d->d_name;
      DIR* inner = ::opendir(sub.c_str());
      while (const dirent* e = ::readdir(inner)) {
        if (e->d_name[0] == '.') continue;
        struct stat st {};
        if (::fstatat(::dirfd(inner), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
          ++files;
      }
      ::closedir(inner);
    }
    ::closedir(top);
    if (files != 100'000) state.SkipWithError("the pass missed files");
  }
  note_load(state, load);
}
BENCHMARK(BM_ReaddirLstat100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
