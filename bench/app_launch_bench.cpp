// Launch to ready: the whole program started headless on a 100,000-note
// archive, timed from spawn to exit at end of input (setup included), with the
// program's own "ready elapsed_ms" figure as a counter.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/child_process.h"
#include "store/archive_open.h"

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
        "('plaud','plaud','','{}',0), ('recorder','recorder','','{}',0);"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999) "
        "INSERT INTO documents (id, source_id, title, modality, status, captured_at, "
        "created_at, updated_at) SELECT printf('doc-%06d', i), "
        "CASE WHEN i % 2 THEN 'plaud' ELSE 'recorder' END, printf('Note %d', i), 'audio', "
        "'ready', 1600000000000 + i * 60000, 1600000000000 + i * 60000, 1600000000000 + i * 60000 "
        "FROM n;"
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

void BM_LaunchToReady(benchmark::State& state) {
  static Home home;
  fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "brindlemoor";
  double ready_ms = 0;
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
    if (at != std::string::npos) ready_ms = std::stod(child->stderr_text().substr(at + 17));
  }
  state.counters["ready_ms"] = ready_ms;
}
BENCHMARK(BM_LaunchToReady)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
