// Launch to ready: the whole program started headless on a 100,000-note
// archive, timed from spawn to exit at end of input (setup included), with the
// program's own "ready elapsed_ms" figure as a counter. Beside it, in the same
// run, the launch warm-up's steps in-process, and the per-source count of live
// notes as the sources list used to ask for it (one condition with OR) against
// the count it asks for now.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/child_process.h"
#include "store/archive_open.h"
#include "store/launch_upkeep.h"
#include "store/sources.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Home {
  fs::path path;
  Home() {
    std::string tmpl = (fs::temp_directory_path() / "bm-launch-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
    auto db = bm::store::open_archive_in(path / ".local/share/com.brindlemoor");
    if (!db) std::abort();
    auto lock = (*db)->lock();
    auto s = lock->exec(
        "BEGIN;"
        "INSERT INTO sources (id, kind, display_name, config, created_at) VALUES "
        "('plaud','plaud','','{}',0), ('recorder','recorder','','{}',0), "
        "('local-folder:0000000000000000','local-folder','','{\"path\":\"/m/Notes\"}',0);"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999) "
        "INSERT INTO documents (id, source_id, title, modality, status, captured_at, "
        "created_at, updated_at) SELECT printf('doc-%06d', i), "
        "CASE WHEN i % 2 THEN 'plaud' ELSE 'recorder' END, printf('Note %d', i), 'audio', "
        "'ready', 1600000000000 + i * 60000, 1600000000000 + i * 60000, 1600000000000 + i * 60000 "
        "FROM n;"
        // A few notes were also seen in the watched folder (the former count
        // reads every location once per document).
        "INSERT INTO document_locations (path, doc_id, source_id, seen_at) "
        "SELECT printf('/m/Notes/%s.m4a', id), id, 'local-folder:0000000000000000', 0 "
        "FROM documents WHERE rowid % 1000 = 0;"
        "COMMIT;");
    if (!s) {
      fmt::print(stderr, "{}\n", s.error().message());
      std::abort();
    }
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

Home& home_dir() {
  static Home home;
  return home;
}

void BM_LaunchToReady(benchmark::State& state) {
  Home& home = home_dir();
  fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "brindlemoor";
  std::vector<double> ready_ms;
  for (auto _ : state) {
    bm::ChildSpec spec;
    spec.program = program.string();
    spec.args = {"--headless"};
    spec.env = {{"BRINDLEMOOR_HOME", home.path.string()}, {"NO_COLOR", "1"}};
    auto child = bm::ChildProcess::spawn(spec);
    if (!child) {
      state.SkipWithError(child.error().message().c_str());
      break;
    }
    child->close_stdin();
    (void)child->drain(120s);
    auto exit = child->wait(120s);
    if (!exit || !exit->success()) {
      state.SkipWithError("the program did not start cleanly");
      break;
    }
    auto at = child->stderr_text().find("ready elapsed_ms=");
    if (at != std::string::npos) ready_ms.push_back(std::stod(child->stderr_text().substr(at + 17)));
  }
  if (ready_ms.empty()) return;
  std::sort(ready_ms.begin(), ready_ms.end());
  state.counters["ready_p50_ms"] = ready_ms[ready_ms.size() / 2];
  state.counters["ready_max_ms"] = ready_ms.back();
}
BENCHMARK(BM_LaunchToReady)->Unit(benchmark::kMillisecond)->Iterations(9);

// The former count: one condition with OR, which the planner can only answer
// by reading every document once per source.
constexpr const char* kFormerSourceCounts =
    "SELECT s.id, (SELECT COUNT(*) FROM documents d WHERE d.deleted_at IS NULL AND (d.source_id = s.id "
    "OR d.id IN (SELECT l.doc_id FROM document_locations l WHERE s.kind = 'local-folder' AND (CASE "
    "WHEN json_valid(s.config) THEN json_extract(s.config, '$.path') END) IS NOT NULL AND "
    "substr(l.path, 1, length(rtrim(CASE WHEN json_valid(s.config) THEN json_extract(s.config, "
    "'$.path') END, '/')) + 1) = rtrim(CASE WHEN json_valid(s.config) THEN json_extract(s.config, "
    "'$.path') END, '/') || '/'))) AS n FROM sources s ORDER BY s.kind";

bm::store::ArchiveDbPtr open_home() {
  Home& home = home_dir();
  auto db = bm::store::open_archive_in(home.path / ".local/share/com.brindlemoor");
  if (!db) std::abort();
  return *db;
}

// 0 the former count, 1 the sources list as it counts now, 2 the whole
// warm-up (upkeep, first page, sources, count, meta).
void BM_WarmUpSteps(benchmark::State& state) {
  auto db = open_home();
  int64_t total = 0;
  for (auto _ : state) {
    if (state.range(0) == 2) {
      bm::store::LaunchCache cache;
      if (!bm::store::launch_warm_up(*db, cache)) std::abort();
      continue;
    }
    auto lock = db->lock();
    if (state.range(0) == 0) {
      auto st = lock->prepare(kFormerSourceCounts);
      total = 0;
      while (*st->step()) total += st->col_i64(1);
    } else {
      total = 0;
      auto rows = bm::store::list_source_rows(*lock);
      for (const auto& s : *rows) total += s.document_count;
    }
  }
  state.counters["counted"] = static_cast<double>(total);
}
BENCHMARK(BM_WarmUpSteps)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
