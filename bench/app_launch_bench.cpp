// Launch to the first answered listing: the whole program started headless
// on an archive like a user's (100,000 notes, 90,000 of them files of one
// watched folder, each with lines, a chunk and its vector in both stores),
// timed from spawn to the answer of a `library_list` sent at once, with the
// program's own "ready elapsed_ms" figure and the floor of a process start
// (`brindlemoor --version`) beside it. Also, in the same run,
// the launch warm-up's steps in-process, and the per-source count of live
// notes as the sources list used to ask for it (one condition with OR)
// against the count it asks for now.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/child_process.h"
#include "core/json.h"
#include "store/archive_open.h"
#include "store/launch_upkeep.h"
#include "store/sources.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kNotes = 100000;
constexpr int kFolderNotes = 90000;
constexpr int kListLimit = 50;

// One unit vector of the index's width, as the user's server would answer.
std::string unit_vector_blob() {
  std::vector<float> v(384, 1.0f / std::sqrt(384.0f));
  std::string blob(v.size() * sizeof(float), '\0');
  std::memcpy(blob.data(), v.data(), blob.size());
  return blob;
}

struct Home {
  fs::path path;
  Home() {
    std::string tmpl = (fs::temp_directory_path() / "bm-launch-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
    auto db = bm::store::open_archive_in(path / ".local/share/com.brindlemoor");
    if (!db) std::abort();
    auto lock = (*db)->lock();
    auto s = lock->exec(fmt::format(
        "BEGIN;"
        "INSERT INTO sources (id, kind, display_name, config, own_server_embed, created_at) VALUES "
        "('plaud','plaud','','{{}}',1,0), ('recorder','recorder','','{{}}',1,0), "
        "('local-folder:0000000000000000','local-folder','Notes','{{\"path\":\"/m/Notes\"}}',1,0);"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0} - 1) "
        "INSERT INTO documents (id, source_id, external_id, title, modality, status, captured_at, "
        "created_at, updated_at) SELECT printf('doc-%06d', i), "
        "CASE WHEN i < {1} THEN 'local-folder:0000000000000000' WHEN i % 2 THEN 'plaud' ELSE 'recorder' END, "
        "CASE WHEN i < {1} THEN printf('/m/Notes/%d/batch-%04d/note-%06d.txt', 2019 + i * 8 / {1}, i / 500, i) END, "
        "printf('Budget review with Alice #%d', i), CASE WHEN i < {1} THEN 'text' ELSE 'audio' END, "
        "'ready', 1600000000000 + i * 60000, 1600000000000 + i * 60000, 1600000000000 + i * 60000 "
        "FROM n;"
        // Every file of the folder is a recorded location.
        "INSERT INTO document_locations (path, doc_id, source_id, seen_at) "
        "SELECT external_id, id, source_id, 0 FROM documents WHERE external_id IS NOT NULL;"
        "INSERT INTO segments (doc_id, ord, text, origin) "
        "SELECT id, 0, 'Budget review schedule migration outage firewall switch router', 'whisper-local' "
        "FROM documents;"
        "INSERT INTO segments (doc_id, ord, text, origin) "
        "SELECT id, 1, 'Rollout on 10.4.2.17 with the vendor, ticket 4711', 'whisper-local' FROM documents;"
        "INSERT INTO chunks (doc_id, seg_lo, seg_hi, text) "
        "SELECT id, 0, 1, 'Budget review schedule migration outage firewall switch router. "
        "Rollout on 10.4.2.17 with the vendor, ticket 4711' FROM documents;"
        "COMMIT;",
        kNotes, kFolderNotes));
    if (!s) {
      fmt::print(stderr, "{}\n", s.error().message());
      std::abort();
    }
    const std::string blob = unit_vector_blob();
    for (const char* sql : {"INSERT INTO vec_chunks (chunk_id, embedding) SELECT id, vec_f32(?1) FROM chunks",
                            "INSERT INTO chunk_vec_blob (chunk_id, embedding) SELECT id, ?1 FROM chunks"}) {
      auto st = lock->prepare(sql);
      if (!st) std::abort();
      st->bind(1, bm::store::Blob(reinterpret_cast<const uint8_t*>(blob.data()), blob.size()));
      if (!st->run()) std::abort();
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

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void BM_LaunchToFirstListing(benchmark::State& state) {
  Home& home = home_dir();
  fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "brindlemoor";
  std::vector<double> ready_ms, listed_ms;
  const std::string request =
      fmt::format("{{\"id\":1,\"cmd\":\"library_list\",\"args\":{{\"limit\":{}}}}}\n", kListLimit);
  for (auto _ : state) {
    bm::ChildSpec spec;
    spec.program = program.string();
    spec.args = {"--headless"};
    spec.env = {{"BRINDLEMOOR_HOME", home.path.string()}, {"NO_COLOR", "1"}};
    auto started = std::chrono::steady_clock::now();
    auto child = bm::ChildProcess::spawn(spec);
    if (!child) {
      state.SkipWithError(child.error().message().c_str());
      break;
    }
    // Sent at once, as the front end does: it waits in the pipe until the
    // program reads commands.
    if (!child->write_stdin(request, 120s)) {
      state.SkipWithError("the program took no command");
      break;
    }
    std::optional<std::string> answer;
    while (true) {
      auto line = child->read_line(120s);
      if (!line || !*line) break;
      if ((*line)->find("\"id\":1") != std::string::npos) {
        answer = std::move(**line);
        break;
      }
    }
    auto listed = std::chrono::steady_clock::now();
    child->close_stdin();
    (void)child->drain(120s);
    auto exit = child->wait(120s);
    if (!answer || !exit || !exit->success()) {
      state.SkipWithError("the program did not answer the listing");
      break;
    }
    auto page = bm::parse_json_strict(*answer);
    if (!page || !page->contains("ok") || (*page)["ok"]["rows"].size() != static_cast<size_t>(kListLimit)) {
      state.SkipWithError("the first listing did not keep to its limit");
      break;
    }
    listed_ms.push_back(std::chrono::duration<double, std::milli>(listed - started).count());
    auto at = child->stderr_text().find("ready elapsed_ms=");
    if (at != std::string::npos) ready_ms.push_back(std::stod(child->stderr_text().substr(at + 17)));
  }
  if (listed_ms.empty()) return;
  state.counters["listed_p50_ms"] = percentile(listed_ms, 0.5);
  state.counters["listed_max_ms"] = percentile(listed_ms, 1.0);
  // The goal: the first listing within 300 ms of the start.
  state.counters["listed_goal_ms"] = 300;
  // The floor, from the same run: spawn to exit of `brindlemoor --version`,
  // which loads the program and its libraries and does nothing else.
  std::vector<double> floor_ms;
  for (int i = 0; i < 9; ++i) {
    auto started = std::chrono::steady_clock::now();
    auto out = bm::run_child(bm::ChildSpec{program.string(), {"--version"}}, "", bm::ChildLimits{60s});
    if (!out || !out->exit.success()) {
      state.SkipWithError("brindlemoor --version failed");
      return;
    }
    floor_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
  }
  state.counters["version_floor_p50_ms"] = percentile(floor_ms, 0.5);
  if (!ready_ms.empty()) {
    state.counters["ready_p50_ms"] = percentile(ready_ms, 0.5);
    state.counters["ready_max_ms"] = percentile(ready_ms, 1.0);
  }
}
BENCHMARK(BM_LaunchToFirstListing)->Unit(benchmark::kMillisecond)->Iterations(9);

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
// The former count reads every location once per document of every source:
// with the watched folder's 90,000 files one run says enough.
BENCHMARK(BM_WarmUpSteps)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_WarmUpSteps)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
